// Opening the backup that a restore or a verify reads, with the messages
// both give: an unreadable path, an archive cut short, entries skipped.
#pragma once

#include <string>

#include "app/run_settings.h"
#include "log/run_reporter.h"
#include "restore/script_catalog.h"

// Called from the run's one thread, before any worker starts.
// Lists settings.sourcePath into catalog and keeps the scripts that -d, -t
// and --exclude select. False, after its failure is reported, when the path
// cannot be read or -d and -t select nothing; a -d or -t value that finds
// no script beside others that do is a failure, and the others are read.
// A pattern that matches nothing gets a notice. A cut archive is reported
// as a failure and still listed; skipped entries go to the process log.
// The object store's client takes the settings' secrets.
bool OpenBackup(RunSettings* settings, const RunWords& words, RunReporter& reporter, ScriptCatalog* catalog);

// After -d, -t and --exclude chose among a backup's scripts (marks), foundAny
// telling whether any was chosen: a failure for each name that chose none
// (one failure when names were given and nothing at all was chosen), a
// notice for each pattern that excluded nothing. False when names were
// given and nothing was chosen.
bool ReportSelection(const RunSettings& settings, const RunWords& words, RunReporter& reporter,
                     const SelectionMarks& marks, bool foundAny);
