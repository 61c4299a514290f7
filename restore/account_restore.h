// Restoring the accounts script: only the accounts the target lacks are
// created, with their grants and default roles; every account it has, the
// restoring one above all, stays exactly as it is.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/db_connection.h"
#include "log/run_reporter.h"
#include "text/account_text.h"
#include "restore/manifest_check.h"
#include "restore/script_catalog.h"
#include "restore/script_source.h"

// One statement of the accounts script, read and classified.
struct ScriptedAccountStatement {
  AccountStatement statement;
  std::string text;  // as the server is sent it; holds password hashes, so never shown
  uint64_t line = 0;
};

// What the accounts script holds.
struct AccountScript {
  std::vector<ScriptedAccountStatement> statements;
  size_t accounts = 0;  // CREATE USER and CREATE ROLE statements
};

// Reads the whole script from source: the scripts' SET NAMES line, then
// only the statements ClassifyAccountStatement knows, each on lines of its
// own. False at the first problem, "line N: ..." in *problem (a read error
// or a CRC mismatch included); nothing of such a script may be sent.
bool ReadAccountScript(ScriptSource& source, AccountScript* script, std::string* problem);

// The catalog's accounts script read by ReadAccountScript through a digest,
// and, when the backup has manifests, held against the one that names it
// (present, completed, the same bytes), all before any of it is sent.
// False with the problem, the script's name first; with none when the
// manifest that would name it cannot be read (the manifest check's to report).
bool ReadCheckedAccountScript(const ScriptCatalog& catalog, const ManifestCheck& manifests, AccountScript* script,
                              std::string* problem);

// Creates on connection (whose session the run set up) each account and
// role of script that the server lacks and that is not the restoring
// account, then runs the grants and default roles of those only, in script
// order. A role is created by the restoring account, which the server then
// makes its administrator: that grant is taken back at the end. The accounts
// that exist are named in one notice. Each statement that fails is reported
// with its account and line (never its text: it may hold a password hash),
// and that account's later statements are not sent, worded by the run's
// `words`. name: the script's name in messages.
void RestoreAccounts(DbConnection& connection, const std::string& name, const AccountScript& script,
                     const RunWords& words, RunReporter& reporter);
