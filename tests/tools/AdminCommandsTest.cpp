// apb-admin's commands, run in-process with string streams.
#include "tools/AdminCommands.h"

#include <gtest/gtest.h>

#include <sstream>

#include "common/Scramble.h"

namespace tools {
namespace {

// Each test hands arguments and standard input to RunCommand, which runs RunAdmin on string
// streams and returns what a shell would see: exit status, standard output and standard error.
// Expected scrambled text comes from common::EncodeText, so the tests tie the commands to that
// library and not to fixed strings. Every run gets fresh streams, so nothing carries over from one
// run to the next.
struct Result {
  int status;
  std::string out;
  std::string err;
};

Result RunCommand(const std::vector<std::string>& args, const std::string& input) {
  std::istringstream in(input);
  std::ostringstream out, err;
  AdminIo io{in, out, err, false};
  const int status = RunAdmin(args, io);
  return {status, out.str(), err.str()};
}

TEST(AdminCommands, ScrambleAndUnscrambleThroughStandardInput) {
  const Result scrambled = RunCommand({"scramble"}, "masterkey\n");
  EXPECT_EQ(scrambled.status, 0);
  EXPECT_EQ(scrambled.out, common::EncodeText("masterkey") + "\n");
  // DecodeText gets the text without the newline that the command adds after it.
  EXPECT_EQ(common::DecodeText(scrambled.out.substr(0, scrambled.out.size() - 1)), "masterkey");

  // The scrambled output goes back in with its newline still on, so one command's output must
  // serve as the other's input.
  const Result plain = RunCommand({"unscramble"}, scrambled.out);
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.out, "masterkey\n");

  // Only the first line is the value, without its LF or CR LF: "crlf\r\nignored" must scramble as
  // "crlf". Blanks around the text belong to it, and empty input is a valid empty value.
  struct Case {
    const char* input;
    std::string value;
  } cases[] = {{"", ""},
               {"no newline", "no newline"},
               {"crlf\r\nignored", "crlf"},
               {" keep blanks \n", " keep blanks "}};
  for (const Case& c : cases) {
    const Result r = RunCommand({"scramble"}, c.input);
    EXPECT_EQ(r.status, 0) << c.input;
    EXPECT_EQ(r.out, common::EncodeText(c.value) + "\n") << c.input;
  }
}

TEST(AdminCommands, RefusesValuesOnTheCommandLineAndBadInput) {
  // Status 2 marks a wrong command line, 1 a proper command whose input is refused, here 5000
  // characters without a newline.
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    const char* errFragment;
  } cases[] = {
      {{"scramble", "secret"}, "", 2, "not from the command line"},
      {{"unscramble", "065"}, "", 2, "standard input"},
      {{"scramble"}, std::string(5000, 'x'), 1, "longer than"},
      {{"bogus"}, "", 2, "unknown command \"bogus\""},
      {{}, "", 2, "Usage"},
  };
  for (const Case& c : cases) {
    const Result r = RunCommand(c.args, c.input);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.errFragment), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.find("secret"), std::string::npos) << "a value from the command line was echoed";
  }
}

TEST(AdminCommands, HelpListsEveryCommand) {
  for (const char* flag : {"--help", "help", "-h"}) {
    const Result r = RunCommand({flag}, "");
    EXPECT_EQ(r.status, 0);
    // The names come from the command table itself, so a command added there but left out of the
    // help fails here.
    for (const AdminCommand& c : AdminCommands()) EXPECT_NE(r.out.find(c.name), std::string::npos) << c.name;
  }
}

// The help tells how to reach the running server in this system's words: the control
// pipe and an elevated prompt on Windows, the control socket and sudo on Linux.
TEST(AdminCommands, HelpSpeaksOfThisSystemsWayToTheServer) {
  const Result r = RunCommand({"--help"}, "");
  ASSERT_EQ(r.status, 0);
#ifdef _WIN32
  const char* const present[] = {"control pipe",         "\\\\.\\pipe\\apb-server-",
                                 "Run as administrator", "LocalSystem",
                                 "APB_STATE_DIR",        "RUR_APB_Server"};
  const char* const absent[] = {"sudo", "systemd", "control socket", "/run", "printf", "# "};
#else
  const char* const present[] = {"control socket", "sudo -u apb-server apb-admin status", "printf"};
  const char* const absent[] = {"pipe", "Run as administrator", "LocalSystem", "services.msc", "& rem"};
#endif
  for (const char* word : present) EXPECT_NE(r.out.find(word), std::string::npos) << word;
  for (const char* word : absent) EXPECT_EQ(r.out.find(word), std::string::npos) << word;
}

}  // namespace
}  // namespace tools
