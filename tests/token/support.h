// Helpers shared by the token tests: temporary folders, files, the emulator's
// state file and call log, and a certificate made on the spot.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "token/token_context.h"

namespace lumora_test {

// A fresh folder under $TMPDIR, removed with everything in it.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);

// A self-signed certificate in DER with the given common name.
std::string MakeDerCertificate(const std::string& commonName);

// Binds the token emulator against a state file and call log of its own.
class EmulatorTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    std::string StatePath() const { return m_dir.File("state.conf"); }
    void WriteState(const std::string& text) const { WriteFile(StatePath(), text); }
    // The call log, one "NAME 0xRV" entry per call.
    std::vector<std::string> CallLog() const;
    // Only the names, in order.
    std::vector<std::string> CallNames() const;
    void ClearCallLog() const;
    // Binds the emulator; ends the test as failed if that does not succeed.
    void Bind();

    TempDir m_dir;
    TokenContext m_ctx;
};

} // namespace lumora_test
