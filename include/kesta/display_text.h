/*
 * Text from outside (a certificate, a token, a file, a server) made safe to
 * show in a window: characters that would hide or reorder what the user
 * reads are written as visible escapes.
 *
 * Escaped: C0 and C1 control characters and DEL (NUL, tab, CR, LF among
 * them, unless line breaks are kept), every format character (the
 * bidirectional controls, soft hyphen, U+200B, U+2060-U+2064, U+FEFF, the
 * Arabic number signs, the tag characters, ...), the line and paragraph
 * separators, the default-ignorable code points (combining grapheme joiner,
 * Hangul fillers, variation selectors, ...) and unpaired surrogates; the
 * categories come from ICU's character database (kesta_ustring_ishidden),
 * so a name cannot hide a character that Qt draws as nothing. Joiners
 * U+200C and U+200D stay: scripts such as Persian and Devanagari need them
 * and they reorder nothing.
 *
 * A character below U+0100 becomes "\xHH", a BMP character "\uHHHH", any
 * other "\UHHHHHHHH" (upper-case hex). One pass, linear in the length.
 *
 * Qt code: QString::fromStdU16String(kesta::EscapeDisplayText(s.toStdU16String()))
 * or the view of QString::utf16() and size().
 */
#ifndef KESTA_DISPLAY_TEXT_H
#define KESTA_DISPLAY_TEXT_H

#include <kesta/util.h>

#include <cstdint>
#include <string>
#include <string_view>

// 1 for a code point that a window would draw as nothing or that changes
// how the text around it is laid out without showing itself, by ICU's
// character database: control characters (Cc), format characters (Cf),
// the line and paragraph separators (Zl, Zp) and the default-ignorable
// code points; the joiners U+200C and U+200D excepted. 0 otherwise, and for
// values above U+10FFFF. (kesta_util)
extern "C" KESTA_EXPORT int kesta_ustring_ishidden(uint32_t c);

namespace kesta {

// Whether "\r\n", "\n" and "\r" stay line breaks (prompts laid out by their
// author) or are escaped like any other control character (one value).
enum class LineBreaks { Escape, Keep };

// true for a code point that is escaped when shown.
inline bool IsHiddenCodePoint(char32_t c)
{
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;  // C0, DEL, C1
    if (c < 0x7F) return false;                             // printable ASCII
    return kesta_ustring_ishidden(uint32_t(c)) == 1;
}

inline std::u16string EscapeDisplayText(std::u16string_view text, LineBreaks breaks = LineBreaks::Escape)
{
    static constexpr char16_t kHex[] = u"0123456789ABCDEF";
    auto escape = [](std::u16string &out, char32_t c) {
        int digits = c < 0x100 ? 2 : c < 0x10000 ? 4 : 8;
        out.push_back(u'\\');
        out.push_back(digits == 2 ? u'x' : digits == 4 ? u'u' : u'U');
        for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 0xF]);
    };
    // Runs of characters shown as they are are copied whole.
    const char16_t *p = text.data();
    const size_t n = text.size();
    std::u16string out;
    out.reserve(n);
    size_t run = 0;  // start of the run not yet copied
    for (size_t i = 0; i < n; ++i) {
        char16_t unit = p[i];
        if (unit >= 0x20 && unit < 0x7F) continue;  // printable ASCII, the common case
        if (breaks == LineBreaks::Keep && (unit == u'\n' || unit == u'\r')) continue;
        char32_t c = unit;
        size_t units = 1;
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < n && p[i + 1] >= 0xDC00 && p[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(p[i + 1]) - 0xDC00);
            units = 2;
        }
        bool lone_surrogate = units == 1 && unit >= 0xD800 && unit <= 0xDFFF;
        if (lone_surrogate || IsHiddenCodePoint(c)) {
            out.append(p + run, i - run);
            escape(out, c);
            run = i + units;
        }
        i += units - 1;
    }
    out.append(p + run, n - run);
    return out;
}

}  // namespace kesta

#endif
