// Library loading, atomic counters and recursive locks.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kesta/util.h"
#include "support/peer.h"

namespace {

// The absolute path under which the C library's maths library is loaded.
std::string libm_path()
{
    Dl_info info{};
    double (*cosine)(double) = std::cos;
    if (!dladdr(reinterpret_cast<void *>(cosine), &info) || !info.dli_fname) return {};
    return std::filesystem::canonical(info.dli_fname).string();
}

TEST(Dso, LoadsAbsolutePathsOfTrustedFilesOnly)
{
    const std::string libm = libm_path();
    ASSERT_FALSE(libm.empty());
    ASSERT_EQ(libm[0], '/');
    kesta_dso *dso = kesta_dso_load(libm.c_str());
    ASSERT_NE(dso, nullptr) << libm;
    auto cosine = reinterpret_cast<double (*)(double)>(kesta_dso_getfunction(dso, "cos"));
    ASSERT_NE(cosine, nullptr);
    EXPECT_EQ(cosine(0.5), std::cos(0.5));
    EXPECT_EQ(kesta_dso_getfunction(dso, "no_such_function_here"), nullptr);
    EXPECT_EQ(kesta_dso_getfunction(dso, nullptr), nullptr);
    kesta_dso_free(dso);

    // Relative names are never searched for.
    const std::string relative = std::filesystem::relative(libm, std::filesystem::current_path()).string();
    for (const std::string &p : {std::string("libm.so.6"), relative, std::string("./libm.so.6"), std::string()})
        EXPECT_EQ(kesta_dso_load(p.c_str()), nullptr) << p;
    EXPECT_EQ(kesta_dso_load(nullptr), nullptr);

    // A copy of our own is fine until group or others may write to it.
    const std::string copy = kesta_test::temp_dir() + "/libm-copy.so";
    std::filesystem::copy_file(libm, copy, std::filesystem::copy_options::overwrite_existing);
    for (mode_t mode : {0644, 0664, 0646, 0600}) {
        ASSERT_EQ(chmod(copy.c_str(), mode), 0);
        kesta_dso *d = kesta_dso_load(copy.c_str());
        bool expected = (mode & 022) == 0;
        EXPECT_EQ(d != nullptr, expected) << std::oct << mode;
        kesta_dso_free(d);
    }
    // Loading the process's own libm makes its descriptor name an alias of
    // libm; the copy, loaded next through a descriptor of the same number,
    // must still be the copy (its own cos), not libm again.
    kesta_dso *own = kesta_dso_load(libm.c_str());
    ASSERT_NE(own, nullptr);
    void *own_cos = kesta_dso_getfunction(own, "cos");
    kesta_dso_free(own);
    kesta_dso *copied = kesta_dso_load(copy.c_str());
    ASSERT_NE(copied, nullptr);
    EXPECT_NE(kesta_dso_getfunction(copied, "cos"), own_cos);
    kesta_dso_free(copied);
    EXPECT_EQ(kesta_dso_load((copy + ".missing").c_str()), nullptr);
    EXPECT_EQ(kesta_dso_load(kesta_test::temp_dir().c_str()), nullptr);  // a folder
    kesta_dso_free(nullptr);
}

// The path names the file loaded: a link is refused even when it leads to a
// trusted library, while an open descriptor of the caller's passes.
TEST(Dso, RefusesLinksButNotTheCallersDescriptor)
{
    const std::string libm = libm_path();
    const std::string copy = kesta_test::temp_dir() + "/libm-linked.so";
    std::filesystem::copy_file(libm, copy, std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(chmod(copy.c_str(), 0644), 0);
    const std::string link = kesta_test::temp_dir() + "/libm-link.so";
    std::filesystem::remove(link);
    std::filesystem::create_symlink(copy, link);
    const std::string chain = kesta_test::temp_dir() + "/libm-chain.so";
    std::filesystem::remove(chain);
    std::filesystem::create_symlink("libm-link.so", chain);  // relative, through another link
    for (const std::string &p : {link, chain}) {
        kesta_dso *d = kesta_dso_load(p.c_str());
        EXPECT_EQ(d, nullptr) << p;
        kesta_dso_free(d);
    }
    const int fd = open(copy.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string own = "/proc/self/fd/" + std::to_string(fd);
    kesta_dso *d = kesta_dso_load(own.c_str());
    EXPECT_NE(d, nullptr);
    EXPECT_NE(kesta_dso_getfunction(d, "cos"), nullptr);
    kesta_dso_free(d);
    for (const char *p : {"/proc/self/fd/", "/proc/self/fd/x1", "/proc/self/fd/1/../3"})
        EXPECT_EQ(kesta_dso_load(p), nullptr) << p;
    close(fd);
}

TEST(Atomic, CountersAgreeUnderContention)
{
    volatile int32_t counter = 0;
    kesta_atomic_set(&counter, 5);
    EXPECT_EQ(kesta_atomic_get(&counter), 5);
    EXPECT_EQ(kesta_atomic_inc(&counter), 6);
    EXPECT_EQ(kesta_atomic_dec(&counter), 5);

    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) kesta_atomic_inc(&counter);
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(kesta_atomic_get(&counter), 80005);

    // Exactly one of many releases sees the count reach zero.
    kesta_atomic_set(&counter, 4000);
    volatile int32_t zeros = 0;
    threads.clear();
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i)
                if (kesta_atomic_dec_and_test(&counter)) kesta_atomic_inc(&zeros);
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(kesta_atomic_get(&counter), 0);
    EXPECT_EQ(kesta_atomic_get(&zeros), 1);
    EXPECT_EQ(kesta_atomic_inc(nullptr), 0);
    EXPECT_EQ(kesta_atomic_dec_and_test(nullptr), 0);
}

TEST(Lock, IsRecursiveAndExcludesOtherThreads)
{
    kesta_lock *lock = kesta_lock_new();
    ASSERT_NE(lock, nullptr);
    ASSERT_EQ(kesta_lock_lock(lock), 1);
    ASSERT_EQ(kesta_lock_lock(lock), 1);  // the holder may take it again
    EXPECT_EQ(kesta_lock_unlock(lock), 1);
    EXPECT_EQ(kesta_lock_unlock(lock), 1);

    int64_t shared = 0;  // plain data guarded only by the lock
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                kesta_lock_lock(lock);
                kesta_lock_lock(lock);
                ++shared;
                kesta_lock_unlock(lock);
                kesta_lock_unlock(lock);
            }
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(shared, 16000);
    kesta_lock_free(lock);
    EXPECT_EQ(kesta_lock_lock(nullptr), 0);
    EXPECT_EQ(kesta_lock_unlock(nullptr), 0);
    kesta_lock_free(nullptr);
}

}  // namespace
