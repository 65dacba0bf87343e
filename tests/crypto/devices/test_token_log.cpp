// The token event log: its byte layout, the reader's PIN decision, the
// second writer, bad logs, and processes that write and read it at once.
#include <kesta/device.h>
#include <kesta/platform.h>

#include <gtest/gtest.h>

#include "support/needs_root.h"
#include "support/processes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr size_t kSize = 0x100000;

std::string shm_path()
{
    char *dir = kesta_folder_get(KESTA_FOLDER_RUNTIME);
    std::string out = std::string(dir) + "/KESTA_SECTION_A78BBF83_CEAA_4D10_A92E_7BFAB703C503.shm";
    kesta_free(dir);
    return out;
}

// The log as the test writes it, straight from the documented layout.
struct Log {
    std::vector<unsigned char> bytes = std::vector<unsigned char>(kSize);
    uint32_t count = 0;
    size_t end = 4;

    static void be32(unsigned char *p, uint32_t v)
    {
        for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
    }
    Log &add(uint32_t seq, int event, int type, const std::string &serial, uint64_t filetime)
    {
        unsigned char *p = bytes.data() + end;
        be32(p, seq);
        p[4] = uint8_t(event);
        p[5] = uint8_t(type >> 8);
        p[6] = uint8_t(type);
        p[7] = uint8_t(serial.size());
        std::memcpy(p + 8, serial.data(), serial.size());
        be32(p + 8 + serial.size(), uint32_t(filetime >> 32));
        be32(p + 12 + serial.size(), uint32_t(filetime));
        end += serial.size() + 16;
        be32(bytes.data(), ++count);
        return *this;
    }
    void store() const
    {
        std::ofstream f(shm_path(), std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
        f.close();
        chmod(shm_path().c_str(), 0600);
    }
};

std::vector<unsigned char> current_log()
{
    std::vector<unsigned char> out;
    int fd = open(shm_path().c_str(), O_RDONLY);
    if (fd < 0) return out;
    unsigned char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.insert(out.end(), buf, buf + n);
    close(fd);
    return out;
}

// FILETIME of a UTC calendar time (100 ns units since 1601-01-01).
uint64_t filetime(int year, int month, int day, int hour, int minute)
{
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    return (uint64_t(timegm(&t)) + 11644473600ull) * 10000000ull;
}

// The records of the log as the library reads them; -1 when it cannot be read.
int read_records(std::vector<kesta_tokenlog_record> &out)
{
    out.clear();
    kesta_tokenlog *log = kesta_tokenlog_open(0);
    if (!log) return -1;
    kesta_tokenlog_record *records = nullptr;
    int32_t count = 0;
    int rc = kesta_tokenlog_lock(log, 3000) == 1 ? kesta_tokenlog_read(log, &records, &count) : -1;
    kesta_tokenlog_unlock(log);
    kesta_tokenlog_close(log);
    if (rc == 1) out.assign(records, records + count);
    kesta_free(records);
    return rc;
}

int forget(int type, const char *serial, int hour, int minute)
{
    kesta_time *t = kesta_time_newutctime(2024, 5, 6, hour, minute, 0, 0);
    int rc = kesta_tokenlog_should_forget_pin(type, serial, t);
    kesta_time_free(t);
    return rc;
}

// The answer for a PIN stored a minute from now (after every record so far).
int forget_pin_stored_in_a_minute(int type, const char *serial)
{
    time_t later = time(nullptr) + 60;
    struct tm t {};
    gmtime_r(&later, &t);
    kesta_time *after = kesta_time_newutctime(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, 0);
    const int rc = kesta_tokenlog_should_forget_pin(type, serial, after);
    kesta_time_free(after);
    return rc;
}

std::string mark_path() { return shm_path().substr(0, shm_path().size() - 4) + ".forget"; }

// The files kept aside as damaged logs.
std::vector<std::string> damaged_logs()
{
    std::vector<std::string> out;
    const std::string prefix = shm_path() + ".damaged-";
    for (const auto &e : std::filesystem::directory_iterator(std::filesystem::path(shm_path()).parent_path()))
        if (e.path().string().rfind(prefix, 0) == 0) out.push_back(e.path().string());
    return out;
}

class TokenLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        unlink(shm_path().c_str());
        unlink(mark_path().c_str());
        for (const std::string &p : damaged_logs()) std::filesystem::remove_all(p);
    }
};

TEST_F(TokenLog, SecondWriterAppendsBigEndianRecords)
{
    uint64_t before = kesta_tokenlog_now();
    ASSERT_EQ(KestaPKICryptoRegisterPullOutInfo(0, 0x1234, "AB"), 1);
    ASSERT_EQ(KestaPKICryptoRegisterPullOutInfo(1, 70000, "XYZ"), 1);  // 70,000 - 65,536 = 4,464
    uint64_t after = kesta_tokenlog_now();
    std::vector<unsigned char> log = current_log();
    ASSERT_EQ(log.size(), kSize);
    const unsigned char head[] = {0, 0, 0, 2,                                // two records
                                  0, 0, 0, 1, 1, 0x12, 0x34, 2, 'A', 'B'};  // seq 1, arrival, type, "AB"
    EXPECT_EQ(std::memcmp(log.data(), head, sizeof head), 0);
    auto be64 = [&](size_t at) {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = v << 8 | log[at + size_t(i)];
        return v;
    };
    EXPECT_GE(be64(14), before);
    EXPECT_LE(be64(14), after);
    const unsigned char second[] = {0, 0, 0, 2, 0, 0x11, 0x70, 3, 'X', 'Y', 'Z'};  // removal, type 4464
    EXPECT_EQ(std::memcmp(log.data() + 22, second, sizeof second), 0);
    EXPECT_LE(be64(22 + 11), after);
    for (size_t i = 22 + 19; i < 64; ++i) EXPECT_EQ(log[i], 0) << i;
    struct stat st;
    ASSERT_EQ(stat(shm_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // the log is the user's alone
}

TEST_F(TokenLog, SerialNumberLimits)
{
    EXPECT_EQ(KestaPKICryptoRegisterPullOutInfo(0, 1, nullptr), -1);
    EXPECT_EQ(KestaPKICryptoRegisterPullOutInfo(0, 1, ""), -1);
    EXPECT_EQ(KestaPKICryptoRegisterPullOutInfo(0, 1, std::string(256, 's').c_str()), -1);
    EXPECT_EQ(KestaPKICryptoRegisterPullOutInfo(0, 1, std::string(255, 's').c_str()), 1);
    std::vector<unsigned char> log = current_log();
    EXPECT_EQ(log[3], 1);
    EXPECT_EQ(log[4 + 7], 255);
}

TEST_F(TokenLog, NextSequenceFollowsTheLargestInTheLog)
{
    Log().add(5, 1, 1, "a", 1).add(9, 0, 1, "a", 2).add(7, 1, 1, "b", 3).store();
    ASSERT_EQ(KestaPKICryptoRegisterPullOutInfo(0, 1, "c"), 1);
    std::vector<kesta_tokenlog_record> records;
    ASSERT_EQ(read_records(records), 1);
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[3].sequence, 10u);
    EXPECT_STREQ(records[3].serial, "c");
    EXPECT_EQ(records[0].filetime, 1u);
}

// Sequence numbers are unsigned and wrap: the largest is found modulo 2^32,
// so numbers past 0x7FFFFFFF and past 0xFFFFFFFF still count as newer.
TEST_F(TokenLog, SequenceNumbersWrapModulo2To32)
{
    struct Case {
        std::vector<uint32_t> in;
        uint32_t next;
    } cases[] = {
        {{0x7FFFFFFEu, 0x7FFFFFFFu}, 0x80000000u},  // a signed number would overflow here
        {{0x80000000u, 0x80000005u, 0x80000001u}, 0x80000006u},
        {{0xFFFFFFFEu, 0xFFFFFFFFu}, 0u},
        {{0xFFFFFFFFu, 0u, 1u}, 2u},
    };
    for (const Case &c : cases) {
        Log log;
        for (uint32_t seq : c.in) log.add(seq, 1, 1, "a", 1);
        log.store();
        ASSERT_EQ(KestaPKICryptoRegisterPullOutInfo(0, 1, "b"), 1);
        std::vector<kesta_tokenlog_record> records;
        ASSERT_EQ(read_records(records), 1);
        ASSERT_EQ(records.size(), c.in.size() + 1);
        EXPECT_EQ(records.back().sequence, c.next) << std::hex << c.in.back();
        EXPECT_EQ(kesta_tokenlog_sequence_after(records.back().sequence, c.in.back()), 1);
        EXPECT_EQ(kesta_tokenlog_sequence_after(c.in.back(), records.back().sequence), 0);
    }
}

// When the records would pass 1 MiB, the oldest go and the count shows the rest.
TEST_F(TokenLog, OldestRecordsAreDroppedToFit)
{
    Log full;
    const std::string serial(255, 'x');
    uint32_t n = 0;
    while (full.end + 271 <= kSize) {
        ++n;
        full.add(n, 1, 1, serial, 1000 + n);
    }
    ASSERT_EQ(n, 3869u);  // 4 + 3869 * 271 = 1,048,503 bytes; 73 left
    full.store();
    ASSERT_EQ(KestaPKICryptoRegisterPullOutInfo(1, 1, serial.c_str()), 1);
    std::vector<unsigned char> log = current_log();
    ASSERT_EQ(log.size(), kSize);
    EXPECT_EQ(log[0] << 24 | log[1] << 16 | log[2] << 8 | log[3], 3869);
    EXPECT_EQ(log[4 + 3], 2);          // the first kept record is the old second one
    size_t last = 4 + 3868 * 271;
    EXPECT_EQ(log[last + 3], 3870 & 0xff);  // the new one, sequence 3870, at the end
    EXPECT_EQ(log[last + 2], 3870 >> 8);
    EXPECT_EQ(log[last + 4], 0);
}

// A PIN stored at 10:00 on 2024-05-06.
TEST_F(TokenLog, PinIsReusedOnlyWhileTheTokenStayedPlugged)
{
    struct Case {
        const char *what;
        Log log;
        int forget;
    } cases[] = {
        {"arrival at 09:59", Log().add(1, 1, 7, "SN1", filetime(2024, 5, 6, 9, 59)), 0},
        {"only an arrival at 10:05", Log().add(1, 1, 7, "SN1", filetime(2024, 5, 6, 10, 5)), 1},
        {"arrival, then removal at 10:01",
         Log().add(1, 1, 7, "SN1", filetime(2024, 5, 6, 9, 0)).add(2, 0, 7, "SN1", filetime(2024, 5, 6, 10, 1)), 1},
        {"removal of another serial number",
         Log().add(1, 1, 7, "SN1", filetime(2024, 5, 6, 9, 0)).add(2, 0, 7, "SN2", filetime(2024, 5, 6, 10, 1)), 0},
        {"removal of the serial number with another type",
         Log().add(1, 1, 7, "SN1", filetime(2024, 5, 6, 9, 0)).add(2, 0, 8, "SN1", filetime(2024, 5, 6, 10, 1)), 0},
        {"serial numbers compare with case", Log().add(1, 1, 7, "sn1", filetime(2024, 5, 6, 9, 0)), 1},
        {"a removal dated in the future is ignored",
         Log().add(1, 1, 7, "SN1", filetime(2024, 5, 6, 9, 0)).add(2, 0, 7, "SN1", filetime(2200, 1, 1, 0, 0)), 0},
        {"no record of the token", Log().add(1, 1, 7, "SN9", filetime(2024, 5, 6, 9, 0)), 1},
        {"empty log", Log(), 1},
    };
    for (const auto &c : cases) {
        c.log.store();
        EXPECT_EQ(forget(7, "SN1", 10, 0), c.forget) << c.what;
    }
}

// A log nobody made, one that does not parse, or one of the wrong size:
// every PIN is forgotten, and the writer refuses and leaves it unchanged.
TEST_F(TokenLog, BadLogsForgetEveryPinAndAreNotOverwritten)
{
    EXPECT_EQ(forget(7, "SN1", 10, 0), 1);  // no log at all

    Log good;
    good.add(1, 1, 7, "SN1", filetime(2024, 5, 6, 9, 0));
    struct Case {
        const char *what;
        size_t offset;
        unsigned char byte;
    } cases[] = {
        {"count 0x00010001", 1, 0x01},  // with byte 3 already 1
        {"serial length 0", 4 + 7, 0},
        {"event byte 2", 4 + 4, 2},
        {"count beyond the records", 3, 0xff},
        // a serial is carried as text: one with a NUL byte could not be written back as read
        {"serial beginning with NUL", 4 + 8, 0},
        {"NUL inside the serial", 4 + 9, 0},
    };
    for (const auto &c : cases) {
        Log bad = good;
        bad.bytes[c.offset] = c.byte;
        bad.store();
        EXPECT_EQ(forget(7, "SN1", 10, 0), 1) << c.what;
        EXPECT_EQ(KestaPKICryptoRegisterPullOutInfo(0, 7, "SN1"), 0) << c.what;
        EXPECT_EQ(current_log(), bad.bytes) << c.what;
    }

    // A record that would run past the end of the mapping: 73 bytes are left
    // after the last whole record, and the count claims one of 271 more.
    Log edge;
    while (edge.end + 271 <= kSize) edge.add(1, 1, 7, std::string(255, 'x'), 1);
    edge.bytes[edge.end + 4] = 1;
    edge.bytes[edge.end + 7] = 255;
    Log::be32(edge.bytes.data(), edge.count + 1);
    edge.store();
    EXPECT_EQ(forget(7, "SN1", 10, 0), 1);
    EXPECT_EQ(KestaPKICryptoRegisterPullOutInfo(0, 7, "SN1"), 0);
    EXPECT_EQ(current_log(), edge.bytes);
}

// Something other than a log file of the right size in the log's place (cut
// short, grown, a FIFO, a link): readers forget every PIN without hanging;
// a writer keeps it aside as "<file>.damaged-<time>", unchanged, and starts
// a new log with its record.
TEST_F(TokenLog, AFileOfTheWrongSizeOrTypeIsKeptAsideAndANewLogStarted)
{
    const std::string other = shm_path() + ".elsewhere";
    struct Case {
        const char *what;
        std::function<void()> plant;
        off_t size;  // of what is kept aside; -1: not a regular file
    } cases[] = {
        {"cut to 100 bytes", [] { ASSERT_EQ(truncate(shm_path().c_str(), 100), 0); }, 100},
        {"cut to 1,000 bytes", [] { ASSERT_EQ(truncate(shm_path().c_str(), 1000), 0); }, 1000},
        {"grown to 1 GiB", [] { ASSERT_EQ(truncate(shm_path().c_str(), off_t(1) << 30), 0); }, off_t(1) << 30},
        {"a FIFO", [] { unlink(shm_path().c_str()); ASSERT_EQ(mkfifo(shm_path().c_str(), 0600), 0); }, -1},
        {"a link to a log",
         [other] {
             Log().add(1, 1, 7, "SN1", filetime(2024, 5, 6, 9, 0)).store();
             ASSERT_EQ(rename(shm_path().c_str(), other.c_str()), 0);
             ASSERT_EQ(symlink(other.c_str(), shm_path().c_str()), 0);
         },
         -1},
    };
    alarm(60);  // a reader that blocks on a FIFO fails the test instead of hanging it
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        Log().add(1, 1, 7, "SN1", filetime(2024, 5, 6, 9, 0)).store();
        ASSERT_NO_FATAL_FAILURE(c.plant());
        EXPECT_EQ(forget(7, "SN1", 10, 0), 1);
        ASSERT_EQ(KestaPKICryptoRegisterPullOutInfo(1, 7, "SN1"), 1);
        std::vector<kesta_tokenlog_record> records;
        ASSERT_EQ(read_records(records), 1);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].event, KESTA_TOKENLOG_REMOVAL);
        struct stat st;
        ASSERT_EQ(lstat(shm_path().c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_size, off_t(kSize));
        std::vector<std::string> kept = damaged_logs();
        ASSERT_EQ(kept.size(), 1u);
        ASSERT_EQ(lstat(kept[0].c_str(), &st), 0);
        if (c.size >= 0) {
            EXPECT_EQ(st.st_size, c.size);
        } else {
            EXPECT_FALSE(S_ISREG(st.st_mode));
        }
    }
    alarm(0);
    EXPECT_EQ(std::filesystem::file_size(other), kSize);  // the link's target was left alone
}

// Logs of random bytes, or valid logs with random damage: the reader answers
// without fault, and a log it cannot parse always means "forget".
TEST_F(TokenLog, RandomLogsAreReadSafely)
{
    std::srand(99);
    for (int round = 0; round < 50; ++round) {
        Log log;
        for (int i = 0; i < 20; ++i) log.add(uint32_t(i + 1), i % 2, 7, "SN" + std::to_string(i % 3), filetime(2024, 5, 6, 9, i));
        size_t span = round % 2 ? log.end + 8 : 64;
        for (int k = 0; k < 1 + round % 8; ++k) log.bytes[size_t(std::rand()) % span] = uint8_t(std::rand());
        log.store();
        std::vector<kesta_tokenlog_record> records;
        int parsed = read_records(records);
        int answer = forget(7, "SN1", 10, 0);
        if (parsed != 1) {
            EXPECT_EQ(answer, 1) << round;
        }
        EXPECT_TRUE(answer == 0 || answer == 1);
        EXPECT_EQ(current_log(), log.bytes) << round;  // reading changes nothing
    }
}

// A process that holds the log's mutex and never lets go: the reader gives up
// and forgets the PIN; the writer gives up, and since its record (here a
// removal) is lost, a PIN stored before it is never reused afterwards,
// while one stored later still is.
TEST_F(TokenLog, AHeldMutexTimesOutAndALostRecordForgetsEarlierPins)
{
    Log().add(1, 1, 7, "SN1", filetime(2024, 5, 6, 9, 0)).store();
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t pid = fork();
    if (pid == 0) {
        kesta_named_mutex *m = kesta_named_mutex_open("KESTA_MUTEX_A78BBF83_CEAA_4D10_A92E_7BFAB703C503");
        if (!m || kesta_named_mutex_lock(m, 1000) != 1) _exit(1);
        if (write(ready[1], "x", 1) != 1) _exit(1);
        char c;
        if (read(done[0], &c, 1) != 1) _exit(1);
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(forget(7, "SN1", 10, 0), 1);
    EXPECT_EQ(KestaPKICryptoRegisterPullOutInfo(1, 7, "SN1"), 0);
    ASSERT_EQ(write(done[1], "x", 1), 1);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::vector<kesta_tokenlog_record> records;
    EXPECT_EQ(read_records(records), 1);  // the holder is gone
    EXPECT_EQ(records.size(), 1u);        // without the removal
    EXPECT_EQ(forget(7, "SN1", 10, 0), 1);
    EXPECT_EQ(forget_pin_stored_in_a_minute(7, "SN1"), 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

// The runtime folder's file system is full (a small tmpfs here), so a
// removal cannot be written: an append writes a new copy of the log beside
// it before renaming it over the log. The lost record may be that token's removal, so a PIN stored
// while it was plugged in is no longer reused, and the log stays as it was.
TEST_F(TokenLog, ARemovalLostToAFullFileSystemForgetsEarlierPins)
{
    KESTA_TEST_NEEDS_ROOT("mount a small file system as the runtime folder");
    char *dir = kesta_folder_get(KESTA_FOLDER_RUNTIME);
    ASSERT_TRUE(dir);
    const std::string run = dir;
    kesta_free(dir);
    ASSERT_EQ(mount("tmpfs", run.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=2m,mode=0700"), 0) << strerror(errno);
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }  // the writer may still hold the log open
    } unmount{run};
    Log plugged;
    plugged.add(1, KESTA_TOKENLOG_ARRIVAL, 7, "SN1", filetime(2024, 5, 6, 9, 0)).store();
    ASSERT_EQ(forget(7, "SN1", 10, 0), 0);
    {
        const int fd = open((run + "/filler").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        std::vector<char> block(4096, 'f');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        const int error = errno;
        close(fd);
        ASSERT_EQ(error, ENOSPC);
    }

    EXPECT_EQ(KestaPKICryptoRegisterPullOutInfo(1, 7, "SN1"), 0);
    EXPECT_EQ(forget(7, "SN1", 10, 0), 1);
    EXPECT_EQ(current_log(), plugged.bytes);
    // A PIN stored after the loss is reused again.
    EXPECT_EQ(forget_pin_stored_in_a_minute(7, "SN1"), 0);
}

// A session folder that is not the user's ("su" without "-" keeps another
// user's XDG_RUNTIME_DIR, whose "kesta" is root's): the user's processes
// still share a log, in the runtime folder they would have without the
// variable, and standard error names the folder refused.
TEST_F(TokenLog, ASessionFolderOfAnotherUserLeavesTheUserALog)
{
    KESTA_TEST_NEEDS_ROOT("act as a user who has root's session folder");
    const uid_t user = uid_t(50000 + getpid() % 10000);
    const std::string fallback = "/tmp/kesta-" + std::to_string(user);
    auto clean = [&] {
        for (const auto &e : std::filesystem::directory_iterator("/tmp")) {
            const std::string name = e.path().string();
            if (name == fallback || name.rfind(fallback + "-", 0) == 0) std::filesystem::remove_all(e.path());
        }
    };
    clean();
    std::string session = "/tmp/kesta-test-session-XXXXXX", home = "/tmp/kesta-test-home-XXXXXX";
    ASSERT_NE(mkdtemp(session.data()), nullptr);
    ASSERT_NE(mkdtemp(home.data()), nullptr);
    ASSERT_EQ(mkdir((session + "/kesta").c_str(), 0700), 0);
    ASSERT_EQ(chown(home.c_str(), user, user), 0);
    const std::string report = home + "/runtime", errors = home + "/stderr";

    const int status = kesta_test::in_child([&] {
        unsetenv("KESTA_ROOT");
        unsetenv("XDG_DATA_HOME");
        setenv("XDG_RUNTIME_DIR", session.c_str(), 1);
        setenv("HOME", home.c_str(), 1);
        const int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (err < 0 || dup2(err, 2) != 2 || !kesta_test::become_user(user)) return 100;
        kesta_tokenlog *writer = kesta_tokenlog_open(1);
        if (!writer) return 1;
        uint32_t sequence = 0;
        const int appended = kesta_tokenlog_lock(writer, 3000) == 1
                                 ? kesta_tokenlog_append(writer, KESTA_TOKENLOG_ARRIVAL, 7, "SN1", 1, &sequence)
                                 : -100;
        kesta_tokenlog_unlock(writer);
        kesta_tokenlog_close(writer);
        if (appended != 1) return 2;
        std::vector<kesta_tokenlog_record> records;  // through a handle of its own, as another process reads
        if (read_records(records) != 1 || records.size() != 1 || std::strcmp(records[0].serial, "SN1") != 0 ||
            records[0].event != KESTA_TOKENLOG_ARRIVAL)
            return 3;
        char *run = kesta_folder_get(KESTA_FOLDER_RUNTIME);
        std::ofstream(report) << (run ? run : "");
        kesta_free(run);
        return 0;
    });
    EXPECT_EQ(status, 0) << "1: no log, 2: no append, 3: not read back";
    std::string runtime;
    std::getline(std::ifstream(report), runtime);
    std::stringstream said;
    said << std::ifstream(errors).rdbuf();
    EXPECT_TRUE(runtime == fallback || runtime.rfind(fallback + "-", 0) == 0) << runtime;
    EXPECT_NE(said.str().find(session + "/kesta"), std::string::npos) << said.str();
    struct stat st {};
    EXPECT_EQ(lstat((session + "/kesta").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);  // the refused folder is left alone
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    clean();
    std::filesystem::remove_all(session);
    std::filesystem::remove_all(home);
}

// Readers and writers in several processes while another process keeps
// cutting the log's file and giving it its size back: nobody dies of the
// cut (a mapping of the file would raise SIGBUS), and afterwards the log is
// sound again.
TEST_F(TokenLog, ProcessesSurviveTheLogBeingCutUnderThem)
{
    // Records over most of the 1 MiB, so that readers reach far past the cut.
    Log full;
    while (full.end + 271 <= kSize) full.add(full.count + 1, 1, 3, std::string(255, 'x'), 1);
    full.store();
    constexpr int kEach = 6;
    std::vector<pid_t> children;
    for (int i = 0; i < 2 * kEach; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            const bool writer = i % 2 == 0;
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
            std::vector<kesta_tokenlog_record> seen;
            while (std::chrono::steady_clock::now() < until) {
                if (writer) {
                    KestaPKICryptoRegisterPullOutInfo(i % 4 == 0, 3, "cut");
                } else {
                    read_records(seen);
                    forget(3, "cut", 10, 0);
                }
            }
            _exit(0);
        }
        children.push_back(pid);
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < until) {
        truncate(shm_path().c_str(), 100);
        usleep(2000);
        truncate(shm_path().c_str(), off_t(kSize));
        usleep(2000);
    }
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        // (under AddressSanitizer a fault ends the process with status 1)
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1) << ", signal "
            << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    }
    unlink(shm_path().c_str());
    ASSERT_EQ(KestaPKICryptoRegisterPullOutInfo(0, 3, "after"), 1);
    std::vector<kesta_tokenlog_record> records;
    EXPECT_EQ(read_records(records), 1);
}

// Two processes append while a third keeps reading: every read parses, and
// in the end every record is there with its own sequence number.
TEST_F(TokenLog, ProcessesAppendAndReadAtOnce)
{
    constexpr int kWriters = 2, kRecords = 150;
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        pid_t pid = fork();
        if (pid == 0) {
            std::string serial = "W" + std::to_string(w);
            for (int i = 0; i < kRecords; ++i)
                if (KestaPKICryptoRegisterPullOutInfo(i % 2, 3, serial.c_str()) != 1) _exit(1);
            _exit(0);
        }
        children.push_back(pid);
    }
    pid_t reader = fork();
    if (reader == 0) {
        std::vector<kesta_tokenlog_record> seen;
        for (int i = 0; i < 200; ++i) {
            int rc = read_records(seen);
            if (rc != 1 && rc != -1) _exit(3);  // -1: not made yet
        }
        _exit(0);
    }
    children.push_back(reader);
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
    }
    std::vector<kesta_tokenlog_record> records;
    ASSERT_EQ(read_records(records), 1);
    ASSERT_EQ(records.size(), size_t(kWriters * kRecords));
    int per_writer[kWriters] = {};
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].sequence, uint32_t(i + 1));
        per_writer[records[i].serial[1] - '0']++;
    }
    for (int w = 0; w < kWriters; ++w) EXPECT_EQ(per_writer[w], kRecords);
}

// Writers killed while they append to a full log (every append then moves
// every record): first at set points of their write (a file-size limit ends
// the writer with SIGXFSZ once it has written that much), then by SIGKILL at
// random moments, KESTA_KILL_ROUNDS times (a few in the suite; scripts/kill-loops
// runs many). The log always reads, its sequence numbers rise by one without
// a duplicate, only the killed append is missing, and a fresh append works,
// lets a PIN be reused again and leaves no temporary file behind.
TEST_F(TokenLog, KilledWritersLeaveAWholeLog)
{
    Log full;
    const std::string serial(255, 'k');  // 3,869 records of 271 bytes
    while (full.end + serial.size() + 16 <= kSize) full.add(full.count + 1, 1, 3, serial, 1);
    full.store();
    std::vector<kesta_tokenlog_record> records;
    uint32_t last = full.count;
    auto expect_whole = [&](bool lost) {
        ASSERT_EQ(read_records(records), 1);
        ASSERT_EQ(records.size(), full.count);
        for (size_t i = 1; i < records.size(); ++i) ASSERT_EQ(records[i].sequence, records[i - 1].sequence + 1u) << i;
        if (lost) ASSERT_EQ(records.back().sequence, last);  // the killed append is all that is missing
        ASSERT_FALSE(kesta_tokenlog_sequence_after(last, records.back().sequence));
        last = records.back().sequence;
    };

    for (rlim_t cut : {rlim_t(4096), rlim_t(kSize / 2), rlim_t(kSize - 100)}) {
        SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
        EXPECT_EQ(kesta_test::in_child([&] {
                      signal(SIGXFSZ, SIG_DFL);
                      const struct rlimit limit = {cut, cut};
                      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
                      KestaPKICryptoRegisterPullOutInfo(1, 3, serial.c_str());
                      return 0;
                  }),
                  -1);
        ASSERT_NO_FATAL_FAILURE(expect_whole(true));
    }

    std::mt19937 random(std::random_device{}());
    const int rounds = kesta_test::setting("KESTA_KILL_ROUNDS", 10);
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(kesta_test::kill_during(random, 150000, [&] {
            for (int i = 0;; ++i) KestaPKICryptoRegisterPullOutInfo(i % 2, 3, serial.c_str());
        }));
        ASSERT_NO_FATAL_FAILURE(expect_whole(false));
    }

    ASSERT_EQ(KestaPKICryptoRegisterPullOutInfo(0, 3, "AFTER"), 1);
    ASSERT_EQ(read_records(records), 1);
    EXPECT_EQ(records.back().sequence, last + 1);
    EXPECT_STREQ(records.back().serial, "AFTER");
    EXPECT_EQ(forget_pin_stored_in_a_minute(3, "AFTER"), 0);  // the PIN cache works again
    for (const auto &e : std::filesystem::directory_iterator(std::filesystem::path(shm_path()).parent_path()))
        EXPECT_EQ(e.path().filename().string().find("~tmp."), std::string::npos) << e.path();
}

TEST_F(TokenLog, WriteRefusesRecordsOutsideTheFormatAndReadOnlyOrCutLogs)
{
    kesta_tokenlog *log = kesta_tokenlog_open(1);
    ASSERT_NE(log, nullptr);
    kesta_tokenlog_record r{};
    r.sequence = 1;
    r.event = 1;
    r.device_type = 1;
    std::strcpy(r.serial, "ok");
    ASSERT_EQ(kesta_tokenlog_lock(log, 1000), 1);
    EXPECT_EQ(kesta_tokenlog_write(log, &r, 1), 1);
    kesta_tokenlog_record bad[] = {r, r, r};
    bad[0].event = 2;
    bad[1].device_type = 0x10000;
    bad[2].serial[0] = '\0';
    for (const auto &b : bad) EXPECT_EQ(kesta_tokenlog_write(log, &b, 1), -1);
    kesta_tokenlog_unlock(log);
    kesta_tokenlog_close(log);
    EXPECT_EQ(current_log()[3], 1);

    kesta_tokenlog *reader = kesta_tokenlog_open(0);  // opened for reading: never written
    ASSERT_NE(reader, nullptr);
    ASSERT_EQ(kesta_tokenlog_lock(reader, 1000), 1);
    EXPECT_EQ(kesta_tokenlog_write(reader, &r, 1), 0);
    // A log cut short after it was opened is neither read nor written.
    ASSERT_EQ(truncate(shm_path().c_str(), 100), 0);
    kesta_tokenlog_record *records = nullptr;
    int32_t count = 0;
    EXPECT_EQ(kesta_tokenlog_read(reader, &records, &count), 0);
    EXPECT_EQ(kesta_tokenlog_write(reader, &r, 1), 0);
    kesta_tokenlog_unlock(reader);
    kesta_tokenlog_close(reader);
}

}  // namespace
