#include "restore/table_loader.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>
#include <thread>

#include "restore/batcher.h"
#include "restore/script_reader.h"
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

constexpr uint64_t kNoLine = std::numeric_limits<uint64_t>::max();

// Whether the current database has a table (or view) of this name; true
// when the server cannot tell, which is the cautious answer.
bool TableExists(DbConnection& connection, const std::string& table) {
  const std::string query =
      "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = " +
      QuoteStringLiteral(table);
  std::unique_ptr<QueryResult> result = connection.Query(query, false);
  ResultRow row;
  if (!result || !result->Next(&row) || row.count < 1 || !row.fields[0]) return true;
  return std::string(row.fields[0], row.lengths[0]) != "0";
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

// One table while it is restored. The reading fields belong to whoever
// holds readMutex; the counters belong to the loader's mutex.
struct TableJob {
  TableJob(const ScriptEntry& entry, bool again) : script(entry), retried(again) {}

  const ScriptEntry& script;
  const bool retried;  // run again after an earlier run failed
  Clock::time_point start = Clock::now();

  std::mutex readMutex;
  std::unique_ptr<ObservedSource> source;
  std::unique_ptr<ScriptReader> reader;
  Statement held;        // read, not yet placed in a batch or run
  bool holding = false;
  bool shapeKnown = false;  // the first insert was seen and the target looked at
  bool rowByRow = false;    // the target cannot roll a failed statement back
  bool createdHere = false; // its CREATE TABLE made the table: no table of that name was there
  std::string sessionSet;   // the SET NAMES statement the script ran, if any
  std::string database;     // what its USE selected
  std::atomic<bool> readEnded{false};
  std::atomic<bool> failed{false};

  // Under the loader's mutex.
  bool structureDone = false;  // its CREATE TABLE has run
  bool finished = false;       // every worker has left it
  bool joinable = false;
  int workers = 0;
  int inFlight = 0;
  uint64_t rows = 0;
  uint64_t failureLine = kNoLine;
  std::string failureText;  // "line N: reason"
  bool refused = false;     // the server refused one of its statements, the connection still there
  bool checkRefused = false;  // the check before sending refused it and has said why
};

// A script without a table that the server refused, to run again once
// every other script is done.
struct Deferred {
  const ScriptEntry* script;
  std::string failureText;
  double seconds;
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
};

class Loader {
 public:
  Loader(const ScriptCatalog& catalog, ConnectionFactory& reconnect, const LoadSettings& settings,
         RunReporter& reporter, LoadObserver& observer)
      : catalog_(catalog), reconnect_(reconnect), settings_(settings), reporter_(reporter), observer_(observer) {}

  LoadTotals Run(std::vector<std::unique_ptr<DbConnection>> connections);

 private:
  void RunWorker(Worker& worker);
  TableJob* NextJob();
  // A job for script, under mutex_.
  TableJob* StartJob(const ScriptEntry& script, bool retried);
  // The failure of a script, once: its console message and error-log line.
  void ReportFailed(const ScriptEntry& script, const std::string& failureText);
  bool MayStart(const ScriptEntry& script) const;
  void Leave(TableJob& job);
  void Work(Worker& worker, TableJob& job);
  bool Start(Worker& worker, TableJob& job);
  bool ResetSession(Worker& worker, TableJob& job);
  void LookAtTarget(Worker& worker, TableJob& job, const std::string& table);
  bool RunStatement(Worker& worker, TableJob& job, Statement& statement);
  bool SyncSession(Worker& worker, TableJob& job, uint64_t line);
  void SendBatch(Worker& worker, TableJob& job);
  void WaitForBatches(TableJob& job);
  void Fail(Worker& worker, TableJob& job, uint64_t line, const std::string& text);
  void AddRows(TableJob& job, uint64_t rows);

  const ScriptCatalog& catalog_;
  ConnectionFactory& reconnect_;
  const LoadSettings& settings_;
  RunReporter& reporter_;
  LoadObserver& observer_;

  std::mutex mutex_;
  // A table became joinable, ran its CREATE TABLE, ended, or its batches landed.
  std::condition_variable changed_;
  size_t next_ = 0;                  // the first script not started
  // A view whose views or tables come later (a directory's scripts are in
  // name order; a view may read another database's) fails the first time;
  // its script runs again, one at a time, while a round of them brings
  // one more to success. Their scripts replace what they create.
  std::vector<Deferred> deferred_;  // failed in the round before
  std::vector<Deferred> round_;     // being run again
  size_t roundNext_ = 0;
  bool roundsLeft_ = true;  // the first round, or the last one restored a script
  std::vector<std::unique_ptr<TableJob>> jobs_;
  size_t active_ = 0;  // jobs started and not finished
  LoadTotals totals_;
  std::string lastConnectError_;
};

LoadTotals Loader::Run(std::vector<std::unique_ptr<DbConnection>> connections) {
  std::vector<Worker> workers(connections.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < connections.size(); ++i) {
    workers[i].connection = std::move(connections[i]);
    workers[i].batcher = std::make_unique<InsertBatcher>(settings_.batchBudget);
  }
  for (Worker& worker : workers) threads.emplace_back([this, &worker] { RunWorker(worker); });
  for (std::thread& thread : threads) thread.join();

  // What no round could restore fails now, with its last reason.
  for (const Deferred& failed : deferred_) {
    ReportFailed(*failed.script, failed.failureText);
    ++totals_.failed;
    TableOutcome outcome;
    outcome.script = failed.script;
    outcome.seconds = failed.seconds;
    outcome.failed = true;
    observer_.TableFinished(outcome);
  }
  const std::vector<ScriptEntry>& scripts = catalog_.scripts();
  if (next_ < scripts.size()) {
    std::string names;
    for (size_t i = next_; i < scripts.size(); ++i) names += (names.empty() ? "" : ", ") + scripts[i].name;
    const std::string text = "no connection left (" + lastConnectError_ + "), not started: " + names;
    reporter_.Fail("Not restore " + text, "ERROR RESTORE: " + text);
    totals_.failed += scripts.size() - next_;
  }
  return totals_;
}

void Loader::RunWorker(Worker& worker) {
  std::string reason;
  if (!PrepareRestoreSession(*worker.connection, &reason)) {
    std::lock_guard<std::mutex> lock(mutex_);
    lastConnectError_ = reason;
    return;
  }
  worker.appliedSet = kScriptSessionSettings;
  while (TableJob* job = NextJob()) {
    Work(worker, *job);
    Leave(*job);
    if (!worker.lost) continue;
    worker.connection.reset();
    worker.connection = reconnect_.Open(&reason);
    if (worker.connection && !PrepareRestoreSession(*worker.connection, &reason)) worker.connection.reset();
    if (!worker.connection) {
      std::lock_guard<std::mutex> lock(mutex_);
      lastConnectError_ = reason;
      // The others may be waiting for this worker's table to end.
      changed_.notify_all();
      return;
    }
    worker.lost = false;
    worker.appliedSet = kScriptSessionSettings;
    worker.appliedDatabase.clear();
    worker.sessionChanged = false;
  }
}

bool Loader::MayStart(const ScriptEntry& script) const {
  // A view reads the tables and the views before it; a sequence or routines
  // script waits the same way, which costs little as they are short.
  if (script.createsTable) return true;
  for (const auto& job : jobs_) {
    const bool ready = job->script.createsTable ? job->structureDone || job->failed || job->readEnded : job->finished;
    if (!ready) return false;
  }
  return true;
}

TableJob* Loader::StartJob(const ScriptEntry& script, bool retried) {
  jobs_.push_back(std::make_unique<TableJob>(script, retried));
  ++active_;
  jobs_.back()->workers = 1;
  return jobs_.back().get();
}

void Loader::ReportFailed(const ScriptEntry& script, const std::string& failureText) {
  reporter_.Fail("Not restore " + script.name + " " + failureText, "ERROR RESTORE: " + script.name + " " + failureText);
}

TableJob* Loader::NextJob() {
  std::unique_lock<std::mutex> lock(mutex_);
  const std::vector<ScriptEntry>& scripts = catalog_.scripts();
  for (;;) {
    if (next_ < scripts.size() && MayStart(scripts[next_])) return StartJob(scripts[next_++], false);
    if (next_ == scripts.size() && active_ == 0) {
      if (roundNext_ == round_.size() && !deferred_.empty() && roundsLeft_) {
        round_ = std::move(deferred_);
        deferred_.clear();
        roundNext_ = 0;
        roundsLeft_ = false;
      }
      if (roundNext_ < round_.size()) return StartJob(*round_[roundNext_++].script, true);
    }
    for (const auto& job : jobs_) {
      if (job->joinable && !job->readEnded && !job->failed) {
        ++job->workers;
        return job.get();
      }
    }
    if (active_ == 0) return nullptr;
    changed_.wait(lock);
  }
}

void Loader::Leave(TableJob& job) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (--job.workers > 0) return;
  --active_;
  job.finished = true;
  changed_.notify_all();
  // The last worker out: nobody reads or sends for this table any more.
  job.reader.reset();
  job.source.reset();
  std::string().swap(job.held.text);
  TableOutcome outcome;
  outcome.script = &job.script;
  outcome.rows = job.rows;
  outcome.seconds = std::chrono::duration<double>(Clock::now() - job.start).count();
  outcome.failed = job.failed;
  if (job.retried && !job.failed) roundsLeft_ = true;
  if (job.failed && job.refused && !job.script.createsTable) {
    deferred_.push_back({&job.script, job.failureText, outcome.seconds});
    lock.unlock();
    reporter_.ProcessLog("Restore " + job.script.name + ": " + job.failureText + "; tried again after the others");
    return;
  }
  if (outcome.failed) {
    ++totals_.failed;
  } else {
    ++totals_.tables;
  }
  totals_.rows += job.rows;
  const std::string failureText = job.failureText;
  const bool reported = job.checkRefused;
  lock.unlock();

  if (outcome.failed && !reported) ReportFailed(job.script, failureText);
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.2f", outcome.seconds);
  reporter_.ProcessLog("Restore " + job.script.name + ": " + std::to_string(outcome.rows) + " rows, " + seconds +
                       " s" + (outcome.failed ? ", failed" : ""));
  observer_.TableFinished(outcome);
}

void Loader::Fail(Worker& worker, TableJob& job, uint64_t line, const std::string& text) {
  if (IsConnectionLost(worker.connection->LastErrorNumber())) worker.lost = true;
  std::lock_guard<std::mutex> lock(mutex_);
  job.failed = true;
  // Batches fail out of order on several connections; the earliest line is
  // the one before which every row is in.
  if (line < job.failureLine) {
    job.failureLine = line;
    job.failureText = text;
  }
}

void Loader::AddRows(TableJob& job, uint64_t rows) {
  if (rows == 0) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job.rows += rows;
  }
  observer_.RowsLoaded(rows);
}

bool Loader::Start(Worker& worker, TableJob& job) {
  if (settings_.clearToSend && !settings_.clearToSend(job.script)) {
    std::lock_guard<std::mutex> lock(mutex_);
    job.failed = true;
    job.failureLine = 0;
    job.checkRefused = true;
    return false;
  }
  std::string reason;
  std::unique_ptr<ScriptSource> source = catalog_.OpenScript(job.script, &reason);
  if (!source) {
    std::lock_guard<std::mutex> lock(mutex_);
    job.failed = true;
    job.failureLine = 0;
    job.failureText = "line 1: " + reason;
    return false;
  }
  job.source = std::make_unique<ObservedSource>(std::move(source), observer_);
  job.reader = std::make_unique<ScriptReader>(*job.source, settings_.maxStatementBytes);
  // Each script starts from the restore session, whatever the one before
  // it set (a first line of its own adds to the server's sql_mode).
  if (worker.appliedSet != kScriptSessionSettings) worker.sessionChanged = true;
  return ResetSession(worker, job);
}

bool Loader::ResetSession(Worker& worker, TableJob& job) {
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

void Loader::LookAtTarget(Worker& worker, TableJob& job, const std::string& table) {
  job.shapeKnown = true;
  const std::string query =
      "SELECT e.TRANSACTIONS, (SELECT COUNT(*) FROM information_schema.STATISTICS s"
      " WHERE s.TABLE_SCHEMA = t.TABLE_SCHEMA AND s.TABLE_NAME = t.TABLE_NAME AND s.NON_UNIQUE = 0)"
      " FROM information_schema.TABLES t JOIN information_schema.ENGINES e ON e.ENGINE = t.ENGINE"
      " WHERE t.TABLE_SCHEMA = DATABASE() AND t.TABLE_NAME = " +
      QuoteStringLiteral(table);
  bool transactional = false;
  bool uniqueKey = true;
  if (auto result = worker.connection->Query(query, false)) {
    ResultRow row;
    if (result->Next(&row) && row.count == 2 && row.fields[0] && row.fields[1]) {
      transactional = std::string(row.fields[0], row.lengths[0]) == "YES";
      uniqueKey = std::string(row.fields[1], row.lengths[1]) != "0";
    }
  }
  // Anything unknown (a view, no answer) takes the safe way: in order, and
  // row by row where a failed statement may have left part of its rows.
  job.rowByRow = !transactional;
  // A table the script itself created has the keys its statement declares,
  // and its rows were read from a table with those keys: no two share a
  // unique key, so no order among them decides which one stays.
  if (transactional && (!uniqueKey || job.createdHere)) {
    std::lock_guard<std::mutex> lock(mutex_);
    job.joinable = true;
    changed_.notify_all();
  }
}

bool Loader::RunStatement(Worker& worker, TableJob& job, Statement& statement) {
  if (!settings_.intoDatabase.empty()) RewriteDatabaseName(&statement, settings_.intoDatabase);
  DbConnection& connection = *worker.connection;
  if (statement.kind == Statement::Kind::kOther && statement.text.compare(0, 4, "SET ") == 0) {
    worker.sessionChanged = true;
  }
  // Only a statement that declares a unique key can make a table whose
  // rows must otherwise go in script order.
  const bool declaresKey = statement.text.find("PRIMARY KEY") != std::string::npos ||
                           statement.text.find("UNIQUE KEY") != std::string::npos;
  const bool existed = statement.kind == Statement::Kind::kCreateTable &&
                       (!declaresKey || TableExists(connection, statement.name));
  // Outside the batches the stock client's autocommit holds: every
  // statement is committed as it runs.
  if (!connection.Execute(statement.text) ||
      (statement.kind == Statement::Kind::kOther && !connection.Execute("COMMIT"))) {
    Fail(worker, job, statement.line, "line " + std::to_string(statement.line) + ": " + connection.LastError());
    if (!worker.lost) {
      std::lock_guard<std::mutex> lock(mutex_);
      job.refused = true;
    }
    return false;
  }
  if (statement.kind == Statement::Kind::kSetNames) {
    job.sessionSet = statement.text;
    worker.appliedSet = statement.text;
  } else if (statement.kind == Statement::Kind::kUse) {
    job.database = statement.name;
    worker.appliedDatabase = statement.name;
  } else if (statement.kind == Statement::Kind::kCreateTable) {
    job.createdHere = !existed;
    std::lock_guard<std::mutex> lock(mutex_);
    job.structureDone = true;
    changed_.notify_all();
  }
  return true;
}

bool Loader::SyncSession(Worker& worker, TableJob& job, uint64_t line) {
  const std::string& set = job.sessionSet.empty() ? std::string(kScriptSessionSettings) : job.sessionSet;
  DbConnection& connection = *worker.connection;
  if (worker.appliedSet != set) {
    if (!connection.Execute(set)) {
      Fail(worker, job, line, "line " + std::to_string(line) + ": " + connection.LastError());
      return false;
    }
    worker.appliedSet = set;
  }
  if (!job.database.empty() && worker.appliedDatabase != job.database) {
    if (!connection.Execute("USE " + QuoteIdentifier(job.database))) {
      Fail(worker, job, line, "line " + std::to_string(line) + ": " + connection.LastError());
      return false;
    }
    worker.appliedDatabase = job.database;
  }
  return true;
}

void Loader::WaitForBatches(TableJob& job) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return job.inFlight == 0; });
}

void Loader::SendBatch(Worker& worker, TableJob& job) {
  InsertBatcher& batch = *worker.batcher;
  DbConnection& connection = *worker.connection;
  if (connection.Execute(batch.text()) && connection.Execute("COMMIT")) {
    AddRows(job, batch.rowCount());
    return;
  }
  if (IsConnectionLost(connection.LastErrorNumber())) {
    Fail(worker, job, batch.RowLine(0), "line " + std::to_string(batch.RowLine(0)) + ": " + connection.LastError());
    return;
  }
  // One row after the other finds the failing line and keeps the rows
  // before it.
  connection.Execute("ROLLBACK");
  size_t loaded = 0;
  for (; loaded < batch.rowCount(); ++loaded) {
    batch.RowStatement(loaded, &worker.rowStatement);
    if (!connection.Execute(worker.rowStatement)) {
      const uint64_t line = batch.RowLine(loaded);
      Fail(worker, job, line, "line " + std::to_string(line) + ": " + connection.LastError());
      break;
    }
  }
  if (!worker.lost && !connection.Execute("COMMIT")) {
    Fail(worker, job, batch.RowLine(0), "line " + std::to_string(batch.RowLine(0)) + ": " + connection.LastError());
    loaded = 0;
  }
  AddRows(job, worker.lost ? 0 : loaded);
}

void Loader::Work(Worker& worker, TableJob& job) {
  std::unique_lock<std::mutex> read(job.readMutex);
  if (!job.reader && !job.readEnded && !job.failed) {
    if (!Start(worker, job)) {
      job.readEnded = true;
      return;
    }
  } else if (!ResetSession(worker, job)) {
    return;
  }
  InsertBatcher& batch = *worker.batcher;
  for (;;) {
    if (job.failed || job.readEnded) return;
    batch.Clear();
    // The rows read before a line that cannot be read are still sent, as
    // the stock client would have run them.
    bool readFailed = false;
    while (!job.failed) {
      Statement& statement = job.held;
      if (!job.holding) {
        bool atEnd = false;
        std::string reason;
        if (!job.reader->Next(&statement, &atEnd, &reason)) {
          Fail(worker, job, job.reader->line(), reason);
          job.readEnded = true;
          readFailed = true;
          break;
        }
        if (atEnd) {
          job.readEnded = true;
          break;
        }
        job.holding = true;
      }
      if (statement.kind == Statement::Kind::kDelimiter) {
        job.holding = false;  // the client's own command
        continue;
      }
      if (statement.kind == Statement::Kind::kInsert) {
        if (!job.shapeKnown) LookAtTarget(worker, job, statement.name);
        if (!batch.Add(statement)) break;  // full: the row waits for the next batch
        job.holding = false;
        if (job.rowByRow) break;
        continue;
      }
      // Any other statement runs alone and in script order: after the rows
      // read before it, and after the batches other connections still send.
      if (!batch.empty()) break;
      WaitForBatches(job);
      job.holding = false;
      if (!SyncSession(worker, job, statement.line) || !RunStatement(worker, job, statement)) break;
    }
    if (batch.empty()) continue;
    if (job.failed && !readFailed) return;
    if (!SyncSession(worker, job, batch.RowLine(0))) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++job.inFlight;
    }
    read.unlock();
    SendBatch(worker, job);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --job.inFlight;
      changed_.notify_all();
    }
    if (worker.lost) return;
    read.lock();
  }
}

}  // namespace

LoadTotals LoadScripts(const ScriptCatalog& catalog, std::vector<std::unique_ptr<DbConnection>> connections,
                       ConnectionFactory& reconnect, const LoadSettings& settings, RunReporter& reporter,
                       LoadObserver& observer) {
  Loader loader(catalog, reconnect, settings, reporter, observer);
  return loader.Run(std::move(connections));
}
