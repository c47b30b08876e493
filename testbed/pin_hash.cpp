/*
 * Hex encoding and decoding, and the SHA-256 digest of a PIN through OpenSSL's one-shot
 * EVP_Digest; pin_sha256_hex feeds that digest into hex_text in lower case.
 */
#include "testbed/pin_hash.h"

#include <openssl/evp.h>

std::string hex_text(const unsigned char* bytes, std::size_t len, bool upper)
{
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    out.reserve(2 * len);
    for (std::size_t i = 0; i < len; ++i) {
        // High nibble first: byte 0xA5 gives 'a' then '5'.
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

} // namespace

bool decode_hex(std::string_view text, unsigned char* out, std::size_t len)
{
    if (text.size() != 2 * len)
        return false;
    for (std::size_t i = 0; i < len; ++i) {
        int hi = hex_value(text[2 * i]);
        int lo = hex_value(text[2 * i + 1]);
        // A bad digit midway returns false after the earlier bytes of `out` were already written.
        if (hi < 0 || lo < 0)
            return false;
        out[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return true;
}

bool pin_sha256(const void* pin, std::size_t len, unsigned char out[32])
{
    unsigned int n = 0;
    // Success needs both the call's 1 and a full 32-byte length.
    return EVP_Digest(pin, len, out, &n, EVP_sha256(), nullptr) == 1 && n == 32;
}

std::string pin_sha256_hex(const void* pin, std::size_t len)
{
    unsigned char digest[32];
    // An empty result marks failure, since a digest never encodes to empty text.
    if (!pin_sha256(pin, len, digest))
        return {};
    return hex_text(digest, sizeof digest, false);
}

std::string pin_sha256_hex(std::string_view pin)
{
    return pin_sha256_hex(pin.data(), pin.size());
}
