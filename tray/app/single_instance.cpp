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
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr const char *kMutexName = "USBKEY_MANAGER_MUTEX_71E89F36-BB65-4686-9C94-525EF0C8393B";
constexpr const char *kSocketName = "Orvel-3EF05830-FD55-4f85-8B4E-EDA0DF031768.sock";
constexpr char kShowRequest[] = "show\n";
// The first instance may still be starting: how long a later one keeps trying.
constexpr int kConnectMs = 5000;

} // namespace

// A socket address holds at most sizeof sun_path - 1 bytes of path, and a
// long HOME or runtime folder makes a longer one. Such a path is reached
// through its folder, opened here: "/proc/self/fd/<folder>/<name>" is short
// whatever the folder's path, and works for bind and connect alike without
// changing the process's working folder. The folder stays open while the
// name is in use (for the server, until it has removed its socket).
SingleInstance::Address::Address(const std::string &path)
{
    if (path.size() < sizeof(sockaddr_un::sun_path)) {
        name_ = QString::fromStdString(path);
        return;
    }
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return;
    folder_ = ::open(slash ? path.substr(0, slash).c_str() : "/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder_ < 0) return;
    const std::string name = "/proc/self/fd/" + std::to_string(folder_) + path.substr(slash);
    if (name.size() < sizeof(sockaddr_un::sun_path)) name_ = QString::fromStdString(name);
}

SingleInstance::Address::~Address()
{
    if (folder_ >= 0) ::close(folder_);
}

namespace {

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
std::string SocketOfFirst(int lock)
{
    char buffer[1024];
    const ssize_t n = ::pread(lock, buffer, sizeof buffer - 1, 0);
    if (n <= 1 || buffer[0] != '/' || buffer[n - 1] != '\n') return {};
    const std::string path(buffer, size_t(n - 1));
    struct stat st;
    if (path.find('\n') != std::string::npos || ::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) ||
        st.st_uid != geteuid())
        return {};
    return path;
}

// Asks the first instance to show its frame; false when it could not be
// reached. path: its socket, or empty to read it from lock (it may still be
// starting, so the file is read again on each try).
bool AskFirstToShow(std::string path, int lock)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < kConnectMs) {
        if (lock >= 0) path = SocketOfFirst(lock);
        const SingleInstance::Address address(path);
        if (address.Name().isEmpty()) {
            QThread::msleep(100);
            continue;
        }
        QLocalSocket socket;
        socket.connectToServer(address.Name());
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
    if (server_) server_->close(); // removes the socket, through address_'s folder when it is long
    address_.reset();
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
    const std::string path = SocketPath();
    // The user's data decides first: it is what two instances would share.
    userLock_ = OpenUserLock();
    if (userLock_ >= 0 && ::flock(userLock_, LOCK_EX | LOCK_NB) != 0) {
        const bool held = errno == EWOULDBLOCK;
        const int lock = userLock_;
        userLock_ = -1;
        if (held) {
            if (!AskFirstToShow({}, lock)) warnings_.push_back("the running Orvel did not answer");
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
        if (!AskFirstToShow(path, -1)) warnings_.push_back("the running Orvel did not answer");
        return false;
    }
    // Without the named mutex the user's lock alone decides; without either
    // or a socket path the program still runs, only alone.
    if (path.empty() || (taken < 0 && userLock_ < 0)) return true;
    server_ = new QLocalServer(this);
    QLocalServer::removeServer(QString::fromStdString(path)); // a socket left by a dead first instance
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    address_ = std::make_unique<Address>(path);
    if (address_->Name().isEmpty() || !server_->listen(address_->Name())) {
        warnings_.push_back("Orvel cannot listen for later instances");
        return true;
    }
    // Later instances with another runtime folder find the socket here.
    if (userLock_ >= 0) {
        const std::string line = path + "\n";
        if (::ftruncate(userLock_, 0) != 0 || ::pwrite(userLock_, line.data(), line.size(), 0) != ssize_t(line.size()))
            warnings_.push_back("Orvel cannot note its socket for later instances");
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
