// The table scripts a restore or verify reads: from an archive, a directory
// of DATABASE/TABLE.sql files or one script, in the order they are restored.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/zip_reader.h"
#include "restore/script_source.h"
#include "select/selection.h"

// One script (a table's, or a view's, a sequence's, a database's routines),
// with the names its own statements give.
struct ScriptEntry {
  std::string name;  // what messages call it: the entry name, the relative path, or the path
  uint64_t size = 0;  // bytes of script (an entry's uncompressed size)
  // From its CREATE DATABASE (or USE) and CREATE TABLE lines; when the
  // head cannot be read, from the entry name with %XX decoded.
  std::string database;
  std::string table;
  // Whether a CREATE TABLE is among its first statements. A script without
  // one (a view, a sequence, routines) may need every script before it.
  bool createsTable = false;
  // Why the script's first statements could not be read (a damaged entry);
  // empty when they could. Such a script is still a script: it fails.
  std::string headProblem;

  size_t zipIndex = 0;  // archive: the entry in ZipReader::entries()
  std::string path;     // directory or single script: the file
};

// A manifest found in the backup, as read.
struct ManifestFile {
  std::string name;     // "<folder>/%manifest.json", as entry or relative path
  std::string text;     // its bytes
  std::string problem;  // why it could not be read; empty when it was
};

// A database a manifest records as found without tables: no script holds it.
struct EmptyDatabaseEntry {
  std::string manifest;      // "<folder>/%manifest.json", as entry or relative path
  std::string database;      // its exact name
  std::string characterSet;  // as recorded (a full-schema backup); may be empty
  std::string collation;
};

// Listed once by Open and not changed after it; then any thread may call
// OpenScript at the same time as others.
class ScriptCatalog {
 public:
  ScriptCatalog() = default;
  ScriptCatalog(const ScriptCatalog&) = delete;
  ScriptCatalog& operator=(const ScriptCatalog&) = delete;

  // Lists the scripts of path: a directory is read as DATABASE/TABLE.sql
  // files (databases in byte order; in each, the scripts that create a
  // table, then the others, each in byte order); a file whose name ends in
  // ".sql" is one script; any other file is read as a zip archive, in entry
  // order. Entries named X/Y.sql whose first statement is the SET NAMES line
  // or CREATE DATABASE IF NOT EXISTS are scripts; the others are listed in
  // skipped(). False, with the reason, when path cannot be read or is no
  // archive, or a single script does not start as a table script does.
  bool Open(const std::string& path, std::string* reason);

  // Lists an archive read from source (an object in a store), which the
  // catalog then owns; name stands for it in reasons. As Open for an archive.
  bool OpenArchive(std::unique_ptr<ArchiveSource> source, const std::string& name, std::string* reason);

  // Adds the script held in the plain file path (an entry of a stream,
  // spooled) as the entry name, after the others; the accounts script
  // (kAccountScriptName) becomes accounts(); one that is no table script
  // goes to skipped().
  void AddSpooled(const std::string& name, const std::string& path, uint64_t size);
  // Adds the empty database that manifest records, when it records one (a
  // stream's manifest, which the stream holds against its scripts itself):
  // emptyDatabases() then has it, for Select and the restore.
  void AddEmptyDatabaseOf(const ManifestFile& manifest);

  const std::vector<ScriptEntry>& scripts() const { return scripts_; }
  // The accounts script (kAccountScriptName at the backup's top level, or
  // the one script given when it has that name); null when there is none.
  // Selecting leaves it as it is.
  const ScriptEntry* accounts() const { return accounts_ ? &*accounts_ : nullptr; }
  // Names of the entries or files that are neither table scripts nor manifests.
  const std::vector<std::string>& skipped() const { return skipped_; }
  // Paths of a directory's database folders and scripts that are symbolic
  // links: never followed, as the backup never writes through one.
  const std::vector<std::string>& symbolicLinks() const { return symbolicLinks_; }
  // Every "<folder>/%manifest.json" of an archive or a directory, in
  // listing order; none for a single script.
  const std::vector<ManifestFile>& manifests() const { return manifests_; }
  // The empty databases the manifests record, in the same order.
  const std::vector<EmptyDatabaseEntry>& emptyDatabases() const { return emptyDatabases_; }
  // The archive, when path is one (null otherwise): cut() tells whether it
  // was read from its local headers because it ends early.
  const ZipReader* archive() const { return archive_.get(); }

  // Keeps only the scripts that selection covers, by the database and
  // table names their own statements give, byte for byte (a database's
  // routines as its routines, not as a table), and the empty databases it
  // covers when it names no table; marks what met a name.
  void Select(const Selection& selection, SelectionMarks* marks);

  // Drops the scripts of the databases for which leaveOut is true; the
  // names of those that had any, each once, in catalog order.
  std::vector<std::string> LeaveOut(const std::function<bool(const std::string& database)>& leaveOut);

  // A source positioned at the script's first byte; null, with the reason,
  // when it cannot be opened.
  std::unique_ptr<ScriptSource> OpenScript(const ScriptEntry& script, std::string* reason) const;

 private:
  bool ListDirectory(const std::string& path, std::string* reason);
  // Lists the entries of archive_, just opened.
  void ListArchive();
  // Reads the script's head into its names; false when it is not a table script.
  bool ReadHead(ScriptEntry* script);
  // Reads the manifest at path (a directory's) or zipIndex (an archive's)
  // into manifests().
  void ReadManifest(const std::string& name, const std::string& path, size_t zipIndex);

  std::unique_ptr<ZipReader> archive_;
  std::vector<ScriptEntry> scripts_;
  std::optional<ScriptEntry> accounts_;
  std::vector<std::string> skipped_;
  std::vector<std::string> symbolicLinks_;
  std::vector<ManifestFile> manifests_;
  std::vector<EmptyDatabaseEntry> emptyDatabases_;
};

// True when the script holds a database's routines and events (its name
// ends in "/%routines.sql"; a table of that name is encoded "%25routines").
bool IsRoutinesScript(const ScriptEntry& script);

// True for "<folder>/%manifest.json", and for the top-level one beside the
// folders that names the accounts script.
bool IsManifestName(const std::string& name);

// An entry name's part with each "%XX" turned back into its byte, undoing
// the backup's encoding of "/", "\\", "%", NUL and dot names.
std::string DecodeEntryName(const std::string& part);
