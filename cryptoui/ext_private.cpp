// The maker's private extensions, the national-arc extensions and the
// Netscape text extensions: a thumbprint list, string values of several
// kinds and a tagged string.
#include "ext_formatters.h"

#include "resources.h"

#include <kesta/asn1.h>

namespace kesta::ui {

namespace {

// Resource string identifiers. kTaggedLabels is indexed by the context tag number, from 0 to 2.
constexpr int kDigestAlgorithmLabel = 320, kDigestValueLabel = 319;
constexpr int kTaggedLabels[] = {404, 405, 406};  // [0], [1], [2]

// Digest algorithm identifiers, each paired with the resource string that OidDisplayName shows for
// it.
const OidText kHashNames[] = {
    {"1.2.840.113549.2.2", 321},     {"1.2.840.113549.2.5", 322},     {"1.3.14.3.2.26", 323},
    {"2.16.840.1.101.3.4.2.4", 324}, {"2.16.840.1.101.3.4.2.1", 325}, {"2.16.840.1.101.3.4.2.2", 326},
    {"2.16.840.1.101.3.4.2.3", 327},
};

int format_digest_algorithm(const kesta_cert_algorithmid *algorithm, std::u16string &text)
{
    text = ResourceString(kDigestAlgorithmLabel);
    CryptoText oid(kesta_cert_algorithmid_getoid(algorithm));
    if (!oid) return 0;
    // An identifier missing from the table is shown wrapped in "Unknown Hash Algorithm(" and ")".
    text += OidDisplayName(kHashNames, oid.get(), u"Unknown Hash Algorithm(", u")");
    std::u16string parameters;
    // Parameter text is appended whenever some was produced, even if FormatAlgorithmParameters
    // reported failure. The function returns that result.
    int ok = FormatAlgorithmParameters(algorithm, parameters);
    if (!parameters.empty()) text += u", " + parameters;
    return ok;
}

int format_digest_info(const kesta_cert_digestinfo *info, std::u16string &text)
{
    Owned<kesta_cert_algorithmid, kesta_cert_algorithmid_free> algorithm(kesta_cert_digestinfo_getalgorithm(info));
    if (!algorithm || format_digest_algorithm(algorithm.get(), text) != 1) return 0;
    std::u16string hex;
    // The digest value follows the algorithm text on a second line, as hex with space-separated
    // pairs.
    if (!TakeBlobHex(kesta_cert_digestinfo_gethashvalue(info), hex)) return 0;
    SpaceHexPairs(hex);
    text += u"\r\n " + ResourceString(kDigestValueLabel) + hex;
    return 1;
}

// The value of a string extension as text, by the decoder the entry names.
bool string_value(const kesta_cert_ext *ext, uint32_t kind, std::u16string &text)
{
    UString value;
    // kind picks the decoder. kTextUtf8OrOctets first tries a UTF-8 string and otherwise reads the
    // raw octet string as UTF-8 bytes. An unknown kind leaves value empty, so false is returned.
    switch (kind) {
    case kTextUtf8: value.reset(kesta_cert_ext_toutf8string(ext)); break;
    case kTextUtf8OrOctets:
        value.reset(kesta_cert_ext_toutf8string(ext));
        if (!value) {
            if (Blob octets{kesta_cert_ext_tooctetstring(ext)})
                value.reset(kesta_ustring_newutf8(reinterpret_cast<const char *>(octets->data), octets->length));
        }
        break;
    case kTextIa5: value.reset(kesta_cert_ext_toia5string(ext)); break;
    case kTextPrintable: value.reset(kesta_cert_ext_toprintablestring(ext)); break;
    default: break;
    }
    return value && UnicodeStringToText(value.get(), text);
}

// The text of a value [0], [1] or [2] IMPLICIT OCTET STRING that fills the
// bytes exactly, with its label: 1, or 0.
int tagged_text(const kesta_data_blob *value, std::u16string &text)
{
    Owned<kesta_stream, kesta_stream_free> stream(kesta_stream_new_romem(value->data, value->length, 0));
    if (!stream) return 0;
    int tag_class = 0, primitive = 0;
    int32_t tag = -1, length = 0, read = 0, total = 0;
    // The identifier, length and content are read in turn from a read-only memory stream. Each
    // step's byte count is added to total.
    if (kesta_asn1_decode_identifier(stream.get(), &tag_class, &primitive, &tag, &read, nullptr) != 1) return 0;
    total += read;
    // 0x80 is the context-specific class. Only tags 0 to 2 are accepted, which keeps the
    // kTaggedLabels index in range.
    if (tag_class != 0x80 || tag < 0 || tag > 2) return 0;
    if (kesta_asn1_decode_length(stream.get(), &length, &read, nullptr) != 1 || length < 0) return 0;
    total += read;
    void *content = nullptr;
    if (kesta_asn1_decode_content(stream.get(), KESTA_ASN1_TYPE_OCTETSTRING, &content, primitive, length, &read,
                                  nullptr) != 1)
        return 0;
    total += read;
    std::u16string string_text;
    // total must equal the value length, so any trailing bytes after the tagged string make it
    // fail. The content is freed whether or not the conversion succeeded.
    int ok = total == value->length &&
             StringValueToText(static_cast<kesta_asn1_octetstring *>(content), string_text);
    kesta_asn1_value_free(KESTA_ASN1_TYPE_OCTETSTRING, content);
    if (ok) text = ResourceString(kTaggedLabels[tag]) + u":" + string_text;
    return ok;
}

}  // namespace

int FormatOldCertThumbprints(CertFieldRows &rows, kesta_cert_ext *ext, const ExtensionEntry &entry)
{
    ExtensionRow row(rows, ext, entry, kFieldPrivate);
    Owned<kesta_cert_digestinfolist, kesta_cert_digestinfolist_free> list(kesta_cert_ext_todigestinfolist(ext));
    if (!row.Decoded(list)) return 0;
    Texts texts;
    if (!FormatItems<kesta_cert_digestinfo, kesta_cert_digestinfo_free>(
            list.get(), kesta_cert_digestinfolist_getitemcount, kesta_cert_digestinfolist_getitem, format_digest_info,
            texts))
        return row.Fail();
    // Items are joined by "; " in value and separated by a blank line in detail.
    return row.DoneList(texts, u"; ", u"\r\n\r\n");
}

int FormatTextExtension(CertFieldRows &rows, kesta_cert_ext *ext, const ExtensionEntry &entry)
{
    // entry.extra packs the decoder kind into the kTextKindMask bits, and the bits passed to
    // ExtensionCategory into the rest. If those remaining bits are zero, kFieldExtension is used
    // instead.
    uint32_t kind = entry.extra & kTextKindMask;
    uint32_t bit = entry.extra & ~kTextKindMask;
    std::u16string text;
    if (!string_value(ext, kind, text)) return 0;  // a value that does not read shows no row
    // No ExtensionRow is used, so the row is appended directly, with the same text as both value
    // and detail.
    AppendFieldRow(rows, 0, ExtensionCategory(ext, bit ? bit : kFieldExtension), ResourceString(entry.name), text,
                   text);
    return 1;
}

int FormatTaggedStringExtension(CertFieldRows &rows, kesta_cert_ext *ext, const ExtensionEntry &entry)
{
    Blob value(kesta_cert_ext_getvalue(ext));
    if (!value) return 0;
    std::u16string text;
    int shown = tagged_text(value.get(), text);
    // When the tagged reading fails, the row is still added, holding the whole value as hex, but
    // the function returns 0.
    if (!shown) BytesToHexText(value->length, value->data, text);  // the whole value as hex instead
    AppendFieldRow(rows, 0, ExtensionCategory(ext), ResourceString(entry.name), text, text);
    return shown;
}

}  // namespace kesta::ui
