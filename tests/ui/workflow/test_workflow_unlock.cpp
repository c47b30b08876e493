// The unlock step's ways to end, after a successful registration in the same
// window: what the user sees, what the token was asked, what the service got.
#include <QApplication>
#include <algorithm>

#include "res/resource.h"
#include "service/settings.h"
#include "ui/new_user_pin.h"
#include "workflow_support.h"

namespace workflow {
namespace {

// What is typed as the service code: nothing, the delivered code shortened, lengthened or altered,
// or the code unchanged.
enum class Code { Empty, FiveCharacters, SevenCharacters, Wrong, Right };

// One way for the Unlock step to end, with the token faults that cause it and the counts each
// stage should reach.
struct UnlockCase
{
    const char* name;
    const char* faults; // emulator state lines before the slot
    Code code;
    std::vector<unsigned> boxes;
    const char* lastBoxText; // nullptr: not checked
    const char* replyAtPin;  // nullptr: no PIN dialog comes up
    const char* reply;       // nullptr: the registration's text stays
    int challenges;          // X_GetChallenge calls, one per attempt
    int keyRequests;         // X_GetSessionKeys calls
    int exchanges;           // unlock requests the service saw
    int relays;              // X_TransmitApdu calls
    const char* reported;    // "unlockstatus" of the one report; nullptr: none
    const char* status;      // how the status line begins after the step
};

void PrintTo(const UnlockCase& c, std::ostream* out)
{
    *out << c.name;
}

// Derives the typed text from the delivered code. For "123456": FiveCharacters gives "12345",
// SevenCharacters gives "123456A", Wrong gives "223456", and Right gives "123456".
QString TypedCode(Code kind, std::string code)
{
    switch (kind) {
    case Code::Empty:
        return {};
    case Code::FiveCharacters:
        return QString::fromStdString(code.substr(0, 5));
    case Code::SevenCharacters:
        return QString::fromStdString(code + "A");
    case Code::Wrong:
        code[0] = code[0] == '2' ? '3' : '2';
        return QString::fromStdString(code);
    case Code::Right:
        break;
    }
    return QString::fromStdString(code);
}

// Counts the connection log lines that carry code="4"; the exchanges column is compared against
// this count.
int UnlockRequests(const std::vector<std::string>& connections)
{
    return static_cast<int>(
        std::count_if(connections.begin(), connections.end(), [](const std::string& line) {
            return line.find("code=\"4\"") != std::string::npos;
        }));
}

class GuiWorkflowUnlock : public WorkflowTest, public ::testing::WithParamInterface<UnlockCase>
{
};

// Registers successfully, types the case's code with the case's token faults in place, and presses
// Unlock once. It then checks what was shown, what the token was asked, what the service got and
// the token's final PIN.
TEST_P(GuiWorkflowUnlock, EndsAsExpected)
{
    const UnlockCase& c = GetParam();
    // The fault lines set the emulator's state: "fail = <call> <value>" makes that call fail in
    // the row named after it, and "transmit_retry" makes the token ask again that many times.
    MakeToken(c.faults);
    // Four characters, the lower end of the "4 to 16 characters" rule shown in the PIN dialog.
    const QString newPin = QStringLiteral("5678");
    QString registered, replyAtPin, reply, status;
    bool normalCursorAtPin = false;
    std::size_t press = 0;
    int pinShows = 0;
    CK_SESSION_HANDLE session = 0;

    RunWindow([&](CLumoraDlg& dialog) {
        Press(dialog, res::IDC_REGISTER);
        registered = Text(dialog, res::IDC_REPLY);
        const std::string code = m_service.CodeFor(kSerial);
        ASSERT_EQ(code.size(), 6u);
        TypeServiceCode(dialog, TypedCode(c.code, code));

        // Marked just before Unlock, so every Count(..., press) covers this one press.
        press = m_token->Mark();
        PinAnswerer pin(newPin, [&](CNewUserPin&) {
            replyAtPin = Text(dialog, res::IDC_REPLY);
            normalCursorAtPin = QApplication::overrideCursor() == nullptr;
        });
        Press(dialog, res::IDC_UNLOCK);
        pinShows = pin.m_shows;
        reply = Text(dialog, res::IDC_REPLY);
        status = dialog.StatusText();
        session = dialog.m_hSession;
    });

    EXPECT_TRUE(registered.endsWith(QStringLiteral("Cert Transmit Success")));
    EXPECT_EQ(BoxIds(), c.boxes);
    if (c.lastBoxText != nullptr && !m_boxes.m_entries.empty()) {
        EXPECT_EQ(m_boxes.m_entries.back().text, QString::fromUtf8(c.lastBoxText));
    }
    // The PIN dialog appears exactly in the rows that give a reply at that moment.
    EXPECT_EQ(pinShows, c.replyAtPin != nullptr ? 1 : 0);
    if (c.replyAtPin != nullptr) {
        EXPECT_EQ(replyAtPin, QString::fromUtf8(c.replyAtPin));
        EXPECT_TRUE(normalCursorAtPin);
    }
    EXPECT_EQ(reply, c.reply != nullptr ? QString::fromUtf8(c.reply) : registered);
    EXPECT_TRUE(status.startsWith(QString::fromUtf8(c.status))) << status.toStdString();

    // One bracket, closed again whichever way the step ended.
    EXPECT_EQ(m_token->Count("X_Begin", press), 1);
    EXPECT_EQ(m_token->Count("X_End", press), 1);
    EXPECT_EQ(m_token->Count("X_GetChallenge", press), c.challenges);
    EXPECT_EQ(m_token->Count("X_GetSessionKeys", press), c.keyRequests);
    EXPECT_EQ(m_token->Count("X_TransmitApdu", press), c.relays);
    EXPECT_EQ(UnlockRequests(m_service.ConnectionLog()), c.exchanges);

    // A row with a report is one that reached X_UnlockPin. Those rows, and only those, close the
    // session and leave the handle at 0.
    const bool complete = c.reported != nullptr;
    EXPECT_EQ(m_token->Count("X_UnlockPin", press), complete ? 1 : 0);
    EXPECT_EQ(m_token->Count("C_CloseSession", press), complete ? 1 : 0);
    // Every other ending keeps the session open for the next press.
    EXPECT_EQ(session == 0, complete);
    const auto reports = m_service.StatusReports(kSerial);
    if (complete) {
        EXPECT_EQ(reports, (std::vector<std::pair<std::string, std::string>>{{"0", c.reported}}));
    } else {
        EXPECT_TRUE(reports.empty());
    }

    // Only a report of "1" unblocks the PIN and sets the new one; any other ending leaves it
    // blocked with kOldPin.
    const bool unlocked = complete && std::string(c.reported) == "1";
    EXPECT_EQ(m_token->StateValue("user_pin_blocked"), unlocked ? "false" : "true");
    EXPECT_EQ(m_token->StateValue("user_pin_sha256"),
              pin_sha256_hex(unlocked ? newPin.toStdString() : kOldPin));
}

// The box text shared by the three rows with a wrong code length.
constexpr const char kNoCode[] = "Please input Service Code!";

// The length rows still ask the token for one challenge and one set of keys, but they never reach
// the service. Each time the token asks again, the whole attempt is repeated. With transmit_retry
// = 3, there are three challenges, key requests, exchanges and relays, then the failure box and
// report "0". With 2, there are also three attempts, but the third succeeds.
const UnlockCase kUnlockCases[] = {
    {"EmptyCode",
     "",
     Code::Empty,
     {114},
     kNoCode,
     nullptr,
     nullptr,
     1,
     1,
     0,
     0,
     nullptr,
     "The service code must have six characters."},
    {"FiveCharacterCode",
     "",
     Code::FiveCharacters,
     {114},
     kNoCode,
     nullptr,
     nullptr,
     1,
     1,
     0,
     0,
     nullptr,
     "The service code must have six characters."},
    {"SevenCharacterCode",
     "",
     Code::SevenCharacters,
     {114},
     kNoCode,
     nullptr,
     nullptr,
     1,
     1,
     0,
     0,
     nullptr,
     "The service code must have six characters."},
    {"WrongCode",
     "",
     Code::Wrong,
     {},
     nullptr,
     nullptr,
     "Fail, Error Code :17",
     1,
     1,
     1,
     0,
     nullptr,
     "The unlock service refused the request (its error number 3)."},
    {"ChallengeRefused",
     "fail = X_GetChallenge 0x30\n",
     Code::Right,
     {},
     nullptr,
     nullptr,
     nullptr,
     1,
     0,
     0,
     0,
     nullptr,
     "The token refused the request (a device error)."},
    {"SessionKeysRefused",
     "fail = X_GetSessionKeys 0x30\n",
     Code::Right,
     {},
     nullptr,
     nullptr,
     nullptr,
     1,
     1,
     0,
     0,
     nullptr,
     "The token refused the request (a device error)."},
    {"RelayFails",
     "fail = X_TransmitApdu 0x30\n",
     Code::Right,
     {},
     nullptr,
     nullptr,
     "Transmit APDU Failure",
     1,
     1,
     1,
     1,
     nullptr,
     "The token did not take the unlock command."},
    {"TokenAsksAgainThreeTimes",
     "transmit_retry = 3\n",
     Code::Right,
     {134, 118},
     "Error, unlock failed with PKCS#11 code: 0x80006985!",
     "APDU Receive Success",
     "Unlock Failure",
     3,
     3,
     3,
     3,
     "0",
     "The token did not take the unlock command (0x80006985)."},
    {"TokenAsksAgainTwiceThenTakesIt",
     "transmit_retry = 2\n",
     Code::Right,
     {119},
     "Unlock success! ",
     "APDU Transmit  Success",
     "Unlock Success",
     3,
     3,
     3,
     3,
     "1",
     "The token's user PIN is now the new PIN."},
    {"UnlockPinRefused",
     "fail = X_UnlockPin 0xA0\n",
     Code::Right,
     {118},
     "Error, unlock failed with PKCS#11 code: 0x000000A0!",
     "APDU Transmit  Success",
     "Unlock Failure",
     1,
     1,
     1,
     1,
     "0",
     "The token refused the new PIN (the PIN is incorrect)."},
};

// Each instance is named after its row's name.
INSTANTIATE_TEST_SUITE_P(GuiWorkflow, GuiWorkflowUnlock, ::testing::ValuesIn(kUnlockCases),
                         [](const auto& info) { return std::string(info.param.name); });

class GuiWorkflowUnlockSettings : public WorkflowTest
{
};

// A key that cannot be used is reported in a box before any session or bracket is opened and
// before anything is sent. The box names the setting, not its value, and the reply keeps the
// registration's text.
TEST_F(GuiWorkflowUnlockSettings, UnusableSettingsAreReportedBeforeTheTokenIsAsked)
{
    MakeToken();
    std::size_t press = 0, connectionsBefore = 0;
    QString reply;

    RunWindow([&](CLumoraDlg& dialog) {
        Press(dialog, res::IDC_REGISTER);
        TypeServiceCode(dialog, QString::fromStdString(m_service.CodeFor(kSerial)));
        connectionsBefore = m_service.ConnectionLog().size();
        service_config settings = current_service_config();
        settings.key = "not a key";
        set_service_config(settings);

        press = m_token->Mark();
        Press(dialog, res::IDC_UNLOCK);
        reply = Text(dialog, res::IDC_REPLY);
    });

    ASSERT_EQ(BoxIds(), std::vector<unsigned>{136});
    EXPECT_EQ(m_boxes.m_entries[0].icon, platform::MsgIcon::Error);
    EXPECT_TRUE(m_boxes.m_entries[0].text.contains(QStringLiteral("setting key")));
    EXPECT_FALSE(m_boxes.m_entries[0].text.contains(QStringLiteral("not a key")));
    EXPECT_TRUE(reply.endsWith(QStringLiteral("Cert Transmit Success")));
    EXPECT_EQ(m_token->Count("C_OpenSession", press), 0);
    EXPECT_EQ(m_token->Count("X_Begin", press), 0);
    // Unchanged from before the press: no connection went out.
    EXPECT_EQ(m_service.ConnectionLog().size(), connectionsBefore);
}

} // namespace
} // namespace workflow
