// The reference unlock service under a burst: many registrations at once from
// this process against the service in its own, then the same while a few slow
// clients hold connections open.
#include "service_load.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "bench_support.h"
#include "service/messages.h"
#include "service/settings.h"

namespace {

using steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kRegistrations = 300;
constexpr int kSlowClients = 5;
constexpr int kWarmUp = 20;
constexpr int kSocketTimeoutSeconds = 30;
constexpr char kSuccessReply[] = "\"errorcode\":\"0\"";

struct ctx_deleter
{
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct ssl_deleter
{
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct socket_closer
{
    int fd;
    ~socket_closer()
    {
        if (fd >= 0)
            close(fd);
    }
};

int connect_loopback(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    timeval limit{kSocketTimeoutSeconds, 0};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0 ||
        connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One registration as a bare client; true when the service answered success.
bool register_once(SSL_CTX* ctx, uint16_t port, const std::string& request)
{
    socket_closer sock{connect_loopback(port)};
    if (sock.fd < 0)
        return false;
    std::unique_ptr<SSL, ssl_deleter> ssl(SSL_new(ctx));
    const int len = static_cast<int>(request.size());
    if (!ssl || SSL_set_fd(ssl.get(), sock.fd) != 1 || SSL_set1_host(ssl.get(), "localhost") != 1 ||
        SSL_set_tlsext_host_name(ssl.get(), "localhost") != 1 || SSL_connect(ssl.get()) != 1 ||
        SSL_write(ssl.get(), request.data(), len) != len) {
        ERR_clear_error();
        return false;
    }
    std::string reply;
    char buf[1024];
    int n;
    while ((n = SSL_read(ssl.get(), buf, sizeof buf)) > 0)
        reply.append(buf, static_cast<std::size_t>(n));
    ERR_clear_error();
    return reply.find(kSuccessReply) != std::string::npos;
}

// A client that opens a connection, starts a handshake record and sends one
// byte of it now and then, opening a new one whenever the service hangs up.
class slow_client
{
public:
    explicit slow_client(uint16_t port) : m_thread([this, port] { run(port); }) {}
    ~slow_client()
    {
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    int connections() const { return m_connections; }

private:
    void run(uint16_t port)
    {
        const unsigned char header[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01};
        std::unique_lock lock(m_mutex);
        while (!m_done) {
            socket_closer sock{connect_loopback(port)};
            if (sock.fd < 0 || send(sock.fd, header, sizeof header, MSG_NOSIGNAL) < 0) {
                m_wake.wait_for(lock, 100ms);
                continue;
            }
            ++m_connections;
            for (;;) {
                if (m_wake.wait_for(lock, 500ms, [this] { return m_done; }))
                    return;
                pollfd p{sock.fd, POLLIN, 0};
                char byte = 0;
                if ((poll(&p, 1, 0) > 0 && recv(sock.fd, &byte, 1, 0) <= 0) ||
                    send(sock.fd, &byte, 1, MSG_NOSIGNAL) != 1)
                    break;
            }
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_done = false;
    std::atomic<int> m_connections{0};
    std::thread m_thread;
};

struct load_figures
{
    int answered = 0;
    int lost = 0;
    double p50 = 0; // seconds, of the answered ones
    double p99 = 0;
};

double percentile(std::vector<double> sorted, double share)
{
    if (sorted.empty())
        return 0;
    std::sort(sorted.begin(), sorted.end());
    // Nearest rank.
    std::size_t rank = static_cast<std::size_t>(share * static_cast<double>(sorted.size()) + 0.999);
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

// `count` registrations started together, each from a thread of its own.
load_figures burst(SSL_CTX* ctx, uint16_t port, const std::vector<std::string>& requests, int first,
                   int count)
{
    std::mutex mutex;
    std::condition_variable go;
    bool started = false;
    std::vector<double> seconds(static_cast<std::size_t>(count), -1);
    std::vector<std::thread> clients;
    for (int i = 0; i < count; ++i) {
        clients.emplace_back([&, i] {
            {
                std::unique_lock lock(mutex);
                go.wait(lock, [&] { return started; });
            }
            const auto begin = steady::now();
            if (register_once(ctx, port, requests[static_cast<std::size_t>(first + i)]))
                seconds[static_cast<std::size_t>(i)] =
                    std::chrono::duration<double>(steady::now() - begin).count();
        });
    }
    {
        std::lock_guard lock(mutex);
        started = true;
    }
    go.notify_all();
    for (std::thread& c : clients)
        c.join();

    load_figures f;
    std::vector<double> answered;
    for (double s : seconds) {
        if (s >= 0)
            answered.push_back(s);
    }
    f.answered = static_cast<int>(answered.size());
    f.lost = count - f.answered;
    f.p50 = percentile(answered, 0.50);
    f.p99 = percentile(answered, 0.99);
    return f;
}

void print_figures(FILE* out, const char* name, const load_figures& f, const char* note)
{
    std::fprintf(out, "%s: %d registrations, answered %d, lost %d, p50 %.1f ms, p99 %.1f ms%s\n",
                 name, f.answered + f.lost, f.answered, f.lost, f.p50 * 1000, f.p99 * 1000, note);
    std::fflush(out);
}

} // namespace

bool run_service_load(FILE* out)
{
    std::fprintf(stderr, "bench: service_load, %d registrations at once\n", kRegistrations);
    std::string error;
    const bench::demo_setup* demo = bench::demo(error);
    const uint16_t port = demo ? bench::service_port(error) : 0;
    if (port == 0) {
        std::fprintf(stderr, "bench: service_load: %s\n", error.c_str());
        std::fprintf(out, "service_load: failed (no service)\n");
        return false;
    }
    std::unique_ptr<SSL_CTX, ctx_deleter> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_load_verify_locations(ctx.get(), demo->ca_file.c_str(), nullptr) != 1) {
        std::fprintf(out, "service_load: failed (no TLS client)\n");
        return false;
    }
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);

    // The certificate travels wrapped under the demo's service key.
    lumora_settings settings;
    if (load_settings(demo->client_conf, settings, error) != 0) {
        std::fprintf(stderr, "bench: service_load: %s\n", error.c_str());
        std::fprintf(out, "service_load: failed (no client settings)\n");
        return false;
    }
    set_service_config(settings.service);

    // Every registration its own serial, built by the tool's own request code.
    const int total = kWarmUp + 2 * kRegistrations;
    std::vector<std::string> requests;
    std::vector<char> buffer(kLargeRequestSize);
    for (int i = 0; i < total; ++i) {
        char serial[17];
        std::snprintf(serial, sizeof serial, "LOAD%06d", i);
        std::fill(buffer.begin(), buffer.end(), 0);
        if (build_cert_request(serial, demo->token_cert.data(),
                               static_cast<int>(demo->token_cert.size()), buffer.data(),
                               kLargeRequestSize) != 0) {
            std::fprintf(out, "service_load: failed (no request)\n");
            return false;
        }
        requests.emplace_back(buffer.data(), strnlen(buffer.data(), buffer.size()));
    }

    burst(ctx.get(), port, requests, 0, kWarmUp);
    const load_figures alone = burst(ctx.get(), port, requests, kWarmUp, kRegistrations);
    print_figures(out, "service_load", alone, "");

    load_figures with_slow;
    int slow_connections = 0;
    {
        std::vector<std::unique_ptr<slow_client>> slow;
        for (int i = 0; i < kSlowClients; ++i)
            slow.push_back(std::make_unique<slow_client>(port));
        // Until every one of them holds a connection.
        const auto limit = steady::now() + 5s;
        while (steady::now() < limit && std::any_of(slow.begin(), slow.end(), [](const auto& s) {
                   return s->connections() == 0;
               }))
            std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(200ms);
        with_slow = burst(ctx.get(), port, requests, kWarmUp + kRegistrations, kRegistrations);
        for (const auto& s : slow)
            slow_connections += s->connections() > 0 ? 1 : 0;
    }
    const bool within = with_slow.p99 <= 2 * alone.p99;
    char note[128];
    std::snprintf(note, sizeof note, " (%d slow clients holding connections; p99 %s twice %.1f ms)",
                  slow_connections, within ? "within" : "NOT within", alone.p99 * 1000);
    print_figures(out, "service_load_slow_clients", with_slow, note);
    return alone.lost == 0 && with_slow.lost == 0 && within && slow_connections == kSlowClients;
}
