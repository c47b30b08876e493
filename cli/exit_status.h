// The exit statuses of korvan-lumora-cli, one per kind of outcome, so a script
// can tell what to do next without reading the text. korvan-lumora-cli(1)
// lists them; keep the two in step.
#pragma once

namespace cli {

enum ExitStatus : int {
    kExitOk = 0,
    kExitUsage = 2,         // arguments, service code or --pin-fd unusable
    kExitSettings = 3,      // settings file unreadable, service not configured
    kExitModule = 4,        // token module cannot be loaded or initialised
    kExitNoToken = 5,       // no token inserted
    kExitSeveralTokens = 6, // more than one token inserted
    kExitTokenRefused = 7,  // the token refused a call, holds no certificate, or refused the PIN
    kExitServiceUnreachable = 8, // look-up, connection or TLS failed, or the connection broke off
    kExitServiceTimeout = 9,     // the service did not answer within timeout_seconds
    kExitServiceRefused = 10,    // the service answered with an error number
    kExitReplyUnreadable = 11,   // the service's reply could not be read
    kExitCancelled = 12,         // interrupted (Ctrl+C) during the step
    kExitNoNewPin = 13,          // no new PIN was given or confirmed; the token stays blocked
    kExitAnotherInstance = 14,   // the window or another korvan-lumora-cli is running
};

// The outcome's name as --json gives it.
const char* ExitStatusName(int status);

} // namespace cli
