// `korvan-lumora-cli status`: the module, the tokens, their certificates and
// how their user PINs stand. Reads only; changes nothing on any token.
#pragma once

#include <string>

#include "cli/run_report.h"

struct lumora_settings;

namespace cli {

// Fills `report` (status, sentence, next step) and returns the exit status.
int RunStatus(const lumora_settings& settings, const std::string& settingsFile, RunReport& report);

} // namespace cli
