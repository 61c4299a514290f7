/*
 * Checks how the binary-log position of a dump's snapshot and the server's own facts are read,
 * using a connection with scripted answers. Each position case scripts up to two answers, the
 * log_bin flag and the position row, then checks the resulting state and the sentence describing
 * it. A query without an answer counts as failed, which differs from one that returns no rows.
 */
#include "dump/run_facts.h"

#include <gtest/gtest.h>

#include "fake_connection.h"

namespace {

const char kLogBin[] = "SELECT @@GLOBAL.log_bin";
const char kPositionQuery[] = "SELECT f.VARIABLE_VALUE";

TEST(RunFactsTest, TheSnapshotsPositionOrWhyThereIsNone) {
  using State = BinaryLogPosition::State;
  struct Case {
    const char* what;
    const char* logBin;           // null: the question fails
    std::vector<FakeRow> answer;  // asked only with a binary log
    bool answered;
    State state;
    const char* described;
  };
  const Case cases[] = {
      {"recorded", "1", {{"binlog.000002", "1234", "0-7-77"}}, true, State::kRecorded,
       "binary log at binlog.000002:1234, GTID 0-7-77"},
      {"no GTID logged yet", "1", {{"binlog.000001", "330", ""}}, true, State::kRecorded,
       "binary log at binlog.000001:330, GTID none yet"},
      {"the server wrote no binary log", "0", {}, false, State::kNotWritten, "the server wrote no binary log"},
      {"no GTID position", "1", {{"binlog.000001", "4", std::nullopt}}, true, State::kUnknown,
       "binary-log position unknown: the server gives no GTID position for its snapshot"},
      {"no row", "1", {}, true, State::kUnknown, "binary-log position unknown: the server shows no snapshot position"},
      {"refused", "1", {}, false, State::kUnknown, "binary-log position unknown: no answer for: SELECT f."},
      {"not even log_bin", nullptr, {}, false, State::kUnknown,
       "binary-log position unknown: no answer for: SELECT @@GLOBAL.log_bin"},
  };
  for (const Case& c : cases) {
    FakeConnection connection;
    if (c.logBin) connection.answers[kLogBin] = {{c.logBin}};
    // An empty answer is stored too, so "no row" meets a query that succeeds with nothing, while
    // "refused" meets one that fails.
    if (c.answered) connection.answersByPrefix[kPositionQuery] = c.answer;
    const BinaryLogPosition position = ReadSnapshotPosition(connection);
    EXPECT_EQ(position.state, c.state) << c.what;
    // Only the length of the expected text is compared, so "refused" can stop at "SELECT f." and
    // ignore the rest of the query.
    EXPECT_EQ(DescribeBinaryLog(position).substr(0, std::string(c.described).size()), c.described) << c.what;
  }
}

TEST(RunFactsTest, ServerFacts) {
  FakeConnection connection;
  connection.answers["SELECT @@version, @@hostname, @@port, @@server_id"] = {{"10.11.19-MariaDB", "vm", "3307", "7"}};
  const ServerFacts facts = ReadServerFacts(connection);
  EXPECT_EQ(facts.version, "10.11.19-MariaDB");
  EXPECT_EQ(facts.hostname, "vm");
  EXPECT_EQ(facts.port, 3307u);
  EXPECT_EQ(facts.serverId, 7u);
  // With no answer scripted the query fails and the version stays empty.
  EXPECT_EQ(ReadServerFacts(*std::make_unique<FakeConnection>()).version, "");
}

}  // namespace
