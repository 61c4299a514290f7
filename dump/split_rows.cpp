#include "dump/split_rows.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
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
  // The progress total is put in when the messages are said.
  chunk.rendered = WriteRows(*result, *chunk.select, chunk.table, chunk.firstRow, 0, output, chunk.messages);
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
// script once it is read, at most window of them queued and not copied. A
// range's messages wait for the progress total, which may come later than
// its bytes.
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
    chunk->kind = model.kind;
    chunk->spoolDirectory = model.spoolDirectory;
    chunk->first = chunks_.empty();
    chunk->firstRow = firstRow;
    chunk->query = ComposeRowSelect(reference + KeyRangeClause(key, after, upTo), model.select->expression,
                                   rowLimit ? std::to_string(rowLimit) : "");
    chunks_.push_back(std::move(chunk));
    copyFailures_.emplace_back();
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

  // The progress total: the messages of the ranges copied so far are said
  // now, those of the later ones as they are copied.
  void SetTotal(uint64_t total) {
    if (totalKnown_) return;
    total_ = total;
    totalKnown_ = true;
    while (said_ < copied_) Say(said_++);
  }

  // Gives up the table without a word of its ranges: none is left with
  // another connection.
  void Drop() {
    Withdraw();
    failed_ = true;
    said_ = copied_;
    totalKnown_ = true;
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
    Copy(copied_);
    ++copied_;
    if (totalKnown_) Say(said_++);
    if (failed_) Withdraw();
    return !failed_;
  }

  void Copy(size_t index) {
    RowChunk& chunk = *chunks_[index];
    if (chunk.thrown) {
      failed_ = true;
      Withdraw();
      std::rethrow_exception(chunk.thrown);
    }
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
    copyFailures_[index] = failure;
    if (!chunk.complete || !failure.empty()) failed_ = true;
  }

  // Says what a single read would have said while it read the range.
  void Say(size_t index) {
    const RowChunk& chunk = *chunks_[index];
    // After a row that failed to render, a single read reports no break.
    const size_t shown = rendered_ ? std::numeric_limits<size_t>::max() : chunk.breakMessage;
    chunks_[index]->messages.ReplayWithTotal(reporter_, 0, shown, total_);
    rendered_ = rendered_ && chunk.rendered;
    const std::string& failure = copyFailures_[index];
    if (!failure.empty()) {
      reporter_.Fail("Not complete table " + chunk.table + ": spool: " + failure, "ERROR SPOOL: " + failure);
    }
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
  std::vector<std::string> copyFailures_;  // why each range's spool could not be copied; empty: it could
  size_t copied_ = 0;
  size_t said_ = 0;  // the ranges whose messages are said
  bool failed_ = false;
  bool rendered_ = true;
  uint64_t total_ = 0;
  bool totalKnown_ = false;
};

// The first ranges of a split table are narrow, each a quarter wider than
// the one before, up to narrowest (at most kNarrowest) times the width of
// the others, keeping the fewest rows a range holds: the script's first
// bytes then come from a range read in a fraction of the time, and the
// later ones while the disk writes them.
constexpr uint64_t kNarrowest = 8;
constexpr uint64_t kNarrowPieces = 4;

// The width of the index-th range in narrowest-ths of a full one.
uint64_t RangeCells(size_t index, uint64_t narrowest) {
  uint64_t cells = 1;
  for (size_t i = 0; i < index && cells < narrowest; ++i) cells = std::min(narrowest, cells + (cells + 3) / 4);
  return cells;
}

// Points that cut the span from first to last into about pieces equal
// pieces, the first kNarrowPieces of them cut again into ranges that widen
// as RangeCells does; *narrow of the points are of those.
std::vector<std::string> SpreadPoints(const std::string& first, const std::string& last, uint64_t pieces,
                                      uint64_t narrowest, size_t* narrow) {
  std::vector<std::string> points = SpreadBetween(first, last, pieces);
  *narrow = 0;
  if (narrowest < 2 || points.size() < kNarrowPieces) return points;
  const std::vector<std::string> grid = SpreadBetween(first, points[kNarrowPieces - 1], kNarrowPieces * narrowest);
  std::vector<std::string> spread;
  size_t next = 0;
  for (size_t range = 0; next < grid.size(); ++range) {
    spread.push_back(grid[next]);
    next += RangeCells(range + 1, narrowest);
  }
  *narrow = spread.size();
  spread.insert(spread.end(), points.begin() + kNarrowPieces - 1, points.end());
  return spread;
}

// Bounds that cut the key at points spread over the span of its first
// column (an integer), each the last real key below its point, so that
// every range holds a row; *narrow of them end the narrow first ranges.
// False when the table shows no first or last key.
bool SpreadBounds(DbConnection& connection, const std::string& reference, const SplitKey& key, uint64_t pieces,
                  uint64_t narrowest, std::vector<KeyValue>* bounds, size_t* narrow) {
  KeyValue first;
  KeyValue last;
  if (FindKeyAfterRows(connection, reference, key, nullptr, 1, &first) != Dive::kFound ||
      FindLastKeyBelow(connection, reference, key, nullptr, &last) != Dive::kFound) {
    return false;
  }
  size_t narrowPoints = 0;
  const std::vector<std::string> points = SpreadPoints(first[0], last[0], pieces, narrowest, &narrowPoints);
  *narrow = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    KeyValue bound;
    const Dive found = FindLastKeyBelow(connection, reference, key, &points[i], &bound);
    // A failed dive leaves a wider range; its read tells what went wrong.
    if (found == Dive::kFailed) break;
    if (found == Dive::kFound && (bounds->empty() || bounds->back() != bound)) bounds->push_back(std::move(bound));
    if (i < narrowPoints) *narrow = bounds->size();
  }
  return true;
}

// The pieces between bounds counted over the connections and laid out as
// ranges as their counts come in, each range queued at once: the counts of
// the narrow first pieces go first, so that their ranges are read while
// the others are still counted. The counts give every range's first row
// and, once all are in, the progress total.
class CountedRanges {
 public:
  CountedRanges(SplitTable& split, DbConnection& connection, ChunkReaders& readers, const RowChunk& model,
                const SplitKey& key, const std::string& reference, const std::vector<KeyValue>& bounds,
                size_t narrow, uint64_t narrowest, uint64_t step, uint64_t wanted)
      : split_(split), connection_(connection), readers_(readers), model_(model), key_(key), reference_(reference),
        bounds_(bounds), narrow_(narrow), narrowest_(narrowest), step_(step), wanted_(wanted),
        counts_(bounds.size() + 1) {}
  ~CountedRanges() { Settle(); }

  // Counts every piece (up to wanted rows) and lays out and queues their
  // ranges; the rows counted go to *counted. False, with the count's
  // failure reported, when a count failed: then the table is given up.
  bool Count(RunReporter& reporter, uint64_t* counted) {
    while (taken_ < counts_.size() && start_ + rows_ < wanted_) {
      while (queued_ < counts_.size() && (queued_ < narrow_ || taken_ >= narrow_)) QueueCount();
      RowChunk& chunk = *counts_[taken_];
      if (!readers_.IsDone(&chunk)) {
        if (readers_.Reclaim(&chunk)) ReadChunk(connection_, chunk, false);
        else readers_.WaitDone(&chunk);
      }
      if (chunk.thrown) std::rethrow_exception(chunk.thrown);
      if (!chunk.complete) {
        Settle();
        chunk.messages.Replay(reporter, 0, std::numeric_limits<size_t>::max());
        return false;
      }
      ++taken_;
      // The narrow ranges are all queued before the other counts.
      Take(chunk.rows, taken_ == counts_.size() || taken_ == narrow_);
      if (!Release() || !split_.CopyDone(false)) {
        failed_ = true;
        break;
      }
    }
    if (taken_ < counts_.size() && !failed_ && open_) Emit();
    Settle();
    *counted = counted_;
    return true;
  }

  // Queues the ranges laid out and not queued yet, as the window lets it;
  // false once the table failed.
  bool Release() {
    while (!failed_ && next_ < ranges_.size()) {
      const Range& range = ranges_[next_++];
      if (!split_.Add(model_, key_, reference_, range.hasAfter ? &range.after : nullptr,
                      range.hasUpTo ? &range.upTo : nullptr, range.firstRow, range.limit)) {
        failed_ = true;
      }
    }
    return !failed_;
  }

 private:
  struct Range {
    KeyValue after, upTo;
    bool hasAfter = false, hasUpTo = false;
    uint64_t firstRow = 0;
    uint64_t limit = 0;
  };

  void QueueCount() {
    const size_t i = queued_;
    auto chunk = std::make_unique<RowChunk>(model_.messages.ProcessLogEnabled());
    chunk->countOnly = true;
    chunk->table = model_.table;
    chunk->tableQuery = model_.tableQuery;
    chunk->query = "SELECT COUNT(*) FROM " + reference_ +
                   KeyRangeCondition(key_, i ? &bounds_[i - 1] : nullptr, i < bounds_.size() ? &bounds_[i] : nullptr);
    counts_[i] = std::move(chunk);
    // Counted as queued first: a queuing that fails part way may have
    // queued it.
    ++queued_;
    readers_.Queue(counts_[i].get());
  }

  // No count is left with another connection.
  void Settle() {
    for (size_t i = taken_; i < queued_; ++i) {
      if (!readers_.Reclaim(counts_[i].get())) readers_.WaitDone(counts_[i].get());
    }
    taken_ = queued_;
  }

  // Takes in the count of the next piece: a piece joins the range laid out
  // while they fit its width together; last: no piece follows.
  void Take(uint64_t rows, bool last) {
    counted_ += rows;
    if (open_ && rows_ + rows > Width()) Emit();
    if (!open_) {
      open_ = true;
      rows_ = 0;
    }
    rows_ += rows;
    upToPiece_ = taken_ - 1;
    if (last) Emit();
  }

  uint64_t Width() const {
    return step_ * RangeCells(ranges_.size(), narrowest_) / narrowest_;
  }

  // Lays out the pieces taken in since the last range: a range far above
  // its width (a key crowded in part of its span) is cut by steps of rows
  // found on the key.
  void Emit() {
    open_ = false;
    const bool hasUpTo = upToPiece_ < bounds_.size();
    // Only a table emptied since its bounds were found has no rows here; it
    // still gets its one read.
    if (rows_ == 0 && (hasUpTo || start_ > 0 || !ranges_.empty())) return;
    while (rows_ > 2 * Width() && wanted_ - start_ > Width()) {
      const uint64_t width = Width();
      KeyValue bound;
      if (FindKeyAfterRows(connection_, reference_, key_, hasLower_ ? &lower_ : nullptr, width, &bound) !=
          Dive::kFound) {
        break;
      }
      Push(&bound, 0);
      lower_ = std::move(bound);
      hasLower_ = true;
      start_ += width;
      rows_ -= width;
    }
    Push(hasUpTo ? &bounds_[upToPiece_] : nullptr, wanted_ - start_ < rows_ ? wanted_ - start_ : 0);
    if (hasUpTo) lower_ = bounds_[upToPiece_];
    hasLower_ = hasUpTo;
    start_ += rows_;
    rows_ = 0;
  }

  void Push(const KeyValue* upTo, uint64_t limit) {
    Range range;
    if (hasLower_) {
      range.after = lower_;
      range.hasAfter = true;
    }
    if (upTo) {
      range.upTo = *upTo;
      range.hasUpTo = true;
    }
    range.firstRow = start_;
    range.limit = limit;
    ranges_.push_back(std::move(range));
  }

  SplitTable& split_;
  DbConnection& connection_;
  ChunkReaders& readers_;
  const RowChunk& model_;
  const SplitKey& key_;
  const std::string& reference_;
  const std::vector<KeyValue>& bounds_;
  const size_t narrow_;  // the pieces of the narrow first ranges
  const uint64_t narrowest_;
  const uint64_t step_;
  const uint64_t wanted_;
  std::vector<std::unique_ptr<RowChunk>> counts_;  // one per piece, made as queued
  size_t queued_ = 0;  // the counts queued
  size_t taken_ = 0;   // the counts taken in, in order
  uint64_t counted_ = 0;
  std::vector<Range> ranges_;  // laid out, in order
  size_t next_ = 0;            // the first range not queued
  bool failed_ = false;
  // The range being laid out: the pieces taken in since the last one.
  bool open_ = false;
  uint64_t rows_ = 0;
  size_t upToPiece_ = 0;
  // Where the next range starts: after lower_ (none: at the start), the table's row start_.
  KeyValue lower_;
  bool hasLower_ = false;
  uint64_t start_ = 0;
};

}  // namespace

bool ExportSplitRows(DbConnection& connection, ChunkReaders& readers, RunReporter& reporter, ScriptOutput& output,
                     const std::string& database, const std::string& table, const std::string& tableQuery,
                     const RowSelect& select, const std::function<uint64_t()>& countRows, uint64_t* count,
                     bool* counted, const std::string& limit, const std::string& spoolDirectory, bool* ok) {
  const uint64_t wanted = limit.empty() ? std::numeric_limits<uint64_t>::max() : std::strtoull(limit.c_str(), nullptr, 10);
  if (readers.Count() == 0 || select.form == RowForm::kRaw) return false;
  const auto countTable = [&] {
    *count = countRows();
    *counted = true;
    return std::min(*count, wanted) >= kSplitLeastRows;
  };
  if (readers.MayBeLarge(database, table) ? wanted == 0 : !countTable()) return false;
  // Only the decision and the ranges' sizes rest on the estimate; the
  // bounds are real key values, whatever it says.
  const TableEstimate estimate = EstimateTable(connection, database, table);
  const auto large = [&] {
    const uint64_t rows = std::min(*count, wanted);
    return rows >= kSplitRows || rows * estimate.rowLength >= kSplitBytes;
  };
  if (*counted && !large()) return false;
  SplitKey key;
  if (!FindSplitKey(connection, database, table, tableQuery, &key)) return false;
  const bool spread = key.columns[0].integer;
  // Only an integer key is cut where its values say; any other is stepped
  // over, which needs the count first.
  if (!*counted && !spread && (!countTable() || !large())) return false;
  const uint64_t base = *counted ? *count : estimate.rows;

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

  // An integer key is cut where its values say, the pieces' rows counted by
  // the connections side by side while the first ranges are read already:
  // that gives where each range's rows stand in the table, and the total,
  // without a pass over the key on this connection.
  std::vector<KeyValue> bounds;
  const uint64_t narrowest = std::min(kNarrowest, step / fewest);
  size_t narrow = 0;
  if (spread && SpreadBounds(connection, reference, key, std::max<uint64_t>(2, (base + step - 1) / step), narrowest,
                             &bounds, &narrow)) {
    SplitTable split(connection, readers, reporter, output, ranges);
    CountedRanges layout(split, connection, readers, model, key, reference, bounds, narrow, narrowest, step, wanted);
    uint64_t rows = 0;
    if (!layout.Count(reporter, &rows)) {
      split.Drop();
      *ok = false;
      return true;
    }
    split.SetTotal(CappedRowTotal(*counted ? *count : rows, limit));
    layout.Release();
    *ok = split.CopyDone(true) && split.rendered();
    EndProgress(reporter);
    return true;
  }
  if (!*counted) return false;

  SplitTable split(connection, readers, reporter, output, ranges);
  split.SetTotal(CappedRowTotal(*count, limit));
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
