#include "dump/row_export.h"

#include <cstdlib>
#include <memory>

#include "dump/row_lines.h"
#include "dump/split_rows.h"

namespace {

// The first field of a one-row result as a count; 0 when it cannot be had.
uint64_t QueryCount(DbConnection& connection, const std::string& query) {
  std::unique_ptr<QueryResult> result = connection.Query(query, false);
  ResultRow row;
  if (!result || !result->Next(&row) || row.count == 0 || !row.fields[0]) return 0;
  return std::strtoull(row.fields[0], nullptr, 10);
}

}  // namespace

bool ExportTableRows(DumpContext& context, ScriptOutput& output, const std::string& query,
                     const std::string& tableReference, const std::string& database, const std::string& table,
                     const RowSelect& select) {
  DbConnection& connection = context.connection;
  RunReporter& reporter = context.reporter;

  // A table the server estimates large may be counted range by range over
  // the other connections instead of in one pass here.
  bool split = false;
  if (context.chunkReaders &&
      ExportSplitRows(connection, *context.chunkReaders, reporter, output, database, table, query, select, nullptr,
                      context.settings.limit, context.settings.spoolDirectory, &split)) {
    return split;
  }
  // Count and rows come from the run's snapshot, so on transactional tables
  // the total shown is the number of lines written. A count that cannot be
  // had leaves the total at 0; the row query then reports the real problem.
  const uint64_t count = QueryCount(connection, "SELECT COUNT(*) FROM " + tableReference);
  const uint64_t total = CappedRowTotal(count, context.settings.limit);
  if (context.chunkReaders &&
      ExportSplitRows(connection, *context.chunkReaders, reporter, output, database, table, query, select, &count,
                      context.settings.limit, context.settings.spoolDirectory, &split)) {
    return split;
  }

  std::unique_ptr<QueryResult> result = connection.Query(query, true);
  if (!result) {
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
    return false;
  }
  reporter.ProcessLog("EXECUTE QUERY:\t " + query);

  bool ok = WriteRows(*result, select, table, 0, total, output, reporter);
  // A stream cut off by the server looks like its end; only the error number tells.
  if (ok && connection.LastErrorNumber() != 0) {
    const std::string reason = connection.LastError();
    reporter.Fail("Not complete table " + table + ": " + reason, QueryErrorLine(query, reason));
    ok = false;
  }
  result.reset();
  EndProgress(reporter);
  return ok;
}
