// What a backup's manifest records of the server and of the run's snapshot,
// read from the server.
#pragma once

#include "db/db_connection.h"
#include "manifest/manifest.h"

// A database the scope found without tables.
struct EmptyDatabase {
  std::string name;
  std::string characterSet;  // with the full schema; empty otherwise
  std::string collation;
};

// How the run's tables were read, filled in by the scope's traversal, and
// the databases it found empty, which only their manifests record.
struct ScopeSnapshot {
  SnapshotFacts facts;
  BinaryLogPosition binaryLog;
  std::vector<EmptyDatabase> emptyDatabases;
};

// The server's version, host name, port and server_id; fields it could not
// give stay empty or 0.
ServerFacts ReadServerFacts(DbConnection& connection);

// Where connection's snapshot stands in the binary log, read inside its
// transaction right after it started: the binlog_snapshot_file and
// binlog_snapshot_position it saw, with BINLOG_GTID_POS() of them, so
// every transaction before them is in the rows and none after; or that the
// server writes no binary log, or why it could not be read.
BinaryLogPosition ReadSnapshotPosition(DbConnection& connection);
