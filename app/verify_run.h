// The verify run: every entry of a backup read and checked without a
// server, one line per table and a summary on standard output.
#pragma once

#include "app/run_settings.h"
#include "log/run_reporter.h"

// Called from the main thread; it starts and joins its own readers.
// Checks the backup at settings.sourcePath: every archive entry's CRC and
// size, every script's shape. Each problem is reported through reporter
// with its entry and line; the reporter's failure count tells the outcome.
// The object store's client takes the settings' secrets.
void RunVerify(RunSettings* settings, RunReporter& reporter);
