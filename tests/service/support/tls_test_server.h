// A scripted TLS server on 127.0.0.1 that answers the way a test asks,
// including the ways a real service can misbehave, and a fixture that points
// the service client at it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include <gtest/gtest.h>

enum class reply_mode {
    reply,                 // the reply in one TLS record, then close_notify and close
    reply_in_two_records,  // the reply in two records with a pause between them
    close_after_request,   // read the request, send close_notify, close
    drop_after_request,    // read the request, close the socket under the session
    never_reply,           // read the request, hold the connection until stopped
    close_after_handshake, // close as soon as the handshake is done
    trickle,               // the reply a byte at a time, 200 ms apart, while the client stays
};

enum class server_cert {
    trusted,      // for "localhost", from the authority the client trusts
    other_host,   // for "other.example", from the authority the client trusts
    untrusted_ca, // for "localhost", from an authority the client does not know
};

struct test_server_options
{
    reply_mode mode = reply_mode::reply;
    std::string reply{};
    server_cert cert = server_cert::trusted;
    bool tls10_only = false; // offer TLS 1.0 and nothing else
    bool sha1_only = false;  // TLS 1.2 at most, signing the handshake with SHA-1 only
    uint16_t port = 0;       // 0: any free port; else this one, taken over at once from a
                             // server that just left it
    std::string cert_pem{};  // with key_pem: this certificate instead of the one `cert` names,
    std::string key_pem{};   // even one too weak for the client's taste
};

class tls_test_server
{
public:
    tls_test_server() = default;
    ~tls_test_server() { stop(); }
    tls_test_server(const tls_test_server&) = delete;
    tls_test_server& operator=(const tls_test_server&) = delete;

    // Listens on an ephemeral port and serves connections one at a time in a
    // thread of its own. Returns false when it could not start.
    bool start(const test_server_options& options);
    // Ends the thread; every wait inside is bounded, so this returns promptly.
    void stop();

    uint16_t port() const { return m_port; }
    int connections() const { return m_connections; }
    // Connections that have been dealt with and closed.
    int finished() const { return m_finished; }
    // The bytes received on each connection whose handshake succeeded.
    std::vector<std::string> requests() const;
    // The name the client asked for (SNI) on each connection whose handshake
    // succeeded; nullopt where it asked for none.
    std::vector<std::optional<std::string>> server_names() const;
    // Waits up to five seconds until `count` connections are finished.
    bool wait_finished(int count) const;

private:
    void run();
    void serve(int fd);

    test_server_options m_options;
    SSL_CTX* m_ctx = nullptr;
    int m_listen = -1;
    int m_wake[2] = {-1, -1};
    uint16_t m_port = 0;
    std::thread m_thread;
    std::atomic<int> m_connections{0};
    std::atomic<int> m_finished{0};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_requests;
    std::vector<std::optional<std::string>> m_server_names;
};

// A port on 127.0.0.1 that nothing listens on.
uint16_t closed_port();

// The service key the tests share with their servers, as text and as bytes.
extern const char kTestServiceKey[];
void test_service_key(unsigned char key[16]);

// A kind-4 reply carrying `apdu` as the unlock command, wrapped under the test key.
std::string kind4_reply(const std::vector<unsigned char>& apdu);

// Gives every test a private folder for the trusted authority's file and the
// trace, a service configuration pointing at them (host "localhost", the test
// key, a two-second time limit), and no service endpoint.
class service_test : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // Makes the configuration ask for `tls_min_version` and `timeout_seconds`.
    void configure(int tls_min_version, int timeout_seconds);
    // Starts m_server and keeps 127.0.0.1 and its port as the service endpoint.
    [[nodiscard]] bool start_server(const test_server_options& options);
    std::string read_trace() const;

    std::filesystem::path m_dir;
    tls_test_server m_server;
};
