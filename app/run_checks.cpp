/*
 * Reports the refusals gathered earlier; an empty list lets the run start.
 */
#include "app/run_checks.h"

bool CheckRunSettings(const RunSettings& settings, RunReporter& reporter) {
  for (const std::string& refusal : settings.refusals) reporter.Fail(refusal, refusal);
  return settings.refusals.empty();
}
