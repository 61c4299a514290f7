// What the dump engine works with during one run: the connection it reads
// from, where the scripts go, whom it tells, and the few settings it obeys.
#pragma once

#include <string>
#include <vector>

#include "db/db_connection.h"
#include "log/run_reporter.h"
#include "output/table_sink.h"
#include "select/selection.h"

// The settings of a run that the dump engine obeys, the same on every
// connection of the run.
struct DumpSettings {
  Selection selection;       // the databases and tables -d, -t and --exclude choose
  std::string limit;         // at most this many rows per table, as digits; empty: no limit
  bool useBaseName = false;  // name each table with its database in the row queries
  bool clientQuoting = false;  // the server sends plain values and the tool quotes them
  bool fullSchema = false;     // the server's own definitions, views, sequences, triggers, routines, events
  std::string spoolDirectory;  // where a split table's ranges wait for their turn; empty: the working directory
};

class ChunkReaders;

struct DumpContext {
  DbConnection& connection;  // borrowed, as are sink and reporter
  TableSink& sink;
  RunReporter& reporter;
  DumpSettings settings;
  // The run's other connections, which read ranges of a large table; null:
  // every table is read whole on this connection.
  ChunkReaders* chunkReaders = nullptr;
  // The run's other connections in its snapshot, idle while the tables are
  // listed, which share the listing of their columns; empty: this
  // connection lists them alone.
  std::vector<DbConnection*> listingHelpers = {};

  // The same context over another connection, sink or reporter; the
  // settings and the other connections go with it.
  DumpContext WithConnection(DbConnection& other) const { return {other, sink, reporter, settings, chunkReaders}; }
  DumpContext WithSink(TableSink& other) const {
    return {connection, other, reporter, settings, chunkReaders, listingHelpers};
  }
  DumpContext WithReporter(RunReporter& other) const {
    return {connection, sink, other, settings, chunkReaders, listingHelpers};
  }
};
