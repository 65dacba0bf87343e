#include "thumbprint.h"

#include "base_fields.h"
#include "resources.h"

#include <kesta/crypto.h>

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

int CertificateDigestHex(int32_t selector, KESTA_PKI_CERT *cert, std::u16string &text)
{
    kesta_data_blob *der = kesta_cert_encode(cert);
    if (!der) return 0;
    unsigned char digest[128];
    int32_t length = sizeof digest;
    int ok = 0;
    for (const Thumbprint &entry : kThumbprints) {
        if (entry.selector == selector) ok = entry.digest(der->data, der->length, digest, &length);
    }
    kesta_data_blob_free(der);
    return ok == 1 && BytesToHexText(length, digest, text) == 1 ? 1 : 0;
}

void AppendThumbprintRow(CertFieldRows &rows, KESTA_PKI_CERT *cert)
{
    std::u16string name = ResourceString(kThumbprintName);
    std::u16string value = ResourceString(kThumbprintValue);
    std::u16string detail;
    for (const Thumbprint &entry : kThumbprints) {
        std::u16string hex;
        if (!CertificateDigestHex(entry.selector, cert, hex)) {
            AppendFieldRow(rows, 1, kFieldProperty, std::move(name), std::move(value), std::move(detail));
            return;
        }
        LayOutDetailText(hex);
        detail += ResourceString(entry.label) + u":\r\n" + hex + u"\r\n\r\n";
    }
    AppendFieldRow(rows, 0, kFieldProperty, std::move(name), std::move(value), std::move(detail));
}

}  // namespace kesta::ui
