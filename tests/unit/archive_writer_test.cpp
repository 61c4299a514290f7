/*
 * Checks the zip archive from its attachment rules up to the file left on disk. The writer tests
 * follow one order: Open, scripts opened and closed one at a time or delivered from ahead sinks,
 * then Close, which decides whether the result takes the archive's name. Results are read back
 * with Python's zipfile, a reader independent of the writer, and failures through the shared
 * RunReporter.
 */
#include "archive/archive_writer.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "scratch_dir.h"

namespace {

// LF, CR and CR LF each count as one line end, so "\r\n\r" is two and not three. A last line
// without an end gets one, but empty content stays empty. The lengths are given where a zero byte
// would cut the string short.
TEST(AttachmentTest, LinesEndInCrLfWhateverTheyEndedIn) {
  const std::pair<std::string, std::string> cases[] = {
      {"one\ntwo\nthree", "one\r\ntwo\r\nthree\r\n"},
      {"one\ntwo\nthree\n", "one\r\ntwo\r\nthree\r\n"},
      {"one\r\ntwo\r\nthree", "one\r\ntwo\r\nthree\r\n"},
      {"one\rtwo", "one\r\ntwo\r\n"},
      {"\n\n", "\r\n\r\n"},
      {"\r\n\r", "\r\n\r\n"},
      {"", ""},
      {std::string("a\0b\xff", 4), std::string("a\0b\xff\r\n", 6)},
  };
  for (const auto& [content, entry] : cases) EXPECT_EQ(AttachmentEntryBytes(content), entry);
}

// Empty, "." and ".." steps are dropped, not resolved: "./a/../b/./c.txt" becomes a/b/c.txt and
// not b/c.txt. A backslash is an ordinary byte of the name.
TEST(AttachmentTest, EntryNameNeverPointsOutside) {
  const std::pair<const char*, const char*> cases[] = {
      {"restore.txt", "restore.txt"},
      {"docs/restore.txt", "docs/restore.txt"},
      {"../x.txt", "x.txt"},
      {"/etc/restore.txt", "etc/restore.txt"},
      {"./a/../b/./c.txt", "a/b/c.txt"},
      {"a//b", "a/b"},
      {"back\\slash.txt", "back\\slash.txt"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(AttachmentEntryName(path), name) << path;
}

class ArchiveWriterTest : public ScratchDirTest {};

// Reads the archive with Python's zipfile and prints comment and entries.
std::string DescribeWithZipfile(const std::string& path) {
  // testzip checks the CRC of each entry, and its assertion makes Python exit with an error, which
  // comes back as "<unreadable>". repr turns line ends and other control bytes into visible
  // escapes, so expected texts show \\r\\n. The path goes into the command as it is, so pass a
  // plain name such as out.zip.
  const std::string command =
      "python3 -c 'import sys,zipfile\n"
      "z=zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "print(repr(z.comment))\n"
      "[print(i.filename, repr(z.read(i))) for i in z.infolist()]' " + path + " > described.txt";
  if (std::system(command.c_str()) != 0) return "<unreadable>";
  return ReadFileBytes("described.txt");
}

TEST_F(ArchiveWriterTest, CommentAttachmentFirstThenEntries) {
  // The lines end in LF, CR LF and nothing, to show that the attachment is rewritten on its way
  // in.
  WriteFileBytes("restore.txt", "line one\nline two\r\nlast");
  ArchiveOptions options;
  options.path = "out.zip";
  options.compressionLevel = 6;
  options.comment = "server=localhost\nport=3306\nuser=root";
  options.attachmentPath = "restore.txt";
  RunReporter reporter(false);
  ArchiveWriter archive(reporter);
  ASSERT_TRUE(archive.Open(options));
  ScriptOutput* script = archive.OpenScript("shop/orders.sql");
  ASSERT_TRUE(script);
  script->WriteText("USE `shop`;");
  script->EndLine();
  ASSERT_TRUE(archive.CloseScript(true));
  // An entry with nothing written to it still has to appear, and its UTF-8 name has to come back
  // unchanged.
  ASSERT_TRUE(archive.OpenScript("b\xc3\xa4" "ck/t.sql"));
  ASSERT_TRUE(archive.CloseScript(true));
  // Needed before reading: a zip's directory of entries stands at its end, so the file is not
  // readable until then.
  archive.Close();
  EXPECT_EQ(reporter.FailureCount(), 0);
  EXPECT_EQ(DescribeWithZipfile("out.zip"),
            "b'server=localhost\\nport=3306\\nuser=root'\n"
            "restore.txt b'line one\\r\\nline two\\r\\nlast\\r\\n'\n"
            "shop/orders.sql b'USE `shop`;\\r\\n'\n"
            "b\xc3\xa4" "ck/t.sql b''\n");
}

// The old archive gives way only if no error was met and at least one script was added. Otherwise
// it keeps its bytes and the new one is left beside it as out.zip.partial.
TEST_F(ArchiveWriterTest, ExistingArchiveIsReplacedOnlyByAGoodRunWithTables) {
  struct Case {
    const char* name;
    bool runMetError;
    bool addTable;
    bool replaced;
  };
  const Case cases[] = {
      {"good run", false, true, true},
      {"run with an error", true, true, false},
      {"no table added", false, false, false},
  };
  for (const Case& c : cases) {
    // Clears what the case before left, or its out.zip.partial and error.log would be taken for
    // this one's.
    ASSERT_EQ(std::system(("rm -rf '" + dir() + "'/*").c_str()), 0);
    WriteFileBytes("out.zip", "previous backup");
    ArchiveOptions options;
    options.path = "out.zip";
    RunReporter reporter(false);
    ArchiveWriter archive(reporter);
    ASSERT_TRUE(archive.Open(options));
    if (c.addTable) {
      ASSERT_TRUE(archive.OpenScript("db/t.sql"));
      ASSERT_TRUE(archive.CloseScript(true));
    }
    testing::internal::CaptureStderr();
    // The error comes from elsewhere in the run, after the archive's own work went well; Close has
    // to see it through the reporter they share.
    if (c.runMetError) reporter.Fail("", "ERROR QUERY: elsewhere");
    archive.Close();
    const std::string console = testing::internal::GetCapturedStderr();
    // Both sides are true or false: the old bytes have to be there exactly when no replacement is
    // expected.
    EXPECT_EQ(ReadFileBytes("out.zip") == "previous backup", !c.replaced) << c.name;
    // ReadFileBytes gives "<missing>" for a file that is not there, so this asks whether a partial
    // file exists.
    EXPECT_EQ(ReadFileBytes("out.zip.partial") != "<missing>", !c.replaced) << c.name;
    if (!c.replaced) {
      EXPECT_NE(console.find("Archive kept as out.zip.partial"), std::string::npos) << c.name;
    }
    // Keeping aside a run that only added nothing is not an error.
    EXPECT_EQ(ReadFileBytes("error.log").find("ERROR ARCHIVE: kept as out.zip.partial") != std::string::npos,
              c.runMetError)
        << c.name;
  }
}

// The names in the working directory that start with prefix, sorted.
std::vector<std::string> NamesStartingWith(const std::string& prefix) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(".");
  // When the directory can't be opened the loop ends at once and the list is empty, which the
  // caller's size check then reports.
  while (dirent* entry = dir ? ::readdir(dir) : nullptr) {
    const std::string name = entry->d_name;
    if (name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  if (dir) ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// Two scripts are written at the same time through ahead sinks and enter the archive only with
// Deliver, in the order of those calls and not the order they were opened or closed in.
TEST_F(ArchiveWriterTest, SpoolsOfTwoTablesHaveNoNameAndAreCopiedInWhateverTheyHold) {
  for (const int threads : {1, 3}) {
    ASSERT_EQ(std::system(("rm -rf '" + dir() + "'/*").c_str()), 0);
    ArchiveOptions options;
    options.path = "out.zip";
    options.threads = threads;
    RunReporter reporter(false);
    // The sinks get a recording reporter of their own, while Deliver is given the run's reporter.
    RunReporter recorder(false, RunReporter::Recording::kOn);
    ArchiveWriter archive(reporter);
    ASSERT_TRUE(archive.Open(options));
    std::unique_ptr<AheadSink> first = archive.MakeAheadSink(recorder, 3);
    std::unique_ptr<AheadSink> second = archive.MakeAheadSink(recorder, 0);
    ScriptOutput* one = first->OpenScript("db/one.sql");
    ScriptOutput* two = second->OpenScript("db/two.sql");
    ASSERT_TRUE(one && two);
    // Both open at once, and nothing to leave behind: the only name beside
    // the archive's is its own staged file.
    const std::vector<std::string> names = NamesStartingWith("out.zip");
    // One name only: out.zip itself does not exist before Close, and a spool with a name of this
    // prefix would make it more.
    ASSERT_EQ(names.size(), 1u) << threads;
    EXPECT_EQ(names[0].substr(0, 11), "out.zip.tmp");
    // Six characters, a zero byte and 0xff make 8. Without the length the string would end at the
    // zero byte.
    one->WriteText(std::string("first \0\xff", 8));
    one->EndLine();
    two->WriteText(std::string(100000, 'x'));
    EXPECT_TRUE(first->CloseScript(true));
    EXPECT_TRUE(second->CloseScript(true));
    // Opened after both spools were closed but added at once, so it comes first in the archive.
    ASSERT_TRUE(archive.OpenScript("db/before.sql"));
    ASSERT_TRUE(archive.CloseScript(true));
    // Delivered in reverse on purpose: the archive has to hold before, two, one.
    second->Deliver(reporter);
    first->Deliver(reporter);
    archive.Close();
    EXPECT_EQ(reporter.FailureCount(), 0);
    EXPECT_EQ(DescribeWithZipfile("out.zip"), "b''\ndb/before.sql b''\ndb/two.sql b'" + std::string(100000, 'x') +
                                                  "'\ndb/one.sql b'first \\x00\\xff\\r\\n'\n")
        << threads;
  }
}

// Open itself has to fail, counting one failure, with a short line on the console and the system's
// reason in error.log.
TEST_F(ArchiveWriterTest, MissingDirectoryCreatesNothing) {
  ArchiveOptions options;
  options.path = "missing/out.zip";
  RunReporter reporter(false);
  ArchiveWriter archive(reporter);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(archive.Open(options));
  const std::string console = testing::internal::GetCapturedStderr();
  EXPECT_EQ(reporter.FailureCount(), 1);
  EXPECT_NE(console.find("Not create archive missing/out.zip"), std::string::npos);
  EXPECT_NE(ReadFileBytes("error.log").find("ERROR ARCHIVE: missing/out.zip: No such file or directory"),
            std::string::npos);
}

}  // namespace
