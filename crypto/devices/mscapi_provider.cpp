// The built-in provider "MSCAPI": keys in CryptoAPI key containers, reached
// through the platform's CryptoAPI stand-in. The library digests the data;
// CryptoAPI signs the digest through a hash object that is given it as its
// value, and decrypts with the container's key. CryptoAPI's integers are
// little-endian, so signatures and ciphertexts are turned around here.
#include "providers.h"

#include <kesta/platform.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace kesta::providers {

namespace {

constexpr const char *kBaseCsp = "Microsoft Base Cryptographic Provider v1.0";

// The system's software CSPs, which take no PIN.
constexpr const char *kSoftwareCsps[] = {
    kBaseCsp,
    "Microsoft Enhanced Cryptographic Provider v1.0",
    "Microsoft Strong Cryptographic Provider",
    "Microsoft RSA SChannel Cryptographic Provider",
    "Microsoft Enhanced RSA and AES Cryptographic Provider",
    "Microsoft Enhanced RSA and AES Cryptographic Provider (Prototype)",
};

// Where a key of the Base CSP may also be found with stronger algorithms,
// in the order they are tried.
constexpr struct {
    const char *name;
    uint32_t type;
} kStrongerCsps[] = {
    {"Microsoft Enhanced RSA and AES Cryptographic Provider (Prototype)", KESTA_PROV_RSA_AES},
    {"Microsoft Enhanced RSA and AES Cryptographic Provider", KESTA_PROV_RSA_AES},
    {"Microsoft Enhanced Cryptographic Provider v1.0", KESTA_PROV_RSA_FULL},
    {"Microsoft Strong Cryptographic Provider", KESTA_PROV_RSA_FULL},
};

constexpr int32_t kDssId = 14;
constexpr int32_t kDssLengthAnswer = 64;  // what a length query of id 14 is told
constexpr int32_t kDssRawLength = 40;     // r and s, 20 bytes each

struct Handle {
    KESTA_HCRYPTPROV context;
    int32_t key_spec;
    int32_t type;  // registered for the attribute's CSP, kept after a move
    ProviderDigest digest;
    int32_t id;
    uint32_t algorithm;
};

// CryptoAPI hash of an accepted signature id and the flag it signs with; 0 when refused.
uint32_t algorithm_of(int32_t id, uint32_t *flags)
{
    *flags = 0;
    switch (id) {
    case 1: case 2: *flags = id == 2 ? KESTA_CRYPT_NOHASHOID : 0; return KESTA_CALG_MD5;
    case 3: case 4: *flags = id == 4 ? KESTA_CRYPT_NOHASHOID : 0; return KESTA_CALG_SHA1;
    case 7: case 8: *flags = id == 8 ? KESTA_CRYPT_NOHASHOID : 0; return KESTA_CALG_SHA_256;
    case 9: case 10: *flags = id == 10 ? KESTA_CRYPT_NOHASHOID : 0; return KESTA_CALG_SHA_384;
    case 11: case 12: *flags = id == 12 ? KESTA_CRYPT_NOHASHOID : 0; return KESTA_CALG_SHA_512;
    case 13: return KESTA_CALG_SSL3_SHAMD5;
    case kDssId: return KESTA_CALG_SHA1;
    default: return 0;
    }
}

bool is_rsa_type(int32_t t)
{
    return t == KESTA_PROV_RSA_FULL || t == KESTA_PROV_RSA_SIG || t == KESTA_PROV_MS_EXCHANGE || t == KESTA_PROV_SSL ||
           t == KESTA_PROV_RSA_SCHANNEL || t == KESTA_PROV_RSA_AES;
}

bool is_dss_type(int32_t t)
{
    return t == KESTA_PROV_DSS || t == KESTA_PROV_FORTEZZA || t == KESTA_PROV_DSS_DH || t == KESTA_PROV_DH_SCHANNEL;
}

bool is_rsa_exchange_type(int32_t t) { return is_rsa_type(t) && t != KESTA_PROV_RSA_SIG; }

// The id is accepted and the CSP's type can serve it.
bool fits(const Handle *h, int32_t id)
{
    uint32_t flags = 0;
    if (!algorithm_of(id, &flags)) return false;
    return id == kDssId ? is_dss_type(h->type) : is_rsa_type(h->type);
}

bool is_software_csp(const char *name)
{
    for (const char *csp : kSoftwareCsps)
        if (std::strcmp(name, csp) == 0) return true;
    return false;
}

// The PUBLICKEYBLOB of a key, or nothing.
std::vector<unsigned char> public_blob(KESTA_HCRYPTKEY key)
{
    uint32_t n = 0;
    if (kesta_capi_export_key(key, nullptr, KESTA_PUBLICKEYBLOB, 0, nullptr, &n) != 1 || n == 0) return {};
    std::vector<unsigned char> blob(n);
    if (kesta_capi_export_key(key, nullptr, KESTA_PUBLICKEYBLOB, 0, blob.data(), &n) != 1 || n > blob.size())
        return {};
    blob.resize(n);
    return blob;
}

// A key acquired in the Base CSP is looked for in the stronger CSPs, which
// offer the SHA-2 hashes: the first that holds the same public key takes the
// Base context's place (released here with its key). The context of the key in use.
KESTA_HCRYPTPROV move_from_base(KESTA_HCRYPTPROV base, KESTA_HCRYPTKEY &base_key, const char *container,
                                uint32_t flags, uint32_t spec)
{
    std::vector<unsigned char> reference = public_blob(base_key);
    if (reference.empty()) return base;
    for (const auto &csp : kStrongerCsps) {
        KESTA_HCRYPTPROV stronger = nullptr;
        KESTA_HCRYPTKEY key = nullptr;
        if (kesta_capi_acquire_context(&stronger, container, csp.name, csp.type, flags) != 1) continue;
        bool same = kesta_capi_get_user_key(stronger, spec, &key) == 1 && public_blob(key) == reference;
        if (key) kesta_capi_destroy_key(key);
        if (same) {
            kesta_capi_destroy_key(base_key);
            base_key = nullptr;
            kesta_capi_release_context(base, 0);
            return stronger;
        }
        kesta_capi_release_context(stronger, 0);
    }
    return base;
}

void *new_handle(KESTA_HCRYPTPROV context, int32_t spec, int32_t type)
{
    auto *h = static_cast<Handle *>(KESTA_MALLOC(sizeof(Handle)));
    if (!h) {
        kesta_capi_release_context(context, 0);
        return nullptr;
    }
    new (h) Handle{context, spec, type, {}, -1, 0};
    return h;
}

// The registered type of the attribute's CSP, for a kind-0 attribute with a
// positive key spec; 0 when the attribute cannot be served.
uint32_t usable_type(const kesta_provider_param *p)
{
    uint32_t type = 0;
    if (!p || !p->location || (p->flags & KESTA_PRIVKEY_ATTR_KIND_MASK) != KESTA_PRIVKEY_KIND_BY_NAME ||
        p->key_spec <= 0 || kesta_capi_provider_type(p->location, &type) != 1)
        return 0;
    return type;
}

uint32_t keyset_flags(const kesta_provider_param *p)
{
    return (p->flags & KESTA_PRIVKEY_ATTR_MACHINE) ? KESTA_CRYPT_MACHINE_KEYSET : 0;
}

void *get_handle(const kesta_provider_param *p)
{
    uint32_t type = usable_type(p);
    if (!type) return nullptr;
    uint32_t flags = keyset_flags(p), spec = uint32_t(p->key_spec);
    KESTA_HCRYPTPROV context = nullptr;
    KESTA_HCRYPTKEY key = nullptr;
    if (kesta_capi_acquire_context(&context, p->key_name, p->location, type, flags) != 1) return nullptr;
    bool ok = kesta_capi_get_user_key(context, spec, &key) == 1;
    if (ok && p->password && *p->password && !is_software_csp(p->location))
        ok = kesta_capi_set_prov_param(context, KESTA_PP_KEYEXCHANGE_PIN,
                                       reinterpret_cast<const unsigned char *>(p->password), 0) == 1;
    if (ok && std::strcmp(p->location, kBaseCsp) == 0) context = move_from_base(context, key, p->key_name, flags, spec);
    if (key) kesta_capi_destroy_key(key);
    if (!ok) {
        kesta_capi_release_context(context, 0);
        return nullptr;
    }
    return new_handle(context, p->key_spec, int32_t(type));
}

void free_handle(void *handle)
{
    auto *h = static_cast<Handle *>(handle);
    if (!h) return;
    kesta_capi_release_context(h->context, 0);
    DigestFree(h->digest);
    h->~Handle();
    kesta_free(h);
}

int32_t sign_init(void *handle, int32_t id)
{
    auto *h = static_cast<Handle *>(handle);
    if (!h || !fits(h, id)) return 0;
    uint32_t flags = 0;
    h->id = id;
    h->algorithm = algorithm_of(id, &flags);
    return DigestStart(h->digest, id);
}

int32_t sign_update(void *handle, const unsigned char *data, int32_t length)
{
    auto *h = static_cast<Handle *>(handle);
    return h ? DigestUpdate(h->digest, data, length) : 0;
}

// Turns CryptoAPI's DSA signature (r and s, each least significant byte
// first) into the DER of a Dss-Sig-Value.
int32_t dss_to_der(unsigned char *raw, unsigned char *out, int32_t *out_length)
{
    std::reverse(raw, raw + 20);
    std::reverse(raw + 20, raw + 40);
    unsigned char *der = nullptr;
    int32_t length = 0;
    if (KestaPKICryptoEncodeECCSignature(raw, 20, raw + 20, 20, &der, &length) != 1) return 0;
    int32_t rc = 0;
    if (length <= *out_length) {
        std::memcpy(out, der, size_t(length));
        *out_length = length;
        rc = 1;
    }
    KestaPKICryptoFreeMemory(der);
    return rc;
}

// Signs the digest (or caller's hash) of the handle's id through a
// CryptoAPI hash object that takes it as its value.
int32_t sign_value(Handle *h, const unsigned char *value, unsigned char *out, int32_t *out_length)
{
    uint32_t flags = 0;
    algorithm_of(h->id, &flags);
    KESTA_HCRYPTHASH hash = nullptr;
    if (kesta_capi_create_hash(h->context, h->algorithm, nullptr, 0, &hash) != 1) return 0;
    int32_t rc = 0;
    uint32_t spec = uint32_t(h->key_spec);
    if (kesta_capi_set_hash_param(hash, KESTA_HP_HASHVAL, value, 0) == 1) {
        if (!out) {
            uint32_t n = 0;
            rc = kesta_capi_sign_hash(hash, spec, nullptr, flags, nullptr, &n);
            if (rc == 1) *out_length = h->id == kDssId ? kDssLengthAnswer : int32_t(n);
        } else if (h->id == kDssId) {
            unsigned char raw[kDssRawLength];
            uint32_t n = sizeof raw;
            if (*out_length >= kDssRawLength && kesta_capi_sign_hash(hash, spec, nullptr, flags, raw, &n) == 1 &&
                n == kDssRawLength)
                rc = dss_to_der(raw, out, out_length);
        } else {
            uint32_t n = uint32_t(*out_length);
            rc = kesta_capi_sign_hash(hash, spec, nullptr, flags, out, &n);
            if (rc == 1) {
                std::reverse(out, out + n);  // to the big-endian integer of PKCS #1
                *out_length = int32_t(n);
            }
        }
    }
    kesta_capi_destroy_hash(hash);
    return rc == 1 ? 1 : 0;
}

int32_t sign_final(void *handle, const void *, unsigned char *out, int32_t *out_length)
{
    auto *h = static_cast<Handle *>(handle);
    if (!h || !h->digest.stream || !out_length || (out && *out_length < 1)) return 0;
    if (!DigestTake(h->digest)) return 0;
    return sign_value(h, h->digest.digest, out, out_length);
}

int32_t sign_hash(void *handle, int32_t id, const void *, const unsigned char *hash, int32_t hash_length,
                  unsigned char *out, int32_t *out_length)
{
    auto *h = static_cast<Handle *>(handle);
    if (!h || !hash || !fits(h, id) || hash_length != LookUpSignatureId(id)->digest_length) return 0;
    uint32_t flags = 0;
    h->id = id;
    h->algorithm = algorithm_of(id, &flags);
    if (!out_length || (out && *out_length <= 0)) return 0;
    return sign_value(h, hash, out, out_length);
}

int32_t decrypt(void *handle, int32_t id, const void *, const unsigned char *data, int32_t length,
                unsigned char *out, int32_t *out_length)
{
    auto *h = static_cast<Handle *>(handle);
    if (!h || !data || length <= 0 || !out_length) return 0;
    if (!out) {
        *out_length = length;
        return 1;
    }
    if (id != kDecryptPkcs1 || !is_rsa_exchange_type(h->type)) return 0;  // OAEP is not offered
    KESTA_HCRYPTKEY key = nullptr;
    if (kesta_capi_get_user_key(h->context, uint32_t(h->key_spec), &key) != 1) return 0;
    std::vector<unsigned char> buffer(data, data + length);
    std::reverse(buffer.begin(), buffer.end());  // big-endian ciphertext to CryptoAPI's order
    uint32_t n = uint32_t(length);
    int32_t rc = kesta_capi_decrypt(key, nullptr, 1, 0, buffer.data(), &n) == 1 ? 1 : 0;
    kesta_capi_destroy_key(key);
    if (rc == 1) {
        if (int32_t(n) <= *out_length)
            std::memcpy(out, buffer.data(), n);
        else
            rc = 0;
        *out_length = int32_t(n);
    }
    std::fill(buffer.begin(), buffer.end(), 0);
    return rc;
}

bool key_type_fits(int32_t key_type, int32_t spec, int32_t type)
{
    switch (key_type) {
    case KESTA_PKI_KEY_RSA: return is_rsa_exchange_type(type) || (type == KESTA_PROV_RSA_SIG && spec == 2);
    case KESTA_PKI_KEY_DSA: return spec == 2 && is_dss_type(type);
    case KESTA_PKI_KEY_DH: return spec == 1 && type == KESTA_PROV_DSS_DH;
    case KESTA_PKI_KEY_EC: return spec == 2 && (type == KESTA_PROV_EC_ECDSA_SIG || type == KESTA_PROV_EC_ECNRA_SIG);
    default: return false;
    }
}

void *generate_keypair(const kesta_provider_param *p, int32_t key_type, int32_t bits, const void *)
{
    uint32_t type = usable_type(p);
    if (!type || !key_type_fits(key_type, p->key_spec, int32_t(type)) || bits > 65535 || bits < 0) return nullptr;
    uint32_t flags = keyset_flags(p), spec = uint32_t(p->key_spec);
    KESTA_HCRYPTPROV context = nullptr;
    KESTA_HCRYPTKEY key = nullptr;
    if (kesta_capi_acquire_context(&context, p->key_name, p->location, type, KESTA_CRYPT_NEWKEYSET | flags) != 1)
        return nullptr;
    if (kesta_capi_gen_key(context, spec, uint32_t(bits) << 16, &key) != 1) {
        kesta_capi_release_context(context, 0);
        return nullptr;
    }
    if (std::strcmp(p->location, kBaseCsp) == 0) context = move_from_base(context, key, p->key_name, flags, spec);
    kesta_capi_destroy_key(key);
    return new_handle(context, p->key_spec, int32_t(type));
}

uint32_t le32(const unsigned char *p) { return p[0] | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// The RSA public key from the container's PUBLICKEYBLOB: BLOBHEADER (8
// bytes, the key algorithm at 4), RSAPUBKEY (magic, bit length at 12,
// exponent at 16), the modulus little-endian from 20.
int32_t export_public_key(void *handle, kesta_rsa_pubkey_record **record)
{
    auto *h = static_cast<Handle *>(handle);
    if (!h || !record) return 0;
    KESTA_HCRYPTKEY key = nullptr;
    if (kesta_capi_get_user_key(h->context, uint32_t(h->key_spec), &key) != 1) return 0;
    std::vector<unsigned char> blob = public_blob(key);
    kesta_capi_destroy_key(key);
    if (blob.size() <= 7) return 0;
    uint32_t algorithm = le32(&blob[4]);
    if ((algorithm != KESTA_CALG_RSA_KEYX && algorithm != KESTA_CALG_RSA_SIGN) || blob.size() <= 19) return 0;
    uint32_t bits = le32(&blob[12]), exponent = le32(&blob[16]);
    size_t k = (size_t(bits) + 7) / 8;
    if (bits == 0 || bits > 65536 || blob.size() < 20 + k || exponent == 0) return 0;
    std::vector<unsigned char> modulus(blob.begin() + 20, blob.begin() + 20 + long(k));
    std::reverse(modulus.begin(), modulus.end());
    const unsigned char e[4] = {static_cast<unsigned char>(exponent >> 24), static_cast<unsigned char>(exponent >> 16),
                                static_cast<unsigned char>(exponent >> 8), static_cast<unsigned char>(exponent)};
    *record = NewRsaPubkeyRecord(modulus.data(), int32_t(k), e, 4);
    return *record ? 1 : 0;
}

int32_t verify_pin(KESTA_HCRYPTPROV context, const char *pin)
{
    unsigned char name[1024];
    uint32_t length = sizeof name;
    if (kesta_capi_get_prov_param(context, KESTA_PP_NAME, name, &length, 0) != 1 || length == 0 ||
        name[length - 1] != 0)
        return 0;
    if (is_software_csp(reinterpret_cast<const char *>(name))) return 1;
    return kesta_capi_set_prov_param(context, KESTA_PP_KEYEXCHANGE_PIN, reinterpret_cast<const unsigned char *>(pin),
                                     0) == 1
               ? 1
               : 0;
}

}  // namespace

int32_t MscapiVerifyPin(KESTA_PKI_KEYPAIR key, const char *pin)
{
    if (IsMscapiPrivKey(key) != 1) return 0;
    const auto *provider = static_cast<const kesta_key_provider *>(key->provider);
    if (provider->fn.getHandle != get_handle || !key->provider_key) return 0;
    return verify_pin(static_cast<Handle *>(key->provider_key)->context, pin);
}

const kesta_provider_methods &MscapiProviderMethods()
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
                                                .generateKeypair = generate_keypair,
                                                .exportPublickey = export_public_key};
    return methods;
}

}  // namespace kesta::providers

using namespace kesta::providers;

namespace {

// UTF-16 text in the system's multibyte code page, or nothing.
bool to_multibyte(const char16_t *text, std::string &out)
{
    if (!text) return false;
    kesta_ustring *u = kesta_ustring_newwcs(text, -1);
    char *bytes = nullptr;
    int32_t length = 0;
    bool ok = u && kesta_ustring_tombs(u, nullptr, &bytes, &length) == 1 && bytes;
    if (ok) out.assign(bytes, size_t(length));
    kesta_free(bytes);
    kesta_ustring_free(u);
    return ok;
}

}  // namespace

extern "C" {

KESTA_EXPORT kesta_privkey_attr *kesta_mskeyprovinfo2privkeyattr(const kesta_crypt_key_prov_info *info)
{
    std::string csp, container;
    if (!info || kesta_privkey_list_init() != 1 || !to_multibyte(info->provider_name, csp) ||
        !to_multibyte(info->container_name, container))
        return nullptr;
    uint32_t flags = KESTA_PRIVKEY_KIND_BY_NAME | ((info->flags & KESTA_CRYPT_MACHINE_KEYSET) ? KESTA_PRIVKEY_ATTR_MACHINE : 0u);
    return NewPrivkeyAttr(kMscapiProviderName, csp.c_str(), container.c_str(), nullptr, int32_t(info->key_spec), flags);
}

}  // extern "C"
