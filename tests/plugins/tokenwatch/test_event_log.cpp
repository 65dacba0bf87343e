// The token watcher's writer of the token event log: records of the layout
// the device layer reads, a second process writing at the same time, a
// writer killed while it holds the lock, a forged log that makes the reader
// forget PINs, and the "KestaUSBKeyMonitor" broadcast that reaches a
// listener of the same user in another process, not the writer's own
// process and no other user.
#include "tw_fixture.h"

#include "token_event_log.h"
#include "support/needs_root.h"

#include <kesta/msglayer.h>

#include <QCoreApplication>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>

#include <fstream>
#include <thread>

using namespace devtest;
using namespace twtest;

namespace msg = kesta::msg;

namespace {

constexpr int32_t kType = 7;

std::vector<unsigned char> log_bytes()
{
    std::vector<unsigned char> out = kesta_test::read_file(token_log_path());
    return out;
}

uint32_t be32(const unsigned char *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

std::vector<kesta_tokenlog_record> records()
{
    TokenEventLog &log = TokenEventLog::instance();
    EXPECT_TRUE(log.lock());
    auto out = log.readRecords();
    log.unlock();
    return out;
}

uint32_t append(bool arrival, const Device &d)
{
    TokenEventLog &log = TokenEventLog::instance();
    if (!log.lock()) return 0;
    uint32_t seq = log.appendRecord(arrival, d);
    log.unlock();
    return seq;
}

// A child process running argv with its standard output on a pipe; before
// exec it may change user.
struct Child {
    pid_t pid = -1;
    int out = -1;
    std::string text;

    Child(const std::vector<std::string> &argv, uid_t uid = 0)
    {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            if (uid) {
                // Another user has its own runtime folder, as at a real log-in.
                unsetenv("KESTA_ROOT");
                unsetenv("XDG_RUNTIME_DIR");
                if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)
                    _exit(4);
            }
            std::vector<char *> args;
            for (auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(fds[1]);
        out = fds[0];
        fcntl(out, F_SETFL, O_NONBLOCK);
    }
    void pump()
    {
        char buf[256];
        for (ssize_t n; (n = read(out, buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
    }
    bool said(const std::string &what, int ms = 30000)
    {
        return wait_until([&] {
            pump();
            return text.find(what) != std::string::npos;
        }, ms);
    }
    bool running() const { return waitpid(pid, nullptr, WNOHANG) == 0; }
    int finish()
    {
        int status = 0;
        waitpid(pid, &status, 0);
        pump();
        close(out);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

// A child process that takes the log's lock and keeps it until it is
// killed; its pid once it holds the lock, or -1.
pid_t hold_lock_in_child()
{
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        kesta_tokenlog *log = kesta_tokenlog_open(1);
        if (!log || kesta_tokenlog_lock(log, 1000) != 1) _exit(1);
        if (write(fds[1], "L", 1) != 1) _exit(2);
        for (;;) pause();
    }
    char c = 0;
    bool held = pid > 0 && read(fds[0], &c, 1) == 1;
    close(fds[0]);
    close(fds[1]);
    return held ? pid : -1;
}

class EventLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        remove_token_log();
        std::string a = copy_driver("full", "tw_log");
        script("full", {"T1", "ABC"});
        write_registry({entry("tok", a, "PCI", kType)});
        DeviceList all = all_devices();
        t1 = find(all, u"T1");
        abc = find(all, u"ABC");
        ASSERT_TRUE(t1 && abc);
        ASSERT_TRUE(TokenEventLog::instance().isOpen()) << TokenEventLog::instance().problem();
    }
    void TearDown() override { remove_registry(); }

    DevicePtr t1, abc;
};

TEST_F(EventLog, RecordsHaveTheSharedLayout)
{
    uint64_t before = kesta_tokenlog_now();
    uint32_t first = append(true, *abc);
    uint32_t second = append(false, *t1);
    uint64_t after = kesta_tokenlog_now();
    ASSERT_NE(first, 0u);
    EXPECT_EQ(second, first + 1);
    std::vector<unsigned char> log = log_bytes();
    ASSERT_EQ(log.size(), size_t(KESTA_TOKENLOG_SIZE));
    EXPECT_EQ(be32(&log[0]), 2u);
    EXPECT_EQ(be32(&log[4]), first);
    const unsigned char head[] = {1, 0, kType, 3, 'A', 'B', 'C'};  // arrival, type, n = 3, serial
    EXPECT_EQ(std::memcmp(&log[8], head, sizeof head), 0);
    uint64_t ft = uint64_t(be32(&log[15])) << 32 | be32(&log[19]);
    EXPECT_GE(ft, before);
    EXPECT_LE(ft, after);
    // The second record follows directly: 4 + 19 bytes.
    EXPECT_EQ(be32(&log[23]), second);
    EXPECT_EQ(log[27], 0);  // removal
    EXPECT_EQ(log[30], 2);
    struct stat st;
    ASSERT_EQ(stat(token_log_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The device layer reads what the token watcher wrote.
    auto read = records();
    ASSERT_EQ(read.size(), 2u);
    EXPECT_STREQ(read[1].serial, "T1");
    EXPECT_EQ(read[1].event, KESTA_TOKENLOG_REMOVAL);
}

// The token watcher and a second process (the device layer's writer) append
// at once: every record arrives whole, numbers run on without a gap.
TEST_F(EventLog, ConcurrentWritersLoseNothing)
{
    constexpr int kEach = 150;
    // This process's writer numbers on from what it wrote before (earlier
    // tests, other logs); a first record fixes the numbering that both
    // writers then continue, whichever of them comes first afterwards.
    ASSERT_NE(append(false, *t1), 0u);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int failures = 0;
        for (int i = 0; i < kEach; ++i) failures += KestaPKICryptoRegisterPullOutInfo(i & 1, 9, "child") != 1;
        _exit(failures);
    }
    int mine = 0;
    for (int i = 0; i < kEach; ++i) mine += append(i % 2 == 0, *t1) != 0;
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(mine, kEach);
    auto all = records();
    ASSERT_EQ(all.size(), size_t(2 * kEach + 1));
    int child = 0, parent = 0;
    for (size_t i = 1; i < all.size(); ++i) {
        EXPECT_EQ(all[i].sequence, all[i - 1].sequence + 1) << i;
        if (!std::strcmp(all[i].serial, "child")) {
            EXPECT_EQ(all[i].device_type, 9);
            EXPECT_EQ(all[i].event, (child++ & 1) ? KESTA_TOKENLOG_REMOVAL : KESTA_TOKENLOG_ARRIVAL);
        } else {
            EXPECT_STREQ(all[i].serial, "T1");
            EXPECT_EQ(all[i].event, (parent++ % 2 == 0) ? KESTA_TOKENLOG_ARRIVAL : KESTA_TOKENLOG_REMOVAL);
        }
    }
    EXPECT_EQ(child, kEach);
    EXPECT_EQ(parent, kEach);
}

// The lock dies with its holder: the next writer goes on at once.
TEST_F(EventLog, WriterKilledWhileHoldingTheLock)
{
    ASSERT_NE(append(true, *t1), 0u);
    pid_t pid = hold_lock_in_child();
    ASSERT_GT(pid, 0);
    kesta_tokenlog *probe = kesta_tokenlog_open(1);
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ(kesta_tokenlog_lock(probe, 0), 0);  // held by the child
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(kesta_tokenlog_lock(probe, 1000), 1);
    kesta_tokenlog_unlock(probe);
    kesta_tokenlog_close(probe);
    auto start = std::chrono::steady_clock::now();
    EXPECT_NE(append(false, *t1), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(TokenEventLog::kLockTimeoutMs));
    EXPECT_EQ(records().size(), 2u);
}

// A holder that keeps the lock past the writer's wait (a stopped process):
// the removal cannot be written, and a PIN cached before it is then
// forgotten instead of being reused on the word of a log that lacks it.
TEST_F(EventLog, ARemovalThatCannotBeWrittenForgetsEarlierPins)
{
    ASSERT_NE(append(true, *t1), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kesta_time *stored = kesta_time_nowutctime();
    const std::string serial = utf8FromWide(t1->getSerial());
    EXPECT_EQ(kesta_tokenlog_should_forget_pin(t1->getType(), serial.c_str(), stored), 0);
    pid_t pid = hold_lock_in_child();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(append(false, *t1), 0u);  // the token was pulled; its record is lost
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
    EXPECT_EQ(records().size(), 1u);
    EXPECT_EQ(kesta_tokenlog_should_forget_pin(t1->getType(), serial.c_str(), stored), 1);
    kesta_time_free(stored);
}

// A forged or broken log is refused by the reader, so a cached PIN is not
// reused on its word; the token watcher then starts the log anew.
TEST_F(EventLog, ForgedLogMakesTheReaderForgetPins)
{
    uint32_t seq = append(true, *t1);
    ASSERT_NE(seq, 0u);
    sleep_ms(20);
    kesta_time *cached = kesta_time_nowutctime();  // a PIN cached after the arrival
    EXPECT_EQ(kesta_tokenlog_should_forget_pin(kType, "T1", cached), 0);

    struct Forgery {
        const char *what;
        size_t at;
        std::vector<unsigned char> bytes;
    } forgeries[] = {
        {"event byte 2", 8, {2}},
        {"count above 65,536", 0, {0x00, 0x01, 0x00, 0x01}},
        {"count past the records", 0, {0x00, 0x00, 0x00, 0x02}},
        {"serial length 0", 11, {0}},
    };
    std::vector<unsigned char> good = log_bytes();
    for (const Forgery &f : forgeries) {
        SCOPED_TRACE(f.what);
        std::vector<unsigned char> bad = good;
        std::copy(f.bytes.begin(), f.bytes.end(), bad.begin() + long(f.at));
        {
            std::ofstream out(token_log_path(), std::ios::binary | std::ios::in | std::ios::out);
            out.write(reinterpret_cast<const char *>(bad.data()), std::streamsize(bad.size()));
        }
        EXPECT_EQ(kesta_tokenlog_should_forget_pin(kType, "T1", cached), 1);
    }
    // The writer starts a new log, numbered after what it had seen.
    uint32_t next = append(true, *abc);
    EXPECT_TRUE(kesta_tokenlog_sequence_after(next, seq));
    auto now = records();
    ASSERT_EQ(now.size(), 1u);
    EXPECT_STREQ(now[0].serial, "ABC");
    // The PIN cached before the new log is still not reused: its token's arrival is gone.
    EXPECT_EQ(kesta_tokenlog_should_forget_pin(kType, "T1", cached), 1);
    kesta_time_free(cached);
}

// "KestaUSBKeyMonitor" reaches the other processes of the same user with
// the device type (bit 31 for a removal) and the record's sequence number;
// the writing process itself and other users hear nothing.
TEST_F(EventLog, BroadcastReachesTheSameUserOnly)
{
    KESTA_TEST_NEEDS_ROOT("run a listener as another user");
    // Both listeners live far longer than the test needs, so that a slow
    // machine never ends them early: the one of our user quits when it has
    // replied, the other user's is ended by the test.
    Child same({MSGLAYER_PEER, "echo", TokenEventLog::kMessageName, "KestaTwReply", "120000"});
    Child other({MSGLAYER_PEER, "echo", TokenEventLog::kMessageName, "KestaTwReply", "120000"}, 65534);
    ASSERT_TRUE(same.said("ready"));
    ASSERT_TRUE(other.said("ready")) << "exit " << other.finish();

    QObject owner;
    struct Seen {
        uint32_t message;
        uintptr_t w;
        intptr_t l;
    };
    std::vector<Seen> seen;
    msg::Handle h = msg::create_window(&owner, [&](uint32_t m, uintptr_t w, intptr_t l) -> intptr_t {
        seen.push_back({m, w, l});
        return 0;
    });
    ASSERT_TRUE(h && msg::listen_broadcast(h));
    const uint32_t monitor = msg::register_message(TokenEventLog::kMessageName);
    const uint32_t reply = msg::register_message("KestaTwReply");
    const uint32_t marker = msg::register_message("KestaTwMarker");
    EXPECT_EQ(TokenEventLog::instance().messageNumber(), monitor);
    auto count = [&](uint32_t m) {
        int n = 0;
        for (auto &s : seen) n += s.message == m;
        return n;
    };
    // Datagrams to one socket arrive in order: once a marker sent to this
    // process after an append is in, anything the append sent here is too.
    auto settle = [&] {
        const int before = count(marker);
        ASSERT_EQ(msg::broadcast(marker, 0, 0), 1);
        ASSERT_TRUE(wait_until([&] { return count(marker) == before + 1; }));
    };

    uint32_t arrival = append(true, *t1);
    ASSERT_NE(arrival, 0u);
    ASSERT_TRUE(wait_until([&] { return count(reply) == 1; }, 60000));
    for (auto &s : seen) {
        if (s.message == reply) {
            EXPECT_EQ(s.w, uintptr_t(kType + 1));  // the peer adds one
            EXPECT_EQ(s.l, intptr_t(arrival));
        }
    }
    EXPECT_EQ(same.finish(), 0);
    EXPECT_NE(same.text.find("replied"), std::string::npos);
    settle();
    EXPECT_EQ(count(monitor), 0) << "the writer heard its own broadcast";

    seen.clear();
    Child again({MSGLAYER_PEER, "echo", TokenEventLog::kMessageName, "KestaTwReply", "120000"});
    ASSERT_TRUE(again.said("ready"));
    uint32_t removal = append(false, *t1);
    ASSERT_TRUE(wait_until([&] { return count(reply) == 1; }, 60000));
    for (auto &s : seen)
        if (s.message == reply) {
            EXPECT_EQ(s.w, uintptr_t(0x80000000u | kType) + 1);
            EXPECT_EQ(s.l, intptr_t(removal));
        }
    EXPECT_EQ(again.finish(), 0);
    settle();
    EXPECT_EQ(count(monitor), 0) << "the writer heard its own broadcast";

    // The other user's listener heard nothing: still listening, silent, after
    // our broadcasts had time to reach it had they been sent to it.
    wait_until([] { return false; }, 500);
    EXPECT_TRUE(other.running());
    other.pump();
    EXPECT_EQ(other.text.find("replied"), std::string::npos);
    kill(other.pid, SIGTERM);
    other.finish();
    msg::release_window(h);
}

}  // namespace
