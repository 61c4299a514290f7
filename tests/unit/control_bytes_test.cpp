/*
 * Checks that control bytes become visible escapes such as "\x0a", so that a value with a line
 * break cannot pass for a log line of its own.
 */
#include "text/control_bytes.h"

#include <gtest/gtest.h>

TEST(EscapeControlBytesTest, OnlyTheTabStays) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"a\tb", "a\tb"},
      {"v\nThu Jun 02 09:05:01 2005: ERROR", "v\\x0aThu Jun 02 09:05:01 2005: ERROR"},
      {"\r\x1b[2J\x7f", "\\x0d\\x1b[2J\\x7f"},
      {std::string("\0\x1f", 2), "\\x00\\x1f"},
      {"b\xc3\xa4" "ck \xff", "b\xc3\xa4" "ck \xff"},  // bytes above 0x7F are text
  };
  for (const auto& [text, escaped] : cases) EXPECT_EQ(EscapeControlBytes(text), escaped);
}
