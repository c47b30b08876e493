// The four calls the workflow makes to the unlock service.
#pragma once

#include <cstdint>

inline constexpr int kResultHostNotFound = 21;

int resolve_service_host(const char* host, uint16_t port);
int send_cert_info(const char* sn, const unsigned char* cert, int cert_len);
// On 0 the command is in `apdu` and its length in `*apdu_len`, whose value on
// entry is the capacity of `apdu`. A command longer than that gives
// kResultUnreadableReply and leaves both outputs untouched.
int request_unlock_apdu(const char* sn, const char* verify_code, const unsigned char* session_key,
                        const unsigned char* mac_key, const char* alg_type,
                        const unsigned char* mac_iv, const unsigned char* challenge,
                        unsigned char* apdu, int* apdu_len);
int report_unlock_status(const char* sn, int sopin_status, int unlock_status);
