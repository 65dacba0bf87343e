// The token watcher's log lines, and the setting that switches them off for
// the rest of the process (one test: the switch is process-wide).
#include "log.h"
#include "settings.h"

#include <gtest/gtest.h>

#include "support/peer.h"

#include <cstdlib>
#include <filesystem>

namespace {

std::string LogText()
{
    std::string folder = std::string(std::getenv("KESTA_ROOT")) + "/user/ORVEL/TokenWatch/log";
    std::string text;
    if (!std::filesystem::is_directory(folder)) return text;
    for (const auto &entry : std::filesystem::directory_iterator(folder)) {
        EXPECT_EQ(entry.path().filename().string().rfind("TokenWatch.", 0), 0u) << entry.path();
        text += kesta_test::read_text(entry.path().string());
    }
    return text;
}

std::string SettingsFile(const std::string &name, const std::string &printf_format)
{
    std::string path = kesta_test::temp_dir() + "/" + name + ".ini";
    kesta_test::write_file(path, kesta_test::printf_text(printf_format));
    return path;
}

TEST(TokenWatchLog, LinesAndTheSwitch)
{
    logLine(TW_LOG_TRACE, "loop: i = ", 41, "detect.cpp", 0);
    logLine(TW_LOG_ERROR, "loop: i = ", 42, "detect.cpp", 12);
    logLine(TW_LOG_WARNING, "negative ", 43, nullptr, -7);
    logLine(TW_LOG_WARNING, "%s%n%x", 44, "fmt.cpp", 0);
    std::string text = LogText();
    EXPECT_NE(text.find(" TRACE "), std::string::npos) << text;
    EXPECT_NE(text.find("[detect.cpp,41] loop: i = \n"), std::string::npos) << text;
    EXPECT_NE(text.find(" ERROR "), std::string::npos) << text;
    EXPECT_NE(text.find("[detect.cpp,42] loop: i = 12\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[.\\log.cpp,43] negative -7\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[fmt.cpp,44] %s%n%x\n"), std::string::npos) << text;

    // A settings file that cannot be read gives the defaults and a log line.
    TokenWatchSettings &settings = TokenWatchSettings::Instance();
    std::string bad = SettingsFile("bad", "IsWriteLog=false\n");
    EXPECT_FALSE(settings.Load(bad));
    EXPECT_TRUE(settings.isWriteLog());
    EXPECT_NE(LogText().find(bad + ": the settings file does not begin with the UTF-8 byte-order mark"),
              std::string::npos);

    // closeLog, then IsWriteLog=false: the next line finds the log off, for good.
    closeLog();
    ASSERT_TRUE(settings.Load(SettingsFile("off", "\\357\\273\\277IsWriteLog=false\n")));
    logLine(TW_LOG_ERROR, "dropped one", 50, "x.cpp", 0);
    ASSERT_TRUE(settings.Load(SettingsFile("on", "\\357\\273\\277IsWriteLog=true\n")));
    logLine(TW_LOG_ERROR, "dropped two", 51, "x.cpp", 0);
    text = LogText();
    EXPECT_EQ(text.find("dropped"), std::string::npos) << text;
}

} // namespace
