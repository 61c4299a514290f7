/*
 * Gathers written bytes in memory until a write would end past kInMemoryAtMost, then moves them to
 * a nameless file and goes on there. Once file_ is set, writes, seeks and tells go to it, and
 * bytes_ and position_ no longer count. Either stage marks a failure in m_lasterror, which stops
 * later writes and makes Close return false. Reader gives the bytes back from whichever place
 * holds them.
 */
#include "output/spool_stream.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include <wx/mstream.h>
#include <wx/wfstream.h>

#include "output/spool_file.h"

SpoolStream::~SpoolStream() {
  // The stream was built on fd_, so it goes while the descriptor is still open.
  file_.reset();
  if (fd_ >= 0) ::close(fd_);
}

const std::string& SpoolStream::FailureReason() const { return file_ && reason_.empty() ? file_->FailureReason() : reason_; }

void SpoolStream::Fail(const std::string& reason) {
  if (reason_.empty()) reason_ = reason;
  m_lasterror = wxSTREAM_WRITE_ERROR;
}

bool SpoolStream::MoveToFile() {
  std::string reason;
  fd_ = CreateSpoolFile(directory_, &reason);
  if (fd_ < 0) {
    Fail(reason);
    return false;
  }
  file_ = std::make_unique<FdOutputStream>(fd_, FdOutputOptions{true, false});
  file_->Write(bytes_.data(), bytes_.size());
  // After a seek back position_ can lie before the end, and the next write must land there, not
  // behind the copied bytes.
  if (file_->LastWrite() == bytes_.size()) file_->SeekO(static_cast<wxFileOffset>(position_));
  std::string().swap(bytes_);
  if (!file_->IsOk()) {
    m_lasterror = wxSTREAM_WRITE_ERROR;
    return false;
  }
  return true;
}

size_t SpoolStream::OnSysWrite(const void* buffer, size_t size) {
  if (m_lasterror != wxSTREAM_NO_ERROR) return 0;
  // Measured from position_, so rewriting earlier bytes causes no move: at position 131000, 72
  // more bytes stay in memory (131072 in all), 73 do not.
  if (!file_ && position_ + size > kInMemoryAtMost && !MoveToFile()) return 0;
  if (file_) {
    file_->Write(buffer, size);
    if (!file_->IsOk()) m_lasterror = wxSTREAM_WRITE_ERROR;
    return file_->LastWrite();
  }
  // A seek past the end leaves a gap here, which resize fills with zero bytes.
  if (position_ + size > bytes_.size()) bytes_.resize(position_ + size);
  std::memcpy(&bytes_[position_], buffer, size);
  position_ += size;
  return size;
}

wxFileOffset SpoolStream::OnSysSeek(wxFileOffset position, wxSeekMode mode) {
  if (file_) {
    const wxFileOffset result = file_->SeekO(position, mode);
    if (result == wxInvalidOffset) m_lasterror = wxSTREAM_WRITE_ERROR;
    return result;
  }
  const wxFileOffset base = mode == wxFromStart     ? 0
                            : mode == wxFromCurrent ? static_cast<wxFileOffset>(position_)
                                                    : static_cast<wxFileOffset>(bytes_.size());
  // With 100 bytes held, -30 from the end gives 70; -101 is refused and leaves position_ as it
  // was.
  if (base + position < 0) {
    Fail(std::strerror(EINVAL));
    return wxInvalidOffset;
  }
  position_ = static_cast<size_t>(base + position);
  return static_cast<wxFileOffset>(position_);
}

wxFileOffset SpoolStream::OnSysTell() const {
  return file_ ? file_->TellO() : static_cast<wxFileOffset>(position_);
}

bool SpoolStream::Close() {
  if (file_ && !file_->Close()) m_lasterror = wxSTREAM_WRITE_ERROR;
  return m_lasterror == wxSTREAM_NO_ERROR;
}

std::unique_ptr<wxInputStream> SpoolStream::Reader(std::string* reason) const {
  if (!file_) return std::make_unique<wxMemoryInputStream>(bytes_.data(), bytes_.size());
  // A descriptor of its own, whose position the file's writer never moves.
  const int readable = ::dup(fd_);
  FILE* file = readable >= 0 && ::lseek(readable, 0, SEEK_SET) == 0 ? ::fdopen(readable, "rb") : nullptr;
  if (!file) {
    *reason = std::strerror(errno);
    // Closed only after errno was read, since close may change it; once fdopen succeeds the
    // descriptor belongs to the FILE.
    if (readable >= 0) ::close(readable);
    return nullptr;
  }
  return std::make_unique<wxFFileInputStream>(file);
}
