// One snapshot shared by several reading connections: commits are held back
// on the server while each reader starts its own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "db/db_connection.h"

// The statements that hold commits back while the snapshots start.
extern const char kLockWaitTimeout[];
extern const char kBackupStageStart[];
extern const char kBackupStageBlockCommit[];
extern const char kBackupStageEnd[];

// The connection that holds the server's commits back. It is never a reader:
// the hold's end also ends its own transaction, so it gives no access to its
// connection, only to the hold. Used by one thread.
class CommitHolder {
 public:
  explicit CommitHolder(std::unique_ptr<DbConnection> connection) : connection_(std::move(connection)) {}

  // Holds commits back (waiting for that at most kLockWaitTimeout). False,
  // with the server's reason and nothing left held, when it cannot.
  bool Hold(std::string* reason);

  // Lets commits go on. False, with the server's reason, when the server
  // refused.
  bool Release(std::string* reason);

 private:
  std::unique_ptr<DbConnection> connection_;
};

// Starts the run's snapshot on every reader at one point: holder holds
// commits back until every snapshot has started; then each sets its
// kTableSavepoint. True when all started;
// false, with the server's reason and no snapshot or hold left open, when
// the hold could not be had, a snapshot did not start or the hold's end was
// refused.
bool StartSharedSnapshot(CommitHolder& holder, const std::vector<DbConnection*>& readers, std::string* reason);
