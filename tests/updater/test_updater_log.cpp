// The updater's monthly log under a fixed clock: file names, line form,
// level words, the 1,022-unit cut, the month kept for a whole run, failures
// that write nothing, and the modes of its folders and file.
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


TEST(UpdaterLog, LineOfAnEvent)
{
    remove_logs();
    std::tm now = at(2013, 4, 7, 10, 20, 30);
    UpdaterLog log = fixed(&now);
    EXPECT_TRUE(log.path().empty());
    ASSERT_EQ(log.writeLog(3, u"updatecheck.cpp", 564, u"PostRequest finished"), 1);
    EXPECT_EQ(log.path(), logs_folder() + "/2013-04.log");
    EXPECT_EQ(kesta_test::read_text(log.path()), "2013-04-07 10:20:30 INFO PostRequest finished (line 564)\n");
}

TEST(UpdaterLog, LevelWords)
{
    remove_logs();
    std::tm now = at(2024, 12, 31, 1, 2, 3);
    UpdaterLog log = fixed(&now);
    struct Case {
        int level;
        const char *line;
    } cases[] = {
        {1, "2024-12-31 01:02:03 ERROR m (line 1)\n"},
        {2, "2024-12-31 01:02:03 WARNING m (line 1)\n"},
        {3, "2024-12-31 01:02:03 INFO m (line 1)\n"},
        {4, "2024-12-31 01:02:03 DEBUG m (line 1)\n"},
        {0, "2024-12-31 01:02:03 m (line 1)\n"},
        {5, "2024-12-31 01:02:03 m (line 1)\n"},
        {-1, "2024-12-31 01:02:03 m (line 1)\n"},
    };
    std::string expected;
    for (const auto &c : cases) {
        EXPECT_EQ(log.writeLog(c.level, u"x.cpp", 1, u"m"), 1);
        expected += c.line;
    }
    EXPECT_EQ(log.path(), logs_folder() + "/2024-12.log");
    EXPECT_EQ(kesta_test::read_text(log.path()), expected) << "appended, never trimmed";
}

TEST(UpdaterLog, LongLinesAreCutAt1022Units)
{
    remove_logs();
    std::tm now = at(2013, 4, 7, 10, 20, 30);
    UpdaterLog log = fixed(&now);
    const size_t stamp = std::string("2013-04-07 10:20:30 INFO ").size();
    const size_t tail = std::string(" (line 9)").size();
    struct Case {
        std::u16string message;
        std::string line;  // before the line feed
    } cases[] = {
        // 2,000 characters: cut, the line number is not written.
        {std::u16string(2000, u'a'), "2013-04-07 10:20:30 INFO " + std::string(1022 - stamp, 'a')},
        // A line of exactly 1,022 units stays whole; one more loses its last character.
        {std::u16string(1022 - stamp - tail, u'b'),
         "2013-04-07 10:20:30 INFO " + std::string(1022 - stamp - tail, 'b') + " (line 9)"},
        {std::u16string(1023 - stamp - tail, u'c'),
         "2013-04-07 10:20:30 INFO " + std::string(1023 - stamp - tail, 'c') + " (line 9"},
        // Units, not bytes: 1,000 Chinese characters are cut like 1,000 letters.
        {std::u16string(1000, u'\u4E2D'), [&] {
             std::string s = "2013-04-07 10:20:30 INFO ";
             for (size_t i = 0; i < 1022 - stamp; ++i) s += "\xE4\xB8\xAD";
             return s;
         }()},
        // A character outside the BMP that would be split at the cut is left out whole.
        {std::u16string(1022 - stamp - 1, u'd') + u"\U0001F600" + u"e",
         "2013-04-07 10:20:30 INFO " + std::string(1022 - stamp - 1, 'd')},
    };
    std::string expected;
    for (const auto &c : cases) {
        EXPECT_EQ(log.writeLog(3, u"x.cpp", 9, c.message.c_str()), 1);
        expected += c.line + "\n";
    }
    EXPECT_EQ(kesta_test::read_text(log.path()), expected);
    // The Chinese line (the fourth) checked by an independent peer: iconv's
    // UTF-16 form of it is 1,022 units long.
    EXPECT_EQ(kesta_test::run_ok({"sh", "-c", "head -n 4 \"$0\" | tail -n 1 | tr -d '\\n' | iconv -f UTF-8 -t UTF-16LE | wc -c",
                                  log.path()}),
              std::to_string(2 * 1022) + "\n");
}

TEST(UpdaterLog, RunPastTheEndOfAMonthStaysInItsFile)
{
    remove_logs();
    std::tm now = at(2014, 1, 31, 23, 59, 0);
    UpdaterLog log = fixed(&now);
    log.initLogPath();
    EXPECT_EQ(log.path(), logs_folder() + "/2014-01.log");
    now = at(2014, 2, 1, 0, 0, 30);
    ASSERT_EQ(log.writeLog(2, u"x.cpp", 12, u"after midnight"), 1);
    EXPECT_EQ(kesta_test::read_text(logs_folder() + "/2014-01.log"),
              "2014-02-01 00:00:30 WARNING after midnight (line 12)\n");
    EXPECT_FALSE(std::filesystem::exists(logs_folder() + "/2014-02.log"));
    // A new run works the path out afresh.
    UpdaterLog next = fixed(&now);
    ASSERT_EQ(next.writeLog(4, u"x.cpp", 13, u"next run"), 1);
    EXPECT_EQ(next.path(), logs_folder() + "/2014-02.log");
}

TEST(UpdaterLog, FailuresWriteNothing)
{
    remove_logs();
    std::tm now = at(2013, 4, 7, 10, 20, 30);
    UpdaterLog log = fixed(&now);
    EXPECT_EQ(log.writeLog(3, nullptr, 1, u"no source file"), 0);
    EXPECT_EQ(log.writeLog(3, u"x.cpp", 1, nullptr), 0);
    EXPECT_EQ(log.writeLog(3, u"x.cpp", 1, u"lone \xD800 surrogate"), 0);
    EXPECT_FALSE(std::filesystem::exists(log.path()) && std::filesystem::file_size(log.path()) > 0);

    // A file where the logs folder should be: no path, nothing written, no crash.
    std::filesystem::remove_all(logs_folder());
    kesta_test::write_file(logs_folder(), std::string("not a folder"));
    UpdaterLog blocked = fixed(&now);
    EXPECT_EQ(blocked.writeLog(1, u"x.cpp", 1, u"lost"), 0);
    EXPECT_TRUE(blocked.path().empty());
    EXPECT_EQ(kesta_test::read_text(logs_folder()), "not a folder");
    std::filesystem::remove(logs_folder());
    // The next write tries again and succeeds.
    EXPECT_EQ(blocked.writeLog(1, u"x.cpp", 2, u"found"), 1);
    EXPECT_EQ(kesta_test::read_text(blocked.path()), "2013-04-07 10:20:30 ERROR found (line 2)\n");
}

}  // namespace
