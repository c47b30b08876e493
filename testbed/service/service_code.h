// Service codes: six characters handed out of band at registration, kept only
// as a salted hash, good for a limited time, a limited number of wrong tries
// and a limited number of right uses.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int kServiceCodeLength = 6;
inline constexpr int kCodeSaltSize = 16;
inline constexpr int kCodeHashSize = 32;

// Digits and capitals without 0, O, 1 and I, which read alike.
inline constexpr char kServiceCodeAlphabet[] = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";

struct code_rules
{
    int64_t lifetime_seconds = 3600;
    int max_wrong_tries = 5;
    // The tool asks again when the token wants the command once more.
    int max_right_uses = 3;
};

struct code_record
{
    unsigned char salt[kCodeSaltSize] = {};
    unsigned char hash[kCodeHashSize] = {};
    int64_t issued_at = 0;
    int wrong_tries = 0;
    int right_uses = 0;
    bool is_void = false;
};

enum class code_verdict { right, wrong, void_code };

// Writes a fresh code and its terminating zero. False when no random bytes.
bool make_service_code(char code[kServiceCodeLength + 1]);

// A fresh record for `code` issued at `now`: new salt, hash, counters at 0.
bool make_code_record(const char* code, int64_t now, code_record& out);

// Checks `typed` (letters in either case) against `rec` at `now` and counts the
// try in `rec`, which the caller stores whatever the verdict.
code_verdict check_service_code(code_record& rec, const char* typed, std::size_t typed_len,
                                int64_t now, const code_rules& rules);
