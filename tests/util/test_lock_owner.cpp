// The lock refuses a release by a thread that does not hold it, and one
// more release than it was taken. A program of its own, outside the
// ThreadSanitizer build: the sanitizer reports those very unlocks, which the
// test makes on purpose.
#include <kesta/util.h>

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(Lock, OnlyTheHolderReleasesIt)
{
    kesta_lock *lock = kesta_lock_new();
    ASSERT_NE(lock, nullptr);
    ASSERT_EQ(kesta_lock_lock(lock), 1);
    ASSERT_EQ(kesta_lock_lock(lock), 1);
    int other_unlock = -1;
    std::thread([&] { other_unlock = kesta_lock_unlock(lock); }).join();
    EXPECT_EQ(other_unlock, 0);
    // Still held twice by this thread.
    EXPECT_EQ(kesta_lock_unlock(lock), 1);
    EXPECT_EQ(kesta_lock_unlock(lock), 1);
    EXPECT_EQ(kesta_lock_unlock(lock), 0);  // not held any more
    kesta_lock_free(lock);
}

}  // namespace
