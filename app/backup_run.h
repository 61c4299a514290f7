// The working phase of a backup: compose the archive path, connect, open the
// sink, dump the chosen scope, close the connection, complete the archive.
#pragma once

#include <functional>

#include "app/run_settings.h"
#include "log/run_reporter.h"

enum class BackupOutcome { kCompleted, kConnectFailed };

// Runs the backup that settings describe, overwriting settings->password
// once connected. Every failure is reported through reporter where it
// happens; only a failed connection ends the backup early, and a write to
// standard output that fails, which calls endRun (it must not return).
BackupOutcome RunBackup(RunSettings* settings, RunReporter& reporter, const std::function<void()>& endRun);
