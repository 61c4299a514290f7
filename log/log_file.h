// The two log files in the working directory: every error goes to the error
// log, and with the log switch the process log records what the run did.
#pragma once

#include <ctime>
#include <string>

constexpr const char* kErrorLogName = "error.log";
constexpr const char* kProcessLogName = "quorlin.log";

// The 24-character stamp "Thu Jun 02 09:05:01 2005" of a local time: English
// names and a zero-padded day whatever the locale.
std::string LogTimeStamp(const std::tm& localTime);

// Appends "<stamp>: <text>\n" to fileName with one write, the text's control
// bytes (but tabs) written as \x and two hex digits. Returns false, after a
// console message naming the file, when it cannot be created, opened (a
// symbolic link is never followed) or written; the lines already in the file
// are never touched.
bool WriteLogLine(const std::string& text, const std::string& fileName);
