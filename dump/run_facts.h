// What a backup's manifest records of the server and of the run's snapshot,
// read from the server.
#pragma once

#include "db/db_connection.h"
#include "manifest/manifest.h"

// How the run's tables were read, filled in by the scope's traversal.
struct ScopeSnapshot {
  SnapshotFacts facts;
  BinaryLogPosition binaryLog;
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
