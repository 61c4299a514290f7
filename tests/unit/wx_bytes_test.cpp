/*
 * Checks two ways between bytes and wxString: one keeps every byte value, the other reads UTF-8 as
 * characters and writes invalid bytes as % and two hex digits.
 */
#include "text/wx_bytes.h"

#include <gtest/gtest.h>

TEST(WxBytesTest, EveryByteRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(WxToBytes(BytesToWx(all)), all);
  const std::string utf8 = "b\xc3\xa4" "ckup \xf0\x9f\x98\x80";
  EXPECT_EQ(WxToBytes(BytesToWx(utf8)), utf8);
}

TEST(WxBytesTest, Utf8TextBecomesItsCharacters) {
  const wxString text = Utf8BytesToWx("b\xc3\xa4" "ckup");
  // The seven bytes make six characters, because \xc3\xa4 is one.
  EXPECT_EQ(text.length(), 6u);
  EXPECT_EQ(WxToUtf8(text), "b\xc3\xa4" "ckup");
}

TEST(WxBytesTest, InvalidUtf8IsEscaped) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"caf\xe9", "caf%E9"},
      {"\xc3", "%C3"},
      {"\xc0\xaf", "%C0%AF"},                  // overlong "/"
      {"\xed\xa0\x80", "%ED%A0%80"},           // surrogate
      {"\xf4\x90\x80\x80", "%F4%90%80%80"},    // beyond U+10FFFF
      {"a\xff" "b", "a%FFb"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(EscapeInvalidUtf8(in), out);
    // Converting to wxString has to escape the same bytes as the plain function does.
    EXPECT_EQ(WxToUtf8(Utf8BytesToWx(in)), out);
  }
}
