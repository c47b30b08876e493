/*
 * Tests the three request exchanges, certificate registration, unlock command request and status
 * report, and resolving the service host, against a scripted TLS server. Each test checks the
 * exact request text the server received, or unwraps a member with test_service_key and compares
 * the bytes inside. Other tests check the result code that reaches the caller and the limits on
 * the returned command buffer. Argument checks must fail before any connection is made, and
 * exchanges made one after another each open their own connection.
 */
#include "service/exchanges.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

#include "service/channel.h"
#include "service/envelope.h"
#include "service/messages.h"
#include "support/tls_test_server.h"

namespace {

// Serial number sent in every request of this file, checked as the "sn" member.
const char kSn[] = "KRV7350000000042";
const std::string kStatusAnswer = R"({"errorcode":"0","recode":"5"})"
                                  "\n";

// Frees the parsed tree on every return path of unwrap_member.
struct json_deleter
{
    void operator()(cJSON* item) const { cJSON_Delete(item); }
};
using json_ptr = std::unique_ptr<cJSON, json_deleter>;

// The bytes inside the envelope held by member `name` of the request `text`.
std::vector<unsigned char> unwrap_member(const std::string& text, const char* name)
{
    json_ptr root(cJSON_Parse(text.c_str()));
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(root.get(), name);
    // An absent member, or one that is not a string, gives an empty vector, which can never equal
    // a non-empty expected value.
    if (!cJSON_IsString(item))
        return {};
    unsigned char key[16];
    test_service_key(key);
    // len goes in as the buffer's capacity and comes back as the number of bytes unwrapped; a
    // nonzero return gives an empty vector.
    std::vector<unsigned char> out(kEnvelopeCapacity);
    int len = static_cast<int>(out.size());
    if (unwrap_envelope_with_key(key, item->valuestring,
                                 static_cast<int>(std::strlen(item->valuestring)), out.data(),
                                 &len) != 0)
        return {};
    out.resize(static_cast<size_t>(len));
    return out;
}

// The first len characters, or the whole text if it is shorter.
std::string request_start(const std::string& text, size_t len)
{
    return text.substr(0, std::min(len, text.size()));
}

struct unlock_input
{
    unsigned char session_key[16];
    unsigned char mac_key[16];
    unsigned char mac_iv[16];
    unsigned char challenge[8];
    // Fixed byte patterns make the expected hex predictable: session key 0x10..0x1F, MAC key
    // 0xA0..0xAF, IV 0xF0..0xFF, challenge 0xC0..0xC7.
    unlock_input()
    {
        for (int i = 0; i < 16; ++i) {
            session_key[i] = static_cast<unsigned char>(0x10 + i);
            mac_key[i] = static_cast<unsigned char>(0xA0 + i);
            mac_iv[i] = static_cast<unsigned char>(0xF0 + i);
        }
        for (int i = 0; i < 8; ++i)
            challenge[i] = static_cast<unsigned char>(0xC0 + i);
    }
};

// Uses the fixed verify code "7QX2KD" and algorithm "AES" that the expected request text repeats.
int request_unlock(const unlock_input& in, unsigned char* apdu, int* apdu_len)
{
    return request_unlock_apdu(kSn, "7QX2KD", in.session_key, in.mac_key, "AES", in.mac_iv,
                               in.challenge, apdu, apdu_len);
}

// Byte i is i*7+3 kept to 8 bits, e.g. 0→3, 1→10, 40→283→27. Since 7 is odd the pattern repeats
// only every 256 bytes, so a shifted or dropped byte shows up.
std::vector<unsigned char> command_of(size_t len)
{
    std::vector<unsigned char> apdu(len);
    for (size_t i = 0; i < len; ++i)
        apdu[i] = static_cast<unsigned char>(i * 7 + 3);
    return apdu;
}

} // namespace

using ExchangeTest = service_test;

// Null or empty hosts and port 0 are refused with kResultFailed, while an unknown host gives
// kResultHostNotFound. None of them prints anything, and the endpoint set by start_server still
// serves exactly one connection afterwards.
TEST_F(ExchangeTest, ExchangeResolveFailuresKeepEndpoint)
{
    ASSERT_TRUE(start_server({reply_mode::reply, kStatusAnswer}));
    struct
    {
        const char* host;
        uint16_t port;
        int result;
    } cases[] = {
        {nullptr, 8090, kResultFailed},
        {"", 8090, kResultFailed},
        {"localhost", 0, kResultFailed},
        {"no-such-host.invalid", 8090, kResultHostNotFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host ? c.host : "(none)");
        testing::internal::CaptureStdout();
        EXPECT_EQ(resolve_service_host(c.host, c.port), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
    EXPECT_EQ(report_unlock_status(kSn, 0, 0), kResultOk);
    EXPECT_EQ(m_server.connections(), 1);
}

TEST_F(ExchangeTest, ExchangeResolveReplacesEndpoint)
{
    ASSERT_TRUE(start_server({reply_mode::reply, kStatusAnswer}));
    set_service_endpoint("127.0.0.1", closed_port());
    ASSERT_EQ(report_unlock_status(kSn, 0, 0), kResultConnect);

    testing::internal::CaptureStdout();
    EXPECT_EQ(resolve_service_host("localhost", m_server.port()), kResultOk);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "input ip : 127.0.0.1\n");
    EXPECT_EQ(report_unlock_status(kSn, 0, 0), kResultOk);
    EXPECT_EQ(m_server.connections(), 1);
}

// No endpoint has been set; every exchange fails to connect, and apdu_len is left at its input
// value of 100.
TEST_F(ExchangeTest, ExchangeWithoutEndpointFailsToConnect)
{
    unlock_input in;
    unsigned char cert[4] = {1, 2, 3, 4};
    unsigned char apdu[100];
    int apdu_len = sizeof apdu;
    EXPECT_EQ(send_cert_info(kSn, cert, sizeof cert), kResultConnect);
    EXPECT_EQ(request_unlock(in, apdu, &apdu_len), kResultConnect);
    EXPECT_EQ(apdu_len, 100);
    EXPECT_EQ(report_unlock_status(kSn, 0, 0), kResultConnect);
}

// Each null pointer or non-positive certificate length is rejected before connecting, which the
// zero connection count proves.
TEST_F(ExchangeTest, ExchangeMissingArgumentsMakeNoConnection)
{
    ASSERT_TRUE(start_server({reply_mode::reply, kStatusAnswer}));
    unlock_input in;
    const unsigned char cert[4] = {1, 2, 3, 4};
    unsigned char apdu[100];
    int apdu_len = sizeof apdu;

    EXPECT_EQ(send_cert_info(kSn, cert, 0), kResultFailed);
    EXPECT_EQ(send_cert_info(kSn, cert, -4), kResultFailed);
    EXPECT_EQ(send_cert_info(kSn, nullptr, 4), kResultFailed);
    EXPECT_EQ(send_cert_info(nullptr, cert, 4), kResultFailed);
    EXPECT_EQ(report_unlock_status(nullptr, 1, 1), kResultFailed);

    const char* sn = kSn;
    const char* code = "7QX2KD";
    const char* alg = "AES";
    const unsigned char* session = in.session_key;
    const unsigned char* mac = in.mac_key;
    const unsigned char* iv = in.mac_iv;
    const unsigned char* challenge = in.challenge;
    EXPECT_EQ(request_unlock_apdu(nullptr, code, session, mac, alg, iv, challenge, apdu, &apdu_len),
              kResultFailed);
    EXPECT_EQ(request_unlock_apdu(sn, nullptr, session, mac, alg, iv, challenge, apdu, &apdu_len),
              kResultFailed);
    EXPECT_EQ(request_unlock_apdu(sn, code, nullptr, mac, alg, iv, challenge, apdu, &apdu_len),
              kResultFailed);
    EXPECT_EQ(request_unlock_apdu(sn, code, session, nullptr, alg, iv, challenge, apdu, &apdu_len),
              kResultFailed);
    EXPECT_EQ(request_unlock_apdu(sn, code, session, mac, nullptr, iv, challenge, apdu, &apdu_len),
              kResultFailed);
    EXPECT_EQ(request_unlock_apdu(sn, code, session, mac, alg, nullptr, challenge, apdu, &apdu_len),
              kResultFailed);
    EXPECT_EQ(request_unlock_apdu(sn, code, session, mac, alg, iv, nullptr, apdu, &apdu_len),
              kResultFailed);
    EXPECT_EQ(request_unlock_apdu(sn, code, session, mac, alg, iv, challenge, nullptr, &apdu_len),
              kResultFailed);
    EXPECT_EQ(request_unlock_apdu(sn, code, session, mac, alg, iv, challenge, apdu, nullptr),
              kResultFailed);

    EXPECT_EQ(m_server.connections(), 0);
}

// A 700-byte certificate; the request must start with code "3" and the serial, end with "}\n", and
// hold in "certinfo" an envelope that unwraps to the same bytes.
TEST_F(ExchangeTest, ExchangeCertRegistrationSendsWrappedCertificate)
{
    ASSERT_TRUE(start_server({reply_mode::reply, R"({"errorcode":"0","recode":"3"})"}));
    std::vector<unsigned char> cert = command_of(700);
    EXPECT_EQ(send_cert_info(kSn, cert.data(), static_cast<int>(cert.size())), kResultOk);

    auto requests = m_server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string start = std::string(R"({"code":"3","sn":")") + kSn + R"(","certinfo":")";
    EXPECT_EQ(request_start(requests[0], start.size()), start);
    EXPECT_TRUE(requests[0].ends_with("\"}\n"));
    EXPECT_EQ(unwrap_member(requests[0], "certinfo"), cert);
}

// Service error code "3" comes back to the caller as result 17 rather than kResultOk.
TEST_F(ExchangeTest, ExchangeServiceErrorCodeIsMapped)
{
    ASSERT_TRUE(start_server({reply_mode::reply, R"({"errorcode":"3","recode":"3"})"}));
    const unsigned char cert[4] = {1, 2, 3, 4};
    EXPECT_EQ(send_cert_info(kSn, cert, sizeof cert), 17);
}

// The scripted reply carries a 40-byte command, which must come back byte for byte in apdu.
TEST_F(ExchangeTest, ExchangeUnlockHandsOutCommand)
{
    const std::vector<unsigned char> command = command_of(40);
    ASSERT_TRUE(start_server({reply_mode::reply, kind4_reply(command)}));
    unlock_input in;
    unsigned char apdu[100] = {};
    int apdu_len = sizeof apdu;
    ASSERT_EQ(request_unlock(in, apdu, &apdu_len), kResultOk);
    EXPECT_EQ(std::vector<unsigned char>(apdu, apdu + apdu_len), command);

    auto requests = m_server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string start = std::string(R"({"code":"4","sn":")") + kSn + R"(","data":")";
    EXPECT_EQ(request_start(requests[0], start.size()), start);
    std::vector<unsigned char> data = unwrap_member(requests[0], "data");
    // Each key is written as uppercase hex, two digits per byte: 16-byte keys give 32 digits and
    // the 8-byte challenge gives 16.
    EXPECT_EQ(std::string(data.begin(), data.end()),
              R"({"verifycode":"7QX2KD","sessionkey":"101112131415161718191A1B1C1D1E1F",)"
              R"("mackey":"A0A1A2A3A4A5A6A7A8A9AAABACADAEAF","algtype":"AES",)"
              R"("macIv":"F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF","challengeCode":"C0C1C2C3C4C5C6C7"})");
}

// A reply without a command still succeeds, but reports length 0 and leaves the buffer untouched,
// so the 0xAA fill remains.
TEST_F(ExchangeTest, ExchangeUnlockAnsweredWithoutCommandGivesLengthZero)
{
    ASSERT_TRUE(start_server({reply_mode::reply, R"({"errorcode":"0","recode":"3"})"}));
    unlock_input in;
    unsigned char apdu[100];
    std::memset(apdu, 0xAA, sizeof apdu);
    int apdu_len = sizeof apdu;
    EXPECT_EQ(request_unlock(in, apdu, &apdu_len), kResultOk);
    EXPECT_EQ(apdu_len, 0);
    EXPECT_EQ(apdu[0], 0xAA);
}

// apdu_len states a capacity of 100 in a 101-byte array, and the extra byte guards against writes
// past that capacity. A 100-byte command fits exactly, while 101 and 1024 bytes are rejected as
// unreadable, with the buffer untouched and apdu_len still 100.
TEST_F(ExchangeTest, ExchangeUnlockCommandMustFitCapacity)
{
    struct
    {
        size_t command;
        int result;
    } cases[] = {{100, kResultOk}, {101, kResultUnreadableReply}, {1024, kResultUnreadableReply}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const std::vector<unsigned char> command = command_of(c.command);
        tls_test_server server;
        ASSERT_TRUE(server.start({reply_mode::reply, kind4_reply(command)}));
        set_service_endpoint("127.0.0.1", server.port());

        unlock_input in;
        unsigned char apdu[101];
        std::memset(apdu, 0xAA, sizeof apdu);
        int apdu_len = 100;
        EXPECT_EQ(request_unlock(in, apdu, &apdu_len), c.result);
        if (c.result == kResultOk) {
            EXPECT_EQ(apdu_len, 100);
            EXPECT_EQ(std::vector<unsigned char>(apdu, apdu + 100), command);
        } else {
            EXPECT_EQ(apdu_len, 100);
            EXPECT_EQ(std::vector<unsigned char>(apdu, apdu + 100),
                      std::vector<unsigned char>(100, 0xAA));
        }
        EXPECT_EQ(apdu[100], 0xAA);
    }
}

// Any nonzero flag is sent as "1": 5 and 1 both give "1", -3 gives "1", and 0 stays "0". The whole
// request text is compared, newline included.
TEST_F(ExchangeTest, ExchangeStatusReportSendsExactRequest)
{
    struct
    {
        int sopin;
        int unlock;
        const char* flags;
    } cases[] = {
        {0, 0, R"("sopinstatus":"0","unlockstatus":"0")"},
        {5, 1, R"("sopinstatus":"1","unlockstatus":"1")"},
        {0, -3, R"("sopinstatus":"0","unlockstatus":"1")"},
    };
    ASSERT_TRUE(start_server({reply_mode::reply, kStatusAnswer}));
    for (const auto& c : cases)
        EXPECT_EQ(report_unlock_status(kSn, c.sopin, c.unlock), kResultOk);

    auto requests = m_server.requests();
    ASSERT_EQ(requests.size(), std::size(cases));
    for (size_t i = 0; i < requests.size(); ++i)
        EXPECT_EQ(requests[i],
                  std::string(R"({"code":"5","sn":")") + kSn + "\"," + cases[i].flags + "}\n");
}

TEST_F(ExchangeTest, ExchangesInARowUseOwnConnections)
{
    ASSERT_TRUE(start_server({reply_mode::reply, kStatusAnswer}));
    EXPECT_EQ(report_unlock_status(kSn, 0, 0), kResultOk);
    EXPECT_EQ(report_unlock_status(kSn, 1, 1), kResultOk);
    // Waiting for both sessions to finish ensures the counts below include the second connection.
    EXPECT_TRUE(m_server.wait_finished(2));
    EXPECT_EQ(m_server.connections(), 2);
    EXPECT_EQ(m_server.requests().size(), 2u);
}

TEST_F(ExchangeTest, ExchangeFailuresReachCaller)
{
    // A one-second limit keeps the silent-server row short.
    configure(0x0303, 1);
    const std::string long_reply =
        R"({"errorcode":"0","recode":"5","pad":")" + std::string(2100, 'p') + "\"}\n";
    struct
    {
        const char* name;
        test_server_options server;
        int result;
        bool request_seen;
    } cases[] = {
        {"closed after the request", {reply_mode::close_after_request}, kResultFailed, true},
        {"dropped after the request", {reply_mode::drop_after_request}, kResultFailed, true},
        {"no reply at all", {reply_mode::never_reply}, kResultFailed, true},
        {"garbage", {reply_mode::reply, "<html>busy</html>\n"}, kResultUnreadableReply, true},
        {"reply longer than the buffer",
         {reply_mode::reply, long_reply},
         kResultUnreadableReply,
         true},
        {"untrusted server",
         {reply_mode::reply, kStatusAnswer, server_cert::untrusted_ca},
         kResultHandshake,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tls_test_server server;
        ASSERT_TRUE(server.start(c.server));
        set_service_endpoint("127.0.0.1", server.port());
        EXPECT_EQ(report_unlock_status(kSn, 0, 0), c.result);
        // The server's session must finish before its recorded requests are read; an untrusted
        // certificate fails the handshake, so no request arrives.
        EXPECT_TRUE(server.wait_finished(1));
        EXPECT_EQ(server.requests().size(), c.request_seen ? 1u : 0u);
    }
}
