#include "app/backup_run.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

#include "app/command_line.h"
#include "app/server_connection.h"
#include "archive/archive_naming.h"
#include "archive/archive_writer.h"
#include "db/mariadb_factory.h"
#include "dump/account_script.h"
#include "dump/dump_context.h"
#include "dump/entry_names.h"
#include "dump/object_statements.h"
#include "dump/read_ahead.h"
#include "dump/run_facts.h"
#include "dump/traversal.h"
#include "manifest/manifest.h"
#include "output/archive_sink.h"
#include "output/file_sink.h"
#include "output/s3_upload.h"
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
  // A database name is a name like any other: "a/b" names a file, not a
  // folder. Several databases are joined as the default name joins its parts.
  for (const std::string& database : settings.selection.databases) {
    values.database += (values.database.empty() ? "" : "_") + EncodeNameForPath(database);
  }
  values.dateTimeFormat = settings.dateTimeFormat;
  values.startTime = std::time(nullptr);
  return ComposeArchivePath(ChooseArchivePattern(settings.outputDir, settings.archiveName, values.database),
                            values);
}

ArchiveOptions MakeArchiveOptions(const RunSettings& settings, const std::string& path) {
  ArchiveOptions options;
  options.path = path;
  options.compressionLevel = settings.compressionLevel;
  // One line per value: a line feed in a value must not add a line.
  // Through a socket, the socket is where the data came from.
  const std::string& server = settings.socket.empty() ? settings.server : settings.socket;
  options.comment = "server=" + EscapeControlBytes(server) + "\nport=" +
                    EscapeControlBytes(settings.portText) + "\nuser=" + EscapeControlBytes(settings.user);
  options.attachmentPath = settings.attachmentPath;
  options.threads = settings.jobs;
  return options;
}

// A session setting that could not be made: its message and its statement.
struct SessionFailure {
  std::string message;
  std::string statement;
  std::string reason;  // the server's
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
  const auto failed = [&](const char* what, const std::string& statement) {
    failures.push_back({std::string("Not set session ") + what + ": " + connection.LastError(), statement,
                        connection.LastError()});
  };
  if (!connection.Execute(kSessionTimeZone)) failed("time zone", kSessionTimeZone);
  if (!connection.Execute(kSessionSqlMode)) {
    failed("sql_mode", kSessionSqlMode);
  } else if (std::string statement; fullSchema && !SetDefinitionSqlMode(connection, &statement)) {
    failed("sql_mode", statement);
  }
  return failures;
}

// What every database's manifest says of the run, before its scripts.
Manifest RunManifest(const RunSettings& settings, const ServerFacts& server, std::time_t start) {
  Manifest run;
  run.toolVersion = kVersionText;
  run.server = server;
  run.startUtc = UtcIsoTime(start);
  run.options.fullSchema = settings.fullSchema;
  run.options.useBaseName = settings.useBaseName;
  run.options.limit = settings.limit;
  run.options.clientQuoting = settings.clientQuoting;
  run.options.tables = settings.selection.tables;
  for (const NamePattern& pattern : settings.selection.excludes) run.options.excludes.push_back(pattern.text);
  run.options.connections = settings.connections;
  return run;
}

// Last, once every script is placed: each database's manifest beside its
// scripts, telling how the run ended.
void WriteManifests(Manifest run, const ScopeSnapshot& snapshot, RunSink& sink, RunReporter& reporter) {
  run.snapshot = snapshot.facts;
  run.binaryLog = snapshot.binaryLog;
  run.endUtc = UtcIsoTime(std::time(nullptr));
  std::vector<Manifest> manifests = ManifestsByDatabase(run, sink.Placed());
  for (const EmptyDatabase& empty : snapshot.emptyDatabases) {
    manifests.push_back(run);
    Manifest& manifest = manifests.back();
    manifest.database = empty.name;
    manifest.emptyDatabase = true;
    manifest.characterSet = empty.characterSet;
    manifest.collation = empty.collation;
  }
  // The accounts, beside the folders, have the run's top-level manifest.
  Manifest top = run;
  for (const ManifestScript& script : sink.Placed()) {
    if (script.kind == ScriptKind::kAccounts) top.scripts.push_back(script);
  }
  for (Manifest& manifest : manifests) {
    manifest.errorCount = static_cast<uint64_t>(reporter.FailureCount());
    manifest.completed = manifest.errorCount == 0;
    sink.WriteManifest(EncodeNameForPath(manifest.database) + "/" + kManifestName, ManifestJson(manifest));
  }
  if (!top.scripts.empty()) {
    top.errorCount = static_cast<uint64_t>(reporter.FailureCount());
    top.completed = top.errorCount == 0;
    sink.WriteManifest(kManifestName, ManifestJson(top));
  }
}

// Moves standard output to a descriptor of its own for the archive and
// points descriptor 1 at /dev/null, so that nothing else the process prints
// (progress, a library's message) can land inside the archive. -1 when it
// cannot be moved.
int TakeStandardOutput() {
  const int archive = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (archive < 0 || null < 0 || ::dup2(null, STDOUT_FILENO) < 0) {
    if (archive >= 0) ::close(archive);
    if (null >= 0) ::close(null);
    return -1;
  }
  ::close(null);
  return archive;
}

std::string TemporaryDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

// The upload of an archive to an object store, started before the server is
// asked anything: a store that refuses ends the run at once. Null, after
// its failure is reported, when it cannot start.
std::unique_ptr<S3UploadSink> StartUpload(S3Client& client, const std::string& path, RunReporter& reporter) {
  S3Location object;
  std::string reason;
  auto upload = ParseS3Path(path, &object, &reason) ? std::make_unique<S3UploadSink>(client, object, reporter) : nullptr;
  if (upload && upload->Start(&reason)) return upload;
  // The store's reason belongs on the console: it is what the user must mend.
  reporter.Fail("Not write archive " + path + ": " + reason, "ERROR ARCHIVE: " + path + ": " + reason);
  return nullptr;
}

}  // namespace

BackupOutcome RunBackup(RunSettings* mutableSettings, RunReporter& reporter, const std::function<void()>& endRun) {
  const RunSettings& settings = *mutableSettings;
  // Taken before connecting, so the stamp is the run's start in file mode too.
  const std::time_t start = std::time(nullptr);
  const std::string archivePath = settings.streamOutput ? "-" : ArchivePath(settings);
  std::fflush(stdout);
  const int streamFd = settings.streamOutput ? TakeStandardOutput() : -1;
  if (settings.streamOutput && streamFd < 0) {
    reporter.Fail("Not create archive -", std::string("ERROR ARCHIVE: -: ") + std::strerror(errno));
    return BackupOutcome::kCompleted;
  }
  FdArchiveSink streamSink(streamFd);
  std::unique_ptr<S3Client> store;
  std::unique_ptr<S3UploadSink> upload;
  if (!settings.streamOutput && IsS3Path(settings.outputDir)) {
    store = std::make_unique<S3Client>(&mutableSettings->store, reporter);
    upload = StartUpload(*store, archivePath, reporter);
    if (!upload) return BackupOutcome::kCompleted;
  }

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
    reporter.Fail(failure.message, QueryErrorLine(failure.statement, failure.reason));
  }

  std::unique_ptr<RunSink> sink;
  ArchiveWriter* archive = nullptr;
  if (settings.streamOutput || upload) {
    auto writer = std::make_unique<ArchiveWriter>(reporter);
    ArchiveOptions options = MakeArchiveOptions(settings, archivePath);
    options.spoolDir = TemporaryDirectory();
    options.endRun = endRun;
    writer->OpenStream(options, upload ? static_cast<ArchiveSink&>(*upload) : streamSink);
    archive = writer.get();
    sink = std::move(writer);
  } else if (settings.archiveMode) {
    auto writer = std::make_unique<ArchiveWriter>(reporter);
    if (!writer->Open(MakeArchiveOptions(settings, archivePath))) return BackupOutcome::kCompleted;
    archive = writer.get();
    sink = std::move(writer);
  } else {
    sink = std::make_unique<FileSink>(reporter);
  }

  DumpSettings dump;
  dump.selection = settings.selection;
  dump.limit = settings.limit;
  dump.useBaseName = settings.useBaseName;
  dump.clientQuoting = settings.clientQuoting;
  dump.fullSchema = settings.fullSchema;
  // The ranges of a split table wait beside the output they go to.
  const size_t slash = archivePath.rfind('/');
  if (settings.streamOutput) dump.spoolDirectory = TemporaryDirectory();
  else if (settings.archiveMode && slash != std::string::npos) dump.spoolDirectory = archivePath.substr(0, slash ? slash : 1);
  DumpContext context{connection, *sink, reporter, dump};
  const Manifest run = RunManifest(settings, ReadServerFacts(connection), start);
  ScopeSnapshot snapshot;
  if (settings.connections > 1) {
    BackupScopeReadAhead(context, *sink, settings.connections, factory, &snapshot);
  } else {
    BackupScope(context, &snapshot);
  }
  // After a lost connection the scope's report already names what is missing.
  if (settings.users && !ConnectionLost(connection)) BackupAccounts(context);
  connection.Close();
  WriteManifests(run, snapshot, *sink, reporter);
  if (archive) archive->Close();
  // The reader sees the end of the stream now, not at the process's exit.
  if (streamFd >= 0) ::close(streamFd);
  return BackupOutcome::kCompleted;
}
