// Errors of the run: each is written to the error log and counted, and the
// count decides whether a completed backup ends with success.
#pragma once

#include <string>

// Appends text to the error log and counts one error of the run, also when
// the line itself cannot be written.
void LogRunError(const std::string& text);

// Number of errors counted by LogRunError since the process started.
int RunErrorCount();
