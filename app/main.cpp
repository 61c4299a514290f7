// Entry point: library start-up, the single-instance guard (for a backup), the
// command line, the run (backup, restore or verify) and the exit status that
// tells how it went.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/init.h>
#include <wx/snglinst.h>

#include "app/backup_run.h"
#include "app/command_line.h"
#include "app/password_prompt.h"
#include "app/restore_run.h"
#include "app/run_checks.h"
#include "app/server_connection.h"
#include "app/verify_run.h"
#include "log/console.h"
#include "log/log_file.h"
#include "log/run_reporter.h"
#include "output/staged_file.h"

namespace {

enum ExitStatus {
  kExitSuccess = 0,
  kExitAnotherInstance = 1,
  kExitUsage = 2,
  kExitConnectFailed = 3,
  kExitBackupErrors = 4,
  kExitLibraryFailed = 255,
};

// The single-instance guard, held for the whole run; released by its
// destructor, also when a run must end at once.
std::unique_ptr<wxSingleInstanceChecker> runGuard;

void PrintToStdout(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

// A password asked for on the terminal, before the run connects: false
// after its message when there is none to ask.
bool AskForPassword(RunSettings* settings, RunReporter& reporter) {
  if (!settings->askPassword) return true;
  std::string reason;
  if (AskPassword(&settings->password, &reason)) return true;
  reporter.Fail("Not ask password: " + reason, "Not ask password: " + reason);
  return false;
}

// Everything after the guard (if any) is taken: parse, read, check, run.
int RunCommandLine(int argc, char** argv) {
  CommandLine commandLine(std::vector<std::string>(argv, argv + argc));
  switch (commandLine.Parse()) {
    case CommandLine::ParseResult::kHelp:
      return kExitSuccess;
    case CommandLine::ParseResult::kSyntaxError:
      ConsoleMessage("Syntax command line error detected, aborting.");
      WriteLogLine("Syntax command line error detected, aborting.", kErrorLogName);
      return kExitUsage;
    case CommandLine::ParseResult::kRun:
      break;
  }
  HidePasswordArgument(argc, argv);

  RunSettings settings;
  ReadRunSettings(commandLine, &settings);
  commandLine.ForgetValues();
  RunReporter reporter(settings.logEnabled);
  reporter.ProcessLog("Start back up tool.");

  int status = kExitUsage;
  if (CheckRunSettings(settings, reporter) && AskForPassword(&settings, reporter)) {
    if (settings.mode != RunSettings::Mode::kVerify) NoticeKeyFilePrivacy(settings.tls.key, reporter);
    bool connectFailed = false;
    bool refused = false;
    try {
      if (settings.mode == RunSettings::Mode::kRestore) {
        const RestoreOutcome outcome = RunRestore(&settings, reporter);
        connectFailed = outcome == RestoreOutcome::kConnectFailed;
        refused = outcome == RestoreOutcome::kRefused;
      } else if (settings.mode == RunSettings::Mode::kVerify) {
        RunVerify(&settings, reporter);
      } else {
        // The reader of the stream went away: nothing more can reach it, so
        // the run ends here, as after any other failure, but without waiting
        // for tables in progress.
        const auto endRun = [&reporter] {
          reporter.ProcessLog("Stop back up tool.");
          RemoveStagedFilesNow();
          runGuard.reset();
          std::_Exit(kExitBackupErrors);
        };
        connectFailed = RunBackup(&settings, reporter, endRun) == BackupOutcome::kConnectFailed;
      }
    } catch (const std::bad_alloc&) {
      // The run's outputs have removed their temporary files on the way out.
      reporter.Fail("Not enough memory: the run stopped", "ERROR MEMORY: out of memory");
    }
    status = refused                       ? kExitUsage
             : connectFailed               ? kExitConnectFailed
             : reporter.FailureCount() > 0 ? kExitBackupErrors
                                           : kExitSuccess;
  }
  reporter.ProcessLog("Stop back up tool.");
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  wxApp::CheckBuildOptions(WX_BUILD_OPTIONS_SIGNATURE, "program");

  // Without arguments: the initializer would decode them by locale and warn
  // about any it cannot convert; the command line is read with its bytes below.
  wxInitializer initializer;
  if (!initializer.IsOk()) {
    std::fputs("Failed to initialize specific library, aborting.", stderr);
    WriteLogLine("Failed to initialize specific library, aborting.", kErrorLogName);
    return kExitLibraryFailed;
  }
  InstallConsoleLog();
  RemoveStagedFilesOnSignal();
  // A reader that goes away is a write error with its message, not a silent death.
  std::signal(SIGPIPE, SIG_IGN);

  const CommandLine::Kind kind = CommandLine::Peek(std::vector<std::string>(argv, argv + argc));
  if (kind == CommandLine::Kind::kVersion) {
    PrintToStdout((std::string("quorlin ") + kVersionText + "\n").c_str());
    return kExitSuccess;
  }
  // A restore or verify runs beside a backup; backups, one at a time, keep
  // the guard (its lock lives in $HOME, so backups of several servers run
  // side by side with a HOME each).
  runGuard = std::make_unique<wxSingleInstanceChecker>();
  wxSingleInstanceChecker& checker = *runGuard;
  if (kind == CommandLine::Kind::kGuarded) {
    if (checker.Create(".wxconsole.lock")) {
      if (checker.IsAnotherRunning()) {
        PrintToStdout("Another instance of the program is running, exiting.\n");
        WriteLogLine("Another instance of the program is running, exiting.", kErrorLogName);
        return kExitAnotherInstance;
      }
    } else {
      PrintToStdout("Failed to init InstanceChecker.\n");
      WriteLogLine("Failed to init InstanceChecker.", kErrorLogName);
    }
  }
  const int status = RunCommandLine(argc, argv);
  FlushConsoleLog();
  runGuard.reset();
  return status;
}
