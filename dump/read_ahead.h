// Other connections reading tables ahead in one snapshot shared by all of
// them, while every message and script still comes out in listing order.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "db/db_connection.h"
#include "dump/dump_context.h"
#include "output/table_sink.h"

// Makes the run's further connections; called on the run's thread.
class ConnectionSource {
 public:
  virtual ~ConnectionSource() = default;

  // A new connection with the run's session settings; null, with the reason,
  // when it cannot be made.
  virtual std::unique_ptr<DbConnection> Open(std::string* reason) = 0;

  // No connection is asked for after this: what Open needed may go.
  virtual void Close() = 0;
};

// The statements that hold commits back while the snapshots start.
extern const char kLockWaitTimeout[];
extern const char kBackupStageStart[];
extern const char kBackupStageBlockCommit[];
extern const char kBackupStageEnd[];

// Starts the run's snapshot on every reader at one point: holder holds
// commits back on the server (waiting for that at most kLockWaitTimeout)
// until every snapshot has started. The hold's end also ends any
// transaction of the holder, so it must be a connection of its own. True
// when all started; false, with the server's reason and no snapshot left
// open, when the hold could not be had or a snapshot did not start.
bool StartSharedSnapshot(DbConnection& holder, const std::vector<DbConnection*>& readers, std::string* reason);

// BackupScope over up to connections connections (the context's first,
// the others from source, and one more from source for the hold, closed
// once the snapshots have started), never more than there are tables: the run's
// thread lists and emits in listing order, each connection's thread reads
// the next table, at most connections - 1 tables ahead of the one emitted,
// into an ahead sink of sink (the context's sink). A failure on one
// connection fails its table in its place; the others go on. When the other
// connections cannot be made or synchronized, "Not synchronize connections:
// " + reason + "; reading over one connection" on the console and in the
// process log, and BackupScope over the context's connection alone. Call on
// the run's thread; every thread it starts has ended when it returns.
void BackupScopeReadAhead(DumpContext& context, RunSink& sink, int connections, ConnectionSource& source);
