/*
 * Starts a server program as a child process, sends its output to a log file, and polls that file
 * until a ready marker appears, optionally reading a port number the server printed. stop() ends
 * the child with SIGTERM and then SIGKILL, and the destructor calls it. The log is reread whole on
 * each poll, so log() and the startup loop share only the file path. free_port asks the kernel for
 * an unused loopback port by binding to port 0.
 */
#include "support/local_server.h"

#include "support/peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char **environ;

namespace kesta_test {

LocalServer::LocalServer(const std::vector<std::string> &argv, const std::string &ready,
                         const std::string &port_after)
{
    static int counter = 0;
    // The pid plus a counter that grows for each server of this process keeps log names apart,
    // e.g. server4211-0.log then server4211-1.log.
    log_ = temp_dir() + "/server" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, fd 1 opens the log and fd 2 becomes a copy of it, so both streams land in one
    // file; stdin reads /dev/null so a server never waits on terminal input.
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp searches PATH for argv[0]; on failure pid_ stays -1 and started() reports
    // false.
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    pid_ = pid;
    if (pid_ <= 0) return;
    // A bound in time, not in tries: a Python peer on a machine busy with a
    // whole test run may take well over ten seconds to start.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kStartSeconds);
    while (std::chrono::steady_clock::now() < until) {
        std::string text = log();
        size_t at = text.find(ready);
        if (at != std::string::npos) {
            ready_ = true;
            if (!port_after.empty()) {
                // The number after the last port_after of the line that says ready.
                size_t end = text.find('\n', at);
                std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
                size_t p = line.rfind(port_after);
                // With port_after "port " and the line "listening on port 8443", atoi starts just
                // after the last match and reads 8443, ignoring any text after the digits.
                if (p != std::string::npos) port_ = std::atoi(line.c_str() + p + port_after.size());
                else ready_ = false;
                // When the ready line has no port yet and no newline has ended it, the server may
                // still be writing it, so poll again; a finished line without port_after returns
                // with ready_ false.
                if (!ready_ && end == std::string::npos) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    continue;
                }
            }
            return;
        }
        int status = 0;
        // A child that exits before printing the marker is reaped here; pid_ -1 then makes
        // started() false and stop() do nothing.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

LocalServer::~LocalServer() { stop(); }

std::string LocalServer::log() const
{
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void LocalServer::stop()
{
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // Up to 100 polls of 20 ms, about two seconds, for an orderly exit before SIGKILL.
    for (int i = 0; i < 100; ++i) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    // Port 0 in addr lets the kernel choose, and getsockname reads back the port it chose; 0 is
    // returned when bind or getsockname fails.
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

}  // namespace kesta_test
