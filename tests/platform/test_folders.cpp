// The folders of the system, with and without KESTA_ROOT, and safe names.
#include <kesta/platform.h>

#include "support/peer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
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
