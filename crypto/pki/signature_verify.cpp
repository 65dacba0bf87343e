// The working public key of a path validation and the verification of
// certificate and CRL signatures with it: RSA PKCS #1 v1.5 and PSS, DSA,
// ECDSA and SM2 (with Z over the default user identifier of GM/T 0009).
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

#include <kesta/crypto.h>
#include <kesta/device.h>

#include "cert_internal.h"
#include "certpath_internal.h"

namespace kesta::cert {

namespace {

constexpr const char *kRsaEncryption = "1.2.840.113549.1.1.1";
constexpr const char *kRsaOaep = "1.2.840.113549.1.1.7";
constexpr const char *kRsaPss = "1.2.840.113549.1.1.10";
constexpr const char *kDsa = "1.2.840.10040.4.1";
constexpr const char *kEcPublicKey = "1.2.840.10045.2.1";
constexpr const char *kEcdh = "1.3.132.1.12";
constexpr const char *kEcmqv = "1.3.132.1.13";

enum class Scheme { Pkcs1, Pss, Dsa, Ecdsa, Sm2 };

struct SignatureRow {
    const char *oid;
    Scheme scheme;
    int32_t number;  // RSA context type (PKCS #1 v1.5 with DigestInfo)
    int32_t hash_id; // hash id of the hash objects
};

constexpr SignatureRow kSignatures[] = {
    {"1.2.840.113549.1.1.4", Scheme::Pkcs1, 1, KESTA_PKI_HASH_MD5},
    {"1.2.840.113549.1.1.5", Scheme::Pkcs1, 3, KESTA_PKI_HASH_SHA1},
    {"1.2.840.113549.1.1.14", Scheme::Pkcs1, 5, KESTA_PKI_HASH_SHA224},
    {"1.2.840.113549.1.1.11", Scheme::Pkcs1, 7, KESTA_PKI_HASH_SHA256},
    {"1.2.840.113549.1.1.12", Scheme::Pkcs1, 9, KESTA_PKI_HASH_SHA384},
    {"1.2.840.113549.1.1.13", Scheme::Pkcs1, 11, KESTA_PKI_HASH_SHA512},
    {"1.2.156.10197.1.504", Scheme::Pkcs1, 27, KESTA_PKI_HASH_SM3},
    {"1.2.840.113549.1.1.10", Scheme::Pss, 0, 0},
    {"1.2.840.10040.4.3", Scheme::Dsa, 0, KESTA_PKI_HASH_SHA1},
    {"2.16.840.1.101.3.4.3.1", Scheme::Dsa, 0, KESTA_PKI_HASH_SHA224},
    {"2.16.840.1.101.3.4.3.2", Scheme::Dsa, 0, KESTA_PKI_HASH_SHA256},
    {"1.2.840.10045.4.1", Scheme::Ecdsa, 0, KESTA_PKI_HASH_SHA1},
    {"1.2.840.10045.4.3.1", Scheme::Ecdsa, 0, KESTA_PKI_HASH_SHA224},
    {"1.2.840.10045.4.3.2", Scheme::Ecdsa, 0, KESTA_PKI_HASH_SHA256},
    {"1.2.840.10045.4.3.3", Scheme::Ecdsa, 0, KESTA_PKI_HASH_SHA384},
    {"1.2.840.10045.4.3.4", Scheme::Ecdsa, 0, KESTA_PKI_HASH_SHA512},
    {"1.2.156.10197.1.501", Scheme::Sm2, 0, KESTA_PKI_HASH_SM3},
    {"1.2.156.10197.1.502", Scheme::Sm2, 0, KESTA_PKI_HASH_SHA1},
    {"1.2.156.10197.1.503", Scheme::Sm2, 0, KESTA_PKI_HASH_SHA256},
};

// PSS context types by the hash code of the parameters.
int32_t pss_scheme(int32_t hash_code)
{
    switch (hash_code) {
    case 768: return 16;  // SHA-1
    case 1024: return 17; // SHA-224
    case 1280: return 18; // SHA-256
    case 1536: return 19; // SHA-384
    case 1792: return 20; // SHA-512
    default: return 0;
    }
}

const SignatureRow *signature_row(const char *oid)
{
    for (const SignatureRow &row : kSignatures)
        if (std::strcmp(row.oid, oid) == 0) return &row;
    return nullptr;
}

struct OidText {
    char *text;
    explicit OidText(const kesta_cert_algorithmid *alg) : text(kesta_cert_algorithmid_getoid(alg)) {}
    ~OidText() { kesta_free(text); }
    bool is(const char *oid) const { return text && std::strcmp(text, oid) == 0; }
};

void free_pss(kesta_pki_pss_param *p) { kesta_free(p); }
void free_oaep(kesta_pki_oaep_param *p)
{
    if (p) kesta_free(const_cast<unsigned char *>(p->label));
    kesta_free(p);
}

// A DSA key from the algorithm's parameters (or p, q, g given) and the
// public value.
kesta_crypto_dsakey *dsa_key(const kesta_cert_algorithmid *alg, const kesta_cert_pubkey *pub,
                             const kesta_crypto_dsakey *inherit, int32_t *error)
{
    kesta_biginteger *y = kesta_cert_pubkey_todsapubkey(pub);
    if (!y) {
        *error = kVerifyUnreadable;
        return nullptr;
    }
    kesta_crypto_dsakey *key = nullptr;
    if (inherit) {
        key = kesta_crypto_dsakey_new(inherit->p, inherit->q, inherit->g, y);
        if (!key) *error = kVerifyUnreadable;
    } else {
        kesta_cert_dssparams *params = kesta_cert_algorithmid_getdssparams(alg);
        kesta_biginteger *p = kesta_cert_dssparams_getp(params), *q = kesta_cert_dssparams_getq(params),
                         *g = kesta_cert_dssparams_getg(params);
        if (!p || !q || !g) *error = kVerifyUnreadable;
        else if (!(key = kesta_crypto_dsakey_new(p, q, g, y))) *error = kVerifyDsaParams;
        kesta_biginteger_free(p);
        kesta_biginteger_free(q);
        kesta_biginteger_free(g);
        kesta_cert_dssparams_free(params);
    }
    kesta_biginteger_free(y);
    return key;
}

// The digest of the pieces with a hash object of the id (software device
// first), or an empty vector.
std::vector<unsigned char> digest(int32_t hash_id, std::initializer_list<std::pair<const unsigned char *, int32_t>> parts)
{
    std::vector<unsigned char> out;
    KESTA_PKI_HASH hash = KestaPKICryptoGetHashHandle(hash_id);
    if (!hash) return out;
    bool ok = true;
    for (const auto &[bytes, length] : parts)
        ok = ok && (length == 0 || KestaPKICryptoHashUpdate(hash, bytes, length) == KESTA_PKI_OK);
    unsigned char *value = nullptr;
    int32_t n = 0;
    if (ok && KestaPKICryptoHashFinal(hash, &value, &n) == KESTA_PKI_OK && value && n > 0) out.assign(value, value + n);
    KestaPKICryptoFreeMemory(value);
    KestaPKICryptoFreeHash(hash);
    return out;
}

// r and s of a Dss-Sig-Value / ECDSA-Sig-Value that takes every octet.
bool signature_pair(const unsigned char *bytes, int32_t length, kesta_biginteger **r, kesta_biginteger **s)
{
    void *value = nullptr;
    if (!decode_exact(bytes, length, KESTA_ASN1_TYPE_DSSSIGNVALUE, &value)) return false;
    Asn1Value owner(KESTA_ASN1_TYPE_DSSSIGNVALUE, value);
    auto *pair = static_cast<kesta_dsssignvalue *>(value);
    *r = integer_value(kesta_dsssignvalue_getr(pair));
    *s = integer_value(kesta_dsssignvalue_gets(pair));
    return *r && *s;
}

// Z of GM/T 0009: the hash of ENTL || ID || a || b || xG || yG || xA || yA
// with the default identifier "1234567812345678".
std::vector<unsigned char> sm2_z(const kesta_ecc_pubkey *key, int32_t hash_id)
{
    static const unsigned char kId[] = {'1', '2', '3', '4', '5', '6', '7', '8',
                                        '1', '2', '3', '4', '5', '6', '7', '8'};
    static const unsigned char kIdBits[] = {0x00, 0x80};
    const kesta_ecc_domainparameters *d = key->domain;
    const int32_t size = (d->bits + 7) / 8;
    const kesta_biginteger *numbers[] = {d->a, d->b, d->G->x, d->G->y, key->point->x, key->point->y};
    std::vector<unsigned char> fields(size_t(size) * 6);
    for (size_t i = 0; i < 6; ++i)
        if (!numbers[i] || kesta_biginteger_unsigned_tonbuf(numbers[i], fields.data() + i * size_t(size), size) != 1)
            return {};
    return digest(hash_id, {{kIdBits, 2}, {kId, 16}, {fields.data(), int32_t(fields.size())}});
}

int32_t verify_ec(const WorkingKey &key, const SignatureRow &row, const unsigned char *tbs, int32_t tbs_length,
                  const unsigned char *signature, int32_t signature_length)
{
    std::vector<unsigned char> e;
    if (row.scheme == Scheme::Sm2) {
        std::vector<unsigned char> z = sm2_z(key.ec, row.hash_id);
        if (z.empty()) return kVerifyBadSignature;
        e = digest(row.hash_id, {{z.data(), int32_t(z.size())}, {tbs, tbs_length}});
    } else {
        e = digest(row.hash_id, {{tbs, tbs_length}});
    }
    kesta_biginteger *r = nullptr, *s = nullptr;
    bool ok = !e.empty() && signature_pair(signature, signature_length, &r, &s);
    if (ok) {
        ok = row.scheme == Scheme::Sm2 ? kesta_ecc_sm2_verifyhash(key.ec, e.data(), int32_t(e.size()), r, s) == 1
                                       : kesta_ecc_ecdsa_verifyhash(key.ec, e.data(), int32_t(e.size()), r, s) == 1;
    }
    kesta_biginteger_free(r);
    kesta_biginteger_free(s);
    return ok ? kVerifyOk : kVerifyBadSignature;
}

int32_t verify_rsa(kesta_crypto_rsakey *rsa, int32_t type, const kesta_pki_pss_param *pss, const unsigned char *tbs,
                   int32_t tbs_length, const unsigned char *signature, int32_t signature_length)
{
    kesta_crypto_rsactx *ctx = kesta_crypto_rsactx_new(rsa, type, pss);
    if (!ctx) return kVerifyMissing;
    bool ok = kesta_crypto_rsa_verify_init(ctx) == 1 &&
              (tbs_length == 0 || kesta_crypto_rsa_verify_update(ctx, tbs, tbs_length) == 1) &&
              kesta_crypto_rsa_verify_final(ctx, signature, signature_length) == 1;
    kesta_crypto_rsactx_free(ctx);
    return ok ? kVerifyOk : kVerifyBadSignature;
}

int32_t verify_pss(const WorkingKey &key, const kesta_cert_algorithmid *algorithm, const unsigned char *tbs,
                   int32_t tbs_length, const unsigned char *signature, int32_t signature_length)
{
    if (!kesta_cert_algorithmid_hasparams(algorithm)) return kVerifyUnreadable;
    kesta_pki_pss_param *params = kesta_cert_algorithmid_getpssparams(algorithm);
    if (!params) return kVerifyUnreadable;
    int32_t result = kVerifyOk;
    if (key.kind == kKeyRsaPss && key.pss &&
        (params->hash != key.pss->hash || params->mgf1 != key.pss->mgf1 || params->salt_length < key.pss->salt_length))
        result = kVerifyPssNotAllowed;
    int32_t type = pss_scheme(params->hash);
    if (result == kVerifyOk && !type) result = kVerifyUnsupported;
    if (result == kVerifyOk) result = verify_rsa(key.rsa, type, params, tbs, tbs_length, signature, signature_length);
    free_pss(params);
    return result;
}

} // namespace

void WorkingKey::clear()
{
    kesta_crypto_rsakey_free(rsa);
    kesta_crypto_dsakey_free(dsa);
    kesta_ecc_freepubkey(ec);
    free_pss(pss);
    free_oaep(oaep);
    rsa = nullptr;
    dsa = nullptr;
    ec = nullptr;
    pss = nullptr;
    oaep = nullptr;
    kind = kKeyNone;
}

int32_t load_anchor_key(WorkingKey &key, const KESTA_PKI_CERT *anchor)
{
    key.clear();
    if (!anchor || !anchor->pubkey_algorithm) return kVerifyMissing;
    const kesta_cert_algorithmid *alg = anchor->pubkey_algorithm;
    OidText oid(alg);
    if (!oid.text) return kVerifyMissing;
    if (oid.is(kRsaEncryption)) {
        if (!(key.rsa = kesta_cert_pubkey_torsapubkey(anchor->pubkey))) return kVerifyUnreadable;
        key.kind = kKeyRsa;
    } else if (oid.is(kDsa)) {
        if (!kesta_cert_algorithmid_hasparams(alg)) return kVerifyDsaParams;
        int32_t error = kVerifyOk;
        if (!(key.dsa = dsa_key(alg, anchor->pubkey, nullptr, &error))) return error;
        key.kind = kKeyDsa;
    } else if (oid.is(kRsaPss)) {
        if (!kesta_cert_algorithmid_hasparams(alg)) return kVerifyDsaParams;
        if (!(key.pss = kesta_cert_algorithmid_getpssparams(alg))) return kVerifyUnreadable;
        if (!(key.rsa = kesta_cert_pubkey_torsapubkey(anchor->pubkey))) return kVerifyUnreadable;
        key.kind = kKeyRsaPss;
    } else if (oid.is(kEcPublicKey)) {
        if (!(key.ec = kesta_cert_pubkey_toeccpubkey(alg, anchor->pubkey))) return kVerifyUnreadable;
        key.kind = kKeyEc;
    } else {
        return kVerifyUnsupported;
    }
    return kVerifyOk;
}

int32_t load_key(WorkingKey &key, const kesta_cert_algorithmid *alg, const kesta_cert_pubkey *pub,
                 const kesta_crypto_dsakey *inherit_dsa)
{
    key.clear();
    int32_t result = kVerifyOk;
    OidText oid(alg);
    if (!oid.text || !pub) {
        result = kVerifyMissing;
    } else if (oid.is(kRsaEncryption)) {
        key.rsa = kesta_cert_pubkey_torsapubkey(pub);
        result = key.rsa ? (key.kind = kKeyRsa, kVerifyOk) : kVerifyUnreadable;
    } else if (oid.is(kDsa)) {
        bool own = kesta_cert_algorithmid_hasparams(alg) != 0;
        if (!own && !inherit_dsa) {
            result = kVerifyDsaParams;
        } else {
            key.dsa = dsa_key(alg, pub, own ? nullptr : inherit_dsa, &result);
            if (key.dsa) key.kind = kKeyDsa;
            else if (result == kVerifyDsaParams) result = kVerifyUnreadable;
        }
    } else if (oid.is(kRsaPss) || oid.is(kRsaOaep)) {
        bool pss = oid.is(kRsaPss);
        if (kesta_cert_algorithmid_hasparams(alg) && !kesta_cert_algorithmid_hasnullparam(alg)) {
            if (pss) result = (key.pss = kesta_cert_algorithmid_getpssparams(alg)) ? kVerifyOk : kVerifyUnreadable;
            else result = (key.oaep = kesta_cert_algorithmid_getoaepparams(alg)) ? kVerifyOk : kVerifyUnreadable;
        }
        if (result == kVerifyOk) {
            key.rsa = kesta_cert_pubkey_torsapubkey(pub);
            result = key.rsa ? kVerifyOk : kVerifyUnreadable;
        }
        if (result == kVerifyOk) key.kind = pss ? kKeyRsaPss : kKeyRsaOaep;
    } else if (oid.is(kEcPublicKey) || oid.is(kEcdh) || oid.is(kEcmqv)) {
        key.ec = kesta_cert_pubkey_toeccpubkey(alg, pub);
        if (!key.ec) result = kVerifyUnreadable;
        else key.kind = oid.is(kEcPublicKey) ? kKeyEc : (oid.is(kEcdh) ? kKeyEcdh : kKeyEcmqv);
    } else {
        result = kVerifyUnsupported;
    }
    if (result != kVerifyOk) key.clear();
    return result;
}

int32_t load_cert_key(WorkingKey &key, const KESTA_PKI_CERT *cert)
{
    // A DSA key without parameters takes over the previous key's p, q, g.
    kesta_crypto_dsakey *previous_dsa = key.kind == kKeyDsa ? kesta_crypto_dsakey_dup(key.dsa) : nullptr;
    int32_t result = load_key(key, cert ? cert->pubkey_algorithm : nullptr, cert ? cert->pubkey : nullptr,
                              previous_dsa);
    kesta_crypto_dsakey_free(previous_dsa);
    return result;
}

int32_t verify_signature(const WorkingKey &key, const kesta_cert_algorithmid *algorithm, const unsigned char *tbs,
                         int32_t tbs_length, const unsigned char *signature, int32_t signature_length)
{
    OidText oid(algorithm);
    if (!oid.text) return kVerifyMissing;
    const SignatureRow *row = signature_row(oid.text);
    if (!row) return kVerifyUnsupported;
    if (!tbs || tbs_length < 0 || !signature || signature_length <= 0) return kVerifyMissing;
    switch (row->scheme) {
    case Scheme::Pkcs1:
        if (key.kind != kKeyRsa) return kVerifyKindMismatch;
        return verify_rsa(key.rsa, row->number, nullptr, tbs, tbs_length, signature, signature_length);
    case Scheme::Pss:
        if (key.kind != kKeyRsa && key.kind != kKeyRsaPss) return kVerifyKindMismatch;
        return verify_pss(key, algorithm, tbs, tbs_length, signature, signature_length);
    case Scheme::Dsa: {
        if (key.kind != kKeyDsa) return kVerifyKindMismatch;
        kesta_crypto_dsactx *ctx = kesta_crypto_dsactx_new(key.dsa, kesta_crypto_hash_method_byid(row->hash_id));
        if (!ctx) return kVerifyMissing;
        bool ok = kesta_crypto_dsa_verify_init(ctx) == 1 &&
                  (tbs_length == 0 || kesta_crypto_dsa_verify_update(ctx, tbs, tbs_length) == 1) &&
                  kesta_crypto_dsa_verify_final(ctx, signature, signature_length) == 1;
        kesta_crypto_dsactx_free(ctx);
        return ok ? kVerifyOk : kVerifyBadSignature;
    }
    case Scheme::Ecdsa:
    case Scheme::Sm2:
        if (key.kind != kKeyEc) return kVerifyKindMismatch;
        return verify_ec(key, *row, tbs, tbs_length, signature, signature_length);
    }
    return kVerifyUnsupported;
}

bool VerifiedSigners::has(const KeyDigest &key) const
{
    std::lock_guard<std::mutex> held(lock_);
    return std::find(keys_.begin(), keys_.end(), key) != keys_.end();
}

void VerifiedSigners::add(const KeyDigest &key)
{
    std::lock_guard<std::mutex> held(lock_);
    if (keys_.size() >= kKept || std::find(keys_.begin(), keys_.end(), key) != keys_.end()) return;
    try {
        keys_.push_back(key);
    } catch (const std::bad_alloc &) {
        // only a later check costs more
    }
}

bool signer_key_digest(const KESTA_PKI_CERT *signer, KeyDigest *out)
{
    if (!signer || !signer->pubkey_algorithm || !signer->pubkey) return false;
    kesta_data_blob *alg = der_of(KESTA_ASN1_TYPE_X509ALGOID, signer->pubkey_algorithm->asn1);
    if (!alg) return false;
    bool ok = false;
    try {
        std::string key(reinterpret_cast<const char *>(alg->data), size_t(alg->length));
        key.append(reinterpret_cast<const char *>(signer->pubkey->bytes), size_t(signer->pubkey->length));
        key.push_back(char(signer->pubkey->unused_bits));
        int32_t n = int32_t(out->size());
        ok = kesta_crypto_sha256(reinterpret_cast<const unsigned char *>(key.data()), int32_t(key.size()),
                                 out->data(), &n) == 1 &&
             n == int32_t(out->size());
    } catch (const std::bad_alloc &) {
    }
    kesta_data_blob_free(alg);
    return ok;
}

} // namespace kesta::cert

extern "C" KESTA_EXPORT int KestaPKICertVerifySelfSignCertSignature(KESTA_PKI_CERT *cert)
{
    using namespace kesta::cert;
    if (!cert || cert->alg_mismatch || cert->sign_unused_bits != 0) return 0;
    WorkingKey key;
    if (load_anchor_key(key, cert) != kVerifyOk) return 0;
    kesta_data_blob *tbs = kesta_cert_gettbs(cert);
    kesta_data_blob *signature = kesta_cert_getsignvalue(cert);
    int result = tbs && signature &&
                         verify_signature(key, cert->sign_algorithm, tbs->data, tbs->length, signature->data,
                                          signature->length) == kVerifyOk
                     ? 1
                     : 0;
    kesta_data_blob_free(tbs);
    kesta_data_blob_free(signature);
    return result;
}
