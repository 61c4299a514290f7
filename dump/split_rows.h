// One large table read in key ranges over several connections of the run,
// all in its one snapshot, into the one script that a single read writes,
// byte for byte.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/db_connection.h"
#include "dump/split_key.h"
#include "dump/table_script.h"
#include "log/run_reporter.h"
#include "output/script_output.h"

// Tables with fewer rows are read whole (splitting them costs more round
// trips than it saves), unless their rows are wide: a table of at least
// kSplitLeastRows rows is split too when the server's estimate of its size
// (rows times its average row length) reaches kSplitBytes.
constexpr uint64_t kSplitRows = 200000;
constexpr uint64_t kSplitLeastRows = 1000;
constexpr uint64_t kSplitBytes = 64 << 20;

// One key range of a split table, read by whichever connection takes it into
// a spool file of its own and copied into the table's script in its turn.
struct RowChunk {
  explicit RowChunk(bool processLogEnabled) : messages(processLogEnabled, RunReporter::Recording::kOn) {}
  ~RowChunk();

  // Set before it is queued, then only read.
  std::string query;       // the range's row select
  std::string tableQuery;  // the table's own row select, which the messages name
  std::string table;       // the table's name in the messages
  const RowSelect* select = nullptr;
  uint64_t firstRow = 0;  // the table's rows before the range
  ScriptOutput::Kind kind = ScriptOutput::Kind::kPlainFile;
  std::string spoolDirectory;
  bool first = false;  // the table's first range: its query's success is logged
  bool countOnly = false;  // query counts the range's rows (into rows) instead of reading them

  // Written by the connection that reads it; read by the table's own once
  // it is done.
  RunReporter messages;  // progress and failures, in order
  int spool = -1;        // its script bytes
  bool complete = false;  // every row of the range was read and spooled
  bool rendered = true;   // no row failed to render
  uint64_t rows = 0;      // insert lines spooled
  std::string spoolFailure;  // why the spool could not be written; empty: it could
  size_t breakMessage = 0;   // the message that tells the stream broke off (none: past the end)
  std::exception_ptr thrown;

  // Kept by the ChunkReaders, under their lock.
  bool taken = false;  // a connection reads it, or has read it
  bool done = false;   // the connection that took it is done with it
};

// The run's other connections, which read queued chunks when they have
// nothing else to do. Any thread may call these.
class ChunkReaders {
 public:
  virtual ~ChunkReaders() = default;

  // How many other connections may take chunks (0: no table is split).
  virtual size_t Count() const = 0;

  // Whether the server's estimate, taken once for the run, says
  // database.table may be large enough to be split.
  virtual bool MayBeLarge(const std::string& database, const std::string& table) const = 0;

  // Queues chunk; the caller still owns it and must see it done or
  // reclaimed before it goes.
  virtual void Queue(RowChunk* chunk) = 0;

  // Takes a queued chunk back before any other connection took it: true,
  // and the caller reads it (or drops it); false when another has it.
  virtual bool Reclaim(RowChunk* chunk) = 0;

  // Blocks until the connection that took chunk is done with it.
  virtual void WaitDone(RowChunk* chunk) = 0;

  // True once the connection that took chunk is done with it.
  virtual bool IsDone(RowChunk* chunk) = 0;
};

// Reads chunk's rows (or counts them) on connection into its spool, its messages as a read of
// the whole table would have them at that point; releaseLocks: the
// connection reads no table of its own now, and gives back the range's
// metadata lock by rolling back to its kTableSavepoint. Any thread; never throws (what was thrown is kept in the
// chunk).
void ReadChunk(DbConnection& connection, RowChunk& chunk, bool releaseLocks);

// Writes the rows of database.table (tableQuery its row select; limit the
// row limit text) to output in key ranges read over connection and
// readers, when the table is split; false, with nothing written or
// reported, when it is not (too few rows and bytes, no other connection,
// no key that gives a plain read's order). Otherwise true, with *ok
// telling whether every row was written. A table that MayBeLarge with an
// integer first key column is not counted: its rows are counted range by
// range over the connections, which gives the progress total. Any other
// is counted by countRows, the count put in *count and *counted set, so
// that a table not split need not be counted again.
bool ExportSplitRows(DbConnection& connection, ChunkReaders& readers, RunReporter& reporter, ScriptOutput& output,
                     const std::string& database, const std::string& table, const std::string& tableQuery,
                     const RowSelect& select, const std::function<uint64_t()>& countRows, uint64_t* count,
                     bool* counted, const std::string& limit, const std::string& spoolDirectory, bool* ok);
