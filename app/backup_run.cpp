#include "app/backup_run.h"

#include <cstdlib>
#include <sched.h>
#include <ctime>
#include <thread>

#include "app/number_text.h"
#include "archive/archive_naming.h"
#include "archive/archive_writer.h"
#include "db/db_connection.h"
#include "dump/dump_context.h"
#include "dump/traversal.h"
#include "log/console.h"
#include "log/error_log.h"

namespace {

// Long enough that a slow disk or a high compression level never makes the
// server give up on a client that is still reading.
const char kSessionTimeout[] = "SET SESSION net_write_timeout = 86400";

// The composed selects read a backslash in a literal as an escape; under a
// server's NO_BACKSLASH_ESCAPES they would write other bytes into the scripts.
// The statement itself holds no backslash, so it means the same in any mode.
const char kSessionSqlMode[] =
    "SET SESSION sql_mode = TRIM(BOTH ',' FROM REPLACE(CONCAT(',', @@SESSION.sql_mode, ','), "
    "',NO_BACKSLASH_ESCAPES,', ','))";

ArchiveOptions MakeArchiveOptions(const RunSettings& settings, const CommandLine& commandLine) {
  ArchiveOptions options;
  options.path = settings.archivePath;
  options.compressionLevel = CompressionLevel(commandLine);
  options.comment = "server=" + settings.server + "\nport=" + settings.portText + "\nuser=" + settings.user;
  options.attachmentPath = commandLine.Value("attachment").value_or("");
  options.threads = JobCount(commandLine);
  return options;
}

}  // namespace

int CompressionLevel(const CommandLine& commandLine) {
  const auto text = commandLine.Value("compression");
  if (!text) return 9;
  const auto level = ParseBase10Integer(*text);
  return level ? static_cast<int>(*level) : 9;
}

int JobCount(const CommandLine& commandLine) {
  if (const auto jobs = commandLine.Value("jobs")) return std::atoi(jobs->c_str());
  // The processors this process may run on, which a container or taskset
  // may hold below the machine's count.
  cpu_set_t allowed;
  int processors = 0;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) processors = CPU_COUNT(&allowed);
  if (processors <= 0) processors = static_cast<int>(std::thread::hardware_concurrency());
  return processors <= 0 ? 1 : processors > 256 ? 256 : processors;
}

BackupOutcome RunBackup(RunSettings& settings, const RunChoices& choices, const CommandLine& commandLine) {
  PlaceholderValues values;
  values.user = settings.user;
  values.host = settings.host.empty() ? MachineHostName() : settings.host;
  values.database = settings.database;
  values.dateTimeFormat = settings.dateTimeFormat;
  values.startTime = std::time(nullptr);
  settings.archivePath = ComposeArchivePath(
      ChooseArchivePattern(settings.outputDir, commandLine.Value("name"), settings.database), values);

  DbConnection connection;
  if (!connection.Connect(settings.server, choices.portNumber, settings.user, settings.password, settings.host,
                          settings.database)) {
    ConsoleMessage("Not connect SQL server!");
    ConsoleMessage(connection.LastError());
    return BackupOutcome::kConnectFailed;
  }
  connection.Execute(kSessionTimeout);
  if (!connection.Execute(kSessionSqlMode)) {
    ConsoleMessage("Not set session sql_mode: " + connection.LastError());
    LogRunError(std::string("ERROR QUERY: ") + kSessionSqlMode);
  }

  std::unique_ptr<ArchiveWriter> archive;
  if (settings.archiveMode) {
    archive = OpenArchive(MakeArchiveOptions(settings, commandLine));
    if (!archive) {
      connection.Close();
      return BackupOutcome::kCompleted;
    }
  }

  DumpContext context{settings, connection, archive.get()};
  if (settings.database.empty()) {
    BackupAllDatabases(context, choices.useBaseName);
  } else {
    BackupDatabase(context, settings.database, choices.useBaseName);
  }
  connection.Close();
  if (archive) CloseArchive(std::move(archive), RunErrorCount() > 0);
  return BackupOutcome::kCompleted;
}
