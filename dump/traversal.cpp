#include "dump/traversal.h"

#include "dump/table_backup.h"
#include "dump/table_script.h"
#include "log/console.h"

bool ConnectionLost(const DbConnection& connection) { return IsConnectionLost(connection.LastErrorNumber()); }

namespace {

// After a lost connection every later statement fails the same way; one
// report of what was left says more than a line for each.
bool Lost(DumpContext& context) { return ConnectionLost(context.connection); }

void BackupOneTable(DumpContext& context, const std::string& database, const ListedObject& object) {
  BackupObject(context, database, object);
}

// The objects of the current database; false, after its messages, when
// the listing failed.
bool ListObjects(DumpContext& context, const std::string& database, std::vector<ListedObject>* objects) {
  if (context.settings.fullSchema) return ListSchemaObjects(context, database, objects);
  std::vector<std::string> tables;
  const bool listed = context.connection.ListTables(&tables);
  objects->clear();
  for (std::string& table : tables) objects->push_back({std::move(table), ObjectKind::kTable});
  if (listed) return true;
  const std::string reason = context.connection.LastError();
  context.reporter.Fail("Not list tables of database " + database + ": " + reason, reason);
  return false;
}

bool Wanted(const DumpContext& context, const ListedObject& object) {
  return context.settings.table.empty() || (object.kind != ObjectKind::kRoutines && object.name == context.settings.table);
}

}  // namespace

TraversalResult BackupDatabase(DumpContext& context, const std::string& database) {
  return TraverseDatabase(context, database, BackupOneTable);
}

TraversalResult TraverseDatabase(DumpContext& context, const std::string& database, const TableVisit& visit) {
  RunReporter& reporter = context.reporter;
  TraversalResult result;
  std::vector<ListedObject> tables;
  if (!ListObjects(context, database, &tables) && Lost(context)) {
    result.connectionLost = true;
    return result;
  }
  if (tables.empty()) {
    const std::string message = "Not found tables in database " + database;
    reporter.Console(message);
    reporter.ProcessLog(message);
    return result;
  }
  reporter.Console("\nBackup database: " + database);
  for (size_t i = 0; i < tables.size(); ++i) {
    const ListedObject& table = tables[i];
    if (!Wanted(context, table)) continue;
    reporter.Console(table.kind == ObjectKind::kRoutines ? std::string("Backup routines and events")
                                                         : "Backup table: " + table.name);
    visit(context, database, table);
    ++result.tablesTaken;
    // What the table's writer threads had the library log belongs before
    // the next table.
    FlushConsoleLog();
    if (!Lost(context)) continue;
    result.connectionLost = true;
    for (size_t j = i + 1; j < tables.size(); ++j) {
      if (Wanted(context, tables[j])) result.notDone.push_back(UnreachedName(database, tables[j]));
    }
    break;
  }
  return result;
}

std::string UnreachedName(const std::string& database, const ListedObject& object) {
  if (object.kind == ObjectKind::kRoutines) return QuoteIdentifier(database) + " routines and events";
  return QuoteIdentifier(database) + "." + QuoteIdentifier(object.name);
}

TraversalResult BackupAllDatabases(DumpContext& context) { return TraverseAllDatabases(context, BackupOneTable); }

TraversalResult TraverseAllDatabases(DumpContext& context, const TableVisit& visit) {
  TraversalResult result;
  std::vector<std::string> databases;
  if (!context.connection.ListDatabases(&databases)) {
    const std::string reason = context.connection.LastError();
    context.reporter.Fail("Not list databases: " + reason, reason);
    result.connectionLost = Lost(context);
    return result;
  }
  for (size_t i = 0; i < databases.size(); ++i) {
    const std::string& database = databases[i];
    if (!context.connection.SelectDatabase(database)) {
      // Listing now would name the previous database's tables.
      context.reporter.Fail("Not select database " + database, "ERROR SELECT DATABASE: " + database);
      result.connectionLost = Lost(context);
    } else {
      const TraversalResult one = TraverseDatabase(context, database, visit);
      result.tablesTaken += one.tablesTaken;
      result.connectionLost = one.connectionLost;
      result.notDone = one.notDone;
    }
    if (!result.connectionLost) continue;
    for (size_t j = i + 1; j < databases.size(); ++j) result.notDone.push_back(QuoteIdentifier(databases[j]));
    break;
  }
  return result;
}

const char kStartSnapshot[] = "START TRANSACTION WITH CONSISTENT SNAPSHOT";
const char kEndSnapshot[] = "ROLLBACK";

void BackupScope(DumpContext& context, const std::string& database) {
  // One snapshot for the whole run: on transactional tables every script
  // shows the same moment, whatever was committed while the run went on.
  if (!context.connection.Execute(kStartSnapshot)) {
    context.reporter.Fail("Not start the snapshot: " + context.connection.LastError(),
                          std::string("ERROR QUERY: ") + kStartSnapshot);
  }
  const TraversalResult result = database.empty() ? BackupAllDatabases(context) : BackupDatabase(context, database);
  context.connection.Execute(kEndSnapshot);
  ReportScopeEnd(context, result, context.connection.LastError());
}

void ReportScopeEnd(DumpContext& context, const TraversalResult& result, const std::string& lostReason) {
  if (result.connectionLost) {
    std::string message = "Connection lost: " + lostReason;
    if (!result.notDone.empty()) {
      message += "; not backed up:";
      for (size_t i = 0; i < result.notDone.size(); ++i) message += (i ? ", " : " ") + result.notDone[i];
    }
    context.reporter.Fail(message, "ERROR CONNECTION: " + message.substr(std::string("Connection lost: ").size()));
    // A -t that was never looked for everywhere is not reported as missing.
    return;
  }
  if (!context.settings.table.empty() && result.tablesTaken == 0) {
    context.reporter.Fail("Not found table " + context.settings.table, "ERROR TABLE: not found " + context.settings.table);
  }
}
