#include "testbed/service/tls_server.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cjson/cJSON.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace {

using steady = std::chrono::steady_clock;

volatile std::sig_atomic_t g_stop = 0;

// Connections served at once; more wait in the listen backlog.
constexpr int kMaxConnections = 128;
// What a reply still being written gets once the service is told to stop.
constexpr auto kStopGrace = std::chrono::milliseconds(500);

// Once the service stops, this pipe turns readable for good and wakes every
// connection that waits for its client.
int g_wake[2] = {-1, -1};
std::atomic<bool> g_stopping{false};
std::atomic<steady::rep> g_stop_at{0};

// Connections in hand; the service ends when the last of them is done.
std::mutex g_count_mutex;
std::condition_variable g_count_changed;
int g_active = 0;

// The store is one SQLite connection: a transaction must never take in the
// statements of another connection's thread.
std::mutex g_handler_mutex;

void on_stop_signal(int)
{
    g_stop = 1;
}

struct ssl_ctx_deleter
{
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct ssl_deleter
{
    void operator()(SSL* s) const { SSL_free(s); }
};

class unique_fd
{
public:
    explicit unique_fd(int fd) : m_fd(fd) {}
    ~unique_fd()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

std::string tls_error_text()
{
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0)
        return "connection closed or timed out";
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    return text;
}

enum class wait_end { ready, timed_out, stopping };

// Waits until `fd` is ready for `events` or `deadline` passes. A stop ends a
// wait for the client's bytes at once (those already there are still read);
// any other wait gets kStopGrace from the stop.
wait_end wait_socket(int fd, short events, steady::time_point deadline, bool for_client)
{
    for (;;) {
        steady::time_point until = deadline;
        if (g_stopping && !for_client)
            until = std::min(until,
                             steady::time_point(steady::duration(g_stop_at.load())) + kStopGrace);
        auto left = std::chrono::ceil<std::chrono::milliseconds>(until - steady::now());
        if (left.count() <= 0)
            return wait_end::timed_out;
        pollfd p[2] = {{fd, events, 0}, {g_wake[0], POLLIN, 0}};
        int n = poll(p, for_client ? 2 : 1, static_cast<int>(left.count()));
        if (n < 0 && errno != EINTR)
            return wait_end::timed_out;
        if (n > 0 && p[0].revents != 0)
            return wait_end::ready;
        if (n > 0 && for_client && p[1].revents != 0)
            return wait_end::stopping;
    }
}

struct tls_step
{
    int result = 0;             // of the last call
    int error = SSL_ERROR_NONE; // SSL_get_error of a result <= 0
    wait_end wait = wait_end::ready;
};

// Runs one TLS call on the non-blocking socket until it completes, fails, or
// its wait ends without the socket being ready.
template <typename Call>
tls_step drive(SSL* ssl, int fd, steady::time_point deadline, bool for_client, Call call)
{
    tls_step step;
    for (;;) {
        ERR_clear_error();
        errno = 0;
        step.result = call();
        if (step.result > 0)
            return step;
        step.error = SSL_get_error(ssl, step.result);
        if (step.error != SSL_ERROR_WANT_READ && step.error != SSL_ERROR_WANT_WRITE)
            return step;
        step.wait = wait_socket(fd, step.error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline,
                                for_client);
        if (step.wait != wait_end::ready)
            return step;
    }
}

void log_line(const std::string& peer, const std::string& what)
{
    char stamp[32] = "?";
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (gmtime_r(&now, &tm))
        std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    std::printf("%s %s %s\n", stamp, peer.c_str(), what.c_str());
    std::fflush(stdout);
}

// A request's field in a log line: quoted and escaped, or "-" when absent.
void append_field(std::string& line, const char* name, const std::string& value)
{
    line += name;
    if (value.empty()) {
        line += '-';
        return;
    }
    line += '"';
    line += printable(value);
    line += '"';
}

std::string describe(const request_outcome& o)
{
    std::string s;
    append_field(s, "code=", o.code);
    append_field(s, " sn=", o.serial);
    s += " errorcode=" + o.errorcode + " " + o.detail;
    return s;
}

// A request ends at a line feed or with a complete JSON value. Only a closing
// bracket can complete an object or array, so others are not parsed.
bool is_complete_json(const std::string& buf, const char* chunk, int n)
{
    if (!std::memchr(chunk, '}', static_cast<std::size_t>(n)) &&
        !std::memchr(chunk, ']', static_cast<std::size_t>(n)))
        return false;
    cJSON* value = cJSON_ParseWithLengthOpts(buf.data(), buf.size(), nullptr, false);
    cJSON_Delete(value);
    return value != nullptr;
}

enum class read_result { request, too_long, closed, timed_out, stopping };

read_result read_request(SSL* ssl, int fd, steady::time_point deadline, std::string& request)
{
    std::string buf;
    char chunk[4096];
    for (;;) {
        // Never more than one byte past the limit, enough to tell it was passed.
        int want = static_cast<int>(std::min(sizeof chunk, kMaxRequestSize + 1 - buf.size()));
        tls_step step = drive(ssl, fd, deadline, true, [&] { return SSL_read(ssl, chunk, want); });
        if (step.wait == wait_end::timed_out)
            return read_result::timed_out;
        if (step.wait == wait_end::stopping)
            return read_result::stopping;
        int n = step.result;
        if (n <= 0) {
            int err = step.error;
            ERR_clear_error();
            if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && errno == 0) ||
                err == SSL_ERROR_SSL) {
                if (buf.empty())
                    return read_result::closed;
                request = buf;
                return read_result::request;
            }
            return read_result::timed_out;
        }
        buf.append(chunk, static_cast<std::size_t>(n));
        std::size_t nl = buf.find('\n');
        if (nl != std::string::npos) {
            if (nl > kMaxRequestSize)
                return read_result::too_long;
            request = buf.substr(0, nl);
            return read_result::request;
        }
        if (buf.size() > kMaxRequestSize)
            return read_result::too_long;
        if (is_complete_json(buf, chunk, n)) {
            request = buf;
            return read_result::request;
        }
    }
}

// Serves one connection within `timeout_seconds` from its start: handshake,
// request and reply together, so a client trickling bytes cannot stretch it.
void serve_connection(SSL_CTX* tls, int fd, const std::string& peer, int timeout_seconds,
                      service_context& ctx)
{
    unique_fd guard(fd);
    const auto deadline = steady::now() + std::chrono::seconds(timeout_seconds);
    int flags = fcntl(fd, F_GETFL);
    std::unique_ptr<SSL, ssl_deleter> ssl(SSL_new(tls));
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || !ssl ||
        SSL_set_fd(ssl.get(), fd) != 1) {
        log_line(peer, "- cannot set up TLS: " + tls_error_text());
        return;
    }
    SSL* s = ssl.get();
    tls_step hello = drive(s, fd, deadline, true, [s] { return SSL_accept(s); });
    if (hello.wait == wait_end::stopping) {
        log_line(peer, "- dropped during the handshake: the service is stopping");
        return;
    }
    if (hello.result != 1) {
        log_line(peer, "- handshake failed: " + tls_error_text());
        return;
    }

    std::string request;
    std::string reply;
    request_outcome outcome;
    switch (read_request(s, fd, deadline, request)) {
    case read_result::closed:
        log_line(peer, "- closed without a request");
        return;
    case read_result::timed_out:
        log_line(peer, "- no complete request within " + std::to_string(timeout_seconds) + " s");
        return;
    case read_result::stopping:
        log_line(peer, "- dropped before a complete request: the service is stopping");
        return;
    case read_result::too_long:
        outcome.errorcode = kErrorMalformed;
        outcome.detail = "request longer than " + std::to_string(kMaxRequestSize) + " bytes";
        reply = std::string("{\"errorcode\":\"") + kErrorMalformed + "\"}\n";
        break;
    case read_result::request: {
        std::lock_guard lock(g_handler_mutex);
        reply = handle_request(ctx, request.data(), request.size(),
                               static_cast<int64_t>(std::time(nullptr)), outcome);
        break;
    }
    }
    // One write: the client takes what one read returns as the whole reply.
    tls_step sent = drive(s, fd, deadline, false, [&] {
        return SSL_write(s, reply.data(), static_cast<int>(reply.size()));
    });
    std::string line = describe(outcome);
    if (sent.result != static_cast<int>(reply.size()))
        line += " (reply not delivered: " + tls_error_text() + ")";
    else
        // Only the close-notify is sent; the peer's is not awaited.
        (void)SSL_shutdown(s);
    ERR_clear_error();
    log_line(peer, line);
}

// Hands `fd` to a thread of its own; false when no thread could be made.
bool start_connection(SSL_CTX* tls, int fd, const std::string& peer, int timeout_seconds,
                      service_context& ctx)
{
    {
        std::lock_guard lock(g_count_mutex);
        ++g_active;
    }
    try {
        std::thread([=, &ctx] {
            serve_connection(tls, fd, peer, timeout_seconds, ctx);
            // Told under the lock, so the waiter cannot be gone before it is told.
            std::lock_guard lock(g_count_mutex);
            --g_active;
            g_count_changed.notify_all();
        }).detach();
        return true;
    } catch (const std::system_error&) {
        std::lock_guard lock(g_count_mutex);
        --g_active;
        return false;
    }
}

int active_connections()
{
    std::lock_guard lock(g_count_mutex);
    return g_active;
}

std::unique_ptr<SSL_CTX, ssl_ctx_deleter> make_tls_context(const refservice_config& cfg,
                                                           std::string& error)
{
    std::unique_ptr<SSL_CTX, ssl_ctx_deleter> tls(SSL_CTX_new(TLS_server_method()));
    if (!tls) {
        error = "cannot create the TLS context: " + tls_error_text();
        return nullptr;
    }
    SSL_CTX_set_options(tls.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    if (SSL_CTX_set_min_proto_version(tls.get(), TLS1_2_VERSION) != 1) {
        error = "cannot require TLS 1.2: " + tls_error_text();
        return nullptr;
    }
    if (SSL_CTX_use_certificate_chain_file(tls.get(), cfg.cert_file.c_str()) != 1) {
        error = "cannot load the certificate " + cfg.cert_file + ": " + tls_error_text();
        return nullptr;
    }
    if (SSL_CTX_use_PrivateKey_file(tls.get(), cfg.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(tls.get()) != 1) {
        error = "cannot load the private key " + cfg.key_file +
                " or it does not match the certificate: " + tls_error_text();
        return nullptr;
    }
    return tls;
}

int open_listener(const refservice_config& cfg, uint16_t& port, std::string& error)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("cannot create a socket: ") + std::strerror(errno);
        return -1;
    }
    int one = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(cfg.port);
    socklen_t len = sizeof addr;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        inet_pton(AF_INET, cfg.listen.c_str(), &addr.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd, SOMAXCONN) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        error = "cannot listen on " + cfg.listen + ":" + std::to_string(cfg.port) + ": " +
                std::strerror(errno);
        close(fd);
        return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
}

std::string peer_name(const sockaddr_in& addr)
{
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(addr.sin_port));
}

} // namespace

int run_service(const refservice_config& cfg, service_context& ctx, std::string& error)
{
    // A peer that goes away while the reply is written must not end the service.
    std::signal(SIGPIPE, SIG_IGN);

    // The stop signals are held back outside ppoll, so one cannot slip in
    // between the check of the flag and the wait.
    sigset_t stop_signals, previous;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigprocmask(SIG_BLOCK, &stop_signals, &previous);
    struct sigaction sa
    {
    };
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    g_stop = 0;

    g_stopping = false;
    if (g_wake[0] < 0 && pipe2(g_wake, O_CLOEXEC) != 0) {
        error = std::string("cannot make the stop pipe: ") + std::strerror(errno);
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        return 1;
    }
    auto tls = make_tls_context(cfg, error);
    uint16_t port = 0;
    int listener = tls ? open_listener(cfg, port, error) : -1;
    if (listener < 0) {
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        return 1;
    }
    unique_fd listener_guard(listener);
    std::printf("listening on %s:%u\n", cfg.listen.c_str(), static_cast<unsigned>(port));
    std::fflush(stdout);

    sigset_t wait_mask = previous;
    sigdelset(&wait_mask, SIGTERM);
    sigdelset(&wait_mask, SIGINT);
    int result = 0;
    while (!g_stop) {
        // At the limit the listener is left alone for a while, but the stop
        // signals still get in.
        const bool room = active_connections() < kMaxConnections;
        const timespec pause{0, 50 * 1000 * 1000};
        pollfd p{listener, POLLIN, 0};
        int r = ppoll(&p, room ? 1 : 0, room ? nullptr : &pause, &wait_mask);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            error = std::string("waiting for connections failed: ") + std::strerror(errno);
            result = 1;
            break;
        }
        if (r == 0)
            continue;
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        int fd = accept4(listener, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        const std::string peer = peer_name(addr);
        if (!start_connection(tls.get(), fd, peer, cfg.read_timeout_seconds, ctx)) {
            log_line(peer, "- refused: no thread to serve it");
            close(fd);
        }
    }

    // No new connections; those in hand finish what they have, and those
    // still waiting for their client are woken and dropped.
    close(listener_guard.release());
    g_stop_at = steady::now().time_since_epoch().count();
    g_stopping = true;
    char byte = 1;
    if (write(g_wake[1], &byte, 1) != 1)
        std::fprintf(stderr, "lumora-unlock-service: cannot wake the connections\n");
    {
        std::unique_lock lock(g_count_mutex);
        g_count_changed.wait(lock, [] { return g_active == 0; });
    }
    if (result == 0) {
        std::printf("stopped\n");
        std::fflush(stdout);
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    return result;
}
