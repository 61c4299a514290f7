#include "dump/shared_snapshot.h"

#include "dump/snapshot_statements.h"

// A long query elsewhere can keep the hold from being granted; while the
// request waits, the server's writers wait behind it, so it must give up
// soon. Only the holder's session has it.
const char kLockWaitTimeout[] = "SET SESSION lock_wait_timeout = 3";
const char kBackupStageStart[] = "BACKUP STAGE START";
const char kBackupStageBlockCommit[] = "BACKUP STAGE BLOCK_COMMIT";
const char kBackupStageEnd[] = "BACKUP STAGE END";

bool CommitHolder::Hold(std::string* reason) {
  if (connection_->Execute(kLockWaitTimeout) && connection_->Execute(kBackupStageStart)) {
    if (connection_->Execute(kBackupStageBlockCommit)) return true;
    *reason = connection_->LastError();
    connection_->Execute(kBackupStageEnd);
    return false;
  }
  *reason = connection_->LastError();
  return false;
}

bool CommitHolder::Release(std::string* reason) {
  if (connection_->Execute(kBackupStageEnd)) return true;
  *reason = connection_->LastError();
  return false;
}

bool StartSharedSnapshot(CommitHolder& holder, const std::vector<DbConnection*>& readers, std::string* reason) {
  const auto endStarted = [&](size_t started) {
    for (size_t i = 0; i < started; ++i) readers[i]->Execute(kEndSnapshot);
    return false;
  };
  if (!holder.Hold(reason)) return false;
  // No commit can land between two of these starts, so all see one moment.
  for (size_t i = 0; i < readers.size(); ++i) {
    if (readers[i]->Execute(kStartSnapshot)) continue;
    *reason = readers[i]->LastError();
    std::string ignored;
    holder.Release(&ignored);
    return endStarted(i);
  }
  if (!holder.Release(reason)) return endStarted(readers.size());
  // After the hold: the server's writers need not wait for these.
  for (DbConnection* reader : readers) reader->Execute(kTableSavepoint);
  return true;
}
