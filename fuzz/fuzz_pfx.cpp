// PFX (PKCS #12) import on hostile input, with the password "fuzz" (the
// one the seeds were made with, at small iteration counts). A store that
// comes back holds certificates that answer their getters and re-encode to
// bytes that read back to an equal certificate; closing it releases the
// imported key.
#include <kesta/cert.h>

#include "fuzz.h"

FUZZ_IN_PRIVATE_ROOT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > (1u << 18)) return 0;
    KESTA_PKI_CERT_STORE *store = KestaPKICertLoadPFX(data, int32_t(size), "fuzz");
    if (!store) return 0;
    const int32_t count = KestaPKICertGetStoreCertCount(store);
    FUZZ_CHECK(count >= 1);
    int32_t with_key = 0;
    for (int32_t i = 0; i < count; ++i) {
        KESTA_PKI_CERT *cert = KestaPKICertGetStoreCert(store, i);
        FUZZ_CHECK(cert);
        int32_t has = 0;
        if (KestaPKICertGetCertIntegerAttribute(cert, KESTA_PKI_CERT_ATTR_HAS_PRIVKEY, &has) == 1 && has) ++with_key;
        unsigned char *der = nullptr;
        int32_t length = 0;
        FUZZ_CHECK(KestaPKICertGetCertEncode(cert, KESTA_PKI_CERT_ENCODE_DER, &der, &length) == 1);
        KESTA_PKI_CERT *again = KestaPKICertNewCert(der, length);
        FUZZ_CHECK(again && KestaPKICertEqual(cert, again) == 1);
        KestaPKICertFreeCert(again);
        KestaPKICryptoFreeMemory(der);
        KestaPKICertFreeCert(cert);
    }
    FUZZ_CHECK(KestaPKICertGetStoreCert(store, count) == nullptr);
    KestaPKICertCloseStore(store);
    return 0;
}
