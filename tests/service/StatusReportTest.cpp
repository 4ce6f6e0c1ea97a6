// The status report made from plain facts, without a server: its text, its JSON and
// what they say of saves, set-aside state files and clients.
#include "service/StatusReport.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

// The status report from its figures alone, without a server: the lines an operator
// reads and the JSON apb-admin and scripts parse.
namespace {

using nlohmann::json;
using service::ClientStatus;
using service::StatusFacts;

// The baseline the other tests build on. What it leaves unset matters too: the tests expect these
// facts to report no last save, nothing set aside, an empty client list and zero journal bytes and
// register records.
StatusFacts Unconfigured() {
  StatusFacts f;
  f.version = "9.8.7";
  f.pid = 4242;
  f.uptimeSeconds = 90061;  // 1 day, 1 hour, 1 minute, 1 second
  f.waitingFor = "a designated computer (setting ANTIPASSBACK/TorvaneComp)";
  f.port = 1250;
  f.dispatch = "tick";
  f.journalPolicy = "sync";
  f.stateFilePath = "/var/lib/apb/Torvane.dat";
  return f;
}

// Built on the unconfigured facts, so waitingFor is still filled in. The JSON test expects
// waiting_for to be null all the same: once configured is true, the leftover text must not show.
StatusFacts Serving() {
  StatusFacts f = Unconfigured();
  f.uptimeSeconds = 3725;
  f.configured = true;
  f.designatedComputer = "DOORS1";
  f.listening = true;
  f.port = 1251;
  f.journalBytes = 38;
  f.registerRecords = 7;
  // Equals the sum of the clients' outputBytes below (12 + 0), so that the total and the table
  // agree.
  f.unsentOutputBytes = 12;
  ClientStatus waiting;  // a batch outstanding, its count cut short by the report's budget
  waiting.handle = 5;
  waiting.address = "10.0.0.5:40001";
  waiting.unsent = 30;
  waiting.unsentExact = false;
  waiting.outstanding = 2;
  waiting.batchId = 17;
  waiting.batchAgeMs = 1500;
  waiting.unacknowledgedMs = 2000;
  waiting.resent = 3;
  waiting.outputBytes = 12;
  waiting.received = 40;
  waiting.passedOn = 39;
  waiting.idleMs = 300;
  ClientStatus idle;  // nothing unsent, nothing outstanding
  idle.handle = 6;
  idle.address = "?";
  idle.idleMs = 61000;
  f.clients = {waiting, idle};
  return f;
}

TEST(StatusReportTest, AnUnconfiguredServerSaysWhatItWaitsFor) {
  EXPECT_EQ(service::StatusText(Unconfigured()),
            "apb-server 9.8.7, pid 4242, up 1d 01:01:01\n"
            "not configured: waiting for a designated computer (setting ANTIPASSBACK/TorvaneComp)\n"
            "dispatch tick, journal sync (0 bytes), register 0 records\n"
            "unsent output of all clients: 0 bytes\n"
            "last save: none since the start\n"
            "clients: 0\n");
  const json j = json::parse(service::StatusJson(Unconfigured()));
  EXPECT_TRUE(j["designated_computer"].is_null());
  EXPECT_EQ(j["waiting_for"], "a designated computer (setting ANTIPASSBACK/TorvaneComp)");
  EXPECT_FALSE(j["configured"].get<bool>());
  EXPECT_TRUE(j["last_save"].is_null());
  EXPECT_TRUE(j["state_file"]["set_aside"].is_null());
  EXPECT_EQ(j["state_file"]["path"], "/var/lib/apb/Torvane.dat");
  EXPECT_TRUE(j["clients"].is_array() && j["clients"].empty());
}

TEST(StatusReportTest, AServingServerShowsItsClientsInATable) {
  const std::string text = service::StatusText(Serving());
  const std::string head =
      "apb-server 9.8.7, pid 4242, up 01:02:05\n"
      "configured: designated computer DOORS1, port 1251\n"
      "dispatch tick, journal sync (38 bytes), register 7 records\n"
      "unsent output of all clients: 12 bytes\n"
      "last save: none since the start\n"
      "clients: 2\n"
      "ADDRESS                 CONNECTED SINCE     UNSENT    OUTSTND BATCH AGE     UNACKED RESENT  OUTBYTES  "
      "RECEIVED  PASSED    IDLE\n";
  // Must stop the test on a mismatch: with a text shorter than head, the substr below would throw
  // std::out_of_range.
  ASSERT_EQ(text.substr(0, head.size()), head);
  // The rows after their connection time (local time, 19 characters and a space).
  const std::string rows = text.substr(head.size());
  const size_t firstEnd = rows.find('\n');
  // Without a newline, firstEnd + 1 would wrap to 0 and the second row would silently be the whole
  // text.
  ASSERT_NE(firstEnd, std::string::npos);
  const std::string first = rows.substr(0, firstEnd);
  const std::string second = rows.substr(firstEnd + 1);
  EXPECT_EQ(first.substr(0, 24), "10.0.0.5:40001          ");
  // 44 is the 24 characters of the address column plus the 20 of the connection time, which is
  // skipped because it depends on the time zone. An inexact count of 30 reads "<=30", and
  // milliseconds become seconds with one decimal: 1500 gives "1.5 s".
  EXPECT_EQ(first.substr(44),
            "<=30      2       17    1.5 s   2.0 s   3       12        40        39        0.3 s");
  EXPECT_EQ(second.substr(0, 24), "?                       ");
  // With nothing outstanding, batch, age and unacknowledged time are dashes, while plain counters
  // stay 0. Seconds are not turned into minutes: 61000 ms is "61.0 s". This row runs to the end of
  // the text, so the comparison also proves that nothing follows the table.
  EXPECT_EQ(second.substr(44),
            "0         0       -     -       -       0       0         0         0         61.0 s\n");

  const json j = json::parse(service::StatusJson(Serving()));
  EXPECT_TRUE(j["waiting_for"].is_null());
  EXPECT_EQ(j["designated_computer"], "DOORS1");
  EXPECT_EQ(j["port"], 1251);
  // The outer parentheses keep the macro from splitting its arguments at the commas inside the
  // braces. Comparing the whole object also fails on an extra key.
  EXPECT_EQ(j["journal"], (json{{"policy", "sync"}, {"bytes", 38}}));
  // Checked before indexing, since reading a missing element of a const json is undefined
  // behaviour.
  ASSERT_EQ(j["clients"].size(), 2u);
  const json& c = j["clients"][0];
  EXPECT_EQ(c["handle"], 5);
  EXPECT_EQ(c["unsent"], 30);
  EXPECT_FALSE(c["unsent_exact"].get<bool>());
  EXPECT_EQ(c["batch_id"], 17);
  EXPECT_EQ(c["batch_age_ms"], 1500);
  EXPECT_EQ(c["unacknowledged_ms"], 2000);
  EXPECT_EQ(c["output_bytes"], 12);
  EXPECT_EQ(c["passed_on"], 39);
}

TEST(StatusReportTest, SavesAndASetAsideFileAreSpelledOut) {
  // One row per outcome of a save: flushed, written but perhaps not flushed, and failed. `says`
  // starts right after the record count and ends with the newline, so nothing may trail the
  // message.
  struct Case {
    bool saved, durable;
    std::string error, says;
  } cases[] = {
      {true, true, "", "records, on the disk\n"},
      {true, false, "directory not flushed",
       "records, written but not known to be on the disk: directory not flushed\n"},
      {false, false, "No space left on device", "records, FAILED: No space left on device\n"},
  };
  for (const Case& c : cases) {
    StatusFacts f = Serving();
    // Configured but without a listener: the port is still shown, with a note after it.
    f.listening = false;
    f.clients.clear();
    f.lastSave = {.any = true,
                  .duration = std::chrono::milliseconds(25),
                  .records = 7,
                  .saved = c.saved,
                  .durable = c.durable,
                  .error = c.error};
    const std::string text = service::StatusText(f);
    EXPECT_NE(text.find("configured: designated computer DOORS1, port 1251 (not listening yet)\n"),
              std::string::npos);
    // For the first case this looks for ", 25 ms, 7 records, on the disk" and a newline. The
    // search starts at the comma, so what stands before it on the line is not checked.
    EXPECT_NE(text.find(", 25 ms, 7 " + c.says), std::string::npos) << text;
    const json j = json::parse(service::StatusJson(f));
    EXPECT_EQ(j["last_save"]["saved"], c.saved);
    EXPECT_EQ(j["last_save"]["durable"], c.durable);
    EXPECT_EQ(j["last_save"]["error"], c.error);
  }
  StatusFacts f = Unconfigured();
  f.setAside = {.any = true,
                .path = f.stateFilePath,
                .aside = "/var/lib/apb/Torvane.dat.unreadable",
                .why = "permission denied"};
  const std::string text = service::StatusText(f);
  // The match stops at "since " because a time follows; the end of the line is looked for
  // separately below.
  EXPECT_NE(
      text.find("STATE FILE SET ASIDE: /var/lib/apb/Torvane.dat could not be loaded (permission denied); "
                "kept as /var/lib/apb/Torvane.dat.unreadable since "),
      std::string::npos)
      << text;
  EXPECT_NE(text.find(", the register started empty\n"), std::string::npos);
  EXPECT_EQ(json::parse(service::StatusJson(f))["state_file"]["set_aside"]["as"],
            "/var/lib/apb/Torvane.dat.unreadable");
}

// A path or a database message that is not UTF-8 must not cost the whole report.
TEST(StatusReportTest, BytesThatAreNotUtf8AreReplacedInTheJson) {
  StatusFacts f = Unconfigured();
  // In UTF-8, 0xE9 opens a three-byte sequence, but 't' and '/' cannot continue one, so both bytes
  // are invalid. By default nlohmann's dump throws on such input.
  f.stateFilePath = "/srv/\xe9t\xe9/Torvane.dat";
  const std::string out = service::StatusJson(f);
  ASSERT_EQ(out.back(), '\n');
  // The first newline must also be the last character, so a script can read the report as a single
  // line.
  EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line";
  // Each bad byte becomes one U+FFFD (EF BF BD), and the valid characters around it survive.
  EXPECT_EQ(json::parse(out)["state_file"]["path"], "/srv/\xef\xbf\xbdt\xef\xbf\xbd/Torvane.dat");
}

}  // namespace
