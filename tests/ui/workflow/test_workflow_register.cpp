// The registration step's ways to fail. Each case first registers once
// successfully, then breaks one thing and presses again, so that "unchanged"
// means the text the first press left.
#include <functional>

#include "res/resource.h"
#include "service/settings.h"
#include "workflow_support.h"

using platform::MsgIcon;

namespace workflow {
namespace {

// The token the second press meets: the demo one unchanged, or state rebuilt so that one part is
// missing or broken.
enum class Token { Demo, None, NoCertificate, NotACertificate };

// One way for the second Register press to fail: a change to the token or to the settings, and
// what the user should see afterwards.
struct RegisterFailure
{
    const char* name;
    Token token;
    // Changes the service settings of the demo setup (folder given).
    std::function<void(service_config&, const std::string&)> settings;
    unsigned box; // 0: none
    MsgIcon icon;
    const char* reply;        // nullptr: the first press's text stays
    const char* settingNamed; // for box 136: the setting the message names
    const char* status;       // how the status line begins after the press
};

// gtest prints a parameter with this overload, so failure messages show only the row's name.
void PrintTo(const RegisterFailure& failure, std::ostream* out)
{
    *out << failure.name;
}

// Leaves the settings as they are, for rows that break only the token.
void Keep(service_config&, const std::string&) {}

class GuiWorkflowRegisterFailure : public WorkflowTest,
                                   public ::testing::WithParamInterface<RegisterFailure>
{
};

// Registers once with everything in order, breaks one thing, and presses Register again. Then it
// checks what was shown, that the serial stayed, and that nothing new was registered.
TEST_P(GuiWorkflowRegisterFailure, ShowsItsOutcomeAndRegistersNothing)
{
    const RegisterFailure& failure = GetParam();
    MakeToken();
    const std::string folder = m_service.Demo().dir;
    QString firstSerial, firstReply, serial, reply, status;
    std::size_t connectionsBefore = 0;

    RunWindow([&](CLumoraDlg& dialog) {
        Press(dialog, res::IDC_REGISTER);
        firstSerial = Text(dialog, res::IDC_SERIAL_NUMBER);
        firstReply = Text(dialog, res::IDC_REPLY);
        // The first press made no box, so the box checks below see only the second press.
        ASSERT_TRUE(m_boxes.m_entries.empty());
        connectionsBefore = m_service.ConnectionLog().size();

        // The token state is rebuilt only after the first press, so the first registration always
        // met the demo token.
        switch (failure.token) {
        case Token::Demo:
            break;
        case Token::None:
            MakeTokenState("");
            break;
        case Token::NoCertificate:
            MakeTokenState(DemoSlot(""));
            break;
        case Token::NotACertificate:
            // The junk file is written into the demo folder, and the slot is then pointed at it.
            append_to_file(folder + "/junk.der", "this is not a certificate");
            MakeTokenState(DemoSlot(folder + "/junk.der"));
            break;
        }
        // Starts from the settings now in force, so the row's change is the only difference.
        service_config settings = current_service_config();
        failure.settings(settings, folder);
        set_service_config(settings);

        Press(dialog, res::IDC_REGISTER);
        serial = Text(dialog, res::IDC_SERIAL_NUMBER);
        reply = Text(dialog, res::IDC_REPLY);
        status = dialog.StatusText();
    });

    EXPECT_EQ(firstSerial, QString::fromStdString(kSerial));
    EXPECT_TRUE(firstReply.endsWith(QStringLiteral("Cert Transmit Success")));
    // The serial field keeps the first press's serial in every row.
    EXPECT_EQ(serial, firstSerial);
    EXPECT_EQ(reply, failure.reply != nullptr ? QString::fromUtf8(failure.reply) : firstReply);
    EXPECT_TRUE(status.startsWith(QString::fromUtf8(failure.status))) << status.toStdString();
    if (failure.box == 0) {
        EXPECT_TRUE(m_boxes.m_entries.empty());
    } else {
        ASSERT_EQ(m_boxes.m_entries.size(), 1u);
        EXPECT_EQ(m_boxes.m_entries[0].id, failure.box);
        EXPECT_EQ(m_boxes.m_entries[0].icon, failure.icon);
        // The box had the visible window as its parent.
        EXPECT_TRUE(m_boxes.m_entries[0].parentVisible);
    }
    if (failure.settingNamed != nullptr) {
        ASSERT_FALSE(m_boxes.m_entries.empty());
        const QString text = m_boxes.m_entries[0].text;
        EXPECT_TRUE(text.startsWith(QStringLiteral("The unlock service is not configured: ")))
            << text.toStdString();
        EXPECT_TRUE(text.contains(QString::fromUtf8(failure.settingNamed))) << text.toStdString();
        EXPECT_TRUE(text.contains(QString::fromStdString(m_settingsFile))) << text.toStdString();
        // Names the setting, never its value.
        const service_config& used = current_service_config();
        // Checked only for non-empty values, since every text contains an empty string.
        EXPECT_FALSE(!used.key.empty() && text.contains(QString::fromStdString(used.key)));
        EXPECT_FALSE(!used.ca_file.empty() && text.contains(QString::fromStdString(used.ca_file)));
    }

    // Only the first press registered; a box means nothing went out at all.
    EXPECT_EQ(m_service.Registrations(kSerial), 1);
    const std::vector<std::string> connections = m_service.ConnectionLog();
    // A row without a box sent exactly one more connection; a row with a box sent none.
    EXPECT_EQ(connections.size(), connectionsBefore + (failure.box == 0 ? 1 : 0));
}

// Rows with a box leave the reply field as it was, and rows with a reply show no box.
// WrongServiceKey's key has 32 characters and MalformedKey's has one fewer. The .invalid host name
// never resolves, and the missing CA path is never created.
const RegisterFailure kRegisterFailures[] = {
    {"NoToken", Token::None, Keep, 110, MsgIcon::Warning, nullptr, nullptr, "No token was found."},
    {"NoCertificate", Token::NoCertificate, Keep, 130, MsgIcon::Warning, nullptr, nullptr,
     "The token holds no certificate."},
    {"HostDoesNotResolve", Token::Demo,
     [](service_config& c, const std::string&) { c.host = "no-such-host.invalid"; }, 132,
     MsgIcon::Error, nullptr, nullptr,
     "The unlock service at no-such-host.invalid cannot be reached."},
    {"NotAnX509Certificate", Token::NotACertificate, Keep, 0, MsgIcon::Error,
     "Fail, Error Code  :16", nullptr,
     "The unlock service refused the request (its error number 2)."},
    {"WrongServiceKey", Token::Demo,
     [](service_config& c, const std::string&) { c.key = "00112233445566778899AABBCCDDEEFF"; }, 0,
     MsgIcon::Error, "Fail, Error Code  :16", nullptr,
     "The unlock service refused the request (its error number 2)."},
    {"ServiceNotTrusted", Token::Demo,
     [](service_config& c, const std::string& folder) { c.ca_file = folder + "/server-cert.pem"; },
     0, MsgIcon::Error, "Fail, Error Code  :8", nullptr,
     "The unlock service's identity could not be verified"},
    {"NoHost", Token::Demo, [](service_config& c, const std::string&) { c.host.clear(); }, 136,
     MsgIcon::Error, nullptr, "setting host", "The unlock service is not configured."},
    {"MalformedKey", Token::Demo,
     [](service_config& c, const std::string&) { c.key = "00112233445566778899AABBCCDDEEF"; }, 136,
     MsgIcon::Error, nullptr, "setting key", "The unlock service is not configured."},
    {"UnreadableCaFile", Token::Demo,
     [](service_config& c, const std::string& folder) { c.ca_file = folder + "/missing-ca.pem"; },
     136, MsgIcon::Error, nullptr, "setting ca_file", "The unlock service is not configured."},
};

// Each instance is named after its row's name.
INSTANTIATE_TEST_SUITE_P(GuiWorkflow, GuiWorkflowRegisterFailure,
                         ::testing::ValuesIn(kRegisterFailures),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace workflow
