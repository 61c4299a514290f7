#include "dump/entry_names.h"

#include <gtest/gtest.h>

TEST(EntryNamesTest, NamesNeverLeaveTheirFolder) {
  const std::pair<std::string, std::string> cases[] = {
      {"orders", "orders"},
      {"../../evil", "..%2F..%2Fevil"},  // one path part: only a whole "." or ".." is a step
      {"a/b", "a%2Fb"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"...", "..."},
      {".hidden", ".hidden"},
      {"back\\slash", "back%5Cslash"},
      {"100%", "100%25"},
      {"%2F", "%252F"},  // an encoded-looking name stays distinct from a/b
      {std::string("nul\0x", 5), "nul%00x"},
      {"b\xc3\xa4" "ckup", "b\xc3\xa4" "ckup"},
      {"v\nThu\r\x1b[31m", "v%0AThu%0D%1B[31m"},  // no line breaks or terminal escapes in names
      {"tab\there\x7f", "tab\there%7F"},
  };
  for (const auto& [name, encoded] : cases) EXPECT_EQ(EncodeNameForPath(name), encoded) << name;
}

TEST(EntryNamesTest, ScriptPathHasOneSlash) {
  EXPECT_EQ(TableScriptPath("shop", "orders"), "shop/orders.sql");
  EXPECT_EQ(TableScriptPath("..", "a/b"), "%2E%2E/a%2Fb.sql");
}
