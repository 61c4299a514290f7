/*
 * Builds small backup trees on disk and checks how a catalog turns them into an ordered list of
 * scripts. Open either walks a directory, listing scripts and noting what it passes over, or takes
 * one file and refuses it with a reason. A script's database and table are read from its
 * statements, and the file name fills in for a missing table. Select then narrows the opened list
 * in place, so it has to follow Open.
 */
#include "restore/script_catalog.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "scratch_dir.h"

namespace {

// Names database d/1, which differs from each directory made below, so a result of d/1 cannot have
// come from a path.
const char kHead[] = "SET NAMES utf8mb4;\nCREATE DATABASE IF NOT EXISTS `d/1`;\nUSE `d/1`;\n";

TEST(DecodeEntryNameTest, UndoesTheBackupsEncoding) {
  // A percent sign without two hex digits after it stays as it is, as in 50% and %zz. The decoded
  // NUL needs the explicit length 3, since a plain literal would end at x.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},     {"a%2Fb", "a/b"},   {"%2E%2E", ".."},  {"100%25", "100%"},
      {"x%00y", std::string("x\0y", 3)}, {"back%5Cslash", "back\\slash"}, {"50%", "50%"}, {"%zz", "%zz"},
  };
  for (const auto& [encoded, name] : cases) EXPECT_EQ(DecodeEntryName(encoded), name) << encoded;
}

class ScriptCatalogTest : public ScratchDirTest {};

TEST_F(ScriptCatalogTest, ADirectoryIsReadDatabasesThenTablesInByteOrder) {
  ASSERT_EQ(::mkdir("b", 0700), 0);
  // z is made before a%2F1, so creation order would not give the expected list.
  for (const char* d : {"b/z", "b/a%2F1", "b/m"}) ASSERT_EQ(::mkdir(d, 0700), 0);
  WriteFileBytes("b/z/t.sql", std::string(kHead) + "CREATE TABLE IF NOT EXISTS `t` (`v` int);\n");
  WriteFileBytes("b/a%2F1/y.sql", std::string(kHead) + "CREATE TABLE IF NOT EXISTS `y y` (`v` int);\n");
  WriteFileBytes("b/a%2F1/x.sql", "CREATE DATABASE IF NOT EXISTS `q`;\nUSE `q`;\n");
  // Three grounds for skipping follow: a first statement of another kind, a suffix other than
  // .sql, and a script outside a database directory.
  WriteFileBytes("b/m/query.sql", "SELECT 1;\n");
  WriteFileBytes("b/m/t.sql.partial", std::string(kHead));
  WriteFileBytes("b/top.sql", std::string(kHead));
  ScriptCatalog catalog;
  std::string reason;
  ASSERT_TRUE(catalog.Open("b", &reason)) << reason;
  std::vector<std::string> found;
  for (const ScriptEntry& s : catalog.scripts()) found.push_back(s.name + " " + s.database + "." + s.table);
  // Names come from the statements; a script without a table statement
  // keeps the name its file gives, and comes after its database's tables.
  EXPECT_EQ(found, (std::vector<std::string>{"a%2F1/y.sql d/1.y y", "a%2F1/x.sql q.x", "z/t.sql d/1.t"}));
  EXPECT_EQ(catalog.skipped(), (std::vector<std::string>{"m/query.sql", "m/t.sql.partial", "top.sql"}));

  SelectionMarks marks;
  catalog.Select({{"d/1"}, {}, {}}, &marks);
  ASSERT_EQ(catalog.scripts().size(), 2u);
  // This selection works on the two scripts the first one left, so y y drops out and t remains.
  catalog.Select({{}, {"t"}, {}}, &marks);
  ASSERT_EQ(catalog.scripts().size(), 1u);
  EXPECT_EQ(catalog.scripts()[0].name, "z/t.sql");
}

TEST_F(ScriptCatalogTest, ASingleScriptMustStartAsATableScript) {
  WriteFileBytes("good.sql", std::string(kHead) + "CREATE TABLE IF NOT EXISTS `t` (`v` int);\n");
  WriteFileBytes("other.sql", "DROP TABLE t;\n");
  ScriptCatalog good;
  std::string reason;
  ASSERT_TRUE(good.Open("good.sql", &reason)) << reason;
  ASSERT_EQ(good.scripts().size(), 1u);
  EXPECT_EQ(good.scripts()[0].name, "good.sql");
  EXPECT_EQ(good.scripts()[0].table, "t");
  ScriptCatalog other;
  EXPECT_FALSE(other.Open("other.sql", &reason));
  EXPECT_EQ(reason, "other.sql: not a table script (it does not start with SET NAMES or CREATE DATABASE IF NOT EXISTS)");
  ScriptCatalog missing;
  EXPECT_FALSE(missing.Open("missing.sql", &reason));
  EXPECT_EQ(reason, "missing.sql: No such file or directory");
}

TEST_F(ScriptCatalogTest, ScriptsWithoutATableAreScriptsThatSayThey) {
  ASSERT_EQ(::mkdir("b", 0700), 0);
  ASSERT_EQ(::mkdir("b/d", 0700), 0);
  // In byte order % (0x25) comes before t (0x74), so names alone would put this file first; having
  // no table statement moves it behind t.sql.
  WriteFileBytes("b/d/%routines.sql", std::string(kHead) + "DROP PROCEDURE IF EXISTS `p`;\nDELIMITER ;;\n");
  WriteFileBytes("b/d/t.sql", std::string(kHead) + "CREATE TABLE IF NOT EXISTS `t` (`v` int) ENGINE=InnoDB;\n");
  WriteFileBytes("b/d/v.sql", std::string(kHead) + "SET @quorlin_client=@@character_set_client;\nCREATE VIEW `v` AS select 1;\n");
  ScriptCatalog catalog;
  std::string reason;
  ASSERT_TRUE(catalog.Open("b", &reason)) << reason;
  std::vector<std::string> found;
  for (const ScriptEntry& s : catalog.scripts()) {
    found.push_back(s.name + " " + s.database + "." + s.table + (s.createsTable ? " creates" : ""));
  }
  // In a directory the tables come first, whatever the names.
  EXPECT_EQ(found, (std::vector<std::string>{"d/t.sql d/1.t creates", "d/%routines.sql d/1.%routines",
                                             "d/v.sql d/1.v"}));

  // A database's routines go with the database, never as a table: any -t
  // leaves them out, and a table pattern never matches them.
  struct Case {
    Selection selection;
    const char* exclude;
    std::vector<std::string> names;
  };
  // The pattern d/1.* takes out the table and the view but leaves the routines, while d/? has no
  // table part, matches database d/1 and takes out all three scripts.
  const Case cases[] = {
      {{{}, {"t"}, {}}, "", {"d/t.sql"}},
      {{{}, {"%routines"}, {}}, "", {}},
      {{}, "d/1.*", {"d/%routines.sql"}},
      {{}, "d/?", {}},
      {{{"d/1"}, {}, {}}, "d/1.v", {"d/t.sql", "d/%routines.sql"}},
  };
  for (const Case& c : cases) {
    // Select removes entries, so each case needs a freshly opened catalog.
    ScriptCatalog selected;
    ASSERT_TRUE(selected.Open("b", &reason)) << reason;
    Selection selection = c.selection;
    if (*c.exclude) {
      selection.excludes.emplace_back();
      ASSERT_TRUE(ParseNamePattern(c.exclude, &selection.excludes.back()));
    }
    SelectionMarks marks;
    selected.Select(selection, &marks);
    std::vector<std::string> names;
    for (const ScriptEntry& s : selected.scripts()) names.push_back(s.name);
    EXPECT_EQ(names, c.names) << c.exclude;
  }
}

}  // namespace
