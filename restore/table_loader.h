// Runs the table scripts of a catalog against a server over several
// connections: tables side by side, a large table's batches spread out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/connection_factory.h"
#include "db/db_connection.h"
#include "log/run_reporter.h"
#include "restore/script_catalog.h"
#include "restore/script_reader.h"

// Sets the session up for restoring (kScriptSessionSettings, which scripts
// written before their first line existed need as well, and
// autocommit off so that each batch is one commit). False, with the
// server's reason, when the server refuses.
bool PrepareRestoreSession(DbConnection& connection, std::string* reason);

struct LoadSettings {
  size_t batchBudget = 1 << 20;  // bytes of one multi-row insert statement
  ReadLimits statementLimits;    // how long a statement may be; each is held whole
  std::string intoDatabase;      // empty: the database each script names
  // Asked on a worker thread before anything of a script is read for
  // sending; false: nothing of it is sent, it counts as failed, and the
  // check has reported why. Unset: every script is sent as it reads (the
  // check, ScriptCheck, is what keeps a refused or damaged one from
  // sending anything).
  std::function<bool(const ScriptEntry& script)> clearToSend;
};

// How one table went.
struct TableOutcome {
  const ScriptEntry* script = nullptr;
  uint64_t rows = 0;  // rows the server accepted
  double seconds = 0;
  bool failed = false;
};

// What the loader tells while it runs; its methods are called from every
// worker thread.
class LoadObserver {
 public:
  virtual ~LoadObserver() = default;
  // Script bytes read (restored or about to be).
  virtual void BytesRead(uint64_t bytes) = 0;
  // Rows the server accepted.
  virtual void RowsLoaded(uint64_t rows) = 0;
  // One table is done, restored or failed.
  virtual void TableFinished(const TableOutcome& outcome) = 0;
  // A failure of the restore, in the loader's words ("d/t.sql line 8:
  // reason", "no connection left (reason), not started: ..."), for the run
  // to report in its own.
  virtual void Failed(const std::string& text) = 0;
};

struct LoadTotals {
  size_t tables = 0;    // tables restored without a failure
  size_t failed = 0;    // tables that failed or were never started
  uint64_t rows = 0;
};

// Restores every script of catalog, one worker thread per connection; call
// from one thread, which it blocks until every worker is done. Scripts are
// started in catalog order, a script without a CREATE TABLE (a view, a
// sequence, routines) only once every script before it has run its CREATE
// TABLE or, without one, ended. Each starts from the restore session
// (sql_mode and time_zone reset first when a SET of the script before may
// have changed them) and runs statement by statement as the stock client
// would run it, DELIMITER lines being the client's and not sent, and
// non-insert statements one after the other on one connection; its
// consecutive inserts are sent as multi-row INSERT
// IGNORE statements of at most batchBudget bytes (a longer row alone), one
// commit each. Once a table's table statement has run, idle connections send
// its batches too (a table without any key over at most four connections
// at once), unless the table has a unique key (the first row of a key must
// win, as in script order) or cannot roll back (it then gets one row per
// statement, so a failure leaves exactly the rows before it). A
// failing batch is retried row by row to find its line; the table then stops
// and its failure goes to observer.Failed once (entry + " line " + n + ": " +
// reason). A worker whose connection is lost fails its table and asks
// reconnect for another; tables that no connection was left to start are
// reported in one message. A statement that waits for a table lock (LOCK
// TABLES, a metadata lock) longer than a few seconds is told once per table
// ("waiting for a lock on DB.T", console and process log) and waits on, as
// long in all as the server's lock_wait_timeout. Which script or batch goes where is the
// RestorePlan's (restore_plan.h) to say. A script without a table that the server
// refuses is run again once the others are done, in rounds while a round
// restores one more, and fails only when none does.
LoadTotals LoadScripts(const ScriptCatalog& catalog, std::vector<std::unique_ptr<DbConnection>> connections,
                       ConnectionFactory& reconnect, const LoadSettings& settings, RunReporter& reporter,
                       LoadObserver& observer);
