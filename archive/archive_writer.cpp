#include "archive/archive_writer.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <wx/datetime.h>
#include <wx/wfstream.h>

#include "archive/parallel_deflate.h"
#include "output/output_placement.h"
#include "output/spool_stream.h"
#include "text/wx_bytes.h"

std::string AttachmentEntryBytes(const std::string& content) {
  std::string bytes;
  bytes.reserve(content.size() + content.size() / 16);
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find_first_of("\r\n", start);
    if (end == std::string::npos) end = content.size();
    bytes.append(content, start, end - start);
    bytes += "\r\n";
    if (end < content.size() && content[end] == '\r' && end + 1 < content.size() && content[end + 1] == '\n') {
      ++end;
    }
    start = end + 1;
  }
  return bytes;
}

std::string AttachmentEntryName(const std::string& path) {
  std::string name;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    if (!part.empty() && part != "." && part != "..") {
      if (!name.empty()) name += '/';
      name += part;
    }
    start = end + 1;
  }
  return name;
}

namespace {

// An entry marked as made on Unix: readers then take its name as the UTF-8
// the flag says it is, where an MS-DOS origin makes unzip read it as CP437.
// Stamped from time_t: wxDateTime::Now() goes through mktime, whose tzset
// is not safe beside another thread's spool.
wxZipEntry* NewEntry(const std::string& name) {
  auto* entry = new wxZipEntry(Utf8BytesToWx(name), wxDateTime(std::time(nullptr)), wxInvalidOffset);
  entry->SetSystemMadeBy(wxZIP_SYSTEM_UNIX);
  entry->SetMode(0644);
  return entry;
}

// The whole file's bytes; false, with the reason, when it is not a readable
// regular file.
bool ReadRegularFile(const std::string& path, std::string* content, std::string* reason) {
  // Non-blocking, so a FIFO of that name cannot hold the run up.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *reason = std::strerror(errno);
    return false;
  }
  struct stat info;
  const bool known = ::fstat(fd, &info) == 0;
  if (!known || !S_ISREG(info.st_mode)) {
    *reason = !known ? std::strerror(errno) : S_ISDIR(info.st_mode) ? std::strerror(EISDIR) : "not a regular file";
    ::close(fd);
    return false;
  }
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) content->append(buffer, static_cast<size_t>(n));
  const int error = errno;
  ::close(fd);
  if (n < 0) {
    *reason = std::strerror(error);
    return false;
  }
  return true;
}

}  // namespace

ArchiveWriter::~ArchiveWriter() {
  output_.reset();
  zip_.reset();
}

std::unique_ptr<wxZipOutputStream> ArchiveWriter::NewZipStream(wxOutputStream& stream,
                                                               DeflateThreadPool* pool) const {
  std::unique_ptr<wxZipOutputStream> zip;
  if (options_.threads > 1 && pool) {
    zip = std::make_unique<ParallelZipOutputStream>(stream, options_.compressionLevel, *pool);
  } else if (options_.threads > 1) {
    zip = std::make_unique<ParallelZipOutputStream>(stream, options_.compressionLevel, options_.threads);
  } else {
    zip = std::make_unique<wxZipOutputStream>(stream, options_.compressionLevel, wxConvUTF8);
  }
  // Without Zip64 from the start an entry over 4 GiB is silently truncated.
  zip->SetFormat(wxZIP_FORMAT_ZIP64);
  return zip;
}

bool ArchiveWriter::Open(const ArchiveOptions& options) {
  options_ = options;
  path_ = options.path;
  std::string reason;
  if (!file_.Create(path_, &reason)) {
    reporter_.Fail("Not create archive " + path_, "ERROR ARCHIVE: " + path_ + ": " + reason);
    return false;
  }
  fileStream_ = std::make_unique<FdOutputStream>(file_.fd(), FdOutputOptions{true, true});
  StartDeflatePool();
  zip_ = NewZipStream(*fileStream_, deflatePool_.get());
  parallel_ = dynamic_cast<ParallelZipOutputStream*>(zip_.get());
  zip_->SetComment(Utf8BytesToWx(options.comment));
  if (!options.attachmentPath.empty()) AddAttachment(options.attachmentPath);
  return true;
}

void ArchiveWriter::OpenStream(const ArchiveOptions& options, ArchiveSink& sink) {
  options_ = options;
  path_ = options.path;
  sink_ = &sink;
  streamOut_ = std::make_unique<OnePassZipStream>(sink, [this](const std::string& reason) { StreamWriteFailed(reason); });
  StartDeflatePool();
  zip_ = NewZipStream(*streamOut_, deflatePool_.get());
  parallel_ = dynamic_cast<ParallelZipOutputStream*>(zip_.get());
  zip_->SetComment(Utf8BytesToWx(options.comment));
  if (!options.attachmentPath.empty()) AddAttachment(options.attachmentPath);
}

void ArchiveWriter::StreamWriteFailed(const std::string& reason) {
  ReportWriteFailure(reason);
  EndSink(ArchiveSink::Ending::kAbandoned);
  if (options_.endRun) options_.endRun();
}

bool ArchiveWriter::EndSink(ArchiveSink::Ending ending) {
  if (sinkEnded_.exchange(true)) return true;
  return sink_->Finish(ending);
}

void ArchiveWriter::EndStreamEntry() {
  if (!streamOut_ || failed_) return;
  const wxFileOffset size = zip_->TellO();
  if (!zip_->CloseEntry()) {
    ReportWriteFailure(WriteFailureReason());
    return;
  }
  streamOut_->EntryClosed(static_cast<uint64_t>(size));
}

void ArchiveWriter::AddAttachment(const std::string& path) {
  std::string content;
  std::string reason;
  // Restore notes the user asked for and does not get are a failed backup.
  if (!ReadRegularFile(path, &content, &reason)) {
    reporter_.Fail("Not read attachment " + path + ": " + reason, "ERROR ATTACHMENT: " + path + ": " + reason);
    return;
  }
  if (!zip_->PutNextEntry(NewEntry(AttachmentEntryName(path)))) {
    ReportWriteFailure(WriteFailureReason());
    return;
  }
  const std::string bytes = AttachmentEntryBytes(content);
  zip_->Write(bytes.data(), bytes.size());
  EndStreamEntry();
}

std::string ArchiveWriter::WriteFailureReason() const {
  if (parallel_ && parallel_->OutOfMemory()) return "out of memory";
  return streamOut_ ? streamOut_->FailureReason() : fileStream_->FailureReason();
}

void ArchiveWriter::ReportWriteFailure(const std::string& reason) {
  if (failed_.exchange(true)) return;
  ReportOutputFailure(reporter_, kArchiveLabel, path_, reason.empty() ? "write error" : reason);
}

ScriptOutput* ArchiveWriter::OpenScript(const std::string& path) {
  output_.reset();
  if (failed_) return nullptr;
  if (!zip_->IsOk() || !zip_->PutNextEntry(NewEntry(path))) {
    ReportWriteFailure(WriteFailureReason());
    return nullptr;
  }
  tableAdded_ = true;
  entryPath_ = path;
  output_ = std::make_unique<ScriptOutput>(*zip_, ScriptOutput::Kind::kArchiveEntry);
  return output_.get();
}

bool ArchiveWriter::CloseScript(bool complete) {
  const bool written = output_->Flush();
  // The entry is in the archive whatever its table met; its record says so.
  ManifestScript record = output_->Record(entryPath_);
  output_.reset();
  record.completed = complete;
  NotePlaced(std::move(record));
  EndStreamEntry();
  return written;
}

bool ArchiveWriter::WriteManifest(const std::string& path, const std::string& bytes) {
  output_.reset();
  if (failed_) return false;
  if (!zip_->IsOk() || !zip_->PutNextEntry(NewEntry(path)) || !zip_->Write(bytes.data(), bytes.size()).IsOk()) {
    ReportWriteFailure(WriteFailureReason());
    return false;
  }
  EndStreamEntry();
  return true;
}

void ArchiveWriter::Close() {
  output_.reset();
  if (streamOut_) {
    // A run that met errors still ends its stream as an archive: what came
    // before the error stays readable with any tool.
    EndStreamEntry();
    const bool written = !failed_ && zip_->Close() && streamOut_->Finish();
    const std::string reason = WriteFailureReason();
    parallel_ = nullptr;
    zip_.reset();
    if (!written) {
      ReportWriteFailure(reason);
      EndSink(ArchiveSink::Ending::kAbandoned);
      return;
    }
    const bool runMetError = reporter_.FailureCount() > 0;
    if (!EndSink(runMetError ? ArchiveSink::Ending::kCompleteFailed : ArchiveSink::Ending::kComplete)) {
      ReportWriteFailure(sink_->FailureReason());
    }
    return;
  }
  const bool written = !failed_ && zip_->Close() && fileStream_->Close();
  const std::string reason = WriteFailureReason();
  parallel_ = nullptr;
  zip_.reset();
  if (!written) {
    ReportWriteFailure(reason);
    file_.Discard();
    return;
  }
  // An archive at its final name is always the backup of a run without
  // errors. One that only added no table is not an error: it takes a free
  // path but never replaces a backup, and leaves no error line.
  const bool runMetError = reporter_.FailureCount() > 0;
  const StagedFile::Rule rule = runMetError  ? StagedFile::Rule::kAside
                                : tableAdded_ ? StagedFile::Rule::kReplace
                                              : StagedFile::Rule::kFreePathOnly;
  CompleteStagedOutput(file_, path_, rule, runMetError, kArchiveLabel, reporter_);
}

// The spool's own stream failures are the archive's: what is not in the
// spool cannot reach the archive.
class ArchiveSpool : public AheadSink {
 public:
  explicit ArchiveSpool(ArchiveWriter& archive) : archive_(archive) {}
  ~ArchiveSpool() override {
    // Whatever they still hold goes to the spool before it goes.
    output_.reset();
    zip_.reset();
  }

  ScriptOutput* OpenScript(const std::string& path) override {
    spool_ = std::make_unique<SpoolStream>(archive_.SpoolDirectory());
    zip_ = archive_.NewZipStream(*spool_, archive_.deflatePool_.get());
    if (!zip_->PutNextEntry(NewEntry(path))) {
      Fail();
      return nullptr;
    }
    path_ = path;
    output_ = std::make_unique<ScriptOutput>(*zip_, ScriptOutput::Kind::kArchiveEntry);
    return output_.get();
  }

  bool CloseScript(bool complete) override {
    const bool written = output_->Flush();
    record_ = output_->Record(path_);
    record_.completed = complete;
    output_.reset();
    if (!written || !zip_->Close() || !spool_->Close()) Fail();
    zip_.reset();
    return written;
  }

  void Deliver(RunReporter&) override {
    if (!reason_.empty()) archive_.ReportWriteFailure(reason_);
    else if (zip_ == nullptr && spool_ && archive_.CopySpooledEntry(*spool_)) archive_.NotePlaced(std::move(record_));
    spool_.reset();
  }

  uint64_t HeldBytes() const override { return record_.bytes; }

 private:
  void Fail() {
    auto* parallel = dynamic_cast<ParallelZipOutputStream*>(zip_.get());
    reason_ = parallel && parallel->OutOfMemory() ? "out of memory" : spool_->FailureReason();
    if (reason_.empty()) reason_ = "write error";
  }

  ArchiveWriter& archive_;
  std::string path_;
  ManifestScript record_;
  std::string reason_;  // why the spool failed; empty: it did not
  std::unique_ptr<SpoolStream> spool_;
  std::unique_ptr<wxZipOutputStream> zip_;
  std::unique_ptr<ScriptOutput> output_;
};

std::string ArchiveWriter::SpoolDirectory() const {
  if (!options_.spoolDir.empty()) return options_.spoolDir;
  const size_t slash = path_.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path_.substr(0, slash);
}

std::unique_ptr<AheadSink> ArchiveWriter::MakeAheadSink(RunReporter&, int) {
  return std::make_unique<ArchiveSpool>(*this);
}

void ArchiveWriter::StartDeflatePool() {
  // Level 0 stores every entry: no block is ever deflated.
  if (options_.threads > 1 && options_.compressionLevel != 0) {
    deflatePool_ = std::make_unique<DeflateThreadPool>(options_.threads);
  }
}

bool ArchiveWriter::CopySpooledEntry(const SpoolStream& spooled) {
  output_.reset();
  if (failed_) return false;
  std::string reason;
  const std::unique_ptr<wxInputStream> in = spooled.Reader(&reason);
  if (!in) {
    ReportWriteFailure(reason);
    return false;
  }
  wxZipInputStream spool(*in);
  wxZipEntry* entry = spool.GetNextEntry();
  // CopyEntry takes the entry, also when it fails.
  if (!entry || !zip_->CopyEntry(entry, spool) || !zip_->IsOk()) {
    ReportWriteFailure(WriteFailureReason());
    return false;
  }
  tableAdded_ = true;
  return true;
}
