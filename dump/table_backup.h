// One table into its script at the run's sink: the structure statements,
// then the rows.
#pragma once

#include <string>

#include "dump/dump_context.h"

// Opens the table's script at the sink, writes it and closes it. True when
// every line was written and the script was closed; false, after its
// messages, when the script could not be opened, or any query, row or write
// failed.
bool BackupTable(DumpContext& context, const std::string& database, const std::string& table);
