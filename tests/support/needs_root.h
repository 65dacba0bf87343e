// Tests that act as another user or write what only an administrator may
// need root. A CI run (CI=true) always has it, so there its lack is a
// failure; elsewhere the test is skipped and says what it needed.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace kesta_test {

inline bool in_ci()
{
    const char *ci = std::getenv("CI");
    return ci && std::strcmp(ci, "true") == 0;
}

}  // namespace kesta_test

// Ends the test (or SetUp) at once when the process is not root; `why`
// completes "needs root to ...".
#define KESTA_TEST_NEEDS_ROOT(why)                                                   \
    do {                                                                             \
        if (geteuid() != 0) {                                                        \
            if (::kesta_test::in_ci()) GTEST_FAIL() << "needs root to " << why << " (CI=true)"; \
            GTEST_SKIP() << "needs root to " << why;                                 \
        }                                                                            \
    } while (0)
