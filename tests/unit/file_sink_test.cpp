/*
 * Runs FileSink against real files to pin down which name a script ends up under and what the user
 * is told. Each script goes through OpenScript, writes to the returned output, then CloseScript,
 * whose argument says whether the script is complete. The sink reports trouble through the
 * RunReporter it was given, so the tests look at the captured console, at error.log and at the
 * files left behind.
 */
#include "output/file_sink.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "scratch_dir.h"

namespace {

class FileSinkTest : public ScratchDirTest {};

TEST_F(FileSinkTest, OnlyACompleteScriptTakesTheFinalName) {
  struct Case {
    const char* name;
    bool existing;
    bool complete;
    bool earlierFailure;
    const char* final;    // content at db/t.sql afterwards
    const char* partial;  // content at db/t.sql.partial afterwards
  };
  const Case cases[] = {
      {"first good script", false, true, false, "new\n", "<missing>"},
      {"good script over an old one", true, true, false, "new\n", "<missing>"},
      {"incomplete over an old one", true, false, false, "old", "new\n"},
      {"incomplete with nothing there", false, false, false, "<missing>", "new\n"},
      {"good script of a run that failed elsewhere", true, true, true, "new\n", "<missing>"},
  };
  for (const Case& c : cases) {
    // The quotes end before the star so that the shell expands it. This also removes the error.log
    // of the previous case, which the search for the kept message below would otherwise find.
    ASSERT_EQ(std::system(("rm -rf '" + dir() + "'/*").c_str()), 0);
    if (c.existing) {
      ASSERT_EQ(mkdir("db", 0777), 0);
      WriteFileBytes("db/t.sql", "old");
    }
    RunReporter reporter(false);
    // A failure recorded elsewhere in the run must not hold back this script: only its own
    // completeness decides the name.
    if (c.earlierFailure) reporter.Fail("", "ERROR QUERY: elsewhere");
    FileSink sink(reporter);
    testing::internal::CaptureStderr();
    ScriptOutput* output = sink.OpenScript("db/t.sql");
    ASSERT_TRUE(output) << c.name;
    output->WriteText("new");
    output->EndLine();
    EXPECT_TRUE(sink.CloseScript(c.complete)) << c.name;
    const std::string console = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ReadFileBytes("db/t.sql"), c.final) << c.name;
    EXPECT_EQ(ReadFileBytes("db/t.sql.partial"), c.partial) << c.name;
    // The kept notice is expected exactly when a .partial file is, in both the console and the
    // log.
    const bool kept = std::string(c.partial) != "<missing>";
    EXPECT_EQ(console.find("File kept as db/t.sql.partial") != std::string::npos, kept) << c.name;
    EXPECT_EQ(ReadFileBytes("error.log").find("ERROR FILE: kept as db/t.sql.partial") != std::string::npos, kept)
        << c.name;
  }
}

TEST_F(FileSinkTest, AFolderThatCannotBeMadeSkipsTheScript) {
  // A plain file named db makes the folder impossible, which the system words as "Not a
  // directory".
  WriteFileBytes("db", "a plain file where the folder should be");
  RunReporter reporter(false);
  FileSink sink(reporter);
  testing::internal::CaptureStderr();
  EXPECT_EQ(sink.OpenScript("db/t.sql"), nullptr);
  const std::string console = testing::internal::GetCapturedStderr();
  EXPECT_NE(console.find("Not write file db/t.sql"), std::string::npos);
  EXPECT_NE(ReadFileBytes("error.log").find("ERROR FILE: db/t.sql: Not a directory"), std::string::npos);
  EXPECT_EQ(reporter.FailureCount(), 1);
}

}  // namespace

namespace {

TEST_F(FileSinkTest, FoldersArePrivateAndALinkedFolderIsNeverWrittenThrough) {
  // Under this umask, plain default modes would give 0775 for a folder and 0664 for a file. The
  // 0700 and 0600 expected below must therefore come from the modes the sink asks for.
  const mode_t previous = umask(002);
  ASSERT_EQ(mkdir("elsewhere", 0777), 0);
  ASSERT_EQ(symlink("elsewhere", "linked"), 0);
  RunReporter reporter(false);
  FileSink sink(reporter);
  testing::internal::CaptureStderr();
  EXPECT_EQ(sink.OpenScript("linked/t.sql"), nullptr);
  // The same sink must still open a script after it has refused one.
  ScriptOutput* output = sink.OpenScript("fresh/t.sql");
  ASSERT_TRUE(output);
  EXPECT_TRUE(sink.CloseScript(true));
  const std::string console = testing::internal::GetCapturedStderr();
  umask(previous);
  EXPECT_NE(console.find("Not write file linked/t.sql"), std::string::npos) << console;
  EXPECT_NE(ReadFileBytes("error.log").find("ERROR FILE: linked/t.sql: the folder is a symbolic link"),
            std::string::npos);
  EXPECT_EQ(ReadFileBytes("elsewhere/t.sql"), "<missing>");
  struct stat info;
  ASSERT_EQ(stat("fresh", &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(stat("fresh/t.sql", &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

}  // namespace
