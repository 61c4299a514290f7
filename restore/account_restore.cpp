/*
 * Reads a backup's accounts script whole, checks it, and then creates on the server the accounts
 * it lacks. ReadCheckedAccountScript consults the manifest, has ReadAccountScript sort the text
 * into statements, and compares the digest of the bytes read; no statement is run on a server
 * while reading. RestoreAccounts takes the resulting AccountScript and works in two passes: the
 * first settles which accounts are missing, the second runs the statements of those alone, in
 * script order.
 */
#include "restore/account_restore.h"

#include <memory>
#include <set>

#include "restore/script_reader.h"

namespace {

// ExistingAccounts reads these columns by position, so their order matters. A server without
// is_role fails the query, and no account is then restored.
const char kListAccounts[] = "SELECT User, Host, is_role FROM mysql.user";
const char kCurrentUser[] = "SELECT CURRENT_USER()";
constexpr size_t kLongestAccountStatement = 1 << 20;

std::string Line(uint64_t line) { return "line " + std::to_string(line) + ": "; }

// The accounts the server has; false when it cannot say.
bool ExistingAccounts(DbConnection& connection, std::set<AccountName>* accounts) {
  std::unique_ptr<QueryResult> result = connection.Query(kListAccounts, false);
  if (!result) return false;
  ResultRow row;
  while (result->Next(&row)) {
    if (row.count < 3 || !row.fields[0] || !row.fields[1]) continue;
    const bool isRole = row.fields[2] && std::string(row.fields[2], row.lengths[2]) == "Y";
    // A role is entered with an empty host, whatever its row says, and only "Y" makes a role; a
    // null is_role counts as a user.
    accounts->insert({std::string(row.fields[0], row.lengths[0]),
                      isRole ? std::string() : std::string(row.fields[1], row.lengths[1]), isRole});
  }
  return true;
}

// The account the connection logged in as (CURRENT_USER(), "user@host");
// false when it cannot say.
bool RestoringAccount(DbConnection& connection, AccountName* account) {
  std::unique_ptr<QueryResult> result = connection.Query(kCurrentUser, false);
  ResultRow row;
  if (!result || !result->Next(&row) || row.count < 1 || !row.fields[0]) return false;
  // For "a@b@localhost" the split at the last "@" gives user "a@b" and host "localhost".
  const std::string text(row.fields[0], row.lengths[0]);
  // A host holds no "@"; a user name may.
  const size_t at = text.rfind('@');
  if (at == std::string::npos) return false;
  *account = {text.substr(0, at), text.substr(at + 1), false};
  return true;
}

}  // namespace

// Appends to script as it goes, so after false it may hold the statements before the bad one and
// must not be used. An empty source passes with no statements, since the end is checked before the
// SET NAMES rule.
bool ReadAccountScript(ScriptSource& source, AccountScript* script, std::string* problem) {
  // An account's statements are short; a longer one is no statement of a backup.
  ScriptReader reader(source, kLongestAccountStatement);
  Statement statement;
  uint64_t lastLine = 0;
  for (bool first = true;; first = false) {
    bool atEnd = false;
    if (!reader.Next(&statement, &atEnd, problem)) {
      *problem = Line(reader.line()) + *problem;
      return false;
    }
    if (atEnd) break;
    const std::string at = Line(statement.line);
    if (!statement.terminated) {
      *problem = at + "the script ends inside a statement";
      return false;
    }
    if (statement.line == lastLine) {
      *problem = at + "a statement starts on the line of the one before it";
      return false;
    }
    lastLine = statement.endLine;
    if (first) {
      if (statement.kind == Statement::Kind::kSetNames) continue;
      *problem = at + "the accounts script does not start with its SET NAMES line";
      return false;
    }
    ScriptedAccountStatement scripted;
    if (!ClassifyAccountStatement(statement.text, &scripted.statement)) {
      // Only the first word: the statement may hold a password hash.
      *problem = at + "not a statement of the accounts script: " + statement.text.substr(0, statement.text.find(' '));
      return false;
    }
    const AccountStatement::Kind kind = scripted.statement.kind;
    // Counts accounts, not statements: other kinds are kept in the list but leave the total alone.
    if (kind == AccountStatement::Kind::kCreateUser || kind == AccountStatement::Kind::kCreateRole) ++script->accounts;
    scripted.text = statement.text;
    scripted.line = statement.line;
    script->statements.push_back(std::move(scripted));
  }
  return true;
}

// The catalog must have an accounts script, as accounts() is dereferenced unchecked. Callers go by
// the return value, not the text: when the finding is an unread manifest, the answer is false with
// an empty problem.
bool ReadCheckedAccountScript(const ScriptCatalog& catalog, const ManifestCheck& manifests, AccountScript* script,
                              std::string* problem) {
  const ScriptEntry& entry = *catalog.accounts();
  const ManifestScript* record = nullptr;
  for (const ManifestFinding& finding : manifests.Before(entry, &record)) {
    if (finding.problem) {
      *problem = finding.manifestUnread ? "" : finding.text;
      return false;
    }
  }
  std::unique_ptr<ScriptSource> source = catalog.OpenScript(entry, problem);
  if (!source) {
    *problem = entry.name + " " + *problem;
    return false;
  }
  // Hashes the bytes while they are parsed, so the digest is of the very bytes the statements came
  // from, without a second read.
  DigestingSource digesting(*source);
  if (!ReadAccountScript(digesting, script, problem)) {
    *problem = entry.name + " " + *problem;
    return false;
  }
  // Without a record nothing is compared and the answer rests on problem alone, so it must be
  // empty when passed in.
  if (record) *problem = ManifestCheck::CompareBytes(*record, digesting.digest());
  return problem->empty();
}

void RestoreAccounts(DbConnection& connection, const std::string& name, const AccountScript& script,
                     const RunWords& words, RunReporter& reporter) {
  const auto fail = [&](const std::string& text) { FailWith(words, name + " " + text, reporter); };
  std::set<AccountName> existing;
  AccountName restorer;
  // Both answers are needed before anything runs: without them an account already there could not
  // be told from a missing one.
  if (!ExistingAccounts(connection, &existing) || !RestoringAccount(connection, &restorer)) {
    fail("(accounts): the server does not say which accounts it has: " + connection.LastError());
    return;
  }
  std::set<AccountName> missing;
  std::vector<AccountName> kept;
  for (const ScriptedAccountStatement& scripted : script.statements) {
    const AccountStatement& statement = scripted.statement;
    if (statement.kind != AccountStatement::Kind::kCreateUser && statement.kind != AccountStatement::Kind::kCreateRole) {
      continue;
    }
    // The restoring account is checked by itself too, so none of its statements run even if the
    // list from mysql.user lacks it.
    if (existing.count(statement.account) || statement.account == restorer) {
      kept.push_back(statement.account);
    } else {
      missing.insert(statement.account);
    }
  }
  std::set<AccountName> failed;
  std::vector<std::string> createdRoles;
  size_t created = 0;
  for (const ScriptedAccountStatement& scripted : script.statements) {
    const AccountName& account = scripted.statement.account;
    // An account that was there before is not in missing, so its later statements are skipped
    // along with its CREATE. After one failed statement the rest for that account are skipped,
    // while other accounts go on.
    if (!missing.count(account) || failed.count(account)) continue;
    const std::string quoted = QuoteAccountName(account);
    if (!connection.Execute(scripted.text)) {
      fail(Line(scripted.line) + "account " + quoted + ": " + connection.LastError());
      failed.insert(account);
      continue;
    }
    const AccountStatement::Kind kind = scripted.statement.kind;
    if (kind == AccountStatement::Kind::kCreateUser || kind == AccountStatement::Kind::kCreateRole) ++created;
    // Noted as soon as the role exists, so the revoke below also covers a role whose later
    // statements fail.
    if (kind == AccountStatement::Kind::kCreateRole) createdRoles.push_back(quoted);
    // Logs the line and the account but not the statement, which may hold a password hash.
    reporter.ProcessLog("Restore " + name + " " + Line(scripted.line) + "account " + quoted);
  }
  // The server made the restoring account administrator of each role it
  // created, which the grants of the roles needed; it goes again now.
  for (const std::string& role : createdRoles) {
    // Runs after the whole script, as later grants may still need the role; a failed revoke is
    // reported and the next role is still tried.
    if (!connection.Execute("REVOKE " + role + " FROM CURRENT_USER")) {
      fail("(accounts): the restoring account keeps the role " + role + ": " + connection.LastError());
    }
  }
  if (!kept.empty()) {
    const std::string message = "Not restored (accounts that exist): " + ListAccountNames(kept);
    reporter.Console(message);
    reporter.ProcessLog(message);
  }
  // With five accounts in the script, two already on the server and one whose CREATE fails, this
  // reads "Restored 2 of 5".
  reporter.Console("Restored " + std::to_string(created) + " of " + std::to_string(script.accounts) +
                   " accounts and roles");
}
