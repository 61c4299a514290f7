#include "app/backup_listing.h"

#include <memory>

#include "archive/s3_archive_source.h"

namespace {

// Lists the archive that is the object at path, in the store settings name.
bool OpenStoredArchive(const RunSettings& settings, RunReporter& reporter, ScriptCatalog* catalog,
                       std::string* reason) {
  S3Location object;
  if (!ParseS3Path(settings.sourcePath, &object, reason)) return false;
  auto source = std::make_unique<S3ArchiveSource>(std::make_unique<S3Client>(settings.store, reporter), object);
  return source->Open(reason) && catalog->OpenArchive(std::move(source), settings.sourcePath, reason);
}

}  // namespace

void FailWith(const RunWords& words, const std::string& text, RunReporter& reporter) {
  reporter.Fail(words.console + text, words.errorTag + text);
}

bool OpenBackup(const RunSettings& settings, const RunWords& words, RunReporter& reporter, ScriptCatalog* catalog) {
  std::string reason;
  const bool opened = IsS3Path(settings.sourcePath) ? OpenStoredArchive(settings, reporter, catalog, &reason)
                                                   : catalog->Open(settings.sourcePath, &reason);
  if (!opened) {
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
