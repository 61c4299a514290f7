/*
 * Counts what the loader reports and turns the counts into text. The observer methods add to
 * figures_ under mutex_; Figures copies them out with the time since Start, and the Format
 * functions work on what they are passed alone. On a terminal a second thread redraws the line
 * until Finish or the destructor sets stopping_ and joins it; otherwise TableFinished writes a
 * line for each table. Start must come before Finish, since it sets the clock.
 */
#include "restore/restore_progress.h"

#include <cstdio>

namespace {

// Rounds to the nearest second before splitting, so 59.6 gives "1:00" and not "0:60"; hours appear
// from 3600 on, as 3725 gives "1:02:05".
std::string Duration(double seconds) {
  const long long total = static_cast<long long>(seconds + 0.5);
  char text[32];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60);
  }
  return text;
}

std::string Fixed(double value, int decimals) {
  char text[48];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

}  // namespace

std::string FormatProgressLine(const ProgressFigures& figures) {
  const double mib = 1024.0 * 1024.0;
  const double rate = figures.seconds > 0 ? figures.rows / figures.seconds : 0;
  if (!figures.totalsKnown) {
    return "tables " + std::to_string(figures.tablesDone) + ", " + Fixed(figures.bytesDone / mib, 1) + " MiB, " +
           Fixed(rate, 0) + " rows/s, " + Duration(figures.seconds) + " elapsed";
  }
  std::string left = "?";
  // The time left assumes the same pace: 1.5 of 12 MiB in 7 s gives 7 * 10.5 / 1.5 = 49 s. The
  // test keeps out a division by zero, and an unsigned difference that would wrap when more bytes
  // are read than were announced.
  if (figures.bytesDone > 0 && figures.bytes >= figures.bytesDone) {
    left = Duration(figures.seconds * static_cast<double>(figures.bytes - figures.bytesDone) / figures.bytesDone);
  }
  return "tables " + std::to_string(figures.tablesDone) + "/" + std::to_string(figures.tables) + ", " +
         Fixed(figures.bytesDone / mib, 1) + "/" + Fixed(figures.bytes / mib, 1) + " MiB, " + Fixed(rate, 0) +
         " rows/s, " + Duration(figures.seconds) + " elapsed, " + left + " left";
}

std::string FormatTableLine(const TableOutcome& outcome) {
  return outcome.script->name + ": " + std::to_string(outcome.rows) + " rows, " + Fixed(outcome.seconds, 2) + " s" +
         (outcome.failed ? ", failed" : "");
}

std::string FormatSummaryLine(size_t restored, const ProgressFigures& figures) {
  return "Restored " + std::to_string(restored) + " of " + std::to_string(figures.tables) + " tables, " +
         std::to_string(figures.rows) + " rows, " + std::to_string(figures.bytesDone) + " bytes, " +
         Fixed(figures.seconds, 2) + " s";
}

RestoreProgress::RestoreProgress(RunReporter& reporter, const RunWords& words, bool terminal, size_t tables,
                                 uint64_t bytes)
    : reporter_(reporter), words_(words), terminal_(terminal) {
  figures_.tables = tables;
  figures_.bytes = bytes;
}

RestoreProgress::~RestoreProgress() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  stop_.notify_all();
  // A std::thread still joinable when destroyed ends the program, so a run that never reached
  // Finish is joined here; after Finish there is nothing left to join.
  if (redraw_.joinable()) redraw_.join();
}

void RestoreProgress::Start() {
  start_ = std::chrono::steady_clock::now();
  if (!terminal_) return;
  redraw_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_.wait_for(lock, std::chrono::milliseconds(250), [this] { return stopping_; })) {
      // Redraw takes mutex_ itself through Figures, and the mutex is not recursive, so it must be
      // released first.
      lock.unlock();
      Redraw();
      lock.lock();
    }
  });
}

ProgressFigures RestoreProgress::Figures() {
  std::lock_guard<std::mutex> lock(mutex_);
  ProgressFigures figures = figures_;
  figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  return figures;
}

void RestoreProgress::Redraw() {
  const std::string line = FormatProgressLine(Figures());
  // Blanks over what is left of a longer line before.
  const size_t pad = drawnLength_ > line.size() ? drawnLength_ - line.size() : 0;
  // No lock guards this length: the redraw thread alone uses it until it is joined, and Finish
  // reads it afterwards.
  drawnLength_ = line.size();
  reporter_.Progress("\r" + line + std::string(pad, ' '));
}

void RestoreProgress::Finish(size_t restored) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  stop_.notify_all();
  if (redraw_.joinable()) redraw_.join();
  const std::string clear = terminal_ && drawnLength_ ? "\r" + std::string(drawnLength_, ' ') + "\r" : "";
  reporter_.Progress(clear + FormatSummaryLine(restored, Figures()) + "\n");
}

void RestoreProgress::AddScripts(size_t tables, uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  figures_.totalsKnown = false;
  figures_.tables += tables;
  figures_.bytes += bytes;
}

void RestoreProgress::BytesRead(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  figures_.bytesDone += bytes;
}

void RestoreProgress::RowsLoaded(uint64_t rows) {
  std::lock_guard<std::mutex> lock(mutex_);
  figures_.rows += rows;
}

void RestoreProgress::TableFinished(const TableOutcome& outcome) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++figures_.tablesDone;
  }
  // On a terminal a line here would break into the one being redrawn.
  if (!terminal_) reporter_.Progress(FormatTableLine(outcome) + "\n");
}

void RestoreProgress::Failed(const std::string& text) { FailWith(words_, text, reporter_); }
