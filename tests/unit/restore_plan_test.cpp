/*
 * Plays the workers of a restore by hand against a RestorePlan, on one thread, so that the order
 * of events is fixed. A worker gets a turn through Ask, and the test then reports what that worker
 * did with it. BatchOut comes before the BatchSent that answers it, and a worker that still holds
 * the turn when it stops gives it up with HandBack. A script ends when it has been read through or
 * has failed, and neither its turn nor a batch is still out; Ended then collects it. Jobs are
 * indices into the vector from Scripts.
 */
#include "restore/restore_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Kind = RestorePlan::Turn::Kind;

// Scripts named by their tables; "-" names one without a table (a view).
std::vector<ScriptEntry> Scripts(const std::vector<std::string>& names) {
  std::vector<ScriptEntry> scripts;
  for (const std::string& name : names) {
    ScriptEntry script;
    script.name = "d/" + name + ".sql";
    // The first letter decides: v1 and v_top get no table, keyed and big do.
    script.createsTable = name[0] != 'v';
    scripts.push_back(script);
  }
  return scripts;
}

BatchResult Inserted(uint64_t rows) {
  BatchResult result;
  result.inserted = rows;
  return result;
}

// "start d/a.sql", "read d/a.sql", "wait" or "done" for the worker.
std::string Ask(RestorePlan& plan, size_t worker) {
  // Next is called just once here because its answer changes the plan: a start or a read puts the
  // turn in this worker's hands, and a second call would be another event.
  const RestorePlan::Turn turn = plan.Next(worker);
  switch (turn.kind) {
    case Kind::kStart: return "start " + plan.script(turn.job).name;
    case Kind::kRead: return "read " + plan.script(turn.job).name;
    case Kind::kWait: return "wait";
    case Kind::kDone: return "done";
  }
  return "?";
}

std::vector<std::string> Ended(RestorePlan& plan) {
  std::vector<std::string> names;
  for (const RestorePlan::Ended& ended : plan.TakeEnded()) {
    names.push_back(plan.script(ended.job).name + (ended.deferred ? " deferred" : ended.failed ? " failed" : "") +
                    (ended.failed ? " " + ended.failureText : ""));
  }
  return names;
}

TEST(RestorePlanTest, AScriptWithoutATableWaitsForTheTablesBeforeItAndTheViewsWhole) {
  const std::vector<ScriptEntry> scripts = Scripts({"a", "v1", "v2"});
  RestorePlan plan(scripts, 3);
  EXPECT_EQ(Ask(plan, 0), "start d/a.sql");
  EXPECT_EQ(Ask(plan, 1), "wait") << "the view reads a, whose table does not exist yet";
  plan.StructureDone(0);
  EXPECT_EQ(Ask(plan, 1), "start d/v1.sql") << "a's rows may still load";
  EXPECT_EQ(Ask(plan, 2), "wait") << "v2 may read v1";
  // ReadEnded says that the script has nothing more to read, HandBack that the worker lets go of
  // it. After both, v1 counts as ended, which is what v2 waits for.
  plan.ReadEnded(1);
  plan.HandBack(1);
  EXPECT_EQ(Ended(plan), std::vector<std::string>{"d/v1.sql"});
  EXPECT_EQ(Ask(plan, 2), "start d/v2.sql");
  plan.ReadEnded(2);
  plan.HandBack(2);
  EXPECT_EQ(Ask(plan, 1), "wait") << "a has not ended";
  plan.ReadEnded(0);
  plan.HandBack(0);
  EXPECT_EQ(Ask(plan, 1), "done");
  // Views count here as well: one table and two views make 3.
  EXPECT_EQ(plan.totals().tables, 3u);
}

TEST(RestorePlanTest, ASpreadTableHandsItsTurnOutWithEachBatchOthersKeepTheirs) {
  const std::vector<ScriptEntry> scripts = Scripts({"keyed", "big"});
  RestorePlan plan(scripts, 3);
  EXPECT_EQ(Ask(plan, 0), "start d/keyed.sql");
  // Without Spread the worker sends its batch and keeps the turn, so worker 0 alone reads keyed
  // until it ends.
  EXPECT_EQ(plan.BatchOut(0), RestorePlan::Batch::kSendHoldingTurn);
  EXPECT_EQ(Ask(plan, 1), "start d/big.sql");
  plan.Spread(1);
  EXPECT_EQ(Ask(plan, 2), "wait") << "keyed is not spread, and big's turn is held";
  EXPECT_EQ(plan.BatchOut(1), RestorePlan::Batch::kSendTurnGiven);
  EXPECT_EQ(Ask(plan, 2), "read d/big.sql");
  EXPECT_EQ(Ask(plan, 1), "wait") << "a worker stays with its table while its script is read";
  EXPECT_EQ(plan.BatchOut(1), RestorePlan::Batch::kSendTurnGiven);
  EXPECT_EQ(Ask(plan, 1), "read d/big.sql");
  // Two batches of big are out, one from each BatchOut above, and each BatchSent takes one off, so
  // Quiet turns true at the second. The turn does not matter to it: worker 1 holds that
  // throughout.
  EXPECT_FALSE(plan.Quiet(1));
  plan.BatchSent(1, Inserted(10));
  plan.BatchSent(1, Inserted(10));
  EXPECT_TRUE(plan.Quiet(1)) << "a statement after the rows may run now";
  plan.ReadEnded(1);
  plan.HandBack(1);
  EXPECT_EQ(Ended(plan), std::vector<std::string>{"d/big.sql"});
  EXPECT_EQ(Ask(plan, 2), "wait") << "nothing to start; keyed is its holder's";
  plan.BatchSent(0, Inserted(5));
  plan.ReadEnded(0);
  plan.HandBack(0);
  EXPECT_EQ(Ask(plan, 2), "done");
  EXPECT_EQ(plan.totals().rows, 25u);
}

TEST(RestorePlanTest, ATableSpreadOverAFewWorkersTakesNoMoreWhileTheyStayWithIt) {
  const std::vector<ScriptEntry> scripts = Scripts({"heap", "keyed"});
  RestorePlan plan(scripts, 4);
  EXPECT_EQ(Ask(plan, 0), "start d/heap.sql");
  // Two is the most workers heap may have at once. Worker 0 still counts as one of them after its
  // batch has given the turn away, and worker 2 becomes the other.
  plan.Spread(0, 2);
  EXPECT_EQ(plan.BatchOut(0), RestorePlan::Batch::kSendTurnGiven);
  EXPECT_EQ(Ask(plan, 1), "start d/keyed.sql") << "a new table still comes first";
  plan.Spread(1);
  EXPECT_EQ(Ask(plan, 2), "read d/heap.sql");
  EXPECT_EQ(plan.BatchOut(0), RestorePlan::Batch::kSendTurnGiven);
  EXPECT_EQ(Ask(plan, 3), "wait") << "heap has its two, and keyed's turn is held";
  EXPECT_EQ(plan.BatchOut(1), RestorePlan::Batch::kSendTurnGiven);
  EXPECT_EQ(Ask(plan, 3), "read d/keyed.sql");
  // Its turn is free again, but its two workers are still with it.
  EXPECT_EQ(Ask(plan, 0), "read d/heap.sql");
  plan.ReadEnded(0);
  plan.HandBack(0);
  // HandBack alone could not end heap, as the batches of workers 0 and 2 were both still out.
  plan.BatchSent(0, Inserted(3));
  plan.BatchSent(0, Inserted(3));
  EXPECT_EQ(Ended(plan), std::vector<std::string>{"d/heap.sql"});
  // Worker 3 sends this one. Worker 1 is still with keyed too, so worker 0 becomes its third
  // worker, which Spread(1) permits because it named no limit.
  EXPECT_EQ(plan.BatchOut(1), RestorePlan::Batch::kSendTurnGiven);
  EXPECT_EQ(Ask(plan, 0), "read d/keyed.sql") << "a keyed table takes every idle worker";
}

// Worker 0 starts the one script, spreads it and sends a batch; worker 1
// takes the turn.
void OneBatchOutAndTheTurnWithWorkerOne(RestorePlan& plan) {
  // A failed ASSERT leaves only this function; the test that called it runs on.
  ASSERT_EQ(Ask(plan, 0), "start d/t.sql");
  plan.Spread(0);
  ASSERT_EQ(plan.BatchOut(0), RestorePlan::Batch::kSendTurnGiven);
  ASSERT_EQ(Ask(plan, 1), "read d/t.sql");
}

TEST(RestorePlanTest, TheEarliestFailingLineIsKeptWhicheverBatchFailsFirst) {
  for (const bool earlierFirst : {true, false}) {
    const std::vector<ScriptEntry> scripts = Scripts({"t"});
    RestorePlan plan(scripts, 2);
    OneBatchOutAndTheTurnWithWorkerOne(plan);
    // Worker 1 sends this batch. Two are out now and nobody holds the turn, so the table can end
    // without a HandBack.
    ASSERT_EQ(plan.BatchOut(0), RestorePlan::Batch::kSendTurnGiven);
    const std::pair<uint64_t, const char*> failures[] = {{20, "line 20: late"}, {8, "line 8: early"}};
    plan.Failed(0, failures[earlierFirst].first, failures[earlierFirst].second, false);
    plan.Failed(0, failures[!earlierFirst].first, failures[!earlierFirst].second, false);
    EXPECT_EQ(Ask(plan, 0), "wait") << "a failed table hands out no more turns";
    // A failed batch is answered by BatchSent too, with the rows that still got in, here 0 and
    // then 3. Otherwise the plan would go on counting it as out and the table could not end.
    plan.BatchSent(0, Inserted(0));
    EXPECT_TRUE(Ended(plan).empty()) << "a batch is still out";
    plan.BatchSent(0, Inserted(3));
    EXPECT_EQ(Ended(plan), std::vector<std::string>{"d/t.sql failed line 8: early"});
    EXPECT_EQ(plan.totals().failed, 1u);
  }
}

TEST(RestorePlanTest, ATableWithRowsLeftOutOrChangedIsNotRestoredExactlyItsFirstChangeEarliest) {
  const std::vector<ScriptEntry> scripts = Scripts({"t"});
  RestorePlan plan(scripts, 2);
  OneBatchOutAndTheTurnWithWorkerOne(plan);
  ASSERT_EQ(plan.BatchOut(0), RestorePlan::Batch::kSendTurnGiven);
  BatchResult late = Inserted(8);
  late.notInserted = 2;
  late.changed = 1;
  late.changeLine = 40;
  late.change = "late";
  BatchResult early = Inserted(9);
  early.changed = 2;
  early.changeLine = 12;
  early.change = "early";
  plan.BatchSent(0, late);
  plan.BatchSent(0, early);
  ASSERT_EQ(Ask(plan, 0), "read d/t.sql");
  plan.ReadEnded(0);
  plan.HandBack(0);
  ASSERT_EQ(Ask(plan, 0), "done");
  const std::vector<RestorePlan::Ended> ended = plan.TakeEnded();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_TRUE(ended[0].inexact);
  EXPECT_FALSE(ended[0].failed);
  EXPECT_EQ(ended[0].rows, 17u);
  EXPECT_EQ(ended[0].counts.notInserted, 2u);
  EXPECT_EQ(ended[0].counts.changed, 3u);
  EXPECT_EQ(ended[0].counts.changeLine, 12u);
  EXPECT_EQ(ended[0].counts.change, "early");
  // The totals count an inexact table as failed although its own failed flag stays false.
  EXPECT_EQ(plan.totals().failed, 1u);
  EXPECT_EQ(plan.totals().rows, 17u);
}

TEST(RestorePlanTest, AFailedTableDropsTheBatchItsHolderReadMeanwhile) {
  const std::vector<ScriptEntry> scripts = Scripts({"t"});
  RestorePlan plan(scripts, 2);
  OneBatchOutAndTheTurnWithWorkerOne(plan);
  plan.Failed(0, 5, "line 5: refused row", false);
  // A dropped batch does not count as out, so no BatchSent follows for it. The turn stays with
  // worker 1, hence the HandBack, which kSendTurnGiven would have made needless. The BatchSent
  // below answers the batch worker 0 had sent before.
  EXPECT_EQ(plan.BatchOut(0), RestorePlan::Batch::kDrop);
  plan.HandBack(0);
  plan.BatchSent(0, Inserted(1));
  EXPECT_EQ(Ended(plan), std::vector<std::string>{"d/t.sql failed line 5: refused row"});
  EXPECT_EQ(plan.totals().rows, 1u);
}

TEST(RestorePlanTest, OnlyARefusedScriptWithoutATableRunsAgainInRoundsWhileOneMoreSucceeds) {
  // A table script refused after some rows must not run again: its rows
  // would go in twice where the table has no key.
  const std::vector<ScriptEntry> scripts = Scripts({"t", "v_top", "v_mid", "v_lost"});
  RestorePlan plan(scripts, 1);
  ASSERT_EQ(Ask(plan, 0), "start d/t.sql");
  plan.StructureDone(0);
  // The last argument is true here as it is for the views below, yet t gets no further run,
  // because it creates a table.
  plan.Failed(0, 9, "line 9: refused row", true);
  plan.HandBack(0);
  EXPECT_EQ(Ended(plan), std::vector<std::string>{"d/t.sql failed line 9: refused row"});
  for (size_t job : {1, 2, 3}) {
    ASSERT_EQ(Ask(plan, 0), "start " + scripts[job].name);
    plan.Failed(job, 5, "line 5: Table 'd.missing' doesn't exist", true);
    plan.ReadEnded(job);
    plan.HandBack(job);
  }
  EXPECT_EQ(Ended(plan).size(), 3u);
  // Each round runs the refused scripts again, one at a time: the server
  // refuses v_top until v_mid exists, and v_lost always.
  size_t job = 4;
  const auto run = [&](const char* script, bool restores) {
    ASSERT_EQ(Ask(plan, 0), std::string("start d/") + script + ".sql");
    EXPECT_TRUE(plan.retried(job));
    if (restores) {
      plan.ReadEnded(job);
    } else {
      // A failed run can be handed back without ReadEnded; the first runs above call both.
      plan.Failed(job, 5, "line 5: gone", true);
    }
    plan.HandBack(job++);
  };
  run("v_top", false);
  run("v_mid", true);
  run("v_lost", false);
  // Round two, as round one restored one more.
  run("v_top", true);
  run("v_lost", false);
  // Round three, as round two did: v_lost alone, and then no round is left.
  run("v_lost", false);
  EXPECT_EQ(Ask(plan, 0), "done");
  const std::vector<RestorePlan::Ended> unrestored = plan.Unrestored();
  ASSERT_EQ(unrestored.size(), 1u);
  EXPECT_EQ(plan.script(unrestored[0].job).name, "d/v_lost.sql");
  EXPECT_EQ(unrestored[0].failureText, "line 5: gone");
  // The four scripts fall into three groups: v_mid and v_top are restored, t has failed, and
  // v_lost is listed by Unrestored without being added to failed.
  EXPECT_EQ(plan.totals().tables, 2u);
  EXPECT_EQ(plan.totals().failed, 1u);
}

TEST(RestorePlanTest, WhatNoWorkerWasLeftForIsNamed) {
  const std::vector<ScriptEntry> scripts = Scripts({"a", "b", "c"});
  RestorePlan plan(scripts, 2);
  ASSERT_EQ(Ask(plan, 0), "start d/a.sql");
  plan.Spread(0);
  ASSERT_EQ(plan.BatchOut(0), RestorePlan::Batch::kSendTurnGiven);
  // The batch is answered, but nobody has read a to its end, so it stays unfinished with neither a
  // turn nor a batch out. Script b has failed and been handed back, so it has ended and is not
  // listed with a.
  plan.BatchSent(0, Inserted(4));
  ASSERT_EQ(Ask(plan, 1), "start d/b.sql");
  plan.Failed(1, 1, "line 1: Lost connection", false);
  plan.HandBack(1);
  // Both workers are gone now: a lies between two batches, c never began.
  EXPECT_EQ(plan.Unfinished(), std::vector<size_t>{0});
  ASSERT_EQ(plan.NotStarted().size(), 1u);
  EXPECT_EQ(plan.NotStarted()[0]->name, "d/c.sql");
}

}  // namespace
