// The display escaping of outside text against ICU's character database:
// every code point is walked, and exactly the control characters, the format
// characters (the two joiners aside), the line and paragraph separators and
// the default-ignorable code points come out as visible escapes.
#include <kesta/display_text.h>

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <cstdio>
#include <string>

namespace {

bool hidden_by_database(UChar32 c)
{
    if (c == 0x200C || c == 0x200D) return false;
    const int8_t type = u_charType(c);
    return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || type == U_LINE_SEPARATOR ||
           type == U_PARAGRAPH_SEPARATOR || u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

std::u16string escape_of(UChar32 c)
{
    char buf[16];
    if (c < 0x100) std::snprintf(buf, sizeof buf, "\\x%02X", unsigned(c));
    else if (c < 0x10000) std::snprintf(buf, sizeof buf, "\\u%04X", unsigned(c));
    else std::snprintf(buf, sizeof buf, "\\U%08X", unsigned(c));
    return std::u16string(buf, buf + std::char_traits<char>::length(buf));
}

void append_code_point(std::u16string &out, UChar32 c)
{
    if (c < 0x10000) {
        out.push_back(char16_t(c));
    } else {
        out.push_back(char16_t(0xD800 + ((c - 0x10000) >> 10)));
        out.push_back(char16_t(0xDC00 + ((c - 0x10000) & 0x3FF)));
    }
}

}  // namespace

// All of Unicode in one text, each code point between two letters; the
// expected text is built from the database alone.
TEST(DisplayText, EveryCodePointByTheCharacterDatabase)
{
    std::u16string text, expected;
    int hidden = 0;
    for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;  // no code point of their own
        text.push_back(u'a');
        expected.push_back(u'a');
        append_code_point(text, c);
        if (hidden_by_database(c)) {
            expected += escape_of(c);
            ++hidden;
        } else {
            append_code_point(expected, c);
        }
    }
    const std::u16string shown = kesta::EscapeDisplayText(text);
    ASSERT_EQ(shown.size(), expected.size());
    // The first difference, named by its code point, instead of two 4 MB texts.
    for (size_t i = 0; i < shown.size(); ++i) {
        if (shown[i] != expected[i]) {
            size_t at = expected.rfind(u'a', i);
            FAIL() << "differs after the letter at " << at << ": expected unit " << std::hex << int(expected[i])
                   << ", shown " << int(shown[i]);
        }
    }
    // The database names thousands of them (the tag and variation-selector
    // planes alone are 4,000 code points).
    EXPECT_GT(hidden, 4000);

    // The joiners stay, line breaks stay when asked to.
    EXPECT_EQ(kesta::EscapeDisplayText(u"\u0646\u200c\u0645\u0915\u094d\u200d\u0937"),
              u"\u0646\u200c\u0645\u0915\u094d\u200d\u0937");
    EXPECT_EQ(kesta::EscapeDisplayText(u"a\r\nb\u034F", kesta::LineBreaks::Keep), u"a\r\nb\\u034F");
}
