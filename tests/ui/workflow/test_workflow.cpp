// The whole workflow through the main window's buttons: registration, the
// service code from the service's outbox, unlock, the new PIN.
#include <QApplication>

#include "platform/text.h"
#include "res/resource.h"
#include "service/settings.h"
#include "ui/new_user_pin.h"
#include "workflow_support.h"

using platform::MsgIcon;

namespace workflow {
namespace {

// Adds only Code() to the shared workflow fixture. Every test here builds its emulated token with
// MakeToken() before anything else runs.
class GuiWorkflow : public WorkflowTest
{
protected:
    // The service code just delivered for the demo token, as typed by the user.
    QString Code() const { return QString::fromStdString(m_service.CodeFor(kSerial)); }
};

// Runs both steps in one window. It records what the user saw at each point, then checks the
// token's new PIN state, the single status report the service got and the exact token calls the
// Unlock press made.
TEST_F(GuiWorkflow, RegistrationThenUnlockSetsTheNewPin)
{
    MakeToken();
    const QString newPin = QStringLiteral("n3w-PIN!");
    // The texts are captured inside the window callback and compared only after RunWindow has
    // returned.
    QString serialShown, registered, replyAtPin, unlocked, code;
    bool normalCursorAtPin = false;
    std::size_t unlockCalls = 0;
    // Starts non-zero, so the later check for 0 passes only if the callback really read the handle
    // after the unlock.
    CK_SESSION_HANDLE sessionAfter = 1;

    RunWindow([&](CLumoraDlg& dialog) {
        Press(dialog, res::IDC_REGISTER);
        serialShown = Text(dialog, res::IDC_SERIAL_NUMBER);
        registered = Text(dialog, res::IDC_REPLY);

        code = Code();
        TypeServiceCode(dialog, code);
        // The mark is taken after the code is typed and before Unlock, so Calls(unlockCalls) below
        // lists only what the unlock press asked of the token.
        unlockCalls = m_token->Mark();
        // The callback runs while the new PIN dialog is up, so it records the reply field and the
        // cursor at that moment rather than after the step.
        PinAnswerer pin(newPin, [&](CNewUserPin&) {
            replyAtPin = Text(dialog, res::IDC_REPLY);
            // No override cursor means no busy cursor is left showing while the dialog waits for
            // the user.
            normalCursorAtPin = QApplication::overrideCursor() == nullptr;
        });
        // The checks right after Press rely on it returning only once the whole step has finished,
        // PIN dialog included.
        Press(dialog, res::IDC_UNLOCK);
        EXPECT_EQ(pin.m_shows, 1);
        unlocked = Text(dialog, res::IDC_REPLY);
        // A complete unlock closes the session, so the handle read here is expected to be 0.
        sessionAfter = dialog.m_hSession;
    });

    EXPECT_EQ(serialShown, QString::fromStdString(kSerial));
    // The two legacy bytes between are GB18030's ideographic comma, in every locale.
    EXPECT_EQ(registered, QString::fromUtf8("SN\u3001Cert Transmit Success"));
    // The code the service delivered has six characters, the length the unlock step demands before
    // it sends anything.
    EXPECT_EQ(code.size(), 6);

    // While the dialog is up, the reply field shows the relay's own text, double space included,
    // not yet the final result.
    EXPECT_EQ(replyAtPin, "APDU Transmit  Success");
    EXPECT_TRUE(normalCursorAtPin);
    // Asserted first, so the single box entry can be indexed below.
    ASSERT_EQ(m_boxes.m_entries.size(), 1u);
    EXPECT_EQ(m_boxes.m_entries[0].id, 119u);
    EXPECT_EQ(m_boxes.m_entries[0].text, "Unlock success! ");
    EXPECT_EQ(m_boxes.m_entries[0].icon, MsgIcon::Information);
    EXPECT_EQ(unlocked, "Unlock Success");
    EXPECT_EQ(sessionAfter, 0u);

    EXPECT_EQ(m_token->StateValue("user_pin_blocked"), "false");
    EXPECT_EQ(m_token->StateValue("user_pin_sha256"), pin_sha256_hex(newPin.toStdString()));
    // One report for the serial; its second field is the unlock status "1", the same field the
    // unlock cases call "unlockstatus".
    EXPECT_EQ(m_service.StatusReports(kSerial),
              (std::vector<std::pair<std::string, std::string>>{{"0", "1"}}));

    // The session the registration opened serves the unlock; one bracket, one relay.
    std::vector<std::string> calls = m_token->Calls(unlockCalls);
    // Slot and token queries are dropped, so the comparison fixes only the order of the session
    // and vendor calls.
    std::erase_if(calls, [](const std::string& call) {
        return call == "C_GetSlotList" || call == "C_GetTokenInfo";
    });
    // X_UnlockPin comes after X_End, outside the bracket, and C_CloseSession is last. No
    // C_OpenSession appears in the list.
    EXPECT_EQ(calls, (std::vector<std::string>{"X_Begin", "X_GetChallenge", "X_GetSessionKeys",
                                               "X_TransmitApdu", "X_End", "X_UnlockPin",
                                               "C_CloseSession"}));

    // Neither the code nor the PIN reached the service's log.
    const QString console = m_service.Console();
    EXPECT_FALSE(console.contains(newPin));
    EXPECT_EQ(console.count(code), 1) << "only the delivery line names the code";
}

// After a complete run has closed its session, a second Unlock in the same window opens exactly
// one new session and closes it again. The second PIN is the one that stays.
TEST_F(GuiWorkflow, TwoCompleteRunsEachOpenTheirOwnSession)
{
    MakeToken();
    const QString pins[] = {QStringLiteral("first-pin"), QStringLiteral("second-pin")};
    std::size_t secondRun = 0;
    // Starts non-zero for the same reason as in the first test: only a real read of the closed
    // session makes it 0.
    CK_SESSION_HANDLE sessionBetween = 1;
    std::vector<QString> replies;

    RunWindow([&](CLumoraDlg& dialog) {
        Press(dialog, res::IDC_REGISTER);
        TypeServiceCode(dialog, Code());
        {
            PinAnswerer pin(pins[0]);
            Press(dialog, res::IDC_UNLOCK);
            EXPECT_EQ(pin.m_shows, 1);
        }
        replies.push_back(Text(dialog, res::IDC_REPLY));
        sessionBetween = dialog.m_hSession;

        // The report ended that code; the help desk registers the token again
        // on the user's behalf, so no registration step opens a session here.
        const tls_result again = tls_exchange(
            8090, m_service.Demo().ca_file,
            registration_request(m_service.Demo().key, kSerial, m_service.Demo().token_cert));
        // An errorcode of "0" is taken as accepted; on failure, the exchange's error text is
        // printed with the message.
        EXPECT_EQ(parse_reply(again.reply).errorcode, "0") << again.error;

        TypeServiceCode(dialog, Code());
        // Marked after the second code is typed, so the counts below cover the second press alone.
        secondRun = m_token->Mark();
        {
            PinAnswerer pin(pins[1]);
            Press(dialog, res::IDC_UNLOCK);
            EXPECT_EQ(pin.m_shows, 1);
        }
        replies.push_back(Text(dialog, res::IDC_REPLY));
    });

    EXPECT_EQ(sessionBetween, 0u);
    EXPECT_EQ(replies, (std::vector<QString>{"Unlock Success", "Unlock Success"}));
    // Exactly one open and one close from here on show that the second press made its own session.
    EXPECT_EQ(m_token->Count("C_OpenSession", secondRun), 1);
    EXPECT_EQ(m_token->Count("C_CloseSession", secondRun), 1);
    EXPECT_EQ(BoxIds(), (std::vector<unsigned>{119, 119}));
    EXPECT_EQ(m_token->StateValue("user_pin_sha256"), pin_sha256_hex(pins[1].toStdString()));
    // One report for each complete run, both with status "1".
    EXPECT_EQ(m_service.StatusReports(kSerial),
              (std::vector<std::pair<std::string, std::string>>{{"0", "1"}, {"0", "1"}}));
}

// Cancelling the PIN dialog ends the bracket but keeps the session open and reports nothing. The
// next Unlock reuses that session: it opens a new bracket without opening a session, and
// completes.
TEST_F(GuiWorkflow, CancelledPinKeepsTheSessionForTheNextPress)
{
    MakeToken();
    std::size_t firstPress = 0, secondPress = 0;
    // sessionAfterCancel starts at 0, so the later check that it is non-zero means something;
    // sessionAfterUnlock starts non-zero for the same reason.
    CK_SESSION_HANDLE sessionAfterCancel = 0, sessionAfterUnlock = 1;
    QString replyAfterCancel, replyAfterUnlock;
    std::vector<std::pair<std::string, std::string>> reportsAfterCancel;

    RunWindow([&](CLumoraDlg& dialog) {
        Press(dialog, res::IDC_REGISTER);
        TypeServiceCode(dialog, Code());
        firstPress = m_token->Mark();
        {
            // An empty answer ends the dialog as a cancel, as the checks below bear out: no
            // X_UnlockPin and no report.
            PinAnswerer cancel(QString{});
            Press(dialog, res::IDC_UNLOCK);
            EXPECT_EQ(cancel.m_shows, 1);
        }
        sessionAfterCancel = dialog.m_hSession;
        replyAfterCancel = Text(dialog, res::IDC_REPLY);
        // Read inside the window before the second press, so this shows what the cancel alone
        // sent.
        reportsAfterCancel = m_service.StatusReports(kSerial);

        secondPress = m_token->Mark();
        {
            PinAnswerer pin(QStringLiteral("after-cancel"));
            Press(dialog, res::IDC_UNLOCK);
            EXPECT_EQ(pin.m_shows, 1);
        }
        sessionAfterUnlock = dialog.m_hSession;
        replyAfterUnlock = Text(dialog, res::IDC_REPLY);
    });

    EXPECT_NE(sessionAfterCancel, 0u);
    EXPECT_EQ(replyAfterCancel, "APDU Transmit  Success");
    EXPECT_TRUE(reportsAfterCancel.empty());
    // Counting between two marks limits the count to the cancelled press: its bracket was closed,
    // but the PIN was not set and the session was not closed.
    EXPECT_EQ(m_token->Count("X_End", firstPress, secondPress), 1);
    EXPECT_EQ(m_token->Count("X_UnlockPin", firstPress, secondPress), 0);
    EXPECT_EQ(m_token->Count("C_CloseSession", firstPress, secondPress), 0);

    // From the second mark on there is no new session, yet there is one new bracket.
    EXPECT_EQ(m_token->Count("C_OpenSession", secondPress), 0);
    EXPECT_EQ(m_token->Count("X_Begin", secondPress), 1);
    EXPECT_EQ(sessionAfterUnlock, 0u);
    EXPECT_EQ(replyAfterUnlock, "Unlock Success");
    EXPECT_EQ(BoxIds(), std::vector<unsigned>{119});
    EXPECT_EQ(m_token->StateValue("user_pin_sha256"), pin_sha256_hex("after-cancel"));
    EXPECT_EQ(m_service.StatusReports(kSerial),
              (std::vector<std::pair<std::string, std::string>>{{"0", "1"}}));
}

// Runs the whole program instead of a prepared window, so the service settings can only come from
// the program's own start-up.
TEST_F(GuiWorkflow, TheProgramHandsItsSettingsFileToTheSteps)
{
    MakeToken();
    // Start-up alone has to put the settings in force.
    set_service_config(service_config{});
    QString registered, unlocked;

    // The handler is registered before RunProgram, so it runs once the program shows its main
    // dialog.
    guitest::WhenShown<CLumoraDlg>([&](CLumoraDlg* dialog) {
        Press(*dialog, res::IDC_REGISTER);
        registered = Text(*dialog, res::IDC_REPLY);
        TypeServiceCode(*dialog, Code());
        {
            PinAnswerer pin(QStringLiteral("from-start-up"));
            Press(*dialog, res::IDC_UNLOCK);
        }
        unlocked = Text(*dialog, res::IDC_REPLY);
        // Quitting from inside the handler is what lets RunProgram return with its exit code.
        Click(*dialog, res::IDC_QUIT);
    });
    const int exitCode = RunProgram();

    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(BoxIds(), std::vector<unsigned>{119});
    EXPECT_TRUE(registered.endsWith(QStringLiteral("Cert Transmit Success")));
    EXPECT_EQ(unlocked, "Unlock Success");
    EXPECT_EQ(m_token->StateValue("user_pin_sha256"), pin_sha256_hex("from-start-up"));
}

TEST_F(GuiWorkflow, TheSettingsExplainTheServiceErrorsOfTheSite)
{
    MakeToken();
    // The explanation for the service's error number 3 is appended before the settings are reset,
    // so start-up reads it together with the rest.
    append_to_file(m_settingsFile, "\n[service_errors]\n3 = Read the code out to the help desk "
                                   "again.\n");
    set_service_config(service_config{});
    QString reply, status;

    guitest::WhenShown<CLumoraDlg>([&](CLumoraDlg* dialog) {
        Press(*dialog, res::IDC_REGISTER);
        std::string code = m_service.CodeFor(kSerial);
        ASSERT_EQ(code.size(), 6u);
        // Swaps the first character between '2' and '3' and keeps the length at six. For example,
        // "204815" becomes "304815", and any other first character becomes '2'.
        code[0] = code[0] == '2' ? '3' : '2';
        TypeServiceCode(*dialog, QString::fromStdString(code));
        Press(*dialog, res::IDC_UNLOCK);
        reply = Text(*dialog, res::IDC_REPLY);
        status = dialog->StatusText();
        Click(*dialog, res::IDC_QUIT);
    });
    EXPECT_EQ(RunProgram(), 0);

    // The reply field keeps the program's own error text, while the status line adds the site's
    // explanation after the service's error number.
    EXPECT_EQ(reply, "Fail, Error Code :17");
    EXPECT_EQ(status, "The unlock service refused the request (its error number 3). Read the "
                      "code out to the help desk again.");
}

// With no registration since the program started, Unlock stops before any relay. The service is
// never asked, yet one session and one bracket were opened and the bracket was closed.
TEST_F(GuiWorkflow, UnlockBeforeAnyRegistrationHasNoServiceToAsk)
{
    MakeToken();
    QString reply, status;
    CK_SESSION_HANDLE session = 0;

    RunWindow([&](CLumoraDlg& dialog) {
        // Six characters, so the length rule is met and only the missing registration can cause
        // the failure.
        TypeServiceCode(dialog, QStringLiteral("ABCDEF"));
        Press(dialog, res::IDC_UNLOCK);
        reply = Text(dialog, res::IDC_REPLY);
        status = dialog.StatusText();
        session = dialog.m_hSession;
    });

    EXPECT_EQ(reply, "Fail, Error Code :13");
    EXPECT_EQ(status, "Step 1 was not done since the program started. Press Generate Challenge "
                      "Code first, then Unlock.");
    // This failure shows no box, only the reply and the status line.
    EXPECT_TRUE(m_boxes.m_entries.empty());
    EXPECT_NE(session, 0u) << "the session opened for the step stays for the next press";
    EXPECT_EQ(m_token->Count("C_OpenSession"), 1);
    EXPECT_EQ(m_token->Count("X_Begin"), 1);
    EXPECT_EQ(m_token->Count("X_End"), 1);
    EXPECT_EQ(m_token->Count("X_TransmitApdu"), 0);
    // The service never saw a registration for the serial.
    EXPECT_EQ(m_service.Registrations(kSerial), 0);
}

} // namespace
} // namespace workflow
