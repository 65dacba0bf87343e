// What the extension formatters share: the table entry they are called
// with, the row category, the raw extension row, name tables of object
// identifiers, general-name texts and list joining. Free of Qt.
#pragma once

#include "base_fields.h"
#include "field_rows.h"
#include "name_fields.h"

#include <kesta/cert.h>
#include <kesta/device.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kesta::ui {

struct ExtensionEntry;

// Appends the rows of one extension: 1 when its decoded row was appended,
// 0 after a raw row, an error row or no row.
using ExtensionFormatter = int (*)(CertFieldRows &rows, kesta_cert_ext *ext, const ExtensionEntry &entry);

struct ExtensionEntry {
    const char *oid;  // dotted, compared whole
    ExtensionFormatter format;
    int name;        // string id of the row name
    uint32_t extra;  // the formatter's own: a variant (0/1) or a category bit
};

using Texts = std::vector<std::u16string>;

// Releases a library object with its own free function.
template <auto Free>
struct Releaser {
    template <typename T>
    void operator()(T *p) const
    {
        Free(p);
    }
};
template <typename T, auto Free>
using Owned = std::unique_ptr<T, Releaser<Free>>;

using CryptoText = Owned<char, KestaPKICryptoFreeMemory>;  // dotted texts of the crypto library
using KestaText = Owned<char, kesta_free>;              // texts from kesta_malloc
using Blob = Owned<kesta_data_blob, kesta_data_blob_free>;
using BigInteger = Owned<kesta_biginteger, kesta_biginteger_free>;
using BitSet = Owned<kesta_bitset, kesta_bitset_free>;
using UString = Owned<kesta_ustring, kesta_ustring_free>;
using GeneralName = Owned<kesta_cert_generalname, kesta_cert_generalname_free>;
using GeneralNames = Owned<kesta_cert_generalnames, kesta_cert_generalnames_free>;

// base (2, or 8 | 2 for the maker's extensions), and 4 more when critical.
uint32_t ExtensionCategory(const kesta_cert_ext *ext, uint32_t base = kFieldExtension);

// The undecoded row: error 1, the value's hex text (laid out in the detail).
void AppendRawExtensionRow(CertFieldRows &rows, const kesta_cert_ext *ext, std::u16string name, uint32_t category);

// The one row a formatter appends for its extension: the name of its table
// entry and the extension's category.
class ExtensionRow {
public:
    ExtensionRow(CertFieldRows &rows, const kesta_cert_ext *ext, const ExtensionEntry &entry,
                 uint32_t base = kFieldExtension);

    // false, after the raw row, when the typed view could not be had.
    template <typename View>
    bool Decoded(const View &view)
    {
        if (!view) AppendRawExtensionRow(rows_, ext_, name_, category_);
        return bool(view);
    }
    // The error row with the texts built so far: 0.
    int Fail(const std::u16string &value = {}, const std::u16string &detail = {});
    // The decoded row, its detail laid out: 1.
    int Done(std::u16string value, std::u16string detail);
    // The decoded row of a list: the texts joined by separator, and each
    // followed by ending in the detail.
    int DoneList(const Texts &texts, const std::u16string &separator, const std::u16string &ending);

private:
    CertFieldRows &rows_;
    const kesta_cert_ext *ext_;
    std::u16string name_;
    uint32_t category_;
};

// The texts of the items of a list object, in order: 1, or 0 at the first
// item that cannot be had or shown.
template <typename Item, auto Free, typename List, typename Count, typename Get, typename Format>
int FormatItems(const List *list, Count count, Get get, Format format, Texts &texts)
{
    int32_t n = count(list);
    for (int32_t i = 0; i < n; ++i) {
        Owned<Item, Free> item(get(list, i));
        std::u16string text;
        if (!item || !format(item.get(), text)) return 0;
        texts.push_back(std::move(text));
    }
    return 1;
}

// The text of the table's entry for oid (base_fields.h's OidText); else
// prefix, oid and suffix (the identifier whole, whatever its length).
template <size_t N>
std::u16string OidDisplayName(const OidText (&table)[N], const char *oid, const std::u16string &prefix,
                              const std::u16string &suffix)
{
    if (const OidText *entry = FindOidText(table, oid)) return ResourceString(entry->text);
    return prefix + WidenAscii(oid) + suffix;
}

// One entry of a table of named bits.
struct BitName {
    int32_t bit;
    int text;  // string id
};
// The names of the set bits in table order.
Texts SetBitNames(std::span<const BitName> table, const kesta_bitset *bits);

// The texts joined by separator.
std::u16string Join(const Texts &texts, const std::u16string &separator);
// Every text followed by ending.
std::u16string EachEndedBy(const Texts &texts, const std::u16string &ending);
// The number n in brackets, "[n]".
std::u16string Numbered(size_t n);

// General names.
int FormatGeneralName(const kesta_cert_generalname *name, std::u16string &text);
int FormatOtherName(const kesta_cert_generalname *name, std::u16string &text);
// Appends the text of every name: 1, or 0 at the first name that fails.
int FormatGeneralNames(const kesta_cert_generalnames *names, Texts &texts);

// Reason flags (bits 0-8): the names joined by ", ", or the no-reason text.
int FormatReasonFlags(const kesta_bitset *bits, std::u16string &text);

}  // namespace kesta::ui
