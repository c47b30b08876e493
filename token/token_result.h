// A token call's result as reasons, reports and sentences quote it.
#pragma once

#include <string>

#include "token/cryptoki.h"

// "0x" and eight upper-case hex digits, or all of them when the value is wider.
std::string ResultHex(CK_RV rv);

// "<call> returned 0x...".
std::string CallFailed(const char* call, CK_RV rv);
