/*
 * Builds the viewer's rows for one certificate in three passes: the base-field steps, then each
 * extension in the certificate's order, then the property steps. An extension is matched by exact
 * string comparison of its dotted identifier against kExtensionFormatters, and the first match
 * wins; an unmatched one goes to the fallback entry. A formatter is always handed its own entry,
 * so one formatter can serve several identifiers and read its name id and extra from the entry.
 * Each extension is freed once its rows are built, and the extension collection is freed after the
 * loop.
 */
#include "field_builders.h"

#include "base_fields.h"
#include "ext_formatters.h"
#include "key_fields.h"
#include "name_fields.h"
#include "resources.h"
#include "thumbprint.h"

#include <kesta/device.h>

#include <cstring>
#include <iterator>

namespace kesta::ui {

namespace {

// First part of the name of an extension without an entry of its own.
constexpr int kUnlistedExtensionName = 333;

// The base fields, in the viewer's order.
const CertFieldStep kBaseFieldSteps[] = {
    {"version", AddVersionRow},
    {"serial number", AddSerialNumberRow},
    {"signature algorithm", AddSignatureAlgorithmRow},
    {"issuer", AddIssuerRow},
    {"validity", AddValidityRows},
    {"subject", AddSubjectRow},
    {"public key", AddPublicKeyRow},
    {"signature value", AddSignatureValueRow},
    {"issuer unique identifier", AddIssuerUniqueIdRow},
    {"subject unique identifier", AddSubjectUniqueIdRow},
};

// The properties of the whole certificate, after the extensions.
const CertFieldStep kPropertySteps[] = {
    {"thumbprints", AppendThumbprintRow},
};

// The certificate-policies row: the formatter's rows when it could show the
// policies, else one row of the value's hex text (not marked as an error).
int FormatCertificatePoliciesRows(CertFieldRows &rows, kesta_cert_ext *ext, const ExtensionEntry &entry)
{
    // The formatter writes into a local list, so any rows it appended before reporting failure are
    // dropped and only the fallback row below reaches rows.
    CertFieldRows local;
    if (FormatCertificatePolicies(local, ext, entry) == 1) {
        rows.insert(rows.end(), std::make_move_iterator(local.begin()), std::make_move_iterator(local.end()));
        return 1;
    }
    std::u16string hex;
    // Without the value's hex there is an error row with empty value and detail; AppendFieldRow
    // puts the decoding notice in its detail.
    if (!TakeBlobHex(kesta_cert_ext_getvalue(ext), hex)) {
        AppendFieldRow(rows, 1, ExtensionCategory(ext), ResourceString(entry.name), u"", u"");
        return 0;
    }
    // Ends the hex with the line break that every detail line carries before it is laid out.
    hex += u"\r\n";
    LayOutDetailText(hex);
    // Value and detail hold the same laid-out hex. The function returns 0 here even though the row
    // is not marked as an error.
    AppendFieldRow(rows, 0, ExtensionCategory(ext), ResourceString(entry.name), hex, hex);
    return 0;
}

// Extension formatters by OID, with the string id of the row name and the
// formatter's extra (variant, category bit, bit table or text kind).
const ExtensionEntry kExtensionFormatters[] = {
    {"2.5.29.35", FormatAuthorityKeyIdentifier, 207, 0},
    {"2.5.29.14", FormatSubjectKeyIdentifier, 220, 0},
    {"2.5.29.15", FormatFlagListExtension, 221, kKeyUsageBits},
    {"2.5.29.16", FormatPrivateKeyUsagePeriod, 231, 0},
    {"2.5.29.32", FormatCertificatePoliciesRows, 239, 0},
    {"2.5.29.33", FormatPolicyMappings, 240, 0},
    {"2.5.29.17", FormatAlternativeName, 241, 0},
    {"2.5.29.18", FormatAlternativeName, 242, 0},
    {"2.5.29.19", FormatBasicConstraints, 247, 0},
    {"2.5.29.30", FormatNameConstraints, 252, 0},
    {"2.5.29.36", FormatPolicyConstraints, 258, 0},
    {"2.5.29.37", FormatExtendedKeyUsage, 261, 0},
    {"2.5.29.31", FormatCrlDistributionPoints, 269, 0},
    {"2.5.29.54", FormatIntegerExtension, 286, 0},
    {"2.5.29.46", FormatCrlDistributionPoints, 270, 1},
    {"1.3.6.1.5.5.7.1.1", FormatInformationAccess, 287, 0},
    {"1.3.6.1.5.5.7.1.11", FormatInformationAccess, 288, 1},
    {"2.5.29.20", FormatIntegerExtension, 295, 0},
    {"2.5.29.27", FormatIntegerExtension, 296, 297},  // the base CRL number's label before it
    {"2.5.29.28", FormatIssuingDistributionPoint, 298, 0},
    {"2.5.29.21", FormatCrlReason, 300, 0},
    {"2.5.29.24", FormatInvalidityDate, 312, 0},
    {"2.5.29.23", FormatHoldInstruction, 313, 0},
    {"2.5.29.29", FormatAlternativeName, 317, 0},
    {"1.3.6.1.4.1.32473.1.12.1", FormatOldCertThumbprints, 318, 0},
    {"1.3.6.1.4.1.32473.1.12.2", FormatTextExtension, 328, kTextUtf8 | kFieldPrivate},
    {"1.3.6.1.4.1.32473.1.12.3", FormatTextExtension, 329, kTextUtf8 | kFieldPrivate},
    {"1.3.6.1.4.1.32473.1.12.4", FormatTextExtension, 330, kTextUtf8 | kFieldPrivate},
    {"1.3.6.1.4.1.32473.1.12.6", FormatTextExtension, 331, kTextUtf8 | kFieldPrivate},
    {"1.3.6.1.4.1.32473.1.12.5", FormatTextExtension, 332, kTextUtf8OrOctets | kFieldPrivate},
    {"1.3.6.1.4.1.32473.1.12.11", FormatTextExtension, 408, kTextUtf8 | kFieldPrivate},
    {"2.16.156.190377", FormatTextExtension, 369, kTextUtf8 | kFieldExtension},
    {"1.2.86.11.7.3", FormatTextExtension, 370, kTextUtf8 | kFieldExtension},
    {"1.2.86.21.1.1", FormatTextExtension, 371, kTextUtf8 | kFieldExtension},
    {"1.3.6.1.4.1.32473.1.13.1", FormatTextExtension, 393, kTextUtf8 | kFieldPrivate},
    {"1.3.6.1.4.1.32473.1002.2", FormatTextExtension, 407, kTextUtf8 | kFieldPrivate},
    {"2.16.840.1.113730.1.1", FormatFlagListExtension, 351, kNetscapeCertTypeBits},
    {"2.16.840.1.113730.1.2", FormatTextExtension, 352, kTextIa5},
    {"2.16.840.1.113730.1.3", FormatTextExtension, 353, kTextIa5},
    {"2.16.840.1.113730.1.4", FormatTextExtension, 354, kTextIa5},
    {"2.16.840.1.113730.1.7", FormatTextExtension, 355, kTextIa5},
    {"2.16.840.1.113730.1.8", FormatTextExtension, 356, kTextIa5},
    {"2.16.840.1.113730.1.12", FormatTextExtension, 357, kTextIa5},
    {"2.16.840.1.113730.1.13", FormatTextExtension, 358, kTextIa5},
    {"1.2.156.10260.4.1.2", FormatTextExtension, 399, kTextPrintable},
    {"1.2.156.10260.4.1.3", FormatTextExtension, 400, kTextPrintable},
    {"1.2.156.10260.4.1.4", FormatTextExtension, 401, kTextPrintable},
    {"1.2.156.10260.4.1.5", FormatTextExtension, 402, kTextPrintable},
    {"1.2.156.10260.4.1.1", FormatTaggedStringExtension, 403, 0},
};

// An extension without an entry: string 333 and the identifier as the name,
// the hex text of the value (or, without one, the identifier) as value.
int FormatUnlistedExtension(CertFieldRows &rows, kesta_cert_ext *ext, const ExtensionEntry &entry)
{
    // An extension without an identifier gets no row at all.
    CryptoText oid(kesta_cert_ext_getextid(ext));
    if (!oid) return 0;
    std::u16string name = ResourceString(entry.name) + u"(" + WidenAscii(oid.get()) + u")";
    std::u16string hex;
    if (!TakeBlobHex(kesta_cert_ext_getvalue(ext), hex)) {
        // Without the value's hex, the identifier is shown as both value and detail, and the error
        // flag adds the decoding notice in front of the detail.
        AppendFieldRow(rows, 1, ExtensionCategory(ext), std::move(name), WidenAscii(oid.get()), WidenAscii(oid.get()));
        return 0;
    }
    hex += u"\r\n";
    LayOutDetailText(hex);
    AppendFieldRow(rows, 0, ExtensionCategory(ext), std::move(name), hex, hex);
    // Returns 1 only when the hex row was made. BuildExtensionRows ignores the result of every
    // formatter.
    return 1;
}

// Its empty identifier is never compared; BuildExtensionRows calls this entry directly when the
// table has no match.
const ExtensionEntry kFallbackFormatter = {"", FormatUnlistedExtension, kUnlistedExtensionName, 0};

// Calls the steps in table order; a step whose builder is null adds no row.
void run(const CertFieldStep *begin, const CertFieldStep *end, CertFieldRows &rows, KESTA_PKI_CERT *cert)
{
    for (const CertFieldStep *step = begin; step != end; ++step) {
        if (step->build) step->build(rows, cert);
    }
}

}  // namespace

// The lookup is linear, and the identifier text is released when oid goes out of scope.
void BuildExtensionRows(CertFieldRows &rows, kesta_cert_ext *ext)
{
    CryptoText oid(kesta_cert_ext_getextid(ext));
    if (!oid) return;
    // If an identifier appeared twice in the table, only the first entry would ever be used.
    for (const ExtensionEntry &entry : kExtensionFormatters) {
        if (std::strcmp(entry.oid, oid.get()) == 0) {
            entry.format(rows, ext, entry);
            return;
        }
    }
    kFallbackFormatter.format(rows, ext, kFallbackFormatter);
}

// A null certificate gives an empty list.
CertFieldRows BuildCertFieldRows(KESTA_PKI_CERT *cert)
{
    CertFieldRows rows;
    if (!cert) return rows;
    run(std::begin(kBaseFieldSteps), std::end(kBaseFieldSteps), rows, cert);
    // A certificate without an extension collection skips straight to the properties.
    if (kesta_cert_exts *exts = kesta_cert_getexts(cert)) {
        int32_t count = kesta_cert_exts_getitemcount(exts);
        for (int32_t i = 0; i < count; ++i) {
            kesta_cert_ext *ext = kesta_cert_exts_getitem(exts, i);
            // A null item is skipped, and the loop goes on with the next index.
            if (!ext) continue;
            BuildExtensionRows(rows, ext);
            // The rows keep their own copies of the text, so the extension can be freed as soon as
            // its rows are appended.
            kesta_cert_ext_free(ext);
        }
        kesta_cert_exts_free(exts);
    }
    run(std::begin(kPropertySteps), std::end(kPropertySteps), rows, cert);
    return rows;
}

}  // namespace kesta::ui
