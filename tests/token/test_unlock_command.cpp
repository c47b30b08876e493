/*
 * Checks that build_unlock_command produces a fixed command from hand-chosen material, and that
 * verify_unlock_command accepts that command only with its exact bytes, exact length, a non-null
 * pointer and the same material. The second test flips one bit in each command byte in turn,
 * shortens and lengthens the command, passes null, and changes one bit in each material field.
 */
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "testbed/unlock_command.h"

namespace {

// Counting bytes, so the expected command can be worked out by hand with the
// openssl command-line tool.
unlock_material CountingMaterial()
{
    // Value-initialised, so any field not set below is zero and the command depends only on the
    // bytes chosen here.
    unlock_material m{};
    for (int i = 0; i < 8; ++i)
        m.challenge[i] = static_cast<uint8_t>(1 + i);
    // The three 16-byte fields start at 0x00, 0x10 and 0x20, so no two share a byte:
    // session_key[15] is 0x0F and mac_key[0] is 0x10.
    for (int i = 0; i < 16; ++i) {
        m.session_key[i] = static_cast<uint8_t>(i);
        m.mac_key[i] = static_cast<uint8_t>(0x10 + i);
        m.mac_iv[i] = static_cast<uint8_t>(0x20 + i);
    }
    return m;
}

TEST(EmulatorUnlockCommand, MatchesAnIndependentlyComputedCommand)
{
    // header || AES-CBC(session key, 0, challenge||80..) || CBC-MAC(MAC key, MAC IV)[0..8)
    const std::vector<uint8_t> expected = {
        0x84, 0x2c, 0x00, 0x01, 0x18, 0xc6, 0xcc, 0x58, 0x6f, 0x36, 0xf1, 0x74, 0x17, 0xbd, 0x70,
        0xd6, 0x51, 0x30, 0x2a, 0x8b, 0xde, 0x13, 0xf2, 0xf8, 0x19, 0xd7, 0x58, 0x5b, 0x56};
    EXPECT_EQ(build_unlock_command(CountingMaterial()), expected);
}

TEST(EmulatorUnlockCommand, VerifyAcceptsOnlyTheExactCommand)
{
    const unlock_material m = CountingMaterial();
    const std::vector<uint8_t> cmd = build_unlock_command(m);
    // ASSERT stops the test if the size differs, so the flip loop below covers exactly the built
    // command.
    ASSERT_EQ(cmd.size(), 29u);
    EXPECT_TRUE(verify_unlock_command(cmd.data(), cmd.size(), m));

    // Flipping the lowest bit of one byte at a time shows that every position, header included, is
    // checked.
    for (std::size_t i = 0; i < cmd.size(); ++i) {
        std::vector<uint8_t> changed = cmd;
        changed[i] ^= 0x01;
        EXPECT_FALSE(verify_unlock_command(changed.data(), changed.size(), m)) << "byte " << i;
    }
    // A command one byte short and one byte long are both refused, so the length must match
    // exactly.
    EXPECT_FALSE(verify_unlock_command(cmd.data(), cmd.size() - 1, m));
    std::vector<uint8_t> longer = cmd;
    longer.push_back(0x00);
    EXPECT_FALSE(verify_unlock_command(longer.data(), longer.size(), m));
    EXPECT_FALSE(verify_unlock_command(nullptr, cmd.size(), m));

    // Every input takes part: a change in any of them changes the command.
    unlock_material other = m;
    // `other = m` restores the material between cases, so each case differs from m in one bit of
    // one field.
    other.challenge[7] ^= 1;
    EXPECT_FALSE(verify_unlock_command(cmd.data(), cmd.size(), other));
    other = m;
    other.session_key[0] ^= 1;
    EXPECT_FALSE(verify_unlock_command(cmd.data(), cmd.size(), other));
    other = m;
    other.mac_key[15] ^= 1;
    EXPECT_FALSE(verify_unlock_command(cmd.data(), cmd.size(), other));
    other = m;
    other.mac_iv[3] ^= 1;
    EXPECT_FALSE(verify_unlock_command(cmd.data(), cmd.size(), other));
}

} // namespace
