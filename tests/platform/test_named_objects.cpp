// Named mutexes and named shared memory between processes.
#include <kesta/platform.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

void plant_file(const std::string &path, const std::string &bytes, mode_t mode)
{
    {
        std::ofstream f(path, std::ios::binary);
        f << bytes;
    }
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

std::string runtime_dir()
{
    char *dir = kesta_folder_get(KESTA_FOLDER_RUNTIME);
    std::string out = dir ? dir : "";
    kesta_free(dir);
    return out;
}

// Runs body in a child process; the child's exit status is returned by wait_child.
template <class F>
pid_t child(F body)
{
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    return pid;
}

int wait_child(pid_t pid)
{
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A pipe lets the parent wait until the child holds the lock.
struct Signal {
    int fds[2];
    Signal() { EXPECT_EQ(pipe(fds), 0); }
    ~Signal()
    {
        close(fds[0]);
        close(fds[1]);
    }
    void raise() { EXPECT_EQ(write(fds[1], "x", 1), 1); }
    void wait()
    {
        char c;
        EXPECT_EQ(read(fds[0], &c, 1), 1);
    }
};

TEST(NamedMutex, ExcludesOtherProcessesAndIsFreedWhenTheHolderDies)
{
    Signal held, release;
    pid_t pid = child([&] {
        kesta_named_mutex *m = kesta_named_mutex_open("test_mutex_a");
        if (!m || kesta_named_mutex_lock(m, 1000) != 1) return 1;
        held.raise();
        release.wait();
        _exit(0);  // dies holding the lock
    });
    held.wait();
    kesta_named_mutex *m = kesta_named_mutex_open("test_mutex_a");
    ASSERT_NE(m, nullptr);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(kesta_named_mutex_lock(m, 100), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    EXPECT_EQ(kesta_named_mutex_lock(m, 0), 0);
    release.raise();
    EXPECT_EQ(wait_child(pid), 0);
    EXPECT_EQ(kesta_named_mutex_lock(m, 2000), 1);
    EXPECT_EQ(kesta_named_mutex_unlock(m), 1);
    kesta_named_mutex_close(m);
}

// A handle opened before a fork and locked in the child: parent and child
// still exclude each other, and a child killed while it holds the lock
// frees it.
TEST(NamedMutex, AHandleSharedThroughForkStillExcludes)
{
    kesta_named_mutex *m = kesta_named_mutex_open("test_mutex_fork");
    ASSERT_NE(m, nullptr);
    Signal held;
    pid_t pid = child([&] {
        if (kesta_named_mutex_lock(m, 1000) != 1) return 1;
        held.raise();
        pause();  // killed while it holds the lock
        return 0;
    });
    held.wait();
    EXPECT_EQ(kesta_named_mutex_lock(m, 50), 0);
    kill(pid, SIGKILL);
    EXPECT_EQ(wait_child(pid), -1);
    EXPECT_EQ(kesta_named_mutex_lock(m, 2000), 1);
    EXPECT_EQ(kesta_named_mutex_unlock(m), 1);
    kesta_named_mutex_close(m);
}

TEST(NamedMutex, TwoHandlesInOneProcessExcludeEachOther)
{
    kesta_named_mutex *a = kesta_named_mutex_open("test_mutex_b");
    kesta_named_mutex *b = kesta_named_mutex_open("test_mutex_b");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(kesta_named_mutex_unlock(a), 0);  // not held
    EXPECT_EQ(kesta_named_mutex_lock(a, 0), 1);
    EXPECT_EQ(kesta_named_mutex_lock(b, 20), 0);
    EXPECT_EQ(kesta_named_mutex_unlock(a), 1);
    EXPECT_EQ(kesta_named_mutex_lock(b, 0), 1);
    EXPECT_EQ(kesta_named_mutex_unlock(b), 1);
    kesta_named_mutex_close(a);
    kesta_named_mutex_close(b);
    struct stat st;
    ASSERT_EQ(stat((runtime_dir() + "/test_mutex_b.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(NamedMutex, NamesMustBePlainFileNames)
{
    for (const char *name : {"", ".", "..", "a/b", "../x", "a b", "\xc3\xbc"})
        EXPECT_EQ(kesta_named_mutex_open(name), nullptr) << name;
    EXPECT_EQ(kesta_named_mutex_open(nullptr), nullptr);
}

TEST(SharedMemory, CreatedZeroedPrivateAndSharedBetweenProcesses)
{
    EXPECT_EQ(kesta_shm_open("test_shm_a", 4096, KESTA_SHM_READ, nullptr), nullptr);  // not there yet
    int created = -1;
    kesta_shm *shm = kesta_shm_open("test_shm_a", 4096, KESTA_SHM_CREATE, &created);
    ASSERT_NE(shm, nullptr);
    EXPECT_EQ(created, 1);
    ASSERT_EQ(kesta_shm_size(shm), 4096);
    unsigned char data[4096];
    ASSERT_EQ(kesta_shm_read(shm, 0, data, 4096), 1);
    for (int i = 0; i < 4096; ++i) ASSERT_EQ(data[i], 0) << i;
    struct stat st;
    ASSERT_EQ(stat((runtime_dir() + "/test_shm_a.shm").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    pid_t pid = child([] {
        int made = -1;
        kesta_shm *s = kesta_shm_open("test_shm_a", 4096, KESTA_SHM_CREATE, &made);
        if (!s || made != 0) return 1;
        if (kesta_shm_write(s, 100, reinterpret_cast<const unsigned char *>("child"), 5) != 1) return 2;
        kesta_shm_flush(s);
        kesta_shm_close(s);
        return 0;
    });
    EXPECT_EQ(wait_child(pid), 0);
    ASSERT_EQ(kesta_shm_read(shm, 100, data, 5), 1);
    EXPECT_EQ(std::memcmp(data, "child", 5), 0);

    kesta_shm *reader = kesta_shm_open("test_shm_a", 4096, KESTA_SHM_READ, nullptr);
    ASSERT_NE(reader, nullptr);
    ASSERT_EQ(kesta_shm_read(reader, 100, data, 5), 1);
    EXPECT_EQ(std::memcmp(data, "child", 5), 0);
    EXPECT_EQ(kesta_shm_write(reader, 100, data, 5), 0);  // read-only
    // Ranges outside the object are refused.
    EXPECT_EQ(kesta_shm_read(reader, 4092, data, 5), 0);
    EXPECT_EQ(kesta_shm_read(reader, -1, data, 1), 0);
    kesta_shm_close(reader);
    kesta_shm_close(shm);
}

// The files of the runtime folder that are kept aside as damaged.
std::vector<std::string> damaged(const std::string &file)
{
    std::vector<std::string> out;
    for (const auto &e : std::filesystem::directory_iterator(runtime_dir()))
        if (e.path().filename().string().rfind(file + ".damaged-", 0) == 0) out.push_back(e.path().string());
    return out;
}

// Whatever is found in place of an object's file and is not a private
// regular file of its size: readers refuse it; a creator keeps it aside
// (by rename, its contents untouched) and starts an empty object. A FIFO
// must not hang either.
TEST(SharedMemory, DamagedFilesAreRefusedByReadersAndKeptAsideByCreators)
{
    const std::string dir = runtime_dir();
    struct Case {
        const char *name;
        std::function<void(const std::string &)> plant;
    } cases[] = {
        {"short", [](const std::string &p) { plant_file(p, std::string(100, 'x'), 0600); }},
        {"long", [](const std::string &p) { plant_file(p, std::string(8192, 'x'), 0600); }},
        {"readable by others", [](const std::string &p) { plant_file(p, std::string(4096, 'x'), 0644); }},
        {"fifo", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
        {"link", [dir](const std::string &p) {
             plant_file(dir + "/elsewhere", std::string(4096, 'x'), 0600);
             ASSERT_EQ(symlink((dir + "/elsewhere").c_str(), p.c_str()), 0);
         }},
        {"folder", [](const std::string &p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }},
    };
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "test_shm_dmg" + std::to_string(i++), file = name + ".shm", path = dir + "/" + file;
        ASSERT_NO_FATAL_FAILURE(c.plant(path));
        struct stat before;
        ASSERT_EQ(lstat(path.c_str(), &before), 0);
        EXPECT_EQ(kesta_shm_open(name.c_str(), 4096, KESTA_SHM_READ, nullptr), nullptr);
        EXPECT_EQ(kesta_shm_open(name.c_str(), 4096, KESTA_SHM_WRITE, nullptr), nullptr);
        EXPECT_TRUE(damaged(file).empty());
        int created = -1;
        kesta_shm *shm = kesta_shm_open(name.c_str(), 4096, KESTA_SHM_CREATE, &created);
        ASSERT_NE(shm, nullptr);
        EXPECT_EQ(created, 1);
        unsigned char data[4096];
        ASSERT_EQ(kesta_shm_read(shm, 0, data, 4096), 1);
        EXPECT_EQ(std::count(data, data + 4096, 0), 4096);
        kesta_shm_close(shm);
        struct stat now;
        ASSERT_EQ(lstat(path.c_str(), &now), 0);
        EXPECT_TRUE(S_ISREG(now.st_mode));
        EXPECT_EQ(now.st_mode & 0777, 0600u);
        EXPECT_EQ(now.st_size, 4096);
        std::vector<std::string> kept = damaged(file);
        ASSERT_EQ(kept.size(), 1u);
        struct stat aside;
        ASSERT_EQ(lstat(kept[0].c_str(), &aside), 0);
        EXPECT_EQ(aside.st_ino, before.st_ino);  // the same file, renamed
        EXPECT_EQ(aside.st_size, before.st_size);
    }
    // what the link pointed to is left alone
    struct stat target;
    ASSERT_EQ(stat((dir + "/elsewhere").c_str(), &target), 0);
    EXPECT_EQ(target.st_size, 4096);

    EXPECT_EQ(kesta_shm_open("../x", 4096, KESTA_SHM_CREATE, nullptr), nullptr);
    EXPECT_EQ(kesta_shm_open("test_shm_d", 0, KESTA_SHM_CREATE, nullptr), nullptr);
}

// A FIFO in place of a named mutex's file is kept aside too; the mutex works.
TEST(NamedMutex, AFifoInPlaceOfTheLockFileIsKeptAside)
{
    const std::string path = runtime_dir() + "/test_mutex_fifo.lock";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    kesta_named_mutex *m = kesta_named_mutex_open("test_mutex_fifo");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(kesta_named_mutex_lock(m, 100), 1);
    EXPECT_EQ(kesta_named_mutex_unlock(m), 1);
    kesta_named_mutex_close(m);
    EXPECT_EQ(damaged("test_mutex_fifo.lock").size(), 1u);
}

// An object whose file was cut, removed or replaced is noticed; a cut one
// is neither read nor written (and a process that cuts it cannot crash the
// holders).
TEST(SharedMemory, CheckNoticesARemovedReplacedOrCutFile)
{
    std::string path = runtime_dir() + "/test_shm_e.shm";
    kesta_shm *shm = kesta_shm_open("test_shm_e", 4096, KESTA_SHM_CREATE, nullptr);
    ASSERT_NE(shm, nullptr);
    EXPECT_EQ(kesta_shm_check(shm), 1);
    ASSERT_EQ(truncate(path.c_str(), 100), 0);
    EXPECT_EQ(kesta_shm_check(shm), 0);
    unsigned char data[64] = {};
    EXPECT_EQ(kesta_shm_read(shm, 0, data, 64), 0);
    EXPECT_EQ(kesta_shm_write(shm, 200, data, 64), 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 100);  // not grown back by the write
    kesta_shm_close(shm);

    unlink(path.c_str());
    shm = kesta_shm_open("test_shm_e", 4096, KESTA_SHM_CREATE, nullptr);
    ASSERT_NE(shm, nullptr);
    unlink(path.c_str());
    EXPECT_EQ(kesta_shm_check(shm), 0);
    kesta_shm *other = kesta_shm_open("test_shm_e", 4096, KESTA_SHM_CREATE, nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(kesta_shm_check(shm), 0);  // the name now gives another file
    EXPECT_EQ(kesta_shm_check(other), 1);
    kesta_shm_close(other);
    kesta_shm_close(shm);
    EXPECT_EQ(kesta_shm_check(nullptr), 0);
}

// A replacement puts a new file in the name's place: the replacing handle
// reads the new content (zeros after it), another handle sees its file
// replaced and, opened again, the new content; a read-only or outdated
// handle cannot replace, and temporary files of killed replacements go.
TEST(SharedMemory, ReplaceSwapsTheWholeObject)
{
    const std::string path = runtime_dir() + "/test_shm_r.shm";
    kesta_shm *a = kesta_shm_open("test_shm_r", 4096, KESTA_SHM_CREATE, nullptr);
    kesta_shm *b = kesta_shm_open("test_shm_r", 4096, KESTA_SHM_WRITE, nullptr);
    ASSERT_TRUE(a && b);
    std::vector<unsigned char> ones(4096, 1);
    ASSERT_EQ(kesta_shm_write(a, 0, ones.data(), 4096), 1);
    plant_file(path + "~tmp.abc123", "left by a killed replacement", 0600);
    const unsigned char fresh[] = {'n', 'e', 'w'};
    ASSERT_EQ(kesta_shm_replace(a, fresh, 3), 1);
    EXPECT_FALSE(std::filesystem::exists(path + "~tmp.abc123"));
    std::vector<unsigned char> seen(4096, 9), expected(4096, 0);
    std::memcpy(expected.data(), fresh, 3);
    ASSERT_EQ(kesta_shm_read(a, 0, seen.data(), 4096), 1);
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(kesta_shm_check(a), 1);
    EXPECT_EQ(kesta_shm_check(b), 0);
    EXPECT_EQ(kesta_shm_replace(b, ones.data(), 10), 0);  // an outdated view is not put back
    kesta_shm *reader = kesta_shm_open("test_shm_r", 4096, KESTA_SHM_READ, nullptr);
    ASSERT_NE(reader, nullptr);
    ASSERT_EQ(kesta_shm_read(reader, 0, seen.data(), 4096), 1);
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(kesta_shm_replace(reader, fresh, 3), 0);
    EXPECT_EQ(kesta_shm_replace(a, ones.data(), 4097), 0);
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 4096);
    for (kesta_shm *s : {a, b, reader}) kesta_shm_close(s);
}

}  // namespace
