// Where one table's script goes: an archive entry, whose lines end in CR LF,
// or a plain file, whose lines end in LF. Both write the same bytes otherwise.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <wx/stream.h>

#include "manifest/manifest.h"
#include "manifest/script_digest.h"

// Bytes are gathered in 1 MiB blocks. Once a table outgrows one block, a
// writer thread hands each full block to the stream (and so to the archive's
// compressor or the disk) while the caller goes on reading rows. The stream is
// only ever used by one thread at a time, and by none once Flush returns.
// Every byte handed to the stream is also hashed: a full block by a hasher
// thread while the writer thread writes it, the rest where it is written.
class ScriptOutput {
 public:
  enum class Kind { kArchiveEntry, kPlainFile };

  // Borrows stream for the output's lifetime.
  ScriptOutput(wxOutputStream& stream, Kind kind);
  ScriptOutput(const ScriptOutput&) = delete;
  ScriptOutput& operator=(const ScriptOutput&) = delete;
  // Flushes and stops the writer thread.
  ~ScriptOutput();

  void WriteText(const std::string& text) { Append(text.data(), text.size()); }
  void WriteField(const char* bytes, size_t length) { Append(bytes, length); }
  // The field with each CR and LF written as the two characters \r and \n,
  // so a rendered value keeps its row on one line; one pass over the bytes.
  void WriteFieldOnOneLine(const char* bytes, size_t length);
  // The value as the server's QUOTE() writes it, in single quotes with a
  // backslash before each backslash and quote, NUL as \0 and Control-Z as
  // \Z, and CR and LF then as \r and \n as WriteFieldOnOneLine has them;
  // one pass over the bytes.
  void WriteQuotedField(const char* bytes, size_t length);
  void EndLine() { Append(lineEnd_, lineEndLength_); }

  // What this output's lines end in.
  Kind kind() const { return lineEndLength_ == 2 ? Kind::kArchiveEntry : Kind::kPlainFile; }

  // Hands every gathered byte to the stream and waits until it has them.
  // False once any write to the stream has failed. What the stream threw on
  // the writer thread (running out of memory) is thrown here.
  bool Flush();

  // What the script holds, for the manifest: the dump names it and counts
  // the insert lines it wrote.
  void Describe(const std::string& database, const std::string& name, ScriptKind kind);
  void AddRows(uint64_t rows) { rows_ += rows; }
  uint64_t rows() const { return rows_; }
  // After Flush: the script's record with path and the bytes the stream
  // took (size and SHA-256); completed is left for the sink to say.
  ManifestScript Record(const std::string& path) const;

 private:
  void Append(const char* bytes, size_t length) {
    if (length <= kBlockSize - used_) {
      if (length) std::memcpy(filling_.get() + used_, bytes, length);
      used_ += length;
    } else {
      AppendSlow(bytes, length);
    }
  }
  void AppendSlow(const char* bytes, size_t length);
  void HandOffFullBlock();
  void WaitUntilWriterIdle();
  void WriterLoop();
  void HasherLoop();
  // Writes to the stream unless a write failed before; hashes what it
  // writes when hash is true.
  void WriteToStream(const char* bytes, size_t length, bool hash);

  // Left uninitialized: a small table touches only the pages it fills.
  static constexpr size_t kBlockSize = 1 << 20;

  wxOutputStream& stream_;
  const char* lineEnd_;
  size_t lineEndLength_;
  std::unique_ptr<char[]> filling_;  // the caller's block, kBlockSize bytes
  size_t used_ = 0;
  std::atomic<bool> failed_{false};
  // Used by the hasher thread while a block is being written, else by
  // whichever thread writes to the stream.
  ScriptDigest digest_;
  std::string database_;
  std::string name_;
  ScriptKind kind_ = ScriptKind::kTable;
  uint64_t rows_ = 0;

  std::unique_ptr<char[]> writing_;  // the writer thread's block, guarded by mutex_
  size_t writingSize_ = 0;
  bool blockPending_ = false;
  bool hashPending_ = false;  // the hasher's turn at writing_, guarded by mutex_
  bool stopping_ = false;
  std::exception_ptr thrown_;  // what the writer thread caught, guarded by mutex_
  bool noWriter_ = false;      // no thread could be started: write on the caller's
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread writer_;  // started when the first block fills
  std::thread hasher_;  // started with it; when it cannot be, the writer hashes
};
