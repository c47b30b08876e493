/*
 * Wraps plain bytes into a text envelope and unwraps it again. Wrapping encrypts with AES-128-CBC,
 * puts a 16-byte IV field in front and Base64-encodes the result. wrap_envelope and
 * unwrap_envelope decode the configured hex key into a self-wiping object for the length of one
 * call and pass it to the _with_key forms. Those forms do the work through aes_cbc and the Base64
 * codec, and decrypted text is wiped when its buffer goes. hex_encode stands apart, turning bytes
 * into uppercase hex digits.
 */
#include "service/envelope.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "service/settings.h"

namespace {

// The AES block size, which is also the length of the IV field at the front of every envelope.
constexpr int kBlock = 16;
// The IV field carries nothing: both sides always chain from zero.
constexpr unsigned char kZeroIv[kBlock] = {};

const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Any character that is not a hex digit counts as 0, so a malformed key digit becomes a zero
// nibble without any error.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return 0;
}

// Anything outside the alphabet is read as the last index, '=' as zero.
constexpr unsigned base64_value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    if (c == '=')
        return 0;
    // Any character outside the alphabet, such as '-', decodes like '/'; the decoder rejects
    // nothing.
    return 63;
}

// base64_value by lookup, with '=' marked: the chain of tests above costs a
// mispredicted branch on almost every character of a text.
constexpr unsigned kPaddingMark = 0x40;
// Each entry holds the 6-bit value in its low bits, and bit 0x40 is set only for '='. It never
// collides with a value, because values stop at 63.
constexpr std::array<unsigned char, 256> kBase64Values = [] {
    std::array<unsigned char, 256> table{};
    for (unsigned c = 0; c < 256; ++c)
        table[c] = static_cast<unsigned char>(base64_value(static_cast<unsigned char>(c)) |
                                              (c == '=' ? kPaddingMark : 0));
    return table;
}();

int64_t base64_text_length(int64_t byte_count)
{
    // Rounds up to whole 4-character groups: 32 bytes give 4 * 11 = 44 characters.
    return 4 * ((byte_count + 2) / 3);
}

// Bytes before encoding: the IV field, then the padded cipher text, if any.
int64_t envelope_byte_count(int plain_len)
{
    // PKCS#7 always adds padding, a whole extra block when the length is already a multiple of 16.
    // So 5 plain bytes give 16 + 16 = 32 bytes, 16 give 16 + 32 = 48, and an empty text gives only
    // the 16-byte IV field.
    return plain_len == 0 ? kBlock : kBlock + kBlock * (plain_len / kBlock + 1);
}

struct cipher_ctx_deleter
{
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using cipher_ctx = std::unique_ptr<EVP_CIPHER_CTX, cipher_ctx_deleter>;

// Freeing the context also wipes its key schedule.
bool aes_cbc(bool encrypt, const unsigned char key[16], const unsigned char* in, int in_len,
             unsigned char* out, int* out_len)
{
    cipher_ctx ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        return false;
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key, kZeroIv, encrypt ? 1 : 0) !=
        1)
        return false;
    // Encryption pads (PKCS#7); decryption keeps every byte, the caller trims.
    if (EVP_CIPHER_CTX_set_padding(ctx.get(), encrypt ? 1 : 0) != 1)
        return false;
    int n = 0;
    if (EVP_CipherUpdate(ctx.get(), out, &n, in, in_len) != 1)
        return false;
    int tail = 0;
    // With padding off, decryption fails here unless the input is a whole number of blocks;
    // unwrap_envelope_with_key only ever passes whole blocks.
    if (EVP_CipherFinal_ex(ctx.get(), out + n, &tail) != 1)
        return false;
    *out_len = n + tail;
    return true;
}

// Holds plain text or a key for the length of one call, and wipes it.
template <typename T> struct wiped_buffer
{
    std::vector<T> data;
    explicit wiped_buffer(std::size_t n) : data(n) {}
    ~wiped_buffer() { OPENSSL_cleanse(data.data(), data.size() * sizeof(T)); }
    wiped_buffer(const wiped_buffer&) = delete;
    wiped_buffer& operator=(const wiped_buffer&) = delete;
};

struct configured_key
{
    unsigned char bytes[16];
    configured_key() { decode_service_key(current_service_config().key.c_str(), bytes); }
    ~configured_key() { OPENSSL_cleanse(bytes, sizeof bytes); }
    configured_key(const configured_key&) = delete;
    configured_key& operator=(const configured_key&) = delete;
};

} // namespace

void decode_service_key(const char* key_text, unsigned char key[16])
{
    // Reads at most 32 characters. A short or null key text leaves the remaining nibbles zero, so
    // "A1" gives key[0] = 0xA1 and 15 zero bytes.
    std::size_t len = key_text ? strnlen(key_text, 32) : 0;
    for (int i = 0; i < 16; ++i) {
        int high = static_cast<std::size_t>(2 * i) < len ? hex_value(key_text[2 * i]) : 0;
        int low = static_cast<std::size_t>(2 * i + 1) < len ? hex_value(key_text[2 * i + 1]) : 0;
        key[i] = static_cast<unsigned char>(high << 4 | low);
    }
}

int hex_encode(const unsigned char* data, int len, char* out, int* out_len)
{
    static const char digits[] = "0123456789ABCDEF";
    if (!out || !out_len)
        return -1;
    // On entry *out_len is the buffer's capacity; on return it is the number of digits written.
    const int capacity = *out_len;
    if (!data || len < 0)
        len = 0;
    int written = 0;
    for (int i = 0; i < len && written + 2 <= capacity; ++i) {
        out[written++] = digits[data[i] >> 4];
        out[written++] = digits[data[i] & 0x0F];
    }
    // When the digits fill the buffer exactly, the last digit is dropped to make room for the zero
    // byte. With capacity 4 and bytes AB CD the result is "ABC", so a full text needs 2 * len + 1
    // bytes. A capacity of 0 writes nothing at all.
    if (written > 0 && written == capacity)
        --written;
    if (written < capacity)
        out[written] = '\0';
    *out_len = written;
    return 0;
}

int base64_encode(const unsigned char* src, int len, char* out, int* out_len)
{
    if (!out_len || len < 0)
        return -1;
    // An empty input returns success without writing to out or changing *out_len.
    if (len == 0)
        return 0;
    if (!src || !out)
        return -1;
    const int64_t needed = base64_text_length(len) + 1;
    // On a buffer that is too small, *out_len is set to the size needed, text plus zero byte, and
    // the call fails.
    if (*out_len < needed) {
        *out_len = needed > INT32_MAX ? INT32_MAX : static_cast<int>(needed);
        return -1;
    }
    int o = 0;
    int i = 0;
    for (; i + 3 <= len; i += 3) {
        const uint32_t v = uint32_t(src[i]) << 16 | uint32_t(src[i + 1]) << 8 | src[i + 2];
        out[o++] = kBase64Alphabet[v >> 18];
        out[o++] = kBase64Alphabet[(v >> 12) & 0x3F];
        out[o++] = kBase64Alphabet[(v >> 6) & 0x3F];
        out[o++] = kBase64Alphabet[v & 0x3F];
    }
    // One leftover byte gives two characters and "==", two give three and "=". For example, 0x4D
    // becomes 'T' (index 19), 'Q' (index 16), "==".
    if (i < len) {
        const bool pair = len - i == 2;
        const uint32_t v = uint32_t(src[i]) << 16 | (pair ? uint32_t(src[i + 1]) << 8 : 0);
        out[o++] = kBase64Alphabet[v >> 18];
        out[o++] = kBase64Alphabet[(v >> 12) & 0x3F];
        out[o++] = pair ? kBase64Alphabet[(v >> 6) & 0x3F] : '=';
        out[o++] = '=';
    }
    out[o] = '\0';
    *out_len = o;
    return 0;
}

int base64_decode(const char* src, int len, unsigned char* out, int* out_len)
{
    if (!out_len || len < 0)
        return -1;
    if (len == 0)
        return 0;
    if (!src || !out)
        return -1;
    // An upper bound of six bits per character, padding included: 44 characters ask for (264 + 7)
    // / 8 = 33 bytes, though they decode to at most 33.
    const int64_t needed = (6 * int64_t(len) + 7) / 8;
    if (*out_len < needed) {
        *out_len = static_cast<int>(needed);
        return -1;
    }
    int o = 0;
    int i = 0;
    const auto* text = reinterpret_cast<const unsigned char*>(src);
    // Whole groups up to the first '=' give three bytes each.
    for (; i + 4 <= len; i += 4) {
        const unsigned a = kBase64Values[text[i]];
        const unsigned b = kBase64Values[text[i + 1]];
        const unsigned c = kBase64Values[text[i + 2]];
        const unsigned d = kBase64Values[text[i + 3]];
        if ((a | b | c | d) & kPaddingMark)
            break;
        const uint32_t v = a << 18 | b << 12 | c << 6 | d;
        out[o++] = static_cast<unsigned char>(v >> 16);
        out[o++] = static_cast<unsigned char>(v >> 8);
        out[o++] = static_cast<unsigned char>(v);
    }
    // From that group on, every '=' so far takes a byte off each group.
    int padding = 0; // over the whole text, not per group
    uint32_t bits = 0;
    int in_group = 0;
    for (; i < len; ++i) {
        const unsigned value = kBase64Values[text[i]];
        if (value & kPaddingMark)
            ++padding;
        bits = bits << 6 | (value & 0x3F);
        if (++in_group < 4)
            continue;
        if (padding < 3)
            out[o++] = static_cast<unsigned char>(bits >> 16);
        if (padding < 2)
            out[o++] = static_cast<unsigned char>(bits >> 8);
        if (padding == 0)
            out[o++] = static_cast<unsigned char>(bits);
        bits = 0;
        in_group = 0;
    }
    *out_len = o;
    return 0;
}

int wrap_envelope_with_key(const unsigned char key[16], const unsigned char* plain, int plain_len,
                           char* out, int* out_len)
{
    // An empty plain text is allowed and yields an envelope made of the IV field alone.
    if (!key || !out || !out_len || plain_len < 0 || plain_len > kMaxEnvelopePlain ||
        (plain_len > 0 && !plain))
        return -1;
    const int64_t byte_count = envelope_byte_count(plain_len);
    // Unlike base64_encode, this check does not report the size needed in *out_len.
    if (*out_len < base64_text_length(byte_count) + 1)
        return -1;

    // Zero-filled, so the first kBlock bytes already form the IV field; for an empty text this
    // vector is the whole envelope, 24 Base64 characters.
    std::vector<unsigned char> bytes(static_cast<std::size_t>(byte_count), 0);
    if (plain_len > 0) {
        int cipher_len = 0;
        // The length check ties the cipher output to envelope_byte_count, so the encoder never
        // sends unwritten bytes.
        if (!aes_cbc(true, key, plain, plain_len, bytes.data() + kBlock, &cipher_len) ||
            cipher_len != byte_count - kBlock)
            return -1;
    }
    return base64_encode(bytes.data(), static_cast<int>(byte_count), out, out_len);
}

int unwrap_envelope_with_key(const unsigned char key[16], const char* text, int text_len,
                             unsigned char* out, int* out_len)
{
    if (!key || !out || !out_len || text_len < 0 || text_len > kEnvelopeCapacity ||
        (text_len > 0 && !text))
        return -1;
    // Large enough because text_len is capped at kEnvelopeCapacity, and the decoder asks for at
    // most six eighths of that.
    std::vector<unsigned char> bytes(kEnvelopeCapacity);
    int byte_count = kEnvelopeCapacity;
    if (text_len == 0)
        byte_count = 0; // the decoder would leave the capacity standing
    else if (base64_decode(text, text_len, bytes.data(), &byte_count) != 0)
        return -1;

    // The IV field's contents are skipped and never used, since decryption always chains from
    // zero. A text that decodes to 16 bytes or fewer gives an empty result.
    const int cipher_len = byte_count > kBlock ? byte_count - kBlock : 0;
    wiped_buffer<unsigned char> plain(static_cast<std::size_t>(cipher_len));
    int plain_len = cipher_len; // not a whole number of blocks: that many zero bytes
    if (cipher_len > 0 && cipher_len % kBlock == 0) {
        int n = 0;
        if (!aes_cbc(false, key, bytes.data() + kBlock, cipher_len, plain.data.data(), &n) ||
            n != cipher_len)
            return -1;
        // Only the last byte is checked, not the other padding bytes: a last byte of 3 trims three
        // bytes, while 0 or anything above 16 keeps them all.
        const unsigned char last = plain.data[cipher_len - 1];
        if (last >= 1 && last <= kBlock)
            plain_len -= last;
    }
    // *out_len is the caller's capacity; on this failure the decrypted bytes are still wiped when
    // plain goes out of scope.
    if (plain_len > *out_len)
        return -1;
    if (plain_len > 0)
        std::memcpy(out, plain.data.data(), static_cast<std::size_t>(plain_len));
    *out_len = plain_len;
    return 0;
}

int wrap_envelope(const unsigned char* plain, int plain_len, char* out, int* out_len)
{
    // The key is decoded from the current configuration on each call and wiped when the call
    // returns.
    configured_key key;
    return wrap_envelope_with_key(key.bytes, plain, plain_len, out, out_len);
}

int unwrap_envelope(const char* text, int text_len, unsigned char* out, int* out_len)
{
    configured_key key;
    return unwrap_envelope_with_key(key.bytes, text, text_len, out, out_len);
}
