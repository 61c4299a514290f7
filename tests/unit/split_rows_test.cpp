#include "dump/split_rows.h"

#include <gtest/gtest.h>

#include <optional>

#include "dump/row_export.h"
#include "dump_fixture.h"

namespace {

// The decimal number that follows the first `marker` in `query`, if digits do.
std::optional<uint64_t> NumberAfter(const std::string& query, const std::string& marker) {
  const size_t at = query.find(marker);
  if (at == std::string::npos) return std::nullopt;
  size_t end = at + marker.size();
  uint64_t value = 0;
  while (end < query.size() && query[end] >= '0' && query[end] <= '9') value = value * 10 + (query[end++] - '0');
  if (end == at + marker.size()) return std::nullopt;
  return value;
}

// The decimal number that follows the last `marker` in `query` and ends it.
std::optional<uint64_t> NumberEnding(const std::string& query, const std::string& marker) {
  const size_t at = query.rfind(marker);
  if (at == std::string::npos) return std::nullopt;
  const std::string digits = query.substr(at + marker.size());
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::stoull(digits);
}

TEST(SplitKeyTest, RangesFollowEveryColumnOfTheKeyInItsOwnLiteral) {
  const SplitKey one{"PRIMARY", {{"id", KeyLiteral::kNumber}}};
  const SplitKey two{"u", {{"a`b", KeyLiteral::kText}, {"c", KeyLiteral::kBytes}}};
  const KeyValue low = {"it's \\", std::string("\0'\xff", 3)};
  const KeyValue high = {"z", "A"};
  const KeyValue five = {"5"};
  const struct {
    const SplitKey& key;
    const KeyValue* after;
    const KeyValue* upTo;
    const char* clause;
  } cases[] = {
      {one, nullptr, nullptr, " FORCE INDEX (`PRIMARY`) ORDER BY `id`"},
      {one, &five, nullptr, " FORCE INDEX (`PRIMARY`) WHERE `id` > 5 ORDER BY `id`"},
      {one, nullptr, &five, " FORCE INDEX (`PRIMARY`) WHERE `id` <= 5 ORDER BY `id`"},
      {two, &low, &high,
       " FORCE INDEX (`u`) WHERE (`a``b` > 'it''s \\\\' OR (`a``b` = 'it''s \\\\' AND `c` > X'0027FF'))"
       " AND (`a``b` < 'z' OR (`a``b` = 'z' AND `c` <= X'41')) ORDER BY `a``b`,`c`"},
  };
  for (const auto& c : cases) EXPECT_EQ(KeyRangeClause(c.key, c.after, c.upTo), c.clause);
}

const char kTables[] = "SELECT ENGINE, CREATE_OPTIONS FROM information_schema.TABLES WHERE TABLE_SCHEMA = 'db' AND TABLE_NAME = 't'";
const char kIndexes[] = "SHOW INDEX FROM `t` FROM `db`";
const char kColumns[] =
    "SELECT COLUMN_NAME, DATA_TYPE, CHARACTER_SET_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = 'db' AND TABLE_NAME = 't'";
const char kRowQuery[] = "SELECT E FROM `t`";

// One row of SHOW INDEX: Non_unique, Key_name, Column_name, Collation, Sub_part, Null.
FakeRow IndexRow(const char* nonUnique, const char* name, const char* column, const char* collation = "A",
                 std::optional<std::string> subPart = std::nullopt, const char* null = "") {
  return {"t", nonUnique, name, "1", column, collation, "10", subPart, std::nullopt, null, "BTREE", "", ""};
}

TEST(SplitKeyTest, OnlyTheKeyInnodbClustersOnAndAPlainReadFollowsSplitsATable) {
  struct Case {
    const char* name;
    std::vector<FakeRow> table;
    std::vector<FakeRow> indexes;
    std::vector<FakeRow> columns;
    std::vector<FakeRow> plan;
    const char* index;  // null: not split
    std::vector<KeyLiteral> literals;
  };
  const FakeRow innodb = {"InnoDB", ""};
  const FakeRow scan = {"1", "SIMPLE", "t", "ALL", std::nullopt, std::nullopt, std::nullopt};
  const std::vector<FakeRow> intId = {{"id", "int", std::nullopt}, {"v", "varchar", "utf8mb4"}};
  const Case cases[] = {
      {"a primary key", {innodb}, {IndexRow("0", "PRIMARY", "id")}, intId, {scan}, "PRIMARY", {KeyLiteral::kNumber}},
      {"a composite key of text and bytes", {innodb},
       {IndexRow("0", "PRIMARY", "a"), IndexRow("0", "PRIMARY", "b"), IndexRow("1", "k", "v")},
       {{"a", "varchar", "latin1"}, {"b", "varbinary", std::nullopt}, {"v", "int", std::nullopt}}, {scan},
       "PRIMARY", {KeyLiteral::kText, KeyLiteral::kBytes}},
      {"no primary key: the first unique key of NOT NULL columns", {innodb},
       {IndexRow("0", "u", "v"), IndexRow("1", "k", "id")}, intId, {scan}, "u", {KeyLiteral::kText}},
      {"a unique key with a NULL column", {innodb}, {IndexRow("0", "u", "v", "A", std::nullopt, "YES")}, intId,
       {scan}, nullptr, {}},
      {"no unique key", {innodb}, {IndexRow("1", "k", "id")}, intId, {scan}, nullptr, {}},
      {"MyISAM", {{"MyISAM", ""}}, {IndexRow("0", "PRIMARY", "id")}, intId, {scan}, nullptr, {}},
      {"partitioned", {{"InnoDB", "partitioned"}}, {IndexRow("0", "PRIMARY", "id")}, intId, {scan}, nullptr, {}},
      {"a prefix of a column", {innodb}, {IndexRow("0", "PRIMARY", "v", "A", "10")}, intId, {scan}, nullptr, {}},
      {"a descending key", {innodb}, {IndexRow("0", "PRIMARY", "id", "D")}, intId, {scan}, nullptr, {}},
      {"a floating-point key", {innodb}, {IndexRow("0", "PRIMARY", "f")}, {{"f", "double", std::nullopt}}, {scan},
       nullptr, {}},
      {"a plain read over a covering secondary index", {innodb}, {IndexRow("0", "PRIMARY", "id")}, intId,
       {{"1", "SIMPLE", "t", "index", std::nullopt, "k", "5"}}, nullptr, {}},
      {"a plain read over the key itself", {innodb}, {IndexRow("0", "PRIMARY", "id")}, intId,
       {{"1", "SIMPLE", "t", "index", std::nullopt, "PRIMARY", "4"}}, "PRIMARY", {KeyLiteral::kNumber}},
  };
  for (const Case& c : cases) {
    FakeConnection connection;
    connection.answers[kTables] = c.table;
    connection.answers[kIndexes] = c.indexes;
    connection.answers[kColumns] = c.columns;
    connection.answers[std::string("EXPLAIN ") + kRowQuery] = c.plan;
    SplitKey key;
    const bool found = FindSplitKey(connection, "db", "t", kRowQuery, &key);
    EXPECT_EQ(found, c.index != nullptr) << c.name;
    if (!found || !c.index) continue;
    EXPECT_EQ(key.index, c.index) << c.name;
    std::vector<KeyLiteral> literals;
    for (const KeyColumn& column : key.columns) literals.push_back(column.literal);
    EXPECT_EQ(literals, c.literals) << c.name;
  }
}

// A table of ids 3, 6, 9, ... whose composed rows a connection reads in key
// ranges as the server would: the dives and the ranges of an `id` key.
class KeyedTable : public FakeConnection {
 public:
  explicit KeyedTable(uint64_t rows) : rows_(rows) {
    answers[kTables] = {{"InnoDB", ""}};
    answers[kIndexes] = {IndexRow("0", "PRIMARY", "id")};
    answers[kColumns] = {{"id", "int", std::nullopt}};
    answersByPrefix[std::string("EXPLAIN ") + kRowQuery] = {{"1", "SIMPLE", "t", "ALL", std::nullopt, std::nullopt, "4"}};
    answers["SELECT COUNT(*) FROM `t`"] = {{std::to_string(rows)}};
  }
  // A range read after the first breaks off after this many rows, once.
  size_t breakRangeAfter = static_cast<size_t>(-1);
  // Every 70001st row, from the 8th, is too long for the server to render.
  bool unrenderable = true;

  std::unique_ptr<QueryResult> Query(const std::string& query, bool streamed) override {
    const bool range = query.find(" FORCE INDEX ") != std::string::npos;
    if (!range && query.rfind(kRowQuery, 0) != 0) return FakeConnection::Query(query, streamed);
    statements.push_back(query);
    uint64_t first = 0;  // index of the first row
    uint64_t end = rows_;
    if (const auto bound = NumberAfter(query, "`id` > ")) first = *bound / 3;
    if (const auto bound = NumberAfter(query, "`id` <= ")) end = std::min<uint64_t>(end, *bound / 3);
    if (const auto offset = NumberEnding(query, " OFFSET ")) {
      const uint64_t at = first + *offset;
      answer_.clear();
      if (at < end) answer_.push_back({std::to_string(3 * (at + 1))});
      return std::make_unique<FakeResult>(*this, answer_, static_cast<size_t>(-1));
    }
    if (const auto limit = NumberEnding(query, " LIMIT ")) end = std::min<uint64_t>(end, first + *limit);
    answer_.clear();
    for (uint64_t i = first; i < end; ++i) {
      const std::string id = std::to_string(3 * (i + 1));
      answer_.push_back({"INSERT IGNORE `t` VALUES ('" + id + "'", unrenderable && i % 70001 == 7 ? std::nullopt : std::optional<std::string>(",'x');")});
    }
    size_t breakAfter = static_cast<size_t>(-1);
    if (range && breakRangeAfter != static_cast<size_t>(-1) && first > 0) {
      breakAfter = breakRangeAfter;
      breakRangeAfter = static_cast<size_t>(-1);
    }
    return std::make_unique<FakeResult>(*this, answer_, breakAfter);
  }

 private:
  const uint64_t rows_;
  std::vector<FakeRow> answer_;
};

// Other connections that take each range as soon as it is queued, on the
// queuing thread, or (reclaim) none, so the table's own reads them all.
class EagerReaders : public ChunkReaders {
 public:
  EagerReaders(KeyedTable& helper, bool reclaim) : helper_(helper), reclaim_(reclaim) {}
  size_t Count() const override { return 3; }
  void Queue(RowChunk* chunk) override {
    ++queued;
    if (!reclaim_) ReadChunk(helper_, *chunk, true);
  }
  bool Reclaim(RowChunk*) override { return reclaim_; }
  void WaitDone(RowChunk*) override {}
  bool IsDone(RowChunk*) override { return !reclaim_; }
  int queued = 0;

 private:
  KeyedTable& helper_;
  bool reclaim_;
};

// Where two exports first differ, briefly (the scripts are megabytes).
std::string FirstDifference(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::string x = i < a.size() ? a[i] : "<none>";
    const std::string y = i < b.size() ? b[i] : "<none>";
    if (x == y) continue;
    size_t at = 0;
    while (at < x.size() && at < y.size() && x[at] == y[at]) ++at;
    const size_t from = at < 80 ? 0 : at - 80;
    return "item " + std::to_string(i) + " at byte " + std::to_string(at) + ": " + x.substr(from, 160) +
           "\n  against: " + y.substr(from, 160);
  }
  return "";
}

class SplitRowsTest : public DumpTest {
 protected:
  // What one export of the table left: script, progress, console, logs.
  std::vector<std::string> Export(KeyedTable& table, ChunkReaders* readers, const std::string& limit,
                                  bool* ok) {
    context.settings.limit = limit;
    DumpContext scoped = context.WithConnection(table);
    scoped.chunkReaders = readers;
    const RowSelect select{RowForm::kComposed, "E", "INSERT IGNORE `t` VALUES ("};
    Captured([&] {
      *ok = ExportTableRows(scoped, *sink.OpenScript("db/t.sql"), ComposeRowSelect("`t`", "E", limit), "`t`", "db",
                            "t", select);
      sink.CloseScript(*ok);
    });
    const ManifestScript& record = sink.Placed().back();
    // The manifest's record of it too: rows counted range by range.
    std::vector<std::string> left = {sink.scripts.back().bytes, progress,
                                     "manifest: " + std::to_string(record.rows) + " rows, " + record.sha256};
    for (const std::string& line : console) left.push_back("console: " + line);
    for (const std::string& line : LogTexts("error.log")) left.push_back("error: " + line);
    for (const std::string& line : LogTexts("quorlin.log")) left.push_back("log: " + line);
    std::remove("error.log");
    std::remove("quorlin.log");
    return left;
  }
};

TEST_F(SplitRowsTest, RangesReadByAnyConnectionWriteWhatOneReadWrites) {
  for (const char* limit : {"", "250001", "10"}) {
    for (const bool reclaim : {false, true}) {
      KeyedTable whole(262144);
      KeyedTable owner(262144);
      KeyedTable helper(262144);
      EagerReaders readers(helper, reclaim);
      bool wholeOk = true;
      bool splitOk = true;
      const std::vector<std::string> one = Export(whole, nullptr, limit, &wholeOk);
      EXPECT_EQ(FirstDifference(Export(owner, &readers, limit, &splitOk), one), "") << limit << reclaim;
      EXPECT_FALSE(wholeOk) << "the rows that cannot be rendered fail the table";
      EXPECT_EQ(splitOk, wholeOk);
      EXPECT_EQ(readers.queued > 1, std::string(limit) != "10") << limit;
    }
  }
}

TEST_F(SplitRowsTest, AFewThousandWideRowsAreSplitInSmallerRangesAndNarrowOnesAreReadWhole) {
  const char kRowLength[] =
      "SELECT AVG_ROW_LENGTH FROM information_schema.TABLES WHERE TABLE_SCHEMA = 'db' AND TABLE_NAME = 't'";
  struct Case {
    const char* rowLength;  // the server's estimate
    int ranges;             // 0: read whole
  };
  // 5000 rows of 40,000 bytes: ranges of 16 MiB of them, 419 rows.
  for (const Case& c : {Case{"40000", 12}, Case{"100", 0}}) {
    KeyedTable whole(5000);
    KeyedTable owner(5000);
    KeyedTable helper(5000);
    owner.answers[kRowLength] = {{c.rowLength}};
    EagerReaders readers(helper, false);
    bool wholeOk = true;
    bool splitOk = true;
    const std::vector<std::string> one = Export(whole, nullptr, "", &wholeOk);
    EXPECT_EQ(FirstDifference(Export(owner, &readers, "", &splitOk), one), "") << c.rowLength;
    EXPECT_EQ(splitOk, wholeOk);
    EXPECT_EQ(readers.queued, c.ranges) << c.rowLength;
  }
}

TEST_F(SplitRowsTest, ARangeThatBreaksOffFailsTheTableAndNoLaterRangeIsWritten) {
  KeyedTable owner(262144);
  KeyedTable helper(262144);
  owner.unrenderable = helper.unrenderable = false;
  helper.breakRangeAfter = 100;
  helper.goneAfterBreak = true;
  EagerReaders readers(helper, false);
  bool ok = true;
  const std::vector<std::string> left = Export(owner, &readers, "", &ok);
  EXPECT_FALSE(ok);
  // The first range (the fewest rows a range holds), then 100 rows of the second.
  const std::string& script = left[0];
  EXPECT_EQ(std::count(script.begin(), script.end(), '\n'), 20000 + 100);
  EXPECT_EQ(left[2].substr(0, 21), "manifest: 20100 rows,");
  const std::vector<std::string> messages(left.begin() + 3, left.end());
  EXPECT_EQ(messages, (std::vector<std::string>{"console: Not complete table t: Lost connection to server during query",
                                                "error: ERROR QUERY: SELECT E FROM `t`",
                                                "log: EXECUTE QUERY:\t SELECT E FROM `t`"}));
}

}  // namespace
