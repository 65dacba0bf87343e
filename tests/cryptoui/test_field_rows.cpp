// The viewer's rows and text services without any window: the detail
// layout against cases written from its rules, hex spacing, the decimal,
// UTF-8 and Unicode conversions, the error notice, the row images; and the
// resource module's search order and text table.
#include "field_rows.h"
#include "resources.h"
#include "ui_text.h"

#include <kesta/display_text.h>
#include <kesta/log.h>

#include "support/peer.h"

#include <gtest/gtest.h>

#include <QString>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

using namespace kesta::ui;

// Widens each byte to one UTF-16 code unit and back by truncation, so these helpers only
// round-trip ASCII; every case in this file that passes through them is ASCII.
std::u16string u(const std::string &ascii) { return std::u16string(ascii.begin(), ascii.end()); }
std::string a(const std::u16string &text) { return std::string(text.begin(), text.end()); }
// Returns n copies of s joined together; zero or a negative n gives an empty string.
std::string rep(const std::string &s, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// The English module of the build, whose text 147 is the notice.
class Rows : public ::testing::Test {
protected:
    // Loaded once for the whole Rows suite because the notice test compares exact English text;
    // the matching TearDownTestSuite unloads it so the module does not carry into the suites that
    // follow.
    static void SetUpTestSuite() { ASSERT_TRUE(LoadResourceModule(KESTA_UI_RES_DIR "/kesta_crypto_ui_res_1033.rcc")); }
    static void TearDownTestSuite() { UnloadResourceModule(); }
};

// One case shared by the layout and spacing tests: a label printed on failure, the input, and the
// text expected after the in-place call.
struct Layout {
    const char *what;
    std::string in, out;
};

// The cases pin a line width of 60 columns. Twenty hex pairs, each written as a pair and a blank
// ("0A "), fill exactly 60, so the 21st pair starts after CR LF and no break trails a full last
// line. Thirty "ab " words are 90 columns: 20 of them fill the first line and 10 wrap. A 70-letter
// word followed by a blank is cut after 59 letters with a hyphen, leaving 11 letters on the next
// line.
TEST_F(Rows, LayOutDetailText)
{
    // Forty hex digits, which is twenty pairs and one full line.
    const std::string hex40 = rep("0A", 20);
    const std::string x59 = rep("x", 59), x60 = rep("x", 60), x70 = rep("x", 70);
    const Layout cases[] = {
        {"hex: a blank after every pair", "0102", "01 02 "},
        {"hex: lower and upper case", "aBcD", "aB cD "},
        {"hex: twenty pairs fill one line, no break after it", hex40, rep("0A ", 20)},
        {"hex: the 21st pair on a new line", hex40 + "FF", rep("0A ", 20) + "\r\nFF "},
        {"hex: forty pairs are two full lines", hex40 + hex40, rep("0A ", 20) + "\r\n" + rep("0A ", 20)},
        {"text: not all hex digits", "0g", "0g"},
        {"text: odd length", "012", "012"},
        {"text: empty", "", ""},
        {"text: leading blanks go", "   ab", "ab"},
        {"text: a blank after a break goes", "ab\r\n  cd", "ab\r\ncd"},
        {"text: a long word without a blank after it stays", x70, x70},
        {"text: a long word before a blank is cut after 59", x70 + " y", x59 + "-\r\n" + rep("x", 11) + " y"},
        {"text: twenty words fill a line, the rest wraps", rep("ab ", 30), rep("ab ", 20) + "\r\n" + rep("ab ", 10)},
        {"text: a blank at column 60 moves and goes", x60 + " y", x60 + "\r\ny"},
        {"text: a blank at column 59 stays on the line", x59 + " y", x59 + " y"},
        {"text: the break goes after the last blank", "hello " + rep("z", 58) + " end",
         "hello \r\n" + rep("z", 58) + " end"},
        {"text: columns count again after a line break", x59 + "\r\n" + x59 + " y", x59 + "\r\n" + x59 + " y"},
        {"text: a tab counts one column", "\t" + x59 + " y", "\t" + x59 + "\r\ny"},
    };
    // Each case gets its own copy of the input, because LayOutDetailText rewrites the string it is
    // given.
    for (const Layout &c : cases) {
        std::u16string text = u(c.in);
        LayOutDetailText(text);
        EXPECT_EQ(a(text), c.out) << c.what;
    }
}

// Unlike the detail layout, this adds blanks only between pairs, with none at the end and no line
// breaks. Odd-length or non-hex text is returned unchanged.
TEST_F(Rows, SpaceHexPairs)
{
    const Layout cases[] = {
        {"pairs", "ABCD", "AB CD"},
        {"three pairs", "0A1B2C", "0A 1B 2C"},
        {"one pair", "ff", "ff"},
        {"odd length", "ABC", "ABC"},
        {"not hex", "ABCG", "ABCG"},
        {"empty", "", ""},
    };
    for (const Layout &c : cases) {
        std::u16string text = u(c.in);
        SpaceHexPairs(text);
        EXPECT_EQ(a(text), c.out) << c.what;
    }
}

// AppendSpacedHex adds to whatever text is already there and writes upper-case digits even for
// 0xff. Twenty-one bytes give 21 × 3 − 1 = 62 characters after the label, all on one line.
TEST_F(Rows, AppendSpacedHex)
{
    struct Case {
        const char *what;
        std::vector<unsigned char> bytes;
        std::string before, out;
    };
    const Case cases[] = {
        {"pairs", {0xAB, 0xCD}, "", "AB CD"},
        {"three pairs, upper case", {0x0A, 0x1B, 0x2C}, "", "0A 1B 2C"},
        {"one pair", {0xff}, "", "FF"},
        {"nothing", {}, "", ""},
        {"after a label, no line breaks", std::vector<unsigned char>(21, 0x0A), "id: ", "id: " + rep("0A ", 20) + "0A"},
    };
    for (const Case &c : cases) {
        std::u16string text = u(c.before);
        // For the empty case, data() of an empty vector may be null; with a count of zero nothing
        // must be appended.
        AppendSpacedHex(text, c.bytes.data(), c.bytes.size());
        EXPECT_EQ(a(text), c.out) << c.what;
    }
}

// The asserts fix the argument order as error, category, name, value, detail. A non-zero error
// puts the notice, a colon and CR LF before the detail. An empty detail leaves the notice alone,
// and an error of zero leaves the detail as given.
TEST_F(Rows, AppendFieldRowPutsTheNoticeBeforeAFailedDetail)
{
    const std::u16string notice = u"This field could not be decoded";  // text 147 of the English module
    CertFieldRows rows;
    AppendFieldRow(rows, 1, 2, u"name", u"value", u"0A 0B");
    AppendFieldRow(rows, 1, 6, u"empty", u"", u"");
    AppendFieldRow(rows, 0, 1, u"ok", u"v", u"0A 0B");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].detail, notice + u":\r\n0A 0B");
    EXPECT_EQ(rows[0].name, u"name");
    EXPECT_EQ(rows[0].value, u"value");
    EXPECT_EQ(rows[0].category, 2u);
    EXPECT_EQ(rows[0].error, 1u);
    EXPECT_EQ(rows[1].detail, notice);
    EXPECT_EQ(rows[2].detail, u"0A 0B");
    EXPECT_EQ(rows[2].error, 0u);
}

// RowImageIndex returns the index of the highest set bit. For example, 6 (binary 110) gives 2, and
// 10 (1010) and 14 (1110) both give 3. This suite uses no resource module.
TEST(RowImages, HighestCategoryBit)
{
    const std::pair<uint32_t, int> cases[] = {{1, 0}, {2, 1}, {4, 2}, {6, 2}, {8, 3}, {10, 3}, {14, 3}, {16, 4}};
    for (auto [category, image] : cases) EXPECT_EQ(RowImageIndex(category), image) << category;
}

// A successful conversion returns 1 and replaces the text rather than appending to it, which the
// "unchanged" starting value would reveal. The 2^128 cases lie beyond any 64-bit integer.
TEST(Conversions, BigIntegerToDecimalText)
{
    const std::pair<const char *, const char *> cases[] = {
        {"-5", "-5"}, {"0", "0"}, {"42", "42"},
        // 2^128, and its negation, from their decimal definitions
        {"340282366920938463463374607431768211456", "340282366920938463463374607431768211456"},
        {"-340282366920938463463374607431768211456", "-340282366920938463463374607431768211456"},
    };
    for (auto [in, out] : cases) {
        // Each value is parsed from decimal and freed in the same pass of the loop.
        kesta_biginteger *value = kesta_biginteger_newdec(in);
        ASSERT_NE(value, nullptr) << in;
        std::u16string text = u"unchanged";
        EXPECT_EQ(BigIntegerToDecimalText(value, text), 1);
        EXPECT_EQ(a(text), out);
        kesta_biginteger_free(value);
    }
    // A null value must return 0 and leave the caller's text untouched.
    std::u16string text = u"unchanged";
    EXPECT_EQ(BigIntegerToDecimalText(nullptr, text), 0);
    EXPECT_EQ(text, u"unchanged");
}

// StringValueToText decodes an octet string as UTF-8 into UTF-16, where U+1F511 becomes a
// surrogate pair. UnicodeStringToText does the same for a Unicode string but returns an int, not a
// bool.
TEST(Conversions, StringValueAndUnicodeString)
{
    const std::string utf8 = "\xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x94\x91";  // 中文 and U+1F511
    kesta_asn1_octetstring *value =
        kesta_asn1_octetstring_new(reinterpret_cast<const unsigned char *>(utf8.data()), int32_t(utf8.size()));
    std::u16string text;
    EXPECT_TRUE(StringValueToText(value, text));
    EXPECT_EQ(text, u"\u4e2d\u6587 \U0001F511");
    kesta_asn1_value_free(KESTA_ASN1_TYPE_OCTETSTRING, value);

    // 0xFF never occurs in well-formed UTF-8, so decoding must fail and leave the text as it was.
    const std::string bad = "ab\xff";
    value = kesta_asn1_octetstring_new(reinterpret_cast<const unsigned char *>(bad.data()), int32_t(bad.size()));
    text = u"unchanged";
    EXPECT_FALSE(StringValueToText(value, text));
    EXPECT_EQ(text, u"unchanged");
    kesta_asn1_value_free(KESTA_ASN1_TYPE_OCTETSTRING, value);
    // The null case only checks the result; the text already holds "unchanged" from the previous
    // check.
    EXPECT_FALSE(StringValueToText(nullptr, text));

    kesta_ustring *s = kesta_ustring_newutf8(utf8.data(), int32_t(utf8.size()));
    EXPECT_EQ(UnicodeStringToText(s, text), 1);
    EXPECT_EQ(text, u"\u4e2d\u6587 \U0001F511");
    kesta_ustring_free(s);
    text = u"unchanged";
    EXPECT_EQ(UnicodeStringToText(nullptr, text), 0);
    EXPECT_EQ(text, u"unchanged");
}

TEST(Conversions, HiddenCharactersAreEscaped)
{
    // Characters of the Unicode categories Cc, Cf, Zl and Zp (as Python's
    // unicodedata gives them) are escaped; letters, symbols and the joiners
    // that scripts need are kept.
    const std::pair<std::u16string, std::u16string> cases[] = {
        {std::u16string(u"www.bank.example\0.evil.example", 30), u"www.bank.example\\x00.evil.example"},
        {u"invoice\u202Efdp.exe", u"invoice\\u202Efdp.exe"},
        {u"a\tb\r\nc\x7f\u0085", u"a\\x09b\\x0D\\x0Ac\\x7F\\x85"},
        {u"\u2066x\u2069\u200e\u061c\u2028\u2029", u"\\u2066x\\u2069\\u200E\\u061C\\u2028\\u2029"},
        {u"soft\u00adhy\u200bphen\ufeff\u2060", u"soft\\xADhy\\u200Bphen\\uFEFF\\u2060"},
        {u"tag\U000E0041", u"tag\\U000E0041"},
        {u"lone\xd800x", u"lone\\uD800x"},
        {u"\u4e2d\u6587 \U0001F511 caf\u00e9 \u0646\u200c\u0645 \u0915\u094d\u200d\u0937",
         u"\u4e2d\u6587 \U0001F511 caf\u00e9 \u0646\u200c\u0645 \u0915\u094d\u200d\u0937"},
    };
    for (const auto &[raw, shown] : cases) {
        kesta_ustring *s = kesta_ustring_newwcs(raw.data(), int32_t(raw.size()));
        std::u16string text;
        // The lone-surrogate case goes straight to EscapeDisplayText; every other case runs
        // through UnicodeStringToText, so the escaping is tested where the viewer applies it.
        if (raw.find(u'\xd800') != std::u16string::npos) {
            text = kesta::EscapeDisplayText(raw);  // no Unicode string holds a lone surrogate
        } else {
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(UnicodeStringToText(s, text), 1);
        }
        // The string is freed in both branches, including the surrogate case where it is not used.
        kesta_ustring_free(s);
        EXPECT_EQ(text, shown);
    }
    // Prompts keep their line breaks and escape the rest.
    EXPECT_EQ(kesta::EscapeDisplayText(u"Sign as\r\n\u202Eme\n", kesta::LineBreaks::Keep),
              u"Sign as\r\n\\u202Eme\n");
}

// --- resource module ----------------------------------------------------------

// What the log files "log.*" in folder hold.
std::string logs_in(const std::string &folder)
{
    // Joins every file whose name begins with "log."; rfind at position 0 is a prefix test.
    // directory_iterator gives no order, so callers only search the result with find.
    std::string log;
    for (const auto &entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().rfind("log.", 0) == 0) log += kesta_test::read_text(entry.path());
    return log;
}

// in_library files go into the library folder and in_system files into the system data folder.
// found names the expected winner by one of the two prefixes shown.
struct Search {
    const char *what;
    int32_t language;
    std::vector<std::string> in_library, in_system;
    std::string found;  // "lib/<name>", "sys/<name>" or ""
};

// The cases give the order: the user's own language, then the neutral name, then the Chinese
// module, with no other language's module accepted. For each name, the library folder is tried
// before the system folders.
TEST(ResourceModule, SearchOrder)
{
    const std::string res = "kesta_crypto_ui_res.rcc", zh = "kesta_crypto_ui_res_2052.rcc",
                      en = "kesta_crypto_ui_res_1033.rcc";
    const Search cases[] = {
        {"the language's own module first", 1033, {en, res, zh}, {}, "lib/" + en},
        {"only the neutral module", 1033, {res}, {}, "lib/" + res},
        {"only the Chinese module", 1033, {zh}, {}, "lib/" + zh},
        {"Chinese user", 2052, {res, zh}, {}, "lib/" + zh},
        {"found through the system folders", 1033, {}, {en}, "sys/" + en},
        {"a name's system copy before the next name", 1033, {res}, {en}, "sys/" + en},
        {"the library folder before the system folders", 1033, {en}, {en}, "lib/" + en},
        {"another language's module is not taken", 1033, {"kesta_crypto_ui_res_1028.rcc"}, {}, ""},
        {"none", 1028, {}, {}, ""},
    };
    for (const Search &c : cases) {
        // The tree is removed and rebuilt for each case, so no file from an earlier case can win.
        std::string base = kesta_test::temp_dir() + "/search";
        std::filesystem::remove_all(base);
        std::filesystem::create_directories(base + "/lib");
        std::filesystem::create_directories(base + "/sys/kesta");
        for (const auto &name : c.in_library) kesta_test::write_file(base + "/lib/" + name, "x");
        for (const auto &name : c.in_system) kesta_test::write_file(base + "/sys/kesta/" + name, "x");
        // With XDG_DATA_DIRS set to base/sys, ResourceSearchFolders yields base/sys/kesta/, where
        // the system copies are written.
        setenv("XDG_DATA_DIRS", (base + "/sys").c_str(), 1);
        const std::vector<std::string> all = FindResourceModules(base + "/lib/", c.language, ResourceSearchFolders());
        // Only the first candidate counts; it is the one that would be loaded.
        const std::string found = all.empty() ? "" : all.front();
        std::string expected = c.found.empty()                 ? ""
                               : c.found.substr(0, 4) == "lib/" ? base + "/" + c.found
                                                                : base + "/sys/kesta/" + c.found.substr(4);
        EXPECT_EQ(found, expected) << c.what;
    }
    // Relative and empty entries are dropped, a trailing slash is not doubled, and "kesta/" is
    // appended to each entry kept.
    setenv("XDG_DATA_DIRS", "/a:/b/:relative::/c", 1);
    EXPECT_EQ(ResourceSearchFolders(), (std::vector<std::string>{"/a/kesta/", "/b/kesta/", "/c/kesta/"}));
    unsetenv("XDG_DATA_DIRS");
    // With the variable unset, the two default share folders are used.
    EXPECT_EQ(ResourceSearchFolders(), (std::vector<std::string>{"/usr/local/share/kesta/", "/usr/share/kesta/"}));
}

// A candidate that is there but refused is passed over like a missing one:
// the next file in line (the same name in the system folders, then the next
// name) becomes the module, and each refused file keeps its log line. With
// every candidate refused the library has no module.
TEST(ResourceModule, RefusedCandidatesArePassedOver)
{
    const std::string res = "kesta_crypto_ui_res.rcc", zh = "kesta_crypto_ui_res_2052.rcc",
                      en = "kesta_crypto_ui_res_1033.rcc";
    // Sound copies are read from the build's own modules so that they pass loading.
    const std::string sound_en = kesta_test::read_text(KESTA_UI_RES_DIR "/kesta_crypto_ui_res_1033.rcc"),
                      sound_zh = kesta_test::read_text(KESTA_UI_RES_DIR "/kesta_crypto_ui_res_2052.rcc");
    // Two kinds of refused content: half of the Chinese module, and text that is no module at all.
    const std::string cut = sound_zh.substr(0, sound_zh.size() / 2), junk = "not a resource file";
    struct File {
        std::string where;  // "lib/<name>" or "sys/<name>"
        std::string bytes;
    };
    const struct {
        const char *what;
        int32_t language;
        std::vector<File> files;
        std::string taken;  // "lib/<name>", "sys/<name>" or ""
        int text_language;  // of the texts then shown, 0 for none
    } cases[] = {
        {"the language's module cut in half, the neutral one next", 2052,
         {{"lib/" + zh, cut}, {"lib/" + res, sound_en}}, "lib/" + res, 1033},
        {"the library's copy damaged, the system's copy of the name sound", 2052,
         {{"lib/" + zh, cut}, {"sys/" + zh, sound_zh}, {"lib/" + res, sound_en}}, "sys/" + zh, 2052},
        {"the own and the neutral module refused, the Chinese one last", 1033,
         {{"lib/" + en, cut}, {"lib/" + res, junk}, {"sys/" + zh, sound_zh}}, "sys/" + zh, 2052},
        {"every candidate refused", 2052, {{"lib/" + zh, cut}, {"lib/" + res, junk}, {"sys/" + zh, cut}}, "", 0},
    };
    for (const auto &c : cases) {
        const std::string base = kesta_test::temp_dir() + "/choice";
        std::filesystem::remove_all(base);
        std::filesystem::create_directories(base + "/lib");
        std::filesystem::create_directories(base + "/sys/kesta");
        // Maps a lib/ or sys/ location to its real path; an empty location maps to an empty path,
        // which is what ChooseResourceModule returns when nothing is taken.
        auto path_of = [&](const std::string &where) {
            return where.empty()                   ? std::string()
                   : where.substr(0, 4) == "lib/" ? base + "/" + where
                                                   : base + "/sys/kesta/" + where.substr(4);
        };
        for (const File &f : c.files) kesta_test::write_file(path_of(f.where), f.bytes);
        setenv("XDG_DATA_DIRS", (base + "/sys").c_str(), 1);
        // The log goes inside base, which is rebuilt for each case, so logs_in sees only this
        // case's lines.
        ASSERT_EQ(kesta_log_configure((base + "/log").c_str()), 1);
        // ChooseResourceModule also loads the file it returns, as the HaveResourceModule and
        // ResourceString checks after it show.
        EXPECT_EQ(ChooseResourceModule(base + "/lib/", c.language, ResourceSearchFolders()), path_of(c.taken))
            << c.what;
        kesta_log_close();
        EXPECT_EQ(HaveResourceModule(), c.text_language != 0) << c.what;
        // Text 110 is compared in UTF-8 against the fixture text of the language expected to be
        // loaded, or against an empty string when none is.
        const std::string prompt = QString::fromStdU16String(ResourceString(110)).toStdString();
        EXPECT_EQ(prompt, c.text_language ? uitest::module_text(c.text_language, 110) : "") << c.what;
        const std::string log = logs_in(base);
        for (const File &f : c.files) {
            // A file counts as refused by its bytes alone, so a sound file must never have a
            // refusal line, even one that is never reached.
            const bool refused = f.bytes == cut || f.bytes == junk;
            EXPECT_EQ(log.find("resource module " + path_of(f.where) + " refused: ") != std::string::npos, refused)
                << c.what << ": " << f.where << "\n" << log;
        }
        // Unloading here lets the next case start without a module.
        UnloadResourceModule();
    }
    unsetenv("XDG_DATA_DIRS");
}

TEST(ResourceModule, TextTable)
{
    auto table = ParseStringTable("# comment\n110\tLog in\\nnow\r\n111\ta\\tb\\\\c\n"
                                  "x12\tnot a number\n113 no tab\n\t114\n115\t\xe4\xb8\xad\n116\t");
    EXPECT_EQ(table.size(), 4u);
    EXPECT_EQ(table[110], u"Log in\nnow");
    EXPECT_EQ(table[111], u"a\tb\\c");
    EXPECT_EQ(table[115], u"\u4e2d");
    EXPECT_EQ(table[116], u"");
}

// A refused load leaves no module and empty texts, and the Chinese module loads afterwards.
TEST(ResourceModule, LoadAndRefuse)
{
    std::string junk = kesta_test::temp_dir() + "/junk.rcc";
    kesta_test::write_file(junk, "not a resource file");
    EXPECT_FALSE(LoadResourceModule(junk));
    EXPECT_FALSE(HaveResourceModule());
    EXPECT_EQ(ResourceString(110), u"");
    ASSERT_TRUE(LoadResourceModule(KESTA_UI_RES_DIR "/kesta_crypto_ui_res_2052.rcc"));
    EXPECT_TRUE(HaveResourceModule());
    EXPECT_EQ(ResourceString(130), u"\u8bc1\u4e66");  // 证书
    UnloadResourceModule();
    EXPECT_FALSE(HaveResourceModule());
}


// Damaged copies of the real module (a cut file, header offsets and entries
// of its tables pointing outside it, a folder claiming more entries than the
// file holds) are refused with a log line naming them, and leave the library
// without a module; the real one loads after them.
TEST(ResourceModule, DamagedModulesAreRefused)
{
    std::ifstream in(KESTA_UI_RES_DIR "/kesta_crypto_ui_res_1033.rcc", std::ios::binary);
    const std::string original((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(original.size(), 1000u);
    // Reads a big-endian 32-bit value from the unmodified file.
    auto be32 = [&](size_t at) {
        return uint32_t(uint8_t(original[at])) << 24 | uint32_t(uint8_t(original[at + 1])) << 16 |
               uint32_t(uint8_t(original[at + 2])) << 8 | uint8_t(original[at + 3]);
    };
    // Offset 8 holds the entry table's offset, and offset 4 the format version: an entry is 22
    // bytes from version 2 on and 14 bytes before it.
    const size_t tree = be32(8), node = be32(4) >= 2 ? 22 : 14;
    ASSERT_LT(tree + node, original.size());
    // Returns a copy of the module with one big-endian 32-bit value overwritten, so each case
    // damages one field only.
    auto with = [&](size_t at, uint32_t value) {
        std::string copy = original;
        for (int i = 0; i < 4; ++i) copy[at + i] = char(value >> (24 - 8 * i));
        return copy;
    };
    // The whole entries that fit between the entry table and the end of the file, less one, give
    // the last entry's start. For example, 100 bytes with 22-byte entries gives 4 entries, and the
    // last one starts at tree + 66. The test writes its name offset at +0 and its data offset at
    // +10, and the root's child count at tree + 6.
    const size_t lastNode = tree + (original.size() - tree) / node * node - node;  // a file, as rcc orders them
    const struct {
        const char *what;
        std::string bytes;
    } cases[] = {
        {"cut inside the header", original.substr(0, 19)},
        {"cut in half", original.substr(0, original.size() / 2)},
        {"its entry table outside the file", with(8, 0x7FFFFFF0)},
        {"its data table outside the file", with(12, 0x7FFFFFF0)},
        {"its name table outside the file", with(16, 0x7FFFFFF0)},
        {"the root claiming more entries than there are", with(tree + 6, 0x00FFFFFF)},
        {"a file's data outside the file", with(lastNode + 10, 0x7FFFFFF0)},
        {"a name outside the file", with(lastNode, 0x7FFFFFF0)},
    };
    const std::string folder = kesta_test::temp_dir() + "/damaged-modules";
    std::filesystem::create_directories(folder);
    // One log serves all the cases; each copy has its own numbered path so that every refusal line
    // can be matched to its case.
    ASSERT_EQ(kesta_log_configure((folder + "/log").c_str()), 1);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string path = folder + "/module" + std::to_string(i) + ".rcc";
        kesta_test::write_file(path, cases[i].bytes);
        EXPECT_FALSE(LoadResourceModule(path)) << cases[i].what;
        EXPECT_FALSE(HaveResourceModule()) << cases[i].what;
        EXPECT_EQ(ResourceString(110), u"") << cases[i].what;
    }
    kesta_log_close();
    const std::string log = logs_in(folder);
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_NE(log.find("resource module " + folder + "/module" + std::to_string(i) + ".rcc refused: "),
                  std::string::npos)
            << cases[i].what << "\n" << log;
    // The real module still loads after eight refusals, so a refused load leaves nothing behind
    // that blocks the next one.
    ASSERT_TRUE(LoadResourceModule(KESTA_UI_RES_DIR "/kesta_crypto_ui_res_1033.rcc"));
    EXPECT_FALSE(ResourceString(110).empty());
    UnloadResourceModule();
}

}  // namespace
