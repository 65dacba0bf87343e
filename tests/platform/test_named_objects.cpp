// Named mutexes and named shared memory between processes.
#include <kesta/platform.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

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
    unsigned char *data = kesta_shm_data(shm);
    for (int i = 0; i < 4096; ++i) ASSERT_EQ(data[i], 0) << i;
    struct stat st;
    ASSERT_EQ(stat((runtime_dir() + "/test_shm_a.shm").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    pid_t pid = child([] {
        int made = -1;
        kesta_shm *s = kesta_shm_open("test_shm_a", 4096, KESTA_SHM_CREATE, &made);
        if (!s || made != 0) return 1;
        std::memcpy(kesta_shm_data(s) + 100, "child", 5);
        kesta_shm_flush(s);
        kesta_shm_close(s);
        return 0;
    });
    EXPECT_EQ(wait_child(pid), 0);
    EXPECT_EQ(std::memcmp(data + 100, "child", 5), 0);

    kesta_shm *reader = kesta_shm_open("test_shm_a", 4096, KESTA_SHM_READ, nullptr);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(std::memcmp(kesta_shm_data(reader) + 100, "child", 5), 0);
    kesta_shm_close(reader);
    kesta_shm_close(shm);
}

TEST(SharedMemory, FilesOfTheWrongSizeOrModeAreRefused)
{
    std::string path = runtime_dir() + "/test_shm_b.shm";
    {
        std::ofstream f(path);
        f << "short";
    }
    chmod(path.c_str(), 0600);
    EXPECT_EQ(kesta_shm_open("test_shm_b", 4096, KESTA_SHM_CREATE, nullptr), nullptr);
    EXPECT_EQ(kesta_shm_open("test_shm_b", 4096, KESTA_SHM_READ, nullptr), nullptr);
    std::ifstream in(path);
    std::string left((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(left, "short");  // refused, not truncated

    std::string open_path = runtime_dir() + "/test_shm_c.shm";
    {
        std::ofstream f(open_path);
    }
    chmod(open_path.c_str(), 0644);  // readable by others: not a private object
    EXPECT_EQ(kesta_shm_open("test_shm_c", 4096, KESTA_SHM_CREATE, nullptr), nullptr);
    EXPECT_EQ(kesta_shm_open("../x", 4096, KESTA_SHM_CREATE, nullptr), nullptr);
    EXPECT_EQ(kesta_shm_open("test_shm_d", 0, KESTA_SHM_CREATE, nullptr), nullptr);
}

// A mapping whose file was cut, removed or replaced must not be touched again.
TEST(SharedMemory, CheckNoticesARemovedReplacedOrCutFile)
{
    std::string path = runtime_dir() + "/test_shm_e.shm";
    kesta_shm *shm = kesta_shm_open("test_shm_e", 4096, KESTA_SHM_CREATE, nullptr);
    ASSERT_NE(shm, nullptr);
    EXPECT_EQ(kesta_shm_check(shm), 1);
    ASSERT_EQ(truncate(path.c_str(), 100), 0);
    EXPECT_EQ(kesta_shm_check(shm), 0);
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

}  // namespace
