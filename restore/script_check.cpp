/*
 * Judges a catalog's scripts on a pool of threads and holds a loader back until its script has a
 * verdict. Pool threads and callers of Cleared claim a script by setting its started flag under
 * one mutex, so no script is checked twice. The reading runs outside that lock; Check takes it
 * only to publish the findings and wake the waiters.
 */
#include "restore/script_check.h"

#include <algorithm>
#include <utility>

#include "restore/backup_statement.h"
#include "restore/script_tee.h"

// The caller must have claimed index first, as nothing here guards against a second check of it.
void ScriptCheck::Check(size_t index) {
  const ScriptEntry& script = catalog_.scripts()[index];
  const ManifestScript* record = nullptr;
  std::vector<ManifestFinding> findings = manifests_.Before(script, &record);
  const bool refused = std::any_of(findings.begin(), findings.end(), [](const ManifestFinding& f) { return f.problem; });
  // A problem the manifest already shows settles the verdict, so the script is not even opened.
  if (!refused) {
    std::string reason;
    std::unique_ptr<ScriptSource> source = catalog_.OpenScript(script, &reason);
    if (!source) {
      findings.push_back({true, script.name + ": " + reason});
    } else {
      // Only a script its manifest records is hashed: nothing else has a
      // sum to be held against.
      ScriptDigest digest;
      std::string problem;
      bool unreadable = false;
      const bool shaped = JudgeAndDigest(*source, record ? &digest : nullptr, [&](ScriptSource& judged) {
        return CheckBackupStatements(judged, script.name, intoDatabase_, limits_, &problem, &unreadable);
      });
      // Read whole either way: a script changed since the backup is told as
      // changed, whatever statement that put in it.
      std::string changed;
      // After a failed read the digest is not compared; the read's own problem is reported below.
      if (!unreadable && record) changed = ManifestCheck::CompareBytes(*record, digest);
      if (!changed.empty()) findings.push_back({true, changed});
      else if (!shaped) findings.push_back({true, problem});
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  verdicts_[index].findings = std::move(findings);
  verdicts_[index].done = true;
  // Waiters for different scripts share this condition, so waking just one could wake the wrong
  // one.
  changed_.notify_all();
}

void ScriptCheck::Run() {
  for (;;) {
    size_t index;
    {
      // Cleared may have claimed scripts further on: with next_ at 3 and script 4 taken, this
      // thread gets 3 and the next one 5.
      std::lock_guard<std::mutex> lock(mutex_);
      while (next_ < verdicts_.size() && verdicts_[next_].started) ++next_;
      if (stopping_ || next_ == verdicts_.size()) return;
      index = next_++;
      verdicts_[index].started = true;
    }
    Check(index);
  }
}

ScriptCheck::ScriptCheck(const ScriptCatalog& catalog, const ManifestCheck& manifests, unsigned threads,
                         std::string intoDatabase, ReadLimits limits)
    : catalog_(catalog),
      manifests_(manifests),
      intoDatabase_(std::move(intoDatabase)),
      limits_(std::move(limits)),
      verdicts_(catalog.scripts().size()) {
  // 0 threads asked for 5 scripts gives 1, 8 for 3 gives 3, and an empty catalog starts none.
  const size_t count = std::min<size_t>(std::max(1u, threads), verdicts_.size());
  for (size_t i = 0; i < count; ++i) threads_.emplace_back([this] { Run(); });
}

ScriptCheck::~ScriptCheck() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Seen only between scripts: a check under way is finished before join returns.
    stopping_ = true;
  }
  for (std::thread& thread : threads_) thread.join();
}

bool ScriptCheck::Cleared(const ScriptEntry& script, RunReporter& reporter) {
  // The index comes from the address, so script must be the catalog's own element, not a copy.
  const size_t index = static_cast<size_t>(&script - catalog_.scripts().data());
  std::vector<ManifestFinding> findings;
  bool first;
  bool mine;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    mine = !std::exchange(verdicts_[index].started, true);
  }
  // A script asked for before any thread came to it is checked by the
  // thread that waits for it: no loading waits behind the others' checks.
  if (mine) Check(index);
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return verdicts_[index].done; });
    // Copied so that reporting runs without the lock.
    findings = verdicts_[index].findings;
    first = !std::exchange(verdicts_[index].reported, true);
  }
  bool cleared = true;
  for (const ManifestFinding& finding : findings) {
    // Counted before the skip below, so a problem left unprinted still refuses the script.
    cleared = cleared && !finding.problem;
    if (!first || finding.manifestUnread) continue;
    if (finding.problem) reporter.Fail("Not restore " + finding.text, "ERROR RESTORE: " + finding.text);
    else reporter.Console(finding.text);
  }
  return cleared;
}
