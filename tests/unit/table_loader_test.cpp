/*
 * Runs the loader against fake connections and checks the statements each one was sent, the
 * totals, and the messages on the console and in the logs. A test writes scripts into a backup
 * folder, sets up fakes with canned answers, faults or delays, and runs the load, which may use
 * several threads. The fakes outlive the load, so their statement lists can be read afterwards; a
 * shared completion log gives the order across connections. The cases go from batching and failing
 * rows, over lost connections and lock waits, to spreading one table and ordering views and
 * triggers.
 */
#include "restore/table_loader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <sys/stat.h>

#include "restore/backup_statement.h"
#include "restore/manifest_check.h"
#include "restore/script_check.h"
#include "text/sql_text.h"
#include "dump_fixture.h"
#include "fake_connection.h"

namespace {

// Hands a test-owned fake to the loader, which owns what it is given.
// Statements in the order their connections finished them, all connections
// together.
struct CompletionLog {
  // Taken for each append, since connections run on different threads. The tests read the list
  // without it, once Load has returned.
  std::mutex mutex;
  std::vector<std::string> statements;
};

// Passes each call on to a fake that it refers to but does not own. The loader can so destroy its
// connection while the test goes on to read the fake's statements; the fake and the log must
// outlive this object.
class Borrowed : public DbConnection {
 public:
  explicit Borrowed(FakeConnection& fake, CompletionLog* log = nullptr) : fake_(fake), log_(log) {}
  std::unique_ptr<QueryResult> Query(const std::string& query, bool streamed) override {
    return fake_.Query(query, streamed);
  }
  bool Execute(const std::string& statement) override {
    const bool ok = fake_.Execute(statement);
    // Logged after the fake has returned, and whether or not it succeeded, so the log holds the
    // order in which statements ended and not the order in which they were begun.
    if (log_) {
      std::lock_guard<std::mutex> lock(log_->mutex);
      log_->statements.push_back(statement);
    }
    return ok;
  }
  bool ListDatabases(std::vector<std::string>* names) override { return fake_.ListDatabases(names); }
  bool ListTables(std::vector<std::string>* names) override { return fake_.ListTables(names); }
  bool SelectDatabase(const std::string& name) override { return fake_.SelectDatabase(name); }
  std::string LastError() const override { return fake_.LastError(); }
  unsigned LastErrorNumber() const override { return fake_.LastErrorNumber(); }
  Effect LastEffect() const override { return fake_.LastEffect(); }

 private:
  FakeConnection& fake_;
  CompletionLog* log_;
};

// Used as a prefix in the fakes' answers, so that one answer does for whatever table name follows.
const char kTargetQuery[] = "SHOW CREATE TABLE ";
const char kEnginesQuery[] = "SELECT ENGINE, TRANSACTIONS FROM information_schema.ENGINES";

std::string Script(const std::string& database, const std::string& table, int rows) {
  std::string script = std::string(kScriptSessionSettings) + ";\n" + "CREATE DATABASE IF NOT EXISTS `" + database +
                       "`;\nUSE `" + database + "`;\nCREATE TABLE IF NOT EXISTS `" + table + "` (`v` int(11));\n";
  for (int i = 1; i <= rows; ++i) script += "INSERT IGNORE `" + table + "` VALUES ('" + std::to_string(i) + "');\n";
  return script;
}

// The first line of a full-schema script, and the head that follows it.
const char kFullSet[] =
    "SET NAMES utf8mb4, time_zone='+00:00', foreign_key_checks=0, "
    "sql_mode=CONCAT(REPLACE(@@sql_mode,'NO_BACKSLASH_ESCAPES',''),',NO_AUTO_VALUE_ON_ZERO')";

std::string FullHead() {
  return std::string(kFullSet) + ";\nCREATE DATABASE IF NOT EXISTS `d` CHARACTER SET latin1 COLLATE latin1_bin;\nUSE `d`;\n";
}

// A view script of v reading `from`.
std::string ViewScript(const std::string& view, const std::string& from) {
  return FullHead() +
         "SET @quorlin_client=@@character_set_client, character_set_client=utf8mb4;\n"
         "CREATE OR REPLACE VIEW `" + view + "` AS select `v` from `" + from + "`;\n"
         "SET character_set_client=@quorlin_client;\n";
}

// A trigger block as a table script ends with.
const char kTriggerBlock[] =
    "DROP TRIGGER IF EXISTS `tr`;\n"
    "SET @quorlin_sql_mode=@@sql_mode, sql_mode='STRICT_TRANS_TABLES';\n"
    "DELIMITER ;;\n"
    "CREATE DEFINER=`root`@`localhost` TRIGGER `tr` BEFORE INSERT ON `t` FOR EACH ROW BEGIN\n"
    "  SET NEW.v = ';;';\n"
    "END;;\n"
    "DELIMITER ;\n"
    "SET sql_mode=@quorlin_sql_mode;\n";

// The trigger block as a connection should receive it: the DELIMITER lines are gone, the body
// keeps its inner semicolons, and the ';;' inside the quoted string has not cut it short. Tests
// pick entries by index, 0 for the DROP and 2 for the CREATE, so the order must stay.
const std::vector<std::string> kTriggerStatements = {
    "DROP TRIGGER IF EXISTS `tr`", "SET @quorlin_sql_mode=@@sql_mode, sql_mode='STRICT_TRANS_TABLES'",
    "CREATE DEFINER=`root`@`localhost` TRIGGER `tr` BEFORE INSERT ON `t` FOR EACH ROW BEGIN\n  SET NEW.v = ';;';\nEND",
    "SET sql_mode=@quorlin_sql_mode"};

// The statements of sent from at + from to at + to (offsets from the
// statement at), clipped to what was sent.
std::vector<std::string> Around(const std::vector<std::string>& sent, std::vector<std::string>::const_iterator at,
                                std::ptrdiff_t from, std::ptrdiff_t to) {
  const std::ptrdiff_t index = at - sent.begin();
  const std::ptrdiff_t size = static_cast<std::ptrdiff_t>(sent.size());
  // Both ends are clamped, so a test may ask for more than was sent: at index 1 with -5 and 0,
  // begin is 0 and end is 1. Using begin as the lower bound of end keeps the range from turning
  // round.
  const std::ptrdiff_t begin = std::min(std::max<std::ptrdiff_t>(index + from, 0), size);
  const std::ptrdiff_t end = std::min(std::max<std::ptrdiff_t>(index + to, begin), size);
  return std::vector<std::string>(sent.begin() + begin, sent.begin() + end);
}

// The statements that carry or settle rows, in the order sent.
std::vector<std::string> RowStatements(const FakeConnection& fake) {
  std::vector<std::string> sent;
  for (const std::string& s : fake.statements) {
    // INSERT is matched by its start, COMMIT and ROLLBACK as whole statements. Session settings
    // and structure drop out, which leaves the batches and how each of them ended.
    if (s.rfind("INSERT", 0) == 0 || s == "COMMIT" || s == "ROLLBACK") sent.push_back(s);
  }
  return sent;
}

// Fixture for one backup folder. Write has to come first because it opens the catalog that Load
// hands on; Fakes then adds the connections, and Load runs over all of them. Fakes appends, so a
// test that loads once per case clears the list before each.
class TableLoaderTest : public DumpTest {
 protected:
  // Writes backup/DATABASE/TABLE.sql for each of scripts.
  void Write(const std::vector<std::pair<std::string, std::string>>& scripts) {
    ::mkdir("backup", 0700);
    // The names look like "d/t.sql", and the part before the slash is the database's folder. The
    // result of mkdir is ignored because several scripts may share a folder.
    for (const auto& [name, text] : scripts) {
      ::mkdir(("backup/" + name.substr(0, name.find('/'))).c_str(), 0700);
      WriteFileBytes("backup/" + name, text);
    }
    std::string reason;
    ASSERT_TRUE(catalog.Open("backup", &reason)) << reason;
  }

  // Fakes that answer the loader's look at a target: transactional, and
  // with a unique key or without.
  void Fakes(size_t count, const char* transactional = "YES", const char* uniqueKeys = "0") {
    // The flags are turned into the text of a table: "0" leaves the key out and any other value
    // adds a primary key, "YES" gives InnoDB and anything else MyISAM. The loader has to find both
    // facts by reading this text.
    const std::string shown = std::string("CREATE TABLE `t` (\n  `v` int(11)") +
                              (std::string(uniqueKeys) == "0" ? "" : ",\n  PRIMARY KEY (`v`)") + "\n) ENGINE=" +
                              (std::string(transactional) == "YES" ? "InnoDB" : "MyISAM");
    for (size_t i = 0; i < count; ++i) {
      fakes.push_back(std::make_unique<FakeConnection>());
      fakes.back()->answersByPrefix[kTargetQuery] = {{std::string("t"), shown}};
      // Both engines are listed every time, so whether the target can roll back depends on looking
      // up the engine named in the shown table.
      fakes.back()->answersByPrefix[kEnginesQuery] = {{std::string("InnoDB"), std::string("YES")},
                                                      {std::string("MyISAM"), std::string("NO")}};
    }
  }

  // The default budget of 1 MiB is far above what the scripts here hold, so consecutive rows go as
  // one batch unless a test passes a smaller one.
  LoadTotals Load(size_t budget = 1 << 20, const std::string& into = "") {
    std::vector<std::unique_ptr<DbConnection>> connections;
    // Each load gets new wrappers around the same fakes, since the loader takes ownership of the
    // connections and ends them.
    for (auto& fake : fakes) connections.push_back(std::make_unique<Borrowed>(*fake, &completed));
    LoadSettings settings;
    settings.batchBudget = budget;
    settings.intoDatabase = into;
    settings.clearToSend = clearToSend;
    LoadTotals totals;
    Captured([&] { totals = LoadScripts(catalog, std::move(connections), reconnect, settings, reporter, observer); });
    return totals;
  }

  // Its counters are atomic and its list is guarded because workers on several threads may report
  // at once. Tables are listed as they finish, so a test with more than one worker counts or sorts
  // the list before comparing it.
  struct CountingObserver : LoadObserver {
    explicit CountingObserver(RunReporter& to) : reporter(to) {}
    void BytesRead(uint64_t n) override { bytes += n; }
    void RowsLoaded(uint64_t n) override { rows += n; }
    void TableFinished(const TableOutcome& outcome) override {
      std::lock_guard<std::mutex> lock(mutex);
      finished.push_back(outcome.script->name + (outcome.failed ? " failed" : ""));
    }
    // The two prefixes are what the expected messages begin with: "Not restore " on the console
    // and "ERROR RESTORE: " in error.log.
    void Failed(const std::string& text) override { FailWith(kRestoreWords, text, reporter); }
    const RunWords kRestoreWords{"Not restore ", "ERROR RESTORE: "};
    RunReporter& reporter;
    // Not reset between loads: a test that calls Load four times finds four times the bytes of its
    // script here.
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> rows{0};
    std::mutex mutex;
    std::vector<std::string> finished;
  };

  ScriptCatalog catalog;
  std::function<bool(const ScriptEntry&)> clearToSend;
  CompletionLog completed;
  std::vector<std::unique_ptr<FakeConnection>> fakes;
  // Connections for workers whose own was lost, as open makes them.
  struct Reconnect : ConnectionFactory {
    // Unless a test puts another function in its place, a lost connection cannot be replaced. The
    // reason given here turns up in the message about tables that were not started.
    std::function<std::unique_ptr<DbConnection>(std::string* reason)> open = [](std::string* reason) {
      *reason = "Can't connect to server on '127.0.0.1' (111)";
      return std::unique_ptr<DbConnection>();
    };
    std::unique_ptr<DbConnection> Open(std::string* reason) override { return open(reason); }
    void Close() override {}
  } reconnect;
  CountingObserver observer{reporter};
};

TEST_F(TableLoaderTest, ConsecutiveRowsGoAsBatchesWithinTheBudgetEachCommitted) {
  // "INSERT IGNORE `t` VALUES ('1'),('2')" is 37 bytes.
  struct Case {
    const char* what;
    // A budget of 37 takes two rows, and the six more bytes of ",('3')" would pass it. A budget of
    // 10 is below even one row, which must still be sent, alone.
    size_t budget;
    // "NO" makes the shown table a MyISAM one. There a batch that failed halfway could not be
    // undone and sent again row by row, so each row gets a statement of its own.
    const char* transactional;
    std::vector<std::string> sent;
  } cases[] = {
      {"all rows in one batch", 1000, "YES",
       {"INSERT IGNORE `t` VALUES ('1'),('2'),('3')", "COMMIT"}},
      {"two rows fit the budget", 37, "YES",
       {"INSERT IGNORE `t` VALUES ('1'),('2')", "COMMIT", "INSERT IGNORE `t` VALUES ('3')", "COMMIT"}},
      {"a row over the budget goes alone", 10, "YES",
       {"INSERT IGNORE `t` VALUES ('1')", "COMMIT", "INSERT IGNORE `t` VALUES ('2')", "COMMIT",
        "INSERT IGNORE `t` VALUES ('3')", "COMMIT"}},
      {"a target that cannot roll back gets one row per statement", 1000, "NO",
       {"INSERT IGNORE `t` VALUES ('1')", "COMMIT", "INSERT IGNORE `t` VALUES ('2')", "COMMIT",
        "INSERT IGNORE `t` VALUES ('3')", "COMMIT"}},
  };
  Write({{"d/t.sql", Script("d", "t", 3)}});
  for (const Case& c : cases) {
    fakes.clear();
    Fakes(1, c.transactional);
    const LoadTotals totals = Load(c.budget);
    EXPECT_EQ(RowStatements(*fakes[0]), c.sent) << c.what;
    EXPECT_EQ(totals.rows, 3u) << c.what;
    EXPECT_EQ(totals.tables, 1u) << c.what;
  }
  // The engines once, the session and its lock waits, then the script's
  // statements as they are.
  const std::vector<std::string> head(fakes[0]->statements.begin(), fakes[0]->statements.begin() + 8);
  EXPECT_EQ(head, (std::vector<std::string>{kEnginesQuery, kScriptSessionSettings, "SET autocommit=0",
                                            "SELECT @@SESSION.lock_wait_timeout, @@SESSION.innodb_lock_wait_timeout",
                                            kScriptSessionSettings,
                                            "CREATE DATABASE IF NOT EXISTS `d`", "USE `d`",
                                            "CREATE TABLE IF NOT EXISTS `t` (`v` int(11))"}));
  // Four cases read the same script through one observer, hence the factor of four.
  EXPECT_EQ(observer.bytes, Script("d", "t", 3).size() * 4);
  EXPECT_TRUE(console.empty());
}

TEST_F(TableLoaderTest, ManyScriptsOverSeveralConnectionsEachRestoredOnce) {
  // Workers start scripts while others open theirs: the plan grows under
  // their feet (a race here is for the thread sanitizer to see).
  std::vector<std::pair<std::string, std::string>> scripts;
  for (int i = 0; i < 40; ++i) {
    const std::string table = "t" + std::to_string(i);
    scripts.push_back({"d/" + table + ".sql", Script("d", table, 3)});
  }
  Write(scripts);
  Fakes(4);
  const LoadTotals totals = Load();
  EXPECT_EQ(totals.tables, 40u);
  EXPECT_EQ(totals.rows, 120u);
  // Counted and not compared by name, as four workers finish the scripts in no fixed order.
  EXPECT_EQ(observer.finished.size(), 40u);
  EXPECT_TRUE(console.empty());
}

TEST_F(TableLoaderTest, AFailingRowIsFoundLineByLineTheRowsBeforeItStayAndTheTableStops) {
  Write({{"d/a.sql", Script("d", "a", 6)}});
  Fakes(1);
  // The fake refuses any statement that holds this text: the batch of rows 3 and 4 fails and so
  // does row 4 alone, while row 3 alone passes.
  fakes[0]->failingWhenHolding = {"('4')"};
  const LoadTotals totals = Load(37);
  // The failed batch is rolled back and sent again row by row. Row 3 goes in, row 4 is refused,
  // and the COMMIT keeps row 3, which makes 2 + 1 = 3 rows. Rows 5 and 6 are not sent at all.
  EXPECT_EQ(RowStatements(*fakes[0]),
            (std::vector<std::string>{"INSERT IGNORE `a` VALUES ('1'),('2')", "COMMIT",
                                      "INSERT IGNORE `a` VALUES ('3'),('4')", "ROLLBACK",
                                      "INSERT IGNORE `a` VALUES ('3')", "INSERT IGNORE `a` VALUES ('4')", "COMMIT"}));
  EXPECT_EQ(totals.rows, 3u);
  EXPECT_EQ(totals.failed, 1u);
  // Row 4 is on line 8: four lines of structure come first.
  EXPECT_EQ(console, (std::vector<std::string>{"Not restore d/a.sql line 8: refused row"}));
  EXPECT_EQ(LogTexts("error.log"), (std::vector<std::string>{"ERROR RESTORE: d/a.sql line 8: refused row"}));
  EXPECT_EQ(observer.finished, (std::vector<std::string>{"d/a.sql failed"}));
}

TEST_F(TableLoaderTest, ARowThatEndedTheWholeTransactionTakesTheRowsBeforeItInItsBatchAlong) {
  Write({{"d/a.sql", Script("d", "a", 6)}});
  Fakes(1);
  // A deadlock: the server rolled back the transaction, row 3 with it.
  fakes[0]->failingWhenHolding = {"('4')"};
  fakes[0]->holdingError = {1213, "Deadlock found when trying to get lock; try restarting transaction"};
  // Answering 0 tells the loader that no transaction is open any more. Row 3 must then not be
  // counted, although it was not the row refused: the total is 2, where an ordinary refusal of row
  // 4 gives 3.
  fakes[0]->answers["SELECT @@in_transaction"] = {{std::string("0")}};
  const LoadTotals totals = Load(37);
  EXPECT_EQ(totals.rows, 2u) << "the first batch's rows alone are in";
  EXPECT_EQ(console, (std::vector<std::string>{
                         "Not restore d/a.sql line 8: Deadlock found when trying to get lock; try restarting transaction"}));
}

TEST_F(TableLoaderTest, RowsTheServerLeftOutOrChangedAreCountedAndTheFirstChangeNamed) {
  Write({{"d/t.sql", Script("d", "t", 4)}, {"d/u.sql", Script("d", "u", 2)}});
  Fakes(1);
  // Of t's four rows two keys were there already, and row 3's value was cut.
  fakes[0]->effectOf = [](const std::string& statement) {
    DbConnection::Effect effect;
    // For t, {2, 3} against four rows sent leads to 2 rows not inserted (4 - 2) and 1 value
    // changed (3 - 2). For u both rows went in and nothing was changed, so it is not mentioned.
    if (statement.rfind("INSERT IGNORE `t`", 0) == 0) effect = {2, 3};
    if (statement.rfind("INSERT IGNORE `u`", 0) == 0) effect = {2, 0};
    return effect;
  };
  fakes[0]->answers["SHOW WARNINGS"] = {{std::string("Warning"), std::string("1062"), std::string("Duplicate entry")},
                                       {std::string("Warning"), std::string("1265"),
                                        std::string("Data truncated for column 'v' at row 3")}};
  const LoadTotals totals = Load();
  EXPECT_EQ(totals.rows, 4u) << "rows inserted, not rows sent";
  EXPECT_EQ(totals.tables, 1u);
  // A table restored inexactly counts as failed though its rows stay: the total of 4 is made up of
  // two from t and two from u.
  EXPECT_EQ(totals.failed, 1u);
  EXPECT_EQ(console, (std::vector<std::string>{"Not restore exactly d/t.sql: 2 rows not inserted (existing keys), 1 "
                                               "values changed (first: line 7: Data truncated for column 'v' at row 3)"}));
  EXPECT_EQ(LogTexts("error.log"),
            (std::vector<std::string>{"ERROR RESTORE: exactly d/t.sql: 2 rows not inserted (existing keys), 1 values "
                                      "changed (first: line 7: Data truncated for column 'v' at row 3)"}));
  // The warnings are read before the batch's COMMIT, which would clear them.
  const std::vector<std::string>& sent = fakes[0]->statements;
  const auto show = std::find(sent.begin(), sent.end(), "SHOW WARNINGS");
  ASSERT_NE(show, sent.end());
  EXPECT_EQ(Around(sent, show, -1, 2), (std::vector<std::string>{"INSERT IGNORE `t` VALUES ('1'),('2'),('3'),('4')",
                                                                  "SHOW WARNINGS", "COMMIT"}));
}

TEST_F(TableLoaderTest, AFailingStatementFailsOnlyItsTable) {
  Write({{"d/a.sql", Script("d", "a", 2)}, {"d/b.sql", Script("d", "b", 2)}});
  Fakes(1);
  // The refusal comes before a's first row, so none of its INSERTs may go out. The connection
  // itself is still good and goes on to load b.
  fakes[0]->failingStatements = {"CREATE TABLE IF NOT EXISTS `a` (`v` int(11))"};
  const LoadTotals totals = Load();
  EXPECT_EQ(RowStatements(*fakes[0]), (std::vector<std::string>{"INSERT IGNORE `b` VALUES ('1'),('2')", "COMMIT"}));
  EXPECT_EQ(totals.tables, 1u);
  EXPECT_EQ(console, (std::vector<std::string>{
                         "Not restore d/a.sql line 4: refused: CREATE TABLE IF NOT EXISTS `a` (`v` int(11))"}));
}

TEST_F(TableLoaderTest, ALostConnectionFailsItsTableAndAFreshOneTakesTheNext) {
  Write({{"d/a.sql", Script("d", "a", 4)}, {"d/b.sql", Script("d", "b", 2)}});
  Fakes(1);
  // The engines, session 3, script 4, the look at the target, the first batch and its COMMIT.
  fakes[0]->losesAfter = 11;
  FakeConnection replacement;
  // The fresh connection is asked about its target too and needs the same answers as the first.
  replacement.answersByPrefix = fakes[0]->answersByPrefix;
  reconnect.open = [&](std::string*) -> std::unique_ptr<DbConnection> { return std::make_unique<Borrowed>(replacement); };
  const LoadTotals totals = Load(37);
  EXPECT_EQ(totals.failed, 1u);
  EXPECT_EQ(totals.tables, 1u);
  EXPECT_EQ(console,
            (std::vector<std::string>{"Not restore d/a.sql line 7: Lost connection to server during query"}));
  EXPECT_EQ(RowStatements(replacement), (std::vector<std::string>{"INSERT IGNORE `b` VALUES ('1'),('2')", "COMMIT"}));
  // Two rows of a were committed before the loss and stay counted; the other two are b's, sent
  // over the replacement.
  EXPECT_EQ(totals.rows, 2u + 2u);
}

TEST_F(TableLoaderTest, TablesNoConnectionIsLeftForAreNamedInOneMessage) {
  Write({{"d/a.sql", Script("d", "a", 1)}, {"d/b.sql", Script("d", "b", 1)}, {"d/c.sql", Script("d", "c", 1)}});
  Fakes(1);
  fakes[0]->losesAfter = 3;  // the engines and the session
  // The factory keeps its refusing default. Script a fails at its first line, b and c are never
  // started, and all three count as failed, yet the two not started share one message.
  const LoadTotals totals = Load();
  EXPECT_EQ(totals.failed, 3u);
  EXPECT_EQ(console, (std::vector<std::string>{
                         "Not restore d/a.sql line 1: Lost connection to server during query",
                         "Not restore no connection left (Can't connect to server on '127.0.0.1' (111)), not "
                         "started: d/b.sql, d/c.sql"}));
}

TEST_F(TableLoaderTest, ATableLockWaitIsToldOnceAndWaitedOutAsLongAsTheServerWould) {
  const std::string lockWait = "Lock wait timeout exceeded; try restarting transaction";
  struct Case {
    const char* what;
    const char* tableTimeout;  // the server's lock_wait_timeout, innodb_lock_wait_timeout
    const char* rowTimeout;
    // Maps the start of a statement to how many attempts the fake turns away with a lock wait
    // error before it lets one through. A count of 100 stands for a lock that is never released
    // during the test.
    std::map<std::string, int> locked;  // the statements a lock holds back, how often
    std::vector<std::string> console;
    uint64_t rows;
    // Two batches of two rows would take 2 INSERTs. One repeat of a batch, whether its INSERT or
    // its COMMIT was held back, makes 3. Where the load gives up, 3 + 3 is the batch tried three
    // times and then its first row alone three times, and 1 + 1 is the same without any waiting.
    size_t sentInserts;  // INSERT statements sent, each attempt counted
  } cases[] = {
      {"waits out the CREATE TABLE and a batch, told once", "86400", "50",
       {{"CREATE TABLE IF NOT EXISTS `a`", 2}, {"INSERT IGNORE `a` VALUES ('3')", 1}},
       {"waiting for a lock on d.a"}, 4, 3},
      // 3 s at a time: the third attempt would pass the server's 7 s.
      // The server rolls back a transaction whose COMMIT gave up.
      {"a batch whose COMMIT waited too long goes again whole", "86400", "50", {{"COMMIT", 1}},
       {"waiting for a lock on d.a"}, 4, 3},
      {"gives up as late as the server would", "7", "50", {{"INSERT IGNORE `a`", 100}},
       {"waiting for a lock on d.a", "Not restore d/a.sql line 5: " + lockWait}, 0, 3 + 3},
      {"cannot tell a table lock from a row lock: fails as ever", "86400", "5", {{"INSERT IGNORE `a`", 100}},
       {"Not restore d/a.sql line 5: " + lockWait}, 0, 1 + 1},
  };
  Write({{"d/a.sql", Script("d", "a", 4)}});
  for (const Case& c : cases) {
    fakes.clear();
    console.clear();
    // Starts the log afresh, or the waits told in earlier cases would be counted again below.
    std::remove("quorlin.log");
    Fakes(1);
    fakes[0]->answers["SELECT @@SESSION.lock_wait_timeout, @@SESSION.innodb_lock_wait_timeout"] = {
        {std::string(c.tableTimeout), std::string(c.rowTimeout)}};
    fakes[0]->lockedFor = c.locked;
    const LoadTotals totals = Load(37);
    EXPECT_EQ(console, c.console) << c.what;
    EXPECT_EQ(totals.rows, c.rows) << c.what;
    const std::vector<std::string> sent = RowStatements(*fakes[0]);
    EXPECT_EQ(static_cast<size_t>(std::count_if(sent.begin(), sent.end(),
                                                [](const std::string& s) { return s.rfind("INSERT", 0) == 0; })),
              c.sentInserts)
        << c.what;
    // The wait must be in the log as often as on the console, which is once or not at all, however
    // many attempts there were.
    const std::vector<std::string> log = LogTexts("quorlin.log");
    EXPECT_EQ(std::count(log.begin(), log.end(), "waiting for a lock on d.a"),
              std::count(c.console.begin(), c.console.end(), "waiting for a lock on d.a"))
        << c.what;
  }
  // A batch the lock held back went again alone, and once it was in it was
  // committed once.
  fakes.clear();
  Fakes(1);
  fakes[0]->answers["SELECT @@SESSION.lock_wait_timeout, @@SESSION.innodb_lock_wait_timeout"] = {
      {std::string("86400"), std::string("50")}};
  fakes[0]->lockedFor = {{"INSERT IGNORE `a` VALUES ('3')", 1}};
  Load(37);
  EXPECT_EQ(RowStatements(*fakes[0]),
            (std::vector<std::string>{"INSERT IGNORE `a` VALUES ('1'),('2')", "COMMIT",
                                      "INSERT IGNORE `a` VALUES ('3'),('4')", "INSERT IGNORE `a` VALUES ('3'),('4')",
                                      "COMMIT"}));
  const std::vector<std::string>& all = fakes[0]->statements;
  // The loader has to shorten the session's own wait to get control back every three seconds. With
  // the server's 86400 it would hang for a day before it could say what it is waiting for.
  EXPECT_NE(std::find(all.begin(), all.end(), "SET SESSION lock_wait_timeout=3"), all.end());
}

TEST_F(TableLoaderTest, ALargeTableIsSpreadOverIdleConnectionsUnlessItHasAUniqueKey) {
  Write({{"d/big.sql", Script("d", "big", 300)}});
  for (const char* uniqueKeys : {"0", "1"}) {
    fakes.clear();
    Fakes(6, "YES", uniqueKeys);
    // Without a delay one connection might send everything before the others woke up, and the
    // count of sending connections would mean nothing.
    for (auto& fake : fakes) fake->insertDelay = std::chrono::microseconds(500);
    // A budget below the size of one row makes every row its own batch, so there are 300 pieces of
    // work to share out.
    const LoadTotals totals = Load(10);
    EXPECT_EQ(totals.rows, 300u);
    std::vector<std::string> rows;
    size_t sending = 0;
    for (auto& fake : fakes) {
      size_t inserts = 0;
      for (const std::string& s : RowStatements(*fake)) {
        if (s == "COMMIT") continue;
        rows.push_back(s);
        ++inserts;
      }
      // Adds 1 for a connection that sent at least one INSERT and 0 for one that sent none.
      sending += inserts > 0;
    }
    if (std::string(uniqueKeys) == "0") {
      // Its rows all go to the one end of the hidden row-id index.
      EXPECT_GE(sending, 2u);
      EXPECT_LE(sending, 4u) << "a table without a key is sent over at most four connections";
    } else {
      EXPECT_EQ(sending, 1u) << "the first of two rows with one key must win, as in script order";
    }
    // Every row sent once, wherever it went.
    std::sort(rows.begin(), rows.end());
    // On a sorted list std::unique returns the end exactly when there are no duplicates. Together
    // with the size of 300 this shows that no row was sent twice and none was left out.
    EXPECT_EQ(std::unique(rows.begin(), rows.end()), rows.end());
    EXPECT_EQ(rows.size(), 300u);
  }
}

// The row numbers of INSERT statement s ("... VALUES ('3'),('4')").
std::vector<int> RowsOf(const std::string& s) {
  std::vector<int> rows;
  // Each value begins right after "('", and atoi stops at the closing quote, so "VALUES
  // ('3'),('4')" gives 3 and 4.
  for (size_t at = s.find("('"); at != std::string::npos; at = s.find("('", at + 2)) {
    rows.push_back(std::atoi(s.c_str() + at + 2));
  }
  return rows;
}

TEST_F(TableLoaderTest, ASpreadTablesBatchesAreTakenInScriptOrderByWhicheverConnectionIsIdle) {
  Write({{"d/big.sql", Script("d", "big", 300)}});
  Fakes(3);
  for (auto& fake : fakes) fake->insertDelay = std::chrono::microseconds(500);
  // Sixty bytes hold four of the three-digit rows: 27 up to the values, 7 for the first and 8 for
  // each further one make 58. Batches of several rows are needed to see that each is a run of
  // neighbours.
  EXPECT_EQ(Load(60).rows, 300u);
  std::vector<int> all;
  size_t sending = 0;
  for (auto& fake : fakes) {
    std::vector<int> mine;
    for (const std::string& s : RowStatements(*fake)) {
      if (s == "COMMIT") continue;
      const std::vector<int> rows = RowsOf(s);
      // A batch is a run of consecutive lines.
      for (size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(rows[i], rows[i - 1] + 1) << s;
      mine.insert(mine.end(), rows.begin(), rows.end());
    }
    // The script is read once, front to back: a connection's later batch
    // holds later lines.
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
    sending += !mine.empty();
    all.insert(all.end(), mine.begin(), mine.end());
  }
  EXPECT_GE(sending, 2u);
  // The rows of all connections are sorted together and compared with 1 to 300, which finds a lost
  // row as well as a repeated one.
  std::sort(all.begin(), all.end());
  std::vector<int> expected(300);
  for (int i = 0; i < 300; ++i) expected[i] = i + 1;
  EXPECT_EQ(all, expected);
}

TEST_F(TableLoaderTest, ASpreadTablesFailingRowIsNamedAndEveryRowBeforeItIsIn) {
  Write({{"d/big.sql", Script("d", "big", 300)}});
  Fakes(3);
  for (auto& fake : fakes) {
    fake->insertDelay = std::chrono::microseconds(500);
    // Each fake refuses row 150, because any of the connections may be the one that takes its
    // batch.
    fake->failingWhenHolding = {"('150')"};
  }
  const LoadTotals totals = Load(60);
  // What the connections committed: a batch not rolled back, and in a retry
  // the rows before the refused one.
  std::vector<int> in;
  for (auto& fake : fakes) {
    const std::vector<std::string> sent = RowStatements(*fake);
    for (size_t i = 0; i < sent.size(); ++i) {
      // Rebuilds what was committed from the statements alone. Statements with row 150 were
      // refused, and an INSERT directly followed by ROLLBACK was undone; the rows of all others
      // stayed.
      if (sent[i].rfind("INSERT", 0) != 0 || sent[i].find("('150')") != std::string::npos) continue;
      if (i + 1 < sent.size() && sent[i + 1] == "ROLLBACK") continue;
      const std::vector<int> rows = RowsOf(sent[i]);
      in.insert(in.end(), rows.begin(), rows.end());
    }
  }
  std::sort(in.begin(), in.end());
  EXPECT_EQ(std::adjacent_find(in.begin(), in.end()), in.end()) << "a row went in twice";
  EXPECT_FALSE(std::binary_search(in.begin(), in.end(), 150));
  // Rows before the failing one must all be in. Rows after it may or may not be, as other
  // connections may already have been sending later batches, so the total is compared with the
  // rebuilt list and not with a fixed number.
  for (int row = 1; row < 150; ++row) EXPECT_TRUE(std::binary_search(in.begin(), in.end(), row)) << row;
  EXPECT_EQ(totals.rows, in.size());
  EXPECT_EQ(totals.failed, 1u);
  EXPECT_EQ(console, (std::vector<std::string>{"Not restore d/big.sql line 154: refused row"}));
  EXPECT_EQ(observer.finished, (std::vector<std::string>{"d/big.sql failed"}));
}

TEST_F(TableLoaderTest, AStatementAmongTheRowsWaitsForTheBatchesBeforeItAndHoldsBackThoseAfter) {
  std::string script = Script("d", "t", 60);
  // Not an INSERT, so it cannot join a batch. It cuts the rows into 1 to 60 before it and 61 to
  // 120 after it.
  script += "SET @quorlin_mark=1;\n";
  for (int i = 61; i <= 120; ++i) script += "INSERT IGNORE `t` VALUES ('" + std::to_string(i) + "');\n";
  Write({{"d/t.sql", script}});
  Fakes(3);
  for (auto& fake : fakes) fake->insertDelay = std::chrono::microseconds(300);
  const LoadTotals totals = Load(10);  // one row per batch
  EXPECT_EQ(totals.rows, 120u);
  // The shared log is needed here, as a single fake's list says nothing about what the other
  // connections had finished by then.
  const std::vector<std::string>& done = completed.statements;
  const auto update = std::find(done.begin(), done.end(), "SET @quorlin_mark=1");
  ASSERT_NE(update, done.end());
  std::set<int> before;
  std::set<int> after;
  for (auto s = done.begin(); s != done.end(); ++s) {
    // This prefix is 27 characters long, which is where substr below starts to read the row
    // number. stoi then stops at the closing quote.
    if (s->rfind("INSERT IGNORE `t` VALUES ('", 0) != 0) continue;
    (s < update ? before : after).insert(std::stoi(s->substr(27)));
  }
  std::set<int> first, second;
  for (int i = 1; i <= 60; ++i) first.insert(i);
  for (int i = 61; i <= 120; ++i) second.insert(i);
  // Set equality in both halves is the barrier: no earlier row may land after the SET, and no
  // later row before it.
  EXPECT_EQ(before, first);
  EXPECT_EQ(after, second);
}

TEST_F(TableLoaderTest, IntoRenamesTheDatabaseOfTheCreateAndUseLines) {
  Write({{"d/t.sql", Script("d", "t", 1)}});
  Fakes(1);
  // The backtick in the new name must be doubled inside the quoted name, or it would close it
  // early.
  Load(1 << 20, "copy`s");
  const auto& sent = fakes[0]->statements;
  EXPECT_NE(std::find(sent.begin(), sent.end(), "CREATE DATABASE IF NOT EXISTS `copy``s`"), sent.end());
  EXPECT_NE(std::find(sent.begin(), sent.end(), "USE `copy``s`"), sent.end());
  // The old name must be gone from the USE line too, or the rows would go into the original
  // database.
  EXPECT_EQ(std::find(sent.begin(), sent.end(), "USE `d`"), sent.end());
}

TEST_F(TableLoaderTest, AScriptTheCheckRefusesSendsNothingTheOthersLoad) {
  // Each refused script has good rows before what refuses it: none of its
  // statements, not even its CREATE TABLE, reaches a connection.
  std::string withNul = Script("d", "n", 2) + "INSERT IGNORE `n` VALUES ('x";
  // Appended as a single character, because a NUL inside a string literal would end the text right
  // there.
  withNul += '\0';
  withNul += "');\n";
  const std::string trigger = "DELIMITER ;;\nCREATE DEFINER=`root`@`localhost` TRIGGER `tr` BEFORE INSERT ON `w` FOR "
                              "EACH ROW SET NEW.v = 1;;\nDELIMITER ;\n";
  Write({{"d/n.sql", withNul},
         {"d/o.sql", Script("d", "o", 2) + "DROP DATABASE `other`;\n"},
         {"d/p.sql", Script("d", "p", 2) + "INSERT IGNORE `p` VALUES ('" + std::string(3000, 'v') + "');\n"},
         {"d/q.sql", Script("d", "q", 1) + "DROP TRIGGER IF EXISTS `other`;\n" + trigger},
         {"d/r.sql", Script("d", "r", 1) + "DROP TRIGGER IF EXISTS `tr`;\nINSERT IGNORE `r` VALUES ('2');\n"},
         {"d/w.sql", Script("d", "w", 1) + "DROP TRIGGER IF EXISTS `tr`;\n" + trigger}});
  const ManifestCheck manifests(catalog);
  // The limit of 2000 bytes is what the 3000-byte value of p exceeds, and the text beside it is
  // put into the message as it stands.
  ScriptCheck check(catalog, manifests, 2, "", {2000, " (the limit)", kJudgedHeadBytes});
  // Load passes this function on to the loader. It refers to check, which therefore has to live
  // until the load is over.
  clearToSend = [&](const ScriptEntry& script) { return check.Cleared(script, reporter); };
  Fakes(1);
  const LoadTotals totals = Load();
  EXPECT_EQ(totals.rows, 1u);
  EXPECT_EQ(totals.tables, 1u);
  EXPECT_EQ(totals.failed, 5u);
  EXPECT_EQ(console, (std::vector<std::string>{
                         "Not restore d/n.sql line 7: a NUL byte, which the client refuses outside --binary-mode",
                         "Not restore d/o.sql line 7: not a statement of a backup: DROP DATABASE `other`",
                         "Not restore d/p.sql line 7: statement longer than 2000 bytes (the limit)",
                         "Not restore d/q.sql line 6: not a statement of a backup: DROP TRIGGER IF EXISTS",
                         "Not restore d/r.sql line 6: not a statement of a backup: DROP TRIGGER IF EXISTS"}));
  // Looks for the quoted table names in all that was sent. That leaves no room for a refused
  // script having begun with its CREATE TABLE.
  for (const std::string& sent : fakes[0]->statements) {
    for (const char* refused : {"`n`", "`o`", "`p`", "`q`", "`r`"}) EXPECT_EQ(sent.find(refused), std::string::npos) << sent;
  }
}

TEST_F(TableLoaderTest, AScriptWithoutATableWaitsForTheStructureOfEveryScriptBeforeIt) {
  // The table's rows may still load; the view needs its CREATE TABLE, and
  // the second view the first one whole.
  Write({{"d/a.sql", FullHead() + "CREATE TABLE IF NOT EXISTS `a` (`v` int(11)) ENGINE=InnoDB;\n"
                                  "INSERT IGNORE `a` VALUES ('1');\nINSERT IGNORE `a` VALUES ('2');\n"},
         {"d/v1.sql", ViewScript("v1", "a")},
         {"d/v2.sql", ViewScript("v2", "v1")}});
  // Three connections for three scripts, so that all could start at once and the order has to come
  // from waiting and not from a shortage of connections.
  Fakes(3, "YES", "1");
  for (auto& fake : fakes) {
    // The delays hold back the statements others depend on. A view that did not wait would finish
    // well within the 100 ms and stand first in the completion log.
    fake->delayWhenStarting["CREATE TABLE"] = std::chrono::milliseconds(100);
    fake->delayWhenStarting["CREATE OR REPLACE VIEW `v1`"] = std::chrono::milliseconds(100);
  }
  const LoadTotals totals = Load();
  EXPECT_EQ(totals.tables, 3u);
  EXPECT_EQ(totals.rows, 2u);
  std::vector<std::string> structure;
  for (const std::string& s : completed.statements) {
    // 29 characters reach just past the name in both forms, to "`a" for the table and to "`v1` A"
    // for the views.
    if (s.rfind("CREATE TABLE", 0) == 0 || s.rfind("CREATE OR REPLACE VIEW", 0) == 0) structure.push_back(s.substr(0, 29));
  }
  EXPECT_EQ(structure, (std::vector<std::string>{"CREATE TABLE IF NOT EXISTS `a", "CREATE OR REPLACE VIEW `v1` A",
                                                 "CREATE OR REPLACE VIEW `v2` A"}));
  // Each view script ran on one connection, its SET lines around its view.
  for (auto& fake : fakes) {
    const auto view = std::find_if(fake->statements.begin(), fake->statements.end(),
                                   [](const std::string& s) { return s.rfind("CREATE OR REPLACE VIEW", 0) == 0; });
    if (view == fake->statements.end()) continue;
    const std::string viewStatement = *view;
    // The view stands between two COMMITs, and its SET lines lie outside them on the same
    // connection, because @quorlin_client exists just in the session that set it.
    EXPECT_EQ(Around(fake->statements, view, -2, 3),
              (std::vector<std::string>{"SET @quorlin_client=@@character_set_client, character_set_client=utf8mb4",
                                        "COMMIT", viewStatement, "COMMIT", "SET character_set_client=@quorlin_client"}));
  }
  EXPECT_TRUE(console.empty());
}

TEST_F(TableLoaderTest, ATriggerBlockAfterTheRowsRunsInOrderOnOneConnection) {
  // Batches go out on all three connections; whichever reads the block runs
  // all of it, after them, never the DELIMITER lines.
  std::string script = FullHead() + "CREATE TABLE IF NOT EXISTS `t` (`v` int(11)) ENGINE=InnoDB;\n";
  for (int i = 1; i <= 60; ++i) script += "INSERT IGNORE `t` (`v`) VALUES ('" + std::to_string(i) + "');\n";
  Write({{"d/t.sql", script + kTriggerBlock}});
  Fakes(3);
  for (auto& fake : fakes) fake->insertDelay = std::chrono::microseconds(300);
  const LoadTotals totals = Load(45);  // two rows per batch
  EXPECT_EQ(totals.rows, 60u);
  size_t blocks = 0;
  for (auto& fake : fakes) {
    std::vector<std::string> sent;
    for (const std::string& s : fake->statements) {
      // COMMITs are left out so that the block can be compared as one unbroken run of statements.
      if (s != "COMMIT") sent.push_back(s);
      EXPECT_EQ(s.find("DELIMITER"), std::string::npos) << s;
    }
    const auto drop = std::find(sent.begin(), sent.end(), kTriggerStatements[0]);
    if (drop == sent.end()) continue;
    ++blocks;
    // Compared up to the end of what this connection was sent: nothing may come between the
    // block's statements or after them.
    EXPECT_EQ(std::vector<std::string>(drop, sent.end()), kTriggerStatements);
  }
  EXPECT_EQ(blocks, 1u);
  const std::vector<std::string>& done = completed.statements;
  const auto drop = std::find(done.begin(), done.end(), kTriggerStatements[0]);
  // Searches all connections' statements from the DROP on. One INSERT found there would mean that
  // a row could still have fired the new trigger.
  EXPECT_EQ(std::find_if(drop, done.end(), [](const std::string& s) { return s.rfind("INSERT", 0) == 0; }), done.end())
      << "the block runs after every batch has landed";
  // Shows that the rows with a column list were really joined into batches, since the checks above
  // would also pass with single rows.
  EXPECT_NE(std::find(done.begin(), done.end(), "INSERT IGNORE `t` (`v`) VALUES ('1'),('2')"), done.end());
}

TEST_F(TableLoaderTest, TheNextScriptStartsFromTheRestoreSessionAfterABlockFailedMidway) {
  const std::string table = FullHead() + "CREATE TABLE IF NOT EXISTS `t` (`v` int(11)) ENGINE=InnoDB;\n";
  Write({{"d/a.sql", table + kTriggerBlock}, {"d/b.sql", Script("d", "b", 1)}});
  Fakes(1);
  // Entry 2 is the CREATE TRIGGER. It fails after the block has changed sql_mode and before the
  // line that would put it back.
  fakes[0]->failingStatements = {kTriggerStatements[2]};
  const LoadTotals totals = Load();
  EXPECT_EQ(totals.failed, 1u);
  EXPECT_EQ(totals.tables, 1u);
  const std::vector<std::string>& sent = fakes[0]->statements;
  const auto failed = std::find(sent.begin(), sent.end(), kTriggerStatements[2]);
  ASSERT_NE(failed, sent.end());
  // The block's sql_mode is not set back; b's session is made again first.
  EXPECT_EQ(Around(sent, failed, 1, 4),
            (std::vector<std::string>{"SET SESSION sql_mode=DEFAULT, time_zone=DEFAULT", kScriptSessionSettings,
                                      kScriptSessionSettings}));
  ASSERT_EQ(console.size(), 1u);
  EXPECT_EQ(console[0].rfind("Not restore d/a.sql line 8: refused: CREATE DEFINER", 0), 0u) << console[0];
}

TEST_F(TableLoaderTest, TheNextScriptStartsFromTheRestoreSessionAfterAScriptsOwnFirstLine) {
  // A full-schema first line adds to sql_mode: the next script on the same
  // connection must not inherit it.
  Write({{"d/a.sql", FullHead() + "CREATE TABLE IF NOT EXISTS `a` (`v` int(11)) ENGINE=InnoDB;\n"
                                  "INSERT IGNORE `a` VALUES ('1');\n"},
         {"d/b.sql", Script("d", "b", 1)}});
  Fakes(1);
  const LoadTotals totals = Load();
  EXPECT_EQ(totals.tables, 2u);
  const std::vector<std::string>& sent = fakes[0]->statements;
  const auto b = std::find(sent.begin(), sent.end(), "CREATE TABLE IF NOT EXISTS `b` (`v` int(11))");
  ASSERT_NE(b, sent.end());
  // The last three of these five are b's own lines. The first two come from the loader, which
  // makes the session anew although script a went through without an error.
  EXPECT_EQ(Around(sent, b, -5, 0),
            (std::vector<std::string>{"SET SESSION sql_mode=DEFAULT, time_zone=DEFAULT", kScriptSessionSettings,
                                      kScriptSessionSettings, "CREATE DATABASE IF NOT EXISTS `d`", "USE `d`"}));
}

}  // namespace

namespace {

// Refuses a view's statement until the view it reads was created, as a
// server does, whichever connection created it.
class ViewsNeedTheirViews : public Borrowed {
 public:
  // The set and the mutex belong to the test and are shared by all its connections, so a view
  // created on one connection can be read on another.
  ViewsNeedTheirViews(FakeConnection& fake, std::set<std::string>& created, std::mutex& mutex)
      : Borrowed(fake), created_(created), mutex_(mutex) {}
  bool Execute(const std::string& statement) override {
    static const std::string kView = "CREATE OR REPLACE VIEW `";
    // Cleared for each statement, so that LastError speaks of the latest one and an earlier
    // refusal does not hide the fake's own error.
    refused_ = false;
    if (statement.rfind(kView, 0) == 0) {
      const std::string view = statement.substr(kView.size(), statement.find('`', kView.size()) - kView.size());
      // Six is the length of "from `", so the name starts there and runs to the next backtick. For
      // a_top this gives b_mid.
      const size_t from = statement.rfind("from `") + 6;
      const std::string read = statement.substr(from, statement.find('`', from) - from);
      // Held over both the look-up and the insertion, as the connections run on different threads.
      std::lock_guard<std::mutex> lock(mutex_);
      // The table t counts as present from the start; any other name must have been created as a
      // view first.
      if (read != "t" && !created_.count(read)) {
        refused_ = true;
        return false;
      }
      created_.insert(view);
    }
    return Borrowed::Execute(statement);
  }
  std::string LastError() const override {
    return refused_ ? "Table 'd.missing' doesn't exist" : Borrowed::LastError();
  }
  // 1146 is the server's number for a table that does not exist, which is how a view that came too
  // early is told from one that is wrong in itself.
  unsigned LastErrorNumber() const override { return refused_ ? 1146 : Borrowed::LastErrorNumber(); }

 private:
  std::set<std::string>& created_;
  std::mutex& mutex_;
  bool refused_ = false;
};

}  // namespace

TEST_F(TableLoaderTest, ViewsBeforeTheViewsTheyReadAreRunAgainUntilNoneMoreCanBe) {
  // Names put each view before the one it reads, as a directory lists them.
  Write({{"d/t.sql", FullHead() + "CREATE TABLE IF NOT EXISTS `t` (`v` int(11)) ENGINE=InnoDB;\n"},
         {"d/a_top.sql", ViewScript("a_top", "b_mid")},
         {"d/b_mid.sql", ViewScript("b_mid", "c_base")},
         {"d/c_base.sql", ViewScript("c_base", "t")},
         {"d/d_lost.sql", ViewScript("d_lost", "nowhere")}});
  Fakes(2);
  std::set<std::string> created;
  std::mutex mutex;
  std::vector<std::unique_ptr<DbConnection>> connections;
  // Load wraps the fakes in plain Borrowed objects, so this test builds its connections and calls
  // LoadScripts itself.
  for (auto& fake : fakes) connections.push_back(std::make_unique<ViewsNeedTheirViews>(*fake, created, mutex));
  LoadTotals totals;
  Captured([&] { totals = LoadScripts(catalog, std::move(connections), reconnect, LoadSettings(), reporter, observer); });
  // The table and three views. Taken once in the order of their names, a_top and b_mid would fail
  // and c_base would succeed; running them again lets b_mid in and then a_top. d_lost reads a view
  // that no script creates.
  EXPECT_EQ(totals.tables, 4u);
  EXPECT_EQ(totals.failed, 1u);
  EXPECT_EQ(created, (std::set<std::string>{"a_top", "b_mid", "c_base"}));
  // Only what no round could restore is a failure, once, with its reason.
  EXPECT_EQ(console, std::vector<std::string>{"Not restore d/d_lost.sql line 5: Table 'd.missing' doesn't exist"});
  // A view that failed in an early round and went in later must not leave a failure behind, so the
  // count is 1 and not one per attempt.
  EXPECT_EQ(reporter.FailureCount(), 1);
  std::vector<std::string> finished = observer.finished;
  std::sort(finished.begin(), finished.end());
  EXPECT_EQ(finished, (std::vector<std::string>{"d/a_top.sql", "d/b_mid.sql", "d/c_base.sql", "d/d_lost.sql failed",
                                                "d/t.sql"}));
}

namespace {

// A target where the table does not exist until a script's CREATE TABLE ran
// on this connection.
class NoTableBeforeItsCreate : public Borrowed {
 public:
  using Borrowed::Borrowed;
  std::unique_ptr<QueryResult> Query(const std::string& query, bool streamed) override {
    // Until this connection has run a CREATE TABLE, the look at the target gets no result and
    // error 1146, as from a server without the table.
    missing_ = query.rfind("SHOW CREATE TABLE ", 0) == 0 && !created_;
    return missing_ ? nullptr : Borrowed::Query(query, streamed);
  }
  bool Execute(const std::string& statement) override {
    missing_ = false;
    // Once set it stays set, so later looks at the target are answered by the fake, which shows a
    // table with a primary key.
    created_ = created_ || statement.rfind("CREATE TABLE IF NOT EXISTS", 0) == 0;
    return Borrowed::Execute(statement);
  }
  unsigned LastErrorNumber() const override { return missing_ ? 1146 : Borrowed::LastErrorNumber(); }

 private:
  bool created_ = false;
  bool missing_ = false;
};

}  // namespace

TEST_F(TableLoaderTest, ATableWithKeysThatItsScriptCreatedIsSpreadToo) {
  // The server's own statement declares the key, and its rows came from a
  // table with that key; a table that was there already may hold other keys.
  std::string script = FullHead() + "CREATE TABLE IF NOT EXISTS `big` (`v` int(11) NOT NULL, PRIMARY KEY (`v`)) "
                                    "ENGINE=InnoDB;\n";
  for (int i = 1; i <= 300; ++i) script += "INSERT IGNORE `big` VALUES ('" + std::to_string(i) + "');\n";
  Write({{"d/big.sql", script}});
  for (const bool existing : {false, true}) {
    fakes.clear();
    // The fakes show a primary key in both rounds. What differs is whether the table was already
    // there when the loader first looked.
    Fakes(3, "YES", "1");
    std::vector<std::unique_ptr<DbConnection>> connections;
    for (auto& fake : fakes) {
      fake->insertDelay = std::chrono::microseconds(500);
      if (existing) {
        connections.push_back(std::make_unique<Borrowed>(*fake));
      } else {
        // This kind of connection answers the first look with "no such table", from which the
        // loader can tell that the script's own CREATE made the table.
        connections.push_back(std::make_unique<NoTableBeforeItsCreate>(*fake));
      }
    }
    LoadSettings settings;
    settings.batchBudget = 10;
    LoadTotals totals;
    Captured([&] { totals = LoadScripts(catalog, std::move(connections), reconnect, settings, reporter, observer); });
    EXPECT_EQ(totals.rows, 300u);
    size_t sending = 0;
    for (auto& fake : fakes) {
      const std::vector<std::string> sent = RowStatements(*fake);
      // Counts a connection that sent anything besides COMMIT, that is, one that took at least one
      // batch.
      sending += std::any_of(sent.begin(), sent.end(), [](const std::string& s) { return s != "COMMIT"; });
    }
    if (!existing) {
      EXPECT_GE(sending, 2u);
    } else {
      // The table that was there before may hold other keys, so its rows stay on one connection
      // and go in script order, where the first of two rows with one key wins.
      EXPECT_EQ(sending, 1u);
    }
  }
}
