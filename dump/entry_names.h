// How database and table names from the server become path parts and archive
// entry names: never a separator, never a step out of the database's folder.
#pragma once

#include <string>

// The name with "/", "\", "%" and every control byte but the tab written as
// "%" and two upper-case hex digits (%2F, %5C, %25, %00, %0A, %1B, ...), and
// "." or ".." written as %2E or %2E%2E; every other name unchanged.
std::string EncodeNameForPath(const std::string& name);

// "<db>/<table>.sql" from the encoded names: the file path in file mode
// (relative to the working directory) and the entry name in archive mode.
std::string TableScriptPath(const std::string& database, const std::string& table);
