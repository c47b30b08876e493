// The token emulator's state file: parsed form, and the rewrite after a PIN change.
// testbed/README.md describes the format.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "token/cryptoki.h"

namespace emulator {

inline constexpr std::size_t kSerialBytes = 16;
// Wrong user PIN entries a token takes in all; fewer left reads as "count low".
inline constexpr unsigned long kUserPinTries = 3;

// One `fail` line: `call` returns `rv` for the next `remaining` calls, or every
// time when `remaining` is negative.
struct FaultRule
{
    std::string call;
    CK_RV rv = 0;
    long remaining = -1;
};

struct TokenSlot
{
    bool empty = false; // a reader with no token in it
    std::string serial; // exactly kSerialBytes, blank padded, zero bytes allowed
    bool hasCertificate = false;
    std::vector<uint8_t> certificate;
    std::optional<std::array<uint8_t, 32>> pinHash;
    bool pinBlocked = false;
    // Wrong user PIN entries left before it blocks; unset: as many as ever.
    std::optional<unsigned long> pinTriesLeft;

    // Where the slot's lines are, so a PIN change can rewrite just those.
    std::size_t sectionLine = 0;
    std::optional<std::size_t> pinHashLine;
    std::optional<std::size_t> pinBlockedLine;
    std::optional<std::size_t> pinTriesLine;
};

struct EmulatorState
{
    std::vector<FaultRule> faults;
    unsigned long transmitRetry = 0;
    std::map<CK_SLOT_ID, TokenSlot> slots;
    std::vector<std::string> lines; // the file as read, for rewriting
};

// Reads a whole file as bytes.
bool ReadWholeFile(const std::string& path, std::string& out);

// Parses `text`; certificate files are read relative to `folder`. `knownCalls`
// are the names a fail line may use. On failure returns false with a reason
// that names the line but never repeats a value.
bool ParseState(const std::string& text, const std::string& folder,
                const std::set<std::string>& knownCalls, EmulatorState& out, std::string& error);

// The file text after setting `slot`'s PIN hash and clearing its blocked flag
// and its count of tries (a new PIN has them all); every other line is kept.
std::string RewriteWithNewPin(const EmulatorState& state, CK_SLOT_ID slot,
                              const std::array<uint8_t, 32>& pinHash);

} // namespace emulator
