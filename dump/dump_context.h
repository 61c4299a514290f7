// What the dump engine works with during one run: the connection it reads
// from, where the scripts go, whom it tells, and the few settings it obeys.
#pragma once

#include <string>

#include "db/db_connection.h"
#include "log/run_reporter.h"
#include "output/table_sink.h"
#include "select/selection.h"

struct DumpContext {
  DbConnection& connection;  // borrowed, as are sink and reporter
  TableSink& sink;
  RunReporter& reporter;
  Selection selection;         // the databases and tables -d, -t and --exclude choose
  std::string limit;           // at most this many rows per table, as digits; empty: no limit
  bool qualifyTables = false;  // name each table with its database in the row queries
  bool clientQuoting = false;  // the server sends plain values and the tool quotes them
  bool fullSchema = false;     // the server's own definitions, views, sequences, triggers, routines, events
};
