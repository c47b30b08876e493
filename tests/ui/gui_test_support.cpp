/*
 * Keeps one process-wide registry of WhenShown polling timers, so that a ModalWatchdog destructor
 * can report and delete every timer whose window never came up. A polling lambda removes its own
 * timer through ForgetPendingTimer before it acts. WaitFor polls a predicate under a deadline, and
 * CloseAllModals unwinds stacked popups and modal windows. The watchdog's own timer calls
 * CloseAllModals when anything is still open after its limit. ShowCounter counts Show events
 * through an event filter, and EmulatorState names a temporary state file in an environment
 * variable until it is destroyed.
 */
#include "gui_test_support.h"

#include <map>
#include <string>

#include <QDialog>
#include <QFile>
#include <QTest>

namespace guitest {
namespace {

std::map<QTimer*, std::string>& PendingTimers()
{
    // Function-local static, so every caller shares one map built on first use; the keys are the
    // timers and the values the class names they wait for.
    static std::map<QTimer*, std::string> timers;
    return timers;
}

} // namespace

QTimer* AddPendingTimer(const char* what)
{
    auto* timer = new QTimer;
    PendingTimers().emplace(timer, what);
    return timer;
}

void ForgetPendingTimer(QTimer* timer)
{
    timer->stop();
    // deleteLater rather than delete, because this runs inside the timer's own timeout handler.
    timer->deleteLater();
    PendingTimers().erase(timer);
}

bool WaitFor(const std::function<bool()>& done, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(5);
    }
    return true;
}

void CloseAllModals()
{
    // One window is closed per round and there are at most 20 rounds, so a window that refuses to
    // close cannot keep this looping.
    for (int round = 0; round < 20; ++round) {
        if (QWidget* popup = QApplication::activePopupWidget()) {
            popup->close();
        } else if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
            dialog->reject();
            if (dialog->isVisible())
                dialog->hide();
        } else if (QWidget* modal = QApplication::activeModalWidget()) {
            modal->hide();
        } else {
            return;
        }
    }
}

ModalWatchdog::ModalWatchdog(int timeoutMs) : m_timer(std::make_unique<QTimer>())
{
    QObject::connect(m_timer.get(), &QTimer::timeout, [] {
        if (QApplication::activeModalWidget() == nullptr &&
            QApplication::activePopupWidget() == nullptr)
            return;
        ADD_FAILURE() << "windows still up after the time limit";
        CloseAllModals();
    });
    m_timer->start(timeoutMs);
}

ModalWatchdog::~ModalWatchdog()
{
    for (const auto& [timer, what] : PendingTimers()) {
        ADD_FAILURE() << "no " << what << " came up";
        delete timer;
    }
    PendingTimers().clear();
}

bool ShowCounter::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Show)
        ++m_shows;
    return QObject::eventFilter(watched, event);
}

EmulatorState::EmulatorState(const QByteArray& content)
{
    const QString path = m_dir.filePath(QStringLiteral("token.state"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        ADD_FAILURE() << "cannot write " << path.toStdString();
    file.close();
    qputenv("LUMORA_EMULATOR_STATE", QFile::encodeName(path));
}

EmulatorState::~EmulatorState()
{
    qunsetenv("LUMORA_EMULATOR_STATE");
}

} // namespace guitest
