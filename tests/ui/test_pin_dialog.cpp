/*
 * Drives the CNewUserPin dialog with real keyboard, mouse and clipboard input, and checks its
 * labels, layout, masking, length limit, OK enabling and refusal warnings. Each test registers a
 * WhenShown callback before calling DoModal. The callback then runs on the shown dialog inside the
 * modal loop and must end it with OK, Cancel, Escape, accept, reject or close. Values it captures
 * are checked only after DoModal returns: 0 after acceptance, -1 after any dismissal. The
 * fixture's MessageBoxRecorder keeps message boxes off screen and lists each one in m_entries, so
 * tests can assert which warnings appeared.
 */
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTest>

#include "gui_test_support.h"
#include "platform/message_box.h"
#include "res/resource.h"
#include "ui/new_user_pin.h"

using guitest::WhenShown;
using platform::MessageBoxRecorder;
using platform::MsgIcon;

namespace {

// Members are built in declaration order and destroyed in reverse, so the recorder exists before
// m_dialog is constructed and outlives it.
class GuiPinDialog : public ::testing::Test
{
protected:
    // qobject_cast yields null when the id names no widget or a widget of another type.
    static QLineEdit* Edit(CNewUserPin* dialog, int id)
    {
        return qobject_cast<QLineEdit*>(dialog->GetDlgItem(id));
    }
    static QPushButton* Button(CNewUserPin* dialog, int id)
    {
        return qobject_cast<QPushButton*>(dialog->GetDlgItem(id));
    }

    guitest::ModalWatchdog m_watchdog;
    MessageBoxRecorder m_boxes;
    // Tests that need a fresh dialog per loop iteration declare their own dialog instead of using
    // this one.
    CNewUserPin m_dialog;
};

TEST_F(GuiPinDialog, OpensMaskedEmptyAndLimitedWithOkDisabled)
{
    // The callback must be waiting before DoModal shows the dialog; it runs while the modal loop
    // is live, so widget queries see the real shown state.
    WhenShown<CNewUserPin>([&](CNewUserPin* dialog) {
        EXPECT_EQ(dialog->windowTitle(), "Input User PIN");
        EXPECT_EQ(dialog->GetDlgItemText(res::IDC_NEW_PIN_LABEL), "Input User PIN:");
        EXPECT_EQ(dialog->GetDlgItemText(res::IDC_CONFIRM_PIN_LABEL), "Confirm User PIN:");
        // The rule stands under both fields, above the buttons.
        QWidget* rule = dialog->GetDlgItem(res::IDC_PIN_RULE);
        ASSERT_NE(rule, nullptr);
        EXPECT_EQ(dialog->GetDlgItemText(res::IDC_PIN_RULE), "4 to 16 characters");
        EXPECT_TRUE(rule->isVisible());
        // The rule's top must lie below the confirm edit's bottom edge, and its bottom above the
        // OK button's top, in the dialog's child coordinates.
        EXPECT_GT(rule->y(), Edit(dialog, res::IDC_CONFIRM_PIN)->geometry().bottom());
        EXPECT_LT(rule->geometry().bottom(), Button(dialog, res::IDOK)->y());
        // alignment() returns flags, so the & test passes for any right alignment, even when it is
        // combined with a vertical flag.
        EXPECT_TRUE(qobject_cast<QLabel*>(dialog->GetDlgItem(res::IDC_NEW_PIN_LABEL))->alignment() &
                    Qt::AlignRight);
        for (int id : {res::IDC_NEW_PIN, res::IDC_CONFIRM_PIN}) {
            EXPECT_EQ(Edit(dialog, id)->text(), "");
            EXPECT_EQ(Edit(dialog, id)->echoMode(), QLineEdit::Password);
            // The limit of 16 matches the rule text; later tests rely on it to cut typed and
            // pasted input.
            EXPECT_EQ(Edit(dialog, id)->maxLength(), 16);
        }
        EXPECT_EQ(dialog->focusWidget(), Edit(dialog, res::IDC_NEW_PIN));
        EXPECT_FALSE(Button(dialog, res::IDOK)->isEnabled());
        // With OK not the default button, Enter's effect is checked on its own further down rather
        // than following from a default button.
        EXPECT_FALSE(Button(dialog, res::IDOK)->isDefault());
        QTest::mouseClick(Button(dialog, res::IDCANCEL), Qt::LeftButton);
    });
    // Cancel ends the loop with -1, and no data exchange into the members takes place.
    EXPECT_EQ(m_dialog.DoModal(), -1);
}

TEST_F(GuiPinDialog, OkFollowsTheLengthOfTheFirstEntryOnly)
{
    std::vector<bool> okStates;
    WhenShown<CNewUserPin>([&](CNewUserPin* dialog) {
        QLineEdit* pin = Edit(dialog, res::IDC_NEW_PIN);
        QLineEdit* confirm = Edit(dialog, res::IDC_CONFIRM_PIN);
        QPushButton* ok = Button(dialog, res::IDOK);
        QTest::keyClicks(pin, "123");
        okStates.push_back(ok->isEnabled()); // 3 characters
        QTest::keyClicks(confirm, "123456");
        okStates.push_back(ok->isEnabled()); // typing the confirmation changes nothing
        QTest::keyClicks(pin, "4");
        okStates.push_back(ok->isEnabled()); // 4 characters
        // Backspace is a key edit and clear() is a programmatic change; OK must not react to
        // either on the confirmation field.
        QTest::keyClick(confirm, Qt::Key_Backspace);
        confirm->clear();
        okStates.push_back(ok->isEnabled()); // clearing the confirmation changes nothing
        QTest::keyClick(pin, Qt::Key_Backspace);
        okStates.push_back(ok->isEnabled()); // back to 3
        // Escape in an edit reaches the dialog and cancels it.
        QTest::keyClick(pin, Qt::Key_Escape);
    });
    EXPECT_EQ(m_dialog.DoModal(), -1);
    // Trace: 3 characters gives false, typing the confirmation keeps false, 4 characters gives
    // true, clearing the confirmation keeps true, and back to 3 gives false. The threshold is
    // therefore a minimum of 4 on the first entry alone.
    EXPECT_EQ(okStates, std::vector<bool>({false, false, true, true, false}));
    EXPECT_TRUE(m_boxes.m_entries.empty());
}

TEST_F(GuiPinDialog, TakesSixteenCharactersTypedOrPasted)
{
    const QString sixteen = QStringLiteral("0123456789abcdef");
    WhenShown<CNewUserPin>([&](CNewUserPin* dialog) {
        // Seventeen characters are typed; the edit's limit of 16 drops the trailing X.
        QTest::keyClicks(Edit(dialog, res::IDC_NEW_PIN), sixteen + "X");
        // Eighteen characters are pasted; the paste is cut to 16, dropping YZ, so both entries
        // match and OK succeeds.
        QApplication::clipboard()->setText(sixteen + "YZ");
        QTest::keyClick(Edit(dialog, res::IDC_CONFIRM_PIN), Qt::Key_V, Qt::ControlModifier);
        QTest::mouseClick(Button(dialog, res::IDOK), Qt::LeftButton);
    });
    EXPECT_EQ(m_dialog.DoModal(), 0);
    // On OK the exchange copies each edit into its member.
    EXPECT_EQ(m_dialog.m_strPin, sixteen);
    EXPECT_EQ(m_dialog.m_strConfirmPin, sixteen);
    EXPECT_TRUE(m_boxes.m_entries.empty());
}

// One parameter row: name becomes the test-name suffix, and pin and confirm are the texts typed
// into the two edits.
struct Mismatch
{
    const char* name;
    const char* pin;
    const char* confirm;
};

class GuiPinDialogMismatch : public GuiPinDialog, public ::testing::WithParamInterface<Mismatch>
{
};

TEST_P(GuiPinDialogMismatch, IsRefusedWithTheConfirmationSelected)
{
    const Mismatch& entries = GetParam();
    QString pinAfter, confirmAfter, selected;
    bool confirmFocused = false;
    bool stillOpen = false;
    WhenShown<CNewUserPin>([&](CNewUserPin* dialog) {
        QLineEdit* pin = Edit(dialog, res::IDC_NEW_PIN);
        QLineEdit* confirm = Edit(dialog, res::IDC_CONFIRM_PIN);
        QTest::keyClicks(pin, entries.pin);
        QTest::keyClicks(confirm, entries.confirm);
        // Clicking the first edit moves focus there. A later focus on the confirmation must
        // therefore come from the refusal, not from where the typing left it.
        QTest::mouseClick(pin, Qt::LeftButton);
        QTest::mouseClick(Button(dialog, res::IDOK), Qt::LeftButton);
        // State is read straight after the OK click, still inside the callback, because the
        // refusal keeps the dialog open.
        stillOpen = dialog->isVisible();
        pinAfter = pin->text();
        confirmAfter = confirm->text();
        selected = confirm->selectedText();
        confirmFocused = dialog->focusWidget() == confirm;
        QTest::mouseClick(Button(dialog, res::IDCANCEL), Qt::LeftButton);
    });
    EXPECT_EQ(m_dialog.DoModal(), -1);
    ASSERT_EQ(m_boxes.m_entries.size(), 1u);
    EXPECT_EQ(m_boxes.m_entries[0].id, 128u);
    EXPECT_EQ(m_boxes.m_entries[0].text, "Confirm PIN is different from Input!");
    EXPECT_EQ(m_boxes.m_entries[0].icon, MsgIcon::Warning);
    EXPECT_TRUE(stillOpen);
    EXPECT_EQ(pinAfter, entries.pin);
    EXPECT_EQ(confirmAfter, entries.confirm);
    // The whole confirmation is selected, so the next keystroke replaces it; in the empty case the
    // selection is empty as well.
    EXPECT_EQ(selected, entries.confirm);
    EXPECT_TRUE(confirmFocused);
}

// The rows cover a last-character difference, a letter-case difference, an empty confirmation and
// a confirmation that merely starts with the PIN. The lambda turns each row's name into the test
// name.
INSTANTIATE_TEST_SUITE_P(GuiEntries, GuiPinDialogMismatch,
                         ::testing::Values(Mismatch{"LastCharacter", "123456", "123457"},
                                           Mismatch{"LetterCase", "secret", "SECRET"},
                                           Mismatch{"EmptyConfirmation", "1234", ""},
                                           Mismatch{"LongerConfirmation", "1234", "12345"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GuiPinDialog, EmptyPinIsRefusedWithFocusOnTheFirstEntry)
{
    bool stillOpen = false;
    bool pinFocused = false;
    WhenShown<CNewUserPin>([&](CNewUserPin* dialog) {
        QTest::keyClicks(Edit(dialog, res::IDC_CONFIRM_PIN), "1234");
        // OK is disabled while the first entry is empty; the command can still arrive.
        dialog->accept();
        stillOpen = dialog->isVisible();
        // After refusing an empty PIN, focus goes to the first entry, whatever had focus before.
        pinFocused = dialog->focusWidget() == Edit(dialog, res::IDC_NEW_PIN);
        // Escape goes to the focused widget, which after the refusal is the first edit.
        QTest::keyClick(dialog->focusWidget(), Qt::Key_Escape);
    });
    EXPECT_EQ(m_dialog.DoModal(), -1);
    ASSERT_EQ(m_boxes.m_entries.size(), 1u);
    // The empty-PIN warning has its own id, distinct from the mismatch warning's id.
    EXPECT_EQ(m_boxes.m_entries[0].id, 124u);
    EXPECT_EQ(m_boxes.m_entries[0].icon, MsgIcon::Warning);
    EXPECT_TRUE(stillOpen);
    EXPECT_TRUE(pinFocused);
}

TEST_F(GuiPinDialog, EnterActsAsOkOnlyWhileOkIsEnabled)
{
    bool openAfterDisabledEnter = false;
    WhenShown<CNewUserPin>([&](CNewUserPin* dialog) {
        QLineEdit* pin = Edit(dialog, res::IDC_NEW_PIN);
        QLineEdit* confirm = Edit(dialog, res::IDC_CONFIRM_PIN);
        QTest::keyClicks(pin, "123");
        QTest::keyClicks(confirm, "123");
        // With a 3-character first entry OK is disabled, so Return leaves the dialog open.
        QTest::keyClick(pin, Qt::Key_Return);
        openAfterDisabledEnter = dialog->isVisible();
        // Appending gives "1234" in both fields, which enables OK; Return in the confirmation then
        // accepts with matching entries.
        QTest::keyClicks(pin, "4");
        QTest::keyClicks(confirm, "4");
        QTest::keyClick(confirm, Qt::Key_Return);
    });
    EXPECT_EQ(m_dialog.DoModal(), 0);
    EXPECT_TRUE(openAfterDisabledEnter);
    EXPECT_TRUE(m_boxes.m_entries.empty());
    EXPECT_EQ(m_dialog.m_strPin, "1234");
    EXPECT_EQ(m_dialog.m_strConfirmPin, "1234");
}

TEST_F(GuiPinDialog, CancelEscapeAndCloseBoxEndWithMinusOne)
{
    // Three ways to dismiss the dialog, each run on a fresh dialog constructed in the loop body.
    const std::function<void(CNewUserPin*)> ways[] = {
        [](CNewUserPin* d) { QTest::mouseClick(Button(d, res::IDCANCEL), Qt::LeftButton); },
        [](CNewUserPin* d) { QTest::keyClick(Edit(d, res::IDC_NEW_PIN), Qt::Key_Escape); },
        [](CNewUserPin* d) { d->close(); },
    };
    for (const auto& way : ways) {
        CNewUserPin dialog;
        WhenShown<CNewUserPin>([&](CNewUserPin* shown) {
            // The entries are valid and match, so -1 shows that dismissal discards them rather
            // than refusing them.
            QTest::keyClicks(Edit(shown, res::IDC_NEW_PIN), "123456");
            QTest::keyClicks(Edit(shown, res::IDC_CONFIRM_PIN), "123456");
            way(shown);
        });
        EXPECT_EQ(dialog.DoModal(), -1);
    }
    // None of the three dismissals shows a warning.
    EXPECT_TRUE(m_boxes.m_entries.empty());
}

TEST_F(GuiPinDialog, OverlongEntryFailsTheExchangeWithTheFrameworkWarning)
{
    bool exchanged = true;
    WhenShown<CNewUserPin>([&](CNewUserPin* dialog) {
        // Only a program can get past the edit's limit; the exchange still refuses it.
        QLineEdit* pin = Edit(dialog, res::IDC_NEW_PIN);
        // Raising the limit lets setText store 17 characters, which typing could not.
        pin->setMaxLength(32);
        {
            // The blocker suppresses the edit's signals during setText, so no slot connected to
            // the edit reacts to the change.
            const QSignalBlocker quiet(pin);
            pin->setText(QString(17, u'7'));
        }
        // UpdateData(true) copies the controls into the members; with 17 characters it returns
        // false and shows the recorded framework warning.
        exchanged = dialog->UpdateData(true);
        // reject ends the modal loop with -1.
        dialog->reject();
    });
    EXPECT_EQ(m_dialog.DoModal(), -1);
    EXPECT_FALSE(exchanged);
    ASSERT_EQ(m_boxes.m_entries.size(), 1u);
    EXPECT_EQ(m_boxes.m_entries[0].text, "Enter no more than 16 characters.");
    EXPECT_EQ(m_boxes.m_entries[0].icon, MsgIcon::Warning);
}

} // namespace
