// How a run reaches its server, the same for a backup and a restore: the
// connection settings taken from the options, and the report of a failure.
#pragma once

#include <string>

#include "app/run_settings.h"
#include "db/mariadb_connection.h"
#include "log/run_reporter.h"

// The connection the options name, with the one -d database as the default
// database (a restore clears it: the database a script names may not exist).
ConnectSettings ConnectSettingsOf(const RunSettings& settings);

// A connection that could not be made: the "ERROR CONNECT: ..." line (the
// password written nowhere), then "Not connect SQL server!" and the
// library's reason on the console; counted as a failure.
void ReportConnectFailure(RunReporter& reporter, const ConnectSettings& connect, const std::string& reason);

// A notice ("Not private: the key file PATH can be read by others") when the
// client key file is a symbolic link or group or others may read it; the
// run goes on. Nothing for an empty path or one that does not exist.
void NoticeKeyFilePrivacy(const std::string& keyPath, RunReporter& reporter);
