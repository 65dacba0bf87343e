// Two Orvel processes on one X server (Xvfb): the second finds the first,
// asks it for its main frame and ends; the first shows the frame and ends
// cleanly on SIGTERM, as on Ctrl-C.
#include "support/peer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;
namespace fs = std::filesystem;

namespace {

pid_t Start(const std::vector<std::string> &args, posix_spawn_file_actions_t *actions = nullptr)
{
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], actions, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

// The exit status within the time, or -1 (the process is then still running).
int WaitFor(pid_t pid, std::chrono::seconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
}

template <typename Condition>
bool Eventually(Condition condition, std::chrono::seconds limit = std::chrono::seconds(30))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return condition();
}

std::string DayLog(const fs::path &folder)
{
    std::string text;
    if (fs::is_directory(folder))
        for (const auto &entry : fs::directory_iterator(folder)) text += kesta_test::read_text(entry.path());
    return text;
}

class XServer {
public:
    XServer()
    {
        int fds[2];
        if (pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        pid_ = Start({"/usr/bin/Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1280x1024x24"}, &actions);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        char buffer[32] = {};
        size_t got = 0;
        while (got < sizeof buffer - 1) {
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
            waitpid(pid_, nullptr, 0);
        }
    }
    const std::string &Display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

} // namespace

TEST(OrvelInstances, SecondStartShowsTheFirstAndEnds)
{
    XServer x;
    ASSERT_FALSE(x.Display().empty()) << "Xvfb did not start";
    // A program folder of its own: no plug-ins of the build tree come along.
    const fs::path program = fs::path(kesta_test::temp_dir()) / "orvel";
    fs::create_directories(program);
    fs::permissions(program, fs::perms(0755));
    fs::copy_file(ORVEL_PROGRAM, program / "Orvel");
    fs::copy_file(SKIN_RCC, program / "KestaBlueSkin.rcc");
    setenv("DISPLAY", x.Display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    // Leaks of Qt's X11 plug-in at exit are not ours to judge here.
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);

    const fs::path root = getenv("KESTA_ROOT");
    const fs::path logs = root / "user" / "ORVEL" / "OrvelMainFrame" / "log";
    const fs::path socket = root / "run" / "Orvel-3EF05830-FD55-4f85-8B4E-EDA0DF031768.sock";
    const pid_t first = Start({(program / "Orvel").string()});
    ASSERT_GT(first, 0);
    ASSERT_TRUE(Eventually([&] { return fs::exists(socket) && DayLog(logs).find("Orvel started") != std::string::npos; }))
        << DayLog(logs);
    EXPECT_EQ(DayLog(logs).find("main frame is shown"), std::string::npos);

    const pid_t second = Start({(program / "Orvel").string()});
    ASSERT_GT(second, 0);
    const int status = WaitFor(second, std::chrono::seconds(30));
    ASSERT_NE(status, -1) << "the second Orvel kept running";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(Eventually([&] { return DayLog(logs).find("another start of Orvel: the main frame is shown") != std::string::npos; }))
        << DayLog(logs);
    // The second one started no program of its own.
    EXPECT_EQ(std::string::npos, DayLog(logs).find("Orvel started", DayLog(logs).find("Orvel started") + 1));

    kill(first, SIGTERM);
    const int firstStatus = WaitFor(first, std::chrono::seconds(30));
    ASSERT_NE(firstStatus, -1) << "Orvel did not end on SIGTERM";
    EXPECT_TRUE(WIFEXITED(firstStatus) && WEXITSTATUS(firstStatus) == 0) << firstStatus;
    unsetenv("DISPLAY");
}
