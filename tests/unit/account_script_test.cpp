/*
 * Runs BackupAccounts against canned SHOW answers and compares the script it writes, byte for byte
 * where order matters. The fixture sets up a small server with users, roles and awkward names; a
 * test then replaces single answers or turns them into errors before the run. What comes out is
 * read from the sink's scripts, the reporter's failure count, the console lines and the error log.
 */
#include "dump/account_script.h"

#include <gtest/gtest.h>

#include "dump_fixture.h"
#include "text/sql_text.h"

namespace {

class AccountScriptTest : public DumpTest {
 protected:
  void SetUp() override {
    DumpTest::SetUp();
    // The rows are unsorted on purpose, while the script lists users and then roles by name.
    // mariadb.sys and PUBLIC must not reach the script at all.
    connection.answers["SELECT User, Host, is_role FROM mysql.user"] = {
        {"mariadb.sys", "localhost", "N"}, {"b", "%", "N"}, {"reader", "", "Y"}, {"PUBLIC", "", "Y"},
        {"a`", "10.0.%", "N"},            {"lead", "", "Y"}};
    // The name is a` and a backtick is doubled inside backticks, so it is written `a```.
    connection.answers["SHOW CREATE USER `a```@`10.0.%`"] = {{"CREATE USER `a```@`10.0.%` IDENTIFIED BY PASSWORD '*1'"}};
    // The role grant and the default role come from the same list, yet end up in different
    // sections of the script.
    connection.answers["SHOW GRANTS FOR `a```@`10.0.%`"] = {
        {"GRANT `reader` TO `a```@`10.0.%` WITH ADMIN OPTION"},
        {"GRANT USAGE ON *.* TO `a```@`10.0.%` IDENTIFIED BY PASSWORD '*1'"},
        {"SET DEFAULT ROLE `reader` FOR `a```@`10.0.%`"}};
    connection.answers["SHOW CREATE USER `b`@`%`"] = {{"CREATE USER `b`@`%`"}};
    // The column name holds " TO ", so a plain search for the first TO would take the wrong
    // account from this grant.
    connection.answers["SHOW GRANTS FOR `b`@`%`"] = {{"GRANT SELECT (`x TO y`) ON `db`.`t` TO `b`@`%`"}};
    // A role's list goes on with what the roles granted to it have.
    connection.answers["SHOW GRANTS FOR `lead`"] = {
        {"GRANT `reader` TO `lead`"}, {"GRANT USAGE ON *.* TO `lead`"}, {"GRANT SELECT ON `db`.* TO `reader`"}};
    // The same row also stands in the list of lead; the script must hold it just once, under
    // reader.
    connection.answers["SHOW GRANTS FOR `reader`"] = {{"GRANT SELECT ON `db`.* TO `reader`"}};
  }

  // The script opened last, or an empty string when there is none, so a test that runs twice sees
  // its second run.
  std::string Script() const {
    return sink.scripts.empty() ? std::string() : sink.scripts.back().bytes;
  }
};

// The order lets the script run from top to bottom: a grant needs its user and role to exist, and
// a default role has to be granted first. IF NOT EXISTS is added to the server's own CREATE USER
// text.
TEST_F(AccountScriptTest, UsersThenRolesThenGrantsThenDefaultRoles) {
  Captured([&] { BackupAccounts(context); });
  ASSERT_EQ(sink.scripts.size(), 1u);
  EXPECT_EQ(sink.scripts[0].path, "%users.sql");
  EXPECT_TRUE(sink.scripts[0].complete);
  EXPECT_EQ(Script(), std::string(kScriptSessionSettings) +
                          ";\n"
                          "CREATE USER IF NOT EXISTS `a```@`10.0.%` IDENTIFIED BY PASSWORD '*1';\n"
                          "CREATE USER IF NOT EXISTS `b`@`%`;\n"
                          "CREATE ROLE IF NOT EXISTS `lead`;\n"
                          "CREATE ROLE IF NOT EXISTS `reader`;\n"
                          "GRANT `reader` TO `a```@`10.0.%` WITH ADMIN OPTION;\n"
                          "GRANT USAGE ON *.* TO `a```@`10.0.%` IDENTIFIED BY PASSWORD '*1';\n"
                          "GRANT SELECT (`x TO y`) ON `db`.`t` TO `b`@`%`;\n"
                          "GRANT `reader` TO `lead`;\n"
                          "GRANT USAGE ON *.* TO `lead`;\n"
                          "GRANT SELECT ON `db`.* TO `reader`;\n"
                          "SET DEFAULT ROLE `reader` FOR `a```@`10.0.%`;\n");
  EXPECT_EQ(reporter.FailureCount(), 0);
}

TEST_F(AccountScriptTest, AnAccountTheServerDoesNotLoadIsNamedAndOneItMayNotReadFailsTheScript) {
  // The canned answer is taken out and an error put in its place, so the query fails instead of
  // giving rows.
  connection.answers.erase("SHOW CREATE USER `b`@`%`");
  connection.queryErrors["SHOW CREATE USER `b`@`%`"] = {1133, "Can't find any matching row in the user table"};
  Captured([&] { BackupAccounts(context); });
  EXPECT_EQ(reporter.FailureCount(), 0);
  EXPECT_NE(std::find(console.begin(), console.end(), "Not backed up (accounts the server does not load): `b`@`%`"),
            console.end());
  // The account is left out whole, grants included, and this counts as no failure.
  EXPECT_EQ(Script().find("`b`@`%`"), std::string::npos);

  // Cleared so that the size check below counts the second run's script alone. The error set for b
  // stays in force.
  sink.scripts.clear();
  connection.answers.erase("SHOW GRANTS FOR `reader`");
  // Unlike 1133, a refused read may hide an account that is in use, so it counts as a failure and
  // the script is closed as not complete.
  connection.queryErrors["SHOW GRANTS FOR `reader`"] = {1044, "Access denied for user 'x'@'%' to database 'mysql'"};
  Captured([&] { BackupAccounts(context); });
  EXPECT_EQ(reporter.FailureCount(), 1);
  EXPECT_NE(std::find(console.begin(), console.end(),
                      "Not read account `reader`: Access denied for user 'x'@'%' to database 'mysql'"),
            console.end());
  EXPECT_EQ(LogTexts("error.log").back(), "ERROR ACCOUNT: `reader`: Access denied for user 'x'@'%' to database 'mysql'");
  ASSERT_EQ(sink.scripts.size(), 1u);
  EXPECT_FALSE(sink.scripts[0].complete);
}

// A row that is no known kind of grant must not be passed on or dropped in silence: the account
// fails, and not even its CREATE USER line may be in the script.
TEST_F(AccountScriptTest, AGrantOfAnUnknownShapeFailsTheAccount) {
  connection.answers["SHOW GRANTS FOR `b`@`%`"] = {{"REVOKE ALL ON *.* FROM `b`@`%`"}};
  Captured([&] { BackupAccounts(context); });
  EXPECT_EQ(reporter.FailureCount(), 1);
  EXPECT_FALSE(sink.scripts.back().complete);
  EXPECT_EQ(Script().find("`b`@`%`"), std::string::npos);
}

}  // namespace
