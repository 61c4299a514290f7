/*
 * Checks how a text pattern is split into a database part and a table part, and how such parts are
 * matched against names. The first test parses texts into NamePattern fields, the second runs
 * single parts through the byte matcher, and the last puts both steps together. Parsing leaves the
 * escapes in the parts as written; the matcher resolves them.
 */
#include "select/name_pattern.h"

#include <gtest/gtest.h>

namespace {

TEST(NamePatternTest, TheFirstDotNotTakenByABackslashSeparatesTheTable) {
  // hasTable tells "shop" from "shop.": both leave the table part empty, but the second had a
  // separating dot.
  struct Case {
    const char* text;
    const char* database;
    bool hasTable;
    const char* table;
  };
  const Case cases[] = {
      {"shop", "shop", false, ""},
      {"shop.orders", "shop", true, "orders"},
      {"shop.", "shop", true, ""},
      {".t", "", true, "t"},
      {"a.b.c", "a", true, "b.c"},  // only the first dot separates
      {"a\\.b.c", "a\\.b", true, "c"},
      {"a\\\\.b", "a\\\\", true, "b"},  // an escaped backslash does not take the dot
      {"*.\\*", "*", true, "\\*"},
  };
  for (const Case& c : cases) {
    NamePattern pattern;
    ASSERT_TRUE(ParseNamePattern(c.text, &pattern)) << c.text;
    EXPECT_EQ(pattern.text, c.text);
    EXPECT_EQ(pattern.database, c.database) << c.text;
    EXPECT_EQ(pattern.hasTable, c.hasTable) << c.text;
    EXPECT_EQ(pattern.table, c.table) << c.text;
  }
  NamePattern pattern;
  // An empty text is refused, and so is a backslash with nothing after it, in either part. Two
  // backslashes at the end pass, since the first escapes the second.
  EXPECT_FALSE(ParseNamePattern("", &pattern));
  EXPECT_FALSE(ParseNamePattern("a\\", &pattern));
  EXPECT_FALSE(ParseNamePattern("a.b\\", &pattern));
  EXPECT_TRUE(ParseNamePattern("a\\\\", &pattern));
}

TEST(NamePatternTest, PartsMatchWholeNamesByteByByte) {
  struct Case {
    const char* part;
    // A std::string, unlike the part, so that a row can hold a name with a zero byte in it; a
    // plain literal would be cut there.
    std::string name;
    bool matches;
  };
  const Case cases[] = {
      {"shop", "shop", true},
      {"shop", "Shop", false},  // letter case counts
      {"shop", "shop2", false},
      {"shop", "sho", false},
      {"*", "", true},
      {"*", "anything", true},
      {"s*", "s", true},
      {"s*p", "shop", true},
      {"s*p", "shopx", false},
      {"*o*o*", "foo", true},
      {"*a*b", "aaabab", true},  // the star gives back what the rest needs
      {"*a*b", "aaaba", false},
      {"?", "a", true},
      {"?", "", false},
      {"?", "ab", false},
      {"?", "\xc3\xa9", false},  // one byte, not one character
      {"??", "\xc3\xa9", true},
      {"caf?", "caf\xe9", true},  // not UTF-8 at all
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"\\?", "?", true},
      {"\\?", "x", false},
      {"a\\.b", "a.b", true},
      {"a\\\\b", "a\\b", true},
      {"\\a", "a", true},  // an escape takes any byte as it is
      {"%", "%", true},    // no SQL LIKE meanings
      {"_", "x", false},
      {"`*", "`q", true},
      {"*", std::string("a\0b", 3), true},
      {"a?b", std::string("a\0b", 3), true},
      {"", "", true},
      {"", "a", false},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchesNamePart(c.part, c.name), c.matches) << c.part << " ~ " << c.name;
}

TEST(NamePatternTest, ADatabasePatternNamesDatabasesAndATablePatternTables) {
  NamePattern database;
  NamePattern table;
  ASSERT_TRUE(ParseNamePattern("shop*", &database));
  ASSERT_TRUE(ParseNamePattern("shop*.log_?", &table));
  // Without a dot a pattern matches databases but not the tables inside them; with one it matches
  // tables but not the database itself.
  EXPECT_TRUE(MatchesDatabase(database, "shop2"));
  EXPECT_FALSE(MatchesTable(database, "shop2", "t"));
  EXPECT_FALSE(MatchesDatabase(table, "shop2"));
  EXPECT_TRUE(MatchesTable(table, "shop2", "log_1"));
  EXPECT_FALSE(MatchesTable(table, "hr", "log_1"));
  // The star may take nothing, so shop fits shop*; the mismatch is in the table, where ? takes the
  // 1 and leaves the 2 over.
  EXPECT_FALSE(MatchesTable(table, "shop", "log_12"));
}

}  // namespace
