// Default certificates: one certificate per purpose (encryption, signature,
// key agreement), for the user or the machine, kept in the registry with
// its attributes as one store-file entry, so that its key is found again.
#include "cert_internal.h"

#include <kesta/platform.h>

#include <memory>

namespace {

const char kDefaultKey[] = KESTA_DEFAULT_CERT_KEY;

const char *value_name(int32_t purpose)
{
    switch (purpose) {
    case KESTA_DEFAULT_CERT_ENCRYPTION: return "encCert";
    case KESTA_DEFAULT_CERT_SIGNATURE: return "signCert";
    case KESTA_DEFAULT_CERT_KEY_AGREEMENT: return "keyAgreementCert";
    default: return nullptr;
    }
}

int hive_of(int32_t scope) { return scope ? KESTA_HKEY_LOCAL_MACHINE : KESTA_HKEY_CURRENT_USER; }

struct KeyClose {
    void operator()(kesta_regkey *key) const { kesta_reg_closekey(key); }
};
using Key = std::unique_ptr<kesta_regkey, KeyClose>;

}  // namespace

extern "C" {

KESTA_EXPORT KESTA_PKI_CERT *ReadDefaultCert(int32_t purpose, int32_t scope)
{
    const char *name = value_name(purpose);
    kesta_regkey *raw = nullptr;
    if (!name || kesta_reg_openkey(hive_of(scope), kDefaultKey, 0, &raw) != KESTA_REG_OK) return nullptr;
    Key key(raw);
    int32_t length = 0;
    if (kesta_reg_queryvalue(key.get(), name, nullptr, nullptr, 0, &length) != KESTA_REG_OK || length <= 0)
        return nullptr;
    auto *bytes = static_cast<unsigned char *>(KESTA_MALLOC(size_t(length)));
    if (!bytes) return nullptr;
    KESTA_PKI_CERT *cert = nullptr;
    void *entry = nullptr;
    // one entry from the start of the value; bytes after it are ignored
    if (kesta_reg_queryvalue(key.get(), name, nullptr, bytes, length, &length) == KESTA_REG_OK &&
        kesta_asn1_mem_decode(bytes, length, KESTA_ASN1_TYPE_CERTSTORE_CERTWITHATTR, &entry) > 0)
        cert = kesta_cert_newfromcertwithattr(static_cast<kesta_certstore_certwithattr *>(entry));
    kesta_asn1_value_free(KESTA_ASN1_TYPE_CERTSTORE_CERTWITHATTR, entry);
    kesta_free(bytes);
    return cert;
}

KESTA_EXPORT int32_t WriteDefaultCert(int32_t purpose, int32_t scope, KESTA_PKI_CERT *cert)
{
    const char *name = value_name(purpose);
    if (!name) return -1;
    kesta_regkey *raw = nullptr;
    if (kesta_reg_openkey(hive_of(scope), kDefaultKey, 1, &raw) != KESTA_REG_OK) return 0;
    Key key(raw);
    kesta_certstore_certwithattr *entry = kesta_cert_tocertwithattr(cert);
    kesta_data_blob *der = entry ? kesta_asn1_mem_encode(KESTA_ASN1_TYPE_CERTSTORE_CERTWITHATTR, entry) : nullptr;
    kesta_asn1_value_free(KESTA_ASN1_TYPE_CERTSTORE_CERTWITHATTR, entry);
    if (!der) return 0;
    const int rc = kesta_reg_setvalue(key.get(), name, KESTA_REG_BINARY, der->data, der->length);
    kesta_data_blob_free(der);
    return rc == KESTA_REG_OK ? 1 : 0;
}

}  // extern "C"
