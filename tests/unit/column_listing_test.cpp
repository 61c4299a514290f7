/*
 * Checks how a single listing of a database's columns is shared out among the objects already
 * known for it. The tests store rows in the fixture's fake connection under the exact text of
 * DatabaseColumnsQuery(), call ListDatabaseColumns() and compare a text form of each object's
 * columns along with the log. One test covers matching and ordering, the other a query that fails.
 */
#include "dump/column_listing.h"

#include <gtest/gtest.h>

#include "dump/schema_objects.h"
#include "dump_fixture.h"

namespace {

class ListDatabaseColumnsTest : public DumpTest {
 protected:
  // Each object's columns as "name type[ c][ g][ i]", joined by "|".
  static std::vector<std::string> Described(const std::vector<ListedObject>& objects) {
    // One string for each object, in the order given, with its columns in the order held, so a
    // single comparison checks assignment, order and flags.
    std::vector<std::string> described;
    for (const ListedObject& object : objects) {
      std::string text = object.name + ":";
      for (const ColumnInfo& column : object.columns) {
        text += " " + column.name + " " + column.type + (column.character ? " c" : "") +
                (column.generated ? " g" : "") + (column.invisible ? " i" : "");
      }
      described.push_back(text);
    }
    return described;
  }
};

// The third value of a row is the column's position: those of t arrive as 2, 1, 3 and must come
// out as a, b, h. A collation marks a character column, and the last value carries the generated
// and invisible marks. Rows of a table that is not in the list are dropped.
TEST_F(ListDatabaseColumnsTest, EachTableGetsTheColumnsOfItsOwnNameInTheirOrder) {
  // The server compares names case-blind and may interleave or misorder
  // the rows of T and t; a database Db beside db is another database.
  connection.answers[DatabaseColumnsQuery("db")] = {
      {"db", "t", "2", "b", "text", "utf8mb4_general_ci", ""},
      {"db", "T", "1", "A", "varbinary(3)", std::nullopt, ""},
      {"Db", "t", "1", "wrong", "int(11)", std::nullopt, ""},
      {"db", "t", "1", "a", "int(11)", std::nullopt, ""},
      {"db", "T", "2", "g", "int(11)", std::nullopt, "VIRTUAL GENERATED"},
      {"db", "t", "3", "h", "int(11)", std::nullopt, "INVISIBLE"},
      {"db", "b\xc3\xa4`ck", "1", "c\xc3\xb6`l", "char(3)", "latin1_swedish_ci", "STORED GENERATED, INVISIBLE"},
      {"db", "unlisted", "1", "x", "int(11)", std::nullopt, ""},
  };
  // "broken view" has no rows in the answer and must stay in the list with no columns.
  std::vector<ListedObject> objects = {{"t"}, {"T"}, {"b\xc3\xa4`ck"}, {"broken view"}};
  ListDatabaseColumns(context, "db", &objects);
  const std::vector<std::string> expected = {
      "t: a int(11) b text c h int(11) i", "T: A varbinary(3) g int(11) g",
      "b\xc3\xa4`ck: c\xc3\xb6`l char(3) c g i", "broken view:"};
  EXPECT_EQ(Described(objects), expected);
  // Exactly one entry: all four objects are served by one query.
  EXPECT_EQ(LogTexts("quorlin.log"), std::vector<std::string>{"EXECUTE QUERY:\t" + DatabaseColumnsQuery("db")});
}

// The fake connection has no answer for this query, so it fails. The objects stay listed without
// columns, and the error goes to quorlin.log only, without counting as a failure of the run.
TEST_F(ListDatabaseColumnsTest, AFailedListingGivesNoTableColumnsAndIsNoFailure) {
  std::vector<ListedObject> objects = {{"t"}, {"u"}};
  ListDatabaseColumns(context, "d'b", &objects);
  EXPECT_EQ(Described(objects), (std::vector<std::string>{"t:", "u:"}));
  EXPECT_EQ(LogTexts("quorlin.log"),
            std::vector<std::string>{"ERROR EXECUTE QUERY:\t " + DatabaseColumnsQuery("d'b")});
  EXPECT_EQ(reporter.FailureCount(), 0);
  EXPECT_EQ(LogTexts("error.log"), std::vector<std::string>{});
}

}  // namespace
