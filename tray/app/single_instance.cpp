#include "single_instance.h"

#include <kesta/log.h>
#include <kesta/platform.h>

#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

namespace {

constexpr const char *kMutexName = "USBKEY_MANAGER_MUTEX_71E89F36-BB65-4686-9C94-525EF0C8393B";
constexpr const char *kSocketName = "Orvel-3EF05830-FD55-4f85-8B4E-EDA0DF031768.sock";
constexpr char kShowRequest[] = "show\n";
// The first instance may still be starting: how long a later one keeps trying.
constexpr int kConnectMs = 5000;

// Asks the first instance to show its frame; false when it could not be reached.
bool AskFirstToShow(const QString &path)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < kConnectMs) {
        QLocalSocket socket;
        socket.connectToServer(path);
        if (socket.waitForConnected(500)) {
            socket.write(kShowRequest, sizeof kShowRequest - 1);
            const bool sent = socket.waitForBytesWritten(1000);
            socket.disconnectFromServer();
            return sent;
        }
        QThread::msleep(100);
    }
    return false;
}

} // namespace

SingleInstance::SingleInstance(QObject *parent) : QObject(parent) {}

SingleInstance::~SingleInstance()
{
    if (server_) server_->close();
    if (mutex_) kesta_named_mutex_close(mutex_); // closing releases the lock
}

std::string SingleInstance::SocketPath()
{
    char *runtime = kesta_folder_get(KESTA_FOLDER_RUNTIME);
    if (!runtime) return {};
    std::string path = std::string(runtime) + "/" + kSocketName;
    kesta_free(runtime);
    return path;
}

bool SingleInstance::Claim()
{
    const QString path = QString::fromStdString(SocketPath());
    mutex_ = kesta_named_mutex_open(kMutexName);
    const int taken = mutex_ ? kesta_named_mutex_lock(mutex_, 0) : -1;
    if (taken == 0) {
        kesta_named_mutex_close(mutex_);
        mutex_ = nullptr;
        if (!AskFirstToShow(path)) kesta_log_write(KESTA_LOG_WARNING, "the running Orvel did not answer");
        return false;
    }
    // Without a usable runtime folder the program still runs, only alone.
    if (taken < 0 || path.isEmpty()) return true;
    server_ = new QLocalServer(this);
    QLocalServer::removeServer(path); // a socket left by a dead first instance
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(path)) {
        kesta_log_write(KESTA_LOG_WARNING, "Orvel cannot listen for later instances");
        return true;
    }
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *socket = server_->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                if (!socket->canReadLine()) {
                    if (socket->bytesAvailable() > 64) socket->abort();
                    return;
                }
                if (socket->readLine(64) == QByteArray(kShowRequest)) emit ShowRequested();
                socket->disconnectFromServer();
            });
        }
    });
    return true;
}
