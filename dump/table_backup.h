// One table into its script at the run's sink: the structure statements,
// then the rows.
#pragma once

#include <string>

#include "dump/dump_context.h"

// The statements around each table's queries inside the run's snapshot.
extern const char kTableSavepoint[];
extern const char kTableRollback[];

// Opens the table's script at the sink, writes it and closes it, its queries
// between kTableSavepoint and kTableRollback. True when
// every line was written and the script was closed; false, after its
// messages, when the script could not be opened, or any query, row or write
// failed.
bool BackupTable(DumpContext& context, const std::string& database, const std::string& table);
