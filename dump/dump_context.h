// What the dump engine works with during one run.
#pragma once

#include "app/run_settings.h"
#include "db/db_connection.h"

class ArchiveWriter;

struct DumpContext {
  const RunSettings& settings;
  DbConnection& connection;
  ArchiveWriter* archive;  // borrowed; null in file mode
};
