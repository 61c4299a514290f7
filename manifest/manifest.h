// A database's manifest: what one backup run wrote of that database and how
// (server, options, snapshot, binary-log coordinates, every script with its
// rows, size and SHA-256), as the JSON document "<db>/%manifest.json".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The manifest's name inside its database's folder. Encoded table names
// never hold a bare "%", so no script can take it.
extern const char kManifestName[];
// The format's name and version, as the document states them.
extern const char kManifestFormat[];
constexpr int kManifestFormatVersion = 1;
// A manifest lists every script of its database; one far beyond this is
// not one the tool wrote.
constexpr uint64_t kManifestLimit = 256ull << 20;

enum class ScriptKind { kTable, kView, kSequence, kRoutines, kAccounts };

// One script as the backup wrote it.
struct ManifestScript {
  std::string path;      // entry name or file path from the backup's root: "<db>/<name>.sql", names encoded
  std::string database;  // the database's exact name
  std::string name;      // the object's exact name; empty for the routines
  ScriptKind kind = ScriptKind::kTable;
  uint64_t rows = 0;     // insert lines written
  uint64_t bytes = 0;
  std::string sha256;    // of the bytes, 64 lower-case hex digits
  bool completed = false;  // every line of the object was written
};

struct ServerFacts {
  std::string version;
  std::string hostname;
  uint64_t port = 0;
  uint64_t serverId = 0;
};

// The settings that shape the scripts.
struct ScriptOptions {
  bool fullSchema = false;     // -x
  bool useBaseName = false;    // -b
  std::string limit;           // -m; empty: no limit
  bool clientQuoting = false;  // -q
  std::vector<std::string> tables;    // -t; empty: every table
  std::vector<std::string> excludes;  // --exclude patterns, as given
  int connections = 1;         // -k
};

// Where the run's snapshot stands in the server's binary log.
struct BinaryLogPosition {
  enum class State {
    kUnknown,     // could not be read: reason says why
    kNotWritten,  // the server writes no binary log
    kRecorded,    // file, position and gtidPosition match the snapshot's rows
  };
  State state = State::kUnknown;
  std::string file;
  uint64_t position = 0;
  std::string gtidPosition;  // may be empty: no GTID has been logged yet
  std::string reason;
};

// How the tables were read.
struct SnapshotFacts {
  bool started = false;  // one consistent snapshot covered every transactional table
  int connections = 1;   // connections that read in it
  std::string fallback;  // why several connections fell back to one; empty when they did not
};

struct Manifest {
  std::string toolVersion;
  ServerFacts server;
  std::string database;  // exact name
  std::string startUtc;  // ISO 8601, "2026-12-20T16:30:06Z"
  std::string endUtc;
  ScriptOptions options;
  bool completed = false;  // the run met no error
  uint64_t errorCount = 0;
  SnapshotFacts snapshot;
  BinaryLogPosition binaryLog;
  std::vector<ManifestScript> scripts;  // in the order written
  // The run found the database without tables: nothing but this manifest
  // records it, so that a restore creates it. With -x its character set and
  // collation (empty when unknown or without -x).
  bool emptyDatabase = false;
  std::string characterSet;
  std::string collation;
};

// One manifest per database that scripts came from, in the order of each
// database's first script: run's fields with that database and its scripts.
// A script of no database (the accounts, beside the folders) has none: the
// run's top-level manifest names it.
std::vector<Manifest> ManifestsByDatabase(const Manifest& run, const std::vector<ManifestScript>& scripts);

// The manifest as an indented JSON document ending in a line feed. Every
// name, path and server text that is valid UTF-8 is stored as its text,
// any other as hex, with a field saying which.
std::string ManifestJson(const Manifest& manifest);

// Reads a document ManifestJson wrote. False, with the reason, when it is
// no JSON, not of this format or a version this build does not know, or a
// field is missing or of the wrong type.
bool ParseManifest(const std::string& text, Manifest* manifest, std::string* reason);

// t as ISO 8601 in UTC: "2026-12-20T16:30:06Z".
std::string UtcIsoTime(int64_t t);

// The coordinates in one line for a summary: "binary log at
// binlog.000002:1234, GTID 0-1-77", "the server wrote no binary log" or
// "binary-log position unknown: reason".
std::string DescribeBinaryLog(const BinaryLogPosition& position);
