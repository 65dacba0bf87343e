// The thumbprints of a certificate (MD5, SHA-1, SHA-256, SHA-512 of its DER)
// as one property row of the viewer. Free of Qt.
#pragma once

#include "field_rows.h"

#include <kesta/cert.h>

#include <string>

namespace kesta::ui {

// The hex of the digest chosen by the hash id (0x1000 MD5, 0x2000 SHA-1,
// 0x4000 SHA-256, 0x6000 SHA-512) over the certificate's DER: 1, or 0 with
// text unchanged.
int CertificateDigestHex(int32_t selector, KESTA_PKI_CERT *cert, std::u16string &text);

void AppendThumbprintRow(CertFieldRows &rows, KESTA_PKI_CERT *cert);

}  // namespace kesta::ui
