#include "single_instance.h"

#include <kesta/log.h>
#include <kesta/platform.h>

#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *kMutexName = "USBKEY_MANAGER_MUTEX_71E89F36-BB65-4686-9C94-525EF0C8393B";
constexpr const char *kSocketName = "Orvel-3EF05830-FD55-4f85-8B4E-EDA0DF031768.sock";
constexpr char kShowRequest[] = "show\n";
// The first instance may still be starting: how long a later one keeps trying.
constexpr int kConnectMs = 5000;

// "<user data>/ORVEL/Orvel.lock" opened (created 0600) without following a
// link; -1 when the user's data folder is unusable or the file is not the
// user's own regular file.
int OpenUserLock()
{
    char *data = kesta_folder_get(KESTA_FOLDER_USER_DATA);
    if (!data) return -1;
    const std::string folder = std::string(data) + "/ORVEL";
    kesta_free(data);
    if (!kesta_folder_make(folder.c_str())) return -1;
    const int fd = kesta_file_open_lock((folder + "/Orvel.lock").c_str());
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The socket path the first instance wrote into the lock file; empty when
// there is none yet or it is not a socket of this user.
QString SocketOfFirst(int lock)
{
    char buffer[1024];
    const ssize_t n = ::pread(lock, buffer, sizeof buffer - 1, 0);
    if (n <= 1 || buffer[0] != '/' || buffer[n - 1] != '\n') return {};
    const std::string path(buffer, size_t(n - 1));
    struct stat st;
    if (path.find('\n') != std::string::npos || ::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) ||
        st.st_uid != geteuid())
        return {};
    return QString::fromStdString(path);
}

// Asks the first instance to show its frame; false when it could not be
// reached. path: its socket, or empty to read it from lock (it may still be
// starting, so the file is read again on each try).
bool AskFirstToShow(QString path, int lock)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < kConnectMs) {
        if (lock >= 0) path = SocketOfFirst(lock);
        if (path.isEmpty()) {
            QThread::msleep(100);
            continue;
        }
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
    if (userLock_ >= 0) {
        (void)!::ftruncate(userLock_, 0);
        ::close(userLock_);
    }
}

std::string SingleInstance::SocketPath()
{
    char *runtime = kesta_folder_get(KESTA_FOLDER_RUNTIME);
    if (runtime) {
        std::string path = std::string(runtime) + "/" + kSocketName;
        kesta_free(runtime);
        return path;
    }
    // Without a runtime folder (another user may have taken its place) the
    // socket goes beside the user's lock, in the user's own data folder.
    char *data = kesta_folder_get(KESTA_FOLDER_USER_DATA);
    if (!data) return {};
    std::string path = std::string(data) + "/ORVEL/Orvel.sock";
    kesta_free(data);
    return path;
}

bool SingleInstance::Claim()
{
    const QString path = QString::fromStdString(SocketPath());
    // The user's data decides first: it is what two instances would share.
    userLock_ = OpenUserLock();
    if (userLock_ >= 0 && ::flock(userLock_, LOCK_EX | LOCK_NB) != 0) {
        const bool held = errno == EWOULDBLOCK;
        const int lock = userLock_;
        userLock_ = -1;
        if (held) {
            if (!AskFirstToShow({}, lock)) kesta_log_write(KESTA_LOG_WARNING, "the running Orvel did not answer");
            ::close(lock);
            return false;
        }
        ::close(lock);
    }
    mutex_ = kesta_named_mutex_open(kMutexName);
    const int taken = mutex_ ? kesta_named_mutex_lock(mutex_, 0) : -1;
    if (taken == 0) {
        kesta_named_mutex_close(mutex_);
        mutex_ = nullptr;
        if (!AskFirstToShow(path, -1)) kesta_log_write(KESTA_LOG_WARNING, "the running Orvel did not answer");
        return false;
    }
    // Without the named mutex the user's lock alone decides; without either
    // or a socket path the program still runs, only alone.
    if (path.isEmpty() || (taken < 0 && userLock_ < 0)) return true;
    server_ = new QLocalServer(this);
    QLocalServer::removeServer(path); // a socket left by a dead first instance
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(path)) {
        kesta_log_write(KESTA_LOG_WARNING, "Orvel cannot listen for later instances");
        return true;
    }
    // Later instances with another runtime folder find the socket here.
    if (userLock_ >= 0) {
        const std::string line = path.toStdString() + "\n";
        if (::ftruncate(userLock_, 0) != 0 || ::pwrite(userLock_, line.data(), line.size(), 0) != ssize_t(line.size()))
            kesta_log_write(KESTA_LOG_WARNING, "Orvel cannot note its socket for later instances");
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
