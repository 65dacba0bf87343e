// The crash handler: a child process installs it and raises a fatal signal;
// the report lands in the folder and the child still dies of its signal.
#include <kesta/platform.h>

#include "support/peer.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

std::vector<std::string> Reports(const std::string &folder)
{
    std::vector<std::string> names;
    if (DIR *dir = opendir(folder.c_str())) {
        while (const dirent *entry = readdir(dir))
            if (std::string(entry->d_name).rfind("crash-", 0) == 0) names.push_back(entry->d_name);
        closedir(dir);
    }
    return names;
}

// Runs body in a child with the handler installed; the child's wait status.
template <typename Body>
int CrashChild(const std::string &folder, Body body)
{
    const pid_t pid = fork();
    if (pid == 0) {
        if (kesta_crash_install(folder.empty() ? nullptr : folder.c_str(), "Orvel", "2.3",
                                "/home/u/.local/share/KESTA/ORVEL/OrvelMainFrame/log/OrvelMainFrame.2024_03_07") != 1)
            _exit(3);
        body();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

int Raise(int sig)
{
    raise(sig);
    return 0;
}

// Recurses until the stack runs out (g_deep_stop is never set).
volatile bool g_deep_stop = false;
int Deep(int n)
{
    volatile char block[2048];
    block[0] = char(n);
    if (g_deep_stop) return block[0];
    return Deep(n + 1) + block[0];
}

void OverflowOnEvent(void *, int, const char *) { Deep(0); }

// Not null, so that the sanitizers' null check leaves the fault to the kernel.
volatile int *g_nowhere = reinterpret_cast<volatile int *>(16);

} // namespace

TEST(CrashHandler, ReportsEachFatalSignalAndLetsItEndTheProcess)
{
    const int signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
    const char *names[] = {"SIGSEGV", "SIGBUS", "SIGFPE", "SIGILL", "SIGABRT"};
    for (size_t i = 0; i < 5; ++i) {
        const std::string folder = kesta_test::temp_dir() + "/reports-" + names[i];
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        const int status = CrashChild(folder, [&] { Raise(signals[i]); });
        ASSERT_TRUE(WIFSIGNALED(status)) << names[i] << " status " << status;
        EXPECT_EQ(WTERMSIG(status), signals[i]);
        const std::vector<std::string> reports = Reports(folder);
        ASSERT_EQ(reports.size(), 1u) << names[i];
        const std::string path = folder + "/" + reports[0];
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        const std::string text = kesta_test::read_text(path);
        EXPECT_NE(text.find("program: Orvel\n"), std::string::npos) << text;
        EXPECT_NE(text.find("version: 2.3\n"), std::string::npos);
        EXPECT_NE(text.find("log file: /home/u/.local/share/KESTA/ORVEL/OrvelMainFrame/log/OrvelMainFrame.2024_03_07\n"),
                  std::string::npos);
        EXPECT_NE(text.find(std::string("signal: ") + std::to_string(signals[i]) + " (" + names[i] + ")\n"),
                  std::string::npos);
        // A backtrace of at least the handler and the raising frames.
        const size_t trace = text.find("backtrace:\n");
        ASSERT_NE(trace, std::string::npos);
        EXPECT_GE(std::count(text.begin() + trace, text.end(), '\n'), 3);
    }
}

TEST(CrashHandler, RealFaultIsReportedOnce)
{
    const std::string folder = kesta_test::temp_dir() + "/reports-fault";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const int status = CrashChild(folder, [] { *g_nowhere = 1; });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    EXPECT_EQ(Reports(folder).size(), 1u);
}

TEST(CrashHandler, WithoutFolderNothingIsWrittenButTheSignalStillEnds)
{
    const std::string folder = kesta_test::temp_dir() + "/reports-none";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const int status = CrashChild("", [] { Raise(SIGABRT); });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    EXPECT_TRUE(Reports(folder).empty());
}

TEST(CrashHandler, UninstallRestoresTheFormerAction)
{
    const std::string folder = kesta_test::temp_dir() + "/reports-uninstalled";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // The child starts with SIGABRT ignored; after the uninstall it is ignored again.
    signal(SIGABRT, SIG_IGN);
    const int status = CrashChild(folder, [] {
        kesta_crash_uninstall();
        Raise(SIGABRT);
    });
    signal(SIGABRT, SIG_DFL);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(Reports(folder).empty());
}

// A stack overflow on a thread a library started (the USB monitor's, which
// runs the callbacks) is reported like one on the main thread. The test runs
// without the sanitizers' own per-thread signal stacks, as a release build does.
TEST(CrashHandler, StackOverflowOnALibraryThreadIsReported)
{
    const std::string folder = kesta_test::temp_dir() + "/reports-overflow";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const int status = CrashChild(folder, [] {
        kesta_usb_set_event_source(1);
        kesta_usb_monitor *monitor = kesta_usb_monitor_start(OverflowOnEvent, nullptr);
        if (!monitor) _exit(4);
        kesta_usb_inject_event(1, "\\\\?\\usb#vid_096e&pid_0702#1#{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
        sleep(20);  // the monitor's thread ends the process long before
        _exit(5);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    const std::vector<std::string> reports = Reports(folder);
    ASSERT_EQ(reports.size(), 1u);
    const std::string text = kesta_test::read_text(folder + "/" + reports[0]);
    EXPECT_NE(text.find("signal: 11 (SIGSEGV)\nbacktrace:\n"), std::string::npos) << text;
}
