// Where the bytes of an archive written in one pass go: standard output, or
// any other sink that takes bytes in order and never seeks (an upload).
#pragma once

#include <cstddef>
#include <string>

// Called by one thread at a time (the thread that writes the archive), in
// order: Write any number of times, then Finish once.
class ArchiveSink {
 public:
  virtual ~ArchiveSink() = default;

  // How the run ends the archive.
  enum class Ending {
    kComplete,         // whole, from a run without errors
    kCompleteFailed,   // whole (central directory written), but the run met errors
    kAbandoned,        // cut: the sink refused bytes or the run stopped before the end
  };

  // Takes all size bytes. False, with FailureReason(), when they cannot be
  // taken; the archive then writes nothing more and ends with kAbandoned.
  virtual bool Write(const char* data, size_t size) = 0;

  // Called once after the last Write. False, with FailureReason(), when what
  // was written could not be made to last (kAbandoned may always be refused).
  virtual bool Finish(Ending ending) = 0;

  // The system's (or the service's) reason for the first failure; empty when none.
  virtual const std::string& FailureReason() const = 0;
};

// A sink over a file descriptor it borrows (standard output, a pipe).
class FdArchiveSink : public ArchiveSink {
 public:
  explicit FdArchiveSink(int fd) : fd_(fd) {}

  bool Write(const char* data, size_t size) override;
  // Nothing to do for a pipe; a regular file is flushed to disk.
  bool Finish(Ending ending) override;
  const std::string& FailureReason() const override { return reason_; }

 private:
  int fd_;
  std::string reason_;
};
