// Library loading, atomic counters and recursive locks.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "kesta/util.h"
#include "support/peer.h"
#include "support/elf_image.h"
#include "support/processes.h"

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

std::string read_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const std::string &path, const std::string &bytes, mode_t mode = 0644)
{
    std::filesystem::remove(path);
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    chmod(path.c_str(), mode);
}

// What a child that loads a library answers (exit codes apart from the
// sanitizers' 1 and 23, so that a crash they report is no answer).
enum Loaded { kLoaded = 40, kRefusedAsDamaged = 41, kRefused = 42, kNoFunction = 43 };

// Loads path in a child process, so that a crash or a block of the loader
// is a failed case and not the end of the test: a Loaded value, another
// exit code, the signal as a negative number for a child killed by one,
// and -1 for one still running after 30 seconds.
int load_in_child(const std::string &path)
{
    const pid_t child = fork();
    if (child == 0) {
        errno = 0;
        kesta_dso *d = kesta_dso_load(path.c_str());
        const int cause = errno;
        if (!d) _exit(cause == ENOEXEC ? kRefusedAsDamaged : kRefused);
        auto sum = reinterpret_cast<int (*)()>(kesta_dso_getfunction(d, "dso_sample_sum"));
        _exit(sum && sum() != 0 ? kLoaded : kNoFunction);
    }
    if (child < 0) return -2;
    const int status = kesta_test::wait_for_children({child}, std::chrono::steady_clock::now() + std::chrono::seconds(30))[0];
    if (status == -1) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// A library cut short, damaged or of another kind is refused before the
// dynamic loader maps it: mapped pages past the end of a cut file would end
// the process with SIGBUS, and a cut inside the last page would load with
// bytes missing. A FIFO in a library's place is refused without waiting
// for a writer.
TEST(Dso, RefusesLibrariesCutShortDamagedOrOfAnotherKind)
{
    const std::string sample = read_bytes(DSO_SAMPLE);
    const std::vector<kesta_test::FileSpan> segments = kesta_test::loadable_spans(sample);
    ASSERT_GE(segments.size(), 2u);
    ElfW(Ehdr) header;
    std::memcpy(&header, sample.data(), sizeof header);
    uint64_t loadEnd = 0;
    for (const kesta_test::FileSpan &s : segments) loadEnd = std::max(loadEnd, s.offset + s.size);
    ASSERT_LE(loadEnd, sample.size());

    auto with = [&](size_t at, const void *bytes, size_t n) {
        std::string copy = sample;
        std::memcpy(copy.data() + at, bytes, n);
        return copy;
    };
    const unsigned char class32 = ELFCLASS32;
    const uint16_t otherMachine = header.e_machine == EM_AARCH64 ? EM_X86_64 : EM_AARCH64;
    const uint16_t manyHeaders = 0xFFFF;
    const uint64_t farAway = ~uint64_t(0) - 8;
    size_t firstLoad = 0;  // the index of the first PT_LOAD among all program headers
    for (ElfW(Phdr) h; firstLoad < header.e_phnum; ++firstLoad) {
        std::memcpy(&h, sample.data() + header.e_phoff + firstLoad * sizeof h, sizeof h);
        if (h.p_type == PT_LOAD) break;
    }
    const size_t loadOffsetAt = header.e_phoff + firstLoad * sizeof(ElfW(Phdr)) + offsetof(ElfW(Phdr), p_offset);

    struct Case {
        std::string name;
        std::string bytes;
        int expected;  // as load_in_child answers
    };
    std::vector<Case> cases = {
        {"the whole library", sample, kLoaded},
        {"cut inside the ELF header", sample.substr(0, 40), kRefusedAsDamaged},
        {"cut inside the program headers", sample.substr(0, header.e_phoff + sizeof(ElfW(Phdr)) + 10), kRefusedAsDamaged},
        {"one byte short of its last loadable segment", sample.substr(0, loadEnd - 1), kRefusedAsDamaged},
        {"a 32-bit header", with(EI_CLASS, &class32, 1), kRefusedAsDamaged},
        {"another machine", with(offsetof(ElfW(Ehdr), e_machine), &otherMachine, 2), kRefusedAsDamaged},
        {"more program headers than a library has", with(offsetof(ElfW(Ehdr), e_phnum), &manyHeaders, 2), kRefusedAsDamaged},
        {"program headers at an offset that overflows", with(offsetof(ElfW(Ehdr), e_phoff), &farAway, 8), kRefusedAsDamaged},
        {"a segment at an offset that overflows", with(loadOffsetAt, &farAway, 8), kRefusedAsDamaged},
        {"zeros", std::string(sample.size(), '\0'), kRefusedAsDamaged},
    };
    for (size_t i = 0; i < segments.size(); ++i)
        cases.push_back({"cut inside loadable segment " + std::to_string(i),
                         sample.substr(0, segments[i].offset + segments[i].size / 2), kRefusedAsDamaged});

    const std::string folder = kesta_test::temp_dir() + "/damaged-libraries";
    std::filesystem::create_directories(folder);
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string path = folder + "/case" + std::to_string(i) + ".so";
        write_bytes(path, cases[i].bytes);
        EXPECT_EQ(load_in_child(path), cases[i].expected) << cases[i].name;
    }

    const std::string fifo = folder + "/fifo.so";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    EXPECT_EQ(load_in_child(fifo), kRefused) << "a FIFO";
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
