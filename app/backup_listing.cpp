/*
 * Fills a script catalog from the source path of a restore or verify and reports what the listing
 * met. OpenBackup lists the path, through an object store client when it is an S3 path, then has
 * the catalog select scripts. That selection fills the marks which ReportSelection turns into
 * messages and the final result, so it has to come first.
 */
#include "app/backup_listing.h"

#include <memory>

#include "archive/s3_archive_source.h"

namespace {

// Lists the archive that is the object at path, in the store settings name.
bool OpenStoredArchive(RunSettings* settings, RunReporter& reporter, ScriptCatalog* catalog, std::string* reason) {
  S3Location object;
  if (!ParseS3Path(settings->sourcePath, &object, reason)) return false;
  // The client gets a pointer to the caller's own store settings, not a copy, which is why the
  // settings are passed as mutable this far.
  auto source = std::make_unique<S3ArchiveSource>(std::make_unique<S3Client>(&settings->store, reporter), object);
  // The catalog is handed the source only once it has opened.
  return source->Open(reason) && catalog->OpenArchive(std::move(source), settings->sourcePath, reason);
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string joined;
  for (const std::string& name : names) joined += (joined.empty() ? "" : ", ") + name;
  return joined;
}

}  // namespace

bool OpenBackup(RunSettings* mutableSettings, const RunWords& words, RunReporter& reporter, ScriptCatalog* catalog) {
  const RunSettings& settings = *mutableSettings;
  std::string reason;
  const bool opened = IsS3Path(settings.sourcePath) ? OpenStoredArchive(mutableSettings, reporter, catalog, &reason)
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
  // A link is reported as a failure, unlike a skipped entry, but does not stop the run.
  for (const std::string& link : catalog->symbolicLinks()) FailWith(words, link + ": a symbolic link", reporter);
  SelectionMarks marks;
  catalog->Select(settings.selection, &marks);
  // An empty database counts as found, so naming one that has no scripts is not refused here.
  return ReportSelection(settings, words, reporter, marks,
                         !catalog->scripts().empty() || !catalog->emptyDatabases().empty());
}

bool ReportSelection(const RunSettings& settings, const RunWords& words, RunReporter& reporter,
                     const SelectionMarks& marks, bool foundAny) {
  const Selection& selection = settings.selection;
  // Excludes do not count as names: with --exclude alone, an empty result still returns true.
  const bool named = !selection.databases.empty() || !selection.tables.empty();
  if (named && !foundAny) {
    std::string wanted;
    if (!selection.databases.empty()) wanted = "database " + JoinNames(selection.databases);
    // Databases a and b with table t give "database a, b, table t"; t alone gives "table t".
    if (!selection.tables.empty()) wanted += (wanted.empty() ? "table " : ", table ") + JoinNames(selection.tables);
    FailWith(words, settings.sourcePath + ": no script of " + wanted, reporter);
    return false;
  }
  // The scripts found are read; each name that found none is a failure.
  for (const std::string& database : DatabasesNotFound(selection, marks)) {
    FailWith(words, settings.sourcePath + ": no script of database " + database, reporter);
  }
  for (const std::string& table : TablesNotFound(selection, marks)) {
    FailWith(words, settings.sourcePath + ": no script of table " + table, reporter);
  }
  for (const std::string& pattern : ExcludesUnused(selection, marks)) {
    reporter.Console("Not excluded: nothing matches " + pattern);
    reporter.ProcessLog("Not excluded: nothing matches " + pattern);
  }
  // Still true after failures for single names; those show only in the reporter.
  return true;
}
