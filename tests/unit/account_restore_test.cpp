/*
 * Checks the two halves of an accounts restore: ReadAccountScript turns script bytes into an
 * AccountScript or a problem with its line number, and RestoreAccounts sends what is needed from
 * it over a connection. A FakeConnection stands in for the server: the tests set its answers for
 * the existing accounts and the current user beforehand, then compare the statements it kept.
 * Failures are counted on the RunReporter passed in.
 */
#include "restore/account_restore.h"

#include <gtest/gtest.h>

#include "fake_connection.h"
#include "script_source.h"
#include "text/sql_text.h"

namespace {

const RunWords kWords{"Not restore ", "ERROR RESTORE: "};

const std::string kHead = std::string(kScriptSessionSettings) + ";\n";

TEST(AccountRestoreTest, OnlyTheScriptsOwnStatementsAreRead) {
  struct Case {
    std::string bytes;
    const char* problem;  // empty: read
  };
  // A script of the head alone reads well, as do lines ending in CR LF. Each refused case breaks
  // one rule: a missing head, two statements on one line, a foreign statement, and an end without
  // ";".
  const Case cases[] = {
      {kHead + "CREATE USER IF NOT EXISTS `a`@`%`;\r\nGRANT USAGE ON *.* TO `a`@`%`;\r\n", ""},
      {kHead, ""},
      {"CREATE USER IF NOT EXISTS `a`@`%`;\n", "line 1: the accounts script does not start with its SET NAMES line"},
      {kHead + "CREATE USER IF NOT EXISTS `a`@`%`; DROP USER `b`@`%`;\n",
       "line 2: a statement starts on the line of the one before it"},
      {kHead + "DROP USER `b`@`%`;\n", "line 2: not a statement of the accounts script: DROP"},
      {kHead + "GRANT USAGE ON *.* TO `a`@`%` IDENTIFIED BY PASSWORD '*1'", "line 2: the script ends inside a statement"},
  };
  for (const Case& c : cases) {
    StringScriptSource source(c.bytes, 7);
    AccountScript script;
    std::string problem;
    // !*c.problem is true for an empty text, so reading has to succeed exactly when no problem is
    // expected, and the next check wants problem left empty then.
    EXPECT_EQ(ReadAccountScript(source, &script, &problem), !*c.problem) << c.bytes;
    EXPECT_EQ(problem, c.problem) << c.bytes;
  }
}

// The server already has old, me and kept, so just new and reader are created, and a later
// statement is sent only if the account it concerns is one of those two. "GRANT `reader` TO `old`"
// is dropped although reader is new, because old is the one it concerns.
TEST(AccountRestoreTest, OnlyMissingAccountsAreCreatedAndTheRestorerKeepsNoRoleOfThem) {
  const std::string script = kHead +
                             "CREATE USER IF NOT EXISTS `new`@`%` IDENTIFIED BY PASSWORD '*1';\n"
                             "CREATE USER IF NOT EXISTS `old`@`%`;\n"
                             "CREATE USER IF NOT EXISTS `me`@`localhost`;\n"
                             "CREATE ROLE IF NOT EXISTS `reader`;\n"
                             "CREATE ROLE IF NOT EXISTS `kept`;\n"
                             "GRANT `reader` TO `new`@`%`;\n"
                             "GRANT `reader` TO `old`@`%`;\n"
                             "GRANT `reader` TO `me`@`localhost` WITH ADMIN OPTION;\n"
                             "GRANT SELECT ON `db`.* TO `reader`;\n"
                             "GRANT SELECT ON `db`.* TO `kept`;\n"
                             "SET DEFAULT ROLE `reader` FOR `new`@`%`;\n"
                             "SET DEFAULT ROLE `reader` FOR `old`@`%`;\n";
  StringScriptSource source(script);
  AccountScript accounts;
  std::string problem;
  ASSERT_TRUE(ReadAccountScript(source, &accounts, &problem)) << problem;
  // Counts the five CREATE lines, whether or not the server has those accounts.
  EXPECT_EQ(accounts.accounts, 5u);

  FakeConnection connection;
  // A role's row has an empty host and "Y", which is how kept is told from a user.
  connection.answers["SELECT User, Host, is_role FROM mysql.user"] = {
      {"old", "%", "N"}, {"me", "localhost", "N"}, {"kept", "", "Y"}};
  // The server gives the current user unquoted, as me@localhost, while the script writes
  // `me`@`localhost`.
  connection.answers["SELECT CURRENT_USER()"] = {{"me@localhost"}};
  RunReporter reporter(false);
  RestoreAccounts(connection, "%users.sql", accounts, kWords, reporter);
  std::vector<std::string> sent;
  // Leaves out the lookups, so the comparison below covers the changing statements alone, in the
  // order sent.
  for (const std::string& statement : connection.statements) {
    if (statement.rfind("SELECT", 0) != 0) sent.push_back(statement);
  }
  // The REVOKE comes last: MariaDB makes whoever creates a role its admin, so without it the
  // restorer would keep reader. No REVOKE is sent for kept, which was there before.
  const std::vector<std::string> expected = {
      "CREATE USER IF NOT EXISTS `new`@`%` IDENTIFIED BY PASSWORD '*1'",
      "CREATE ROLE IF NOT EXISTS `reader`",
      "GRANT `reader` TO `new`@`%`",
      "GRANT SELECT ON `db`.* TO `reader`",
      "SET DEFAULT ROLE `reader` FOR `new`@`%`",
      "REVOKE `reader` FROM CURRENT_USER",
  };
  EXPECT_EQ(sent, expected);
  EXPECT_EQ(reporter.FailureCount(), 0);
}

// The CREATE of a fails, so its GRANT must not be sent, while b is created and granted as usual.
TEST(AccountRestoreTest, AFailedStatementStopsThatAccountOnly) {
  const std::string script = kHead +
                             "CREATE USER IF NOT EXISTS `a`@`%` IDENTIFIED VIA ed25519 USING 'x';\n"
                             "CREATE USER IF NOT EXISTS `b`@`%`;\n"
                             "GRANT USAGE ON *.* TO `a`@`%`;\n"
                             "GRANT USAGE ON *.* TO `b`@`%`;\n";
  StringScriptSource source(script);
  AccountScript accounts;
  std::string problem;
  ASSERT_TRUE(ReadAccountScript(source, &accounts, &problem)) << problem;
  FakeConnection connection;
  connection.answers["SELECT User, Host, is_role FROM mysql.user"] = {};
  connection.answers["SELECT CURRENT_USER()"] = {{"root@localhost"}};
  // Given without the ";" of the script, since statements are sent without it; with it the text
  // would match nothing and no failure would occur.
  connection.failingStatements = {"CREATE USER IF NOT EXISTS `a`@`%` IDENTIFIED VIA ed25519 USING 'x'"};
  RunReporter reporter(false);
  RestoreAccounts(connection, "%users.sql", accounts, kWords, reporter);
  // One failure and not two: the skipped GRANT of a is not counted again.
  EXPECT_EQ(reporter.FailureCount(), 1);
  EXPECT_EQ(connection.statements.back(), "GRANT USAGE ON *.* TO `b`@`%`");
  EXPECT_EQ(std::count(connection.statements.begin(), connection.statements.end(), "GRANT USAGE ON *.* TO `a`@`%`"), 0);
}

}  // namespace
