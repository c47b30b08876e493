/*
 * Checks the service message layer from end to end. Requests from build_status_request,
 * build_cert_request and build_unlock_request are compared with exact wire lines, and replies run
 * through parse_service_reply are checked field by field in a service_reply record. The Messages
 * fixture installs a service key before each test and clears it afterwards, and its parse helper
 * zeroes the record and captures what the parser prints. envelope_of and plain_of wrap and unwrap
 * with the same key, so tests can build reply envelopes and open request envelopes. dump_json is
 * checked for its print format and for ending the process when allocation fails.
 */
#include "service/messages.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "service/envelope.h"
#include "service/settings.h"

namespace {

const char kKeyText[] = "00112233445566778899AABBCCDDEEFF";
// envelope_of and plain_of use this key directly while the fixture hands kKeyText to the service,
// so the two must name the same key or test envelopes will not open.
const unsigned char kKey[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
// Every request copies the serial as given, so expected lines append it with its trailing blanks.
const char kSerial[] = "7350A1B2C3D4    "; // blank padding kept

// Wraps plain bytes into envelope text with kKey. len goes in as the buffer capacity and comes
// back as the text length, so the result is cut to exactly what was written. EXPECT_EQ is used
// because ASSERT_EQ can only return from a function returning void.
std::string envelope_of(const std::string& plain)
{
    std::vector<char> out(kEnvelopeCapacity, 0);
    int len = kEnvelopeCapacity;
    EXPECT_EQ(0, wrap_envelope_with_key(kKey, reinterpret_cast<const unsigned char*>(plain.data()),
                                        static_cast<int>(plain.size()), out.data(), &len));
    return std::string(out.data(), static_cast<std::size_t>(len));
}

// Opens envelope text with kKey into raw bytes, the inverse of envelope_of. len again carries the
// capacity in and the length written out.
std::string plain_of(const std::string& text)
{
    std::vector<unsigned char> out(kEnvelopeCapacity, 0);
    int len = kEnvelopeCapacity;
    EXPECT_EQ(0, unwrap_envelope_with_key(kKey, text.data(), static_cast<int>(text.size()),
                                          out.data(), &len));
    return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(len));
}

// Compares every byte with a value-initialised record, so a field counts as touched even when only
// bytes past a string terminator changed.
bool is_zero_filled(const service_reply& r)
{
    const service_reply zero{};
    return std::memcmp(&r, &zero, sizeof r) == 0;
}

class Messages : public ::testing::Test
{
protected:
    // parse_service_reply takes its key from the global service config, so the key is installed
    // before each test.
    void SetUp() override
    {
        service_config config;
        config.key = kKeyText;
        set_service_config(config);
    }
    // Restoring the default config keeps the key from carrying over into later tests.
    void TearDown() override { set_service_config(service_config{}); }

    // Parses `text` into a fresh record, keeping what the dump printed.
    int parse(const std::string& text)
    {
        // Starting from a zeroed record lets checks such as is_zero_filled see what this parse
        // wrote, not what an earlier one left.
        reply = service_reply{};
        ::testing::internal::CaptureStdout();
        const int result = parse_service_reply(&reply, text.c_str());
        dumped = ::testing::internal::GetCapturedStdout();
        return result;
    }

    // Record and captured printout of the latest parse call.
    service_reply reply{};
    std::string dumped;
};

using MessagesRequest = Messages;
using MessagesReply = Messages;

// A status request prints nothing and goes out as one compact JSON line ending in a newline. The
// second call checks that the serial and both status values are copied as given.
TEST_F(MessagesRequest, StatusRequestIsExactlyTheLineOnTheWire)
{
    char dest[kStatusRequestSize] = {};
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(0, build_status_request(dest, sizeof dest, kSerial, "1", "1"));
    EXPECT_EQ("", ::testing::internal::GetCapturedStdout());
    const std::string expected = std::string("{\"code\":\"5\",\"sn\":\"") + kSerial +
                                 "\",\"sopinstatus\":\"1\",\"unlockstatus\":\"1\"}\n";
    EXPECT_EQ(expected, std::string(dest));

    // Clearing dest means the second comparison sees only what the second call wrote.
    std::memset(dest, 0, sizeof dest);
    ASSERT_EQ(0, build_status_request(dest, sizeof dest, "S", "0", "0"));
    EXPECT_STREQ("{\"code\":\"5\",\"sn\":\"S\",\"sopinstatus\":\"0\",\"unlockstatus\":\"0\"}\n",
                 dest);
}

// A certificate request goes out as a compact line and is also dumped to stdout in cJSON's
// formatted style, with tabs and newlines. The 17-byte certificate is one byte past a 16-byte
// block.
TEST_F(MessagesRequest, CertRequestCarriesTheEnvelopeAndIsDumped)
{
    const std::string cert = "0123456789abcdefg";
    // printf '0123456789abcdefg' | openssl enc -aes-128-cbc -K 00112233445566778899AABBCCDDEEFF
    //   -iv 00000000000000000000000000000000 | { head -c16 /dev/zero; cat; } | base64 -w0
    const std::string certinfo = "AAAAAAAAAAAAAAAAAAAAAK6905sUQInV4xys01t6ETpzd6VcvNLR+4qxco0pbqQW";
    // The zeroed buffer lets std::string(dest) stop at the builder's terminator.
    char dest[kLargeRequestSize] = {};
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(0, build_cert_request(kSerial, reinterpret_cast<const unsigned char*>(cert.data()),
                                    static_cast<int>(cert.size()), dest, sizeof dest));
    const std::string printed = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(std::string("{\"code\":\"3\",\"sn\":\"") + kSerial + "\",\"certinfo\":\"" + certinfo +
                  "\"}\n",
              std::string(dest));
    EXPECT_EQ(std::string("{\n\t\"code\":\t\"3\",\n\t\"sn\":\t\"") + kSerial +
                  "\",\n\t\"certinfo\":\t\"" + certinfo + "\"\n}\n",
              printed);
}

// Repeats the check with a real DER certificate. The .envelope vector must hold the expected
// certinfo text byte for byte with nothing after it, because it is spliced into the expected line
// exactly as read.
TEST_F(MessagesRequest, CertRequestOfACertificateFile)
{
    const std::string dir = std::string(LUMORA_SOURCE_DIR) + "/tests/service/vectors/";
    std::ifstream der(dir + "token_cert.der", std::ios::binary);
    std::ifstream env(dir + "token_cert.envelope", std::ios::binary);
    ASSERT_TRUE(der && env);
    const std::string cert{std::istreambuf_iterator<char>(der), {}};
    const std::string certinfo{std::istreambuf_iterator<char>(env), {}};

    char dest[kLargeRequestSize] = {};
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(0, build_cert_request(kSerial, reinterpret_cast<const unsigned char*>(cert.data()),
                                    static_cast<int>(cert.size()), dest, sizeof dest));
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::string("{\"code\":\"3\",\"sn\":\"") + kSerial + "\",\"certinfo\":\"" + certinfo +
                  "\"}\n",
              std::string(dest));
}

// The data member of an unlock request is an envelope. Its plain text is a JSON object of the
// unlock values, with each byte array written as upper-case hex. Unlike the certificate request,
// nothing is printed.
TEST_F(MessagesRequest, UnlockRequestWrapsTheUnlockDataAndPrintsNothing)
{
    unsigned char session_key[16], mac_key[16], mac_iv[16], challenge[8];
    // Each array gets its own pattern so a swapped argument shows in the opened text. For example,
    // mac_iv[1] = 0xA5 ^ 1 = 0xA4, which matches the "A5A4" start of macIv.
    for (int i = 0; i < 16; ++i) {
        session_key[i] = static_cast<unsigned char>(i);
        mac_key[i] = static_cast<unsigned char>(0xF0 + i);
        mac_iv[i] = static_cast<unsigned char>(0xA5 ^ i);
    }
    // challenge[i] = 0x10*i + 0x0C gives 0x0C for i=0 and 0x7C for i=7, hence "0C1C...7C".
    for (int i = 0; i < 8; ++i)
        challenge[i] = static_cast<unsigned char>(0x10 * i + 0x0C);

    char dest[kLargeRequestSize] = {};
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(0, build_unlock_request("K7QZ2M", "AES", kSerial, session_key, mac_key, mac_iv,
                                      challenge, dest, sizeof dest));
    EXPECT_EQ("", ::testing::internal::GetCapturedStdout());

    const std::string wire(dest);
    const std::string head = std::string("{\"code\":\"4\",\"sn\":\"") + kSerial + "\",\"data\":\"";
    const std::string tail = "\"}\n";
    // The head must sit at position 0 and the tail at the very end. Only the envelope between them
    // is taken as data.
    ASSERT_EQ(0u, wire.find(head)) << wire;
    // Guards the substr calls below against a line shorter than head plus tail.
    ASSERT_GT(wire.size(), head.size() + tail.size());
    ASSERT_EQ(tail, wire.substr(wire.size() - tail.size()));
    const std::string data = wire.substr(head.size(), wire.size() - head.size() - tail.size());

    EXPECT_EQ("{\"verifycode\":\"K7QZ2M\","
              "\"sessionkey\":\"000102030405060708090A0B0C0D0E0F\","
              "\"mackey\":\"F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF\","
              "\"algtype\":\"AES\","
              "\"macIv\":\"A5A4A7A6A1A0A3A2ADACAFAEA9A8ABAA\","
              "\"challengeCode\":\"0C1C2C3C4C5C6C7C\"}",
              plain_of(data));
}

// Each builder first runs into a large buffer to learn how many bytes it needs, counting the
// terminator; a 70-character line needs 71. A capacity of need-1 must return -1 and leave every
// byte still 'x'. A capacity of exactly need must succeed with the same text and leave dest[need]
// as 'x'.
TEST_F(MessagesRequest, NeverWritesPastTheDestination)
{
    const unsigned char bytes[16] = {};
    const std::string cert(100, 'c');
    auto cert_request = [&](char* d, int n) {
        return build_cert_request(kSerial, reinterpret_cast<const unsigned char*>(cert.data()),
                                  static_cast<int>(cert.size()), d, n);
    };
    auto unlock_request = [&](char* d, int n) {
        return build_unlock_request("K7QZ2M", "AES", kSerial, bytes, bytes, bytes, bytes, d, n);
    };
    auto status_request = [&](char* d, int n) {
        return build_status_request(d, n, kSerial, "0", "1");
    };
    // std::function lets the three lambdas, each of a different type, share one table. what names
    // the request code in the trace.
    const struct
    {
        const char* what;
        std::function<int(char*, int)> build;
    } builders[] = {{"3", cert_request}, {"4", unlock_request}, {"5", status_request}};

    for (const auto& b : builders) {
        SCOPED_TRACE(std::string("request ") + b.what);
        std::vector<char> full(kLargeRequestSize, 0);
        ::testing::internal::CaptureStdout();
        ASSERT_EQ(0, b.build(full.data(), kLargeRequestSize));
        const int need = static_cast<int>(std::strlen(full.data())) + 1; // its zero too

        // Eight spare bytes past need reveal any write beyond the capacity passed.
        std::vector<char> dest(need + 8, 'x');
        EXPECT_EQ(-1, b.build(dest.data(), need - 1));
        EXPECT_EQ(std::string(dest.size(), 'x'), std::string(dest.data(), dest.size()));
        EXPECT_EQ(0, b.build(dest.data(), need));
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(std::string(full.data()), std::string(dest.data()));
        EXPECT_EQ('x', dest[need]);
    }
}

// kMaxEnvelopePlain is the largest plain length a certificate request accepts: one byte more fails
// and exactly that many succeeds. Null text inputs and unlock data too long to wrap are refused as
// well.
TEST_F(MessagesRequest, RefusesMissingOrOversizedInput)
{
    char dest[kLargeRequestSize] = {};
    const unsigned char bytes[16] = {};
    const std::vector<unsigned char> cert(kMaxEnvelopePlain + 1, 'c');
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(-1,
              build_cert_request(kSerial, cert.data(), kMaxEnvelopePlain + 1, dest, sizeof dest));
    EXPECT_EQ(0, build_cert_request(kSerial, cert.data(), kMaxEnvelopePlain, dest, sizeof dest));
    // dest is cleared after the only call that succeeds, so the final check shows that none of the
    // failing calls wrote into it.
    std::memset(dest, 0, sizeof dest);
    EXPECT_EQ(-1, build_cert_request(nullptr, cert.data(), 10, dest, sizeof dest));
    EXPECT_EQ(-1, build_unlock_request(nullptr, "AES", kSerial, bytes, bytes, bytes, bytes, dest,
                                       sizeof dest));
    EXPECT_EQ(-1, build_unlock_request("K7QZ2M", "AES", kSerial, bytes, nullptr, bytes, bytes, dest,
                                       sizeof dest));
    const std::string long_code(kMaxEnvelopePlain, 'v'); // the unlock data would not wrap
    EXPECT_EQ(-1, build_unlock_request(long_code.c_str(), "AES", kSerial, bytes, bytes, bytes,
                                       bytes, dest, sizeof dest));
    EXPECT_EQ(-1, build_status_request(dest, sizeof dest, nullptr, "0", "0"));
    ::testing::internal::GetCapturedStdout();
    EXPECT_STREQ("", dest);
}

// Each case gives a reply text, the expected result and the record afterwards. Kind 1 stores the
// opened sopin and leaves recode and errorcode empty. Kinds 2, 3 and 5 store only recode and
// errorcode. Kind 4 stores the opened sopin member as apdu with its length. Both texts are kept to
// ten characters, so "34567890123" becomes "3456789012". In these cases only the first character
// of recode picks the kind, so "42" reads as kind 4, while "6", "0", "" and "a1" give 14 with
// empty fields.
TEST_F(MessagesReply, EveryKind)
{
    // Seven bytes with a zero byte inside, so apdu is compared by length and not as a C string.
    const std::string apdu("\x84\x24\x00\x00\x10\x00\x01", 7);
    const std::string sopin = "12345678";
    auto reply_of = [](const std::string& recode, const std::string& members) {
        return "{\"errorcode\":\"0\",\"recode\":\"" + recode + "\"" + members + "}";
    };
    const std::string with_sopin = ",\"sopin\":\"" + envelope_of(sopin) + "\"";
    const std::string with_apdu = ",\"sopin\":\"" + envelope_of(apdu) + "\"";
    // 1024 bytes is the largest apdu accepted; 1025 is refused in
    // UnreadableRepliesLeaveTheRecordAlone.
    const std::string apdu_1024(1024, '\x5A');
    const struct
    {
        std::string text;
        int result;
        const char* recode; // the record afterwards
        const char* errorcode;
        std::string sopin;
        std::string apdu;
    } cases[] = {
        {reply_of("1", with_sopin), 0, "", "", sopin, ""},
        {reply_of("1", ",\"sopin\":\"" + envelope_of(std::string(128, 'p')) + "\""), 0, "", "",
         std::string(128, 'p'), ""},
        {reply_of("2", with_sopin), 0, "2", "0", "", ""},
        {reply_of("3", ""), 0, "3", "0", "", ""},
        {reply_of("5", ""), 0, "5", "0", "", ""},
        {reply_of("4", with_apdu), 0, "4", "0", "", apdu},
        {reply_of("42", with_apdu), 0, "42", "0", "", apdu},
        {reply_of("4", ",\"sopin\":\"" + envelope_of(apdu_1024) + "\""), 0, "4", "0", "",
         apdu_1024},
        {reply_of("3456789012", ""), 0, "3456789012", "0", "", ""},
        {"{\"errorcode\":\"0abcdefghi\",\"recode\":\"3\"}", 0, "3", "0abcdefghi", "", ""},
        // Longer texts are cut to their fields and the reply is read as usual.
        {reply_of("34567890123", ""), 0, "3456789012", "0", "", ""},
        {reply_of("3 registered, code sent to the help desk", ""), 0, "3 register", "0", "", ""},
        {reply_of("44444444444", with_apdu), 0, "4444444444", "0", "", apdu},
        {reply_of("5" + std::string(1000, 'x'), ""), 0, "5xxxxxxxxx", "0", "", ""},
        {"{\"errorcode\":\"00000000000\",\"recode\":\"3\"}", 0, "3", "0000000000", "", ""},
        {reply_of("6", with_apdu), 14, "", "", "", ""},
        {reply_of("0", with_apdu), 14, "", "", "", ""},
        {reply_of("", with_apdu), 14, "", "", "", ""},
        {reply_of("a1", with_apdu), 14, "", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        EXPECT_EQ(c.result, parse(c.text));
        EXPECT_STREQ(c.recode, reply.recode);
        EXPECT_STREQ(c.errorcode, reply.errorcode);
        // sopin is compared over the expected length and must then be followed by a zero byte. For
        // an empty expectation this checks that sopin[0] is zero.
        EXPECT_EQ(c.sopin, std::string(reinterpret_cast<const char*>(reply.sopin), c.sopin.size()));
        EXPECT_EQ(0, reply.sopin[c.sopin.size()]);
        EXPECT_EQ(static_cast<int>(c.apdu.size()), reply.apdu_len);
        EXPECT_EQ(c.apdu, std::string(reinterpret_cast<const char*>(reply.apdu), c.apdu.size()));
    }
}

// Member names match regardless of case, and when a name appears twice only the first counts. So
// "ErrorCode":"7" ahead of "errorcode":"0" yields 23, the mapping of 7. Blank space around the
// object is accepted, and anything after the first object is ignored, such as a second object
// asking for kind 6.
TEST_F(MessagesReply, MemberNamesIgnoreCaseAndTheFirstCounts)
{
    const struct
    {
        const char* text;
        int result;
        const char* recode;
    } cases[] = {
        {"{\"ERRORCODE\":\"0\",\"ReCoDe\":\"3\"}", 0, "3"},
        {"{\"errorcode\":\"0\",\"errorcode\":\"5\",\"recode\":\"3\"}", 0, "3"},
        {"{\"ErrorCode\":\"7\",\"errorcode\":\"0\",\"recode\":\"3\"}", 23, ""},
        {"{\"recode\":\"6\",\"errorcode\":\"0\",\"RECODE\":\"2\"}", 14, ""},
        {"{\"errorcode\":\"0\",\"recode\":\"3\"}\n", 0, "3"},
        {"{\"errorcode\":\"0\",\"recode\":\"3\"}\n\n{\"recode\":\"6\"}", 0, "3"},
        {"  {\"errorcode\":\"0\",\"recode\":\"5\"}  \r\n", 0, "5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.result, parse(c.text));
        EXPECT_STREQ(c.recode, reply.recode);
    }
}

// map_error_code and a whole kind-3 reply agree on every code except "05": the mapping reads it as
// 5 (19), while the reply treats it as success. Conversion skips leading blanks and one sign,
// stops at the first non-digit ("7abc" is 7, "0x7" is 0), and gives 0 when no digit follows. "1"
// to "5" give 15 to 19, "6" to "15" give 22 to 31, "500" gives 100, and any other nonzero value
// gives 200. This includes values past 32 or 64 bits, which do not wrap: 4294967311 does not
// become 15.
TEST_F(MessagesReply, ErrorCodeTable)
{
    const struct
    {
        const char* errorcode;
        int mapped;  // map_error_code
        int replied; // parse_service_reply of a kind-3 reply with this code
    } cases[] = {
        {"0", 0, 0},
        {"1", 15, 15},
        {"2", 16, 16},
        {"3", 17, 17},
        {"4", 18, 18},
        {"5", 19, 19},
        {"6", 22, 22},
        {"7", 23, 23},
        {"8", 24, 24},
        {"9", 25, 25},
        {"10", 26, 26},
        {"11", 27, 27},
        {"12", 28, 28},
        {"13", 29, 29},
        {"14", 30, 30},
        {"15", 31, 31},
        {"16", 200, 200},
        {"500", 100, 100},
        {"501", 200, 200},
        {"499", 200, 200},
        {"-1", 200, 200},
        {"-500", 200, 200},
        {"+3", 17, 17},
        {" 7", 23, 23},
        {"\t\n 7", 23, 23},
        {"7abc", 23, 23},
        {"05", 19, 0},
        {"0x7", 0, 0},
        {"", 0, 0},
        {"abc", 0, 0},
        {"+", 0, 0},
        {"- 5", 0, 0},
        {"-0", 0, 0},
        {"99999999999999999999999999", 200, 200},
        {"-99999999999999999999999999", 200, 200},
        {"4294967311", 200, 200},           // 15 more than 2^32
        {"18446744073709552116", 200, 200}, // 500 more than 2^64
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("errorcode \"") + c.errorcode + "\"");
        EXPECT_EQ(c.mapped, map_error_code(c.errorcode));
        // Printed by cJSON, as control characters need escaping inside JSON strings.
        cJSON* json = cJSON_CreateObject();
        cJSON_AddStringToObject(json, "errorcode", c.errorcode);
        cJSON_AddStringToObject(json, "recode", "3");
        char* printed = cJSON_PrintUnformatted(json);
        EXPECT_EQ(c.replied, parse(printed));
        cJSON_free(printed);
        cJSON_Delete(json);
        // A failing error code must leave no trace in the record, not even a partly filled recode.
        if (c.replied != 0) {
            EXPECT_TRUE(is_zero_filled(reply));
        }
    }
}

// The record also stays all zero when recode is missing altogether, as in the second reply.
TEST_F(MessagesReply, ErrorCodeWithoutANumberIsSuccessWithAnEmptyRecord)
{
    // Converts to 0: success, and "recode" is never looked at.
    EXPECT_EQ(0, parse("{\"errorcode\":\"\",\"recode\":\"9\"}"));
    EXPECT_TRUE(is_zero_filled(reply));
    EXPECT_EQ(0, parse("{\"errorcode\":\"none\"}"));
    EXPECT_TRUE(is_zero_filled(reply));
}

// Each malformed reply returns kResultUnreadableReply and must leave the record all zero. This
// covers broken JSON, wrong member types, missing required members and a sopin too large for its
// field. A member of the wrong type is not skipped in favour of a later one with the same name.
// The limits shown are a 128-byte sopin for kind 1, a 1024-byte apdu for kind 4, and sopin text
// over 10240 characters. A null text is refused the same way.
TEST_F(MessagesReply, UnreadableRepliesLeaveTheRecordAlone)
{
    auto sopin_of = [](const std::string& plain) {
        return ",\"sopin\":\"" + envelope_of(plain) + "\"";
    };
    const struct
    {
        const char* what;
        std::string text;
    } cases[] = {
        {"empty text", ""},
        {"not JSON", "errorcode=0"},
        {"cut short", "{\"errorcode\":\"0\",\"recode\":\"3\""},
        {"an array", "[\"errorcode\",\"0\"]"},
        {"a string", "\"0\""},
        {"errorcode missing", "{\"recode\":\"3\"}"},
        {"errorcode a number", "{\"errorcode\":0,\"recode\":\"3\"}"},
        {"errorcode a number first", "{\"errorcode\":0,\"errorcode\":\"0\",\"recode\":\"3\"}"},
        {"errorcode null", "{\"errorcode\":null,\"recode\":\"3\"}"},
        {"recode missing", "{\"errorcode\":\"0\"}"},
        {"recode a number", "{\"errorcode\":\"0\",\"recode\":3}"},
        {"recode an object", "{\"errorcode\":\"0\",\"recode\":{\"k\":\"3\"}}"},
        {"kind 1 without sopin", "{\"errorcode\":\"0\",\"recode\":\"1\"}"},
        {"kind 4 without sopin", "{\"errorcode\":\"0\",\"recode\":\"4\"}"},
        {"kind 4 sopin a number", "{\"errorcode\":\"0\",\"recode\":\"4\",\"sopin\":7}"},
        {"kind 1 sopin of 129 bytes",
         "{\"errorcode\":\"0\",\"recode\":\"1\"" + sopin_of(std::string(129, 'p')) + "}"},
        {"kind 1 sopin above 1024 bytes",
         "{\"errorcode\":\"0\",\"recode\":\"1\"" + sopin_of(std::string(2000, 'p')) + "}"},
        {"kind 4 apdu of 1025 bytes",
         "{\"errorcode\":\"0\",\"recode\":\"4\"" + sopin_of(std::string(1025, 'a')) + "}"},
        {"kind 4 sopin above 10240 characters",
         "{\"errorcode\":\"0\",\"recode\":\"4\",\"sopin\":\"" + std::string(10244, 'A') + "\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(kResultUnreadableReply, parse(c.text));
        EXPECT_TRUE(is_zero_filled(reply));
    }
    service_reply record{};
    EXPECT_EQ(kResultUnreadableReply, parse_service_reply(&record, nullptr));
    EXPECT_TRUE(is_zero_filled(record));
}

// Only a reply that parses as JSON is dumped, in cJSON's formatted style. A reply that fails to
// parse prints nothing.
TEST_F(MessagesReply, DumpsWhatWasParsedOnly)
{
    EXPECT_EQ(0, parse("{\"errorcode\":\"0\",\"recode\":\"3\"}\n"));
    EXPECT_EQ("{\n\t\"errorcode\":\t\"0\",\n\t\"recode\":\t\"3\"\n}\n", dumped);
    EXPECT_EQ(kResultUnreadableReply, parse("<html>"));
    EXPECT_EQ("", dumped);
}

// dump_json prints the formatted object, with nested members indented by one more tab and quotes
// escaped, followed by a newline.
TEST(MessagesDump, PrintsTheFormattedObject)
{
    cJSON* object = cJSON_CreateObject();
    cJSON_AddStringToObject(object, "sn", "S1");
    cJSON* inner = cJSON_AddObjectToObject(object, "nested");
    cJSON_AddStringToObject(inner, "a", "b\"c");
    ::testing::internal::CaptureStdout();
    dump_json(object);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    cJSON_Delete(object);
    EXPECT_EQ("{\n\t\"sn\":\t\"S1\",\n\t\"nested\":\t{\n\t\t\"a\":\t\"b\\\"c\"\n\t}\n}\n", printed);
}

// Installed as cJSON's malloc so that every allocation fails.
void* no_memory(std::size_t)
{
    return nullptr;
}

// Runs in the death test's child: every cJSON allocation fails from here on.
void dump_without_memory(cJSON* object)
{
    // Flushing before dup2 keeps anything already buffered from landing on standard error.
    std::fflush(stdout);
    dup2(2, 1); // the matcher reads standard error
    cJSON_Hooks hooks{};
    hooks.malloc_fn = no_memory;
    hooks.free_fn = std::free;
    // cJSON's hooks apply to the whole process, which is why they are set only inside the death
    // test's child.
    cJSON_InitHooks(&hooks);
    dump_json(object);
    std::fflush(stdout);
    // _Exit(0) ends the child without running exit handlers. Reaching it means dump_json returned,
    // which the expected exit code 1 rejects.
    std::_Exit(0);
}

// When cJSON cannot allocate, dump_json must end the process with code 1 and print the message on
// one of the two streams the child has joined.
TEST(MessagesDumpDeathTest, EndsTheProcessWhenMemoryRunsOut)
{
    cJSON* object = cJSON_CreateObject();
    cJSON_AddStringToObject(object, "code", "3");
    EXPECT_EXIT(dump_without_memory(object), ::testing::ExitedWithCode(1),
                "Failed to allocate memory\\.");
    // The parent still owns the object and frees it, because the child never comes back here.
    cJSON_Delete(object);
}

} // namespace
