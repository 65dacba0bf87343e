// Broadcasts between the processes of one user: each listening process binds
// a datagram socket in "<runtime>/broadcast/"; a broadcast is one datagram to
// every socket there. A datagram carries the message's name (numbers are
// looked up by each receiver) and is accepted only when the kernel's
// credentials of its sender show the receiver's own user id.
#include "kesta/msglayer.h"
#include "kesta/platform.h"
#include "msglayer_internal.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace kesta::msg {
namespace {

constexpr char kMagic[4] = {'K', 'W', 'M', '1'};
// magic, wparam (8 bytes), lparam (8 bytes), name length (1 byte), name
constexpr size_t kHeader = 4 + 8 + 8 + 1;
constexpr size_t kMaxDatagram = kHeader + 255;

void put64(unsigned char *p, uint64_t v)
{
    for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint64_t get64(const unsigned char *p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

// "<runtime>/broadcast", made when missing; only a real 0700 folder of the
// effective user is used.
std::optional<std::string> broadcast_folder()
{
    char *run = kesta_folder_get(KESTA_FOLDER_RUNTIME);
    if (!run) return std::nullopt;
    std::string path = std::string(run) + "/broadcast";
    kesta_free(run);
    if (kesta_folder_make(path.c_str()) != 1) return std::nullopt;  // 0700 whatever the umask
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 077) != 0)
        return std::nullopt;
    return path;
}

bool make_address(const std::string &path, sockaddr_un &addr)
{
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

class Receiver {
public:
    bool start();
    void stop();
    const std::string &path() const { return path_; }

private:
    void run();
    void handle_datagram();

    int sock_ = -1;
    int wake_ = -1;
    std::string path_;
    std::thread thread_;
};

bool Receiver::start()
{
    auto folder = broadcast_folder();
    if (!folder) return false;
    static std::atomic<unsigned> serial{0};
    path_ = *folder + "/" + std::to_string(getpid()) + "-" + std::to_string(serial++);
    sockaddr_un addr;
    if (!make_address(path_, addr)) return false;
    sock_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    unlink(path_.c_str());  // a socket left by a dead process of the same pid
    if (sock_ < 0 || setsockopt(sock_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
        bind(sock_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        chmod(path_.c_str(), 0600) != 0) {  // bind makes it with the umask's mode
        if (sock_ >= 0) close(sock_);
        sock_ = -1;
        return false;
    }
    wake_ = eventfd(0, EFD_CLOEXEC);
    if (wake_ < 0) {
        stop();
        return false;
    }
    thread_ = std::thread([this] { run(); });
    return true;
}

void Receiver::stop()
{
    if (thread_.joinable()) {
        uint64_t one = 1;
        (void)!write(wake_, &one, sizeof one);
        thread_.join();
    }
    if (sock_ >= 0) {
        close(sock_);
        unlink(path_.c_str());
    }
    if (wake_ >= 0) close(wake_);
    sock_ = wake_ = -1;
}

void Receiver::run()
{
    kesta_crash_thread_stack();
    pollfd fds[2] = {{sock_, POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (fds[0].revents & POLLIN) handle_datagram();
    }
}

void Receiver::handle_datagram()
{
    unsigned char data[kMaxDatagram + 1];
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(ucred))];
    iovec iov{data, sizeof data};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(sock_, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0) return;

    // The sender's user, as the kernel saw it when the datagram was sent.
    const ucred *cred = nullptr;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
            c->cmsg_len == CMSG_LEN(sizeof(ucred)))
            cred = reinterpret_cast<const ucred *>(CMSG_DATA(c));
    if (!cred || cred->uid != geteuid() || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) return;

    size_t len = static_cast<size_t>(n);
    if (len < kHeader || std::memcmp(data, kMagic, 4) != 0 || len != kHeader + data[20]) return;
    std::string name(reinterpret_cast<char *>(data + kHeader), data[20]);
    uint32_t message = register_message(name);
    if (message == 0) return;
    post_to_listeners(message, static_cast<uintptr_t>(get64(data + 4)),
                      static_cast<intptr_t>(get64(data + 12)));
}

std::mutex g_receiver_mutex;
Receiver *g_receiver = nullptr;

}  // namespace

bool receiver_sync()
{
    std::lock_guard lock(g_receiver_mutex);
    bool wanted = listener_count() > 0;
    if (wanted && !g_receiver) {
        auto r = std::make_unique<Receiver>();
        if (!r->start()) return false;
        g_receiver = r.release();
    } else if (!wanted && g_receiver) {
        g_receiver->stop();
        delete g_receiver;
        g_receiver = nullptr;
    }
    return true;
}

int broadcast(uint32_t message, uintptr_t wparam, intptr_t lparam, bool to_this_process)
{
    auto name = registered_name(message);
    if (!name) return -1;
    auto folder = broadcast_folder();
    if (!folder) return -1;
    // This process's own socket, passed over when it is not to hear itself.
    std::string own;
    if (!to_this_process) {
        std::lock_guard lock(g_receiver_mutex);
        if (g_receiver) own = g_receiver->path();
    }

    unsigned char data[kMaxDatagram];
    std::memcpy(data, kMagic, 4);
    put64(data + 4, wparam);
    put64(data + 12, static_cast<uint64_t>(lparam));
    data[20] = static_cast<unsigned char>(name->size());
    std::memcpy(data + kHeader, name->data(), name->size());
    size_t len = kHeader + name->size();

    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return -1;
    std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(folder->c_str()), closedir);
    if (!dir) {
        close(sock);
        return -1;
    }
    int reached = 0;
    while (dirent *e = readdir(dir.get())) {
        if (e->d_type != DT_SOCK && e->d_type != DT_UNKNOWN) continue;
        std::string path = *folder + "/" + e->d_name;
        if (!own.empty() && path == own) continue;
        sockaddr_un addr;
        if (!make_address(path, addr)) continue;
        if (sendto(sock, data, len, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&addr),
                   sizeof addr) == static_cast<ssize_t>(len)) {
            ++reached;
        } else if (errno == ECONNREFUSED) {
            // Nobody is bound there any more: the socket of a process that died.
            struct stat st;
            if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());
        }
    }
    close(sock);
    return reached;
}

}  // namespace kesta::msg
