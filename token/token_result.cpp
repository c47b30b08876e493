#include "token/token_result.h"

#include <cstdio>

std::string ResultHex(CK_RV rv)
{
    // Room for all 16 digits: a module may return any value.
    char text[24];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(rv));
    return text;
}

std::string CallFailed(const char* call, CK_RV rv)
{
    return std::string(call) + " returned " + ResultHex(rv);
}
