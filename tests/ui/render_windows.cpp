// Draws each window of the tool into a PNG file, for the README:
//   lumora_render_windows OUTPUT_FOLDER
// Runs on the offscreen platform with the token emulator as the token module, in
// the language the environment asks for.
#include <cstdio>
#include <functional>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include "flow/outcome.h"
#include "platform/instance.h"
#include "platform/language.h"
#include "platform/message_box.h"
#include "platform/text.h"
#include "res/resource.h"
#include "ui/about_dlg.h"
#include "ui/lumora_dlg.h"
#include "ui/new_user_pin.h"
#include "ui/ui_text.h"

namespace {

// Save sets this when a picture cannot be written, and main returns 1 for it only after every
// window is drawn, so one failed file does not stop the rest.
bool g_failed = false;

void Save(QWidget* window, const QString& file)
{
    if (!window->grab().save(file)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
        g_failed = true;
    }
}

// Once `dialog` is up: fills it in, draws it into `file`, then ends it.
void RenderWhenShown(platform::CDialog* dialog, const QString& file,
                     const std::function<void()>& fillIn)
{
    // Polls every 20 ms, because DoModal does not return while the dialog runs; on the first tick
    // that finds the dialog active and visible, the timer stops and frees itself, so each dialog
    // is drawn once.
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [=] {
        if (QApplication::activeModalWidget() != dialog || !dialog->isVisible())
            return;
        timer->stop();
        timer->deleteLater();
        fillIn();
        // Lets the texts just filled in be laid out and painted before grab draws the window.
        QApplication::processEvents();
        Save(dialog, file);
        // Ends the modal loop, so DoModal in main returns and the next window can be drawn.
        dialog->reject();
    });
    timer->start(20);
}

} // namespace

int main(int argc, char** argv)
{
    // Offscreen is only a default; a platform already named in the environment is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    // Translations are installed before any window is built, so every picture uses the language
    // the environment asks for.
    platform::InstallTranslations();
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
        // A usage error exits with 2, apart from 1 for a failed state file, window or picture.
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    QTemporaryDir stateDir;
    QFile state(stateDir.filePath(QStringLiteral("token.state")));
    // The emulator reads this state file: one slot holding the serial DEMO0001 that the main
    // window is filled with below.
    if (!state.open(QIODevice::WriteOnly) || state.write("[slot 0]\nserial = DEMO0001\n") < 0)
        return 1;
    state.close();
    qputenv("LUMORA_EMULATOR_STATE", QFile::encodeName(state.fileName()));

    platform::MemoryMarker marker;
    CLumoraDlg mainWindow(LUMORA_EMULATOR_PATH, marker);
    platform::SetMainWindow(&mainWindow);
    RenderWhenShown(&mainWindow, out.filePath(QStringLiteral("main-window.png")), [&] {
        // As the window looks once step 1 is done and the code is typed.
        mainWindow.SetDlgItemText(res::IDC_SERIAL_NUMBER, QStringLiteral("DEMO0001"));
        mainWindow.SetDlgItemText(res::IDC_REPLY, QStringLiteral(u"SN、Cert Transmit Success"));
        flow::Outcome registered;
        registered.end = flow::End::Registered;
        registered.serial = "DEMO0001";
        const flow::Sentence sentence = flow::Describe(registered, {});
        mainWindow.SetStatusText(ui::UiText(sentence.happened) + u' ' + ui::UiText(sentence.next));
        auto* code = qobject_cast<QLineEdit*>(mainWindow.GetDlgItem(res::IDC_SERVICE_CODE));
        code->setText(QStringLiteral("K7Q2ZD"));
    });
    // The binding tests expect -1 when the module cannot be bound and the window never shows;
    // nothing more is drawn then.
    if (mainWindow.DoModal() < 0)
        return 1;

    CNewUserPin pin;
    RenderWhenShown(&pin, out.filePath(QStringLiteral("pin-dialog.png")), [&] {
        qobject_cast<QLineEdit*>(pin.GetDlgItem(res::IDC_NEW_PIN))->setText("123456");
        qobject_cast<QLineEdit*>(pin.GetDlgItem(res::IDC_CONFIRM_PIN))->setText("123456");
    });
    pin.DoModal();

    CAboutDlg about;
    RenderWhenShown(&about, out.filePath(QStringLiteral("about-box.png")), [] {});
    about.DoModal();

    // Built and shown directly, without a modal loop, so it is drawn after one round of events and
    // needs no timer.
    const auto box = platform::BuildMessageBox({nullptr, res::IDS_INSERT_TOKEN,
                                                platform::LoadString(res::IDS_INSERT_TOKEN),
                                                platform::MsgIcon::Warning});
    box->show();
    QApplication::processEvents();
    Save(box.get(), out.filePath(QStringLiteral("message-box.png")));
    // Clears the main window pointer before mainWindow is destroyed at the end of main.
    platform::SetMainWindow(nullptr);
    return g_failed ? 1 : 0;
}
