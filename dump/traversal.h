// The dump engine's entry points: one database table by table, or every
// database the server lists.
#pragma once

#include <string>

#include "dump/dump_context.h"

// Backs up every table of the current database (only the one named by the
// table setting, when set), opening each table's archive entry in archive
// mode. False when the name is empty or no table was listed.
bool BackupDatabase(DumpContext& context, const std::string& database, bool useBaseName);

// Selects and backs up each listed database in turn; one that cannot be
// selected is skipped with its messages. False when no database was listed.
bool BackupAllDatabases(DumpContext& context, bool useBaseName);
