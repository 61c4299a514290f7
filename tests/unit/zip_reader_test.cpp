/*
 * Writes ZIP archives in several ways, reads them back through ZipReader and ZipEntryReader, and
 * compares names, contents and error texts. The archives come from wx on one stream or on parallel
 * threads, from Python's zipfile, from the zip tool, or from bytes put together by hand. Damage
 * tests open a good archive to learn its layout, change or cut a copy, and check what can still be
 * read and what the reader reports. Opening the archive yields the list of entries; ReadEntry then
 * drains one of them, and only there does damaged data show. Files are named relative to the
 * scratch directory.
 */
#include "archive/zip_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <wx/wfstream.h>
#include <wx/zipstrm.h>
#include <zlib.h>

#include "archive/parallel_deflate.h"
#include "scratch_dir.h"
#include "text/wx_bytes.h"

namespace {

struct Fixture {
  std::string name;
  std::string bytes;
  bool stored;  // written with method 0
};

// Script lines as the tool writes them: big enough to deflate in many blocks.
std::string ScriptBytes(size_t rows) {
  // The generator has a fixed seed, so every run gets the same bytes, and the random number in
  // each row limits how far the text compresses.
  std::string text = "CREATE DATABASE IF NOT EXISTS `shop`;\r\nUSE `shop`;\r\n";
  std::mt19937 random(7);
  for (size_t i = 0; i < rows; ++i) {
    text += "INSERT IGNORE `orders` VALUES ('" + std::to_string(i) + "','" + std::to_string(random()) +
            "','it\\'s');\r\n";
  }
  return text;
}

// Random bytes hardly shrink under deflate, so the entry stays about this large in the archive
// whichever method is used.
std::string RandomBytes(size_t size) {
  std::mt19937 random(3);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// The order matters to other tests: the first entry is deflated, the second is stored and large
// enough to be cut inside its data. The third has a UTF-8 name with a literal %2F, and the last
// has no data at all.
std::vector<Fixture> Fixtures() {
  return {
      {"shop/orders.sql", ScriptBytes(20000), false},
      {"shop/raw.bin", RandomBytes(100000), true},
      {"b\xc3\xa4" "ck/t%2Fx.sql", "USE `b\xc3\xa4" "ck`;\r\n", false},
      {"shop/empty.sql", "", false},
  };
}

// Writes the fixtures as the tool does: Zip64 local headers on a seekable
// file, on zlib's single stream or on the parallel deflate threads.
void WriteWithWx(const std::string& path, const std::vector<Fixture>& fixtures, int threads) {
  wxFFileOutputStream file(path, "wb");
  ASSERT_TRUE(file.IsOk());
  std::unique_ptr<wxZipOutputStream> zip;
  if (threads > 1) {
    zip = std::make_unique<ParallelZipOutputStream>(file, 6, threads);
  } else {
    zip = std::make_unique<wxZipOutputStream>(file, 6, wxConvUTF8);
  }
  // The format is forced, because entries this small would not need Zip64 records.
  zip->SetFormat(wxZIP_FORMAT_ZIP64);
  zip->SetComment("server=localhost");
  for (const Fixture& f : fixtures) {
    // PutNextEntry takes ownership of the entry, so it is not deleted here.
    auto* entry = new wxZipEntry(Utf8BytesToWx(f.name));
    if (f.stored) entry->SetMethod(wxZIP_METHOD_STORE);
    ASSERT_TRUE(zip->PutNextEntry(entry));
    zip->Write(f.bytes.data(), f.bytes.size());
  }
  // Closing the zip stream writes the central directory through the file stream, so the file has
  // to be closed second.
  ASSERT_TRUE(zip->Close());
  ASSERT_TRUE(file.Close());
}

// Writes the fixtures with Python's zipfile; forceZip64 puts a Zip64 extra
// field into every header, as large entries get.
bool WriteWithPython(const std::string& path, const std::vector<Fixture>& fixtures, bool forceZip64) {
  // The script opens its inputs by these same names, numbered in the order of the fixtures.
  for (size_t i = 0; i < fixtures.size(); ++i) WriteFileBytes("input" + std::to_string(i), fixtures[i].bytes);
  // ZipInfo carries the method; only open() can force Zip64 on small entries.
  std::string script = "import sys,zipfile\nz=zipfile.ZipFile(sys.argv[1],'w')\nz.comment=b'server=localhost'\n";
  for (size_t i = 0; i < fixtures.size(); ++i) {
    std::string hexName;
    // The name goes into the Python source as hex digits, so no byte of it needs escaping there:
    // b\xc3\xa4 becomes 62c3a4. The loop variable is unsigned because a negative char would print
    // as more than two digits.
    for (unsigned char c : fixtures[i].name) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", c);
      hexName += hex;
    }
    script += "i=zipfile.ZipInfo(bytes.fromhex('" + hexName + "').decode())\n";
    script += std::string("i.compress_type=") + (fixtures[i].stored ? "zipfile.ZIP_STORED" : "zipfile.ZIP_DEFLATED") +
              "\n";
    script += "with z.open(i,'w',force_zip64=" + std::string(forceZip64 ? "True" : "False") +
              ") as e: e.write(open('input" + std::to_string(i) + "','rb').read())\n";
  }
  script += "z.close()\n";
  WriteFileBytes("make.py", script);
  // True only when Python ran the whole script; any exception in it gives a nonzero exit status.
  return std::system(("python3 make.py " + path).c_str()) == 0;
}

// The whole entry read in small chunks, or false with the reason.
bool ReadEntry(const ZipReader& zip, const ZipEntryInfo& entry, std::string* bytes, std::string* reason) {
  // The end of an entry is a successful read of zero bytes. The loop has to get that far, because
  // the CRC and the size can only be judged once all data has passed. On failure the bytes read so
  // far stay in the output.
  ZipEntryReader reader;
  if (!reader.Open(zip, entry, reason)) return false;
  bytes->clear();
  char chunk[1000];
  size_t got = 0;
  do {
    if (!reader.Read(chunk, sizeof chunk, &got, reason)) return false;
    bytes->append(chunk, got);
  } while (got > 0);
  return true;
}

void ExpectFixtures(const std::string& path, const std::vector<Fixture>& fixtures, const std::string& how) {
  ZipReader zip;
  std::string reason;
  ASSERT_TRUE(zip.Open(path, &reason)) << how << ": " << reason;
  EXPECT_FALSE(zip.cut()) << how;
  EXPECT_EQ(zip.comment(), "server=localhost") << how;
  // Stops before the loop when the counts differ, since the entries are then indexed by the
  // fixtures' positions. They must come in the order in which they were written.
  ASSERT_EQ(zip.entries().size(), fixtures.size()) << how;
  for (size_t i = 0; i < fixtures.size(); ++i) {
    const ZipEntryInfo& entry = zip.entries()[i];
    EXPECT_EQ(entry.name, fixtures[i].name) << how;
    if (fixtures[i].stored) {
      EXPECT_EQ(entry.method, 0) << how << " " << entry.name;
    }
    std::string bytes;
    EXPECT_TRUE(ReadEntry(zip, entry, &bytes, &reason)) << how << " " << entry.name << ": " << reason;
    // Compared as a plain condition, so a failure prints the size and not the whole content.
    EXPECT_TRUE(bytes == fixtures[i].bytes) << how << " " << entry.name << ": " << bytes.size() << " bytes";
  }
}

class ZipReaderTest : public ScratchDirTest {};

TEST_F(ZipReaderTest, ReadsWhatEachWriterWrote) {
  const std::vector<Fixture> fixtures = Fixtures();
  WriteWithWx("wx.zip", fixtures, 1);
  ExpectFixtures("wx.zip", fixtures, "wx, one stream");
  WriteWithWx("parallel.zip", fixtures, 3);
  ExpectFixtures("parallel.zip", fixtures, "wx, parallel deflate");
  // The checks of the wx archives have already run at this point; only the Python part is skipped.
  if (std::system("python3 -c 'import zipfile' 2>/dev/null") != 0) GTEST_SKIP() << "no python3";
  ASSERT_TRUE(WriteWithPython("python.zip", fixtures, false));
  ExpectFixtures("python.zip", fixtures, "zipfile");
  ASSERT_TRUE(WriteWithPython("python64.zip", fixtures, true));
  ExpectFixtures("python64.zip", fixtures, "zipfile, Zip64");
}

TEST_F(ZipReaderTest, ReadsTheZipToolsArchivesAlsoStreamedWithDataDescriptors) {
  // Asks for the tool's help text just to learn whether it is installed.
  if (std::system("zip -h >/dev/null 2>&1") != 0) GTEST_SKIP() << "no zip tool";
  const std::string script = ScriptBytes(3000);
  ASSERT_EQ(std::system("mkdir -p shop"), 0);
  WriteFileBytes("shop/orders.sql", script);
  ASSERT_EQ(std::system("zip -q -9 file.zip shop/orders.sql"), 0);
  // Writing to a pipe, zip cannot go back to fill in the sizes: they follow the data.
  ASSERT_EQ(std::system("zip -q - shop/orders.sql | cat > streamed.zip"), 0);
  // In the streamed archive the local header does not hold the sizes, so the reader has to take
  // them from the central directory. Both files must give the same entry and content.
  for (const char* path : {"file.zip", "streamed.zip"}) {
    ZipReader zip;
    std::string reason;
    ASSERT_TRUE(zip.Open(path, &reason)) << path << ": " << reason;
    ASSERT_EQ(zip.entries().size(), 1u) << path;
    EXPECT_EQ(zip.entries()[0].name, "shop/orders.sql");
    std::string bytes;
    EXPECT_TRUE(ReadEntry(zip, zip.entries()[0], &bytes, &reason)) << path << ": " << reason;
    EXPECT_TRUE(bytes == script) << path;
  }
}

// The threads share one open ZipReader, while each ReadEntry call has its own ZipEntryReader, so
// the state of a read is never shared.
TEST_F(ZipReaderTest, ThreadsReadEntriesOfOneArchiveAtOnce) {
  const std::vector<Fixture> fixtures = Fixtures();
  WriteWithWx("shared.zip", fixtures, 1);
  ZipReader zip;
  std::string reason;
  ASSERT_TRUE(zip.Open("shared.zip", &reason)) << reason;
  std::vector<std::thread> threads;
  // Each thread counts in its own element, which needs no lock, and the counts are read only after
  // every thread has been joined.
  std::vector<int> matches(4, 0);
  for (size_t t = 0; t < matches.size(); ++t) {
    threads.emplace_back([&, t] {
      for (size_t i = 0; i < fixtures.size(); ++i) {
        // Each thread starts at another entry, so different entries are read at once.
        const size_t n = (i + t) % fixtures.size();
        std::string bytes;
        std::string why;
        if (ReadEntry(zip, zip.entries()[n], &bytes, &why) && bytes == fixtures[n].bytes) ++matches[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int count : matches) EXPECT_EQ(count, static_cast<int>(fixtures.size()));
}

// An archive in memory that asks for large reads, as an object in a store
// does, and keeps the size of every read of entry data.
class LargeReadSource : public ArchiveSource {
 public:
  explicit LargeReadSource(std::string bytes) : bytes_(std::move(bytes)) {}
  uint64_t Size() const override { return bytes_.size(); }
  bool ReadAt(uint64_t offset, void* buffer, size_t size, std::string* reason) const override {
    if (offset + size > bytes_.size()) {
      *reason = "past the end";
      return false;
    }
    std::memcpy(buffer, bytes_.data() + offset, size);
    // The fixed part of a local header is 30 bytes; reads of that size or less are left out of the
    // record.
    if (size > 30) reads.push_back(size);
    return true;
  }
  // One MiB, the size that the reads are expected to grow to.
  size_t ReadAheadSize() const override { return 1 << 20; }

  // Mutable because ReadAt is const. Nothing guards the vector, so this source is for a single
  // thread.
  mutable std::vector<size_t> reads;

 private:
  std::string bytes_;
};

TEST_F(ZipReaderTest, ReadsOfASourceThatWantsLargeReadsStartSmallAndGrowToItsSize) {
  // Both large entries hold random bytes, so the deflated one also stays near 3 MiB. That leaves
  // room for growth: reads of 64, 128, 256 and 512 KiB take 960 KiB together, and a full 1 MiB
  // read still fits after them.
  const std::vector<Fixture> fixtures = {{"shop/raw.bin", RandomBytes(3 << 20), true},
                                         {"shop/noise.sql", RandomBytes(3 << 20), false},
                                         {"shop/small.sql", ScriptBytes(20), false},
                                         {"shop/tiny.bin", "x", true}};
  WriteWithWx("large.zip", fixtures, 1);
  auto owned = std::make_unique<LargeReadSource>(ReadFileBytes("large.zip"));
  // The reader takes over the source, so this pointer is good only as long as zip holds it.
  LargeReadSource* source = owned.get();
  ZipReader zip;
  std::string reason;
  ASSERT_TRUE(zip.Open(std::move(owned), "large.zip", &reason)) << reason;
  ASSERT_EQ(zip.entries().size(), fixtures.size());
  for (size_t i = 0; i < fixtures.size(); ++i) {
    // Drops what was recorded while opening the archive or reading the entry before.
    source->reads.clear();
    std::string bytes;
    EXPECT_TRUE(ReadEntry(zip, zip.entries()[i], &bytes, &reason)) << reason;
    EXPECT_TRUE(bytes == fixtures[i].bytes) << fixtures[i].name;
    if (zip.entries()[i].compressedSize < 32 * 1024) {
      // The local header and the whole entry in one request.
      EXPECT_EQ(source->reads.size(), 1u) << fixtures[i].name;
      continue;
    }
    // Checked before the first two elements are indexed.
    ASSERT_GE(source->reads.size(), 4u) << fixtures[i].name;
    EXPECT_EQ(source->reads[0], 64u * 1024) << fixtures[i].name;
    EXPECT_EQ(source->reads[1], 128u * 1024) << fixtures[i].name;
    // The largest read must reach the source's size and must not pass it.
    EXPECT_EQ(*std::max_element(source->reads.begin(), source->reads.end()), size_t{1} << 20) << fixtures[i].name;
  }
}

TEST_F(ZipReaderTest, FlippedDataByteFailsOnlyThatEntry) {
  const std::vector<Fixture> fixtures = Fixtures();
  WriteWithWx("good.zip", fixtures, 1);
  const std::string good = ReadFileBytes("good.zip");
  ZipReader layout;
  std::string reason;
  ASSERT_TRUE(layout.Open("good.zip", &reason));
  for (size_t victim : {size_t{0}, size_t{1}}) {  // deflated, stored
    const ZipEntryInfo& entry = layout.entries()[victim];
    std::string damaged = good;
    // Well inside the data, past the local header and its name and extra field.
    damaged[entry.headerOffset + 200 + entry.compressedSize / 2] ^= 0x10;
    WriteFileBytes("damaged.zip", damaged);
    ZipReader zip;
    // The directory is untouched, so opening still succeeds and the damage shows only when the
    // entry is read.
    ASSERT_TRUE(zip.Open("damaged.zip", &reason));
    for (size_t i = 0; i < fixtures.size(); ++i) {
      std::string bytes;
      const bool ok = ReadEntry(zip, zip.entries()[i], &bytes, &reason);
      EXPECT_EQ(ok, i != victim) << fixtures[i].name;
      if (i != victim) continue;
      EXPECT_NE(reason.find("entry '" + fixtures[i].name + "'"), std::string::npos) << reason;
      // Stored data can only be caught by its CRC; deflate data may also stop parsing.
      if (fixtures[i].stored) {
        EXPECT_NE(reason.find("CRC-32 is"), std::string::npos) << reason;
      }
    }
  }
}

TEST_F(ZipReaderTest, SizeInTheDirectoryThatDiffersIsAnError) {
  const std::vector<Fixture> fixtures = {{"db/t.sql", ScriptBytes(100), false}};
  WriteWithWx("good.zip", fixtures, 1);
  std::string bytes = ReadFileBytes("good.zip");
  ZipReader layout;
  std::string reason;
  ASSERT_TRUE(layout.Open("good.zip", &reason));
  // The central header follows the data; its size field is at +24.
  const size_t central = bytes.rfind(std::string("PK\x01\x02", 4));
  ASSERT_NE(central, std::string::npos);
  // Flipping the lowest bit makes the size one larger or one smaller, depending on its value.
  // Either way the entry must fail, and the test asks only that the reason speaks of a size.
  bytes[central + 24] ^= 0x01;
  WriteFileBytes("bad.zip", bytes);
  ZipReader zip;
  ASSERT_TRUE(zip.Open("bad.zip", &reason));
  std::string content;
  EXPECT_FALSE(ReadEntry(zip, zip.entries()[0], &content, &reason));
  EXPECT_NE(reason.find("size"), std::string::npos) << reason;
}

TEST_F(ZipReaderTest, ADeflatedEntryWhoseDirectoryMisstatesItsCrcOrSizeFailsAtItsEnd) {
  // The deflate data is whole, so only the check at the entry's end can
  // tell: one more than the CRC or the size the directory states (more,
  // so that the data never inflates past it).
  const std::vector<Fixture> fixtures = {{"db/t.sql", ScriptBytes(100), false}};
  WriteWithWx("good.zip", fixtures, 1);
  const std::string good = ReadFileBytes("good.zip");
  const size_t central = good.rfind(std::string("PK\x01\x02", 4));
  ASSERT_NE(central, std::string::npos);
  // Offsets within the central header: the CRC-32 is at 16 and the uncompressed size at 24, four
  // bytes each.
  const std::pair<size_t, const char*> cases[] = {{16, "CRC-32 is"}, {24, " bytes, the archive says "}};
  for (const auto& [field, expected] : cases) {
    std::string bytes = good;
    uint32_t value = 0;
    // The fields are little-endian, so the value is built from its last byte down and written back
    // from its first. Adding one to the whole number carries over: ff 00 00 00 becomes 00 01 00
    // 00. A CRC of all ones would wrap to zero, which still differs.
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[central + field + i]);
    ++value;
    for (int i = 0; i < 4; ++i) bytes[central + field + i] = static_cast<char>(value >> (8 * i));
    WriteFileBytes("misstated.zip", bytes);
    ZipReader zip;
    std::string reason;
    ASSERT_TRUE(zip.Open("misstated.zip", &reason)) << reason;
    ASSERT_EQ(zip.entries()[0].method, 8) << "the case is a deflated entry";
    std::string content;
    EXPECT_FALSE(ReadEntry(zip, zip.entries()[0], &content, &reason)) << expected;
    EXPECT_NE(reason.find(expected), std::string::npos) << reason;
  }
}

TEST_F(ZipReaderTest, CutArchiveListsTheCompleteEntriesAndWhereItEnds) {
  const std::vector<Fixture> fixtures = Fixtures();
  WriteWithWx("whole.zip", fixtures, 1);
  const std::string whole = ReadFileBytes("whole.zip");
  ZipReader layout;
  std::string reason;
  ASSERT_TRUE(layout.Open("whole.zip", &reason));
  // A reference into layout, which therefore has to outlive the cases.
  const std::vector<ZipEntryInfo>& at = layout.entries();
  const size_t firstCentral = whole.find(std::string("PK\x01\x02", 4));
  ASSERT_NE(firstCentral, std::string::npos);
  struct Case {
    const char* what;
    size_t length;
    size_t complete;   // entries listed
    uint64_t cutOffset;
    const char* reason;
  };
  // The cut offset is where the first incomplete part begins, not where the file ends: a cut 5000
  // bytes into the second entry is reported at that entry's header. Once the central directory has
  // begun, all four entries count as complete. The last case removes 10 bytes of the 16-byte
  // archive comment, and an end record whose comment runs past the file is not accepted as the
  // end.
  const Case cases[] = {
      {"inside the second entry's data", at[1].headerOffset + 5000, 1, at[1].headerOffset, "ends inside entry 'shop/raw.bin'"},
      {"inside the second local header", at[1].headerOffset + 10, 1, at[1].headerOffset, "inside a local header"},
      {"right after the second entry", at[2].headerOffset, 2, at[2].headerOffset, "after the last complete entry"},
      {"inside the central directory", firstCentral + 50, 4, firstCentral, "central directory starts here"},
      {"before the end record", whole.size() - 10, 4, firstCentral, "central directory starts here"},
  };
  for (const Case& c : cases) {
    WriteFileBytes("cut.zip", whole.substr(0, c.length));
    ZipReader zip;
    // A cut archive still opens; the loss is told through cut, cutOffset and cutReason.
    ASSERT_TRUE(zip.Open("cut.zip", &reason)) << c.what << ": " << reason;
    EXPECT_TRUE(zip.cut()) << c.what;
    EXPECT_EQ(zip.cutOffset(), c.cutOffset) << c.what;
    EXPECT_NE(zip.cutReason().find(c.reason), std::string::npos) << c.what << ": " << zip.cutReason();
    ASSERT_EQ(zip.entries().size(), c.complete) << c.what;
    for (size_t i = 0; i < c.complete; ++i) {
      std::string bytes;
      EXPECT_TRUE(ReadEntry(zip, zip.entries()[i], &bytes, &reason)) << c.what << ": " << reason;
      EXPECT_TRUE(bytes == fixtures[i].bytes) << c.what << " " << fixtures[i].name;
    }
  }
}

TEST_F(ZipReaderTest, EntryNeverCompletedIsNotListed) {
  // What a writer killed inside its second entry leaves: the file as it was
  // then, the entry's local header not yet filled in.
  const std::string first = ScriptBytes(10);
  std::string killed;
  {
    wxFFileOutputStream file("whole.zip", "wb");
    wxZipOutputStream zip(file, 6);
    zip.SetFormat(wxZIP_FORMAT_ZIP64);
    ASSERT_TRUE(zip.PutNextEntry("db/a.sql"));
    zip.Write(first.data(), first.size());
    ASSERT_TRUE(zip.PutNextEntry("db/b.sql"));
    // Large and hard to compress, so that much of the second entry has gone through the stream
    // while the entry is still open.
    const std::string second = RandomBytes(3000000);
    zip.Write(second.data(), second.size());
    file.Sync();
    // The copy is taken before Close, which would complete the second entry and write the
    // directory.
    killed = ReadFileBytes("whole.zip");
    ASSERT_TRUE(zip.Close());
  }
  // The first entry's header is at offset 0, so the search starts at 4 to find the second one.
  const size_t second = killed.find(std::string("PK\x03\x04", 4), 4);
  ASSERT_NE(second, std::string::npos);
  // The same with the sizes left zero, as other writers leave them.
  std::string zeroed = killed;
  // The fixed header is 30 bytes, the name 8, and the extra field starts with 4 bytes of id and
  // length. The two 8-byte sizes therefore begin 42 bytes after the header's start and fill the 16
  // bytes cleared below.
  const size_t zip64Sizes = second + 30 + std::string("db/b.sql").size() + 4;
  for (size_t i = zip64Sizes; i < zip64Sizes + 16; ++i) zeroed[i] = '\0';
  const std::pair<std::string, const char*> cases[] = {
      {killed, "the file ends inside entry 'db/b.sql'"},
      {zeroed, "entry 'db/b.sql' is not followed by a header"},
  };
  for (const auto& [bytes, what] : cases) {
    WriteFileBytes("cut.zip", bytes);
    ZipReader zip;
    std::string reason;
    ASSERT_TRUE(zip.Open("cut.zip", &reason)) << reason;
    ASSERT_EQ(zip.entries().size(), 1u) << what;
    EXPECT_EQ(zip.cutOffset(), second) << what;
    EXPECT_NE(zip.cutReason().find(what), std::string::npos) << zip.cutReason();
    std::string content;
    EXPECT_TRUE(ReadEntry(zip, zip.entries()[0], &content, &reason)) << reason;
    EXPECT_TRUE(content == first);
  }
}

TEST_F(ZipReaderTest, EmptyArchiveAndFilesThatAreNoArchive) {
  wxFFileOutputStream file("empty.zip", "wb");
  {
    wxZipOutputStream zip(file);
    ASSERT_TRUE(zip.Close());
  }
  ASSERT_TRUE(file.Close());
  ZipReader empty;
  std::string reason;
  ASSERT_TRUE(empty.Open("empty.zip", &reason)) << reason;
  EXPECT_TRUE(empty.entries().empty());
  EXPECT_FALSE(empty.cut());

  WriteFileBytes("zero.zip", "");
  WriteFileBytes("text.zip", "CREATE DATABASE IF NOT EXISTS `shop`;\n");
  // An empty file, a text file, a missing file and a directory all fail to open, and the reason
  // names the path.
  for (const char* path : {"zero.zip", "text.zip", "missing.zip", "."}) {
    ZipReader zip;
    EXPECT_FALSE(zip.Open(path, &reason)) << path;
    EXPECT_NE(reason.find(path), std::string::npos) << reason;
  }
}

// Writes a stored entry whose local header lies past 4 GiB into a sparse
// file, with the Zip64 directory records that point at it.
void WriteFarEntry(const std::string& path, uint64_t offset, const std::string& name, const std::string& data,
                   uint32_t crc) {
  // Writes the low byte first, as ZIP fields require: 0x04034b50 in four bytes gives 50 4b 03 04,
  // the PK signature of a local header.
  auto le = [](uint64_t v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>(v >> (8 * i));
    return s;
  };
  // The method field is 0 for stored data, so both size fields hold the same number.
  const std::string local = le(0x04034b50, 4) + le(45, 2) + le(0, 2) + le(0, 2) + le(0, 4) + le(crc, 4) +
                            le(data.size(), 4) + le(data.size(), 4) + le(name.size(), 2) + le(0, 2) + name;
  // The Zip64 extra field holds only the values whose 32-bit fields are all ones. Here that is the
  // header offset alone, so its length is 8.
  const std::string extra = le(1, 2) + le(8, 2) + le(offset, 8);
  const std::string central = le(0x02014b50, 4) + le(45, 2) + le(45, 2) + le(0, 2) + le(0, 2) + le(0, 4) +
                              le(crc, 4) + le(data.size(), 4) + le(data.size(), 4) + le(name.size(), 2) +
                              le(extra.size(), 2) + le(0, 2) + le(0, 2) + le(0, 2) + le(0, 4) +
                              le(0xffffffff, 4) + name + extra;
  // Offsets count from the start of the file and therefore include the hole before the local
  // header.
  const uint64_t centralOffset = offset + local.size() + data.size();
  const uint64_t zip64EndOffset = centralOffset + central.size();
  // The 44 is the length of the record after its signature and this length field: 2 + 2 + 4 + 4
  // and four times 8.
  const std::string zip64End = le(0x06064b50, 4) + le(44, 8) + le(45, 2) + le(45, 2) + le(0, 4) + le(0, 4) +
                               le(1, 8) + le(1, 8) + le(central.size(), 8) + le(centralOffset, 8);
  const std::string locator = le(0x07064b50, 4) + le(0, 4) + le(zip64EndOffset, 8) + le(1, 4);
  // The counts, size and offset are all ones, which sends a reader to the Zip64 record through the
  // locator just before.
  const std::string end = le(0x06054b50, 4) + le(0, 2) + le(0, 2) + le(0xffff, 2) + le(0xffff, 2) +
                          le(0xffffffff, 4) + le(0xffffffff, 4) + le(0, 2);
  const std::string tail = local + data + central + zip64End + locator + end;
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  // Seeking past the end and writing there leaves a hole, so a file system with sparse files
  // stores only the tail and not 5 GiB.
  ASSERT_EQ(fseeko(file, static_cast<off_t>(offset), SEEK_SET), 0);
  ASSERT_EQ(std::fwrite(tail.data(), 1, tail.size(), file), tail.size());
  ASSERT_EQ(std::fclose(file), 0);
}

TEST_F(ZipReaderTest, EntryPastFourGibibytesIsFoundThroughZip64) {
  // This is 5368721465, too large for 32 bits. An offset cut to 32 bits would be 1073754169, which
  // lies inside the hole, so the local header could not be found there.
  const uint64_t offset = (uint64_t{5} << 30) + 12345;
  const std::string data = "USE `far`;\r\n";
  // The true checksum is needed because the entry is also read to its end below.
  const uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
  WriteFarEntry("far.zip", offset, "far/t.sql", data, crc);
  ZipReader zip;
  std::string reason;
  ASSERT_TRUE(zip.Open("far.zip", &reason)) << reason;
  EXPECT_FALSE(zip.cut());
  ASSERT_EQ(zip.entries().size(), 1u);
  EXPECT_EQ(zip.entries()[0].headerOffset, offset);
  std::string bytes;
  EXPECT_TRUE(ReadEntry(zip, zip.entries()[0], &bytes, &reason)) << reason;
  EXPECT_EQ(bytes, data);
}

}  // namespace
