#include "restore/script_check.h"

#include <algorithm>
#include <utility>

void ScriptCheck::Check(size_t index) {
  const ScriptEntry& script = catalog_.scripts()[index];
  const ManifestScript* record = nullptr;
  std::vector<ManifestFinding> findings = manifests_.Before(script, &record);
  const bool refused = std::any_of(findings.begin(), findings.end(), [](const ManifestFinding& f) { return f.problem; });
  // A plain file has no CRC: without a record there is nothing to read it for.
  if (!refused && (record || catalog_.archive())) {
    std::string reason;
    std::unique_ptr<ScriptSource> source = catalog_.OpenScript(script, &reason);
    bool read = source != nullptr;
    if (source) {
      DigestingSource digesting(*source);
      std::vector<char> buffer(256 * 1024);
      size_t got = 0;
      do {
        read = digesting.Read(buffer.data(), buffer.size(), &got, &reason);
      } while (read && got > 0);
      if (read && record) {
        const std::string problem = ManifestCheck::CompareBytes(*record, digesting.digest());
        if (!problem.empty()) findings.push_back({true, problem});
      }
    }
    if (!read) findings.push_back({true, script.name + ": " + reason});
  }
  std::lock_guard<std::mutex> lock(mutex_);
  verdicts_[index].findings = std::move(findings);
  verdicts_[index].done = true;
  changed_.notify_all();
}

void ScriptCheck::Run() {
  for (;;) {
    size_t index;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_ || next_ == verdicts_.size()) return;
      index = next_++;
    }
    Check(index);
  }
}

ScriptCheck::ScriptCheck(const ScriptCatalog& catalog, const ManifestCheck& manifests, unsigned threads)
    : catalog_(catalog), manifests_(manifests), verdicts_(catalog.scripts().size()) {
  const size_t count = std::min<size_t>(std::max(1u, threads), verdicts_.size());
  for (size_t i = 0; i < count; ++i) threads_.emplace_back([this] { Run(); });
}

ScriptCheck::~ScriptCheck() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  for (std::thread& thread : threads_) thread.join();
}

bool ScriptCheck::Cleared(const ScriptEntry& script, RunReporter& reporter) {
  const size_t index = static_cast<size_t>(&script - catalog_.scripts().data());
  std::vector<ManifestFinding> findings;
  bool first;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return verdicts_[index].done; });
    findings = verdicts_[index].findings;
    first = !std::exchange(verdicts_[index].reported, true);
  }
  bool cleared = true;
  for (const ManifestFinding& finding : findings) {
    cleared = cleared && !finding.problem;
    if (!first) continue;
    if (finding.problem) reporter.Fail("Not restore " + finding.text, "ERROR RESTORE: " + finding.text);
    else reporter.Console(finding.text);
  }
  return cleared;
}
