#include "dump/row_export.h"

#include <cstdlib>
#include <memory>
#include <vector>

#include "dump/row_lines.h"
#include "dump/split_rows.h"

namespace {

// What the rows of a table read before its count may hold in memory.
constexpr size_t kHeldBytes = 1 << 20;

// The first field of a one-row result as a count; 0 when it cannot be had.
uint64_t QueryCount(DbConnection& connection, const std::string& query) {
  std::unique_ptr<QueryResult> result = connection.Query(query, false);
  ResultRow row;
  if (!result || !result->Next(&row) || row.count == 0 || !row.fields[0]) return 0;
  return std::strtoull(row.fields[0], nullptr, 10);
}

// The rows of a streamed result read into memory, then given out again.
class HeldRows : public QueryResult {
 public:
  explicit HeldRows(unsigned fieldCount) : fieldCount_(fieldCount), fields_(fieldCount) {}

  // Reads result to its end (or to where it broke off): true. False, with
  // rows of result read and dropped, once a row would be the
  // kSplitLeastRows-th or take the rows held past kHeldBytes.
  bool ReadAll(QueryResult& result) {
    ResultRow row;
    while (result.Next(&row)) {
      size_t size = 0;
      for (unsigned i = 0; i < row.count; ++i) size += row.fields[i] ? row.lengths[i] : 0;
      if (rows_ + 1 == kSplitLeastRows || bytes_.size() + size > kHeldBytes) return false;
      for (unsigned i = 0; i < fieldCount_; ++i) {
        const bool null = i >= row.count || !row.fields[i];
        starts_.push_back(null ? kNull : bytes_.size());
        lengths_.push_back(null ? 0 : row.lengths[i]);
        if (!null) bytes_.append(row.fields[i], row.lengths[i]);
      }
      ++rows_;
    }
    return true;
  }

  uint64_t rows() const { return rows_; }
  unsigned FieldCount() const override { return fieldCount_; }

  bool Next(ResultRow* row) override {
    if (given_ == rows_) return false;
    const size_t first = given_ * fieldCount_;
    for (unsigned i = 0; i < fieldCount_; ++i) {
      fields_[i] = starts_[first + i] == kNull ? nullptr : bytes_.data() + starts_[first + i];
    }
    row->fields = fields_.data();
    row->lengths = lengths_.data() + first;
    row->count = fieldCount_;
    ++given_;
    return true;
  }

 private:
  static constexpr size_t kNull = static_cast<size_t>(-1);

  const unsigned fieldCount_;
  std::string bytes_;                  // every value's bytes, one after another
  std::vector<size_t> starts_;         // each value's start in bytes_, kNull for NULL
  std::vector<unsigned long> lengths_;
  std::vector<const char*> fields_;    // the row given out last
  uint64_t rows_ = 0;
  uint64_t given_ = 0;
};

// The messages of a row query that failed; what the failed listing of raw
// rows said already is not said again.
void ReportFailedQuery(DbConnection& connection, RunReporter& reporter, const std::string& query,
                       const std::string& table, const RowSelect& select) {
  const std::string reason = connection.LastError();
  const std::string processLine = "ERROR EXECUTE QUERY:\t " + query;
  if (select.form == RowForm::kRaw) {
    // Its failed listing has named the table and failed it already (a
    // table dropped after it was listed fails both).
    reporter.Notice("", QueryErrorLine(query, reason));
    reporter.ProcessLog(processLine);
  } else {
    reporter.Fail("Not read table " + table + ": " + reason, QueryErrorLine(query, reason), processLine);
  }
}

// Writes result's rows, total the progress total, and says whether the
// stream broke off; false after its messages when any row was not written.
bool WriteResult(DbConnection& connection, RunReporter& reporter, QueryResult& result, const std::string& query,
                 const std::string& table, const RowSelect& select, uint64_t total, ScriptOutput& output) {
  bool ok = WriteRows(result, select, table, 0, total, output, reporter);
  // A stream cut off by the server looks like its end; only the error number tells.
  if (ok && connection.LastErrorNumber() != 0) {
    const std::string reason = connection.LastError();
    reporter.Fail("Not complete table " + table + ": " + reason, QueryErrorLine(query, reason));
    ok = false;
  }
  return ok;
}

}  // namespace

bool ExportTableRows(DumpContext& context, ScriptOutput& output, const std::string& query,
                     const std::string& tableReference, const std::string& database, const std::string& table,
                     const RowSelect& select, bool fewRows) {
  DbConnection& connection = context.connection;
  RunReporter& reporter = context.reporter;

  if (fewRows) {
    std::unique_ptr<QueryResult> result = connection.Query(query, true);
    if (!result) {
      ReportFailedQuery(connection, reporter, query, table, select);
      return false;
    }
    HeldRows held(result->FieldCount());
    if (held.ReadAll(*result)) {
      // Every row read is every row in the snapshot: their number is the count.
      reporter.ProcessLog("EXECUTE QUERY:\t " + query);
      const bool ok = WriteResult(connection, reporter, held, query, table, select, held.rows(), output);
      result.reset();
      EndProgress(reporter);
      return ok;
    }
    // More rows than the estimate said: the rest is read past and the table
    // counted and read as any other.
    result.reset();
  }

  // Count and rows come from the run's snapshot, so on transactional tables
  // the total shown is the number of lines written. A count that cannot be
  // had leaves the total at 0; the row query then reports the real problem.
  const auto countRows = [&] { return QueryCount(connection, "SELECT COUNT(*) FROM " + tableReference); };
  uint64_t count = 0;
  bool counted = false;
  // A table the server estimates large may be counted range by range over
  // the other connections instead of in one pass here.
  bool split = false;
  if (context.chunkReaders &&
      ExportSplitRows(connection, *context.chunkReaders, reporter, output, database, table, query, select, countRows,
                      &count, &counted, context.settings.limit, context.settings.spoolDirectory, &split)) {
    return split;
  }
  if (!counted) count = countRows();
  const uint64_t total = CappedRowTotal(count, context.settings.limit);

  std::unique_ptr<QueryResult> result = connection.Query(query, true);
  if (!result) {
    ReportFailedQuery(connection, reporter, query, table, select);
    return false;
  }
  reporter.ProcessLog("EXECUTE QUERY:\t " + query);
  const bool ok = WriteResult(connection, reporter, *result, query, table, select, total, output);
  result.reset();
  EndProgress(reporter);
  return ok;
}
