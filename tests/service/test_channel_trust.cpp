// What the channel accepts of a server's chain and what it tells the server
// of the name it wants.
#include <optional>
#include <string>
#include <vector>

#include "service/channel.h"
#include "service/messages.h"
#include "service/settings.h"
#include "support/tls_test_server.h"
#include "testbed/pki.h"

namespace {

const std::string kReply = R"({"errorcode":"0","recode":"5"})"
                           "\n";

// Adds helpers that replace the trust file, change the configured host, and run one handshake with
// a chosen leaf certificate.
class ChannelTrustTest : public service_test
{
protected:
    // Trusts `anchor` alone from now on.
    void trust(const pem_pair& anchor)
    {
        // Overwrites ca.pem in the test folder. An ASSERT inside this helper ends only the helper,
        // not the test that called it.
        ASSERT_EQ(write_private_file((m_dir / "ca.pem").string(), anchor.cert_pem, 0644), 0);
    }

    void set_host(const std::string& host)
    {
        // The current configuration is read back first, so only the host changes.
        service_config config = current_service_config();
        config.host = host;
        set_service_config(config);
    }

    // One handshake against a server showing `leaf`; the result of ssl_init.
    int handshake(const pem_pair& leaf, bool tls10_only, tls_test_server& server)
    {
        // The server closes right after the handshake, so only the result of ssl_init matters and
        // the reply is never read.
        test_server_options options{reply_mode::close_after_handshake, kReply};
        options.tls10_only = tls10_only;
        options.cert_pem = leaf.cert_pem;
        options.key_pem = leaf.key_pem;
        // -100 marks a server that did not start. It is returned rather than asserted, because
        // ASSERT cannot be used in a function returning int.
        if (!server.start(options))
            return -100;
        set_service_endpoint("127.0.0.1", server.port());
        ssl_client* conn = nullptr;
        // Refused handshakes print to stdout; capturing keeps that out of the test output, and the
        // text is thrown away.
        testing::internal::CaptureStdout();
        const int result = ssl_init(&conn);
        testing::internal::GetCapturedStdout();
        // This runs even when ssl_init failed and left conn null.
        ssl_close(conn);
        return result;
    }
};

// Every case runs under three settings: a TLS 1.2 floor, a TLS 1.0 floor with a modern server, and
// a TLS 1.0 floor with a TLS 1.0-only server. Each leaf must get the same verdict under all three.
TEST_F(ChannelTrustTest, WeakChainIsRefusedUnderEveryProtocolFloor)
{
    const auto anchor = make_ca("Lumora Test CA");
    const auto sha1_anchor = make_ca("Lumora SHA-1 Test CA", {.sha1 = true});
    ASSERT_TRUE(anchor && sha1_anchor);
    const auto small_key = make_server_cert(*anchor, "localhost", {.rsa_bits = 1024});
    const auto sha1_signed = make_server_cert(*anchor, "localhost", {.sha1 = true});
    const auto strong = make_server_cert(*anchor, "localhost", {.rsa_bits = 2048});
    // The anchor's own signature is never relied on, so SHA-1 there is no weakness.
    const auto under_sha1_anchor = make_server_cert(*sha1_anchor, "localhost");
    ASSERT_TRUE(small_key && sha1_signed && strong && under_sha1_anchor);

    struct
    {
        const char* name;
        const pem_pair& anchor;
        const pem_pair& leaf;
        bool accepted;
    } cases[] = {
        {"1024-bit RSA server key", *anchor, *small_key, false},
        {"server certificate signed with SHA-1", *anchor, *sha1_signed, false},
        {"2048-bit RSA server key", *anchor, *strong, true},
        {"SHA-1 only on the trust anchor", *sha1_anchor, *under_sha1_anchor, true},
    };
    struct
    {
        int floor;
        bool tls10_server;
    } settings[] = {{0x0303, false}, {0x0301, false}, {0x0301, true}};
    for (const auto& setting : settings) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", floor " + std::to_string(setting.floor) +
                         (setting.tls10_server ? ", TLS 1.0 server" : ", TLS 1.3 server"));
            // The configuration and the trust file are rewritten for every case, so no case
            // inherits another's settings.
            configure(setting.floor, 2);
            trust(c.anchor);
            tls_test_server server;
            EXPECT_EQ(handshake(c.leaf, setting.tls10_server, server),
                      c.accepted ? kResultOk : kResultHandshake);
        }
    }
}

// A host name is sent as SNI, while literal IPv4 and IPv6 addresses are not, so the server records
// nullopt for them.
TEST_F(ChannelTrustTest, ServerNameIsSentForNamesOnly)
{
    const auto anchor = make_ca("Lumora Test CA");
    ASSERT_TRUE(anchor);
    struct
    {
        const char* host;
        std::optional<std::string> sent;
    } cases[] = {
        {"localhost", "localhost"},
        {"127.0.0.1", std::nullopt},
        {"::1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        const auto leaf = make_server_cert(*anchor, c.host);
        ASSERT_TRUE(leaf);
        trust(*anchor);
        set_host(c.host);
        tls_test_server server;
        // The certificate names the host, so the handshake goes through either way.
        ASSERT_EQ(handshake(*leaf, false, server), kResultOk);
        // The server has to finish recording the connection before server_names() is read.
        ASSERT_TRUE(server.wait_finished(1));
        EXPECT_EQ(server.server_names(), std::vector<std::optional<std::string>>{c.sent});
    }
}

} // namespace
