/*
 * Writes to a spool stream in the order a zip writer would, then checks what comes back. The first
 * test crosses the in-memory limit at several sizes, goes back to patch the header, appends a
 * byte, closes and reads the whole. The second points the stream at a folder that does not exist,
 * and expects the failure once the data outgrows memory.
 */
#include "output/spool_stream.h"

#include <gtest/gtest.h>


#include "scratch_dir.h"

namespace {

class SpoolStreamTest : public ScratchDirTest {};

std::string ReadAll(wxInputStream& in) {
  std::string bytes;
  char buffer[4096];
  while (in.Read(buffer, sizeof buffer).LastRead() > 0) bytes.append(buffer, in.LastRead());
  return bytes;
}

TEST_F(SpoolStreamTest, BytesPatchedBehindComeBackAsWrittenInMemoryOrInItsFile) {
  // A zip stream's pattern: a header, the data, then the header patched.
  const size_t limit = SpoolStream::kInMemoryAtMost;
  // With the 8 header bytes in front, limit - 8 fills the limit exactly and the closing "!" passes
  // it by one; limit - 7 passes it with the data itself.
  for (const size_t size : {size_t{100}, limit - 8, limit - 7, limit + 1, 3 * limit}) {
    std::string expected = "HEADER..";
    // i / 251 shifts the pattern as it goes, so a block that comes back in another block's place
    // shows.
    for (size_t i = 0; expected.size() < 8 + size; ++i) expected += static_cast<char>(i * 7 + i / 251);
    SpoolStream spool(".");
    spool.Write("HEADER??", 8);
    spool.Write(expected.data() + 8, size);
    const wxFileOffset end = spool.TellO();
    EXPECT_EQ(end, static_cast<wxFileOffset>(8 + size)) << size;
    spool.SeekO(6);
    spool.Write("..", 2);
    // Without this seek the "!" would overwrite the first data byte at offset 8.
    spool.SeekO(end);
    spool.Write("!", 1);
    expected += "!";
    ASSERT_TRUE(spool.Close()) << spool.FailureReason();
    std::string reason;
    std::unique_ptr<wxInputStream> in = spool.Reader(&reason);
    ASSERT_TRUE(in) << reason;
    EXPECT_TRUE(ReadAll(*in) == expected) << size;
  }
}

TEST_F(SpoolStreamTest, AFileThatCannotBeMadeIsAFailedWriteWithTheSystemsReason) {
  SpoolStream spool("missing");
  const std::string big(SpoolStream::kInMemoryAtMost + 1, 'x');
  spool.Write(big.data(), 10);
  EXPECT_TRUE(spool.IsOk());
  // The first ten bytes fit in memory and so succeed; this write brings the total to limit + 11
  // and needs the file.
  spool.Write(big.data(), big.size());
  EXPECT_FALSE(spool.IsOk());
  EXPECT_FALSE(spool.Close());
  EXPECT_EQ(spool.FailureReason(), "No such file or directory");
}

}  // namespace
