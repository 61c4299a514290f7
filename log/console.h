// Console messages: one line on standard error, "HH:MM:SS: text", through the
// wx log, written with the exact bytes of the text.
#pragma once

#include <string>

// Makes the wx log write each message's bytes unchanged to standard error.
// Call once after the library is initialised.
void InstallConsoleLog();

// Writes out what other threads logged; the library holds their messages
// until the main thread asks. Call before the log target goes away.
void FlushConsoleLog();

// Writes one console message; the text is never read as a format.
void ConsoleMessage(const std::string& text);
