/*
 * Maps each exit status to the lowercase name that --json reports; any number outside the
 * enumeration gives "failed".
 */
#include "cli/exit_status.h"

namespace cli {

const char* ExitStatusName(int status)
{
    switch (status) {
    case kExitOk:
        return "ok";
    case kExitUsage:
        return "usage";
    case kExitSettings:
        return "settings";
    case kExitModule:
        return "module";
    case kExitNoToken:
        return "no-token";
    case kExitSeveralTokens:
        return "several-tokens";
    case kExitTokenRefused:
        return "token-refused";
    case kExitServiceUnreachable:
        return "service-unreachable";
    case kExitServiceTimeout:
        return "service-timeout";
    case kExitServiceRefused:
        return "service-refused";
    case kExitReplyUnreadable:
        return "reply-unreadable";
    case kExitCancelled:
        return "cancelled";
    case kExitNoNewPin:
        return "no-new-pin";
    case kExitAnotherInstance:
        return "another-instance";
    }
    return "failed";
}

} // namespace cli
