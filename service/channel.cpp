#include "service/channel.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cjson/cJSON.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include "service/messages.h"
#include "service/settings.h"
#include "service/waits.h"
#include "trace/trace.h"

namespace {

struct endpoint
{
    std::string address;
    uint16_t port = 0;
};
std::optional<endpoint> g_endpoint;

struct channel_deleter
{
    void operator()(ssl_client* conn) const { ssl_close(conn); }
};
using channel_ptr = std::unique_ptr<ssl_client, channel_deleter>;

// OpenSSL's own socket BIO writes with write(), which raises SIGPIPE when the
// peer has gone; ignoring that signal would change the whole process, so this
// BIO sends with MSG_NOSIGNAL instead. It never closes the socket.
int nosignal_write(BIO* bio, const char* data, int len)
{
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
    BIO_clear_retry_flags(bio);
    ssize_t n = send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_write(bio);
    return static_cast<int>(n);
}

int nosignal_read(BIO* bio, char* data, int len)
{
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
    BIO_clear_retry_flags(bio);
    ssize_t n = recv(fd, data, static_cast<size_t>(len), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_read(bio);
    return static_cast<int>(n);
}

long nosignal_ctrl(BIO*, int cmd, long, void*)
{
    // Writes go straight to the socket, so there is never anything to flush.
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

const BIO_METHOD* nosignal_method()
{
    // Made once and kept for the life of the process.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "nosignal socket");
        if (m && (BIO_meth_set_write(m, nosignal_write) != 1 ||
                  BIO_meth_set_read(m, nosignal_read) != 1 ||
                  BIO_meth_set_ctrl(m, nosignal_ctrl) != 1)) {
            BIO_meth_free(m);
            m = nullptr;
        }
        return m;
    }();
    return method;
}

// Non-blocking connect bounded by the configured time limit.
bool connect_endpoint(int sock, const endpoint& to)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(to.port);
    if (inet_pton(AF_INET, to.address.c_str(), &addr.sin_addr) != 1)
        return false;
    int flags = fcntl(sock, F_GETFL);
    if (flags < 0 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) != 0)
        return false;
    int error = 0;
    if (connect(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
        return true;
    if (errno == EINPROGRESS) {
        if (wait_ready(sock, POLLOUT, wait_deadline()) != wait_outcome::ready)
            return false;
        socklen_t len = sizeof error;
        if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
            return false;
        if (error == 0)
            return true;
    } else {
        error = errno;
    }
    // The system's own connect time limit can come before ours.
    set_wait_end(error == ETIMEDOUT ? wait_end::time_limit : wait_end::refused);
    return false;
}

// Verifies the server's chain with the security level `arg` instead of the
// connection's own: key sizes and signatures above the trust anchor.
int verify_chain_at_level(X509_STORE_CTX* store, void* arg)
{
    X509_VERIFY_PARAM_set_auth_level(X509_STORE_CTX_get0_param(store),
                                     static_cast<int>(reinterpret_cast<intptr_t>(arg)));
    return X509_verify_cert(store);
}

// True when `host` is an IPv4 or IPv6 address rather than a name.
bool is_address(const std::string& host)
{
    unsigned char bytes[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), bytes) == 1 ||
           inet_pton(AF_INET6, host.c_str(), bytes) == 1;
}

// Sets up the context: protocol floor, server verification, trust anchors.
bool configure_context(SSL_CTX* ctx, const service_config& config)
{
    // OpenSSL reads 0 as "no floor at all", which a setting must never mean.
    if (config.tls_min_version < TLS1_VERSION || config.tls_min_version > TLS1_3_VERSION ||
        SSL_CTX_set_min_proto_version(ctx, config.tls_min_version) != 1)
        return false;
    // TLS 1.0 and 1.1 sign with SHA-1, which every higher level refuses. The
    // server's chain is still held to the level the system asks for.
    if (config.tls_min_version < TLS1_2_VERSION) {
        const int system_level = SSL_CTX_get_security_level(ctx);
        SSL_CTX_set_security_level(ctx, 0);
        SSL_CTX_set_cert_verify_callback(ctx, verify_chain_at_level,
                                         reinterpret_cast<void*>(intptr_t{system_level}));
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (config.ca_file.empty())
        return SSL_CTX_set_default_verify_paths(ctx) == 1;
    return SSL_CTX_load_verify_locations(ctx, config.ca_file.c_str(), nullptr) == 1;
}

// Runs one TLS I/O call until it completes, fails, or the wait for the socket
// ends early. Returns the call's last result; `error` receives SSL_get_error's
// answer, or SSL_ERROR_NONE when the wait ended it (its end is recorded then).
template <typename Call>
int drive(SSL* ssl, int sock, wait_clock::time_point deadline, int& error, Call call)
{
    for (;;) {
        ERR_clear_error();
        int r = call();
        if (r > 0)
            return r;
        error = SSL_get_error(ssl, r);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
            return r;
        if (wait_ready(sock, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline) !=
            wait_outcome::ready) {
            error = SSL_ERROR_NONE;
            return -1;
        }
    }
}

bool holds_complete_json(const char* text)
{
    cJSON* value = cJSON_ParseWithOpts(text, nullptr, 0);
    cJSON_Delete(value);
    return value != nullptr;
}

} // namespace

int bind_ssl_socket(SSL* ssl, int sock)
{
    const BIO_METHOD* method = nosignal_method();
    BIO* bio = method ? BIO_new(method) : nullptr;
    if (!bio)
        return -1;
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(sock)));
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl, bio, bio);
    return 0;
}

int ssl_init(ssl_client** conn)
{
    if (!conn)
        return kResultFailed;
    *conn = nullptr;
    channel_ptr client(new (std::nothrow) ssl_client);
    if (!client)
        return kResultTlsObjects;
    const service_config& config = current_service_config();

    // Cheap after the first call: OpenSSL initialises itself only once.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    client->ctx = SSL_CTX_new(TLS_client_method());
    if (!client->ctx || !configure_context(client->ctx, config))
        return kResultTlsObjects;
    client->ssl = SSL_new(client->ctx);
    debug_trace("SSL_new: client->ssl: %p", static_cast<void*>(client->ssl));
    // An empty host would switch the name check off. Server names (SNI) are
    // names only: an address is never sent as one.
    if (!client->ssl || config.host.empty() ||
        SSL_set1_host(client->ssl, config.host.c_str()) != 1 ||
        (!is_address(config.host) &&
         SSL_set_tlsext_host_name(client->ssl, config.host.c_str()) != 1))
        return kResultTlsObjects;

    client->sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client->sock < 0)
        return kResultSocket;
    if (!g_endpoint) {
        set_wait_end(wait_end::no_endpoint);
        return kResultConnect;
    }
    enter_stage(exchange_stage::connecting);
    if (!connect_endpoint(client->sock, *g_endpoint))
        return kResultConnect;

    if (bind_ssl_socket(client->ssl, client->sock) != 0)
        return kResultTlsObjects;
    SSL* ssl = client->ssl;
    enter_stage(exchange_stage::handshake);
    int error = SSL_ERROR_NONE;
    int r = drive(ssl, client->sock, wait_deadline(), error, [ssl] { return SSL_connect(ssl); });
    debug_trace("SSL_connect: client->ssl: %p", static_cast<void*>(client->ssl));
    if (r != 1) {
        // A connection that ends mid-handshake is no verdict on the service's identity.
        if (error == SSL_ERROR_SSL)
            set_wait_end(wait_end::tls_failed);
        else if (error != SSL_ERROR_NONE)
            set_wait_end(wait_end::peer_closed);
        std::printf("SSL_connect fail. errcode : %d\n", r);
        ERR_print_errors_fp(stderr);
        return kResultHandshake;
    }

    debug_trace("ssl_init: client->ssl: %p", static_cast<void*>(client->ssl));
    debug_trace("ssl_init: client: %p", static_cast<void*>(client.get()));
    *conn = client.release();
    debug_trace("ssl_init: *conn: %p", static_cast<void*>(*conn));
    return kResultOk;
}

int ssl_send(ssl_client* conn, const char* data, int len)
{
    if (!conn || !conn->ssl || !data)
        return kResultFailed;
    debug_trace("client.conn:%p\n", static_cast<void*>(conn));
    debug_trace("before SSL_write client: %p ", static_cast<void*>(conn));
    debug_trace("before SSL_write client->ssl-address:%p\n", static_cast<void*>(conn->ssl));
    debug_trace("before SSL_write client->ssl-value:%x\n",
                static_cast<unsigned>(SSL_version(conn->ssl)));
    SSL* ssl = conn->ssl;
    enter_stage(exchange_stage::sending);
    int error = SSL_ERROR_NONE;
    int r = drive(ssl, conn->sock, wait_deadline(), error,
                  [ssl, data, len] { return SSL_write(ssl, data, len); });
    if (r <= 0 && error != SSL_ERROR_NONE)
        set_wait_end(wait_end::peer_closed);
    debug_trace("after SSL_write  client->ssl:%p\n", static_cast<void*>(conn->ssl));
    return r;
}

int ssl_recv(ssl_client* conn, char* buf)
{
    if (!conn || !conn->ssl || !buf)
        return kResultFailed;
    // One byte short of the buffer, so the text always ends in a zero byte.
    constexpr int kMaxText = kChannelBufferSize - 1;
    SSL* ssl = conn->ssl;
    enter_stage(exchange_stage::waiting_reply);
    const wait_clock::time_point deadline = wait_deadline();
    int total = 0;
    buf[0] = '\0';
    // A reply may come in several records; read until it is one whole JSON
    // value, the peer closes, or the buffer is full.
    while (total < kMaxText) {
        char* at = buf + total;
        int room = kMaxText - total;
        int error = SSL_ERROR_NONE;
        int r = drive(ssl, conn->sock, deadline, error,
                      [ssl, at, room] { return SSL_read(ssl, at, room); });
        if (r <= 0) {
            // Once some bytes came, a close is how that reply ended.
            if (total == 0 && error != SSL_ERROR_NONE)
                set_wait_end(wait_end::peer_closed);
            return total > 0 ? total : r;
        }
        total += r;
        buf[total] = '\0';
        if (holds_complete_json(buf))
            break;
    }
    return total;
}

void ssl_close(ssl_client* conn)
{
    if (!conn)
        return;
    // No close_notify: the exchange is over either way and the reply is read.
    SSL_free(conn->ssl);
    conn->ssl = nullptr;
    SSL_CTX_free(conn->ctx);
    conn->ctx = nullptr;
    if (conn->sock >= 0) {
        close(conn->sock);
        conn->sock = -1;
    }
    delete conn;
}

void set_service_endpoint(const char* address, uint16_t port)
{
    if (!address) {
        g_endpoint.reset();
        return;
    }
    g_endpoint = endpoint{address, port};
}

void clear_service_endpoint()
{
    g_endpoint.reset();
}
