// What a process of the user makes under an odd umask must never refuse a
// later process of the same user: every file and folder the system makes is
// the user's with its own mode, whatever the umask. What is mended is only
// ever the suite's own: never a file another user linked in under its name.
#include <kesta/log.h>
#include <kesta/platform.h>

#include "support/needs_root.h"
#include "support/peer.h"
#include "support/processes.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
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

// Runs body in a child process as user uid: its exit status, 100 when the
// child could not become the user, -1 when it was killed.
int as_user(uid_t uid, const std::function<int()> &body)
{
    return kesta_test::in_child([&] {
        if (!kesta_test::become_user(uid)) return 100;
        return body();
    });
}

// Runs work in a child process as user uid under the umask; its failed steps
// (-1 for a child that could not become the user or was killed).
int run_as(uid_t uid, mode_t mask, const std::string &root)
{
    const int status = as_user(uid, [&] {
        setenv("KESTA_ROOT", root.c_str(), 1);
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

namespace {

// An edit that writes one byte, whatever it finds.
int write_one_byte(void *, const unsigned char *, int32_t, unsigned char **out, int32_t *out_length)
{
    *out = static_cast<unsigned char *>(KESTA_MALLOC(1));
    if (!*out) return KESTA_FILE_EDIT_STOP;
    **out = 'x';
    *out_length = 1;
    return KESTA_FILE_EDIT_WRITE;
}

}  // namespace

// In a folder every user may write to (sticky, as /tmp) another user can
// give one of our files a second name: the name of a lock or log file we
// are about to open there. Such a file is neither used nor mended: a save
// fails with its lock error, a program's lock and a log are not opened, and
// the file keeps its mode and content. The other user links a file it may
// read and write (all that protected hard links let it link); root links
// one the other user may not even read, as anybody may where hard links are
// not protected (a file we may not write, whose mode used to be mended
// before it was opened).
TEST(Umask, AFileLinkedInByAnotherUserIsNeitherUsedNorMended)
{
    KESTA_TEST_NEEDS_ROOT("act as two users");
    const uid_t user = uid_t(50000 + getpid() % 10000), other = 65534;
    struct Linker {
        const char *who;
        uid_t as;
        mode_t mode;  // of the user's file
    } linkers[] = {{"the other user", other, 0666}, {"root", 0, 0400}};
    struct Opener {
        const char *what;
        const char *name;  // the name the user opens, where the link is put
        std::function<bool(const std::string &)> refused;  // run as the user in the shared folder
    } openers[] = {
        {"a save's lock", "data~lock",
         [](const std::string &folder) {
             const std::string data = folder + "/data";
             return kesta_file_update(data.c_str(), 0600, write_one_byte, nullptr) == KESTA_FILE_E_LOCK &&
                    access(data.c_str(), F_OK) != 0;
         }},
        {"a program's lock", "Orvel.lock",
         [](const std::string &folder) { return kesta_file_open_lock((folder + "/Orvel.lock").c_str()) == -1; }},
        {"a log", "TokenWatch.2026_12_16",
         [](const std::string &folder) {
             return kesta_file_open_log((folder + "/TokenWatch.2026_12_16").c_str()) == -1;
         }},
    };
    const std::string content = "the user's own notes\n";
    for (const Linker &linker : linkers)
        for (const Opener &opener : openers) {
            SCOPED_TRACE(testing::Message() << opener.what << ", linked by " << linker.who);
            std::string shared = "/tmp/kesta-shared-XXXXXX";
            ASSERT_NE(mkdtemp(shared.data()), nullptr);
            ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
            const std::string file = shared + "/notes", name = shared + "/" + opener.name;
            kesta_test::write_file(file, content);
            ASSERT_EQ(chown(file.c_str(), user, user), 0);
            ASSERT_EQ(chmod(file.c_str(), linker.mode), 0);
            ASSERT_EQ(as_user(linker.as, [&] { return link(file.c_str(), name.c_str()) == 0 ? 0 : 1; }), 0);

            EXPECT_EQ(as_user(user, [&] { return opener.refused(shared) ? 0 : 1; }), 0);
            struct stat st {};
            ASSERT_EQ(lstat(file.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, linker.mode);
            EXPECT_EQ(st.st_uid, user);
            EXPECT_EQ(st.st_nlink, 2u);
            EXPECT_EQ(kesta_test::read_text(file), content);
            std::filesystem::remove_all(shared);
        }
}
