// The built-in key provider "PKCS#11": private keys on the tokens of a
// PKCS #11 module, named by CKA_ID or by their RSA public key. The library
// computes every digest; the token signs it (CKM_RSA_PKCS over a DigestInfo
// or the bare digest, CKM_DSA and CKM_ECDSA over the digest) and decrypts
// with CKM_RSA_PKCS. Each key keeps one session, logged in as the user.
#include "modules.h"
#include "sessions.h"

#include "../providers.h"

#include <kesta/asn1.h>
#include <kesta/crypto.h>
#include <kesta/device.h>

#include <cstring>
#include <initializer_list>
#include <new>
#include <vector>

namespace kesta::pkcs11 {

namespace {

using providers::ProviderDigest;

// Signatures are stated as 16384 bytes at most before the token is asked.
constexpr int32_t kMaxSignature = 16384;
// Key attributes (moduli, DSA and EC parameters) longer than this are not believed.
constexpr CK_ULONG kMaxAttribute = 8192;

constexpr int32_t kSignDsaSha1 = 14;
constexpr int32_t kSignEcdsaSha1 = 15;

// How the token makes the signature of a provider signature id.
struct Scheme {
    CK_MECHANISM_TYPE raw;       // over the library's digest (or DigestInfo)
    CK_MECHANISM_TYPE combined;  // hashing on the token; 0 when none is asked first
    bool der;                    // the token's r || s becomes a DER Dss-Sig-Value
};

// Ids 1-13 sign with CKM_RSA_PKCS; 14 and 15 ask the token for its hashing
// mechanism first and fall back to the library's digest when the token has
// none (SoftHSM2 and many tokens have only CKM_ECDSA); 21-26 use the
// library's digest. RSA-PSS (16-20) is not offered.
bool scheme_of(int32_t id, Scheme *scheme)
{
    if (id >= 1 && id <= 13) {
        *scheme = {CKM_RSA_PKCS, 0, false};
        return true;
    }
    if (id == kSignDsaSha1) *scheme = {CKM_DSA, CKM_DSA_SHA1, true};
    else if (id == kSignEcdsaSha1) *scheme = {CKM_ECDSA, CKM_ECDSA_SHA1, true};
    else if (id == 21 || id == 22) *scheme = {CKM_DSA, 0, true};
    else if (id >= 23 && id <= 26) *scheme = {CKM_ECDSA, 0, true};
    else return false;
    return true;
}

struct Key {
    Session session;
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    int32_t id = -1;
    Scheme scheme{};
    bool on_token = false;  // the token hashes the data of this signature
    ProviderDigest digest;
    bool sized = false;           // signature_size has been asked for
    CK_ULONG signature_size = 0;  // of every signature of the key; 0: the key does not tell
};

const CK_FUNCTION_LIST *fn(const Key *key) { return Functions(key->session.module); }

// The values of the key's attributes, their lengths asked for first. false
// when one is missing, announced longer than max or empty, or answered with
// another length than announced: an attribute's length is exact, and the
// second answer is never believed beyond the buffer the first one sized.
bool read_values(const Key *key, std::initializer_list<CK_ATTRIBUTE_TYPE> types, CK_ULONG max,
                 std::vector<std::vector<unsigned char>> &values)
{
    std::vector<CK_ATTRIBUTE> attrs;
    for (CK_ATTRIBUTE_TYPE type : types) attrs.push_back({type, nullptr, 0});
    const CK_FUNCTION_LIST *f = fn(key);
    if (f->C_GetAttributeValue(key->session.handle, key->object, attrs.data(), CK_ULONG(attrs.size())) != CKR_OK)
        return false;
    values.assign(attrs.size(), {});
    for (size_t i = 0; i < attrs.size(); ++i) {
        if (attrs[i].ulValueLen == 0 || attrs[i].ulValueLen > max) return false;  // also CK_UNAVAILABLE_INFORMATION
        values[i].resize(attrs[i].ulValueLen);
        attrs[i].pValue = values[i].data();
    }
    if (f->C_GetAttributeValue(key->session.handle, key->object, attrs.data(), CK_ULONG(attrs.size())) != CKR_OK)
        return false;
    for (size_t i = 0; i < attrs.size(); ++i) {
        if (attrs[i].ulValueLen != values[i].size()) return false;
    }
    return true;
}

// The key's CKK_ type; false when the module does not answer it as one.
bool key_type(const Key *key, CK_KEY_TYPE &type)
{
    type = CKK_VENDOR_DEFINED;
    CK_ATTRIBUTE attr{CKA_KEY_TYPE, &type, sizeof type};
    return fn(key)->C_GetAttributeValue(key->session.handle, key->object, &attr, 1) == CKR_OK &&
           attr.ulValueLen == sizeof type;
}

// Bytes of a big-endian number without its leading zero bytes.
CK_ULONG significant(const std::vector<unsigned char> &number)
{
    size_t zeros = 0;
    while (zeros < number.size() && number[zeros] == 0) ++zeros;
    return CK_ULONG(number.size() - zeros);
}

// Coordinate bytes of the named curve whose DER OBJECT IDENTIFIER the
// parameters are; 0 for another curve or other parameters.
CK_ULONG curve_bytes(const std::vector<unsigned char> &params)
{
    void *oid = nullptr;
    if (kesta_asn1_mem_decode(params.data(), int32_t(params.size()), KESTA_ASN1_TYPE_OID, &oid) !=
        int32_t(params.size())) {
        kesta_asn1_value_free(KESTA_ASN1_TYPE_OID, oid);
        return 0;
    }
    const char *text = kesta_asn1_oid_getstring(static_cast<kesta_asn1_oid *>(oid));
    CK_ULONG bytes = 0;
    for (int32_t curve = KESTA_PKI_CURVE_P192; text && curve <= KESTA_PKI_CURVE_SM2; ++curve) {
        const char *named = kesta_ecccurve_getoid(curve);
        if (named && !std::strcmp(named, text)) bytes = CK_ULONG(kesta_ecccurve_getbytelength(curve));
    }
    kesta_asn1_value_free(KESTA_ASN1_TYPE_OID, oid);
    return bytes;
}

// The size every signature of the key has: the modulus for RSA, r || s of
// the group order's size for DSA (q) and ECDSA (the named curve). Asked
// once; 0 when the key does not tell, and then only the buffer checks hold.
CK_ULONG signature_size(Key *key)
{
    if (key->sized) return key->signature_size;
    key->sized = true;
    CK_KEY_TYPE type;
    std::vector<std::vector<unsigned char>> values;
    if (!key_type(key, type)) return 0;
    if (type == CKK_RSA && read_values(key, {CKA_MODULUS}, kMaxAttribute, values))
        key->signature_size = significant(values[0]);
    else if (type == CKK_DSA && read_values(key, {CKA_SUBPRIME}, kMaxAttribute, values))
        key->signature_size = 2 * significant(values[0]);
    else if (type == CKK_EC && read_values(key, {CKA_EC_PARAMS}, kMaxAttribute, values))
        key->signature_size = 2 * curve_bytes(values[0]);
    return key->signature_size;
}

// A signature the module answered into a buffer of `given` bytes: it must
// fit that buffer, hold something and, where the key tells, be of the
// key's size (a module may not hand back a byte, nor padding).
bool signature_fits(Key *key, CK_ULONG answered, CK_ULONG given)
{
    if (answered == 0 || answered > given) return false;
    CK_ULONG size = signature_size(key);
    return size == 0 || answered == size;
}

// The token's signature of input with the mechanism. The length query does
// not end the operation; the second C_Sign always gets room for the whole
// signature, so that no operation stays active on the session.
bool token_sign(Key *key, CK_MECHANISM_TYPE type, const unsigned char *input, int32_t length,
                std::vector<unsigned char> &signature)
{
    CK_MECHANISM mechanism{type, nullptr, 0};
    const CK_FUNCTION_LIST *f = fn(key);
    if (f->C_SignInit(key->session.handle, &mechanism, key->object) != CKR_OK) return false;
    auto data = const_cast<CK_BYTE_PTR>(input);
    CK_ULONG n = 0;
    if (f->C_Sign(key->session.handle, data, CK_ULONG(length), nullptr, &n) != CKR_OK || n == 0 ||
        n > CK_ULONG(kMaxSignature))
        return false;
    signature.resize(n);
    if (f->C_Sign(key->session.handle, data, CK_ULONG(length), signature.data(), &n) != CKR_OK ||
        !signature_fits(key, n, signature.size()))
        return false;
    signature.resize(n);
    return true;
}

// Hands a signature to the caller: 1 when it fits the stored size. The
// token's r || s of DSA and ECDSA is turned into the DER Dss-Sig-Value that
// every other signer of the library gives.
int32_t deliver(const Scheme &scheme, const std::vector<unsigned char> &signature, unsigned char *out,
                int32_t *out_length)
{
    const unsigned char *bytes = signature.data();
    int32_t length = int32_t(signature.size());
    unsigned char *der = nullptr;
    if (scheme.der) {
        if (length < 2 || length % 2) return 0;
        int32_t half = length / 2;
        if (KestaPKICryptoEncodeECCSignature(bytes, half, bytes + half, half, &der, &length) != 1) return 0;
        bytes = der;
    }
    int32_t rc = 0;
    if (length <= *out_length) {
        std::memcpy(out, bytes, size_t(length));
        *out_length = length;
        rc = 1;
    }
    kesta_free(der);
    return rc;
}

// Signs the digest (or the DigestInfo of odd ids 1-11) the library computed.
int32_t sign_digest(Key *key, const Scheme &scheme, int32_t id, const unsigned char *digest, int32_t length,
                    unsigned char *out, int32_t *out_length)
{
    const unsigned char *input = digest;
    kesta_data_blob *info = nullptr;
    const providers::SignatureId *row = providers::LookUpSignatureId(id);
    if (row && row->digest_info) {
        info = providers::DigestInfoEncode(id, digest, length);
        if (!info) return 0;
        input = info->data;
        length = info->length;
    }
    std::vector<unsigned char> signature;
    bool ok = token_sign(key, scheme.raw, input, length, signature);
    kesta_data_blob_free(info);
    return ok ? deliver(scheme, signature, out, out_length) : 0;
}

// The signature of the data the token hashed (ids 14 and 15 on a token
// that has the hashing mechanism); the operation ends here either way.
bool finish_on_token(Key *key, std::vector<unsigned char> &signature)
{
    key->on_token = false;
    const CK_FUNCTION_LIST *f = fn(key);
    CK_ULONG n = 0;
    if (f->C_SignFinal(key->session.handle, nullptr, &n) != CKR_OK || n == 0 || n > CK_ULONG(kMaxSignature))
        return false;
    signature.resize(n);
    if (f->C_SignFinal(key->session.handle, signature.data(), &n) != CKR_OK ||
        !signature_fits(key, n, signature.size()))
        return false;
    signature.resize(n);
    return true;
}

// Ends a signature the token still holds, so that the session can start another.
void drop_token_signature(Key *key)
{
    std::vector<unsigned char> dropped;
    if (key->on_token) finish_on_token(key, dropped);
}

// --- Provider entries ---------------------------------------------------------------

int32_t p11_init() { return RegistryInit() ? 1 : 0; }

int32_t p11_end() { return RegistryEnd() ? 1 : 0; }

// The search template of an attribute's key, or false when the attribute
// names no key this provider can look for.
bool key_template(const kesta_provider_param *param, KeyTemplate &tmpl)
{
    uint32_t kind = param->flags & KESTA_PRIVKEY_ATTR_KIND_MASK;
    if (kind == KESTA_PRIVKEY_KIND_BY_NAME) {
        if (!param->key_name) return false;
        size_t digits = std::strlen(param->key_name);
        if (digits == 0 || digits % 2) return false;
        return tmpl.SetId(param->key_name);
    }
    if (kind == KESTA_PRIVKEY_KIND_BY_PUBKEY) {
        if (!param->key_record || (param->flags & KESTA_PRIVKEY_ATTR_ALG_MASK) != KESTA_PRIVKEY_ATTR_ALG_RSA)
            return false;
        return tmpl.SetPublicKey(static_cast<const kesta_rsa_pubkey_record *>(param->key_record));
    }
    return false;
}

// A new key handle over a found key; on failure the session is closed and
// its module reference dropped.
void *hand_out(Session &session, CK_OBJECT_HANDLE object)
{
    auto *key = new (std::nothrow) Key;
    if (!key) {
        CloseSession(session);
        return nullptr;
    }
    key->session = session;
    key->object = object;
    return key;
}

void *p11_get_handle(const kesta_provider_param *param)
{
    if (!param || !param->location) return nullptr;
    KeyTemplate tmpl;
    if (!key_template(param, tmpl)) return nullptr;
    Session session;
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    if (!OpenKeySession(param->location, param->password, tmpl, session, object)) return nullptr;
    return hand_out(session, object);
}

void p11_free_handle(void *handle)
{
    auto *key = static_cast<Key *>(handle);
    if (!key) return;
    CloseSession(key->session);
    providers::DigestFree(key->digest);
    delete key;
}

int32_t p11_sign_init(void *handle, int32_t id)
{
    auto *key = static_cast<Key *>(handle);
    Scheme scheme;
    if (!key || !scheme_of(id, &scheme)) return 0;
    drop_token_signature(key);
    key->id = id;
    key->scheme = scheme;
    key->on_token = false;
    providers::DigestFree(key->digest);
    if (scheme.combined) {
        CK_MECHANISM mechanism{scheme.combined, nullptr, 0};
        CK_RV rv = fn(key)->C_SignInit(key->session.handle, &mechanism, key->object);
        if (rv == CKR_OK) {
            key->on_token = true;
            return 1;
        }
        if (rv != CKR_MECHANISM_INVALID) return 0;
    }
    return providers::DigestStart(key->digest, id);
}

int32_t p11_sign_update(void *handle, const unsigned char *data, int32_t length)
{
    auto *key = static_cast<Key *>(handle);
    if (!key || length < 0) return 0;
    if (length == 0) return 1;
    if (!data) return 0;
    if (key->on_token)
        return fn(key)->C_SignUpdate(key->session.handle, const_cast<CK_BYTE_PTR>(data), CK_ULONG(length)) == CKR_OK
                   ? 1
                   : 0;
    return providers::DigestUpdate(key->digest, data, length);
}

int32_t p11_sign_final(void *handle, const void *, unsigned char *out, int32_t *out_length)
{
    auto *key = static_cast<Key *>(handle);
    if (!key || !out_length || (out && *out_length < 1)) return 0;
    if (!key->on_token && !providers::DigestTake(key->digest)) return 0;
    if (!out) {
        *out_length = kMaxSignature;
        return 1;
    }
    if (key->on_token) {
        std::vector<unsigned char> signature;
        return finish_on_token(key, signature) ? deliver(key->scheme, signature, out, out_length) : 0;
    }
    return sign_digest(key, key->scheme, key->id, key->digest.digest, key->digest.length, out, out_length);
}

int32_t p11_sign_hash(void *handle, int32_t id, const void *, const unsigned char *hash, int32_t hash_length,
                      unsigned char *out, int32_t *out_length)
{
    auto *key = static_cast<Key *>(handle);
    Scheme scheme;
    const providers::SignatureId *row = providers::LookUpSignatureId(id);
    if (!key || !hash || !row || !scheme_of(id, &scheme) || hash_length != row->digest_length) return 0;
    key->id = id;
    if (!out_length) return 0;
    if (!out) {
        *out_length = kMaxSignature;
        return 1;
    }
    if (*out_length <= 0) return 0;
    drop_token_signature(key);
    return sign_digest(key, scheme, id, hash, hash_length, out, out_length);
}

int32_t p11_decrypt(void *handle, int32_t id, const void *, const unsigned char *data, int32_t length,
                    unsigned char *out, int32_t *out_length)
{
    auto *key = static_cast<Key *>(handle);
    if (!key || !data || length <= 0 || !out_length) return 0;
    if (!out) {
        *out_length = length;
        return 1;
    }
    if (id != providers::kDecryptPkcs1) return 0;
    const CK_FUNCTION_LIST *f = fn(key);
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    if (f->C_DecryptInit(key->session.handle, &mechanism, key->object) != CKR_OK) return 0;
    // The plaintext is shorter than the ciphertext: a buffer of that size
    // lets the operation run to its end whatever the caller's size.
    std::vector<unsigned char> plain(static_cast<size_t>(length));
    CK_ULONG n = plain.size();
    CK_RV rv = f->C_Decrypt(key->session.handle, const_cast<CK_BYTE_PTR>(data), CK_ULONG(length), plain.data(), &n);
    int32_t rc = 0;
    if (rv == CKR_OK && n <= plain.size()) {
        if (n <= CK_ULONG(*out_length)) {
            std::memcpy(out, plain.data(), n);
            rc = 1;
        }
        *out_length = int32_t(n);
    }
    std::memset(plain.data(), 0, plain.size());
    return rc;
}

void *p11_generate(const kesta_provider_param *param, int32_t key_type, int32_t bits, const void *)
{
    if (!param || !param->location || key_type != KESTA_PKI_KEY_RSA || bits < 0) return nullptr;
    if ((param->flags & KESTA_PRIVKEY_ATTR_KIND_MASK) != KESTA_PRIVKEY_KIND_BY_NAME) return nullptr;
    KeyTemplate tmpl;
    if (!key_template(param, tmpl)) return nullptr;
    Session session;
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    if (!GenerateRsaKey(param->location, param->password, tmpl, bits, param->key_spec) ||
        !OpenKeySession(param->location, param->password, tmpl, session, object))
        return nullptr;
    return hand_out(session, object);
}

int32_t p11_export_public(void *handle, kesta_rsa_pubkey_record **record)
{
    auto *key = static_cast<Key *>(handle);
    if (!key || !record) return 0;
    *record = nullptr;
    CK_KEY_TYPE type;
    std::vector<std::vector<unsigned char>> values;
    if (!key_type(key, type) || type != CKK_RSA ||
        !read_values(key, {CKA_MODULUS, CKA_PUBLIC_EXPONENT}, kMaxAttribute, values))
        return 0;
    *record = providers::NewRsaPubkeyRecord(values[0].data(), int32_t(values[0].size()), values[1].data(),
                                            int32_t(values[1].size()));
    return *record ? 1 : 0;
}

const kesta_provider_methods kMethods{.init = p11_init,
                                     .end = p11_end,
                                     .getHandle = p11_get_handle,
                                     .freeHandle = p11_free_handle,
                                     .isSupport = nullptr,
                                     .signInit = p11_sign_init,
                                     .signUpdate = p11_sign_update,
                                     .signFinal = p11_sign_final,
                                     .signHash = p11_sign_hash,
                                     .sign = nullptr,
                                     .decrypt = p11_decrypt,
                                     .generateKeypair = p11_generate,
                                     .exportPublickey = p11_export_public};

}  // namespace

}  // namespace kesta::pkcs11

namespace kesta::providers {

const kesta_provider_methods &Pkcs11ProviderMethods() { return pkcs11::kMethods; }

}  // namespace kesta::providers
