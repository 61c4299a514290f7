#include "restore/table_loader.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "restore/batcher.h"
#include "restore/restore_plan.h"
#include "restore/script_reader.h"
#include "restore/script_steps.h"
#include "text/sql_text.h"

bool PrepareRestoreSession(DbConnection& connection, std::string* reason) {
  // unique_checks stays on: with it off, INSERT IGNORE would keep rows with
  // duplicate keys that the stock client's restore drops.
  for (const char* statement : {kScriptSessionSettings, "SET autocommit=0"}) {
    if (!connection.Execute(statement)) {
      *reason = connection.LastError();
      return false;
    }
  }
  return true;
}

namespace {

using Clock = std::chrono::steady_clock;

// How many connections send the batches of a table without a key at once.
constexpr size_t kKeylessWorkers = 4;

// The warning of a row that INSERT IGNORE left out for its key.
const char kDuplicateKey[] = "1062";

// The server gave up waiting for a lock (a table's, or an InnoDB row's).
constexpr unsigned kLockWaitTimeout = 1205;
// How long a worker's session waits for a table lock (metadata or LOCK
// TABLES) before the server gives up, so that the wait can be told and
// waited again.
constexpr unsigned kLockWaitStep = 3;

// How a worker's session waits for locks.
struct LockWaits {
  // The server's own lock_wait_timeout, which the session's waits add up
  // to, kLockWaitStep seconds at a time; 0: the session waits as the server
  // has it, and a timeout is a failure.
  double tableBudget = 0;
  double rowTimeout = 0;  // innodb_lock_wait_timeout, left as it is
};

// Makes the session wait for table locks kLockWaitStep seconds at a time,
// when the server's own timeouts allow telling a table-lock timeout from an
// InnoDB row-lock one: both are error 1205, but InnoDB gives up on a row
// only after its own timeout, which must be clearly longer.
LockWaits ShortenTableLockWaits(DbConnection& connection) {
  double table = 0;
  double row = 0;
  {
    auto result = connection.Query("SELECT @@SESSION.lock_wait_timeout, @@SESSION.innodb_lock_wait_timeout", false);
    ResultRow values;
    if (!result || !result->Next(&values) || values.count != 2 || !values.fields[0] || !values.fields[1]) return {};
    table = std::strtod(std::string(values.fields[0], values.lengths[0]).c_str(), nullptr);
    row = std::strtod(std::string(values.fields[1], values.lengths[1]).c_str(), nullptr);
  }
  if (table <= kLockWaitStep || row < 2 * kLockWaitStep) return {};
  if (!connection.Execute("SET SESSION lock_wait_timeout=" + std::to_string(kLockWaitStep))) return {};
  return {table, row};
}

// The server's statement for a table of the current database: one SHOW
// CREATE TABLE, which asks the table itself, never a join over
// information_schema (per table, those cost a server with many tables
// dearly). Null when the server refuses.
std::unique_ptr<QueryResult> ShowCreateTable(DbConnection& connection, const std::string& table) {
  return connection.Query("SHOW CREATE TABLE " + QuoteIdentifier(table), false);
}

// Whether the session's transaction is still open; true when the server
// does not say.
bool InTransaction(DbConnection& connection) {
  auto result = connection.Query("SELECT @@in_transaction", false);
  ResultRow row;
  return !result || !result->Next(&row) || row.count != 1 || !row.fields[0] ||
         std::string(row.fields[0], row.lengths[0]) != "0";
}

// Counts the bytes of a script as the reader takes them.
class ObservedSource : public ScriptSource {
 public:
  ObservedSource(std::unique_ptr<ScriptSource> source, LoadObserver& observer)
      : source_(std::move(source)), observer_(observer) {}
  bool Read(char* buffer, size_t size, size_t* got, std::string* reason) override {
    const bool ok = source_->Read(buffer, size, got, reason);
    if (*got) observer_.BytesRead(*got);
    return ok;
  }

 private:
  std::unique_ptr<ScriptSource> source_;
  LoadObserver& observer_;
};

// What the holder of a job's turn reads with and has learnt from the
// script; the plan hands the turn to one worker at a time.
struct ScriptRead {
  const ScriptEntry* script = nullptr;
  Clock::time_point start = Clock::now();
  double seconds = 0;  // how long its run took, once it ended
  bool ended = false;  // the reader reached the end or a line it cannot read
  // The line it cannot read, told to the plan once the rows before it are out.
  uint64_t failureLine = 0;
  std::string failure;
  std::unique_ptr<ObservedSource> source;
  std::unique_ptr<ScriptReader> reader;
  std::unique_ptr<ScriptSteps> steps;
  bool rowByRow = false;    // the target cannot roll a failed statement back
  bool createdHere = false; // its CREATE TABLE made the table: no table of that name was there
  std::string sessionSet;   // the SET NAMES statement the script ran, if any
  std::string database;     // what its USE selected
  bool checkRefused = false;  // the check before sending refused it and has said why
  std::atomic<bool> lockWaitTold{false};  // "waiting for a lock on" it was said
};

struct Worker {
  std::unique_ptr<DbConnection> connection;
  std::unique_ptr<InsertBatcher> batcher;
  std::string appliedSet;       // the SET NAMES statement its session last ran
  std::string appliedDatabase;  // the database its session last selected
  // A script's SET may have changed what the restore session settings do
  // not set again (sql_mode, time_zone), and failed before setting it back.
  bool sessionChanged = false;
  std::string rowStatement;
  bool lost = false;
  LockWaits lockWaits;
};

// "N rows not inserted (existing keys), M values changed (first: line L:
// warning)", either part alone when the other is 0.
std::string InexactText(const BatchResult& counts) {
  std::string text;
  if (counts.notInserted > 0) text = std::to_string(counts.notInserted) + " rows not inserted (existing keys)";
  if (counts.changed > 0) {
    text += (text.empty() ? "" : ", ") + std::to_string(counts.changed) + " values changed (first: line " +
            std::to_string(counts.changeLine) + ": " + counts.change + ")";
  }
  return text;
}

// Whether a SET changes the session beyond user variables.
bool SetsSession(const Statement& statement) {
  for (const SetVariable& variable : statement.variables) {
    if (variable.scope != SetVariable::Scope::kUser) return true;
  }
  return false;
}

class Loader {
 public:
  Loader(const ScriptCatalog& catalog, size_t workers, ConnectionFactory& reconnect, const LoadSettings& settings,
         RunReporter& reporter, LoadObserver& observer)
      : plan_(catalog.scripts(), workers), reconnect_(reconnect), settings_(settings), reporter_(reporter),
        observer_(observer), catalog_(catalog) {}

  LoadTotals Run(std::vector<std::unique_ptr<DbConnection>> connections);

 private:
  void RunWorker(Worker& worker, size_t index);
  // Holds the turn of job: reads and sends until it hands the turn back.
  void Work(Worker& worker, size_t job, bool start);
  bool Start(Worker& worker, size_t job, ScriptRead& read);
  bool ResetSession(Worker& worker, size_t job);
  // Runs send (a statement on the worker's connection) until it gets its
  // locks: a table lock the server gave up waiting for left the statement
  // unapplied, so it is sent again, the wait told once per table, until it
  // has waited as long as the server's own timeout. False when send failed.
  template <typename Send>
  bool WaitingForLocks(Worker& worker, ScriptRead& read, Send send);
  // The target's SHOW CREATE TABLE, waiting for its locks; null when the
  // server refused (the connection's LastErrorNumber says why).
  std::unique_ptr<QueryResult> ShowTarget(Worker& worker, ScriptRead& read, const std::string& table);
  void LookAtTarget(Worker& worker, size_t job, ScriptRead& read, const std::string& table);
  bool RunStatement(Worker& worker, size_t job, ScriptRead& read, Statement& statement);
  bool SyncSession(Worker& worker, size_t job, const ScriptRead& read, uint64_t line);
  // Reads the next batch into the worker's batcher, running the statements
  // before it; false when the job stops (failed, or nothing left to send).
  bool ReadBatch(Worker& worker, size_t job, ScriptRead& read);
  BatchResult SendBatch(Worker& worker, size_t job, ScriptRead& read);
  // Adds to *result what the statement just run did with rows [first,
  // first + count) of the worker's batch (before its COMMIT, while the
  // server still holds its warnings).
  void Count(Worker& worker, size_t first, size_t count, BatchResult* result);
  // Waits until none of job's batches is in flight; false when it failed.
  bool WaitQuiet(size_t job);
  void Fail(Worker& worker, size_t job, uint64_t line, const std::string& text, bool refused = false);
  void AddRows(uint64_t rows);
  // Tells the plan under the lock, then reports what ended outside it.
  template <typename Change>
  void Tell(Change change);
  void Report(const RestorePlan::Ended& ended);
  void ReportFailed(const ScriptEntry& script, const std::string& failureText);

  RestorePlan plan_;
  ConnectionFactory& reconnect_;
  const LoadSettings& settings_;
  RunReporter& reporter_;
  LoadObserver& observer_;
  const ScriptCatalog& catalog_;

  std::mutex mutex_;
  // The plan changed: a job started, spread, ran its CREATE TABLE, ended,
  // or a batch or turn came back.
  std::condition_variable changed_;
  std::vector<std::unique_ptr<ScriptRead>> reads_;  // by job; the vector under mutex_
  // Which engines can roll back, read once before the workers start.
  std::map<std::string, bool> transactionalEngines_;
  std::string lastConnectError_;
};

template <typename Change>
void Loader::Tell(Change change) {
  std::vector<RestorePlan::Ended> ended;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    change();
    ended = plan_.TakeEnded();
  }
  changed_.notify_all();
  for (const RestorePlan::Ended& one : ended) Report(one);
}

template <typename Send>
bool Loader::WaitingForLocks(Worker& worker, ScriptRead& read, Send send) {
  double waited = 0;
  for (;;) {
    const Clock::time_point start = Clock::now();
    if (send()) return true;
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    // Only a table lock gives up this soon, before the statement did
    // anything; an InnoDB row wait that gave up fails as it always did.
    const LockWaits& waits = worker.lockWaits;
    if (worker.connection->LastErrorNumber() != kLockWaitTimeout || waits.tableBudget == 0 || took >= waits.rowTimeout) {
      return false;
    }
    waited += kLockWaitStep;
    if (waited >= waits.tableBudget) return false;
    if (!read.lockWaitTold.exchange(true)) {
      const std::string& database = !settings_.intoDatabase.empty() ? settings_.intoDatabase
                                    : read.database.empty()          ? read.script->database
                                                                     : read.database;
      const std::string text = "waiting for a lock on " + database + "." + read.script->table;
      reporter_.Console(text);
      reporter_.ProcessLog(text);
    }
  }
}

std::unique_ptr<QueryResult> Loader::ShowTarget(Worker& worker, ScriptRead& read, const std::string& table) {
  std::unique_ptr<QueryResult> shown;
  WaitingForLocks(worker, read, [&] { return (shown = ShowCreateTable(*worker.connection, table)) != nullptr; });
  return shown;
}

void Loader::ReportFailed(const ScriptEntry& script, const std::string& failureText) {
  observer_.Failed(script.name + " " + failureText);
}

void Loader::Report(const RestorePlan::Ended& ended) {
  ScriptRead* read;
  const ScriptEntry* script;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    read = reads_[ended.job].get();
    script = &plan_.script(ended.job);
  }
  // Nobody reads or sends for this job any more.
  read->steps.reset();
  read->reader.reset();
  read->source.reset();
  TableOutcome outcome;
  outcome.script = script;
  outcome.rows = ended.rows;
  outcome.seconds = std::chrono::duration<double>(Clock::now() - read->start).count();
  outcome.failed = ended.failed;
  if (ended.deferred) {
    read->seconds = outcome.seconds;
    reporter_.ProcessLog("Restore " + script->name + ": " + ended.failureText + "; tried again after the others");
    return;
  }
  outcome.failed = ended.failed || ended.inexact;
  if (ended.failed && !read->checkRefused) ReportFailed(*script, ended.failureText);
  if (ended.inexact) observer_.Failed("exactly " + script->name + ": " + InexactText(ended.counts));
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.2f", outcome.seconds);
  reporter_.ProcessLog("Restore " + script->name + ": " + std::to_string(outcome.rows) + " rows, " + seconds + " s" +
                       (outcome.failed ? ", failed" : ""));
  observer_.TableFinished(outcome);
}

LoadTotals Loader::Run(std::vector<std::unique_ptr<DbConnection>> connections) {
  if (auto engines = connections[0]->Query("SELECT ENGINE, TRANSACTIONS FROM information_schema.ENGINES", false)) {
    ResultRow row;
    while (engines->Next(&row)) {
      if (row.count != 2 || !row.fields[0] || !row.fields[1]) continue;
      transactionalEngines_[std::string(row.fields[0], row.lengths[0])] =
          std::string(row.fields[1], row.lengths[1]) == "YES";
    }
  }
  std::vector<Worker> workers(connections.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < connections.size(); ++i) {
    workers[i].connection = std::move(connections[i]);
    workers[i].batcher = std::make_unique<InsertBatcher>(settings_.batchBudget);
  }
  for (size_t i = 0; i < workers.size(); ++i) threads.emplace_back([this, &workers, i] { RunWorker(workers[i], i); });
  for (std::thread& thread : threads) thread.join();

  const RestorePlan::Totals& planned = plan_.totals();
  LoadTotals totals;
  totals.tables = planned.tables;
  totals.failed = planned.failed;
  totals.rows = planned.rows;
  // What no round could restore fails now, with its last reason.
  for (const RestorePlan::Ended& failed : plan_.Unrestored()) {
    ReportFailed(plan_.script(failed.job), failed.failureText);
    ++totals.failed;
    TableOutcome outcome;
    outcome.script = &plan_.script(failed.job);
    outcome.seconds = reads_[failed.job]->seconds;
    outcome.failed = true;
    observer_.TableFinished(outcome);
  }
  // A spread table between two batches when the last connection was lost.
  for (size_t job : plan_.Unfinished()) {
    const uint64_t line = reads_[job]->reader ? reads_[job]->reader->line() : 1;
    ReportFailed(plan_.script(job), "line " + std::to_string(line) + ": no connection left (" + lastConnectError_ + ")");
    ++totals.failed;
  }
  const std::vector<const ScriptEntry*> notStarted = plan_.NotStarted();
  if (!notStarted.empty()) {
    std::string names;
    for (const ScriptEntry* script : notStarted) names += (names.empty() ? "" : ", ") + script->name;
    observer_.Failed("no connection left (" + lastConnectError_ + "), not started: " + names);
    totals.failed += notStarted.size();
  }
  return totals;
}

void Loader::RunWorker(Worker& worker, size_t index) {
  std::string reason;
  if (!PrepareRestoreSession(*worker.connection, &reason)) {
    std::lock_guard<std::mutex> lock(mutex_);
    lastConnectError_ = reason;
    return;
  }
  worker.appliedSet = kScriptSessionSettings;
  worker.lockWaits = ShortenTableLockWaits(*worker.connection);
  for (;;) {
    RestorePlan::Turn turn;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      while ((turn = plan_.Next(index)).kind == RestorePlan::Turn::Kind::kWait) changed_.wait(lock);
      if (turn.kind == RestorePlan::Turn::Kind::kStart) {
        if (reads_.size() <= turn.job) reads_.resize(turn.job + 1);
        reads_[turn.job] = std::make_unique<ScriptRead>();
        reads_[turn.job]->script = &plan_.script(turn.job);
      }
    }
    if (turn.kind == RestorePlan::Turn::Kind::kDone) return;
    Work(worker, turn.job, turn.kind == RestorePlan::Turn::Kind::kStart);
    if (!worker.lost) continue;
    worker.connection.reset();
    worker.connection = reconnect_.Open(&reason);
    if (worker.connection && !PrepareRestoreSession(*worker.connection, &reason)) worker.connection.reset();
    if (!worker.connection) {
      std::lock_guard<std::mutex> lock(mutex_);
      lastConnectError_ = reason;
      return;
    }
    worker.lost = false;
    worker.appliedSet = kScriptSessionSettings;
    worker.lockWaits = ShortenTableLockWaits(*worker.connection);
    worker.appliedDatabase.clear();
    worker.sessionChanged = false;
  }
}

void Loader::Fail(Worker& worker, size_t job, uint64_t line, const std::string& text, bool refused) {
  if (IsConnectionLost(worker.connection->LastErrorNumber())) worker.lost = true;
  std::lock_guard<std::mutex> lock(mutex_);
  plan_.Failed(job, line, text, refused && !worker.lost);
}

void Loader::AddRows(uint64_t rows) {
  if (rows > 0) observer_.RowsLoaded(rows);
}

bool Loader::Start(Worker& worker, size_t job, ScriptRead& read) {
  if (settings_.clearToSend && !settings_.clearToSend(*read.script)) {
    std::lock_guard<std::mutex> lock(mutex_);
    read.checkRefused = true;
    plan_.Failed(job, 0, "", false);
    return false;
  }
  std::string reason;
  std::unique_ptr<ScriptSource> source = catalog_.OpenScript(*read.script, &reason);
  if (!source) {
    std::lock_guard<std::mutex> lock(mutex_);
    plan_.Failed(job, 0, "line 1: " + reason, false);
    return false;
  }
  read.source = std::make_unique<ObservedSource>(std::move(source), observer_);
  read.reader = std::make_unique<ScriptReader>(*read.source, settings_.statementLimits);
  read.steps = std::make_unique<ScriptSteps>(*read.reader);
  // Each script starts from the restore session, whatever the one before
  // it set (a first line of its own adds to the server's sql_mode).
  if (worker.appliedSet != kScriptSessionSettings) worker.sessionChanged = true;
  return ResetSession(worker, job);
}

bool Loader::ResetSession(Worker& worker, size_t job) {
  if (!worker.sessionChanged) return true;
  DbConnection& connection = *worker.connection;
  if (!connection.Execute("SET SESSION sql_mode=DEFAULT, time_zone=DEFAULT") ||
      !connection.Execute(kScriptSessionSettings)) {
    Fail(worker, job, 1, "line 1: " + connection.LastError());
    return false;
  }
  worker.appliedSet = kScriptSessionSettings;
  worker.sessionChanged = false;
  return true;
}

void Loader::LookAtTarget(Worker& worker, size_t job, ScriptRead& read, const std::string& table) {
  bool transactional = false;
  bool uniqueKey = true;
  if (auto result = ShowTarget(worker, read, table)) {
    ResultRow row;
    if (result->Next(&row) && row.count >= 2 && row.fields[1]) {
      const ShownTable shown = ReadShownTable(std::string(row.fields[1], row.lengths[1]));
      const auto engine = transactionalEngines_.find(shown.engine);
      if (shown.known && engine != transactionalEngines_.end()) {
        transactional = engine->second;
        uniqueKey = shown.uniqueKey;
      }
    }
  }
  // Anything unknown (a view, no answer) takes the safe way: in order, and
  // row by row where a failed statement may have left part of its rows.
  read.rowByRow = !transactional;
  // A table the script itself created has the keys its statement declares,
  // and its rows were read from a table with those keys: no two share a
  // unique key, so no order among them decides which one stays.
  if (!transactional || (uniqueKey && !read.createdHere)) return;
  // Without a primary or unique key InnoDB clusters the rows on a hidden
  // row id, the next one for every insert: all connections append at the
  // one end of that index. At eight, four of them were faster than all
  // eight and cost the server a quarter less CPU; a keyed table was not.
  Tell([&] { uniqueKey ? plan_.Spread(job) : plan_.Spread(job, kKeylessWorkers); });
}

bool Loader::RunStatement(Worker& worker, size_t job, ScriptRead& read, Statement& statement) {
  if (!settings_.intoDatabase.empty()) RewriteDatabaseName(&statement, settings_.intoDatabase);
  DbConnection& connection = *worker.connection;
  if (statement.kind == Statement::Kind::kOther && SetsSession(statement)) worker.sessionChanged = true;
  // Only a statement that declares a unique key can make a table whose
  // rows must otherwise go in script order. Whether a table (or view) of its
  // name is there: yes when the server cannot tell, the cautious answer.
  constexpr unsigned kNoSuchTable = 1146;
  const bool existed = statement.kind == Statement::Kind::kCreateTable &&
                       (!statement.uniqueKey || ShowTarget(worker, read, statement.name) ||
                        connection.LastErrorNumber() != kNoSuchTable);
  // Outside the batches the stock client's autocommit holds: every
  // statement is committed as it runs. A COMMIT that gave up waiting for a
  // lock had something to commit (a SETVAL), which the server rolled back:
  // the statement goes again.
  if (!WaitingForLocks(worker, read, [&] {
        return connection.Execute(statement.text) &&
               (statement.kind != Statement::Kind::kOther || connection.Execute("COMMIT"));
      })) {
    Fail(worker, job, statement.line, "line " + std::to_string(statement.line) + ": " + connection.LastError(), true);
    return false;
  }
  if (statement.kind == Statement::Kind::kSetNames) {
    read.sessionSet = statement.text;
    worker.appliedSet = statement.text;
  } else if (statement.kind == Statement::Kind::kUse) {
    read.database = statement.name;
    worker.appliedDatabase = statement.name;
  } else if (statement.kind == Statement::Kind::kCreateTable) {
    read.createdHere = !existed;
    Tell([&] { plan_.StructureDone(job); });
  }
  return true;
}

bool Loader::SyncSession(Worker& worker, size_t job, const ScriptRead& read, uint64_t line) {
  const std::string& set = read.sessionSet.empty() ? std::string(kScriptSessionSettings) : read.sessionSet;
  DbConnection& connection = *worker.connection;
  if (worker.appliedSet != set) {
    if (!connection.Execute(set)) {
      Fail(worker, job, line, "line " + std::to_string(line) + ": " + connection.LastError());
      return false;
    }
    worker.appliedSet = set;
  }
  if (!read.database.empty() && worker.appliedDatabase != read.database) {
    if (!connection.Execute("USE " + QuoteIdentifier(read.database))) {
      Fail(worker, job, line, "line " + std::to_string(line) + ": " + connection.LastError());
      return false;
    }
    worker.appliedDatabase = read.database;
  }
  return true;
}

bool Loader::WaitQuiet(size_t job) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return plan_.Quiet(job); });
  return !plan_.failed(job);
}

void Loader::Count(Worker& worker, size_t first, size_t count, BatchResult* result) {
  DbConnection& connection = *worker.connection;
  const DbConnection::Effect effect = connection.LastEffect();
  const uint64_t inserted = std::min<uint64_t>(effect.affectedRows, count);
  // INSERT IGNORE leaves out a row whose key is there, with a warning; a
  // warning beyond those is a value the server changed to fit.
  const uint64_t leftOut = count - inserted;
  result->inserted += inserted;
  result->notInserted += leftOut;
  if (effect.warnings <= leftOut) return;
  result->changed += effect.warnings - leftOut;
  if (result->changeLine != kNoLine) return;
  const InsertBatcher& batch = *worker.batcher;
  result->changeLine = batch.RowLine(first);
  auto warnings = connection.Query("SHOW WARNINGS", false);
  ResultRow row;
  while (warnings && warnings->Next(&row)) {
    if (row.count < 3 || !row.fields[1] || !row.fields[2]) continue;
    if (std::string(row.fields[1], row.lengths[1]) == kDuplicateKey) continue;
    result->change.assign(row.fields[2], row.lengths[2]);
    // "... at row N": the row of the statement, from 1.
    const size_t at = result->change.rfind(" at row ");
    if (at != std::string::npos) {
      const uint64_t n = std::strtoull(result->change.c_str() + at + 8, nullptr, 10);
      if (n >= 1 && n <= count) result->changeLine = batch.RowLine(first + n - 1);
    }
    return;
  }
}

BatchResult Loader::SendBatch(Worker& worker, size_t job, ScriptRead& read) {
  InsertBatcher& batch = *worker.batcher;
  DbConnection& connection = *worker.connection;
  BatchResult result;
  // A COMMIT that gave up waiting for a lock (a backup's, say) has rolled
  // the batch back, so the batch goes again whole, as one that never got
  // its table's lock.
  const bool sent = WaitingForLocks(worker, read, [&] {
    result = BatchResult();
    if (!connection.Execute(batch.text())) return false;
    Count(worker, 0, batch.rowCount(), &result);
    return connection.Execute("COMMIT");
  });
  if (sent) return result;
  result = BatchResult();
  if (IsConnectionLost(connection.LastErrorNumber())) {
    Fail(worker, job, batch.RowLine(0), "line " + std::to_string(batch.RowLine(0)) + ": " + connection.LastError());
    return result;
  }
  // One row after the other finds the failing line and keeps the rows
  // before it.
  connection.Execute("ROLLBACK");
  for (size_t i = 0; i < batch.rowCount(); ++i) {
    batch.RowStatement(i, &worker.rowStatement);
    if (!WaitingForLocks(worker, read, [&] { return connection.Execute(worker.rowStatement); })) {
      const uint64_t line = batch.RowLine(i);
      Fail(worker, job, line, "line " + std::to_string(line) + ": " + connection.LastError());
      // A deadlock (or a row-lock timeout, where the server is set to roll
      // back for it) ended the whole transaction: the rows before are not in.
      if (i > 0 && !worker.lost && !InTransaction(connection)) result = BatchResult();
      break;
    }
    Count(worker, i, 1, &result);
  }
  if (!worker.lost && !connection.Execute("COMMIT")) {
    Fail(worker, job, batch.RowLine(0), "line " + std::to_string(batch.RowLine(0)) + ": " + connection.LastError());
    result = BatchResult();
  }
  return worker.lost ? BatchResult() : result;
}

bool Loader::ReadBatch(Worker& worker, size_t job, ScriptRead& read) {
  if (read.ended) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (plan_.failed(job)) return false;
  }
  InsertBatcher& batch = *worker.batcher;
  for (;;) {
    std::string reason;
    switch (read.steps->Next(&batch, read.rowByRow, &reason)) {
      case ScriptSteps::Step::kBatch:
        return true;
      case ScriptSteps::Step::kFirstInsert:
        LookAtTarget(worker, job, read, read.steps->statement().name);
        break;
      case ScriptSteps::Step::kStatement:
        // Any other statement runs alone and in script order: after the
        // rows read before it, and after the batches other connections send.
        if (!WaitQuiet(job) || !SyncSession(worker, job, read, read.steps->statement().line) ||
            !RunStatement(worker, job, read, read.steps->statement())) {
          return false;
        }
        break;
      case ScriptSteps::Step::kFailed:
        // The rows read before a line that cannot be read are still sent,
        // as the stock client would have run them.
        read.failureLine = read.steps->line();
        read.failure = reason;
        [[fallthrough]];
      case ScriptSteps::Step::kEnd:
        read.ended = true;
        Tell([&] { plan_.ReadEnded(job); });
        return !batch.empty();
    }
  }
}

void Loader::Work(Worker& worker, size_t job, bool start) {
  ScriptRead* read;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    read = reads_[job].get();
  }
  if (start ? !Start(worker, job, *read) : !ResetSession(worker, job)) {
    Tell([&] {
      if (start) plan_.ReadEnded(job);
      plan_.HandBack(job);
    });
    return;
  }
  InsertBatcher& batch = *worker.batcher;
  for (;;) {
    RestorePlan::Batch out = RestorePlan::Batch::kDrop;
    if (ReadBatch(worker, job, *read) && SyncSession(worker, job, *read, batch.RowLine(0))) {
      Tell([&] { out = plan_.BatchOut(job); });
    }
    // Told while this batch is out, so the job cannot end before it knows.
    if (!read->failure.empty()) {
      Fail(worker, job, read->failureLine, read->failure);
      read->failure.clear();
    }
    if (out != RestorePlan::Batch::kDrop) {
      const BatchResult result = SendBatch(worker, job, *read);
      AddRows(result.inserted);
      Tell([&] { plan_.BatchSent(job, result); });
    }
    if (out == RestorePlan::Batch::kSendHoldingTurn && !worker.lost) continue;
    if (out != RestorePlan::Batch::kSendTurnGiven) Tell([&] { plan_.HandBack(job); });
    return;
  }
}

}  // namespace

LoadTotals LoadScripts(const ScriptCatalog& catalog, std::vector<std::unique_ptr<DbConnection>> connections,
                       ConnectionFactory& reconnect, const LoadSettings& settings, RunReporter& reporter,
                       LoadObserver& observer) {
  Loader loader(catalog, connections.size(), reconnect, settings, reporter, observer);
  return loader.Run(std::move(connections));
}
