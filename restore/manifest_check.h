// A backup's scripts against the manifests it holds: a script that is
// missing, cut, changed, unlisted or whose table did not complete is found
// before a restore sends any of it, and verify reports the same.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "manifest/manifest.h"
#include "manifest/script_digest.h"
#include "restore/script_catalog.h"
#include "restore/script_source.h"
#include "select/selection.h"

// One thing the manifests show: a problem (a failure of the run) or a
// notice; text starts with the entry or file it is about.
struct ManifestFinding {
  bool problem = true;
  std::string text;
  // A script of an archive whose manifest cannot be read: it is refused,
  // but the fault is the manifest's, reported once with it. Its text is
  // said only where the script's rows were loaded before (a stream's).
  bool manifestUnread = false;
};

// Built once on the run's thread from the listed catalog; then any thread
// may ask it.
class ManifestCheck {
 public:
  // Reads every manifest of catalog; an archive's scripts must each be
  // named by one, a directory's may not be.
  explicit ManifestCheck(const ScriptCatalog& catalog);
  // The same from the manifests of a backup read otherwise (a stream's,
  // after its scripts); archive: every script must be named by one.
  ManifestCheck(const std::vector<ManifestFile>& files, bool archive);

  // Whether the backup holds any manifest at all.
  bool found() const { return !manifests_.empty() || !findings_.empty(); }

  // What the manifests show of the backup as a whole, for the scripts that
  // selection covers: without any manifest the notice
  // that wholeness cannot be shown; each manifest that cannot be read; each
  // run that did not complete; each script a manifest names that is not in
  // catalog (catalog already selected).
  std::vector<ManifestFinding> BackupFindings(const ScriptCatalog& catalog, const Selection& selection) const;
  // The same with present the names of every script the backup holds.
  std::vector<ManifestFinding> BackupFindings(const std::set<std::string>& present, const Selection& selection) const;

  // What stands against script before it is read: empty when its manifest
  // names it as completed (*record is then set) or when there is no manifest
  // to ask (*record null); otherwise the finding (a table that did not
  // complete, a script no manifest names, one whose manifest beside it
  // cannot be read).
  std::vector<ManifestFinding> Before(const ScriptEntry& script, const ManifestScript** record) const;
  std::vector<ManifestFinding> Before(const std::string& name, const ManifestScript** record) const;

  // For a script already read (a stream's, whose manifest comes after it):
  // Before's findings, then its size and SHA-256 and, when rows is not
  // null, its inserts against its record.
  std::vector<ManifestFinding> After(const std::string& name, uint64_t bytes, const std::string& sha256,
                                     const uint64_t* rows) const;

  // Once a script has been read whole: a problem when its size or SHA-256
  // is not the record's; empty when they match.
  static std::string CompareBytes(const ManifestScript& record, const ScriptDigest& digest);
  static std::string CompareBytes(const ManifestScript& record, uint64_t bytes, const std::string& sha256);
  // A problem when the inserts counted in the script are not the record's rows.
  static std::string CompareRows(const ManifestScript& record, uint64_t rows);

  // The coordinates of every distinct snapshot the manifests record, for
  // a summary ("binary log at binlog.000002:1234, GTID 0-7-77", ...).
  std::vector<std::string> Coordinates() const;

  // Every manifest read, in the catalog's order.
  const std::vector<Manifest>& manifests() const { return manifests_; }

 private:
  bool archive_ = false;
  std::vector<Manifest> manifests_;
  std::vector<ManifestFinding> findings_;  // of the manifests themselves
  std::set<std::string> unreadFolders_;    // where a manifest cannot be read ("" the top)
  std::map<std::string, const ManifestScript*> byPath_;
};

// A source that also hashes every byte it hands on.
class DigestingSource : public ScriptSource {
 public:
  explicit DigestingSource(ScriptSource& source) : source_(source) {}
  bool Read(char* buffer, size_t size, size_t* got, std::string* reason) override {
    if (!source_.Read(buffer, size, got, reason)) return false;
    digest_.Add(buffer, *got);
    return true;
  }
  const ScriptDigest& digest() const { return digest_; }

 private:
  ScriptSource& source_;
  ScriptDigest digest_;
};
