#include "output/file_sink.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "output/output_placement.h"

ScriptOutput* FileSink::OpenScript(const std::string& path) {
  path_ = path;
  const std::string directory = path.substr(0, path.find('/'));
  struct stat info;
  if (::lstat(directory.c_str(), &info) == 0) {
    // Writing through a link the tool did not make could put the scripts
    // anywhere the account may write.
    if (S_ISLNK(info.st_mode)) {
      ReportOutputFailure(reporter_, kFileLabel, path, "the folder is a symbolic link");
      return nullptr;
    }
  } else if (::mkdir(directory.c_str(), 0700) != 0) {
    ReportOutputFailure(reporter_, kFileLabel, path, std::strerror(errno));
    return nullptr;
  }
  std::string reason;
  if (!file_.Create(path, &reason)) {
    ReportOutputFailure(reporter_, kFileLabel, path, reason);
    return nullptr;
  }
  stream_ = std::make_unique<FdOutputStream>(file_.fd());
  output_ = std::make_unique<ScriptOutput>(*stream_, ScriptOutput::Kind::kPlainFile);
  return output_.get();
}

bool FileSink::CloseScript(bool complete) {
  const bool flushed = output_->Flush();
  output_.reset();
  const std::string reason = stream_->FailureReason();
  stream_.reset();
  if (!flushed) {
    ReportOutputFailure(reporter_, kFileLabel, path_, reason);
    file_.Discard();
    return false;
  }
  // A file at a final name is always a complete script.
  const StagedFile::Rule rule = complete ? StagedFile::Rule::kReplace : StagedFile::Rule::kAside;
  return CompleteStagedOutput(file_, path_, rule, true, kFileLabel, reporter_);
}
