// File mode's scripts: one plain file per table under its database's folder
// in the working directory, staged and moved into place when complete.
#pragma once

#include <memory>
#include <string>

#include "log/run_reporter.h"
#include "output/fd_output_stream.h"
#include "output/file_syncer.h"
#include "output/script_output.h"
#include "output/staged_file.h"
#include "output/table_sink.h"

// Used by the thread that runs the dump. Each of its ahead sinks is used by
// one reading thread until its Deliver, on the dump's thread; folders made
// by several at once are fine.
class FileSink : public RunSink {
 public:
  // Borrows reporter for the sink's lifetime.
  explicit FileSink(RunReporter& reporter)
      : reporter_(reporter), ownStale_(std::make_unique<StaleStagedFiles>()), stale_(*ownStale_) {}
  // One that clears stale temporaries through stale, another sink's.
  FileSink(RunReporter& reporter, StaleStagedFiles& stale) : reporter_(reporter), stale_(stale) {}
  // Waits for a script still being flushed: a syncer thread uses it.
  ~FileSink() override;

  // Creates the folder (the part of path before its slash, mode 0700; none
  // for a path without one) when missing and the staged file; null after
  // "Not write file" when either fails or the folder is a symbolic link.
  ScriptOutput* OpenScript(const std::string& path) override;

  // Writes out the script and places it: at its path when complete, else
  // aside at ".partial", leaving the last complete one where it is. A
  // placed script is added to Placed().
  bool CloseScript(bool complete) override;

  // A file sink of its own, reporting through recorder, whose staged file is
  // flushed to disk on this sink's syncer threads once written and placed
  // only at Deliver, as CloseScript would have placed it.
  std::unique_ptr<AheadSink> MakeAheadSink(RunReporter& recorder, int lane) override;

  // Stages the manifest beside its database's scripts and places it at
  // path, replacing an older one: a run that met errors says so inside it.
  bool WriteManifest(const std::string& path, const std::string& bytes) override;

  // CloseScript in two steps. WriteOut writes out the open script; false,
  // after its messages and with the staged file removed, when that failed.
  bool WriteOut();
  // Hands the written-out script to syncer to be flushed to disk; Place
  // waits for that, reports what it met, and only moves it.
  void FinishOn(FileSyncer& syncer);
  // The bytes of the script written out last.
  uint64_t WrittenBytes() const { return record_.bytes; }
  // Places the written-out script, its messages through reporter; its record
  // then goes to placed, when it was placed.
  bool Place(bool complete, RunReporter& reporter, RunSink& placed);

 private:
  // The folder of path (the part before its slash; none without one), made
  // when missing; false after its messages (about path_).
  bool MakeFolderOf(const std::string& path);

  RunReporter& reporter_;
  // What a killed run left in the folders, read once for the run's scripts.
  std::unique_ptr<StaleStagedFiles> ownStale_;
  StaleStagedFiles& stale_;
  std::unique_ptr<FileSyncer> syncer_;  // the ahead sinks', made with the first
  FileSyncer* finishing_ = nullptr;     // flushing the written-out script
  ManifestScript record_;  // of the script written out last
  std::string path_;
  StagedFile file_;
  std::unique_ptr<FdOutputStream> stream_;
  std::unique_ptr<ScriptOutput> output_;
};
