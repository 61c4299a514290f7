/*
 * Drives a staged file through Create, a write to its descriptor, Finish and Place, and compares
 * the whole folder afterwards. Comparing complete listings catches temporary files left behind as
 * well as files wrongly removed. The tests cover where each rule puts the content, the mode of the
 * temporary file, the clearing of leftovers from a killed run, and the removal of a file that was
 * never placed. Relative paths are used throughout.
 */
#include "output/staged_file.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "scratch_dir.h"

namespace {

// Gives the names sorted and without the two dot entries, so that a folder can be compared with an
// expected set in one step.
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
  StagedFile::Placement Stage(const std::string& path, const std::string& content, StagedFile::Rule rule) {
    // The object ends with this method, after Place: what the tests then find in the folder is
    // what outlives it.
    StagedFile file;
    std::string reason;
    EXPECT_TRUE(file.Create(path, &reason)) << reason;
    EXPECT_EQ(write(file.fd(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
    EXPECT_TRUE(file.Finish(&reason)) << reason;
    StagedFile::Placement placement;
    EXPECT_TRUE(file.Place(rule, &placement, &reason)) << reason;
    return placement;
  }
};

TEST_F(StagedFileTest, PlacementRules) {
  struct Case {
    const char* name;
    bool existing;
    StagedFile::Rule rule;
    StagedFile::Placement placement;
    const char* finalContent;
  };
  using Rule = StagedFile::Rule;
  using Placement = StagedFile::Placement;
  const Case cases[] = {
      {"replace, nothing there", false, Rule::kReplace, Placement::kFinal, "new"},
      {"replace", true, Rule::kReplace, Placement::kFinal, "new"},
      {"free path only, nothing there", false, Rule::kFreePathOnly, Placement::kFinal, "new"},
      {"free path only keeps the old file", true, Rule::kFreePathOnly, Placement::kPartial, "old"},
      {"aside, nothing there", false, Rule::kAside, Placement::kPartial, "<missing>"},
      {"aside keeps the old file", true, Rule::kAside, Placement::kPartial, "old"},
  };
  for (const Case& c : cases) {
    // Each case needs an empty folder, or an out.zip.partial from the case before would spoil the
    // listing. The * stands outside the quotes so that the shell expands it.
    ASSERT_EQ(std::system(("rm -rf '" + dir() + "'/*").c_str()), 0);
    if (c.existing) WriteFileBytes("out.zip", "old");
    EXPECT_EQ(Stage("out.zip", "new", c.rule), c.placement) << c.name;
    EXPECT_EQ(ReadFileBytes("out.zip"), c.finalContent) << c.name;
    // A partial placement over an old file gives two names, out.zip.partial and out.zip; every
    // other case gives one. Equality also shows that no temporary file stayed.
    std::set<std::string> expected = {c.placement == Placement::kPartial ? "out.zip.partial" : "out.zip"};
    if (c.existing) expected.insert("out.zip");
    EXPECT_EQ(Entries("."), expected) << c.name;
    if (c.placement == StagedFile::Placement::kPartial) {
      EXPECT_EQ(ReadFileBytes("out.zip.partial"), "new");
    }
  }
}

TEST_F(StagedFileTest, AnOlderPartialIsReplaced) {
  WriteFileBytes("out.zip", "old");
  WriteFileBytes("out.zip.partial", "older");
  EXPECT_EQ(Stage("out.zip", "new", StagedFile::Rule::kFreePathOnly), StagedFile::Placement::kPartial);
  EXPECT_EQ(ReadFileBytes("out.zip.partial"), "new");
}

TEST_F(StagedFileTest, TemporaryFileSitsBesideTheTargetReadableByItsOwnerOnly) {
  for (const mode_t mask : {mode_t{022}, mode_t{002}, mode_t{077}, mode_t{0}}) {
    // The mask belongs to the whole process, so it is put back at the end of each round. A mask of
    // 0 would let group and other bits through if Create asked for them.
    const mode_t previous = umask(mask);
    StagedFile file;
    std::string reason;
    ASSERT_TRUE(file.Create("out.sql", &reason));
    const std::set<std::string> names = Entries(".");
    // One entry also means that the temporary file of the round before went away with its object.
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names.begin()->rfind("out.sql.tmp", 0), 0u);
    struct stat info;
    ASSERT_EQ(fstat(file.fd(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << mask;
    umask(previous);
  }
}

TEST_F(StagedFileTest, TemporariesOfAKilledRunGoButNoOtherFile) {
  // What marks a leftover is the target's name, ".tmp" and exactly six letters or digits. The kept
  // names each miss that by one thing: five characters, seven, an underscore, another target,
  // another suffix, a longer name in front, or no name at all.
  const char* const stale[] = {"out.zip.tmpAb12Cd", "out.zip.tmp000000"};
  const char* const kept[] = {"out.zip.tmpAb12C", "out.zip.tmpAb12Cd7", "out.zip.tmp_b12Cd", "other.zip.tmpAb12Cd",
                              "out.zip.partial", "xout.zip.tmpAb12Cd", ".tmpAb12Cd"};
  ASSERT_EQ(mkdir("sub", 0700), 0);
  // Alone, a file reads its folder; a run's files share one read of each.
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared" : "alone");
    for (const char* name : stale) WriteFileBytes(name, "left by a killed run");
    for (const char* name : kept) WriteFileBytes(name, "someone else's");
    WriteFileBytes("sub/out.zip.tmpXy34Zw", "left by a killed run");
    // "Linked" has six letters, so the name alone would match; the entry survives because it is a
    // symbolic link and not a regular file.
    ASSERT_EQ(symlink("out.zip", "out.zip.tmpLinked"), 0);
    StaleStagedFiles folders;
    StaleStagedFiles* through = shared ? &folders : nullptr;
    std::string reason;
    StagedFile first;
    // Creating a file for another target first means that, in the shared round, the folder has
    // been read before out.zip asks for its own leftovers.
    ASSERT_TRUE(first.Create("first.sql", &reason, through));
    StagedFile file;
    ASSERT_TRUE(file.Create("out.zip", &reason, through));
    // Creating out.zip in the current folder must leave the same-named leftover in sub alone until
    // a file is created there.
    EXPECT_EQ(Entries("sub"), std::set<std::string>{"out.zip.tmpXy34Zw"});
    StagedFile inSub;
    ASSERT_TRUE(inSub.Create("sub/out.zip", &reason, through));
    // substr(4) drops "sub/", since Entries gives bare names.
    EXPECT_EQ(Entries("sub"), std::set<std::string>{inSub.path().substr(4)});
    std::set<std::string> expected(std::begin(kept), std::end(kept));
    expected.insert({"out.zip.tmpLinked", "sub"});
    // Left: everything else, and the new temporary files themselves.
    std::set<std::string> names = Entries(".");
    // Names beyond the expected ones are gathered first: a leftover that survived would show up
    // here, and a kept file that was lost fails the last comparison.
    std::set<std::string> added;
    for (const std::string& name : names) {
      if (!expected.count(name)) added.insert(name);
    }
    EXPECT_EQ(added, (std::set<std::string>{first.path(), file.path()}));
    for (const std::string& name : added) names.erase(name);
    EXPECT_EQ(names, expected);
    // The second round makes the link again, and symlink fails if the name is taken.
    ASSERT_EQ(unlink("out.zip.tmpLinked"), 0);
  }
}

TEST_F(StagedFileTest, UnplacedFilesAreRemoved) {
  WriteFileBytes("out.zip", "old");
  {
    // Leaving the block without Place runs the destructor, which must delete the temporary file
    // and leave the old out.zip as it was.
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
