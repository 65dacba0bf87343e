// Unicode strings against iconv (UTF-16/UTF-32 and legacy charsets), Python
// (code point order), libidn2's idn2 tool (IDNA) and the rules of RFC 4518.
#include "kesta/util.h"
#include "support/peer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace kesta_test;

namespace {

struct UFree {
    void operator()(kesta_ustring *s) const { kesta_ustring_free(s); }
};
using UStr = std::unique_ptr<kesta_ustring, UFree>;

UStr utf8(const std::string &s) { return UStr(kesta_ustring_newutf8(s.data(), int32_t(s.size()))); }

// UTF-8 of a string, or "<none>".
std::string text(const kesta_ustring *s)
{
    char *out = nullptr;
    int32_t n = 0;
    if (!s || !kesta_ustring_toutf8(s, &out, &n)) return "<none>";
    EXPECT_EQ(out[n], '\0');
    std::string r(out, size_t(n));
    kesta_free(out);
    return r;
}
std::string text(const UStr &s) { return text(s.get()); }

// A conversion that hands out bytes and their length; "<refused>" when it fails.
template <typename T>
std::string bytes_of(int (*conv)(const kesta_ustring *, T **, int32_t *), const kesta_ustring *s)
{
    T *out = nullptr;
    int32_t n = 0;
    if (!conv(s, &out, &n)) return "<refused>";
    std::string r(reinterpret_cast<const char *>(out), size_t(n) * sizeof(T));
    kesta_free(out);
    return r;
}

Bytes as_bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

// iconv's conversion of text, or nullopt-like empty marker when iconv refuses.
bool iconv(const std::string &from, const std::string &to, const std::string &in, std::string *out)
{
    return run({"iconv", "-f", from, "-t", to}, out, in) == 0;
}

std::u16string units_from_be(const std::string &be)
{
    std::u16string u;
    for (size_t i = 0; i + 1 < be.size(); i += 2)
        u.push_back(char16_t((uint8_t(be[i]) << 8) | uint8_t(be[i + 1])));
    return u;
}

// BMP text, astral characters (emoji, CJK extension B), combining marks, a
// byte-order mark, a noncharacter-free private mix and an embedded NUL.
const std::vector<std::string> kTexts = {
    "",
    "A",
    "Grüße, Jürgen",
    "日本語テキスト",
    "😀 emoji 🎉",
    "𠀀𪛖 extension B",
    "e\xCC\x81 and a\xCC\x8A\xCC\x81",
    "\xEF\xBB\xBF" "bom \xEF\xBF\xBD",
    "mix a😀b é 𠀀 \xEF\xBD\xA1",
    std::string("nul\0inside", 10),
};

}  // namespace

// UTF-8 to UTF-16BE/UTF-32BE/native UTF-16 and back, against iconv.
TEST(UString, ConversionsMatchIconv)
{
    for (const auto &t : kTexts) {
        SCOPED_TRACE(t);
        std::string be16, be32;
        ASSERT_TRUE(iconv("UTF-8", "UTF-16BE", t, &be16));
        ASSERT_TRUE(iconv("UTF-8", "UTF-32BE", t, &be32));
        std::u16string units = units_from_be(be16);
        const bool bmp_only = be16.size() / 2 == be32.size() / 4;

        UStr s = utf8(t);
        ASSERT_TRUE(s);
        EXPECT_EQ(kesta_ustring_getcharcount(s.get()), int32_t(be32.size() / 4));
        EXPECT_EQ(text(s), t);
        EXPECT_EQ(bytes_of(kesta_ustring_toutf32be, s.get()), be32);
        EXPECT_EQ(bytes_of(kesta_ustring_toutf16, s.get()),
                  std::string(reinterpret_cast<const char *>(units.data()), units.size() * 2));
        EXPECT_EQ(bytes_of(kesta_ustring_tobmp, s.get()), bmp_only ? be16 : "<refused>");
        char16_t *wcs = kesta_ustring_towcs(s.get());
        ASSERT_TRUE(wcs);
        EXPECT_EQ(std::u16string(wcs, units.size()), units);
        EXPECT_EQ(wcs[units.size()], u'\0');
        kesta_free(wcs);

        // And back from each form.
        Bytes b32 = as_bytes(be32), b16 = as_bytes(be16);
        UStr from32(kesta_ustring_newutf32be(b32.data(), int32_t(b32.size())));
        UStr from16(kesta_ustring_newwcs(units.data(), int32_t(units.size())));
        UStr frombmp(kesta_ustring_newbmp(b16.data(), int32_t(b16.size())));
        EXPECT_EQ(text(from32), t);
        EXPECT_EQ(text(from16), t);
        // BMPString has no surrogates: astral characters make it invalid.
        EXPECT_EQ(text(frombmp), bmp_only ? t : "<none>");
        UStr copy(kesta_ustring_dup(s.get()));
        EXPECT_EQ(kesta_ustring_cmp(copy.get(), s.get()), 0);
    }
}

// Ill-formed input in every encoding gives NULL; iconv refuses the same bytes.
TEST(UString, RefusesIllFormedInput)
{
    struct Case {
        const char *encoding;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"UTF-8", "\xC0\xAF"},              // overlong '/'
        {"UTF-8", "\xE0\x80\xAF"},          // overlong, three bytes
        {"UTF-8", "\xF0\x80\x80\xAF"},      // overlong, four bytes
        {"UTF-8", "a\xED\xA0\x80z"},        // encoded high surrogate
        {"UTF-8", "\xED\xBF\xBF"},          // encoded low surrogate
        {"UTF-8", "\xE6\x97"},              // truncated
        {"UTF-8", "ok\xF0\x9F\x98"},        // truncated at the end
        {"UTF-8", "\x80"},                  // lone continuation byte
        {"UTF-8", "\xF4\x90\x80\x80"},      // above U+10FFFF
        {"UTF-8", "\xF8\x88\x80\x80\x80"},  // five-byte form
        {"UTF-8", "\xFF"},
        {"UTF-16BE", std::string("\xD8\x00\x00\x41", 4)},  // lone high surrogate
        {"UTF-16BE", std::string("\xDC\x00", 2)},          // lone low surrogate
        {"UTF-16BE", std::string("\x00\x41\xD8\x3D", 4)},  // high surrogate at the end
        {"UTF-16BE", std::string("\xDE\x00\xD8\x3D", 4)},  // pair in the wrong order
        {"UTF-32BE", std::string("\x00\x11\x00\x00", 4)},  // above U+10FFFF
        {"UTF-32BE", std::string("\x00\x00\xD8\x00", 4)},  // surrogate
        {"UTF-32BE", std::string("\xFF\xFF\xFF\xFF", 4)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.encoding) + " " + to_hex(as_bytes(c.bytes)));
        std::string ignored;
        // (UTF-8 to UTF-8 is a pass-through in iconv: decode to UTF-16LE instead.)
        EXPECT_FALSE(iconv(c.encoding, "UTF-16LE", c.bytes, &ignored));
        Bytes b = as_bytes(c.bytes);
        const std::string enc = c.encoding;
        if (enc == "UTF-8") {
            EXPECT_EQ(kesta_ustring_newutf8(c.bytes.data(), int32_t(b.size())), nullptr);
            EXPECT_EQ(kesta_ustring_newmbs(nullptr, c.bytes.data(), int32_t(b.size())), nullptr);
        } else if (enc == "UTF-16BE") {
            std::u16string units = units_from_be(c.bytes);
            EXPECT_EQ(kesta_ustring_newwcs(units.data(), int32_t(units.size())), nullptr);
            EXPECT_EQ(kesta_ustring_newbmp(b.data(), int32_t(b.size())), nullptr);
        } else {
            EXPECT_EQ(kesta_ustring_newutf32be(b.data(), int32_t(b.size())), nullptr);
        }
    }
    // Lengths that do not fit the unit size, and the ASCII range.
    const unsigned char three[] = {0, 0x41, 0};
    EXPECT_EQ(kesta_ustring_newbmp(three, 3), nullptr);
    EXPECT_EQ(kesta_ustring_newutf32be(three, 3), nullptr);
    EXPECT_EQ(kesta_ustring_newutf8("abc", -2), nullptr);
    EXPECT_EQ(kesta_ustring_newascii("ab\x80", 3), nullptr);
    EXPECT_EQ(text(UStr(kesta_ustring_newascii("plain ascii", -1))), "plain ascii");
}

// A surrogate pair is valid UTF-16 (newwcs) but not a BMPString (newbmp).
TEST(UString, BmpStringHasNoSurrogatePairs)
{
    const unsigned char pair[] = {0xD8, 0x3D, 0xDE, 0x00};
    const char16_t units[] = {0xD83D, 0xDE00};
    EXPECT_EQ(kesta_ustring_newbmp(pair, 4), nullptr);
    EXPECT_EQ(text(UStr(kesta_ustring_newwcs(units, 2))), "😀");
}

// -1 lengths stop at the first zero unit of the form.
TEST(UString, NulTerminatedForms)
{
    EXPECT_EQ(text(UStr(kesta_ustring_newutf8("Grüße\0tail", -1))), "Grüße");
    EXPECT_EQ(text(UStr(kesta_ustring_newwcs(u"wide 😀\0tail", -1))), "wide 😀");
    const unsigned char bmp[] = {0x00, 0x41, 0x01, 0x00, 0x00, 0x00, 0x00, 0x42};
    EXPECT_EQ(text(UStr(kesta_ustring_newbmp(bmp, -1))), "A\xC4\x80");
}

// Legacy charsets through ICU converters, against iconv.
TEST(UString, CharsetsMatchIconv)
{
    struct Case {
        const char *charset;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"ISO-8859-1", "Grüße, café"},
        {"ISO-8859-15", "price 5€"},
        {"GB18030", "中文 and 日本語 😀"},
        {"SHIFT_JIS", "日本語テキスト"},
        {"UTF-16BE", "wide 😀"},
        {"UTF-8", "Grüße 😀"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.charset);
        std::string expected;
        ASSERT_TRUE(iconv("UTF-8", c.charset, c.text, &expected));
        UStr s = utf8(c.text);
        char *out = nullptr;
        int32_t n = 0;
        ASSERT_EQ(kesta_ustring_tombs(s.get(), c.charset, &out, &n), 1);
        EXPECT_EQ(std::string(out, size_t(n)), expected);
        kesta_free(out);
        EXPECT_EQ(text(UStr(kesta_ustring_newmbs(c.charset, expected.data(), int32_t(expected.size())))), c.text);
    }
    // Characters the charset lacks, and bytes it does not define.
    std::string ignored;
    EXPECT_FALSE(iconv("UTF-8", "ISO-8859-1", "5€", &ignored));
    UStr euro = utf8("5€");
    char *out = nullptr;
    int32_t n = 0;
    EXPECT_EQ(kesta_ustring_tombs(euro.get(), "ISO-8859-1", &out, &n), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(kesta_ustring_tombs(euro.get(), "no-such-charset", &out, &n), 0);
    const std::string bad_sjis = "\x82";  // a lead byte with nothing after it
    EXPECT_FALSE(iconv("SHIFT_JIS", "UTF-8", bad_sjis, &ignored));
    EXPECT_EQ(kesta_ustring_newmbs("SHIFT_JIS", bad_sjis.data(), 1), nullptr);

    // The default charset is UTF-8, and NULL names it.
    char *name = kesta_ustring_getdefaultcharset();
    EXPECT_STREQ(name, "UTF-8");
    kesta_free(name);
    ASSERT_EQ(kesta_ustring_tombs(euro.get(), nullptr, &out, &n), 1);
    EXPECT_EQ(std::string(out, size_t(n)), "5€");
    kesta_free(out);
}

// Comparison is in code point order (not UTF-16 unit order), as Python compares str.
TEST(UString, CompareInCodePointOrder)
{
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"a", "b"}, {"ab", "a"}, {"", ""}, {"", "a"}, {"same", "same"},
        {"\xEF\xBD\xA1", "😀"},  // U+FF61 before U+1F600, although 0xFF61 > 0xD83D
        {"é", "e\xCC\x81"},       // no normalisation: U+00E9 after U+0065
        {"Z", "a"},
    };
    std::string input;
    for (const auto &p : pairs) input += p.first + "\t" + p.second + "\n";
    std::string expected = run_ok(
        {python(), "-c",
         "import sys\nfor l in sys.stdin.buffer.read().decode().split('\\n')[:-1]:\n"
         "    a, b = l.split('\\t'); print((a > b) - (a < b))"},
        input);
    std::string got;
    for (const auto &p : pairs) {
        int c = kesta_ustring_cmp(utf8(p.first).get(), utf8(p.second).get());
        got += std::to_string((c > 0) - (c < 0)) + "\n";
    }
    EXPECT_EQ(got, expected);
}

// IDNA against libidn2's idn2 tool with the matching options, and the RFC 3492/5890 example.
TEST(UString, IdnaMatchesIdn2Tool)
{
    setenv("LC_ALL", "C.UTF-8", 1);  // the tool reads and writes the locale's charset
    struct Flags {
        int std3, transitional;
        std::vector<std::string> args;
    };
    const std::vector<Flags> flag_sets = {
        {0, 0, {"--no-tr46"}},
        {1, 0, {"--usestd3asciirules"}},
        {0, 1, {"--tr46t"}},
        {1, 1, {"--tr46t", "--usestd3asciirules"}},
    };
    const std::vector<std::string> names = {
        "bücher.example", "Bücher.Example", "straße.de", "xn--bcher-kva.example", "EXAMPLE.com",
        "ＥＸＡＭＰＬＥ.com", "日本語.jp", "xn--zz.com", "label-.example", "münchen.de",
    };
    for (const auto &f : flag_sets) {
        for (const auto &name : names) {
            SCOPED_TRACE(name + " std3=" + std::to_string(f.std3) + " transitional=" +
                         std::to_string(f.transitional));
            std::vector<std::string> argv = {"idn2", "--quiet"};
            argv.insert(argv.end(), f.args.begin(), f.args.end());
            argv.insert(argv.end(), {"--", name});
            std::string out;
            bool ok = run(argv, &out) == 0;
            if (!out.empty() && out.back() == '\n') out.pop_back();
            UStr got(kesta_ustring_idn_toascii(utf8(name).get(), 0, f.std3, f.transitional));
            EXPECT_EQ(text(got), ok ? out : "<none>");
        }
    }
    for (const std::string name : {"xn--bcher-kva.example", "xn--wgv71a119e.jp", "example.com", "xn--zz.com"}) {
        std::string out;
        bool ok = run({"idn2", "--quiet", "--decode", "--", name}, &out) == 0;
        if (!out.empty() && out.back() == '\n') out.pop_back();
        EXPECT_EQ(text(UStr(kesta_ustring_idn_tounicode(utf8(name).get(), 0, 1, 1))), ok ? out : "<none>") << name;
    }
    EXPECT_EQ(text(UStr(kesta_ustring_idn_toascii(utf8("bücher.example").get(), 0, 1, 1))), "xn--bcher-kva.example");
    EXPECT_EQ(text(UStr(kesta_ustring_idn_tounicode(utf8("xn--bcher-kva.example").get(), 0, 1, 1))),
              "bücher.example");
}

// Under STD3 rules a host with a character outside letters, digits and
// hyphens is in error (UTS #46). libidn2 silently drops such characters,
// which would make "exa_mple.com" equal "example.com"; we refuse the name.
TEST(UString, IdnaStd3RefusesInsteadOfDropping)
{
    setenv("LC_ALL", "C.UTF-8", 1);
    for (const std::string name : {"exa_mple.com", "*.example.com", "a b.example", "\xEF\xBC\x8A.example"}) {
        SCOPED_TRACE(name);
        std::string loose, strict;
        ASSERT_EQ(run({"idn2", "--quiet", "--", name}, &loose), 0);
        // Show the dropping the tool does, so this test fails if libidn2 changes.
        EXPECT_EQ(run({"idn2", "--quiet", "--usestd3asciirules", "--", name}, &strict), 0);
        EXPECT_NE(loose, strict);
        for (int transitional : {0, 1})
            EXPECT_EQ(kesta_ustring_idn_toascii(utf8(name).get(), 0, 1, transitional), nullptr);
        EXPECT_NE(text(UStr(kesta_ustring_idn_toascii(utf8(name).get(), 0, 0, 1))), "<none>");
    }
}

// RFC 4518 preparation: mapping (2.2), case folding for case-ignore (B.2 of
// RFC 3454), NFKC (2.3), prohibited characters (2.4) and insignificant space
// handling (2.6.1).
TEST(UString, LdapStringPrepFollowsRfc4518)
{
    struct Case {
        std::string in;
        int mode;
        std::string out;  // "<none>" when prohibited
    };
    const std::vector<Case> cases = {
        {"foo bar  ", 0, " foo  bar "},                // the RFC's own example
        {"  Hello   World  ", 0, " Hello  World "},
        {"  Hello   World  ", 1, " hello  world "},
        {"", 0, "  "},                                   // no non-space character: two spaces
        {"    ", 1, "  "},
        {"a\tb\nc\xC2\x85" "d", 0, " a  b  c  d "},     // TAB, LF, NEL map to SPACE
        {"a\xE3\x80\x80" "b\xE2\x80\xA8" "c", 0, " a  b  c "},  // Zs and Zl map to SPACE
        {"so\xC2\xAD" "ft\xE2\x80\x8B" "hy\xEF\xBB\xBF" "phen", 0, " softhyphen "},  // mapped to nothing
        {"Stra\xC3\x9F" "e", 1, " strasse "},           // B.2 folds sharp s to "ss"
        {"\xCE\xA3\xCE\x91\xCE\xA3", 1, " \xCF\x83\xCE\xB1\xCF\x83 "},  // ΣΑΣ -> σασ
        {"\xEF\xAC\x81" "x", 0, " fix "},               // NFKC of the fi ligature
        {"e\xCC\x81", 0, " \xC3\xA9 "},                  // NFKC composes e + acute
        {"\xE2\x84\xAB", 0, " \xC3\x85 "},               // ANGSTROM SIGN -> A WITH RING
        {"x \xCC\x81y", 0, " x \xCC\x81y "},             // a space before a combining mark is kept
        {"bad\xEF\xBF\xBD", 0, "<none>"},                // REPLACEMENT CHARACTER
        {"private\xEE\x80\x80", 1, "<none>"},            // private use
        {"unassigned\xCD\xB8", 0, "<none>"},             // U+0378
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in + " mode " + std::to_string(c.mode));
        UStr s = utf8(c.in);
        ASSERT_TRUE(s);
        EXPECT_EQ(text(UStr(kesta_ustring_ldapi18nstringprep(s.get(), c.mode))), c.out);
    }
    EXPECT_EQ(kesta_ustring_ldapi18nstringprep(utf8("x").get(), 2), nullptr);
}
