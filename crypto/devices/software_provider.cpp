// The built-in provider "KESTA SoftWare": RSA private keys that the
// private-key attribute itself carries (kind 2), signed and decrypted with
// the library's own RSA arithmetic; and kesta_newrsaprivkeyattr, which puts
// an RSA private key given in DER into the software device and names it by
// a device-key attribute.
#include "login.h"
#include "providers.h"
#include "software/softdevice.h"

#include <kesta/asn1.h>

#include <cstdio>
#include <new>
#include <cstring>
#include <vector>

namespace kesta::providers {

namespace {

// --- The RSA private-key record in its three forms ------------------------------------

using Big = kesta_biginteger *;

void free_numbers(std::initializer_list<Big> numbers)
{
    for (Big n : numbers) kesta_biginteger_free(n);
}

void free_array(Big *array, int32_t count)
{
    if (!array) return;
    for (int32_t i = 0; i < count; ++i) kesta_biginteger_free(array[i]);
    kesta_free(array);
}

void free_rsa(kesta_crypto_rsa_private_key *key)
{
    if (!key) return;
    if (key->form == KESTA_RSA_PRIVATE_PLAIN) {
        if (auto *k = static_cast<kesta_crypto_rsa_plain_key *>(key->key)) free_numbers({k->n, k->d, k->e});
    } else if (key->form == KESTA_RSA_PRIVATE_CRT) {
        if (auto *k = static_cast<kesta_crypto_rsa_crt_key *>(key->key))
            free_numbers({k->n, k->d, k->p, k->q, k->dp, k->dq, k->qinv, k->e});
    } else if (key->form == KESTA_RSA_PRIVATE_MULTIPRIME) {
        if (auto *k = static_cast<kesta_crypto_rsa_multiprime_key *>(key->key)) {
            free_numbers({k->n, k->p, k->q, k->dp, k->dq, k->qinv, k->e});
            int32_t extra = k->u > 2 ? k->u - 2 : 0;
            free_array(k->r, extra);
            free_array(k->d, extra);
            free_array(k->t, extra);
        }
    }
    kesta_free(key->key);
    kesta_free(key);
}

// Copies a required number (false when it is missing or cannot be copied)
// or an optional one (e).
bool copy_number(const kesta_biginteger *from, Big &to, bool required = true)
{
    if (!from) return !required;
    to = kesta_biginteger_dup(from);
    return to != nullptr;
}

bool copy_array(Big const *from, int32_t count, Big *&to)
{
    if (!from) return false;
    to = static_cast<Big *>(KESTA_MALLOC(sizeof(Big) * size_t(count)));
    if (!to) return false;
    std::memset(to, 0, sizeof(Big) * size_t(count));
    for (int32_t i = 0; i < count; ++i)
        if (!copy_number(from[i], to[i])) return false;
    return true;
}

template <class T>
T *new_form()
{
    auto *k = static_cast<T *>(KESTA_MALLOC(sizeof(T)));
    if (k) *k = T{};
    return k;
}

kesta_crypto_rsa_private_key *copy_rsa(const kesta_crypto_rsa_private_key *from)
{
    if (!from || !from->key) return nullptr;
    auto *key = static_cast<kesta_crypto_rsa_private_key *>(KESTA_MALLOC(sizeof(kesta_crypto_rsa_private_key)));
    if (!key) return nullptr;
    key->form = from->form;
    key->key = nullptr;
    bool ok = false;
    if (from->form == KESTA_RSA_PRIVATE_PLAIN) {
        auto *s = static_cast<const kesta_crypto_rsa_plain_key *>(from->key);
        auto *k = new_form<kesta_crypto_rsa_plain_key>();
        key->key = k;
        ok = k && copy_number(s->n, k->n) && copy_number(s->d, k->d) && copy_number(s->e, k->e, false);
    } else if (from->form == KESTA_RSA_PRIVATE_CRT) {
        auto *s = static_cast<const kesta_crypto_rsa_crt_key *>(from->key);
        auto *k = new_form<kesta_crypto_rsa_crt_key>();
        key->key = k;
        ok = k && copy_number(s->n, k->n) && copy_number(s->d, k->d) && copy_number(s->p, k->p) &&
             copy_number(s->q, k->q) && copy_number(s->dp, k->dp) && copy_number(s->dq, k->dq) &&
             copy_number(s->qinv, k->qinv) && copy_number(s->e, k->e, false);
    } else if (from->form == KESTA_RSA_PRIVATE_MULTIPRIME) {
        auto *s = static_cast<const kesta_crypto_rsa_multiprime_key *>(from->key);
        auto *k = new_form<kesta_crypto_rsa_multiprime_key>();
        key->key = k;
        if (k && s->u >= 3) {
            k->u = s->u;
            ok = copy_number(s->n, k->n) && copy_number(s->p, k->p) && copy_number(s->q, k->q) &&
                 copy_number(s->dp, k->dp) && copy_number(s->dq, k->dq) && copy_number(s->qinv, k->qinv) &&
                 copy_number(s->e, k->e, false) && copy_array(s->r, s->u - 2, k->r) &&
                 copy_array(s->d, s->u - 2, k->d) && copy_array(s->t, s->u - 2, k->t);
        }
    }
    if (!ok) {
        free_rsa(key);
        return nullptr;
    }
    return key;
}

const kesta_biginteger *modulus_of(const kesta_crypto_rsa_private_key *key)
{
    switch (key->form) {
    case KESTA_RSA_PRIVATE_PLAIN: return static_cast<const kesta_crypto_rsa_plain_key *>(key->key)->n;
    case KESTA_RSA_PRIVATE_CRT: return static_cast<const kesta_crypto_rsa_crt_key *>(key->key)->n;
    default: return static_cast<const kesta_crypto_rsa_multiprime_key *>(key->key)->n;
    }
}

// --- The provider ---------------------------------------------------------------------

constexpr int32_t kSignatureRoom = 16384;

struct Handle {
    kesta_software_privkey *key;  // own copy
    int32_t id;
    ProviderDigest digest;
    int32_t bits;                 // of the modulus
    int32_t k;                    // key length in bytes
};

bool accepted_signature(int32_t id) { return (id >= 1 && id <= 13) || (id >= 16 && id <= 20); }

bool is_pss(int32_t id) { return id >= 16 && id <= 20; }

void *get_handle(const kesta_provider_param *param)
{
    if (!param || (param->flags & KESTA_PRIVKEY_ATTR_KIND_MASK) != KESTA_PRIVKEY_KIND_HELD || !param->key_record)
        return nullptr;
    auto *source = static_cast<const kesta_software_privkey *>(param->key_record);
    if (source->key_type != KESTA_SOFTKEY_RSA || !source->rsa) return nullptr;
    int form = source->rsa->form;
    if (form != KESTA_RSA_PRIVATE_PLAIN && form != KESTA_RSA_PRIVATE_CRT && form != KESTA_RSA_PRIVATE_MULTIPRIME)
        return nullptr;
    kesta_software_privkey *key = CopySoftwareKey(source);
    if (!key) return nullptr;
    auto *h = static_cast<Handle *>(KESTA_MALLOC(sizeof(Handle)));
    if (!h) {
        FreeSoftwareKey(key);
        return nullptr;
    }
    new (h) Handle{key, -1, {}, kesta_biginteger_getbitcount(modulus_of(key->rsa)), 0};
    h->k = (h->bits + 7) / 8;
    return h;
}

void free_handle(void *handle)
{
    auto *h = static_cast<Handle *>(handle);
    if (!h) return;
    FreeSoftwareKey(h->key);
    DigestFree(h->digest);
    h->~Handle();
    kesta_free(h);
}

int32_t sign_init(void *handle, int32_t id)
{
    auto *h = static_cast<Handle *>(handle);
    if (!h || !accepted_signature(id)) return 0;
    h->id = id;
    return DigestStart(h->digest, id);
}

int32_t sign_update(void *handle, const unsigned char *data, int32_t length)
{
    auto *h = static_cast<Handle *>(handle);
    if (!h || length < 0) return 0;
    return DigestUpdate(h->digest, data, length);
}

// Signs a digest of the handle's id into out (k bytes): the type-1 block
// over its DigestInfo or over the bare digest, or the PSS block, then the
// private operation. The digest length has been checked by the caller.
int32_t sign_digest(Handle *h, const void *parameter, const unsigned char *digest, unsigned char *out,
                    int32_t *out_length)
{
    const SignatureId *row = LookUpSignatureId(h->id);
    if (!row || h->id == 14 || *out_length < h->k) return 0;
    std::vector<unsigned char> block(size_t(h->k));
    bool ok;
    if (is_pss(h->id)) {
        ok = EncodeEmsaPss(block.data(), row->digest_length, static_cast<const kesta_pki_pss_param *>(parameter),
                           kesta_crypto_hash_method_byid(row->hash_id), digest, h->bits - 1) == 1;
    } else if (row->digest_info) {
        kesta_data_blob *info = DigestInfoEncode(h->id, digest, row->digest_length);
        ok = info && EncodeEmsaPkcs1(block.data(), h->k, info->data, info->length) == 1;
        kesta_data_blob_free(info);
    } else {
        ok = EncodeEmsaPkcs1(block.data(), h->k, digest, row->digest_length) == 1;
    }
    ok = ok && RsaPrivateOperation(h->key->rsa, block.data(), out) == 1;
    std::memset(block.data(), 0, block.size());
    if (!ok) return 0;
    *out_length = h->k;
    return 1;
}

int32_t sign_final(void *handle, const void *parameter, unsigned char *out, int32_t *out_length)
{
    auto *h = static_cast<Handle *>(handle);
    if (!h || !out_length || (out && *out_length < 1) || h->id < 1 || h->id > 20) return 0;
    if (!DigestTake(h->digest)) return 0;
    if (!out) {
        *out_length = kSignatureRoom;
        return 1;
    }
    return sign_digest(h, parameter, h->digest.digest, out, out_length);
}

int32_t sign_hash(void *handle, int32_t id, const void *parameter, const unsigned char *hash, int32_t hash_length,
                  unsigned char *out, int32_t *out_length)
{
    auto *h = static_cast<Handle *>(handle);
    const SignatureId *row = LookUpSignatureId(id);
    if (!h || !hash || !accepted_signature(id) || hash_length != row->digest_length) return 0;
    h->id = id;
    if (!out_length || (out && *out_length <= 0)) return 0;
    if (!out) {
        *out_length = kSignatureRoom;
        return 1;
    }
    return sign_digest(h, parameter, hash, out, out_length);
}

int32_t decrypt(void *handle, int32_t id, const void *parameter, const unsigned char *data, int32_t length,
                unsigned char *out, int32_t *out_length)
{
    auto *h = static_cast<Handle *>(handle);
    if (!h || !data || length <= 0 || !out_length) return 0;
    if (!out) {
        *out_length = length;
        return 1;
    }
    if ((id != kDecryptPkcs1 && id != kDecryptOaep) || length != h->k) return 0;
    std::vector<unsigned char> em(size_t(h->k)), message(size_t(h->k));
    int32_t n = -1;
    if (RsaPrivateOperation(h->key->rsa, data, em.data()) == 1) {
        if (id == kDecryptPkcs1) {
            n = softdevice::Pkcs1Type2Decode(em.data(), h->k);
            if (n >= 0) std::memcpy(message.data(), em.data(), size_t(n));
        } else {
            // The coded record names its hash by hash code; without one SHA-1
            // serves the label hash and MGF1, with an empty label.
            static const kesta_pki_oaep_param sha1{768, 1, nullptr, 0};
            const auto *coded = parameter ? static_cast<const kesta_pki_oaep_param *>(parameter) : &sha1;
            kesta_pki_oaep_param oaep = *coded;
            oaep.hash = HashIdOfCode(coded->hash);
            n = oaep.hash ? softdevice::OaepDecode(em.data(), &oaep, h->k, message.data()) : -1;
        }
    }
    std::memset(em.data(), 0, em.size());
    int32_t result = 0;
    if (n >= 0 && n <= *out_length) {
        std::memcpy(out, message.data(), size_t(n));
        result = 1;
    }
    if (n >= 0) *out_length = n;
    std::memset(message.data(), 0, message.size());
    return result;
}

}  // namespace

kesta_software_privkey *CopySoftwareKey(const kesta_software_privkey *key)
{
    if (!key || key->key_type != KESTA_SOFTKEY_RSA) return nullptr;
    auto *copy = static_cast<kesta_software_privkey *>(KESTA_MALLOC(sizeof(kesta_software_privkey)));
    if (!copy) return nullptr;
    copy->key_type = key->key_type;
    copy->rsa = copy_rsa(key->rsa);
    if (!copy->rsa) {
        kesta_free(copy);
        return nullptr;
    }
    return copy;
}

void FreeSoftwareKey(kesta_software_privkey *key)
{
    if (!key) return;
    free_rsa(key->rsa);
    kesta_free(key);
}

const kesta_provider_methods &SoftwareProviderMethods()
{
    static const kesta_provider_methods methods{.init = nullptr,
                                                .end = nullptr,
                                                .getHandle = get_handle,
                                                .freeHandle = free_handle,
                                                .isSupport = nullptr,
                                                .signInit = sign_init,
                                                .signUpdate = sign_update,
                                                .signFinal = sign_final,
                                                .signHash = sign_hash,
                                                .sign = nullptr,
                                                .decrypt = decrypt,
                                                .generateKeypair = nullptr,
                                                .exportPublickey = nullptr};
    return methods;
}

}  // namespace kesta::providers

using namespace kesta::providers;

namespace {

// The RSAPrivateKey of a bare RSAPrivateKey or of a PKCS #8 PrivateKeyInfo
// with rsaEncryption, each taking exactly the given bytes; NULL otherwise.
void *decode_rsa_private_key(const unsigned char *der, int32_t length)
{
    void *rsa = nullptr;
    int32_t taken = kesta_asn1_mem_decode(der, length, KESTA_ASN1_TYPE_PKCS1RSAPRIVKEY, &rsa);
    if (taken == length && rsa) return rsa;
    kesta_asn1_value_free(KESTA_ASN1_TYPE_PKCS1RSAPRIVKEY, rsa);
    rsa = nullptr;
    void *info = nullptr;
    taken = kesta_asn1_mem_decode(der, length, KESTA_ASN1_TYPE_PKCS8PRIVATEKEYINFO, &info);
    if (taken == length && info) {
        auto *pki = static_cast<kesta_pkcs8privatekeyinfo *>(info);
        kesta_x509algoid *algorithm = kesta_pkcs8privatekeyinfo_getprivkeyalgo(pki);
        kesta_asn1_oid *oid = algorithm ? kesta_x509algoid_getalgo(algorithm) : nullptr;
        const char *text = oid ? kesta_asn1_oid_getstring(oid) : nullptr;
        kesta_asn1_octetstring *key = kesta_pkcs8privatekeyinfo_getprivkey(pki);
        if (text && std::strcmp(text, "1.2.840.113549.1.1.1") == 0 && key &&
            kesta_asn1_octetstring_getobject(key, KESTA_ASN1_TYPE_PKCS1RSAPRIVKEY, &rsa, nullptr) != 1) {
            kesta_asn1_value_free(KESTA_ASN1_TYPE_PKCS1RSAPRIVKEY, rsa);
            rsa = nullptr;
        }
    }
    kesta_asn1_value_free(KESTA_ASN1_TYPE_PKCS8PRIVATEKEYINFO, info);
    return rsa;
}

}  // namespace

extern "C" {

kesta_privkey_attr *kesta_softdevice_importkeyattr(const unsigned char *blob, int32_t length, int32_t usage)
{
    if (!blob || length <= 0) return nullptr;
    // The label: 40 upper-case hexadecimal digits of 20 random bytes.
    unsigned char random[20];
    char label[41] = {};
    bool ok = kesta_privkey_list_init() == 1 && kesta_crypto_prng_init() == 1 &&
              kesta_crypto_prng_getrand(random, sizeof random) == 1;
    for (size_t i = 0; ok && i < sizeof random; ++i) std::snprintf(label + 2 * i, 3, "%02X", random[i]);
    kesta_cleanse(random, sizeof random);
    KESTA_PKI_DEVICE device = KestaPKICryptoGetPseudoDevice();
    KESTA_PKI_KEYPAIR keypair = nullptr;
    // The import logs in to the software device once when it asks for it.
    ok = ok && device && KestaPKICryptoImportKeypair(device, blob, length, usage, label, &keypair) == KESTA_PKI_OK &&
         keypair;
    kesta_privkey_attr *attr = ok ? kesta::devices::NewDeviceKeyLocation(usage, device, label) : nullptr;
    if (attr) {
        attr->key_record = keypair;
    } else if (keypair) {
        KestaPKICryptoDeleteKeypair(keypair);  // no attribute will ever name it
        kesta_crypto_privkey_free(keypair);
    }
    return attr;
}

KESTA_EXPORT kesta_privkey_attr *kesta_newrsaprivkeyattr(const unsigned char *der, int32_t length)
{
    if (!der || length <= 0) return nullptr;
    void *rsa = decode_rsa_private_key(der, length);
    if (!rsa) return nullptr;
    kesta_data_blob *encoded = kesta_asn1_mem_encode(KESTA_ASN1_TYPE_PKCS1RSAPRIVKEY, rsa);
    kesta_asn1_value_free(KESTA_ASN1_TYPE_PKCS1RSAPRIVKEY, rsa);
    unsigned char *blob = nullptr;
    int32_t blob_length = 0;
    const bool ok = encoded && KestaPKICryptoRSAPrivKeyFromDER(encoded->data, encoded->length, &blob, &blob_length) == 1;
    kesta_data_blob_free(encoded);
    kesta_privkey_attr *attr = ok ? kesta_softdevice_importkeyattr(blob, blob_length, KESTA_PKI_USAGE_ENCRYPTION) : nullptr;
    KestaPKICryptoFreeMemory(blob);
    return attr;
}

}  // extern "C"
