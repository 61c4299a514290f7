#include "output/staged_file.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "scratch_dir.h"

namespace {

std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  closedir(d);
  return names;
}

class StagedFileTest : public ScratchDirTest {
 protected:
  // Writes content through a staged file and places it.
  StagedFile::Placement Stage(const std::string& path, const std::string& content, bool mayReplace) {
    StagedFile file;
    std::string reason;
    EXPECT_TRUE(file.Create(path, &reason)) << reason;
    EXPECT_EQ(write(file.fd(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
    EXPECT_TRUE(file.Finish(&reason)) << reason;
    StagedFile::Placement placement;
    EXPECT_TRUE(file.Place(mayReplace, &placement, &reason)) << reason;
    return placement;
  }
};

TEST_F(StagedFileTest, PlacementRules) {
  struct Case {
    const char* name;
    bool existing;
    bool mayReplace;
    StagedFile::Placement placement;
    const char* finalContent;
  };
  const Case cases[] = {
      {"nothing there, good run", false, true, StagedFile::Placement::kFinal, "new"},
      {"nothing there, failed run", false, false, StagedFile::Placement::kFinal, "new"},
      {"good run replaces", true, true, StagedFile::Placement::kFinal, "new"},
      {"failed run keeps the old file", true, false, StagedFile::Placement::kPartial, "old"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(std::system(("rm -rf '" + dir() + "'/*").c_str()), 0);
    if (c.existing) WriteFileBytes("out.zip", "old");
    EXPECT_EQ(Stage("out.zip", "new", c.mayReplace), c.placement) << c.name;
    EXPECT_EQ(ReadFileBytes("out.zip"), c.finalContent) << c.name;
    const std::set<std::string> expected =
        c.placement == StagedFile::Placement::kPartial ? std::set<std::string>{"out.zip", "out.zip.partial"}
                                                       : std::set<std::string>{"out.zip"};
    EXPECT_EQ(Entries("."), expected) << c.name;
    if (c.placement == StagedFile::Placement::kPartial) {
      EXPECT_EQ(ReadFileBytes("out.zip.partial"), "new");
    }
  }
}

TEST_F(StagedFileTest, AnOlderPartialIsReplaced) {
  WriteFileBytes("out.zip", "old");
  WriteFileBytes("out.zip.partial", "older");
  EXPECT_EQ(Stage("out.zip", "new", false), StagedFile::Placement::kPartial);
  EXPECT_EQ(ReadFileBytes("out.zip.partial"), "new");
}

TEST_F(StagedFileTest, TemporaryFileSitsBesideTheTargetWithNormalPermissions) {
  const mode_t previous = umask(022);
  StagedFile file;
  std::string reason;
  ASSERT_TRUE(file.Create("out.sql", &reason));
  const std::set<std::string> names = Entries(".");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names.begin()->rfind("out.sql.tmp", 0), 0u);
  struct stat info;
  ASSERT_EQ(fstat(file.fd(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  umask(previous);
}

TEST_F(StagedFileTest, UnplacedFilesAreRemoved) {
  WriteFileBytes("out.zip", "old");
  {
    StagedFile file;
    std::string reason;
    ASSERT_TRUE(file.Create("out.zip", &reason));
    ASSERT_EQ(write(file.fd(), "x", 1), 1);
  }
  EXPECT_EQ(Entries("."), std::set<std::string>{"out.zip"});
  EXPECT_EQ(ReadFileBytes("out.zip"), "old");
}

TEST_F(StagedFileTest, MissingDirectoryIsReported) {
  StagedFile file;
  std::string reason;
  EXPECT_FALSE(file.Create("no/such/dir/out.zip", &reason));
  EXPECT_EQ(reason, "No such file or directory");
}

}  // namespace
