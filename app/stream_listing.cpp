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
                               size_t maxInFlight, bool checkEveryEntry)
    : settings_(settings),
      words_(words),
      reporter_(reporter),
      checkEveryEntry_(checkEveryEntry),
      spool_(STDIN_FILENO, SpoolFolder(), maxInFlight) {
  spool_.Start();
}

void StreamedBackup::ReleaseBatch() {
  // The reader has freed the places of scripts it could not spool.
  size_t files = 0;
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
    ReportSelection(settings_, words_, reporter_, marks_, selectedAny_);
    return false;
  }
  for (SpooledEntry& entry : batch_) {
    if (entry.name == kAccountScriptName) {
      // Its file stays to the end, one beside those the spool holds.
      if (entry.file) spool_.Release(1);
      accounts_ = std::make_unique<SpooledEntry>(std::move(entry));
      continue;
    }
    if (!entry.problem.empty()) {
      // Only bytes known whole are ever restored: a script whose sums do
      // not match is not used at all.
      if (entry.isScript || checkEveryEntry_) FailWith(words_, entry.problem, reporter_);
      if (!entry.isScript) reporter_.ProcessLog("Skip, not a table script: " + entry.name);
      continue;
    }
    if (entry.file) {
      catalog->AddSpooled(entry.name, entry.path, entry.size);
    } else {
      reporter_.ProcessLog("Skip, not a table script: " + entry.name);
    }
  }
  for (const std::string& name : catalog->skipped()) reporter_.ProcessLog("Skip, not a table script: " + name);
  catalog->Select(settings_.selection, &marks_);
  if (!catalog->scripts().empty()) selectedAny_ = true;
  return true;
}
