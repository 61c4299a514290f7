/*
 * Sorts a reader's statements into steps; one read but not yet batched or handed out stays in
 * held_, with holding_ true, and the next call starts from it.
 */
#include "restore/script_steps.h"

ScriptSteps::Step ScriptSteps::Next(InsertBatcher* batch, bool oneRow, std::string* reason) {
  batch->Clear();
  for (;;) {
    if (!holding_) {
      bool atEnd = false;
      if (!reader_.Next(&held_, &atEnd, reason)) return Step::kFailed;
      if (atEnd) return Step::kEnd;
      holding_ = true;
    }
    if (held_.kind == Statement::Kind::kDelimiter) {
      holding_ = false;
      continue;
    }
    if (held_.kind != Statement::Kind::kInsert) {
      if (!batch->empty()) return Step::kBatch;
      holding_ = false;
      return Step::kStatement;
    }
    if (!insertSeen_) {
      insertSeen_ = true;
      // holding_ stays true, so the next call finds this same insert and batches it.
      return Step::kFirstInsert;
    }
    if (!batch->Add(held_)) return Step::kBatch;  // full: the row waits for the next batch
    holding_ = false;
    if (oneRow) return Step::kBatch;
  }
}
