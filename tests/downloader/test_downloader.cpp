// Downloader against real local servers: files, pyftpdlib over FTP, Python's
// http.server with Range (tests/platform/http_peer.py) over HTTP and HTTPS.
// The downloaded files are compared with sha256sum of the sources; the
// progress messages are received through the message layer as a window of
// the caller would receive them.
#include <kesta/downloader.h>
#include <kesta/msglayer.h>
#include <kesta/platform.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QObject>

#include <gtest/gtest.h>

#include "platform/url_test.h"
#include "support/local_server.h"
#include "support/peer.h"
#include "support/processes.h"
#include "support/tls_ca.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <functional>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <csignal>
#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

constexpr uint32_t kMessage = 1125;

// One call of the stand-ins below that a test holds: armed with a path, the
// next call for that path waits (at most 30 s) until the test releases it,
// so that another task can be started, or a task stopped, in the moment the
// call would end.
class HeldCall {
public:
    void arm(const std::string &path)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        path_ = path;
        reached_ = released_ = false;
        armed_ = true;
    }
    // Cheap enough for a stand-in of a call that everything makes.
    bool armed() const { return armed_.load(); }
    // Called by the stand-in; true when this call is the armed one.
    bool hold(const std::string &path)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (path_.empty() || path != path_) return false;
        path_.clear();
        armed_ = false;
        reached_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; });
        return true;
    }
    bool wait_reached()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [this] { return reached_; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        path_.clear();
        armed_ = false;
        changed_.notify_all();
    }
    // Releases the held call when the calling thread next waits on a
    // condition variable. StopDownload asks for the stop and then waits for
    // the worker: a worker held here goes on only once the stop request is
    // there for it to see.
    void release_at_next_wait()
    {
        waiter_.store(pthread_self());
        release_at_wait_.store(true);
    }
    // Called by the condition-variable stand-ins, on every thread.
    void on_wait()
    {
        if (release_at_wait_.load() && pthread_equal(waiter_.load(), pthread_self()) && release_at_wait_.exchange(false))
            release();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string path_;
    bool reached_ = false, released_ = false;
    std::atomic<bool> armed_{false};
    std::atomic<bool> release_at_wait_{false};
    std::atomic<pthread_t> waiter_{};
};

HeldCall held_rename, held_lock, held_write;

// The path of an open file descriptor, empty when it has none.
std::string path_of(int fd)
{
    char path[4096];
    ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
    return n > 0 ? std::string(path, size_t(n)) : std::string();
}

}  // namespace

// Stand-ins for the C library's rename, flock and write, which the download
// library calls through this program: each passes the call on, unless a test
// holds it for a moment (HeldCall). Visible to the libraries, which bind to
// them before the C library.
extern "C" __attribute__((visibility("default"))) int rename(const char *from, const char *to) noexcept
{
    using Rename = int (*)(const char *, const char *);
    static const Rename real = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
    if (from) held_rename.hold(from);
    return real(from, to);
}

extern "C" __attribute__((visibility("default"))) int flock(int fd, int operation) noexcept
{
    using Flock = int (*)(int, int);
    static const Flock real = reinterpret_cast<Flock>(dlsym(RTLD_NEXT, "flock"));
    if (operation & LOCK_EX) {
        std::string path = path_of(fd);
        if (!path.empty()) held_lock.hold(path);
    }
    return real(fd, operation);
}

extern "C" __attribute__((visibility("default"))) ssize_t write(int fd, const void *data, size_t size)
{
    using Write = ssize_t (*)(int, const void *, size_t);
    static const Write real = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
    if (held_write.armed()) {
        std::string path = path_of(fd);
        if (!path.empty()) held_write.hold(path);
    }
    return real(fd, data, size);
}

// The waits of std::condition_variable, for HeldCall::release_at_next_wait.
extern "C" __attribute__((visibility("default"))) int pthread_cond_clockwait(pthread_cond_t *cond,
                                                                             pthread_mutex_t *mutex, clockid_t clock,
                                                                             const struct timespec *until)
{
    using Wait = int (*)(pthread_cond_t *, pthread_mutex_t *, clockid_t, const struct timespec *);
    static const Wait real = reinterpret_cast<Wait>(dlsym(RTLD_NEXT, "pthread_cond_clockwait"));
    held_write.on_wait();
    return real(cond, mutex, clock, until);
}

extern "C" __attribute__((visibility("default"))) int pthread_cond_timedwait(pthread_cond_t *cond,
                                                                             pthread_mutex_t *mutex,
                                                                             const struct timespec *until)
{
    using Wait = int (*)(pthread_cond_t *, pthread_mutex_t *, const struct timespec *);
    static const Wait real = reinterpret_cast<Wait>(dlsym(RTLD_NEXT, "pthread_cond_timedwait"));
    held_write.on_wait();
    return real(cond, mutex, until);
}

namespace {

struct Msg {
    uint16_t id;
    uint16_t code;
    uint32_t value;
};

bool is_final(uint16_t code)
{
    return code == DOWNLOAD_MSG_FINISHED || code == DOWNLOAD_MSG_FAILED || code == DOWNLOAD_MSG_STOPPED;
}

// A window of the message layer that records the download messages.
class Window {
public:
    Window()
    {
        handle = kesta::msg::create_window(&owner_, [this](uint32_t message, uintptr_t w, intptr_t l) -> intptr_t {
            if (message != kMessage) return 0;
            msgs.push_back({uint16_t(w >> 16), uint16_t(w & 0xffff), uint32_t(l)});
            if (on_message) on_message(msgs.back());
            return 0;
        });
    }
    ~Window() { kesta::msg::release_window(handle); }

    // Handles messages until the final one (its code) or the time limit (0).
    uint16_t wait_end(int ms = 30000)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            for (const Msg &m : msgs)
                if (is_final(m.code)) return m.code;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return 0;
    }
    // Handles every message posted so far. Once the task's worker has ended
    // (StopDownload returned) that is every message of the task: counts
    // taken after it are final.
    void drain() { QCoreApplication::sendPostedEvents(); }
    std::vector<uint16_t> codes() const
    {
        std::vector<uint16_t> out;
        for (const Msg &m : msgs) out.push_back(m.code);
        return out;
    }
    // The value of the only message with this code (fails the test otherwise).
    uint32_t value(uint16_t code) const
    {
        int n = 0;
        uint32_t v = 0;
        for (const Msg &m : msgs)
            if (m.code == code) ++n, v = m.value;
        EXPECT_EQ(n, 1) << "messages of code " << code;
        return v;
    }
    int count(uint16_t code) const
    {
        int n = 0;
        for (const Msg &m : msgs) n += m.code == code;
        return n;
    }

    kesta::msg::Handle handle = nullptr;
    std::vector<Msg> msgs;
    std::function<void(const Msg &)> on_message;

private:
    QObject owner_;
};

std::u16string u16(const std::string &ascii) { return std::u16string(ascii.begin(), ascii.end()); }

void *start(const std::string &url, const std::string &target, Window *window, uint16_t id = 0)
{
    return StartDownloadFileEx(u16(url).c_str(), u16(target).c_str(), window ? window->handle : nullptr,
                               kMessage, id);
}

std::string sha256(const std::string &path) { return kesta_test::run_ok({"sha256sum", path}).substr(0, 64); }

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

off_t size_of(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

void random_file(const std::string &path, size_t size)
{
    kesta_test::run_ok({"openssl", "rand", "-out", path, std::to_string(size)});
}

std::vector<std::string> lines_of(const std::string &path)
{
    std::vector<std::string> out;
    std::string text = exists(path) ? kesta_test::read_text(path) : std::string();
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// Servers shared by the tests: one HTTP peer and one FTP peer over one folder.
class Download : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        root_ = new std::string(kesta_test::temp_dir() + "/served");
        kesta_test::run_ok({"mkdir", "-p", *root_});
        http_ = new kesta_test::LocalServer(
            {kesta_test::python(), KESTA_SOURCE_DIR "/tests/platform/http_peer.py", *root_}, "PORT ", "PORT ");
        ftp_ = new kesta_test::LocalServer(
            {kesta_test::python(), KESTA_SOURCE_DIR "/tests/downloader/ftp_peer.py", *root_}, "PORT ", "PORT ");
    }
    static void TearDownTestSuite()
    {
        delete http_;
        delete ftp_;
        delete root_;
    }
    void SetUp() override
    {
        ASSERT_TRUE(http_->started()) << http_->log();
        ASSERT_TRUE(ftp_->started()) << ftp_->log();
        out_ = kesta_test::temp_dir() + "/out-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        kesta_test::run_ok({"mkdir", "-p", out_});
    }
    static std::string served(const std::string &name) { return *root_ + "/" + name; }
    static std::string http(const std::string &path)
    {
        return "http://127.0.0.1:" + std::to_string(http_->port()) + path;
    }
    static std::string ftp(const std::string &path, const std::string &login = "")
    {
        return "ftp://" + login + "127.0.0.1:" + std::to_string(ftp_->port()) + path;
    }
    static std::vector<std::string> http_log() { return lines_of(*root_ + "/downloads.log"); }
    static std::vector<std::string> ftp_log() { return lines_of(*root_ + "/commands.log"); }
    static void clear_logs()
    {
        unlink((*root_ + "/downloads.log").c_str());
        unlink((*root_ + "/commands.log").c_str());
    }

    std::string out_;
    static std::string *root_;
    static kesta_test::LocalServer *http_;
    static kesta_test::LocalServer *ftp_;
};
std::string *Download::root_;
kesta_test::LocalServer *Download::http_;
kesta_test::LocalServer *Download::ftp_;

// The per-block messages of the file and FTP transfers of a 10,000-byte file:
// blocks of 4,095, 4,095 and 1,810 bytes.
const std::vector<uint16_t> kTenThousandCodes = {
    DOWNLOAD_MSG_START,    DOWNLOAD_MSG_TOTAL_SIZE, DOWNLOAD_MSG_RECEIVED, DOWNLOAD_MSG_PERCENT,
    DOWNLOAD_MSG_SPEED,    DOWNLOAD_MSG_RECEIVED,   DOWNLOAD_MSG_PERCENT,  DOWNLOAD_MSG_SPEED,
    DOWNLOAD_MSG_RECEIVED, DOWNLOAD_MSG_PERCENT,    DOWNLOAD_MSG_SPEED,    DOWNLOAD_MSG_FINISHED};

void expect_ten_thousand_blocks(const Window &w)
{
    ASSERT_EQ(w.codes(), kTenThousandCodes);
    EXPECT_EQ(w.msgs[1].value, 10000u);
    // received, percent and speed (KB/s within the first second: received / 1024)
    const uint32_t expected[3][3] = {{4095, 40, 3}, {8190, 81, 7}, {10000, 100, 9}};
    for (int b = 0; b < 3; ++b)
        for (int k = 0; k < 3; ++k) EXPECT_EQ(w.msgs[2 + 3 * b + k].value, expected[b][k]) << "block " << b;
    EXPECT_EQ(w.msgs.back().value, 0u);
}

TEST_F(Download, FileAddressCopiesInBlocksAndReplacesTheTarget)
{
    std::string source = out_ + "/source.bin", target = out_ + "/target.bin";
    random_file(source, 10000);
    kesta_test::write_file(target, std::string("an older file"));
    Window w;
    void *task = start("file://" + source, target, &w, 7);
    ASSERT_NE(task, nullptr);
    ASSERT_EQ(w.wait_end(), DOWNLOAD_MSG_FINISHED);
    expect_ten_thousand_blocks(w);
    for (const Msg &m : w.msgs) EXPECT_EQ(m.id, 7);
    EXPECT_EQ(w.msgs[0].value, 7u);
    EXPECT_EQ(sha256(target), sha256(source));
    EXPECT_FALSE(exists(target + ".df!"));
    EXPECT_FALSE(exists(target + ".df!.id"));
}

TEST_F(Download, DrawnTaskIdIsInTheStartMessageAndEveryWord)
{
    std::string source = out_ + "/source.bin";
    random_file(source, 100);
    for (int round = 0; round < 3; ++round) {
        Window w;
        std::string target = out_ + "/t" + std::to_string(round);
        void *task = StartDownloadFile(u16("FILE://" + source).c_str(), u16(target).c_str(), w.handle, kMessage);
        ASSERT_NE(task, nullptr);
        ASSERT_EQ(w.wait_end(), DOWNLOAD_MSG_FINISHED);
        ASSERT_EQ(w.msgs[0].code, DOWNLOAD_MSG_START);
        EXPECT_LE(w.msgs[0].value, 32767u);
        for (const Msg &m : w.msgs) EXPECT_EQ(m.id, w.msgs[0].value);
        EXPECT_EQ(sha256(target), sha256(source));
    }
}

TEST_F(Download, NoWindowStillDownloads)
{
    std::string source = out_ + "/source.bin", target = out_ + "/target.bin";
    random_file(source, 50000);
    ASSERT_NE(start("file://" + source, target, nullptr), nullptr);
    for (int i = 0; i < 1000 && !exists(target); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(exists(target));
    EXPECT_EQ(sha256(target), sha256(source));
}

TEST_F(Download, AddressesThatAreNotDownloads)
{
    std::string source = out_ + "/source.bin";
    random_file(source, 100);
    struct Case {
        std::string url;
        std::vector<uint16_t> codes;
    } cases[] = {
        {source, {}},                                  // a plain path is not an address
        {"  " + source + "  ", {}},
        {"C:\\pkg\\a.exe", {}},
        {"gopher://127.0.0.1/x", {DOWNLOAD_MSG_START}},  // a service we do not speak
        {"mailto:someone@example.test", {DOWNLOAD_MSG_START}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        Window w;
        std::string target = out_ + "/target.bin";
        void *task = start(c.url, target, &w, 3);
        ASSERT_NE(task, nullptr);
        // StopDownload waits for the worker, which ends by itself here.
        EXPECT_EQ(StopDownload(task), 1);
        w.drain();
        EXPECT_EQ(w.codes(), c.codes);
        EXPECT_FALSE(exists(target + ".df!"));
        EXPECT_FALSE(exists(target));
    }
    EXPECT_EQ(StopDownload(nullptr), -1);
    EXPECT_EQ(StartDownloadFile(nullptr, u"/tmp/x", nullptr, kMessage), nullptr);
}

TEST_F(Download, MissingLocalFileFails)
{
    Window w;
    std::string target = out_ + "/target.bin";
    ASSERT_NE(start("file://" + out_ + "/absent.bin", target, &w), nullptr);
    ASSERT_EQ(w.wait_end(), DOWNLOAD_MSG_FAILED);
    EXPECT_EQ(w.codes(), (std::vector<uint16_t>{DOWNLOAD_MSG_START, DOWNLOAD_MSG_FAILED}));
    EXPECT_FALSE(exists(target));
}

// A partial file whose origin nothing records is not trusted to be a prefix
// of the source: the copy starts over.
TEST_F(Download, PartialFileOfUnknownOriginStartsOver)
{
    std::string source = out_ + "/source.bin", target = out_ + "/target.bin";
    random_file(source, 10000);
    random_file(target + ".df!", 4000);
    Window w;
    ASSERT_NE(start("file://" + source, target, &w), nullptr);
    ASSERT_EQ(w.wait_end(), DOWNLOAD_MSG_FINISHED);
    expect_ten_thousand_blocks(w);
    EXPECT_EQ(sha256(target), sha256(source));
}

// A stopped copy keeps its bytes; the next task for the target continues
// after them (resume before total, received counts only the new bytes).
// The copy is held in its first write to the partial file until the stop
// has been asked for, so the stop lands part-way whatever the machine's speed.
TEST_F(Download, StoppedLocalCopyIsResumed)
{
    std::string source = out_ + "/source.bin", target = out_ + "/target.bin";
    random_file(source, 24 << 20);
    held_write.arm(target + ".df!");
    Window w;
    void *task = start("file://" + source, target, &w);
    ASSERT_NE(task, nullptr);
    bool reached = held_write.wait_reached();
    if (!reached) held_write.release();
    ASSERT_TRUE(reached);
    held_write.release_at_next_wait();
    EXPECT_EQ(StopDownload(task), 1);
    ASSERT_EQ(w.wait_end(), DOWNLOAD_MSG_STOPPED);
    w.drain();
    EXPECT_EQ(w.count(DOWNLOAD_MSG_STOPPED), 1);
    EXPECT_EQ(w.count(DOWNLOAD_MSG_FINISHED), 0);
    off_t kept = size_of(target + ".df!");
    ASSERT_GT(kept, 0);
    ASSERT_LT(kept, 24 << 20);

    Window again;
    ASSERT_NE(start("file://" + source, target, &again), nullptr);
    ASSERT_EQ(again.wait_end(), DOWNLOAD_MSG_FINISHED);
    ASSERT_GE(again.msgs.size(), 5u);
    EXPECT_EQ(again.msgs[1].code, DOWNLOAD_MSG_RESUME_POS);
    EXPECT_EQ(again.msgs[1].value, uint32_t(kept));
    EXPECT_EQ(again.msgs[2].code, DOWNLOAD_MSG_TOTAL_SIZE);
    EXPECT_EQ(again.msgs[2].value, uint32_t(24 << 20));
    EXPECT_EQ(again.msgs[3].code, DOWNLOAD_MSG_RECEIVED);
    EXPECT_EQ(again.msgs[3].value, 4095u);
    // The last block: all the rest received, 100 percent.
    const Msg *last = &again.msgs[again.msgs.size() - 4];
    EXPECT_EQ(last[0].code, DOWNLOAD_MSG_RECEIVED);
    EXPECT_EQ(last[0].value, uint32_t((24 << 20) - kept));
    EXPECT_EQ(last[1].code, DOWNLOAD_MSG_PERCENT);
    EXPECT_EQ(last[1].value, 100u);
    EXPECT_EQ(sha256(target), sha256(source));
}

TEST_F(Download, FtpAnonymousAndWithLogin)
{
    random_file(served("ten.bin"), 10000);
    for (std::string login : {"", "test:secret@"}) {
        SCOPED_TRACE(login);
        clear_logs();
        Window w;
        std::string target = out_ + "/ten" + std::to_string(login.size());
        ASSERT_NE(start(ftp("/ten.bin", login), target, &w), nullptr);
        ASSERT_EQ(w.wait_end(), DOWNLOAD_MSG_FINISHED);
        expect_ten_thousand_blocks(w);
        EXPECT_EQ(sha256(target), sha256(served("ten.bin")));
        std::vector<std::string> log = ftp_log();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log[0], login.empty() ? "USER anonymous" : "USER test");
    }
    Window w;
    ASSERT_NE(start(ftp("/absent.bin"), out_ + "/absent", &w), nullptr);
    ASSERT_EQ(w.wait_end(), DOWNLOAD_MSG_FAILED);
    EXPECT_EQ(w.codes(), (std::vector<uint16_t>{DOWNLOAD_MSG_START, DOWNLOAD_MSG_FAILED}));
    Window refused;
    ASSERT_NE(start(ftp("/ten.bin", "test:wrong@"), out_ + "/refused", &refused), nullptr);
    ASSERT_EQ(refused.wait_end(), DOWNLOAD_MSG_FAILED);
}

// The peer sends the first whole blocks of the file and then nothing until
// the client goes, so the stop lands part-way whatever the machine's speed;
// the next task asks for the rest with REST, and the peer sends only that.
TEST_F(Download, StoppedFtpTransferIsResumedWithRest)
{
    std::string dir = out_ + "/held";
    kesta_test::run_ok({"mkdir", "-p", dir});
    constexpr int kSize = 1200000, kFirst = 100 * 4095;
    random_file(dir + "/big.bin", kSize);
    kesta_test::LocalServer held({kesta_test::python(), KESTA_SOURCE_DIR "/tests/downloader/ftp_peer.py", dir,
                                  std::to_string(kFirst)},
                                 "PORT ", "PORT ");
    ASSERT_TRUE(held.started()) << held.log();
    std::string url = "ftp://127.0.0.1:" + std::to_string(held.port()) + "/big.bin";
    std::string target = out_ + "/big.bin";
    Window w;
    void *task = start(url, target, &w);
    ASSERT_NE(task, nullptr);
    int32_t stopped = 0;
    w.on_message = [&](const Msg &m) {
        if (m.code == DOWNLOAD_MSG_RECEIVED && m.value == uint32_t(kFirst) && !stopped) stopped = StopDownload(task);
    };
    ASSERT_EQ(w.wait_end(), DOWNLOAD_MSG_STOPPED);
    EXPECT_EQ(stopped, 1);
    w.drain();
    EXPECT_EQ(w.count(DOWNLOAD_MSG_STOPPED), 1);
    EXPECT_EQ(w.count(DOWNLOAD_MSG_FINISHED), 0);
    ASSERT_EQ(size_of(target + ".df!"), kFirst);

    Window again;
    ASSERT_NE(start(url, target, &again), nullptr);
    ASSERT_EQ(again.wait_end(), DOWNLOAD_MSG_FINISHED);
    EXPECT_EQ(again.msgs[1].code, DOWNLOAD_MSG_RESUME_POS);
    EXPECT_EQ(again.msgs[1].value, uint32_t(kFirst));
    EXPECT_EQ(again.msgs[2].code, DOWNLOAD_MSG_TOTAL_SIZE);
    EXPECT_EQ(again.msgs[2].value, uint32_t(kSize));
    EXPECT_EQ(sha256(target), sha256(dir + "/big.bin"));
    // The restart point went to the server before the file was opened.
    std::vector<std::string> log = lines_of(dir + "/commands.log");
    std::string rest = "REST " + std::to_string(kFirst);
    auto at_rest = std::find(log.begin(), log.end(), rest);
    ASSERT_NE(at_rest, log.end());
    EXPECT_NE(std::find(at_rest, log.end(), "RETR big.bin"), log.end());
    // and the server sent the file from there: the first part once, the rest once.
    std::vector<std::string> sent = lines_of(dir + "/transfers.log");
    for (const std::string &line : {"RETR big.bin from 0: held after " + std::to_string(kFirst) + " bytes",
                                    "RETR big.bin from " + std::to_string(kFirst) + ": " +
                                        std::to_string(kSize - kFirst) + " bytes, complete"})
        EXPECT_NE(std::find(sent.begin(), sent.end(), line), sent.end()) << line << "\n" << ::testing::PrintToString(sent);
}

struct HttpCase {
    const char *name;
    std::string path;  // below /dl/ of the HTTP peer, file "h.bin" of 10,000 bytes
    uint16_t end;
    int64_t total;     // posted total, -1: no TOTAL_SIZE message
};

TEST_F(Download, HttpAnswers)
{
    random_file(served("h.bin"), 10000);
    const HttpCase cases[] = {
        {"whole file", "/dl/h.bin", DOWNLOAD_MSG_FINISHED, 10000},
        {"chunked", "/dl/h.bin?chunked=1", DOWNLOAD_MSG_FINISHED, 0},
        {"ended by closing", "/dl/h.bin?close=1", DOWNLOAD_MSG_FINISHED, 0},
        {"not found", "/dl/absent.bin", DOWNLOAD_MSG_FAILED, -1},
        {"server error", "/status/500", DOWNLOAD_MSG_FAILED, -1},
        {"cut before the announced length", "/dl/h.bin?cut=6000", DOWNLOAD_MSG_FAILED, 10000},
        {"chunked without its last chunk", "/dl/h.bin?chunked=1&cut=6000", DOWNLOAD_MSG_FAILED, 0},
        {"redirected within http", "/redirect?to=/dl/h.bin", DOWNLOAD_MSG_FINISHED, 10000},
        {"redirected to a file", "/redirect?to=file://" + served("h.bin"), DOWNLOAD_MSG_FAILED, -1},
    };
    for (const HttpCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::string target = out_ + "/" + std::to_string(&c - cases);
        kesta_test::write_file(target, std::string("old"));
        Window w;
        void *task = start(http(c.path), target, &w);
        ASSERT_NE(task, nullptr);
        ASSERT_EQ(w.wait_end(), c.end);
        // The worker posts nothing after its final message: wait for its
        // end, then every message it posted is here.
        EXPECT_EQ(StopDownload(task), 1);
        w.drain();
        if (c.total >= 0) {
            ASSERT_GE(w.msgs.size(), 4u);
            EXPECT_EQ(w.msgs[1].code, DOWNLOAD_MSG_TOTAL_SIZE);
            EXPECT_EQ(w.msgs[1].value, uint32_t(c.total));
            EXPECT_EQ(w.msgs[2].code, DOWNLOAD_MSG_RESUME_POS);
            EXPECT_EQ(w.msgs[2].value, 0u);
        } else {
            EXPECT_EQ(w.codes(), (std::vector<uint16_t>{DOWNLOAD_MSG_START, DOWNLOAD_MSG_FAILED}));
        }
        // Fast transfers post no percent and no speed; a percent of an unknown total is 0.
        for (const Msg &m : w.msgs) {
            EXPECT_NE(m.code, DOWNLOAD_MSG_RECEIVED);
            if (m.code == DOWNLOAD_MSG_PERCENT && c.total == 0) {
                EXPECT_EQ(m.value, 0u);
            }
        }
        EXPECT_EQ(w.count(c.end), 1);
        if (c.end == DOWNLOAD_MSG_FINISHED) {
            EXPECT_EQ(sha256(target), sha256(served("h.bin")));
            EXPECT_FALSE(exists(target + ".df!"));
        } else {
            EXPECT_EQ(kesta_test::read_text(target), "old");
        }
    }
    // The request as the server saw it.
    std::vector<std::string> log = http_log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0], "/dl/h.bin|||Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)");
}

// A transfer cut at several points is continued with a Range request under
// If-Range, and the result is the server's file.
TEST_F(Download, HttpResumesAfterACutAtSeveralOffsets)
{
    constexpr int kSize = 300000;
    random_file(served("r.bin"), kSize);
    for (int cut : {1, 4095, 4096, 150001, kSize - 1}) {
        SCOPED_TRACE(cut);
        clear_logs();
        std::string target = out_ + "/r" + std::to_string(cut);
        Window first;
        ASSERT_NE(start(http("/dl/r.bin?cut=" + std::to_string(cut)), target, &first), nullptr);
        ASSERT_EQ(first.wait_end(), DOWNLOAD_MSG_FAILED);
        ASSERT_EQ(size_of(target + ".df!"), cut);
        Window second;
        ASSERT_NE(start(http("/dl/r.bin"), target, &second), nullptr);
        ASSERT_EQ(second.wait_end(), DOWNLOAD_MSG_FINISHED);
        EXPECT_EQ(second.value(DOWNLOAD_MSG_TOTAL_SIZE), uint32_t(kSize));
        EXPECT_EQ(second.value(DOWNLOAD_MSG_RESUME_POS), uint32_t(cut));
        EXPECT_EQ(sha256(target), sha256(served("r.bin")));
        std::vector<std::string> log = http_log();
        ASSERT_EQ(log.size(), 2u);
        std::string etag = "\"" + sha256(served("r.bin")).substr(0, 20) + "\"";
        EXPECT_EQ(log[1].substr(0, log[1].rfind('|')), "/dl/r.bin|bytes=" + std::to_string(cut) + "-|" + etag);
    }
}

// Bytes of an older version of the file are never combined with a newer one.
TEST_F(Download, HttpChangedFileStartsOver)
{
    constexpr int kSize = 50000;
    struct Case {
        const char *name;
        std::string first, second;  // query of the cut run and of the next run
        bool change;                // the file changes between the runs
        size_t requests;            // requests of the second run
    } cases[] = {
        {"the server honours If-Range", "?cut=20000", "", true, 1},
        {"the server ignores If-Range", "?cut=20000", "?ignore_if_range=1", true, 2},
        {"no validator to compare", "?cut=20000&plain=1", "?plain=1", false, 1},
        {"same validator, shorter file: 416", "?cut=40000&etag=%22fixed%22", "?etag=%22fixed%22", true, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        random_file(served("c.bin"), kSize);
        clear_logs();
        std::string target = out_ + "/c" + std::to_string(&c - cases);
        Window first;
        ASSERT_NE(start(http("/dl/c.bin" + c.first), target, &first), nullptr);
        ASSERT_EQ(first.wait_end(), DOWNLOAD_MSG_FAILED);
        if (c.change) random_file(served("c.bin"), std::string(c.name).find("416") != std::string::npos ? 30000 : kSize);
        Window second;
        ASSERT_NE(start(http("/dl/c.bin" + c.second), target, &second), nullptr);
        ASSERT_EQ(second.wait_end(), DOWNLOAD_MSG_FINISHED) << ::testing::PrintToString(http_log());
        EXPECT_EQ(second.value(DOWNLOAD_MSG_RESUME_POS), 0u);
        EXPECT_EQ(second.value(DOWNLOAD_MSG_TOTAL_SIZE), uint32_t(size_of(served("c.bin"))));
        EXPECT_EQ(sha256(target), sha256(served("c.bin")));
        std::vector<std::string> log = http_log();
        EXPECT_EQ(log.size(), 1 + c.requests) << ::testing::PrintToString(log);
    }
}

// Stop during a stalled HTTP answer: STOPPED once, the bytes kept, and the
// next task continues from them.
TEST_F(Download, HttpStopDuringAStallIsResumed)
{
    constexpr int kSize = 100000, kStall = 30000;
    random_file(served("s.bin"), kSize);
    std::string target = out_ + "/s.bin";
    Window w;
    void *task = start(http("/dl/s.bin?stall=" + std::to_string(kStall)), target, &w);
    ASSERT_NE(task, nullptr);
    for (int i = 0; i < 1000 && size_of(target + ".df!") < kStall; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(size_of(target + ".df!"), kStall);
    auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(StopDownload(task), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    EXPECT_EQ(StopDownload(task), 1);  // a handle of an ended task changes nothing
    ASSERT_EQ(w.wait_end(), DOWNLOAD_MSG_STOPPED);
    w.drain();
    EXPECT_EQ(w.count(DOWNLOAD_MSG_STOPPED), 1);
    EXPECT_EQ(w.count(DOWNLOAD_MSG_FAILED), 0);
    EXPECT_EQ(size_of(target + ".df!"), kStall);

    Window again;
    ASSERT_NE(start(http("/dl/s.bin"), target, &again), nullptr);
    ASSERT_EQ(again.wait_end(), DOWNLOAD_MSG_FINISHED);
    EXPECT_EQ(again.value(DOWNLOAD_MSG_RESUME_POS), uint32_t(kStall));
    EXPECT_EQ(sha256(target), sha256(served("s.bin")));
}

TEST_F(Download, HttpsVerifiesThePeerAndItsName)
{
    std::string dir = out_ + "/tls";
    kesta_test::make_local_tls(dir);
    // Self-signed, for the right address.
    kesta_test::run_ok({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", dir + "/self.key", "-out", dir + "/self.pem", "-subj", "/CN=127.0.0.1", "-days",
                        "2", "-addext", "subjectAltName=IP:127.0.0.1"});
    random_file(dir + "/t.bin", 20000);
    kesta_test::LocalServer good({kesta_test::python(), KESTA_SOURCE_DIR "/tests/platform/http_peer.py", dir,
                                  dir + "/server.pem", dir + "/server.key"},
                                 "PORT ", "PORT ");
    kesta_test::LocalServer self({kesta_test::python(), KESTA_SOURCE_DIR "/tests/platform/http_peer.py", dir,
                                  dir + "/self.pem", dir + "/self.key"},
                                 "PORT ", "PORT ");
    ASSERT_TRUE(good.started() && self.started()) << good.log() << self.log();
    url_test::set_text("CAFile", dir + "/ca.pem");
    auto fetch = [&](const kesta_test::LocalServer &s, const std::string &name) {
        Window w;
        void *task = start("https://127.0.0.1:" + std::to_string(s.port()) + "/dl/t.bin", out_ + "/" + name, &w);
        EXPECT_NE(task, nullptr);
        return w.wait_end();
    };
    EXPECT_EQ(fetch(good, "good"), DOWNLOAD_MSG_FINISHED);
    EXPECT_EQ(sha256(out_ + "/good"), sha256(dir + "/t.bin"));
    EXPECT_EQ(fetch(self, "self"), DOWNLOAD_MSG_FAILED);
    EXPECT_FALSE(exists(out_ + "/self"));
    url_test::clear_settings();
    // Without the test CA the system's trusted certificates do not know it.
    EXPECT_EQ(fetch(good, "unknown"), DOWNLOAD_MSG_FAILED);
}

// Names planted beside the target are never written through: a link, a
// second name of another file, a FIFO or a folder at the partial file's name
// fails the download and leaves what it points at as it was.
TEST_F(Download, PlantedPartialFileIsRefused)
{
    std::string source = out_ + "/source.bin";
    random_file(source, 10000);
    std::string victim = out_ + "/victim.txt";
    struct Case {
        const char *name;
        std::function<void(const std::string &partial)> plant;
    } cases[] = {
        {"link to a file", [&](const std::string &p) { ASSERT_EQ(symlink(victim.c_str(), p.c_str()), 0); }},
        {"link to nothing yet",
         [&](const std::string &p) { ASSERT_EQ(symlink((out_ + "/made-through-link").c_str(), p.c_str()), 0); }},
        {"second name of a file", [&](const std::string &p) { ASSERT_EQ(link(victim.c_str(), p.c_str()), 0); }},
        {"fifo", [&](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
        {"folder", [&](const std::string &p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kesta_test::write_file(victim, std::string("the victim's own bytes"));
        std::string target = out_ + "/t" + std::to_string(&c - cases);
        c.plant(target + ".df!");
        Window w;
        ASSERT_NE(start("file://" + source, target, &w), nullptr);
        EXPECT_EQ(w.wait_end(10000), DOWNLOAD_MSG_FAILED);
        EXPECT_EQ(w.codes(), (std::vector<uint16_t>{DOWNLOAD_MSG_START, DOWNLOAD_MSG_FAILED}));
        EXPECT_EQ(kesta_test::read_text(victim), "the victim's own bytes");
        EXPECT_FALSE(exists(out_ + "/made-through-link"));
        EXPECT_FALSE(exists(target));
    }
}

// The kept validator is used only in the form the library writes it and is
// never read through a link: anything else is not sent, and the download
// starts over (no Range, no If-Range reach the server).
TEST_F(Download, KeptValidatorOnlyInItsOwnForm)
{
    constexpr int kSize = 20000;
    random_file(served("v.bin"), kSize);
    std::string secret = out_ + "/secret.txt";
    kesta_test::write_file(secret, std::string("\"secret\""));
    std::string etag = "\"" + sha256(served("v.bin")).substr(0, 20) + "\"";
    struct Case {
        const char *name;
        std::string validator;  // written as the kept validator; empty: a link to the secret
        bool resumed;
    } cases[] = {
        {"link to another file", "", false},
        {"a line break adds a header", etag + "\r\nX-Injected: 1", false},
        {"a control character", "\"abc\x01\"", false},
        {"a weak tag", "W/" + etag, false},
        {"not a tag", "secret", false},
        {"too long", "\"" + std::string(200, 'a') + "\"", false},
        {"a date in another form", "Sunday, 06-Nov-94 08:49:37 GMT", false},
        {"the file's validator of a local file", "mtime 1 size 20000", false},
        {"its own tag", etag, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string target = out_ + "/v" + std::to_string(&c - cases);
        // The first 5,000 bytes of the file, as a cut transfer left them.
        kesta_test::write_file(target + ".df!", kesta_test::read_text(served("v.bin")).substr(0, 5000));
        if (c.validator.empty())
            ASSERT_EQ(symlink(secret.c_str(), (target + ".df!.id").c_str()), 0);
        else
            kesta_test::write_file(target + ".df!.id", c.validator);
        clear_logs();
        Window w;
        ASSERT_NE(start(http("/dl/v.bin"), target, &w), nullptr);
        ASSERT_EQ(w.wait_end(), DOWNLOAD_MSG_FINISHED);
        EXPECT_EQ(sha256(target), sha256(served("v.bin")));
        EXPECT_EQ(w.value(DOWNLOAD_MSG_RESUME_POS), c.resumed ? 5000u : 0u);
        std::vector<std::string> log = http_log();
        ASSERT_EQ(log.size(), 1u) << ::testing::PrintToString(log);
        std::string asked = c.resumed ? "/dl/v.bin|bytes=5000-|" + etag : "/dl/v.bin||";
        EXPECT_EQ(log[0].substr(0, log[0].rfind('|')), asked);
        EXPECT_EQ(kesta_test::read_text(secret), "\"secret\"");
    }
}

// A resumed answer counts only when its Content-Range names exactly the
// bytes asked for (from the kept length to the end of a file of that length)
// and its body brings exactly that many; any other starts the file over.
TEST_F(Download, ResumedAnswerMustBeTheRestOfTheFile)
{
    constexpr int kSize = 10000, kKept = 3000;
    random_file(served("k.bin"), kSize);
    struct Case {
        const char *query;  // of the resumed request
        uint16_t end;
    } cases[] = {
        {"short_range=10", DOWNLOAD_MSG_FINISHED},                        // bytes 3000-3009/10000
        {"crange=bytes%203001-9999/10000", DOWNLOAD_MSG_FINISHED},        // another first byte
        {"crange=bytes%203000-9999/20000", DOWNLOAD_MSG_FINISHED},        // another complete length
        {"crange=bytes%203000-9999/*", DOWNLOAD_MSG_FINISHED},            // no complete length
        {"crange=bytes%203000-", DOWNLOAD_MSG_FINISHED},                  // no last byte
        {"crange=bytes%203000-9999/10000,%200-1", DOWNLOAD_MSG_FINISHED},  // more than one range
        {"crange=bytes%20%2B3000-9999/10000", DOWNLOAD_MSG_FINISHED},
        {"pad=5", DOWNLOAD_MSG_FINISHED},             // Content-Length beyond the range
        {"pad=5&chunked=1", DOWNLOAD_MSG_FAILED},     // a body beyond the range, no length announced
        // Ranges of 2^63 bytes or more, and a file larger than any file can
        // be, with a body of 10 bytes and no Content-Length.
        {"short_range=10&chunked=1&crange=bytes%203000-9999999999999999998/9999999999999999999",
         DOWNLOAD_MSG_FINISHED},
        {"short_range=10&close=1&crange=bytes%203000-9999999999999999998/9999999999999999999",
         DOWNLOAD_MSG_FINISHED},
        // and a body longer than the range
        {"pad=5&close=1&crange=bytes%203000-9999999999999999998/9999999999999999999", DOWNLOAD_MSG_FINISHED},
        {"short_range=10&chunked=1&crange=bytes%203000-9223372036854778807/9223372036854778808",  // 2^63
         DOWNLOAD_MSG_FINISHED},
        {"short_range=10&chunked=1&crange=bytes%203000-9223372036854778806/9223372036854778807",  // 2^63 - 1
         DOWNLOAD_MSG_FINISHED},
        {"short_range=10&chunked=1&crange=bytes%203000-99999999999999999999/100000000000000000000",
         DOWNLOAD_MSG_FINISHED},
        // The largest file there can be: the range is taken, and its body is short.
        {"short_range=10&chunked=1&crange=bytes%203000-9223372036854775806/9223372036854775807",
         DOWNLOAD_MSG_FAILED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.query);
        std::string target = out_ + "/k" + std::to_string(&c - cases);
        kesta_test::write_file(target, std::string("old"));
        Window first;
        ASSERT_NE(start(http("/dl/k.bin?cut=" + std::to_string(kKept)), target, &first), nullptr);
        ASSERT_EQ(first.wait_end(), DOWNLOAD_MSG_FAILED);
        ASSERT_EQ(size_of(target + ".df!"), kKept);
        clear_logs();
        Window w;
        ASSERT_NE(start(http("/dl/k.bin?" + std::string(c.query)), target, &w), nullptr);
        ASSERT_EQ(w.wait_end(), c.end);
        std::vector<std::string> log = http_log();
        if (c.end == DOWNLOAD_MSG_FINISHED) {
            // Asked once for the rest, then once for the whole file.
            EXPECT_EQ(log.size(), 2u) << ::testing::PrintToString(log);
            // The whole file comes in the same coding: without a length its total is 0.
            bool length = !std::strstr(c.query, "chunked=1") && !std::strstr(c.query, "close=1");
            EXPECT_EQ(w.value(DOWNLOAD_MSG_TOTAL_SIZE), length ? uint32_t(kSize) : 0u);
            EXPECT_EQ(w.value(DOWNLOAD_MSG_RESUME_POS), 0u);
            EXPECT_EQ(sha256(target), sha256(served("k.bin")));
        } else {
            EXPECT_EQ(kesta_test::read_text(target), "old");
            // What was kept is still the file's beginning and no more than it.
            std::string kept = kesta_test::read_text(target + ".df!");
            EXPECT_LE(kept.size(), size_t(kSize));
            EXPECT_EQ(kept, kesta_test::read_text(served("k.bin")).substr(0, kept.size()));
        }
    }
}

// Two tasks for one target. The first is held at the rename of its
// finished partial file onto the target while a second task for the target
// starts, whose answer breaks off after 100 bytes; in the second case the
// second task is also held between opening the partial file and locking it,
// until the first has placed the target. The target the first reports
// finished is the served file whatever the second does.
TEST_F(Download, SecondTaskForTheTargetLeavesTheFinishedOneAlone)
{
    constexpr int kSize = 4116;
    random_file(served("two.bin"), kSize);
    struct Case {
        const char *name;
        bool hold_lock;
    } cases[] = {
        {"the second starts while the first places the target", false},
        {"the second locks the partial file after the first placed it", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string target = out_ + "/two" + std::to_string(&c - cases);
        std::string partial = target + ".df!";
        held_rename.arm(partial);
        Window first;
        ASSERT_NE(start(http("/dl/two.bin"), target, &first), nullptr);
        bool reached = held_rename.wait_reached();
        if (!reached) held_rename.release();
        ASSERT_TRUE(reached);
        if (c.hold_lock) held_lock.arm(partial);
        Window second;
        ASSERT_NE(start(http("/dl/two.bin?cut=100"), target, &second), nullptr);
        uint16_t first_end = 0;
        if (c.hold_lock) {
            EXPECT_TRUE(held_lock.wait_reached());
            held_rename.release();
            first_end = first.wait_end();
            held_lock.release();
            EXPECT_NE(second.wait_end(), 0);
        } else {
            EXPECT_NE(second.wait_end(), 0);
            held_rename.release();
            first_end = first.wait_end();
        }
        held_lock.release();
        EXPECT_EQ(first_end, DOWNLOAD_MSG_FINISHED);
        EXPECT_EQ(sha256(target), sha256(served("two.bin")));
        EXPECT_EQ(size_of(target), kSize);
    }
}

// A task that ends before any byte arrived removes the partial file it
// made (and the validator beside it); the target is not touched.
TEST_F(Download, FailureBeforeAnyByteLeavesNoPartialFile)
{
    random_file(served("e.bin"), 1000);
    struct Case {
        const char *name;
        std::string url;
    } cases[] = {
        {"not found", http("/dl/absent.bin")},
        {"server error", http("/status/500")},
        {"refused redirect", http("/redirect?to=file://" + served("e.bin"))},
        {"endless headers", http("/endless-headers")},
        {"empty body cut off", http("/dl/e.bin?cut=0")},
        {"missing local file", "file://" + out_ + "/absent.bin"},
        {"missing FTP file", ftp("/absent.bin")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string target = out_ + "/e" + std::to_string(&c - cases);
        Window w;
        ASSERT_NE(start(c.url, target, &w), nullptr);
        ASSERT_EQ(w.wait_end(), DOWNLOAD_MSG_FAILED);
        EXPECT_FALSE(exists(target + ".df!"));
        EXPECT_FALSE(exists(target + ".df!.id"));
        EXPECT_FALSE(exists(target));
    }
}

// Several tasks run side by side, each on its own worker.
TEST_F(Download, TasksRunSideBySide)
{
    random_file(served("p.bin"), 200000);
    std::vector<std::unique_ptr<Window>> windows;
    for (int i = 0; i < 6; ++i) {
        windows.push_back(std::make_unique<Window>());
        std::string url = i % 3 == 0 ? http("/dl/p.bin") : i % 3 == 1 ? ftp("/p.bin") : "file://" + served("p.bin");
        ASSERT_NE(start(url, out_ + "/p" + std::to_string(i), windows.back().get(), uint16_t(100 + i)), nullptr);
    }
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(windows[i]->wait_end(), DOWNLOAD_MSG_FINISHED) << i;
        for (const Msg &m : windows[i]->msgs) EXPECT_EQ(m.id, 100 + i);
        EXPECT_EQ(sha256(out_ + "/p" + std::to_string(i)), sha256(served("p.bin")));
    }
}

}  // namespace

// Leaving the process while downloads run over TLS: the library stops and
// joins its workers before the process (and the TLS library) ends. Twenty
// programs each exit in the middle of a stalled transfer; each must end
// normally with no worker left holding its partial file.
TEST_F(Download, ExitDuringTransfersJoinsTheWorkers)
{
    std::string dir = out_ + "/tls";
    kesta_test::make_local_tls(dir);
    random_file(dir + "/x.bin", 100000);
    kesta_test::LocalServer tls({kesta_test::python(), KESTA_SOURCE_DIR "/tests/platform/http_peer.py", dir,
                                 dir + "/server.pem", dir + "/server.key"},
                                "PORT ", "PORT ");
    ASSERT_TRUE(tls.started()) << tls.log();
    url_test::set_text("CAFile", dir + "/ca.pem");
    std::string url = "https://127.0.0.1:" + std::to_string(tls.port()) + "/dl/x.bin?stall=20000";
    std::vector<pid_t> children;
    for (int i = 0; i < 20; ++i) {
        std::string target = out_ + "/x" + std::to_string(i);
        char *argv[] = {const_cast<char *>(KESTA_EXIT_CHILD), url.data(), target.data(), nullptr};
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, KESTA_EXIT_CHILD, nullptr, nullptr, argv, environ), 0);
        children.push_back(pid);
    }
    for (int status : kesta_test::wait_for_children(children, std::chrono::steady_clock::now() + std::chrono::seconds(90))) {
        if (status == -1) {
            ADD_FAILURE() << "a program did not end";
            continue;
        }
        EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
    }
    url_test::clear_settings();
}

// A server that keeps a download alive with a trickle (2 bytes a second)
// loses it once the speed has stayed below the URL settings' low-speed limit
// for their window; the bytes that came are kept for a later resume.
TEST_F(Download, TrickleBelowTheLowSpeedLimitEnds)
{
    random_file(served("trickle.bin"), 10000);
    url_test::set_dword("LowSpeedLimit", 100);
    url_test::set_dword("LowSpeedTime", 3000);
    std::string target = out_ + "/trickle.bin";
    Window w;
    auto began = std::chrono::steady_clock::now();
    void *task = start(http("/dl/trickle.bin?rate=2"), target, &w);
    ASSERT_NE(task, nullptr);
    uint16_t end = w.wait_end(20000);
    if (!end) StopDownload(task);
    url_test::clear_settings();
    EXPECT_EQ(end, DOWNLOAD_MSG_FAILED);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(15));
    EXPECT_FALSE(exists(target));
    EXPECT_GT(size_of(target + ".df!"), 0);
}
