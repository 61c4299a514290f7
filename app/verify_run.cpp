#include "app/verify_run.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "app/backup_listing.h"
#include "app/stream_listing.h"
#include "restore/account_restore.h"
#include "restore/manifest_check.h"
#include "restore/script_shape.h"
#include "restore/script_tee.h"

namespace {

const RunWords kVerifyWords{"Not verify ", "ERROR VERIFY: "};

// Scripts are checked side by side (inflating is most of the work) and
// reported in catalog order.
constexpr unsigned kMaxThreads = 4;
// Scripts of a stream spooled ahead of the check.
constexpr size_t kStreamScriptsAhead = 8;

// What one script showed: its shape, and what its manifest holds against it.
struct ScriptVerdict {
  ScriptShape shape;
  std::vector<ManifestFinding> findings;
  std::string sha256;  // of the bytes read, when the shape is right and they were hashed
};

// The shape of script and what its manifest holds against it; hashed: its
// SHA-256 is kept besides (a stream's scripts meet their manifests later).
ScriptVerdict CheckScript(const ScriptCatalog& catalog, const ManifestCheck& manifests, const ScriptEntry& script,
                          bool hashed) {
  ScriptVerdict verdict;
  const ManifestScript* record = nullptr;
  verdict.findings = manifests.Before(script, &record);
  std::string reason;
  std::unique_ptr<ScriptSource> source = catalog.OpenScript(script, &reason);
  if (!source) {
    verdict.shape.problem = "line 1: " + reason;
    return verdict;
  }
  // The restore's check: reading, hashing and the shape side by side.
  ScriptDigest digest;
  const bool shaped = JudgeAndDigest(*source, hashed || record ? &digest : nullptr,
                                     [&](ScriptSource& judged) { return CheckScriptShape(judged, &verdict.shape); });
  // A script whose shape is wrong is damaged whatever its manifest says.
  if (!shaped) return verdict;
  if (hashed) verdict.sha256 = digest.Sha256Hex();
  if (record) {
    std::string problem = ManifestCheck::CompareBytes(*record, digest);
    if (problem.empty()) problem = ManifestCheck::CompareRows(*record, verdict.shape.rows);
    if (!problem.empty()) verdict.findings.push_back({true, problem});
  }
  return verdict;
}

// "; " before each of texts.
std::string Joined(const std::vector<std::string>& texts) {
  std::string joined;
  for (const std::string& text : texts) joined += "; " + text;
  return joined;
}

void Report(const ManifestFinding& finding, RunReporter& reporter) {
  if (finding.problem) FailWith(kVerifyWords, finding.text, reporter);
  else reporter.Console(finding.text);
}

// Reads an entry that is no table script to its end, which checks its CRC
// and size; false with the reason.
bool ReadWholeEntry(const ZipReader& zip, const ZipEntryInfo& entry, std::string* reason) {
  ZipEntryReader reader;
  if (!reader.Open(zip, entry, reason)) return false;
  std::vector<char> buffer(64 * 1024);
  size_t got = 0;
  do {
    if (!reader.Read(buffer.data(), buffer.size(), &got, reason)) return false;
  } while (got > 0);
  return true;
}

// The accounts script as a restore would read it before sending any of it.
void VerifyAccounts(const ScriptCatalog& catalog, const ManifestCheck& manifests, RunReporter& reporter) {
  std::string problem;
  AccountScript accounts;
  const bool ok = ReadCheckedAccountScript(catalog, manifests, &accounts, &problem);
  const ScriptEntry& script = *catalog.accounts();
  reporter.Progress(script.name + ": " + std::to_string(accounts.accounts) + " accounts and roles, " +
                    std::to_string(script.size) + " bytes" + (ok ? "" : ", damaged") + "\n");
  if (!ok && !problem.empty()) FailWith(kVerifyWords, problem, reporter);
}

// Checks every script of catalog side by side, against manifests, and
// reports each in catalog order; adds their rows and bytes to the totals.
// A stream's scripts, whose manifests come after them, are handed to it.
void CheckScripts(const ScriptCatalog& catalog, const ManifestCheck& manifests, StreamedBackup* stream,
                  RunReporter& reporter, uint64_t* rows, uint64_t* bytes) {
  const std::vector<ScriptEntry>& scripts = catalog.scripts();
  std::vector<ScriptVerdict> verdicts(scripts.size());
  std::vector<bool> checked(scripts.size());
  std::mutex mutex;
  std::condition_variable done;
  size_t next = 0;
  const auto check = [&] {
    for (;;) {
      size_t i;
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (next == scripts.size()) return;
        i = next++;
      }
      ScriptVerdict verdict = CheckScript(catalog, manifests, scripts[i], stream != nullptr);
      std::lock_guard<std::mutex> lock(mutex);
      verdicts[i] = std::move(verdict);
      checked[i] = true;
      done.notify_all();
    }
  };
  const unsigned threadCount =
      std::min<size_t>({kMaxThreads, std::max(1u, std::thread::hardware_concurrency()), scripts.size()});
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < threadCount; ++i) threads.emplace_back(check);

  for (size_t i = 0; i < scripts.size(); ++i) {
    ScriptVerdict verdict;
    {
      std::unique_lock<std::mutex> lock(mutex);
      done.wait(lock, [&] { return checked[i]; });
      verdict = std::move(verdicts[i]);
    }
    const ScriptEntry& script = scripts[i];
    const ScriptShape& shape = verdict.shape;
    *rows += shape.rows;
    *bytes += shape.bytes;
    const bool damaged = !shape.problem.empty() ||
                         std::any_of(verdict.findings.begin(), verdict.findings.end(),
                                     [](const ManifestFinding& finding) { return finding.problem; });
    reporter.Progress(script.name + ": " + std::to_string(shape.rows) + " rows, " + std::to_string(shape.bytes) +
                      " bytes" + (damaged ? ", damaged" : "") + "\n");
    for (const ManifestFinding& finding : verdict.findings) {
      if (!finding.manifestUnread) Report(finding, reporter);
    }
    if (!shape.problem.empty()) FailWith(kVerifyWords, script.name + " " + shape.problem, reporter);
    if (stream && shape.problem.empty()) stream->Checked(script.name, shape.bytes, verdict.sha256, shape.rows);
  }
  for (std::thread& thread : threads) thread.join();
}

// A database recorded only by its manifest has nothing to check but that.
void ListEmptyDatabases(const ScriptCatalog& catalog, RunReporter& reporter) {
  for (const EmptyDatabaseEntry& empty : catalog.emptyDatabases()) {
    reporter.Progress(empty.manifest + ": the empty database " + empty.database + "\n");
  }
}

}  // namespace

void RunVerify(RunSettings* mutableSettings, RunReporter& reporter) {
  const RunSettings& settings = *mutableSettings;
  const auto start = std::chrono::steady_clock::now();
  uint64_t rows = 0;
  uint64_t bytes = 0;
  size_t tables = 0;
  std::vector<std::string> coordinates;
  if (settings.sourcePath == "-") {
    // Every entry's sums are checked as the stream is read; the scripts
    // are checked batch by batch while the next ones arrive.
    StreamedBackup stream(settings, kVerifyWords, reporter, kStreamScriptsAhead, StreamUse::kVerify);
    for (;;) {
      ScriptCatalog catalog;
      if (!stream.NextBatch(&catalog)) break;
      // The manifests come last in a stream, after the scripts they name:
      // each script is held against them once they are there.
      CheckScripts(catalog, ManifestCheck(catalog), &stream, reporter, &rows, &bytes);
      tables += catalog.scripts().size();
      ListEmptyDatabases(catalog, reporter);
    }
    const ManifestCheck& manifests = stream.CheckManifests();
    coordinates = manifests.Coordinates();
    if (const SpooledEntry* entry = stream.accounts()) {
      if (entry->problem.empty()) {
        ScriptCatalog catalog;
        catalog.AddSpooled(entry->name, entry->path, entry->size);
        VerifyAccounts(catalog, manifests, reporter);
      } else {
        FailWith(kVerifyWords, entry->problem, reporter);
      }
    }
  } else {
    ScriptCatalog catalog;
    if (!OpenBackup(mutableSettings, kVerifyWords, reporter, &catalog)) return;
    const ManifestCheck manifests(catalog);
    for (const ManifestFinding& finding : manifests.BackupFindings(catalog, settings.selection)) {
      Report(finding, reporter);
    }
    coordinates = manifests.Coordinates();
    if (const ZipReader* archive = catalog.archive()) {
      // The scripts are read below and the manifests were read whole by the
      // listing (one that is not whole is the manifest check's finding, in
      // the words a restore uses); every other entry (the attachment, what
      // -d and -t left out) is read here, for its CRC.
      std::vector<bool> readElsewhere(archive->entries().size());
      for (const ScriptEntry& script : catalog.scripts()) readElsewhere[script.zipIndex] = true;
      if (const ScriptEntry* accounts = catalog.accounts()) readElsewhere[accounts->zipIndex] = true;
      for (size_t i = 0; i < readElsewhere.size(); ++i) {
        const ZipEntryInfo& entry = archive->entries()[i];
        std::string reason;
        if (!readElsewhere[i] && !IsManifestName(entry.name) && !ReadWholeEntry(*archive, entry, &reason)) {
          FailWith(kVerifyWords, reason, reporter);
        }
      }
    }
    CheckScripts(catalog, manifests, nullptr, reporter, &rows, &bytes);
    tables = catalog.scripts().size();
    if (catalog.accounts()) VerifyAccounts(catalog, manifests, reporter);
    ListEmptyDatabases(catalog, reporter);
  }
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.2f",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  reporter.Progress("Verified " + std::to_string(tables) + " tables, " + std::to_string(rows) + " rows, " +
                    std::to_string(bytes) + " bytes, " + seconds + " s: " +
                    (reporter.FailureCount() == 0 ? "no problem" : std::to_string(reporter.FailureCount()) +
                                                                      " problems") +
                    Joined(coordinates) + "\n");
}
