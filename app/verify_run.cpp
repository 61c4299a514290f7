#include "app/verify_run.h"

#include <chrono>
#include <cstdio>
#include <vector>

#include "app/backup_listing.h"
#include "restore/script_shape.h"

namespace {

const RunWords kVerifyWords{"Not verify ", "ERROR VERIFY: "};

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

}  // namespace

void RunVerify(const RunSettings& settings, RunReporter& reporter) {
  const auto start = std::chrono::steady_clock::now();
  ScriptCatalog catalog;
  if (!OpenBackup(settings, kVerifyWords, reporter, &catalog)) return;
  if (const ZipReader* archive = catalog.archive()) {
    // The scripts are read below; every other entry (the attachment, what
    // -d and -t left out) is read here, for its CRC.
    std::vector<bool> isScript(archive->entries().size());
    for (const ScriptEntry& script : catalog.scripts()) isScript[script.zipIndex] = true;
    for (size_t i = 0; i < isScript.size(); ++i) {
      std::string reason;
      if (!isScript[i] && !ReadWholeEntry(*archive, archive->entries()[i], &reason)) {
        FailWith(kVerifyWords, reason, reporter);
      }
    }
  }
  uint64_t rows = 0;
  uint64_t bytes = 0;
  for (const ScriptEntry& script : catalog.scripts()) {
    ScriptShape shape;
    std::string reason;
    std::unique_ptr<ScriptSource> source = catalog.OpenScript(script, &reason);
    if (!source) {
      shape.problem = "line 1: " + reason;
    } else {
      CheckScriptShape(*source, &shape);
    }
    rows += shape.rows;
    bytes += shape.bytes;
    reporter.Progress(script.name + ": " + std::to_string(shape.rows) + " rows, " + std::to_string(shape.bytes) +
                      " bytes" + (shape.problem.empty() ? "" : ", damaged") + "\n");
    if (!shape.problem.empty()) {
      FailWith(kVerifyWords, script.name + " " + shape.problem, reporter);
    }
  }
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.2f",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  reporter.Progress("Verified " + std::to_string(catalog.scripts().size()) + " tables, " + std::to_string(rows) +
                    " rows, " + std::to_string(bytes) + " bytes, " + seconds + " s: " +
                    (reporter.FailureCount() == 0 ? "no problem" : std::to_string(reporter.FailureCount()) +
                                                                      " problems") +
                    "\n");
}
