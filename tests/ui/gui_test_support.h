// Driving real windows offscreen from GoogleTest: waiting with a time limit and
// acting on a modal window once it is up.
#pragma once

#include <functional>
#include <memory>

#include <QApplication>
#include <QDeadlineTimer>
#include <QMenu>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>
#include <gtest/gtest.h>

namespace guitest {

// Spins the event loop until `done` holds or `timeoutMs` has passed.
bool WaitFor(const std::function<bool()>& done, int timeoutMs = 10000);

// Ends every modal window and popup, innermost first, so a failed test cannot hang.
void CloseAllModals();

// The innermost popup or modal window, if it is a visible T.
template <class T> T* ShownWidget()
{
    if (auto* popup = qobject_cast<T*>(QApplication::activePopupWidget());
        popup && popup->isVisible())
        return popup;
    if (QApplication::activePopupWidget() != nullptr)
        return nullptr;
    if (auto* modal = qobject_cast<T*>(QApplication::activeModalWidget());
        modal && modal->isVisible())
        return modal;
    return nullptr;
}

// Timers of WhenShown still waiting; they die with the test that set them.
QTimer* AddPendingTimer(const char* what);
void ForgetPendingTimer(QTimer* timer);

// Runs `action` as soon as a T is the innermost window shown; fails the test and
// closes everything when none comes up within `timeoutMs`.
template <class T> void WhenShown(std::function<void(T*)> action, int timeoutMs = 10000)
{
    QTimer* timer = AddPendingTimer(T::staticMetaObject.className());
    const QDeadlineTimer deadline(timeoutMs);
    QObject::connect(timer, &QTimer::timeout, [timer, deadline, action] {
        if (T* widget = ShownWidget<T>()) {
            ForgetPendingTimer(timer);
            action(widget);
        } else if (deadline.hasExpired()) {
            ForgetPendingTimer(timer);
            ADD_FAILURE() << "no " << T::staticMetaObject.className() << " came up";
            CloseAllModals();
        }
    });
    timer->start(5);
}

// Fails the test and closes every window still up after `timeoutMs`; at the end
// of the test, fails for every window a WhenShown waited for in vain.
class ModalWatchdog
{
public:
    explicit ModalWatchdog(int timeoutMs = 30000);
    ~ModalWatchdog();

private:
    std::unique_ptr<QTimer> m_timer;
};

// The widget's visible Show events, counted from construction.
class ShowCounter : public QObject
{
public:
    explicit ShowCounter(QWidget* widget) { widget->installEventFilter(this); }
    int m_shows = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

// A token emulator state file in a private folder, named in LUMORA_EMULATOR_STATE
// for as long as the object lives.
class EmulatorState
{
public:
    explicit EmulatorState(const QByteArray& content);
    ~EmulatorState();

private:
    QTemporaryDir m_dir;
};

} // namespace guitest

// Readable QString values in test failures.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

inline void PrintTo(const QStringList& list, std::ostream* out)
{
    *out << '[' << list.join(QStringLiteral("|")).toStdString() << ']';
}
