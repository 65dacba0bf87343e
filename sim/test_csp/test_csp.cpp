// A software CSP module for the CryptoAPI stand-in (see test_csp.h), with
// libcrypto doing the cryptography.
#include "test_csp.h"

#include <kesta/platform.h>

#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

struct Context {
    std::string folder;  // the container's folder; empty for a verify-only context
    std::string csp;
    uint32_t type;
    std::string pin;     // given through PP_KEYEXCHANGE_PIN
};

struct Key {
    EVP_PKEY *pkey;
    uint32_t spec;
};

struct Hash {
    uint32_t algorithm;
    Bytes value;
};

bool is_safe(const char *name)
{
    if (!name || !*name || !std::strcmp(name, ".") || !std::strcmp(name, "..")) return false;
    for (const char *p = name; *p; ++p)
        if (!std::isalnum(static_cast<unsigned char>(*p)) && *p != '.' && *p != '_' && *p != '-') return false;
    return true;
}

bool is_dss(uint32_t type) { return type == KESTA_PROV_DSS || type == KESTA_PROV_DSS_DH; }

std::string read_text(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A CSP that is not one of the system's software CSPs asks for the PIN of a
// container that has one.
bool pin_ok(const Context *c)
{
    if (c->csp.rfind("Microsoft", 0) == 0) return true;
    std::string path = c->folder + "/pin";
    return !std::filesystem::exists(path) || read_text(path) == c->pin;
}

int32_t digest_length(uint32_t algorithm)
{
    switch (algorithm) {
    case KESTA_CALG_MD5: return 16;
    case KESTA_CALG_SHA1: return 20;
    case KESTA_CALG_SSL3_SHAMD5: return 36;
    case KESTA_CALG_SHA_256: return 32;
    case KESTA_CALG_SHA_384: return 48;
    case KESTA_CALG_SHA_512: return 64;
    default: return -1;
    }
}

int put(const Bytes &bytes, unsigned char *out, uint32_t *length)
{
    bool fits = out && *length >= bytes.size();
    if (fits) std::memcpy(out, bytes.data(), bytes.size());
    *length = uint32_t(bytes.size());
    return !out || fits ? 1 : 0;
}

// A raw RSA PKCS #1 v1.5 signature of the value (the DigestInfo or the bare
// digest), big-endian.
Bytes rsa_sign(EVP_PKEY *pkey, const Bytes &value)
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    Bytes sig(size_t(EVP_PKEY_get_size(pkey)));
    size_t n = sig.size();
    bool ok = ctx && EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_sign(ctx, sig.data(), &n, value.data(), value.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return {};
    sig.resize(n);
    return sig;
}

// r and s of a DSA signature of the digest, 20 bytes each, little-endian.
Bytes dsa_sign(EVP_PKEY *pkey, const Bytes &digest)
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    Bytes der(256);
    size_t n = der.size();
    bool ok = ctx && EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_sign(ctx, der.data(), &n, digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return {};
    const unsigned char *p = der.data();
    DSA_SIG *sig = d2i_DSA_SIG(nullptr, &p, long(n));
    if (!sig) return {};
    const BIGNUM *r = nullptr, *s = nullptr;
    DSA_SIG_get0(sig, &r, &s);
    Bytes out(40);
    ok = BN_bn2lebinpad(r, out.data(), 20) == 20 && BN_bn2lebinpad(s, out.data() + 20, 20) == 20;
    DSA_SIG_free(sig);
    return ok ? out : Bytes{};
}

Bytes digest_info_prefix(uint32_t algorithm)
{
    switch (algorithm) {
    case KESTA_CALG_MD5: return {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
    case KESTA_CALG_SHA1: return {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
    case KESTA_CALG_SHA_256: return {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    case KESTA_CALG_SHA_384: return {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
    case KESTA_CALG_SHA_512: return {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};
    default: return {};
    }
}

EVP_PKEY *load_key(const Context *c, uint32_t spec)
{
    std::string path = c->folder + "/" + std::to_string(spec) + ".pem";
    FILE *f = std::fopen(path.c_str(), "r");
    if (!f) return nullptr;
    EVP_PKEY *pkey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return pkey;
}

}  // namespace

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT int CPAcquireContext(void **prov, const char *container, uint32_t flags, const char *csp_name,
                            uint32_t prov_type)
{
    const char *root = std::getenv("KESTA_ROOT");
    if (!root || !prov) return 0;
    auto *c = new Context{"", csp_name, prov_type, ""};
    if (flags & KESTA_CRYPT_VERIFYCONTEXT) {
        *prov = c;
        return 1;
    }
    if (!is_safe(container)) {
        delete c;
        return 0;
    }
    c->folder = test_csp_folder(root, flags & KESTA_CRYPT_MACHINE_KEYSET, csp_name, container);
    bool exists = std::filesystem::is_directory(c->folder);
    std::error_code ec;
    if ((flags & KESTA_CRYPT_NEWKEYSET) ? (exists || !std::filesystem::create_directories(c->folder, ec)) : !exists) {
        delete c;
        return 0;
    }
    *prov = c;
    return 1;
}

EXPORT int CPReleaseContext(void *prov)
{
    delete static_cast<Context *>(prov);
    return 1;
}

EXPORT int CPGetUserKey(void *prov, uint32_t key_spec, void **key)
{
    auto *c = static_cast<Context *>(prov);
    EVP_PKEY *pkey = c->folder.empty() ? nullptr : load_key(c, key_spec);
    if (!pkey) return 0;
    *key = new Key{pkey, key_spec};
    return 1;
}

// algorithm: the key spec; flags: the bits in the upper half.
EXPORT int CPGenKey(void *prov, uint32_t algorithm, uint32_t flags, void **key)
{
    auto *c = static_cast<Context *>(prov);
    uint32_t bits = flags >> 16;
    if (c->folder.empty() || (algorithm != KESTA_AT_KEYEXCHANGE && algorithm != KESTA_AT_SIGNATURE)) return 0;
    if (is_dss(c->type) || bits == 0) return 0;
    EVP_PKEY *pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(bits));
    if (!pkey) return 0;
    std::string path = c->folder + "/" + std::to_string(algorithm) + ".pem";
    FILE *f = std::fopen(path.c_str(), "w");
    bool ok = f && PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (f) std::fclose(f);
    if (!ok) {
        EVP_PKEY_free(pkey);
        return 0;
    }
    *key = new Key{pkey, algorithm};
    return 1;
}

EXPORT int CPDestroyKey(void *, void *key)
{
    auto *k = static_cast<Key *>(key);
    if (!k) return 0;
    EVP_PKEY_free(k->pkey);
    delete k;
    return 1;
}

EXPORT int CPSetProvParam(void *prov, uint32_t param, const unsigned char *data, uint32_t)
{
    auto *c = static_cast<Context *>(prov);
    if (param != KESTA_PP_KEYEXCHANGE_PIN || !data || c->csp.rfind("Microsoft", 0) == 0) return 0;
    c->pin = reinterpret_cast<const char *>(data);
    return pin_ok(c) ? 1 : 0;
}

// PUBLICKEYBLOB: BLOBHEADER (type 6, version 2, reserved 0, the key's
// algorithm), RSAPUBKEY ("RSA1", bit length, exponent), the modulus
// little-endian.
EXPORT int CPExportKey(void *, void *key, void *, uint32_t blob_type, uint32_t, unsigned char *data,
                       uint32_t *length)
{
    auto *k = static_cast<Key *>(key);
    if (!k || blob_type != KESTA_PUBLICKEYBLOB || EVP_PKEY_get_base_id(k->pkey) != EVP_PKEY_RSA) return 0;
    BIGNUM *n = nullptr, *e = nullptr;
    EVP_PKEY_get_bn_param(k->pkey, OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(k->pkey, OSSL_PKEY_PARAM_RSA_E, &e);
    uint32_t bits = uint32_t(BN_num_bits(n)), alg = k->spec == KESTA_AT_KEYEXCHANGE ? KESTA_CALG_RSA_KEYX
                                                                                   : KESTA_CALG_RSA_SIGN;
    uint32_t exponent = uint32_t(BN_get_word(e));
    Bytes blob = {KESTA_PUBLICKEYBLOB, 2, 0, 0};
    auto le32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) blob.push_back(static_cast<unsigned char>(v >> (8 * i)));
    };
    le32(alg);
    le32(0x31415352);  // "RSA1"
    le32(bits);
    le32(exponent);
    Bytes modulus((bits + 7) / 8);
    BN_bn2lebinpad(n, modulus.data(), int(modulus.size()));
    blob.insert(blob.end(), modulus.begin(), modulus.end());
    BN_free(n);
    BN_free(e);
    return put(blob, data, length);
}

EXPORT int CPCreateHash(void *prov, uint32_t algorithm, void *, uint32_t, void **hash)
{
    auto *c = static_cast<Context *>(prov);
    bool sha2 = algorithm == KESTA_CALG_SHA_256 || algorithm == KESTA_CALG_SHA_384 || algorithm == KESTA_CALG_SHA_512;
    if (digest_length(algorithm) < 0 || (sha2 && c->type != KESTA_PROV_RSA_AES)) return 0;
    if (is_dss(c->type) && algorithm != KESTA_CALG_SHA1 && algorithm != KESTA_CALG_MD5) return 0;
    *hash = new Hash{algorithm, {}};
    return 1;
}

EXPORT int CPSetHashParam(void *, void *hash, uint32_t param, const unsigned char *data, uint32_t)
{
    auto *h = static_cast<Hash *>(hash);
    if (!h || param != KESTA_HP_HASHVAL || !data) return 0;
    h->value.assign(data, data + digest_length(h->algorithm));
    return 1;
}

EXPORT int CPSignHash(void *prov, void *hash, uint32_t key_spec, uint32_t flags, unsigned char *signature,
                      uint32_t *length)
{
    auto *c = static_cast<Context *>(prov);
    auto *h = static_cast<Hash *>(hash);
    if (!h || h->value.empty() || !pin_ok(c)) return 0;
    EVP_PKEY *pkey = load_key(c, key_spec);
    if (!pkey) return 0;
    Bytes sig;
    if (EVP_PKEY_get_base_id(pkey) == EVP_PKEY_DSA) {
        sig = h->algorithm == KESTA_CALG_SHA1 ? (signature ? dsa_sign(pkey, h->value) : Bytes(40)) : Bytes{};
    } else {
        Bytes value = (flags & KESTA_CRYPT_NOHASHOID) || h->algorithm == KESTA_CALG_SSL3_SHAMD5
                          ? Bytes{}
                          : digest_info_prefix(h->algorithm);
        value.insert(value.end(), h->value.begin(), h->value.end());
        sig = signature ? rsa_sign(pkey, value) : Bytes(size_t(EVP_PKEY_get_size(pkey)));
        std::reverse(sig.begin(), sig.end());
    }
    EVP_PKEY_free(pkey);
    return sig.empty() ? 0 : put(sig, signature, length);
}

EXPORT int CPDestroyHash(void *, void *hash)
{
    delete static_cast<Hash *>(hash);
    return 1;
}

// PKCS #1 v1.5 decryption of a little-endian ciphertext, in place.
EXPORT int CPDecrypt(void *prov, void *key, void *, int final, uint32_t, unsigned char *data, uint32_t *length)
{
    auto *c = static_cast<Context *>(prov);
    auto *k = static_cast<Key *>(key);
    if (!k || !final || !pin_ok(c) || EVP_PKEY_get_base_id(k->pkey) != EVP_PKEY_RSA) return 0;
    Bytes in(data, data + *length);
    std::reverse(in.begin(), in.end());
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(k->pkey, nullptr);
    Bytes out(in.size());
    size_t n = out.size();
    bool ok = ctx && EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_decrypt(ctx, out.data(), &n, in.data(), in.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return 0;
    std::memcpy(data, out.data(), n);
    *length = uint32_t(n);
    return 1;
}
