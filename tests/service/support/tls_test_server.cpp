/*
 * Runs a TLS server on a loopback port in a thread of its own, so service tests can drive the real
 * client against scripted server behaviour, and provides the fixture that points the client at it.
 * One test PKI is generated per process. SetUp writes its CA for the client to trust, and start
 * picks a server certificate from it. start configures the context and listener and launches run,
 * which accepts connections one at a time and hands each to serve; stop wakes run through a pipe
 * and joins it. Requests and server names are collected under a mutex for the test to read, and
 * wait_finished polls the count of finished connections.
 */
#include "tls_test_server.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/pem.h>

#include "service/channel.h"
#include "service/envelope.h"
#include "service/messages.h"
#include "service/settings.h"
#include "testbed/pki.h"
#include "trace/trace.h"

namespace {

using namespace std::chrono_literals;

// Bounds every blocking call of the server, so a silent client cannot hold it.
constexpr auto kServerWait = 5s;

// Two separately made CAs with the same name; the client trusts only ca, so rogue_localhost
// carries the expected host name but chains to the other one.
struct test_pki
{
    pem_pair ca;
    pem_pair localhost;
    pem_pair other_host;
    pem_pair rogue_localhost;
};

// Made once per process: key generation is the slow part of every test.
const test_pki* pki()
{
    // A function-local static is built once, on the first call, even if several threads call at
    // once; a failure is kept too, so later calls return nullptr without retrying.
    static const std::optional<test_pki> made = []() -> std::optional<test_pki> {
        auto ca = make_ca("Lumora Test CA");
        auto rogue = make_ca("Lumora Test CA");
        if (!ca || !rogue)
            return std::nullopt;
        auto localhost = make_server_cert(*ca, "localhost");
        auto other = make_server_cert(*ca, "other.example");
        auto rogue_localhost = make_server_cert(*rogue, "localhost");
        if (!localhost || !other || !rogue_localhost)
            return std::nullopt;
        return test_pki{*ca, *localhost, *other, *rogue_localhost};
    }();
    return made ? &*made : nullptr;
}

// The context takes its own references to the certificate and key, so the local objects are freed
// either way; the free calls accept null, which covers the early failures.
bool use_pem(SSL_CTX* ctx, const pem_pair& pair)
{
    BIO* cert_bio = BIO_new_mem_buf(pair.cert_pem.data(), static_cast<int>(pair.cert_pem.size()));
    BIO* key_bio = BIO_new_mem_buf(pair.key_pem.data(), static_cast<int>(pair.key_pem.size()));
    X509* cert = cert_bio ? PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr) : nullptr;
    EVP_PKEY* key = key_bio ? PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr) : nullptr;
    bool ok = cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 &&
              SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cert_bio);
    BIO_free(key_bio);
    return ok;
}

// Applied to each accepted socket, so SSL_accept and SSL_read on it give up after kServerWait and
// serve can return.
void set_time_limits(int fd)
{
    timeval limit{std::chrono::duration_cast<std::chrono::seconds>(kServerWait).count(), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

} // namespace

// The service key handed to the client in configure; kind4_reply decodes the same text to 16 bytes
// to wrap its reply.
const char kTestServiceKey[] = "00112233445566778899AABBCCDDEEFF";

void test_service_key(unsigned char key[16])
{
    decode_service_key(kTestServiceKey, key);
}

// Builds one reply line that carries the given command wrapped in an envelope under the test key;
// returns an empty string if wrapping fails.
std::string kind4_reply(const std::vector<unsigned char>& apdu)
{
    unsigned char key[16];
    test_service_key(key);
    char envelope[kEnvelopeCapacity] = {};
    int len = sizeof envelope;
    if (wrap_envelope_with_key(key, apdu.data(), static_cast<int>(apdu.size()), envelope, &len) !=
        0)
        return {};
    return std::string(R"({"errorcode":"0","recode":"4","sopin":")") +
           std::string(envelope, static_cast<size_t>(len)) + "\"}\n";
}

// Returns false if the PKI could not be made or a server thread is already running; a failure part
// way leaves the context and sockets for stop to free.
bool tls_test_server::start(const test_server_options& options)
{
    const test_pki* made = pki();
    if (!made || m_thread.joinable())
        return false;
    m_options = options;
    m_ctx = SSL_CTX_new(TLS_server_method());
    if (!m_ctx)
        return false;
    const pem_pair given{options.cert_pem, options.key_pem};
    // Certificate text given in the options takes priority; otherwise other_host and untrusted_ca
    // select those pairs, and any other value gets the localhost one.
    const pem_pair& pair = !options.cert_pem.empty()                   ? given
                           : options.cert == server_cert::other_host   ? made->other_host
                           : options.cert == server_cert::untrusted_ca ? made->rogue_localhost
                                                                       : made->localhost;
    // A given certificate may be weak on purpose: the client is to judge it.
    if (!options.cert_pem.empty())
        SSL_CTX_set_security_level(m_ctx, 0);
    if (!use_pem(m_ctx, pair))
        return false;
    // Lowers the security level, then pins both the lowest and the highest version to TLS 1.0, so
    // no other version can be negotiated.
    if (options.tls10_only) {
        SSL_CTX_set_security_level(m_ctx, 0);
        if (SSL_CTX_set_min_proto_version(m_ctx, TLS1_VERSION) != 1 ||
            SSL_CTX_set_max_proto_version(m_ctx, TLS1_VERSION) != 1)
            return false;
    }

    // Capped at TLS 1.2 and limited to ECDSA with SHA-1 signatures, so the client meets a server
    // that can sign only that way.
    if (options.sha1_only) {
        SSL_CTX_set_security_level(m_ctx, 0);
        if (SSL_CTX_set_max_proto_version(m_ctx, TLS1_2_VERSION) != 1 ||
            SSL_CTX_set1_sigalgs_list(m_ctx, "ECDSA+SHA1") != 1)
            return false;
    }

    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The pipe lets stop wake the thread out of its poll.
    if (m_listen < 0 || pipe2(m_wake, O_CLOEXEC) != 0)
        return false;
    // A fixed port is still held in TIME_WAIT by the connections of the server before.
    const int reuse = 1;
    if (options.port != 0 &&
        setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the kernel for a free port, which getsockname reads back into m_port.
    addr.sin_port = htons(options.port);
    socklen_t len = sizeof addr;
    if (bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(m_listen, 8) != 0 ||
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return false;
    m_port = ntohs(addr.sin_port);
    // The thread starts only once every setting is in place; it reads m_options and m_ctx without
    // taking the lock.
    m_thread = std::thread([this] { run(); });
    return true;
}

// One byte on the wake pipe ends run at its next poll and also cuts short a serve in never_reply
// or trickle mode. A second call finds nothing to join and every descriptor at -1, so it only
// frees a null context.
void tls_test_server::stop()
{
    if (m_thread.joinable()) {
        char byte = 0;
        if (write(m_wake[1], &byte, 1) != 1)
            ADD_FAILURE() << "could not wake the test server";
        m_thread.join();
    }
    for (int* fd : {&m_listen, &m_wake[0], &m_wake[1]}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
    SSL_CTX_free(m_ctx);
    m_ctx = nullptr;
}

// Returns copies taken under the lock, since the server thread appends to these lists while the
// test reads them.
std::vector<std::string> tls_test_server::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

std::vector<std::optional<std::string>> tls_test_server::server_names() const
{
    std::lock_guard lock(m_mutex);
    return m_server_names;
}

// Polls every 10 ms until count connections have been served and closed, and gives up after
// kServerWait.
bool tls_test_server::wait_finished(int count) const
{
    auto deadline = std::chrono::steady_clock::now() + kServerWait;
    while (m_finished < count) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

void tls_test_server::run()
{
    for (;;) {
        // With no timeout, only a new connection or the wake byte ends the wait.
        pollfd waits[2] = {{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        // An interrupted poll is retried; any other poll error ends the thread.
        if (poll(waits, 2, -1) < 0 && errno != EINTR)
            return;
        // The wake byte is checked before a pending connection, so stop does not wait for another
        // client to be served.
        if (waits[1].revents)
            return;
        if (!waits[0].revents)
            continue;
        int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        ++m_connections;
        serve(fd);
        close(fd);
        // Counted only after close, so a test waiting on this count finds the socket already shut
        // on the server side.
        ++m_finished;
    }
}

void tls_test_server::serve(int fd)
{
    set_time_limits(fd);
    SSL* ssl = SSL_new(m_ctx);
    if (!ssl)
        return;
    // A failed handshake is recorded in neither the server names nor the requests, though the
    // connection still counts as finished.
    if (bind_ssl_socket(ssl, fd) != 0 || SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        return;
    }
    {
        // The name the client sent in its handshake, or nullopt when it sent none, so tests can
        // check whether the host name was given.
        const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        std::lock_guard lock(m_mutex);
        m_server_names.push_back(name ? std::optional<std::string>(name) : std::nullopt);
    }
    if (m_options.mode == reply_mode::close_after_handshake) {
        SSL_free(ssl);
        return;
    }

    std::string request;
    char chunk[4096];
    // Stops at the first newline or at kLargeRequestSize, so an oversize request without a newline
    // still gets its reply; a read of 0 or less ends the loop with whatever came so far.
    while (request.find('\n') == std::string::npos &&
           request.size() < static_cast<size_t>(kLargeRequestSize)) {
        int n = SSL_read(ssl, chunk, sizeof chunk);
        if (n <= 0)
            break;
        request.append(chunk, static_cast<size_t>(n));
    }
    {
        std::lock_guard lock(m_mutex);
        // Recorded even when empty or cut short, in the order the connections were served.
        m_requests.push_back(request);
    }

    const std::string& reply = m_options.reply;
    switch (m_options.mode) {
    case reply_mode::reply:
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
        SSL_shutdown(ssl);
        break;
    // Two TLS records with a pause between them, so the client has to join a reply that arrives in
    // parts.
    case reply_mode::reply_in_two_records: {
        int half = static_cast<int>(reply.size() / 2);
        SSL_write(ssl, reply.data(), half);
        std::this_thread::sleep_for(200ms);
        SSL_write(ssl, reply.data() + half, static_cast<int>(reply.size()) - half);
        SSL_shutdown(ssl);
        break;
    }
    case reply_mode::never_reply: {
        // Until the test stops the server or the client gives up and closes.
        pollfd waits[2] = {{fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        // Waits up to 30 seconds for client data, a close, or the wake byte.
        poll(waits, 2, static_cast<int>(std::chrono::milliseconds(30s).count()));
        break;
    }
    case reply_mode::trickle:
        // Each byte goes out as its own TLS record, with a 200 ms pause after it.
        for (char byte : reply) {
            if (SSL_write(ssl, &byte, 1) != 1)
                break;
            // Ends early when the client goes or the test stops the server.
            pollfd waits[2] = {{fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            if (poll(waits, 2, 200) != 0)
                break;
        }
        break;
    // Sends a close notify and no reply; drop_after_request instead lets run close the socket
    // without one.
    case reply_mode::close_after_request:
        SSL_shutdown(ssl);
        break;
    case reply_mode::drop_after_request:
    case reply_mode::close_after_handshake:
        break;
    }
    SSL_free(ssl);
}

// Each test gets a fresh folder for the trace and the CA file, with the endpoint cleared until
// start_server points it at the server.
void service_test::SetUp()
{
    char templ[] = "/tmp/lumora-service-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    m_dir = templ;
    set_trace_file((m_dir / "trace.log").string());
    clear_service_endpoint();
    const test_pki* made = pki();
    ASSERT_NE(made, nullptr);
    // The CA certificate the client's configuration names as the one to trust.
    ASSERT_EQ(write_private_file((m_dir / "ca.pem").string(), made->ca.cert_pem, 0644), 0);
    // 0x0303 is the TLS 1.2 version code, used as the client's lowest version, with a 2-second
    // timeout.
    configure(0x0303, 2);
}

// Stops the server before its folder is removed, and puts back the trace file, endpoint and
// configuration the next test starts from.
void service_test::TearDown()
{
    m_server.stop();
    clear_service_endpoint();
    set_trace_file("");
    set_service_config(service_config{});
    // The error_code overload, so a failed removal does not throw during teardown.
    std::error_code ignored;
    std::filesystem::remove_all(m_dir, ignored);
}

void service_test::configure(int tls_min_version, int timeout_seconds)
{
    service_config config;
    config.host = "localhost";
    config.key = kTestServiceKey;
    config.ca_file = (m_dir / "ca.pem").string();
    config.tls_min_version = tls_min_version;
    config.timeout_seconds = timeout_seconds;
    set_service_config(config);
}

bool service_test::start_server(const test_server_options& options)
{
    if (!m_server.start(options))
        return false;
    set_service_endpoint("127.0.0.1", m_server.port());
    return true;
}

std::string service_test::read_trace() const
{
    std::ifstream in(m_dir / "trace.log", std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Binds port 0 for a free loopback port and closes the socket without listening, so the returned
// port has no server behind it.
uint16_t closed_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}
