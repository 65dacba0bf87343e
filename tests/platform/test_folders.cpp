// The folders of the system, with and without KESTA_ROOT, and safe names.
#include <kesta/platform.h>

#include "support/needs_root.h"
#include "support/peer.h"
#include "support/processes.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

namespace {

std::string get(int which)
{
    char *p = kesta_folder_get(which);
    std::string out = p ? p : "<null>";
    kesta_free(p);
    return out;
}

// Sets environment variables for one test and restores them afterwards.
class Env {
public:
    void set(const char *name, const char *value)
    {
        const char *old = std::getenv(name);
        saved_.push_back({name, old ? std::string(old) : std::string(), old != nullptr});
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~Env()
    {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->had)
                setenv(it->name.c_str(), it->value.c_str(), 1);
            else
                unsetenv(it->name.c_str());
        }
    }

private:
    struct Saved {
        std::string name, value;
        bool had;
    };
    std::vector<Saved> saved_;
};

TEST(Folders, EverythingLivesBelowKestaRoot)
{
    std::string root = std::getenv("KESTA_ROOT");
    EXPECT_EQ(get(KESTA_FOLDER_USER_DATA), root + "/user");
    EXPECT_EQ(get(KESTA_FOLDER_COMMON_DATA), root + "/common");
    EXPECT_EQ(get(KESTA_FOLDER_RUNTIME), root + "/run");
    struct stat st;
    ASSERT_EQ(stat((root + "/run").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    std::string self(exe, size_t(n));
    EXPECT_EQ(get(KESTA_FOLDER_PROGRAM), self.substr(0, self.rfind('/')));
    EXPECT_EQ(get(99), "<null>");
}

TEST(Folders, WithoutKestaRootTheXdgFoldersCount)
{
    std::string base = kesta_test::temp_dir() + "/xdg";
    Env env;
    env.set("KESTA_ROOT", nullptr);
    env.set("XDG_DATA_HOME", (base + "/data").c_str());
    env.set("XDG_RUNTIME_DIR", (base + "/rt").c_str());
    env.set("HOME", (base + "/home").c_str());
    EXPECT_EQ(get(KESTA_FOLDER_USER_DATA), base + "/data/KESTA");
    EXPECT_EQ(get(KESTA_FOLDER_COMMON_DATA), "/var/lib/kesta");
    EXPECT_EQ(get(KESTA_FOLDER_RUNTIME), base + "/rt/kesta");
    env.set("XDG_DATA_HOME", "relative/path");  // not absolute: ignored
    EXPECT_EQ(get(KESTA_FOLDER_USER_DATA), base + "/home/.local/share/KESTA");
}

TEST(Folders, ARuntimeFolderOthersMayEnterIsRefused)
{
    std::string base = kesta_test::temp_dir() + "/open";
    ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((base + "/run").c_str(), 0755), 0);
    chmod((base + "/run").c_str(), 0755);
    Env env;
    env.set("KESTA_ROOT", base.c_str());
    EXPECT_EQ(get(KESTA_FOLDER_RUNTIME), "<null>");
    EXPECT_EQ(kesta_named_mutex_open("x"), nullptr);
}

// Runs body in a child process as user uid (0 when it succeeds) and returns
// its exit status; the child's environment has no KESTA_ROOT, no session
// runtime folder and no XDG data or configuration folder, and its home is
// home, so the shared fallback is used and recorded there.
int as_user(uid_t uid, const std::string &home, const std::function<int()> &body)
{
    return kesta_test::in_child([&] {
        unsetenv("KESTA_ROOT");
        unsetenv("XDG_RUNTIME_DIR");
        unsetenv("XDG_DATA_HOME");
        unsetenv("XDG_CONFIG_HOME");
        setenv("HOME", home.c_str(), 1);
        if (!kesta_test::become_user(uid)) return 100;
        return body();
    });
}

// The runtime folder a process of the user gets, and whether its named
// mutexes and shared memory work there ("<null>" when there is none).
std::string runtime_of(uid_t uid, const std::string &home, const std::string &report)
{
    EXPECT_EQ(as_user(uid, home, [&] {
                  char *run = kesta_folder_get(KESTA_FOLDER_RUNTIME);
                  std::string out = run ? run : "<null>";
                  kesta_free(run);
                  kesta_named_mutex *m = kesta_named_mutex_open("KestaSharedFallback");
                  kesta_shm *shm = kesta_shm_open("KestaSharedFallback", 4096, KESTA_SHM_CREATE, nullptr);
                  if (!m || kesta_named_mutex_lock(m, 1000) != 1 || !shm) out += " (no named objects)";
                  kesta_shm_close(shm);
                  kesta_named_mutex_close(m);
                  kesta_test::write_file(report, out);
                  return 0;
              }),
              0);
    return kesta_test::read_text(report);
}

// Without a session folder the runtime folder goes to /tmp, where another
// user may have taken its name first, or every name the user could guess:
// such names (a folder of another user, a link, a folder of ours that others
// may enter) are never used; the user gets a folder of its own that nobody
// could make first, which every process of the user then finds, and a new
// one when the recorded folder is gone and its name was taken meanwhile.
TEST(Folders, ASharedRuntimeFolderOthersTookIsNotUsed)
{
    if (geteuid() != 0) {
        if (std::getenv("CI")) FAIL() << "needs root to act as two users";
        GTEST_SKIP() << "needs root to act as two users";
    }
    const uid_t user = uid_t(50000 + getpid() % 10000), other = 65534;
    const std::string base = "/tmp/kesta-" + std::to_string(user);
    // A home the user can reach (the test's own folders are root's alone).
    std::string home = "/tmp/kesta-test-home-XXXXXX";
    ASSERT_NE(mkdtemp(home.data()), nullptr);
    ASSERT_EQ(chown(home.c_str(), user, user), 0);
    const std::string report = home + "/report";
    auto taken_names = [&] {
        std::vector<std::string> out;
        for (int n = 0; n < 16; ++n) out.push_back(n ? base + "." + std::to_string(n) : base);
        return out;
    };
    auto clean = [&] {
        for (const auto &e : std::filesystem::directory_iterator("/tmp"))
            if (e.path().string().rfind(base, 0) == 0) std::filesystem::remove_all(e.path());
    };
    clean();
    struct Case {
        const char *what;
        std::function<void()> take;
    } cases[] = {
        {"a folder of root, a link to a folder of the user, a folder of the user others may enter",
         [&] {
             ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
             ASSERT_EQ(mkdir((base + "-target").c_str(), 0700), 0);
             ASSERT_EQ(chown((base + "-target").c_str(), user, user), 0);
             ASSERT_EQ(symlink((base + "-target").c_str(), (base + ".1").c_str()), 0);
             ASSERT_EQ(mkdir((base + ".2").c_str(), 0755), 0);
             ASSERT_EQ(chown((base + ".2").c_str(), user, user), 0);
             ASSERT_EQ(chmod((base + ".2").c_str(), 0755), 0);
         }},
        {"sixteen names made first by another user",
         [&] {
             ASSERT_EQ(as_user(other, "/", [&] {
                           for (const std::string &name : taken_names())
                               if (mkdir(name.c_str(), 0700) != 0) return 1;
                           return 0;
                       }),
                       0);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        clean();
        std::filesystem::remove(home + "/.local/share/KESTA/runtime-folder");
        ASSERT_NO_FATAL_FAILURE(c.take());
        const std::string first = runtime_of(user, home, report);
        EXPECT_EQ(runtime_of(user, home, report), first);  // every process finds the same one
        for (const std::string &name : taken_names()) EXPECT_NE(first, name);
        EXPECT_EQ(first.rfind(base + "-", 0), 0u) << first;
        struct stat st {};
        ASSERT_EQ(lstat(first.c_str(), &st), 0) << first;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, user);
        EXPECT_EQ(st.st_mode & 07777, 0700u);

        // The folder is cleaned away and another user takes its name.
        std::filesystem::remove_all(first);
        ASSERT_EQ(as_user(other, "/", [&] { return mkdir(first.c_str(), 0700) == 0 ? 0 : 1; }), 0);
        const std::string second = runtime_of(user, home, report);
        EXPECT_NE(second, first);
        EXPECT_EQ(second.rfind(base + "-", 0), 0u) << second;
        ASSERT_EQ(lstat(second.c_str(), &st), 0) << second;
        EXPECT_EQ(st.st_uid, user);
        EXPECT_EQ(runtime_of(user, home, report), second);
    }
    if (std::filesystem::exists(base + "-target"))
        EXPECT_TRUE(std::filesystem::is_empty(base + "-target"));  // nothing was put through the link
    clean();
    std::filesystem::remove_all(home);
}

// The suite's folders below the user's home: the folders above them are the
// user's, passed through and left as they are, also when the user keeps
// them closed to writing (a home of 0555, a ~/.local of 0500), and one the
// user closed to passing too makes the store's put fail rather than be
// opened; a folder of the suite's own that an odd umask left without the
// owner's write bit is mended, as before.
TEST(Folders, OnlyTheSuitesOwnFoldersAreMended)
{
    KESTA_TEST_NEEDS_ROOT("act as a user whom file modes bind");
    const uid_t user = uid_t(50000 + getpid() % 10000);
    struct Case {
        const char *what;
        mode_t local;     // of ~/.local
        int failed;       // 1: the store's put, 2: the registry write
        mode_t own;       // ~/.local/share/KESTA afterwards (0500 before)
        const char *made;  // the store's file, when it is made
    } cases[] = {
        {"~/.local passed through", 0500, 0, 0700, "/.local/share/KESTA/system-my.db"},
        {"~/.local closed to its owner", 0600, 1, 0500, nullptr},
    };
    // A put into the store of the user's data and a write into the user's hive.
    auto puts = [] {
        int failed = 0;
        unsigned char der[] = {0x30, 0x03, 0x02, 0x01, 0x01};
        kesta_sysstore_cert cert{};
        cert.der = der;
        cert.der_length = sizeof der;
        if (kesta_sysstore_put(KESTA_SYSSTORE_USER, &cert) != 1) failed |= 1;
        kesta_regkey *key = nullptr;
        const unsigned char text[] = "kept";
        if (kesta_reg_openkey(KESTA_HKEY_CURRENT_USER, "Software\\KestaFolders", 1, &key) != KESTA_REG_OK ||
            kesta_reg_setvalue(key, "Value", KESTA_REG_SZ, text, sizeof text) != KESTA_REG_OK)
            failed |= 2;
        kesta_reg_closekey(key);
        return failed;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A home the user can reach (the test's own folders are root's alone).
        std::string home = "/tmp/kesta-test-home-XXXXXX";
        ASSERT_NE(mkdtemp(home.data()), nullptr);
        struct Folder {
            const char *path;
            mode_t mode, after;
        } folders[] = {
            {"", 0555, 0555},
            {"/.local", c.local, c.local},
            {"/.local/share", 0700, 0700},
            {"/.local/share/KESTA", 0500, c.own},
            {"/.config", 0700, 0700},
        };
        for (const Folder &f : folders) {
            const std::string path = home + f.path;
            if (*f.path) {
                ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
            }
            ASSERT_EQ(chown(path.c_str(), user, user), 0);
        }
        for (auto f = std::rbegin(folders); f != std::rend(folders); ++f)
            ASSERT_EQ(chmod((home + f->path).c_str(), f->mode), 0);

        EXPECT_EQ(as_user(user, home, puts), c.failed) << "1: the store's put failed, 2: the registry write failed";
        for (const Folder &f : folders) {
            struct stat st {};
            ASSERT_EQ(lstat((home + f.path).c_str(), &st), 0) << f.path;
            EXPECT_EQ(st.st_mode & 07777, f.after) << "~" << f.path;
        }
        EXPECT_TRUE(std::filesystem::exists(home + "/.config/KESTA/HKCU.reg"));
        if (c.made) {
            EXPECT_TRUE(std::filesystem::exists(home + c.made)) << c.made;
        }
        chmod(home.c_str(), 0700);
        chmod((home + "/.local").c_str(), 0700);
        std::filesystem::remove_all(home);
    }
}

// Folders made where others may write: a place that is not sticky is
// refused, and so is a component that is a link or another user's folder;
// what is made is the user's with the asked mode.
TEST(Folders, FoldersInASharedPlaceAreMadeSafely)
{
    const std::string base = kesta_test::temp_dir() + "/shared";
    ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
    const std::string open_place = base + "/open", sticky = base + "/sticky", elsewhere = base + "/elsewhere";
    for (const std::string &p : {open_place, sticky, elsewhere}) ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
    ASSERT_EQ(chmod(open_place.c_str(), 0777), 0);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), (sticky + "/link").c_str()), 0);

    EXPECT_EQ(kesta_folder_make((open_place + "/x").c_str()), 0);
    EXPECT_EQ(access((open_place + "/x").c_str(), F_OK), -1);
    EXPECT_EQ(kesta_folder_make((sticky + "/link/x").c_str()), 0);
    EXPECT_EQ(access((elsewhere + "/x").c_str(), F_OK), -1);
    if (geteuid() == 0) {
        ASSERT_EQ(mkdir((sticky + "/theirs").c_str(), 0755), 0);
        ASSERT_EQ(chown((sticky + "/theirs").c_str(), 65534, 65534), 0);
        EXPECT_EQ(kesta_folder_make((sticky + "/theirs/x").c_str()), 0);
    }
    ASSERT_EQ(kesta_folder_make((sticky + "/mine/a/b").c_str()), 1);
    for (const char *p : {"/mine", "/mine/a", "/mine/a/b"}) {
        struct stat st {};
        ASSERT_EQ(lstat((sticky + p).c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
    }
}

TEST(Folders, SafeNames)
{
    struct Case {
        const char *name;
        int safe;
    } cases[] = {{"KESTA_MUTEX_A78BBF83", 1}, {"a.b-c_d", 1}, {"...", 1}, {"", 0}, {".", 0}, {"..", 0},
                 {"a/b", 0},                  {"a\\b", 0},   {"a b", 0}, {"\xc3\xa9", 0}, {"a\n", 0}};
    for (const auto &c : cases) EXPECT_EQ(kesta_platform_is_safe_name(c.name), c.safe) << c.name;
    EXPECT_EQ(kesta_platform_is_safe_name(nullptr), 0);
}

}  // namespace
