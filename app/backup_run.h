// The working phase of a run: compose the archive path, connect, open the
// archive, dump the chosen scope, close the connection, complete the archive.
#pragma once

#include "app/command_line.h"
#include "app/run_settings.h"

enum class BackupOutcome { kCompleted, kConnectFailed };

// The compression level: 9 unless the option is wholly a base-10 integer.
int CompressionLevel(const CommandLine& commandLine);

// The compression threads: the jobs option, else one per processor (1 to 256).
int JobCount(const CommandLine& commandLine);

// Runs the backup with the settings read from commandLine; fills archivePath.
// Every failure is reported where it happens; only a failed connection ends
// the backup early.
BackupOutcome RunBackup(RunSettings& settings, const RunChoices& choices, const CommandLine& commandLine);
