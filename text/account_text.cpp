/*
 * Writes accounts as quoted SQL names and reads them back out of single statements. The classifier
 * matches a fixed opening, then small readers share one position, each moving it past what it
 * accepted, so they must run in statement order. A failed read can leave the output partly filled,
 * so it counts only when true is returned.
 */
#include "text/account_text.h"

#include <cstring>
#include <tuple>

#include "text/sql_text.h"

const char kAccountScriptName[] = "%users.sql";

// Users sort before roles, since false orders before true.
bool AccountName::operator<(const AccountName& other) const {
  return std::tie(isRole, user, host) < std::tie(other.isRole, other.user, other.host);
}

bool AccountName::operator==(const AccountName& other) const {
  return isRole == other.isRole && user == other.user && host == other.host;
}

std::string QuoteAccountName(const AccountName& account) {
  return account.isRole ? QuoteIdentifier(account.user)
                        : QuoteIdentifier(account.user) + "@" + QuoteIdentifier(account.host);
}

std::string ListAccountNames(const std::vector<AccountName>& accounts) {
  std::string names;
  for (const AccountName& account : accounts) names += (names.empty() ? "" : ", ") + QuoteAccountName(account);
  return names;
}

namespace {

// Reads a backquoted name at *pos, undoing doubled backquotes; false when
// there is none.
bool ReadQuotedName(const std::string& text, size_t* pos, std::string* name) {
  if (*pos >= text.size() || text[*pos] != '`') return false;
  name->clear();
  for (size_t i = *pos + 1; i < text.size(); ++i) {
    if (text[i] != '`') {
      *name += text[i];
    } else if (i + 1 < text.size() && text[i + 1] == '`') {
      *name += '`';
      // Steps over the second backquote of a pair, which would otherwise be taken for the closing
      // one.
      ++i;
    } else {
      *pos = i + 1;
      return true;
    }
  }
  return false;
}

// Reads `user`@`host` or `role` at *pos.
bool ReadAccount(const std::string& text, size_t* pos, AccountName* account) {
  if (!ReadQuotedName(text, pos, &account->user)) return false;
  // A reused AccountName may still hold a host, and a role with one would compare unequal to the
  // same role without it.
  account->host.clear();
  account->isRole = *pos >= text.size() || text[*pos] != '@';
  if (account->isRole) return true;
  ++*pos;
  return ReadQuotedName(text, pos, &account->host);
}

// On a mismatch *pos stays put, so the caller can try the next form. It must not exceed the text's
// size, or compare throws.
bool TakeWords(const std::string& text, size_t* pos, const char* words) {
  const size_t length = std::strlen(words);
  if (text.compare(*pos, length, words) != 0) return false;
  *pos += length;
  return true;
}

// Where the grantee of a GRANT starts: after the first " TO " outside
// backquotes and single quotes; npos when there is none.
size_t GranteeStart(const std::string& text) {
  char quote = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote) {
      // A backslash escapes only inside single quotes; in a backquoted name it is an ordinary
      // character.
      if (c == '\\' && quote == '\'') {
        ++i;
      } else if (c == quote) {
        // A doubled quote closes here and reopens on the next byte, so no " TO " can match in
        // between.
        quote = 0;
      }
    } else if (c == '`' || c == '\'') {
      quote = c;
    } else if (text.compare(i, 4, " TO ") == 0) {
      return i + 4;
    }
  }
  return std::string::npos;
}

}  // namespace

bool ClassifyAccountStatement(const std::string& text, AccountStatement* statement) {
  size_t pos = 0;
  AccountName& account = statement->account;
  if (TakeWords(text, &pos, "CREATE USER IF NOT EXISTS ")) {
    statement->kind = AccountStatement::Kind::kCreateUser;
    // Only the byte after the name is checked: a space or the end passes, whatever follows the
    // space.
    return ReadAccount(text, &pos, &account) && !account.isRole && (pos == text.size() || text[pos] == ' ');
  }
  if (TakeWords(text, &pos, "CREATE ROLE IF NOT EXISTS ")) {
    statement->kind = AccountStatement::Kind::kCreateRole;
    return ReadAccount(text, &pos, &account) && account.isRole && pos == text.size();
  }
  if (TakeWords(text, &pos, "GRANT ")) {
    statement->kind = AccountStatement::Kind::kGrant;
    pos = GranteeStart(text);
    return pos != std::string::npos && ReadAccount(text, &pos, &account) &&
           (pos == text.size() || text[pos] == ' ');
  }
  if (TakeWords(text, &pos, "SET DEFAULT ROLE ")) {
    statement->kind = AccountStatement::Kind::kSetDefaultRole;
    AccountName role;
    // The role is read only to get past it. A list of roles is refused, because " FOR " must
    // follow the first one directly.
    if (!TakeWords(text, &pos, "NONE") && !(ReadAccount(text, &pos, &role) && role.isRole)) return false;
    return TakeWords(text, &pos, " FOR ") && ReadAccount(text, &pos, &account) && !account.isRole &&
           pos == text.size();
  }
  return false;
}
