// Hex text and the token state file's PIN hash, shared by the token
// emulator, the reference service's demo setup and the tests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Two hex digits per byte, most significant first.
std::string hex_text(const unsigned char* bytes, std::size_t len, bool upper);

// Exactly 2 * `len` hexadecimal digits (either case) into `len` bytes.
bool decode_hex(std::string_view text, unsigned char* out, std::size_t len);

// SHA-256 of the PIN bytes into `out` (32 bytes); false if the digest fails.
bool pin_sha256(const void* pin, std::size_t len, unsigned char out[32]);

// The state file's `user_pin_sha256` value: lower-case hex of pin_sha256.
// Empty if the digest fails.
std::string pin_sha256_hex(const void* pin, std::size_t len);
std::string pin_sha256_hex(std::string_view pin);
