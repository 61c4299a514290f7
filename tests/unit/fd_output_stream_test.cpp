/*
 * Writes a mixed run of small, large and patched bytes through FdOutputStream and compares the
 * file with a string edited in step with it. The run repeats under three option sets, which must
 * all leave the same bytes. The test opens and closes the descriptor itself, so it can read
 * through it once Close() has returned.
 */
#include "output/fd_output_stream.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "scratch_dir.h"

namespace {

class FdOutputStreamTest : public ScratchDirTest {};

std::string FileBytes(int fd) {
  std::string bytes;
  char block[4096];
  ssize_t n;
  // pread takes its own offset, so the position the stream left on the descriptor does not matter.
  for (off_t at = 0; (n = ::pread(fd, block, sizeof block, at)) > 0; at += n) bytes.append(block, n);
  return bytes;
}

TEST_F(FdOutputStreamTest, GatheredAndWrittenBackBytesLandWhereTheyWereWrittenSeeksIncluded) {
  for (const FdOutputOptions options : {FdOutputOptions{}, FdOutputOptions{true, false}, FdOutputOptions{true, true}}) {
    const int fd = ::open("out.bin", O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::string expected;
    {
      FdOutputStream stream(fd, options);
      // Header fields one by one, a large block, more fields, then a field
      // patched in place and the end found again, as the zip stream does.
      for (int i = 0; i < 100; ++i) {
        const std::string field = std::to_string(i) + ",";
        stream.Write(field.data(), field.size());
        expected += field;
      }
      const std::string block(20 << 20, 'b');
      stream.Write(block.data(), block.size());
      expected += block;
      stream.Write("tail", 4);
      expected += "tail";
      EXPECT_EQ(stream.TellO(), static_cast<wxFileOffset>(expected.size()));
      // The text starts "0,1,2,", so offset 2 is the 1, and XY replaces "1,".
      stream.SeekO(2);
      stream.Write("XY", 2);
      expected.replace(2, 2, "XY");
      stream.SeekO(0, wxFromEnd);
      stream.Write("!", 1);
      expected += "!";
      EXPECT_TRUE(stream.Close());
      EXPECT_EQ(FileBytes(fd), expected) << options.gather << options.writeBack;
    }
    ::close(fd);
  }
}

TEST_F(FdOutputStreamTest, AGatheredWriteThatFailsIsToldByClose) {
  const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  FdOutputStream stream(fd, FdOutputOptions{true, false});
  // The result is not checked here: a gathered write may only be held in memory, so Close() must
  // tell of the full device.
  stream.Write("abc", 3);
  EXPECT_FALSE(stream.Close());
  EXPECT_EQ(stream.FailureReason(), "No space left on device");
  ::close(fd);
}

}  // namespace
