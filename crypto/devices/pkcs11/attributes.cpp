// Private-key attributes of keys on PKCS #11 tokens: by CKA_ID, or by the
// RSA public key of a certificate.
#include "../providers.h"

#include <kesta/cert.h>

#include <cstring>

namespace {

constexpr const char *kKeyUsageOid = "2.5.29.15";
constexpr const char *kRsaOids[] = {"1.2.840.113549.1.1.1", "1.2.840.113549.1.1.10", "1.2.840.113549.1.1.7"};

// KeyUsage bits (RFC 5280 section 4.2.1.3).
constexpr int32_t kDigitalSignature = 0, kNonRepudiation = 1, kKeyEncipherment = 2, kDataEncipherment = 3,
                  kKeyCertSign = 5, kCrlSign = 6;

// A new attribute of the "PKCS#11" provider for the module path (in the
// system's code page, UTF-8), or NULL; the key record is taken over.
kesta_privkey_attr *new_attribute(const kesta_ustring *module_path, const char *key_name, void *key_record,
                                  int32_t key_spec, uint32_t flags)
{
    if (!module_path || kesta_privkey_list_init() != 1) return nullptr;
    char *location = nullptr;
    int32_t length = 0;
    if (!kesta_ustring_toutf8(module_path, &location, &length)) return nullptr;
    kesta_privkey_attr *attr = kesta::providers::NewPrivkeyAttr(kesta::providers::kPkcs11ProviderName, location,
                                                                key_name, key_record, key_spec, flags);
    kesta_free(location);
    return attr;
}

// The key spec a certificate's KeyUsage gives: 1 for encipherment (or no
// extension), 2 for signing, 0 for neither.
int32_t key_spec_of(const KESTA_PKI_CERT *cert)
{
    kesta_cert_exts *exts = kesta_cert_getexts(cert);
    kesta_cert_ext *ext = kesta_cert_exts_find(exts, kKeyUsageOid);
    kesta_cert_exts_free(exts);
    if (!ext) return 1;
    kesta_bitset *bits = kesta_cert_ext_tobitstring(ext);
    kesta_cert_ext_free(ext);
    auto has = [bits](int32_t n) { return kesta_bitset_isset(bits, n) == 1; };
    int32_t spec = 0;
    if (has(kKeyEncipherment) || has(kDataEncipherment))
        spec = 1;
    else if (has(kDigitalSignature) || has(kNonRepudiation) || has(kKeyCertSign) || has(kCrlSign))
        spec = 2;
    kesta_bitset_free(bits);
    return spec;
}

bool rsa_algorithm(const KESTA_PKI_CERT *cert)
{
    kesta_cert_algorithmid *alg = kesta_cert_getpubkeyalgorithm(cert);
    char *oid = kesta_cert_algorithmid_getoid(alg);
    kesta_cert_algorithmid_free(alg);
    bool rsa = false;
    for (const char *candidate : kRsaOids) rsa = rsa || (oid && std::strcmp(oid, candidate) == 0);
    kesta_free(oid);
    return rsa;
}

// The RSA public-key record of the certificate's key, or NULL.
kesta_rsa_pubkey_record *public_key_record(const KESTA_PKI_CERT *cert)
{
    kesta_cert_pubkey *pubkey = kesta_cert_getpubkey(cert);
    kesta_crypto_rsakey *rsa = kesta_cert_pubkey_torsapubkey(pubkey);
    kesta_cert_pubkey_free(pubkey);
    kesta_biginteger *n = kesta_crypto_rsakey_getmodulus(rsa), *e = kesta_crypto_rsakey_getpubexp(rsa);
    kesta_crypto_rsakey_free(rsa);
    unsigned char *modulus = nullptr, *exponent = nullptr;
    int32_t modulus_length = 0, exponent_length = 0;
    kesta_rsa_pubkey_record *record = nullptr;
    if (n && e && kesta_biginteger_unsigned_getdata(n, &modulus, &modulus_length) &&
        kesta_biginteger_unsigned_getdata(e, &exponent, &exponent_length))
        record = kesta::providers::NewRsaPubkeyRecord(modulus, modulus_length, exponent, exponent_length);
    kesta_free(modulus);
    kesta_free(exponent);
    kesta_biginteger_free(n);
    kesta_biginteger_free(e);
    return record;
}

}  // namespace

extern "C" {

KESTA_EXPORT kesta_privkey_attr *kesta_pkcs11privkeyattr_new(const kesta_ustring *modulePath, const char *keyId,
                                                             int32_t keySpec)
{
    if (!modulePath || !keyId) return nullptr;
    unsigned char *id = nullptr;
    int32_t id_length = 0;
    int decoded = kesta_hexdecode(0, keyId, -1, &id, &id_length);
    kesta_free(id);
    if (!decoded || id_length <= 0) return nullptr;
    return new_attribute(modulePath, keyId, nullptr, keySpec,
                         KESTA_PRIVKEY_KIND_BY_NAME | KESTA_PRIVKEY_ATTR_NEEDS_PASSWORD);
}

KESTA_EXPORT kesta_privkey_attr *kesta_pkcs11privkeyattr_newbypubkey(const kesta_ustring *modulePath,
                                                                     const KESTA_PKI_CERT *certificate, void *)
{
    if (!modulePath || !certificate || !rsa_algorithm(certificate)) return nullptr;
    kesta_rsa_pubkey_record *record = public_key_record(certificate);
    if (!record) return nullptr;
    kesta_privkey_attr *attr = new_attribute(modulePath, nullptr, record, key_spec_of(certificate),
                                             KESTA_PRIVKEY_KIND_BY_PUBKEY | KESTA_PRIVKEY_ATTR_NEEDS_PASSWORD |
                                                 KESTA_PRIVKEY_ATTR_ALG_RSA);
    if (!attr) kesta_free(record);
    return attr;
}

}  // extern "C"
