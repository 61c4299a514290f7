/*
 * Feeds text and fields to a script writer over a stream that can be made to fail, then compares
 * what the stream took with what was written. The writer gathers its input, so results are read
 * after Flush or after its destructor has run. The record kept for the manifest is checked against
 * a hash computed separately from the stream's bytes.
 */
#include "output/script_output.h"

#include <gtest/gtest.h>

#include "failing_stream.h"

namespace {

std::string WriteSample(ScriptOutput::Kind kind, FailingOutputStream* stream) {
  ScriptOutput output(*stream, kind);
  output.WriteText("USE `db`;");
  output.EndLine();
  // The LF and NUL inside the field must pass unchanged for both kinds; the kind matters to
  // EndLine alone.
  const char field[] = {'a', '\n', '\0', 'b'};
  output.WriteField(field, sizeof field);
  output.WriteField(nullptr, 0);  // a NULL field writes nothing
  output.WriteField("c", 1);
  output.EndLine();
  EXPECT_TRUE(output.Flush());
  return stream->bytes();
}

TEST(ScriptOutputTest, KindsDifferOnlyInTheLineEnd) {
  FailingOutputStream entry(1 << 20), file(1 << 20);
  // 9 bytes of USE text, 2 for CR LF, 5 field bytes and 2 for the last CR LF make 18. The explicit
  // length keeps the NUL from ending the literal.
  EXPECT_EQ(WriteSample(ScriptOutput::Kind::kArchiveEntry, &entry), std::string("USE `db`;\r\na\n\0bc\r\n", 18));
  EXPECT_EQ(WriteSample(ScriptOutput::Kind::kPlainFile, &file), std::string("USE `db`;\na\n\0bc\n", 16));
}

TEST(ScriptOutputTest, LargeAndManySmallWritesKeepEveryByteInOrder) {
  FailingOutputStream stream(64 << 20);
  std::string expected;
  {
    ScriptOutput output(stream, ScriptOutput::Kind::kPlainFile);
    const std::string big(1 << 20, 'B');
    for (int row = 0; row < 50000; ++row) {
      const std::string field = "row" + std::to_string(row);
      output.WriteField(field.data(), field.size());
      output.EndLine();
      expected += field + "\n";
      // Rows 0, 10000 and so on to 40000 put 1 MiB right behind small writes, which have to go out
      // first.
      if (row % 10000 == 0) {
        output.WriteField(big.data(), big.size());
        expected += big;
      }
    }
  }  // destruction hands over what is left
  EXPECT_EQ(stream.bytes(), expected);
  // Gathered, not one stream call per field.
  EXPECT_LT(stream.writes(), 100u);
}

TEST(ScriptOutputTest, AFailedWriteIsReported) {
  FailingOutputStream stream(10);
  ScriptOutput output(stream, ScriptOutput::Kind::kPlainFile);
  const std::string text(1000, 'x');
  output.WriteText(text);
  EXPECT_FALSE(output.Flush());
  // Writing on after the failure must not make the next Flush succeed.
  output.WriteText(text);
  EXPECT_FALSE(output.Flush());
}

std::string Sha256Of(const std::string& bytes) {
  ScriptDigest digest;
  digest.Add(bytes.data(), bytes.size());
  return digest.Sha256Hex();
}

TEST(ScriptOutputTest, TheRecordHashesExactlyTheBytesTheStreamTook) {
  // (what, bytes written): small ones stay on the caller's thread, large
  // ones go through the writer thread block by block.
  const std::pair<const char*, size_t> cases[] = {{"empty", 0}, {"one line", 10}, {"several blocks", (3 << 20) + 17}};
  for (const auto& [what, size] : cases) {
    FailingOutputStream stream(64 << 20);
    ScriptOutput output(stream, ScriptOutput::Kind::kArchiveEntry);
    output.Describe("d\xd0\xb1", "t\n`'%/", ScriptKind::kView);
    // For size 10 the loop writes 9 letters and one line end, so the stream takes 11 bytes: the CR
    // LF of an archive entry counts as two in the record.
    for (size_t written = 0; written < size; written += 10) {
      output.WriteText(std::string(std::min<size_t>(9, size - written), static_cast<char>('a' + written % 26)));
      if (written + 9 < size) output.EndLine();
    }
    output.AddRows(3);
    output.AddRows(4);
    ASSERT_TRUE(output.Flush()) << what;
    const ManifestScript record = output.Record("d/t.sql");
    EXPECT_EQ(record.bytes, stream.bytes().size()) << what;
    EXPECT_EQ(record.sha256, Sha256Of(stream.bytes())) << what;
    EXPECT_EQ(record.rows, 7u) << what;
    EXPECT_EQ(record.path, "d/t.sql");
    EXPECT_EQ(record.database, "d\xd0\xb1");
    EXPECT_EQ(record.name, "t\n`'%/");
    EXPECT_EQ(record.kind, ScriptKind::kView);
  }
}

}  // namespace
