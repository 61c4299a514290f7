#include "app/backup_run.h"

#include <ctime>
#include <memory>
#include <vector>

#include "app/server_connection.h"
#include "archive/archive_naming.h"
#include "archive/archive_writer.h"
#include "db/mariadb_factory.h"
#include "dump/dump_context.h"
#include "dump/entry_names.h"
#include "dump/object_statements.h"
#include "dump/read_ahead.h"
#include "dump/traversal.h"
#include "output/file_sink.h"
#include "text/control_bytes.h"
#include "text/secret_text.h"
#include "text/sql_text.h"

namespace {

// Long enough that a slow disk or a high compression level never makes the
// server give up on a client that is still reading.
const char kSessionTimeout[] = "SET SESSION net_write_timeout = 86400";

// TIMESTAMP values are written in UTC, which the scripts' first line sets for
// the restore too: the instants survive servers in other zones and the
// repeated hour of a daylight-saving change.
const char kSessionTimeZone[] = "SET SESSION time_zone = '+00:00'";

// The composed selects read a backslash in a literal as an escape; under a
// server's NO_BACKSLASH_ESCAPES they would write other bytes into the scripts.
// The statement itself holds no backslash, so it means the same in any mode.
const char kSessionSqlMode[] =
    "SET SESSION sql_mode = TRIM(BOTH ',' FROM REPLACE(CONCAT(',', @@SESSION.sql_mode, ','), "
    "',NO_BACKSLASH_ESCAPES,', ','))";

std::string ArchivePath(const RunSettings& settings) {
  PlaceholderValues values;
  values.user = settings.user;
  values.host = settings.host.empty() ? MachineHostName() : settings.host;
  // A database name is a name like any other: "a/b" names a file, not a folder.
  values.database = settings.database.empty() ? "" : EncodeNameForPath(settings.database);
  values.dateTimeFormat = settings.dateTimeFormat;
  values.startTime = std::time(nullptr);
  return ComposeArchivePath(ChooseArchivePattern(settings.outputDir, settings.archiveName, settings.database),
                            values);
}

ArchiveOptions MakeArchiveOptions(const RunSettings& settings, const std::string& path) {
  ArchiveOptions options;
  options.path = path;
  options.compressionLevel = settings.compressionLevel;
  // One line per value: a line feed in a value must not add a line.
  options.comment = "server=" + EscapeControlBytes(settings.server) + "\nport=" +
                    EscapeControlBytes(settings.portText) + "\nuser=" + EscapeControlBytes(settings.user);
  options.attachmentPath = settings.attachmentPath;
  options.threads = settings.jobs;
  return options;
}

// A session setting that could not be made: its message and its statement.
struct SessionFailure {
  std::string message;
  std::string statement;
};

const char kReadSqlMode[] = "SELECT @@SESSION.sql_mode";
const char kQuoteShownNames[] = "SET SESSION sql_quote_show_create = 1";

// The server shows definitions in the words of the session's sql_mode; the
// scripts need the backquoted, complete form that every mode reads. False,
// with the statement that failed in *failed.
bool SetDefinitionSqlMode(DbConnection& connection, std::string* failed) {
  *failed = kReadSqlMode;
  std::unique_ptr<QueryResult> result = connection.Query(kReadSqlMode, false);
  ResultRow row;
  if (!result || !result->Next(&row) || row.count < 1 || !row.fields[0]) return false;
  const std::string mode = SqlModeForDefinitions(std::string(row.fields[0], row.lengths[0]));
  result.reset();
  *failed = "SET SESSION sql_mode = " + QuoteStringLiteral(mode);
  if (!connection.Execute(*failed)) return false;
  *failed = kQuoteShownNames;
  return connection.Execute(kQuoteShownNames);
}

// Sets up the session every connection of the run reads in; what failed.
std::vector<SessionFailure> SetUpSession(DbConnection& connection, bool fullSchema) {
  connection.Execute(kSessionTimeout);
  std::vector<SessionFailure> failures;
  if (!connection.Execute(kSessionTimeZone)) {
    failures.push_back({"Not set session time zone: " + connection.LastError(), kSessionTimeZone});
  }
  if (!connection.Execute(kSessionSqlMode)) {
    failures.push_back({"Not set session sql_mode: " + connection.LastError(), kSessionSqlMode});
  } else if (std::string failed; fullSchema && !SetDefinitionSqlMode(connection, &failed)) {
    failures.push_back({"Not set session sql_mode: " + connection.LastError(), failed});
  }
  return failures;
}

}  // namespace

BackupOutcome RunBackup(RunSettings* mutableSettings, RunReporter& reporter) {
  const RunSettings& settings = *mutableSettings;
  // Taken before connecting, so the stamp is the run's start in file mode too.
  const std::string archivePath = ArchivePath(settings);

  // Every further connection is connected as the first one was, with its
  // session; one whose session cannot be set up is not used.
  const bool fullSchema = settings.fullSchema;
  MariadbFactory factory(ConnectSettingsOf(settings), [fullSchema](DbConnection& connection, std::string* reason) {
    const std::vector<SessionFailure> failures = SetUpSession(connection, fullSchema);
    if (!failures.empty()) *reason = failures[0].message;
    return failures.empty();
  });
  ForgetSecret(&mutableSettings->password);
  std::string reason;
  const std::unique_ptr<MariadbConnection> first = factory.Connect(&reason);
  if (!first || settings.connections == 1) factory.Close();
  if (!first) {
    ReportConnectFailure(reporter, factory.settings(), reason);
    return BackupOutcome::kConnectFailed;
  }
  MariadbConnection& connection = *first;
  for (const SessionFailure& failure : SetUpSession(connection, settings.fullSchema)) {
    reporter.Fail(failure.message, "ERROR QUERY: " + failure.statement);
  }

  std::unique_ptr<RunSink> sink;
  ArchiveWriter* archive = nullptr;
  if (settings.archiveMode) {
    auto writer = std::make_unique<ArchiveWriter>(reporter);
    if (!writer->Open(MakeArchiveOptions(settings, archivePath))) return BackupOutcome::kCompleted;
    archive = writer.get();
    sink = std::move(writer);
  } else {
    sink = std::make_unique<FileSink>(reporter);
  }

  DumpSettings dump;
  dump.table = settings.table;
  dump.limit = settings.limit;
  dump.useBaseName = settings.useBaseName;
  dump.clientQuoting = settings.clientQuoting;
  dump.fullSchema = settings.fullSchema;
  DumpContext context{connection, *sink, reporter, dump};
  if (settings.connections > 1) {
    BackupScopeReadAhead(context, *sink, settings.database, settings.connections, factory);
  } else {
    BackupScope(context, settings.database);
  }
  connection.Close();
  if (archive) archive->Close();
  return BackupOutcome::kCompleted;
}
