// Refusal of option values that would send the run somewhere else than the
// user meant: a port the client library would wrap, a limit that is not a
// number, a compression level zlib does not have, a thread count out of range.
#pragma once

#include "app/run_settings.h"
#include "log/run_reporter.h"

// True when settings hold no refusal; otherwise false after one console
// message and one error-log line per refused value, in option-table order.
bool CheckRunSettings(const RunSettings& settings, RunReporter& reporter);
