// One run of korvan-lumora-cli once its arguments are read.
#pragma once

#include "cli/cli_options.h"

namespace cli {

// Loads the settings, runs the command, prints its outcome (as text, or as
// JSON with --json) and returns the exit status.
int Run(const CliOptions& options);

// With --json, the object for a run whose arguments could not be used.
void PrintUsageError(const CliOptions& options);

} // namespace cli
