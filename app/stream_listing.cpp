/*
 * Draws entries from the spool batch by batch, sorts out manifests and the accounts script, and
 * lists table scripts in the caller's catalog. What arrives is remembered across batches, because
 * the manifests are judged only at the end. Callers repeat NextBatch until it returns false,
 * passing a batch's scripts to Checked or Restoring before the next call, and then call
 * CheckManifests. Other threads may touch only sent_, under its mutex.
 */
#include "app/stream_listing.h"

#include <cstdlib>
#include <unistd.h>

#include "text/account_text.h"

namespace {

std::string SpoolFolder() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

}  // namespace

StreamedBackup::StreamedBackup(const RunSettings& settings, const RunWords& words, RunReporter& reporter,
                               size_t maxInFlight, StreamUse use)
    : settings_(settings),
      words_(words),
      reporter_(reporter),
      use_(use),
      spool_(STDIN_FILENO, SpoolFolder(), maxInFlight, use == StreamUse::kRestore) {
  // Started in the body, when the members declared after spool_ exist too.
  spool_.Start();
}

void StreamedBackup::ReleaseBatch() {
  // The reader has freed the places of scripts it could not spool.
  size_t files = 0;
  // Counted before the clear, which destroys the entries that tell which of them held a file.
  for (const SpooledEntry& entry : batch_) files += entry.file ? 1 : 0;
  batch_.clear();
  spool_.Release(files);
}

bool StreamedBackup::NextBatch(ScriptCatalog* catalog) {
  ReleaseBatch();
  batch_ = spool_.Take();
  if (batch_.empty()) {
    if (spool_.cut()) {
      FailWith(words_, "-: the stream is cut short (" + spool_.cutReason() + ")", reporter_);
    }
    // Judged only at the end, since a name given with -t may first match in the last batch.
    selectionMet_ = ReportSelection(settings_, words_, reporter_, marks_, selectedAny_);
    return false;
  }
  for (SpooledEntry& entry : batch_) {
    // Recorded before the branches below leave the loop, so that damaged and skipped entries also
    // count as present when the manifests are checked.
    present_.insert(entry.name);
    if (IsManifestName(entry.name)) {
      // One that is not whole is the manifest check's to report.
      manifestFiles_.push_back({entry.name, entry.text, entry.problem});
      catalog->AddEmptyDatabaseOf(manifestFiles_.back());
      continue;
    }
    if (entry.name == kAccountScriptName) {
      // Its file stays to the end, one beside those the spool holds.
      if (entry.file) spool_.Release(1);
      accounts_ = std::make_unique<SpooledEntry>(std::move(entry));
      continue;
    }
    // A damaged entry that is no script is a failure and a skip line in a verify, but just the
    // skip line in a restore.
    if (!entry.problem.empty()) {
      // Only bytes known whole are ever restored: a script whose sums do
      // not match is not used at all.
      if (entry.isScript || use_ == StreamUse::kVerify) FailWith(words_, entry.problem, reporter_);
      if (!entry.isScript) reporter_.ProcessLog("Skip, not a table script: " + entry.name);
      continue;
    }
    if (entry.file) {
      catalog->AddSpooled(entry.name, entry.path, entry.size);
      continue;
    }
    reporter_.ProcessLog("Skip, not a table script: " + entry.name);
  }
  for (const std::string& name : catalog->skipped()) reporter_.ProcessLog("Skip, not a table script: " + name);
  catalog->Select(settings_.selection, &marks_);
  // A batch that yields only an empty database still counts as something selected.
  if (!catalog->scripts().empty() || !catalog->emptyDatabases().empty()) selectedAny_ = true;
  return true;
}

void StreamedBackup::Checked(const std::string& name, uint64_t bytes, const std::string& sha256, uint64_t rows) {
  used_.push_back({name, bytes, sha256, true, rows});
}

void StreamedBackup::Sent(const ScriptEntry& script) {
  std::lock_guard<std::mutex> lock(sentMutex_);
  sent_.insert(script.name);
}

void StreamedBackup::Restoring(const ScriptCatalog& catalog) {
  for (const ScriptEntry& script : catalog.scripts()) {
    for (const SpooledEntry& entry : batch_) {
      // The path ties a selected script back to its spooled entry, which has the size and hash;
      // batch_ must therefore still be the one the catalog was filled from. Rows are marked
      // uncounted, so CheckManifests passes null for them.
      if (entry.file && entry.path == script.path) used_.push_back({script.name, entry.size, entry.sha256, false, 0});
    }
  }
}

const ManifestCheck& StreamedBackup::CheckManifests() {
  // Held to the end because the loop below reads sent_; a call to Sent meanwhile waits.
  std::lock_guard<std::mutex> lock(sentMutex_);
  manifests_ = std::make_unique<ManifestCheck>(manifestFiles_, true);
  const auto report = [this](const ManifestFinding& finding, const std::string& late) {
    if (finding.problem) FailWith(words_, finding.text + late, reporter_);
    else reporter_.Console(finding.text + late);
  };
  for (const ManifestFinding& finding : manifests_->BackupFindings(present_, settings_.selection)) report(finding, "");
  for (const UsedScript& script : used_) {
    const std::string late =
        sent_.count(script.name) ? "; its rows were already loaded (a stream's manifest comes after its scripts)" : "";
    for (const ManifestFinding& finding :
         manifests_->After(script.name, script.bytes, script.sha256, script.rowsCounted ? &script.rows : nullptr)) {
      // A script whose manifest cannot be read is that manifest's fault,
      // unless its rows are in already.
      if (!finding.manifestUnread || !late.empty()) report(finding, late);
    }
  }
  return *manifests_;
}
