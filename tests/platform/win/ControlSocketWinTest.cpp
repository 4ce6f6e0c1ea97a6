// The control pipe of the Windows build: its name, who may connect, its access list,
// serving requests without blocking within the same bounds as the Linux socket, and
// the client apb-admin uses.
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>
#include <windows.h>
#include <winsock2.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ControlPeerWin.h"
#include "ScopedEnv.h"
#include "platform/ControlSocket.h"
#include "platform/Environment.h"
#include "platform/Log.h"
#include "platform/Tick.h"

namespace {

using platform::ControlSocket;
using platform::win::ControlPeerToken;
using testing_support::ScopedEnv;

// A pipe name of this test process alone.
std::string UniquePipe() {
  static std::atomic<int> next{0};
  return "\\\\.\\pipe\\apb-test-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(next++);
}

// A client end opened as apb-admin opens it; INVALID_HANDLE_VALUE when it cannot be.
// While every instance is taken (the server makes the next one in its Serve), tries
// again for a while with `serve` run in between.
HANDLE Connect(const std::string& name, const std::function<void()>& serve = {}) {
  for (int attempt = 0;; ++attempt) {
    const HANDLE h = ::CreateFileA(name.c_str(), GENERIC_READ | FILE_WRITE_DATA, 0, nullptr, OPEN_EXISTING,
                                   SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (h != INVALID_HANDLE_VALUE || ::GetLastError() != ERROR_PIPE_BUSY || !serve || attempt == 1000)
      return h;
    serve();
    ::Sleep(1);
  }
}

void SendAll(HANDLE h, const std::string& bytes) {
  DWORD n = 0;
  ASSERT_TRUE(::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr));
  ASSERT_EQ(n, bytes.size());
}

// What arrives until the server closes its end, while `serve` runs between looks;
// nullopt when it is still open after timeoutMs. Never blocks in a read.
std::optional<std::string> ReadToEnd(HANDLE h, const std::function<void()>& serve, int timeoutMs = 5000) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    serve();
    DWORD available = 0;
    if (!::PeekNamedPipe(h, nullptr, 0, nullptr, &available, nullptr)) return got;  // closed
    if (available == 0) {
      ::Sleep(2);
      continue;
    }
    std::string buffer(available, '\0');
    DWORD n = 0;
    if (!::ReadFile(h, buffer.data(), available, &n, nullptr)) return got;
    got.append(buffer.data(), n);
  }
  return std::nullopt;
}

TEST(ControlPipeName, FromTheStateFolderOrTheVariable) {
  ScopedEnv unset(platform::kControlSocketVariable, nullptr);
  std::string a, b, c, origin, error;
  ASSERT_TRUE(platform::ControlSocketPath("C:\\ProgramData\\APB", a, origin, error)) << error;
  EXPECT_EQ(origin, "the state folder");
  ASSERT_EQ(a.size(), std::string("\\\\.\\pipe\\apb-server-").size() + 16) << a;
  EXPECT_EQ(a.rfind("\\\\.\\pipe\\apb-server-", 0), 0u) << a;
  // The same folder spelled otherwise gives the same name; another folder another.
  ASSERT_TRUE(platform::ControlSocketPath("c:/programdata/apb/", b, origin, error)) << error;
  EXPECT_EQ(a, b);
  ASSERT_TRUE(platform::ControlSocketPath("C:\\ProgramData\\APB2", c, origin, error)) << error;
  EXPECT_NE(a, c);
  EXPECT_FALSE(platform::ControlSocketPath("", c, origin, error));
  EXPECT_NE(error.find("state folder"), std::string::npos) << error;

  const std::string longest = "\\\\.\\pipe\\" + std::string(256 - 9, 'n');
  struct Case {
    std::string variable;
    bool ok;
    std::string error;
  } cases[] = {
      {"\\\\.\\pipe\\apb-test", true, ""},
      {longest, true, ""},
      {longest + "n", false, "longer than Windows allows"},
      {"C:\\ProgramData\\apb\\apb-server.sock", false, "not of the form"},
      {"\\\\.\\pipe\\", false, "not of the form"},
      {"\\\\server\\pipe\\apb", false, "not of the form"},
      {"\\\\.\\pipe\\a\\b", false, "backslash"},
      // (Not the empty text: the Windows C runtime removes a variable set to it.)
  };
  for (const Case& k : cases) {
    ScopedEnv variable(platform::kControlSocketVariable, k.variable.c_str());
    std::string path;
    error.clear();
    const bool ok = platform::ControlSocketPath("C:\\ProgramData\\APB", path, origin, error);
    EXPECT_EQ(ok, k.ok) << k.variable;
    if (k.ok) {
      EXPECT_EQ(path, k.variable);
      EXPECT_EQ(origin, platform::kControlSocketVariable);
    } else {
      EXPECT_NE(error.find(k.error), std::string::npos) << error;
      EXPECT_NE(error.find(platform::kControlSocketVariable), std::string::npos) << error;
    }
  }
}

TEST(ControlPipeName, StaysForAsciiFoldersAndIgnoresTheCaseOfEveryScript) {
  ScopedEnv unset(platform::kControlSocketVariable, nullptr);
  std::string a, b, origin, error;
  // The name an ASCII folder has always had: servers and scripts of existing
  // installations know it.
  ASSERT_TRUE(platform::ControlSocketPath("C:\\ProgramData\\APB", a, origin, error)) << error;
  EXPECT_EQ(a, "\\\\.\\pipe\\apb-server-038c5b3248cf4bad");
  // Windows takes names outside ASCII without regard to case too.
  struct Case {
    const char* one;
    const char* other;
    bool same;
  } cases[] = {
      {"C:\\Zutritt Türen", "c:/ZUTRITT TÜREN/", true},
      {"C:\\Доступ", "c:\\ДОСТУП\\", true},
      {"C:\\Доступ", "C:\\Достук", false},
      {"C:\\Zutritt Türen", "C:\\Zutritt Turen", false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(platform::ControlSocketPath(c.one, a, origin, error)) << error;
    ASSERT_TRUE(platform::ControlSocketPath(c.other, b, origin, error)) << error;
    EXPECT_EQ(a == b, c.same) << c.one << " / " << c.other;
  }
}

TEST(ControlPeerRule, OwnUserSystemAndElevatedAdministratorsOnly) {
  const std::string server = "S-1-5-21-1-2-3-1001";
  const std::string users = "S-1-5-32-545";
  struct Case {
    const char* what;
    std::string serverSid;
    ControlPeerToken peer;
    bool allowed;
  } cases[] = {
      {"own user", server, {true, server, {users}}, true},
      {"another user", server, {true, "S-1-5-21-1-2-3-1002", {users}}, false},
      {"another user who is a member of Users and Everyone",
       server,
       {true, "S-1-5-21-1-2-3-1002", {"S-1-1-0", users}},
       false},
      {"LocalSystem", server, {true, platform::win::kLocalSystemSid, {}}, true},
      {"elevated administrator",
       server,
       {true, "S-1-5-21-1-2-3-500", {users, platform::win::kAdministratorsSid}},
       true},
      // An administrator without elevation: Administrators is deny-only, so not listed.
      {"administrator without elevation", server, {true, "S-1-5-21-1-2-3-500", {users}}, false},
      {"a user SID that names Administrators is not a group membership",
       server,
       {true, platform::win::kAdministratorsSid, {}},
       false},
      {"token not read", server, {false, server, {}}, false},
      {"token read but no user", server, {true, "", {platform::win::kAdministratorsSid}}, false},
      {"server account unknown", "", {true, server, {}}, false},
      {"service as LocalSystem, its own account",
       platform::win::kLocalSystemSid,
       {true, platform::win::kLocalSystemSid, {}},
       true},
      {"service as LocalSystem, a plain user",
       platform::win::kLocalSystemSid,
       {true, server, {users}},
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::win::ControlPeerAllowed(c.serverSid, c.peer), c.allowed) << c.what;
  }
}

class ControlPipeTest : public ::testing::Test {
 protected:
  std::string name = UniquePipe();
  ControlSocket control;
  std::vector<std::string> requests;
  ControlSocket::Handler handler = [this](const std::string& request) -> std::string {
    requests.push_back(request);
    return request == "status" ? "all well\n" : "";
  };
  std::function<void()> serve = [this] { control.Serve(handler); };

  void Open() {
    std::string error;
    ASSERT_TRUE(control.Open(name, error)) << error;
  }
  // apb-admin's request on a thread of its own, while this one serves.
  bool Request(const std::string& request, std::string& reply, std::string& error, int timeoutMs = 5000) {
    std::atomic<bool> finished{false};
    bool ok = false;
    std::thread client([&] {
      ok = platform::ControlRequest(name, request, timeoutMs, reply, error);
      finished = true;
    });
    while (!finished) {
      serve();
      ::Sleep(1);
    }
    client.join();
    return ok;
  }
};

TEST_F(ControlPipeTest, AnswersOneRequestAndCloses) {
  Open();
  EXPECT_TRUE(control.IsOpen());
  EXPECT_EQ(control.Path(), name);
  std::string reply, error;
  ASSERT_TRUE(Request("status", reply, error)) << error;
  EXPECT_EQ(reply, "all well\n");

  const HANDLE h = Connect(name, serve);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  SendAll(h, "status\r\n");
  EXPECT_EQ(ReadToEnd(h, serve), "all well\n") << "and closed by the server";
  ::CloseHandle(h);
  serve();
  EXPECT_EQ(control.ConnectionCount(), 0u);
  EXPECT_EQ(requests, (std::vector<std::string>{"status", "status"}));
  EXPECT_EQ(control.RefusedForeign(), 0u) << "this process's own account is let in";
}

// The loop's descriptor is readable when a client has done something and not
// otherwise: nothing wakes the loop while nobody uses the pipe.
TEST_F(ControlPipeTest, TheWatchedSocketWakesOnlyForWork) {
  Open();
  const SOCKET s = static_cast<SOCKET>(static_cast<unsigned int>(control.EventDescriptor()));
  ASSERT_NE(control.EventDescriptor(), -1);
  auto readableWithin = [&](int ms) {
    WSAPOLLFD p{s, POLLRDNORM, 0};
    return ::WSAPoll(&p, 1, ms) == 1;
  };
  serve();
  EXPECT_FALSE(readableWithin(50));
  const HANDLE h = Connect(name, serve);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(readableWithin(2000)) << "a client connected";
  serve();
  EXPECT_EQ(control.ConnectionCount(), 1u);
  serve();  // a wake that came meanwhile is drained...
  EXPECT_FALSE(readableWithin(50)) << "...and an idle connection does not wake the loop";
  SendAll(h, "status\n");
  EXPECT_TRUE(readableWithin(2000)) << "its request arrived";
  EXPECT_EQ(ReadToEnd(h, serve), "all well\n");
  ::CloseHandle(h);
  control.Close();
  EXPECT_EQ(control.EventDescriptor(), -1);
}

// A malformed, oversized, unknown or never finished request closes that connection
// without a reply; the others, before and after, are served.
TEST_F(ControlPipeTest, BadRequestsCloseOnlyTheirConnection) {
  platform::ManualTickSource ticks(1000);
  platform::ScopedTickSource scoped(ticks);
  Open();
  const HANDLE slow = Connect(name, serve);  // never finishes its line
  ASSERT_NE(slow, INVALID_HANDLE_VALUE);
  SendAll(slow, "sta");
  for (const std::string& bad : {std::string("status\x01\n"), std::string(300, 'a'),
                                 std::string("shutdown\n"), std::string("status\r\rx\n")}) {
    const HANDLE h = Connect(name, serve);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    SendAll(h, bad);
    EXPECT_EQ(ReadToEnd(h, serve), "") << bad;
    ::CloseHandle(h);
    const HANDLE good = Connect(name, serve);
    ASSERT_NE(good, INVALID_HANDLE_VALUE);
    SendAll(good, "status\n");
    EXPECT_EQ(ReadToEnd(good, serve), "all well\n") << "after " << bad;
    ::CloseHandle(good);
  }
  EXPECT_EQ(control.ConnectionCount(), 1u);  // the slow one still waits...
  ticks.Advance(ControlSocket::kDefaultRequestTimeoutMs - 1);
  serve();
  EXPECT_EQ(control.ConnectionCount(), 1u);
  ticks.Advance(1);
  EXPECT_EQ(ReadToEnd(slow, serve), "");  // ...until its time is up
  ::CloseHandle(slow);
  EXPECT_EQ(control.ConnectionCount(), 0u);
}

// The request limit set small: a silent peer is closed on the real clock too.
TEST_F(ControlPipeTest, ASilentPeerIsClosedAfterTheRequestTimeout) {
  control.SetTimeouts(100, 100);
  Open();
  const HANDLE h = Connect(name, serve);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadToEnd(h, serve, 3000), "");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
  ::CloseHandle(h);
  EXPECT_EQ(control.ConnectionCount(), 0u);
}

// At most kMaxConnections at once; a reader that does not take its reply is closed
// after the reply timeout, and a reply over the bound becomes an error line.
TEST_F(ControlPipeTest, BoundsConnectionsAndReplies) {
  platform::ManualTickSource ticks(1000);
  platform::ScopedTickSource scoped(ticks);
  std::vector<std::string> logged;
  platform::SetLogSink([&](platform::LogLevel, const std::string& line) { logged.push_back(line); });
  Open();
  std::vector<HANDLE> idle;
  for (size_t i = 0; i < ControlSocket::kMaxConnections; ++i) {
    idle.push_back(Connect(name, serve));
    ASSERT_NE(idle.back(), INVALID_HANDLE_VALUE) << i;
    serve();
  }
  EXPECT_EQ(control.ConnectionCount(), ControlSocket::kMaxConnections);
  const HANDLE extra = Connect(name, serve);
  ASSERT_NE(extra, INVALID_HANDLE_VALUE);
  EXPECT_EQ(ReadToEnd(extra, serve), "");
  ::CloseHandle(extra);
  EXPECT_EQ(control.RefusedOverCap(), 1u);
  EXPECT_EQ(control.ConnectionCount(), ControlSocket::kMaxConnections);
  for (HANDLE h : idle) ::CloseHandle(h);
  serve();
  EXPECT_EQ(control.ConnectionCount(), 0u);

  handler = [](const std::string& request) -> std::string {
    return request == "big" ? std::string(4 << 20, 'x') : std::string(ControlSocket::kMaxReplyBytes + 1, 'y');
  };
  const HANDLE huge = Connect(name, serve);
  SendAll(huge, "huge\n");
  const auto refused = ReadToEnd(huge, serve);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->rfind("error: the reply is larger than", 0), 0u) << refused->substr(0, 80);
  ::CloseHandle(huge);

  // A whole reply of several writes arrives intact.
  std::string reply, error;
  ASSERT_TRUE(Request("big", reply, error)) << error;
  EXPECT_EQ(reply.size(), size_t{4} << 20);
  EXPECT_EQ(reply.find_first_not_of('x'), std::string::npos);

  const HANDLE stuck = Connect(name, serve);  // asks for 4 MiB and reads none of it
  SendAll(stuck, "big\n");
  for (int i = 0; i < 5; ++i) serve();
  EXPECT_EQ(control.ConnectionCount(), 1u);
  ticks.Advance(ControlSocket::kDefaultReplyTimeoutMs);
  serve();
  EXPECT_EQ(control.ConnectionCount(), 0u);
  ::CloseHandle(stuck);
  platform::SetLogSink({});
  bool loggedTimeout = false, loggedCap = false;
  for (const std::string& line : logged) {
    loggedTimeout |= line.find("the reply was not read") != std::string::npos;
    loggedCap |= line.find("refused a control connection") != std::string::npos &&
                 line.find("are open already") != std::string::npos;
  }
  EXPECT_TRUE(loggedTimeout);
  EXPECT_TRUE(loggedCap);
}

// A name in use is left to its holder; after the close the name is free again.
TEST_F(ControlPipeTest, ANameHeldIsRefusedAndFreedByClose) {
  Open();
  ControlSocket second;
  std::string error;
  EXPECT_FALSE(second.Open(name, error));
  EXPECT_NE(error.find("holds that name"), std::string::npos) << error;
  EXPECT_FALSE(second.IsOpen());
  // The first is untouched by the attempt.
  std::string reply;
  ASSERT_TRUE(Request("status", reply, error)) << error;

  control.Close();
  EXPECT_FALSE(control.IsOpen());
  EXPECT_EQ(Connect(name, serve), INVALID_HANDLE_VALUE) << "no pipe after the close";
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  ASSERT_TRUE(second.Open(name, error)) << error;
  second.Close();

  // A pipe another program made is not shared either.
  const HANDLE foreign = ::CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT,
                                            PIPE_UNLIMITED_INSTANCES, 512, 512, 0, nullptr);
  ASSERT_NE(foreign, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(control.Open(name, error));
  EXPECT_NE(error.find("holds that name"), std::string::npos) << error;
  ::CloseHandle(foreign);
}

// The access list, read back: exactly the server's own account (full access),
// LocalSystem and Administrators (data only, no new instances), protected from
// inheritance.
TEST_F(ControlPipeTest, AccessListHoldsTheThreeAccountsOnly) {
  Open();
  std::string own, error;
  ASSERT_TRUE(platform::win::ProcessUserSid(own, error)) << error;
  const HANDLE h = ::CreateFileA(name.c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(::GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr);
  SECURITY_DESCRIPTOR_CONTROL flags = 0;
  DWORD revision = 0;
  ASSERT_TRUE(::GetSecurityDescriptorControl(sd, &flags, &revision));
  EXPECT_NE(flags & SE_DACL_PROTECTED, 0);
  std::set<std::string> sids;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    ASSERT_TRUE(::GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
    ASSERT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    char* text = nullptr;
    ASSERT_TRUE(::ConvertSidToStringSidA(&ace->SidStart, &text));
    const std::string sid = text;
    ::LocalFree(text);
    sids.insert(sid);
    if (sid == own) {
      EXPECT_EQ(ace->Mask, static_cast<DWORD>(FILE_ALL_ACCESS));
    } else {
      EXPECT_EQ(ace->Mask & FILE_CREATE_PIPE_INSTANCE, 0u) << sid << " may not make instances";
      EXPECT_EQ(ace->Mask & (WRITE_DAC | WRITE_OWNER | DELETE), 0u) << sid;
    }
  }
  EXPECT_EQ(dacl->AceCount, 3u);
  EXPECT_EQ(sids,
            (std::set<std::string>{own, platform::win::kLocalSystemSid, platform::win::kAdministratorsSid}));
  ::LocalFree(sd);
  ::CloseHandle(h);
}

TEST(ControlPipeClient, SaysWhyNoServerAnswers) {
  std::string reply, error;
  const std::string none = UniquePipe();
  EXPECT_FALSE(platform::ControlRequest(none, "status", 1000, reply, error));
  EXPECT_NE(error.find("no server answers at " + none), std::string::npos) << error;

  EXPECT_FALSE(platform::ControlRequest("C:\\apb\\apb-server.sock", "status", 1000, reply, error));
  EXPECT_NE(error.find("not of the form"), std::string::npos) << error;

  // A server that takes the request and never answers: the client gives up in time.
  ControlSocket silent;
  const std::string name = UniquePipe();
  ASSERT_TRUE(silent.Open(name, error)) << error;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(platform::ControlRequest(name, "status", 300, reply, error));
  EXPECT_NE(error.find("no reply"), std::string::npos) << error;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
