/*
 * Turns certificate extension parts into display text for the viewer's rows: general names of each
 * kind, otherName values, reason flags, bit-name lists and joined lists. A formatter builds one
 * ExtensionRow per extension, which fixes the row name and category. It then either lets Decoded
 * append the raw hex row when the typed view is missing, or ends with Fail (error row, 0) or
 * Done/DoneList (decoded row, 1). Objects fetched from the library are held in Owned wrappers, so
 * each is released by its own free function on every return path. Most name texts end in "\r\n",
 * the row line end that PaneText later turns into "\n".
 */
#include "ext_common.h"

#include "resources.h"

#include <kesta/asn1.h>

#include <cstring>

namespace kesta::ui {

namespace {

// Labels of general names by kind.
constexpr int kX400Address = 210, kOtherNameLabel = 211, kRfc822Label = 212, kDnsLabel = 213,
              kDirectoryLabel = 214, kEdiPartyName = 215, kUriLabel = 216, kIpLabel = 217, kRegisteredIdLabel = 218;
// Labels inside an otherName.
constexpr int kPrincipalNameLabel = 396, kGuidLabel = 397, kOtherTypeLabel = 398;
constexpr const char *kPrincipalNameType = "1.3.6.1.4.1.311.20.2.3";
constexpr const char *kGuidType = "1.3.6.1.4.1.311.25.1";

constexpr int kNoReason = 276;
const BitName kReasonFlags[] = {
    {0, 277}, {1, 278}, {2, 279}, {3, 280}, {4, 281}, {5, 282}, {6, 283}, {7, 284}, {8, 285},
};

// The text of a name given as a Unicode string, with its label: 1 or 0.
int labelled_text(kesta_ustring *value, int label, bool lay_out, std::u16string &text)
{
    // UString takes ownership of value, so it is released on every return; a null value or a
    // failed conversion yields 0 and leaves text untouched.
    UString owned(value);
    std::u16string content;
    if (!owned || !UnicodeStringToText(owned.get(), content)) return 0;
    // Only the URI case asks for layout, since a URI can be a single long unbroken word.
    if (lay_out) LayOutDetailText(content);
    // Appended piece by piece: a name may be a megabyte, and every copy of it counts.
    text = ResourceString(label);
    text.reserve(text.size() + content.size() + 2);
    text += content;
    text += u"\r\n";
    return 1;
}

// The text of a name given as an ASCII text of the crypto library.
int labelled_ascii(char *value, int label, std::u16string &text)
{
    // Released with KestaPKICryptoFreeMemory, the crypto library's allocator, not kesta_free.
    CryptoText owned(value);
    if (!owned) return 0;
    text = ResourceString(label) + WidenAscii(owned.get()) + u"\r\n";
    return 1;
}

std::u16string guid_text(const unsigned char *b)
{
    // Bytes are written in the order given, with a dash before bytes 4, 6, 8 and 10. That gives
    // 8-4-4-4-12 hex digits inside braces, 38 characters in all.
    static const char digits[] = "0123456789ABCDEF";
    std::u16string out = u"{";
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back(u'-');
        out.push_back(char16_t(digits[b[i] >> 4]));
        out.push_back(char16_t(digits[b[i] & 15]));
    }
    return out + u"}";
}

}  // namespace

uint32_t ExtensionCategory(const kesta_cert_ext *ext, uint32_t base)
{
    // The category is a bit set. With base 2 and a critical extension this gives 2|2|4 = 6; with
    // the maker's base 8|2 it gives 14.
    return base | kFieldExtension | (kesta_cert_ext_iscrical(ext) ? uint32_t(kFieldCritical) : 0u);
}

void AppendRawExtensionRow(CertFieldRows &rows, const kesta_cert_ext *ext, std::u16string name, uint32_t category)
{
    Blob value(kesta_cert_ext_getvalue(ext));
    if (!value) {
        // A missing value still yields a row: error flag 1 with empty value and detail, so the
        // extension is not silently dropped.
        AppendFieldRow(rows, 1, category, std::move(name), u"", u"");
        return;
    }
    std::u16string hex;
    // The hex stays unbroken as the list value, and only its copy is laid out for the detail pane.
    BytesToHexText(value->length, value->data, hex);  // a failed conversion leaves it empty
    std::u16string detail = hex;
    LayOutDetailText(detail);
    AppendFieldRow(rows, 1, category, std::move(name), std::move(hex), std::move(detail));
}

ExtensionRow::ExtensionRow(CertFieldRows &rows, const kesta_cert_ext *ext, const ExtensionEntry &entry, uint32_t base)
    : rows_(rows), ext_(ext), name_(ResourceString(entry.name)), category_(ExtensionCategory(ext, base))
{
}

int ExtensionRow::Fail(const std::u16string &value, const std::u16string &detail)
{
    // Returning 0 lets a formatter write `return row.Fail(...)` and still show what it had decoded
    // before the failure.
    AppendFieldRow(rows_, 1, category_, name_, value, detail);
    return 0;
}

int ExtensionRow::Done(std::u16string value, std::u16string detail)
{
    LayOutDetailText(detail);
    AppendFieldRow(rows_, 0, category_, name_, std::move(value), std::move(detail));
    return 1;
}

int ExtensionRow::DoneList(const Texts &texts, const std::u16string &separator, const std::u16string &ending)
{
    return Done(Join(texts, separator), EachEndedBy(texts, ending));
}

Texts SetBitNames(std::span<const BitName> table, const kesta_bitset *bits)
{
    Texts names;
    for (const BitName &entry : table) {
        if (kesta_bitset_isset(bits, entry.bit)) names.push_back(ResourceString(entry.text));
    }
    return names;
}

std::u16string Join(const Texts &texts, const std::u16string &separator)
{
    size_t size = 0;
    // The reserve counts one separator too many. For example, three 5-character texts with ", "
    // reserve 21 characters and use 19, so one allocation always suffices.
    for (const std::u16string &text : texts) size += text.size() + separator.size();
    std::u16string out;
    out.reserve(size);
    for (size_t i = 0; i < texts.size(); ++i) {
        // The separator goes only between texts, so an empty list gives an empty string.
        if (i) out += separator;
        out += texts[i];
    }
    return out;
}

std::u16string EachEndedBy(const Texts &texts, const std::u16string &ending)
{
    size_t size = 0;
    for (const std::u16string &text : texts) size += text.size() + ending.size();
    std::u16string out;
    out.reserve(size);
    for (const std::u16string &text : texts) {
        out += text;
        out += ending;
    }
    return out;
}

// For example, Numbered(3) gives "[3]".
std::u16string Numbered(size_t n) { return u"[" + WidenAscii(std::to_string(n).c_str()) + u"]"; }

int FormatOtherName(const kesta_cert_generalname *name, std::u16string &text)
{
    Owned<kesta_cert_othername, kesta_cert_othername_free> other(kesta_cert_generalname_getothername(name));
    if (!other) return 0;
    KestaText type(kesta_cert_othername_gettype(other.get()));
    Blob value(kesta_cert_othername_getvalue(other.get()));
    if (!type || !value) return 0;

    std::u16string value_hex;
    // Hex of the whole encoded value, or an empty string when the conversion fails; value_hex is
    // captured by reference and reused.
    auto whole_value_hex = [&] { return BytesToHexText(value->length, value->data, value_hex) ? value_hex : u""; };

    text = ResourceString(kOtherNameLabel);
    if (std::strcmp(type.get(), kPrincipalNameType) == 0) {
        text += ResourceString(kPrincipalNameLabel) + u"=";
        void *decoded = nullptr;
        // A value that does not decode fails the whole name with 0, and FormatItems then fails the
        // whole list.
        if (kesta_asn1_mem_decode(value->data, value->length, KESTA_ASN1_TYPE_UTF8STRING, &decoded) < 1) return 0;
        std::u16string principal;
        if (StringValueToText(static_cast<kesta_asn1_octetstring *>(decoded), principal))
            text += principal;
        else
            text += u"Hex:" + whole_value_hex();
        kesta_asn1_value_free(KESTA_ASN1_TYPE_UTF8STRING, decoded);
    } else if (std::strcmp(type.get(), kGuidType) == 0) {
        text += ResourceString(kGuidLabel) + u"=";
        void *decoded = nullptr;
        if (kesta_asn1_mem_decode(value->data, value->length, KESTA_ASN1_TYPE_OCTETSTRING, &decoded) < 1) return 0;
        Blob bytes(kesta_asn1_octetstring_getblob(static_cast<kesta_asn1_octetstring *>(decoded)));
        kesta_asn1_value_free(KESTA_ASN1_TYPE_OCTETSTRING, decoded);
        if (bytes && bytes->length == 16)
            text += guid_text(bytes->data);
        else
            text += u"Hex:" + whole_value_hex();
    } else {
        // Any other type is shown with its dotted identifier in parentheses and the raw value in
        // hex.
        text += ResourceString(kOtherTypeLabel) + u"(" + WidenAscii(type.get()) + u")=" + whole_value_hex();
    }
    text += u"\r\n";
    return 1;
}

int FormatGeneralName(const kesta_cert_generalname *name, std::u16string &text)
{
    int32_t kind = kesta_cert_generalname_gettype(name);
    switch (kind) {
    case 0: return FormatOtherName(name, text);
    case 1: return labelled_text(kesta_cert_generalname_getrfc822name(name), kRfc822Label, false, text);
    case 2: return labelled_text(kesta_cert_generalname_getdnsname(name), kDnsLabel, false, text);
    // Only the label is produced here; the address itself is never read.
    case 3: text = ResourceString(kX400Address); return 1;
    case 4: {
        Owned<kesta_cert_dn, kesta_cert_dn_free> dn(kesta_cert_generalname_getdirname(name));
        TextPairs pairs;
        if (!dn || !FormatNamePairs(pairs, dn.get())) return 0;
        text = ResourceString(kDirectoryLabel);
        // The first pair follows the label after a space and later pairs after ", ". For example,
        // the label followed by " CN = A, O = B".
        for (size_t i = 0; i < pairs.size(); ++i) text += (i ? u", " : u" ") + pairs[i].first + u" = " + pairs[i].second;
        return 1;
    }
    case 5: {
        Owned<kesta_cert_edipartyname, kesta_cert_ediparyname_free> party(kesta_cert_generalname_getediname(name));
        if (!party) return 0;
        // The party object is fetched only to check that it is present; its contents are not
        // shown.
        text = ResourceString(kEdiPartyName) + u"\r\n";
        return 1;
    }
    case 6: return labelled_text(kesta_cert_generalname_geturi(name), kUriLabel, true, text);
    case 7: return labelled_ascii(kesta_cert_generalname_getip(name), kIpLabel, text);
    case 8: return labelled_ascii(kesta_cert_generalname_getregid(name), kRegisteredIdLabel, text);
    default: {
        std::u16string hex;
        // Kinds outside 0-8 are shown as their number plus the hex of the name's encoding, or fail
        // when that encoding cannot be had.
        if (!TakeBlobHex(kesta_cert_generalname_getencode(name), hex)) return 0;
        text = u"Unkown Type(" + WidenAscii(std::to_string(kind).c_str()) + u"): " + hex;
        return 1;
    }
    }
}

int FormatGeneralNames(const kesta_cert_generalnames *names, Texts &texts)
{
    return FormatItems<kesta_cert_generalname, kesta_cert_generalname_free>(
        names, kesta_cert_generalnames_getitemcount, kesta_cert_generalnames_getitem, FormatGeneralName, texts);
}

int FormatReasonFlags(const kesta_bitset *bits, std::u16string &text)
{
    Texts names = SetBitNames(kReasonFlags, bits);
    // This always returns 1. Bits outside 0-8 are ignored, so a set with only such bits shows the
    // no-reason text.
    text = names.empty() ? ResourceString(kNoReason) : Join(names, u", ");
    return 1;
}

}  // namespace kesta::ui
