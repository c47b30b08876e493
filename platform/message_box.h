// Message boxes that show the program's strings by number.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QWidget>

namespace platform {

enum class MsgIcon { Error, Warning, Information };

inline constexpr int IDOK = 1;

struct MessageBoxRequest
{
    QWidget* parent = nullptr; // owner; the main window when null
    unsigned id = 0;           // string number, 0 for framework texts
    QString text;
    MsgIcon icon = MsgIcon::Error;
};

// Shows string `id` with one OK button and `icon`; returns IDOK once the user closed it.
int MessageBoxById(QWidget* parent, unsigned id, MsgIcon icon);

// The same for a string with one printf-style placeholder (%d, %u, %x, %X with an
// optional zero flag and width, or %s), filled with `value`.
int MessageBoxFormatted(QWidget* parent, unsigned id, MsgIcon icon, unsigned long value);
int MessageBoxFormatted(QWidget* parent, unsigned id, MsgIcon icon, const QString& value);

// Shows a prepared request; every message box of the program passes through here.
int ShowMessageBox(const MessageBoxRequest& request);

// Fills the first placeholder of `pattern`; "%%" gives "%". A number given to %s
// or a text given to a number conversion is written as text.
QString FormatPrintf(const QString& pattern, unsigned long value);
QString FormatPrintf(const QString& pattern, const QString& value);

// The box ShowMessageBox would run, not yet shown: caption is the executable's base name.
std::unique_ptr<QMessageBox> BuildMessageBox(const MessageBoxRequest& request);

// Replaces the real boxes (tests, rendering); an empty handler restores them.
// Returns the handler that was installed before.
using MessageBoxHandler = std::function<int(const MessageBoxRequest&)>;
MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler);

// Test stand-in for the boxes: records each request and returns IDOK at once,
// so no test waits on a modal box. Restores the previous handler when it dies.
class MessageBoxRecorder
{
public:
    struct Entry
    {
        unsigned id;
        QString text;
        MsgIcon icon;
        QPointer<QWidget> parent;
        bool parentVisible; // whether the owner was on screen when the box came up
    };

    MessageBoxRecorder();
    ~MessageBoxRecorder();
    MessageBoxRecorder(const MessageBoxRecorder&) = delete;
    MessageBoxRecorder& operator=(const MessageBoxRecorder&) = delete;

    // Runs while the box would be up, before it is recorded as closed.
    std::function<void(const Entry&)> m_onShow;
    std::vector<Entry> m_entries;

private:
    MessageBoxHandler m_previous;
};

} // namespace platform
