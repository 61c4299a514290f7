/*
 * Indexes the scripts that the backup's manifests record, then answers questions about them by
 * path. The constructor parses the manifests, keeps what is wrong with them as findings and maps
 * each recorded path to its record. Before looks a script up and hands out its record only if
 * nothing stands against it; After builds on that and compares size, hash and rows. BackupFindings
 * goes the other way, from the records to the scripts present. Nothing changes once construction
 * is over, so the queries share the index without locking.
 */
#include "restore/manifest_check.h"

#include <algorithm>
#include <set>

namespace {

// The folder of an entry or file of the backup: a manifest names the
// scripts beside it ("" for the top, where the accounts script is).
std::string FolderOf(const std::string& name) {
  // "shop/t.sql" gives "shop" and "a/b/t.sql" gives "a/b", so a manifest and a script match only
  // when they lie in the very same folder.
  const size_t slash = name.rfind('/');
  return slash == std::string::npos ? "" : name.substr(0, slash);
}

}  // namespace

ManifestCheck::ManifestCheck(const ScriptCatalog& catalog)
    : ManifestCheck(catalog.manifests(), catalog.archive() != nullptr) {}

ManifestCheck::ManifestCheck(const std::vector<ManifestFile>& files, bool archive) : archive_(archive) {
  manifests_.reserve(files.size());
  for (const ManifestFile& file : files) {
    Manifest manifest;
    std::string reason = file.problem;
    if (reason.empty()) ParseManifest(file.text, &manifest, &reason);
    if (!reason.empty()) {
      // An unread manifest adds no records, but its finding keeps found() true, so a backup whose
      // only manifest is damaged is not treated as one without manifests.
      findings_.push_back({true, file.name + ": " + reason});
      unreadFolders_.insert(FolderOf(file.name));
      continue;
    }
    // The manifest of an incomplete run is still kept: its records go on serving the checks of
    // single scripts.
    if (!manifest.completed) {
      findings_.push_back({true, file.name + ": the backup run did not complete (" +
                                     std::to_string(manifest.errorCount) + " errors)"});
    }
    manifests_.push_back(std::move(manifest));
  }
  // The vector no longer moves: its records can be pointed at.
  for (const Manifest& manifest : manifests_) {
    // When two manifests name the same path, the later one's record wins.
    for (const ManifestScript& script : manifest.scripts) byPath_[script.path] = &script;
  }
}

std::vector<ManifestFinding> ManifestCheck::BackupFindings(const ScriptCatalog& catalog,
                                                           const Selection& selection) const {
  std::set<std::string> present;
  for (const ScriptEntry& script : catalog.scripts()) present.insert(script.name);
  if (const ScriptEntry* accounts = catalog.accounts()) present.insert(accounts->name);
  return BackupFindings(present, selection);
}

std::vector<ManifestFinding> ManifestCheck::BackupFindings(const std::set<std::string>& present,
                                                           const Selection& selection) const {
  if (!found()) {
    return {{false, "No manifest: whether the backup is whole cannot be shown; its scripts are checked by shape only"}};
  }
  std::vector<ManifestFinding> findings = findings_;
  for (const Manifest& manifest : manifests_) {
    for (const ManifestScript& script : manifest.scripts) {
      // The selection's marks belong to the catalog's own selecting.
      SelectionMarks ignored;
      // The accounts belong to no database: every selection reads them.
      const bool covered = script.kind == ScriptKind::kAccounts ||
                           (CoversDatabase(selection, script.database, &ignored) &&
                            (script.kind == ScriptKind::kRoutines
                                 ? CoversRoutines(selection)
                                 : CoversTable(selection, script.database, script.name, &ignored)));
      if (!covered) continue;
      // Only absence is reported here; a script that is present but marked incomplete is left to
      // Before.
      if (present.count(script.path)) continue;
      // A table that failed in file mode left its script aside.
      findings.push_back({true, script.path + (script.completed ? ": the script is missing"
                                                                : ": the backup of this table did not complete")});
    }
  }
  return findings;
}

std::vector<ManifestFinding> ManifestCheck::Before(const ScriptEntry& script, const ManifestScript** record) const {
  return Before(script.name, record);
}

std::vector<ManifestFinding> ManifestCheck::Before(const std::string& name, const ManifestScript** record) const {
  *record = nullptr;
  if (!found()) return {};
  const auto named = byPath_.find(name);
  if (named == byPath_.end()) {
    // The unread manifest may be the one that names this script, so the finding carries the
    // manifestUnread flag instead of claiming that no manifest does.
    if (archive_ && unreadFolders_.count(FolderOf(name))) {
      return {{true, name + ": its manifest cannot be read", true}};
    }
    // An archive's unlisted script is a problem, a directory's only a notice; in both cases
    // *record stays null, so there is nothing to compare its bytes with.
    if (archive_) return {{true, name + ": no manifest names this script"}};
    return {{false, name + ": no manifest names this script; checked by shape only"}};
  }
  if (!named->second->completed) return {{true, name + ": the backup of this table did not complete"}};
  *record = named->second;
  return {};
}

std::vector<ManifestFinding> ManifestCheck::After(const std::string& name, uint64_t bytes, const std::string& sha256,
                                                  const uint64_t* rows) const {
  const ManifestScript* record = nullptr;
  std::vector<ManifestFinding> findings = Before(name, &record);
  // A null record also covers a backup with no manifests, where the findings are empty and the
  // script passes without comparison.
  if (!record) return findings;
  std::string problem = CompareBytes(*record, bytes, sha256);
  // Rows are compared only once the bytes match, so a changed script yields one finding, not two.
  if (problem.empty() && rows) problem = CompareRows(*record, *rows);
  if (!problem.empty()) findings.push_back({true, problem});
  return findings;
}

std::string ManifestCheck::CompareBytes(const ManifestScript& record, const ScriptDigest& digest) {
  return CompareBytes(record, digest.bytes(), digest.Sha256Hex());
}

std::string ManifestCheck::CompareBytes(const ManifestScript& record, uint64_t bytes, const std::string& sha256) {
  if (bytes == record.bytes && sha256 == record.sha256) return "";
  return record.path + ": not the script the backup wrote (" + std::to_string(bytes) + " bytes, SHA-256 " + sha256 +
         "; the manifest says " + std::to_string(record.bytes) + " bytes, SHA-256 " + record.sha256 + ")";
}

std::string ManifestCheck::CompareRows(const ManifestScript& record, uint64_t rows) {
  if (rows == record.rows) return "";
  return record.path + ": " + std::to_string(rows) + " rows, the manifest says " + std::to_string(record.rows);
}

std::vector<std::string> ManifestCheck::Coordinates() const {
  std::vector<std::string> coordinates;
  for (const Manifest& manifest : manifests_) {
    const std::string described = DescribeBinaryLog(manifest.binaryLog);
    // Manifests described in the same words count as one snapshot; the linear search keeps the
    // order in which they were first met, which a set would lose.
    if (std::find(coordinates.begin(), coordinates.end(), described) == coordinates.end()) {
      coordinates.push_back(described);
    }
  }
  return coordinates;
}
