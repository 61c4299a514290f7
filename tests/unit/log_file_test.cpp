/*
 * Checks the form of a log line and the way it reaches its file. LogTimeStamp is tested on fixed
 * times, while WriteLogLine stamps with the current time, so its lines are checked by shape
 * through StartsWithStamp. The rest covers what must hold around a write: earlier bytes stay,
 * control characters are escaped, and a log that cannot be opened gives false and a console
 * message.
 */
#include "log/log_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "scratch_dir.h"

namespace {

// True when line starts with "Www Mmm DD HH:MM:SS YYYY: " (English names).
bool StartsWithStamp(const std::string& line) {
  // Each name takes four characters with its space, so a real name is found at a multiple of 4:
  // "Thu " at 16. A match across two names, such as "un M" at 1, is refused, and so is npos, which
  // leaves 3.
  static const std::string kDays = "Sun Mon Tue Wed Thu Fri Sat ";
  static const std::string kMonths = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec ";
  // 24 characters of stamp and 2 of separator; the size test comes first because the indexing
  // below relies on it.
  if (line.size() < 26 || line.compare(24, 2, ": ") != 0) return false;
  if (kDays.find(line.substr(0, 4)) % 4 != 0 || kMonths.find(line.substr(4, 4)) % 4 != 0) return false;
  // A 9 stands for any digit and every other character for itself. The check starts at 8, behind
  // the two names.
  const std::string shape = "Www Mmm 99 99:99:99 9999";
  for (size_t i = 8; i < shape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == '9' ? !digit : line[i] != shape[i]) return false;
  }
  return true;
}

TEST(LogTimeStampTest, FixedEnglishFormWithZeroPaddedDay) {
  struct Case {
    int year, month, day, weekday, hour, minute, second;
    const char* expected;
  };
  // Months count from 0 and weekdays from Sunday, as in std::tm: month 5 is Jun and weekday 4 is
  // Thu.
  const Case cases[] = {
      {2005, 5, 2, 4, 9, 5, 1, "Thu Jun 02 09:05:01 2005"},
      {2026, 11, 31, 4, 23, 59, 59, "Thu Dec 31 23:59:59 2026"},
      {2026, 0, 4, 0, 0, 0, 0, "Sun Jan 04 00:00:00 2026"},
  };
  for (const Case& c : cases) {
    std::tm t{};
    t.tm_year = c.year - 1900;
    t.tm_mon = c.month;
    t.tm_mday = c.day;
    t.tm_wday = c.weekday;
    t.tm_hour = c.hour;
    t.tm_min = c.minute;
    t.tm_sec = c.second;
    EXPECT_EQ(LogTimeStamp(t), c.expected);
    EXPECT_EQ(LogTimeStamp(t).size(), 24u);
  }
}

class WriteLogLineTest : public ScratchDirTest {};

TEST_F(WriteLogLineTest, AppendsOneStampedLineAndKeepsEarlierBytes) {
  struct Case {
    const char* name;
    std::string before;  // "<missing>": no file yet
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"new file", "<missing>", "Start back up tool.", "Start back up tool."},
      {"empty text", "<missing>", "", ""},
      {"crlf lines", "one\r\ntwo\r\n", "three", "three"},
      {"no last line end", "one\nno end", "next", "next"},
      {"lone cr", "one\rtwo", "x", "x"},
      // Text from outside can never start a line of its own.
      {"text with line feed", "", "a\nThu Jun 02 09:05:01 2005: fake", "a\\x0aThu Jun 02 09:05:01 2005: fake"},
      {"tab and escape", "", "EXECUTE QUERY:\t\x1b[2J", "EXECUTE QUERY:\t\\x1b[2J"},
      {"non-utf8 bytes", "", "ERROR QUERY: SELECT '\xff\xfe\xe9'", "ERROR QUERY: SELECT '\xff\xfe\xe9'"},
  };
  for (const Case& c : cases) {
    const std::string name = "log.txt";
    std::remove(name.c_str());
    if (c.before != "<missing>") WriteFileBytes(name, c.before);
    ASSERT_TRUE(WriteLogLine(c.text, name)) << c.name;
    const std::string after = ReadFileBytes(name);
    const std::string before = c.before == "<missing>" ? "" : c.before;
    ASSERT_EQ(after.compare(0, before.size(), before), 0) << c.name;
    // A file without a last line end gets none added: after "no end" the stamp follows on the same
    // line.
    const std::string added = after.substr(before.size());
    EXPECT_TRUE(StartsWithStamp(added)) << c.name << ": " << added;
    EXPECT_EQ(added.substr(24), ": " + c.written + "\n") << c.name;
  }
}

TEST_F(WriteLogLineTest, FailuresAreReportedOnTheConsole) {
  // A folder under the log's name makes opening it for writing fail, whatever the user's rights.
  ASSERT_EQ(mkdir("error.log", 0755), 0);
  WriteFileBytes("target.txt", "untouched");
  ASSERT_EQ(symlink("target.txt", "linked.log"), 0);
  ASSERT_EQ(symlink("nowhere.txt", "dangling.log"), 0);
  struct Case {
    const char* name;
    const char* message;
  };
  const Case cases[] = {
      {"error.log", "Not create file error.log"},
      // A link is never followed, wherever it points.
      {"linked.log", "Not open log file linked.log"},
      {"dangling.log", "Not open log file dangling.log"},
      {"missing-dir/x.log", "Not create file missing-dir/x.log"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(WriteLogLine("text", c.name));
    const std::string console = testing::internal::GetCapturedStderr();
    EXPECT_NE(console.find(std::string(": ") + c.message + "\n"), std::string::npos) << console;
  }
  EXPECT_EQ(ReadFileBytes("target.txt"), "untouched");
  // Opening the dangling link with creation allowed would have made this file.
  EXPECT_EQ(ReadFileBytes("nowhere.txt"), "<missing>");
}

TEST_F(WriteLogLineTest, TheTwoLogsAreIndependent) {
  ASSERT_EQ(mkdir(kProcessLogName, 0755), 0);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(WriteLogLine("process", kProcessLogName));
  // Ends the capture; the message itself is covered by the test above.
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(WriteLogLine("error", kErrorLogName));
  EXPECT_EQ(ReadFileBytes(kErrorLogName).substr(24), ": error\n");
}

}  // namespace
