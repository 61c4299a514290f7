// Where the scripts of a run go, one table after another: entries of the
// run's archive, or staged files in the working directory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "log/run_reporter.h"
#include "manifest/manifest.h"
#include "output/script_output.h"

// Chosen once per run. One script is open at a time; the thread that opened
// it writes it and closes it.
class TableSink {
 public:
  virtual ~TableSink() = default;

  // Opens the script at path ("<db>/<table>.sql" from encoded names). Null,
  // after its messages, when it cannot be opened; the table is then skipped.
  virtual ScriptOutput* OpenScript(const std::string& path) = 0;

  // Ends the open script; complete tells whether every line of the table was
  // written. False, after its messages, when the script could not be written.
  virtual bool CloseScript(bool complete) = 0;
};

// Used by one thread from OpenScript to CloseScript, then by the thread of
// the sink that made it for Deliver; the temporary file goes with it.
class AheadSink : public TableSink {
 public:
  // Places the script written ahead at its turn, in the sink that made this
  // one, its messages through reporter. A script that was never opened, or
  // whose writing failed, is not placed (an archive then reports its own
  // write failure). Call once, after CloseScript or a failed OpenScript.
  virtual void Deliver(RunReporter& reporter) = 0;

  // After CloseScript: the bytes of the script it holds aside (0: none).
  virtual uint64_t HeldBytes() const = 0;
};

// The sink a run opens: it also makes the sinks of tables read ahead.
class RunSink : public TableSink {
 public:
  // A sink for one table read ahead, holding its script aside in a temporary
  // file of lane (0 to 63; no two undelivered ahead sinks share one) until
  // Deliver hands it to this sink. Its messages go to recorder. Called on
  // the thread that uses this sink.
  virtual std::unique_ptr<AheadSink> MakeAheadSink(RunReporter& recorder, int lane) = 0;

  // Writes bytes, a database's manifest, at path as they are, after every
  // script it describes. False, after its messages, when it cannot.
  virtual bool WriteManifest(const std::string& path, const std::string& bytes) = 0;

  // Every script placed so far, delivered ones included, in the order placed.
  const std::vector<ManifestScript>& Placed() const { return placed_; }
  // Adds script to Placed(): for the sink and its ahead sinks, as each
  // script is placed.
  void NotePlaced(ManifestScript script) { placed_.push_back(std::move(script)); }

 private:
  std::vector<ManifestScript> placed_;
};
