// A process without a QApplication and without a display: the dialog
// exports answer at once with their cancel result instead of waiting for a
// user who cannot see them, on the main thread and on a worker.
#include <kesta/ui.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

TEST(NoDisplay, DialogsAnswerAtOnce)
{
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) unsetenv(name);
    auto start = std::chrono::steady_clock::now();
    KESTA_PKI_DEVICE device = KestaPKICryptoGetPseudoDevice();
    char *pin = nullptr;
    EXPECT_EQ(KestaPKIUIVerifyPassword(nullptr, device, 1, "PIN", &pin), -18);
    EXPECT_EQ(KestaPKIUIGetPassword(nullptr, "PIN", &pin), -18);
    EXPECT_EQ(pin, nullptr);
    int32_t from_worker = 0;
    std::thread([&] { from_worker = KestaPKIUIVerifyPassword(nullptr, device, 1, "PIN", &pin); }).join();
    EXPECT_EQ(from_worker, -18);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // The texts need no display.
    char *text = KestaPKIUIGetString(1);
    EXPECT_NE(text, nullptr);
    KestaPKICryptoFreeMemory(text);
}

}  // namespace
