/*
 * The handler only sets a sig_atomic_t flag and asks the service to cancel its wait; Interrupted
 * reads that flag later.
 */
#include "cli/interrupt.h"

#include <csignal>

#include "service/exchange_control.h"

namespace cli {
namespace {

volatile std::sig_atomic_t g_interrupted = 0;

void OnSignal(int)
{
    g_interrupted = 1;
    service_cancel();
}

} // namespace

void InstallInterruptHandlers()
{
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: a blocked read returns EINTR
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal, &action, nullptr);
}

bool Interrupted()
{
    return g_interrupted != 0;
}

} // namespace cli
