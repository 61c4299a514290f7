#include "output/file_sink.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <utility>

#include "output/output_placement.h"

FileSink::~FileSink() {
  try {
    if (finishing_) finishing_->Wait(file_);
  } catch (...) {
    // Only its Place would have reported it.
  }
}

bool FileSink::MakeFolderOf(const std::string& path) {
  // What belongs to the whole backup (the accounts, its manifest) sits
  // beside the folders.
  const size_t slash = path.find('/');
  if (slash == std::string::npos) return true;
  const std::string directory = path.substr(0, slash);
  struct stat info;
  if (::lstat(directory.c_str(), &info) == 0) {
    // Writing through a link the tool did not make could put the scripts
    // anywhere the account may write.
    if (!S_ISLNK(info.st_mode)) return true;
    ReportOutputFailure(reporter_, kFileLabel, path_, "the folder is a symbolic link");
    return false;
  }
  if (::mkdir(directory.c_str(), 0700) == 0) return true;
  // Another table of the database, read ahead, may have made it meanwhile.
  const int error = errno;
  if (error == EEXIST && ::lstat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return true;
  ReportOutputFailure(reporter_, kFileLabel, path_, std::strerror(error));
  return false;
}

ScriptOutput* FileSink::OpenScript(const std::string& path) {
  path_ = path;
  if (!MakeFolderOf(path)) return nullptr;
  std::string reason;
  if (!file_.Create(path, &reason, &stale_)) {
    ReportOutputFailure(reporter_, kFileLabel, path, reason);
    return nullptr;
  }
  stream_ = std::make_unique<FdOutputStream>(file_.fd(), FdOutputOptions{false, true});
  output_ = std::make_unique<ScriptOutput>(*stream_, ScriptOutput::Kind::kPlainFile);
  return output_.get();
}

bool FileSink::CloseScript(bool complete) { return WriteOut() && Place(complete, reporter_, *this); }

bool FileSink::WriteOut() {
  const bool flushed = output_->Flush();
  if (flushed) record_ = output_->Record(path_);
  output_.reset();
  const std::string reason = stream_->FailureReason();
  stream_.reset();
  if (!flushed) {
    ReportOutputFailure(reporter_, kFileLabel, path_, reason);
    file_.Discard();
    return false;
  }
  return true;
}

void FileSink::FinishOn(FileSyncer& syncer) {
  finishing_ = &syncer;
  syncer.Finish(file_);
}

bool FileSink::Place(bool complete, RunReporter& reporter, RunSink& placed) {
  // A file at a final name is always a complete script.
  const StagedFile::Rule rule = complete ? StagedFile::Rule::kReplace : StagedFile::Rule::kAside;
  if (finishing_) {
    FileSyncer* syncer = std::exchange(finishing_, nullptr);
    syncer->Wait(file_);
  }
  if (!CompleteStagedOutput(file_, path_, rule, true, kFileLabel, reporter)) return false;
  record_.completed = complete;
  placed.NotePlaced(std::move(record_));
  return true;
}

bool FileSink::WriteManifest(const std::string& path, const std::string& bytes) {
  path_ = path;  // for the folder's messages
  if (!MakeFolderOf(path)) return false;
  StagedFile file;
  std::string reason;
  if (!file.Create(path, &reason, &stale_)) {
    ReportOutputFailure(reporter_, kFileLabel, path, reason);
    return false;
  }
  FdOutputStream stream(file.fd());
  stream.Write(bytes.data(), bytes.size());
  if (stream.LastWrite() != bytes.size()) {
    ReportOutputFailure(reporter_, kFileLabel, path, stream.FailureReason());
    return false;
  }
  // The manifest tells the truth about the run whatever it met, so it
  // always takes its name: the scripts it describes are the ones there now.
  return CompleteStagedOutput(file, path, StagedFile::Rule::kReplace, false, kFileLabel, reporter_);
}

namespace {

// The staged file is already at its own path; its turn only decides when it
// takes its final name.
class AheadFileSink : public AheadSink {
 public:
  AheadFileSink(RunReporter& recorder, RunSink& owner, StaleStagedFiles& stale, FileSyncer& syncer)
      : staging_(recorder, stale), owner_(owner), syncer_(syncer) {}

  ScriptOutput* OpenScript(const std::string& path) override { return staging_.OpenScript(path); }

  bool CloseScript(bool complete) override {
    complete_ = complete;
    written_ = staging_.WriteOut();
    // Not on the one that places the scripts in turn, nor on the reading
    // thread, which can read the next table meanwhile; a script is still on
    // disk before it takes its name.
    if (written_) staging_.FinishOn(syncer_);
    return written_;
  }

  void Deliver(RunReporter& reporter) override {
    if (written_) staging_.Place(complete_, reporter, owner_);
  }

  uint64_t HeldBytes() const override { return written_ ? staging_.WrittenBytes() : 0; }

 private:
  FileSink staging_;
  RunSink& owner_;
  FileSyncer& syncer_;
  bool complete_ = false;
  bool written_ = false;
};

}  // namespace

std::unique_ptr<AheadSink> FileSink::MakeAheadSink(RunReporter& recorder, int) {
  if (!syncer_) syncer_ = std::make_unique<FileSyncer>();
  return std::make_unique<AheadFileSink>(recorder, *this, stale_, *syncer_);
}
