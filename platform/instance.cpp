#include "platform/instance.h"

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include "platform/text.h"

namespace platform {
namespace {

constexpr QByteArrayView kRaiseRequest = "raise\n";
// A request is one short line; anything longer is not one of ours.
constexpr qsizetype kMaxRequestBytes = 64;
constexpr int kRequestTimeoutMs = 2000;

} // namespace

QString InstanceMarkerPath(const QString& exeBaseName)
{
    return QFile::decodeName(
        InstanceMarkerFile(QFile::encodeName(exeBaseName).toStdString()).c_str());
}

LocalSocketMarker::LocalSocketMarker() : LocalSocketMarker(InstanceMarkerPath(ExecutableBaseName()))
{
}

LocalSocketMarker::LocalSocketMarker(QString path) : m_path(std::move(path)) {}

LocalSocketMarker::~LocalSocketMarker()
{
    Remove();
}

bool LocalSocketMarker::Set(QWidget* window)
{
    Remove();
    if (m_path.isEmpty())
        return false;
    // A socket left by an instance that died may go; anything else stays put
    // (listening would replace it).
    const QByteArray file = QFile::encodeName(m_path);
    struct stat info = {};
    if (lstat(file.constData(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode) || info.st_uid != getuid()) {
            std::fprintf(stderr, "%s: no instance marker: %s is in the way\n",
                         qPrintable(ExecutableBaseName()), file.constData());
            return false;
        }
        QLocalServer::removeServer(m_path);
    }

    auto server = std::make_unique<QLocalServer>();
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(m_path)) {
        std::fprintf(stderr, "%s: no instance marker: %s\n", qPrintable(ExecutableBaseName()),
                     qPrintable(server->errorString()));
        return false;
    }
    connect(server.get(), &QLocalServer::newConnection, this, &LocalSocketMarker::OnNewConnection);
    m_server = std::move(server);
    m_window = window;
    return true;
}

void LocalSocketMarker::Remove()
{
    if (m_server == nullptr)
        return;
    // close() unlinks the socket file it created.
    m_server->close();
    m_server.reset();
    m_window = nullptr;
}

void LocalSocketMarker::OnNewConnection()
{
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        // Only the same user may bring the window up; anyone else is cut off unheard.
        if (!PeerIsSameUser(static_cast<int>(socket->socketDescriptor()))) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { OnReadyRead(socket); });
        // A caller that never finishes its request is dropped.
        QTimer::singleShot(kRequestTimeoutMs, socket, [socket] { socket->abort(); });
    }
}

void LocalSocketMarker::OnReadyRead(QLocalSocket* socket)
{
    QByteArray request = socket->property("request").toByteArray();
    request += socket->read(kMaxRequestBytes + 1 - request.size());
    if (!request.contains('\n') && request.size() <= kMaxRequestBytes) {
        socket->setProperty("request", request);
        return;
    }
    if (request == kRaiseRequest && m_window != nullptr) {
        std::fprintf(stderr, "%s: brought to the front by another start\n",
                     qPrintable(ExecutableBaseName()));
        BringToFront(m_window);
    }
    socket->disconnectFromServer();
}

void BringToFront(QWidget* window)
{
    if (window->isMinimized())
        window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
    window->raise();
    window->activateWindow();
    if (QWidget* popup = QApplication::activeModalWidget(); popup != nullptr && popup != window) {
        popup->raise();
        popup->activateWindow();
    }
}

bool SignalRunningInstance(const QString& markerPath, int timeoutMs)
{
    QLocalSocket socket;
    socket.connectToServer(markerPath);
    if (!socket.waitForConnected(timeoutMs))
        return false;
    // A socket someone else listens on is none of ours to talk to.
    if (!PeerIsSameUser(static_cast<int>(socket.socketDescriptor())))
        return false;
    socket.write(kRaiseRequest.data(), kRaiseRequest.size());
    if (!socket.waitForBytesWritten(timeoutMs))
        return false;
    // The first instance hangs up once it has handled the request.
    socket.waitForDisconnected(timeoutMs);
    return true;
}

} // namespace platform
