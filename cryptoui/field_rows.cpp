#include "field_rows.h"

#include "resources.h"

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

bool is_hex_pairs(const std::u16string &text)
{
    if (text.empty() || text.size() % 2) return false;
    for (char16_t c : text) {
        if (!is_hex_digit(c)) return false;
    }
    return true;
}

void lay_out_hex(std::u16string &text)
{
    std::u16string out;
    out.reserve(text.size() / 2 * 3 + text.size() / (2 * kPairsPerLine) * 2);
    for (size_t pair = 0; pair * 2 < text.size(); ++pair) {
        if (pair && pair % kPairsPerLine == 0) out += u"\r\n";
        out.append(text, pair * 2, 2);
        out.push_back(u' ');
    }
    text.swap(out);
}

void lay_out_words(std::u16string &text)
{
    size_t line = 0;        // start of the current line
    size_t last_blank = 0;  // column just after the last blank at columns 1-59, 0 for none
    size_t i = 0;
    while (i < text.size()) {
        size_t column = i - line;
        char16_t c = text[i];
        if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') {
            i += 2;
            line = i;
            last_blank = 0;
        } else if (c != u' ') {
            ++i;
        } else if (column == 0) {
            text.erase(i, 1);  // a line never begins with a blank
        } else if (column < kLineColumns) {
            ++i;
            last_blank = column + 1;
        } else if (column == kLineColumns) {
            text.insert(i, u"\r\n");
            i += 2;
            line = i;  // the blank starts the new line and goes next round
            last_blank = 0;
        } else if (last_blank) {
            text.insert(line + last_blank, u"\r\n");
            i = line + last_blank + 2;
            line = i;
            last_blank = 0;
        } else {
            text.insert(line + kLineColumns - 1, u"-\r\n");
            i = line + kLineColumns - 1 + 3;
            line = i;
            last_blank = 0;
        }
    }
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
    for (size_t pos = 2; pos < text.size(); pos += 3) text.insert(pos, 1, u' ');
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
    char16_t *wide = kesta_ustring_towcs(value);
    if (!wide) return 0;
    text.assign(wide);
    kesta_free(wide);
    return 1;
}

}  // namespace kesta::ui
