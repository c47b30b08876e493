/*
 * Helpers for fault tests: start a scripted TLS server with the demo certificate and key, rewrite
 * and apply the settings timeout, build padded registration replies, and collect request codes.
 * OutputCapture sends file descriptors 1 and 2 to files until Stop or destruction, and turns on
 * syslog copying to stderr so syslog output is captured too. SessionKeyTap swaps in a copy of the
 * dialog's function table whose session-key entry records each returned key; the static entry
 * reaches the tap through g_tap, so only one tap may exist at a time. Hex, Base64, WrittenForms
 * and KeyShapedRuns give the forms of a secret and the key-like runs to search captured output
 * for.
 */
#include "fault_support.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "service/settings.h"
#include "testbed/pin_hash.h"
#include "trace/trace.h"

namespace faults {
namespace {

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The standard base64 alphabet without '='; padding is counted separately in KeyShapedRuns.
bool IsBase64Character(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '/';
}

// The trace opens its syslog connection once, with its own ident; the same
// ident is passed again, and openlog keeps the pointer.
const char* SyslogIdent()
{
    // Static, so the pointer passed to openlog, which keeps it, stays valid for the whole run.
    static const std::string ident = executable_base_name();
    return ident.c_str();
}

// Set by the SessionKeyTap constructor and cleared by its destructor; the static GetSessionKeys
// has no other way to reach the tap.
SessionKeyTap* g_tap = nullptr;

} // namespace

bool StartScriptedService(tls_test_server& server, const demo_files& demo, reply_mode mode,
                          const std::string& reply)
{
    test_server_options options;
    options.mode = mode;
    options.reply = reply;
    options.port = 8090;
    options.cert_pem = ReadAll(demo.dir + "/server-cert.pem");
    options.key_pem = ReadAll(demo.dir + "/server-key.pem");
    return server.start(options);
}

void SetTimeoutSeconds(const std::string& settingsFile, int seconds)
{
    std::string text = ReadAll(settingsFile);
    const std::string key = "timeout_seconds = ";
    // ASSERT in a void function returns early on failure; the line from the key up to its line
    // feed is replaced, or up to the end of the text when no line feed follows.
    const std::size_t at = text.find(key);
    ASSERT_NE(at, std::string::npos) << settingsFile;
    const std::size_t end = text.find('\n', at);
    // "timeout_seconds = 30\n" with seconds 5 becomes "timeout_seconds = 5\n".
    text.replace(at, end - at, key + std::to_string(seconds));
    {
        std::ofstream out(settingsFile, std::ios::binary | std::ios::trunc);
        out << text;
        // The inner scope closes the file before load_settings reads it back.
        ASSERT_TRUE(out.flush()) << settingsFile;
    }
    lumora_settings settings;
    std::string error;
    // Reloading shows the edited file still parses with the new value before set_service_config
    // applies it in this process.
    ASSERT_EQ(load_settings(settingsFile, settings, error), 0) << error;
    ASSERT_EQ(settings.service.timeout_seconds, seconds);
    set_service_config(settings.service);
}

std::string PaddedRegistrationReply(std::size_t size)
{
    const std::string head = R"({"errorcode":"0","recode":"3","padding":")";
    const std::string tail = "\"}";
    // size counts the JSON object without the final line feed and must be at least 43, the head's
    // 41 plus the tail's 2; size 100 gives 57 'x' and 101 bytes in all.
    return head + std::string(size - head.size() - tail.size(), 'x') + tail + "\n";
}

std::string RequestCodes(const std::vector<std::string>& connections, std::size_t from)
{
    static const std::string key = "code=\"";
    std::string codes;
    // Takes the first character after the first code=" in each connection from index `from` on; a
    // connection without it, or ending right after it, adds nothing.
    for (std::size_t i = from; i < connections.size(); ++i) {
        const std::size_t at = connections[i].find(key);
        if (at != std::string::npos && at + key.size() < connections[i].size())
            codes += connections[i][at + key.size()];
    }
    return codes;
}

// ---- outputs ------------------------------------------------------------

OutputCapture::OutputCapture(const std::string& folder)
    : m_outPath(folder + "/stdout.txt"), m_errPath(folder + "/stderr.txt")
{
    // Flushing first sends already buffered output to the real streams, not the capture files.
    std::fflush(stdout);
    std::fflush(stderr);
    // dup2 copies do not carry O_CLOEXEC, so fds 1 and 2 stay open across exec while these
    // originals do not.
    const int out = ::open(m_outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open(m_errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0 || err < 0) {
        ADD_FAILURE() << "cannot make the capture files in " << folder;
    } else {
        // Stop restores from these copies and does nothing while m_savedOut is negative.
        m_savedOut = ::dup(STDOUT_FILENO);
        m_savedErr = ::dup(STDERR_FILENO);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
    }
    // After dup2 the originals are closed, leaving fds 1 and 2 as the only handles to the capture
    // files.
    if (out >= 0)
        ::close(out);
    if (err >= 0)
        ::close(err);

    // Let the trace open its syslog connection first (a line into a file of
    // the test's own), so it cannot undo what follows.
    const std::string tracePath = trace_file_path();
    set_trace_file(folder + "/first-line.log");
    debug_trace("output capture");
    // Putting back the earlier place keeps the test's own trace file unchanged.
    set_trace_file(tracePath);
    // LOG_PERROR makes syslog also write each message to stderr, which is now the capture file.
    openlog(SyslogIdent(), LOG_PERROR, LOG_USER);
}

OutputCapture::~OutputCapture()
{
    Stop();
}

void OutputCapture::Stop()
{
    if (m_savedOut < 0)
        return;
    // Syslog copying is turned off and both streams flushed before the dup2 calls, so buffered
    // text lands in the capture files; resetting to -1 makes the destructor's Stop after an
    // explicit Stop do nothing.
    openlog(SyslogIdent(), 0, LOG_USER);
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(m_savedOut, STDOUT_FILENO);
    ::dup2(m_savedErr, STDERR_FILENO);
    ::close(m_savedOut);
    ::close(m_savedErr);
    m_savedOut = m_savedErr = -1;
}

std::string OutputCapture::Out() const
{
    return ReadAll(m_outPath);
}

std::string OutputCapture::Err() const
{
    return ReadAll(m_errPath);
}

// ---- session keys -------------------------------------------------------

SessionKeyTap::SessionKeyTap(CLumoraDlg& dialog)
    : m_dialog(dialog), m_real(dialog.m_pAuxList), m_table(*dialog.m_pAuxList)
{
    // m_table is a copy of the real table, so every other entry still calls the real functions;
    // only this one is replaced.
    m_table.X_GetSessionKeys = &SessionKeyTap::GetSessionKeys;
    g_tap = this;
    m_dialog.m_pAuxList = &m_table;
}

SessionKeyTap::~SessionKeyTap()
{
    // Restores the real table before clearing g_tap, so the dialog never calls a tap entry with no
    // tap behind it.
    m_dialog.m_pAuxList = m_real;
    g_tap = nullptr;
}

CK_RV SessionKeyTap::GetSessionKeys(CK_SLOT_ID slot, CK_BYTE_PTR sessionKey, CK_BYTE_PTR macKey,
                                    CK_BYTE_PTR macIv)
{
    // Forwards to the real function; only on CKR_OK are the three 16-byte values stored, in the
    // order session key, MAC key, MAC IV.
    const CK_RV rv = g_tap->m_real->X_GetSessionKeys(slot, sessionKey, macKey, macIv);
    if (rv == CKR_OK) {
        for (const CK_BYTE* value : {sessionKey, macKey, macIv})
            g_tap->m_values.emplace_back(reinterpret_cast<const char*>(value), 16);
    }
    return rv;
}

// ---- secret forms -------------------------------------------------------

std::string Hex(const std::string& bytes, bool upper)
{
    return hex_text(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), upper);
}

std::string Base64(const std::string& bytes)
{
    // EVP_EncodeBlock writes four characters per three input bytes plus a terminator: 16 bytes
    // need 4 * 6 + 1 = 25, it returns 24, and the resize drops the terminator.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return text;
}

std::vector<std::string> WrittenForms(const std::string& secret)
{
    std::string base64 = Base64(secret);
    // A 16-byte secret gives its raw bytes, 32 upper and lower hex digits, 24 base64 characters
    // ending "==", and the same 22 characters with the padding stripped.
    std::vector<std::string> forms = {secret, Hex(secret, true), Hex(secret, false), base64};
    while (!base64.empty() && base64.back() == '=')
        base64.pop_back();
    forms.push_back(base64);
    return forms;
}

std::vector<std::string> KeyShapedRuns(const std::string& text)
{
    std::vector<std::string> runs;
    // First pass: every maximal run of 32 or more hex digits; i jumps past a whole run, or one
    // character when no hex digit starts there.
    for (std::size_t i = 0; i < text.size();) {
        std::size_t j = i;
        while (j < text.size() && std::isxdigit(static_cast<unsigned char>(text[j])) != 0)
            ++j;
        if (j - i >= 32)
            runs.push_back(text.substr(i, j - i));
        i = j > i ? j : i + 1;
    }
    // Second pass: exactly 22 base64 characters followed by exactly two '=', the padded form of 16
    // bytes; a longer run or "===" is not reported.
    for (std::size_t i = 0; i < text.size();) {
        std::size_t j = i;
        while (j < text.size() && IsBase64Character(text[j]))
            ++j;
        std::size_t end = j;
        while (end < text.size() && text[end] == '=')
            ++end;
        if (j - i == 22 && end - j == 2)
            runs.push_back(text.substr(i, end - i));
        i = end > i ? end : i + 1;
    }
    return runs;
}

} // namespace faults
