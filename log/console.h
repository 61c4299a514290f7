// Console messages: one line on standard error, "HH:MM:SS: text", with the
// exact bytes of the text; the library's own messages take the same form.
#pragma once

#include <string>

// Makes the wx log write the library's messages as UTF-8 lines in the same
// form. Call once after the library is initialised.
void InstallConsoleLog();

// Writes out what other threads had the library log; it holds their messages
// until the main thread asks. Call on the main thread.
void FlushConsoleLog();

// Writes one console message with one write; any thread may call it. The
// text is never read as a format; its control bytes (but leading line feeds
// and tabs) are written as \x and two hex digits.
void ConsoleMessage(const std::string& text);
