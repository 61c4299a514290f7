#include "dump/column_listing.h"

#include <gtest/gtest.h>

#include "dump/schema_objects.h"
#include "dump_fixture.h"

namespace {

class ListDatabaseColumnsTest : public DumpTest {
 protected:
  // Each object's columns as "name type[ c][ g][ i]".
  static std::string Described(const ListedObject& object) {
    std::string text = object.name + ":";
    for (const ColumnInfo& column : object.columns) {
      text += " " + column.name + " " + column.type + (column.character ? " c" : "") +
              (column.generated ? " g" : "") + (column.invisible ? " i" : "");
    }
    return text;
  }

  static std::vector<ListedObject*> Pointers(std::vector<ListedObject>& objects) {
    std::vector<ListedObject*> pointers;
    for (ListedObject& object : objects) pointers.push_back(&object);
    return pointers;
  }
};

TEST_F(ListDatabaseColumnsTest, EachTableGetsTheColumnsOfItsOwnNameInTheirOrder) {
  // The server compares names case-blind and may interleave or misorder
  // the rows of T and t; a database Db beside db is another database.
  std::vector<ListedObject> objects = {{"t"}, {"T"}, {"b\xc3\xa4`ck"}, {"broken view"}};
  connection.answers[DatabaseColumnsQueries("db", {"t", "T", "b\xc3\xa4`ck", "broken view"})[0].text] = {
      {"db", "t", "2", "b", "text", "utf8mb4_general_ci", ""},
      {"db", "T", "1", "A", "varbinary(3)", std::nullopt, ""},
      {"Db", "t", "1", "wrong", "int(11)", std::nullopt, ""},
      {"db", "t", "1", "a", "int(11)", std::nullopt, ""},
      {"db", "T", "2", "g", "int(11)", std::nullopt, "VIRTUAL GENERATED"},
      {"db", "t", "3", "h", "int(11)", std::nullopt, "INVISIBLE"},
      {"db", "b\xc3\xa4`ck", "1", "c\xc3\xb6`l", "char(3)", "latin1_swedish_ci", "STORED GENERATED, INVISIBLE"},
      {"db", "unasked", "1", "x", "int(11)", std::nullopt, ""},
  };
  ListDatabaseColumns(context, "db", Pointers(objects));
  const std::vector<std::string> expected = {"t: a int(11) b text c h int(11) i", "T: A varbinary(3) g int(11) g",
                                             "b\xc3\xa4`ck: c\xc3\xb6`l char(3) c g i", "broken view:"};
  for (size_t i = 0; i < objects.size(); ++i) EXPECT_EQ(Described(objects[i]), expected[i]);
}

TEST_F(ListDatabaseColumnsTest, ManyTablesAreAskedForInPartsOverTheHelpersAndAFailedPartFailsNothing) {
  // 130 tables make three parts of 43 or 44; T in the first and t in the
  // last, whose rows the server sends with both.
  std::vector<ListedObject> objects = {{"T"}};
  for (int i = 0; i < 128; ++i) objects.push_back({"n" + std::to_string(i)});
  objects.push_back({"t"});
  std::vector<std::string> names;
  for (const ListedObject& object : objects) names.push_back(object.name);
  const std::vector<ColumnsQuery> queries = DatabaseColumnsQueries("d'b", names);
  ASSERT_EQ(queries.size(), 3u);
  EXPECT_EQ(queries[0].tables.size() + queries[1].tables.size() + queries[2].tables.size(), 130u);
  EXPECT_EQ(queries[2].tables.back(), "t");
  for (const size_t part : {0, 2}) {
    std::vector<FakeRow>& rows = connection.answers[queries[part].text];
    rows = {{"d'b", "T", "1", "upper", "int(11)", std::nullopt, ""}, {"d'b", "t", "1", "lower", "int(11)", std::nullopt, ""}};
    for (const std::string& name : queries[part].tables) {
      if (name != "T" && name != "t") rows.push_back({"d'b", name, "1", "id", "int(11)", std::nullopt, ""});
    }
  }
  // The parts go to the connection and its helpers in turn; the first
  // helper refuses its part.
  FakeConnection refusing;
  FakeConnection answering = connection;
  context.listingHelpers = {&refusing, &answering};
  ListDatabaseColumns(context, "d'b", Pointers(objects));
  EXPECT_EQ(connection.statements, std::vector<std::string>{queries[0].text});
  EXPECT_EQ(refusing.statements, std::vector<std::string>{queries[1].text});
  EXPECT_EQ(answering.statements, std::vector<std::string>{queries[2].text});
  EXPECT_EQ(Described(objects.front()), "T: upper int(11)");
  EXPECT_EQ(Described(objects.back()), "t: lower int(11)");
  for (const ListedObject& object : objects) {
    const bool asked = std::count(queries[1].tables.begin(), queries[1].tables.end(), object.name) > 0;
    if (object.name != "T" && object.name != "t") {
      EXPECT_EQ(Described(object), object.name + (asked ? ":" : ": id int(11)"));
    }
  }
  const std::vector<std::string> log = {"EXECUTE QUERY:\t" + queries[0].text, "ERROR EXECUTE QUERY:\t " + queries[1].text,
                                        "EXECUTE QUERY:\t" + queries[2].text};
  EXPECT_EQ(LogTexts("quorlin.log"), log);
  EXPECT_EQ(reporter.FailureCount(), 0);
  EXPECT_EQ(LogTexts("error.log"), std::vector<std::string>{});
}

}  // namespace
