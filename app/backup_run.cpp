#include "app/backup_run.h"

#include <ctime>
#include <memory>

#include "archive/archive_naming.h"
#include "archive/archive_writer.h"
#include "db/mariadb_connection.h"
#include "dump/dump_context.h"
#include "dump/traversal.h"
#include "output/file_sink.h"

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
  values.database = settings.database;
  values.dateTimeFormat = settings.dateTimeFormat;
  values.startTime = std::time(nullptr);
  return ComposeArchivePath(ChooseArchivePattern(settings.outputDir, settings.archiveName, settings.database),
                            values);
}

ArchiveOptions MakeArchiveOptions(const RunSettings& settings, const std::string& path) {
  ArchiveOptions options;
  options.path = path;
  options.compressionLevel = settings.compressionLevel;
  options.comment = "server=" + settings.server + "\nport=" + settings.portText + "\nuser=" + settings.user;
  options.attachmentPath = settings.attachmentPath;
  options.threads = settings.jobs;
  return options;
}

}  // namespace

BackupOutcome RunBackup(const RunSettings& settings, RunReporter& reporter) {
  // Taken before connecting, so the stamp is the run's start in file mode too.
  const std::string archivePath = ArchivePath(settings);

  ConnectSettings connect;
  connect.server = settings.server;
  connect.port = settings.port;
  connect.user = settings.user;
  connect.password = settings.password;
  connect.host = settings.host;
  connect.database = settings.database;
  MariadbConnection connection;
  if (!connection.Connect(connect)) {
    reporter.Fail("", "ERROR CONNECT: Server=" + settings.server + ",Port=" + std::to_string(settings.port) +
                          ",User=" + LoginName(connect) + ",DataBase=" + settings.database);
    reporter.Console("Not connect SQL server!");
    reporter.Console(connection.LastError());
    return BackupOutcome::kConnectFailed;
  }
  connection.Execute(kSessionTimeout);
  if (!connection.Execute(kSessionTimeZone)) {
    reporter.Fail("Not set session time zone: " + connection.LastError(),
                  std::string("ERROR QUERY: ") + kSessionTimeZone);
  }
  if (!connection.Execute(kSessionSqlMode)) {
    reporter.Fail("Not set session sql_mode: " + connection.LastError(),
                  std::string("ERROR QUERY: ") + kSessionSqlMode);
  }

  std::unique_ptr<TableSink> sink;
  ArchiveWriter* archive = nullptr;
  if (settings.archiveMode) {
    auto writer = std::make_unique<ArchiveWriter>(reporter);
    if (!writer->Open(MakeArchiveOptions(settings, archivePath))) return BackupOutcome::kCompleted;
    archive = writer.get();
    sink = std::move(writer);
  } else {
    sink = std::make_unique<FileSink>(reporter);
  }

  DumpContext context{connection, *sink, reporter, settings.table, settings.limit, settings.useBaseName,
                      settings.clientQuoting};
  BackupScope(context, settings.database);
  connection.Close();
  if (archive) archive->Close();
  return BackupOutcome::kCompleted;
}
