// X displays for tests of the window programs' start: a display number
// where no server is, one whose socket takes connections and never answers,
// and a real server (Xvfb).
#pragma once

#include "support/processes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <string>

namespace kesta_test {

namespace x_detail {

// Whether a stream connection to the address is taken.
inline bool Connects(const sockaddr *address, socklen_t length)
{
    const int fd = socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool taken = connect(fd, address, length) == 0;
    close(fd);
    return taken;
}

// The abstract socket address "@/tmp/.X11-unix/X<number>", where an X
// server of this system listens first.
inline socklen_t AbstractAddress(int number, sockaddr_un *address)
{
    *address = {};
    address->sun_family = AF_UNIX;
    const std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
    std::memcpy(address->sun_path + 1, name.data(), name.size());
    return socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

// Whether anything answers where a client of display :number looks for its
// server: the abstract socket, the socket file, and TCP port 6000 + number
// of this machine (libxcb tries that last).
inline bool Served(int number)
{
    sockaddr_un local;
    if (Connects(reinterpret_cast<sockaddr *>(&local), AbstractAddress(number, &local))) return true;
    const std::string file = "/tmp/.X11-unix/X" + std::to_string(number);
    if (access(file.c_str(), F_OK) == 0) return true;
    if (access(("/tmp/.X" + std::to_string(number) + "-lock").c_str(), F_OK) == 0) return true;
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(uint16_t(6000 + number));
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (Connects(reinterpret_cast<sockaddr *>(&v4), sizeof v4)) return true;
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(uint16_t(6000 + number));
    v6.sin6_addr = in6addr_loopback;
    return Connects(reinterpret_cast<sockaddr *>(&v6), sizeof v6);
}

// Display numbers far above those a server takes for itself (Xvfb
// -displayfd counts up from 0), spread by process so that parallel tests
// seldom look at the same ones.
inline int FirstCandidate() { return 2000 + int(getpid() % 20000); }

}  // namespace x_detail

// ":<n>" for a display number where no X server answers, or "" when none
// of a thousand numbers is free.
inline std::string unserved_x_display()
{
    for (int n = x_detail::FirstCandidate(), end = n + 1000; n < end; ++n)
        if (!x_detail::Served(n)) return ":" + std::to_string(n);
    return {};
}

// An X display whose socket takes every connection and never answers, as
// a hung server does; Display() is "" when no socket could be had.
class SilentXServer {
public:
    SilentXServer()
    {
        for (int n = x_detail::FirstCandidate(), end = n + 1000; n < end && fd_ < 0; ++n) {
            if (x_detail::Served(n)) continue;
            const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) return;
            sockaddr_un address;
            const socklen_t length = x_detail::AbstractAddress(n, &address);
            if (bind(fd, reinterpret_cast<sockaddr *>(&address), length) == 0 && listen(fd, 16) == 0) {
                fd_ = fd;
                display_ = ":" + std::to_string(n);
            } else {
                close(fd);
            }
        }
    }
    ~SilentXServer()
    {
        if (fd_ >= 0) close(fd_);
    }
    SilentXServer(const SilentXServer &) = delete;
    SilentXServer &operator=(const SilentXServer &) = delete;
    const std::string &Display() const { return display_; }

private:
    int fd_ = -1;
    std::string display_;
};

// An Xvfb server of its own for the life of the object (ended with
// SIGTERM); Display() is its ":<n>", or "" when it did not start.
class XServer {
public:
    XServer()
    {
        int fds[2];
        if (pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The read end is closed first: when pipe() gave it number 3, the
        // copy of the write end onto 3 would otherwise be closed with it.
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        const char *argv[] = {"/usr/bin/Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1280x1024x24",
                              nullptr};
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char **>(argv), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        // Xvfb writes its number and a newline once it listens; the read
        // ends at that newline, when Xvfb ends, or after 30 s of silence.
        char buffer[32] = {};
        size_t got = 0;
        pollfd ready{fds[0], POLLIN, 0};
        while (pid_ > 0 && got < sizeof buffer - 1 && poll(&ready, 1, 30000) == 1) {
            ssize_t n = read(fds[0], buffer + got, sizeof buffer - 1 - got);
            if (n <= 0 || buffer[got + n - 1] == '\n') {
                got += n > 0 ? size_t(n) : 0;
                break;
            }
            got += size_t(n);
        }
        close(fds[0]);
        const std::string number(buffer, got);
        if (!number.empty() && isdigit(static_cast<unsigned char>(number[0])))
            display_ = ":" + number.substr(0, number.find('\n'));
    }
    ~XServer()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            wait_for_children({pid_}, std::chrono::steady_clock::now() + std::chrono::seconds(10));
        }
    }
    XServer(const XServer &) = delete;
    XServer &operator=(const XServer &) = delete;
    const std::string &Display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace kesta_test
