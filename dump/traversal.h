// The dump engine's entry points: one database table by table, or every
// database the server lists.
#pragma once

#include <string>

#include "dump/dump_context.h"

// Backs up every table of the current database (only the one named by the
// table setting, when set), in listing order. A database without tables
// gets its message; every failure is reported through the context.
void BackupDatabase(DumpContext& context, const std::string& database);

// Selects and backs up each listed database in turn; one that cannot be
// selected is skipped with its messages.
void BackupAllDatabases(DumpContext& context);
