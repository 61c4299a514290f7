// The server's accounts as statements, in one script beside the database
// folders: what a restore needs to create each account and role again on
// another server, of any version, without touching the mysql tables.
#pragma once

#include <string>

#include "dump/dump_context.h"
#include "text/account_text.h"

// True for the accounts a server keeps for itself ('mariadb.sys'@'localhost',
// 'mysql.sys'@'localhost' and the like, and the PUBLIC role every server
// has): they are never backed up.
bool IsInternalAccount(const AccountName& account);

// Writes kAccountScriptName (at the archive's top level, in file mode in
// the working directory) through the context's sink: the scripts' first
// line; CREATE USER IF NOT EXISTS for each account as SHOW CREATE USER
// gives it; CREATE ROLE IF NOT EXISTS for each role; every GRANT of each
// account and role as SHOW GRANTS gives it; last, each SET DEFAULT ROLE
// (a default role must have been granted first). Accounts in byte order of
// user and host. An account or role whose definition cannot be read fails
// the run naming it, and the script is incomplete; one that the listing
// names but the server does not load (a host name under skip_name_resolve,
// or one dropped meanwhile) is named in a notice and left out.
void BackupAccounts(DumpContext& context);
