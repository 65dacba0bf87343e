// The exported functions of the platform library when memory runs out: an
// allocation refused anywhere inside answers the function's failure result.
// Their callers are C code, through which an exception cannot pass: before,
// the first refused allocation ended the calling process. This program
// replaces the allocator so that the test decides which allocations fail:
// those above a size (an address-space limit met by a large one), or every
// one from the n-th on (memory gone in the middle of a call).
#include <kesta/log.h>
#include <kesta/platform.h>

#include "support/peer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <vector>

namespace {

std::atomic<size_t> g_largest{SIZE_MAX};  // a larger allocation is refused
std::atomic<long> g_left{-1};             // >= 0: allocations granted before all are refused
std::atomic<bool> g_refused{false};       // an allocation was refused since the last arming

void *allocate(size_t size)
{
    bool refuse = size > g_largest.load();
    if (!refuse && g_left.load() >= 0) refuse = g_left.fetch_sub(1) <= 0;
    if (refuse) {
        g_refused = true;
        throw std::bad_alloc();
    }
    if (void *p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

void *allocate_nothrow(size_t size) noexcept
{
    try {
        return allocate(size);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

// Refusal armed for one call; disarmed before anything is checked.
struct Refusing {
    Refusing(size_t largest, long left)
    {
        g_refused = false;
        g_left = left;
        g_largest = largest;
    }
    ~Refusing() { disarm(); }
    static void disarm()
    {
        g_largest = SIZE_MAX;
        g_left = -1;
    }
};

std::string hkcu() { return std::string(std::getenv("KESTA_ROOT")) + "/HKCU.reg"; }

}  // namespace

void *operator new(size_t size) { return allocate(size); }
void *operator new[](size_t size) { return allocate(size); }
void *operator new(size_t size, const std::nothrow_t &) noexcept { return allocate_nothrow(size); }
void *operator new[](size_t size, const std::nothrow_t &) noexcept { return allocate_nothrow(size); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, size_t) noexcept { std::free(p); }
void operator delete[](void *p, size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }

// A sound hive of some megabytes read where no allocation of a megabyte is
// granted: the reading fails with the registry's out-of-memory result, and
// the process goes on to read it once memory is there again.
TEST(NoMemory, ALargeHiveReadUnderALimitFailsCleanly)
{
    std::string text = "Windows Registry Editor Version 5.00\n\n";
    char line[96];
    for (int i = 0; i < 40000; ++i) {
        std::snprintf(line, sizeof line, "[HKEY_CURRENT_USER\\Big\\Key%05d]\n\"n\"=dword:%08x\n\n", i, unsigned(i));
        text += line;
    }
    ASSERT_GT(text.size(), size_t(2) << 20);
    kesta_test::write_file(hkcu(), text);
    kesta_regkey *key = nullptr;
    int opened = 0;
    uint32_t read = 0;
    {
        Refusing refusing(1 << 20, -1);
        opened = kesta_reg_openkey(KESTA_HKEY_CURRENT_USER, "Big\\Key00007", 0, &key);
        read = kesta_reg_readdword(KESTA_HKEY_CURRENT_USER, "Big\\Key00009", "n", 0xdeadbeef);
    }
    EXPECT_EQ(opened, KESTA_REG_E_NO_MEMORY);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(read, 0xdeadbeefu);
    EXPECT_EQ(kesta_reg_readdword(KESTA_HKEY_CURRENT_USER, "Big\\Key00009", "n", 0xdeadbeef), 9u);
    EXPECT_EQ(kesta_test::read_text(hkcu()), text);
    unlink(hkcu().c_str());
}

// Each export, with memory gone after 0, 1, 2, ... allocations until it no
// longer meets a refusal: every run answers either the failure result (when
// an allocation was refused) or the success result, and the files it
// touches stay usable.
TEST(NoMemory, ExportsAnswerTheirFailureWhenMemoryRunsOut)
{
    const std::string root = std::getenv("KESTA_ROOT");
    unlink(hkcu().c_str());  // a small hive: each export runs hundreds of times
    ASSERT_EQ(kesta_folder_make((root + "/files").c_str()), 1);
    const std::string file = root + "/files/data";
    kesta_test::write_file(file, std::string("content"));
    kesta_regkey *setting = nullptr;
    ASSERT_EQ(kesta_reg_openkey(KESTA_HKEY_CURRENT_USER, "Software\\Set", 1, &setting), KESTA_REG_OK);
    const unsigned char dword[4] = {5, 0, 0, 0};
    const unsigned char der[] = {0x30, 0x03, 0x02, 0x01, 0x07};
    kesta_shm *shm = kesta_shm_open("KestaNoMemory", 64, KESTA_SHM_CREATE, nullptr);
    ASSERT_NE(shm, nullptr);
    const std::string logPrefix = root + "/files/log";
    kesta_log_sink *sink = kesta_log_open(logPrefix.c_str());
    ASSERT_NE(sink, nullptr);

    struct Case {
        const char *name;
        int success, failure;
        std::function<int()> call;
        std::function<void()> prepare = [] {};  // before each run, with memory to spare
    };
    const std::vector<Case> cases = {
        {"kesta_reg_openkey", KESTA_REG_OK, KESTA_REG_E_NO_MEMORY,
         [] {
             kesta_regkey *k = nullptr;
             const int rc = kesta_reg_openkey(KESTA_HKEY_CURRENT_USER, "Software\\Made\\Here", 1, &k);
             kesta_reg_closekey(k);
             return rc;
         }},
        {"kesta_reg_setvalue", KESTA_REG_OK, KESTA_REG_E_NO_MEMORY,
         [&] { return kesta_reg_setvalue(setting, "v", KESTA_REG_DWORD, dword, 4); }},
        {"kesta_reg_readdword", 5, 99,
         [] { return int(kesta_reg_readdword(KESTA_HKEY_CURRENT_USER, "Software\\Set", "v", 99)); }},
        {"kesta_reg_deletekey", KESTA_REG_OK, KESTA_REG_E_NO_MEMORY,
         [] { return kesta_reg_deletekey(KESTA_HKEY_CURRENT_USER, "Software\\Gone"); },
         [] {
             kesta_regkey *k = nullptr;
             ASSERT_EQ(kesta_reg_openkey(KESTA_HKEY_CURRENT_USER, "Software\\Gone", 1, &k), KESTA_REG_OK);
             kesta_reg_closekey(k);
         }},
        {"kesta_file_read", 1, 0,
         [&] {
             unsigned char *bytes = nullptr;
             int32_t length = 0;
             const int rc = kesta_file_read(file.c_str(), &bytes, &length);
             kesta_free(bytes);
             return rc;
         }},
        {"kesta_file_replace", 1, 0,
         [&] { return kesta_file_replace(file.c_str(), reinterpret_cast<const unsigned char *>("content"), 7, 0600); }},
        {"kesta_sysstore_put", 1, 0,
         [&] {
             kesta_sysstore_cert c{};
             c.der = const_cast<unsigned char *>(der);
             c.der_length = int32_t(sizeof der);
             return kesta_sysstore_put(KESTA_SYSSTORE_USER, &c);
         }},
        {"kesta_shm_replace", 1, 0, [&] { return kesta_shm_replace(shm, der, int32_t(sizeof der)); }},
        {"kesta_folder_get", 1, 0,
         [] {
             char *folder = kesta_folder_get(KESTA_FOLDER_USER_DATA);
             kesta_free(folder);
             return folder ? 1 : 0;
         }},
        {"kesta_log_configure", 1, 0, [&] { return kesta_log_configure(logPrefix.c_str()); }},
        {"kesta_log_open", 1, 0,
         [&] {
             kesta_log_sink *opened = kesta_log_open(logPrefix.c_str());
             kesta_log_free(opened);
             return opened ? 1 : 0;
         }},
        {"kesta_log_sink_write", 1, 0, [&] { return kesta_log_sink_write(sink, KESTA_LOG_ERROR, "written"); }},
        {"kesta_log_sink_source_line", 1, 0,
         [&] { return kesta_log_sink_source_line(sink, KESTA_LOG_ERROR, "source.cpp", 12, "placed", 7); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bool finished = false;
        for (long left = 0; left < 5000 && !finished; ++left) {
            c.prepare();
            int result = 0;
            bool refused = false;
            {
                Refusing refusing(SIZE_MAX, left);
                result = c.call();
                refused = g_refused;
            }
            ASSERT_EQ(result, refused ? c.failure : c.success) << "after " << left << " allocations";
            finished = !refused;
        }
        EXPECT_TRUE(finished);
    }
    kesta_reg_closekey(setting);
    EXPECT_EQ(kesta_test::read_text(file), "content");
    unsigned char object[sizeof der] = {};
    EXPECT_EQ(kesta_shm_check(shm), 1);
    EXPECT_EQ(kesta_shm_read(shm, 0, object, int32_t(sizeof object)), 1);
    EXPECT_EQ(std::vector<unsigned char>(object, object + sizeof object), std::vector<unsigned char>(der, der + sizeof der));
    kesta_shm_close(shm);
    // Both sinks still write once memory is there again.
    EXPECT_EQ(kesta_log_write(KESTA_LOG_ERROR, "configured"), 1);
    EXPECT_EQ(kesta_log_sink_write(sink, KESTA_LOG_ERROR, "own"), 1);
    kesta_log_close();
    kesta_log_free(sink);
    std::string logged;
    for (const auto &entry : std::filesystem::directory_iterator(root + "/files"))
        if (entry.path().filename().string().rfind("log.", 0) == 0) logged += kesta_test::read_text(entry.path());
    for (const char *line : {"] written\n", "] [source.cpp,12] placed7\n", "] configured\n", "] own\n"})
        EXPECT_NE(logged.find(line), std::string::npos) << line << " in " << logged;
    EXPECT_EQ(kesta_reg_readdword(KESTA_HKEY_CURRENT_USER, "Software\\Set", "v", 99), 5u);
}
