// The tray program's string table: built-in texts and "lang/<id>.lng".
#include "string_table.h"

#include <gtest/gtest.h>

#include "support/peer.h"

#include <filesystem>

namespace {

// Creates temp_dir()/name. When a format is given, it also writes lang/2052.lng through
// printf_text, with a fixed three-byte prefix ahead of the text.
std::string ProgramFolder(const std::string &name, const std::string &lng_2052_format = {})
{
    std::string folder = kesta_test::temp_dir() + "/" + name;
    std::filesystem::create_directories(folder);
    if (!lng_2052_format.empty()) {
        std::filesystem::create_directories(folder + "/lang");
        kesta_test::write_file(folder + "/lang/2052.lng",
                               kesta_test::printf_text("\\357\\273\\277" + lng_2052_format));
    }
    return folder;
}

TEST(OrvelStringTable, BuiltInTextsWithoutLanguageFolder)
{
    OrvelStringTable strings;
    strings.Build(ProgramFolder("nolang"), 2052);
    EXPECT_EQ(strings.Text("title"), u"KESTA安全客户端");
    EXPECT_EQ(strings.Text("tray_meun_help"), u"帮助");
    EXPECT_EQ(strings.Text("msb_exit_app"), u"您确定退出程序?");
    EXPECT_EQ(strings.Text("string_orvel_file_id"), u"2.3");
    EXPECT_EQ(strings.Text("unknown"), u"");
    // Version text is the file id up to its last dot. "2.3" gives "2", " 3.1.4" gives " 3.1", and
    // "23" with no dot gives "".
    EXPECT_EQ(strings.VersionText(), u"2");
    EXPECT_EQ(strings.StatusLine(), u"主程序版本号:2");
}

// A language file over the size cap is refused whole and said so; one that
// is merely malformed is named too; a missing one is no problem.
TEST(OrvelStringTable, RefusedLanguageFilesAreNamed)
{
    std::string folder = ProgramFolder("biglang");
    std::filesystem::create_directories(folder + "/lang");
    std::string big = "\xEF\xBB\xBFtitle=Big\n";
    // Newline padding puts the file one byte over the cap, so it is refused for size alone and its
    // title must not appear.
    big.resize(size_t(KESTA_LANGUAGE_MAX_FILE_BYTES) + 1, '\n');
    kesta_test::write_file(folder + "/lang/2052.lng", big);
    OrvelStringTable strings;
    strings.Build(folder, 2052);
    EXPECT_EQ(strings.Text("title"), u"KESTA安全客户端");
    EXPECT_EQ(strings.Problem(), folder + "/lang/2052.lng: larger than 4194304 bytes; built-in texts used");
    // "title" has no "=", so the file is named with "not used (result 8)".
    strings.Build(ProgramFolder("badlang", "title\n"), 2052);
    EXPECT_NE(strings.Problem().find("not used (result 8)"), std::string::npos) << strings.Problem();
    // Each Build resets Problem; with no language file it is empty.
    strings.Build(ProgramFolder("nolang2"), 2052);
    EXPECT_EQ(strings.Problem(), "");
}

TEST(OrvelStringTable, LanguageFileOfTheIdOverrides)
{
    std::string folder = ProgramFolder("withlang", "title=KESTA Client\nstring_orvel_file_id=\" 3.1.4\"\n");
    OrvelStringTable strings;
    strings.Build(folder, 2052);
    EXPECT_EQ(strings.Text("title"), u"KESTA Client");
    EXPECT_EQ(strings.Text("mycert"), u"我的证书");
    EXPECT_EQ(strings.VersionText(), u" 3.1");
    // The status line drops the leading space that VersionText keeps.
    EXPECT_EQ(strings.StatusLine(), u"主程序版本号:3.1");

    OrvelStringTable other_id;
    // With no file for id 1033, the built-in texts remain.
    other_id.Build(folder, 1033); // lang/1033.lng does not exist
    EXPECT_EQ(other_id.Text("title"), u"KESTA安全客户端");

    OrvelStringTable no_folder;
    no_folder.Build("", 2052);
    EXPECT_EQ(no_folder.Text("title"), u"KESTA安全客户端");
}

TEST(OrvelStringTable, VersionWithoutDot)
{
    OrvelStringTable strings;
    strings.Build(ProgramFolder("nodot", "string_orvel_file_id=23\n"), 2052);
    EXPECT_EQ(strings.VersionText(), u"");
    EXPECT_EQ(strings.StatusLine(), u"主程序版本号:");
}

} // namespace

// The English language file the program ships: every key it sets is one of
// the built-in table's, and the version keeps its built-in text.
TEST(OrvelStringTable, ShippedEnglishFile)
{
    OrvelStringTable strings;
    // Reads the language file shipped in the source tray folder. The expected status line shows
    // the version keeps its built-in "2".
    strings.Build(KESTA_SOURCE_DIR "/tray", 1033);
    EXPECT_EQ(strings.Text("title"), u"KESTA Security Client");
    EXPECT_EQ(strings.Text("msb_exit_app"), u"Do you really want to exit the program?");
    EXPECT_EQ(strings.Text("tray_menu_exit"), u"E&xit");
    EXPECT_EQ(strings.StatusLine(), u"Main program version: 2");
    EXPECT_EQ(strings.Text("crashrpt_email_to"), u"support@kesta.example");
}
