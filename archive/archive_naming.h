// Where the run's archive goes: a pattern from the output directory, the
// name option and the database, with the user, host, database and
// date-time placeholders replaced.
#pragma once

#include <ctime>
#include <optional>
#include <string>

// "<dir>/<name>.zip" with a name option; otherwise "<dir>/%dt%.zip" for all
// databases (database empty) or "<dir>/%dt%_%db%.zip" for the ones named.
std::string ChooseArchivePattern(const std::string& outputDir, const std::optional<std::string>& name,
                                 const std::string& database);

struct PlaceholderValues {
  std::string user;
  std::string host;  // the host setting, or the machine's full host name
  std::string database;
  std::string dateTimeFormat;
  std::time_t startTime;
};

// strftime of format at the local time, for any format (also empty or long).
std::string FormatLocalTime(const std::string& format, std::time_t time);

// Replaces %USER%/%user%, %HOST%/%host%, %DB%/%db%, %DT%/%dt% in this order,
// each in one left-to-right pass that does not rescan what it inserted.
// An empty pattern gives an empty path.
std::string ComposeArchivePath(const std::string& pattern, const PlaceholderValues& values);

// The machine's full host name as the library gives it; empty when unknown.
std::string MachineHostName();
