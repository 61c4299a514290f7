// The option table, the logo, and the reading of the parsed command line into
// RunSettings. Every argument keeps its exact bytes, whatever the locale.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <wx/cmdline.h>

#include "app/run_settings.h"

extern const char* const kLogoText;
extern const char* const kVersionText;  // "1.1", as the logo shows it

class CommandLine {
 public:
  enum class ParseResult { kRun, kHelp, kSyntaxError };

  // Builds the parser from the option table and args (argv without the
  // program name is args[1..]). The password option's value is taken out
  // first: the parser sees it as x's.
  explicit CommandLine(std::vector<std::string> args);
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;
  ~CommandLine();

  // The password option's value (the last one given), moved out; empty
  // without one or once taken.
  std::string TakePassword();

  // Parses with usage display on; the parser prints usage and errors itself.
  ParseResult Parse();

  // What a command line asks for before the guard is taken: the version
  // alone, a restore or verify (which run beside a backup), or anything else
  // (a backup, help, or a syntax error, all under the guard). Parses a copy
  // of args without a word of output.
  enum class Kind { kVersion, kUnguarded, kGuarded };
  static Kind Peek(std::vector<std::string> args);

  // True when the switch or option is on the command line.
  bool Found(const char* name) const;

  // The option's value (also when empty), or nothing when it is absent.
  // Given more than once, the last value.
  std::optional<std::string> Value(const char* name) const;

  // Every value of the option, in the order given; empty when it is absent.
  std::vector<std::string> Values(const char* name) const;

  // Overwrites the arguments this object keeps and drops the parsed values,
  // so that the password is held only where the run needs it. Value and
  // Found answer nothing afterwards.
  void ForgetValues();

 private:
  std::string password_;
  std::vector<std::wstring> wideArgs_;
  std::vector<wchar_t*> wideArgv_;
  mutable wxCmdLineParser parser_;
};

// Fills settings from a parsed command line, each value read and checked
// once, the password taken out of commandLine; values that cannot be used
// are listed in settings->refusals.
void ReadRunSettings(CommandLine& commandLine, RunSettings* settings);

// Overwrites every byte of the password option's value in argv with 'x', so
// the process listing no longer shows it.
void HidePasswordArgument(int argc, char** argv);
