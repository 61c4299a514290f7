#include "dump/row_export.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

std::string ProgressLine(uint64_t rowsWritten, uint64_t total) {
  char line[96];
  std::snprintf(line, sizeof line, "formating record %llu\tfrom %llu\r",
                static_cast<unsigned long long>(rowsWritten), static_cast<unsigned long long>(total));
  return line;
}

uint64_t CappedRowTotal(uint64_t count, const std::string& limit) {
  if (limit.empty()) return count;
  const unsigned long long cap = std::strtoull(limit.c_str(), nullptr, 10);
  return count < cap ? count : cap;
}

namespace {

const char kProgressClear[] = "\t\t\t\t\t\t\t\t\r";

// The first field of a one-row result as a count; 0 when it cannot be had.
uint64_t QueryCount(DbConnection& connection, const std::string& query) {
  std::unique_ptr<QueryResult> result = connection.Query(query, false);
  ResultRow row;
  if (!result || !result->Next(&row) || row.count == 0 || !row.fields[0]) return 0;
  return std::strtoull(row.fields[0], nullptr, 10);
}

}  // namespace

bool ExportTableRows(DumpContext& context, ScriptOutput& output, const std::string& query,
                     const std::string& tableReference, const std::string& table, bool composedRows) {
  DbConnection& connection = context.connection;
  RunReporter& reporter = context.reporter;

  // Count and rows come from one snapshot, so on transactional tables the
  // total shown is the number of lines written. A count that cannot be had
  // leaves the total at 0; the row query then reports the real problem.
  connection.Execute("START TRANSACTION WITH CONSISTENT SNAPSHOT");
  const uint64_t total = CappedRowTotal(QueryCount(connection, "SELECT COUNT(*) FROM " + tableReference), context.limit);

  std::unique_ptr<QueryResult> result = connection.Query(query, true);
  if (!result) {
    reporter.Fail("", "ERROR QUERY: " + query, "ERROR EXECUTE QUERY:\t " + query);
    connection.Execute("COMMIT");
    return false;
  }
  reporter.ProcessLog("EXECUTE QUERY:\t " + query);

  uint64_t rowsWritten = 0;
  uint64_t sinceProgress = 0;
  bool ok = true;
  ResultRow row;
  while (result->Next(&row)) {
    if (composedRows) {
      // The server's string functions give NULL, with only a warning, when a
      // rendered value would exceed max_allowed_packet.
      bool rendered = true;
      for (unsigned i = 0; i < row.count; ++i) rendered = rendered && row.fields[i] != nullptr;
      if (!rendered) {
        const std::string rowNumber = std::to_string(rowsWritten + 1);
        reporter.Fail("Not render row " + rowNumber + " of table " + table + ", value longer than max_allowed_packet",
                      "ERROR ROW: table=" + table + ", row=" + rowNumber);
        ok = false;
        break;
      }
    }
    for (unsigned i = 0; i < row.count; ++i) output.WriteField(row.fields[i], row.fields[i] ? row.lengths[i] : 0);
    output.EndLine();
    if (sinceProgress == 1000) {
      reporter.Progress(ProgressLine(rowsWritten, total));
      sinceProgress = 0;
    }
    ++rowsWritten;
    ++sinceProgress;
  }
  // A stream cut off by the server looks like its end; only the error number tells.
  if (ok && connection.LastErrorNumber() != 0) {
    reporter.Fail("Not complete table " + table + ": " + connection.LastError(), "ERROR QUERY: " + query);
    ok = false;
  }
  result.reset();
  connection.Execute("COMMIT");
  reporter.Progress(kProgressClear);
  return ok;
}
