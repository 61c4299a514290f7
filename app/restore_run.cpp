#include "app/restore_run.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <unistd.h>

#include "app/backup_listing.h"
#include "app/server_connection.h"
#include "app/stream_listing.h"
#include "db/mariadb_factory.h"
#include "manifest/replication_hint.h"
#include "restore/account_restore.h"
#include "restore/manifest_check.h"
#include "restore/restore_progress.h"
#include "restore/backup_statement.h"
#include "restore/script_check.h"
#include "restore/table_loader.h"
#include "text/control_bytes.h"
#include "text/secret_text.h"
#include "text/sql_text.h"

namespace {

const RunWords kRestoreWords{"Not restore ", "ERROR RESTORE: "};

// Large enough that the server, not the round trips, sets the pace; small
// enough that every connection's batch stays a small part of memory.
constexpr size_t kPreferredBatch = 1 << 20;
// Room for the packet's own bytes beside the statement.
constexpr size_t kPacketMargin = 1024;

// The server's max_allowed_packet, or 0 when it cannot be read.
size_t MaxAllowedPacket(DbConnection& connection) {
  auto result = connection.Query("SELECT @@max_allowed_packet", false);
  ResultRow row;
  if (!result || !result->Next(&row) || row.count != 1 || !row.fields[0]) return 0;
  return static_cast<size_t>(std::strtoull(std::string(row.fields[0], row.lengths[0]).c_str(), nullptr, 10));
}

// Checking is mostly inflating: a few threads keep ahead of the loading.
constexpr unsigned kCheckThreads = 4;

// Sets load to ask check before a script is sent; check reads no more of a
// statement than judging it needs.
std::unique_ptr<ScriptCheck> StartCheck(const ScriptCatalog& catalog, const ManifestCheck& manifests,
                                        const RunSettings& settings, RunReporter& reporter, LoadSettings* load) {
  ReadLimits limits = load->statementLimits;
  limits.headBytes = kJudgedHeadBytes;
  auto check = std::make_unique<ScriptCheck>(catalog, manifests, kCheckThreads, settings.intoDatabase, limits);
  load->clearToSend = [check = check.get(), &reporter](const ScriptEntry& script) {
    return check->Cleared(script, reporter);
  };
  return check;
}

// The coordinates of the restored databases' backup, with the statements
// that would start a replica from them; nothing without a manifest, and
// only the positions when the databases come from different snapshots.
void ShowCoordinates(const ManifestCheck& manifests, const std::set<std::string>& restored, RunReporter& reporter) {
  std::vector<const Manifest*> used;
  for (const Manifest& manifest : manifests.manifests()) {
    if (!restored.count(manifest.database)) continue;
    const bool seen = std::any_of(used.begin(), used.end(), [&](const Manifest* other) {
      return DescribeBinaryLog(other->binaryLog) == DescribeBinaryLog(manifest.binaryLog);
    });
    if (!seen) used.push_back(&manifest);
  }
  std::vector<std::string> lines;
  if (used.size() == 1) {
    lines = ReplicationHint(used[0]->binaryLog, used[0]->server);
  } else {
    for (const Manifest* manifest : used) {
      lines.push_back("The snapshot of " + manifest->database + ": " + DescribeBinaryLog(manifest->binaryLog));
    }
  }
  for (const std::string& line : lines) reporter.Progress(EscapeControlBytes(line) + "\n");
}

// Whether the backup's accounts script (named *name; null when it holds
// none) is to be restored: only with --users. What is left out is said.
bool AccountsWanted(const RunSettings& settings, const std::string* name, RunReporter& reporter) {
  if (!name) {
    if (settings.users) FailWith(kRestoreWords, settings.sourcePath + ": the backup holds no accounts", reporter);
    return false;
  }
  if (!settings.users) {
    const std::string message = "Not restored (accounts): " + *name + "; --users restores them";
    reporter.Console(message);
    reporter.ProcessLog(message);
    return false;
  }
  return true;
}

// The catalog's accounts script read into *accounts; false, after saying
// why, unless the whole script has the shape a backup writes and is what
// its manifest says.
bool ReadAccounts(const ScriptCatalog& catalog, const ManifestCheck& manifests, RunReporter& reporter,
                  AccountScript* accounts) {
  std::string problem;
  if (ReadCheckedAccountScript(catalog, manifests, accounts, &problem)) return true;
  if (!problem.empty()) FailWith(kRestoreWords, problem, reporter);
  return false;
}

// Creates the missing accounts of the script named name, after the tables
// (table and column grants need them), on one more connection.
void RestoreAccountsOver(ConnectionFactory& factory, const std::string& name, const AccountScript& accounts,
                         RunReporter& reporter) {
  std::string reason;
  std::unique_ptr<DbConnection> connection = factory.Open(&reason);
  if (connection) {
    RestoreAccounts(*connection, name, accounts, kRestoreWords, reporter);
  } else {
    FailWith(kRestoreWords, name + ": " + reason, reporter);
  }
}

// A stream's accounts come after its table scripts: once those are
// restored and the manifests have come, the script is checked whole as a
// file's is, then restored.
void RestoreStreamedAccounts(const RunSettings& settings, const StreamedBackup& stream, const ManifestCheck& manifests,
                             ConnectionFactory& factory, RunReporter& reporter) {
  const SpooledEntry* entry = stream.accounts();
  if (!AccountsWanted(settings, entry ? &entry->name : nullptr, reporter)) return;
  if (!entry->problem.empty()) {
    FailWith(kRestoreWords, entry->problem, reporter);
    return;
  }
  ScriptCatalog catalog;
  catalog.AddSpooled(entry->name, entry->path, entry->size);
  AccountScript accounts;
  if (ReadAccounts(catalog, manifests, reporter, &accounts)) {
    RestoreAccountsOver(factory, entry->name, accounts, reporter);
  }
}

// Opens the connections (the first from the factory); empty after the
// failure is reported.
std::vector<std::unique_ptr<DbConnection>> Connect(const RunSettings& settings, MariadbFactory& factory,
                                                   RunReporter& reporter, bool reportFewer) {
  std::string reason;
  std::vector<std::unique_ptr<DbConnection>> connections =
      OpenConnections(factory, static_cast<size_t>(settings.connections), &reason);
  if (connections.empty()) {
    ReportConnectFailure(reporter, factory.settings(), reason);
  } else if (reportFewer && connections.size() < static_cast<size_t>(settings.connections)) {
    const std::string message = "Not open all connections: " + reason + "; restoring over " +
                                (connections.size() == 1 ? std::string("one connection")
                                                         : std::to_string(connections.size()) + " connections");
    reporter.Console(message);
    reporter.ProcessLog(message);
  }
  return connections;
}

LoadSettings MakeLoadSettings(const RunSettings& settings, DbConnection& connection) {
  LoadSettings load;
  const size_t packet = MaxAllowedPacket(connection);
  if (packet > 2 * kPacketMargin) {
    load.batchBudget = std::min(kPreferredBatch, packet - kPacketMargin);
    load.statementLimits.maxStatementBytes = packet - kPacketMargin;
    load.statementLimits.limitNote = ", the most the target's max_allowed_packet of " + std::to_string(packet) + " takes";
  } else {
    load.batchBudget = kPreferredBatch;
    load.statementLimits.maxStatementBytes = kLongestStatement;
    load.statementLimits.limitNote = ", the most any server's max_allowed_packet takes";
  }
  load.intoDatabase = settings.intoDatabase;
  return load;
}

// The factory keeps the one copy of the password.
std::unique_ptr<MariadbFactory> MakeFactory(RunSettings* settings) {
  ConnectSettings connect = ConnectSettingsOf(*settings);
  ForgetSecret(&settings->password);
  // No default database: the one a script names may not exist yet.
  connect.database.clear();
  return std::make_unique<MariadbFactory>(std::move(connect), nullptr);
}

// information_schema and performance_schema hold nothing of their own, and
// the target's mysql and sys are its own: the scripts of the first two are
// never restored, those of the others only when a -d names them.
bool IsLeftOut(const RunSettings& settings, const std::string& database) {
  const std::vector<std::string>& named = settings.selection.databases;
  if (database == "information_schema" || database == "performance_schema") return true;
  return (database == "mysql" || database == "sys") && std::find(named.begin(), named.end(), database) == named.end();
}

// Drops the scripts of the databases IsLeftOut names; each is named once,
// in *noticed.
void LeaveOutSystemDatabases(const RunSettings& settings, ScriptCatalog* catalog, std::set<std::string>* noticed,
                             RunReporter& reporter) {
  const std::vector<std::string> left =
      catalog->LeaveOut([&](const std::string& database) { return IsLeftOut(settings, database); });
  std::string names;
  for (const std::string& database : left) {
    if (noticed->insert(database).second) names += (names.empty() ? "" : ", ") + database;
  }
  if (names.empty()) return;
  reporter.Console("Not restored (system database): " + names);
  reporter.ProcessLog("Not restored (system database): " + names);
}

void ReportIntoRefusal(const RunSettings& settings, RunReporter& reporter) {
  FailWith(kRestoreWords, "into " + settings.intoDatabase + ": the backup holds more than one database", reporter);
}

// Creates each empty database the backup records (into -i's name), with its
// character set and collation when recorded; no script would make it.
void CreateEmptyDatabases(const RunSettings& settings, const std::vector<EmptyDatabaseEntry>& emptyDatabases,
                          DbConnection& connection, RunReporter& reporter) {
  for (const EmptyDatabaseEntry& empty : emptyDatabases) {
    const std::string& database = settings.intoDatabase.empty() ? empty.database : settings.intoDatabase;
    std::string statement = "CREATE DATABASE IF NOT EXISTS " + QuoteIdentifier(database);
    if (!empty.characterSet.empty() || !empty.collation.empty()) {
      // From a file: only names go into the statement.
      if (!IsPlainName(empty.characterSet) || !IsPlainName(empty.collation)) {
        FailWith(kRestoreWords, empty.manifest + ": the character set or collation is no name", reporter);
        continue;
      }
      statement += " CHARACTER SET " + empty.characterSet + " COLLATE " + empty.collation;
    }
    if (connection.Execute(statement)) {
      reporter.Console("Restored empty database " + database);
    } else {
      FailWith(kRestoreWords, "database " + database + ": " + connection.LastError(), reporter);
    }
  }
}

// A backup from standard input, batch after batch: each batch is what was
// read whole while the one before was restored, so that restoring and
// reading overlap; a script that needs the ones before it finds them done.
RestoreOutcome RunStreamRestore(RunSettings* mutableSettings, RunReporter& reporter) {
  const RunSettings& settings = *mutableSettings;
  std::unique_ptr<MariadbFactory> factory = MakeFactory(mutableSettings);
  std::vector<std::unique_ptr<DbConnection>> connections = Connect(settings, *factory, reporter, true);
  if (connections.empty()) return RestoreOutcome::kConnectFailed;
  LoadSettings load = MakeLoadSettings(settings, *connections[0]);
  // Enough scripts read ahead to keep every connection busy at a batch's
  // start; few enough that a signal finds each of their files to remove.
  const size_t inFlight = std::min<size_t>(32, std::max<size_t>(8, 2 * static_cast<size_t>(settings.connections)));
  StreamedBackup stream(settings, kRestoreWords, reporter, inFlight, StreamUse::kRestore);
  RestoreProgress progress(reporter, kRestoreWords, ::isatty(STDOUT_FILENO) == 1, 0, 0);
  progress.Start();
  std::set<std::string> databases;  // of the scripts restored
  // The empty databases' manifests come last, after every script: those
  // databases are created once the scripts are in.
  std::vector<EmptyDatabaseEntry> emptyDatabases;
  std::set<std::string> restoredFrom;  // every database, for -i
  std::set<std::string> leftOut;
  size_t restored = 0;
  bool ended = false;
  for (;;) {
    ScriptCatalog catalog;
    ended = !stream.NextBatch(&catalog);
    if (ended) break;
    LeaveOutSystemDatabases(settings, &catalog, &leftOut, reporter);
    for (const ScriptEntry& script : catalog.scripts()) {
      databases.insert(script.database);
      restoredFrom.insert(script.database);
    }
    for (const EmptyDatabaseEntry& empty : catalog.emptyDatabases()) {
      emptyDatabases.push_back(empty);
      restoredFrom.insert(empty.database);
    }
    if (!settings.intoDatabase.empty() && restoredFrom.size() > 1) {
      ReportIntoRefusal(settings, reporter);
      progress.Finish(restored);
      return RestoreOutcome::kRefused;
    }
    if (catalog.scripts().empty()) continue;
    uint64_t bytes = 0;
    for (const ScriptEntry& script : catalog.scripts()) bytes += script.size;
    progress.AddScripts(catalog.scripts().size(), bytes);
    if (connections.empty()) connections = Connect(settings, *factory, reporter, false);
    if (connections.empty()) break;
    // The manifests come last in a stream: each script is checked by its
    // statements and sums before it is sent, against the manifests once
    // they have come.
    const ManifestCheck manifests(catalog);
    const std::unique_ptr<ScriptCheck> check = StartCheck(catalog, manifests, settings, reporter, &load);
    stream.Restoring(catalog);
    LoadSettings sending = load;
    sending.clearToSend = [&stream, cleared = load.clearToSend](const ScriptEntry& script) {
      if (!cleared(script)) return false;
      stream.Sent(script);
      return true;
    };
    restored += LoadScripts(catalog, std::move(connections), *factory, sending, reporter, progress).tables;
    connections.clear();
  }
  if (ended && !emptyDatabases.empty()) {
    // The loading has taken the connections it was given.
    std::string reason;
    std::unique_ptr<DbConnection> connection =
        connections.empty() ? factory->Open(&reason) : std::move(connections[0]);
    if (connection) {
      CreateEmptyDatabases(settings, emptyDatabases, *connection, reporter);
    } else {
      for (const EmptyDatabaseEntry& empty : emptyDatabases) {
        FailWith(kRestoreWords, "database " + empty.database + ": " + reason, reporter);
      }
    }
  }
  progress.Finish(restored);
  // Only now can the scripts be held against their manifests, and the
  // accounts restored after every table; a restore that stopped early
  // never came to them.
  if (ended) {
    const ManifestCheck& manifests = stream.CheckManifests();
    // As from a file, nothing is restored when -d and -t picked nothing.
    if (stream.selectionMet()) RestoreStreamedAccounts(settings, stream, manifests, *factory, reporter);
    ShowCoordinates(manifests, databases, reporter);
  }
  return RestoreOutcome::kCompleted;
}

}  // namespace

RestoreOutcome RunRestore(RunSettings* mutableSettings, RunReporter& reporter) {
  const RunSettings& settings = *mutableSettings;
  if (settings.sourcePath == "-") return RunStreamRestore(mutableSettings, reporter);
  ScriptCatalog catalog;
  if (!OpenBackup(mutableSettings, kRestoreWords, reporter, &catalog)) return RestoreOutcome::kCompleted;
  if (!settings.intoDatabase.empty()) {
    std::set<std::string> databases;
    for (const ScriptEntry& script : catalog.scripts()) {
      if (!IsLeftOut(settings, script.database)) databases.insert(script.database);
    }
    for (const EmptyDatabaseEntry& empty : catalog.emptyDatabases()) databases.insert(empty.database);
    if (databases.size() > 1) {
      ReportIntoRefusal(settings, reporter);
      return RestoreOutcome::kRefused;
    }
  }
  const ManifestCheck manifests(catalog);
  for (const ManifestFinding& finding : manifests.BackupFindings(catalog, settings.selection)) {
    if (finding.problem) FailWith(kRestoreWords, finding.text, reporter);
    else reporter.Console(finding.text);
  }
  // After the manifests' findings: the scripts left out are not missing.
  std::set<std::string> leftOut;
  LeaveOutSystemDatabases(settings, &catalog, &leftOut, reporter);

  // The accounts are checked whole before anything is sent, and created
  // last: table and column grants need their tables.
  AccountScript accounts;
  const ScriptEntry* accountsScript = catalog.accounts();
  const bool withAccounts = AccountsWanted(settings, accountsScript ? &accountsScript->name : nullptr, reporter) &&
                            ReadAccounts(catalog, manifests, reporter, &accounts);

  std::unique_ptr<MariadbFactory> factory = MakeFactory(mutableSettings);
  std::vector<std::unique_ptr<DbConnection>> connections = Connect(settings, *factory, reporter, true);
  if (connections.empty()) return RestoreOutcome::kConnectFailed;
  LoadSettings load = MakeLoadSettings(settings, *connections[0]);
  CreateEmptyDatabases(settings, catalog.emptyDatabases(), *connections[0], reporter);

  uint64_t bytes = 0;
  for (const ScriptEntry& script : catalog.scripts()) bytes += script.size;
  // Nothing of a script is sent before it has been read whole, found to
  // hold only a backup's statements and to be what its manifest says.
  const std::unique_ptr<ScriptCheck> check = StartCheck(catalog, manifests, settings, reporter, &load);
  RestoreProgress progress(reporter, kRestoreWords, ::isatty(STDOUT_FILENO) == 1, catalog.scripts().size(), bytes);
  progress.Start();
  const LoadTotals totals = LoadScripts(catalog, std::move(connections), *factory, load, reporter, progress);
  progress.Finish(totals.tables);
  if (withAccounts) RestoreAccountsOver(*factory, accountsScript->name, accounts, reporter);
  std::set<std::string> restored;
  for (const ScriptEntry& script : catalog.scripts()) restored.insert(script.database);
  ShowCoordinates(manifests, restored, reporter);
  return RestoreOutcome::kCompleted;
}
