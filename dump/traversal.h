// The dump engine's entry points: one database table by table, or every
// database the server lists.
#pragma once

#include <string>

#include "dump/dump_context.h"

// Backs up every table of the current database (only the one named by the
// table setting, when set), in listing order, and returns how many tables
// it took. A database without tables gets its message; every failure is
// reported through the context.
size_t BackupDatabase(DumpContext& context, const std::string& database);

// Selects and backs up each listed database in turn; one that cannot be
// selected is skipped with its messages. Returns how many tables it took.
size_t BackupAllDatabases(DumpContext& context);

// The run's scope: database, or every database when it is empty. A table
// setting that names no table anywhere is a failure of the run: a scheduled
// job must not report success with nothing backed up.
void BackupScope(DumpContext& context, const std::string& database);
