// Algorithm identifiers and public keys of certificates: the objects, the
// parameter decoders (DSS, RSAES-OAEP, RSASSA-PSS) in the engine's numbers,
// and the conversions of subjectPublicKey into the engine's RSA, DSA and EC
// keys.
#include <cstring>

#include "cert_internal.h"

using namespace kesta::cert;

struct kesta_cert_dssparams {
    kesta_biginteger *p = nullptr, *q = nullptr, *g = nullptr;
    ~kesta_cert_dssparams()
    {
        kesta_biginteger_free(p);
        kesta_biginteger_free(q);
        kesta_biginteger_free(g);
    }
};

namespace {

struct DigestRow {
    const char *oid;
    int32_t hash;    // the engine's hash code; -1 refused
    int32_t mgf;     // MGF1 selector; -1 refused
    int32_t hash_id; // the hash id of the device layer
};

constexpr DigestRow kDigests[] = {
    {"1.2.840.113549.2.5", KESTA_PKI_HASHCODE_MD5, -1, KESTA_PKI_HASH_MD5},
    {"1.3.14.3.2.26", KESTA_PKI_HASHCODE_SHA1, 1, KESTA_PKI_HASH_SHA1},
    {"2.16.840.1.101.3.4.2.4", KESTA_PKI_HASHCODE_SHA224, 2, KESTA_PKI_HASH_SHA224},
    {"2.16.840.1.101.3.4.2.1", KESTA_PKI_HASHCODE_SHA256, 3, KESTA_PKI_HASH_SHA256},
    {"2.16.840.1.101.3.4.2.2", KESTA_PKI_HASHCODE_SHA384, 4, KESTA_PKI_HASH_SHA384},
    {"2.16.840.1.101.3.4.2.3", KESTA_PKI_HASHCODE_SHA512, 5, KESTA_PKI_HASH_SHA512},
    {"1.2.156.10197.1.401", 2048, -1, KESTA_PKI_HASH_SM3}, // SM3
};

// The signature numbers that have an AlgorithmIdentifier: OID, whether the
// parameters are NULL (else absent; PSS writes its own), the key type.
constexpr SignatureAlgorithm kSignatureAlgorithms[] = {
    {KESTA_PKI_SIGNALG_MD5_RSA, "1.2.840.113549.1.1.4", true, KESTA_PKI_KEY_RSA},
    {KESTA_PKI_SIGNALG_SHA1_RSA, "1.2.840.113549.1.1.5", true, KESTA_PKI_KEY_RSA},
    {KESTA_PKI_SIGNALG_SHA224_RSA, "1.2.840.113549.1.1.14", true, KESTA_PKI_KEY_RSA},
    {KESTA_PKI_SIGNALG_SHA256_RSA, "1.2.840.113549.1.1.11", true, KESTA_PKI_KEY_RSA},
    {KESTA_PKI_SIGNALG_SHA384_RSA, "1.2.840.113549.1.1.12", true, KESTA_PKI_KEY_RSA},
    {KESTA_PKI_SIGNALG_SHA512_RSA, "1.2.840.113549.1.1.13", true, KESTA_PKI_KEY_RSA},
    {KESTA_PKI_SIGNALG_SHA1_DSA, "1.2.840.10040.4.3", false, KESTA_PKI_KEY_DSA},
    {KESTA_PKI_SIGNALG_SHA224_DSA, "2.16.840.1.101.3.4.3.1", false, KESTA_PKI_KEY_DSA},
    {KESTA_PKI_SIGNALG_SHA256_DSA, "2.16.840.1.101.3.4.3.2", false, KESTA_PKI_KEY_DSA},
    {KESTA_PKI_SIGNALG_SHA1_ECDSA, "1.2.840.10045.4.1", false, KESTA_PKI_KEY_EC},
    {KESTA_PKI_SIGNALG_SHA224_ECDSA, "1.2.840.10045.4.3.1", false, KESTA_PKI_KEY_EC},
    {KESTA_PKI_SIGNALG_SHA256_ECDSA, "1.2.840.10045.4.3.2", false, KESTA_PKI_KEY_EC},
    {KESTA_PKI_SIGNALG_SHA384_ECDSA, "1.2.840.10045.4.3.3", false, KESTA_PKI_KEY_EC},
    {KESTA_PKI_SIGNALG_SHA512_ECDSA, "1.2.840.10045.4.3.4", false, KESTA_PKI_KEY_EC},
    {KESTA_PKI_SIGNALG_RSA_PSS, "1.2.840.113549.1.1.10", false, KESTA_PKI_KEY_RSA},
    {KESTA_PKI_SIGNALG_SM3_SM2, "1.2.156.10197.1.501", true, KESTA_PKI_KEY_EC},
    {KESTA_PKI_SIGNALG_SHA1_SM2, "1.2.156.10197.1.502", false, KESTA_PKI_KEY_EC},
    {KESTA_PKI_SIGNALG_SHA256_SM2, "1.2.156.10197.1.503", false, KESTA_PKI_KEY_EC},
    {KESTA_PKI_SIGNALG_SM3_RSA, "1.2.156.10197.1.504", true, KESTA_PKI_KEY_RSA},
};

const DigestRow *digest_row(const kesta_x509algoid *alg)
{
    const char *oid = kesta_asn1_oid_getstring(kesta_x509algoid_getalgo(alg));
    if (!oid) return nullptr;
    for (const auto &row : kDigests)
        if (std::strcmp(row.oid, oid) == 0) return &row;
    return nullptr;
}

int32_t hash_number(const kesta_x509algoid *alg)
{
    const DigestRow *row = digest_row(alg);
    return row ? row->hash : -1;
}

// MGF1 with one of the SHA digests as its parameter; -1 otherwise.
int32_t mgf1_number(kesta_x509algoid *mgf)
{
    const char *oid = kesta_asn1_oid_getstring(kesta_x509algoid_getalgo(mgf));
    if (!oid || std::strcmp(oid, "1.2.840.113549.1.1.8") != 0) return -1;
    kesta_asn1_any *param = kesta_x509algoid_getparam(mgf);
    void *inner = nullptr;
    if (!param || kesta_asn1_any_toobject(param, KESTA_ASN1_TYPE_X509ALGOID, &inner, nullptr) != 1) return -1;
    const DigestRow *row = digest_row(static_cast<kesta_x509algoid *>(inner));
    kesta_asn1_value_free(KESTA_ASN1_TYPE_X509ALGOID, inner);
    return row ? row->mgf : -1;
}

// The parameters decoded whole as the type, or NULL.
void *params_as(const kesta_cert_algorithmid *alg, kesta_asn1_type type)
{
    if (!alg || !kesta_x509algoid_hasparam(alg->asn1)) return nullptr;
    void *value = nullptr;
    if (kesta_asn1_any_toobject(kesta_x509algoid_getparam(alg->asn1), type, &value, nullptr) != 1) return nullptr;
    return value;
}

bool key_usable(const kesta_cert_pubkey *key) { return key && key->unused_bits == 0 && key->bytes; }

} // namespace

namespace kesta::cert {

const SignatureAlgorithm *signature_algorithm(int32_t number)
{
    for (const auto &row : kSignatureAlgorithms)
        if (row.number == number) return &row;
    return nullptr;
}

const SignatureAlgorithm *signature_algorithm_of(const char *oid)
{
    if (!oid) return nullptr;
    for (const auto &row : kSignatureAlgorithms)
        if (std::strcmp(row.oid, oid) == 0) return &row;
    return nullptr;
}

int32_t digest_hash_id(const char *oid)
{
    if (!oid) return -1;
    for (const auto &row : kDigests)
        if (std::strcmp(row.oid, oid) == 0) return row.hash_id;
    return -1;
}

const char *digest_oid(int32_t hash_id)
{
    for (const auto &row : kDigests)
        if (row.hash_id == hash_id) return row.oid;
    return nullptr;
}

const char *mgf1_digest_oid(int32_t selector)
{
    for (const auto &row : kDigests)
        if (row.mgf == selector && selector > 0) return row.oid;
    return nullptr;
}

int32_t mgf1_selector(const kesta_x509algoid *mgf)
{
    return mgf1_number(const_cast<kesta_x509algoid *>(mgf));
}

kesta_cert_pubkey *pubkey_build(kesta_asn1_bitstring *key, kesta_err_ctx *ctx)
{
    int32_t unused = 0;
    if (!key || kesta_asn1_bitstring_getunusedbits(key, &unused) != 1) {
        KESTA_CERT_ERR(ctx, KESTA_CERT_ERR_UNUSED_BITS);
        return nullptr;
    }
    int32_t n = kesta_asn1_bitstring_getlength(key);
    if (n < 0) {
        KESTA_CERT_ERR(ctx, KESTA_CERT_ERR_LENGTH);
        return nullptr;
    }
    auto *pk = static_cast<kesta_cert_pubkey *>(KESTA_MALLOC(sizeof(kesta_cert_pubkey)));
    auto *bytes = static_cast<unsigned char *>(KESTA_MALLOC(size_t(n)));
    if (!pk || !bytes) {
        kesta_free(pk);
        kesta_free(bytes);
        KESTA_CERT_ERR(ctx, KESTA_ERR_MALLOC);
        return nullptr;
    }
    if (n > 0 && kesta_asn1_bitstring_getall(key, bytes) != 1) {
        kesta_free(pk);
        kesta_free(bytes);
        KESTA_CERT_ERR(ctx, KESTA_CERT_ERR_BITSTRING);
        return nullptr;
    }
    pk->bytes = bytes;
    pk->length = n;
    pk->unused_bits = unused;
    pk->references = 1;
    pk->rsa = nullptr;
    return pk;
}

} // namespace kesta::cert

extern "C" {

/* ---------------------------------------------------------------------- */
/* Algorithm identifiers                                                    */
/* ---------------------------------------------------------------------- */

KESTA_EXPORT kesta_cert_algorithmid *kesta_cert_algorithmid_new(kesta_x509algoid *value)
{
    if (!value) return nullptr;
    auto *alg = static_cast<kesta_cert_algorithmid *>(KESTA_MALLOC(sizeof(kesta_cert_algorithmid)));
    if (!alg) return nullptr;
    alg->asn1 = static_cast<kesta_x509algoid *>(kesta_asn1_dupobject(KESTA_ASN1_TYPE_X509ALGOID, value, nullptr));
    if (!alg->asn1) {
        kesta_free(alg);
        return nullptr;
    }
    return alg;
}

KESTA_EXPORT kesta_cert_algorithmid *kesta_cert_algorithmid_dup(const kesta_cert_algorithmid *alg)
{
    return alg ? kesta_cert_algorithmid_new(alg->asn1) : nullptr;
}

KESTA_EXPORT void kesta_cert_algorithmid_free(kesta_cert_algorithmid *alg)
{
    if (!alg) return;
    kesta_asn1_value_free(KESTA_ASN1_TYPE_X509ALGOID, alg->asn1);
    kesta_free(alg);
}

KESTA_EXPORT char *kesta_cert_algorithmid_getoid(const kesta_cert_algorithmid *alg)
{
    return alg ? oid_text(kesta_x509algoid_getalgo(alg->asn1)) : nullptr;
}

KESTA_EXPORT int kesta_cert_algorithmid_hasparams(const kesta_cert_algorithmid *alg)
{
    return alg ? kesta_x509algoid_hasparam(alg->asn1) : 0;
}

KESTA_EXPORT int kesta_cert_algorithmid_hasnullparam(const kesta_cert_algorithmid *alg)
{
    return alg ? kesta_x509algoid_isnullparam(alg->asn1) : 0;
}

KESTA_EXPORT kesta_data_blob *kesta_cert_algorithmid_getparamsencode(const kesta_cert_algorithmid *alg)
{
    if (!alg || !kesta_x509algoid_hasparam(alg->asn1)) return nullptr;
    return der_of(KESTA_ASN1_TYPE_ANY, kesta_x509algoid_getparam(alg->asn1));
}

KESTA_EXPORT kesta_cert_dssparams *kesta_cert_algorithmid_getdssparams(const kesta_cert_algorithmid *alg)
{
    void *value = params_as(alg, KESTA_ASN1_TYPE_DSSPARAM);
    if (!value) return nullptr;
    Asn1Value owner(KESTA_ASN1_TYPE_DSSPARAM, value);
    auto *params = make<kesta_cert_dssparams>();
    if (!params) return nullptr;
    auto *dss = static_cast<kesta_dssparam *>(value);
    params->p = integer_value(kesta_dssparam_getp(dss));
    params->q = integer_value(kesta_dssparam_getq(dss));
    params->g = integer_value(kesta_dssparam_getg(dss));
    if (!params->p || !params->q || !params->g) {
        delete params;
        return nullptr;
    }
    return params;
}

KESTA_EXPORT void kesta_cert_dssparams_free(kesta_cert_dssparams *params) { delete params; }

KESTA_EXPORT kesta_biginteger *kesta_cert_dssparams_getp(const kesta_cert_dssparams *params)
{
    return params ? kesta_biginteger_dup(params->p) : nullptr;
}

KESTA_EXPORT kesta_biginteger *kesta_cert_dssparams_getq(const kesta_cert_dssparams *params)
{
    return params ? kesta_biginteger_dup(params->q) : nullptr;
}

KESTA_EXPORT kesta_biginteger *kesta_cert_dssparams_getg(const kesta_cert_dssparams *params)
{
    return params ? kesta_biginteger_dup(params->g) : nullptr;
}

KESTA_EXPORT kesta_pki_oaep_param *kesta_cert_algorithmid_getoaepparams(const kesta_cert_algorithmid *alg)
{
    void *value = params_as(alg, KESTA_ASN1_TYPE_PKCS1RSAESOAEPPRARAMS);
    if (!value) return nullptr;
    Asn1Value owner(KESTA_ASN1_TYPE_PKCS1RSAESOAEPPRARAMS, value);
    auto *oaep = static_cast<kesta_pkcs1rsaesoaepprarams *>(value);
    int32_t hash = hash_number(kesta_pkcs1rsaesoaepprarams_gethashalgorithm(oaep));
    int32_t mgf = mgf1_number(kesta_pkcs1rsaesoaepprarams_getmaskgenalgorithm(oaep));
    kesta_x509algoid *source = kesta_pkcs1rsaesoaepprarams_getpsourcealgorithm(oaep);
    const char *source_oid = kesta_asn1_oid_getstring(kesta_x509algoid_getalgo(source));
    if (hash < 0 || mgf < 0 || !source_oid || std::strcmp(source_oid, "1.2.840.113549.1.1.9") != 0) return nullptr;
    void *label = nullptr;
    kesta_asn1_any *param = kesta_x509algoid_getparam(source);
    if (!param || kesta_asn1_any_toobject(param, KESTA_ASN1_TYPE_OCTETSTRING, &label, nullptr) != 1) return nullptr;
    Asn1Value label_owner(KESTA_ASN1_TYPE_OCTETSTRING, label);
    kesta_data_blob *bytes = kesta_asn1_octetstring_getblob(static_cast<kesta_asn1_octetstring *>(label));
    if (!bytes) return nullptr;
    auto *record = static_cast<kesta_pki_oaep_param *>(KESTA_MALLOC(sizeof(kesta_pki_oaep_param)));
    unsigned char *copy = nullptr;
    if (record && bytes->length > 0) {
        copy = static_cast<unsigned char *>(KESTA_MALLOC(size_t(bytes->length)));
        if (copy) std::memcpy(copy, bytes->data, size_t(bytes->length));
    }
    if (!record || (bytes->length > 0 && !copy)) {
        kesta_free(record);
        kesta_data_blob_free(bytes);
        return nullptr;
    }
    record->hash = hash;
    record->mgf1 = mgf;
    record->label = copy;
    record->label_length = copy ? bytes->length : 0;
    kesta_data_blob_free(bytes);
    return record;
}

KESTA_EXPORT kesta_pki_pss_param *kesta_cert_algorithmid_getpssparams(const kesta_cert_algorithmid *alg)
{
    void *value = params_as(alg, KESTA_ASN1_TYPE_PKCS1RSASSAPSSPRARAMS);
    if (!value) return nullptr;
    Asn1Value owner(KESTA_ASN1_TYPE_PKCS1RSASSAPSSPRARAMS, value);
    auto *pss = static_cast<kesta_pkcs1rsassapssprarams *>(value);
    const DigestRow *row = digest_row(kesta_pkcs1rsassapssprarams_gethashalgorithm(pss));
    int32_t mgf = mgf1_number(kesta_pkcs1rsassapssprarams_getmaskgenalgorithm(pss));
    int32_t salt = 0, trailer = 0;
    // PSS takes the SHA digests only (their MGF1 column is set).
    if (!row || row->mgf < 0 || mgf < 0) return nullptr;
    if (kesta_asn1_integer_getlong(kesta_pkcs1rsassapssprarams_getsaltlen(pss), &salt) != 1) return nullptr;
    if (kesta_asn1_integer_getlong(kesta_pkcs1rsassapssprarams_gettrailerfield(pss), &trailer) != 1 || trailer != 1)
        return nullptr;
    auto *record = static_cast<kesta_pki_pss_param *>(KESTA_MALLOC(sizeof(kesta_pki_pss_param)));
    if (!record) return nullptr;
    record->mgf1 = mgf;
    record->salt_length = salt;
    record->hash = row->hash;
    return record;
}

/* ---------------------------------------------------------------------- */
/* Public keys                                                              */
/* ---------------------------------------------------------------------- */

KESTA_EXPORT void kesta_cert_pubkey_free(kesta_cert_pubkey *key)
{
    if (!key || !kesta_atomic_dec_and_test(&key->references)) return;
    kesta_crypto_rsakey_free(key->rsa);
    kesta_free(key->bytes);
    kesta_free(key);
}

KESTA_EXPORT kesta_cert_pubkey *kesta_cert_pubkey_dup(kesta_cert_pubkey *key)
{
    if (key) kesta_atomic_inc(&key->references);
    return key;
}

KESTA_EXPORT kesta_data_blob *kesta_cert_pubkey_getencode(const kesta_cert_pubkey *key)
{
    return key ? kesta_data_blob_new(key->bytes, key->length) : nullptr;
}

KESTA_EXPORT int32_t kesta_cert_pubkey_getunusedbits(const kesta_cert_pubkey *key) { return key ? key->unused_bits : 0; }

// A new RSA key of the bytes of a usable public key, or NULL.
static kesta_crypto_rsakey *read_rsa_key(const kesta_cert_pubkey *key)
{
    void *value = nullptr;
    if (!decode_exact(key->bytes, key->length, KESTA_ASN1_TYPE_RSAPUBKEY, &value)) return nullptr;
    Asn1Value owner(KESTA_ASN1_TYPE_RSAPUBKEY, value);
    auto *rsa = static_cast<kesta_rsapubkey *>(value);
    kesta_biginteger *n = integer_value(kesta_rsapubkey_getmodulus(rsa));
    kesta_biginteger *e = integer_value(kesta_rsapubkey_getpubexponent(rsa));
    kesta_crypto_rsakey *out = n && e ? kesta_crypto_rsakey_new(n, e) : nullptr;
    kesta_biginteger_free(n);
    kesta_biginteger_free(e);
    return out;
}

KESTA_EXPORT kesta_crypto_rsakey *kesta_cert_pubkey_torsapubkey(const kesta_cert_pubkey *key)
{
    if (!key_usable(key)) return nullptr;
    // The key read once and kept: nothing changes an RSA key after it is
    // made, and copies of a certificate on other threads share this record,
    // so the first key published wins and others give theirs back.
    auto **kept = const_cast<kesta_crypto_rsakey **>(&key->rsa);
    kesta_crypto_rsakey *known = __atomic_load_n(kept, __ATOMIC_ACQUIRE);
    if (!known) {
        kesta_crypto_rsakey *made = read_rsa_key(key);
        if (!made) return nullptr;
        if (__atomic_compare_exchange_n(kept, &known, made, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) known = made;
        else kesta_crypto_rsakey_free(made);
    }
    return kesta_crypto_rsakey_dup(known);
}

KESTA_EXPORT kesta_biginteger *kesta_cert_pubkey_todsapubkey(const kesta_cert_pubkey *key)
{
    if (!key_usable(key)) return nullptr;
    void *value = nullptr;
    if (!decode_exact(key->bytes, key->length, KESTA_ASN1_TYPE_INTEGER, &value)) return nullptr;
    Asn1Value owner(KESTA_ASN1_TYPE_INTEGER, value);
    return integer_value(static_cast<kesta_asn1_integer *>(value));
}

KESTA_EXPORT kesta_ecc_pubkey *kesta_cert_pubkey_toeccpubkey(const kesta_cert_algorithmid *alg,
                                                             const kesta_cert_pubkey *key)
{
    if (!alg || !key_usable(key)) return nullptr;
    const char *oid = kesta_asn1_oid_getstring(kesta_x509algoid_getalgo(alg->asn1));
    if (!oid || (std::strcmp(oid, "1.2.840.10045.2.1") != 0 && std::strcmp(oid, "1.3.132.1.12") != 0 &&
                 std::strcmp(oid, "1.3.132.1.13") != 0))
        return nullptr;
    // Named curves only: explicit parameters are refused.
    void *curve_oid = params_as(alg, KESTA_ASN1_TYPE_OID);
    if (!curve_oid) return nullptr;
    Asn1Value owner(KESTA_ASN1_TYPE_OID, curve_oid);
    const kesta_ecc_domainparameters *curve =
        kesta_ecc_newdomainparameters(kesta_asn1_oid_getstring(static_cast<kesta_asn1_oid *>(curve_oid)));
    if (!curve) return nullptr;
    return kesta_ecc_newpubkeyfromocts(curve, key->bytes, key->length);
}

KESTA_EXPORT kesta_crypto_rsakey *kesta_crypto_rsakey_dup(kesta_crypto_rsakey *key)
{
    if (key) kesta_atomic_inc(&key->references);
    return key;
}

KESTA_EXPORT kesta_biginteger *kesta_crypto_rsakey_getmodulus(const kesta_crypto_rsakey *key)
{
    return key ? kesta_biginteger_dup(key->n) : nullptr;
}

KESTA_EXPORT kesta_biginteger *kesta_crypto_rsakey_getpubexp(const kesta_crypto_rsakey *key)
{
    return key ? kesta_biginteger_dup(key->e) : nullptr;
}

} // extern "C"
