// Both steps and the new user PIN dialog with the keyboard alone: Tab, Space,
// Enter and the Alt+letter keys.
#include <QApplication>
#include <QLineEdit>
#include <QTest>

#include "res/resource.h"
#include "ui/new_user_pin.h"
#include "workflow_support.h"

namespace workflow {
namespace {

class GuiKeyboard : public WorkflowTest
{
};

// The focused control of the window on top, made the active window first so
// that its Alt+letter keys reach it, as they would on a desktop.
QWidget* Focus()
{
    QWidget* top = QApplication::activeModalWidget();
    if (top != nullptr && QApplication::activeWindow() != top) {
        QApplication::setActiveWindow(top);
        EXPECT_TRUE(QTest::qWaitForWindowActive(top));
    }
    return top != nullptr ? top->focusWidget() : nullptr;
}

TEST_F(GuiKeyboard, BothStepsAndThePinDialogWithoutAMouse)
{
    MakeToken();
    const QString newPin = QStringLiteral("kEy-b0ard");
    QString registered, unlocked;
    int pinShows = 0;

    guitest::WhenShown<CNewUserPin>([&](CNewUserPin* pin) {
        ++pinShows;
        EXPECT_EQ(Focus(), pin->GetDlgItem(res::IDC_NEW_PIN));
        QTest::keyClicks(Focus(), newPin);
        QTest::keyClick(Focus(), Qt::Key_Tab);
        ASSERT_EQ(Focus(), pin->GetDlgItem(res::IDC_CONFIRM_PIN));
        QTest::keyClicks(Focus(), newPin);
        // The labels' letters lead to their fields: "&Input User PIN:", "Confirm &User PIN:".
        QTest::keyClick(Focus(), Qt::Key_I, Qt::AltModifier);
        EXPECT_EQ(Focus(), pin->GetDlgItem(res::IDC_NEW_PIN));
        QTest::keyClick(Focus(), Qt::Key_U, Qt::AltModifier);
        EXPECT_EQ(Focus(), pin->GetDlgItem(res::IDC_CONFIRM_PIN));
        // Enter in a field presses the enabled OK.
        QTest::keyClick(Focus(), Qt::Key_Return);
    });

    bool quitByKey = false;
    RunWindow([&](CLumoraDlg& window) {
        CLumoraDlg* shown = &window;
        // Step 1: the focus starts in the serial field; Tab, then Space on the button.
        ASSERT_EQ(Focus(), shown->GetDlgItem(res::IDC_SERIAL_NUMBER));
        QTest::keyClick(Focus(), Qt::Key_Tab);
        ASSERT_EQ(Focus(), shown->GetDlgItem(res::IDC_REGISTER));
        QTest::keyClick(Focus(), Qt::Key_Space);
        ASSERT_TRUE(guitest::WaitFor([&] { return !shown->StepRunning(); }));
        registered = Text(*shown, res::IDC_REPLY);

        // Step 2: Tab to the code field, type the code, Alt+U for "&Unlock".
        QTest::keyClick(Focus(), Qt::Key_Tab);
        ASSERT_EQ(Focus(), shown->GetDlgItem(res::IDC_SERVICE_CODE));
        QTest::keyClicks(Focus(), QString::fromStdString(m_service.CodeFor(kSerial)));
        QTest::keyClick(Focus(), Qt::Key_U, Qt::AltModifier);
        // A letter key clicks its button a moment later, as a press would look.
        EXPECT_TRUE(guitest::WaitFor([&] { return pinShows == 1 && !shown->StepRunning(); }));
        unlocked = Text(*shown, res::IDC_REPLY);

        // Alt+Q for "&Quit" ends the window.
        QTest::keyClick(Focus(), Qt::Key_Q, Qt::AltModifier);
        quitByKey = guitest::WaitFor([&] { return !shown->isVisible(); });
    });

    EXPECT_TRUE(quitByKey);
    EXPECT_TRUE(registered.endsWith(QStringLiteral("Cert Transmit Success")));
    EXPECT_EQ(pinShows, 1);
    EXPECT_EQ(BoxIds(), std::vector<unsigned>{res::IDS_UNLOCK_SUCCESS});
    EXPECT_EQ(unlocked, "Unlock Success");
    EXPECT_EQ(m_token->StateValue("user_pin_blocked"), "false");
    EXPECT_EQ(m_token->StateValue("user_pin_sha256"), pin_sha256_hex(newPin.toStdString()));
}

} // namespace
} // namespace workflow
