// The tray program's settings file against files written by printf(1) and iconv(1).
#include "orvel_settings.h"

#include <kesta/language_table.h>
#include <kesta/log.h>

#include <gtest/gtest.h>

#include "support/peer.h"

#include <chrono>
#include <filesystem>
#include <regex>

using kesta_test::iconv_text;
using kesta_test::printf_text;

namespace {

std::string NewPath(const std::string &name)
{
    std::string dir = kesta_test::temp_dir() + "/" + name;
    std::filesystem::create_directories(dir);
    return dir + "/Orvel.ini";
}

const std::string kSample =
    "; settings\n"
    "[Skin]\n"
    "Path = C:\\\\x.dll\n"
    "[Common]\n"
    "\t\tframeicon=y.ico\n"
    "IsWriteLog=false \n"
    "[HelpFile]\n"
    "file = 手册.chm\n"
    "[USBKeyShellCommand]\n"
    "Operation=open\n"
    "File=\"C:\\\\a b.exe\"\n"
    "Parameters = -x ;y\n";

// The same settings in every encoding the reader accepts.
TEST(OrvelSettings, EncodingsReadAlike)
{
    const std::string utf8 = printf_text(kSample);
    const std::string crlf = printf_text(std::regex_replace(kSample, std::regex("\n"), "\r\n"));
    struct {
        const char *name;
        std::string bytes;
        bool utf16;
    } cases[] = {
        {"utf-8", utf8, false},
        {"utf-8 with bom", printf_text("\\357\\273\\277") + utf8, false},
        {"utf-8 crlf", crlf, false},
        {"utf-16le with bom", printf_text("\\377\\376") + iconv_text(utf8, "UTF-8", "UTF-16LE"), true},
        {"utf-16le with bom, crlf", printf_text("\\377\\376") + iconv_text(crlf, "UTF-8", "UTF-16LE"), true},
        {"utf-16 from iconv", iconv_text(crlf, "UTF-8", "UTF-16"), true},
    };
    int n = 0;
    for (const auto &c : cases) {
        std::string path = NewPath("enc" + std::to_string(n++));
        kesta_test::write_file(path, c.bytes);
        OrvelSettings s;
        EXPECT_TRUE(s.Load(path)) << c.name;
        EXPECT_EQ(s.Ini().IsUtf16(), c.utf16) << c.name;
        EXPECT_EQ(s.SkinPath(), u"C:\\x.dll") << c.name;
        EXPECT_EQ(s.FrameIcon(), u"y.ico") << c.name;
        EXPECT_FALSE(s.IsWriteLog()) << c.name;
        EXPECT_EQ(s.HelpFile(), u"手册.chm") << c.name;
        EXPECT_EQ(s.ShellOperation(), u"open") << c.name;
        EXPECT_EQ(s.ShellFile(), u"\"C:\\a b.exe\"") << c.name; // quotes are kept
        EXPECT_EQ(s.ShellParameters(), u"-x ;y") << c.name;
    }
}

TEST(OrvelSettings, Defaults)
{
    std::string path = NewPath("defaults");
    OrvelSettings s;
    EXPECT_FALSE(s.Load(path));
    // A first start leaves an empty settings file behind.
    EXPECT_TRUE(std::filesystem::is_regular_file(path));
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    EXPECT_EQ(s.SkinPath(), u"KestaBlueSkin.dll");
    EXPECT_EQ(s.FrameIcon(), u"Orvel.ico");
    EXPECT_TRUE(s.IsWriteLog());
    EXPECT_EQ(s.ShellOperation(), u"");
    EXPECT_EQ(s.ShellFile(), u"");
    EXPECT_EQ(s.ShellParameters(), u"");
    EXPECT_EQ(s.HelpFile(), u"KESTA安全客户端使用手册.chm");
}

void LoadText(CIniFile &ini, const std::string &name, const std::string &printf_format)
{
    std::string path = NewPath(name);
    kesta_test::write_file(path, printf_text(printf_format));
    ini.SetPath(path);
    EXPECT_TRUE(ini.Load()) << name;
}

// Single lines after "[Skin]" and what a lookup then sees.
TEST(CIniFile, LineTable)
{
    struct {
        const char *line;
        const char16_t *section, *key, *value; // value nullptr: the default "-"
    } cases[] = {
        {"Path = C:\\\\x.dll", u"Skin", u"path", u"C:\\x.dll"},
        {"[Skin\npath=z", u"Skin", u"path", u"z"},
        {"[Other\npath=z", u"Other", u"path", nullptr},
        {"a;b=c", u"Skin", u"a", nullptr},
        {"#path=c", u"Skin", u"path", nullptr},
        {"key = [x]", u"Skin", u"key", u"[x]"},
        {"key = a#b;c", u"Skin", u"key", u"a#b;c"},
        {"\t\tpath=y.dll", u"Skin", u"PATH", u"y.dll"},
        {"  path  =  y.dll  ", u"Skin", u"path", u"y.dll"},
        {" \tpath\t = \t y.dll \t ", u"Skin", u"path", u" y.dll "},
        {"path=", u"Skin", u"path", u""},
        {"no marks here", u"Skin", u"no marks here", nullptr},
        {"[ Spaced ]\nk=v", u" spaced ", u"k", u"v"},
        {"[a]b]\nk=v", u"a]b", u"k", u"v"},
        {"]x[\nk=v", u"Skin", u"k", u"v"},
        {"[SKIN]\nk=v", u"skin", u"k", u"v"},
    };
    int n = 0;
    for (const auto &c : cases) {
        CIniFile ini;
        LoadText(ini, "line" + std::to_string(n++), std::string("[Skin]\n") + c.line + "\n");
        EXPECT_EQ(ini.GetValue(c.section, c.key, u"-"), c.value ? c.value : u"-") << c.line;
    }
}

TEST(CIniFile, CaseAndOrder)
{
    CIniFile ini;
    LoadText(ini, "case", "top=1\n[s]\nkey=lower\nKEY=upper\nother=1\n");
    // Exact names sort upper case first; a lookup takes the first match.
    EXPECT_EQ(ini.GetValue(u"s", u"key", u"-"), u"upper");
    EXPECT_EQ(ini.GetValue(u"S", u"Other", u"-"), u"1");
    EXPECT_EQ(ini.GetValue(u"", u"top", u"-"), u"1");
    ini.SetValue(u"new", u"k", u"v");
    ini.SetValue(u"NEW", u"k", u"w");
    EXPECT_EQ(ini.GetValue(u"New", u"K", u"-"), u"w");

    // A later section whose exact name sorts first takes over the lookups of
    // that name: its keys, not the earlier section's, are seen.
    CIniFile shadowed;
    LoadText(shadowed, "shadow", "[s]\nkey=lower\n[S]\nother=2\n");
    EXPECT_EQ(shadowed.GetValue(u"s", u"other", u"-"), u"2");
    EXPECT_EQ(shadowed.GetValue(u"s", u"key", u"-"), u"-");
}

TEST(CIniFile, ControlCharacterStopsReading)
{
    std::string path = NewPath("control");
    kesta_test::write_file(path, printf_text("[Common]\nframeicon=a.ico\n\\001junk\nIsWriteLog=false\n"));
    OrvelSettings s;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(s.Load(path));
    // The stop is told to the log only: nothing on standard output.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(s.FrameIcon(), u"a.ico");
    EXPECT_TRUE(s.IsWriteLog()); // after the stop: default
    EXPECT_EQ(s.Problem(), "reading stopped at a line that begins with the control character 1");
}

// A UTF-16 file cut short (a crash, a full disk) ends inside a character:
// the reader takes what iconv(1) decodes of the same bytes, never a
// character made up of the incomplete end.
TEST(OrvelSettings, Utf16FileCutInsideACharacter)
{
    struct {
        const char *name, *value;  // the value in UTF-8, as printf(1) takes it
        size_t cut;                // bytes taken off the end
        bool problem;
    } cases[] = {
        {"cut inside a BMP character", "v\\344\\270\\255", 1, true},          // v U+4E2D
        {"cut inside the high surrogate", "v\\360\\237\\230\\200", 3, true},  // v U+1F600
        {"lone high surrogate, odd length", "v\\360\\237\\230\\200", 1, true},
        {"lone high surrogate, even length", "v\\360\\237\\230\\200", 2, true},
        {"whole pair", "v\\360\\237\\230\\200", 0, false},
        {"whole BMP character", "v\\344\\270\\255", 0, false},
    };
    int n = 0;
    for (const auto &c : cases) {
        std::string bytes = printf_text("\\377\\376") +
                            iconv_text(printf_text(std::string("[Common]\\nframeicon=") + c.value), "UTF-8", "UTF-16LE");
        bytes.resize(bytes.size() - c.cut);
        std::string decoded;
        kesta_test::run({"iconv", "-f", "UTF-16LE", "-t", "UTF-8"}, &decoded, bytes.substr(2));
        const std::string want = decoded.substr(decoded.find('=') + 1);
        std::string path = NewPath("cut" + std::to_string(n++));
        kesta_test::write_file(path, bytes);
        OrvelSettings s;
        EXPECT_TRUE(s.Load(path)) << c.name;
        EXPECT_TRUE(s.Ini().IsUtf16()) << c.name;
        EXPECT_EQ(s.FrameIcon(), kesta::WideFromUtf8(want)) << c.name;
        EXPECT_EQ(s.Problem().empty(), !c.problem) << c.name << ": " << s.Problem();
    }
}

// Files that cannot be read give the defaults and stay as the user left them.
TEST(OrvelSettings, UnreadableFilesGiveDefaultsAndAreKept)
{
    struct {
        const char *name;
        std::string bytes;
    } cases[] = {
        {"no valid utf-8 line", printf_text("\\377[Common]\nframe\\300\\257icon=b.ico\n")},
        {"control character first", printf_text("\\002[Common]\nframeicon=b.ico\n")},
        {"utf-16be", iconv_text(printf_text("[Common]\nframeicon=b.ico\n"), "UTF-8", "UTF-16BE")},
        {"nul before anything", printf_text("\\000[Common]\nframeicon=b.ico\n")},
    };
    int n = 0;
    for (const auto &c : cases) {
        std::string path = NewPath("bad" + std::to_string(n++));
        kesta_test::write_file(path, c.bytes);
        OrvelSettings s;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(s.Load(path)) << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.name;
        EXPECT_NE(s.Problem(), "") << c.name;
        EXPECT_EQ(s.FrameIcon(), u"Orvel.ico") << c.name;
        EXPECT_EQ(kesta_test::read_text(path), c.bytes) << c.name;
    }

    std::string dir = NewPath("isdir");
    std::filesystem::create_directory(dir);
    OrvelSettings s;
    EXPECT_FALSE(s.Load(dir));
    EXPECT_EQ(s.SkinPath(), u"KestaBlueSkin.dll");
    EXPECT_TRUE(std::filesystem::is_directory(dir));
}

} // namespace

namespace {

TEST(OrvelSettings, ProblemGoesToTheLog)
{
    std::string folder = kesta_test::temp_dir() + "/log";
    std::filesystem::create_directories(folder);
    ASSERT_EQ(kesta_log_configure((folder + "/Orvel").c_str()), 1);
    std::string path = NewPath("logged");
    kesta_test::write_file(path, printf_text("\\377[Common]\n"));
    OrvelSettings s;
    EXPECT_FALSE(s.Load(path));
    s.LogProblem();
    std::string big = NewPath("big");
    kesta_test::write_file(big, std::string(size_t(kSettingsMaxBytes) + 1, ';'));
    EXPECT_FALSE(s.Load(big));
    s.LogProblem();
    kesta_log_close();
    std::string text;
    for (const auto &entry : std::filesystem::directory_iterator(folder))
        text += kesta_test::read_text(entry.path().string());
    EXPECT_NE(text.find(path + ": line 1 is not valid UTF-8 and was skipped"), std::string::npos) << text;
    EXPECT_NE(text.find(big + ": the settings file is larger than 4194304 bytes; defaults used"), std::string::npos)
        << text;
}

// Each line is decided on its own: one that is not valid UTF-8 is skipped
// and named, the lines around it count (a Latin-1 letter in a comment used
// to throw the whole file away).
TEST(OrvelSettings, InvalidUtf8SkipsOnlyItsLine)
{
    struct {
        const char *name, *text;
        const char16_t *icon;
        bool writeLog;
        const char *problem;
    } cases[] = {
        {"latin-1 comment", "[Common]\n; caf\\351\nIsWriteLog=false\nframeicon=a.ico\n", u"a.ico", false,
         "line 2 is not valid UTF-8 and was skipped"},
        {"bad value", "[Common]\nframeicon=\\377.ico\nIsWriteLog=false\n", u"Orvel.ico", false,
         "line 2 is not valid UTF-8 and was skipped"},
        {"overlong slash", "[Common]\nIsWriteLog=false\nframeicon=\\300\\257x.ico\n", u"Orvel.ico", false,
         "line 3 is not valid UTF-8 and was skipped"},
        {"surrogate", "[Common]\r\nframeicon=\\355\\240\\200.ico\r\nIsWriteLog=false\r\n", u"Orvel.ico", false,
         "line 2 is not valid UTF-8 and was skipped"},
        {"cut sequence at the end", "[Common]\nIsWriteLog=false\nframeicon=\\344\\275", u"Orvel.ico", false,
         "line 3 is not valid UTF-8 and was skipped"},
        {"bad section header", "[Comm\\377on]\nIsWriteLog=false\n[Common]\nframeicon=b.ico\n", u"b.ico", true,
         "line 1 is not valid UTF-8 and was skipped"},
        {"valid", "[Common]\nframeicon=\\346\\211\\213.ico\n", u"手.ico", true, ""},
    };
    int n = 0;
    for (const auto &c : cases) {
        std::string path = NewPath("perline" + std::to_string(n++));
        kesta_test::write_file(path, printf_text(c.text));
        OrvelSettings s;
        EXPECT_TRUE(s.Load(path)) << c.name;
        EXPECT_EQ(s.FrameIcon(), c.icon) << c.name;
        EXPECT_EQ(s.IsWriteLog(), c.writeLog) << c.name;
        EXPECT_EQ(s.Problem(), c.problem) << c.name;
        EXPECT_EQ(s.Ini().Problems().size(), c.problem[0] ? 1u : 0u) << c.name;
    }
}

// Files up to the named size are read; a larger one is refused whole.
TEST(OrvelSettings, SizeCap)
{
    const std::string head = "[Common]\nIsWriteLog=false\n;";
    for (size_t size : {size_t(kSettingsMaxBytes), size_t(kSettingsMaxBytes) + 1}) {
        std::string path = NewPath("size" + std::to_string(size));
        kesta_test::write_file(path, head + std::string(size - head.size() - 1, 'x') + "\n");
        ASSERT_EQ(std::filesystem::file_size(path), size);
        OrvelSettings s;
        const bool within = size <= size_t(kSettingsMaxBytes);
        EXPECT_EQ(s.Load(path), within) << size;
        EXPECT_EQ(s.IsWriteLog(), !within) << size;
        EXPECT_EQ(s.Problem(), within ? "" : "the settings file is larger than 4194304 bytes; defaults used");
    }
}

// Many sections load in one pass: each line finds its section through the
// index, not by comparing it with every section read before (100,000
// sections took minutes before).
TEST(CIniFile, ManySectionsLoadInLinearTime)
{
    std::string text;
    for (int i = 0; i < 100000; ++i) text += "[S" + std::to_string(i) + "]\nk=" + std::to_string(i) + "\n";
    text += "[common]\nIsWriteLog=false\n[COMMON]\nframeicon=z.ico\n";
    ASSERT_LT(text.size(), size_t(kSettingsMaxBytes));
    std::string path = NewPath("many");
    kesta_test::write_file(path, text);
    OrvelSettings s;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(s.Load(path));
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 30.0);
    EXPECT_EQ(s.Ini().GetValue(u"s99999", u"K", u"-"), u"99999");
    EXPECT_EQ(s.Ini().GetValue(u"S0", u"k", u"-"), u"0");
    // "COMMON" sorts before "common": its keys are the ones seen.
    EXPECT_EQ(s.FrameIcon(), u"z.ico");
    EXPECT_TRUE(s.IsWriteLog());
}

} // namespace
