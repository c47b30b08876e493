#include "service/channel.h"

#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <thread>

#include "service/messages.h"
#include "service/settings.h"
#include "support/tls_test_server.h"

namespace {

using namespace std::chrono_literals;

// The trailing newline is part of the request, so the byte count ssl_send must report includes it.
const std::string kRequest = R"({"code":"5","sn":"S","sopinstatus":"0","unlockstatus":"0"})"
                             "\n";
// The server sends this back; tests compare both its size and its text, newline included.
const std::string kReply = R"({"errorcode":"0","recode":"5"})"
                           "\n";

// Owns a channel so that ssl_close runs on every way out of a test, including an ASSERT that
// returns early. conn stays null when ssl_init failed, and ssl_close must accept null.
struct channel_holder
{
    ssl_client* conn = nullptr;
    ~channel_holder() { ssl_close(conn); }
};

// The size is narrowed to int to match ssl_send; the texts here are short enough for that.
int send_text(ssl_client* conn, const std::string& text)
{
    return ssl_send(conn, text.data(), static_cast<int>(text.size()));
}

// The trace with every line's time stamp and ids taken off.
std::string trace_messages(const std::string& trace)
{
    // Matches, at the start of the text or after a newline, four digits and a slash running up to
    // the first "] " on that line. "$1" puts the newline back, so blank lines survive. For
    // example, "0000/ab] msg" becomes "msg".
    return std::regex_replace(trace, std::regex(R"((^|\n)\d{4}/[^\]\n]*\] )"), "$1");
}

// Formats a pointer with the same %p the channel uses, so the expected text matches however the
// platform prints pointers; the result is cut at 127 characters.
std::string format_pointer(const char* format, const void* p)
{
    char text[128];
    std::snprintf(text, sizeof text, format, p);
    return text;
}

} // namespace

using ChannelTest = service_test;

TEST_F(ChannelTest, ChannelWithoutEndpointOrListenerFailsToConnect)
{
    // conn points at a placeholder beforehand, so the null check shows that ssl_init reset it
    // rather than left it alone.
    ssl_client placeholder;
    ssl_client* conn = &placeholder;
    EXPECT_EQ(ssl_init(&conn), kResultConnect);
    EXPECT_EQ(conn, nullptr);

    // closed_port gives a port with no listener, so the connection attempt itself fails.
    set_service_endpoint("127.0.0.1", closed_port());
    conn = &placeholder;
    EXPECT_EQ(ssl_init(&conn), kResultConnect);
    EXPECT_EQ(conn, nullptr);
}

TEST_F(ChannelTest, ChannelWithoutPlaceOrChannelDoesNothing)
{
    char buf[kChannelBufferSize] = {};
    // Null inputs are turned away with kResultFailed, and ssl_close(nullptr) must simply return.
    EXPECT_EQ(ssl_init(nullptr), kResultFailed);
    EXPECT_EQ(ssl_send(nullptr, "x", 1), kResultFailed);
    EXPECT_EQ(ssl_recv(nullptr, buf), kResultFailed);
    ssl_close(nullptr);
}

// Every case needs its own server, because the certificate and protocol options differ. No request
// is ever sent after a failed handshake, so the server must count one connection and record no
// request.
TEST_F(ChannelTest, ChannelRefusesServerItCannotTrust)
{
    struct
    {
        const char* name;
        server_cert cert;
        bool tls10_only;
        bool sha1_only;
    } cases[] = {
        {"authority outside the trusted set", server_cert::untrusted_ca, false, false},
        {"certificate for another host name", server_cert::other_host, false, false},
        {"server speaking TLS 1.0 only", server_cert::trusted, true, false},
        {"server signing with SHA-1 only", server_cert::trusted, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tls_test_server server;
        // The options are positional: mode, reply, cert, tls10_only, sha1_only, in the field order
        // of test_server_options.
        ASSERT_TRUE(server.start({reply_mode::reply, kReply, c.cert, c.tls10_only, c.sha1_only}));
        set_service_endpoint("127.0.0.1", server.port());

        ssl_client placeholder;
        ssl_client* conn = &placeholder;
        // A failed handshake prints its "SSL_connect fail" line to stdout, so the output is
        // captured here to be checked below.
        testing::internal::CaptureStdout();
        int result = ssl_init(&conn);
        std::string out = testing::internal::GetCapturedStdout();

        EXPECT_EQ(result, kResultHandshake);
        EXPECT_EQ(conn, nullptr);
        EXPECT_TRUE(out.starts_with("SSL_connect fail. errcode : ")) << out;
        // Waiting lets the server thread finish counting before connections() and requests() are
        // read.
        EXPECT_TRUE(server.wait_finished(1));
        EXPECT_EQ(server.connections(), 1);
        EXPECT_TRUE(server.requests().empty());
    }
}

TEST_F(ChannelTest, ChannelAcceptsTls10WhenSettingAllowsIt)
{
    // 0x0301 is the TLS 1.0 protocol number; lowering the floor to it lets the TLS 1.0-only server
    // through.
    configure(0x0301, 2);
    ASSERT_TRUE(start_server({reply_mode::reply, kReply, server_cert::trusted, true}));
    channel_holder channel;
    ASSERT_EQ(ssl_init(&channel.conn), kResultOk);
    EXPECT_EQ(send_text(channel.conn, kRequest), static_cast<int>(kRequest.size()));
    char buf[kChannelBufferSize] = {};
    EXPECT_EQ(ssl_recv(channel.conn, buf), static_cast<int>(kReply.size()));
    EXPECT_EQ(std::string(buf), kReply);
    // The trace prints the negotiated version in hex without a 0x, so TLS 1.0 appears as 301.
    EXPECT_NE(read_trace().find("] before SSL_write client->ssl-value:301\n\n"), std::string::npos);
}

// Each case spoils one field of a working configuration and must fail with kResultTlsObjects. The
// server's connection count of zero at the end shows that no case got as far as connecting.
TEST_F(ChannelTest, ChannelUnusableSettingsFailBeforeConnecting)
{
    ASSERT_TRUE(start_server({reply_mode::reply, kReply}));
    const service_config good = current_service_config();
    struct
    {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing; the folder
        // argument lets the first case name a file that does not exist.
        void (*spoil)(service_config&, const std::filesystem::path&);
    } cases[] = {
        {"missing trust file",
         [](service_config& c, const std::filesystem::path& dir) {
             c.ca_file = (dir / "missing.pem").string();
         }},
        {"no host name to check",
         [](service_config& c, const std::filesystem::path&) { c.host = ""; }},
        {"no protocol floor",
         [](service_config& c, const std::filesystem::path&) { c.tls_min_version = 0; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy of good is taken each time, so exactly one field is wrong per case.
        service_config config = good;
        c.spoil(config, m_dir);
        set_service_config(config);
        ssl_client* conn = nullptr;
        EXPECT_EQ(ssl_init(&conn), kResultTlsObjects);
        EXPECT_EQ(conn, nullptr);
    }
    EXPECT_EQ(m_server.connections(), 0);
}

TEST_F(ChannelTest, ChannelTraceFollowsEveryStep)
{
    ASSERT_TRUE(start_server({reply_mode::reply, kReply}));
    channel_holder channel;
    ASSERT_EQ(ssl_init(&channel.conn), kResultOk);
    ASSERT_EQ(send_text(channel.conn, kRequest), static_cast<int>(kRequest.size()));

    // Both pointers are kept because the expected trace prints the channel and its SSL object with
    // %p.
    const void* conn = channel.conn;
    const void* ssl = channel.conn->ssl;
    int version = SSL_version(channel.conn->ssl);
    // The server may settle on either TLS 1.2 or TLS 1.3, so the version line is built from
    // whatever was negotiated.
    EXPECT_TRUE(version == TLS1_2_VERSION || version == TLS1_3_VERSION) << version;
    char version_line[64];
    std::snprintf(version_line, sizeof version_line, "before SSL_write client->ssl-value:%x\n\n",
                  static_cast<unsigned>(version));
    // The expected trace, in order: the lines from creating and connecting the SSL object, the
    // lines from ssl_init, then the lines around the write, with blank lines where the channel
    // writes them.
    std::string expected =
        format_pointer("SSL_new: client->ssl: %p\n", ssl) +
        format_pointer("SSL_connect: client->ssl: %p\n", ssl) +
        format_pointer("ssl_init: client->ssl: %p\n", ssl) +
        format_pointer("ssl_init: client: %p\n", conn) +
        format_pointer("ssl_init: *conn: %p\n", conn) + format_pointer("client.conn:%p\n\n", conn) +
        format_pointer("before SSL_write client: %p \n", conn) +
        format_pointer("before SSL_write client->ssl-address:%p\n\n", ssl) + version_line +
        format_pointer("after SSL_write  client->ssl:%p\n\n", ssl);
    EXPECT_EQ(trace_messages(read_trace()), expected);
    // The request has reached the server once the reply is read.
    char buf[kChannelBufferSize] = {};
    EXPECT_GT(ssl_recv(channel.conn, buf), 0);
    EXPECT_EQ(m_server.requests(), std::vector<std::string>{kRequest});
}

TEST_F(ChannelTest, ChannelReadsReplyInTwoRecordsWhole)
{
    // The reply arrives in two records with a pause between them, yet it must come back whole from
    // a single ssl_recv.
    ASSERT_TRUE(start_server({reply_mode::reply_in_two_records, kReply}));
    channel_holder channel;
    ASSERT_EQ(ssl_init(&channel.conn), kResultOk);
    ASSERT_GT(send_text(channel.conn, kRequest), 0);
    char buf[kChannelBufferSize] = {};
    EXPECT_EQ(ssl_recv(channel.conn, buf), static_cast<int>(kReply.size()));
    EXPECT_EQ(std::string(buf), kReply);
}

TEST_F(ChannelTest, ChannelLongReplyStopsShortOfBufferEnd)
{
    // The reply is 37 + 3000 + 2 = 3039 bytes; the test expects it to be more than the buffer can
    // hold.
    std::string reply = R"({"errorcode":"0","recode":"5","pad":")" + std::string(3000, 'p') + "\"}";
    ASSERT_TRUE(start_server({reply_mode::reply, reply}));
    channel_holder channel;
    ASSERT_EQ(ssl_init(&channel.conn), kResultOk);
    ASSERT_GT(send_text(channel.conn, kRequest), 0);
    char buf[kChannelBufferSize];
    // Filling the buffer with 'z' shows that the zero in its last byte was written by ssl_recv.
    std::memset(buf, 'z', sizeof buf);
    EXPECT_EQ(ssl_recv(channel.conn, buf), kChannelBufferSize - 1);
    EXPECT_EQ(buf[kChannelBufferSize - 1], '\0');
    EXPECT_EQ(std::string(buf), reply.substr(0, kChannelBufferSize - 1));
}

TEST_F(ChannelTest, ChannelReadFailsWithoutReply)
{
    // A one-second limit keeps the never_reply case short, since it ends only when the read times
    // out.
    configure(0x0303, 1);
    for (reply_mode mode : {reply_mode::close_after_request, reply_mode::drop_after_request,
                            reply_mode::never_reply}) {
        SCOPED_TRACE(static_cast<int>(mode));
        tls_test_server server;
        ASSERT_TRUE(server.start({mode, kReply}));
        set_service_endpoint("127.0.0.1", server.port());
        channel_holder channel;
        ASSERT_EQ(ssl_init(&channel.conn), kResultOk);
        ASSERT_GT(send_text(channel.conn, kRequest), 0);
        char buf[kChannelBufferSize] = {};
        // A clean close, an abrupt drop and silence must all give zero or less and leave the
        // buffer empty.
        EXPECT_LE(ssl_recv(channel.conn, buf), 0);
        EXPECT_EQ(buf[0], '\0');
    }
}

TEST_F(ChannelTest, ChannelWriteToVanishedPeerFailsWithoutSignal)
{
    ASSERT_TRUE(start_server({reply_mode::close_after_handshake, kReply}));
    channel_holder channel;
    ASSERT_EQ(ssl_init(&channel.conn), kResultOk);
    // Waiting until the server has closed makes sure every write below goes to a peer that is
    // gone.
    ASSERT_TRUE(m_server.wait_finished(1));
    // The first write reaches a closed socket and draws a reset; the next
    // ones meet the broken pipe, which must be an error, not SIGPIPE.
    int result = 1;
    // The loop is bounded at 20 tries, about 400 ms, so the test still ends if every write
    // succeeds; EXPECT_LE then reports it.
    for (int i = 0; i < 20 && result > 0; ++i) {
        result = send_text(channel.conn, kRequest);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_LE(result, 0);
}
