// The dump engine's entry points: one database table by table, or every
// database the server lists.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "dump/dump_context.h"
#include "dump/run_facts.h"
#include "dump/schema_objects.h"
#include "dump/snapshot_statements.h"

// What a traversal reached.
struct TraversalResult {
  size_t tablesTaken = 0;             // tables the selection let through
  SelectionMarks marks;               // the -t names and patterns that met a name
  std::vector<EmptyDatabase> emptyDatabases;  // listed without tables (none with -t)
  bool connectionLost = false;        // the server went away; nothing after it was tried
  std::vector<std::string> notDone;   // then: what was not reached, as quoted names
};

// True when the connection's last error says the server is gone.
bool ConnectionLost(const DbConnection& connection);

// What a traversal does with each table (or, with the full schema, each
// object) it reaches, on the context's connection.
using TableVisit =
    std::function<void(DumpContext& context, const std::string& database, const ListedObject& object)>;

// How the lost-connection report names an object that was not reached:
// `db`.`t`, or "`db` routines and events".
std::string UnreachedName(const std::string& database, const ListedObject& object);

// Where the tables a traversal reaches get their columns from.
enum class ColumnSource {
  kEachTable,  // each table lists its own at its turn
  // one query per database gives every table the traversal takes its
  // columns first (ListDatabaseColumns), where that is worth it; for use
  // inside the run's snapshot only
  kDatabase,
};

// BackupDatabase, BackupAllDatabases and the scope's traversal with visit
// in place of backing up each table: every message but the table's own is
// the same.
TraversalResult TraverseDatabase(DumpContext& context, const std::string& database, const TableVisit& visit,
                                 ColumnSource columns);
TraversalResult TraverseAllDatabases(DumpContext& context, const TableVisit& visit, ColumnSource columns);
TraversalResult TraverseScope(DumpContext& context, const TableVisit& visit, ColumnSource columns);

// Backs up every table of the current database that the selection covers,
// in listing order; with the full schema, every object in
// ListSchemaObjects' order. A database without tables gets its message;
// every failure is reported through the context. Stops at a lost
// connection.
TraversalResult BackupDatabase(DumpContext& context, const std::string& database);

// Selects and backs up in turn each listed database that no pattern leaves
// out; one that cannot be selected is skipped with its messages. Stops at a
// lost connection.
TraversalResult BackupAllDatabases(DumpContext& context);

// The run's scope, read in one consistent snapshot (kStartSnapshot ...
// kEndSnapshot): the one -d database (the connection's current one), each of
// several -d databases in the order given (selected in turn, one that
// cannot be is skipped with its messages), or every database the server
// lists; in each, the tables the selection covers. A lost connection is
// reported once, with its reason and all that was not backed up after it.
// A -t value that names no table anywhere is a failure of the run: a
// scheduled job must not report success with nothing backed up. Whether the
// snapshot started, and where it stands in the binary log, go to snapshot
// (its fallback reason, when set, is kept).
void BackupScope(DumpContext& context, ScopeSnapshot* snapshot);

// What BackupScope reports once the scope has been traversed: the lost
// connection with lostReason and what was not reached; or each -t value
// that matched nothing, and a notice for each pattern that matched nothing.
void ReportScopeEnd(DumpContext& context, const TraversalResult& result, const std::string& lostReason);
