// The steps a restore runs one script in: each run of consecutive inserts
// of a table as batches, each other statement alone, in script order.
#pragma once

#include <string>

#include "restore/batcher.h"
#include "restore/script_reader.h"

// Borrows a reader; one owner at a time calls it. The statement read past
// a full batch is held for the next call, so nothing is read twice.
class ScriptSteps {
 public:
  explicit ScriptSteps(ScriptReader& reader) : reader_(reader) {}

  enum class Step {
    kBatch,       // *batch holds the next rows: send them
    kStatement,   // statement() is the next statement, to run alone
    kFirstInsert, // statement() is the script's first insert, not batched yet: look at its table, then call again
    kEnd,         // the script has no more (*batch may still hold its last rows)
    kFailed,      // a line cannot be read: *reason; *batch holds the rows before it
  };

  // Clears *batch and fills it with the inserts that come next, until one
  // does not fit, a statement of another kind comes, or after one row when
  // oneRow; DELIMITER lines (the client's commands) are passed over. A
  // statement that is not an insert is held until no row is before it.
  Step Next(InsertBatcher* batch, bool oneRow, std::string* reason);

  // The statement of the last kStatement or kFirstInsert step; the caller
  // may change it (a rewritten database name) before running it.
  Statement& statement() { return held_; }

  // The script line reached: after kFailed, the line that cannot be read.
  uint64_t line() const { return reader_.line(); }

 private:
  ScriptReader& reader_;
  Statement held_;
  bool holding_ = false;
  bool insertSeen_ = false;
};
