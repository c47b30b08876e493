// One registration over loopback TLS with the reference unlock service: the
// tool's send_cert_info against a bare OpenSSL client sending the same bytes.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "bench_support.h"
#include "service/exchanges.h"
#include "service/messages.h"
#include "service/settings.h"
#include "trace/trace.h"

namespace {

// Set as both the receive and the send timeout of every loopback socket, so a silent service makes
// a read or write fail after 30 s instead of blocking the benchmark.
constexpr int kSocketTimeoutSeconds = 30;
// A reply counts as success when this JSON fragment appears anywhere in it; the reply is never
// parsed.
constexpr char kSuccessReply[] = "\"errorcode\":\"0\"";

// Lets std::unique_ptr own an SSL handle, so every early return in tls_exchange frees it with
// SSL_free.
struct ssl_deleter
{
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// Points the tool's client at the demo service; false with `error` when the
// service or the settings are not there.
bool use_demo_service(std::string& error, uint16_t& port, const bench::demo_setup*& demo)
{
    demo = bench::demo(error);
    // A missing demo leaves port at 0, and service_port also reports failure as 0, so the single
    // check below covers both cases with `error` already filled in.
    port = demo ? bench::service_port(error) : 0;
    if (port == 0)
        return false;
    lumora_settings settings;
    if (load_settings(demo->client_conf, settings, error) != 0)
        return false;
    // The tool's client reads the service and trace settings from these globals, so they have to
    // be set before send_cert_info runs.
    set_service_config(settings.service);
    set_trace_file(settings.trace_file);
    if (resolve_service_host(settings.service.host.c_str(), port) != 0) {
        error = "cannot resolve " + settings.service.host;
        return false;
    }
    return true;
}

} // namespace

namespace bench {

socket_closer::~socket_closer()
{
    if (fd >= 0)
        close(fd);
}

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
    // The first failing call stops the chain, and the descriptor is closed here, so callers only
    // ever see -1 and never a half-set-up socket.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0 ||
        connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void client_context_free::operator()(SSL_CTX* ctx) const
{
    SSL_CTX_free(ctx);
}

client_context make_client_context(const std::string& ca_file)
{
    client_context ctx(SSL_CTX_new(TLS_client_method()));
    // Returning nullptr yields an empty client_context, which frees any context already made.
    if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_load_verify_locations(ctx.get(), ca_file.c_str(), nullptr) != 1)
        return nullptr;
    // With SSL_VERIFY_PEER and the hostname set in tls_exchange, the handshake fails unless the
    // service's certificate chains to `ca_file` and names localhost.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    return ctx;
}

std::string tls_exchange(SSL_CTX* ctx, uint16_t port, const char* request, int request_len)
{
    // sock is declared before ssl, so ssl is destroyed first: the SSL object is freed while its
    // descriptor is still open.
    socket_closer sock{connect_loopback(port)};
    if (sock.fd < 0)
        return {};
    std::unique_ptr<SSL, ssl_deleter> ssl(SSL_new(ctx));
    // SSL_write must take the whole request in one call; a short write counts as failure just like
    // a failed handshake.
    if (!ssl || SSL_set_fd(ssl.get(), sock.fd) != 1 || SSL_set1_host(ssl.get(), "localhost") != 1 ||
        SSL_set_tlsext_host_name(ssl.get(), "localhost") != 1 || SSL_connect(ssl.get()) != 1 ||
        SSL_write(ssl.get(), request, request_len) != request_len) {
        // Empties OpenSSL's per-thread error queue, so a failed exchange leaves nothing behind for
        // later calls on this thread.
        ERR_clear_error();
        return {};
    }
    std::string reply;
    char buf[4096];
    int n;
    // Reads until SSL_read returns 0 or less, that is, until the service ends the connection or
    // the 30 s timeout hits; whatever arrived is returned either way.
    while ((n = SSL_read(ssl.get(), buf, sizeof buf)) > 0)
        reply.append(buf, static_cast<std::size_t>(n));
    ERR_clear_error();
    return reply;
}

std::string bare_exchange(uint16_t port, const std::string& ca_file, const char* request,
                          int request_len)
{
    // A fresh context is made on each call, so every exchange also pays for creating it and
    // loading the CA file.
    const client_context ctx = make_client_context(ca_file);
    if (!ctx)
        return {};
    return tls_exchange(ctx.get(), port, request, request_len);
}

} // namespace bench

namespace {

void exchange_ours(benchmark::State& state)
{
    std::string error;
    uint16_t port = 0;
    const bench::demo_setup* demo = nullptr;
    if (!use_demo_service(error, port, demo)) {
        state.SkipWithError(error.c_str());
        return;
    }
    const int cert_len = static_cast<int>(demo->token_cert.size());
    for (auto _ : state) {
        if (send_cert_info(demo->serial.c_str(), demo->token_cert.data(), cert_len) != 0) {
            state.SkipWithError("send_cert_info failed");
            break;
        }
    }
}

void exchange_reference(benchmark::State& state)
{
    std::string error;
    uint16_t port = 0;
    const bench::demo_setup* demo = nullptr;
    if (!use_demo_service(error, port, demo)) {
        state.SkipWithError(error.c_str());
        return;
    }
    // The very bytes the tool sends, made once.
    std::vector<char> request(kLargeRequestSize, 0);
    // The buffer is zero-filled first, so the request ends at its first NUL.
    if (build_cert_request(demo->serial.c_str(), demo->token_cert.data(),
                           static_cast<int>(demo->token_cert.size()), request.data(),
                           kLargeRequestSize) != 0) {
        state.SkipWithError("build_cert_request failed");
        return;
    }
    // strnlen stops at the first NUL but never runs past the buffer, so the trailing zeros are not
    // sent.
    const int request_len = static_cast<int>(strnlen(request.data(), request.size()));
    for (auto _ : state) {
        const std::string reply =
            bench::bare_exchange(port, demo->ca_file, request.data(), request_len);
        if (reply.find(kSuccessReply) == std::string::npos) {
            state.SkipWithError("the bare client got no success reply");
            break;
        }
    }
}

constexpr double kMinSeconds = 0.2;

// Real time, because most of each iteration is spent waiting on the network and the service's
// process, which CPU time would not show.
BENCHMARK(exchange_ours)->Name("exchange/ours")->MinTime(kMinSeconds)->UseRealTime();
BENCHMARK(exchange_reference)->Name("exchange/reference")->MinTime(kMinSeconds)->UseRealTime();

} // namespace
