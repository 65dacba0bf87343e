// The resource module's state holds no memory of its own: the library can be
// unloaded (or the process end) after the module was released without
// leaving a block behind. Measured from the process's first use of it, so
// this program makes no other use of the dialog library.
#include "resources.h"

#include <gtest/gtest.h>

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count (its header is not installed with GCC).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace {

size_t allocated_bytes()
{
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

TEST(ModuleMemory, StateHoldsNothingOnceReleased)
{
    size_t before = allocated_bytes();
    EXPECT_FALSE(kesta::ui::HaveResourceModule());  // the first use makes the state
    kesta::ui::UnloadResourceModule();
    EXPECT_EQ(allocated_bytes(), before);

    // A module path longer than a short string's room is given back on release.
    const std::string path = KESTA_UI_RES_DIR "/kesta_crypto_ui_res_1033.rcc";
    ASSERT_GT(path.size(), 15u);
    ASSERT_TRUE(kesta::ui::LoadResourceModule(path));
    EXPECT_FALSE(kesta::ui::ResourceString(171).empty());
    kesta::ui::UnloadResourceModule();
    EXPECT_FALSE(kesta::ui::HaveResourceModule());
}

}  // namespace
