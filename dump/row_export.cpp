#include "dump/row_export.h"

#include <cstdio>
#include <cstdlib>

#include "log/console.h"
#include "log/error_log.h"
#include "log/log_file.h"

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

void PrintToStdout(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

const char kProgressClear[] = "\t\t\t\t\t\t\t\t\r";

}  // namespace

bool ExportTableRows(DumpContext& context, ScriptOutput& output, const std::string& query,
                     const std::string& tableReference, const std::string& table, bool composedRows) {
  DbConnection& connection = context.connection;
  const bool logEnabled = context.settings.logEnabled;

  // Count and rows come from one snapshot, so on transactional tables the
  // total shown is the number of lines written. A count that cannot be had
  // leaves the total at 0; the row query then reports the real problem.
  connection.Execute("START TRANSACTION WITH CONSISTENT SNAPSHOT");
  uint64_t count = 0;
  connection.QueryCount("SELECT COUNT(*) FROM " + tableReference, &count);
  const uint64_t total = CappedRowTotal(count, context.settings.limit);

  if (!connection.RunStreamingQuery(query)) {
    if (logEnabled) WriteLogLine("ERROR EXECUTE QUERY:\t " + query, kProcessLogName);
    connection.Execute("COMMIT");
    return false;
  }
  if (logEnabled) WriteLogLine("EXECUTE QUERY:\t " + query, kProcessLogName);

  MYSQL_RES* result = connection.currentResult;
  const unsigned fieldCount = connection.fieldCount;
  uint64_t rowsWritten = 0;
  uint64_t sinceProgress = 0;
  bool ok = true;
  while ((connection.currentRow = mysql_fetch_row(result)) != nullptr) {
    const MYSQL_ROW row = connection.currentRow;
    const unsigned long* lengths = mysql_fetch_lengths(result);
    if (composedRows) {
      // The server's string functions give NULL, with only a warning, when a
      // rendered value would exceed max_allowed_packet.
      bool rendered = true;
      for (unsigned i = 0; i < fieldCount; ++i) rendered = rendered && row[i] != nullptr;
      if (!rendered) {
        const std::string rowNumber = std::to_string(rowsWritten + 1);
        ConsoleMessage("Not render row " + rowNumber + " of table " + table +
                       ", value longer than max_allowed_packet");
        LogRunError("ERROR ROW: table=" + table + ", row=" + rowNumber);
        ok = false;
        break;
      }
    }
    for (unsigned i = 0; i < fieldCount; ++i) output.WriteField(row[i], row[i] ? lengths[i] : 0);
    output.EndLine();
    if (sinceProgress == 1000) {
      PrintToStdout(ProgressLine(rowsWritten, total));
      sinceProgress = 0;
    }
    ++rowsWritten;
    ++sinceProgress;
  }
  // A stream cut off by the server looks like its end; only the error number tells.
  if (ok && connection.LastErrorNumber() != 0) {
    ConsoleMessage("Not complete table " + table + ": " + connection.LastError());
    LogRunError("ERROR QUERY: " + query);
    ok = false;
  }
  connection.ReleaseResult();
  connection.Execute("COMMIT");
  PrintToStdout(kProgressClear);
  return ok;
}
