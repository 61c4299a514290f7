// One table into its script: the archive entry opened for it, or its own
// plain file under the database's folder in the working directory.
#pragma once

#include <string>

#include "dump/dump_context.h"

// Writes the table's structure statements and rows. In archive mode the
// caller has opened the table's entry; in file mode the script is staged
// beside <db>/<table>.sql and moved into place when complete. False, with
// its messages, on empty names or any failure of the table.
bool BackupTable(DumpContext& context, const std::string& database, const std::string& table, bool useBaseName);
