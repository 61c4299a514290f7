/*
 * Backups read ahead over several connections are compared with the same backup over one, using
 * fake connections and a sink in memory. A test fills the template connection with tables and
 * canned answers; Run then gives copies of it to the code under test and gathers console, logs,
 * scripts and failures into an Outcome. Tests either compare such outcomes or look at the journal,
 * which records the statements of all of a run's connections in one order. Everything a run
 * depends on must be set before Run is called, because the template is copied there.
 */
#include "dump/read_ahead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <cstdio>

#include "dump/column_listing.h"
#include "dump/shared_snapshot.h"
#include "dump/traversal.h"
#include "dump_fixture.h"
#include "journaled_connection.h"

namespace {

// Further connections: copies of a template connection, answering alike,
// all written into journal with their number (1, 2, ... in the order made).
class FakeSource : public ConnectionFactory {
 public:
  // Only a reference is kept, and the copy is made in Open. The template must outlive the source,
  // and a change made to it before Open shows in the connections opened later.
  explicit FakeSource(const FakeConnection& model) : model_(model) {}
  size_t opened = 0;
  // The default is the largest size_t, a count no test reaches, so nothing is refused. With 0 the
  // very first Open fails.
  size_t refuseAfter = static_cast<size_t>(-1);  // connections made before it refuses
  bool closed = false;
  Journal journal;

  // Called from several threads at once, as a run opens its connections.
  std::unique_ptr<DbConnection> Open(std::string* reason) override {
    // Guards the count as well as the copying, so that two threads cannot get the same connection
    // number or slip past the limit together.
    std::lock_guard<std::mutex> lock(mutex_);
    // A refusal does not raise the count, so once the limit is reached each later call is refused
    // too.
    if (opened == refuseAfter) {
      *reason = "Too many connections";
      return nullptr;
    }
    auto connection = std::make_unique<FakeConnection>(model_);
    // The copy brings along the statements the template has recorded; a new connection starts with
    // none.
    connection->statements.clear();
    // Raised before it is used as the number, so these connections start at 1. Number 0 belongs to
    // the first connection, which Run makes itself.
    ++opened;
    return std::make_unique<OwnedJournaledConnection>(std::move(connection), static_cast<int>(opened), journal);
  }
  void Close() override { closed = true; }

 private:
  const FakeConnection& model_;
  std::mutex mutex_;
};

// What a run left for its user.
struct Outcome {
  std::vector<std::string> console;
  std::string progress;
  std::vector<std::string> errorLog;
  std::vector<std::string> processLog;
  std::vector<std::string> scripts;  // path, completeness and bytes
  int failures = 0;

  // Lines and scripts are compared in order, so the same output in another sequence counts as
  // different. A field added to Outcome must be added here as well, or the comparisons between
  // runs will not notice it.
  bool operator==(const Outcome& other) const {
    return console == other.console && progress == other.progress && errorLog == other.errorLog &&
           processLog == other.processLog && scripts == other.scripts && failures == other.failures;
  }
};

// Lets a failed comparison print something readable. progress and processLog are compared but not
// printed, and scripts are cut to 60 characters, so two outcomes that print alike can still
// differ.
std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
  for (const std::string& line : outcome.console) out << "console: " << line << "\n";
  for (const std::string& line : outcome.errorLog) out << "error: " << line << "\n";
  for (const std::string& script : outcome.scripts) out << "script: " << script.substr(0, 60) << "\n";
  return out << "failures: " << outcome.failures << "\n";
}

// Members such as deliverDelay and heldBytes are inputs that Run passes on, while lanes and
// mostUndelivered are results that each Run overwrites. GoogleTest builds a new fixture for each
// test, so settings do not carry over between tests, only between the cases looped over inside
// one.
class ReadAheadTest : public DumpTest {
 protected:
  // A table of one int column holding the values 1 to rows, in both
  // column listings.
  void AddTable(const std::string& database, const std::string& table, int rows) {
    // Tables are appended, so the order of the calls is the order of the listing, which the
    // expected console lines rely on.
    connection.tables[database].push_back(table);
    connection.answers["SHOW FULL COLUMNS FROM `" + table + "` FROM `" + database + "`"] = {
        {"id", "int(11)", std::nullopt}};
    // This answer covers the whole database and grows by one row for each table, whereas the
    // answer above belongs to one table and is replaced.
    connection.answers[DatabaseColumnsQuery(database)].push_back({database, table, "1", "id", "int(11)", std::nullopt, ""});
    connection.answers["SELECT COUNT(*) FROM `" + table + "`"] = {{std::to_string(rows)}};
    // Indexing creates the entry even for a table of zero rows, which thus has an empty answer
    // rather than none.
    std::vector<FakeRow>& answer = connection.answers[RowQuery(table)];
    for (int i = 1; i <= rows; ++i) answer.push_back({"INSERT IGNORE `" + table + "` VALUES ('" + std::to_string(i) + "');"});
  }

  // The text names no database, so tables of the same name in two databases share one entry in the
  // answers. Adding t2 with 2500 rows to a and then with 1 row to b leaves 2501 rows in that
  // entry, and a count of 1.
  static std::string RowQuery(const std::string& table) {
    return "SELECT CONCAT('INSERT IGNORE `" + table + "` VALUES (',QUOTE(`id`),');') FROM `" + table + "`";
  }

  // One run over up to connections connections (1: BackupScope itself) from
  // a copy of the template connection, into a fresh sink and reporter.
  Outcome Run(int connections, const Selection& selection = {}, FakeSource* source = nullptr) {
    // The run works on a copy, so whatever it or beforeFirstAnswers changes in the fake leaves the
    // template as it was for the next run.
    FakeConnection firstFake = connection;
    FakeSource ownSource(connection);
    // A test passes its own source when it wants to limit the connections or read the journal
    // afterwards; otherwise one that lives as long as this call will do.
    FakeSource& used = source ? *source : ownSource;
    JournaledConnection first(firstFake, 0, used.journal);
    // The hook gets the fake behind the first connection, so it can change what that connection
    // answers in the middle of a run. The other connections are not affected.
    if (beforeFirstAnswers) first.beforeAnswer = [&](const std::string& statement) { beforeFirstAnswers(firstFake, statement); };
    MemorySink fresh;
    fresh.unopenable = sink.unopenable;
    fresh.deliverDelay = deliverDelay;
    fresh.heldBytes = heldBytes;
    RunReporter freshReporter(true);
    DumpContext scoped{first, fresh, freshReporter, {}};
    scoped.settings.selection = selection;
    Captured([&] {
      // Over one connection the source is not asked for anything, so its count stays 0 and closed
      // stays false.
      if (connections == 1) BackupScope(scoped, &snapshot);
      else BackupScopeReadAhead(scoped, fresh, connections, used, &snapshot);
    });
    // The logs must be read before they are removed below.
    Outcome outcome{console, progress, LogTexts("error.log"), LogTexts("quorlin.log"), {}, freshReporter.FailureCount()};
    for (const auto& script : fresh.scripts) {
      // The first line holds the path and, if need be, the mark for an incomplete script; the
      // bytes follow after the line break. Comparing the strings thus compares all three.
      outcome.scripts.push_back(script.path + (script.complete ? "\n" : " (incomplete)\n") + script.bytes);
    }
    lanes = fresh.lanes;
    mostUndelivered = fresh.mostUndelivered;
    // Removed so that the lines of this run cannot be taken for those of the next.
    std::remove("error.log");
    std::remove("quorlin.log");
    return outcome;
  }

  std::chrono::milliseconds deliverDelay{0};
  uint64_t heldBytes = 0;
  // Called with each statement the run's first connection gets, before its
  // fake answers it.
  std::function<void(FakeConnection& fake, const std::string& statement)> beforeFirstAnswers;
  // Taken from the sink of the latest run. The tests expect one entry for each table read ahead,
  // and none when the run fell back to one connection.
  std::vector<int> lanes;
  int mostUndelivered = 0;
};

TEST_F(ReadAheadTest, EveryOutputIsTheSameAsOverOneConnection) {
  NamePattern everyT;
  ParseNamePattern("*.t?", &everyT);
  struct Case {
    const char* name;
    Selection selection;
  };
  const Case cases[] = {
      {"every database", {}},
      {"one database", {{"b"}, {}, {}}},
      {"several databases, one that cannot be selected", {{"c", "gone", "a"}, {}, {}}},
      {"a table setting", {{}, {"t2"}, {}}},
      {"a table setting that matches nothing", {{}, {"none"}, {}}},
      {"several tables and an exclusion", {{}, {"u", "t1", "v3", "t2"}, {everyT}}},
  };
  connection.databases = {"a", "empty", "b", "gone", "c"};
  connection.unselectable = {"gone"};
  AddTable("a", "t1", 3);
  AddTable("a", "t2", 2500);  // long enough for progress lines
  AddTable("a", "broken", 5);
  connection.breaksAfter[RowQuery("broken")] = 2;  // the stream breaks off, the connection stays
  AddTable("a", "unopenable", 1);
  sink.unopenable = {"a/unopenable.sql"};
  AddTable("b", "t2", 1);
  AddTable("b", "u", 7);
  AddTable("gone", "g", 1);
  // Starts at 0, so v0 is a table without rows.
  for (int i = 0; i < 12; ++i) AddTable("c", "v" + std::to_string(i), i);
  for (const Case& c : cases) {
    // Set before the runs because each of them copies the template.
    connection.currentDatabase = SingleDatabase(c.selection);
    // The reference is made anew for each selection, since the expected output depends on it.
    const Outcome one = Run(1, c.selection);
    // The counts run from the smallest that reads ahead to 64, far more than the 19 tables added
    // above.
    for (int connections : {2, 3, 8, 64}) {
      EXPECT_EQ(Run(connections, c.selection), one) << c.name << " over " << connections;
    }
  }
}

TEST_F(ReadAheadTest, WithoutTheHoldTheRunGoesOnOverOneConnectionAndSaysWhy) {
  connection.databases = {"a"};
  for (int i = 0; i < 4; ++i) AddTable("a", "t" + std::to_string(i), i);
  struct Case {
    const char* name;
    bool refuseConnections;
    const char* refusedStatement;
    const char* reason;
  };
  const Case cases[] = {
      {"no privilege", false, kBackupStageStart, "refused: BACKUP STAGE START"},
      {"the wait ran out", false, kBackupStageBlockCommit, "refused: BACKUP STAGE BLOCK_COMMIT"},
      {"no further connection", true, "", "Too many connections"},
  };
  // Taken before any statement is made to fail, so it shows the plain run that each case must
  // match once its message is removed.
  const Outcome one = Run(1);
  for (const Case& c : cases) {
    connection.failingStatements = {c.refusedStatement};
    FakeSource source(connection);
    // Refuses the first Open already, so no further connection exists.
    if (c.refuseConnections) source.refuseAfter = 0;
    Outcome outcome = Run(4, {}, &source);
    const std::string message = std::string("Not synchronize connections: ") + c.reason + "; reading over one connection";
    ASSERT_FALSE(outcome.console.empty());
    EXPECT_EQ(outcome.console[0], message) << c.name;
    EXPECT_EQ(outcome.processLog[0], message) << c.name;
    // The message is checked and then taken out. Equality afterwards shows that it came first and
    // was the only difference from a run over one connection.
    outcome.console.erase(outcome.console.begin());
    outcome.processLog.erase(outcome.processLog.begin());
    EXPECT_EQ(outcome, one) << c.name;
    EXPECT_TRUE(lanes.empty()) << c.name << ": nothing was read ahead";
    EXPECT_TRUE(source.closed) << c.name;
  }
}

TEST_F(ReadAheadTest, TheHolderOnlyHoldsAndEveryReaderReadsInItsSnapshotStartedInTheHoldAndEndsIt) {
  connection.databases = {"a"};
  for (int i = 0; i < 6; ++i) AddTable("a", "t" + std::to_string(i), 2);
  FakeSource source(connection);
  EXPECT_EQ(Run(3, {}, &source).failures, 0);
  ASSERT_EQ(source.opened, 3u);  // two readers beside the first, and the holder
  Journal& journal = source.journal;
  int holder = -1;
  // Connections are opened from several threads, so the holder may have any number from 1 to 3. It
  // is recognised by the lock wait timeout, its first statement.
  for (int i = 1; i <= 3; ++i) {
    if (!journal.Of(i).empty() && journal.Of(i)[0] == kLockWaitTimeout) holder = i;
  }
  ASSERT_NE(holder, -1);
  EXPECT_EQ(journal.Of(holder), (std::vector<std::string>{kLockWaitTimeout, kBackupStageStart,
                                                          kBackupStageBlockCommit, kBackupStageEnd}));
  // Positions count through the journal shared by all connections, so they can be compared between
  // one connection and another.
  const int held = journal.Position(holder, kBackupStageBlockCommit);
  const int released = journal.Position(holder, kBackupStageEnd);
  size_t rowQueries = 0;
  for (int reader = 0; reader <= 3; ++reader) {
    // What remains are connection 0 and the two readers opened beside it.
    if (reader == holder) continue;
    const std::vector<std::string> sent = journal.Of(reader);
    const int started = journal.Position(reader, kStartSnapshot);
    // While BLOCK_COMMIT is held no transaction can commit. Snapshots that all start between that
    // statement and the end of the stage therefore see the same data, though they are started on
    // separate connections.
    EXPECT_GT(started, held) << reader;
    EXPECT_LT(started, released) << reader;
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), kEndSnapshot) << reader;
    // The comparison adds 0 or 1, so this counts the statements that read rows.
    for (const std::string& statement : sent) rowQueries += statement.rfind("SELECT CONCAT(", 0) == 0;
  }
  // Six tables and six row queries in all: none was left out and none read twice.
  EXPECT_EQ(rowQueries, 6u);
}

TEST_F(ReadAheadTest, WhatIsBackedUpIsListedInsideTheSnapshot) {
  connection.databases = {"a"};
  AddTable("a", "t1", 1);
  AddTable("a", "t2", 2);
  AddTable("a", "late", 3);
  // Saved before the listing is replaced: the snapshot will show t1, t2 and late, while the
  // listing before it shows t1, gone and t2.
  const std::vector<std::string> inSnapshot = connection.tables["a"];
  connection.tables["a"] = {"t1", "gone", "t2"};
  // The tables change after the run counted them and before its snapshot.
  beforeFirstAnswers = [&](FakeConnection& fake, const std::string& statement) {
    // Only the first connection's fake changes. The others are copied from the template and keep
    // the old listing, so the right result depends on listing through the first connection after
    // its snapshot has started.
    if (statement == kStartSnapshot) fake.tables["a"] = inSnapshot;
  };
  const Outcome one = Run(1);
  for (int connections : {2, 3, 8}) {
    FakeSource source(connection);
    const Outcome outcome = Run(connections, {}, &source);
    EXPECT_EQ(outcome, one) << connections;
    // One script each for t1, t2 and late. gone has no canned answers and must not be tried, which
    // the failure count below confirms.
    EXPECT_EQ(outcome.scripts.size(), 3u) << connections;
    EXPECT_EQ(outcome.failures, 0) << connections;
  }
}

TEST_F(ReadAheadTest, WhenFewerConnectionsCanBeMadeTheRunGoesOnOverThoseAndSaysSo) {
  connection.databases = {"a"};
  for (int i = 0; i < 6; ++i) AddTable("a", "t" + std::to_string(i), i);
  const struct {
    // Four connections take four calls to Open: three readers beside the first, and the holder.
    // With 3 made, the holder and two readers leave three that read; with 2 made, two read; with 1
    // made, no reader is left beside the first.
    size_t made;
    const char* message;
    // All six tables are read ahead as long as two connections can read, and none after falling
    // back.
    size_t lanes;
  } cases[] = {
      {3, "Not open all connections: Too many connections; reading over 3 connections", 6},
      {2, "Not open all connections: Too many connections; reading over 2 connections", 6},
      {1, "Not synchronize connections: Too many connections; reading over one connection", 0},
  };
  const Outcome one = Run(1);
  for (const auto& c : cases) {
    FakeSource source(connection);
    source.refuseAfter = c.made;
    Outcome outcome = Run(4, {}, &source);
    ASSERT_FALSE(outcome.console.empty());
    EXPECT_EQ(outcome.console[0], c.message);
    EXPECT_EQ(outcome.processLog[0], c.message);
    outcome.console.erase(outcome.console.begin());
    outcome.processLog.erase(outcome.processLog.begin());
    EXPECT_EQ(outcome, one) << c.made;
    // lanes still belongs to the run over four connections, since that was the latest one.
    EXPECT_EQ(lanes.size(), c.lanes) << c.made;
    EXPECT_TRUE(source.closed);
  }
}

TEST_F(ReadAheadTest, NeverMoreConnectionsThanTablesAndNoneForOneTable) {
  connection.databases = {"a", "b"};
  AddTable("a", "t", 1);
  const struct {
    int tables;
    size_t opened;
  } cases[] = {{1, 0}, {2, 2}, {3, 3}};  // the readers but the first, and the holder
  for (const auto& c : cases) {
    // Tables pile up over the cases: the first has only a.t, the second adds u2 and the third u3.
    // The cases must therefore stay in this order, each with one table more than the last.
    if (c.tables > 1) AddTable("b", "u" + std::to_string(c.tables), 1);
    FakeSource source(connection);
    const Outcome outcome = Run(8, {}, &source);
    EXPECT_EQ(source.opened, c.opened) << c.tables;
    EXPECT_EQ(outcome.failures, 0);
    EXPECT_TRUE(source.closed);
  }
}

TEST_F(ReadAheadTest, SmallTablesAreReadFarAheadOfTheOneEmittedLargeOnesAtMostConnectionsMinusOne) {
  connection.databases = {"a"};
  for (int i = 0; i < 30; ++i) AddTable("a", "t" + std::to_string(i), 1);
  // A slow emitter: readers without a bound would run far ahead of it.
  deliverDelay = std::chrono::milliseconds(5);
  struct Case {
    uint64_t heldBytes;  // what each table read ahead holds aside (0: its own few bytes)
    bool lastLarge;      // the estimate says the last table may be split: it is read early
    int mostUndelivered;
    int lanes;
  };
  const std::string estimate = "SELECT TABLE_NAME, TABLE_TYPE, TABLE_ROWS, DATA_LENGTH FROM information_schema.TABLES "
                               "WHERE TABLE_SCHEMA = 'a' AND ENGINE = 'InnoDB'";
  // Tables of 64 MiB: one done ahead is the most held aside. One read early
  // is one of those.
  for (const Case& c : {Case{0, false, 24, 24}, Case{64 << 20, false, 3, 24}, Case{0, true, 24, 24},
                        Case{64 << 20, true, 3, 24}}) {
    heldBytes = c.heldBytes;
    // The answer set by an earlier case would otherwise stay in the template and make the last
    // table look large again.
    connection.answers.erase(estimate);
    // Only the estimate is large; t29 still holds a single row, which keeps the test quick.
    if (c.lastLarge) connection.answers[estimate] = {{"t29", "BASE TABLE", "5000000", "900000000"}};
    Run(3);
    EXPECT_EQ(mostUndelivered, c.mostUndelivered) << c.heldBytes << " " << c.lastLarge;
    // A table read early is taken out of turn, so the simple sequence of lanes below does not
    // apply.
    if (c.lastLarge) continue;
    std::vector<int> expected;
    // Lanes are handed out in rotation: with 24 of them t0 to t23 take 0 to 23, then t24 starts
    // again at 0 and t29 gets 5.
    for (int i = 0; i < 30; ++i) expected.push_back(i % c.lanes);
    EXPECT_EQ(lanes, expected) << c.heldBytes;
  }
}

TEST_F(ReadAheadTest, ALargeTableLastInTheListingIsReadEarlyAndWrittenInItsPlace) {
  connection.databases = {"a"};
  for (int i = 0; i < 20; ++i) AddTable("a", "t" + std::to_string(i), 1);
  AddTable("a", "big", 3);
  connection.answers["SELECT TABLE_NAME, TABLE_TYPE, TABLE_ROWS, DATA_LENGTH FROM information_schema.TABLES WHERE "
                     "TABLE_SCHEMA = 'a' AND ENGINE = 'InnoDB'"] = {{"t0", "BASE TABLE", "1", "16384"},
                                                                   {"big", "BASE TABLE", "5000000", "900000000"}};
  // While the first tables are read, only a table taken out of turn can be.
  for (const char* slow : {"t0", "t1"}) connection.delayWhenStarting[RowQuery(slow)] = std::chrono::milliseconds(200);
  const Outcome one = Run(1);
  FakeSource source(connection);
  // Equal outcomes show that big, though read early, is still written last, where the listing has
  // it.
  EXPECT_EQ(Run(2, {}, &source), one);
  // Gives the place of the table's first row query among the statements of all connections, or -1
  // if none was sent.
  const auto rowQueryAt = [&source](const std::string& table) {
    const auto entries = source.journal.Entries();
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].second == RowQuery(table)) return static_cast<int>(i);
    }
    return -1;
  };
  EXPECT_LT(rowQueryAt("big"), rowQueryAt("t2"));
}

TEST_F(ReadAheadTest, ALostConnectionFailsItsTableInPlaceAndTheOthersGoOn) {
  connection.databases = {"a"};
  AddTable("a", "t1", 1);
  AddTable("a", "killed", 3);
  AddTable("a", "t3", 1);
  AddTable("a", "t4", 1);
  AddTable("a", "t5", 1);
  connection.breaksAfter[RowQuery("killed")] = 1;
  // The break takes the connection with it, so the reader cannot go on to another table and the
  // remaining ones have to read t3 to t5.
  connection.goneAfterBreak = true;
  const Outcome outcome = Run(3);
  const std::vector<std::string> console = {
      "\nBackup database: a", "Backup table: t1", "Backup table: killed",
      "Not complete table killed: Lost connection to server during query",
      "Backup table: t3", "Backup table: t4", "Backup table: t5"};
  EXPECT_EQ(outcome.console, console);
  // The broken table still leaves a script, so there are five. The check stops the test here if
  // not, as the next line indexes into them.
  ASSERT_EQ(outcome.scripts.size(), 5u);
  // Everything up to the first line break is the path with its mark, as Run puts it together.
  EXPECT_EQ(outcome.scripts[1].substr(0, outcome.scripts[1].find('\n')), "a/killed.sql (incomplete)");
  EXPECT_EQ(outcome.failures, 1);
}

TEST_F(ReadAheadTest, ATableDroppedAfterItWasListedIsNamedOnce) {
  // Dropped before its database's column listing, the table lists its
  // own, which fails; dropped after it, its row query fails.
  struct Case {
    bool inColumnListing;
    std::vector<std::string> errors;  // each query that failed; the table failed once
  };
  const std::string missing = "Table 'a.gone' doesn't exist";
  const std::string rows = "SELECT CONCAT('INSERT IGNORE `gone` VALUES (',QUOTE(`id`),');') FROM `gone`";
  const Case cases[] = {
      {false,
       {"ERROR QUERY: SHOW FULL COLUMNS FROM `gone` FROM `a`: " + missing, "ERROR QUERY: SELECT * FROM `gone`: " + missing}},
      {true, {"ERROR QUERY: " + rows + ": " + missing}},
  };
  for (const Case& c : cases) {
    // Starts from an empty template, as the case before left its answers and errors in it.
    connection = FakeConnection();
    connection.databases = {"a"};
    AddTable("a", "t1", 1);
    AddTable("a", "gone", 1);
    // Removes the column row of gone, which is the last one only because t3 has not been added
    // yet. Moving that call up would remove the wrong table.
    if (!c.inColumnListing) connection.answers[DatabaseColumnsQuery("a")].pop_back();
    for (const std::string& query : {std::string("SHOW FULL COLUMNS FROM `gone` FROM `a`"),
                                     std::string("SELECT COUNT(*) FROM `gone`"), std::string("SELECT * FROM `gone`"), rows}) {
      // Each query that could touch the table loses its answer and gets the error instead, so
      // whichever one the run sends first fails as it would for a dropped table.
      connection.answers.erase(query);
      connection.queryErrors[query] = {1146, missing};
    }
    AddTable("a", "t3", 1);
    for (int connections : {1, 3}) {
      const Outcome outcome = Run(connections);
      const std::vector<std::string> console = {"\nBackup database: a", "Backup table: t1", "Backup table: gone",
                                                "Not read table gone: " + missing, "Backup table: t3"};
      EXPECT_EQ(outcome.console, console) << connections << c.inColumnListing;
      // The error log has a line for each failed query, two in the first case, while the console
      // names the table once and it counts as one failure.
      EXPECT_EQ(outcome.errorLog, c.errors) << connections << c.inColumnListing;
      EXPECT_EQ(outcome.failures, 1) << connections << c.inColumnListing;
    }
  }
}

TEST_F(ReadAheadTest, WhenEveryConnectionIsLostWhatWasNotReachedIsNamedOnce) {
  connection.databases = {"a", "b"};
  AddTable("a", "t1", 1);
  AddTable("a", "k1", 3);
  AddTable("a", "k2", 3);
  AddTable("a", "t4", 1);
  AddTable("b", "u", 1);
  // Two connections read and two tables each take one down, so none is left for t4 and b.
  connection.breaksAfter[RowQuery("k1")] = 1;
  connection.breaksAfter[RowQuery("k2")] = 1;
  connection.goneAfterBreak = true;
  const Outcome outcome = Run(2);
  ASSERT_GE(outcome.console.size(), 2u);
  // Database a was already begun, so its missing table is named by itself; nothing in b was
  // reached, so b is named as a whole.
  EXPECT_EQ(outcome.console.back(), "Connection lost: Server has gone away; not backed up: `a`.`t4`, `b`");
  EXPECT_EQ(outcome.errorLog.back(), "ERROR CONNECTION: Server has gone away; not backed up: `a`.`t4`, `b`");
  // One whole script for t1 and the broken ones of k1 and k2; nothing is written for what was not
  // reached.
  EXPECT_EQ(outcome.scripts.size(), 3u);
  // Counting k1, k2, t4 and b one by one would give 4. The expected 3 means that what was not
  // reached adds a single failure.
  EXPECT_EQ(outcome.failures, 3);
}

}  // namespace
