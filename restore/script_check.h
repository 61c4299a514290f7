// The restore's check of each script before any of its statements is sent,
// in one read: every statement one the backup writes (CheckBackupStatements),
// an entry's CRC-32 and size, and what its manifest says (size, SHA-256, a
// table that did not complete, a script no manifest names). It runs on
// threads of its own, in catalog order, ahead of the loading; a script asked
// for before its turn is checked at once by the thread that asks.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/run_reporter.h"
#include "restore/manifest_check.h"
#include "restore/script_catalog.h"
#include "restore/script_reader.h"

// Made and destroyed on the run's thread; Cleared may be called from any
// thread, once per script.
class ScriptCheck {
 public:
  // Starts checking catalog's scripts against manifests on up to threads
  // threads, their statements against intoDatabase (-i; empty: each
  // script's own), holding no more of a statement than limits say. catalog
  // and manifests must outlive the check.
  ScriptCheck(const ScriptCatalog& catalog, const ManifestCheck& manifests, unsigned threads,
              std::string intoDatabase, ReadLimits limits);
  ScriptCheck(const ScriptCheck&) = delete;
  ScriptCheck& operator=(const ScriptCheck&) = delete;
  // Waits for the threads.
  ~ScriptCheck();

  // Blocks until script (one of the catalog's) has been checked, checking
  // it on the calling thread when no other has started it. True when
  // it may be sent; false when it must not, with its problems reported
  // through reporter, the first time it is asked, as console "Not restore "
  // + text and error log "ERROR RESTORE: " + text (but for a manifest that
  // cannot be read, which the manifest check reports). A notice goes to the
  // console either way.
  bool Cleared(const ScriptEntry& script, RunReporter& reporter);

 private:
  struct Verdict {
    bool started = false;  // a thread has taken it
    bool done = false;
    std::vector<ManifestFinding> findings;
    bool reported = false;  // a script run again is not reported twice
  };
  void Check(size_t index);
  void Run();

  const ScriptCatalog& catalog_;
  const ManifestCheck& manifests_;
  const std::string intoDatabase_;
  const ReadLimits limits_;
  std::mutex mutex_;  // guards next_, stopping_ and every verdict
  std::condition_variable changed_;
  std::vector<Verdict> verdicts_;
  size_t next_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};
