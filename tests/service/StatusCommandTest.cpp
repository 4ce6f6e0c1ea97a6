// The control socket of a real server process, through apb-admin (APB_ADMIN_PATH):
// the status report with live clients, the save on request, requests that are not
// served, peers of another user, and the socket file over the server's life.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "HarnessServerTest.h"
#include "apb/Journal.h"

namespace {

using apb::LineList;
using nlohmann::json;
using namespace testing_support;

struct AdminRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Everything until the server closes the connection; "<open>" when it is still open
// after timeoutMs.
std::string ReadUntilClosed(int fd, int timeoutMs) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return got;
    got.append(buffer, static_cast<size_t>(n));
  }
  return "<open>";
}

uint16_t LocalPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
}

class StatusTest : public HarnessServerTest {
 protected:
  std::string Socket() const { return dir.File("apb-server.sock"); }

  AdminRun Admin(std::vector<std::string> args, std::vector<std::string> env = {}) {
    AdminRun r;
    ChildProcess p;
    if (!p.Start(APB_ADMIN_PATH, args, env, dir.File("admin.out"), dir.File("admin.err"))) return r;
    if (!p.Wait(20000, r.status)) return r;
    r.out = ReadWholeFile(dir.File("admin.out"));
    r.err = ReadWholeFile(dir.File("admin.err"));
    return r;
  }
  json Status() {
    const AdminRun r = Admin({"status", "--json", "--socket", Socket()});
    EXPECT_EQ(r.status, 0) << r.err;
    return json::parse(r.out);  // throws, failing the test, when it is not JSON
  }
  // The entry of the client whose local port is `port`.
  static json ClientOn(const json& status, uint16_t port) {
    for (const json& c : status["clients"]) {
      const std::string address = c["address"].get<std::string>();
      if (address.ends_with(":" + std::to_string(port))) return c;
    }
    return json();
  }
  // Waits until `done` holds for the status; the last status either way.
  json StatusWhen(const std::function<bool(const json&)>& done, int timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    json s = Status();
    while (!done(s) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      s = Status();
    }
    return s;
  }
};

// Three clients: one reports, one acknowledges what it is sent, one never does. Over
// successive calls the silent one's queue grows, it waits longer and longer for an
// acknowledgement, and its records are sent again; the text form names each client.
TEST_F(StatusTest, ShowsEachClientAndTheOneThatNeverAcknowledges) {
  // Ticks ten times faster: the 5000 ms resend window passes in half a second.
  StartServer({"--tick-scale", "10"});
  ProtocolClient reporter, taker, silent;
  Join(reporter);
  Join(taker);
  Join(silent);
  const uint16_t reporterPort = LocalPort(reporter.Connection().Fd());
  const uint16_t takerPort = LocalPort(taker.Connection().Fd());
  const uint16_t silentPort = LocalPort(silent.Connection().Fd());
  LineList m;

  ASSERT_TRUE(reporter.Send(BatchMessage(1, {{1, 100, 1}, {2, 100, 1}, {3, 100, 1}})));
  ASSERT_TRUE(reporter.Read(m, 5000));
  ASSERT_TRUE(taker.ReadBatch(m, 5000));
  const json first = StatusWhen([&](const json& s) {
    return ClientOn(s, takerPort)["unsent"] == 0 && ClientOn(s, silentPort)["resent"].get<uint64_t>() > 0;
  });
  ASSERT_EQ(first["clients"].size(), 3u) << first.dump(2);
  EXPECT_TRUE(first["configured"].get<bool>());
  EXPECT_EQ(first["designated_computer"], "APBHARNESS");
  EXPECT_EQ(first["port"], port);
  EXPECT_EQ(first["register_records"], 3);
  const json r1 = ClientOn(first, reporterPort), t1 = ClientOn(first, takerPort),
             s1 = ClientOn(first, silentPort);
  EXPECT_EQ(r1["received"], 3);
  EXPECT_EQ(r1["passed_on"], 3);
  EXPECT_EQ(r1["unsent"], 0);
  EXPECT_EQ(t1["unsent"], 0);
  EXPECT_EQ(t1["resent"], 0);
  EXPECT_EQ(t1["received"], 0);
  EXPECT_EQ(s1["unsent"], 3);
  EXPECT_GT(s1["unacknowledged_ms"].get<uint64_t>(), 0u);
  EXPECT_EQ(s1["output_bytes"], 0);

  ASSERT_TRUE(reporter.Send(BatchMessage(2, {{4, 100, 1}, {5, 100, 1}})));
  ASSERT_TRUE(reporter.Read(m, 5000));
  ASSERT_TRUE(taker.ReadBatch(m, 5000));
  const json second = StatusWhen([&](const json& s) {
    const json c = ClientOn(s, silentPort);
    return c["unsent"] == 5 && c["resent"].get<uint64_t>() > s1["resent"].get<uint64_t>() + 3 &&
           ClientOn(s, takerPort)["unsent"] == 0;
  });
  const json s2 = ClientOn(second, silentPort);
  EXPECT_EQ(s2["unsent"], 5) << second.dump(2);
  EXPECT_GT(s2["unacknowledged_ms"].get<uint64_t>(), s1["unacknowledged_ms"].get<uint64_t>());
  EXPECT_GT(s2["resent"].get<uint64_t>(), s1["resent"].get<uint64_t>());
  EXPECT_GT(s2["connected_ms"].get<uint64_t>(), s1["connected_ms"].get<uint64_t>());
  EXPECT_EQ(ClientOn(second, reporterPort)["received"], 5);
  EXPECT_EQ(ClientOn(second, takerPort)["resent"], 0);
  // Its records are out under a batch id most of the time; the batch's age is that
  // of the last sending (the window sends it again every 5000 ms).
  const json outstanding =
      StatusWhen([&](const json& s) { return ClientOn(s, silentPort)["batch_id"] != 0; });
  EXPECT_GT(ClientOn(outstanding, silentPort)["outstanding"].get<uint64_t>(), 0u);
  EXPECT_LE(ClientOn(outstanding, silentPort)["batch_age_ms"].get<uint64_t>(), 60000u);

  const AdminRun text = Admin({"status", "--socket", Socket()});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("configured: designated computer APBHARNESS, port " + std::to_string(port)),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("clients: 3"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("journal sync"), std::string::npos) << text.out;
  for (uint16_t p : {reporterPort, takerPort, silentPort}) {
    EXPECT_NE(text.out.find("127.0.0.1:" + std::to_string(p) + " "), std::string::npos) << p << "\n"
                                                                                        << text.out;
  }
}

// A count of unsent keys that does not fit in the report's budget shows the bound the
// client holds, marked: "unsent_exact" false in the JSON form, "<=N" in the text form.
// With no budget at all: a client that stopped reading (congested, so it is asked for
// no batch) while 20 batches brought 10,000 keys and 20 more brought 500 of them again
// shows a bound over those 10,000 keys; the clients with nothing pending are exact.
TEST_F(StatusTest, AnUnsentCountPastTheBudgetShowsTheBoundMarked) {
  StartServer({"--period-ms", "10", "--output-limits", "16384", "262144", "--status-visits", "0"});
  ProtocolClient silent, reader, reporter;
  silent.Connection().SetReceiveBuffer(4096);
  Join(silent);
  Join(reader);
  Join(reporter);
  const uint16_t silentPort = LocalPort(silent.Connection().Fd());
  const uint16_t readerPort = LocalPort(reader.Connection().Fd());
  constexpr int kBatches = 20;
  constexpr int kPerBatch = 500;
  constexpr int kKeys = kBatches * kPerBatch;
  uint32_t id = 0;
  // Sends the batches in one write and waits until the reader has had every key of
  // them with the last batch's stamp.
  auto report = [&](const std::vector<std::vector<Record>>& batches) {
    std::string burst;
    for (const auto& records : batches) burst += BatchMessage(++id, records);
    ASSERT_TRUE(reporter.Send(burst));
    LineList m;
    for (size_t b = 0; b < batches.size(); ++b) ASSERT_TRUE(reporter.Read(m, 10000));
    const int32_t lastStamp = batches.back().front().stamp;
    std::set<int64_t> wanted, got;
    for (const auto& records : batches) {
      for (const Record& r : records) wanted.insert(r.key);
    }
    while (got.size() < wanted.size()) {
      ASSERT_TRUE(reader.ReadBatch(m, 5000, 0)) << got.size() << " of " << wanted.size() << " so far";
      for (const Record& r : RecordsOf(m)) {
        if (r.stamp == lastStamp) got.insert(r.key);
      }
    }
  };
  std::vector<std::vector<Record>> distinct, again;
  for (int b = 0; b < kBatches; ++b) {
    distinct.emplace_back();
    for (int k = 1; k <= kPerBatch; ++k) distinct.back().push_back({b * kPerBatch + k, 100, 0});
  }
  // A later stamp and the other mark each time: each batch replaces its keys everywhere.
  for (int b = 0; b < kBatches; ++b) {
    again.emplace_back();
    for (int k = 1; k <= kPerBatch; ++k)
      again.back().push_back({k, 101 + b, static_cast<uint8_t>((b + 1) % 2)});
  }
  report(distinct);
  report(again);

  const json s = StatusWhen([&](const json& now) {
    const json c = ClientOn(now, silentPort);
    return ClientOn(now, readerPort)["unsent"] == 0 && c.is_object() && c.contains("unsent_exact") &&
           !c["unsent_exact"].get<bool>();
  });
  const json r = ClientOn(s, readerPort), c = ClientOn(s, silentPort);
  EXPECT_EQ(r["unsent"], 0) << s.dump(2);
  ASSERT_TRUE(r.contains("unsent_exact") && c.contains("unsent_exact")) << s.dump(2);
  EXPECT_TRUE(r["unsent_exact"].get<bool>());
  ASSERT_TRUE(c["unsent"].is_number_unsigned()) << s.dump(2);
  EXPECT_FALSE(c["unsent_exact"].get<bool>());
  EXPECT_GT(c["unsent"].get<uint64_t>(), static_cast<uint64_t>(kKeys)) << "its bound: a key once per batch";

  const AdminRun text = Admin({"status", "--socket", Socket()});
  ASSERT_EQ(text.status, 0) << text.err;
  // UNSENT is the third column, at the same place on every line.
  const size_t head = text.out.find("UNSENT");
  ASSERT_NE(head, std::string::npos) << text.out;
  const size_t column = head - text.out.rfind('\n', head) - 1;
  auto unsentOf = [&](uint16_t clientPort) {
    const size_t line = text.out.find("127.0.0.1:" + std::to_string(clientPort) + " ");
    if (line == std::string::npos) return std::string("?");
    const size_t at = line + column;
    return text.out.substr(at, text.out.find(' ', at) - at);
  };
  EXPECT_EQ(unsentOf(readerPort), "0") << text.out;
  const std::string silentUnsent = unsentOf(silentPort);
  ASSERT_EQ(silentUnsent.rfind("<=", 0), 0u) << text.out;
  EXPECT_EQ(silentUnsent.substr(2), std::to_string(c["unsent"].get<uint64_t>())) << text.out;
}

// Requests that are not served close their own connection and nothing else: the
// clients go on being served and the next status works.
TEST_F(StatusTest, BadRequestsCloseOnlyTheirControlConnection) {
  StartServer({"--tick-scale", "10"});  // the 5 s request limit passes in half a second
  ProtocolClient a, b;
  Join(a);
  Join(b);
  ASSERT_TRUE(WaitForText(Log(), "listening on port", 5000));
  const int unfinished = ConnectUnix(Socket());
  ASSERT_GE(unfinished, 0);
  ASSERT_EQ(::send(unfinished, "stat", 4, MSG_NOSIGNAL), 4);
  for (const std::string& bad : {std::string("status\x01\n"), std::string(300, 's') + "\n",
                                 std::string("reboot\n"), std::string("STATUS\n")}) {
    const int fd = ConnectUnix(Socket());
    ASSERT_GE(fd, 0);
    ::send(fd, bad.data(), bad.size(), MSG_NOSIGNAL);
    EXPECT_EQ(ReadUntilClosed(fd, 5000), "") << bad;
    ::close(fd);
  }
  EXPECT_EQ(ReadUntilClosed(unfinished, 10000), "");
  ::close(unfinished);

  ASSERT_TRUE(a.Send(BatchMessage(1, {{7, 100, 1}})));
  LineList m;
  ASSERT_TRUE(a.Read(m, 5000));
  EXPECT_EQ(m.front(), "ANSWER");
  ASSERT_TRUE(b.ReadBatch(m, 5000));
  EXPECT_EQ(RecordsOf(m), (std::vector<Record>{{7, 100, 1}}));
  const json s = Status();
  EXPECT_EQ(s["clients"].size(), 2u);
  EXPECT_TRUE(server.Running());
}

// save writes the state file now, through the save of every 101st batch: the file
// holds the register, the journal is emptied, and the status tells of it.
TEST_F(StatusTest, SaveWritesTheStateFileAndEmptiesTheJournal) {
  StartServer();
  ASSERT_TRUE(WaitForText(Log(), "listening on port", 5000));
  const AdminRun empty = Admin({"save", "--socket", Socket()});
  EXPECT_EQ(empty.status, 1);
  EXPECT_NE(empty.out.find("register is empty"), std::string::npos) << empty.out;
  EXPECT_FALSE(FileExists(dir.File("Torvane.dat")));

  ProtocolClient a;
  Join(a);
  ASSERT_TRUE(a.Send(BatchMessage(1, {{11, 500, 1}, {12, 501, 0}})));
  LineList m;
  ASSERT_TRUE(a.Read(m, 5000));
  ASSERT_TRUE(a.Send(BatchMessage(2, {{11, 600, 0}})));
  ASSERT_TRUE(a.Read(m, 5000));
  EXPECT_GT(ReadWholeFile(dir.File("Torvane.jnl")).size(), 0u);
  EXPECT_TRUE(Status()["last_save"].is_null());

  const AdminRun saved = Admin({"save", "--socket", Socket()});
  ASSERT_EQ(saved.status, 0) << saved.out << saved.err;
  EXPECT_EQ(saved.out.rfind("saved: 2 records", 0), 0u) << saved.out;
  EXPECT_NE(saved.out.find("journal 0 bytes"), std::string::npos) << saved.out;
  EXPECT_EQ(RecordsOfState(ReadWholeFile(dir.File("Torvane.dat"))),
            (std::vector<Record>{{11, 600, 0}, {12, 501, 0}}));
  {
    apb::Journal reader(dir.File("Torvane.jnl"), apb::JournalPolicy::Sync);
    std::string error;
    ASSERT_TRUE(reader.OpenForReading(error)) << error;
    EXPECT_EQ(reader.Size(), 0u) << "emptied";
  }
  const json s = Status();
  EXPECT_EQ(s["last_save"]["records"], 2);
  EXPECT_TRUE(s["last_save"]["durable"].get<bool>());
  EXPECT_EQ(s["journal"]["bytes"], 0);
}

// Text of the system that is not UTF-8 reaches the report: here a state folder named
// in Latin-1, in the error of a save that cannot create its temporary file. The JSON
// form carries it with U+FFFD in place of the bad byte instead of failing whole, and
// the text form passes the bytes on as they are.
TEST_F(StatusTest, TextThatIsNotUtf8ReachesTheJsonReportReplaced) {
  const std::string folder = dir.File("T\xfcren");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((folder + "/Torvane.dat.tmp").c_str(), 0700), 0);  // where the save writes first
  StartServer({"--state-dir", folder}, {"APB_CONTROL_SOCKET=" + Socket()});
  ProtocolClient a;
  Join(a);
  ASSERT_TRUE(a.Send(BatchMessage(1, {{21, 500, 1}})));
  LineList m;
  ASSERT_TRUE(a.Read(m, 5000));
  const AdminRun save = Admin({"save", "--socket", Socket()});
  EXPECT_EQ(save.status, 1);
  EXPECT_EQ(save.out.rfind("not saved: ", 0), 0u) << save.out;
  EXPECT_NE(save.out.find("T\xfcren"), std::string::npos) << save.out;

  const json s = Status();
  ASSERT_TRUE(s["last_save"].is_object()) << s.dump(2, ' ', false, json::error_handler_t::replace);
  EXPECT_FALSE(s["last_save"]["saved"].get<bool>());
  const std::string error = s["last_save"]["error"].get<std::string>();
  EXPECT_NE(error.find("/T\xef\xbf\xbdren/Torvane.dat.tmp"), std::string::npos) << error;
  EXPECT_EQ(s["register_records"], 1);
  EXPECT_EQ(s["clients"].size(), 1u);
  const AdminRun text = Admin({"status", "--socket", Socket()});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("FAILED: cannot create " + folder + "/Torvane.dat.tmp"), std::string::npos)
      << text.out;
}

// Only the user the server runs as: another user cannot open the owner-only file,
// and when the file is opened up on purpose, the peer credentials still keep it out.
TEST_F(StatusTest, RefusesAPeerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user (uid 65534)";
  ::chmod(dir.Path().c_str(), 0711);
  StartServer();
  ASSERT_TRUE(WaitForText(Log(), "listening on port", 5000));
  const std::string path = Socket();
  // The child's exit status: 0 closed without a reply, 1 a reply came, 2 the file's
  // mode refused the connection, 3 anything else.
  auto peerAsNobody = [&path]() {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      const int fd = ConnectUnix(path);
      if (fd < 0) ::_exit(errno == EACCES ? 2 : 3);
      ::send(fd, "status\n", 7, MSG_NOSIGNAL);
      const std::string reply = ReadUntilClosed(fd, 5000);
      ::_exit(reply.empty() ? 0 : reply == "<open>" ? 3 : 1);
    }
    int status = -1;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(peerAsNobody(), 2);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  EXPECT_EQ(peerAsNobody(), 0);
  EXPECT_TRUE(WaitForText(Log(), "refused a control connection from uid 65534", 5000));
  EXPECT_EQ(Status()["configured"], true);
}

// The socket file over the server's life: made owner-only, removed at the stop, left
// by a killed server and replaced by the next; a file that is not a socket is never
// removed, and the server then serves its clients without the control socket.
TEST_F(StatusTest, SocketFileOverTheServersLife) {
  StartServer();
  ASSERT_TRUE(WaitForText(Log(), "listening on port", 5000));
  struct stat st {};
  ASSERT_EQ(::lstat(Socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int status = -1;
  server.Signal(SIGTERM);
  ASSERT_TRUE(server.Wait(10000, status));
  EXPECT_NE(::lstat(Socket().c_str(), &st), 0) << "removed at the stop";

  StartServer();
  ASSERT_TRUE(WaitForText(Log(), "listening on port", 5000));
  server.Signal(SIGKILL);
  ASSERT_TRUE(server.Wait(10000, status));
  ASSERT_EQ(::lstat(Socket().c_str(), &st), 0) << "a killed server leaves its socket file";
  StartServer();
  ASSERT_TRUE(WaitForText(Log(), "listening on port", 5000));
  EXPECT_EQ(Status()["configured"], true);
  server.Signal(SIGTERM);
  ASSERT_TRUE(server.Wait(10000, status));

  WriteWholeFile(Socket(), "not a socket");
  StartServer();
  ProtocolClient a;
  Join(a);
  EXPECT_TRUE(WaitForText(Log(), "not a socket", 5000));
  EXPECT_EQ(ReadWholeFile(Socket()), "not a socket");
  const AdminRun r = Admin({"status", "--socket", Socket()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no server listens on " + Socket()), std::string::npos) << r.err;
  server.Signal(SIGTERM);
  ASSERT_TRUE(server.Wait(10000, status));
  EXPECT_EQ(ReadWholeFile(Socket()), "not a socket");

  // A malformed path is a setting error like the others: the server does not start.
  StartServer({}, {"APB_CONTROL_SOCKET=relative.sock"}, false);
  ASSERT_TRUE(server.Wait(10000, status));
  EXPECT_NE(status, 0);
  EXPECT_NE(ReadWholeFile(Log()).find("not an absolute path"), std::string::npos);
}

// In immediate mode the loop waits on the control socket with the client sockets: a
// request is answered at once, not at the next pass of a ten-second period.
TEST_F(StatusTest, ImmediateModeAnswersWithoutWaitingForThePass) {
  StartServer({"--configured-period-ms", "10000"}, {"APB_DISPATCH=immediate"});
  ASSERT_TRUE(WaitForText(Log(), "listening on port", 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // into the long wait
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Status()["dispatch"], "immediate");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
}

// apb-admin finds the socket by the server's own rule: APB_CONTROL_SOCKET, and the
// state folder when nothing else is set.
TEST_F(StatusTest, AdminFindsTheSocketByTheServersRule) {
  TempDir other;
  const std::string chosen = other.File("ctl.sock");
  StartServer({}, {"APB_CONTROL_SOCKET=" + chosen});
  ASSERT_TRUE(WaitForText(Log(), "control socket " + chosen, 5000));
  const AdminRun byVariable = Admin({"status"}, {"APB_CONTROL_SOCKET=" + chosen});
  EXPECT_EQ(byVariable.status, 0) << byVariable.err;
  EXPECT_EQ(byVariable.out.rfind("apb-server ", 0), 0u) << byVariable.out;
  const AdminRun byOption = Admin({"status", "--socket", chosen});
  EXPECT_EQ(byOption.status, 0) << byOption.err;
  const AdminRun byRuntime = Admin({"status"}, {"RUNTIME_DIRECTORY=" + other.Path()});
  EXPECT_EQ(byRuntime.status, 1) << "ctl.sock is not the name in a runtime folder";
  EXPECT_NE(byRuntime.err.find(other.File("apb-server.sock")), std::string::npos) << byRuntime.err;
  int status = -1;
  server.Signal(SIGTERM);
  ASSERT_TRUE(server.Wait(10000, status));

  StartServer();
  ASSERT_TRUE(WaitForText(Log(), "control socket " + Socket(), 5000));
  const AdminRun byStateFolder = Admin({"status"}, {"APB_STATE_DIR=" + dir.Path()});
  EXPECT_EQ(byStateFolder.status, 0) << byStateFolder.err;
}

}  // namespace
