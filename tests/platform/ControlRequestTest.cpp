// The request line of a control connection, on Linux and Windows alike.
#include <gtest/gtest.h>

#include <string>

#include "platform/ControlSocket.h"

namespace {

using platform::ControlRequestState;

// Feeds request bytes to ParseControlRequest with a limit of 256 and checks the state it returns,
// plus the extracted line where one is complete. A table covers line ends, the length limit and
// refused bytes; a loop then parses growing prefixes of one request, each from scratch.
TEST(ControlRequestParser, TakesOneShortPrintableLine) {
  // Exactly the limit passed below: a CR or LF as byte 257 is still accepted, another letter there
  // is Bad.
  const std::string longest(256, 'a');
  struct Case {
    // A std::string, so the row with an embedded NUL keeps all 8 bytes.
    std::string bytes;
    ControlRequestState state;
    std::string line;
  } cases[] = {
      {"status\n", ControlRequestState::Complete, "status"},
      {"status json\r\n", ControlRequestState::Complete, "status json"},
      {"save\nanything after", ControlRequestState::Complete, "save"},
      {"\n", ControlRequestState::Complete, ""},
      {"", ControlRequestState::NeedMore, ""},
      {"stat", ControlRequestState::NeedMore, ""},
      {"status\r", ControlRequestState::NeedMore, ""},  // its LF may follow
      {longest + "\n", ControlRequestState::Complete, longest},
      {longest + "\r", ControlRequestState::NeedMore, ""},
      {longest, ControlRequestState::NeedMore, ""},
      {longest + "a", ControlRequestState::Bad, ""},  // refused before any line end comes
      {longest + "a\n", ControlRequestState::Bad, ""},
      {std::string("sta\0tus\n", 8), ControlRequestState::Bad, ""},
      {"st\rx\n", ControlRequestState::Bad, ""},
      {"a\tb\n", ControlRequestState::Bad, ""},
      {"status\x80\n", ControlRequestState::Bad, ""},
      {"st\x1b", ControlRequestState::Bad, ""},
  };
  for (const Case& c : cases) {
    std::string line;
    EXPECT_EQ(platform::ParseControlRequest(c.bytes, 256, line), c.state) << c.bytes;
    // In other states the row's empty line is only a filler and goes unchecked.
    if (c.state == ControlRequestState::Complete) {
      EXPECT_EQ(line, c.line) << c.bytes;
    }
  }
  // Byte by byte: nothing is complete before the LF.
  const std::string request = "status json\r\n";
  // The prefixes run from 0 to 12 of 13 bytes, so the longest ends at the CR.
  for (size_t i = 0; i < request.size(); ++i) {
    std::string line;
    EXPECT_EQ(platform::ParseControlRequest(request.substr(0, i), 256, line), ControlRequestState::NeedMore)
        << i;
  }
}

}  // namespace
