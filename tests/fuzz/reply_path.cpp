/*
 * Stands in for the TLS library's connect, write, read and error calls, so the real unlock
 * exchange runs over a loopback socket while its reply bytes come from a caller's script. The four
 * replacements and the helpers share one global peer state. start_scripted_peer opens the listener
 * once, and check_reply_path resets the script cursor and counters. request_unlock_apdu then
 * drives SSL_connect, SSL_write and SSL_read in turn, and SSL_get_error reports what the latest of
 * them recorded. Afterwards check_reply_path inspects the counters and the destination buffer and
 * returns the first problem found, or an empty string.
 */
#include "reply_path.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include "service/channel.h"
#include "service/exchanges.h"
#include "service/messages.h"

namespace {

// Shared state of the fake peer: the listening and accepted sockets, the script with its read
// cursor, and counters the check reads after the exchange.
struct scripted_peer
{
    int listener = -1;
    int accepted = -1;
    // Not owned; points into the caller's input for a single check_reply_path call.
    const uint8_t* script = nullptr;
    size_t size = 0;
    size_t pos = 0;
    size_t record_left = 0; // bytes of the current record not read yet
    // Set by each replaced call so SSL_get_error can return it.
    int last_error = SSL_ERROR_NONE;
    // Counts SSL_read calls, including those that return no bytes.
    int reads = 0;
    size_t bytes_read = 0;
    // Set by SSL_write; the check uses it to tell whether the exchange got as far as sending its
    // request.
    bool sent = false;
};

scripted_peer g_peer;

// Marks the connection gone after closing it, so a second call does nothing.
void hang_up()
{
    if (g_peer.accepted >= 0)
        close(g_peer.accepted);
    g_peer.accepted = -1;
}

// The caller must first check that two bytes remain at the cursor; for example bytes 0x01 0x02
// give 258.
unsigned next_length()
{
    unsigned length = unsigned{g_peer.script[g_peer.pos]} << 8 | g_peer.script[g_peer.pos + 1];
    g_peer.pos += 2;
    return length;
}

} // namespace

extern "C" {

int SSL_connect(SSL*)
{
    // The kernel has completed the connection; take it off the queue, and give
    // the client one byte to read, so that a wait for input returns at once.
    hang_up();
    // Closing any earlier connection first means each run reads from its own freshly accepted
    // socket.
    g_peer.accepted = accept4(g_peer.listener, nullptr, nullptr, SOCK_CLOEXEC);
    const char wake = 0;
    if (g_peer.accepted < 0 || send(g_peer.accepted, &wake, 1, MSG_NOSIGNAL) != 1) {
        g_peer.last_error = SSL_ERROR_SYSCALL;
        return -1;
    }
    g_peer.last_error = SSL_ERROR_NONE;
    return 1;
}

// Discards the request bytes but reports all num of them written, so the client goes on to read
// the reply.
int SSL_write(SSL*, const void*, int num)
{
    g_peer.sent = true;
    g_peer.last_error = SSL_ERROR_NONE;
    return num;
}

// Hands out the current record in pieces no larger than num, and reads the next length header only
// once a record is used up. Example: script 00 03 'a' 'b' 'c' with num 2 gives 'ab', then 'c',
// then 0 with SSL_ERROR_ZERO_RETURN.
int SSL_read(SSL*, void* buf, int num)
{
    ++g_peer.reads;
    for (;;) {
        if (g_peer.record_left > 0 && num > 0) {
            size_t n = std::min(g_peer.record_left, static_cast<size_t>(num));
            std::memcpy(buf, g_peer.script + g_peer.pos, n);
            g_peer.pos += n;
            g_peer.record_left -= n;
            g_peer.bytes_read += n;
            g_peer.last_error = SSL_ERROR_NONE;
            return static_cast<int>(n);
        }
        // Fewer than two bytes left means there is no further header; a lone trailing byte is
        // ignored and the read reports an orderly close.
        if (g_peer.size - g_peer.pos < 2) {
            g_peer.last_error = SSL_ERROR_ZERO_RETURN;
            return 0;
        }
        unsigned length = next_length();
        // The marker consumes only its header, so the next call continues with the record after
        // it.
        if (length == kWouldBlock) {
            g_peer.last_error = SSL_ERROR_WANT_READ;
            return -1;
        }
        if (length == kReadFails) {
            // Moving the cursor to the end makes every later read report a close.
            g_peer.pos = g_peer.size;
            g_peer.last_error = SSL_ERROR_SYSCALL;
            return -1;
        }
        // An empty record gives no bytes; TLS reads on to the next one.
        g_peer.record_left = std::min<size_t>(length, g_peer.size - g_peer.pos);
    }
}

// Ignores both arguments and returns the state stored by the latest replaced call.
int SSL_get_error(const SSL*, int)
{
    return g_peer.last_error;
}

} // extern "C"

// Binding port 0 lets the kernel pick a free port, which getsockname reads back for the endpoint;
// a second call returns 0 without opening another listener.
int start_scripted_peer()
{
    if (g_peer.listener >= 0)
        return 0;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd, 8) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(fd);
        return -1;
    }
    g_peer.listener = fd;
    set_service_endpoint("127.0.0.1", ntohs(addr.sin_port));
    return 0;
}

std::string check_reply_path(const uint8_t* script, size_t size)
{
    // Resets every per-run field, while the listener stays open across runs; last_error keeps its
    // old value until the first replaced call sets it.
    g_peer.script = script;
    g_peer.size = size;
    g_peer.pos = 0;
    g_peer.record_left = 0;
    g_peer.reads = 0;
    g_peer.bytes_read = 0;
    g_peer.sent = false;

    // Fixed inputs, so every run of a given script is repeatable.
    const unsigned char session_key[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                                           0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    const unsigned char mac_key[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                       0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
    const unsigned char mac_iv[16] = {0x0F, 0x0E, 0x0D, 0x0C, 0x0B, 0x0A, 0x09, 0x08,
                                      0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x00};
    const unsigned char challenge[8] = {0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8};
    // Fill byte for the destination; after a failed run, any other byte there means the exchange
    // wrote into it.
    constexpr unsigned char kUntouched = 0xA5;

    // Exactly the unlock step's 100 bytes, so a write past them is a report.
    std::unique_ptr<unsigned char[]> apdu(new unsigned char[kUnlockCommandCapacity]);
    std::memset(apdu.get(), kUntouched, kUnlockCommandCapacity);
    // The capacity goes in here, and on success the command length is expected to come back here.
    int apdu_len = kUnlockCommandCapacity;
    int r = request_unlock_apdu("DEMO0001        ", "K7M2QX", session_key, mac_key, "AES", mac_iv,
                                challenge, apdu.get(), &apdu_len);
    // Closes the server side so no connection stays open into the next run.
    hang_up();

    // The checks run in order and the first failure is returned, so a run that never sent is
    // reported as that before anything about reading.
    if (!g_peer.sent)
        return "the exchange never sent its request to the scripted peer, result " +
               std::to_string(r);
    if (g_peer.reads == 0)
        return "the channel did not read through SSL_read; reply_path.cpp needs to follow it";
    if (r == 0 && g_peer.bytes_read == 0)
        return "success without a single byte of reply";
    if (r == 0 && (apdu_len < 0 || apdu_len > kUnlockCommandCapacity))
        return "success with a command length of " + std::to_string(apdu_len);
    // On failure, both the length and every byte of the destination must be left as they were
    // before the call.
    if (r != 0) {
        if (apdu_len != kUnlockCommandCapacity)
            return "the length was written although the result is " + std::to_string(r);
        for (int i = 0; i < kUnlockCommandCapacity; ++i)
            if (apdu[static_cast<size_t>(i)] != kUntouched)
                return "the command was written although the result is " + std::to_string(r);
    }
    // Any result outside this accepted set is reported as a problem.
    const bool known = r == kResultOk || r == kResultFailed || r == kResultUnknownReplyKind ||
                       r == kResultUnreadableReply || (r >= 15 && r <= 19) ||
                       (r >= 22 && r <= 31) || r == 100 || r == 200;
    if (!known)
        return "request_unlock_apdu gave " + std::to_string(r);
    return {};
}
