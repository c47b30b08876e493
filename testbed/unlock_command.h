// The unlock command the reference service builds and the token emulator
// checks. See testbed/README.md for the byte layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct unlock_material
{
    uint8_t challenge[8];
    uint8_t session_key[16];
    uint8_t mac_key[16];
    uint8_t mac_iv[16];
};

// Builds the command for `m`; never longer than 100 bytes.
std::vector<uint8_t> build_unlock_command(const unlock_material& m);

// True when `cmd` is exactly the command build_unlock_command makes for `m`,
// compared in constant time.
bool verify_unlock_command(const uint8_t* cmd, std::size_t len, const unlock_material& m);
