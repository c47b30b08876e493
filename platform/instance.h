// One running instance per user session: the instance guard (a lock held for
// the life of the first instance) and the instance marker (a local socket on
// which the main window can be asked to come to the front).
#pragma once

#include <memory>
#include <string>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

class QLocalServer;
class QLocalSocket;

namespace platform {

inline constexpr const char* kInstanceGuardName = "5E0B7A13_2F64_4C8D_9A1E_C3D48F6B2A07";

enum class GuardState {
    First,          // this process holds the guard
    AlreadyRunning, // another process holds it
    Refused,        // the fallback lock file is not ours: run no instance
};

// Where the guard lives: $XDG_RUNTIME_DIR/<name>.lock, or /tmp/<name>-<uid>.lock
// when XDG_RUNTIME_DIR is unset.
std::string InstanceGuardPath();

// Takes the guard for the rest of the process's life (the lock dies with the
// process). A lock file that cannot be opened does not stop the program.
GuardState AcquireInstanceGuard();
// The same on the lock file `path`; `checkOwner`: refuse a file of another user.
GuardState AcquireInstanceGuardAt(const std::string& path, bool checkOwner);

// Where the main window of the program named `exeBaseName` listens:
// $XDG_RUNTIME_DIR/<exeBaseName>, or /tmp/<exeBaseName>-<uid> without it.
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
