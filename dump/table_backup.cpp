#include "dump/table_backup.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "archive/archive_writer.h"
#include "dump/entry_names.h"
#include "dump/row_export.h"
#include "dump/script_output.h"
#include "dump/table_script.h"
#include "log/console.h"
#include "log/error_log.h"
#include "log/log_file.h"
#include "output/fd_output_stream.h"
#include "output/staged_file.h"

namespace {

// Structure statements, then rows, into output; true when the rows were all written.
bool WriteScript(DumpContext& context, ScriptOutput& output, const std::string& database,
                 const std::string& table, const std::string& tableReference) {
  const std::string expression = WriteTableStructure(context, output, database, table);
  const std::string query = ComposeRowSelect(tableReference, expression, context.settings.limit);
  return ExportTableRows(context, output, query, tableReference, table, !expression.empty());
}

void ReportFileFailure(const std::string& path, const std::string& reason) {
  ConsoleMessage("Not write file " + path);
  LogRunError("ERROR FILE: " + path + ": " + reason);
}

bool BackupTableToFile(DumpContext& context, const std::string& database, const std::string& table,
                       const std::string& tableReference) {
  const std::string directory = EncodeNameForPath(database);
  const std::string path = TableScriptPath(database, table);
  struct stat info;
  if (::stat(directory.c_str(), &info) != 0 && ::mkdir(directory.c_str(), 0777) != 0) {
    ReportFileFailure(path, std::strerror(errno));
    return false;
  }
  StagedFile file;
  std::string reason;
  if (!file.Create(path, &reason)) {
    ReportFileFailure(path, reason);
    return false;
  }
  FdOutputStream stream(file.fd());
  bool exported;
  {
    ScriptOutput output(stream, ScriptOutput::Kind::kPlainFile);
    exported = WriteScript(context, output, database, table, tableReference);
    if (!output.Flush()) {
      ReportFileFailure(path, stream.FailureReason());
      return false;
    }
  }
  if (!file.Finish(&reason)) {
    ReportFileFailure(path, reason);
    return false;
  }
  // A run that has met an error keeps an earlier good script where it is.
  const bool mayReplace = exported && RunErrorCount() == 0;
  StagedFile::Placement placement;
  if (!file.Place(mayReplace, &placement, &reason)) {
    ReportFileFailure(path, reason);
    return false;
  }
  if (placement == StagedFile::Placement::kPartial) {
    ConsoleMessage("File kept as " + file.PartialPath());
    WriteLogLine("ERROR FILE: kept as " + file.PartialPath(), kErrorLogName);
  }
  return exported;
}

}  // namespace

bool BackupTable(DumpContext& context, const std::string& database, const std::string& table, bool useBaseName) {
  if (table.empty() || (useBaseName && database.empty())) {
    ConsoleMessage("Empty database or table for backup!");
    LogRunError(useBaseName ? "ERROR BACKUP: database=" + database + ", table=" + table
                            : "ERROR BACKUP: table=" + table);
    return false;
  }
  const std::string tableReference =
      useBaseName ? QuoteIdentifier(database) + "." + QuoteIdentifier(table) : QuoteIdentifier(table);

  if (!context.archive) return BackupTableToFile(context, database, table, tableReference);

  ScriptOutput output(context.archive->EntryStream(), ScriptOutput::Kind::kArchiveEntry);
  const bool exported = WriteScript(context, output, database, table, tableReference);
  // A failed write to the archive is reported once, when the archive is completed.
  output.Flush();
  return exported;
}
