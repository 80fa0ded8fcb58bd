#include "platform/utf8.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Utf8, ValidityAndLossyTable) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  } cases[] = {
      {"", true, ""},
      {"plain /path", true, "plain /path"},
      {"ä€𝄞", true, "ä€𝄞"},
      {"\xEF\xBF\xBD", true, R},
      {"a\xff"
       "b",
       false, "a" + R + "b"},
      {"\xc3", false, R},         // cut short at the end
      {"\xc3(", false, R + "("},  // bad continuation: only the lead is replaced
      {"\xe2\x82", false, R},     // one maximal subpart, one replacement
      {"\xe2\x82(", false, R + "("},
      {"\xc0\xaf", false, R + R},                  // overlong: neither byte can start a valid sequence
      {"\xe0\x80\xaf", false, R + R + R},          // overlong three-byte form
      {"\xed\xa0\x80", false, R + R + R},          // a UTF-16 surrogate
      {"\xf4\x90\x80\x80", false, R + R + R + R},  // above U+10FFFF
      {"\xf0\x9f\x98", false, R},
      {"\x80\x80", false, R + R},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::is_valid(c.in), c.valid) << c.in;
    EXPECT_EQ(utf8::lossy(c.in), c.lossy) << c.in;
    EXPECT_TRUE(utf8::is_valid(utf8::lossy(c.in)));
  }
}

}  // namespace
