// The certificate viewer's rows and the text services its field builders
// share. Free of Qt: the builders and their tests work on these rows alone,
// and the viewer dialog only shows them.
#pragma once

#include <kesta/asn1.h>
#include <kesta/util.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kesta::ui {

// Category bits of a row (a row may carry several).
enum : uint32_t {
    kFieldBase = 1,        // base field of the certificate
    kFieldExtension = 2,   // extension
    kFieldCritical = 4,    // of a critical extension (with kFieldExtension)
    kFieldPrivate = 8,     // the maker's private extensions (with kFieldExtension)
    kFieldProperty = 16,   // property of the whole certificate (thumbprints)
};

// One displayable field.
struct CertFieldRow {
    uint32_t category = 0;
    uint32_t error = 0;     // 1: the field's value could not be read or decoded
    std::u16string name;    // list column 0
    std::u16string value;   // list column 1, the short form
    std::u16string detail;  // the detail pane; lines end with "\r\n"
};

using CertFieldRows = std::vector<CertFieldRow>;

// The image of a row: the position of the category's highest set bit (0 for
// a category of 0).
int RowImageIndex(uint32_t category);

// Appends one row; a row with error 1 gets the decoding notice in front of
// its detail.
void AppendFieldRow(CertFieldRows &rows, uint32_t error, uint32_t category, std::u16string name,
                    std::u16string value, std::u16string detail);

// Lays the detail text out in lines in place: hex pairs 20 to a line, other
// text wrapped at 60 columns.
void LayOutDetailText(std::u16string &text);

// A blank between the pairs of an even-length hex text; other texts unchanged.
void SpaceHexPairs(std::u16string &text);

// Appends the bytes as pairs of upper-case hex digits with a blank between
// the pairs ("0A 1B 2C"): the text SpaceHexPairs makes of their hex, in one
// pass for values of a megabyte.
void AppendSpacedHex(std::u16string &text, const unsigned char *bytes, size_t length);

// Signed decimal text: 1, or 0 with text unchanged.
int BigIntegerToDecimalText(const kesta_biginteger *value, std::u16string &text);

// The bytes of a string value read as UTF-8, escaped as UnicodeStringToText
// does: true, or false with text unchanged.
bool StringValueToText(kesta_asn1_octetstring *value, std::u16string &text);

// The whole text of a Unicode string (a NUL inside does not end it), with
// control, bidirectional and invisible format characters escaped
// (kesta::EscapeDisplayText): 1, or 0 with text unchanged.
int UnicodeStringToText(const kesta_ustring *value, std::u16string &text);

}  // namespace kesta::ui
