// One table into its script at the run's sink: the structure statements,
// then the rows.
#pragma once

#include <string>

#include "dump/dump_context.h"
#include "dump/schema_objects.h"
#include "dump/snapshot_statements.h"

// Opens the table's script at the sink, writes it and closes it, then rolls
// back to the connection's kTableSavepoint (set when its snapshot started),
// which gives the table's metadata lock back. True when
// every line was written and the script was closed; false, after its
// messages, when the script could not be opened, or any query, row or write
// failed. With the context's full schema the table's triggers follow its rows;
// a table whose rows are elsewhere (table.rowsElsewhere) gets none, and a
// notice that says so.
bool BackupTable(DumpContext& context, const std::string& database, const ListedObject& table);

// BackupTable for a table; the script of a view, sequence or the routines
// of database (BackupSchemaScript), rolled back to the savepoint the same way,
// otherwise.
bool BackupObject(DumpContext& context, const std::string& database, const ListedObject& object);
