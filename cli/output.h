// Where korvan-lumora-cli's results go. The service code's own diagnostic
// lines (the address it connects to, the messages it sends) are written to
// standard output; a script reading our results, or --json, must not get them.
#pragma once

#include <cstdio>

namespace cli {

// Keeps the real standard output for results and points descriptor 1, where
// the diagnostics go, at /dev/null. Call once, before anything else prints.
void SeparateResultsFromDiagnostics();

// The stream results are printed to.
std::FILE* Out();

} // namespace cli
