// The formatters of the extension table (field_builders.cpp). Each takes the
// row list, the extension and its table entry (row name id and extra), and
// returns 1 when it appended its decoded row, else 0.
#pragma once

#include "ext_common.h"

namespace kesta::ui {

// Key identifiers, general-name lists (alternative names, the certificate
// issuer of a CRL entry), key usage, usage period, basic constraints.
int FormatAuthorityKeyIdentifier(CertFieldRows &rows, kesta_cert_ext *ext, const ExtensionEntry &entry);
int FormatSubjectKeyIdentifier(CertFieldRows &rows, kesta_cert_ext *ext, const ExtensionEntry &entry);
int FormatAlternativeName(CertFieldRows &rows, kesta_cert_ext *ext, const ExtensionEntry &entry);
int FormatPrivateKeyUsagePeriod(CertFieldRows &rows, kesta_cert_ext *ext, const ExtensionEntry &entry);
int FormatBasicConstraints(CertFieldRows &rows, kesta_cert_ext *ext, const ExtensionEntry &entry);
// Bit-string extensions shown as the names of their set bits (key usage,
// Netscape certificate type); extra selects the bit table.
int FormatFlagListExtension(CertFieldRows &rows, kesta_cert_ext *ext, const ExtensionEntry &entry);
constexpr uint32_t kKeyUsageBits = 0, kNetscapeCertTypeBits = 1;

// Policies, constraints and integers.
int FormatCertificatePolicies(CertFieldRows &rows, kesta_cert_ext *ext, const ExtensionEntry &entry);
int FormatPolicyMappings(CertFieldRows &rows, kesta_cert_ext *ext, const ExtensionEntry &entry);
int FormatNameConstraints(CertFieldRows &rows, kesta_cert_ext *ext, const ExtensionEntry &entry);
int FormatPolicyConstraints(CertFieldRows &rows, kesta_cert_ext *ext, const ExtensionEntry &entry);
// Integer extensions; extra is the string id before the number, 0 for none.
int FormatIntegerExtension(CertFieldRows &rows, kesta_cert_ext *ext, const ExtensionEntry &entry);

// Key purposes, information access (extra: variant), distribution points
// (extra: variant), issuing distribution point and CRL entry extensions
// (the certificate issuer is a general-name list).
int FormatExtendedKeyUsage(CertFieldRows &rows, kesta_cert_ext *ext, const ExtensionEntry &entry);
int FormatInformationAccess(CertFieldRows &rows, kesta_cert_ext *ext, const ExtensionEntry &entry);
int FormatCrlDistributionPoints(CertFieldRows &rows, kesta_cert_ext *ext, const ExtensionEntry &entry);
int FormatIssuingDistributionPoint(CertFieldRows &rows, kesta_cert_ext *ext, const ExtensionEntry &entry);
int FormatCrlReason(CertFieldRows &rows, kesta_cert_ext *ext, const ExtensionEntry &entry);
int FormatInvalidityDate(CertFieldRows &rows, kesta_cert_ext *ext, const ExtensionEntry &entry);
int FormatHoldInstruction(CertFieldRows &rows, kesta_cert_ext *ext, const ExtensionEntry &entry);

// The maker's, national and Netscape extensions.
int FormatOldCertThumbprints(CertFieldRows &rows, kesta_cert_ext *ext, const ExtensionEntry &entry);
// A string value shown as it is; extra is the decoder (below) and, for the
// UTF-8 kinds, the category bit (kFieldPrivate or kFieldExtension) above it.
int FormatTextExtension(CertFieldRows &rows, kesta_cert_ext *ext, const ExtensionEntry &entry);
constexpr uint32_t kTextUtf8 = 1 << 8;          // UTF8String
constexpr uint32_t kTextUtf8OrOctets = 2 << 8;  // UTF8String, else OCTET STRING holding UTF-8
constexpr uint32_t kTextIa5 = 3 << 8;           // IA5String
constexpr uint32_t kTextPrintable = 4 << 8;     // PrintableString
constexpr uint32_t kTextKindMask = 0xF << 8;
int FormatTaggedStringExtension(CertFieldRows &rows, kesta_cert_ext *ext, const ExtensionEntry &entry);

}  // namespace kesta::ui
