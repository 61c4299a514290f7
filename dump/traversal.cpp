#include "dump/traversal.h"

#include <vector>

#include "dump/table_backup.h"
#include "log/console.h"

size_t BackupDatabase(DumpContext& context, const std::string& database) {
  RunReporter& reporter = context.reporter;
  std::vector<std::string> tables;
  if (!context.connection.ListTables(&tables)) reporter.Fail("", context.connection.LastError());
  if (tables.empty()) {
    const std::string message = "Not found tables in database " + database;
    reporter.Console(message);
    reporter.ProcessLog(message);
    return 0;
  }
  size_t taken = 0;
  reporter.Console("\nBackup database: " + database);
  for (const std::string& table : tables) {
    if (!context.table.empty() && table != context.table) continue;
    reporter.Console("Backup table: " + table);
    BackupTable(context, database, table);
    ++taken;
    // What the table's writer threads had the library log belongs before
    // the next table.
    FlushConsoleLog();
  }
  return taken;
}

size_t BackupAllDatabases(DumpContext& context) {
  std::vector<std::string> databases;
  if (!context.connection.ListDatabases(&databases)) {
    context.reporter.Fail("", context.connection.LastError());
    return 0;
  }
  size_t taken = 0;
  for (const std::string& database : databases) {
    if (!context.connection.SelectDatabase(database)) {
      // Listing now would name the previous database's tables.
      context.reporter.Fail("Not select database " + database, "ERROR SELECT DATABASE: " + database);
      continue;
    }
    taken += BackupDatabase(context, database);
  }
  return taken;
}

void BackupScope(DumpContext& context, const std::string& database) {
  const size_t taken = database.empty() ? BackupAllDatabases(context) : BackupDatabase(context, database);
  if (!context.table.empty() && taken == 0) {
    context.reporter.Fail("Not found table " + context.table, "ERROR TABLE: not found " + context.table);
  }
}
