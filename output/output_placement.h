// The end of a staged output: finish it, place it at its final path or keep
// it aside as ".partial", and say so, in the same words for every kind.
#pragma once

#include <string>

#include "log/run_reporter.h"
#include "output/staged_file.h"

// The words an output's messages use: "file" gives "Not write file ...",
// "File kept as ..." and "ERROR FILE: ...".
struct OutputLabel {
  const char* noun;          // "file", "archive"
  const char* capitalized;   // "File", "Archive"
  const char* tag;           // "FILE", "ARCHIVE"
};

extern const OutputLabel kFileLabel;
extern const OutputLabel kArchiveLabel;

// "Not write <noun> <path>" and "ERROR <TAG>: <path>: <reason>", counted.
void ReportOutputFailure(RunReporter& reporter, const OutputLabel& label, const std::string& path,
                         const std::string& reason);

// Finishes file and places it (see StagedFile::Place). Kept aside: "<Noun>
// kept as <partial>" on the console, and its error-log line when keptIsError.
// False, after ReportOutputFailure, when it could not be finished or moved;
// the temporary file is then removed.
bool CompleteStagedOutput(StagedFile& file, const std::string& path, StagedFile::Rule rule, bool keptIsError,
                          const OutputLabel& label, RunReporter& reporter);
