// The run's zip archive: staged beside its path, with its comment and the
// optional attachment first, one entry per table, and moved into place only
// when it is complete; or written in one pass into an archive sink.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <wx/zipstrm.h>

#include "archive/one_pass_zip.h"
#include "archive/parallel_deflate.h"
#include "log/run_reporter.h"
#include "output/archive_sink.h"
#include "output/fd_output_stream.h"
#include "output/script_output.h"
#include "output/spool_stream.h"
#include "output/staged_file.h"
#include "output/table_sink.h"

struct ArchiveOptions {
  std::string path;
  int compressionLevel = 9;
  std::string comment;
  std::string attachmentPath;  // empty: no attachment
  int threads = 1;             // 1: zlib's own single stream; more: parallel blocks
  // One pass only: where tables read ahead are spooled ($TMPDIR), and what
  // ends the process once a refused write has been reported (the reader of
  // the stream is gone; nothing the run does after it can reach the reader).
  std::string spoolDir;
  std::function<void()> endRun;
};

// Used by the thread that runs the dump; the compression threads it starts
// never call back. Each of its ahead sinks is used by one reading thread
// until its Deliver, on the dump's thread.
class ArchiveWriter : public RunSink {
 public:
  // Borrows reporter for the writer's lifetime.
  explicit ArchiveWriter(RunReporter& reporter) : reporter_(reporter) {}
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;
  // An archive never completed is not a backup: the staged file goes with it.
  ~ArchiveWriter() override;

  // Creates the staged file and the zip stream and adds the attachment.
  // False, with its messages, when the file cannot be created.
  bool Open(const ArchiveOptions& options);

  // Starts the archive in sink (borrowed for the writer's lifetime), in one
  // pass, and adds the attachment; options.path only names it in messages.
  // A write the sink refuses is reported at once and then ends the run with
  // options.endRun.
  void OpenStream(const ArchiveOptions& options, ArchiveSink& sink);

  // Opens the entry path (closing the one before), stamped with the current
  // time. Null once the archive cannot be written; that is reported once.
  ScriptOutput* OpenScript(const std::string& path) override;

  // Hands the entry's bytes to the archive and adds it to Placed(). A failed
  // write is reported once, when the archive is completed.
  bool CloseScript(bool complete) override;

  // Adds the manifest as the entry path (closing the one before).
  bool WriteManifest(const std::string& path, const std::string& bytes) override;

  // A sink that compresses its table, as this archive would, into a one-entry
  // zip held in memory while small, else in a file without a name beside the
  // archive (in one pass: in the spool directory), so nothing of it outlives
  // the process whatever ends it (lane is not needed); copied into the
  // archive at Deliver without compressing again: the compression runs on
  // the reading thread, the copy is a plain read. A spool that cannot be
  // written is a write failure of the archive.
  std::unique_ptr<AheadSink> MakeAheadSink(RunReporter& recorder, int lane) override;

  // Completes the archive and moves it onto its path, or keeps it beside as
  // ".partial" when the run has met an error (also with nothing at the
  // path), or added no table and a file is already there. A write failure
  // removes it, with its messages. In one pass the archive is completed
  // into the sink whatever the run met, and the sink told how it ended.
  void Close();

 private:
  friend class ArchiveSpool;
  // Opens a zip stream over stream as the options say, deflating on pool
  // when one is given and the options ask for threads.
  std::unique_ptr<wxZipOutputStream> NewZipStream(wxOutputStream& stream, DeflateThreadPool* pool) const;
  // Copies the one entry of the finished spool into the archive; false when
  // the archive could not take it.
  bool CopySpooledEntry(const SpoolStream& spool);
  // Starts deflatePool_ when the options ask for threads and compression.
  void StartDeflatePool();
  // Where the spools go: the one-pass spool directory, else the archive's.
  std::string SpoolDirectory() const;
  void AddAttachment(const std::string& path);
  // In one pass: closes the open entry, so that its descriptor follows its data.
  void EndStreamEntry();
  void StreamWriteFailed(const std::string& reason);
  // Tells the sink how the archive ended, once; Finish's answer.
  bool EndSink(ArchiveSink::Ending ending);
  void ReportWriteFailure(const std::string& reason);
  std::string WriteFailureReason() const;

  RunReporter& reporter_;
  ArchiveOptions options_;
  // The deflate threads of the archive and of every spool, shared: a pool
  // per stream would start and join them for every table, and again for the
  // manifests at the end.
  std::unique_ptr<DeflateThreadPool> deflatePool_;
  std::string path_;
  StagedFile file_;
  std::unique_ptr<FdOutputStream> fileStream_;
  ArchiveSink* sink_ = nullptr;  // in one pass
  std::unique_ptr<OnePassZipStream> streamOut_;
  std::unique_ptr<wxZipOutputStream> zip_;
  ParallelZipOutputStream* parallel_ = nullptr;  // zip_ itself, when it deflates on threads
  std::unique_ptr<ScriptOutput> output_;  // the open entry's
  std::string entryPath_;                 // and its name
  bool tableAdded_ = false;
  // Set by whichever thread met the failed write.
  std::atomic<bool> failed_{false};
  std::atomic<bool> sinkEnded_{false};
};

// The attachment's lines: split at LF, CR LF or a lone CR, each ended by CR LF.
std::string AttachmentEntryBytes(const std::string& content);

// The attachment's entry name: the path with "." , ".." and empty parts
// dropped, so nothing extracts outside the target folder.
std::string AttachmentEntryName(const std::string& path);
