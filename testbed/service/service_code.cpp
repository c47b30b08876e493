/*
 * Draws service codes uniformly from the alphabet and keeps only a salted SHA-256 of each
 * upper-cased code. check_service_code compares typed codes against that record. It updates the
 * counters and void flag in the record it is given, and the caller must store the result.
 */
#include "testbed/service/service_code.h"

#include <cstring>
#include <string>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace {

// 32 characters; the terminating zero is excluded.
constexpr unsigned kAlphabetSize = sizeof kServiceCodeAlphabet - 1;

bool hash_code(const unsigned char salt[kCodeSaltSize], const char* code, std::size_t len,
               unsigned char out[kCodeHashSize])
{
    // Same letters in either case name the same code.
    std::string upper(code, len);
    // Only ASCII a-z is folded, so abc234 and ABC234 hash alike.
    for (char& c : upper)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');

    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned int n = 0;
    bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
              EVP_DigestUpdate(ctx, salt, kCodeSaltSize) == 1 &&
              EVP_DigestUpdate(ctx, upper.data(), upper.size()) == 1 &&
              EVP_DigestFinal_ex(ctx, out, &n) == 1 && n == kCodeHashSize;
    EVP_MD_CTX_free(ctx);
    OPENSSL_cleanse(upper.data(), upper.size());
    return ok;
}

bool is_expired(const code_record& rec, int64_t now, const code_rules& rules)
{
    // Expiry is inclusive: a code issued at 1000 with a lifetime of 3600 is void from now = 4600
    // on.
    return now - rec.issued_at >= rules.lifetime_seconds;
}

} // namespace

bool make_service_code(char code[kServiceCodeLength + 1])
{
    // Only bytes below the largest multiple of the alphabet size are used, so
    // every character is equally likely.
    constexpr unsigned limit = 256 - 256 % kAlphabetSize;
    int filled = 0;
    unsigned char pool[32];
    while (filled < kServiceCodeLength) {
        if (RAND_bytes(pool, sizeof pool) != 1) {
            OPENSSL_cleanse(pool, sizeof pool);
            return false;
        }
        for (unsigned char b : pool) {
            if (filled == kServiceCodeLength)
                break;
            if (b < limit)
                code[filled++] = kServiceCodeAlphabet[b % kAlphabetSize];
        }
    }
    code[kServiceCodeLength] = '\0';
    OPENSSL_cleanse(pool, sizeof pool);
    return true;
}

bool make_code_record(const char* code, int64_t now, code_record& out)
{
    out = code_record{};
    out.issued_at = now;
    return RAND_bytes(out.salt, sizeof out.salt) == 1 &&
           hash_code(out.salt, code, std::strlen(code), out.hash);
}

code_verdict check_service_code(code_record& rec, const char* typed, std::size_t typed_len,
                                int64_t now, const code_rules& rules)
{
    // A code that is void, expired or out of tries is marked void without a comparison, so no try
    // is counted.
    if (rec.is_void || is_expired(rec, now, rules) || rec.wrong_tries >= rules.max_wrong_tries ||
        rec.right_uses >= rules.max_right_uses) {
        rec.is_void = true;
        return code_verdict::void_code;
    }
    unsigned char hash[kCodeHashSize];
    bool right = hash_code(rec.salt, typed, typed_len, hash) &&
                 CRYPTO_memcmp(hash, rec.hash, kCodeHashSize) == 0;
    OPENSSL_cleanse(hash, sizeof hash);
    if (right) {
        // With a limit of 3, the third right use still returns right but voids the code; likewise
        // the fifth wrong try at a limit of 5.
        if (++rec.right_uses >= rules.max_right_uses)
            rec.is_void = true;
        return code_verdict::right;
    }
    if (++rec.wrong_tries >= rules.max_wrong_tries)
        rec.is_void = true;
    return code_verdict::wrong;
}
