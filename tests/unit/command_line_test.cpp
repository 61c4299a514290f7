/*
 * Checks the way from program arguments to the settings of a run. Most tests use ParseArgs(),
 * which parses the arguments and lets ReadRunSettings() fill a RunSettings; they then compare its
 * fields or the refusals it gathered for bad values. CheckRunSettings() works on the finished
 * settings and decides whether the run is accepted. The password gets its own tests:
 * HidePasswordArgument() overwrites it in argv, and TakePassword() hands it over a single time.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <cstring>

#include "app/run_checks.h"

namespace {

// The settings mean something only when result is kRun; otherwise they keep their initial values.
struct Parsed {
  CommandLine::ParseResult result;
  RunSettings settings;
};

// Puts the program name in front, since the parser expects a full argument list; args is taken by
// value so that this does not touch the caller's list.
Parsed ParseArgs(std::vector<std::string> args) {
  args.insert(args.begin(), "quorlin");
  CommandLine commandLine(args);
  Parsed parsed{commandLine.Parse(), {}};
  if (parsed.result == CommandLine::ParseResult::kRun) ReadRunSettings(commandLine, &parsed.settings);
  return parsed;
}

TEST(CommandLineTest, NoArgumentsGiveTheDefaults) {
  const Parsed parsed = ParseArgs({});
  ASSERT_EQ(parsed.result, CommandLine::ParseResult::kRun);
  const RunSettings& s = parsed.settings;
  EXPECT_EQ(s.server, "localhost");
  EXPECT_EQ(s.portText, "3306");
  EXPECT_EQ(parsed.settings.port, 3306u);
  EXPECT_EQ(s.user, "root");
  EXPECT_EQ(s.password, "");
  EXPECT_TRUE(s.selection.databases.empty());  // every database, whatever the description says
  EXPECT_EQ(s.host, "");
  // Without -o the output goes to the working directory, so the expected path is read at run time.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(s.outputDir, cwd);
  EXPECT_EQ(s.dateTimeFormat, "%Y%m%d%H%M%S");
  EXPECT_EQ(s.limit, "");
  EXPECT_TRUE(s.selection.tables.empty());
  EXPECT_TRUE(s.selection.excludes.empty());
  EXPECT_TRUE(s.archiveMode);
  EXPECT_FALSE(s.logEnabled);
  EXPECT_FALSE(parsed.settings.useBaseName);
  EXPECT_FALSE(s.clientQuoting);
  // No name is different from an empty one: -n with an empty value gives a name that is "", as a
  // later test checks.
  EXPECT_FALSE(s.archiveName);
  EXPECT_EQ(s.compressionLevel, 9);
  // Only a lower bound, so a default that differs between machines still passes.
  EXPECT_GE(s.jobs, 1);
  EXPECT_EQ(s.attachmentPath, "");
  EXPECT_TRUE(s.refusals.empty());
}

// Covers the spellings of an option: value attached, separate, or after "=" or ":", where the
// separator is not part of the value. A repeated option takes its last value, and an empty -o
// stays empty instead of becoming the working directory. The byte literals are split because the
// "d" of "db" would otherwise be read as a further hex digit.
TEST(CommandLineTest, ReadsEachSetting) {
  struct Case {
    std::vector<std::string> args;
    // A pointer to member lets one table check different fields of the settings.
    std::string RunSettings::*field;
    std::string expected;
  };
  const Case cases[] = {
      {{"-sX"}, &RunSettings::server, "X"},
      {{"-s", "X"}, &RunSettings::server, "X"},
      {{"-s=X"}, &RunSettings::server, "X"},
      {{"-s:X"}, &RunSettings::server, "X"},
      {{"--server=X"}, &RunSettings::server, "X"},
      {{"--server", "X"}, &RunSettings::server, "X"},
      {{"-s", "a", "-s", "b"}, &RunSettings::server, "b"},
      {{"-p", "3307x"}, &RunSettings::portText, "3307x"},
      {{"-u", "bench"}, &RunSettings::user, "bench"},
      {{"-w", "pw"}, &RunSettings::password, "pw"},
      {{"-h", "X"}, &RunSettings::host, "X"},
      {{"-o", ""}, &RunSettings::outputDir, ""},
      {{"-o", "/backups"}, &RunSettings::outputDir, "/backups"},
      {{"-f", "%Y-%m-%d"}, &RunSettings::dateTimeFormat, "%Y-%m-%d"},
      {{"-m", "10"}, &RunSettings::limit, "10"},
      // Bytes that are not UTF-8 must reach the settings unchanged.
      {{"-s", "\xff\xfe" "db\xe9"}, &RunSettings::server, "\xff\xfe" "db\xe9"},
  };
  for (const Case& c : cases) {
    const Parsed parsed = ParseArgs(c.args);
    ASSERT_EQ(parsed.result, CommandLine::ParseResult::kRun) << c.args[0];
    EXPECT_EQ(parsed.settings.*c.field, c.expected) << c.args[0];
  }
}

TEST(CommandLineTest, DatabasesTablesAndExclusionsKeepEveryValueOnceInTheOrderGiven) {
  using Names = std::vector<std::string>;
  // A repeated value is dropped and the first one keeps its place: shop, hr, shop gives shop, hr.
  // Names are compared as bytes, so "\xe9" and "\xc3\xa9" are two databases.
  struct Case {
    std::vector<std::string> args;
    Names databases, tables, excludes;
  };
  const Case cases[] = {
      {{"-d", "shop"}, {"shop"}, {}, {}},
      {{"-d", "shop", "--database=hr", "-dshop"}, {"shop", "hr"}, {}, {}},
      {{"-d", ""}, {}, {}, {}},  // an empty value is every database, as specified
      {{"-t", "orders", "-t", "x", "--table", "orders"}, {}, {"orders", "x"}, {}},
      // Bytes that are not UTF-8 must reach the settings unchanged.
      {{"--table=caf\xc3\xa9", "-t", "\xff\xfe"}, {}, {"caf\xc3\xa9", "\xff\xfe"}, {}},
      {{"-d", "\xe9", "-d", "\xc3\xa9"}, {"\xe9", "\xc3\xa9"}, {}, {}},
      {{"--exclude=a.*", "--exclude", "b\\.c", "--exclude=a.*", "--exclude=\xff"},
       {},
       {},
       {"a.*", "b\\.c", "\xff"}},
  };
  for (const Case& c : cases) {
    const Parsed parsed = ParseArgs(c.args);
    ASSERT_EQ(parsed.result, CommandLine::ParseResult::kRun) << c.args[0];
    const Selection& selection = parsed.settings.selection;
    EXPECT_EQ(selection.databases, c.databases) << c.args[0];
    EXPECT_EQ(selection.tables, c.tables) << c.args[0];
    Names excludes;
    // Patterns are compared by the text they were given as.
    for (const NamePattern& pattern : selection.excludes) excludes.push_back(pattern.text);
    EXPECT_EQ(excludes, c.excludes) << c.args[0];
    EXPECT_TRUE(parsed.settings.refusals.empty()) << c.args[0];
  }
}

// An empty pattern and one ending in a lone backslash are refused, each with its own message,
// while the valid one beside them is still kept.
TEST(CommandLineTest, AnExclusionThatIsNoPatternIsRefused) {
  const Parsed parsed = ParseArgs({"--exclude=", "--exclude=a\\", "--exclude=ok"});
  EXPECT_EQ(parsed.settings.refusals,
            (std::vector<std::string>{"Invalid exclude value: ", "Invalid exclude value: a\\"}));
  ASSERT_EQ(parsed.settings.selection.excludes.size(), 1u);
}

// The whole text has to be a number: "3307x" gives 3306, not 3307. portText keeps what was typed
// in either case.
TEST(CommandLineTest, PortNumberFallsBackWhenNotANumber) {
  const std::pair<const char*, uint32_t> cases[] = {{"3307", 3307}, {"3307x", 3306}, {"abc", 3306}, {"", 3306}};
  for (const auto& [text, port] : cases) {
    const Parsed parsed = ParseArgs({"-p", text});
    EXPECT_EQ(parsed.settings.port, port) << text;
    EXPECT_EQ(parsed.settings.portText, text);
  }
}

// -z turns archiveMode off, which is on by default; the other switches turn their setting on.
TEST(CommandLineTest, Switches) {
  const Parsed parsed = ParseArgs({"-b", "-z", "-l", "-q", "-x"});
  EXPECT_TRUE(parsed.settings.useBaseName);
  EXPECT_FALSE(parsed.settings.archiveMode);
  EXPECT_TRUE(parsed.settings.logEnabled);
  EXPECT_TRUE(parsed.settings.clientQuoting);
  EXPECT_TRUE(parsed.settings.fullSchema);
  EXPECT_TRUE(ParseArgs({"--usebasename"}).settings.useBaseName);
  EXPECT_TRUE(ParseArgs({"--full-schema"}).settings.fullSchema);
  EXPECT_TRUE(ParseArgs({"--client-quoting"}).settings.clientQuoting);
}

TEST(CommandLineTest, HelpAndSyntaxErrors) {
  // Started before the first parse, because the usage text goes to stderr and is searched below.
  testing::internal::CaptureStderr();
  EXPECT_EQ(ParseArgs({"-?"}).result, CommandLine::ParseResult::kHelp);
  EXPECT_EQ(ParseArgs({"--help"}).result, CommandLine::ParseResult::kHelp);
  EXPECT_EQ(ParseArgs({"-y"}).result, CommandLine::ParseResult::kSyntaxError);
  // -n needs a value; an empty one would do, but a missing one is a syntax error.
  EXPECT_EQ(ParseArgs({"-n"}).result, CommandLine::ParseResult::kSyntaxError);
  EXPECT_EQ(ParseArgs({"stray"}).result, CommandLine::ParseResult::kSyntaxError);
  // "/" starts paths here, never an option.
  EXPECT_EQ(ParseArgs({"/z"}).result, CommandLine::ParseResult::kSyntaxError);
  const std::string usage = testing::internal::GetCapturedStderr();
  EXPECT_NE(usage.find("\ncaption  : Quorlin\nversion  : 1.1 (23.05.2005)\n"), std::string::npos);
  EXPECT_NE(usage.find("name arhiv ( %dt%, %user%, %host%, %db% lower or upper case)"), std::string::npos);
}

// Each byte of the value becomes an "x", so the length stays the same: "pw" turns into "xx". In
// "-lzwsecret" the letters l and z are switches without a value, so w still starts the password
// option. An argument taken as another option's value is left alone, even when it reads "-w".
TEST(HidePasswordTest, BlanksEveryFormOfThePasswordValue) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{"-w", "secret"}, {"-w", "xxxxxx"}},
      {{"-wsecret"}, {"-wxxxxxx"}},
      {{"-w=secret"}, {"-w=xxxxxx"}},
      {{"-w:secret"}, {"-w:xxxxxx"}},
      {{"--password=secret"}, {"--password=xxxxxx"}},
      {{"--password", "secret"}, {"--password", "xxxxxx"}},
      {{"-lzwsecret"}, {"-lzwxxxxxx"}},
      {{"-lw", "secret"}, {"-lw", "xxxxxx"}},
      // Another option's value that merely looks like the password option.
      {{"-s", "-wnot", "-w", "pw"}, {"-s", "-wnot", "-w", "xx"}},
      {{"--server", "-w", "-u", "me"}, {"--server", "-w", "-u", "me"}},
      {{"-w="}, {"-w="}},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<char>> storage;
    std::vector<char*> argv;
    std::vector<std::string> all = c.args;
    all.insert(all.begin(), "quorlin");
    // Each argument gets its own writable buffer, with the closing NUL, since
    // HidePasswordArgument() changes the bytes in place.
    for (const std::string& arg : all) storage.emplace_back(arg.c_str(), arg.c_str() + arg.size() + 1);
    for (auto& arg : storage) argv.push_back(arg.data());
    HidePasswordArgument(static_cast<int>(argv.size()), argv.data());
    // argv[0] is the program name, so the expected values start at argv[1].
    for (size_t i = 0; i < c.expected.size(); ++i) EXPECT_STREQ(argv[i + 1], c.expected[i].c_str()) << c.args[0];
  }
}

// Tries both sides of each limit: ports 1 to 65535, jobs 1 to 256, and a row limit up to
// 18446744073709551615, the largest unsigned 64-bit number. Text that is no number is handled
// differently by option: port and compression level fall back to their default and pass, while
// limit and jobs refuse it.
TEST(RunChecksTest, RefusesValuesOutsideTheirRange) {
  struct Case {
    std::vector<std::string> args;
    bool accepted;
  };
  const Case cases[] = {
      {{}, true},
      {{"-p", "1"}, true},
      {{"-p", "65535"}, true},
      {{"-p", "abc"}, true},  // not a number: the default port
      {{"-p", "0"}, false},
      {{"-p", "65536"}, false},
      {{"-p", "-3306"}, false},
      {{"-p", "99999999999999999999999"}, false},
      {{"-m", ""}, true},
      {{"-m", "0"}, true},
      {{"-m", "18446744073709551615"}, true},
      {{"-m", "18446744073709551616"}, false},
      {{"-m", "123456789012345678901"}, false},
      {{"-m", "abc"}, false},
      {{"-m", "-1"}, false},
      {{"-m", "1; DROP TABLE t"}, false},
      {{"-m", " 10"}, false},
      {{"-c", "0"}, true},
      {{"-c", "9"}, true},
      {{"-c", "x"}, true},
      {{"-c", "5a"}, true},
      {{"-c", "15"}, false},
      {{"-c", "-3"}, false},
      {{"-j", "1"}, true},
      {{"-j", "256"}, true},
      {{"-j", "0"}, false},
      {{"-j", "257"}, false},
      {{"-j", "x"}, false},
      {{"-j", ""}, false},
      {{"-j", "-1"}, false},
      {{"-j", "4x"}, false},
      {{"-j", "+4"}, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "quorlin");
    CommandLine commandLine(args);
    ASSERT_EQ(commandLine.Parse(), CommandLine::ParseResult::kRun);
    RunSettings settings;
    ReadRunSettings(commandLine, &settings);
    RunReporter reporter(false);
    // Keeps the messages about refused values out of the test output.
    testing::internal::CaptureStderr();
    // The first case has no arguments, so the label must not index into it.
    EXPECT_EQ(CheckRunSettings(settings, reporter), c.accepted) << (c.args.empty() ? "" : c.args[1]);
    testing::internal::GetCapturedStderr();
  }
  // This test has no scratch directory, so an error.log in the working directory is removed here.
  std::remove("error.log");
}

TEST(CommandLineTest, NumbersAreReadOnceWithTheirFallbacks) {
  struct Case {
    std::vector<std::string> args;
    int compressionLevel;
    // -1 leaves the job count unchecked, as its default is not a fixed number.
    int jobs;
  };
  // A level of 15 reads as 9 here although the run is refused for it; the refusal is recorded
  // apart from the value.
  const Case cases[] = {
      {{"-c", "0"}, 0, -1}, {{"-c", "x"}, 9, -1}, {{"-c", "5a"}, 9, -1}, {{"-c", "15"}, 9, -1},
      {{"-j", "1"}, 9, 1},  {{"-j", "256"}, 9, 256},
  };
  for (const Case& c : cases) {
    const Parsed parsed = ParseArgs(c.args);
    EXPECT_EQ(parsed.settings.compressionLevel, c.compressionLevel) << c.args[1];
    if (c.jobs > 0) {
      EXPECT_EQ(parsed.settings.jobs, c.jobs) << c.args[1];
    }
  }
  EXPECT_EQ(*ParseArgs({"-n", ""}).settings.archiveName, "");
  EXPECT_EQ(ParseArgs({"-a", "notes.txt"}).settings.attachmentPath, "notes.txt");
}

// Uses the same option forms as the hiding test, but looks at what the parser holds. In "-w -l"
// the second argument is the password, not the logging switch.
TEST(CommandLineTest, ThePasswordIsTakenOutBeforeTheParserSeesIt) {
  struct Case {
    std::vector<std::string> args;
    std::string password;
  };
  const Case cases[] = {
      {{"-w", "s3cret"}, "s3cret"},
      {{"-ws3cret"}, "s3cret"},
      {{"-w=s3cret"}, "s3cret"},
      {{"--password=s3cret"}, "s3cret"},
      {{"--password", "s3cret"}, "s3cret"},
      {{"-lzws3cret"}, "s3cret"},
      {{"-w", "first", "-w", "s3cret"}, "s3cret"},  // the last one given, as the parser takes it
      {{"-s", "-wnot", "-w", "-l"}, "-l"},
      {{"-w="}, ""},
      {{"-s", "x"}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "quorlin");
    CommandLine commandLine(args);
    ASSERT_EQ(commandLine.Parse(), CommandLine::ParseResult::kRun) << c.args[0];
    // The parser may hold no password value, an empty one or only the "x" filler; any other byte
    // would mean that it saw the real one.
    const auto seen = commandLine.Value("password");
    if (seen) {
      EXPECT_EQ(seen->find_first_not_of('x'), std::string::npos) << *seen;
    }
    EXPECT_EQ(commandLine.TakePassword(), c.password) << c.args[0];
    // Taking the password empties it, so a caller has to keep the first result.
    EXPECT_EQ(commandLine.TakePassword(), "");
  }
}

// The arguments come as jobs, level, limit, port, but the refusals are listed as port, limit,
// level, jobs. One bad value does not stop the others from being reported.
TEST(RunChecksTest, EveryRefusalInOptionTableOrder) {
  const Parsed parsed = ParseArgs({"-j", "0", "-c", "10", "-m", "x", "-p", "0"});
  const std::vector<std::string> expected = {"Invalid port value: 0", "Invalid limit value: x",
                                             "Invalid compression level: 10", "Invalid jobs value: 0"};
  EXPECT_EQ(parsed.settings.refusals, expected);
}

}  // namespace
