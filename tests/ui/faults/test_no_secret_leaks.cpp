// After the whole workflow, started as the program starts, no secret is in the
// trace file, on standard output or standard error, or in a syslog line.
//
// The secrets we hold are looked for in every form our code writes: the service
// key from the settings, the service code from the outbox, the new PIN as typed,
// and the session key, MAC key and MAC IV as the window receives them from the
// token module (the test sits between window and module; the emulator never
// gives them out). Behind that, a check of shape: no run of 32 hexadecimal
// digits and no 16-byte Base64 text at all, so a key that nobody thought of
// still shows up.
#include <cstdio>
#include <map>

#include "fault_support.h"
#include "res/resource.h"
#include "service/settings.h"
#include "trace/trace.h"

namespace workflow {
namespace {

class GuiNoSecretLeaks : public WorkflowTest
{
};

// Prints `text` in a failure readably, its bytes outside printable ASCII as \xHH.
std::string Printable(const std::string& text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        }
    }
    return out;
}

TEST_F(GuiNoSecretLeaks, WholeWorkflowLeavesNoSecretInAnyOutput)
{
    MakeToken();
    // Start-up alone puts the settings in force, the trace file included.
    set_service_config(service_config{});
    const std::string newPin = "Leak-Check_PIN#42";
    std::string code, traceFile;
    std::vector<std::string> sessionValues;
    QString unlocked;
    faults::OutputCapture capture(m_service.Folder());

    guitest::WhenShown<CLumoraDlg>([&](CLumoraDlg* dialog) {
        {
            faults::SessionKeyTap tap(*dialog);
            Press(*dialog, res::IDC_REGISTER);
            code = m_service.CodeFor(kSerial);
            TypeServiceCode(*dialog, QString::fromStdString(code));
            PinAnswerer pin(QString::fromStdString(newPin));
            Press(*dialog, res::IDC_UNLOCK);
            unlocked = Text(*dialog, res::IDC_REPLY);
            sessionValues = tap.Values();
            traceFile = trace_file_path();
        }
        Click(*dialog, res::IDC_QUIT);
    });
    const int exitCode = RunProgram();
    capture.Stop();

    // The run was complete, so every output had its chance to leak.
    ASSERT_EQ(exitCode, 0);
    ASSERT_EQ(unlocked, "Unlock Success");
    ASSERT_EQ(code.size(), 6u);
    ASSERT_EQ(sessionValues.size(), 3u);
    ASSERT_EQ(traceFile, m_service.Demo().dir + "/trace.log");

    const std::map<std::string, std::string> outputs = {
        {"trace file", read_file(traceFile)},
        {"standard output", capture.Out()},
        {"standard error and syslog", capture.Err()},
    };
    // Nothing to find in an output that stayed empty: each has to carry what it is for.
    EXPECT_NE(outputs.at("trace file").find("SSL_connect: client->ssl:"), std::string::npos);
    EXPECT_NE(outputs.at("standard output").find("\"recode\":"), std::string::npos);
    EXPECT_NE(outputs.at("standard error and syslog").find("SSL_connect: client->ssl:"),
              std::string::npos)
        << "syslog lines did not reach the capture";

    const std::string key(reinterpret_cast<const char*>(m_service.Demo().key), 16);
    std::map<std::string, std::string> secrets = {
        {"service key", key},          {"service code", code},
        {"new PIN", newPin},           {"session key", sessionValues[0]},
        {"MAC key", sessionValues[1]}, {"MAC IV", sessionValues[2]},
    };
    for (const auto& [output, text] : outputs) {
        for (const auto& [secret, value] : secrets) {
            for (const std::string& form : faults::WrittenForms(value)) {
                EXPECT_EQ(text.find(form), std::string::npos)
                    << "the " << secret << " is in the " << output << " as " << Printable(form);
            }
        }
        for (const std::string& run : faults::KeyShapedRuns(text))
            ADD_FAILURE() << "the " << output << " holds a key-shaped text: " << run;
    }

    // The service's console is the one place a code may appear: its delivery line.
    const std::string console = m_service.Console().toStdString();
    secrets.erase("service code");
    for (const auto& [secret, value] : secrets) {
        for (const std::string& form : faults::WrittenForms(value))
            EXPECT_EQ(console.find(form), std::string::npos) << "the service's console: " << secret;
    }
}

} // namespace
} // namespace workflow
