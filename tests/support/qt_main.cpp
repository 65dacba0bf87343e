// The main of Qt tests: a fresh KESTA_ROOT, a private 0700 XDG_RUNTIME_DIR
// below it, and the application object living for the whole run (a
// QApplication on the offscreen platform for widget tests, a
// QCoreApplication for tests that must work without a display).
#include <gtest/gtest.h>

#include "support/test_root.h"

#include <cstdlib>
#include <string>
#include <sys/stat.h>

#ifdef KESTA_TEST_WIDGETS
#include <QApplication>
using App = QApplication;
#else
#include <QCoreApplication>
using App = QCoreApplication;
#endif

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    std::string root = kesta_test::make_root();
    if (root.empty()) return 2;
    std::string xdg = root + "/xdg-run";
    if (mkdir(xdg.c_str(), 0700) != 0) return 2;
    setenv("XDG_RUNTIME_DIR", xdg.c_str(), 1);
#ifdef KESTA_TEST_WIDGETS
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
#endif
    int rc;
    {
        App app(argc, argv);
        rc = RUN_ALL_TESTS();
    }
    kesta_test::remove_root(root);
    return rc;
}
