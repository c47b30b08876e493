/*
 * Checks the About dialog from inside its own modal loop: WhenShown runs the checks once the
 * dialog is up, then ends it so that DoModal can return a result. The second test ends fresh
 * dialogs by Enter, Escape and the close box in turn, and expects 0 for Enter and 2 for the other
 * two.
 */
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "gui_test_support.h"
#include "platform/message_box.h"
#include "res/resource.h"
#include "ui/about_dlg.h"

using guitest::WhenShown;

namespace {

TEST(GuiAboutBox, ShowsTheProductLinesAndTheIcon)
{
    // Built before the dialog, so it is destroyed after it; it fails the test for a WhenShown that
    // never fired and closes anything still open after 30 s.
    guitest::ModalWatchdog watchdog;
    CAboutDlg about;
    WhenShown<CAboutDlg>([](CAboutDlg* dialog) {
        EXPECT_EQ(dialog->windowTitle(), "About Korvan Lumora ");
        EXPECT_EQ(dialog->GetDlgItemText(res::IDC_ABOUT_LINE1), "Korvan Lumora 1.0");
        EXPECT_EQ(dialog->GetDlgItemText(res::IDC_ABOUT_LINE2),
                  "Developed by the Korvan Lumora developers");
        EXPECT_EQ(dialog->GetDlgItemText(res::IDC_ABOUT_LINE3),
                  "Copyright (C) 2026 Korvan Lumora developers");
        EXPECT_EQ(dialog->GetDlgItemText(res::IDC_ABOUT_LINE4),
                  "https://korvan-lumora.example.org");
        auto* quit = qobject_cast<QPushButton*>(dialog->GetDlgItem(res::IDC_QUIT));
        ASSERT_NE(quit, nullptr);
        EXPECT_EQ(quit->text(), "Quit");
        EXPECT_TRUE(quit->isDefault());
        EXPECT_EQ(dialog->focusWidget(), quit);
        auto* icon = qobject_cast<QLabel*>(dialog->GetDlgItem(res::IDC_STATIC));
        ASSERT_NE(icon, nullptr);
        EXPECT_EQ(icon->pixmap().size(), QSize(32, 32));
        // Quit ends the dialog with 0, the result the DoModal check below expects.
        QTest::mouseClick(quit, Qt::LeftButton);
    });
    EXPECT_EQ(about.DoModal(), 0);
}

TEST(GuiAboutBox, EnterEscapeAndCloseBoxEndIt)
{
    guitest::ModalWatchdog watchdog;
    const std::pair<std::function<void(CAboutDlg*)>, int> ways[] = {
        {[](CAboutDlg* d) { QTest::keyClick(d->focusWidget(), Qt::Key_Return); }, 0},
        {[](CAboutDlg* d) { QTest::keyClick(d->focusWidget(), Qt::Key_Escape); }, 2},
        {[](CAboutDlg* d) { d->close(); }, 2},
    };
    // Each way is tried on a new dialog, and the fourth line is read each time to show that a new
    // opening shows the same text.
    for (const auto& [way, result] : ways) {
        CAboutDlg about;
        QString line;
        WhenShown<CAboutDlg>([&](CAboutDlg* dialog) {
            line = dialog->GetDlgItemText(res::IDC_ABOUT_LINE4);
            way(dialog);
        });
        EXPECT_EQ(about.DoModal(), result);
        // Every opening shows the same texts.
        EXPECT_EQ(line, "https://korvan-lumora.example.org");
    }
}

} // namespace
