// Ctrl+C, a hang-up or a termination request while a step runs: the network
// wait in progress ends at once and the step closes what it opened, instead of
// the process dying with the token bracket open.
#pragma once

namespace cli {

// SIGINT, SIGTERM and SIGHUP set a flag and cancel the network wait. They do
// not restart interrupted reads, so a terminal prompt ends too.
void InstallInterruptHandlers();

// True once one of them arrived.
bool Interrupted();

} // namespace cli
