// Where a table read ahead waits for its turn: in memory while it is small,
// in a file without a name (CreateSpoolFile) once it outgrows that.
#pragma once

#include <memory>
#include <string>

#include <wx/stream.h>

#include "output/fd_output_stream.h"

// Used by one thread at a time; seekable, as a zip stream wants its output.
class SpoolStream : public wxOutputStream {
 public:
  // Bytes up to this many stay in memory; a spool that grows beyond moves
  // them to its file and goes on there.
  static constexpr size_t kInMemoryAtMost = 128 << 10;

  // The file, when one is needed, goes to directory (empty: the working one).
  explicit SpoolStream(const std::string& directory) : directory_(directory) {}
  ~SpoolStream() override;

  // strerror text of the first failed write, seek or file creation; empty
  // when none failed.
  const std::string& FailureReason() const;

  bool IsSeekable() const override { return true; }
  bool Close() override;

  // After Close: a stream over everything written, from its first byte; the
  // spool must outlive it. Null, with the system's reason, when the file
  // cannot be read.
  std::unique_ptr<wxInputStream> Reader(std::string* reason) const;

 protected:
  size_t OnSysWrite(const void* buffer, size_t size) override;
  wxFileOffset OnSysSeek(wxFileOffset position, wxSeekMode mode) override;
  wxFileOffset OnSysTell() const override;

 private:
  // Moves what is in memory to a new file; false after Fail.
  bool MoveToFile();
  void Fail(const std::string& reason);

  const std::string directory_;
  std::string bytes_;    // while in memory
  size_t position_ = 0;  // where the next write goes, while in memory
  int fd_ = -1;          // once in a file
  std::unique_ptr<FdOutputStream> file_;
  std::string reason_;
};
