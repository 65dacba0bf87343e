// The message layer without a display: delivery threads, send and post
// across threads, released handles, registered names shared between
// processes, and broadcasts between processes of one user that a process of
// another user cannot inject into.
#include "kesta/msglayer.h"
#include "kesta/platform.h"
#include "support/peer.h"
#include "support/needs_root.h"
#include "support/processes.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <poll.h>
#include <semaphore>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace msg = kesta::msg;

namespace {

// Runs the main thread's event loop until pred holds or ms ran out.
bool wait_until(const std::function<bool()> &pred, int ms = 5000)
{
    QDeadlineTimer deadline(ms);
    while (!pred()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// A QThread with an event loop and an owner object living in it.
struct Worker {
    QThread thread;
    QObject *owner = new QObject;
    Worker()
    {
        owner->moveToThread(&thread);
        QObject::connect(&thread, &QThread::finished, owner, &QObject::deleteLater);
        thread.start();
    }
    ~Worker()
    {
        thread.quit();
        thread.wait();
    }
};

struct Seen {
    std::mutex m;
    std::vector<uint32_t> messages;
    std::vector<uintptr_t> wparams;
    QThread *thread = nullptr;
    void add(uint32_t message, uintptr_t w)
    {
        std::lock_guard lock(m);
        messages.push_back(message);
        wparams.push_back(w);
        thread = QThread::currentThread();
    }
    size_t count()
    {
        std::lock_guard lock(m);
        return messages.size();
    }
};

// A child process whose standard output is read line by line.
struct Child {
    pid_t pid = -1;
    int out = -1;
    std::string buffer;
    explicit Child(const std::vector<std::string> &args)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        out = fds[0];
    }
    // The next line (without its line feed), processing events meanwhile; empty on time-out.
    std::string line(int ms = 10000)
    {
        QDeadlineTimer deadline(ms);
        for (;;) {
            size_t nl = buffer.find('\n');
            if (nl != std::string::npos) {
                std::string l = buffer.substr(0, nl);
                buffer.erase(0, nl + 1);
                return l;
            }
            if (deadline.hasExpired()) return {};
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            pollfd p{out, POLLIN, 0};
            if (poll(&p, 1, 10) == 1) {
                char chunk[256];
                ssize_t n = read(out, chunk, sizeof chunk);
                if (n <= 0 && buffer.find('\n') == std::string::npos) return {};
                if (n > 0) buffer.append(chunk, static_cast<size_t>(n));
            }
        }
    }
    int finish()
    {
        int status = -1;
        if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) status = WEXITSTATUS(status);
        pid = -1;
        return status;
    }
    ~Child()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0) close(out);
    }
};

}  // namespace

TEST(MsgLayer, PostRunsOnOwnerThreadInOrder)
{
    Worker worker;
    Seen seen;
    msg::Handle h = msg::create_window(worker.owner, [&](uint32_t m, uintptr_t w, intptr_t) -> intptr_t {
        seen.add(m, w);
        return 0;
    });
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(msg::is_window(h));
    for (uintptr_t i = 0; i < 100; ++i) ASSERT_TRUE(msg::post(h, msg::kUserMessage + 1, i, 0));
    ASSERT_TRUE(wait_until([&] { return seen.count() == 100; }));
    EXPECT_EQ(seen.thread, &worker.thread);
    for (uintptr_t i = 0; i < 100; ++i) EXPECT_EQ(seen.wparams[i], i);
    msg::release_window(h);
}

TEST(MsgLayer, SendFromManyThreadsWaitsForEachResult)
{
    Worker worker;
    std::atomic<QThread *> ran_on{nullptr};
    msg::Handle h = msg::create_window(worker.owner, [&](uint32_t m, uintptr_t w, intptr_t l) -> intptr_t {
        ran_on = QThread::currentThread();
        return static_cast<intptr_t>(m) + static_cast<intptr_t>(w) * l;
    });
    ASSERT_NE(h, nullptr);
    std::atomic<int> right{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t)
        senders.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                intptr_t r = -1;
                if (msg::send(h, 7, static_cast<uintptr_t>(t), i, &r) && r == 7 + t * i) ++right;
            }
        });
    for (auto &s : senders) s.join();
    EXPECT_EQ(right, 200);
    EXPECT_EQ(ran_on.load(), &worker.thread);
    msg::release_window(h);
}

TEST(MsgLayer, SendOnOwnersThreadRunsAtOnce)
{
    QObject owner;
    int calls = 0;
    msg::Handle h = msg::create_window(&owner, [&](uint32_t, uintptr_t w, intptr_t) -> intptr_t {
        ++calls;
        return static_cast<intptr_t>(w) * 2;
    });
    intptr_t r = 0;
    ASSERT_TRUE(msg::send(h, msg::kUserMessage, 21, 0, &r));  // no event loop runs here
    EXPECT_EQ(r, 42);
    EXPECT_EQ(calls, 1);
    msg::release_window(h);
}

TEST(MsgLayer, ReleasedAndUnknownHandlesFailCleanly)
{
    QObject owner;
    int calls = 0;
    msg::Handle h = msg::create_window(&owner, [&](uint32_t, uintptr_t, intptr_t) -> intptr_t {
        return ++calls;
    });
    ASSERT_TRUE(msg::post(h, 1, 0, 0));
    ASSERT_TRUE(msg::post(h, 2, 0, 0));
    msg::release_window(h);
    QCoreApplication::processEvents();
    EXPECT_EQ(calls, 0) << "messages queued before the release are dropped";
    EXPECT_FALSE(msg::is_window(h));
    EXPECT_FALSE(msg::post(h, 1, 0, 0));
    EXPECT_FALSE(msg::send(h, 1, 0, 0));
    msg::release_window(h);  // twice: nothing happens
    for (msg::Handle bad : {static_cast<void *>(nullptr), static_cast<void *>(&owner),
                            reinterpret_cast<void *>(uintptr_t{0x12345679})}) {
        EXPECT_FALSE(msg::is_window(bad));
        EXPECT_FALSE(msg::post(bad, 1, 0, 0));
        EXPECT_FALSE(msg::send(bad, 1, 0, 0));
        EXPECT_FALSE(msg::listen_broadcast(bad));
    }
    EXPECT_EQ(msg::create_window(nullptr, [](uint32_t, uintptr_t, intptr_t) -> intptr_t { return 0; }), nullptr);
    EXPECT_EQ(msg::create_window(&owner, nullptr), nullptr);

    // The handle goes with its owner, and is never issued again.
    auto *owner2 = new QObject;
    msg::Handle h2 = msg::create_window(owner2, [](uint32_t, uintptr_t, intptr_t) -> intptr_t { return 0; });
    ASSERT_TRUE(msg::is_window(h2));
    EXPECT_NE(h2, h);
    delete owner2;
    EXPECT_FALSE(msg::is_window(h2));
    EXPECT_FALSE(msg::post(h2, 1, 0, 0));
}

TEST(MsgLayer, SendFailsWhenReleasedBeforeHandled)
{
    Worker worker;
    std::binary_semaphore entered{0}, go_on{0};
    msg::Handle h = msg::create_window(worker.owner, [&](uint32_t m, uintptr_t, intptr_t) -> intptr_t {
        if (m == 1) {
            entered.release();
            go_on.acquire();  // keeps the worker busy while the handle is released
        }
        return 5;
    });
    ASSERT_TRUE(msg::post(h, 1, 0, 0));
    entered.acquire();
    std::atomic<int> outcome{-1};
    std::thread sender([&] { outcome = msg::send(h, 2, 0, 0) ? 1 : 0; });
    QThread::msleep(50);  // the send is queued behind the busy handler
    msg::release_window(h);
    go_on.release();
    sender.join();
    EXPECT_EQ(outcome, 0);

    // A send that is never handled gives up after its time-out.
    msg::Handle h2 = msg::create_window(worker.owner, [&](uint32_t m, uintptr_t, intptr_t) -> intptr_t {
        if (m == 1) go_on.acquire();
        return 0;
    });
    ASSERT_TRUE(msg::post(h2, 1, 0, 0));
    EXPECT_FALSE(msg::send(h2, 2, 0, 0, nullptr, 100));
    go_on.release();
    msg::release_window(h2);
}

TEST(MsgLayer, RegisteredNumbersAreSharedByProcesses)
{
    uint32_t a = msg::register_message("KestaTestMessageA");
    uint32_t b = msg::register_message("KestaTestMessageB");
    ASSERT_GE(a, 0xC000u);
    ASSERT_LE(b, 0xFFFFu);
    EXPECT_NE(a, b);
    EXPECT_EQ(msg::register_message("kestatestmessagea"), a);
    EXPECT_EQ(msg::register_message("KestaTestMessageA"), a);
    for (const char *bad : {"", "line\nfeed", "tab\there"}) EXPECT_EQ(msg::register_message(bad), 0u) << bad;
    EXPECT_EQ(msg::register_message(std::string(256, 'x')), 0u);

    // Another process gets the same numbers, in either order of registration.
    EXPECT_EQ(kesta_test::run_ok({MSGLAYER_PEER, "number", "KESTATESTMESSAGEB"}), std::to_string(b) + "\n");
    std::string c = kesta_test::run_ok({MSGLAYER_PEER, "number", "KestaTestMessageC"});
    EXPECT_EQ(std::to_string(msg::register_message("KestaTestMessageC")) + "\n", c);
}

std::string table_path()
{
    char *run = kesta_folder_get(KESTA_FOLDER_RUNTIME);
    std::string path = std::string(run) + "/window-messages";
    kesta_free(run);
    return path;
}

// The lines of the table as they are on disk.
std::vector<std::string> table_lines()
{
    std::vector<std::string> lines;
    std::string text = kesta_test::read_text(table_path());
    for (size_t pos = 0, end; (end = text.find('\n', pos)) != std::string::npos; pos = end + 1)
        lines.push_back(text.substr(pos, end - pos));
    return lines;
}

// The name on the table's line for number, or "<none>".
std::string table_name(uint32_t number)
{
    auto lines = table_lines();
    size_t at = number - msg::kFirstRegistered;
    return number >= msg::kFirstRegistered && at < lines.size() ? lines[at] : "<none>";
}

size_t damaged_copies()
{
    size_t n = 0;
    std::string folder = table_path().substr(0, table_path().rfind('/'));
    std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(folder.c_str()), closedir);
    while (dirent *e = dir ? readdir(dir.get()) : nullptr)
        if (std::string(e->d_name).rfind("window-messages.damaged-", 0) == 0) ++n;
    return n;
}

// The peer's numbers for names, at most `seconds` of waiting (a hung peer
// is ended and fails the test instead of holding it).
std::vector<uint32_t> peer_numbers(const std::vector<std::string> &names, int seconds = 30)
{
    std::vector<std::string> argv{"/usr/bin/timeout", std::to_string(seconds), MSGLAYER_PEER, "number"};
    argv.insert(argv.end(), names.begin(), names.end());
    std::string out;
    EXPECT_EQ(kesta_test::run(argv, &out), 0) << out;
    std::vector<uint32_t> numbers;
    for (size_t pos = 0, end; (end = out.find('\n', pos)) != std::string::npos; pos = end + 1)
        numbers.push_back(uint32_t(std::stoul(out.substr(pos, end - pos))));
    return numbers;
}

// A table that is not a list of names, or not a file, is kept aside and a
// new one started: the next registration works, in this process and in
// others, and a linked file is never written through.
TEST(MsgLayer, ADamagedTableIsKeptAsideAndStartedAnew)
{
    const uint32_t known = msg::register_message("KestaKnownBeforeDamage");
    ASSERT_NE(known, 0u);
    const std::string elsewhere = kesta_test::temp_dir() + "/not-the-table";
    kesta_test::write_file(elsewhere, "LinkedName\n");
    std::string garbage, too_many;
    for (int i = 0; i < 16384; ++i) garbage += "\x01garbage\n";
    for (int i = 0; i < 16385; ++i) too_many += "Name" + std::to_string(i) + "\n";
    const std::vector<std::pair<std::string, std::function<void(const std::string &)>>> cases = {
        {"garbage", [&](const std::string &p) { kesta_test::write_file(p, garbage); }},
        {"too-many-lines", [&](const std::string &p) { kesta_test::write_file(p, too_many); }},
        {"cut-line", [&](const std::string &p) { kesta_test::write_file(p, "KestaKnownBeforeDam"); }},
        {"zeros", [&](const std::string &p) {
             kesta_test::write_file(p, "");
             ASSERT_EQ(truncate(p.c_str(), 8 << 20), 0);  // larger than any table
         }},
        {"fifo", [&](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
        {"link", [&](const std::string &p) { ASSERT_EQ(symlink(elsewhere.c_str(), p.c_str()), 0); }},
    };
    for (const auto &[label, damage] : cases) {
        SCOPED_TRACE(label);
        const std::string path = table_path();
        unlink(path.c_str());
        damage(path);
        const size_t copies = damaged_copies();
        const std::string name = "KestaAfterDamage-" + label;
        // A FIFO must not hold the caller: a hang ends the test program.
        auto registering = std::async(std::launch::async, [&] { return msg::register_message(name); });
        if (registering.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "registration hangs";
            std::_Exit(1);
        }
        const uint32_t number = registering.get();
        EXPECT_GE(number, msg::kFirstRegistered);
        EXPECT_EQ(table_name(number), name);
        EXPECT_EQ(damaged_copies(), copies + 1);
        struct stat st {};
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // This process put its earlier number back: another process agrees on both.
        EXPECT_EQ(table_name(known), "KestaKnownBeforeDamage");
        EXPECT_EQ(peer_numbers({"kestaknownbeforedamage", name}), (std::vector<uint32_t>{known, number}));
    }
    EXPECT_EQ(kesta_test::read_text(elsewhere), "LinkedName\n");
}

// A figure of this process from /proc/self/status, in kB.
long status_kb(const char *field)
{
    const std::string status = kesta_test::read_text("/proc/self/status");
    const size_t at = status.find(std::string(field) + ":");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + std::strlen(field) + 1);
}

// A table far larger than any list of names is known damaged by its size
// and never read: a registration beside a 256 MiB table takes no more
// memory than beside a sound one (a child process measures its own peak).
TEST(MsgLayer, AnOversizedTableIsKeptAsideUnread)
{
    const std::string path = table_path();
    unlink(path.c_str());
    kesta_test::write_file(path, "");
    ASSERT_EQ(truncate(path.c_str(), off_t(256) << 20), 0);  // no disk blocks
    const size_t copies = damaged_copies();
    const int failed = kesta_test::run_in_processes(1, [](int) {
        const long before = status_kb("VmRSS");
        const uint32_t number = msg::register_message("KestaBesideAHugeTable");
        const long grown = status_kb("VmHWM") - before;
        if (grown >= 64 * 1024) std::fprintf(stderr, "the registration took %ld kB\n", grown);
        return number >= msg::kFirstRegistered && before > 0 && grown < 64 * 1024;
    });
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(damaged_copies(), copies + 1);
    const std::vector<std::string> lines = table_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "KestaBesideAHugeTable"), lines.end());
}

// A table cut while programs run: a process never gives a number it uses
// to a second name, and puts its own names back for the others.
TEST(MsgLayer, ACutTableNeverGivesOneNumberToTwoNames)
{
    const uint32_t a = msg::register_message("KestaCutFirst");
    const uint32_t b = msg::register_message("KestaCutSecond");
    ASSERT_TRUE(a && b);
    // Cut the table just before a's line, as an editor or a full disk might.
    const std::string text = kesta_test::read_text(table_path());
    size_t offset = 0;
    for (uint32_t n = msg::kFirstRegistered; n < a; ++n) offset = text.find('\n', offset) + 1;
    ASSERT_EQ(truncate(table_path().c_str(), off_t(offset)), 0);

    const uint32_t c = msg::register_message("KestaCutThird");
    EXPECT_NE(c, 0u);
    EXPECT_NE(c, a);
    EXPECT_NE(c, b);
    EXPECT_EQ(table_name(a), "KestaCutFirst");
    EXPECT_EQ(table_name(b), "KestaCutSecond");
    EXPECT_EQ(table_name(c), "KestaCutThird");
    EXPECT_EQ(peer_numbers({"KestaCutFirst", "KestaCutSecond", "KestaCutThird"}), (std::vector<uint32_t>{a, b, c}));

    // Cut again, and another process takes a's line first for a new name:
    // here that name gets a line of its own.
    ASSERT_EQ(truncate(table_path().c_str(), off_t(offset)), 0);
    const std::vector<uint32_t> other = peer_numbers({"KestaCutFourth"});
    ASSERT_EQ(other, std::vector<uint32_t>{a});
    const uint32_t d = msg::register_message("KestaCutFourth");
    for (uint32_t used : {a, b, c}) EXPECT_NE(d, used);
    EXPECT_EQ(table_name(d), "KestaCutFourth");
}

// A process that holds the table's lock and never lets go (stopped, say)
// costs the others one bounded wait, not one per name, and every name still
// gets a number of its own.
TEST(MsgLayer, AStuckTableLockDelaysOnceAndLosesNoName)
{
    const std::string lock = table_path() + "~lock";
    const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    std::vector<std::string> names;
    for (int i = 0; i < 10; ++i) names.push_back("KestaStuck" + std::to_string(i));
    const auto started = std::chrono::steady_clock::now();
    const std::vector<uint32_t> got = peer_numbers(names, 120);
    const auto took = std::chrono::steady_clock::now() - started;
    close(fd);
    EXPECT_LT(took, std::chrono::seconds(KESTA_FILE_LOCK_TIMEOUT_MS / 1000 + 5));
    ASSERT_EQ(got.size(), names.size());
    std::set<uint32_t> distinct(got.begin(), got.end());
    EXPECT_EQ(distinct.size(), names.size());
    for (uint32_t n : got) {
        EXPECT_GE(n, msg::kFirstRegistered);
        EXPECT_LE(n, msg::kLastRegistered);
    }
}

TEST(MsgLayer, BroadcastReachesListeningWindowsOfThisProcess)
{
    QObject owner;
    Seen seen;
    uint32_t m = msg::register_message("KestaTestLocalBroadcast");
    msg::Handle listening = msg::create_window(&owner, [&](uint32_t got, uintptr_t w, intptr_t) -> intptr_t {
        seen.add(got, w);
        return 0;
    });
    int deaf_calls = 0;
    msg::Handle deaf = msg::create_window(&owner, [&](uint32_t, uintptr_t, intptr_t) -> intptr_t {
        return ++deaf_calls;
    });
    ASSERT_TRUE(msg::listen_broadcast(listening));
    EXPECT_EQ(msg::broadcast(m, 77, 0), 1);
    ASSERT_TRUE(wait_until([&] { return seen.count() == 1; }));
    EXPECT_EQ(seen.messages[0], m);
    EXPECT_EQ(seen.wparams[0], 77u);
    EXPECT_EQ(deaf_calls, 0);
    EXPECT_EQ(msg::broadcast(0x1234, 0, 0), -1) << "only registered messages cross processes";

    // With no listener left the socket goes; a broadcast then reaches nobody.
    msg::release_window(listening);
    EXPECT_EQ(msg::broadcast(m, 78, 0), 0);
    msg::release_window(deaf);
}

// The receiving socket and the table are the user's alone whatever the
// umask, even one that lets everybody write.
TEST(MsgLayer, SocketAndTableModesHoldUnderAnyUmask)
{
    QObject owner;
    const mode_t old = umask(0);
    unlink(table_path().c_str());
    const uint32_t m = msg::register_message("KestaUmaskName");
    msg::Handle h = msg::create_window(&owner, [](uint32_t, uintptr_t, intptr_t) -> intptr_t { return 0; });
    const bool listening = msg::listen_broadcast(h);
    umask(old);
    ASSERT_NE(m, 0u);
    ASSERT_TRUE(listening);
    const std::string folder = table_path().substr(0, table_path().rfind('/')) + "/broadcast";
    struct stat st {};
    ASSERT_EQ(lstat(table_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    int sockets = 0;
    std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(folder.c_str()), closedir);
    while (dirent *e = dir ? readdir(dir.get()) : nullptr) {
        if (e->d_name[0] == '.') continue;
        ASSERT_EQ(lstat((folder + "/" + e->d_name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u) << e->d_name;
        ++sockets;
    }
    EXPECT_EQ(sockets, 1);
    msg::release_window(h);
}

TEST(MsgLayer, TwoProcessesExchangeBroadcasts)
{
    QObject owner;
    Seen seen;
    uint32_t ping = msg::register_message("KestaTestPing");
    uint32_t pong = msg::register_message("KestaTestPong");
    msg::Handle h = msg::create_window(&owner, [&](uint32_t got, uintptr_t w, intptr_t) -> intptr_t {
        if (got == pong) seen.add(got, w);
        return 0;
    });
    ASSERT_TRUE(msg::listen_broadcast(h));
    Child peer({MSGLAYER_PEER, "echo", "KestaTestPing", "KestaTestPong"});
    ASSERT_GT(peer.pid, 0);
    ASSERT_EQ(peer.line(), "ready");
    EXPECT_EQ(msg::broadcast(ping, 41, 0), 2);  // this process and the peer
    EXPECT_EQ(peer.line(), "replied 2");
    ASSERT_TRUE(wait_until([&] { return seen.count() == 1; }));
    EXPECT_EQ(seen.wparams[0], 42u);
    EXPECT_EQ(peer.finish(), 0);

    // The peer's socket went with it: the next broadcast reaches only us.
    EXPECT_EQ(msg::broadcast(ping, 1, 0), 1);
    msg::release_window(h);
}

TEST(MsgLayer, BroadcastOfAnotherUserIsRefused)
{
    KESTA_TEST_NEEDS_ROOT("run a process as another user");
    QObject owner;
    Seen seen;
    uint32_t m = msg::register_message("KestaTestForeign");
    msg::Handle h = msg::create_window(&owner, [&](uint32_t got, uintptr_t w, intptr_t) -> intptr_t {
        if (got == m) seen.add(got, w);
        return 0;
    });
    ASSERT_TRUE(msg::listen_broadcast(h));

    // The hand-built datagram is well formed: sent by our own user it arrives.
    EXPECT_EQ(kesta_test::run_ok({MSGLAYER_PEER, "forge", "KestaTestForeign", "1"}), "1\n");
    ASSERT_TRUE(wait_until([&] { return seen.count() == 1; }));

    // The same datagram from user 65534, through a socket connected before
    // the user changed (as if the folder were open to it), is dropped.
    EXPECT_EQ(kesta_test::run_ok({MSGLAYER_PEER, "forge", "KestaTestForeign", "2", "65534"}), "1\n");
    // Through the layer that user cannot even reach the 0700 folder.
    std::string out;
    EXPECT_EQ(kesta_test::run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                               MSGLAYER_PEER, "send", "KestaTestForeign", "3"}, &out), 0);
    EXPECT_EQ(out, "-1\n");
    // Datagrams are read in order: once our marker is in, the others were read.
    EXPECT_EQ(msg::broadcast(m, 4, 0), 1);
    ASSERT_TRUE(wait_until([&] { return seen.count() >= 2; }));
    QCoreApplication::processEvents();
    ASSERT_EQ(seen.count(), 2u);
    EXPECT_EQ(seen.wparams[0], 1u);
    EXPECT_EQ(seen.wparams[1], 4u);
    msg::release_window(h);
}

TEST(MsgLayer, SocketsOfDeadProcessesAreRemoved)
{
    char *run = kesta_folder_get(KESTA_FOLDER_RUNTIME);
    ASSERT_NE(run, nullptr);
    std::string folder = std::string(run) + "/broadcast";
    kesta_free(run);
    uint32_t m = msg::register_message("KestaTestStale");
    ASSERT_EQ(msg::broadcast(m, 0, 0), 0);  // makes the folder
    // A socket that was bound and whose process is gone.
    int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string stale = folder + "/999999-0";
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", stale.c_str());
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    close(s);
    ASSERT_EQ(access(stale.c_str(), F_OK), 0);
    EXPECT_EQ(msg::broadcast(m, 0, 0), 0);
    EXPECT_NE(access(stale.c_str(), F_OK), 0);
}
