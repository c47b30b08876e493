// Every token call of the two steps failing in turn, through the emulator's
// fail lines: what the user sees, what the window keeps, whether the relay
// bracket closes, what reaches the unlock service.
#include <algorithm>
#include <cstdio>
#include <sstream>

#include "fault_support.h"
#include "res/resource.h"

namespace workflow {
namespace {

enum class Step { Register, Unlock };

// What the window went through before the press that meets the fault.
enum class Before {
    Nothing,        // a fresh window: no session, no slot, no service endpoint
    Registration,   // a registration that worked; its service code typed in
    CompleteUnlock, // that, then a complete unlock: the session is closed again
};

enum class Session { None, Kept, Opened }; // m_hSession after the press
enum class Slot { Kept, Token, None };     // m_slotId: as before, the token's, -1
enum class SerialField { Kept, Shown };    // edit 1000

struct FaultRow
{
    const char* name;
    Before before;
    Step step;
    const char* faults; // fail lines in force for the press
    std::vector<unsigned> boxes;
    const char* boxText; // text of the last box; nullptr when there is none
    SerialField serial;
    const char* reply; // nullptr: as before the press
    Session session;
    Slot slot;
    int brackets;         // X_Begin calls, and X_End calls after them
    const char* requests; // request codes the service got during the press
    const char* reported; // "unlockstatus" of the report sent; nullptr: none
    const char* status;   // how the status line begins after the press
};

void PrintTo(const FaultRow& row, std::ostream* out)
{
    *out << row.name;
}

constexpr CK_SLOT_ID kNoSlot = ~CK_SLOT_ID{0};
constexpr CK_SLOT_ID kTokenSlot = 0;

struct WindowState
{
    QString serial;
    QString reply;
    QString status;
    CK_SESSION_HANDLE session = 0;
    CK_SLOT_ID slot = kNoSlot;
};

WindowState StateOf(CLumoraDlg& dialog)
{
    return {Text(dialog, res::IDC_SERIAL_NUMBER), Text(dialog, res::IDC_REPLY), dialog.StatusText(),
            dialog.m_hSession, dialog.m_slotId};
}

class GuiFaultMatrix : public WorkflowTest, public ::testing::WithParamInterface<FaultRow>
{
};

TEST_P(GuiFaultMatrix, StepEndsAsItShould)
{
    const FaultRow& row = GetParam();
    MakeToken();
    const std::string slot = DemoSlot(m_service.Demo().dir + "/token-cert.der");
    WindowState before, after;
    std::size_t press = 0, boxesBefore = 0, connectionsBefore = 0, reportsBefore = 0;
    int pinShows = 0;

    RunWindow([&](CLumoraDlg& dialog) {
        if (row.before != Before::Nothing) {
            Press(dialog, res::IDC_REGISTER);
            ASSERT_TRUE(Text(dialog, res::IDC_REPLY).endsWith("Cert Transmit Success"));
            TypeServiceCode(dialog, QString::fromStdString(m_service.CodeFor(kSerial)));
        }
        if (row.before == Before::CompleteUnlock) {
            PinAnswerer pin(QStringLiteral("first-pin"));
            Press(dialog, res::IDC_UNLOCK);
            ASSERT_EQ(Text(dialog, res::IDC_REPLY), "Unlock Success");
        }

        // Read at the press's first C_GetSlotList, with fresh counts.
        m_token->Rewrite(row.faults + slot);
        before = StateOf(dialog);
        press = m_token->Mark();
        boxesBefore = m_boxes.m_entries.size();
        connectionsBefore = m_service.ConnectionLog().size();
        reportsBefore = m_service.StatusReports(kSerial).size();

        PinAnswerer pin(QStringLiteral("new-pin-42"));
        Press(dialog, row.step == Step::Register ? res::IDC_REGISTER : res::IDC_UNLOCK);
        pinShows = pin.m_shows;
        after = StateOf(dialog);
    });

    // Every failing result of the fail lines was met during the press.
    const std::vector<std::string> log = m_token->Log(press);
    std::istringstream faultLines(row.faults);
    for (std::string line; std::getline(faultLines, line);) {
        std::istringstream words(line.substr(line.find('=') + 1));
        std::string call, result;
        words >> call >> result;
        const unsigned long rv = std::stoul(result, nullptr, 16);
        if (rv == 0)
            continue;
        char logged[96];
        std::snprintf(logged, sizeof logged, "%s 0x%lX", call.c_str(), rv);
        EXPECT_NE(std::find(log.begin(), log.end(), logged), log.end()) << "never met: " << line;
    }

    EXPECT_EQ(BoxIds(boxesBefore), row.boxes);
    if (row.boxText != nullptr && m_boxes.m_entries.size() > boxesBefore) {
        EXPECT_EQ(m_boxes.m_entries.back().text, QString::fromUtf8(row.boxText));
    }
    EXPECT_EQ(after.serial,
              row.serial == SerialField::Shown ? QString::fromStdString(kSerial) : before.serial);
    EXPECT_EQ(after.reply, row.reply != nullptr ? QString::fromUtf8(row.reply) : before.reply);
    EXPECT_TRUE(after.status.startsWith(QString::fromUtf8(row.status)))
        << after.status.toStdString();

    switch (row.session) {
    case Session::None:
        EXPECT_EQ(after.session, 0u);
        break;
    case Session::Kept:
        EXPECT_NE(before.session, 0u);
        EXPECT_EQ(after.session, before.session);
        break;
    case Session::Opened:
        EXPECT_NE(after.session, 0u);
        EXPECT_NE(after.session, before.session);
        break;
    }
    EXPECT_EQ(after.slot, row.slot == Slot::Kept    ? before.slot
                          : row.slot == Slot::Token ? kTokenSlot
                                                    : kNoSlot);

    // The bracket: as many X_End as X_Begin, each after every relay call and
    // before the PIN is set.
    const std::vector<std::string> calls = m_token->Calls(press);
    EXPECT_EQ(m_token->Count("X_Begin", press), row.brackets);
    EXPECT_EQ(m_token->Count("X_End", press), row.brackets);
    if (row.brackets > 0) {
        const auto end = std::find(calls.begin(), calls.end(), "X_End");
        for (const char* inside : {"X_GetChallenge", "X_GetSessionKeys", "X_TransmitApdu"})
            EXPECT_EQ(std::find(end, calls.end(), inside), calls.end()) << inside;
        EXPECT_EQ(std::find(calls.begin(), end, "X_UnlockPin"), end);
    }

    EXPECT_EQ(faults::RequestCodes(m_service.ConnectionLog(), connectionsBefore), row.requests);
    const auto reports = m_service.StatusReports(kSerial);
    ASSERT_GE(reports.size(), reportsBefore);
    ASSERT_EQ(reports.size() - reportsBefore, row.reported != nullptr ? 1u : 0u);
    if (row.reported != nullptr) {
        EXPECT_EQ(reports.back(), (std::pair<std::string, std::string>{"0", row.reported}));
    }
    EXPECT_EQ(pinShows, row.reported != nullptr ? 1 : 0);
}

constexpr char kInsertToken[] = "Please insert USB key!";
constexpr char kTokenNotRead[] = "Error, can not get token correctly!";
constexpr char kNoCertificate[] = "No certificate, please import certificate";
constexpr char kUnlocked[] = "Unlock success! ";

// clang-format off
const FaultRow kRows[] = {
    // name, before, step, faults,
    // boxes, box text, serial field, reply, session, slot, brackets, requests, reported, status
    {"RegisterSlotList", Before::Nothing, Step::Register, "fail = C_GetSlotList 0x30\n",
     {110}, kInsertToken, SerialField::Kept, nullptr, Session::None, Slot::Kept, 0, "", nullptr,
     "No token was found."},
    {"RegisterTokenInfo", Before::Nothing, Step::Register, "fail = C_GetTokenInfo 0x30\n",
     {112}, kTokenNotRead, SerialField::Kept, nullptr, Session::None, Slot::None, 0, "", nullptr,
     "The token could not be read."},
    {"RegisterOpenSession", Before::Nothing, Step::Register, "fail = C_OpenSession 0x30\n",
     {130}, kNoCertificate, SerialField::Shown, nullptr, Session::None, Slot::Token, 0, "", nullptr,
     "The token holds no certificate."},
    // Its result is not looked at; the search that was never started fails next.
    {"RegisterFindObjectsInit", Before::Nothing, Step::Register, "fail = C_FindObjectsInit 0x30\n",
     {130}, kNoCertificate, SerialField::Shown, nullptr, Session::Opened, Slot::Token, 0, "", nullptr,
     "The token holds no certificate."},
    {"RegisterFindObjects", Before::Nothing, Step::Register, "fail = C_FindObjects 0x30\n",
     {130}, kNoCertificate, SerialField::Shown, nullptr, Session::Opened, Slot::Token, 0, "", nullptr,
     "The token holds no certificate."},
    {"RegisterAttributeLengths", Before::Nothing, Step::Register,
     "fail = C_GetAttributeValue 0x30 1\n",
     {130}, kNoCertificate, SerialField::Shown, nullptr, Session::Opened, Slot::Token, 0, "", nullptr,
     "The token holds no certificate."},
    // A fail line cannot let a call through, so the length query answers 0
    // without lengths and the second call, with empty buffers, fails.
    {"RegisterAttributeValues", Before::Nothing, Step::Register,
     "fail = C_GetAttributeValue 0x0 1\nfail = C_GetAttributeValue 0x30 1\n",
     {130}, kNoCertificate, SerialField::Shown, nullptr, Session::Opened, Slot::Token, 0, "", nullptr,
     "The token holds no certificate."},
    // The session a second registration replaces is dropped whatever its close answers.
    {"RegisterCloseReplacedSession", Before::Registration, Step::Register,
     "fail = C_CloseSession 0x30\n",
     {}, nullptr, SerialField::Shown, nullptr, Session::Opened, Slot::Token, 0, "3", nullptr,
     "The token is registered."},

    {"UnlockSlotList", Before::Registration, Step::Unlock, "fail = C_GetSlotList 0x30\n",
     {110}, kInsertToken, SerialField::Kept, nullptr, Session::Kept, Slot::Kept, 0, "", nullptr,
     "No token was found."},
    {"UnlockTokenInfo", Before::Registration, Step::Unlock, "fail = C_GetTokenInfo 0x30\n",
     {112}, kTokenNotRead, SerialField::Kept, nullptr, Session::Kept, Slot::None, 0, "", nullptr,
     "The token could not be read."},
    {"UnlockOpenSession", Before::CompleteUnlock, Step::Unlock, "fail = C_OpenSession 0x30\n",
     {}, nullptr, SerialField::Kept, nullptr, Session::None, Slot::Token, 0, "", nullptr,
     "The token refused the request (a device error)."},
    // Its result is not looked at; the token refuses a relay outside a bracket.
    {"UnlockBegin", Before::Registration, Step::Unlock, "fail = X_Begin 0x30\n",
     {}, nullptr, SerialField::Kept, "Transmit APDU Failure", Session::Kept, Slot::Token, 1, "4",
     nullptr,
     "The token did not take the unlock command."},
    {"UnlockChallenge", Before::Registration, Step::Unlock, "fail = X_GetChallenge 0x30\n",
     {}, nullptr, SerialField::Kept, nullptr, Session::Kept, Slot::Token, 1, "", nullptr,
     "The token refused the request (a device error)."},
    {"UnlockSessionKeys", Before::Registration, Step::Unlock, "fail = X_GetSessionKeys 0x30\n",
     {}, nullptr, SerialField::Kept, nullptr, Session::Kept, Slot::Token, 1, "", nullptr,
     "The token refused the request (a device error)."},
    {"UnlockTransmit", Before::Registration, Step::Unlock, "fail = X_TransmitApdu 0x30\n",
     {}, nullptr, SerialField::Kept, "Transmit APDU Failure", Session::Kept, Slot::Token, 1, "4",
     nullptr,
     "The token did not take the unlock command."},
    // Not looked at: the step goes on to the PIN.
    {"UnlockEnd", Before::Registration, Step::Unlock, "fail = X_End 0x30\n",
     {119}, kUnlocked, SerialField::Kept, "Unlock Success", Session::None, Slot::Token, 1, "45",
     "1",
     "The token's user PIN is now the new PIN."},
    {"UnlockPin", Before::Registration, Step::Unlock, "fail = X_UnlockPin 0xA0\n",
     {118}, "Error, unlock failed with PKCS#11 code: 0x000000A0!", SerialField::Kept,
     "Unlock Failure", Session::None, Slot::Token, 1, "45", "0",
     "The token refused the new PIN (the PIN is incorrect)."},
    // Not looked at: the handle is dropped all the same.
    {"UnlockCloseSession", Before::Registration, Step::Unlock, "fail = C_CloseSession 0x30\n",
     {119}, kUnlocked, SerialField::Kept, "Unlock Success", Session::None, Slot::Token, 1, "45",
     "1",
     "The token's user PIN is now the new PIN."},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(GuiFaults, GuiFaultMatrix, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace workflow
