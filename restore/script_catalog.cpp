/*
 * Lists the scripts to restore, whether they lie in a directory, an archive or a single .sql file,
 * and opens them for reading. Open picks the form, and the names found are sorted into scripts,
 * the account script, manifests, symbolic links or skipped names. ReadHead looks into a
 * candidate's first statements for its database and table and for whether it creates one; Select
 * and LeaveOut can then thin out the list. OpenScript serves the listing and later reads alike,
 * and a set archive_ tells it to read from the archive instead of from files.
 */
#include "restore/script_catalog.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

#include "manifest/manifest.h"
#include "restore/script_reader.h"
#include "text/account_text.h"

namespace {

// The head of a script is a few short statements; reading it in small
// chunks keeps the listing of a large archive from inflating much of each
// entry.
constexpr size_t kHeadChunk = 8 * 1024;
constexpr size_t kHeadStatementLimit = 1024 * 1024;
// Enough for SET NAMES, CREATE DATABASE, USE and CREATE TABLE in a row; a CREATE TABLE after the
// fourth statement goes unseen, and the script counts as one without a table.
constexpr int kHeadStatements = 4;

// Caps how much one Read may ask for and passes everything else through. It keeps a reference, so
// the wrapped source must outlive it.
class ChunkedSource : public ScriptSource {
 public:
  explicit ChunkedSource(ScriptSource& source) : source_(source) {}
  bool Read(char* buffer, size_t size, size_t* got, std::string* reason) override {
    return source_.Read(buffer, std::min(size, kHeadChunk), got, reason);
  }

 private:
  ScriptSource& source_;
};

bool EndsWith(const std::string& text, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// lstat looks at the link itself, while the stat in IsDirectory follows it, so a link to a
// directory passes both tests and must be checked here first.
bool IsSymbolicLink(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

bool IsDirectory(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The names in directory path, in byte order; false with the system's reason.
bool ListNames(const std::string& path, std::vector<std::string>* names, std::string* reason) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) {
    *reason = path + ": " + std::strerror(errno);
    return false;
  }
  names->clear();
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names->push_back(name);
  }
  ::closedir(dir);
  std::sort(names->begin(), names->end());
  return true;
}

// The whole of source into *text; false with the reason.
bool ReadAll(ScriptSource& source, uint64_t size, std::string* text, std::string* reason) {
  // Refuses by the stated size before reading a byte; the check in the loop catches a source that
  // yields more than it stated.
  if (size > kManifestLimit) {
    *reason = "larger than any manifest (" + std::to_string(size) + " bytes)";
    return false;
  }
  text->clear();
  char buffer[64 * 1024];
  size_t got = 0;
  do {
    if (!source.Read(buffer, sizeof buffer, &got, reason)) return false;
    text->append(buffer, got);
    if (text->size() > kManifestLimit) {
      *reason = "larger than any manifest";
      return false;
    }
  } while (got > 0);
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// Accepts the name at the top or exactly one directory down: the comparison starts after the first
// slash, so a second slash makes it fail, and so does an empty directory part.
bool IsManifestName(const std::string& name) {
  if (name == kManifestName) return true;
  const size_t slash = name.find('/');
  return slash != std::string::npos && slash > 0 && name.compare(slash + 1, std::string::npos, kManifestName) == 0;
}

std::string DecodeEntryName(const std::string& part) {
  std::string name;
  for (size_t i = 0; i < part.size(); ++i) {
    // "%2F" gives 2 * 16 + 15 = 47, a slash. A percent sign without two hex digits after it is
    // copied as it stands, and decoded bytes are not decoded again, so "%2541" gives "%41".
    if (part[i] == '%' && i + 2 < part.size() && HexValue(part[i + 1]) >= 0 && HexValue(part[i + 2]) >= 0) {
      name += static_cast<char>(HexValue(part[i + 1]) * 16 + HexValue(part[i + 2]));
      i += 2;
    } else {
      name += part[i];
    }
  }
  return name;
}

bool ScriptCatalog::Open(const std::string& path, std::string* reason) {
  if (IsDirectory(path)) return ListDirectory(path, reason);
  if (!EndsWith(path, ".sql")) {
    auto file = std::make_unique<FileArchiveSource>();
    return file->Open(path, reason) && OpenArchive(std::move(file), path, reason);
  }
  ScriptEntry script;
  script.name = path;
  script.path = path;
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) {
    *reason = path + ": " + std::strerror(errno);
    return false;
  }
  script.size = static_cast<uint64_t>(info.st_size);
  const size_t slash = path.rfind('/');
  if (path.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos, kAccountScriptName) == 0) {
    accounts_ = std::move(script);
    return true;
  }
  if (!ReadHead(&script)) {
    *reason = path + ": not a table script (it does not start with SET NAMES or CREATE DATABASE IF NOT EXISTS)";
    return false;
  }
  // With a single script the problem ends Open; in a directory or an archive the entry stays
  // listed and carries its headProblem.
  if (!script.headProblem.empty()) {
    *reason = script.headProblem;
    return false;
  }
  scripts_.push_back(std::move(script));
  return true;
}

bool ScriptCatalog::ListDirectory(const std::string& path, std::string* reason) {
  std::vector<std::string> databases;
  if (!ListNames(path, &databases, reason)) return false;
  for (const std::string& database : databases) {
    const std::string databasePath = path + "/" + database;
    if (IsSymbolicLink(databasePath)) {
      symbolicLinks_.push_back(databasePath);
      continue;
    }
    struct stat top;
    if (database == kAccountScriptName && ::stat(databasePath.c_str(), &top) == 0 && S_ISREG(top.st_mode)) {
      accounts_ = ScriptEntry{database, static_cast<uint64_t>(top.st_size), "", "", false, "", 0, databasePath};
      continue;
    }
    if (database == kManifestName && ::stat(databasePath.c_str(), &top) == 0 && S_ISREG(top.st_mode)) {
      ReadManifest(database, databasePath, 0);
      continue;
    }
    std::vector<std::string> files;
    // A stray file or an unreadable directory does not stop the listing. *reason may be filled
    // even so, so only the return value tells of failure.
    if (!IsDirectory(databasePath) || !ListNames(databasePath, &files, reason)) {
      skipped_.push_back(database);
      continue;
    }
    // Marks where this database's scripts begin, so the partition below reorders only them:
    // orders.sql, totals.sql (a view) and users.sql become orders, users, totals.
    const size_t first = scripts_.size();
    for (const std::string& file : files) {
      ScriptEntry script;
      script.name = database + "/" + file;
      script.path = databasePath + "/" + file;
      if ((IsScriptName(script.name) || IsManifestName(script.name)) && IsSymbolicLink(script.path)) {
        symbolicLinks_.push_back(script.path);
        continue;
      }
      if (IsManifestName(script.name)) {
        ReadManifest(script.name, script.path, 0);
        continue;
      }
      struct stat info;
      if (!IsScriptName(script.name) || ::stat(script.path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        skipped_.push_back(script.name);
        continue;
      }
      script.size = static_cast<uint64_t>(info.st_size);
      if (ReadHead(&script)) {
        scripts_.push_back(std::move(script));
      } else {
        skipped_.push_back(script.name);
      }
    }
    // Names say nothing of what a view reads; its tables at least come
    // first, as in an archive.
    std::stable_partition(scripts_.begin() + first, scripts_.end(),
                          [](const ScriptEntry& script) { return script.createsTable; });
  }
  return true;
}

bool ScriptCatalog::OpenArchive(std::unique_ptr<ArchiveSource> source, const std::string& name,
                                std::string* reason) {
  archive_ = std::make_unique<ZipReader>();
  if (!archive_->Open(std::move(source), name, reason)) {
    // A set archive_ means that scripts come from the archive, so one that failed to open must not
    // stay.
    archive_.reset();
    return false;
  }
  ListArchive();
  return true;
}

// Keeps the archive's own order. zipIndex ties each script to its entry, since OpenScript finds it
// by that number and not by name.
void ScriptCatalog::ListArchive() {
  const std::vector<ZipEntryInfo>& entries = archive_->entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    ScriptEntry script;
    script.name = entries[i].name;
    script.size = entries[i].size;
    script.zipIndex = i;
    if (IsManifestName(script.name)) {
      ReadManifest(script.name, "", i);
    } else if (script.name == kAccountScriptName) {
      accounts_ = std::move(script);
    } else if (IsScriptName(script.name) && ReadHead(&script)) {
      scripts_.push_back(std::move(script));
    } else {
      skipped_.push_back(entries[i].name);
    }
  }
}

// Has no result to check: a failure to open or read goes into manifest.problem, and the manifest
// is listed either way. Text read before a failure is dropped, so no half manifest is parsed.
void ScriptCatalog::ReadManifest(const std::string& name, const std::string& path, size_t zipIndex) {
  ManifestFile manifest;
  manifest.name = name;
  ScriptEntry entry;
  entry.path = path;
  entry.zipIndex = zipIndex;
  std::unique_ptr<ScriptSource> source = OpenScript(entry, &manifest.problem);
  uint64_t size = 0;
  if (archive_) {
    size = archive_->entries()[zipIndex].size;
  } else if (struct stat info; ::stat(path.c_str(), &info) == 0) {
    size = static_cast<uint64_t>(info.st_size);
  }
  if (source && !ReadAll(*source, size, &manifest.text, &manifest.problem)) manifest.text.clear();
  AddEmptyDatabaseOf(manifest);
  manifests_.push_back(std::move(manifest));
}

void ScriptCatalog::AddEmptyDatabaseOf(const ManifestFile& manifest) {
  // A manifest that cannot be read is the manifest check's to report.
  Manifest read;
  std::string unread;
  if (!manifest.text.empty() && ParseManifest(manifest.text, &read, &unread) && read.emptyDatabase) {
    emptyDatabases_.push_back({manifest.name, read.database, read.characterSet, read.collation});
  }
}

// For a catalog without an open archive, as OpenScript would otherwise go by zipIndex and ignore
// path. Adding may move the entries in scripts_, so pointers to them do not last across calls.
void ScriptCatalog::AddSpooled(const std::string& name, const std::string& path, uint64_t size) {
  ScriptEntry script;
  script.name = name;
  script.path = path;
  script.size = size;
  if (name == kAccountScriptName) {
    accounts_ = std::move(script);
  } else if (IsScriptName(name) && ReadHead(&script)) {
    scripts_.push_back(std::move(script));
  } else {
    skipped_.push_back(name);
  }
}

// Returns whether the entry counts as a script, not whether it could be read: one that cannot be
// opened is kept, with the reason in headProblem. Database and table come from the name first, and
// the statements then overrule it.
bool ScriptCatalog::ReadHead(ScriptEntry* script) {
  if (IsScriptName(script->name)) {
    const size_t slash = script->name.find('/');
    script->database = DecodeEntryName(script->name.substr(0, slash));
    // The last 4 is the length of ".sql": for "shop/orders.sql", 15 characters with the slash at
    // 4, 15 - 4 - 1 - 4 = 6 leaves "orders".
    script->table = DecodeEntryName(script->name.substr(slash + 1, script->name.size() - slash - 1 - 4));
  }
  std::string problem;
  std::unique_ptr<ScriptSource> source = OpenScript(*script, &problem);
  if (!source) {
    script->headProblem = problem;
    return true;
  }
  ChunkedSource chunked(*source);
  ScriptReader reader(chunked, kHeadStatementLimit);
  Statement statement;
  bool foundDatabase = false;
  for (int i = 0; i < kHeadStatements; ++i) {
    bool atEnd = false;
    if (!reader.Next(&statement, &atEnd, &problem)) {
      // A damaged entry still counts as the script its name says, so that
      // it fails instead of being left out without a word.
      if (i == 0) script->headProblem = problem;
      return true;
    }
    if (atEnd) return i > 0;
    const Statement::Kind kind = statement.kind;
    if (i == 0 && kind != Statement::Kind::kSetNames && kind != Statement::Kind::kCreateDatabase) return false;
    // CREATE DATABASE overrules an earlier USE, while a USE counts only if no database was named
    // before it.
    if (kind == Statement::Kind::kCreateDatabase || (kind == Statement::Kind::kUse && !foundDatabase)) {
      script->database = statement.name;
      foundDatabase = true;
    } else if (kind == Statement::Kind::kCreateTable) {
      script->table = statement.name;
      script->createsTable = true;
      return true;
    } else if (kind == Statement::Kind::kInsert) {
      return true;
    }
  }
  return true;
}

void ScriptCatalog::Select(const Selection& selection, SelectionMarks* marks) {
  const auto unwanted = [&](const ScriptEntry& script) {
    if (!CoversDatabase(selection, script.database, marks)) return true;
    // Tested before the table, since the table name of a routines script is only its file name.
    if (IsRoutinesScript(script)) return !CoversRoutines(selection);
    return !CoversTable(selection, script.database, script.table, marks);
  };
  scripts_.erase(std::remove_if(scripts_.begin(), scripts_.end(), unwanted), scripts_.end());
  const auto unwantedDatabase = [&](const EmptyDatabaseEntry& empty) {
    return !CoversDatabase(selection, empty.database, marks) || !CoversRoutines(selection);
  };
  emptyDatabases_.erase(std::remove_if(emptyDatabases_.begin(), emptyDatabases_.end(), unwantedDatabase),
                        emptyDatabases_.end());
}

bool IsRoutinesScript(const ScriptEntry& script) {
  static const std::string kRoutinesName = "/%routines.sql";
  const std::string& name = script.name;
  return !script.createsTable && name.size() >= kRoutinesName.size() &&
         name.compare(name.size() - kRoutinesName.size(), kRoutinesName.size(), kRoutinesName) == 0;
}

// Calls leaveOut twice for a script, so it must give the same answer both times; the names are
// gathered first because the erase loses them. Each database is named once, in script order.
std::vector<std::string> ScriptCatalog::LeaveOut(const std::function<bool(const std::string& database)>& leaveOut) {
  std::vector<std::string> left;
  for (const ScriptEntry& script : scripts_) {
    if (leaveOut(script.database) && std::find(left.begin(), left.end(), script.database) == left.end()) {
      left.push_back(script.database);
    }
  }
  scripts_.erase(std::remove_if(scripts_.begin(), scripts_.end(),
                                [&](const ScriptEntry& script) { return leaveOut(script.database); }),
                 scripts_.end());
  return left;
}

// Only archive_ decides where to read: an entry from an archive has no path, and one from a file
// has no zipIndex of use.
std::unique_ptr<ScriptSource> ScriptCatalog::OpenScript(const ScriptEntry& script, std::string* reason) const {
  if (archive_) {
    auto source = std::make_unique<ZipEntryScriptSource>();
    if (!source->Open(*archive_, archive_->entries()[script.zipIndex], reason)) return nullptr;
    return source;
  }
  auto source = std::make_unique<FileScriptSource>();
  if (!source->Open(script.path, reason)) return nullptr;
  return source;
}
