#include "service/exchanges.h"

#include <cstdio>
#include <cstring>

#include <openssl/crypto.h>

#include "service/channel.h"
#include "service/messages.h"
#include "service/name_lookup.h"
#include "service/waits.h"

namespace {

// A zero-filled buffer that is wiped when it goes out of scope, since requests
// and replies carry key material and the unlock command.
template <typename T> struct wiped
{
    T value;
    wiped() { std::memset(&value, 0, sizeof value); }
    ~wiped() { OPENSSL_cleanse(&value, sizeof value); }
    wiped(const wiped&) = delete;
    wiped& operator=(const wiped&) = delete;
};

struct channel_guard
{
    ssl_client* conn = nullptr;
    ~channel_guard() { ssl_close(conn); }
};

// A transfer that moved nothing counts as a failed one.
int transfer_failure(int result)
{
    return result == 0 ? kResultFailed : result;
}

// Opens a channel, builds the request with `build` into `request`, sends it,
// reads the reply into `reply`. Returns the result number; the channel is
// closed on every path.
template <size_t N, typename Build>
int run_exchange(char (&request)[N], Build build, service_reply& reply)
{
    channel_guard channel;
    int result = ssl_init(&channel.conn);
    if (result != kResultOk)
        return result;
    if (build(request, static_cast<int>(N)) != 0)
        return kResultFailed;

    int sent = ssl_send(channel.conn, request, static_cast<int>(strnlen(request, N)));
    if (sent <= 0)
        return transfer_failure(sent);

    wiped<char[kReplySize]> text;
    int received = ssl_recv(channel.conn, text.value);
    if (received <= 0)
        return transfer_failure(received);
    return parse_service_reply(&reply, text.value);
}

} // namespace

int resolve_service_host(const char* host, uint16_t port)
{
    begin_exchange();
    if (!host || !host[0] || port == 0)
        return kResultFailed;
    enter_stage(exchange_stage::resolving);
    char text[INET_ADDRSTRLEN] = {};
    if (!lookup_ipv4(host, text))
        return kResultHostNotFound;
    std::printf("input ip : %s\n", text);
    set_service_endpoint(text, port);
    return kResultOk;
}

int send_cert_info(const char* sn, const unsigned char* cert, int cert_len)
{
    begin_exchange();
    // A negative length is as unusable as a missing one.
    if (!sn || !cert || cert_len <= 0)
        return kResultFailed;
    wiped<char[kLargeRequestSize]> request;
    wiped<service_reply> reply;
    return run_exchange(
        request.value,
        [&](char* dest, int size) { return build_cert_request(sn, cert, cert_len, dest, size); },
        reply.value);
}

int request_unlock_apdu(const char* sn, const char* verify_code, const unsigned char* session_key,
                        const unsigned char* mac_key, const char* alg_type,
                        const unsigned char* mac_iv, const unsigned char* challenge,
                        unsigned char* apdu, int* apdu_len)
{
    begin_exchange();
    // The outputs are needed too: without them a reply would be written
    // through a null pointer.
    if (!sn || !verify_code || !session_key || !mac_key || !alg_type || !mac_iv || !challenge ||
        !apdu || !apdu_len)
        return kResultFailed;
    wiped<char[kLargeRequestSize]> request;
    wiped<service_reply> reply;
    int result = run_exchange(
        request.value,
        [&](char* dest, int size) {
            return build_unlock_request(verify_code, alg_type, sn, session_key, mac_key, mac_iv,
                                        challenge, dest, size);
        },
        reply.value);
    if (result != kResultOk)
        return result;

    int len = reply.value.apdu_len;
    if (len < 0 || len > static_cast<int>(sizeof reply.value.apdu) || len > *apdu_len)
        return kResultUnreadableReply;
    std::memcpy(apdu, reply.value.apdu, static_cast<size_t>(len));
    *apdu_len = len;
    return kResultOk;
}

int report_unlock_status(const char* sn, int sopin_status, int unlock_status)
{
    begin_exchange();
    if (!sn)
        return kResultFailed;
    wiped<char[kStatusRequestSize]> request;
    wiped<service_reply> reply;
    return run_exchange(
        request.value,
        [&](char* dest, int size) {
            return build_status_request(dest, size, sn, sopin_status ? "1" : "0",
                                        unlock_status ? "1" : "0");
        },
        reply.value);
}
