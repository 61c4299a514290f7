/*
 * Checks zip archives that are written front to back into a sink, by examining the raw bytes the
 * sink received. The round trip sends scripts through ArchiveWriter into a MemoryArchiveSink and
 * compares the headers and descriptors in its bytes with what ZipReader reports. The failure tests
 * look at how a refused write or a failed run shows in the sink's endings and the reporter's
 * count. The last tests hand RebuildZipTail small directory records built here, so offsets past 4
 * GiB need no archive of that size.
 */
#include "archive/one_pass_zip.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "archive/archive_writer.h"
#include "archive/zip_reader.h"
#include "memory_archive_sink.h"
#include "scratch_dir.h"

namespace {

// Reads a little-endian number by taking its highest byte first: the bytes 50 4b 03 04 give
// 0x04034b50. The cast keeps a byte of 0x80 or more from being sign-extended over the higher ones.
// The caller keeps at + width within the string.
uint64_t Le(const std::string& bytes, size_t at, int width) {
  uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

struct StreamCase {
  int level;
  int threads;
};

class OnePassArchive : public ScratchDirTest, public testing::WithParamInterface<StreamCase> {};

// What a streaming reader relies on: every local header where the directory
// says, and after each entry of unknown size, at the end of its data, the
// signed descriptor with the directory's sums and 8-byte sizes.
TEST_P(OnePassArchive, DirectoryOffsetsAndDescriptorsAgree) {
  // One byte, nothing, text that shrinks a lot and noise that does not, so that the entries differ
  // widely in size before and after compression.
  const std::vector<std::pair<std::string, std::string>> scripts = {
      {"db/tiny.sql", "x"},
      {"db/empty.sql", ""},
      {"db/text.sql", std::string(300000, 'a') + "end"},
      {"db/noise.sql", Noise(200000)},
      {"db/latency.sql", std::string(20000, 'b')},
  };
  MemoryArchiveSink sink;
  RunReporter reporter(false);
  {
    ArchiveOptions options;
    options.path = "-";
    options.compressionLevel = GetParam().level;
    options.threads = GetParam().threads;
    options.comment = "server=x";
    ArchiveWriter archive(reporter);
    archive.OpenStream(options, sink);
    for (const auto& [name, content] : scripts) {
      ScriptOutput* output = archive.OpenScript(name);
      ASSERT_TRUE(output);
      output->WriteText(content);
      ASSERT_TRUE(archive.CloseScript(true));
    }
    archive.Close();
  }
  EXPECT_EQ(reporter.FailureCount(), 0);
  ASSERT_EQ(sink.endings, std::vector<ArchiveSink::Ending>{ArchiveSink::Ending::kComplete});
  // ZipReader opens a path, so the captured bytes go into a file first; the raw checks below still
  // read them from the sink.
  WriteFileBytes("stream.zip", sink.bytes);

  ZipReader zip;
  std::string reason;
  ASSERT_TRUE(zip.Open("stream.zip", &reason)) << reason;
  ASSERT_FALSE(zip.cut()) << zip.cutReason();
  EXPECT_EQ(zip.comment(), "server=x");
  ASSERT_EQ(zip.entries().size(), scripts.size());
  int described = 0;
  for (size_t i = 0; i < scripts.size(); ++i) {
    const ZipEntryInfo& entry = zip.entries()[i];
    SCOPED_TRACE(entry.name);
    EXPECT_EQ(entry.name, scripts[i].first);
    ASSERT_EQ(Le(sink.bytes, entry.headerOffset, 4), 0x04034b50u);
    const uint16_t flags = static_cast<uint16_t>(Le(sink.bytes, entry.headerOffset + 6, 2));
    // A local header has 30 fixed bytes, then the name and the extra field, whose lengths stand at
    // 26 and 28. They are read from this header because the directory's extra field may have
    // another length.
    const size_t data = entry.headerOffset + 30 + Le(sink.bytes, entry.headerOffset + 26, 2) +
                        Le(sink.bytes, entry.headerOffset + 28, 2);
    // Bit 3 says that the sums follow the data in a descriptor.
    if (flags & 8) {
      ++described;
      // Sizes are unknown when the header is written: only a deflate
      // stream, which ends itself, may follow it.
      EXPECT_EQ(entry.method, 8);
      // The descriptor takes 24 bytes: signature at 0, CRC at 4, compressed size at 8 and full
      // size at 16. With 4-byte sizes the last would stand at 12.
      const size_t at = data + entry.compressedSize;
      EXPECT_EQ(Le(sink.bytes, at, 4), 0x08074b50u);
      EXPECT_EQ(Le(sink.bytes, at + 4, 4), entry.crc);
      EXPECT_EQ(Le(sink.bytes, at + 8, 8), entry.compressedSize);
      EXPECT_EQ(Le(sink.bytes, at + 16, 8), entry.size);
    }
    ZipEntryReader reader;
    ASSERT_TRUE(reader.Open(zip, entry, &reason)) << reason;
    std::string content;
    char buffer[65536];
    size_t got = 0;
    // A successful read of zero bytes marks the end, so an empty entry also goes through the loop
    // once.
    do {
      ASSERT_TRUE(reader.Read(buffer, sizeof buffer, &got, &reason)) << reason;
      content.append(buffer, got);
    } while (got > 0);
    EXPECT_EQ(content, scripts[i].second);
  }
  // Keeps the descriptor checks from passing merely because no entry had a descriptor.
  EXPECT_GE(described, 2);
}

// Level 0 runs with one thread and with four, since even uncompressed data must go out as a
// deflate stream when its size is not known beforehand.
INSTANTIATE_TEST_SUITE_P(LevelsAndThreads, OnePassArchive,
                         testing::Values(StreamCase{6, 1}, StreamCase{0, 1}, StreamCase{9, 4}, StreamCase{0, 4}));

class OnePassFailure : public ScratchDirTest {};

TEST_F(OnePassFailure, RefusedWriteIsReportedOnceAndEndsTheSink) {
  // Level 0 and noise keep the first script at its 400000 bytes or more, so even the limit of
  // 300000 is reached within the first entry.
  for (size_t refuseAfter : {size_t{0}, size_t{100}, size_t{300000}}) {
    SCOPED_TRACE(refuseAfter);
    MemoryArchiveSink sink(refuseAfter);
    RunReporter reporter(false);
    int ended = 0;
    ArchiveOptions options;
    options.path = "-";
    options.compressionLevel = 0;
    options.endRun = [&ended] { ++ended; };
    ArchiveWriter archive(reporter);
    archive.OpenStream(options, sink);
    for (const char* name : {"db/a.sql", "db/b.sql"}) {
      // Opening may yield null once the sink has refused; the counts below must hold whether or
      // not the second script was opened.
      if (ScriptOutput* output = archive.OpenScript(name)) {
        output->WriteText(Noise(400000));
        archive.CloseScript(true);
      }
    }
    archive.Close();
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(reporter.FailureCount(), 1);
    EXPECT_EQ(sink.endings, std::vector<ArchiveSink::Ending>{ArchiveSink::Ending::kAbandoned});
  }
}

TEST_F(OnePassFailure, RunWithErrorsStillEndsTheArchive) {
  MemoryArchiveSink sink;
  RunReporter reporter(false);
  ArchiveOptions options;
  options.path = "-";
  ArchiveWriter archive(reporter);
  archive.OpenStream(options, sink);
  ASSERT_TRUE(archive.OpenScript("db/a.sql"));
  archive.CloseScript(true);
  // Fails the run after the entry was closed as complete, so the archive itself has nothing wrong
  // with it.
  reporter.Fail("", "");
  archive.Close();
  EXPECT_EQ(sink.endings, std::vector<ArchiveSink::Ending>{ArchiveSink::Ending::kCompleteFailed});
  // This archive has no comment, so the end record is exactly the last 22 bytes and its signature
  // stands at their start.
  EXPECT_EQ(Le(sink.bytes, sink.bytes.size() - 22, 4), 0x06054b50u);
}

// A central header of wx's form: 32-bit offset, no extra field.
std::string CentralHeader(uint32_t offset, const std::string& name) {
  // The fixed part of a central header is 46 bytes. The extra and comment lengths stay zero, so
  // the record ends with the name.
  std::string record(46, '\0');
  // The reverse of Le: stores the low bytes of the value, lowest first.
  const auto put = [&record](size_t at, uint64_t value, int width) {
    for (int i = 0; i < width; ++i) record[at + i] = static_cast<char>(value >> (8 * i));
  };
  put(0, 0x02014b50, 4);
  put(4, 0x0314, 2);
  put(6, 45, 2);
  put(20, 10, 4);
  put(24, 10, 4);
  put(28, name.size(), 2);
  put(42, offset, 4);
  return record + name;
}

std::string EndRecord(uint16_t entries, uint32_t size, uint32_t offset) {
  std::string record(22, '\0');
  const auto put = [&record](size_t at, uint64_t value, int width) {
    for (int i = 0; i < width; ++i) record[at + i] = static_cast<char>(value >> (8 * i));
  };
  put(0, 0x06054b50, 4);
  // The entry count appears twice, for this disk and for all disks; an archive in one part has the
  // same number in both.
  put(8, entries, 2);
  put(10, entries, 2);
  put(12, size, 4);
  put(16, offset, 4);
  return record;
}

// Descriptors add 12 bytes per entry to what the zip stream counted, which
// can push a header or the directory past 4 GiB: the offsets then move
// into Zip64 fields and a Zip64 end record appears.
TEST(RebuildZipTail, OffsetsPast4GiBMoveIntoZip64Fields) {
  const std::string a = CentralHeader(0, "a");
  // The tail puts b at 0xFFFFFFF0, which still fits 32 bits. Its true offset below is 20 bytes
  // further, at 0x100000004, and no longer does.
  const std::string b = CentralHeader(0xFFFFFFF0u, "b");
  const std::string tail = a + b + EndRecord(2, static_cast<uint32_t>(a.size() + b.size()), 0xFFFFFFF8u);
  const uint64_t bOffset = 0x100000004ull;
  const uint64_t cdOffset = 0x100000100ull;
  std::string rebuilt;
  std::string reason;
  ASSERT_TRUE(RebuildZipTail(tail, {0, bOffset}, cdOffset, &rebuilt, &reason)) << reason;

  // The offset of a still fits, so its header must come back byte for byte.
  EXPECT_EQ(rebuilt.substr(0, a.size()), a);
  const std::string newB = rebuilt.substr(a.size(), b.size() + 12);
  // All ones here send a reader to the Zip64 field, which starts at 47, after the 46 fixed bytes
  // and the one-byte name.
  EXPECT_EQ(Le(newB, 42, 4), 0xFFFFFFFFu);
  EXPECT_EQ(Le(newB, 30, 2), 12u);          // the Zip64 field: id, length, the offset
  EXPECT_EQ(Le(newB, 47, 2), 1u);
  EXPECT_EQ(Le(newB, 49, 2), 8u);
  EXPECT_EQ(Le(newB, 51, 8), bOffset);
  // 47 bytes for a and 59 for the grown b make 106; the end records must give this size and not
  // the 94 of the old tail.
  const size_t cdSize = a.size() + newB.size();
  const std::string zip64End = rebuilt.substr(cdSize, 56);
  EXPECT_EQ(Le(zip64End, 0, 4), 0x06064b50u);
  EXPECT_EQ(Le(zip64End, 32, 8), 2u);
  EXPECT_EQ(Le(zip64End, 40, 8), cdSize);
  EXPECT_EQ(Le(zip64End, 48, 8), cdOffset);
  // The locator follows the 56-byte Zip64 end record and gives that record's place in the whole
  // archive, not in the tail. With its own 20 bytes, the plain end record begins 76 after the
  // directory.
  const std::string locator = rebuilt.substr(cdSize + 56, 20);
  EXPECT_EQ(Le(locator, 0, 4), 0x07064b50u);
  EXPECT_EQ(Le(locator, 8, 8), cdOffset + cdSize);
  const std::string end = rebuilt.substr(cdSize + 76);
  ASSERT_EQ(end.size(), 22u);
  // The size of 106 fits and stays as it is; only the offset gives way to the all-ones mark.
  EXPECT_EQ(Le(end, 12, 4), cdSize);
  EXPECT_EQ(Le(end, 16, 4), 0xFFFFFFFFu);
}

TEST(RebuildZipTail, RefusesADirectoryThatDoesNotMatchTheEntries) {
  const std::string a = CentralHeader(0, "a");
  std::string rebuilt;
  std::string reason;
  // Refused in turn: two offsets for one header, no offset for it, and a tail that lacks the end
  // record.
  EXPECT_FALSE(RebuildZipTail(a + EndRecord(1, a.size(), 0), {0, 50}, 100, &rebuilt, &reason));
  EXPECT_FALSE(RebuildZipTail(a + EndRecord(1, a.size(), 0), {}, 100, &rebuilt, &reason));
  EXPECT_FALSE(RebuildZipTail(a, {0}, 100, &rebuilt, &reason));
}

}  // namespace
