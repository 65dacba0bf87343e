#include "field_rows.h"

#include "resources.h"

#include <kesta/display_text.h>

namespace kesta::ui {

namespace {

// The decoding notice in front of the detail of a failed field.
constexpr int kNoticeString = 147;
constexpr size_t kLineColumns = 60;
constexpr size_t kPairsPerLine = 20;

bool is_hex_digit(char16_t c)
{
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// The loops below read through plain pointers and write into texts sized
// beforehand: texts of a megabyte pass through them, also in checked builds.

bool is_hex_pairs(const std::u16string &text)
{
    if (text.empty() || text.size() % 2) return false;
    const char16_t *p = text.data(), *end = p + text.size();
    for (; p != end; ++p) {
        if (!is_hex_digit(*p)) return false;
    }
    return true;
}

constexpr char16_t kHexDigits[] = u"0123456789ABCDEF";

// Appends `pairs` pairs of hex digits, a blank after each but the last (after
// the last too when `closed`), and "\r\n" after the blank that ends every
// `per_line` pairs (0: all on one line). digits(i, o) writes pair i at o.
template <class Digits>
void append_pairs(std::u16string &text, size_t pairs, size_t per_line, bool closed, Digits digits)
{
    if (!pairs) return;
    const size_t breaks = per_line ? (pairs - 1) / per_line : 0;
    const size_t at = text.size();
    text.resize(at + pairs * 3 - (closed ? 0 : 1) + breaks * 2, u' ');
    char16_t *o = text.data() + at;
    for (size_t pair = 0; pair < pairs; ++pair) {
        if (pair) {
            ++o;  // the blank after the pair before
            if (per_line && pair % per_line == 0) {
                *o++ = u'\r';
                *o++ = u'\n';
            }
        }
        digits(pair, o);
        o += 2;
    }
}

// The pairs of a text of hex digits, for append_pairs.
auto text_pairs(const std::u16string &text)
{
    return [in = text.data()](size_t pair, char16_t *o) {
        o[0] = in[2 * pair];
        o[1] = in[2 * pair + 1];
    };
}

void lay_out_hex(std::u16string &text)
{
    std::u16string out;
    append_pairs(out, text.size() / 2, kPairsPerLine, true, text_pairs(text));
    text.swap(out);
}

bool is_line_end(const char16_t *text, size_t i, size_t n) { return text[i] == u'\r' && i + 1 < n && text[i + 1] == u'\n'; }

// The first blank or "\r\n" at or after from (the text's size when none).
// Calls come with growing from, so the search resumes where it stopped.
class NextBreak {
public:
    NextBreak(const char16_t *text, size_t n) : text_(text), n_(n) {}
    size_t at(size_t from)
    {
        if (pos_ < from) pos_ = from;  // nothing breaks between an earlier from and pos_
        while (pos_ < n_ && text_[pos_] != u' ' && !is_line_end(text_, pos_, n_)) ++pos_;
        return pos_;
    }

private:
    const char16_t *text_;
    size_t n_;
    size_t pos_ = 0;
};

// One pass: each line is copied once into a new text. A line ends at a
// "\r\n"; a blank that falls beyond column 60 breaks the line after the
// last blank of columns 1-59, or hyphenates after 59 characters when there
// is none; a blank at column 60 starts the next line; blanks that would
// begin a line are dropped. A last word without a blank after it is kept
// whole.
void lay_out_words(std::u16string &text)
{
    const size_t n = text.size();
    const char16_t *t = text.data();
    std::u16string out;
    out.reserve(n + n / 20 + 8);
    NextBreak next_break(t, n);
    size_t start = 0;
    while (start < n) {
        while (start < n && t[start] == u' ') ++start;  // a line never begins with a blank
        if (start >= n) break;
        size_t last_blank = 0;  // column just after the last blank at columns 1-59
        size_t i = start;
        bool line_ended = false;
        for (; i < n && i - start < kLineColumns; ++i) {
            if (is_line_end(t, i, n)) {
                out.append(t + start, i + 2 - start);
                start = i + 2;
                line_ended = true;
                break;
            }
            if (t[i] == u' ') last_blank = i - start + 1;
        }
        if (line_ended) continue;
        if (i >= n) {
            out.append(t + start, n - start);
            break;
        }
        if (t[i] == u' ') {  // a blank at column 60 moves to the next line
            out.append(t + start, kLineColumns);
            out.append(u"\r\n", 2);
            start = i;
            continue;
        }
        size_t at = next_break.at(i);
        if (at >= n) {  // no blank after: the rest stays one line
            out.append(t + start, n - start);
            break;
        }
        if (t[at] == u'\r') {
            out.append(t + start, at + 2 - start);
            start = at + 2;
        } else if (last_blank) {
            out.append(t + start, last_blank);
            out.append(u"\r\n", 2);
            start += last_blank;
        } else {
            out.append(t + start, kLineColumns - 1);
            out.append(u"-\r\n", 3);
            start += kLineColumns - 1;
        }
    }
    text.swap(out);
}

}  // namespace

int RowImageIndex(uint32_t category)
{
    int index = 0;
    while (category > 1) {
        category >>= 1;
        ++index;
    }
    return index;
}

void AppendFieldRow(CertFieldRows &rows, uint32_t error, uint32_t category, std::u16string name,
                    std::u16string value, std::u16string detail)
{
    CertFieldRow row{category, error, std::move(name), std::move(value), std::move(detail)};
    if (error == 1) {
        std::u16string notice = ResourceString(kNoticeString);
        if (!row.detail.empty()) notice += u":\r\n" + row.detail;
        row.detail = std::move(notice);
    }
    rows.push_back(std::move(row));
}

void LayOutDetailText(std::u16string &text)
{
    if (is_hex_pairs(text))
        lay_out_hex(text);
    else
        lay_out_words(text);
}

void SpaceHexPairs(std::u16string &text)
{
    if (!is_hex_pairs(text)) return;
    std::u16string out;
    append_pairs(out, text.size() / 2, 0, false, text_pairs(text));
    text.swap(out);
}

void AppendSpacedHex(std::u16string &text, const unsigned char *bytes, size_t length)
{
    append_pairs(text, length, 0, false, [bytes](size_t pair, char16_t *o) {
        o[0] = kHexDigits[bytes[pair] >> 4];
        o[1] = kHexDigits[bytes[pair] & 15];
    });
}

int BigIntegerToDecimalText(const kesta_biginteger *value, std::u16string &text)
{
    if (!value) return 0;
    bool negative = kesta_biginteger_getsign(value) < 0;
    char *digits = nullptr;
    int32_t count = 0;
    if (negative) {
        kesta_biginteger *magnitude = kesta_biginteger_neg(value);
        if (!magnitude) return 0;
        int ok = kesta_biginteger_unsigned_todec(magnitude, &digits, &count);
        kesta_biginteger_free(magnitude);
        if (!ok || !digits) return 0;
    } else if (!kesta_biginteger_unsigned_todec(value, &digits, &count) || !digits) {
        return 0;
    }
    // Decimal digits are ASCII, so widening is a copy of each byte.
    std::u16string out = negative ? u"-" : u"";
    for (int32_t i = 0; i < count; ++i) out.push_back(char16_t(static_cast<unsigned char>(digits[i])));
    kesta_free(digits);
    text.swap(out);
    return 1;
}

bool StringValueToText(kesta_asn1_octetstring *value, std::u16string &text)
{
    kesta_data_blob *blob = kesta_asn1_octetstring_getblob(value);
    if (!blob) return false;
    kesta_ustring *unicode = kesta_ustring_newutf8(reinterpret_cast<const char *>(blob->data), blob->length);
    kesta_data_blob_free(blob);
    if (!unicode) return false;
    int ok = UnicodeStringToText(unicode, text);
    kesta_ustring_free(unicode);
    return ok == 1;
}

int UnicodeStringToText(const kesta_ustring *value, std::u16string &text)
{
    if (!value) return 0;
    // With its length: a NUL inside the value must not end the text.
    char16_t *wide = nullptr;
    int32_t length = 0;
    if (!kesta_ustring_toutf16(value, &wide, &length) || !wide || length < 0) {
        kesta_free(wide);
        return 0;
    }
    text = EscapeDisplayText(std::u16string_view(wide, size_t(length)));
    kesta_free(wide);
    return 1;
}

}  // namespace kesta::ui
