/*
 * Turns the simple fields of a certificate into viewer rows, and supplies the hex, time, parameter
 * and unique-identifier text that those rows and other builders share. Each Add...Row function
 * reads one field through the kesta certificate calls and formats it with the helpers here. It
 * then releases what the library handed out and appends one row with AppendFieldRow. Where the
 * field cannot be read, the row instead has 1 as its second argument and empty texts. Several
 * resource ids below serve as bases for offsets, so neighbouring ids must keep their order.
 */
#include "base_fields.h"

#include "resources.h"

#include <kesta/asn1.h>
#include <kesta/device.h>

#include <cstdio>
#include <cstring>

namespace kesta::ui {

namespace {

// Text ids of the resource module; some are the base of a run, as kVersion1 + version and
// kYearWord + 1 or + 2 show.
enum : int {
    kVersionName = 148,
    kVersion1 = 149,  // 150 v2, 151 v3
    kVersionOther = 152,
    kVersionNumber = 153,
    kSerialName = 154,
    kSignatureAlgorithmName = 156,
    kParameters = 168,
    kNullParameters = 169,
    kValidFrom = 187,
    kValidTo = 188,
    kIssuerUid = 203,
    kSubjectUid = 204,
    kUidBytes = 205,
    kUidUnusedBits = 206,
    kYearWord = 374,  // 375 month, 376 day
};

// Compared in this order; the first match names the algorithm.
const OidText kSignatureAlgorithms[] = {
    {"1.2.840.113549.1.1.2", 158},    {"1.2.840.113549.1.1.4", 159},  {"1.2.840.113549.1.1.5", 160},
    {"1.2.840.113549.1.1.14", 161},   {"1.2.840.113549.1.1.11", 162}, {"1.2.840.113549.1.1.12", 163},
    {"1.2.840.113549.1.1.13", 164},   {"1.2.840.10040.4.3", 165},     {"1.2.840.10045.4.1", 166},
    {"1.2.840.113549.1.1.10", 167},   {"1.2.156.10197.1.504", 377},   {"1.2.156.10197.1.501", 378},
    {"1.2.156.10197.1.502", 379},     {"1.2.156.10197.1.503", 380},   {"2.16.840.1.101.3.4.3.1", 381},
    {"2.16.840.1.101.3.4.3.2", 382},  {"1.2.840.10045.4.3.1", 383},   {"1.2.840.10045.4.3.2", 384},
    {"1.2.840.10045.4.3.3", 385},     {"1.2.840.10045.4.3.4", 386},
};

// Signed decimal text of value; 32 bytes hold any long long with its sign.
std::u16string decimal(long long value)
{
    char digits[32];
    std::snprintf(digits, sizeof digits, "%lld", value);
    return WidenAscii(digits);
}

// At least two digits with a leading zero: 7 gives "07", while 2024 stays "2024".
std::u16string two_digits(int value)
{
    char digits[16];
    std::snprintf(digits, sizeof digits, "%02d", value);
    return WidenAscii(digits);
}

// Takes ownership of time and frees it after formatting; a null time gives a row marked 1 with no
// value or detail.
void add_time_row(CertFieldRows &rows, int name, kesta_time *time)
{
    if (!time) {
        AppendFieldRow(rows, 1, kFieldBase, ResourceString(name), {}, {});
        return;
    }
    std::u16string text;
    FormatCertTime(time, text);
    kesta_time_free(time);
    AppendFieldRow(rows, 0, kFieldBase, ResourceString(name), text, text);
}

// Takes ownership of bits. When present is 0, no row is added at all. A null bits with the field
// present gives a row marked 1. A formatting failure keeps the partial text as the value but gives
// no detail.
void add_unique_id_row(CertFieldRows &rows, int name, int present, kesta_bitset *bits)
{
    if (!present) {
        kesta_bitset_free(bits);
        return;
    }
    if (!bits) {
        AppendFieldRow(rows, 1, kFieldBase, ResourceString(name), {}, {});
        return;
    }
    std::u16string text;
    int ok = FormatUniqueIdText(bits, text);
    kesta_bitset_free(bits);
    if (!ok) {
        AppendFieldRow(rows, 1, kFieldBase, ResourceString(name), text, {});
        return;
    }
    // The detail is a separate copy that gets laid out, so the row's value keeps the text as
    // formatted.
    std::u16string detail = text;
    LayOutDetailText(detail);
    AppendFieldRow(rows, 0, kFieldBase, ResourceString(name), std::move(text), std::move(detail));
}

}  // namespace

// Each byte becomes one char16_t of the same value, read as unsigned so bytes above 127 do not
// sign-extend; null gives an empty text.
std::u16string WidenAscii(const char *text)
{
    std::u16string out;
    if (!text) return out;
    out.reserve(std::strlen(text));
    for (const char *p = text; *p; ++p) out.push_back(char16_t(static_cast<unsigned char>(*p)));
    return out;
}

// Passes the exact byte length to the library; the temporary Unicode string is freed on success
// and failure alike.
int Utf8ToText(const char *utf8, std::u16string &out)
{
    if (!utf8) return 0;
    kesta_ustring *text = kesta_ustring_newutf8(utf8, int32_t(std::strlen(utf8)));
    if (!text) return 0;
    int ok = UnicodeStringToText(text, out);
    kesta_ustring_free(text);
    return ok;
}

std::u16string TextWithOid(int id, const char *oid) { return ResourceString(id) + WidenAscii(oid); }

// Uses the encoder's hex_length rather than a terminator; the encoder's buffer is released with
// kesta_free.
int BytesToHexText(int32_t length, const unsigned char *bytes, std::u16string &out)
{
    char *hex = nullptr;
    int32_t hex_length = 0;
    if (kesta_hexencode(0, bytes, length, &hex, &hex_length) != 1 || !hex) return 0;
    out.assign(hex, hex + hex_length);  // ASCII digits widen one to one
    kesta_free(hex);
    return 1;
}

// Frees blob on every path, so callers hand over ownership and must not use the blob afterwards.
int TakeBlobHex(kesta_data_blob *blob, std::u16string &out)
{
    int ok = blob ? BytesToHexText(blob->length, blob->data, out) : 0;
    kesta_data_blob_free(blob);
    return ok;
}

// The bytes come from the library and are freed with kesta_free once hexed, whether or not hexing
// succeeds.
int BigIntegerToHexText(const kesta_biginteger *value, std::u16string &out)
{
    unsigned char *bytes = nullptr;
    int32_t length = 0;
    if (!value || kesta_biginteger_getdata(value, &bytes, &length) != 1) return 0;
    int ok = BytesToHexText(length, bytes, out);
    kesta_free(bytes);
    return ok;
}

// Example: year 987, month 3, day 5, 09:04:07 becomes "0987", the year word, "03", the month word,
// "05", the day word and " 09:04:07". out is replaced only at the end, through swap.
int FormatCertTime(const kesta_time *time, std::u16string &out)
{
    kesta_time *local = kesta_time_utc2local(time);
    const kesta_time *shown = local ? local : time;
    std::u16string text = decimal(kesta_time_getyear(shown));
    while (text.size() < 4) text.insert(text.begin(), u'0');
    text += ResourceString(kYearWord) + two_digits(kesta_time_getmonth(shown)) + ResourceString(kYearWord + 1) +
            two_digits(kesta_time_getday(shown)) + ResourceString(kYearWord + 2) + u" " +
            two_digits(kesta_time_gethour(shown)) + u":" + two_digits(kesta_time_getminute(shown)) + u":" +
            two_digits(kesta_time_getsecond(shown));
    // Without a local time the UTC fields were shown, so the suffix tells which zone they are in.
    if (!local) text += u" UTC";
    kesta_time_free(local);
    out.swap(text);
    return 1;
}

// The checks run in this order: no parameters at all, then an encoded NULL, then any other
// encoding as hex.
int FormatAlgorithmParameters(const kesta_cert_algorithmid *alg, std::u16string &out)
{
    if (!kesta_cert_algorithmid_hasparams(alg)) {
        out.clear();
        return 1;
    }
    if (kesta_cert_algorithmid_hasnullparam(alg)) {
        out = ResourceString(kParameters) + u":" + ResourceString(kNullParameters);
        return 1;
    }
    std::u16string hex;
    // TakeBlobHex releases the encoding blob; on failure out is left as it was.
    if (!TakeBlobHex(kesta_cert_algorithmid_getparamsencode(alg), hex)) return 0;
    out = ResourceString(kParameters) + u":" + hex;
    return 1;
}

// out gets the unused-bits label before the data is fetched, so a failure leaves that partial
// text. Example: 3 unused bits and bytes A1 B0 give the text of 206, "3", a line break, the text
// of 205 and "A1B0".
int FormatUniqueIdText(const kesta_bitset *bits, std::u16string &out)
{
    out = ResourceString(kUidUnusedBits);
    int32_t unused = 0;
    kesta_data_blob *data = kesta_bitset_getdata(bits, &unused);
    if (!data) return 0;
    out += decimal(unused) + u"\r\n" + ResourceString(kUidBytes);
    std::u16string hex;
    if (!TakeBlobHex(data, hex)) return 0;
    out += hex;
    return 1;
}

void SignatureAlgorithmName(const char *oid, std::u16string &out) { AlgorithmName(kSignatureAlgorithms, oid, out); }

// The stored version is zero-based: 0 gives text 149, 1 gives 150 and 2 gives 151, while -1 marks
// an unreadable version. Any other value, such as 5, shows the generic text, with "5" after the
// number label in the detail.
void AddVersionRow(CertFieldRows &rows, KESTA_PKI_CERT *cert)
{
    int32_t version = kesta_cert_getversion(cert);
    std::u16string name = ResourceString(kVersionName);
    if (version >= 0 && version <= 2) {
        std::u16string text = ResourceString(kVersion1 + version);
        AppendFieldRow(rows, 0, kFieldBase, std::move(name), text, text);
    } else if (version == -1) {
        AppendFieldRow(rows, 1, kFieldBase, std::move(name), {}, {});
    } else {
        AppendFieldRow(rows, 0, kFieldBase, std::move(name), ResourceString(kVersionOther),
                       ResourceString(kVersionNumber) + decimal(version));
    }
}

// ok becomes true only when the integer, its buffer and the hex all succeed; any failure gives the
// unreadable row.
void AddSerialNumberRow(CertFieldRows &rows, KESTA_PKI_CERT *cert)
{
    std::u16string hex;
    bool ok = false;
    if (kesta_asn1_integer *serial = kesta_cert_getserialnumber_ex(cert)) {
        int32_t length = kesta_asn1_integer_getlength(serial);
        // A zero or negative length allocates nothing, which leads to the unreadable row.
        auto *bytes = length > 0 ? static_cast<unsigned char *>(KestaPKICryptoAllocMemory(length)) : nullptr;
        if (bytes && kesta_asn1_integer_get(serial, bytes) == 1) ok = BytesToHexText(length, bytes, hex) == 1;
        kesta_asn1_value_free(KESTA_ASN1_TYPE_INTEGER, serial);
        KestaPKICryptoFreeMemory(bytes);
    }
    if (!ok) {
        AppendFieldRow(rows, 1, kFieldBase, ResourceString(kSerialName), {}, {});
        return;
    }
    // The value gets spaced hex pairs and the detail gets the laid-out hex, both from the same
    // undivided digits, so the copy must come before either is changed.
    std::u16string value = hex;
    SpaceHexPairs(value);
    LayOutDetailText(hex);
    AppendFieldRow(rows, 0, kFieldBase, ResourceString(kSerialName), std::move(value), std::move(hex));
}

// No algorithm identifier adds no row at all; a missing OID adds a row marked 1 whose detail is
// the field name.
void AddSignatureAlgorithmRow(CertFieldRows &rows, KESTA_PKI_CERT *cert)
{
    kesta_cert_algorithmid *alg = kesta_cert_getsignalgorithm(cert);
    if (!alg) return;
    std::u16string name = ResourceString(kSignatureAlgorithmName);
    char *oid = kesta_cert_algorithmid_getoid(alg);
    if (!oid) {
        AppendFieldRow(rows, 1, kFieldBase, name, {}, name);
        kesta_cert_algorithmid_free(alg);
        return;
    }
    std::u16string value;
    SignatureAlgorithmName(oid, value);
    // value already holds the display name, so the OID buffer can be freed here.
    KestaPKICryptoFreeMemory(oid);
    std::u16string detail = name + u":" + value;
    std::u16string params;
    int ok = FormatAlgorithmParameters(alg, params);
    kesta_cert_algorithmid_free(alg);
    // On a parameter failure the detail keeps only the name and the algorithm, and the row is
    // marked 1.
    if (ok) detail += u"\r\n" + params;
    AppendFieldRow(rows, ok ? 0 : 1, kFieldBase, std::move(name), std::move(value), std::move(detail));
}

// The start row comes first, then the end row.
void AddValidityRows(CertFieldRows &rows, KESTA_PKI_CERT *cert)
{
    add_time_row(rows, kValidFrom, kesta_cert_getvaliditystart(cert));
    add_time_row(rows, kValidTo, kesta_cert_getvalidityend(cert));
}

// The getter is called only when the field is present, since add_unique_id_row adds nothing
// otherwise.
void AddIssuerUniqueIdRow(CertFieldRows &rows, KESTA_PKI_CERT *cert)
{
    int present = kesta_cert_hasissueruid(cert);
    add_unique_id_row(rows, kIssuerUid, present, present ? kesta_cert_getissueruid(cert) : nullptr);
}

void AddSubjectUniqueIdRow(CertFieldRows &rows, KESTA_PKI_CERT *cert)
{
    int present = kesta_cert_hassubjectuid(cert);
    add_unique_id_row(rows, kSubjectUid, present, present ? kesta_cert_getsubjectuid(cert) : nullptr);
}

}  // namespace kesta::ui
