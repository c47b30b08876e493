// Answers one request of the unlock protocol: "3" registration, "4" unlock
// command, "5" status report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "testbed/service/service_code.h"
#include "testbed/service/service_store.h"

// The service's "errorcode" values besides "0".
inline constexpr const char* kErrorNoRegistration = "1";
inline constexpr const char* kErrorMalformed = "2";
inline constexpr const char* kErrorWrongCode = "3";
inline constexpr const char* kErrorCodeVoid = "4";
inline constexpr const char* kErrorInternal = "500";

inline constexpr std::size_t kMaxRequestSize = 20480;
inline constexpr std::size_t kMaxSerialLength = 64;

struct service_context
{
    const unsigned char* key = nullptr; // the 16-byte service key
    code_rules rules;
    service_store* store = nullptr;
    std::string outbox;
    // Where codes are announced besides the outbox; none when null.
    std::FILE* console = nullptr;
};

// What the request log line tells; never a secret.
struct request_outcome
{
    std::string code;   // the request's "code", when it was a string
    std::string serial; // its "sn", when it was a string
    std::string errorcode;
    std::string detail;
};

// The reply text with its line feed for the request `text` (`len` bytes,
// without the line feed), at time `now` in seconds.
std::string handle_request(service_context& ctx, const char* text, std::size_t len, int64_t now,
                           request_outcome& outcome);

// `text` with every byte outside printable ASCII written as \xHH, for logs.
std::string printable(const std::string& text);
