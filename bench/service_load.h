// Load figures of the reference unlock service (not a comparison).
#pragma once

#include <cstdio>

// Prints the figures of a burst of registrations, alone and beside slow
// clients, to `out`; false when one was lost, the service was missing, or the
// slow clients more than doubled the 99th percentile.
bool run_service_load(FILE* out);
