#include "archive/parallel_deflate.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include <zlib.h>

namespace {

// Deflate looks back at most 32 KiB, so that much history makes a block
// compress as it would have in one stream.
constexpr size_t kWindowSize = 32 * 1024;
constexpr int kRawDeflateBits = -15;
constexpr int kMemLevel = 8;
// Keeps every size that zlib sees, output growth included, within its uInt.
constexpr size_t kLargestBlockSize = 256 * 1024 * 1024;

}  // namespace

struct DeflateBlock {
  const void* owner = nullptr;
  int level = Z_DEFAULT_COMPRESSION;
  bool last = false;
  std::string dictionary;
  std::string input;
  std::string output;
  // Guarded by the pool's mutex.
  bool done = false;
  bool ok = false;
  bool outOfMemory = false;  // set by whoever deflated it, before done
};

// One z_stream kept across blocks, since deflateInit allocates some 256 KiB
// and deflateReset is cheap.
class BlockDeflater {
 public:
  BlockDeflater() = default;
  ~BlockDeflater() {
    if (ready_) deflateEnd(&stream_);
  }
  BlockDeflater(const BlockDeflater&) = delete;
  BlockDeflater& operator=(const BlockDeflater&) = delete;

  bool Run(DeflateBlock& block) {
    if (!Prepare(block.level)) return false;
    if (!block.dictionary.empty() &&
        deflateSetDictionary(&stream_, Bytes(block.dictionary),
                             static_cast<uInt>(block.dictionary.size())) != Z_OK)
      return false;

    // A non-final block ends with a sync flush: an empty stored block that
    // leaves the output on a byte boundary, so the next block's bytes can
    // simply follow.
    const int flush = block.last ? Z_FINISH : Z_SYNC_FLUSH;
    std::string& out = block.output;
    out.resize(deflateBound(&stream_, block.input.size()) + 16);
    stream_.next_in = Bytes(block.input);
    stream_.avail_in = static_cast<uInt>(block.input.size());
    size_t produced = 0;
    for (;;) {
      stream_.next_out = reinterpret_cast<Bytef*>(&out[produced]);
      stream_.avail_out = static_cast<uInt>(out.size() - produced);
      const int rc = deflate(&stream_, flush);
      produced = out.size() - stream_.avail_out;
      if (rc == Z_STREAM_ERROR) return false;
      if (block.last ? rc == Z_STREAM_END : stream_.avail_out != 0) break;
      if (stream_.avail_out != 0) return false;  // no progress with room left
      out.resize(out.size() * 2);
    }
    out.resize(produced);
    return stream_.avail_in == 0;
  }

 private:
  static Bytef* Bytes(std::string& s) { return reinterpret_cast<Bytef*>(&s[0]); }

  bool Prepare(int level) {
    if (ready_ && level == level_) return deflateReset(&stream_) == Z_OK;
    if (ready_) deflateEnd(&stream_);
    ready_ = false;
    stream_ = z_stream();
    if (deflateInit2(&stream_, level, Z_DEFLATED, kRawDeflateBits, kMemLevel,
                     Z_DEFAULT_STRATEGY) != Z_OK)
      return false;
    ready_ = true;
    level_ = level;
    return true;
  }

  z_stream stream_ = z_stream();
  bool ready_ = false;
  int level_ = 0;
};

namespace {

// A failure to allocate is one more way for a block to fail, never a reason
// to let an exception out of a worker.
bool DeflateSafely(BlockDeflater& deflater, DeflateBlock& block) {
  try {
    return deflater.Run(block);
  } catch (const std::bad_alloc&) {
    block.outOfMemory = true;
    return false;
  } catch (const std::exception&) {
    return false;
  }
}

int ProcessorCount() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

}  // namespace

DeflateThreadPool::DeflateThreadPool(int threads) : callerDeflater_(new BlockDeflater) {
  const int wanted = threads > 0 ? threads : ProcessorCount();
  threads_.reserve(wanted);
  try {
    for (int i = 0; i < wanted; ++i) threads_.emplace_back(&DeflateThreadPool::Work, this);
  } catch (const std::system_error&) {
    // Fewer workers only means less overlap; zero is handled in Submit.
  }
}

DeflateThreadPool::~DeflateThreadPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  work_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void DeflateThreadPool::Submit(const std::shared_ptr<DeflateBlock>& block) {
  if (threads_.empty()) {
    std::lock_guard<std::mutex> here(callerMutex_);
    const bool ok = DeflateSafely(*callerDeflater_, *block);
    std::lock_guard<std::mutex> lock(mutex_);
    block->ok = ok;
    block->done = true;
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(block);
  }
  work_.notify_one();
}

bool DeflateThreadPool::TryDeflateHere(DeflateBlock& block) {
  std::unique_lock<std::mutex> here(callerMutex_, std::try_to_lock);
  if (!here.owns_lock()) return false;
  const bool ok = DeflateSafely(*callerDeflater_, block);
  std::lock_guard<std::mutex> lock(mutex_);
  block.ok = ok;
  block.done = true;
  return true;
}

bool DeflateThreadPool::IsDone(const DeflateBlock& block) {
  std::lock_guard<std::mutex> lock(mutex_);
  return block.done;
}

void DeflateThreadPool::WaitDone(const DeflateBlock& block) {
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [&block] { return block.done; });
}

void DeflateThreadPool::Cancel(const void* owner) {
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.erase(std::remove_if(queue_.begin(), queue_.end(),
                              [owner](const std::shared_ptr<DeflateBlock>& block) {
                                return block->owner == owner;
                              }),
               queue_.end());
}

void DeflateThreadPool::Work() {
  BlockDeflater deflater;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    std::shared_ptr<DeflateBlock> block = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    const bool ok = DeflateSafely(deflater, *block);
    lock.lock();
    block->ok = ok;
    block->done = true;
    // Let go before the stream can see `done`, so a finished block belongs
    // to its stream alone and can be refilled.
    block.reset();
    done_.notify_all();
  }
}

ParallelDeflateStream::ParallelDeflateStream(wxOutputStream& out, int level,
                                             DeflateThreadPool& pool, size_t blockSize)
    : wxFilterOutputStream(out),
      level_(level),
      blockSize_(blockSize ? std::min(blockSize, kLargestBlockSize) : kDefaultBlockSize),
      pool_(&pool),
      maxInFlight_(2 * static_cast<size_t>(std::max(pool_->ThreadCount(), 1))) {
  filling_ = NewBlock();
}

ParallelDeflateStream::~ParallelDeflateStream() {
  // Workers may still hold blocks of ours; they share ownership of them.
  if (!closed_) pool_->Cancel(this);
}

std::shared_ptr<DeflateBlock> ParallelDeflateStream::NewBlock() {
  std::shared_ptr<DeflateBlock> block;
  if (spare_.empty()) {
    block = std::make_shared<DeflateBlock>();
  } else {
    block = std::move(spare_.back());
    spare_.pop_back();
    block->input.clear();
    block->done = false;
    block->ok = false;
    block->outOfMemory = false;
  }
  block->owner = this;
  block->level = level_;
  block->last = false;
  block->dictionary = history_;
  return block;
}

size_t ParallelDeflateStream::OnSysWrite(const void* buffer, size_t size) {
  if (closed_ || m_lasterror != wxSTREAM_NO_ERROR) {
    m_lasterror = wxSTREAM_WRITE_ERROR;
    return 0;
  }
  const char* bytes = static_cast<const char*>(buffer);
  size_t left = size;
  while (left > 0) {
    const size_t n = std::min(left, blockSize_ - filling_->input.size());
    filling_->input.append(bytes, n);
    bytes += n;
    left -= n;
    if (filling_->input.size() == blockSize_ && !Submit(false)) return 0;
  }
  taken_ += size;
  return size;
}

bool ParallelDeflateStream::Submit(bool last) {
  try {
    // Make room first, so no more than maxInFlight_ blocks are ever held.
    if (!WriteFinished(maxInFlight_ - 1)) return false;
    const std::string& input = filling_->input;
    if (input.size() >= kWindowSize) {
      history_.assign(input, input.size() - kWindowSize, kWindowSize);
    } else {
      history_ += input;
      if (history_.size() > kWindowSize) history_.erase(0, history_.size() - kWindowSize);
    }
    filling_->last = last;
    // The caller would only wait for the last block, so it deflates that one
    // itself when it can: a stream of one block then never wakes a worker
    // (the shared deflater may be busy with another stream's last block).
    if (!last || !pool_->TryDeflateHere(*filling_)) pool_->Submit(filling_);
    inFlight_.push_back(std::move(filling_));
    if (!last) filling_ = NewBlock();
  } catch (...) {
    // Memory ran out part way: the bytes taken are lost, and the writes that
    // still come (a script's output flushing as the run unwinds) must find
    // a failed stream, not a block that is gone.
    Fail();
    throw;
  }
  return true;
}

bool ParallelDeflateStream::WriteFinished(size_t keepAtMost) {
  while (!inFlight_.empty()) {
    DeflateBlock& front = *inFlight_.front();
    if (inFlight_.size() > keepAtMost)
      pool_->WaitDone(front);
    else if (!pool_->IsDone(front))
      break;
    if (!front.ok) {
      outOfMemory_ = outOfMemory_ || front.outOfMemory;
      return Fail();
    }
    const size_t n = front.output.size();
    if (n > 0) {
      m_parent_o_stream->Write(front.output.data(), n);
      if (m_parent_o_stream->LastWrite() != n ||
          m_parent_o_stream->GetLastError() == wxSTREAM_WRITE_ERROR)
        return Fail();
    }
    spare_.push_back(std::move(inFlight_.front()));
    inFlight_.pop_front();
  }
  return true;
}

bool ParallelDeflateStream::Fail() {
  m_lasterror = wxSTREAM_WRITE_ERROR;
  pool_->Cancel(this);
  inFlight_.clear();
  return false;
}

void ParallelDeflateStream::Sync() {
  if (closed_ || m_lasterror != wxSTREAM_NO_ERROR) return;
  if (!filling_->input.empty() && !Submit(false)) return;
  WriteFinished(0);
}

bool ParallelDeflateStream::Close() {
  if (!closed_) {
    closed_ = true;
    // The last block goes out even when empty: it carries the final-block bit.
    if (m_lasterror == wxSTREAM_NO_ERROR && Submit(true)) WriteFinished(0);
    if (m_lasterror != wxSTREAM_NO_ERROR) pool_->Cancel(this);
    inFlight_.clear();
    spare_.clear();
    filling_.reset();
  }
  return m_lasterror == wxSTREAM_NO_ERROR;
}

namespace {

// wxZipEntry::SetFlags is protected; a member pointer named through a derived
// class is the standard way to reach it without changing the library.
struct ZipEntryFlags : wxZipEntry {
  static void Set(wxZipEntry& entry, int flags) { (entry.*&ZipEntryFlags::SetFlags)(flags); }
};

// The compression-option bits of the general-purpose flags, chosen from the
// level as wxZipOutputStream chooses them.
int DeflateOptionBits(int level) {
  switch (level) {
    case 0:
    case 1:
      return wxZIP_DEFLATE_SUPERFAST;
    case 2:
    case 3:
    case 4:
      return wxZIP_DEFLATE_FAST;
    case 8:
    case 9:
      return wxZIP_DEFLATE_EXTRA;
    default:
      return wxZIP_DEFLATE_NORMAL;
  }
}

// wxZipOutputStream stores an entry whose first data is this short.
constexpr size_t kLargestStoredStart = 6;

}  // namespace

ParallelZipOutputStream::ParallelZipOutputStream(wxOutputStream& parent, int level, int threads,
                                                 size_t blockSize)
    : wxZipOutputStream(parent, level, wxConvUTF8), threads_(threads), blockSize_(blockSize) {}

ParallelZipOutputStream::ParallelZipOutputStream(wxOutputStream& parent, int level, DeflateThreadPool& pool,
                                                 size_t blockSize)
    : wxZipOutputStream(parent, level, wxConvUTF8),
      threads_(pool.ThreadCount()),
      blockSize_(blockSize),
      borrowedPool_(&pool) {}

ParallelZipOutputStream::~ParallelZipOutputStream() {
  // Here and not in the base destructor: by then this class's hooks are gone
  // and the base would delete our compressor without closing it.
  Close();
  if (open_) {
    // The base left our compressor open after an error. Its pointer to it
    // must stay unused: the error state keeps its CloseEntry from touching it.
    m_lasterror = wxSTREAM_WRITE_ERROR;
    delete open_;
    open_ = nullptr;
  }
  pool_.reset();
}

bool ParallelZipOutputStream::CloseEntry() {
  const bool ok = wxZipOutputStream::CloseEntry();
  if (compressorFailed_) {
    m_lasterror = wxSTREAM_WRITE_ERROR;
    return false;
  }
  return ok;
}

void ParallelZipOutputStream::DropAbandonedCompressor() {
  // The base skips CloseCompressor once it is in error, so a compressor of
  // ours can still be open when the next entry starts; its entry is broken.
  if (!open_) return;
  compressorFailed_ = true;
  outOfMemory_ = outOfMemory_ || open_->OutOfMemory();
  delete open_;
  open_ = nullptr;
}

wxOutputStream* ParallelZipOutputStream::OpenCompressor(wxOutputStream& stream, wxZipEntry& entry,
                                                        const Buffer bufs[]) {
  DropAbandonedCompressor();
  const int method = entry.GetMethod();
  size_t seen = 0;
  for (int i = 0; bufs[i].m_data; ++i) seen += bufs[i].m_size;
  // bufs only show what is coming: the base writes that data into the
  // compressor itself once it is open.
  if (GetLevel() == 0 || (method != wxZIP_METHOD_DEFAULT && method != wxZIP_METHOD_DEFLATE) ||
      (method == wxZIP_METHOD_DEFAULT && seen <= kLargestStoredStart))
    return wxZipOutputStream::OpenCompressor(stream, entry, bufs);

  entry.SetMethod(wxZIP_METHOD_DEFLATE);
  // Data descriptor bit as the base sets it: the zip stream clears it again
  // for a seekable parent, and needs it for any other.
  ZipEntryFlags::Set(entry, (entry.GetFlags() & ~wxZIP_DEFLATE_MASK) |
                                DeflateOptionBits(GetLevel()) | wxZIP_SUMS_FOLLOW);
  if (!borrowedPool_ && !pool_) pool_.reset(new DeflateThreadPool(threads_));
  open_ = new ParallelDeflateStream(stream, GetLevel(), borrowedPool_ ? *borrowedPool_ : *pool_, blockSize_);
  return open_;
}

bool ParallelZipOutputStream::CloseCompressor(wxOutputStream* comp) {
  // The zip stream also hands over its own store stream here; only ours is
  // ours to close and delete.
  if (!comp || comp != open_) return wxZipOutputStream::CloseCompressor(comp);
  const bool ok = open_->Close();
  outOfMemory_ = outOfMemory_ || open_->OutOfMemory();
  delete open_;
  open_ = nullptr;
  // The base ignores this result, hence CloseEntry's own check.
  if (!ok) compressorFailed_ = true;
  return ok;
}
