/*
 * Builds the unlock command as 29 bytes: the 5-byte header, then the 16-byte AES-128-CBC
 * encryption of the padded 8-byte challenge under the session key, then 8 bytes of a CBC-MAC
 * computed over header and cryptogram with the MAC key and MAC IV. The verifier rebuilds the
 * command from the same material and compares the two.
 */
#include "testbed/unlock_command.h"

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace {

constexpr uint8_t kHeader[5] = {0x84, 0x2C, 0x00, 0x01, 0x18};

// AES-128-CBC without padding; `len` is a multiple of 16.
bool cbc_encrypt(const uint8_t key[16], const uint8_t iv[16], const uint8_t* in, int len,
                 uint8_t* out)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx)
        return false;
    int n = 0;
    // Padding is off and `len` covers whole blocks, so the update alone must emit every byte; a
    // short `n` counts as failure.
    bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_EncryptUpdate(ctx, out, &n, in, len) == 1 && n == len;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

} // namespace

std::vector<uint8_t> build_unlock_command(const unlock_material& m)
{
    static const uint8_t zero_iv[16] = {};

    // The challenge, padded ISO/IEC 9797-1 method 2, under the session key.
    uint8_t block[16] = {};
    std::memcpy(block, m.challenge, 8);
    // The 0x80 sits at index 8 and zeros fill 9 to 15, so the 8-byte challenge pads to exactly one
    // block.
    block[8] = 0x80;
    uint8_t crypt[16];
    if (!cbc_encrypt(m.session_key, zero_iv, block, 16, crypt))
        return {};

    // CBC-MAC over header and cryptogram, padded the same way, from the MAC IV.
    uint8_t macin[32] = {};
    std::memcpy(macin, kHeader, 5);
    std::memcpy(macin + 5, crypt, 16);
    // Header (5) plus cryptogram (16) ends at index 21, so 0x80 goes there and zeros fill the rest
    // of two blocks.
    macin[21] = 0x80;
    uint8_t macout[32];
    if (!cbc_encrypt(m.mac_key, m.mac_iv, macin, 32, macout))
        return {};

    std::vector<uint8_t> cmd(kHeader, kHeader + 5);
    cmd.insert(cmd.end(), crypt, crypt + 16);
    // The second cipher block, bytes 16 to 31, is the CBC-MAC; its first 8 bytes are kept.
    cmd.insert(cmd.end(), macout + 16, macout + 24);
    OPENSSL_cleanse(block, sizeof block);
    return cmd;
}

bool verify_unlock_command(const uint8_t* cmd, std::size_t len, const unlock_material& m)
{
    std::vector<uint8_t> expected = build_unlock_command(m);
    // An empty rebuild means encryption failed, and then every command is refused.
    if (expected.empty() || cmd == nullptr || len != expected.size())
        return false;
    return CRYPTO_memcmp(cmd, expected.data(), len) == 0;
}
