/*
 * Computes thumbprints of a certificate's DER encoding and shows them as hex. kThumbprints ties
 * each hash selector to its digest function and label. CertificateDigestHex picks one entry by
 * selector, while AppendThumbprintRow runs all four over a single encoding and builds one property
 * row's detail.
 */
#include "thumbprint.h"

#include "base_fields.h"
#include "resources.h"

#include <kesta/crypto.h>

#include <iterator>

namespace kesta::ui {

namespace {

enum : int {
    kThumbprintName = 334,
    kThumbprintValue = 335,
};

using DigestFunction = int (*)(const unsigned char *, int32_t, unsigned char *, int32_t *);

struct Thumbprint {
    int32_t selector;
    DigestFunction digest;
    int label;
};

// In the order the detail lists them.
const Thumbprint kThumbprints[] = {
    {0x1000, kesta_crypto_md5, 336},
    {0x2000, kesta_crypto_sha1, 337},
    {0x4000, kesta_crypto_sha256, 338},
    {0x6000, kesta_crypto_sha512, 339},
};

}  // namespace

namespace {

// The hex of one digest of the DER: 1, or 0 with text unchanged.
int digest_hex(const Thumbprint &entry, const kesta_data_blob &der, std::u16string &text)
{
    // 128 bytes holds SHA-512's 64-byte digest, the largest of the four.
    unsigned char digest[128];
    int32_t length = sizeof digest;
    return entry.digest(der.data, der.length, digest, &length) == 1 && BytesToHexText(length, digest, text) == 1 ? 1
                                                                                                                : 0;
}

}  // namespace

int CertificateDigestHex(int32_t selector, KESTA_PKI_CERT *cert, std::u16string &text)
{
    for (const Thumbprint &entry : kThumbprints) {
        // A selector not in the table, such as 0x3000, returns 0 without encoding the certificate.
        if (entry.selector != selector) continue;
        kesta_data_blob *der = kesta_cert_encode(cert);
        int ok = der ? digest_hex(entry, *der, text) : 0;
        // The encoding is freed whether or not the digest succeeded.
        kesta_data_blob_free(der);
        return ok;
    }
    return 0;
}

void AppendThumbprintRow(CertFieldRows &rows, KESTA_PKI_CERT *cert)
{
    std::u16string name = ResourceString(kThumbprintName);
    std::u16string value = ResourceString(kThumbprintValue);
    // Encoded once for the four digests: a certificate may be a megabyte.
    kesta_data_blob *der = kesta_cert_encode(cert);
    std::u16string detail;
    bool ok = der != nullptr;
    // The loop stops at the first failed digest. The row is then flagged 1, and the detail keeps
    // only the digests before it.
    for (size_t i = 0; ok && i < std::size(kThumbprints); ++i) {
        std::u16string hex;
        ok = digest_hex(kThumbprints[i], *der, hex) == 1;
        if (!ok) break;
        LayOutDetailText(hex);
        detail += ResourceString(kThumbprints[i].label) + u":\r\n" + hex + u"\r\n\r\n";
    }
    kesta_data_blob_free(der);
    // The row's value is a fixed resource text, and the digests appear only in its detail.
    AppendFieldRow(rows, ok ? 0 : 1, kFieldProperty, std::move(name), std::move(value), std::move(detail));
}

}  // namespace kesta::ui
