/*
 * Turns the server's account list into one SQL script in two phases: the definitions are first
 * read into memory, then the script is opened and written. Each listed account that is not
 * internal ends as read, not loaded or failed, which decides whether it is written, named in a
 * notice or makes the script incomplete. The queries share the context's one connection and ask
 * for buffered results, so the next statement need not wait for rows still on the wire.
 */
#include "dump/account_script.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "text/account_text.h"
#include "text/sql_text.h"

namespace {

// The server's answer when an account it lists is not one it has loaded.
constexpr unsigned kNoSuchAccount = 1133;

// Rows are read by position, so the order of the columns matters. A server whose mysql.user has no
// is_role refuses the query, and the backup ends before a script is opened.
const char kListAccounts[] = "SELECT User, Host, is_role FROM mysql.user";

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// What an account's definition is, read before anything is written.
struct Definition {
  AccountName account;
  std::string create;                 // the CREATE USER or CREATE ROLE statement
  std::vector<std::string> grants;    // its GRANT statements
  std::vector<std::string> defaults;  // its SET DEFAULT ROLE statement, if any
};

void ReportUnreadAccount(DumpContext& context, const std::string& account, const std::string& reason,
                         const std::string& query) {
  context.reporter.Fail("Not read account " + account + ": " + reason, "ERROR ACCOUNT: " + account + ": " + reason,
                        "ERROR EXECUTE QUERY:\t " + query);
}

// The first field of every row of query; false with the result's
// connection error number in *error when it fails.
bool FirstFields(DumpContext& context, const std::string& query, std::vector<std::string>* fields,
                 unsigned* error) {
  fields->clear();
  std::unique_ptr<QueryResult> result = context.connection.Query(query, false);
  if (!result) {
    *error = context.connection.LastErrorNumber();
    return false;
  }
  ResultRow row;
  while (result->Next(&row)) {
    // A NULL first field is skipped, so there can be fewer fields than rows.
    if (row.count >= 1 && row.fields[0]) fields->emplace_back(row.fields[0], row.lengths[0]);
  }
  context.reporter.ProcessLog("EXECUTE QUERY:\t" + query);
  return true;
}

enum class ReadOutcome { kRead, kNotLoaded, kFailed };

// Runs query for the account; kNotLoaded when the server does not know it.
ReadOutcome ReadShown(DumpContext& context, const std::string& account, const std::string& query,
                      std::vector<std::string>* fields) {
  unsigned error = 0;
  if (FirstFields(context, query, fields, &error)) return ReadOutcome::kRead;
  // Not reported here, because BackupAccounts gathers these accounts and names them in one notice.
  if (error == kNoSuchAccount) return ReadOutcome::kNotLoaded;
  ReportUnreadAccount(context, account, context.connection.LastError(), query);
  return ReadOutcome::kFailed;
}

// Needs definition->account set beforehand. The other members are complete only on kRead; another
// outcome can leave some of them filled, and the caller then drops the definition.
ReadOutcome ReadDefinition(DumpContext& context, Definition* definition) {
  const AccountName& account = definition->account;
  const std::string quoted = QuoteAccountName(account);
  std::vector<std::string> fields;
  if (account.isRole) {
    // A role's statement is built from its name alone, so a role the server has not loaded shows
    // up only at SHOW GRANTS below.
    definition->create = "CREATE ROLE IF NOT EXISTS " + quoted;
  } else {
    const std::string query = "SHOW CREATE USER " + quoted;
    const ReadOutcome outcome = ReadShown(context, quoted, query, &fields);
    if (outcome != ReadOutcome::kRead) return outcome;
    AccountStatement statement;
    // "CREATE USER x ..." becomes "CREATE USER IF NOT EXISTS x ...", with the rest of the text
    // kept as the server gave it. With another number of rows or another beginning, create stays
    // empty and goes to the check below like that.
    if (fields.size() == 1 && StartsWith(fields[0], "CREATE USER ")) {
      definition->create = "CREATE USER IF NOT EXISTS " + fields[0].substr(std::strlen("CREATE USER "));
    }
    // Checks the rewritten text, not the server's, so what is written is known to parse and to
    // name the account that was asked for.
    if (!ClassifyAccountStatement(definition->create, &statement) || !(statement.account == account)) {
      ReportUnreadAccount(context, quoted, "the server shows no CREATE USER statement for it", query);
      return ReadOutcome::kFailed;
    }
  }
  const std::string query = "SHOW GRANTS FOR " + quoted;
  const ReadOutcome outcome = ReadShown(context, quoted, query, &fields);
  if (outcome != ReadOutcome::kRead) return outcome;
  for (std::string& field : fields) {
    AccountStatement statement;
    // This comes before the account comparison, so an unknown statement fails the account even
    // when it belongs to a granted role. Ruling out the two CREATE kinds also keeps them from
    // landing in defaults below, which takes whatever is not a grant.
    if (!ClassifyAccountStatement(field, &statement) || statement.kind == AccountStatement::Kind::kCreateUser ||
        statement.kind == AccountStatement::Kind::kCreateRole) {
      ReportUnreadAccount(context, quoted, "SHOW GRANTS gives a statement of a kind the tool does not know", query);
      return ReadOutcome::kFailed;
    }
    // A role's list goes on with the grants of the roles granted to it,
    // which are theirs.
    if (!(statement.account == account)) continue;
    if (statement.kind == AccountStatement::Kind::kGrant) {
      definition->grants.push_back(std::move(field));
    } else {
      definition->defaults.push_back(std::move(field));
    }
  }
  return ReadOutcome::kRead;
}

void WriteStatement(ScriptOutput& output, const std::string& statement) {
  output.WriteText(statement);
  output.WriteText(";");
  output.EndLine();
}

}  // namespace

// Kind and host count as well as the name: a user called PUBLIC, or mysql.sys at a host other than
// localhost, is an ordinary account and is backed up.
bool IsInternalAccount(const AccountName& account) {
  const std::string& user = account.user;
  if (account.isRole) return user == "PUBLIC";
  return account.host == "localhost" && (user == "mariadb.sys" || user == "mysql.sys" || user == "mysql.session" ||
                                         user == "mysql.infoschema");
}

void BackupAccounts(DumpContext& context) {
  RunReporter& reporter = context.reporter;
  reporter.Console("\nBackup accounts");
  std::vector<AccountName> accounts;
  {
    std::unique_ptr<QueryResult> result = context.connection.Query(kListAccounts, false);
    if (!result) {
      const std::string reason = context.connection.LastError();
      reporter.Fail("Not list accounts: " + reason, "ERROR ACCOUNT: " + reason,
                    std::string("ERROR EXECUTE QUERY:\t ") + kListAccounts);
      return;
    }
    ResultRow row;
    while (result->Next(&row)) {
      // An empty user name is not NULL, so an anonymous account is kept.
      if (row.count < 3 || !row.fields[0] || !row.fields[1]) continue;
      AccountName account{std::string(row.fields[0], row.lengths[0]), std::string(row.fields[1], row.lengths[1]),
                          row.fields[2] && std::string(row.fields[2], row.lengths[2]) == "Y"};
      if (!IsInternalAccount(account)) accounts.push_back(std::move(account));
    }
    reporter.ProcessLog(std::string("EXECUTE QUERY:\t") + kListAccounts);
  }
  // The listing has no ORDER BY; sorting here makes the script's order independent of the
  // server's.
  std::sort(accounts.begin(), accounts.end());

  std::vector<Definition> definitions;
  std::vector<AccountName> notLoaded;
  // Only a failed read clears this. Of five accounts with one not loaded and one failed, three are
  // written, the script is closed as incomplete and the console line says 3.
  bool complete = true;
  for (const AccountName& account : accounts) {
    Definition definition;
    definition.account = account;
    switch (ReadDefinition(context, &definition)) {
      case ReadOutcome::kRead: definitions.push_back(std::move(definition)); break;
      case ReadOutcome::kNotLoaded: notLoaded.push_back(account); break;
      case ReadOutcome::kFailed: complete = false; break;
    }
  }
  if (!notLoaded.empty()) {
    const std::string message = "Not backed up (accounts the server does not load): " + ListAccountNames(notLoaded);
    reporter.Console(message);
    reporter.ProcessLog(message);
  }

  ScriptOutput* output = context.sink.OpenScript(kAccountScriptName);
  if (!output) return;
  output->Describe("", "", ScriptKind::kAccounts);
  WriteStatement(*output, kScriptSessionSettings);
  // Every account and role is created before the first grant, since a grant may name a role that
  // sorts after the account receiving it.
  for (const Definition& definition : definitions) WriteStatement(*output, definition.create);
  for (const Definition& definition : definitions) {
    for (const std::string& grant : definition.grants) WriteStatement(*output, grant);
  }
  for (const Definition& definition : definitions) {
    for (const std::string& setting : definition.defaults) WriteStatement(*output, setting);
  }
  context.sink.CloseScript(complete);
  reporter.Console("Backed up " + std::to_string(definitions.size()) + " accounts and roles");
}
