/*
 * Checks the order of statements by which several connections get snapshots of the same moment.
 * StartSharedSnapshot has the holder block commits, starts each reader's snapshot, then releases
 * the hold. All connections write to one journal, so the order across them can be compared as well
 * as what each one saw. The failure cases refuse one statement at a time and look at what was
 * undone.
 */
#include "dump/shared_snapshot.h"

#include <gtest/gtest.h>

#include "dump/traversal.h"
#include "journaled_connection.h"

namespace {

// A holder (connection 0) and readers (1 to n) over fakes, all in one journal.
struct Snapshot {
  // The fakes get their full number before any connection is made over one of them, and the vector
  // does not grow later, so its elements stay where they are.
  explicit Snapshot(size_t readerCount) : fakes(readerCount + 1) {
    auto holderConnection = std::make_unique<JournaledConnection>(fakes[0], 0, journal);
    holder = std::make_unique<CommitHolder>(std::move(holderConnection));
    for (size_t i = 1; i <= readerCount; ++i) {
      readerConnections.push_back(std::make_unique<JournaledConnection>(fakes[i], static_cast<int>(i), journal));
      readers.push_back(readerConnections.back().get());
    }
  }
  // Declared before the connections that are given it and the fakes, and so destroyed after them.
  Journal journal;
  std::vector<FakeConnection> fakes;  // the holder's first
  std::unique_ptr<CommitHolder> holder;
  std::vector<std::unique_ptr<JournaledConnection>> readerConnections;
  std::vector<DbConnection*> readers;
};

TEST(SharedSnapshotTest, EveryReaderStartsItsSnapshotWhileCommitsAreHeldBackAndSetsItsSavepointAfter) {
  Snapshot snapshot(3);
  std::string reason;
  ASSERT_TRUE(StartSharedSnapshot(*snapshot.holder, snapshot.readers, &reason));
  // The savepoints come after the hold has ended, so commits wait only while the snapshots are
  // started.
  const std::vector<std::pair<int, std::string>> order = {
      {0, kLockWaitTimeout}, {0, kBackupStageStart}, {0, kBackupStageBlockCommit},
      {1, kStartSnapshot},   {2, kStartSnapshot},    {3, kStartSnapshot},
      {0, kBackupStageEnd},
      {1, kTableSavepoint},  {2, kTableSavepoint},   {3, kTableSavepoint}};
  EXPECT_EQ(snapshot.journal.Entries(), order);
}

TEST(SharedSnapshotTest, AFailureLeavesNoHoldOrSnapshotOpen) {
  struct Case {
    const char* refused;
    int refusedBy;  // 0: the holder
    std::vector<std::string> holderSaw;
    std::vector<std::string> firstReaderSaw;
  };
  // A refused statement is journaled too. The closing stage is therefore sent even when the
  // blocking stage was the one refused, since the first stage had already begun by then.
  const std::vector<std::string> fullHold = {kLockWaitTimeout, kBackupStageStart, kBackupStageBlockCommit,
                                             kBackupStageEnd};
  const Case cases[] = {
      {kBackupStageStart, 0, {kLockWaitTimeout, kBackupStageStart}, {}},
      {kBackupStageBlockCommit, 0, fullHold, {}},
      {kStartSnapshot, 2, fullHold, {kStartSnapshot, kEndSnapshot}},
      {kBackupStageEnd, 0, fullHold, {kStartSnapshot, kEndSnapshot}},
  };
  for (const Case& c : cases) {
    Snapshot snapshot(2);
    snapshot.fakes[c.refusedBy].failingStatements = {c.refused};
    std::string reason;
    EXPECT_FALSE(StartSharedSnapshot(*snapshot.holder, snapshot.readers, &reason)) << c.refused;
    EXPECT_EQ(reason, std::string("refused: ") + c.refused);
    EXPECT_EQ(snapshot.journal.Of(0), c.holderSaw) << c.refused;
    EXPECT_EQ(snapshot.journal.Of(1), c.firstReaderSaw) << c.refused;
    // A reader whose own start was refused has no snapshot to end; in the other cases both readers
    // saw the same.
    const std::vector<std::string> secondReaderSaw =
        c.refusedBy == 2 ? std::vector<std::string>{kStartSnapshot} : c.firstReaderSaw;
    EXPECT_EQ(snapshot.journal.Of(2), secondReaderSaw) << c.refused;
  }
}

}  // namespace
