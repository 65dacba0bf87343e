// A server process started by a test on 127.0.0.1 (openssl ocsp, Python
// http.server, slapd), stopped when the object goes.
#pragma once

#include <string>
#include <vector>

namespace kesta_test {

class LocalServer {
public:
    static constexpr int kStartSeconds = 60;
    // Starts argv (no shell) with stdout and stderr going to a log file and
    // waits at most kStartSeconds until the log holds `ready`. When port_after is not
    // empty, the port is the number after its last occurrence in the line
    // that holds `ready`.
    LocalServer(const std::vector<std::string> &argv, const std::string &ready,
                const std::string &port_after = "");
    ~LocalServer();
    LocalServer(const LocalServer &) = delete;
    LocalServer &operator=(const LocalServer &) = delete;

    bool started() const { return port_ > 0 || (ready_ && pid_ > 0); }
    int port() const { return port_; }
    std::string log() const;
    // Stops the process (SIGTERM, then SIGKILL) and waits for it.
    void stop();

private:
    int pid_ = -1;
    int port_ = 0;
    bool ready_ = false;
    std::string log_;
};

// A TCP port of 127.0.0.1 free at the time of the call, for servers that
// cannot be given port 0.
int free_port();

}  // namespace kesta_test
