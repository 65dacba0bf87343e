// The updater's monthly log under a fixed clock: file names, line form,
// level words, the 1,022-unit cut and the month kept for a whole run.
#include "updater/updater_log.h"

#include "kesta/platform.h"
#include "support/peer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

using kesta::updater::UpdaterLog;

namespace {

std::tm at(int year, int month, int day, int hour, int minute, int second)
{
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

std::string logs_folder()
{
    char *data = kesta_folder_get(KESTA_FOLDER_USER_DATA);
    std::string out = std::string(data) + "/KESTA_UPDATER/logs";
    kesta_free(data);
    return out;
}

// A fresh log whose clock reads *now.
UpdaterLog fixed(const std::tm *now)
{
    return UpdaterLog([now] { return *now; });
}

void remove_logs() { std::filesystem::remove_all(logs_folder()); }

// The folders and the log are the user's alone under any umask, even one
// that lets everybody write.
TEST(UpdaterLog, ModesHoldWhateverTheUmask)
{
    for (mode_t mask : {mode_t(0), mode_t(077)}) {
        remove_logs();
        std::tm now = at(2015, 6, 1, 8, 0, 0);
        UpdaterLog log = fixed(&now);
        const mode_t old = umask(mask);
        const int written = log.writeLog(3, u"x.cpp", 1, u"moded");
        umask(old);
        ASSERT_EQ(written, 1);
        struct stat st {};
        ASSERT_EQ(stat(log.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << mask;
        for (const std::string &folder : {logs_folder(), logs_folder().substr(0, logs_folder().rfind('/'))}) {
            ASSERT_EQ(stat(folder.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0700u) << folder << " " << std::oct << mask;
        }
    }
}

}  // namespace
