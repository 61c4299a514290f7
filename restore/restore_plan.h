// Which script of a restore runs on which connection, and when: the one
// record of every script's progress, asked "what is ready?" and told "this
// happened". A plain object: the loader calls it under its one lock, unit
// tests call it alone, without threads or a server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "restore/script_catalog.h"

constexpr uint64_t kNoLine = std::numeric_limits<uint64_t>::max();

// Scripts start in catalog order: a script that creates a table at once, a
// script without one (a view, a sequence, routines) once every script
// before it has run its CREATE TABLE or, without one, ended. A script's
// statements are read by one worker at a time, the holder of its turn;
// once the table may be spread, the holder hands the turn back with each
// batch it sends, so idle workers join it and read and send the next
// batches. A worker stays with the table it started or joined until its
// script is read to the end, before it starts another. A script
// without a table that the server refused runs again once every other has
// ended, one at a time, in rounds while a round restores one more.
// What the server did with the rows of one batch.
struct BatchResult {
  uint64_t inserted = 0;     // rows it inserted
  uint64_t notInserted = 0;  // rows it left out (a row of that key was there)
  uint64_t changed = 0;      // values it changed to fit, each with a warning
  uint64_t changeLine = kNoLine;  // the script line of the first changed value
  std::string change;             // and the server's warning about it
};

class RestorePlan {
 public:
  // workers: how many ask, numbered from 0.
  RestorePlan(const std::vector<ScriptEntry>& scripts, size_t workers)
      : scripts_(scripts), with_(workers, kNoJob) {}

  struct Turn {
    enum class Kind {
      kStart,  // job is new: open its script; the caller holds its turn
      kRead,   // the turn of a spread job, to read and send its next batch
      kWait,   // nothing is ready now: ask again after the next change
      kDone,   // nothing is left to do
    };
    Kind kind = Kind::kDone;
    size_t job = 0;
  };
  // What worker does next.
  Turn Next(size_t worker);

  const ScriptEntry& script(size_t job) const { return *jobs_[job].script; }
  // Whether the job runs a script again after an earlier run was refused.
  bool retried(size_t job) const { return jobs_[job].retried; }
  // Whether the job failed: its holder reads no more, its batches are not sent.
  bool failed(size_t job) const { return jobs_[job].failed; }
  // Whether none of the job's batches is being sent: a statement that is
  // not an insert may run.
  bool Quiet(size_t job) const { return jobs_[job].inFlight == 0; }

  // From the holder of the turn: its CREATE TABLE ran; its rows may go out
  // on several connections; its script has no more to read.
  void StructureDone(size_t job) { jobs_[job].structureDone = true; }
  // At most workers connections read and send its batches at once, the
  // holder's included.
  void Spread(size_t job, size_t workers = static_cast<size_t>(-1)) {
    jobs_[job].spread = true;
    jobs_[job].workers = workers;
  }
  void ReadEnded(size_t job) { jobs_[job].readEnded = true; }

  enum class Batch {
    kDrop,             // the job failed: the batch is not sent
    kSendHoldingTurn,  // send it, then read on
    kSendTurnGiven,    // send it; the turn is handed back already
  };
  // From the holder of the turn: a batch is read and about to be sent.
  Batch BatchOut(size_t job);
  // From the holder: the turn is handed back, nothing read left to send.
  void HandBack(size_t job);
  // From the worker that sent a batch of job, whatever came of it: what
  // the server did with its rows.
  void BatchSent(size_t job, const BatchResult& result);

  // The job failed at line; the earliest line's text is the one kept, as
  // every row before it is in. refused: the server refused a statement
  // and the connection is still there (a script without a table may then
  // run again later).
  void Failed(size_t job, uint64_t line, const std::string& text, bool refused);

  // How a job ended, to be reported.
  struct Ended {
    size_t job = 0;
    uint64_t rows = 0;
    bool failed = false;
    std::string failureText;  // "line N: reason"
    bool deferred = false;    // refused, to run again after the others
    // Restored, but not exactly: rows left out or values changed (a
    // failure of the table too).
    bool inexact = false;
    BatchResult counts;  // over every batch; inserted is rows
  };
  // The jobs that ended since the last call.
  std::vector<Ended> TakeEnded();

  // After every worker has stopped: the jobs whose scripts no round could
  // restore (with their last failure), the jobs started that never ended
  // (every connection was lost), and the scripts never started.
  std::vector<Ended> Unrestored() const;
  std::vector<size_t> Unfinished() const;
  std::vector<const ScriptEntry*> NotStarted() const;

  struct Totals {
    size_t tables = 0;  // ended restored exactly
    size_t failed = 0;  // ended failed or inexact (deferred ones once no round can restore them)
    uint64_t rows = 0;  // rows inserted
  };
  const Totals& totals() const { return totals_; }

 private:
  struct Job {
    const ScriptEntry* script;
    bool retried;
    bool held = true;  // a worker holds its turn
    bool spread = false;
    size_t workers = 0;  // spread: how many may be with it at once
    bool structureDone = false;
    bool readEnded = false;
    bool failed = false;
    bool refused = false;
    bool ended = false;
    int inFlight = 0;
    BatchResult counts;
    uint64_t failureLine = kNoLine;
    std::string failureText;
  };

  bool MayStart(const ScriptEntry& script) const;
  // Whether a worker without a job may take job's turn now.
  bool MayJoin(size_t job) const;
  Turn Start(size_t worker, const ScriptEntry& script, bool retried);
  // Ends the job when nothing is read or sent for it any more.
  void Settle(size_t job);

  static constexpr size_t kNoJob = static_cast<size_t>(-1);

  const std::vector<ScriptEntry>& scripts_;
  std::vector<Job> jobs_;
  std::vector<size_t> with_;  // by worker: the job it stays with, or kNoJob
  size_t next_ = 0;    // the first script not started
  size_t active_ = 0;  // jobs started and not ended
  std::vector<size_t> deferred_;  // refused in the round before
  std::vector<size_t> round_;     // being run again
  size_t roundNext_ = 0;
  bool roundsLeft_ = true;  // the first round, or the last one restored a script
  std::vector<Ended> ended_;
  Totals totals_;
};
