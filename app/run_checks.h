// Refusal of option values that would send the run somewhere else than the
// user meant: a port the client library would wrap, a limit that is not a
// number, a compression level zlib does not have.
#pragma once

#include "app/command_line.h"
#include "app/run_settings.h"

// True when every checked value is acceptable; otherwise false after one
// console message and one error-log line per bad value, in option-table order.
bool CheckRunSettings(const RunSettings& settings, const CommandLine& commandLine);
