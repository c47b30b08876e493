// libFuzzer target: parse_service_reply and map_error_code of a reply text.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "fuzz_checks.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz_setup();
    // Every parsed reply is dumped to standard output; libFuzzer reports on
    // standard error.
    if (!std::freopen("/dev/null", "w", stdout))
        return 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    abort_on(check_service_reply(data, size));
    return 0;
}
