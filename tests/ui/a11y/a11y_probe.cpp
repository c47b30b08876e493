// Shows the tool's windows for an outside reader of the accessibility tree:
//   lumora_a11y_probe           (commands on standard input, one per line)
// "about", "pin PIN", "box": open the About box, the new user PIN dialog with
// PIN typed into both fields, or a message box, over the main window;
// "status TEXT": show TEXT in the status line; "close": close the window on top;
// "quit": close the main window.
// Prints "ready NAME" once the window asked for (or the main window, "main") is
// up, so the reader knows when to look.
#include <cstdio>
#include <iostream>
#include <string>

#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QPointer>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTimer>
#include <unistd.h>

#include "platform/instance.h"
#include "platform/language.h"
#include "platform/message_box.h"
#include "res/resource.h"
#include "ui/lumora_dlg.h"
#include "ui/new_user_pin.h"

namespace {

void Ready(const char* name)
{
    std::printf("ready %s\n", name);
    std::fflush(stdout);
}

// Says `name` once a modal window other than `below` is up.
void AnnounceWhenUp(const char* name, QWidget* below)
{
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [timer, name, below] {
        QWidget* top = QApplication::activeModalWidget();
        if (top == nullptr || top == below || !top->isVisible())
            return;
        timer->deleteLater();
        timer->stop();
        Ready(name);
    });
    timer->start(20);
}

void Run(const std::string& line, CLumoraDlg& mainWindow)
{
    QWidget* top = QApplication::activeModalWidget();
    if (line == "about") {
        AnnounceWhenUp("about", top);
        mainWindow.SendSysCommand(res::IDM_ABOUTBOX);
    } else if (line.rfind("pin ", 0) == 0) {
        const QString pin = QString::fromStdString(line.substr(4));
        CNewUserPin dialog;
        auto* fill = new QTimer;
        QObject::connect(fill, &QTimer::timeout, [fill, &dialog, pin] {
            if (QApplication::activeModalWidget() != &dialog || !dialog.isVisible())
                return;
            fill->deleteLater();
            fill->stop();
            for (int id : {res::IDC_NEW_PIN, res::IDC_CONFIRM_PIN})
                qobject_cast<QLineEdit*>(dialog.GetDlgItem(id))->setText(pin);
            Ready("pin");
        });
        fill->start(20);
        dialog.DoModal();
    } else if (line.rfind("status ", 0) == 0) {
        mainWindow.SetStatusText(QString::fromStdString(line.substr(7)));
        Ready("status");
    } else if (line == "box") {
        AnnounceWhenUp("box", top);
        platform::MessageBoxById(&mainWindow, res::IDS_PIN_MISMATCH, platform::MsgIcon::Warning);
    } else if (line == "close") {
        if (auto* dialog = qobject_cast<QDialog*>(top); dialog != nullptr && dialog != &mainWindow)
            dialog->reject();
        Ready("closed");
    } else if (line == "quit") {
        mainWindow.reject();
    }
}

} // namespace

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    platform::InstallTranslations();

    QTemporaryDir stateDir;
    QFile state(stateDir.filePath(QStringLiteral("token.state")));
    if (!state.open(QIODevice::WriteOnly) || state.write("[slot 0]\nserial = DEMO0001\n") < 0)
        return 1;
    state.close();
    qputenv("LUMORA_EMULATOR_STATE", QFile::encodeName(state.fileName()));

    platform::MemoryMarker marker;
    CLumoraDlg mainWindow(LUMORA_EMULATOR_PATH, marker);
    platform::SetMainWindow(&mainWindow);

    // Commands run from the event loop, so a window they open can take the next one.
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        std::string line;
        if (!std::getline(std::cin, line)) {
            input.setEnabled(false);
            line = "quit";
        }
        QTimer::singleShot(0, [line, &mainWindow] { Run(line, mainWindow); });
    });

    AnnounceWhenUp("main", nullptr);
    mainWindow.DoModal();
    platform::SetMainWindow(nullptr);
    return 0;
}
