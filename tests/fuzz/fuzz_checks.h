// What the fuzz targets and the regression test share: each check feeds one
// input to the real code and returns what went wrong, empty when nothing did.
// Memory errors are left to the sanitizers; the checks look for the faults
// they cannot see.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The service key of every target and seed; a test value, used nowhere else.
inline constexpr const char* kFuzzServiceKey = "00112233445566778899AABBCCDDEEFF";

// Sets the service configuration the checks run under, sends the trace to
// nowhere and drops its syslog lines, so that millions of runs leave no trace.
void fuzz_setup();

// The text of `base64_decode`: exact-size destinations, the too-small path,
// and the round trip of canonical texts.
std::string check_base64_decode(const uint8_t* data, size_t size);
// The envelope text of `unwrap_envelope` into 1024 and 10240 bytes (the two
// capacities the reply reader uses), and the round trip through wrapping.
std::string check_unwrap_envelope(const uint8_t* data, size_t size);
// The reply text (up to its first zero byte, as a reply buffer holds it) of
// `parse_service_reply`, and `map_error_code` of the same text.
std::string check_service_reply(const uint8_t* data, size_t size);

// Ends the process with `problem` on standard error when it is not empty, so
// that libFuzzer keeps the input as a crash.
void abort_on(const std::string& problem);
