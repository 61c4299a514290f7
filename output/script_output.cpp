#include "output/script_output.h"

#include <system_error>
#include <utility>

ScriptOutput::ScriptOutput(wxOutputStream& stream, Kind kind)
    : stream_(stream),
      lineEnd_(kind == Kind::kArchiveEntry ? "\r\n" : "\n"),
      lineEndLength_(kind == Kind::kArchiveEntry ? 2 : 1),
      filling_(new char[kBlockSize]) {}

ScriptOutput::~ScriptOutput() {
  // Whoever needed to know of a failure asked Flush before.
  try {
    Flush();
  } catch (...) {
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (writer_.joinable()) writer_.join();
  if (hasher_.joinable()) hasher_.join();
}

void ScriptOutput::WriteToStream(const char* bytes, size_t length, bool hash) {
  if (failed_ || length == 0) return;
  stream_.Write(bytes, length);
  if (stream_.LastWrite() != length || !stream_.IsOk()) failed_ = true;
  if (hash) digest_.Add(bytes, length);
}

void ScriptOutput::Describe(const std::string& database, const std::string& name, ScriptKind kind) {
  database_ = database;
  name_ = name;
  kind_ = kind;
}

ManifestScript ScriptOutput::Record(const std::string& path) const {
  ManifestScript record;
  record.path = path;
  record.database = database_;
  record.name = name_;
  record.kind = kind_;
  record.rows = rows_;
  record.bytes = digest_.bytes();
  record.sha256 = digest_.Sha256Hex();
  return record;
}

void ScriptOutput::WriteFieldOnOneLine(const char* bytes, size_t length) {
  const char* run = bytes;
  const char* const end = bytes + length;
  for (const char* p = bytes; p != end; ++p) {
    if (*p != '\r' && *p != '\n') continue;
    Append(run, static_cast<size_t>(p - run));
    Append(*p == '\r' ? "\\r" : "\\n", 2);
    run = p + 1;
  }
  Append(run, static_cast<size_t>(end - run));
}

namespace {

// The letter written after a backslash for each byte that QUOTE() escapes,
// and for CR and LF; 0 for a byte written as it is.
struct QuoteEscapes {
  char letter[256] = {};
  constexpr QuoteEscapes() {
    letter[static_cast<unsigned char>('\\')] = '\\';
    letter[static_cast<unsigned char>('\'')] = '\'';
    letter[0] = '0';
    letter[0x1a] = 'Z';
    letter[static_cast<unsigned char>('\r')] = 'r';
    letter[static_cast<unsigned char>('\n')] = 'n';
  }
};
constexpr QuoteEscapes kQuoteEscapes;

}  // namespace

void ScriptOutput::WriteQuotedField(const char* bytes, size_t length) {
  Append("'", 1);
  const char* run = bytes;
  const char* const end = bytes + length;
  for (const char* p = bytes; p != end; ++p) {
    const char letter = kQuoteEscapes.letter[static_cast<unsigned char>(*p)];
    if (letter == 0) continue;
    const char escape[2] = {'\\', letter};
    Append(run, static_cast<size_t>(p - run));
    Append(escape, 2);
    run = p + 1;
  }
  Append(run, static_cast<size_t>(end - run));
  Append("'", 1);
}

void ScriptOutput::AppendSlow(const char* bytes, size_t length) {
  while (length > 0) {
    const size_t room = kBlockSize - used_;
    const size_t taken = length < room ? length : room;
    std::memcpy(filling_.get() + used_, bytes, taken);
    used_ += taken;
    bytes += taken;
    length -= taken;
    if (used_ == kBlockSize) HandOffFullBlock();
  }
}

void ScriptOutput::HandOffFullBlock() {
  if (!writer_.joinable() && !noWriter_) {
    writing_.reset(new char[kBlockSize]);
    // The hasher first: the writer asks whether there is one.
    try {
      hasher_ = std::thread(&ScriptOutput::HasherLoop, this);
    } catch (const std::system_error&) {
      // The writer thread hashes each block beside writing it.
    }
    try {
      writer_ = std::thread(&ScriptOutput::WriterLoop, this);
    } catch (const std::system_error&) {
      // Out of threads or address space: slower, but every byte still goes out.
      noWriter_ = true;
    }
  }
  if (noWriter_) {
    WriteToStream(filling_.get(), used_, true);
    used_ = 0;
    return;
  }
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !blockPending_; });
    filling_.swap(writing_);
    writingSize_ = used_;
    blockPending_ = true;
  }
  changed_.notify_all();
  used_ = 0;
}

void ScriptOutput::WaitUntilWriterIdle() {
  if (!writer_.joinable()) return;
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return !blockPending_; });
}

void ScriptOutput::WriterLoop() {
  const bool hashHere = !hasher_.joinable();
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return blockPending_ || stopping_; });
    if (!blockPending_) return;
    // The block is hashed while it is written (the stream's compressor or
    // the disk takes about as long), and handed back once both are done.
    if (!hashHere && !failed_) {
      hashPending_ = true;
      changed_.notify_all();
    }
    lock.unlock();
    std::exception_ptr thrown;
    try {
      WriteToStream(writing_.get(), writingSize_, hashHere);
    } catch (...) {
      // An exception must not end the process from this thread; the caller
      // meets it at Flush.
      thrown = std::current_exception();
      failed_ = true;
    }
    lock.lock();
    changed_.wait(lock, [this] { return !hashPending_; });
    if (thrown && !thrown_) thrown_ = thrown;
    blockPending_ = false;
    changed_.notify_all();
  }
}

void ScriptOutput::HasherLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return hashPending_ || stopping_; });
    if (!hashPending_) return;
    lock.unlock();
    std::exception_ptr thrown;
    try {
      digest_.Add(writing_.get(), writingSize_);
    } catch (...) {
      thrown = std::current_exception();
      failed_ = true;
    }
    lock.lock();
    if (thrown && !thrown_) thrown_ = thrown;
    hashPending_ = false;
    changed_.notify_all();
  }
}

bool ScriptOutput::Flush() {
  WaitUntilWriterIdle();
  std::exception_ptr thrown;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    thrown = std::exchange(thrown_, nullptr);
  }
  if (thrown) std::rethrow_exception(thrown);
  WriteToStream(filling_.get(), used_, true);
  used_ = 0;
  return !failed_;
}
