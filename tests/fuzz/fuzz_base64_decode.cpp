// libFuzzer target: base64_decode with the text as given.
#include <cstddef>
#include <cstdint>

#include "fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    abort_on(check_base64_decode(data, size));
    return 0;
}
