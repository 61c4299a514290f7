#include "dump/split_rows.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <unistd.h>
#include <vector>

#include "dump/row_lines.h"
#include "dump/snapshot_statements.h"
#include "output/fd_output_stream.h"
#include "output/spool_file.h"
#include "text/sql_text.h"

RowChunk::~RowChunk() {
  if (spool >= 0) ::close(spool);
}

namespace {

// A range's rows are a few round trips' worth at least (fewer of wide
// rows: kFewestRangeBytes of them will do), and each connection gets
// several ranges, so that one slow range does not hold the table up.
constexpr uint64_t kFewestRangeRows = 20000;
constexpr uint64_t kFewestRangeBytes = 16 << 20;
constexpr uint64_t kMostRangeRows = 1000000;
constexpr uint64_t kRangesPerConnection = 4;

// The server's estimate of the length of a row of database.table; 0 when it
// cannot be had.
uint64_t AverageRowLength(DbConnection& connection, const std::string& database, const std::string& table) {
  std::unique_ptr<QueryResult> result = connection.Query(
      "SELECT AVG_ROW_LENGTH FROM information_schema.TABLES WHERE TABLE_SCHEMA = " + QuoteStringLiteral(database) +
          " AND TABLE_NAME = " + QuoteStringLiteral(table),
      false);
  ResultRow row;
  if (!result || !result->Next(&row) || row.count != 1 || !row.fields[0]) return 0;
  return std::strtoull(std::string(row.fields[0], row.lengths[0]).c_str(), nullptr, 10);
}

void ReadChunkRows(DbConnection& connection, RowChunk& chunk, size_t* breakMessage) {
  chunk.spool = CreateSpoolFile(chunk.spoolDirectory, &chunk.spoolFailure);
  if (chunk.spool < 0) return;
  FdOutputStream stream(chunk.spool);
  ScriptOutput output(stream, chunk.kind);
  std::unique_ptr<QueryResult> result = connection.Query(chunk.query, true);
  if (!result) {
    const std::string reason = connection.LastError();
    if (chunk.first) {
      chunk.messages.Fail("Not read table " + chunk.table + ": " + reason, "ERROR QUERY: " + chunk.tableQuery,
                          "ERROR EXECUTE QUERY:\t " + chunk.tableQuery);
    } else {
      chunk.messages.Fail("Not complete table " + chunk.table + ": " + reason, "ERROR QUERY: " + chunk.tableQuery);
    }
    return;
  }
  if (chunk.first) chunk.messages.ProcessLog("EXECUTE QUERY:\t " + chunk.tableQuery);
  chunk.rendered =
      WriteRows(*result, *chunk.select, chunk.table, chunk.firstRow, chunk.total, output, chunk.messages);
  chunk.rows = output.rows();
  // A stream cut off by the server looks like its end; only the error number tells.
  const bool broken = connection.LastErrorNumber() != 0;
  if (broken) {
    *breakMessage = chunk.messages.RecordCount();
    chunk.messages.Fail("Not complete table " + chunk.table + ": " + connection.LastError(),
                        "ERROR QUERY: " + chunk.tableQuery);
  }
  result.reset();
  if (!output.Flush()) {
    chunk.spoolFailure = stream.FailureReason().empty() ? "write error" : stream.FailureReason();
    return;
  }
  chunk.complete = !broken;
}

}  // namespace

void ReadChunk(DbConnection& connection, RowChunk& chunk, bool releaseLocks) {
  size_t breakMessage = std::numeric_limits<size_t>::max();
  try {
    ReadChunkRows(connection, chunk, &breakMessage);
    // Rolling back to the connection's savepoint releases the table's
    // metadata lock on this connection; its snapshot stays.
    if (releaseLocks) connection.Execute(kTableRollback);
  } catch (...) {
    chunk.thrown = std::current_exception();
  }
  chunk.breakMessage = breakMessage;
}

namespace {

// The table's side of a split: the ranges in key order, each copied into the
// script once it is read.
class SplitTable {
 public:
  SplitTable(DbConnection& connection, ChunkReaders& readers, RunReporter& reporter, ScriptOutput& output)
      : connection_(connection), readers_(readers), reporter_(reporter), output_(output) {}
  ~SplitTable() { Withdraw(); }

  // Queues the range after *after up to *upTo (none: to the end), at most
  // rowLimit rows (0: no limit), its first row being the table's firstRow.
  void Add(const RowChunk& model, const SplitKey& key, const std::string& reference, const KeyValue* after,
           const KeyValue* upTo, uint64_t firstRow, uint64_t rowLimit) {
    auto chunk = std::make_unique<RowChunk>(model.messages.ProcessLogEnabled());
    chunk->tableQuery = model.tableQuery;
    chunk->table = model.table;
    chunk->select = model.select;
    chunk->total = model.total;
    chunk->kind = model.kind;
    chunk->spoolDirectory = model.spoolDirectory;
    chunk->first = chunks_.empty();
    chunk->firstRow = firstRow;
    chunk->query = ComposeRowSelect(reference + KeyRangeClause(key, after, upTo), model.select->expression,
                                   rowLimit ? std::to_string(rowLimit) : "");
    chunks_.push_back(std::move(chunk));
    readers_.Queue(chunks_.back().get());
  }

  // Copies every range that is done, in order, up to the first that is not;
  // with wait, reads or waits for each in turn until all are in. False once
  // a range came out incomplete: the later ones are dropped.
  bool CopyDone(bool wait) {
    while (copied_ < chunks_.size() && !failed_) {
      RowChunk& chunk = *chunks_[copied_];
      if (!readers_.IsDone(&chunk)) {
        if (!wait) return true;
        if (readers_.Reclaim(&chunk)) ReadChunk(connection_, chunk, false);
        else readers_.WaitDone(&chunk);
      }
      Copy(chunk);
      ++copied_;
    }
    if (failed_) Withdraw();
    return !failed_;
  }

  bool rendered() const { return rendered_; }

 private:
  void Copy(RowChunk& chunk) {
    if (chunk.thrown) {
      failed_ = true;
      Withdraw();
      std::rethrow_exception(chunk.thrown);
    }
    // After a row that failed to render, a single read reports no break.
    const size_t shown = rendered_ ? std::numeric_limits<size_t>::max() : chunk.breakMessage;
    chunk.messages.Replay(reporter_, 0, shown);
    rendered_ = rendered_ && chunk.rendered;
    std::string failure = chunk.spoolFailure;
    if (chunk.spool >= 0 && failure.empty() && ::lseek(chunk.spool, 0, SEEK_SET) != 0) failure = std::strerror(errno);
    std::vector<char> block(chunk.spool >= 0 && failure.empty() ? 1 << 20 : 0);
    while (!block.empty()) {
      const ssize_t got = ::read(chunk.spool, block.data(), block.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) failure = std::strerror(errno);
      if (got <= 0) break;
      output_.WriteField(block.data(), static_cast<size_t>(got));
    }
    if (failure.empty()) output_.AddRows(chunk.rows);
    ::close(chunk.spool);
    chunk.spool = -1;
    if (!failure.empty()) {
      reporter_.Fail("Not complete table " + chunk.table + ": spool: " + failure, "ERROR SPOOL: " + failure);
    }
    if (!chunk.complete || !failure.empty()) failed_ = true;
  }

  // No range is left with another connection: those not taken are taken
  // back, the others waited for.
  void Withdraw() {
    for (size_t i = copied_; i < chunks_.size(); ++i) {
      if (!readers_.Reclaim(chunks_[i].get())) readers_.WaitDone(chunks_[i].get());
    }
    copied_ = chunks_.size();
  }

  DbConnection& connection_;
  ChunkReaders& readers_;
  RunReporter& reporter_;
  ScriptOutput& output_;
  std::vector<std::unique_ptr<RowChunk>> chunks_;
  size_t copied_ = 0;
  bool failed_ = false;
  bool rendered_ = true;
};

}  // namespace

bool ExportSplitRows(DbConnection& connection, ChunkReaders& readers, RunReporter& reporter, ScriptOutput& output,
                     const std::string& database, const std::string& table, const std::string& tableQuery,
                     const RowSelect& select, uint64_t count, uint64_t total, const std::string& limit,
                     const std::string& spoolDirectory, bool* ok) {
  const uint64_t wanted = limit.empty() ? std::numeric_limits<uint64_t>::max() : std::strtoull(limit.c_str(), nullptr, 10);
  const uint64_t rows = std::min(count, wanted);
  if (readers.Count() == 0 || select.form == RowForm::kRaw || rows < kSplitLeastRows) return false;
  // Only the decision and the ranges' sizes rest on the estimate; the
  // bounds are real key values, whatever it says.
  const uint64_t rowLength = AverageRowLength(connection, database, table);
  if (rows < kSplitRows && rows * rowLength < kSplitBytes) return false;
  SplitKey key;
  if (!FindSplitKey(connection, database, table, tableQuery, &key)) return false;

  const std::string reference = QuoteIdentifier(database) + "." + QuoteIdentifier(table);
  const uint64_t ranges = kRangesPerConnection * (readers.Count() + 1);
  const uint64_t fewest =
      rowLength == 0 ? kFewestRangeRows : std::max<uint64_t>(16, std::min(kFewestRangeRows, kFewestRangeBytes / rowLength));
  const uint64_t step = std::min(kMostRangeRows, std::max(fewest, count / ranges));
  RowChunk model(reporter.ProcessLogEnabled());
  model.tableQuery = tableQuery;
  model.table = table;
  model.select = &select;
  model.total = total;
  model.kind = output.kind();
  model.spoolDirectory = spoolDirectory;

  SplitTable split(connection, readers, reporter, output);
  // Each bound is found in the snapshot by the server stepping over the
  // key alone, so every range holds exactly step rows and knows where its
  // rows stand in the table.
  KeyValue lower;
  bool hasLower = false;
  uint64_t start = 0;
  const bool limited = !limit.empty();
  for (;;) {
    if (limited && wanted - start <= step) {
      split.Add(model, key, reference, hasLower ? &lower : nullptr, nullptr, start, wanted - start);
      break;
    }
    KeyValue bound;
    if (FindKeyAfterRows(connection, reference, key, hasLower ? &lower : nullptr, step, &bound) != Dive::kFound) {
      split.Add(model, key, reference, hasLower ? &lower : nullptr, nullptr, start, limited ? wanted - start : 0);
      break;
    }
    split.Add(model, key, reference, hasLower ? &lower : nullptr, &bound, start, 0);
    lower = std::move(bound);
    hasLower = true;
    start += step;
    if (!split.CopyDone(false)) break;
  }
  *ok = split.CopyDone(true) && split.rendered();
  EndProgress(reporter);
  return true;
}
