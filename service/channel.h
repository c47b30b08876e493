// The secure channel: one TCP connection with TLS on top, one request and one
// reply, then closed. Also the process-wide service endpoint.
#pragma once

#include <cstdint>

#include <openssl/ssl.h>

inline constexpr int kChannelBufferSize = 2048;

struct ssl_client
{
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    int sock = -1;
};

// Results of ssl_init besides 0.
inline constexpr int kResultTlsObjects = 7;
inline constexpr int kResultHandshake = 8;
inline constexpr int kResultSocket = 12;
inline constexpr int kResultConnect = 13;

int ssl_init(ssl_client** conn);
int ssl_send(ssl_client* conn, const char* data, int len);
// Reads into `buf` (kChannelBufferSize bytes) until a complete JSON value, the
// peer's close, or a full buffer. Reads at most kChannelBufferSize - 1 bytes,
// so the text always ends in a zero byte. Returns the byte count, or
// 0/negative (-1 also when no byte came in time).
int ssl_recv(ssl_client* conn, char* buf);
void ssl_close(ssl_client* conn);

// Binds `ssl` to the connected socket `sock` like SSL_set_fd, except that
// writes to a peer that has gone give an error instead of SIGPIPE. The socket
// stays the caller's to close. Returns 0, or -1.
int bind_ssl_socket(SSL* ssl, int sock);

// The service endpoint kept by resolve_service_host.
void set_service_endpoint(const char* address, uint16_t port);
void clear_service_endpoint();
