/*
 * Tests the envelope code: plain bytes are AES-128-CBC encrypted under a 16-byte key, placed after
 * a 16-byte IV field and turned into base64 text, and unwrapping reverses this. It also tests the
 * base64, hex and key-text helpers beneath the envelope. Known answers made with command-line
 * tools pin the exact format, and round trips at every length check the size formula. Canary bytes
 * show that a refused call writes nothing and a successful one writes no further than it reports.
 * The length argument carries the capacity in and the length used out. After a refusal, the
 * envelope calls leave it as it was, while base64_encode and base64_decode set it to the size
 * needed.
 */
#include "service/envelope.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/settings.h"

namespace {

// The key as text; decode_service_key must turn it into kKey, and ConfiguredKeyIsUsed puts it in
// the configuration.
const char kKeyText[] = "00112233445566778899AABBCCDDEEFF";
const unsigned char kKey[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
// Any byte still equal to this after a call was not written by that call.
constexpr unsigned char kCanary = 0xA5;

// Checks that the text is zero-terminated exactly at len, so the returned length leaves the
// terminator out.
std::string wrap(const std::string& plain)
{
    std::vector<char> out(kEnvelopeCapacity, 0);
    int len = kEnvelopeCapacity;
    EXPECT_EQ(0, wrap_envelope_with_key(kKey, reinterpret_cast<const unsigned char*>(plain.data()),
                                        static_cast<int>(plain.size()), out.data(), &len));
    EXPECT_EQ(std::strlen(out.data()), static_cast<std::size_t>(len));
    return std::string(out.data(), static_cast<std::size_t>(len));
}

// The output is raw bytes without a terminator, so its length is taken only from len.
std::string unwrap(const std::string& text)
{
    std::vector<unsigned char> out(kEnvelopeCapacity, 0);
    int len = kEnvelopeCapacity;
    EXPECT_EQ(0, unwrap_envelope_with_key(kKey, text.data(), static_cast<int>(text.size()),
                                          out.data(), &len));
    return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(len));
}

// Read in binary, so the DER bytes arrive unchanged.
std::string read_vector(const char* name)
{
    std::ifstream in(std::string(LUMORA_SOURCE_DIR) + "/tests/service/vectors/" + name,
                     std::ios::binary);
    EXPECT_TRUE(in) << name;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string base64(const std::string& bytes)
{
    // 4n/3 + 8 covers the 4·ceil(n/3) characters plus the zero; for n = 5 that is 14 against the 9
    // needed.
    std::vector<char> out(4 * bytes.size() / 3 + 8, 0);
    int len = static_cast<int>(out.size());
    EXPECT_EQ(0, base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()),
                               static_cast<int>(bytes.size()), out.data(), &len));
    return std::string(out.data(), static_cast<std::size_t>(len));
}

std::string base64_decoded(const std::string& text)
{
    // Filled with the canary, so bytes past the reported length are never mistaken for decoded
    // zeros.
    std::vector<unsigned char> out(text.size() + 8, kCanary);
    int len = static_cast<int>(out.size());
    EXPECT_EQ(0, base64_decode(text.data(), static_cast<int>(text.size()), out.data(), &len));
    return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(len));
}

// Known answers made outside our code; below, "| ..." stands for the rest of this pipe:
//   printf PLAIN | openssl enc -aes-128-cbc -K 00112233445566778899AABBCCDDEEFF
//     -iv 00000000000000000000000000000000 | { head -c16 /dev/zero; cat; } | base64 -w0
struct known_envelope
{
    std::string plain;
    std::string text;
};

// The plain lengths 0, 1, 15, 16 and 17 give 16, 32, 32, 48 and 48 bytes, which become 24, 44, 44,
// 64 and 64 characters. A length of exactly 16 takes a whole extra padding block.
const known_envelope kKnownEnvelopes[] = {
    // head -c16 /dev/zero | base64 -w0   (an empty plain text is not encrypted)
    {"", "AAAAAAAAAAAAAAAAAAAAAA=="},
    // printf 'A' | ...
    {"A", "AAAAAAAAAAAAAAAAAAAAAMZnb3/zeW18vydpWhshTCg="},
    // printf '0123456789abcde' | ...
    {"0123456789abcde", "AAAAAAAAAAAAAAAAAAAAAPV0NMv9PHBvQdEy1HuKN44="},
    // printf '0123456789abcdef' | ...
    {"0123456789abcdef", "AAAAAAAAAAAAAAAAAAAAAK6905sUQInV4xys01t6ETo0YdM2ZTLew526c+AbMrgE"},
    // printf '0123456789abcdefg' | ...
    {"0123456789abcdefg", "AAAAAAAAAAAAAAAAAAAAAK6905sUQInV4xys01t6ETpzd6VcvNLR+4qxco0pbqQW"},
};

TEST(EnvelopeKnownAnswer, WrapsAndUnwrapsLikeTheCommandLineTools)
{
    for (const auto& v : kKnownEnvelopes) {
        SCOPED_TRACE("plain length " + std::to_string(v.plain.size()));
        EXPECT_EQ(v.text, wrap(v.plain));
        EXPECT_EQ(v.plain, unwrap(v.text));
    }
}

TEST(EnvelopeKnownAnswer, CertificateFromFile)
{
    const std::string cert = read_vector("token_cert.der");
    const std::string text = read_vector("token_cert.envelope");
    // Over 800 bytes means many CBC blocks, each chained to the one before it.
    ASSERT_GT(cert.size(), 800u);
    EXPECT_EQ(text, wrap(cert));
    EXPECT_EQ(cert, unwrap(text));
}

// wrap_envelope and unwrap_envelope take their key from the configuration, so setting kKeyText
// there must reproduce the 17-byte known answer. The configuration is reset at the end.
TEST(EnvelopeKnownAnswer, ConfiguredKeyIsUsed)
{
    service_config config;
    config.key = kKeyText;
    set_service_config(config);
    const std::string plain = "0123456789abcdefg";
    char out[kEnvelopeCapacity] = {};
    int len = kEnvelopeCapacity;
    ASSERT_EQ(0, wrap_envelope(reinterpret_cast<const unsigned char*>(plain.data()),
                               static_cast<int>(plain.size()), out, &len));
    EXPECT_EQ(kKnownEnvelopes[4].text, std::string(out, static_cast<std::size_t>(len)));

    unsigned char back[64] = {};
    int back_len = sizeof back;
    ASSERT_EQ(0, unwrap_envelope(out, len, back, &back_len));
    EXPECT_EQ(plain,
              std::string(reinterpret_cast<char*>(back), static_cast<std::size_t>(back_len)));
    set_service_config(service_config{});
}

// Envelopes another sender might make: unwrapping keeps to its lenient rules.
TEST(EnvelopeUnwrap, LenientCases)
{
    // Unwrapping must follow these rules. The IV field is not used. A lone padding block gives
    // nothing. A last byte above 16, or zero, is kept as data. A cipher text that is not whole
    // blocks gives as many zero bytes as it has. A text too short to hold a block gives zero bytes
    // with success.
    const struct
    {
        const char* what;
        std::string text;
        std::string plain;
    } cases[] = {
        // printf '0123456789abcdef' | openssl enc ... | { head -c16 /dev/zero | tr '\0' '\377';
        //   cat; } | base64 -w0
        {"IV field is ignored", "/////////////////////66905sUQInV4xys01t6ETo0YdM2ZTLew526c+AbMrgE",
         "0123456789abcdef"},
        // printf '' | openssl enc ... | { head -c16 /dev/zero; cat; } | base64 -w0
        {"padding block alone", "AAAAAAAAAAAAAAAAAAAAAABlfqFAZVpEeCdHcF1CL60=", ""},
        // printf '0123456789abcde\021' | openssl enc -nopad ... | { head -c16 /dev/zero; cat; }
        //   | base64 -w0
        {"last byte 0x11 kept",
         "AAAAAAAAAAAAAAAAAAAAANE+QQFTvvLW91fnrAuztKM=", std::string("0123456789abcde\x11", 16)},
        // printf '0123456789abcde\000' | openssl enc -nopad ... | (same)
        {"last byte 0x00 kept",
         "AAAAAAAAAAAAAAAAAAAAAEpq5YpWNbxwgmPMl8UmAfM=", std::string("0123456789abcde\0", 16)},
        {"cipher text not whole blocks", base64(std::string(16, '\x7f') + "12345"),
         std::string(5, '\0')},
        {"17 bytes after the IV field", base64(std::string(16, '\0') + std::string(17, 'x')),
         std::string(17, '\0')},
        {"empty text", "", ""},
        {"three characters", "AAA", ""},
        {"decodes to 3 bytes", "AAAA", ""},
        {"decodes to 15 bytes", base64(std::string(15, 'x')), ""},
        {"decodes to the IV field alone", base64(std::string(16, 'x')), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.plain, unwrap(c.text));
    }
}

TEST(EnvelopeRoundTrip, EveryLengthUpToTheLimit)
{
    std::string plain;
    std::vector<char> text(kEnvelopeCapacity);
    std::vector<unsigned char> back(kEnvelopeCapacity);
    for (int n = 0; n <= kMaxEnvelopePlain; ++n) {
        int text_len = kEnvelopeCapacity;
        ASSERT_EQ(0,
                  wrap_envelope_with_key(kKey, reinterpret_cast<const unsigned char*>(plain.data()),
                                         n, text.data(), &text_len))
            << n;
        // For n = 0 only the 16-byte IV field is written. Otherwise n is rounded up to the next
        // whole block, a full extra block when n is a multiple of 16. For n = 16 that is 16 + 32 =
        // 48 bytes, and 4·((48 + 2) / 3) = 64 characters.
        const int bytes = n == 0 ? 16 : 16 + 16 * (n / 16 + 1);
        ASSERT_EQ(4 * ((bytes + 2) / 3), text_len) << n;
        int back_len = kEnvelopeCapacity;
        ASSERT_EQ(0, unwrap_envelope_with_key(kKey, text.data(), text_len, back.data(), &back_len))
            << n;
        ASSERT_EQ(n, back_len);
        ASSERT_EQ(0, std::memcmp(plain.data(), back.data(), static_cast<std::size_t>(n))) << n;
        // The plain text grows one byte per pass, with changing values, so each length uses new
        // data.
        plain.push_back(static_cast<char>(n * 7 + 3));
    }
}

TEST(EnvelopeRoundTrip, SixteenBytesTakeAWholePaddingBlock)
{
    const std::string text = wrap("0123456789abcdef");
    EXPECT_EQ(64u, text.size());
    // 48 bytes is a multiple of 3, so the base64 text has no '=' padding.
    EXPECT_EQ(std::string::npos, text.find('='));
    EXPECT_EQ(48u, base64_decoded(text).size());
}

TEST(EnvelopeLimits, WrapRefusesWhatWouldNotFit)
{
    std::vector<unsigned char> plain(kMaxEnvelopePlain + 1, 'p');
    std::vector<char> out(kEnvelopeCapacity + 16, static_cast<char>(kCanary));

    int len = kEnvelopeCapacity;
    // One byte over the limit is refused, len stays as it was, and the whole buffer, 16 spare
    // bytes included, keeps the canary.
    EXPECT_EQ(-1,
              wrap_envelope_with_key(kKey, plain.data(), kMaxEnvelopePlain + 1, out.data(), &len));
    EXPECT_EQ(kEnvelopeCapacity, len);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](char c) { return c == char(kCanary); }));

    // 1 byte makes 44 characters, which need 45 bytes with the zero.
    len = 44;
    EXPECT_EQ(-1, wrap_envelope_with_key(kKey, plain.data(), 1, out.data(), &len));
    EXPECT_EQ(44, len);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](char c) { return c == char(kCanary); }));
    len = 45;
    EXPECT_EQ(0, wrap_envelope_with_key(kKey, plain.data(), 1, out.data(), &len));
    EXPECT_EQ(44, len);
    EXPECT_EQ('\0', out[44]);
    EXPECT_EQ(char(kCanary), out[45]);

    // The largest plain text fills the buffer but for its last 19 bytes.
    len = kEnvelopeCapacity;
    EXPECT_EQ(0, wrap_envelope_with_key(kKey, plain.data(), kMaxEnvelopePlain, out.data(), &len));
    // 10220 characters are 2555 groups, or 7665 bytes of room. The text holds the 16-byte IV field
    // and 7648 bytes of cipher text, 7664 in all, which also round up to 2555 groups.
    EXPECT_EQ(10220, len);
}

TEST(EnvelopeLimits, UnwrapRefusesWhatWouldNotFit)
{
    const std::string text = kKnownEnvelopes[4].text; // 17 plain bytes
    unsigned char out[32];
    std::memset(out, kCanary, sizeof out);
    int len = 16;
    // 17 plain bytes do not fit in 16: the call is refused, len is unchanged, and out is
    // untouched.
    EXPECT_EQ(
        -1, unwrap_envelope_with_key(kKey, text.data(), static_cast<int>(text.size()), out, &len));
    EXPECT_EQ(16, len);
    EXPECT_TRUE(std::all_of(std::begin(out), std::end(out), [](auto b) { return b == kCanary; }));
    len = 17;
    EXPECT_EQ(
        0, unwrap_envelope_with_key(kKey, text.data(), static_cast<int>(text.size()), out, &len));
    EXPECT_EQ(17, len);
    // With room for exactly 17 bytes, out[17] keeps the canary, so nothing is written past the
    // result.
    EXPECT_EQ(kCanary, out[17]);

    // A zero-byte result fits any capacity.
    len = 0;
    // "AAAA" decodes to only 3 bytes, fewer than the IV field, so the result is empty.
    EXPECT_EQ(0, unwrap_envelope_with_key(kKey, "AAAA", 4, out, &len));
    EXPECT_EQ(0, len);

    const std::string too_long(kEnvelopeCapacity + 1, 'A');
    std::vector<unsigned char> big(2 * kEnvelopeCapacity);
    len = static_cast<int>(big.size());
    // The output buffer is large enough, so this refusal comes from the input text itself being
    // longer than kEnvelopeCapacity.
    EXPECT_EQ(-1, unwrap_envelope_with_key(kKey, too_long.data(), kEnvelopeCapacity + 1, big.data(),
                                           &len));
    // The longest text accepted; its last decrypted byte depends on the key, so only a range is
    // checked below.
    const std::string longest(kEnvelopeCapacity, 'A');
    len = static_cast<int>(big.size());
    EXPECT_EQ(0,
              unwrap_envelope_with_key(kKey, longest.data(), kEnvelopeCapacity, big.data(), &len));
    // 7680 bytes decoded: 7664 decrypted, less whatever the last byte claims as padding.
    EXPECT_LE(len, 7664);
    EXPECT_GE(len, 7664 - 16);
}

TEST(EnvelopeBase64, EncodesKnownAnswers)
{
    // printf WORD | base64
    const std::pair<std::string, std::string> cases[] = {
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xff\xfe\xfd", "//79"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(text, base64(bytes));
        EXPECT_EQ(bytes, base64_decoded(text));
    }
}

TEST(EnvelopeBase64, EncodeCapacity)
{
    const unsigned char src[5] = {1, 2, 3, 4, 5};
    char out[16];
    std::memset(out, kCanary, sizeof out);

    // The refusal sets len to the 9 bytes needed and leaves out untouched.
    int len = 8; // 5 bytes need 8 characters and the zero
    EXPECT_EQ(-1, base64_encode(src, 5, out, &len));
    EXPECT_EQ(9, len);
    EXPECT_EQ(char(kCanary), out[0]);

    len = 9;
    EXPECT_EQ(0, base64_encode(src, 5, out, &len));
    EXPECT_EQ(8, len);
    EXPECT_EQ(std::string("AQIDBAU="), out);

    len = 3;
    // Encoding zero bytes succeeds and leaves len at the capacity it was given.
    EXPECT_EQ(0, base64_encode(src, 0, out, &len));
    EXPECT_EQ(3, len);
}

TEST(EnvelopeBase64, DecodeCapacity)
{
    unsigned char out[8];
    int len = 3; // 5 characters may need (6 * 5 + 7) / 8 = 4 bytes
    EXPECT_EQ(-1, base64_decode("Zm9vY", 5, out, &len));
    EXPECT_EQ(4, len);
    len = 4;
    // The capacity check uses the 4-byte bound, but only 3 bytes are written, because the trailing
    // single character is dropped.
    EXPECT_EQ(0, base64_decode("Zm9vY", 5, out, &len));
    EXPECT_EQ(3, len);
    len = 7;
    // Empty input succeeds and leaves len at 7.
    EXPECT_EQ(0, base64_decode("", 0, out, &len));
    EXPECT_EQ(7, len);
}

TEST(EnvelopeBase64, DecodesLeniently)
{
    const struct
    {
        const char* what;
        std::string text;
        std::string bytes;
    } cases[] = {
        {"incomplete trailing group ignored", "Zm9vYm", "foo"},
        {"one to three trailing characters", "Zm9vY", "foo"},
        {"line break counts as 63", "Zm9v\nYmFy", "foo\xFD\x89\x85"},
        {"other bytes count as 63", "****", "\xFF\xFF\xFF"},
        {"padding count runs over the text", "Zg==Zm9v", "ff"},
        {"one '=' so far gives two bytes", "Zm8=Zm9v", "fofo"},
        {"three '=' give nothing", "Z===", ""},
        {"only a part group", "Zm9", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.bytes, base64_decoded(c.text));
    }
}

TEST(EnvelopeHex, CapacityRules)
{
    const unsigned char two[] = {0x01, 0xAB};
    const unsigned char sixteen[] = {0x00, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD,
                                     0xEF, 0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x10};
    const struct
    {
        const unsigned char* data;
        int count;
        int capacity;
        std::string text; // what is written, its zero included
        int len;
    } cases[] = {
        {two, 2, 128, std::string("01AB\0", 5), 4},
        {two, 2, 4, std::string("01A\0", 4), 3},
        {two, 2, 5, std::string("01AB\0", 5), 4},
        {two, 2, 3, std::string("01\0", 3), 2},
        {two, 2, 2, std::string("0\0", 2), 1},
        {two, 2, 1, std::string("\0", 1), 0},
        {two, 2, 0, "", 0},
        {two, 0, 128, std::string("\0", 1), 0},
        {sixteen, 16, 128, std::string("00012345", 8) + "6789ABCDEFFEDCBA98765410" + '\0', 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " bytes, capacity " + std::to_string(c.capacity));
        char out[130];
        std::memset(out, kCanary, sizeof out);
        int len = c.capacity;
        EXPECT_EQ(0, hex_encode(c.data, c.count, out, &len));
        EXPECT_EQ(c.len, len);
        EXPECT_EQ(c.text, std::string(out, c.text.size()));
        EXPECT_EQ(char(kCanary), out[c.text.size()]);
    }
}

TEST(EnvelopeKey, DecodesTheKeyText)
{
    const struct
    {
        const char* text;
        std::vector<unsigned char> key;
    } cases[] = {
        {kKeyText, {kKey, kKey + 16}},
        {"00112233445566778899aabbccddeeff", {kKey, kKey + 16}},
        {"00112233445566778899AABBCCDDEEFF77", {kKey, kKey + 16}},
        {"g1Z2-3 4", {0x01, 0x02, 0x03, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"abc", {0xAB, 0xC0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"", std::vector<unsigned char>(16, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        unsigned char key[16];
        std::memset(key, kCanary, sizeof key);
        decode_service_key(c.text, key);
        EXPECT_EQ(c.key, std::vector<unsigned char>(key, key + 16));
    }
}

} // namespace
