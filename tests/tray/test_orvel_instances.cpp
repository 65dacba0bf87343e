// Two Orvel processes on one X server (Xvfb): the second finds the first,
// asks it for its main frame and ends; the first shows the frame and ends
// cleanly on SIGTERM, as on Ctrl-C.
#include "support/elf_image.h"
#include "support/needs_root.h"
#include "support/peer.h"
#include "support/processes.h"
#include "support/x_display.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;
namespace fs = std::filesystem;

namespace {

// A program folder of Orvel's own under the test root: a copy of Orvel and
// an empty plug-in folder Plugin/<kind>, readable by all as an installed
// folder is. Returns the plug-in folder.
fs::path MakeProgramFolder(const fs::path &program, const char *kind)
{
    const fs::path plugins = program / "Plugin" / kind;
    fs::create_directories(plugins);
    for (const fs::path &p : {program, program / "Plugin", plugins}) fs::permissions(p, fs::perms(0755));
    fs::copy_file(ORVEL_PROGRAM, program / "Orvel");
    return plugins;
}

pid_t Start(const std::vector<std::string> &args, posix_spawn_file_actions_t *actions = nullptr)
{
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], actions, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

// The exit status within the time, or -1 for a process still running then
// (it is killed and reaped).
int WaitFor(pid_t pid, std::chrono::seconds limit)
{
    return kesta_test::wait_for_children({pid}, std::chrono::steady_clock::now() + limit)[0];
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

// The crash reports in Orvel's log folder, which is made first, as after any
// earlier run, so that a report would land there.
int CrashReports()
{
    const fs::path logs = fs::path(getenv("KESTA_ROOT")) / "user" / "ORVEL" / "OrvelMainFrame" / "log";
    fs::create_directories(logs);
    fs::permissions(logs, fs::perms::owner_all);
    int count = 0;
    for (const auto &entry : fs::directory_iterator(logs))
        if (entry.path().filename().string().rfind("crash-", 0) == 0) ++count;
    return count;
}

std::string DayLog(const fs::path &folder)
{
    std::string text;
    if (fs::is_directory(folder))
        for (const auto &entry : fs::directory_iterator(folder)) text += kesta_test::read_text(entry.path());
    return text;
}

} // namespace

TEST(OrvelInstances, SecondStartShowsTheFirstAndEnds)
{
    kesta_test::XServer x;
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

// The same user's data with another runtime folder, or with none at all
// (the runtime folder is one others may enter, as when another user made
// it), is still the same user: the second start finds the first through the
// lock in the user's data, shows its frame and ends instead of starting a
// second program.
TEST(OrvelInstances, OneInstancePerUserWhateverTheRuntimeFolder)
{
    struct Case {
        const char *what;
        const char *first, *second;  // the runtime folders of the two starts; none: KESTA_ROOT's, refused
    } cases[] = {
        {"another runtime folder", "runA", "runB"},
        // A refused session folder would send both to the user's folder in
        // /tmp instead; a refused KESTA_ROOT folder leaves them none.
        {"no usable runtime folder", nullptr, nullptr},
    };
    const std::string root = getenv("KESTA_ROOT");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Short: the socket's path must fit a socket address.
        const fs::path base = fs::path(kesta_test::temp_dir()) / ("user" + std::to_string(&c - cases));
        const fs::path program = base / "orvel";
        fs::create_directories(program);
        for (const char *sub : {"data", "config", "home", "runA", "runB", "open"}) fs::create_directories(base / sub);
        for (const char *sub : {"runA", "runB"}) fs::permissions(base / sub, fs::perms::owner_all);
        fs::create_directories(base / "open" / "run");
        fs::permissions(base / "open" / "run", fs::perms(0755));
        fs::permissions(program, fs::perms(0755));
        fs::copy_file(ORVEL_PROGRAM, program / "Orvel");
        // Folders as a desktop session gives them, without the tests' common root.
        unsetenv("KESTA_ROOT");
        setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (base / "config").c_str(), 1);
        setenv("HOME", (base / "home").c_str(), 1);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        fs::path logs = base / "data" / "KESTA" / "ORVEL" / "OrvelMainFrame" / "log";
        if (!c.first) {
            setenv("KESTA_ROOT", (base / "open").c_str(), 1);
            logs = base / "open" / "user" / "ORVEL" / "OrvelMainFrame" / "log";
        }

        if (c.first) setenv("XDG_RUNTIME_DIR", (base / c.first).c_str(), 1);
        const pid_t first = Start({(program / "Orvel").string()});
        ASSERT_GT(first, 0);
        const bool started = Eventually([&] { return DayLog(logs).find("Orvel started") != std::string::npos; });
        if (c.second) setenv("XDG_RUNTIME_DIR", (base / c.second).c_str(), 1);
        const pid_t second = started ? Start({(program / "Orvel").string()}) : -1;
        const int status = second > 0 ? WaitFor(second, std::chrono::seconds(30)) : -1;
        const bool shown = Eventually([&] {
            return DayLog(logs).find("another start of Orvel: the main frame is shown") != std::string::npos;
        }, std::chrono::seconds(10));
        const std::string log = DayLog(logs);
        kill(first, SIGTERM);
        const int firstStatus = WaitFor(first, std::chrono::seconds(30));
        setenv("KESTA_ROOT", root.c_str(), 1);
        unsetenv("XDG_RUNTIME_DIR");

        ASSERT_TRUE(started) << log;
        ASSERT_NE(status, -1) << "the second Orvel kept running: " << log;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_TRUE(shown) << log;
        EXPECT_EQ(std::string::npos, log.find("Orvel started", log.find("Orvel started") + 1)) << log;
        EXPECT_TRUE(WIFEXITED(firstStatus) && WEXITSTATUS(firstStatus) == 0) << firstStatus;
    }
}

// An Orvel of its own below base, which is KESTA_ROOT while the object
// lives (runtime folder base/run, user data base/user), started offscreen.
class OwnRoot {
public:
    explicit OwnRoot(const fs::path &base) : base_(base), saved_(getenv("KESTA_ROOT"))
    {
        MakeProgramFolder(base / "orvel", "CertStore");
        setenv("KESTA_ROOT", base.c_str(), 1);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    }
    ~OwnRoot() { setenv("KESTA_ROOT", saved_.c_str(), 1); }
    pid_t StartOrvel() const { return Start({(base_ / "orvel" / "Orvel").string()}); }
    std::string Log() const { return DayLog(base_ / "user" / "ORVEL" / "OrvelMainFrame" / "log"); }
    bool Says(const std::string &text) const { return Log().find(text) != std::string::npos; }

private:
    fs::path base_;
    std::string saved_;
};

// A socket path longer than a socket address holds (107 bytes), in the
// runtime folder or, without a usable one, in the user's data: the first
// start still listens there, and a second start reaches it at once instead
// of trying for 5 s in vain, shows the first one's frame and ends.
TEST(OrvelInstances, LongSocketPathsStillReachTheFirst)
{
    const struct {
        const char *what;
        bool runtime;  // a usable runtime folder
    } cases[] = {{"in the runtime folder", true}, {"in the user's data", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path base = fs::path(kesta_test::temp_dir()) / ((c.runtime ? "run-" : "data-") + std::string(100, 'x'));
        const OwnRoot orvel(base);
        // A runtime folder others may enter is not used.
        fs::create_directories(base / "run");
        fs::permissions(base / "run", c.runtime ? fs::perms::owner_all : fs::perms(0755));
        const fs::path socket = c.runtime ? base / "run" / "Orvel-3EF05830-FD55-4f85-8B4E-EDA0DF031768.sock"
                                          : base / "user" / "ORVEL" / "Orvel.sock";
        ASSERT_GE(socket.string().size(), 120u);

        const pid_t first = orvel.StartOrvel();
        ASSERT_GT(first, 0);
        const bool started = Eventually([&] { return orvel.Says("Orvel started"); });
        const bool listening = fs::is_socket(fs::symlink_status(socket));
        const pid_t second = started ? orvel.StartOrvel() : -1;
        const int status = second > 0 ? WaitFor(second, std::chrono::seconds(30)) : -1;
        const bool shown = Eventually([&] { return orvel.Says("another start of Orvel: the main frame is shown"); },
                                      std::chrono::seconds(10));
        const std::string log = orvel.Log();
        kill(first, SIGTERM);
        const int firstStatus = WaitFor(first, std::chrono::seconds(30));

        ASSERT_TRUE(started) << log;
        EXPECT_TRUE(listening) << log;
        ASSERT_NE(status, -1) << "the second Orvel kept running: " << log;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        // A second start that tried in vain says so and the first one shows
        // nothing: those two, not the time it took, tell it from one that
        // reached the first, however loaded the machine.
        EXPECT_TRUE(shown) << log;
        EXPECT_EQ(log.find("did not answer"), std::string::npos) << log;
        EXPECT_EQ(std::string::npos, log.find("Orvel started", log.find("Orvel started") + 1)) << log;
        EXPECT_TRUE(WIFEXITED(firstStatus) && WEXITSTATUS(firstStatus) == 0) << firstStatus;
        // The first removed its socket as it ended.
        EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
    }
}

// What goes wrong while Orvel claims its instance reaches its log, although
// the log is set up only afterwards: a first start that cannot listen (a
// folder holds the socket's name), and a later start whose first instance
// never answers (the user's lock is held by a process that is no Orvel).
TEST(OrvelInstances, InstanceWarningsReachTheLog)
{
    const struct {
        const char *what;
        bool first;  // the start under test is the first instance
        const char *warning;
    } cases[] = {
        {"a first start that cannot listen", true, "Orvel cannot listen for later instances"},
        {"a later start without an answer", false, "the running Orvel did not answer"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path base = fs::path(kesta_test::temp_dir()) / (c.first ? "cannot-listen" : "no-answer");
        const OwnRoot orvel(base);
        fs::create_directories(base / "run" / "Orvel-3EF05830-FD55-4f85-8B4E-EDA0DF031768.sock");
        fs::permissions(base / "run", fs::perms::owner_all);
        fs::create_directories(base / "user" / "ORVEL");
        const int lock = open((base / "user" / "ORVEL" / "Orvel.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(lock, 0);
        if (!c.first) ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);

        const pid_t pid = orvel.StartOrvel();
        ASSERT_GT(pid, 0);
        if (c.first) {
            Eventually([&] { return orvel.Says("Orvel started"); });
            kill(pid, SIGTERM);
        }
        const int status = WaitFor(pid, std::chrono::seconds(30));
        close(lock);
        const std::string log = orvel.Log();

        ASSERT_NE(status, -1) << "Orvel kept running: " << log;
        // (The first one may meet SIGTERM before its message loop, which ends it by the signal.)
        if (!c.first) EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(log.find("Orvel started") != std::string::npos, c.first) << log;
        EXPECT_NE(log.find(c.warning), std::string::npos) << log;
    }
}

// SIGTERM or Ctrl-C while start-up is busy (here a plug-in whose start
// takes a minute) ends the process at once, by that signal.
TEST(OrvelInstances, StopSignalsEndStartUpAtOnce)
{
    for (int sig : {SIGTERM, SIGINT}) {
        const fs::path program = fs::path(kesta_test::temp_dir()) / ("slow-" + std::to_string(sig));
        const fs::path plugins = MakeProgramFolder(program, "CertStore");
        fs::copy_file(PLUGIN_BLOCKS, plugins / "slow.so");
        fs::permissions(plugins / "slow.so", fs::perms(0755));
        const fs::path mark = program / "starting";
        setenv("TEST_PLUGIN_MARK", mark.c_str(), 1);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        const pid_t orvel = Start({(program / "Orvel").string()});
        ASSERT_GT(orvel, 0);
        const bool busy = Eventually([&] { return fs::exists(mark); });
        kill(orvel, sig);
        const int status = WaitFor(orvel, std::chrono::seconds(5));
        unsetenv("TEST_PLUGIN_MARK");
        EXPECT_TRUE(busy) << sig;
        ASSERT_NE(status, -1) << "Orvel went on after signal " << sig;
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    }
}

// A plug-in that crashes while Orvel starts leaves a crash report beside the
// log, naming the plug-in: the handler is in place before anything loads.
TEST(OrvelInstances, CrashDuringStartUpIsReported)
{
    const fs::path program = fs::path(kesta_test::temp_dir()) / "crashing";
    const fs::path plugins = MakeProgramFolder(program, "CertStore");
    fs::copy_file(PLUGIN_CRASHES, plugins / "crashes.so");
    fs::permissions(plugins / "crashes.so", fs::perms(0755));
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    const fs::path logs = fs::path(getenv("KESTA_ROOT")) / "user" / "ORVEL" / "OrvelMainFrame" / "log";
    auto reports = [&] {
        std::string text;
        if (fs::is_directory(logs))
            for (const auto &entry : fs::directory_iterator(logs))
                if (entry.path().filename().string().rfind("crash-", 0) == 0) text += kesta_test::read_text(entry.path());
        return text;
    };
    const std::string before = reports();
    const pid_t orvel = Start({(program / "Orvel").string()});
    ASSERT_GT(orvel, 0);
    const int status = WaitFor(orvel, std::chrono::seconds(30));
    ASSERT_NE(status, -1) << "Orvel did not crash";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
    const std::string report = reports().substr(before.size());
    EXPECT_NE(report.find("program: KESTA安全客户端"), std::string::npos) << report;
    EXPECT_NE(report.find("while: loading plug-in " + (plugins / "crashes.so").string()), std::string::npos) << report;
    EXPECT_NE(report.find("SIGSEGV"), std::string::npos) << report;
}

// Started where there is no display at all (over ssh, a service): one line
// on standard error says so and names the way out, the status says it
// failed, and nothing is taken for a crash.
TEST(OrvelInstances, NoDisplayIsSaidInOneLine)
{
    const fs::path program = fs::path(kesta_test::temp_dir()) / "no-display";
    MakeProgramFolder(program, "CertStore");
    const int before = CrashReports();
    kesta_test::expect_refused_without_display((program / "Orvel").string(), "Orvel");
    EXPECT_EQ(CrashReports(), before);
}

// DISPLAY names a server that does not answer (a variable left over from an
// ssh session): one line names that display, the status says it failed,
// and it is not taken for a crash.
TEST(OrvelInstances, DisplayThatDoesNotAnswerIsSaidInOneLine)
{
    const fs::path program = fs::path(kesta_test::temp_dir()) / "dead-display";
    MakeProgramFolder(program, "CertStore");
    const int before = CrashReports();
    const std::string display = kesta_test::unserved_x_display();
    ASSERT_FALSE(display.empty());
    kesta_test::expect_refused_for_display((program / "Orvel").string(), "Orvel", display);
    EXPECT_EQ(CrashReports(), before);
}

#ifdef TOKENWATCH_PLUGIN
// Orvel loads the token watcher from its plug-in folder, the watcher's frame
// starts its detection, and at the end both release cleanly; each keeps its
// own log file.
TEST(OrvelInstances, LoadsTheTokenWatcherAndReleasesIt)
{
    const fs::path program = fs::path(kesta_test::temp_dir()) / "orvel-tw";
    const fs::path plugins = MakeProgramFolder(program, "CertStore");
    fs::copy_file(SKIN_RCC, program / "KestaBlueSkin.rcc");
    fs::copy_file(TOKENWATCH_PLUGIN, plugins / "TokenWatch.so");
    fs::permissions(plugins / "TokenWatch.so", fs::perms(0755));
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);

    const fs::path root = getenv("KESTA_ROOT");
    const fs::path orvelLogs = root / "user" / "ORVEL" / "OrvelMainFrame" / "log";
    const fs::path watcherLogs = root / "user" / "ORVEL" / "TokenWatch" / "log";
    // The day's log may hold the start of an earlier test's Orvel: this one's
    // start is the next such line (a stop signal before it ends the process
    // at once, not through the message loop).
    auto starts = [&] {
        const std::string log = DayLog(orvelLogs);
        size_t n = 0;
        for (size_t at = log.find("Orvel started"); at != std::string::npos; at = log.find("Orvel started", at + 1)) ++n;
        return n;
    };
    const size_t earlier = starts();
    const pid_t orvel = Start({(program / "Orvel").string()});
    ASSERT_GT(orvel, 0);
    ASSERT_TRUE(Eventually([&] { return starts() > earlier; })) << DayLog(orvelLogs);
    // The frame of the watcher's view exists once its detection has started.
    ASSERT_TRUE(Eventually([&] { return DayLog(watcherLogs).find("CUSBKeyFrame::RegisterMonitor") != std::string::npos; }))
        << DayLog(watcherLogs);

    kill(orvel, SIGTERM);
    const int status = WaitFor(orvel, std::chrono::seconds(30));
    ASSERT_NE(status, -1) << "Orvel did not end on SIGTERM";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(DayLog(orvelLogs).find("CUSBKeyFrame"), std::string::npos) << "the watcher wrote into Orvel's log";
    EXPECT_EQ(DayLog(watcherLogs).find("Orvel started"), std::string::npos) << "Orvel wrote into the watcher's log";
}

// Orvel of a user who kept another user's session folder ("su" without
// "-": XDG_RUNTIME_DIR is root's, and so is its "kesta"): the token watcher
// gets its token event log in the user's own runtime folder and starts,
// instead of failing its start and leaving an empty frame.
TEST(OrvelInstances, TheTokenWatcherStartsWithAnotherUsersSessionFolder)
{
    KESTA_TEST_NEEDS_ROOT("run Orvel as a user who has root's session folder");
    const uid_t user = uid_t(50000 + getpid() % 10000);
    const std::string fallback = "/tmp/kesta-" + std::to_string(user);
    auto clean = [&] {
        for (const auto &e : fs::directory_iterator("/tmp")) {
            const std::string name = e.path().string();
            struct stat st {};
            // Qt's own runtime folder, "/tmp/runtime-<user name>", for a user without a name.
            const bool qt = name == "/tmp/runtime-" && lstat(name.c_str(), &st) == 0 && st.st_uid == user;
            if (name == fallback || name.rfind(fallback + "-", 0) == 0 || qt) fs::remove_all(e.path());
        }
    };
    clean();
    // Folders the user can reach: the test root is root's alone.
    std::string base = "/tmp/kesta-test-orvel-XXXXXX";
    ASSERT_NE(mkdtemp(base.data()), nullptr);
    fs::permissions(base, fs::perms(0755));
    const fs::path program = fs::path(base) / "program", session = fs::path(base) / "session",
                   home = fs::path(base) / "home";
    const fs::path plugins = MakeProgramFolder(program, "CertStore");
    fs::copy_file(SKIN_RCC, program / "KestaBlueSkin.rcc");
    fs::copy_file(TOKENWATCH_PLUGIN, plugins / "TokenWatch.so");
    fs::permissions(plugins / "TokenWatch.so", fs::perms(0755));
    fs::create_directories(session / "kesta");
    fs::permissions(session, fs::perms::owner_all);
    fs::permissions(session / "kesta", fs::perms::owner_all);
    fs::create_directories(home);
    ASSERT_EQ(chown(home.c_str(), user, user), 0);

    std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + session.string(), "HOME=" + home.string(),
                                    "QT_QPA_PLATFORM=offscreen", "ASAN_OPTIONS=detect_leaks=0"};
    for (const char *name : {"PATH", "UBSAN_OPTIONS", "CI"})
        if (const char *value = getenv(name)) env.push_back(std::string(name) + "=" + value);
    std::vector<char *> envp;
    for (std::string &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string orvel = (program / "Orvel").string();
    char *argv[] = {const_cast<char *>(orvel.c_str()), nullptr};
    const pid_t pid = fork();
    if (pid == 0) {
        if (kesta_test::become_user(user)) execve(argv[0], argv, envp.data());
        _exit(127);
    }
    ASSERT_GT(pid, 0);

    const fs::path data = home / ".local" / "share" / "KESTA" / "ORVEL";
    const fs::path orvelLogs = data / "OrvelMainFrame" / "log", watcherLogs = data / "TokenWatch" / "log";
    // Its plug-ins are loaded before Orvel says it started (a stop signal
    // before that ends it at once); then either the watcher's frame starts
    // its detection, or Orvel has said that the watcher did not start.
    EXPECT_TRUE(Eventually([&] { return DayLog(orvelLogs).find("Orvel started") != std::string::npos; }));
    Eventually([&] {
        return DayLog(watcherLogs).find("CUSBKeyFrame::RegisterMonitor") != std::string::npos ||
               DayLog(orvelLogs).find("failed to start") != std::string::npos;
    });
    const std::string orvelLog = DayLog(orvelLogs), watcherLog = DayLog(watcherLogs);
    kill(pid, SIGTERM);
    const int status = WaitFor(pid, std::chrono::seconds(30));
    EXPECT_NE(watcherLog.find("CUSBKeyFrame::RegisterMonitor"), std::string::npos) << orvelLog;
    EXPECT_EQ(orvelLog.find("failed to start"), std::string::npos) << orvelLog;
    EXPECT_NE(orvelLog.find("runtime folder " + (session / "kesta").string() + " is not"), std::string::npos) << orvelLog;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    clean();
    fs::remove_all(base);
}
#endif

// Plug-ins cut short (an interrupted copy, a full disk) or a FIFO in a
// plug-in's place: Orvel refuses each with a log line naming it, finishes
// its start and keeps running until it is told to end.
TEST(OrvelInstances, DamagedPluginsAreRefusedAndOrvelRuns)
{
    const fs::path program = fs::path(kesta_test::temp_dir()) / "damaged-plugins";
    const fs::path plugins = MakeProgramFolder(program, "CertApp");
    // A plug-in whose start crashes: one of its copies that got as far as
    // its start would end Orvel.
    const std::string library = kesta_test::read_text(PLUGIN_CRASHES);
    const std::vector<kesta_test::FileSpan> segments = kesta_test::loadable_spans(library);
    ASSERT_GE(segments.size(), 2u);
    const kesta_test::FileSpan last = segments.back();
    std::vector<std::pair<fs::path, std::string>> cut = {
        {plugins / "a-3000.so", library.substr(0, 3000)},
        {plugins / "b-inside.so", library.substr(0, last.offset + last.size / 2)},
        {plugins / "c-one-short.so", library.substr(0, last.offset + last.size - 1)},
        {plugins / "e-zeros.so", std::string(library.size(), '\0')},
    };
#ifdef TOKENWATCH_PLUGIN
    cut.push_back({plugins / "TokenWatch.so", kesta_test::read_text(TOKENWATCH_PLUGIN).substr(0, 200000)});
#endif
    for (const auto &[path, bytes] : cut) {
        std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
        fs::permissions(path, fs::perms(0755));
    }
    ASSERT_EQ(mkfifo((plugins / "d-fifo.so").c_str(), 0755), 0);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);

    const fs::path logs = fs::path(getenv("KESTA_ROOT")) / "user" / "ORVEL" / "OrvelMainFrame" / "log";
    auto refused = [&](const fs::path &path) {
        return DayLog(logs).find("plug-in not trusted or failed to load: " + path.string()) != std::string::npos;
    };
    const size_t before = DayLog(logs).size();
    const pid_t orvel = Start({(program / "Orvel").string()});
    ASSERT_GT(orvel, 0);
    const bool started = Eventually([&] { return DayLog(logs).find("Orvel started", before) != std::string::npos; });
    // Still running once started: nothing it loaded ends it later.
    const bool running = started && waitpid(orvel, nullptr, WNOHANG) == 0;
    kill(orvel, SIGTERM);
    const int status = WaitFor(orvel, std::chrono::seconds(30));
    ASSERT_TRUE(started) << DayLog(logs);
    EXPECT_TRUE(running);
    for (const auto &entry : cut) EXPECT_TRUE(refused(entry.first)) << entry.first << "\n" << DayLog(logs);
    EXPECT_TRUE(refused(plugins / "d-fifo.so")) << DayLog(logs);
    ASSERT_NE(status, -1) << "Orvel did not end on SIGTERM";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
