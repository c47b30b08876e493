// The JSON requests "3", "4" and "5" and the reading of replies.
#pragma once

#include <cstdint>

struct cJSON;

inline constexpr int kLargeRequestSize = 20480; // requests "3" and "4"
inline constexpr int kStatusRequestSize = 2048; // request "5"
inline constexpr int kReplySize = 2048;

// Result numbers of the service client.
inline constexpr int kResultOk = 0;
inline constexpr int kResultFailed = -1;
inline constexpr int kResultUnknownReplyKind = 14;
inline constexpr int kResultUnreadableReply = 20;

struct service_reply
{
    char recode[11];
    char errorcode[11];
    unsigned char sopin[129];
    unsigned char apdu[1025];
    int32_t apdu_len;
};

// Builders write the request text and its line feed into `dest` (zero-filled
// by the caller, `dest_size` bytes). They return 0, or -1 when an argument is
// missing or the request would not fit; nothing is written past `dest_size`.
int build_cert_request(const char* sn, const unsigned char* cert, int cert_len, char* dest,
                       int dest_size);
int build_unlock_request(const char* verify_code, const char* alg_type, const char* sn,
                         const unsigned char session_key[16], const unsigned char mac_key[16],
                         const unsigned char mac_iv[16], const unsigned char challenge[8],
                         char* dest, int dest_size);
int build_status_request(char* dest, int dest_size, const char* sn, const char* sopin_status,
                         const char* unlock_status);

// Reads `text` into the zero-filled `reply`; returns the result number. On
// kResultUnreadableReply (not JSON, a needed member missing or not a string, a
// value used in full that is longer than its field) the record is left as it
// was. "recode" and "errorcode" are cut to their fields instead.
int parse_service_reply(service_reply* reply, const char* text);
int map_error_code(const char* text);
// Prints `item` to standard output; ends the process (exit code 1) when no
// memory is left for printing.
void dump_json(const cJSON* item);
