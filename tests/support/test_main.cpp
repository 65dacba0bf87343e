// Every test program runs with KESTA_ROOT set to a fresh folder, so that
// nothing a test does touches the real home directory.
#include <gtest/gtest.h>

#include "support/test_root.h"

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    std::string root = kesta_test::make_root();
    if (root.empty()) return 2;
    int rc = RUN_ALL_TESTS();
    kesta_test::remove_root(root);
    return rc;
}
