// A library whose start fails refuses every later call cleanly, and the
// start runs once however many threads race for it.
#include "driver_fixture.h"

#include <dlfcn.h>

#include <atomic>
#include <thread>

namespace {

std::atomic<int> lock_calls{0};
std::atomic<int> fail_from{-1};  // the call number from which lock creation fails

}  // namespace

// Stands in for kesta_util's lock constructor in this program, so that the
// library's start can be made to fail.
extern "C" kesta_lock *kesta_lock_new(void)
{
    int n = lock_calls++;
    if (fail_from >= 0 && n >= fail_from) return nullptr;
    static auto real = reinterpret_cast<kesta_lock *(*)(void)>(dlsym(RTLD_NEXT, "kesta_lock_new"));
    return real ? real() : nullptr;
}

namespace {

TEST(LibraryStart, AFailedStartRefusesEveryCall)
{
    devtest::write_registry({});
    int before = lock_calls;
    fail_from = before + 2;  // the third of the four locks cannot be made
    std::vector<std::thread> threads;
    std::atomic<int> lists{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            if (KESTA_PKI_DEVICE_LIST l = KestaPKICryptoGetAllDevices(-1, 0)) {
                ++lists;
                KestaPKICryptoFreeDevices(l);
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(lists, 0);
    const int after_start = lock_calls;
    EXPECT_EQ(after_start - before, 4);  // one start, never retried by the other threads
    fail_from = -1;

    EXPECT_EQ(KestaPKICryptoGetAllDevices(-1, 0), nullptr);
    EXPECT_EQ(KestaPKICryptoGetUSBDevices(1, 2, 0), nullptr);
    EXPECT_EQ(KestaPKICryptoGetPseudoDevice(), nullptr);
    KESTA_PKI_DEVICE d = nullptr;
    EXPECT_EQ(KestaPKICryptoFindDevice(0, "x", 0, &d), 0);
    EXPECT_EQ(KestaPKICryptoFindDevice(5, "x", 0, &d), 0);
    EXPECT_EQ(KestaPKICryptoGetClassFromType(0), -1);
    EXPECT_EQ(KestaPKICryptoGetNameFromType(0), nullptr);
    int32_t *types = nullptr, count = 0;
    EXPECT_EQ(KestaPKICryptoGetAllTypes(&types, &count), 0);
    EXPECT_EQ(KestaPKICryptoGetTypeFromUsbInfo(1, 2, &types, &count), 0);
    EXPECT_EQ(KestaPKICryptoIsServerType(5), 0);
    EXPECT_EQ(KestaPKICryptoRegisterPullOutInfo(0, 5, "SN"), 0);
    EXPECT_EQ(lock_calls, after_start);  // nor by any later call
}

}  // namespace
