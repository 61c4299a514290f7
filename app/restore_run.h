// The working phase of a restore: list the backup's scripts, connect the
// server's connections, load the scripts over them with progress.
#pragma once

#include "app/run_settings.h"
#include "log/run_reporter.h"

enum class RestoreOutcome { kCompleted, kRefused, kConnectFailed };

// Called from the main thread, which it blocks until every worker is done.
// Restores the backup at settings.sourcePath onto the server settings name.
// kRefused when --into names one database for a backup of several (nothing
// restored); kConnectFailed when a connection could not be made; otherwise
// kCompleted, every failure reported through reporter where it happened.
// The settings' password and the object store's secrets are overwritten
// once the run's connection factory and store client hold their copies.
RestoreOutcome RunRestore(RunSettings* settings, RunReporter& reporter);
