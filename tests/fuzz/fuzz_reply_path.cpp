// libFuzzer target: the unlock exchange's reply path, from the reply's TLS
// records to the unlock command in the unlock step's 100 bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "fuzz_checks.h"
#include "reply_path.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz_setup();
    if (!std::freopen("/dev/null", "w", stdout))
        return 1;
    abort_on(start_scripted_peer() == 0 ? "" : "cannot listen on 127.0.0.1");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    abort_on(check_reply_path(data, size));
    return 0;
}
