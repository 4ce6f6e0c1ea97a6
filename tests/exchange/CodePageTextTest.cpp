// Letter case in the installation's code page.
#include "exchange/CodePageText.h"

#include <gtest/gtest.h>

namespace exchange {
namespace {

TEST(CodePageText, CompareTextIgnoresCaseInTheCodePage) {
  EXPECT_EQ(CompareText("abc", "ABC"), 0);
  EXPECT_EQ(CompareText("\xE0\xE1", "\xC0\xC1"), 0);
  EXPECT_LT(CompareText("ab", "abc"), 0);
  EXPECT_GT(CompareText("b", "A"), 0);
}

}  // namespace
}  // namespace exchange
