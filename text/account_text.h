// Accounts as the accounts script names them: the script's own name, an
// account quoted as a statement writes it, and the statements of the script,
// each read for the one account it creates or changes.
#pragma once

#include <string>
#include <vector>

// The accounts script: at a backup's top level, beside the database
// folders. No database folder can take it (its name has no "/").
extern const char kAccountScriptName[];

// An account, or a role (which has no host).
struct AccountName {
  std::string user;
  std::string host;
  bool isRole = false;

  bool operator<(const AccountName& other) const;
  bool operator==(const AccountName& other) const;
};

// `user`@`host`, or `role` for a role, each backquote doubled.
std::string QuoteAccountName(const AccountName& account);

// The accounts quoted, ", " between them: how one message names several.
std::string ListAccountNames(const std::vector<AccountName>& accounts);

struct AccountStatement {
  enum class Kind {
    kCreateUser,      // CREATE USER IF NOT EXISTS `u`@`h` ... (as SHOW CREATE USER gives the rest)
    kCreateRole,      // CREATE ROLE IF NOT EXISTS `r`
    kGrant,           // GRANT ... TO `u`@`h` or `r` ... (as SHOW GRANTS gives it)
    kSetDefaultRole,  // SET DEFAULT ROLE `r` (or NONE) FOR `u`@`h`
  };
  Kind kind = Kind::kCreateUser;
  AccountName account;  // the account created, granted to, or given its default role
};

// Reads text (one statement, no delimiter) as one of the shapes above,
// keywords as the server spells them. False when it is none of them: no
// other statement belongs in the accounts script.
bool ClassifyAccountStatement(const std::string& text, AccountStatement* statement);
