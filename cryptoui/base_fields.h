// The simple fields of a certificate as viewer rows (version, serial number,
// signature algorithm, validity, unique identifiers) and the text services
// that the other field builders and the extension formatters share.
// Free of Qt.
#pragma once

#include "field_rows.h"

#include <kesta/cert.h>

#include "resources.h"

#include <cstring>
#include <string>

namespace kesta::ui {

constexpr int kUnknownAlgorithmText = 157;

// Two upper-case hex digits per byte, no separators: 1, or 0 with out unchanged.
int BytesToHexText(int32_t length, const unsigned char *bytes, std::u16string &out);
// The big integer's minimal two's-complement bytes in hex: 1, or 0.
int BigIntegerToHexText(const kesta_biginteger *value, std::u16string &out);
// A UTC time in local time, with the year, month and day words of the
// resource module; the UTC time itself with " UTC" when it cannot be made
// local. Always 1.
int FormatCertTime(const kesta_time *time, std::u16string &out);
// Empty without parameters, "Parameters:NULL" for NULL ones, else the hex of
// their encoding after the label: 1, or 0 with out unchanged.
int FormatAlgorithmParameters(const kesta_cert_algorithmid *alg, std::u16string &out);
// The unused-bit count, a line break and the hex of the bytes: 1, or 0 with
// the text made so far.
int FormatUniqueIdText(const kesta_bitset *bits, std::u16string &out);
// The display name of a signature algorithm OID (dotted), or the unknown-
// algorithm word followed by the OID.
void SignatureAlgorithmName(const char *oid, std::u16string &out);

void AddVersionRow(CertFieldRows &rows, KESTA_PKI_CERT *cert);
void AddSerialNumberRow(CertFieldRows &rows, KESTA_PKI_CERT *cert);
void AddSignatureAlgorithmRow(CertFieldRows &rows, KESTA_PKI_CERT *cert);
void AddValidityRows(CertFieldRows &rows, KESTA_PKI_CERT *cert);
void AddIssuerUniqueIdRow(CertFieldRows &rows, KESTA_PKI_CERT *cert);
void AddSubjectUniqueIdRow(CertFieldRows &rows, KESTA_PKI_CERT *cert);

// The resource text of id followed directly by a dotted OID.
std::u16string TextWithOid(int id, const char *oid);
// An ASCII text widened.
std::u16string WidenAscii(const char *text);

// A row of an OID table: the dotted OID and its text id.
struct OidText {
    const char *oid;
    int text;
};
// The entry of the table whose OID is oid (an exact comparison), or nullptr.
template <size_t N>
const OidText *FindOidText(const OidText (&table)[N], const char *oid)
{
    for (const OidText &entry : table) {
        if (oid && std::strcmp(entry.oid, oid) == 0) return &entry;
    }
    return nullptr;
}
// The text of oid in the table, else the unknown-algorithm word followed by the OID.
template <size_t N>
void AlgorithmName(const OidText (&table)[N], const char *oid, std::u16string &out)
{
    const OidText *entry = FindOidText(table, oid);
    out = entry ? ResourceString(entry->text) : TextWithOid(kUnknownAlgorithmText, oid);
}

// The hex of a blob's bytes, releasing the blob: 1, or 0 (a NULL blob
// included) with out unchanged.
int TakeBlobHex(kesta_data_blob *blob, std::u16string &out);

// A zero-terminated UTF-8 text as wide text: 1, or 0 with out unchanged.
int Utf8ToText(const char *utf8, std::u16string &out);

}  // namespace kesta::ui
