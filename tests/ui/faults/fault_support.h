// What the fault and leak tests add to the workflow tests: a scripted service
// in the reference service's place, a shorter time limit, the process's own
// outputs caught in files, and the session keys as the window receives them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "support/tls_test_server.h"
#include "token/cryptoki.h"
#include "workflow_support.h"

namespace faults {

// Starts `server` on 127.0.0.1:8090 with the demo's service certificate, so the
// tool's settings trust it as they trust the reference service. The port must be free.
bool StartScriptedService(tls_test_server& server, const demo_files& demo, reply_mode mode,
                          const std::string& reply = {});

// Sets timeout_seconds in the settings file and puts the file's service settings in force.
void SetTimeoutSeconds(const std::string& settingsFile, int seconds);

// A reply of exactly `size` bytes before its line feed: a kind-3 reply padded
// with a member the tool does not read.
std::string PaddedRegistrationReply(std::size_t size);

// The connection log lines the service wrote from `from` on, as the request
// codes they name, in order ("345" for a registration, an unlock request and a report).
std::string RequestCodes(const std::vector<std::string>& connections, std::size_t from = 0);

// While it lives, standard output and standard error of this process go to
// two files in `folder`, and every syslog line is also written to standard error.
class OutputCapture
{
public:
    explicit OutputCapture(const std::string& folder);
    ~OutputCapture();
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    // Puts the outputs back; what was caught stays readable.
    void Stop();
    std::string Out() const;
    std::string Err() const;

private:
    std::string m_outPath;
    std::string m_errPath;
    int m_savedOut = -1;
    int m_savedErr = -1;
};

// While it lives, the window's auxiliary table is a copy whose X_GetSessionKeys
// hands on what the module answered and keeps a copy for the test.
class SessionKeyTap
{
public:
    explicit SessionKeyTap(CLumoraDlg& dialog);
    ~SessionKeyTap();
    SessionKeyTap(const SessionKeyTap&) = delete;
    SessionKeyTap& operator=(const SessionKeyTap&) = delete;

    // Session key, MAC key and MAC IV of every call that succeeded, in order.
    std::vector<std::string> Values() const { return m_values; }

private:
    static CK_RV GetSessionKeys(CK_SLOT_ID slot, CK_BYTE_PTR sessionKey, CK_BYTE_PTR macKey,
                                CK_BYTE_PTR macIv);

    CLumoraDlg& m_dialog;
    CK_AUX_FUNCTION_LIST_PTR m_real;
    CK_AUX_FUNCTION_LIST m_table;
    std::vector<std::string> m_values;
};

std::string Hex(const std::string& bytes, bool upper);
std::string Base64(const std::string& bytes);

// The ways our code could write `secret` out: as it is, in hexadecimal of
// either case, and in Base64 with and without its padding.
std::vector<std::string> WrittenForms(const std::string& secret);

// Runs of 32 or more hexadecimal digits, and Base64 texts of exactly 16 bytes
// (22 characters and "=="), standing alone in `text`: the shapes a key takes.
std::vector<std::string> KeyShapedRuns(const std::string& text);

} // namespace faults
