#include "output/file_sink.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "output/output_placement.h"

bool FileSink::MakeFolder(const std::string& directory) {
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
  // A script of the whole backup (the accounts) sits beside the folders.
  const size_t slash = path.find('/');
  if (slash != std::string::npos && !MakeFolder(path.substr(0, slash))) return nullptr;
  std::string reason;
  if (!file_.Create(path, &reason)) {
    ReportOutputFailure(reporter_, kFileLabel, path, reason);
    return nullptr;
  }
  stream_ = std::make_unique<FdOutputStream>(file_.fd());
  output_ = std::make_unique<ScriptOutput>(*stream_, ScriptOutput::Kind::kPlainFile);
  return output_.get();
}

bool FileSink::CloseScript(bool complete) { return WriteOut() && Place(complete, reporter_); }

bool FileSink::WriteOut() {
  const bool flushed = output_->Flush();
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

bool FileSink::Place(bool complete, RunReporter& reporter) {
  // A file at a final name is always a complete script.
  const StagedFile::Rule rule = complete ? StagedFile::Rule::kReplace : StagedFile::Rule::kAside;
  return CompleteStagedOutput(file_, path_, rule, true, kFileLabel, reporter);
}

namespace {

// The staged file is already at its own path; its turn only decides when it
// takes its final name.
class AheadFileSink : public AheadSink {
 public:
  explicit AheadFileSink(RunReporter& recorder) : staging_(recorder) {}

  ScriptOutput* OpenScript(const std::string& path) override { return staging_.OpenScript(path); }

  bool CloseScript(bool complete) override {
    complete_ = complete;
    written_ = staging_.WriteOut();
    return written_;
  }

  void Deliver(RunReporter& reporter) override {
    if (written_) staging_.Place(complete_, reporter);
  }

 private:
  FileSink staging_;
  bool complete_ = false;
  bool written_ = false;
};

}  // namespace

std::unique_ptr<AheadSink> FileSink::MakeAheadSink(RunReporter& recorder, int) {
  return std::make_unique<AheadFileSink>(recorder);
}
