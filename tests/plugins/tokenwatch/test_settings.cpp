// The token watcher's settings file against files written by printf(1) and iconv(1).
#include "settings.h"

#include <gtest/gtest.h>

#include "support/peer.h"

#include <filesystem>

namespace {

std::string PluginFolder(const std::string &name, const std::string &bytes, bool write = true)
{
    std::string folder = kesta_test::temp_dir() + "/" + name;
    std::filesystem::create_directories(folder + "/USBKey");
    if (write) kesta_test::write_file(TokenWatchSettings::PathBelow(folder), bytes);
    return folder;
}

const std::string kBom = "\\357\\273\\277";

// Each case's printf format is turned into bytes by printf(1), so the C++ literal "a\\\\qb"
// reaches the file as a\qb. Expected values come from tracing: in "bad line keeps earlier",
// dueremain=9 takes effect before the broken line, and IsWriteLog after it does not, so the result
// is false, true and 9. Values that are out of range or not numbers, such as -5, 1x and
// 99999999999, leave the default of 30.
TEST(TokenWatchSettings, Table)
{
    struct {
        const char *name;
        std::string printf_format;
        bool loaded;
        bool write_log;
        int due_remain;
    } cases[] = {
        {"empty after bom", kBom, true, true, 30},
        {"log off", kBom + "IsWriteLog=false\n", true, false, 30},
        {"log off, crlf", kBom + "IsWriteLog = false\r\ndueremain=7\r\n", true, false, 7},
        {"case matters in value", kBom + "IsWriteLog=False\n", true, true, 30},
        {"case matters in key", kBom + "iswritelog=false\n", true, true, 30},
        {"quoted false", kBom + "IsWriteLog=\"false\"\n", true, false, 30},
        {"due 10", kBom + "dueremain=10\n", true, true, 10},
        {"due quoted 45", kBom + "dueremain=\"45\"\n", true, true, 45},
        {"due 0", kBom + "dueremain=0\n", true, true, 0},
        {"due -5", kBom + "dueremain=-5\n", true, true, 30},
        {"due 1x", kBom + "dueremain=1x\n", true, true, 30},
        {"due too big", kBom + "dueremain=99999999999\n", true, true, 30},
        {"first duplicate wins", kBom + "dueremain=5\ndueremain=6\n", true, true, 5},
        {"comments", kBom + "#IsWriteLog=false\n\ndueremain=8\n", true, true, 8},
        {"no bom", "IsWriteLog=false\ndueremain=9\n", false, true, 30},
        {"bad line keeps earlier", kBom + "dueremain=9\nbroken\nIsWriteLog=false\n", false, true, 9},
        {"bad escape", kBom + "IsWriteLog=false\nx=\"a\\\\qb\"\ndueremain=9\n", false, false, 30},
    };
    // A counter gives each case its own folder (s0, s1, …), so no case reads a file written by
    // another.
    int n = 0;
    for (const auto &c : cases) {
        std::string bytes = kesta_test::printf_text(c.printf_format);
        std::string folder = PluginFolder("s" + std::to_string(n++), bytes);
        TokenWatchSettings s;
        EXPECT_EQ(s.Load(TokenWatchSettings::PathBelow(folder)), c.loaded) << c.name;
        // Problem() is empty exactly when Load reports success, for good and bad files alike.
        EXPECT_EQ(s.Problem().empty(), c.loaded) << c.name;
        EXPECT_EQ(s.isWriteLog(), c.write_log) << c.name;
        EXPECT_EQ(s.dueRemain(), c.due_remain) << c.name;
        // Reading never rewrites the user's file.
        EXPECT_EQ(kesta_test::read_text(TokenWatchSettings::PathBelow(folder)), bytes) << c.name;
    }
}

TEST(TokenWatchSettings, EscapesAndUtf16)
{
    // Two rounds of unescaping: "\\\\t" in C++ becomes \\t for printf, and printf writes \t to the
    // file. The settings reader then turns that into a tab, as Find("v") shows.
    std::string folder = PluginFolder("esc", kesta_test::printf_text(kBom + "v=\"a\\\\tb\"\nw=USB 钥匙\n"));
    TokenWatchSettings s;
    ASSERT_TRUE(s.Load(TokenWatchSettings::PathBelow(folder)));
    ASSERT_NE(s.Find("v"), nullptr);
    EXPECT_EQ(*s.Find("v"), u"a\tb");
    EXPECT_EQ(*s.Find("w"), u"USB 钥匙");

    // A UTF-16 file has no UTF-8 byte-order mark: defaults.
    std::string utf16 = kesta_test::iconv_text(kesta_test::printf_text(kBom + "dueremain=3\n"), "UTF-8", "UTF-16LE");
    // The same text as UTF-16LE lacks the UTF-8 mark, so Load fails and dueRemain stays at 30
    // rather than 3.
    std::string folder16 = PluginFolder("utf16", utf16);
    TokenWatchSettings s16;
    EXPECT_FALSE(s16.Load(TokenWatchSettings::PathBelow(folder16)));
    EXPECT_EQ(s16.dueRemain(), 30);
}

TEST(TokenWatchSettings, MissingAndUnreachableFiles)
{
    std::string folder = PluginFolder("missing", "", false);
    TokenWatchSettings s;
    // A missing file counts as loaded with the defaults, and Load does not create it.
    EXPECT_TRUE(s.Load(TokenWatchSettings::PathBelow(folder)));
    EXPECT_TRUE(s.isWriteLog());
    EXPECT_EQ(s.dueRemain(), 30);
    EXPECT_FALSE(std::filesystem::exists(TokenWatchSettings::PathBelow(folder)));

    std::string dir_folder = PluginFolder("isdir", "", false);
    // A directory standing where the file belongs makes Load fail and leaves the defaults.
    std::filesystem::create_directory(TokenWatchSettings::PathBelow(dir_folder));
    EXPECT_FALSE(s.Load(TokenWatchSettings::PathBelow(dir_folder)));
    EXPECT_EQ(s.dueRemain(), 30);

    // A path through a regular file cannot be reached.
    std::string through_file = TokenWatchSettings::PathBelow(folder) + "x/USBKey/USBKey.ini";
    // A regular file named after the settings path plus "x" is written, so through_file's parent
    // cannot be a directory and opening it fails.
    kesta_test::write_file(TokenWatchSettings::PathBelow(folder) + "x", std::string("file"));
    EXPECT_FALSE(s.Load(through_file));
}

} // namespace
