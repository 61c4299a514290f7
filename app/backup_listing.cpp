#include "app/backup_listing.h"

bool OpenBackup(const RunSettings& settings, const RunWords& words, RunReporter& reporter, ScriptCatalog* catalog) {
  std::string reason;
  if (!catalog->Open(settings.sourcePath, &reason)) {
    FailWith(words, reason, reporter);
    return false;
  }
  if (const ZipReader* archive = catalog->archive(); archive && archive->cut()) {
    FailWith(words,
             settings.sourcePath + ": the archive is cut short, entries end at byte " +
                 std::to_string(archive->cutOffset()) + " (" + archive->cutReason() + ")",
             reporter);
  }
  for (const std::string& name : catalog->skipped()) reporter.ProcessLog("Skip, not a table script: " + name);
  if (settings.database.empty() && settings.table.empty()) return true;
  catalog->Select(settings.database, settings.table);
  if (!catalog->scripts().empty()) return true;
  std::string wanted;
  if (!settings.database.empty()) wanted = "database " + settings.database;
  if (!settings.table.empty()) wanted += (wanted.empty() ? "table " : ", table ") + settings.table;
  FailWith(words, settings.sourcePath + ": no script of " + wanted, reporter);
  return false;
}
