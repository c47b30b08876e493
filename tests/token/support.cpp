/*
 * Gives the token tests their scratch space and fixtures: a temporary folder that disappears with
 * the test, whole-file writes and reads, and a fresh self-signed certificate in DER. EmulatorTest
 * points the emulator at a state file and call log inside its own TempDir through two environment
 * variables in SetUp, so those must be set before Bind loads the module. The call log is then read
 * back as lines or as bare call names, and TearDown releases the module before the variables are
 * dropped and before m_dir's destructor deletes the folder.
 */
#include "support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "token/module_binding.h"

namespace lumora_test {

TempDir::TempDir()
{
    // mkdtemp rewrites the trailing XXXXXX of the pattern in place, so the string's own buffer
    // receives the real folder name.
    std::string pattern = (std::filesystem::temp_directory_path() / "lumora-token-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::filesystem::remove_all(m_path, ignored);
}

void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A file that could not be opened also leaves the stream failed, so both open and write
    // failures throw here.
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // A missing file yields an empty string rather than an error, which is what lets CallLog
    // return nothing once ClearCallLog has removed the log.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string MakeDerCertificate(const std::string& commonName)
{
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    if (!key || !cert)
        throw std::runtime_error("cannot make a certificate");
    X509_NAME* name = X509_get_subject_name(cert.get());
    // The name is set as the subject here and reused as the issuer below, which makes the
    // certificate self-signed.
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                               0);
    // The chain stops at the first failing call; version 2 is the zero-based value for an X.509 v3
    // certificate, and the validity runs from now for 86400 seconds, one day.
    bool ok = X509_set_version(cert.get(), 2) == 1 &&
              ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) == 1 &&
              X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L) != nullptr &&
              X509_set_issuer_name(cert.get(), name) == 1 &&
              X509_set_pubkey(cert.get(), key.get()) == 1 &&
              X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
    unsigned char* der = nullptr;
    // With der null, i2d_X509 allocates the buffer itself, which is why it is released with
    // OPENSSL_free after copying.
    int len = ok ? i2d_X509(cert.get(), &der) : -1;
    if (len <= 0)
        throw std::runtime_error("cannot encode a certificate");
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
    return out;
}

void EmulatorTest::SetUp()
{
    ::setenv("LUMORA_EMULATOR_STATE", StatePath().c_str(), 1);
    ::setenv("LUMORA_EMULATOR_LOG", m_dir.File("calls.log").c_str(), 1);
}

void EmulatorTest::TearDown()
{
    // Releasing an unbound context is harmless, so tests that never bound still pass through here.
    ReleaseTokenModule(m_ctx);
    ::unsetenv("LUMORA_EMULATOR_STATE");
    ::unsetenv("LUMORA_EMULATOR_LOG");
}

std::vector<std::string> EmulatorTest::CallLog() const
{
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(m_dir.File("calls.log")));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<std::string> EmulatorTest::CallNames() const
{
    std::vector<std::string> names;
    for (const std::string& line : CallLog())
        names.push_back(line.substr(0, line.find(' ')));
    return names;
}

void EmulatorTest::ClearCallLog() const
{
    // Removing a log that does not exist returns false without throwing; the next read then sees
    // an empty log.
    std::filesystem::remove(m_dir.File("calls.log"));
}

void EmulatorTest::Bind()
{
    // Thrown rather than asserted, so the calling test stops here too.
    if (unsigned message = BindTokenModule(m_ctx, LUMORA_EMULATOR_PATH); message != 0)
        throw std::runtime_error("emulator not bound, message " + std::to_string(message));
}

} // namespace lumora_test
