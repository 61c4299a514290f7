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

struct TableEstimate {
  uint64_t rows = 0;
  uint64_t rowLength = 0;
};

// The server's estimate of the rows of database.table and of their length;
// 0 where it cannot be had.
TableEstimate EstimateTable(DbConnection& connection, const std::string& database, const std::string& table) {
  std::unique_ptr<QueryResult> result = connection.Query(
      "SELECT TABLE_ROWS, AVG_ROW_LENGTH FROM information_schema.TABLES WHERE TABLE_SCHEMA = " +
          QuoteStringLiteral(database) + " AND TABLE_NAME = " + QuoteStringLiteral(table),
      false);
  ResultRow row;
  TableEstimate estimate;
  if (!result || !result->Next(&row) || row.count != 2) return estimate;
  const auto number = [&row](unsigned i) {
    return row.fields[i] ? std::strtoull(std::string(row.fields[i], row.lengths[i]).c_str(), nullptr, 10) : 0;
  };
  estimate.rows = number(0);
  estimate.rowLength = number(1);
  return estimate;
}

// What a failed read of the table's first range reports: a read of the
// whole table that failed before its first row.
void FailRead(RowChunk& chunk, const std::string& reason) {
  chunk.messages.Fail("Not read table " + chunk.table + ": " + reason, "ERROR QUERY: " + chunk.tableQuery,
                      "ERROR EXECUTE QUERY:\t " + chunk.tableQuery);
}

void CountChunkRows(DbConnection& connection, RowChunk& chunk) {
  std::unique_ptr<QueryResult> result = connection.Query(chunk.query, false);
  ResultRow row;
  if (result && result->Next(&row) && row.count == 1 && row.fields[0]) {
    chunk.rows = std::strtoull(std::string(row.fields[0], row.lengths[0]).c_str(), nullptr, 10);
    chunk.complete = true;
    return;
  }
  FailRead(chunk, connection.LastError());
}

void ReadChunkRows(DbConnection& connection, RowChunk& chunk, size_t* breakMessage) {
  if (chunk.countOnly) {
    CountChunkRows(connection, chunk);
    return;
  }
  chunk.spool = CreateSpoolFile(chunk.spoolDirectory, &chunk.spoolFailure);
  if (chunk.spool < 0) return;
  FdOutputStream stream(chunk.spool);
  ScriptOutput output(stream, chunk.kind);
  std::unique_ptr<QueryResult> result = connection.Query(chunk.query, true);
  if (!result) {
    const std::string reason = connection.LastError();
    if (chunk.first) {
      FailRead(chunk, reason);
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
// script once it is read, at most window of them queued and not copied.
class SplitTable {
 public:
  SplitTable(DbConnection& connection, ChunkReaders& readers, RunReporter& reporter, ScriptOutput& output,
             size_t window)
      : connection_(connection), readers_(readers), reporter_(reporter), output_(output), window_(window) {}
  ~SplitTable() { Withdraw(); }

  // Queues the range after *after up to *upTo (none: to the end), at most
  // rowLimit rows (0: no limit), its first row being the table's firstRow,
  // once fewer than the window wait to be copied. False, with nothing
  // queued, once a range came out incomplete.
  bool Add(const RowChunk& model, const SplitKey& key, const std::string& reference, const KeyValue* after,
           const KeyValue* upTo, uint64_t firstRow, uint64_t rowLimit) {
    while (chunks_.size() - copied_ >= window_ && CopyNext(true)) {
    }
    if (failed_) return false;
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
    return true;
  }

  // Copies every range that is done, in order, up to the first that is not;
  // with wait, reads or waits for each in turn until all are in. False once
  // a range came out incomplete: the later ones are dropped.
  bool CopyDone(bool wait) {
    while (CopyNext(wait)) {
    }
    return !failed_;
  }

  bool rendered() const { return rendered_; }

 private:
  // Copies the next range, with wait once it is read; false when there is
  // none, it is not done (without wait) or a range came out incomplete.
  bool CopyNext(bool wait) {
    if (copied_ >= chunks_.size() || failed_) return false;
    RowChunk& chunk = *chunks_[copied_];
    if (!readers_.IsDone(&chunk)) {
      if (!wait) return false;
      if (readers_.Reclaim(&chunk)) ReadChunk(connection_, chunk, false);
      else readers_.WaitDone(&chunk);
    }
    Copy(chunk);
    ++copied_;
    if (failed_) Withdraw();
    return !failed_;
  }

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
  const size_t window_;
  std::vector<std::unique_ptr<RowChunk>> chunks_;
  size_t copied_ = 0;
  bool failed_ = false;
  bool rendered_ = true;
};

// Bounds that cut the key into about pieces ranges, spread evenly over the
// span of its first column (an integer) and each the last real key below
// its point, so that every range holds a row. False when the table shows no
// first or last key.
bool SpreadBounds(DbConnection& connection, const std::string& reference, const SplitKey& key, uint64_t pieces,
                  std::vector<KeyValue>* bounds) {
  KeyValue first;
  KeyValue last;
  if (FindKeyAfterRows(connection, reference, key, nullptr, 1, &first) != Dive::kFound ||
      FindLastKeyBelow(connection, reference, key, nullptr, &last) != Dive::kFound) {
    return false;
  }
  for (const std::string& point : SpreadBetween(first[0], last[0], pieces)) {
    KeyValue bound;
    const Dive found = FindLastKeyBelow(connection, reference, key, &point, &bound);
    // A failed dive leaves a wider range; its read tells what went wrong.
    if (found == Dive::kFailed) break;
    if (found == Dive::kFound && (bounds->empty() || bounds->back() != bound)) bounds->push_back(std::move(bound));
  }
  return true;
}

// Counts the rows of every range between bounds over connection and the
// readers, side by side; false, the first failure reported, when a count
// failed.
bool CountRanges(DbConnection& connection, ChunkReaders& readers, RunReporter& reporter, const RowChunk& model,
                 const SplitKey& key, const std::string& reference, const std::vector<KeyValue>& bounds,
                 std::vector<uint64_t>* counts) {
  std::vector<std::unique_ptr<RowChunk>> chunks;
  // Every count queued is done before any goes, also when queuing fails.
  size_t queued = 0;
  const auto finish = [&](bool count) {
    for (size_t i = 0; i < queued; ++i) {
      RowChunk* chunk = chunks[i].get();
      if (readers.IsDone(chunk)) continue;
      if (!readers.Reclaim(chunk)) readers.WaitDone(chunk);
      else if (count) ReadChunk(connection, *chunk, false);
    }
  };
  try {
    for (size_t i = 0; i <= bounds.size(); ++i) {
      auto chunk = std::make_unique<RowChunk>(model.messages.ProcessLogEnabled());
      chunk->countOnly = true;
      chunk->table = model.table;
      chunk->tableQuery = model.tableQuery;
      chunk->query = "SELECT COUNT(*) FROM " + reference +
                     KeyRangeCondition(key, i ? &bounds[i - 1] : nullptr, i < bounds.size() ? &bounds[i] : nullptr);
      chunks.push_back(std::move(chunk));
      readers.Queue(chunks.back().get());
      ++queued;
    }
  } catch (...) {
    finish(false);
    throw;
  }
  finish(true);
  counts->clear();
  for (const auto& chunk : chunks) {
    if (chunk->thrown) std::rethrow_exception(chunk->thrown);
    if (!chunk->complete) {
      chunk->messages.Replay(reporter, 0, std::numeric_limits<size_t>::max());
      return false;
    }
    counts->push_back(chunk->rows);
  }
  return true;
}

// Queues the counted ranges between bounds (counts[i] rows up to bounds[i],
// the last to the end) as ranges of about step rows, up to wanted rows:
// small neighbours joined, a range far above step (a key crowded in part of
// its span) cut by steps of rows found on the key.
void AddCountedRanges(SplitTable& split, DbConnection& connection, const RowChunk& model, const SplitKey& key,
                      const std::string& reference, const std::vector<KeyValue>& bounds,
                      const std::vector<uint64_t>& counts, uint64_t step, uint64_t wanted) {
  KeyValue lower;
  bool hasLower = false;
  uint64_t start = 0;
  size_t next = 0;
  while (next < counts.size() && start < wanted) {
    uint64_t rows = counts[next++];
    while (next < counts.size() && rows + counts[next] <= step) rows += counts[next++];
    const KeyValue* upTo = next <= bounds.size() ? &bounds[next - 1] : nullptr;
    // Only a table emptied since its bounds were found has no rows here; it
    // still gets its one read.
    if (rows == 0 && (upTo || start > 0)) continue;
    while (rows > 2 * step && wanted - start > step) {
      KeyValue bound;
      if (FindKeyAfterRows(connection, reference, key, hasLower ? &lower : nullptr, step, &bound) != Dive::kFound) {
        break;
      }
      if (!split.Add(model, key, reference, hasLower ? &lower : nullptr, &bound, start, 0)) return;
      lower = std::move(bound);
      hasLower = true;
      start += step;
      rows -= step;
      if (!split.CopyDone(false)) return;
    }
    const uint64_t limit = wanted - start < rows ? wanted - start : 0;
    if (!split.Add(model, key, reference, hasLower ? &lower : nullptr, upTo, start, limit)) return;
    if (upTo) lower = *upTo;
    hasLower = upTo != nullptr;
    start += rows;
    if (!split.CopyDone(false)) return;
  }
}

}  // namespace

bool ExportSplitRows(DbConnection& connection, ChunkReaders& readers, RunReporter& reporter, ScriptOutput& output,
                     const std::string& database, const std::string& table, const std::string& tableQuery,
                     const RowSelect& select, const uint64_t* count, const std::string& limit,
                     const std::string& spoolDirectory, bool* ok) {
  const uint64_t wanted = limit.empty() ? std::numeric_limits<uint64_t>::max() : std::strtoull(limit.c_str(), nullptr, 10);
  if (readers.Count() == 0 || select.form == RowForm::kRaw) return false;
  if (count ? std::min(*count, wanted) < kSplitLeastRows : !readers.MayBeLarge(database, table) || wanted == 0) {
    return false;
  }
  // Only the decision and the ranges' sizes rest on the estimate; the
  // bounds are real key values, whatever it says.
  const TableEstimate estimate = EstimateTable(connection, database, table);
  const uint64_t base = count ? *count : estimate.rows;
  const uint64_t rows = std::min(base, wanted);
  if (count && rows < kSplitRows && rows * estimate.rowLength < kSplitBytes) return false;
  SplitKey key;
  if (!FindSplitKey(connection, database, table, tableQuery, &key)) return false;
  const bool spread = key.columns[0].integer;
  if (!count && !spread) return false;

  const std::string reference = QuoteIdentifier(database) + "." + QuoteIdentifier(table);
  const uint64_t ranges = kRangesPerConnection * (readers.Count() + 1);
  const uint64_t fewest = estimate.rowLength == 0
                              ? kFewestRangeRows
                              : std::max<uint64_t>(16, std::min(kFewestRangeRows, kFewestRangeBytes / estimate.rowLength));
  const uint64_t step = std::min(kMostRangeRows, std::max(fewest, base / ranges));
  RowChunk model(reporter.ProcessLogEnabled());
  model.tableQuery = tableQuery;
  model.table = table;
  model.select = &select;
  model.kind = output.kind();
  model.spoolDirectory = spoolDirectory;

  // An integer key is cut where its values say, each range's rows counted
  // by the connections side by side: that gives where its rows stand in the
  // table, and the total, without a pass over the key on this connection.
  std::vector<KeyValue> bounds;
  if (spread && SpreadBounds(connection, reference, key, std::max<uint64_t>(2, (base + step - 1) / step), &bounds)) {
    std::vector<uint64_t> counts;
    if (!CountRanges(connection, readers, reporter, model, key, reference, bounds, &counts)) {
      *ok = false;
      return true;
    }
    uint64_t counted = 0;
    for (const uint64_t rows : counts) counted += rows;
    model.total = CappedRowTotal(count ? *count : counted, limit);
    SplitTable split(connection, readers, reporter, output, ranges);
    AddCountedRanges(split, connection, model, key, reference, bounds, counts, step, wanted);
    *ok = split.CopyDone(true) && split.rendered();
    EndProgress(reporter);
    return true;
  }
  if (!count) return false;

  model.total = CappedRowTotal(*count, limit);
  SplitTable split(connection, readers, reporter, output, ranges);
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
    if (!split.Add(model, key, reference, hasLower ? &lower : nullptr, &bound, start, 0)) break;
    lower = std::move(bound);
    hasLower = true;
    start += step;
    if (!split.CopyDone(false)) break;
  }
  *ok = split.CopyDone(true) && split.rendered();
  EndProgress(reporter);
  return true;
}
