/*
 * Parses whole command lines into RunSettings, and checks separately that the password is covered
 * in the argument vector while its neighbours stay as they were.
 */
#include <gtest/gtest.h>

#include "app/command_line.h"

namespace {

RunSettings Read(std::vector<std::string> args) {
  args.insert(args.begin(), "quorlin");
  CommandLine commandLine(args);
  EXPECT_EQ(commandLine.Parse(), CommandLine::ParseResult::kRun);
  RunSettings settings;
  ReadRunSettings(commandLine, &settings);
  return settings;
}

TEST(RestoreSettingsTest, ModePathIntoAndConnections) {
  struct Case {
    std::vector<std::string> args;
    RunSettings::Mode mode;
    std::string path;
    std::string into;
    int connections;
  } cases[] = {
      {{}, RunSettings::Mode::kBackup, "", "", 1},
      {{"-k", "3"}, RunSettings::Mode::kBackup, "", "", 3},
      {{"-r", "b.zip"}, RunSettings::Mode::kRestore, "b.zip", "", 4},
      {{"--restore=dir", "-k64", "--into", "c\xff`d"}, RunSettings::Mode::kRestore, "dir", "c\xff`d", 64},
      {{"-v", "b.zip"}, RunSettings::Mode::kVerify, "b.zip", "", 1},
  };
  // Without -k a restore gets 4 connections, a backup or a verification 1. The name after --into
  // keeps its backtick and its byte 0xFF.
  for (const Case& c : cases) {
    const RunSettings s = Read(c.args);
    EXPECT_EQ(s.mode, c.mode) << c.args.size();
    EXPECT_EQ(s.sourcePath, c.path);
    EXPECT_EQ(s.intoDatabase, c.into);
    EXPECT_EQ(s.connections, c.connections);
    // The text after << is evaluated only when the check fails, so refusals[0] is not read from an
    // empty vector.
    EXPECT_TRUE(s.refusals.empty()) << s.refusals[0];
  }
}

TEST(RestoreSettingsTest, ThePasswordIsHiddenBesideTheNewOptions) {
  // These are arrays and not pointers to literals because the password is overwritten in place,
  // one x for each character after -w.
  char program[] = "quorlin", restore[] = "-rb.zip", connections[] = "-k", count[] = "2", password[] = "-wsecret";
  char* argv[] = {program, restore, connections, count, password, nullptr};
  HidePasswordArgument(5, argv);
  EXPECT_STREQ(restore, "-rb.zip");
  EXPECT_STREQ(count, "2");
  EXPECT_STREQ(password, "-wxxxxxx");
}

}  // namespace
