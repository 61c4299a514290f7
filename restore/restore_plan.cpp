/*
 * Answers each worker's question of what to do next and keeps the record those answers rest on.
 * Next hands out a turn, the holder calls BatchOut before sending a batch and BatchSent after it,
 * and HandBack gives the turn up. ReadEnded and Failed only set flags; Settle, reached from
 * HandBack and BatchSent, is the one place where a job ends and may be put up for a rerun. Jobs
 * are appended and never removed, so an index stays valid for the plan's life.
 */
#include "restore/restore_plan.h"

#include <algorithm>

// A rerun gets a new job too, so the refused run keeps its counts and failure text under its old
// index. The job points at the script entry, so the scripts vector must not change while the plan
// is used.
RestorePlan::Turn RestorePlan::Start(size_t worker, const ScriptEntry& script, bool retried) {
  Job job;
  job.script = &script;
  job.retried = retried;
  jobs_.push_back(std::move(job));
  ++active_;
  Turn turn;
  turn.kind = Turn::Kind::kStart;
  turn.job = jobs_.size() - 1;
  with_[worker] = turn.job;
  return turn;
}

bool RestorePlan::MayStart(const ScriptEntry& script) const {
  // A view reads the tables and the views before it; a sequence or routines
  // script waits the same way, which costs little as they are short.
  if (script.createsTable) return true;
  for (const Job& job : jobs_) {
    // Failure or the end of reading also counts as ready, or a table script that never reports its
    // structure would block the rest for good.
    const bool ready = job.script->createsTable ? job.structureDone || job.failed || job.readEnded : job.ended;
    if (!ready) return false;
  }
  return true;
}

bool RestorePlan::MayJoin(size_t index) const {
  const Job& job = jobs_[index];
  if (!job.spread || job.held || job.readEnded || job.failed) return false;
  return static_cast<size_t>(std::count(with_.begin(), with_.end(), index)) < job.workers;
}

RestorePlan::Turn RestorePlan::Next(size_t worker) {
  Turn turn;
  if (with_[worker] != kNoJob) {
    Job& job = jobs_[with_[worker]];
    if (!job.readEnded && !job.failed) {
      // A worker that was told kSendHoldingTurn must read on without asking here, or it would wait
      // for its own turn.
      if (job.held) {
        turn.kind = Turn::Kind::kWait;
      } else {
        job.held = true;
        turn.kind = Turn::Kind::kRead;
        turn.job = with_[worker];
      }
      return turn;
    }
    with_[worker] = kNoJob;
  }
  if (next_ < scripts_.size() && MayStart(scripts_[next_])) return Start(worker, scripts_[next_++], false);
  if (next_ == scripts_.size() && active_ == 0) {
    // Refused views A, B and C, where A needs B and B needs C, take three rounds: C is restored in
    // the first, B in the second, A in the third. A round that restores nothing leaves roundsLeft_
    // false, which ends the reruns.
    if (roundNext_ == round_.size() && !deferred_.empty() && roundsLeft_) {
      round_ = std::move(deferred_);
      deferred_.clear();
      roundNext_ = 0;
      roundsLeft_ = false;
    }
    if (roundNext_ < round_.size()) return Start(worker, *jobs_[round_[roundNext_++]].script, true);
  }
  for (size_t i = 0; i < jobs_.size(); ++i) {
    if (MayJoin(i)) {
      jobs_[i].held = true;
      with_[worker] = i;
      turn.kind = Turn::Kind::kRead;
      turn.job = i;
      return turn;
    }
  }
  turn.kind = active_ == 0 ? Turn::Kind::kDone : Turn::Kind::kWait;
  return turn;
}

RestorePlan::Batch RestorePlan::BatchOut(size_t index) {
  Job& job = jobs_[index];
  if (job.failed) return Batch::kDrop;
  // Counted before the turn is given up, so the job cannot end while this batch is on its way;
  // each batch counted here needs one BatchSent.
  ++job.inFlight;
  if (!job.spread) return Batch::kSendHoldingTurn;
  job.held = false;
  return Batch::kSendTurnGiven;
}

void RestorePlan::HandBack(size_t job) {
  jobs_[job].held = false;
  Settle(job);
}

void RestorePlan::BatchSent(size_t index, const BatchResult& result) {
  Job& job = jobs_[index];
  --job.inFlight;
  job.counts.inserted += result.inserted;
  job.counts.notInserted += result.notInserted;
  job.counts.changed += result.changed;
  // Batches land out of order: the earliest changed line is the first.
  if (result.changeLine < job.counts.changeLine) {
    job.counts.changeLine = result.changeLine;
    job.counts.change = result.change;
  }
  Settle(index);
}

// Must come before the BatchSent of the failing batch, since that call may settle the job as
// restored.
void RestorePlan::Failed(size_t index, uint64_t line, const std::string& text, bool refused) {
  Job& job = jobs_[index];
  job.failed = true;
  job.refused = job.refused || refused;
  // Batches fail out of order on several connections; the earliest line is
  // the one before which every row is in.
  if (line < job.failureLine) {
    job.failureLine = line;
    job.failureText = text;
  }
}

void RestorePlan::Settle(size_t index) {
  Job& job = jobs_[index];
  if (job.ended || job.held || job.inFlight > 0 || !(job.readEnded || job.failed)) return;
  job.ended = true;
  --active_;
  Ended ended;
  ended.job = index;
  ended.rows = job.counts.inserted;
  ended.failed = job.failed;
  ended.failureText = job.failureText;
  ended.inexact = !job.failed && (job.counts.notInserted > 0 || job.counts.changed > 0);
  ended.counts = job.counts;
  if (job.retried && !job.failed) roundsLeft_ = true;
  // Only a script without a table runs again: a table's rows would be sent twice.
  if (job.failed && job.refused && !job.script->createsTable) {
    ended.deferred = true;
    deferred_.push_back(index);
  } else if (job.failed || ended.inexact) {
    ++totals_.failed;
  } else {
    ++totals_.tables;
  }
  // A deferred run adds no rows here, as its rerun is a job with counts of its own.
  if (!ended.deferred) totals_.rows += job.counts.inserted;
  ended_.push_back(std::move(ended));
}

std::vector<RestorePlan::Ended> RestorePlan::TakeEnded() {
  std::vector<Ended> ended;
  ended.swap(ended_);
  return ended;
}

std::vector<RestorePlan::Ended> RestorePlan::Unrestored() const {
  std::vector<Ended> unrestored;
  for (size_t index : deferred_) {
    Ended ended;
    ended.job = index;
    ended.failed = true;
    ended.failureText = jobs_[index].failureText;
    unrestored.push_back(std::move(ended));
  }
  return unrestored;
}

std::vector<size_t> RestorePlan::Unfinished() const {
  std::vector<size_t> unfinished;
  for (size_t i = 0; i < jobs_.size(); ++i) {
    if (!jobs_[i].ended) unfinished.push_back(i);
  }
  return unfinished;
}

std::vector<const ScriptEntry*> RestorePlan::NotStarted() const {
  std::vector<const ScriptEntry*> scripts;
  for (size_t i = next_; i < scripts_.size(); ++i) scripts.push_back(&scripts_[i]);
  return scripts;
}
