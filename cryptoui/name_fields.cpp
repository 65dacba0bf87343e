/*
 * Turns a certificate's issuer and subject names into viewer rows. FormatNamePairs walks each RDN
 * and each of its attributes in stored order. FormatNameAttribute turns one attribute into a
 * (label, value) pair: the label comes from kAttributeLabels or a generic text plus the dotted
 * OID, and the value is the attribute's string or, failing that, the hex of its encoding.
 * add_name_row joins the pairs into a one-line value and a "label = value" detail.
 */
#include "name_fields.h"

#include "base_fields.h"
#include "resources.h"

#include <kesta/device.h>

#include <cstring>

namespace kesta::ui {

namespace {

enum : int {
    kIssuerName = 170,
    kOtherAttribute = 184,
    kEncodedValue = 186,
    kSubjectName = 189,
};

// Compared in this order as exact dotted strings.
const OidText kAttributeLabels[] = {
    {"2.5.4.3", 171},
    {"2.5.4.5", 172},
    {"2.5.4.6", 173},
    {"2.5.4.7", 174},
    {"2.5.4.8", 175},
    {"2.5.4.9", 176},
    {"2.5.4.10", 177},
    {"2.5.4.11", 178},
    {"1.2.840.113549.1.9.1", 179},
    {"1.2.840.113549.1.9.2", 180},
    {"1.2.840.113549.1.9.8", 181},
    {"0.9.2342.19200300.100.1.25", 182},
    {"0.9.2342.19200300.100.1.1", 183},
    {"2.5.4.46", 392},
    {"2.5.4.12", 395},
};

std::u16string attribute_label(const char *oid)
{
    if (const OidText *entry = FindOidText(kAttributeLabels, oid)) return ResourceString(entry->text);
    return ResourceString(kOtherAttribute) + u"(" + WidenAscii(oid) + u")";
}

void add_name_row(CertFieldRows &rows, int name_text, kesta_cert_dn *name)
{
    // A missing name still gives a row, flagged 1, with empty value and detail.
    if (!name) {
        AppendFieldRow(rows, 1, kFieldBase, ResourceString(name_text), {}, {});
        return;
    }
    TextPairs pairs;
    // Pairs formatted before a failure are still shown, and the row is only flagged 1.
    // add_name_row owns the name and frees it once it is formatted.
    uint32_t error = FormatNamePairs(pairs, name) == 1 ? 0 : 1;
    kesta_cert_dn_free(name);
    std::u16string value, detail;
    for (const TextPair &pair : pairs) {
        // The separator goes before every pair but the first: values "a" and "b" give "a, b" and
        // two detail lines ending in "\r\n".
        if (&pair != &pairs.front()) value += u", ";
        value += pair.second;
        detail += pair.first + u" = " + pair.second + u"\r\n";
    }
    LayOutDetailText(detail);
    AppendFieldRow(rows, error, kFieldBase, ResourceString(name_text), std::move(value), std::move(detail));
}

}  // namespace

int FormatNameAttribute(TextPairs &pairs, const kesta_cert_attrtypeandvalue *attribute)
{
    char *oid = kesta_cert_attrtypeandvalue_gettype(attribute);
    if (!oid) return 0;
    std::u16string label = attribute_label(oid);
    // The label already holds its own copy of the OID text, so the OID can be freed here.
    KestaPKICryptoFreeMemory(oid);

    std::u16string value;
    if (kesta_ustring *text = kesta_cert_attrtypeandvalue_getstring(attribute)) {
        int ok = UnicodeStringToText(text, value);
        kesta_ustring_free(text);
        // A string that fails to convert fails the attribute; it does not fall back to hex.
        if (!ok) return 0;
    } else {
        std::u16string hex;
        if (!TakeBlobHex(kesta_cert_attrtypeandvalue_getvalencode(attribute), hex)) return 0;
        value = ResourceString(kEncodedValue) + u": " + hex;
    }
    AppendTextPair(pairs, std::move(label), std::move(value));
    return 1;
}

int FormatNamePairs(TextPairs &pairs, const kesta_cert_dn *name)
{
    int32_t rdn_count = kesta_cert_dn_getitemcount(name);
    for (int32_t i = 0; i < rdn_count; ++i) {
        kesta_cert_rdn *rdn = kesta_cert_dn_getitem(name, i);
        // A null RDN ends the walk with 0, and the pairs appended so far stay in pairs.
        if (!rdn) return 0;
        int32_t count = kesta_cert_rdn_getitemcount(rdn);
        for (int32_t j = 0; j < count; ++j) {
            kesta_cert_attrtypeandvalue *attribute = kesta_cert_rdn_getitem(rdn, j);
            int ok = attribute ? FormatNameAttribute(pairs, attribute) : 0;
            kesta_cert_attrtypeandvalue_free(attribute);
            // The RDN is freed before the early return, so every RDN taken is freed on each path.
            if (!ok) {
                kesta_cert_rdn_free(rdn);
                return 0;
            }
        }
        kesta_cert_rdn_free(rdn);
    }
    return 1;
}

void AddIssuerRow(CertFieldRows &rows, KESTA_PKI_CERT *cert) { add_name_row(rows, kIssuerName, kesta_cert_getissuer(cert)); }

void AddSubjectRow(CertFieldRows &rows, KESTA_PKI_CERT *cert)
{
    add_name_row(rows, kSubjectName, kesta_cert_getsubject(cert));
}

}  // namespace kesta::ui
