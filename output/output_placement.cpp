/*
 * Ends a staged output and words its messages: CompleteStagedOutput finishes the file, then places
 * it, and sends a failure of either step through ReportOutputFailure.
 */
#include "output/output_placement.h"

const OutputLabel kFileLabel = {"file", "File", "FILE"};
const OutputLabel kArchiveLabel = {"archive", "Archive", "ARCHIVE"};

void ReportOutputFailure(RunReporter& reporter, const OutputLabel& label, const std::string& path,
                         const std::string& reason) {
  reporter.Fail(std::string("Not write ") + label.noun + " " + path,
                std::string("ERROR ") + label.tag + ": " + path + ": " + reason);
}

bool CompleteStagedOutput(StagedFile& file, const std::string& path, StagedFile::Rule rule, bool keptIsError,
                          const OutputLabel& label, RunReporter& reporter) {
  std::string reason;
  StagedFile::Placement placement;
  // Place runs only after Finish succeeded, so a file that could not be finished does not take its
  // final name. Past this test placement has come from a successful Place.
  if (!file.Finish(&reason) || !file.Place(rule, &placement, &reason)) {
    ReportOutputFailure(reporter, label, path, reason);
    file.Discard();
    return false;
  }
  if (placement == StagedFile::Placement::kPartial) {
    reporter.Notice(std::string(label.capitalized) + " kept as " + file.PartialPath(),
                    keptIsError ? std::string("ERROR ") + label.tag + ": kept as " + file.PartialPath() : "");
  }
  return true;
}
