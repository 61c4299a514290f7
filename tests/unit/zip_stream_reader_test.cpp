#include "archive/zip_stream_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "archive/archive_writer.h"
#include "memory_archive_sink.h"
#include "scratch_dir.h"

namespace {

// A one-pass archive of scripts as the backup writes it.
std::string Stream(const std::vector<std::pair<std::string, std::string>>& scripts, int level) {
  MemoryArchiveSink sink;
  RunReporter reporter(false);
  ArchiveOptions options;
  options.path = "-";
  options.compressionLevel = level;
  options.comment = "server=x";
  ArchiveWriter archive(reporter);
  archive.OpenStream(options, sink);
  for (const auto& [name, content] : scripts) {
    archive.OpenScript(name)->WriteText(content);
    archive.CloseScript(true);
  }
  archive.Close();
  return sink.bytes;
}

struct Read {
  std::vector<std::pair<std::string, std::string>> whole;  // entries read whole
  std::vector<std::string> failed;                         // entries that failed
  bool ended = false;                                      // kEnd, not kCut
  std::string comment;
};

Read ReadAll(const std::string& bytes) {
  WriteFileBytes("in.zip", bytes);
  const int fd = ::open("in.zip", O_RDONLY);
  std::atomic<bool> stop{false};
  Read result;
  {
    ZipStreamReader reader(fd, stop);
    std::string reason;
    ZipEntryInfo entry;
    ZipStreamReader::Next next;
    while ((next = reader.NextEntry(&entry, &reason)) == ZipStreamReader::Next::kEntry) {
      std::string content;
      char buffer[4096];
      size_t got = 0;
      bool resumable = true;
      bool ok = true;
      do {
        ok = reader.Read(buffer, sizeof buffer, &got, &reason, &resumable);
        content.append(buffer, got);
      } while (ok && got > 0);
      if (ok) {
        result.whole.emplace_back(entry.name, content);
      } else {
        result.failed.push_back(entry.name);
      }
    }
    result.ended = next == ZipStreamReader::Next::kEnd;
    result.comment = reader.comment();
  }
  ::close(fd);
  return result;
}

class ZipStreamReaderTest : public ScratchDirTest {};

const std::vector<std::pair<std::string, std::string>> kScripts = {
    {"db/a.sql", "tiny"},
    {"db/b.sql", std::string(50000, 'b') + Noise(30000)},
    {"db/c.sql", ""},
    {"db/d.sql", Noise(70000)},
};

TEST_F(ZipStreamReaderTest, ReadsEveryLevelsStreamWhole) {
  for (int level : {0, 1, 9}) {
    SCOPED_TRACE(level);
    const Read read = ReadAll(Stream(kScripts, level));
    EXPECT_EQ(read.whole, kScripts);
    EXPECT_TRUE(read.failed.empty());
    EXPECT_TRUE(read.ended);
    EXPECT_EQ(read.comment, "server=x");
  }
}

// Wherever the stream is cut, what is read whole is exactly a prefix of the
// entries, and the end is never taken for a complete archive.
TEST_F(ZipStreamReaderTest, ACutAnywhereGivesAPrefixAndNoEnd) {
  for (int level : {0, 6}) {
    const std::string bytes = Stream(kScripts, level);
    for (size_t cut = 0; cut < bytes.size(); cut += 331) {
      SCOPED_TRACE(std::to_string(level) + " cut at " + std::to_string(cut));
      const Read read = ReadAll(bytes.substr(0, cut));
      EXPECT_FALSE(read.ended);
      ASSERT_LE(read.whole.size(), kScripts.size());
      EXPECT_TRUE(std::equal(read.whole.begin(), read.whole.end(), kScripts.begin()));
      EXPECT_LE(read.failed.size(), 1u);
    }
  }
}

TEST_F(ZipStreamReaderTest, ADamagedEntryFailsAndNoOtherDoes) {
  const std::string bytes = Stream(kScripts, 6);
  // Inside b's deflate data (described: the entry fails at its CRC or at
  // its data, and what follows is read when its end can still be found) and
  // inside a's stored bytes (known size: the rest is always read).
  const size_t inB = bytes.find("db/b.sql") + 8 + 20 + 500;
  const size_t inA = bytes.find("db/a.sql") + 8 + 20 + 1;
  std::string damagedB = bytes;
  damagedB[inB] ^= 0x55;
  const Read b = ReadAll(damagedB);
  EXPECT_EQ(b.failed, std::vector<std::string>{"db/b.sql"});
  ASSERT_GE(b.whole.size(), 1u);
  for (const auto& [name, content] : b.whole) EXPECT_NE(name, "db/b.sql");

  std::string damagedA = bytes;
  damagedA[inA] ^= 0x01;
  const Read a = ReadAll(damagedA);
  EXPECT_EQ(a.failed, std::vector<std::string>{"db/a.sql"});
  EXPECT_EQ(a.whole.size(), 3u);
  EXPECT_TRUE(a.ended);
}

// A stored entry whose sizes follow its data cannot be ended safely: its
// bytes could hold anything, a forged descriptor and header included.
TEST_F(ZipStreamReaderTest, StoredEntryOfUnknownSizeIsRefused) {
  std::string header("PK\x03\x04\x14\x00\x08\x00\x00\x00", 10);
  header += std::string(16, '\0');
  header += std::string("\x05\x00\x00\x00", 4) + "x.sql" + "hello";
  const Read read = ReadAll(header);
  EXPECT_EQ(read.failed, std::vector<std::string>{"x.sql"});
  EXPECT_FALSE(read.ended);
}

}  // namespace
