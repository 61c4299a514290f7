// Deflate on several threads for the zip archive: the input is cut into
// blocks that workers compress at the same time, each primed with the 32 KiB
// before it, and the results join into one ordinary raw deflate stream.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <wx/stream.h>
#include <wx/zipstrm.h>

struct DeflateBlock;
class BlockDeflater;

// Worker threads that deflate blocks for any number of ParallelDeflateStreams.
// It must outlive every stream that borrows it.
class DeflateThreadPool {
 public:
  // Starts `threads` workers; 0 or less means one per processor. When no
  // thread can be started, streams deflate on their caller's thread instead.
  explicit DeflateThreadPool(int threads);
  // Stops and joins every worker; blocks still queued are dropped.
  ~DeflateThreadPool();
  DeflateThreadPool(const DeflateThreadPool&) = delete;
  DeflateThreadPool& operator=(const DeflateThreadPool&) = delete;

  // Number of workers running (0 when none could be started).
  int ThreadCount() const { return static_cast<int>(threads_.size()); }

 private:
  friend class ParallelDeflateStream;

  void Submit(const std::shared_ptr<DeflateBlock>& block);
  bool TryDeflateHere(DeflateBlock& block);
  bool IsDone(const DeflateBlock& block);
  void WaitDone(const DeflateBlock& block);
  // Drops the owner's blocks that no worker has started.
  void Cancel(const void* owner);
  void Work();

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<std::shared_ptr<DeflateBlock>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  // For blocks deflated on a caller's thread.
  std::mutex callerMutex_;
  std::unique_ptr<BlockDeflater> callerDeflater_;
};

// Raw deflate (no zlib header) of everything written to it, into a borrowed
// output stream. The output is touched only inside Write, Sync and Close, on
// the caller's thread; workers never see it. At most two blocks per worker
// are held; Write waits when they are all taken. The final block is deflated
// on the caller's thread, since the caller would only wait for it.
class ParallelDeflateStream : public wxFilterOutputStream {
 public:
  static constexpr size_t kDefaultBlockSize = 128 * 1024;

  // Compresses at `level` (as zlib's deflateInit2 takes it; any other value
  // fails the first block) on the workers of a pool that it borrows; a
  // blockSize of 0 means the default, and it is capped at 256 MiB.
  ParallelDeflateStream(wxOutputStream& out, int level, DeflateThreadPool& pool,
                        size_t blockSize = kDefaultBlockSize);
  // Without a Close, whatever was not written yet is dropped.
  ~ParallelDeflateStream() override;
  ParallelDeflateStream(const ParallelDeflateStream&) = delete;
  ParallelDeflateStream& operator=(const ParallelDeflateStream&) = delete;

  // Writes the rest of the stream, ending it. True when every byte reached
  // the output; false after any write or zlib failure; later calls return
  // the same answer.
  bool Close() override;

  // Writes everything taken so far, ending on a byte boundary, so that the
  // output inflates to all of it; a failure leaves the stream in error.
  void Sync() override;

  // Number of uncompressed bytes taken.
  wxFileOffset GetLength() const override { return taken_; }

  // True once a block failed because memory ran out.
  bool OutOfMemory() const { return outOfMemory_; }

 protected:
  // Takes all of `size` and returns it, or returns 0 once the stream has
  // failed or is closed (the error state is then wxSTREAM_WRITE_ERROR).
  size_t OnSysWrite(const void* buffer, size_t size) override;
  wxFileOffset OnSysTell() const override { return taken_; }

 private:
  bool Submit(bool last);
  bool WriteFinished(size_t keepAtMost);
  bool Fail();
  std::shared_ptr<DeflateBlock> NewBlock();

  int level_;
  size_t blockSize_;
  DeflateThreadPool* pool_;
  size_t maxInFlight_;
  std::shared_ptr<DeflateBlock> filling_;
  std::deque<std::shared_ptr<DeflateBlock>> inFlight_;
  std::vector<std::shared_ptr<DeflateBlock>> spare_;
  std::string history_;
  wxFileOffset taken_ = 0;
  bool closed_ = false;
  bool outOfMemory_ = false;
};

// A zip output stream whose deflated entries are compressed by a
// ParallelDeflateStream on a pool of threads shared by all entries. Level 0,
// entries of a few bytes and entries whose method was set to something else
// than deflate go to wxZipOutputStream's own handling.
class ParallelZipOutputStream : public wxZipOutputStream {
 public:
  // Writes the archive into `parent` (borrowed), entry names and the comment
  // in UTF-8. `level` as for wxZipOutputStream (-1: zlib's default; a level
  // zlib refuses fails the entry); `threads` as for DeflateThreadPool,
  // started at the first deflated entry.
  ParallelZipOutputStream(wxOutputStream& parent, int level, int threads,
                          size_t blockSize = ParallelDeflateStream::kDefaultBlockSize);
  // The same, its entries deflated on the workers of pool (borrowed; it must
  // outlive the stream), which other streams may use at the same time.
  ParallelZipOutputStream(wxOutputStream& parent, int level, DeflateThreadPool& pool,
                          size_t blockSize = ParallelDeflateStream::kDefaultBlockSize);
  // Completes the archive if Close was not called, as wxZipOutputStream does,
  // then joins the workers.
  ~ParallelZipOutputStream() override;

  // As wxZipOutputStream::CloseEntry; also false once the compressor of
  // this or an earlier entry failed, which makes Close false too.
  bool CloseEntry() override;

  // True once a compressor failed because memory ran out.
  bool OutOfMemory() const { return outOfMemory_; }

 protected:
  // Returns a new ParallelDeflateStream into `stream` with the entry set to
  // deflate, or what wxZipOutputStream itself would return (see above).
  wxOutputStream* OpenCompressor(wxOutputStream& stream, wxZipEntry& entry,
                                 const Buffer bufs[]) override;
  // Closes and deletes a compressor from OpenCompressor and returns Close's
  // answer; hands any other stream to wxZipOutputStream.
  bool CloseCompressor(wxOutputStream* comp) override;

 private:
  void DropAbandonedCompressor();

  int threads_;
  size_t blockSize_;
  std::unique_ptr<DeflateThreadPool> pool_;
  DeflateThreadPool* borrowedPool_ = nullptr;
  ParallelDeflateStream* open_ = nullptr;
  bool compressorFailed_ = false;
  bool outOfMemory_ = false;
};
