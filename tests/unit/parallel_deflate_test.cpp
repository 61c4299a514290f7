#include "archive/parallel_deflate.h"

#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <thread>

#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <wx/mstream.h>
#include <wx/wfstream.h>
#include <zlib.h>

#include "failing_stream.h"

namespace {

constexpr size_t kDefaultBlock = ParallelDeflateStream::kDefaultBlockSize;
constexpr size_t kUnlimited = static_cast<size_t>(-1);

// Text like a dump's: compresses about as well as real table data.
std::string SqlText(size_t size, unsigned seed = 1) {
  std::mt19937 random(seed);
  std::string text;
  text.reserve(size + 256);
  char line[256];
  while (text.size() < size) {
    const unsigned id = random() % 1000000;
    const int n = std::snprintf(
        line, sizeof line,
        "INSERT INTO `orders` VALUES (%u,'customer_%u','2024-%02u-%02u %02u:%02u:%02u',%u.%02u,"
        "'%s');\n",
        id, static_cast<unsigned>(random() % 5000), static_cast<unsigned>(random() % 12 + 1),
        static_cast<unsigned>(random() % 28 + 1), static_cast<unsigned>(random() % 24),
        static_cast<unsigned>(random() % 60), static_cast<unsigned>(random() % 60),
        static_cast<unsigned>(random() % 10000), static_cast<unsigned>(random() % 100),
        random() % 3 ? "shipped" : "awaiting payment");
    text.append(line, n);
  }
  text.resize(size);
  return text;
}

std::string RandomBytes(size_t size, unsigned seed = 2) {
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

uint32_t Crc(const std::string& bytes) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// Equality without printing megabytes when it fails.
testing::AssertionResult SameBytes(const std::string& actual, const std::string& expected) {
  if (actual == expected) return testing::AssertionSuccess();
  size_t i = 0;
  while (i < actual.size() && i < expected.size() && actual[i] == expected[i]) ++i;
  return testing::AssertionFailure() << "sizes " << actual.size() << " and " << expected.size()
                                     << ", first difference at byte " << i;
}

// Inflates a raw deflate stream; `complete` says it ended with the final
// block and nothing after it.
std::string InflateRaw(const std::string& compressed, bool* complete) {
  z_stream z = z_stream();
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  std::string out;
  char chunk[65536];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z.avail_in = static_cast<uInt>(compressed.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - z.avail_out);
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;  // input used up, no final block
  }
  *complete = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return out;
}

std::string InflateRaw(const std::string& compressed) {
  bool complete = false;
  std::string out = InflateRaw(compressed, &complete);
  EXPECT_TRUE(complete) << "deflate stream not ended by its final block, or bytes after it";
  return out;
}

// zlib in one stream on one thread: what the parallel output is measured against.
std::string DeflateWhole(const std::string& input, int level) {
  z_stream z = z_stream();
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, input.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  z.avail_in = static_cast<uInt>(input.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string MemoryBytes(const wxMemoryOutputStream& mem) {
  std::string bytes(static_cast<size_t>(mem.GetLength()), '\0');
  if (!bytes.empty()) mem.CopyTo(&bytes[0], bytes.size());
  return bytes;
}

// Writes in pieces of `piece` bytes; true when every piece was taken whole.
bool WriteInPieces(wxOutputStream& out, const std::string& data, size_t piece) {
  for (size_t at = 0; at < data.size(); at += piece) {
    const size_t n = std::min(piece, data.size() - at);
    if (out.Write(data.data() + at, n).LastWrite() != n) return false;
  }
  return true;
}

uint32_t U16(const std::string& b, size_t at) {
  return static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8;
}
uint32_t U32(const std::string& b, size_t at) { return U16(b, at) | U16(b, at + 2) << 16; }

struct ZipItem {
  std::string name;
  uint32_t method = 0;
  uint32_t centralFlags = 0;
  uint32_t localFlags = 0;
  uint32_t crc = 0;
  uint32_t size = 0;
  std::string stored;  // the entry's data as it lies in the archive
};

// The entries listed in the central directory, each with its data found
// through its local header (no Zip64: the tests stay far below 4 GiB).
std::vector<ZipItem> ReadZip(const std::string& zip) {
  std::vector<ZipItem> items;
  size_t end = zip.size() >= 22 ? zip.size() - 22 : std::string::npos;
  while (end != std::string::npos && U32(zip, end) != 0x06054b50) end = end ? end - 1 : std::string::npos;
  if (end == std::string::npos) {
    ADD_FAILURE() << "no end of central directory record";
    return items;
  }
  size_t at = U32(zip, end + 16);
  for (uint32_t i = 0, count = U16(zip, end + 10); i < count; ++i) {
    if (at + 46 > zip.size() || U32(zip, at) != 0x02014b50) {
      ADD_FAILURE() << "bad central header " << i;
      return items;
    }
    ZipItem item;
    item.centralFlags = U16(zip, at + 8);
    item.method = U16(zip, at + 10);
    item.crc = U32(zip, at + 16);
    const uint32_t compressed = U32(zip, at + 20);
    item.size = U32(zip, at + 24);
    const uint32_t nameLength = U16(zip, at + 28);
    item.name = zip.substr(at + 46, nameLength);
    const size_t local = U32(zip, at + 42);
    at += 46 + nameLength + U16(zip, at + 30) + U16(zip, at + 32);
    if (local + 30 > zip.size() || U32(zip, local) != 0x04034b50) {
      ADD_FAILURE() << "bad local header of " << item.name;
      return items;
    }
    item.localFlags = U16(zip, local + 6);
    const size_t data = local + 30 + U16(zip, local + 26) + U16(zip, local + 28);
    if (data + compressed > zip.size()) {
      ADD_FAILURE() << "data of " << item.name << " runs past the end";
      return items;
    }
    item.stored = zip.substr(data, compressed);
    items.push_back(item);
  }
  return items;
}

// The entry's bytes after undoing its method, checked against its header.
std::string Unpack(const ZipItem& item) {
  std::string bytes;
  if (item.method == wxZIP_METHOD_STORE)
    bytes = item.stored;
  else if (item.method == wxZIP_METHOD_DEFLATE)
    bytes = InflateRaw(item.stored);
  else
    ADD_FAILURE() << item.name << ": method " << item.method;
  EXPECT_EQ(bytes.size(), item.size) << item.name;
  EXPECT_EQ(Crc(bytes), item.crc) << item.name;
  return bytes;
}

int RunningThreads() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(dir))
      if (e->d_name[0] != '.') ++count;
    closedir(dir);
  }
  return count;
}

// True once no more threads run than `count`. A joined thread can stay listed
// for a moment after join returns, so this waits a little; one still running
// never goes away.
// The thread count to come back to. A sanitizer may start a helper thread of
// its own when the first thread is created; let that happen first.
int BaselineThreads() {
  std::thread([] {}).join();
  usleep(50000);
  return RunningThreads();
}

bool ThreadsBackTo(int count) {
  for (int i = 0; i < 2000; ++i) {
    if (RunningThreads() <= count) return true;
    usleep(1000);
  }
  return false;
}

bool HaveTool(const char* name) {
  const std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// ---------------------------------------------------------------------------
// Every entry inflates to exactly its bytes, whatever the sizes around the
// block boundaries, the write pieces, the level and the thread count.

enum class Content { kText, kRandom };

struct EntryCase {
  size_t blockSize;
  size_t size;
  Content content;
  size_t piece;
};

std::vector<EntryCase> EntryCases() {
  std::vector<EntryCase> cases;
  // 1000 is an odd small block, so blocks never line up with the zip
  // stream's own 4 KiB buffering; 4096 sizes cross that buffering.
  for (size_t block : {size_t{1000}, kDefaultBlock})
    for (size_t size : {size_t{0}, size_t{1}, block - 1, block, block + 1, size_t{4096}})
      for (size_t piece : {size_t{1}, size_t{7}, size_t{1 << 20}})
        cases.push_back({block, size, Content::kText, piece});
  // A 1000-byte block with its 32 KiB dictionary is slow; 16 KiB still makes
  // some two hundred blocks of a 3 MiB entry.
  for (size_t block : {size_t{16384}, kDefaultBlock}) {
    cases.push_back({block, 3u << 20, Content::kText, 7});
    cases.push_back({block, 3u << 20, Content::kRandom, (1u << 20) + 3});
  }
  return cases;
}

class ZipEntryRoundTrip
    : public testing::TestWithParam<std::tuple<EntryCase, int /*level*/, int /*threads*/>> {};

TEST_P(ZipEntryRoundTrip, InflatesToTheBytesWritten) {
  const auto& [c, level, threads] = GetParam();
  const std::string data = c.content == Content::kText ? SqlText(c.size) : RandomBytes(c.size);
  wxMemoryOutputStream mem;
  {
    ParallelZipOutputStream zip(mem, level, threads, c.blockSize);
    ASSERT_TRUE(zip.PutNextEntry("shop/orders.sql"));
    ASSERT_TRUE(WriteInPieces(zip, data, c.piece));
    ASSERT_TRUE(zip.CloseEntry());
    ASSERT_TRUE(zip.Close());
  }
  const std::vector<ZipItem> items = ReadZip(MemoryBytes(mem));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].name, "shop/orders.sql");
  EXPECT_TRUE(SameBytes(Unpack(items[0]), data));
  // Past the zip stream's buffering the entry is always ours to deflate.
  if (c.size >= 4096) {
    EXPECT_EQ(items[0].method, wxZIP_METHOD_DEFLATE);
  }
}

std::string EntryCaseName(const testing::TestParamInfo<ZipEntryRoundTrip::ParamType>& info) {
  const auto& [c, level, threads] = info.param;
  return "block" + std::to_string(c.blockSize) + "_size" + std::to_string(c.size) +
         (c.content == Content::kText ? "_text" : "_random") + "_piece" +
         std::to_string(c.piece) + "_level" + std::to_string(level) + "_threads" +
         std::to_string(threads);
}

INSTANTIATE_TEST_SUITE_P(Parallel, ZipEntryRoundTrip,
                         testing::Combine(testing::ValuesIn(EntryCases()), testing::Values(1, 6, 9),
                                          testing::Values(1, 2, 8)),
                         EntryCaseName);

// ---------------------------------------------------------------------------
// Archives of several entries, on seekable and non-seekable parents.

struct ArchiveEntry {
  const char* name;
  std::string data;
  int level;  // set with SetLevel before the entry
};

std::vector<ArchiveEntry> MixedEntries() {
  return {
      {"a/orders.sql", SqlText(700000, 3), 9},
      {"a/empty.sql", "", 9},
      {"a/tiny.sql", "abc", 9},
      {"a/short.sql", SqlText(3000, 4), 9},
      {"b/blob.bin", RandomBytes(400000, 5), 6},
      {"b/stored.sql", SqlText(300000, 6), 0},
      {"b/after_stored.sql", SqlText(200000, 7), 1},
  };
}

// Writes the entries into `out` and returns Close's answer.
bool WriteArchive(wxOutputStream& out, const std::vector<ArchiveEntry>& entries, int threads,
                  size_t blockSize) {
  ParallelZipOutputStream zip(out, 9, threads, blockSize);
  for (const ArchiveEntry& e : entries) {
    zip.SetLevel(e.level);
    if (!zip.PutNextEntry(e.name) || !WriteInPieces(zip, e.data, 10007) || !zip.CloseEntry())
      return false;
  }
  return zip.Close();
}

// Level 0 stores only on a seekable parent: on any other the library deflates
// at level 0, since a stored entry needs its size before its data.
void ExpectEntries(const std::string& archive, const std::vector<ArchiveEntry>& entries,
                   bool seekable) {
  const std::vector<ZipItem> items = ReadZip(archive);
  ASSERT_EQ(items.size(), entries.size());
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].name, entries[i].name);
    EXPECT_TRUE(SameBytes(Unpack(items[i]), entries[i].data)) << entries[i].name;
    if (entries[i].level == 0) {
      if (seekable) {
        EXPECT_EQ(items[i].method, wxZIP_METHOD_STORE) << entries[i].name;
      }
    } else if (entries[i].data.size() > 4096) {
      EXPECT_EQ(items[i].method, wxZIP_METHOD_DEFLATE) << entries[i].name;
    }
  }
}

TEST(ParallelZipArchive, SeveralEntriesOnASeekableParent) {
  const std::vector<ArchiveEntry> entries = MixedEntries();
  for (int threads : {1, 3}) {
    wxMemoryOutputStream mem;
    ASSERT_TRUE(WriteArchive(mem, entries, threads, 50000));
    ExpectEntries(MemoryBytes(mem), entries, true);
  }
}

TEST(ParallelZipArchive, SeveralEntriesOnANonSeekableParent) {
  // Without seeking back, the sizes can only follow the data, which the
  // data-descriptor bit must announce.
  const std::vector<ArchiveEntry> entries = MixedEntries();
  FailingOutputStream out(kUnlimited);
  ASSERT_FALSE(out.IsSeekable());
  ASSERT_TRUE(WriteArchive(out, entries, 4, 50000));
  ExpectEntries(out.bytes(), entries, false);
  for (const ZipItem& item : ReadZip(out.bytes())) {
    if (item.size > 4096) {
      EXPECT_TRUE(item.localFlags & wxZIP_SUMS_FOLLOW) << item.name;
    }
  }
}

// Readers may show the option bits, so they stay what wxZipOutputStream
// itself writes for each level, as do the method and the descriptor bit.
TEST(ParallelZipArchive, HeaderFlagsMatchTheLibrarysOwn) {
  const std::string data = SqlText(50000, 8);
  for (int level = 0; level <= 9; ++level) {
    for (bool seekable : {true, false}) {
      auto write = [&](bool parallel) {
        wxMemoryOutputStream mem;
        FailingOutputStream pipe(kUnlimited);
        wxOutputStream& out = seekable ? static_cast<wxOutputStream&>(mem) : pipe;
        {
          std::unique_ptr<wxZipOutputStream> zip(
              parallel ? new ParallelZipOutputStream(out, level, 2)
                       : new wxZipOutputStream(out, level, wxConvUTF8));
          EXPECT_TRUE(zip->PutNextEntry("t.sql"));
          EXPECT_TRUE(WriteInPieces(*zip, data, 5000));
          EXPECT_TRUE(zip->Close());
        }
        return ReadZip(seekable ? MemoryBytes(mem) : pipe.bytes());
      };
      const std::vector<ZipItem> ours = write(true);
      const std::vector<ZipItem> theirs = write(false);
      ASSERT_EQ(ours.size(), 1u);
      ASSERT_EQ(theirs.size(), 1u);
      SCOPED_TRACE("level " + std::to_string(level) + (seekable ? " seekable" : " pipe"));
      EXPECT_EQ(ours[0].method, theirs[0].method);
      EXPECT_EQ(ours[0].centralFlags, theirs[0].centralFlags);
      EXPECT_EQ(ours[0].localFlags, theirs[0].localFlags);
      EXPECT_TRUE(SameBytes(Unpack(ours[0]), data));
    }
  }
}

// ---------------------------------------------------------------------------
// The deflate stream on its own.

TEST(ParallelDeflateStream, CompressesAlmostAsWellAsOneZlibStream) {
  const std::string text = SqlText(6u << 20, 9);
  for (int level : {1, 6, 9}) {
    FailingOutputStream out(kUnlimited);
    {
      DeflateThreadPool pool(4);
      ParallelDeflateStream deflater(out, level, pool);
      ASSERT_TRUE(WriteInPieces(deflater, text, 65536));
      ASSERT_TRUE(deflater.Close());
    }
    const size_t single = DeflateWhole(text, level).size();
    EXPECT_LE(out.bytes().size(), single * 101 / 100)
        << "level " << level << ": " << out.bytes().size() << " against " << single;
    EXPECT_TRUE(SameBytes(InflateRaw(out.bytes()), text));
  }
}

TEST(ParallelDeflateStream, SyncMakesEverythingSoFarInflatable) {
  const std::string first = SqlText(2500, 10);
  const std::string second = SqlText(7000, 11);
  FailingOutputStream out(kUnlimited);
  DeflateThreadPool pool(2);
  ParallelDeflateStream deflater(out, 6, pool, 1000);
  ASSERT_TRUE(WriteInPieces(deflater, first, 333));
  deflater.Sync();
  ASSERT_TRUE(deflater.IsOk());
  bool complete = true;
  EXPECT_TRUE(SameBytes(InflateRaw(out.bytes(), &complete), first));
  EXPECT_FALSE(complete);
  deflater.Sync();  // nothing new: must not add a block or break the stream
  ASSERT_TRUE(WriteInPieces(deflater, second, 333));
  ASSERT_TRUE(deflater.Close());
  EXPECT_TRUE(SameBytes(InflateRaw(out.bytes()), first + second));
  EXPECT_EQ(deflater.TellO(), static_cast<wxFileOffset>(first.size() + second.size()));
}

TEST(ParallelDeflateStream, EmptyInputIsAValidStream) {
  FailingOutputStream out(kUnlimited);
  DeflateThreadPool pool(8);
  ParallelDeflateStream deflater(out, 9, pool);
  ASSERT_TRUE(deflater.Close());
  EXPECT_TRUE(deflater.Close());  // a second Close repeats the answer
  EXPECT_EQ(InflateRaw(out.bytes()), "");
}

TEST(ParallelDeflateStream, StreamsShareAPool) {
  DeflateThreadPool pool(3);
  ASSERT_EQ(pool.ThreadCount(), 3);
  const std::string a = SqlText(300000, 12);
  const std::string b = RandomBytes(300000, 13);
  FailingOutputStream outA(kUnlimited), outB(kUnlimited);
  ParallelDeflateStream first(outA, 6, pool, 20000);
  ParallelDeflateStream second(outB, 1, pool, 30000);
  for (size_t at = 0; at < a.size(); at += 50000) {
    first.Write(a.data() + at, 50000);
    second.Write(b.data() + at, 50000);
  }
  ASSERT_TRUE(first.Close());
  ASSERT_TRUE(second.Close());
  EXPECT_TRUE(SameBytes(InflateRaw(outA.bytes()), a));
  EXPECT_TRUE(SameBytes(InflateRaw(outB.bytes()), b));
}

// ---------------------------------------------------------------------------
// Failures: a full output or a zlib error ends in a false Close, with no
// hang, no crash and no thread left behind.

struct FailureCase {
  size_t capacity;  // bytes the output takes before it fails
  size_t size;      // bytes written into the stream
  size_t blockSize;
  int threads;
  bool close;  // false: destroyed without Close
};

const FailureCase kFailureCases[] = {
    {0, 1000, kDefaultBlock, 1, true},         // fails at the only write, in Close
    {1, 50000, kDefaultBlock, 8, true},
    {1000, 2u << 20, 4096, 1, true},           // fails while blocks are in flight
    {1000, 2u << 20, 4096, 8, true},
    {300000, 2u << 20, 20000, 8, true},
    {300000, 2u << 20, 20000, 8, false},
    {kUnlimited, 2u << 20, 20000, 8, false},   // abandoned mid-stream without a failure
};

TEST(ParallelDeflateFailure, FullOutputFailsTheStream) {
  const std::string data = RandomBytes(2u << 20, 14);
  const int threadsBefore = BaselineThreads();
  for (const FailureCase& c : kFailureCases) {
    SCOPED_TRACE("capacity " + std::to_string(c.capacity) + " size " + std::to_string(c.size) +
                 " threads " + std::to_string(c.threads));
    FailingOutputStream out(c.capacity);
    {
      DeflateThreadPool pool(c.threads);
      ParallelDeflateStream deflater(out, 6, pool, c.blockSize);
      const bool taken = WriteInPieces(deflater, data.substr(0, c.size), 7919);
      if (c.close) {
        EXPECT_FALSE(deflater.Close());
        EXPECT_EQ(deflater.GetLastError(), wxSTREAM_WRITE_ERROR);
        EXPECT_EQ(deflater.Write("x", 1).LastWrite(), 0u);
        EXPECT_FALSE(deflater.Close());
      } else if (!taken) {
        EXPECT_EQ(deflater.GetLastError(), wxSTREAM_WRITE_ERROR);
      }
    }
    // Once the output fails, nothing more is pushed at it.
    EXPECT_EQ(out.writesAfterFailure(), 0u);
    EXPECT_TRUE(ThreadsBackTo(threadsBefore));
  }
}

TEST(ParallelDeflateFailure, ZlibErrorIsAWriteError) {
  // zlib refuses level 10 when the first block starts; that surfaces at a
  // later Write or at Close.
  const std::string data = SqlText(1u << 20, 15);
  for (size_t size : {size_t{0}, size_t{100}, data.size()}) {
    FailingOutputStream out(kUnlimited);
    DeflateThreadPool pool(2);
    ParallelDeflateStream deflater(out, 10, pool, 4096);
    WriteInPieces(deflater, data.substr(0, size), 1000);
    EXPECT_FALSE(deflater.Close()) << size;
    EXPECT_EQ(deflater.GetLastError(), wxSTREAM_WRITE_ERROR);
  }
}

// After a failed write the library itself asserts when the next entry starts
// (plain wxZipOutputStream does the same); here those messages are expected.
class QuietAsserts {
 public:
  QuietAsserts() : previous_(wxSetAssertHandler(nullptr)) {}
  ~QuietAsserts() { wxSetAssertHandler(previous_); }

 private:
  wxAssertHandler_t previous_;
};

TEST(ParallelZipFailure, FullOutputFailsTheArchive) {
  QuietAsserts quiet;
  const std::vector<ArchiveEntry> entries = {
      {"a.bin", RandomBytes(300000, 16), 6},
      {"b.sql", SqlText(3000, 17), 6},
      {"c.bin", RandomBytes(300000, 18), 6},
  };
  const int threadsBefore = BaselineThreads();
  for (size_t capacity : {size_t{0}, size_t{10}, size_t{5000}, size_t{150000}, size_t{400000},
                          size_t{600000}}) {
    for (bool close : {true, false}) {
      SCOPED_TRACE("capacity " + std::to_string(capacity) + (close ? " closed" : " destroyed"));
      FailingOutputStream out(capacity);
      {
        ParallelZipOutputStream zip(out, 6, 4, 16384);
        for (const ArchiveEntry& e : entries) {
          zip.PutNextEntry(e.name);
          WriteInPieces(zip, e.data, 10007);
        }
        if (close) {
          EXPECT_FALSE(zip.Close());
        }
      }
      EXPECT_TRUE(ThreadsBackTo(threadsBefore));
    }
  }
}

TEST(ParallelZipFailure, CompressorFailureFailsTheArchive) {
  QuietAsserts quiet;
  // The zip stream ignores what closing a compressor returns; the failure
  // must still reach CloseEntry and Close, for entries small enough to be
  // compressed in memory as well as for streamed ones.
  for (size_t size : {size_t{100}, size_t{3000}, size_t{500000}}) {
    SCOPED_TRACE("size " + std::to_string(size));
    const std::string data = SqlText(size, 19);
    wxMemoryOutputStream mem;
    ParallelZipOutputStream zip(mem, 12, 2, 8192);
    ASSERT_TRUE(zip.PutNextEntry("bad.sql"));
    WriteInPieces(zip, data, 1000);
    EXPECT_FALSE(zip.CloseEntry());
    zip.SetLevel(6);
    zip.PutNextEntry("good.sql");
    WriteInPieces(zip, data, 1000);
    EXPECT_FALSE(zip.Close());
  }
}

// ---------------------------------------------------------------------------
// Standard readers accept the archives as files.

class ParallelZipReaders : public ScratchDirTest {
 protected:
  // Both readers must accept the file and its CRCs.
  void ExpectReadersAccept(const std::string& path) {
    if (HaveTool("unzip")) {
      const std::string unzip = "unzip -tq '" + path + "' >/dev/null";
      EXPECT_EQ(std::system(unzip.c_str()), 0) << unzip;
    } else {
      ADD_FAILURE() << "unzip is missing; scripts/install-deps.sh installs it";
    }
    if (HaveTool("python3")) {
      const std::string python =
          "python3 -c 'import sys,zipfile; sys.exit(zipfile.ZipFile(sys.argv[1]).testzip() is "
          "not None)' '" + path + "'";
      EXPECT_EQ(std::system(python.c_str()), 0) << python;
    } else {
      ADD_FAILURE() << "python3 is missing; scripts/install-deps.sh installs it";
    }
  }
};

TEST_F(ParallelZipReaders, UnzipAndPythonAcceptTheArchive) {
  if (!HaveTool("unzip") && !HaveTool("python3")) GTEST_SKIP() << "no zip reader installed";
  const std::vector<ArchiveEntry> entries = MixedEntries();
  const std::string seekablePath = dir() + "/seekable.zip";
  {
    wxFileOutputStream file(seekablePath);
    ASSERT_TRUE(file.IsOk());
    ASSERT_TRUE(WriteArchive(file, entries, 8, 65536));
    ASSERT_TRUE(file.Close());
  }
  ExpectReadersAccept(seekablePath);

  FailingOutputStream pipe(kUnlimited);
  ASSERT_TRUE(WriteArchive(pipe, entries, 8, 65536));
  const std::string pipePath = dir() + "/descriptors.zip";
  FILE* file = std::fopen(pipePath.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(std::fwrite(pipe.bytes().data(), 1, pipe.bytes().size(), file), pipe.bytes().size());
  ASSERT_EQ(std::fclose(file), 0);
  ExpectReadersAccept(pipePath);
}

}  // namespace
