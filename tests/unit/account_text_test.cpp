/*
 * Checks ClassifyAccountStatement, which takes one statement without its ";" and either gives its
 * kind and the account it concerns or refuses it. The first test covers the accepted shapes with
 * names chosen to mislead a plain text search, the second the near misses. Refusal is the default:
 * a text has to fit a known shape from its first word to its last.
 */
#include "text/account_text.h"

#include <gtest/gtest.h>

namespace {

using Kind = AccountStatement::Kind;

TEST(AccountStatementsTest, EachShapeNamesTheAccountItConcerns) {
  struct Case {
    const char* text;
    Kind kind;
    AccountName account;
  };
  // The account is the one that receives something: "GRANT `app_ro` TO `nat`@`%`" names nat, not
  // app_ro. Names come back unquoted, so `a``b` gives a`b, and a role has an empty host and true
  // as its last field. A " TO " inside backticks or a string is part of that text and ends
  // nothing.
  const Case cases[] = {
      {"CREATE USER IF NOT EXISTS `nat`@`%` IDENTIFIED BY PASSWORD '*13'", Kind::kCreateUser, {"nat", "%", false}},
      {"CREATE USER IF NOT EXISTS `nopw`@`localhost`", Kind::kCreateUser, {"nopw", "localhost", false}},
      {"CREATE USER IF NOT EXISTS `a``b`@`10.0.%` REQUIRE SSL WITH MAX_USER_CONNECTIONS 3", Kind::kCreateUser,
       {"a`b", "10.0.%", false}},
      {"CREATE USER IF NOT EXISTS `caf\xc3\xa9 TO x`@`h`", Kind::kCreateUser, {"caf\xc3\xa9 TO x", "h", false}},
      {"CREATE ROLE IF NOT EXISTS `app_ro`", Kind::kCreateRole, {"app_ro", "", true}},
      {"GRANT USAGE ON *.* TO `nat`@`%` IDENTIFIED BY PASSWORD '*13'", Kind::kGrant, {"nat", "%", false}},
      {"GRANT SELECT (`a TO b`), UPDATE (`b`) ON `shop`.`t` TO `ed`@`10.0.%`", Kind::kGrant, {"ed", "10.0.%", false}},
      {"GRANT `app_ro` TO `nat`@`%` WITH ADMIN OPTION", Kind::kGrant, {"nat", "%", false}},
      {"GRANT `app_ro` TO `app_admin`", Kind::kGrant, {"app_admin", "", true}},
      {"GRANT PROXY ON ``@`%` TO `root`@`localhost` WITH GRANT OPTION", Kind::kGrant, {"root", "localhost", false}},
      {"GRANT USAGE ON *.* TO `x`@`%` IDENTIFIED VIA ed25519 USING ' TO `y`@`%`'", Kind::kGrant, {"x", "%", false}},
      {"SET DEFAULT ROLE `app_ro` FOR `nat`@`%`", Kind::kSetDefaultRole, {"nat", "%", false}},
      {"SET DEFAULT ROLE NONE FOR `nat`@`%`", Kind::kSetDefaultRole, {"nat", "%", false}},
  };
  for (const Case& c : cases) {
    AccountStatement statement;
    // An assertion, since after a refusal the kind and account compared below would mean nothing.
    ASSERT_TRUE(ClassifyAccountStatement(c.text, &statement)) << c.text;
    EXPECT_EQ(statement.kind, c.kind) << c.text;
    EXPECT_EQ(statement.account, c.account) << c.text << " names " << statement.account.user;
  }
}

TEST(AccountStatementsTest, EverythingElseIsRefused) {
  // Many differ from an accepted shape in one point: a user without a host, a role with one, a
  // default role set for a role, a second account after the first, or keywords in lower case. In
  // "ON `db`.`t TO x`" the only TO is inside a quoted name, so no account is named.
  const char* const texts[] = {
      "CREATE USER `nat`@`%`",  // without IF NOT EXISTS it would fail on a target that has it
      "CREATE USER IF NOT EXISTS `nat`",
      "CREATE USER IF NOT EXISTS `nat`@`%`; DROP DATABASE shop",  // (a reader never splits so, but)
      "CREATE USER IF NOT EXISTS nat@'%'",
      "CREATE ROLE IF NOT EXISTS `r` WITH ADMIN `root`@`localhost`",
      "CREATE ROLE IF NOT EXISTS `r`@`h`",
      "GRANT SELECT ON *.* TO PUBLIC",
      "GRANT SELECT ON *.* TO",
      "GRANT SELECT ON `db`.`t TO x`",
      "SET DEFAULT ROLE `r` FOR `r2`",
      "SET DEFAULT ROLE `r` FOR `u`@`h` , `v`@`h`",
      "DROP USER `nat`@`%`",
      "SET PASSWORD FOR `nat`@`%` = PASSWORD('x')",
      "REVOKE ALL PRIVILEGES ON *.* FROM `nat`@`%`",
      "INSERT INTO mysql.global_priv VALUES ('%','x','{}')",
      "grant select on *.* to `x`@`%`",
      "",
  };
  for (const char* text : texts) {
    AccountStatement statement;
    EXPECT_FALSE(ClassifyAccountStatement(text, &statement)) << text;
  }
}

}  // namespace
