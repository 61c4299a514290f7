#include "dump/traversal.h"

#include "archive/archive_writer.h"
#include "dump/entry_names.h"
#include "dump/table_backup.h"
#include "log/console.h"
#include "log/error_log.h"
#include "log/log_file.h"

bool BackupDatabase(DumpContext& context, const std::string& database, bool useBaseName) {
  if (database.empty()) {
    ConsoleMessage("Empty database for backup!");
    LogRunError("ERROR BACKUP (name database " + database + " is unknown)");
    return false;
  }
  const std::vector<std::string> tables = context.connection.ListTables("");
  if (tables.empty()) {
    const std::string message = "Not found tables in database " + database;
    ConsoleMessage(message);
    if (context.settings.logEnabled) WriteLogLine(message, kProcessLogName);
    return false;
  }
  ConsoleMessage("\nBackup database: " + database);
  const std::string& only = context.settings.table;
  for (const std::string& table : tables) {
    if (!only.empty() && table != only) continue;
    ConsoleMessage("Backup table: " + table);
    if (context.archive && !context.archive->OpenEntry(TableScriptPath(database, table))) {
      // The archive can no longer be written; its failure is reported once.
      continue;
    }
    BackupTable(context, database, table, useBaseName);
    // What the table's writer threads logged belongs before the next table.
    FlushConsoleLog();
  }
  return true;
}

bool BackupAllDatabases(DumpContext& context, bool useBaseName) {
  const std::vector<std::string> databases = context.connection.ListDatabases("");
  if (databases.empty()) return false;
  for (const std::string& database : databases) {
    if (context.connection.SelectDatabase(database) != 0) {
      // Listing now would name the previous database's tables.
      ConsoleMessage("Not select database " + database);
      LogRunError("ERROR SELECT DATABASE: " + database);
      continue;
    }
    BackupDatabase(context, database, useBaseName);
  }
  return true;
}
