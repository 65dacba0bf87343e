// The .lng reader against files written by printf(1) and iconv(1).
#include <kesta/language.h>

#include <gtest/gtest.h>

#include "support/peer.h"

#include <filesystem>
#include <map>

using kesta_test::iconv_text;
using kesta_test::printf_text;

namespace {

// The three bytes every accepted file must start with. Tests add them in C++ rather than through
// printf(1), and they count toward the first line's 8,190-byte piece.
const std::string kBom = "\357\273\277";

// Gives each case its own handle for that scope, so entries never carry over between cases, and
// the handle is released even when an ASSERT leaves the test early.
struct Handle {
    void *h = KESTA_Language_CreateLanguageHandle();
    ~Handle() { KESTA_Language_ReleaseLanguageHandle(h); }
};

// Widens byte by byte, one char16_t per char, so a non-ASCII path would not be decoded as UTF-8.
std::u16string Wide(const std::string &path)
{
    return std::u16string(path.begin(), path.end()); // test paths are ASCII
}

std::string FilePath(const std::string &name)
{
    return kesta_test::temp_dir() + "/" + name;
}

int32_t Load(void *h, const std::string &path)
{
    return KESTA_Language_LoadLang(h, Wide(path).c_str());
}

int32_t LoadBytes(void *h, const std::string &bytes)
{
    // The counter gives every call a new name (f0.lng, f1.lng, ...), so a load never reads a file
    // written by an earlier case in this process.
    static int n = 0;
    std::string path = FilePath("f" + std::to_string(n++) + ".lng");
    kesta_test::write_file(path, bytes);
    return Load(h, path);
}

// The key's text; "<absent>" stands for a key the handle does not hold,
// which the library answers as the empty text.
std::u16string Get(void *h, const char *key)
{
    // A 9000-unit buffer is larger than any value an 8,190-byte line can hold. The first unit is
    // '?' and the rest are zero, so a call that wrote nothing would read as "?" rather than as the
    // empty text of an absent key.
    char16_t buffer[9000] = {u'?'};
    // Every lookup must answer 1, even for a key the handle lacks.
    EXPECT_EQ(KESTA_Language_GetValue(h, key, buffer, 9000), 1) << key;
    return buffer;
}

struct Case {
    const char *name;
    // The text goes through printf(1), so escapes are unwrapped twice. C++ turns "\"a\\\\nb\""
    // into "a\\nb" in quotes, printf writes the file bytes "a\nb" in quotes, and the reader turns
    // the quoted backslash-n into a newline.
    std::string printf_format; // after the byte-order mark
    int32_t code;
    std::map<std::string, std::u16string> texts;
};

TEST(LngFile, GrammarTable)
{
    // Code 1 is a clean load and 8 is a refused line. Quotes are unescaped only when they wrap the
    // whole value. A NUL-led line, a blank line, a '#' line and a CRLF-only line are skipped
    // silently, but blanks before '#' are an error.
    const Case cases[] = {
        {"bom then entry", "a=1", 1, {{"a", u"1"}}},
        {"blanks around", "  name  =  value  \n", 1, {{"name", u"value"}}},
        {"tabs around", "\tname\t=\tvalue\t \n", 1, {{"name", u"value"}}},
        {"inner blanks kept", "my key = two words\n", 1, {{"my key", u"two words"}}},
        {"comment and example", "# c\ntitle = Main window\nhint = \"a\\\\nb\"\n", 1,
         {{"title", u"Main window"}, {"hint", u"a\nb"}}},
        {"skipped lines", "\n#x\n\r\n\\000a=1\nb=2\n", 1, {{"b", u"2"}, {"a", u""}}},
        {"crlf", "a = x\r\nb=y\r\n", 1, {{"a", u"x"}, {"b", u"y"}}},
        {"value keeps =", "a=b=c\n", 1, {{"a", u"b=c"}}},
        {"key is bytes", "A=1\na=2\n", 1, {{"A", u"1"}, {"a", u"2"}}},
        {"utf-8 text", "title=\345\210\267\346\226\260\n", 1, {{"title", u"刷新"}}},
        {"tab escape", "k=\"a\\\\tb\"\n", 1, {{"k", u"a\tb"}}},
        {"every escape", "k=\"\\\\\"q\\\\\"\\\\\\\\\\\\n\\\\r\\\\t\"\n", 1, {{"k", u"\"q\"\\\n\r\t"}}},
        {"two quotes", "k=\"\"\n", 1, {{"k", u""}}},
        {"one quote", "k=\"\n", 1, {{"k", u""}}},
        {"inner quote unquoted", "k=a\"b\n", 1, {{"k", u"a\"b"}}},
        {"repeated key", "k=first\nk=second\n", 1, {{"k", u"second"}}},
        {"empty value", "name=\n", 8, {}},
        {"blank value", "name=  \t\n", 8, {}},
        {"empty key", "=value\n", 8, {}},
        {"blank key", "  =value\n", 8, {}},
        {"blanks only", "  \n", 8, {}},
        {"blank then hash", " #x\n", 8, {}},
        {"no equals", "novalue\n", 8, {}},
        {"unknown escape", "k=\"a\\\\xb\"\n", 8, {}},
        {"escape q", "k=\"a\\\\qb\"\n", 8, {}},
        {"backslash before close", "k=\"a\\\\\"\n", 8, {}},
        {"unescaped quote inside", "k=\"a\"b\"\n", 8, {}},
        {"missing close", "k=\"abc\n", 8, {}},
        {"invalid utf-8", "k=\377\376\n", 8, {}},
        {"cut utf-8", "k=\345\210\n", 8, {}},
    };
    for (const Case &c : cases) {
        // A fresh handle per case means the code-8 cases, whose only line is the bad one, expect
        // no key to be set.
        Handle h;
        std::string bytes = kBom + printf_text(c.printf_format);
        EXPECT_EQ(LoadBytes(h.h, bytes), c.code) << c.name;
        // Only the listed keys are checked. A key listed with u"" checks that the key was not
        // stored.
        for (const auto &[key, text] : c.texts) EXPECT_EQ(Get(h.h, key.c_str()), text) << c.name << " " << key;
    }
}

TEST(LngFile, ByteOrderMarkIsRequired)
{
    // Without the mark this is the plain UTF-8 body that each case wraps differently. Only the
    // exact UTF-8 mark at byte 0 is accepted.
    const std::string plain = printf_text("a=1\nb=\345\210\267\n");
    struct {
        const char *name;
        std::string bytes;
        int32_t code;
    } cases[] = {
        {"utf-8 without bom", plain, 6},
        {"utf-16le", iconv_text(plain, "UTF-8", "UTF-16LE"), 6},
        {"utf-16le with bom", printf_text("\377\376") + iconv_text(plain, "UTF-8", "UTF-16LE"), 6},
        {"utf-16 (iconv's bom)", iconv_text(kBom + plain, "UTF-8", "UTF-16"), 6},
        {"empty file", "", 6},
        {"bom alone", kBom, 1},
        {"bom on second line", "\n" + kBom + "a=1\n", 6},
        {"utf-8 with bom", kBom + plain, 1},
        {"utf-16le converted back", iconv_text(iconv_text(kBom + plain, "UTF-8", "UTF-16LE"), "UTF-16LE", "UTF-8"), 1},
    };
    for (const auto &c : cases) {
        Handle h;
        // Stores a value before the load, so a refused file can be seen to leave existing entries
        // untouched.
        ASSERT_EQ(KESTA_Language_SetValue(h.h, "a", u"kept"), 1);
        EXPECT_EQ(LoadBytes(h.h, c.bytes), c.code) << c.name;
        if (c.code == 6) {
            EXPECT_EQ(Get(h.h, "a"), u"kept") << c.name;
        } else if (c.bytes.size() > 3) {
            EXPECT_EQ(Get(h.h, "b"), u"刷") << c.name;
        }
    }
}

// Lines are read in pieces of at most 8,190 bytes; each further piece of a
// longer line is a line of its own.
TEST(LngFile, LongLinesAreCutAt8190Bytes)
{
    struct {
        const char *name;
        std::string format;
        size_t xs;
        int32_t code;
        // With "first line one over", 3 + 2 + 8186 = 8191 bytes. The first piece keeps 8185 x
        // under k, and the last x becomes a line with no '=', so the load answers 8.
        size_t stored; // x characters stored under k
    } cases[] = {
        // The first piece holds the byte-order mark: 3 + 2 + 8185 = 8190.
        {"first line fits", "k=%s\n", 8185, 1, 8185},
        {"first line one over", "k=%s\n", 8186, 8, 8185},
        {"later line fits", "a=1\nk=%s\n", 8188, 1, 8188},
        {"later line one over", "a=1\nk=%s\n", 8189, 8, 8188},
        {"crlf counts as one byte", "a=1\r\nk=%s\r\n", 8188, 1, 8188},
        {"long comment continues as a line", "#%s\n", 8200, 8, 0},
    };
    for (const auto &c : cases) {
        Handle h;
        std::string bytes = kBom + printf_text(c.format, {std::string(c.xs, 'x')});
        EXPECT_EQ(LoadBytes(h.h, bytes), c.code) << c.name;
        EXPECT_EQ(Get(h.h, "k"), std::u16string(c.stored, u'x')) << c.name;
    }
}

TEST(LngFile, BadLineKeepsEarlierEntriesAndLaterLoadsAdd)
{
    Handle h;
    std::string good;
    for (int i = 0; i < 10; ++i) good += printf_text("key%d=v%d\n", {std::to_string(i), std::to_string(i)});
    // Loading stops at the bad line with 8. The ten entries before it stay, and "last", after it,
    // is never read.
    EXPECT_EQ(LoadBytes(h.h, kBom + good + "bad line\nlast=1\n"), 8);
    for (int i = 0; i < 10; ++i) {
        std::string key = "key" + std::to_string(i);
        std::string v = "v" + std::to_string(i);
        EXPECT_EQ(Get(h.h, key.c_str()), std::u16string(v.begin(), v.end()));
    }
    EXPECT_EQ(Get(h.h, "last"), u"");

    // A second load on the same handle adds to the table instead of clearing it: key3 is replaced
    // and key4 keeps its earlier value.
    EXPECT_EQ(LoadBytes(h.h, kBom + "key3=later\nnew=1\n"), 1);
    EXPECT_EQ(Get(h.h, "key3"), u"later");
    EXPECT_EQ(Get(h.h, "key4"), u"v4");
    EXPECT_EQ(Get(h.h, "new"), u"1");
}

TEST(LngFile, OpenFailures)
{
    Handle h;
    // A missing file and a directory both answer 5, while the empty path answers 4 before anything
    // is opened.
    EXPECT_EQ(Load(h.h, FilePath("missing.lng")), 5);
    std::filesystem::create_directories(FilePath("dir.lng"));
    EXPECT_EQ(Load(h.h, FilePath("dir.lng")), 5);
    EXPECT_EQ(KESTA_Language_LoadLang(h.h, u""), 4);
    const char16_t lone_surrogate[] = {u'/', 0xD800, 0};
    // A path with an unpaired surrogate answers 5, like an unopenable file, not 4 like the empty
    // path.
    EXPECT_EQ(KESTA_Language_LoadLang(h.h, lone_surrogate), 5);
}

// Files up to the named size are read; a larger one is refused before
// anything of it is stored.
TEST(LngFile, SizeCap)
{
    // The entry comes first and the rest is comment filler, so the only visible effect of a load
    // is whether "a" changes.
    const std::string head = kBom + "a=new\n#";
    for (size_t size : {size_t(KESTA_LANGUAGE_MAX_FILE_BYTES), size_t(KESTA_LANGUAGE_MAX_FILE_BYTES) + 1}) {
        std::string body = head;
        while (body.size() < size) body += std::string(std::min<size_t>(4000, size - body.size() - 1), '#') + "\n";
        ASSERT_EQ(body.size(), size);
        Handle h;
        ASSERT_EQ(KESTA_Language_SetValue(h.h, "a", u"kept"), 1);
        const bool within = size <= size_t(KESTA_LANGUAGE_MAX_FILE_BYTES);
        // At the cap the file loads and "a" becomes new. One byte over answers 5 and "a" stays
        // "kept", so nothing is stored before the size check.
        EXPECT_EQ(LoadBytes(h.h, body), within ? 1 : 5) << size;
        EXPECT_EQ(Get(h.h, "a"), within ? u"new" : u"kept") << size;
    }
}

TEST(LngHandle, GetValueBufferSizes)
{
    Handle h;
    ASSERT_EQ(KESTA_Language_SetValue(h.h, "four", u"abcd"), 1);
    ASSERT_EQ(KESTA_Language_SetValue(h.h, "five", u"abcde"), 1);
    char16_t buffer[5] = {u'z', u'z', u'z', u'z', u'z'};
    // The size counts the terminating zero. "abcd" needs 5 units and fits.
    EXPECT_EQ(KESTA_Language_GetValue(h.h, "four", buffer, 5), 1);
    EXPECT_EQ(std::u16string(buffer), u"abcd");
    std::fill(std::begin(buffer), std::end(buffer), u'z');
    // "abcde" needs 6 units, so the call answers 7 and writes none of the buffer.
    EXPECT_EQ(KESTA_Language_GetValue(h.h, "five", buffer, 5), 7);
    EXPECT_EQ(std::u16string(buffer, 5), u"zzzzz");
    EXPECT_EQ(KESTA_Language_GetValue(h.h, "absent", buffer, 5), 1);
    EXPECT_EQ(buffer[0], 0);
    // An absent key writes the empty text when there is room. With size 0 even its terminator does
    // not fit, so the call answers 7.
    EXPECT_EQ(KESTA_Language_GetValue(h.h, "absent", buffer, 0), 7);
}

TEST(LngHandle, SetValueReplacesAndSetDataStoresNothing)
{
    Handle h;
    EXPECT_EQ(KESTA_Language_SetValue(h.h, "k", u"one"), 1);
    EXPECT_EQ(KESTA_Language_SetValue(h.h, "k", u"two"), 1);
    EXPECT_EQ(Get(h.h, "k"), u"two");
    std::map<std::u16string, std::u16string> data{{u"k", u"three"}, {u"m", u"x"}};
    // SetData answers 1 but stores nothing: k keeps "two" and m stays absent.
    EXPECT_EQ(KESTA_Language_SetData(h.h, data), 1);
    EXPECT_EQ(Get(h.h, "k"), u"two");
    EXPECT_EQ(Get(h.h, "m"), u"");
}

TEST(LngHandle, NullArgumentsAreRefused)
{
    Handle h;
    char16_t buffer[8] = {u'z', 0};
    std::string path = FilePath("null.lng");
    kesta_test::write_file(path, kBom + "a=1\n");
    EXPECT_EQ(Load(nullptr, path), 5);
    // A null path answers 4 even with a null handle, so the path is checked before the handle; a
    // null handle with a good path answers 5.
    EXPECT_EQ(KESTA_Language_LoadLang(h.h, nullptr), 4);
    EXPECT_EQ(KESTA_Language_LoadLang(nullptr, nullptr), 4);
    EXPECT_EQ(KESTA_Language_GetValue(nullptr, "a", buffer, 8), 7);
    EXPECT_EQ(KESTA_Language_GetValue(h.h, nullptr, buffer, 8), 7);
    EXPECT_EQ(KESTA_Language_GetValue(h.h, "a", nullptr, 8), 7);
    // None of the refused GetValue calls wrote into the buffer.
    EXPECT_EQ(buffer[0], u'z');
    EXPECT_EQ(KESTA_Language_SetValue(nullptr, "a", u"x"), 0);
    EXPECT_EQ(KESTA_Language_SetValue(h.h, nullptr, u"x"), 0);
    EXPECT_EQ(KESTA_Language_SetValue(h.h, "a", nullptr), 0);
    KESTA_Language_ReleaseLanguageHandle(nullptr);
    std::map<std::u16string, std::u16string> data;
    // Unlike the other calls, SetData answers 1 on a null handle.
    EXPECT_EQ(KESTA_Language_SetData(nullptr, data), 1);
}

} // namespace
