// `korvan-lumora-cli register` and `unlock`: the two steps of the window, run
// through the same flow with the terminal as their front end.
#pragma once

#include <string>

#include "cli/cli_options.h"
#include "cli/run_report.h"
#include "flow/outcome.h"

struct lumora_settings;

namespace cli {

// Runs the step `options` names; fills `report` and returns the exit status.
int RunStep(const CliOptions& options, const lumora_settings& settings,
            const std::string& settingsFile, RunReport& report);

// The exit status for how a step ended.
int ExitStatusFor(const flow::Outcome& outcome, bool interrupted);

} // namespace cli
