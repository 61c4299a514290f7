/*
 * Checks how an archive's path is made: ChooseArchivePattern picks a pattern from the directory,
 * the optional name and the database, and ComposeArchivePath then fills in its placeholders. Times
 * are built as local times, because the date format is applied in local time too.
 */
#include "archive/archive_naming.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// struct tm counts years from 1900 and months from 0, so May 2005 is 105 and 4. With tm_isdst at
// -1 mktime works out daylight saving itself; a fixed 0 could shift the hour by one.
std::time_t LocalTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  return std::mktime(&t);
}

TEST(ArchiveNamingTest, PatternsAndPlaceholders) {
  struct Case {
    const char* outputDir;
    std::optional<std::string> name;
    const char* database;
    const char* user;
    const char* host;
    const char* format;
    const char* expected;
  };
  const char* kFormat = "%Y%m%d%H%M%S";
  // Without a name the pattern is the date, plus "_" and the database if there is one. A
  // placeholder counts in all lower or all upper case, so %Db% stays as it is. ".zip" is added
  // even to a name that has it. The literals are split after \xa4 because the c of "ck" would be
  // read as another hex digit.
  const Case cases[] = {
      {"/backup", std::nullopt, "", "root", "vm", kFormat, "/backup/20050523143005.zip"},
      {"/backup", std::nullopt, "shop", "root", "vm", kFormat, "/backup/20050523143005_shop.zip"},
      {"/backup", "%db%_%USER%", "shop", "root", "vm", kFormat, "/backup/shop_root.zip"},
      {"/backup", "full.zip", "shop", "root", "vm", kFormat, "/backup/full.zip.zip"},
      {"/backup", "%Db%_%uSer%", "shop", "root", "vm", kFormat, "/backup/%Db%_%uSer%.zip"},
      {"/backup", std::nullopt, "shop", "root", "vm", "%Y-%m-%d", "/backup/2005-05-23_shop.zip"},
      {"/d/%user%", std::nullopt, "", "root", "vm", kFormat, "/d/root/20050523143005.zip"},
      {"/backup", "%db%", "", "root", "vm", kFormat, "/backup/.zip"},
      {"/backup", "%host%-%HOST%", "", "root", "db1.example", kFormat, "/backup/db1.example-db1.example.zip"},
      {"", std::nullopt, "", "root", "vm", kFormat, "/20050523143005.zip"},
      // A later step sees what an earlier one inserted, never the other way.
      {"/b", "%user%", "shop", "u%db%", "vm", kFormat, "/b/ushop.zip"},
      {"/b", "%db%", "d%user%", "root", "vm", kFormat, "/b/d%user%.zip"},
      {"/b", "%dt%%DT%", "", "root", "vm", "%H", "/b/1414.zip"},
      {"/b", "%dt%", "", "root", "vm", "", "/b/.zip"},
      {"/b/b\xc3\xa4" "ck", "caf\xe9", "", "root", "vm", kFormat, "/b/b\xc3\xa4" "ck/caf\xe9.zip"},
  };
  for (const Case& c : cases) {
    // The database goes in twice: it shapes the default pattern and also fills %db%.
    const PlaceholderValues values{c.user, c.host, c.database, c.format, LocalTime(2005, 5, 23, 14, 30, 5)};
    EXPECT_EQ(ComposeArchivePath(ChooseArchivePattern(c.outputDir, c.name, c.database), values), c.expected)
        << (c.name ? *c.name : "(no name)");
  }
}

// No ".zip" appears here, so an empty pattern stays empty instead of turning into a hidden file's
// name.
TEST(ArchiveNamingTest, EmptyPatternGivesEmptyPath) {
  EXPECT_EQ(ComposeArchivePath("", PlaceholderValues{"root", "vm", "", "%Y", 0}), "");
}

// The result has 504 characters. strftime writes nothing usable when its buffer is too small, so
// the length must not be bound to a fixed one.
TEST(ArchiveNamingTest, LongFormatsAreNotCut) {
  const std::string format(500, 'x');
  EXPECT_EQ(FormatLocalTime(format + "%Y", LocalTime(2005, 5, 23, 0, 0, 0)), format + "2005");
}

}  // namespace
