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

#include <poll.h>
#include <sys/socket.h>

#include "bench_support.h"
#include "service/messages.h"
#include "service/settings.h"

namespace {

using steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Size of each measured burst; each registration runs on its own thread, so 300 threads start
// together.
constexpr int kRegistrations = 300;
constexpr int kSlowClients = 5;
// Registrations sent before the first measured burst; their figures are discarded.
constexpr int kWarmUp = 20;
constexpr char kSuccessReply[] = "\"errorcode\":\"0\"";

// One registration as a bare client; true when the service answered success.
bool register_once(SSL_CTX* ctx, uint16_t port, const std::string& request)
{
    // Each call opens its own connection, and success is judged only by the reply fragment.
    return bench::tls_exchange(ctx, port, request.data(), static_cast<int>(request.size()))
               .find(kSuccessReply) != std::string::npos;
}

// A client that opens a connection, starts a handshake record and sends one
// byte of it now and then, opening a new one whenever the service hangs up.
class slow_client
{
public:
    // The thread starts in the initializer list, and m_thread is declared last, so the mutex,
    // condition, flag and counter are already built when run begins.
    explicit slow_client(uint16_t port) : m_thread([this, port] { run(port); }) {}
    // m_done is set under the mutex so the thread cannot check its predicate and then miss the
    // notify; join then waits until the thread has left run.
    ~slow_client()
    {
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    // Atomic, so the main thread can read it while run increments it.
    int connections() const { return m_connections; }

private:
    void run(uint16_t port)
    {
        // Sent whole once on each new connection; after that the client only trickles single
        // bytes.
        const unsigned char header[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01};
        // The lock is held for the whole loop and released only inside wait_for, so the destructor
        // can take it only while this thread waits.
        std::unique_lock lock(m_mutex);
        while (!m_done) {
            bench::socket_closer sock{bench::connect_loopback(port)};
            if (sock.fd < 0 || send(sock.fd, header, sizeof header, MSG_NOSIGNAL) < 0) {
                // A failed connect or send retries 100 ms later; the outer loop re-checks m_done
                // after waking.
                m_wake.wait_for(lock, 100ms);
                continue;
            }
            ++m_connections;
            for (;;) {
                // Returns true as soon as m_done is set; the return also closes the socket through
                // socket_closer.
                if (m_wake.wait_for(lock, 500ms, [this] { return m_done; }))
                    return;
                pollfd p{sock.fd, POLLIN, 0};
                char byte = 0;
                // A zero-timeout poll checks whether the service sent data or hung up; a recv of 0
                // or less, or a failed one-byte send, leaves the inner loop to reconnect.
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

// Takes the vector by value, so sorting leaves the caller's copy as it was.
double percentile(std::vector<double> sorted, double share)
{
    if (sorted.empty())
        return 0;
    std::sort(sorted.begin(), sorted.end());
    // Nearest rank.
    std::size_t rank = static_cast<std::size_t>(share * static_cast<double>(sorted.size()) + 0.999);
    // The clamp keeps the rank between 1 and size, so the index stays in range even when the share
    // is 0.
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

// `count` registrations started together, each from a thread of its own.
load_figures burst(SSL_CTX* ctx, uint16_t port, const std::vector<std::string>& requests, int first,
                   int count)
{
    std::mutex mutex;
    std::condition_variable go;
    bool started = false;
    // -1 marks a registration with no success reply; each thread writes only its own slot, and
    // join makes the writes visible, so no lock is needed.
    std::vector<double> seconds(static_cast<std::size_t>(count), -1);
    std::vector<std::thread> clients;
    for (int i = 0; i < count; ++i) {
        // i is captured by value and the rest by reference; the locals outlive the threads because
        // all of them are joined below.
        clients.emplace_back([&, i] {
            {
                std::unique_lock lock(mutex);
                // Every thread blocks here until all are made, so the registrations start together
                // and not one by one as threads are created.
                go.wait(lock, [&] { return started; });
            }
            // The clock starts after the release, so the time spent waiting at the gate is not
            // counted.
            const auto begin = steady::now();
            if (register_once(ctx, port, requests[static_cast<std::size_t>(first + i)]))
                seconds[static_cast<std::size_t>(i)] =
                    std::chrono::duration<double>(steady::now() - begin).count();
        });
    }
    {
        std::lock_guard lock(mutex);
        // Set under the mutex before notify_all, so no thread can test the predicate and then miss
        // the wakeup.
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
    // answered plus lost is the burst's count.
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
    // When demo is null, service_port is not called and port stays 0.
    const uint16_t port = demo ? bench::service_port(error) : 0;
    if (port == 0) {
        std::fprintf(stderr, "bench: service_load: %s\n", error.c_str());
        std::fprintf(out, "service_load: failed (no service)\n");
        return false;
    }
    const bench::client_context ctx = bench::make_client_context(demo->ca_file);
    if (!ctx) {
        std::fprintf(out, "service_load: failed (no TLS client)\n");
        return false;
    }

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
        // "LOAD" plus six digits is 10 characters for i below 620, which fits in the 17 bytes with
        // room for the NUL.
        char serial[17];
        std::snprintf(serial, sizeof serial, "LOAD%06d", i);
        // Re-zeroed each time, so strnlen ends at this request and never at leftovers of a longer
        // earlier one.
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
        // Leaving this scope destroys the slow clients, which stops and joins their threads before
        // the result is judged.
        std::vector<std::unique_ptr<slow_client>> slow;
        for (int i = 0; i < kSlowClients; ++i)
            slow.push_back(std::make_unique<slow_client>(port));
        // Until every one of them holds a connection.
        const auto limit = steady::now() + 5s;
        // Waits at most 5 s for every slow client to count a connection, checking every 10 ms.
        while (steady::now() < limit && std::any_of(slow.begin(), slow.end(), [](const auto& s) {
                   return s->connections() == 0;
               }))
            std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(200ms);
        with_slow = burst(ctx.get(), port, requests, kWarmUp + kRegistrations, kRegistrations);
        for (const auto& s : slow)
            slow_connections += s->connections() > 0 ? 1 : 0;
    }
    // For example, with an alone p99 of 40 ms, the slow-client burst passes only if its p99 is at
    // most 80 ms.
    const bool within = with_slow.p99 <= 2 * alone.p99;
    char note[128];
    std::snprintf(note, sizeof note, " (%d slow clients holding connections; p99 %s twice %.1f ms)",
                  slow_connections, within ? "within" : "NOT within", alone.p99 * 1000);
    print_figures(out, "service_load_slow_clients", with_slow, note);
    // Any lost registration, a p99 more than twice the alone figure, or a slow client that never
    // connected makes the run fail.
    return alone.lost == 0 && with_slow.lost == 0 && within && slow_connections == kSlowClients;
}
