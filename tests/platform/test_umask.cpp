// What a process of the user makes under an odd umask must never refuse a
// later process of the same user: every file and folder the system makes is
// the user's with its own mode, whatever the umask.
#include <kesta/log.h>
#include <kesta/platform.h>

#include "support/needs_root.h"
#include "support/processes.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// What a run of the user does with the files and folders below root: a bit
// for each step that failed.
enum Step { kFolders = 1, kRegistry = 2, kSavedFile = 4, kSystemStore = 8, kLog = 16 };

int work(const std::string &root)
{
    int failed = 0;
    char *run = kesta_folder_get(KESTA_FOLDER_RUNTIME);
    if (!run || kesta_folder_make((root + "/user").c_str()) != 1) failed |= kFolders;
    kesta_free(run);
    kesta_regkey *key = nullptr;
    const unsigned char text[] = "umask";
    if (kesta_reg_openkey(KESTA_HKEY_CURRENT_USER, "Software\\KestaUmask", 1, &key) != KESTA_REG_OK ||
        kesta_reg_setvalue(key, "Value", KESTA_REG_SZ, text, sizeof text) != KESTA_REG_OK)
        failed |= kRegistry;
    kesta_reg_closekey(key);
    const unsigned char bytes[] = {1, 2, 3};
    if (kesta_file_replace((root + "/user/saved").c_str(), bytes, sizeof bytes, 0600) != 1) failed |= kSavedFile;
    unsigned char der[] = {0x30, 0x03, 0x02, 0x01, 0x01};
    kesta_sysstore_cert cert{};
    cert.der = der;
    cert.der_length = sizeof der;
    if (kesta_sysstore_put(KESTA_SYSSTORE_USER, &cert) != 1) failed |= kSystemStore;
    if (kesta_log_configure((root + "/user/kesta").c_str()) != 1 || kesta_log_write(KESTA_LOG_ERROR, "umask") != 1)
        failed |= kLog;
    kesta_log_close();
    return failed;
}

// Runs work in a child process as user uid under the umask; its failed steps
// (-1 for a child that could not become the user or was killed).
int run_as(uid_t uid, mode_t mask, const std::string &root)
{
    const int status = kesta_test::in_child([&] {
        setenv("KESTA_ROOT", root.c_str(), 1);
        if (!kesta_test::become_user(uid)) return 100;
        umask(mask);
        return work(root);
    });
    return status == 100 ? -1 : status;
}

TEST(Umask, AnOddUmaskLeavesNothingThatRefusesLaterRuns)
{
    KESTA_TEST_NEEDS_ROOT("act as a user whom file modes bind");
    const uid_t user = 65534;
    for (mode_t mask : {mode_t(0277), mode_t(0477), mode_t(0777)}) {
        SCOPED_TRACE(testing::Message() << "umask 0" << std::oct << mask);
        // A root folder the user owns, reachable by the user.
        std::string root = "/tmp/kesta-umask-XXXXXX";
        ASSERT_NE(mkdtemp(root.data()), nullptr);
        ASSERT_EQ(chown(root.c_str(), user, user), 0);
        EXPECT_EQ(run_as(user, mask, root), 0) << "under the odd umask itself";
        EXPECT_EQ(run_as(user, 022, root), 0) << "a later run";
        EXPECT_EQ(run_as(user, mask, root), 0) << "a later run under the odd umask";
        int files = 0, folders = 0;
        for (const auto &e : std::filesystem::recursive_directory_iterator(root)) {
            struct stat st {};
            ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, user) << e.path();
            if (S_ISDIR(st.st_mode)) {
                ++folders;
                EXPECT_EQ(st.st_mode & 07777, 0700u) << e.path();
            } else {
                ++files;
                EXPECT_TRUE(S_ISREG(st.st_mode)) << e.path();
                EXPECT_EQ(st.st_mode & 07777, 0600u) << e.path();
            }
        }
        EXPECT_GE(folders, 2);  // user/ and run/
        EXPECT_GE(files, 6);    // the hive, the saved file, the store, their locks, the log
        std::filesystem::remove_all(root);
    }
}

}  // namespace
