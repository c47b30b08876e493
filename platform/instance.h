// The instance marker: a local socket on which the main window of the running
// instance can be asked to come to the front (the guard is in instance_guard.h).
#pragma once

#include <memory>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "platform/instance_guard.h"

class QLocalServer;
class QLocalSocket;

namespace platform {

// InstanceMarkerFile as a QString.
QString InstanceMarkerPath(const QString& exeBaseName);

// The mark by which a later start finds the main window.
class InstanceMarker
{
public:
    virtual ~InstanceMarker() = default;
    // Marks `window`; false when the mark could not be set.
    virtual bool Set(QWidget* window) = 0;
    // Takes the mark away again (the window is going).
    virtual void Remove() = 0;
};

// The real mark: listens on InstanceMarkerPath(ExecutableBaseName()) and brings
// the marked window to the front on each "raise" request.
class LocalSocketMarker : public QObject, public InstanceMarker
{
    Q_OBJECT
public:
    LocalSocketMarker();
    // `path`: where to listen instead of the program's own marker path.
    explicit LocalSocketMarker(QString path);
    ~LocalSocketMarker() override;

    bool Set(QWidget* window) override;
    void Remove() override;
    const QString& Path() const { return m_path; }

private:
    void OnNewConnection();
    void OnReadyRead(QLocalSocket* socket);

    QString m_path;
    QPointer<QWidget> m_window;
    std::unique_ptr<QLocalServer> m_server;
};

// Test stand-in: remembers what was marked, listens nowhere.
class MemoryMarker : public InstanceMarker
{
public:
    bool Set(QWidget* window) override
    {
        m_window = window;
        ++m_setCount;
        return true;
    }
    void Remove() override { m_window = nullptr; }

    QPointer<QWidget> m_window;
    int m_setCount = 0;
};

// Restores `window` if minimised and brings it to the front, then the modal
// popup it shows, if any, above it.
void BringToFront(QWidget* window);

// Second start: asks the instance listening at `markerPath` to come to the
// front and waits up to `timeoutMs` for it to hang up. False when nobody listens.
bool SignalRunningInstance(const QString& markerPath, int timeoutMs);

} // namespace platform
