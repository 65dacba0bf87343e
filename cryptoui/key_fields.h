// The public key and the signature value of a certificate as viewer rows.
// Free of Qt.
#pragma once

#include "field_rows.h"

#include <kesta/cert.h>

#include <string>

namespace kesta::ui {

// The display name of a public-key algorithm OID (dotted).
void PublicKeyAlgorithmName(const char *oid, std::u16string &out);
// The key size in bits for RSA keys (modulus) and DSA keys (p); -1 otherwise
// or when it cannot be read.
int32_t PublicKeyBits(const char *oid, const kesta_cert_algorithmid *alg, const kesta_cert_pubkey *key);
// The key's bytes in hex lines, then for RSA keys the modulus and the
// exponent: 1, or 0 with out as made so far.
int FormatPublicKeyDetail(std::u16string &out, const char *oid, const kesta_cert_pubkey *key);

void AddPublicKeyRow(CertFieldRows &rows, KESTA_PKI_CERT *cert);
void AddSignatureValueRow(CertFieldRows &rows, KESTA_PKI_CERT *cert);

}  // namespace kesta::ui
