// A certificate bundle (the certificates of a PKCS #7 or CMS SignedData
// message) turned into a memory store that the store functions enumerate.
#include <kesta/cert.h>
#include <kesta/msg.h>

extern "C" {

KESTA_EXPORT KESTA_PKI_CERT_STORE *KestaPKICertLoadP7c(const unsigned char *data, int32_t length)
{
    KESTA_PKI_CERT **certs = nullptr;
    int32_t count = 0;
    if (KestaPKIMsgSignedDataGetCert(data, length, &certs, &count) != 1) return nullptr;
    KESTA_PKI_CERT_STORE *store = kesta_cert_store_open(KESTA_CERT_STORE_MEMORY, nullptr);
    bool ok = store != nullptr;
    for (int32_t i = 0; ok && i < count; ++i)
        ok = certs[i] && kesta_cert_store_addcert(store, certs[i]) == 1;
    // The store holds copies; the message's certificates go either way.
    for (int32_t i = 0; i < count; ++i) kesta_cert_free(certs[i]);
    KestaPKICryptoFreeMemory(certs);
    if (ok) return store;
    kesta_cert_store_close(store);
    return nullptr;
}

}  // extern "C"
