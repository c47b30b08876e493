/*
 * Drives the tool's main window against the token emulator module. Each test arms its checks with
 * WhenShown, runs DoModal, and inspects the results after the modal loop returns. The binding
 * tests give a missing module, a module without the auxiliary table, and an emulator told to
 * refuse initialization. Each must show one error box before the window ever shows, and leave the
 * module unloaded and its pointers cleared. The fixture tests cover texts, fonts, tab order, keys,
 * menus, the About family of system commands, token discovery, and what Quit releases.
 */
#include <dlfcn.h>

#include <QClipboard>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "gui_test_support.h"
#include "platform/instance.h"
#include "platform/message_box.h"
#include "res/resource.h"
#include "ui/about_dlg.h"
#include "ui/lumora_dlg.h"

using guitest::WhenShown;
using platform::MessageBoxRecorder;
using platform::MsgIcon;

namespace {

// RTLD_NOLOAD only looks up a module that is already loaded and never loads it; the handle it
// returns holds a reference, so it is closed again at once.
bool ModuleLoaded(const char* path)
{
    void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr)
        return false;
    dlclose(handle);
    return true;
}

// One case of the binding test: the module path, the emulator state written before the window is
// built, and the message id the single error box must carry.
struct BindingFailure
{
    const char* name;
    const char* module;
    QByteArray emulatorState;
    unsigned message;
};

class GuiMainWindowBinding : public ::testing::TestWithParam<BindingFailure>
{
};

TEST_P(GuiMainWindowBinding, ShowsItsMessageBeforeTheWindowEverShows)
{
    const BindingFailure& failure = GetParam();
    guitest::EmulatorState state(failure.emulatorState);
    guitest::ModalWatchdog watchdog;
    MessageBoxRecorder boxes;
    bool moduleGoneAtBox = false;
    platform::MemoryMarker marker;
    CLumoraDlg dialog(failure.module, marker);
    // Runs while the error box is up, so it records whether the module was already released and
    // unloaded at that moment, not only after DoModal returns.
    boxes.m_onShow = [&](const MessageBoxRecorder::Entry&) {
        moduleGoneAtBox = dialog.m_hModule == nullptr && !ModuleLoaded(failure.module);
    };
    // Counts Show events from here on; zero proves the window never appeared, even briefly.
    guitest::ShowCounter shows(&dialog);

    EXPECT_EQ(dialog.DoModal(), -1);

    ASSERT_EQ(boxes.m_entries.size(), 1u);
    EXPECT_EQ(boxes.m_entries[0].id, failure.message);
    EXPECT_EQ(boxes.m_entries[0].icon, MsgIcon::Error);
    EXPECT_FALSE(boxes.m_entries[0].parentVisible);
    EXPECT_TRUE(moduleGoneAtBox);
    EXPECT_EQ(shows.m_shows, 0);
    // A start that fails before showing must never have set the marker.
    EXPECT_EQ(marker.m_setCount, 0);
    EXPECT_EQ(dialog.m_hModule, nullptr);
    EXPECT_EQ(dialog.m_pFunctionList, nullptr);
    EXPECT_EQ(dialog.m_pAuxList, nullptr);
}

// The last lambda names each instance after its case, such as NoModuleFile, in test reports.
INSTANTIATE_TEST_SUITE_P(
    GuiFailures, GuiMainWindowBinding,
    ::testing::Values(BindingFailure{"NoModuleFile", "/nonexistent/libkrv7350csp11v2.so", "", 107},
                      BindingFailure{"NoAuxiliaryTable", LUMORA_FIXTURE_NO_AUX, "", 108},
                      BindingFailure{"InitializeRefused", LUMORA_EMULATOR_PATH,
                                     "fail = C_Initialize 0x191\n[slot 0]\nserial = DEMO0001\n",
                                     109}),
    [](const auto& info) { return std::string(info.param.name); });

class GuiMainWindow : public ::testing::Test
{
protected:
    template <class T> T* Control(int id) { return qobject_cast<T*>(m_dialog.GetDlgItem(id)); }

    // Members are built in declaration order, state file first and window last, and destroyed in
    // reverse, so the window goes before the state file.
    guitest::EmulatorState m_state{"[slot 0]\nserial = DEMO0001\n"};
    guitest::ModalWatchdog m_watchdog;
    MessageBoxRecorder m_boxes;
    platform::MemoryMarker m_marker;
    CLumoraDlg m_dialog{LUMORA_EMULATOR_PATH, m_marker};
};

TEST_F(GuiMainWindow, ShowsItsTextsFontsAndTabOrder)
{
    WhenShown<CLumoraDlg>([&](CLumoraDlg* dialog) {
        EXPECT_EQ(dialog->windowTitle(), "Korvan Lumora");
        const QList<QSize> iconSizes = dialog->windowIcon().availableSizes();
        EXPECT_TRUE(iconSizes.contains(QSize(16, 16)) && iconSizes.contains(QSize(32, 32)));
        // An empty expected text means the control starts out empty.
        const std::pair<int, const char*> texts[] = {
            {res::IDC_SERIAL_NUMBER, ""},
            {res::IDC_REGISTER, "Generate Challenge Code"},
            {res::IDC_SERVICE_CODE, ""},
            {res::IDC_UNLOCK, "Unlock"},
            {res::IDC_QUIT, "Quit"},
            {res::IDC_STEP1_FRAME, "Step 1: Insert Korvan Token and generate Challenge Code"},
            {res::IDC_STEP2_FRAME, "Step2:  Input Response Code"},
            {res::IDC_REPLY_LABEL, "Reply Code"},
            {res::IDC_REPLY, ""},
        };
        for (const auto& [id, text] : texts)
            EXPECT_EQ(dialog->GetDlgItemText(id), QString::fromUtf8(text)) << "control " << id;
        EXPECT_TRUE(Control<QLabel>(res::IDC_REPLY_LABEL)->alignment() & Qt::AlignRight);

        EXPECT_TRUE(Control<QLineEdit>(res::IDC_SERIAL_NUMBER)->isReadOnly());
        EXPECT_FALSE(Control<QLineEdit>(res::IDC_SERVICE_CODE)->isReadOnly());
        EXPECT_EQ(Control<QLineEdit>(res::IDC_SERVICE_CODE)->echoMode(), QLineEdit::Normal);
        EXPECT_TRUE(Control<QLineEdit>(res::IDC_REPLY)->isReadOnly());

        for (int id : {res::IDC_SERIAL_NUMBER, res::IDC_REGISTER, res::IDC_SERVICE_CODE,
                       res::IDC_UNLOCK, res::IDC_QUIT, res::IDC_STEP1_FRAME, res::IDC_STEP2_FRAME,
                       res::IDC_REPLY_LABEL, res::IDC_REPLY}) {
            const QFont font = dialog->GetDlgItem(id)->font();
            const bool input = id == res::IDC_SERIAL_NUMBER || id == res::IDC_SERVICE_CODE;
            // The two input fields use 12-point Arial, and every other control uses 8-point MS
            // Sans Serif.
            EXPECT_EQ(font.family(), input ? "Arial" : "MS Sans Serif") << "control " << id;
            EXPECT_EQ(font.pointSize(), input ? 12 : 8) << "control " << id;
        }
        // No push button may be the default button.
        for (QPushButton* button : dialog->findChildren<QPushButton*>())
            EXPECT_FALSE(button->isDefault()) << button->text().toStdString();

        // Focus starts in the first tab stop and Tab walks the layout's order.
        const int order[] = {res::IDC_SERIAL_NUMBER, res::IDC_REGISTER, res::IDC_SERVICE_CODE,
                             res::IDC_UNLOCK,        res::IDC_QUIT,     res::IDC_REPLY,
                             res::IDC_SERIAL_NUMBER};
        // The order list ends where it began, so the last Tab is checked to wrap back to the first
        // field.
        for (int id : order) {
            EXPECT_EQ(dialog->focusWidget(), dialog->GetDlgItem(id)) << "expected " << id;
            QTest::keyClick(dialog->focusWidget(), Qt::Key_Tab);
        }
        QTest::mouseClick(Control<QPushButton>(res::IDC_QUIT), Qt::LeftButton);
    });
    EXPECT_EQ(m_dialog.DoModal(), 0);
    EXPECT_TRUE(m_boxes.m_entries.empty());
}

TEST_F(GuiMainWindow, EnterInTheServiceCodeKeepsItOpenAndEscapeCloses)
{
    bool openAfterEnter = false;
    QString typed;
    WhenShown<CLumoraDlg>([&](CLumoraDlg* dialog) {
        auto* code = Control<QLineEdit>(res::IDC_SERVICE_CODE);
        QTest::mouseClick(code, Qt::LeftButton);
        QTest::keyClicks(code, "A1B2C3");
        QTest::keyClick(code, Qt::Key_Return);
        // Both the main Enter key and the keypad Enter are pressed; neither may end the window or
        // change the typed text.
        QTest::keyClick(code, Qt::Key_Enter, Qt::KeypadModifier);
        openAfterEnter = dialog->isVisible();
        typed = code->text();
        QTest::keyClick(code, Qt::Key_Escape);
    });
    // Escape ends with IDCANCEL, while Quit ends with 0.
    EXPECT_EQ(m_dialog.DoModal(), res::IDCANCEL);
    EXPECT_TRUE(openAfterEnter);
    EXPECT_EQ(typed, "A1B2C3");
}

TEST_F(GuiMainWindow, BlanksAroundTheServiceCodeAreDropped)
{
    QString typed, pasted;
    WhenShown<CLumoraDlg>([&](CLumoraDlg*) {
        auto* code = Control<QLineEdit>(res::IDC_SERVICE_CODE);
        QTest::mouseClick(code, Qt::LeftButton);
        // A blank between characters is the user's; only the ends go.
        QTest::keyClicks(code, "  A1 B2C3");
        typed = code->text();
        code->clear();
        // The clipboard text has a tab and a space in front and spaces and a newline behind, and
        // all of them must be dropped.
        QApplication::clipboard()->setText(QStringLiteral("\t X9Y8Z7  \n"));
        code->paste();
        pasted = code->text();
        QTest::mouseClick(Control<QPushButton>(res::IDC_QUIT), Qt::LeftButton);
    });
    EXPECT_EQ(m_dialog.DoModal(), 0);
    EXPECT_EQ(typed, "A1 B2C3");
    EXPECT_EQ(pasted, "X9Y8Z7");
}

TEST_F(GuiMainWindow, StatusLineIsARowOfItsOwnUnderTheReplyField)
{
    WhenShown<CLumoraDlg>([&](CLumoraDlg* dialog) {
        QWidget* status = dialog->GetDlgItem(res::IDC_STATUS);
        ASSERT_NE(status, nullptr);
        EXPECT_TRUE(status->isVisible());
        EXPECT_EQ(dialog->StatusText(), "");
        for (int id : {res::IDC_REPLY, res::IDC_QUIT})
            EXPECT_GT(status->y(), dialog->GetDlgItem(id)->geometry().bottom()) << id;
        EXPECT_LE(status->geometry().bottom(), dialog->height());
        QTest::mouseClick(Control<QPushButton>(res::IDC_QUIT), Qt::LeftButton);
    });
    EXPECT_EQ(m_dialog.DoModal(), 0);
}

TEST_F(GuiMainWindow, EnterOnAFocusedButtonPressesIt)
{
    WhenShown<CLumoraDlg>([&](CLumoraDlg*) {
        auto* quit = Control<QPushButton>(res::IDC_QUIT);
        // Focus arrives by Tab, as it would from the keyboard, before Return is pressed on the
        // button.
        quit->setFocus(Qt::TabFocusReason);
        QTest::keyClick(quit, Qt::Key_Return);
    });
    EXPECT_EQ(m_dialog.DoModal(), 0);
}

TEST_F(GuiMainWindow, CloseBoxEndsWithCancel)
{
    WhenShown<CLumoraDlg>([](CLumoraDlg* dialog) { dialog->close(); });
    EXPECT_EQ(m_dialog.DoModal(), res::IDCANCEL);
}

TEST_F(GuiMainWindow, QuitReleasesTheModuleAndTakesTheMarkerAway)
{
    bool boundWhileOpen = false;
    bool markedWhileOpen = false;
    WhenShown<CLumoraDlg>([&](CLumoraDlg* dialog) {
        // Checked while the window runs: the module handle, both tables and the loaded module must
        // all be present, and the marker set exactly once, to this window.
        boundWhileOpen = dialog->m_hModule != nullptr && dialog->m_pFunctionList != nullptr &&
                         dialog->m_pAuxList != nullptr && ModuleLoaded(LUMORA_EMULATOR_PATH);
        markedWhileOpen = m_marker.m_window == dialog && m_marker.m_setCount == 1;
        // Space presses a focused button just as a click does.
        QTest::keyClick(Control<QPushButton>(res::IDC_QUIT), Qt::Key_Space);
    });
    EXPECT_EQ(m_dialog.DoModal(), 0);
    EXPECT_TRUE(boundWhileOpen);
    EXPECT_TRUE(markedWhileOpen);
    EXPECT_EQ(m_dialog.m_hModule, nullptr);
    EXPECT_EQ(m_dialog.m_pFunctionList, nullptr);
    EXPECT_EQ(m_dialog.m_pAuxList, nullptr);
    // After DoModal the module must be truly unloaded, not just have its handle cleared.
    EXPECT_FALSE(ModuleLoaded(LUMORA_EMULATOR_PATH));
    EXPECT_EQ(m_marker.m_window, nullptr);
}

TEST_F(GuiMainWindow, ContextMenuOpensTheAboutBox)
{
    QStringList items;
    QString aboutLine;
    bool mainStillOpen = false;
    WhenShown<CLumoraDlg>([&](CLumoraDlg* dialog) {
        // Each nested WhenShown is armed before the action that opens its window, because that
        // action returns only after the window has closed.
        WhenShown<QMenu>([&](QMenu* menu) {
            const QList<QAction*> actions = menu->actions();
            for (QAction* action : actions)
                items << (action->isSeparator() ? QStringLiteral("-") : action->text());
            WhenShown<CAboutDlg>([&](CAboutDlg* about) {
                aboutLine = about->GetDlgItemText(res::IDC_ABOUT_LINE1);
                QTest::keyClick(about->focusWidget(), Qt::Key_Return);
            });
            // Clicks the centre of the last action, the About item.
            QTest::mouseClick(menu, Qt::LeftButton, {},
                              menu->actionGeometry(actions.last()).center());
        });
        // A right click on the window itself, away from any control, opens the context menu.
        QTest::mouseClick(dialog->windowHandle(), Qt::RightButton, {}, QPoint(5, 5));
        // The About box came and went inside the click; the main window is unchanged.
        mainStillOpen = dialog->isVisible();
        QTest::mouseClick(Control<QPushButton>(res::IDC_QUIT), Qt::LeftButton);
    });
    EXPECT_EQ(m_dialog.DoModal(), 0);
    EXPECT_EQ(items, QStringList({"&Close", "-", "&About Korvan Lumora ..."}));
    EXPECT_EQ(aboutLine, "Korvan Lumora 1.0");
    EXPECT_TRUE(mainStillOpen);
}

TEST_F(GuiMainWindow, MenuKeyAndShiftF10OpenTheMenu)
{
    int menusSeen = 0;
    WhenShown<CLumoraDlg>([&](CLumoraDlg* dialog) {
        // Counts each menu and closes it with Escape; it is armed twice below because each
        // WhenShown fires once.
        const auto closeMenu = [&](QMenu* menu) {
            ++menusSeen;
            QTest::keyClick(menu, Qt::Key_Escape);
        };
        WhenShown<QMenu>(closeMenu);
        QTest::keyClick(Control<QPushButton>(res::IDC_UNLOCK), Qt::Key_Menu);
        WhenShown<QMenu>(closeMenu);
        QTest::keyClick(Control<QLineEdit>(res::IDC_SERVICE_CODE), Qt::Key_F10, Qt::ShiftModifier);
        QTest::mouseClick(dialog->GetDlgItem(res::IDC_QUIT), Qt::LeftButton);
    });
    EXPECT_EQ(m_dialog.DoModal(), 0);
    EXPECT_EQ(menusSeen, 2);
}

TEST_F(GuiMainWindow, EveryCommandOfTheAboutFamilyOpensTheAboutBox)
{
    int aboutBoxes = 0;
    WhenShown<CLumoraDlg>([&](CLumoraDlg* dialog) {
        // Sixteen ids, 0x0010 to 0x001F. Each gets its own WhenShown armed before the command, so
        // aboutBoxes must reach 16.
        for (unsigned id = 0x0010; id <= 0x001F; ++id) {
            WhenShown<CAboutDlg>([&](CAboutDlg* about) {
                ++aboutBoxes;
                QTest::keyClick(about->focusWidget(), Qt::Key_Escape);
            });
            dialog->SendSysCommand(id);
        }
        // Neighbours of the family open nothing and return at once.
        dialog->SendSysCommand(0x0020);
        dialog->SendSysCommand(0x0000);
        // After the two neighbouring ids the main window is still the active modal window, so
        // neither of them opened anything.
        EXPECT_EQ(QApplication::activeModalWidget(), dialog);
        QTest::mouseClick(dialog->GetDlgItem(res::IDC_QUIT), Qt::LeftButton);
    });
    EXPECT_EQ(m_dialog.DoModal(), 0);
    EXPECT_EQ(aboutBoxes, 16);
}

TEST_F(GuiMainWindow, FindSingleTokenShowsTheDiscoveryWarning)
{
    std::string serial = "unset";
    WhenShown<CLumoraDlg>([&](CLumoraDlg* dialog) {
        serial = dialog->FindSingleToken();
        QTest::mouseClick(dialog->GetDlgItem(res::IDC_QUIT), Qt::LeftButton);
    });
    {
        // No token in any slot.
        guitest::EmulatorState empty("");
        // Scoped so that the empty slot state is the one in force while this DoModal runs.
        EXPECT_EQ(m_dialog.DoModal(), 0);
    }
    EXPECT_EQ(serial, "");
    ASSERT_EQ(m_boxes.m_entries.size(), 1u);
    // Exactly one warning box, shown while the window is visible, with an empty serial returned.
    EXPECT_EQ(m_boxes.m_entries[0].id, 110u);
    EXPECT_EQ(m_boxes.m_entries[0].icon, MsgIcon::Warning);
    EXPECT_TRUE(m_boxes.m_entries[0].parentVisible);
}

TEST_F(GuiMainWindow, FindSingleTokenReturnsThePaddedSerial)
{
    std::string serial;
    WhenShown<CLumoraDlg>([&](CLumoraDlg* dialog) {
        serial = dialog->FindSingleToken();
        QTest::mouseClick(dialog->GetDlgItem(res::IDC_QUIT), Qt::LeftButton);
    });
    EXPECT_EQ(m_dialog.DoModal(), 0);
    // The serial comes back padded with spaces to 16 characters: eight of text and eight blanks.
    EXPECT_EQ(serial, "DEMO0001        ");
    EXPECT_TRUE(m_boxes.m_entries.empty());
}

TEST(GuiMainWindowMarker, RealMarkerListensOnlyWhileTheWindowRuns)
{
    QTemporaryDir runtime;
    ASSERT_TRUE(runtime.isValid());
    const QString path = runtime.filePath(QStringLiteral("korvan-lumora"));
    guitest::EmulatorState state("[slot 0]\nserial = DEMO0001\n");
    guitest::ModalWatchdog watchdog;
    MessageBoxRecorder boxes;
    // A marker that listens on a local socket at path; the test checks for the socket file.
    platform::LocalSocketMarker marker(path);
    CLumoraDlg dialog(LUMORA_EMULATOR_PATH, marker);
    bool listening = false;
    WhenShown<CLumoraDlg>([&](CLumoraDlg* shown) {
        listening = QFileInfo(path).exists();
        QTest::mouseClick(shown->GetDlgItem(res::IDC_QUIT), Qt::LeftButton);
    });
    EXPECT_EQ(dialog.DoModal(), 0);
    EXPECT_TRUE(listening);
    // After DoModal the socket file must be gone.
    EXPECT_FALSE(QFileInfo(path).exists());
}

} // namespace
