// The language table of the programs and the language id from the locale.
#include <kesta/language_table.h>
#include <kesta/platform.h>

#include <gtest/gtest.h>

#include "support/peer.h"

#include <cstdlib>
#include <filesystem>

namespace {

// These are the fallback texts. "count" carries the %d token that ReplaceNumberToken fills.
const kesta::BuiltInText kTexts[] = {
    {"title", u"标题"},
    {"ok", u"确定"},
    {"count", u"还剩%d次"},
};

// A .lng file with the byte-order mark and the printf-expanded lines.
std::string WriteLng(const std::string &name, const std::string &printf_format,
                     const std::vector<std::string> &args = {})
{
    std::string path = kesta_test::temp_dir() + "/" + name;
    // The byte-order mark is written as printf(1) escapes ahead of the format, so callers' formats
    // must not expect the mark to be added elsewhere.
    kesta_test::write_file(path, kesta_test::printf_text("\\357\\273\\277" + printf_format, args));
    return path;
}

TEST(LanguageTable, FileOverridesBuiltInTexts)
{
    kesta::LanguageTable table;
    table.SetBuiltIn(kTexts);
    // long holds 100 characters, fits 99.
    std::string path = WriteLng("over.lng", "title=Title\nok=\"\"\nextra=Extra\nlong=%s\nfits=%s\n",
                                {std::string(100, 'L'), std::string(99, 'F')});
    EXPECT_EQ(table.LoadFile(path), 1);
    EXPECT_TRUE(table.HasFile());
    EXPECT_EQ(table.Text("title"), u"Title");
    // An empty quoted value is stored as empty and does not replace the built-in text.
    EXPECT_EQ(table.Text("ok"), u"确定");         // an empty text does not override
    EXPECT_EQ(table.Text("count"), u"还剩%d次"); // absent from the file
    EXPECT_EQ(table.Text("extra"), u"Extra");    // only in the file
    // A 99-character text is returned but a 100-character one is not. The over-long key gives the
    // empty text rather than any fallback.
    EXPECT_EQ(table.Text("long"), u"");          // too long for the buffer, no built-in text
    EXPECT_EQ(table.Text("fits"), std::u16string(99, u'F'));
    EXPECT_EQ(table.Text("nowhere"), u"");
    EXPECT_EQ(table.Text(nullptr), u"");
}

TEST(LanguageTable, FailedLoadsLeaveBuiltInTextsAlone)
{
    struct {
        const char *name;
        std::string path;
        int32_t code;
    } cases[] = {
        {"missing", kesta_test::temp_dir() + "/none/2052.lng", 5},
        {"empty path", "", 4},
        {"no bom", kesta_test::temp_dir() + "/nobom.lng", 6},
        {"bad line after an override", WriteLng("partial.lng", "title=Partial\nbroken\n"), 8},
    };
    // This file is written directly, not through WriteLng, so it has no mark.
    kesta_test::write_file(cases[2].path, std::string("title=NoBom\n"));
    for (const auto &c : cases) {
        kesta::LanguageTable table;
        table.SetBuiltIn(kTexts);
        EXPECT_EQ(table.LoadFile(c.path), c.code) << c.name;
        // Every failure, including a bad line after a line that already overrode "title", leaves
        // the table without a file. The partial override is not kept.
        EXPECT_FALSE(table.HasFile()) << c.name;
        EXPECT_EQ(table.Text("title"), u"标题") << c.name;
    }
}

TEST(LanguageTable, NumberTokenIsReplacedLiterally)
{
    EXPECT_EQ(kesta::ReplaceNumberToken(u"还剩%d次", 3), u"还剩3次");
    EXPECT_EQ(kesta::ReplaceNumberToken(u"%d", -12), u"-12");
    // Other conversions and a second %d stay as written: texts never reach printf.
    EXPECT_EQ(kesta::ReplaceNumberToken(u"%s %n %x %d left, %d", 2), u"%s %n %x 2 left, %d");
    EXPECT_EQ(kesta::ReplaceNumberToken(u"no token", 2), u"no token");
}

TEST(LanguageTable, FilePathIsFolderIdAndExtension)
{
    EXPECT_EQ(kesta::LanguageFilePath("/opt/kesta/lang", 2052), "/opt/kesta/lang/2052.lng");
}

// LC_ALL wins when it is non-empty; an empty LC_ALL is ignored. Next comes LC_MESSAGES, then LANG.
// zh_CN gives 2052 and zh_TW gives 1028, whatever the codeset or modifier. Every other value,
// including zh_HK, C and unset, gives 1033.
TEST(LanguageId, FromLocale)
{
    struct {
        const char *lc_all, *lc_messages, *lang;
        int32_t id;
    } cases[] = {
        {nullptr, nullptr, nullptr, 1033},
        {nullptr, nullptr, "zh_CN.UTF-8", 2052},
        {nullptr, nullptr, "zh_CN", 2052},
        {nullptr, nullptr, "zh_CN.GB18030@stroke", 2052},
        {nullptr, nullptr, "zh_TW.UTF-8", 1028},
        {nullptr, nullptr, "en_US.UTF-8", 1033},
        {nullptr, nullptr, "en_GB", 1033},
        {nullptr, nullptr, "de_DE.UTF-8", 1033},
        {nullptr, nullptr, "zh_HK.UTF-8", 1033},
        {nullptr, nullptr, "C", 1033},
        {nullptr, nullptr, "C.UTF-8", 1033},
        {"zh_TW.UTF-8", nullptr, "zh_CN.UTF-8", 1028},
        {"", nullptr, "zh_CN.UTF-8", 2052},
        {nullptr, "zh_CN.UTF-8", "en_US.UTF-8", 2052},
        {"en_US.UTF-8", "zh_CN.UTF-8", "zh_CN.UTF-8", 1033},
    };
    for (const auto &c : cases) {
        // Null unsets the variable, so each case sees only its own three values and not ones left
        // by the previous iteration.
        auto put = [](const char *name, const char *value) {
            if (value) setenv(name, value, 1);
            else unsetenv(name);
        };
        put("LC_ALL", c.lc_all);
        put("LC_MESSAGES", c.lc_messages);
        put("LANG", c.lang);
        EXPECT_EQ(kesta_ui_language_id(), c.id)
            << (c.lc_all ? c.lc_all : "-") << " " << (c.lc_messages ? c.lc_messages : "-") << " "
            << (c.lang ? c.lang : "-");
    }
}

} // namespace
