// The statements of the run's one snapshot on each of its connections.
#pragma once

// Start and end the snapshot. It only ever reads, and a transaction ended by
// ROLLBACK leaves nothing in the binary log, where a COMMIT would log its
// savepoints and take a GTID: an errant transaction on a replica that logs
// its updates.
extern const char kStartSnapshot[];
extern const char kEndSnapshot[];

// Set once on each connection, right after its snapshot started, while it
// holds no table's metadata lock. Rolling back to it after each table (or
// range of a split table) releases every lock taken since, and keeps the
// savepoint for the next table, so a table costs one statement for its locks.
extern const char kTableSavepoint[];
extern const char kTableRollback[];
