// The scripted test driver. Each variant of it is this source built with a
// list of entry points it does not export (see CMakeLists.txt); the answers
// come from the state file the test writes.
#define KESTA_DEVICE_DRIVER
#include <kesta/crypto.h>
#include <kesta/device.h>

#include "test_driver.h"

#include <openssl/asn1.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <strings.h>

#include <algorithm>

struct kesta_drv_devices {
    int32_t count;
    int32_t index[KESTA_TD_MAX_DEVICES];
};
struct kesta_drv_device {
    int32_t index;
};
struct kesta_drv_keypair {
    int32_t index;  // in the state's keypairs[]
};
struct kesta_drv_publickey {
    int32_t algorithm;
    EVP_PKEY *key;  // public RSA or EC key; NULL for other algorithms
    int32_t curve;  // the curve id of an EC key, else 0
};
struct kesta_drv_cipher {
    EVP_CIPHER_CTX *ctx;
};

namespace {

kesta_td_state fallback;  // used when the test wrote no state
kesta_td_state *mapped = nullptr;

kesta_td_state *state()
{
    if (mapped) return mapped;
    const char *root = std::getenv("KESTA_ROOT");
    if (!root) return &fallback;
    std::string path = std::string(root) + "/testdriver/" KESTA_TD_NAME ".state";
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return &fallback;
    void *p = mmap(nullptr, sizeof(kesta_td_state), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return &fallback;
    mapped = static_cast<kesta_td_state *>(p);
    return mapped;
}

__attribute__((destructor)) void unmap()
{
    if (mapped) munmap(mapped, sizeof(kesta_td_state));
    mapped = nullptr;
}

// Counters that enumerations on several threads change at once.
void count(int32_t *counter, int32_t delta) { __atomic_fetch_add(counter, delta, __ATOMIC_SEQ_CST); }

// The buffer rule of the contract.
int32_t give(const void *data, int32_t size, void *buffer, int32_t capacity, int32_t *length)
{
    if (!length) return KESTA_PKI_E_ARGUMENT;
    *length = size;
    if (!buffer) return KESTA_PKI_OK;
    if (capacity < size) return KESTA_PKI_E_BUFFER_TOO_SMALL;
    std::memcpy(buffer, data, size_t(size));
    return KESTA_PKI_OK;
}

kesta_td_device *script(kesta_drv_device *device)
{
    if (!device || device->index < 0 || device->index >= KESTA_TD_MAX_DEVICES) return nullptr;
    return &state()->devices[device->index];
}

kesta_drv_device *new_device(int32_t index)
{
    auto *d = new (std::nothrow) kesta_drv_device{index};
    if (d) count(&state()->live_devices, 1);
    return d;
}

bool has_file(const char *name) { return state()->file_exists && name && !std::strcmp(state()->file_name, name); }

constexpr int32_t kMaxTries = 3;

kesta_td_token *token(kesta_drv_device *device)
{
    return script(device) ? &state()->tokens[device->index] : nullptr;
}

const char *user_pin(const kesta_td_token *t) { return t->user_pin[0] ? t->user_pin : "1234"; }
const char *so_pin(const kesta_td_token *t) { return t->so_pin[0] ? t->so_pin : "12345678"; }

// A locked PIN (no tries left) refuses even the right PIN.
int32_t check_user_pin(kesta_td_token *t, const char *pin, int32_t *triesLeft)
{
    if (t->failures < kMaxTries && !std::strcmp(pin, user_pin(t))) {
        t->failures = 0;
        t->logged_in = 1;
        if (triesLeft) *triesLeft = kMaxTries;
        return KESTA_PKI_OK;
    }
    if (t->failures < kMaxTries) t->failures++;
    t->logged_in = 0;
    if (triesLeft) *triesLeft = kMaxTries - t->failures;
    return KESTA_PKI_E_WRONG_PIN;
}

int32_t check_so_pin(kesta_td_token *t, const char *pin, int32_t *triesLeft)
{
    if (triesLeft) *triesLeft = kMaxTries;
    return std::strcmp(pin, so_pin(t)) ? KESTA_PKI_E_WRONG_PIN : KESTA_PKI_OK;
}

// Counts a call of an entry point that needs the token logged in: 1 when it may go on, else -8.
int32_t gate_index(int32_t index)
{
    kesta_td_state *s = state();
    s->write_calls++;
    if (index < 0 || index >= KESTA_TD_MAX_DEVICES) return KESTA_PKI_E_NULL_HANDLE;
    kesta_td_token &t = s->tokens[index];
    if (t.not_logged_in > 0) {
        t.not_logged_in--;
        return KESTA_PKI_E_NOT_LOGGED_IN;
    }
    return t.must_login && !t.logged_in ? KESTA_PKI_E_NOT_LOGGED_IN : KESTA_PKI_OK;
}

int32_t gate(kesta_drv_device *device) { return script(device) ? gate_index(device->index) : KESTA_PKI_E_NULL_HANDLE; }

kesta_drv_keypair *new_keypair(int32_t index)
{
    auto *k = new (std::nothrow) kesta_drv_keypair{index};
    if (k) count(&state()->live_keypairs, 1);
    return k;
}

// The stored key pair of a driver key pair, NULL once deleted.
kesta_td_keypair *stored(kesta_drv_keypair *keypair)
{
    if (!keypair || keypair->index < 0 || keypair->index >= KESTA_TD_MAX_KEYPAIRS) return nullptr;
    kesta_td_keypair *k = &state()->keypairs[keypair->index];
    return k->used ? k : nullptr;
}

int32_t add_keypair(kesta_drv_device *device, int32_t keyType, int32_t bits, int32_t usage, const char *label,
                    kesta_drv_keypair **out)
{
    kesta_td_state *s = state();
    if (!out || (label && std::strlen(label) >= sizeof s->last_label)) return KESTA_PKI_E_ARGUMENT;
    s->last_usage = usage;
    std::snprintf(s->last_label, sizeof s->last_label, "%s", label ? label : "");
    for (int32_t i = 0; i < KESTA_TD_MAX_KEYPAIRS; ++i) {
        kesta_td_keypair &k = s->keypairs[i];
        if (k.used) continue;
        k = kesta_td_keypair{1, device->index, usage, keyType, bits, {}, 0, {}, {}};
        std::snprintf(k.label, sizeof k.label, "%s", label ? label : "");
        *out = new_keypair(i);
        return *out ? KESTA_PKI_OK : KESTA_PKI_E_NO_MEMORY;
    }
    return KESTA_PKI_E_NO_MEMORY;
}

// The index-th certificate of a key pair, in table order.
kesta_td_cert *certificate(kesta_drv_keypair *keypair, int32_t index)
{
    if (!stored(keypair) || index < 0) return nullptr;
    for (auto &c : state()->certs)
        if (c.used && c.keypair == keypair->index && index-- == 0) return &c;
    return nullptr;
}

int32_t store_cert(kesta_td_cert *c, int32_t keypair, const unsigned char *der, int32_t length)
{
    if (!der || length <= 0 || length > KESTA_TD_CERT_SIZE) return KESTA_PKI_E_ARGUMENT;
    c->used = 1;
    c->keypair = keypair;
    c->length = length;
    std::memcpy(c->der, der, size_t(length));
    return KESTA_PKI_OK;
}

int32_t add_cert(int32_t keypair, const unsigned char *der, int32_t length)
{
    for (auto &c : state()->certs)
        if (!c.used) return store_cert(&c, keypair, der, length);
    return KESTA_PKI_E_NO_MEMORY;
}

// --- RSA public keys and public-key encryption, through libcrypto ----------

bool is_rsa(int32_t algorithm) { return algorithm == KESTA_PKI_KEY_RSA || algorithm == KESTA_PKI_KEY_RSA_OAEP; }

int32_t supports(int32_t algorithm)
{
    const kesta_td_state *s = state();
    if (s->unsupported) return 0;
    if (!s->only_algorithms[0]) return 1;
    for (int32_t id : s->only_algorithms)
        if (id && id == algorithm) return 1;
    return 0;
}

kesta_drv_publickey *new_publickey(int32_t algorithm, EVP_PKEY *key, int32_t curve = 0)
{
    auto *p = new (std::nothrow) kesta_drv_publickey{algorithm, key, curve};
    if (p) {
        count(&state()->live_publickeys, 1);
    } else {
        EVP_PKEY_free(key);
    }
    return p;
}

// The script's RSA key pair (a new reference), or NULL.
EVP_PKEY *rsa_private_key()
{
    const kesta_td_state *s = state();
    if (s->rsa_key_length <= 0 || size_t(s->rsa_key_length) > sizeof s->rsa_key) return nullptr;
    const unsigned char *p = s->rsa_key;
    return d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, s->rsa_key_length);
}

// The public half of a key pair, which it frees.
EVP_PKEY *public_half(EVP_PKEY *pair)
{
    if (!pair) return nullptr;
    unsigned char *der = nullptr;
    int length = i2d_PublicKey(pair, &der);
    EVP_PKEY_free(pair);
    if (length <= 0) return nullptr;
    const unsigned char *p = der;
    EVP_PKEY *pub = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, length);
    OPENSSL_free(der);
    return pub;
}

void put_word(std::string *out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8) out->push_back(char(v >> shift));
}

bool put_number(std::string *out, EVP_PKEY *key, const char *name)
{
    BIGNUM *n = nullptr;
    if (!EVP_PKEY_get_bn_param(key, name, &n)) return false;
    std::string bytes(size_t(BN_num_bytes(n)), '\0');
    BN_bn2bin(n, reinterpret_cast<unsigned char *>(bytes.data()));
    BN_free(n);
    put_word(out, uint32_t(bytes.size()));
    *out += bytes;
    return true;
}

// The "_PUBKEY_" blob of an RSA key: type, rest length, then n and e each
// after its big-endian 32-bit length.
bool pubkey_blob(const kesta_drv_publickey *publicKey, std::string *blob)
{
    std::string body;
    if (!put_number(&body, publicKey->key, OSSL_PKEY_PARAM_RSA_N) ||
        !put_number(&body, publicKey->key, OSSL_PKEY_PARAM_RSA_E))
        return false;
    *blob = "_PUBKEY_";
    put_word(blob, uint32_t(publicKey->algorithm));
    put_word(blob, uint32_t(body.size()));
    *blob += body;
    return true;
}

uint32_t get_word(const unsigned char *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// The RSA key of a "_PUBKEY_" blob, or NULL.
EVP_PKEY *key_of_blob(const unsigned char *blob, int32_t length, int32_t *algorithm)
{
    if (length < 24 || std::memcmp(blob, "_PUBKEY_", 8) != 0) return nullptr;
    *algorithm = int32_t(get_word(blob + 8));
    if (!is_rsa(*algorithm) || get_word(blob + 12) != uint32_t(length - 16)) return nullptr;
    uint32_t n_length = get_word(blob + 16);
    if (n_length > uint32_t(length - 24)) return nullptr;
    uint32_t e_length = get_word(blob + 20 + n_length);
    if (e_length != uint32_t(length - 24) - n_length) return nullptr;
    BIGNUM *n = BN_bin2bn(blob + 20, int(n_length), nullptr);
    BIGNUM *e = BN_bin2bn(blob + 24 + n_length, int(e_length), nullptr);
    OSSL_PARAM_BLD *build = OSSL_PARAM_BLD_new();
    OSSL_PARAM *params = nullptr;
    EVP_PKEY *key = nullptr;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    if (n && e && build && OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n) &&
        OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e) && (params = OSSL_PARAM_BLD_to_param(build)) &&
        ctx && EVP_PKEY_fromdata_init(ctx) == 1)
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    BN_free(n);
    BN_free(e);
    return key;
}

const EVP_MD *md_of_hash(int32_t id)
{
    switch (id) {
    case KESTA_PKI_HASH_MD5: return EVP_md5();
    case KESTA_PKI_HASH_SHA1: return EVP_sha1();
    case KESTA_PKI_HASH_SHA224: return EVP_sha224();
    case KESTA_PKI_HASH_SHA256: return EVP_sha256();
    case KESTA_PKI_HASH_SHA384: return EVP_sha384();
    case KESTA_PKI_HASH_SHA512: return EVP_sha512();
    default: return nullptr;
    }
}

const EVP_MD *md_of_mgf1(int32_t selector)
{
    return selector >= 1 && selector <= 5 ? md_of_hash((selector + 1) * 0x1000) : nullptr;
}

// Sets the padding of scheme 16, 32 (with its OAEP record) or 48.
bool set_padding(EVP_PKEY_CTX *ctx, int32_t algorithm, const void *param)
{
    if (algorithm == KESTA_PKI_ENC_RSA_PKCS1) return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1;
    if (algorithm == KESTA_PKI_ENC_RSA_RAW) return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1;
    if (algorithm != KESTA_PKI_ENC_RSA_OAEP || !param) return false;
    const auto *oaep = static_cast<const kesta_pki_oaep_param *>(param);
    const EVP_MD *md = md_of_hash(oaep->hash), *mgf = md_of_mgf1(oaep->mgf1);
    if (!md || !mgf || oaep->label_length < 0 || (!oaep->label && oaep->label_length)) return false;
    if (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) != 1 || EVP_PKEY_CTX_set_rsa_oaep_md(ctx, md) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, mgf) != 1)
        return false;
    if (!oaep->label_length) return true;
    auto *label = static_cast<unsigned char *>(OPENSSL_memdup(oaep->label, size_t(oaep->label_length)));
    if (label && EVP_PKEY_CTX_set0_rsa_oaep_label(ctx, label, oaep->label_length) == 1) return true;
    OPENSSL_free(label);
    return false;
}

// One encryption or decryption with the buffer rule of the contract.
int32_t rsa_crypt(EVP_PKEY *key, bool encrypt, int32_t algorithm, const void *param, const unsigned char *in,
                  int32_t inLength, unsigned char *out, int32_t capacity, int32_t *outLength)
{
    if (!in || inLength < 0 || !outLength) return KESTA_PKI_E_ARGUMENT;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
    bool ok = ctx && (encrypt ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx)) == 1 &&
              set_padding(ctx, algorithm, param);
    size_t k = size_t(EVP_PKEY_get_size(key)), length = k;
    std::string block(k, '\0');
    auto *b = reinterpret_cast<unsigned char *>(block.data());
    ok = ok && (encrypt ? EVP_PKEY_encrypt(ctx, b, &length, in, size_t(inLength))
                        : EVP_PKEY_decrypt(ctx, b, &length, in, size_t(inLength))) == 1;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return KESTA_PKI_FAIL;
    return give(b, int32_t(length), out, capacity, outLength);
}

// --- Ciphers ---

struct TdCipher {
    int32_t id;
    int32_t mode;  // 1 ECB, 2 CBC, 5 CTR
    int32_t block;
    const EVP_CIPHER *(*evp)(int32_t key_length);  // NULL for a key length it lacks
};

const EVP_CIPHER *des(int32_t n) { return n == 8 ? EVP_des_ecb() : nullptr; }
const EVP_CIPHER *des_cbc(int32_t n) { return n == 8 ? EVP_des_cbc() : nullptr; }
const EVP_CIPHER *tdes(int32_t n) { return n == 16 ? EVP_des_ede_ecb() : n == 24 ? EVP_des_ede3_ecb() : nullptr; }
const EVP_CIPHER *tdes_cbc(int32_t n) { return n == 16 ? EVP_des_ede_cbc() : n == 24 ? EVP_des_ede3_cbc() : nullptr; }
const EVP_CIPHER *aes(int32_t n)
{
    return n == 16 ? EVP_aes_128_ecb() : n == 24 ? EVP_aes_192_ecb() : n == 32 ? EVP_aes_256_ecb() : nullptr;
}
const EVP_CIPHER *aes_cbc(int32_t n)
{
    return n == 16 ? EVP_aes_128_cbc() : n == 24 ? EVP_aes_192_cbc() : n == 32 ? EVP_aes_256_cbc() : nullptr;
}
const EVP_CIPHER *aes_ctr(int32_t n)
{
    return n == 16 ? EVP_aes_128_ctr() : n == 24 ? EVP_aes_192_ctr() : n == 32 ? EVP_aes_256_ctr() : nullptr;
}
const EVP_CIPHER *sm4(int32_t n) { return n == 16 ? EVP_sm4_ecb() : nullptr; }
const EVP_CIPHER *sm4_cbc(int32_t n) { return n == 16 ? EVP_sm4_cbc() : nullptr; }
const EVP_CIPHER *sm4_ctr(int32_t n) { return n == 16 ? EVP_sm4_ctr() : nullptr; }
const EVP_CIPHER *aes128(int32_t n) { return n == 16 ? EVP_aes_128_ecb() : nullptr; }
const EVP_CIPHER *aes128_cbc(int32_t n) { return n == 16 ? EVP_aes_128_cbc() : nullptr; }
const EVP_CIPHER *aes128_ctr(int32_t n) { return n == 16 ? EVP_aes_128_ctr() : nullptr; }

const TdCipher kTdCiphers[] = {
    {KESTA_PKI_CIPHER_DES_ECB, 1, 8, des},       {KESTA_PKI_CIPHER_DES_CBC, 2, 8, des_cbc},
    {KESTA_PKI_CIPHER_3DES_ECB, 1, 8, tdes},     {KESTA_PKI_CIPHER_3DES_CBC, 2, 8, tdes_cbc},
    {KESTA_PKI_CIPHER_AES_ECB, 1, 16, aes},      {KESTA_PKI_CIPHER_AES_CBC, 2, 16, aes_cbc},
    {KESTA_PKI_CIPHER_AES_CTR, 5, 16, aes_ctr},  {KESTA_PKI_CIPHER_SM4_ECB, 1, 16, sm4},
    {KESTA_PKI_CIPHER_SM4_CBC, 2, 16, sm4_cbc},  {KESTA_PKI_CIPHER_SM4_CTR, 5, 16, sm4_ctr},
    {KESTA_PKI_CIPHER_SM1_ECB, 1, 16, aes128},   {KESTA_PKI_CIPHER_SM1_CBC, 2, 16, aes128_cbc},
    {KESTA_PKI_CIPHER_SM1_CTR, 5, 16, aes128_ctr}, {KESTA_PKI_CIPHER_SSF33_ECB, 1, 16, sm4},
    {KESTA_PKI_CIPHER_SSF33_CBC, 2, 16, sm4_cbc}, {KESTA_PKI_CIPHER_SSF33_CTR, 5, 16, sm4_ctr},
};

// The cipher entry of an id this variant runs, or NULL.
const TdCipher *td_cipher(int32_t id)
{
    for (const auto &c : kTdCiphers) {
#ifdef KESTA_TD_ECB_ONLY
        if (c.mode != 1) continue;
#endif
        if (c.id == id) return &c;
    }
    return nullptr;
}

// Cipher ids are n << 22 with n from 1 to 21.
bool is_cipher_id(int32_t id) { return id > 0 && (id & 0x3FFFFF) == 0 && (id >> 22) <= 21; }

int32_t supported(int32_t algorithm, int32_t operation)
{
    if (!supports(algorithm)) return 0;
    const bool cipher_operation = operation == 0 || operation == 1 || operation == 2 || operation == 9 || operation == 10;
    if (cipher_operation && is_cipher_id(algorithm))
        return td_cipher(algorithm) ? 1 : 0;
    return 1;
}

// The script's key pair of another algorithm (DSA, EC, SM2; a new
// reference), or NULL.
EVP_PKEY *other_key()
{
    const kesta_td_state *s = state();
    if (s->other_key_length <= 0 || size_t(s->other_key_length) > sizeof s->other_key) return nullptr;
    const unsigned char *p = s->other_key;
    return d2i_AutoPrivateKey(nullptr, &p, s->other_key_length);
}

// Signs as the device signature id says: 256 PKCS #1 v1.5 over the data, 768
// the raw private operation, 512 RSA-PSS of a digest with the record, 1024,
// 2048 and 4096 DSA, ECDSA and SM2 of a digest.
int32_t sign_with_libcrypto(EVP_PKEY *key, int32_t id, const kesta_pki_pss_param *pss, const unsigned char *data,
                            int32_t length, unsigned char *signature, int32_t capacity, int32_t *signatureLength)
{
    if (!key) return KESTA_PKI_E_NOT_SUPPORTED;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
    bool ok = ctx && EVP_PKEY_sign_init(ctx) == 1;
    if (ok && id == KESTA_PKI_DEVSIGN_RSA_PKCS1) ok = EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1;
    if (ok && id == KESTA_PKI_DEVSIGN_RSA_RAW) ok = EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1;
    if (ok && id == KESTA_PKI_DEVSIGN_RSA_PSS)
        ok = pss && md_of_hash(pss->hash) && md_of_mgf1(pss->mgf1) &&
             EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) == 1 &&
             EVP_PKEY_CTX_set_signature_md(ctx, md_of_hash(pss->hash)) == 1 &&
             EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md_of_mgf1(pss->mgf1)) == 1 &&
             EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, pss->salt_length) == 1;
    size_t size = 0;
    ok = ok && EVP_PKEY_sign(ctx, nullptr, &size, data, size_t(length)) == 1;
    int32_t rc = ok ? KESTA_PKI_OK : KESTA_PKI_FAIL;
    if (ok) *signatureLength = int32_t(size);
    if (ok && signature) {
        if (capacity < int32_t(size)) {
            rc = KESTA_PKI_E_BUFFER_TOO_SMALL;
        } else if (EVP_PKEY_sign(ctx, signature, &size, data, size_t(length)) == 1) {
            *signatureLength = int32_t(size);
        } else {
            rc = KESTA_PKI_FAIL;
        }
    }
    EVP_PKEY_CTX_free(ctx);
    return rc;
}

// --- EC key pairs of their own, and SM2 encryption, through libcrypto -------

struct TdCurve {
    int32_t id;
    const char *name;  // libcrypto's group name
    int32_t bytes;
};

const TdCurve kTdCurves[] = {{1, "prime192v1", 24}, {2, "secp224r1", 28}, {3, "prime256v1", 32},
                             {4, "secp384r1", 48},  {5, "secp521r1", 66}, {7, "SM2", 32}};

const TdCurve *td_curve(int32_t id)
{
    for (const auto &c : kTdCurves)
        if (c.id == id) return &c;
    return nullptr;
}

bool is_ec(int32_t algorithm)
{
    return algorithm == KESTA_PKI_KEY_EC || algorithm == KESTA_PKI_KEY_EC_DH || algorithm == KESTA_PKI_KEY_EC_MQV;
}

// The key of a curve from its point 0x04 X Y and, when given, its scalar;
// NULL when the point is not on the curve or the scalar does not give it.
// SM2 keys are of libcrypto's SM2 type, which encrypts and signs as SM2.
EVP_PKEY *ec_key(const TdCurve *curve, const unsigned char *point, const unsigned char *d)
{
    if (!curve || point[0] != 0x04) return nullptr;
    OSSL_PARAM_BLD *build = OSSL_PARAM_BLD_new();
    BIGNUM *scalar = d ? BN_bin2bn(d, curve->bytes, nullptr) : nullptr;
    OSSL_PARAM *params = nullptr;
    EVP_PKEY *key = nullptr;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, curve->id == 7 ? "SM2" : "EC", nullptr);
    if (build && (!d || scalar) &&
        OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, curve->name, 0) &&
        OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point, size_t(1 + 2 * curve->bytes)) &&
        (!d || OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_PRIV_KEY, scalar)) &&
        (params = OSSL_PARAM_BLD_to_param(build)) && ctx && EVP_PKEY_fromdata_init(ctx) == 1)
        EVP_PKEY_fromdata(ctx, &key, d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    BN_clear_free(scalar);
    EVP_PKEY_CTX *check = key ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
    const bool sound = check && (d ? EVP_PKEY_pairwise_check(check) : EVP_PKEY_public_check(check)) == 1;
    EVP_PKEY_CTX_free(check);
    if (!sound) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    return key;
}

// The own key of a stored key pair (with its scalar when asked), or NULL.
EVP_PKEY *keypair_ec_key(const kesta_td_keypair *k, bool with_private)
{
    return k->curve ? ec_key(td_curve(k->curve), k->ec_point, with_private ? k->ec_d : nullptr) : nullptr;
}

// Gives the stored key pair at index this EC key.
void set_ec_material(int32_t index, const TdCurve *curve, const unsigned char *point, const unsigned char *d)
{
    kesta_td_keypair &k = state()->keypairs[index];
    k.curve = curve->id;
    k.bits = curve->id == 5 ? 521 : 8 * curve->bytes;
    std::memcpy(k.ec_point, point, size_t(1 + 2 * curve->bytes));
    std::memcpy(k.ec_d, d, size_t(curve->bytes));
}

// A new key on the curve: its point and scalar; false on failure.
bool generate_ec(const TdCurve *curve, unsigned char *point, unsigned char *d)
{
    EVP_PKEY *key = curve->id == 7 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")
                                   : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve->name);
    BIGNUM *scalar = nullptr;
    size_t length = 0;
    bool ok = key && EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, 133, &length) &&
              length == size_t(1 + 2 * curve->bytes) && EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &scalar) &&
              BN_bn2binpad(scalar, d, curve->bytes) == curve->bytes;
    BN_clear_free(scalar);
    EVP_PKEY_free(key);
    return ok;
}

// The EC "_PUBKEY_" blob: type, rest length, curve id, 0x04 X Y.
bool ec_pubkey_blob(const kesta_drv_publickey *publicKey, std::string *blob)
{
    const TdCurve *curve = td_curve(publicKey->curve);
    unsigned char point[133];
    size_t length = 0;
    if (!curve || !EVP_PKEY_get_octet_string_param(publicKey->key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point,
                                                   &length) ||
        length != size_t(1 + 2 * curve->bytes))
        return false;
    *blob = "_PUBKEY_";
    put_word(blob, uint32_t(publicKey->algorithm));
    put_word(blob, uint32_t(4 + length));
    put_word(blob, uint32_t(curve->id));
    blob->append(reinterpret_cast<const char *>(point), length);
    return true;
}

// The parts of an EC blob with the magic and parts coordinates after the
// 0x04 (2 for a public key, 3 for a key pair); NULL curve when malformed.
const TdCurve *split_ec_blob(const unsigned char *blob, int32_t length, const char *magic, int parts,
                             int32_t *algorithm)
{
    if (length < 21 || std::memcmp(blob, magic, 8) != 0) return nullptr;
    *algorithm = int32_t(get_word(blob + 8));
    const TdCurve *curve = td_curve(int32_t(get_word(blob + 16)));
    if (!is_ec(*algorithm) || !curve || get_word(blob + 12) != uint32_t(length - 16) ||
        length != 21 + parts * curve->bytes || blob[20] != 0x04)
        return nullptr;
    return curve;
}

// The device layer's SM2 ciphertext 0x04 X Y C2 C3 as the DER SM2Cipher of
// GM/T 0009 that libcrypto reads, and back.
bool sm2_raw_to_der(const unsigned char *in, int32_t length, std::string *der)
{
    if (length < 97 || in[0] != 0x04) return false;
    ASN1_SEQUENCE_ANY *seq = sk_ASN1_TYPE_new_null();
    bool ok = seq != nullptr;
    auto add = [&](int type, void *value) {
        ASN1_TYPE *t = value ? ASN1_TYPE_new() : nullptr;
        if (!t) {
            ok = false;
            if (type == V_ASN1_INTEGER) ASN1_INTEGER_free(static_cast<ASN1_INTEGER *>(value));
            else ASN1_OCTET_STRING_free(static_cast<ASN1_OCTET_STRING *>(value));
            return;
        }
        ASN1_TYPE_set(t, type, value);
        if (!sk_ASN1_TYPE_push(seq, t)) {
            ASN1_TYPE_free(t);
            ok = false;
        }
    };
    auto integer = [](const unsigned char *p) {
        BIGNUM *n = BN_bin2bn(p, 32, nullptr);
        ASN1_INTEGER *i = n ? BN_to_ASN1_INTEGER(n, nullptr) : nullptr;
        BN_free(n);
        return i;
    };
    auto octets = [](const unsigned char *p, int32_t n) {
        ASN1_OCTET_STRING *o = ASN1_OCTET_STRING_new();
        if (o && !ASN1_OCTET_STRING_set(o, p, n)) {
            ASN1_OCTET_STRING_free(o);
            o = nullptr;
        }
        return o;
    };
    if (ok) add(V_ASN1_INTEGER, integer(in + 1));
    if (ok) add(V_ASN1_INTEGER, integer(in + 33));
    if (ok) add(V_ASN1_OCTET_STRING, octets(in + length - 32, 32));
    if (ok) add(V_ASN1_OCTET_STRING, octets(in + 65, length - 97));
    unsigned char *out = nullptr;
    const int n = ok ? i2d_ASN1_SEQUENCE_ANY(seq, &out) : -1;
    sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
    if (n <= 0) return false;
    der->assign(reinterpret_cast<char *>(out), size_t(n));
    OPENSSL_free(out);
    return true;
}

bool sm2_der_to_raw(const unsigned char *der, size_t length, std::string *raw)
{
    const unsigned char *p = der;
    ASN1_SEQUENCE_ANY *seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, long(length));
    bool ok = seq && p == der + length && sk_ASN1_TYPE_num(seq) == 4;
    unsigned char xy[64];
    for (int i = 0; ok && i < 2; ++i) {
        const ASN1_TYPE *t = sk_ASN1_TYPE_value(seq, i);
        BIGNUM *n = t->type == V_ASN1_INTEGER ? ASN1_INTEGER_to_BN(t->value.integer, nullptr) : nullptr;
        ok = n && BN_bn2binpad(n, xy + 32 * i, 32) == 32;
        BN_free(n);
    }
    const ASN1_TYPE *hash = ok ? sk_ASN1_TYPE_value(seq, 2) : nullptr;
    const ASN1_TYPE *text = ok ? sk_ASN1_TYPE_value(seq, 3) : nullptr;
    ok = ok && hash->type == V_ASN1_OCTET_STRING && text->type == V_ASN1_OCTET_STRING &&
         ASN1_STRING_length(hash->value.octet_string) == 32;
    if (ok) {
        raw->assign(1, '\x04');
        raw->append(reinterpret_cast<const char *>(xy), 64);
        raw->append(reinterpret_cast<const char *>(ASN1_STRING_get0_data(text->value.octet_string)),
                    size_t(ASN1_STRING_length(text->value.octet_string)));
        raw->append(reinterpret_cast<const char *>(ASN1_STRING_get0_data(hash->value.octet_string)), 32);
    }
    sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
    return ok;
}

// SM2 with SM3 in the device layer's byte order, into a string.
bool sm2_crypt(EVP_PKEY *key, bool encrypt, const unsigned char *in, int32_t length, std::string *out)
{
    std::string der;
    if (!in || length < 0 || (!encrypt && !sm2_raw_to_der(in, length, &der))) return false;
    EVP_PKEY_CTX *ctx = key ? EVP_PKEY_CTX_new(key, nullptr) : nullptr;
    const auto *from = encrypt ? in : reinterpret_cast<const unsigned char *>(der.data());
    const size_t from_length = encrypt ? size_t(length) : der.size();
    size_t size = 0;
    bool ok = ctx && (encrypt ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx)) == 1 &&
              (encrypt ? EVP_PKEY_encrypt(ctx, nullptr, &size, from, from_length)
                       : EVP_PKEY_decrypt(ctx, nullptr, &size, from, from_length)) == 1;
    std::string result(size, '\0');
    auto *r = reinterpret_cast<unsigned char *>(result.data());
    ok = ok && (encrypt ? EVP_PKEY_encrypt(ctx, r, &size, from, from_length)
                        : EVP_PKEY_decrypt(ctx, r, &size, from, from_length)) == 1;
    EVP_PKEY_CTX_free(ctx);
    result.resize(ok ? size : 0);
    if (ok) ok = encrypt ? sm2_der_to_raw(r, size, out) : (out->assign(result), true);
    OPENSSL_cleanse(result.data(), result.size());
    return ok;
}

// The hash id of an SM2 parameter: only SM3 is offered.
bool sm2_hash_ok(const void *param)
{
    const int32_t hash = param ? *static_cast<const int32_t *>(param) : -1;
    state()->last_sm2_hash = hash;
    return hash == KESTA_PKI_HASH_SM3;
}

// ECB decryption without padding of whole blocks.
bool ecb_decrypt(const TdCipher *cipher, const std::string &key, const unsigned char *in, int32_t length,
                 unsigned char *out)
{
    const EVP_CIPHER *evp = cipher->evp(int32_t(key.size()));
    const auto *k = reinterpret_cast<const unsigned char *>(key.data());
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    bool ok = evp && ctx && length % cipher->block == 0 && EVP_CipherInit_ex(ctx, evp, nullptr, k, nullptr, 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_CipherUpdate(ctx, out, &n, in, length) == 1 &&
              EVP_CipherFinal_ex(ctx, out + n, &m) == 1 && n + m == length;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

// The private scalar of an opened envelope: 32 bytes as they are, or the
// padded 48-byte form 00 01 00 00, scalar, twelve bytes 0x0C.
const unsigned char *envelope_scalar(const unsigned char *plain, uint32_t length)
{
    if (length == 32) return plain;
    static const unsigned char prefix[4] = {0x00, 0x01, 0x00, 0x00};
    if (length != 48 || std::memcmp(plain, prefix, 4) != 0) return nullptr;
    for (int i = 36; i < 48; ++i)
        if (plain[i] != 12) return nullptr;
    return plain + 4;
}

// Opens an SM2 "SCAENCKP" envelope as a token does (see test_driver.h).
int32_t import_sm2_envelope(kesta_drv_device *device, const unsigned char *p, int32_t n, int32_t usage,
                            const char *label, kesta_drv_keypair **out)
{
    const TdCurve *sm2 = td_curve(KESTA_PKI_CURVE_SM2);
    if (n < 97 || !label || get_word(p + 8) != 1 || get_word(p + 16) != uint32_t(n - 20) ||
        get_word(p + 20) != KESTA_PKI_CURVE_SM2 || p[24] != 0x04)
        return KESTA_PKI_FAIL;
    const kesta_td_keypair *wrapping = nullptr;
    for (const auto &k : state()->keypairs)
        if (!wrapping && k.used && k.device == device->index && (k.usage & KESTA_PKI_USAGE_SIGNATURE) &&
            !std::strcmp(k.label, label))
            wrapping = &k;
    if (!wrapping || wrapping->curve != KESTA_PKI_CURVE_SM2 || std::memcmp(wrapping->ec_point, p + 24, 65) != 0)
        return KESTA_PKI_FAIL;
    const TdCipher *cipher = td_cipher(int32_t(get_word(p + 89)));
    const uint32_t wrapped = get_word(p + 93);
    uint32_t at = 97;
    if (!cipher || cipher->mode != 1 || wrapped < 97 || wrapped > uint32_t(n) - at || uint32_t(n) - at - wrapped < 69)
        return KESTA_PKI_FAIL;
    EVP_PKEY *key = keypair_ec_key(wrapping, true);
    std::string session;
    bool ok = sm2_crypt(key, false, p + at, int32_t(wrapped), &session);
    EVP_PKEY_free(key);
    at += wrapped;
    const unsigned char *point = p + at;
    const uint32_t sealed = get_word(p + at + 65);
    at += 69;
    unsigned char plain[64];
    const unsigned char *scalar = nullptr;
    ok = ok && point[0] == 0x04 && sealed >= 32 && sealed <= 64 && sealed == uint32_t(n) - at &&
         ecb_decrypt(cipher, session, p + at, int32_t(sealed), plain) && (scalar = envelope_scalar(plain, sealed));
    EVP_PKEY *pair = ok ? ec_key(sm2, point, scalar) : nullptr;
    int32_t rc = KESTA_PKI_FAIL;
    if (pair) {
        rc = add_keypair(device, KESTA_PKI_KEY_EC, 256, usage, label, out);
        if (rc == KESTA_PKI_OK) set_ec_material((*out)->index, sm2, point, scalar);
    }
    EVP_PKEY_free(pair);
    OPENSSL_cleanse(plain, sizeof plain);
    OPENSSL_cleanse(session.data(), session.size());
    return rc;
}

// A plain EC "_KEYPAIR" blob, kept when its scalar gives its point.
int32_t import_ec_blob(kesta_drv_device *device, const unsigned char *blob, int32_t length, int32_t usage,
                       const char *label, kesta_drv_keypair **out)
{
    int32_t algorithm = 0;
    const TdCurve *curve = split_ec_blob(blob, length, "_KEYPAIR", 3, &algorithm);
    EVP_PKEY *pair = curve ? ec_key(curve, blob + 20, blob + 21 + 2 * curve->bytes) : nullptr;
    if (!pair) return KESTA_PKI_FAIL;
    EVP_PKEY_free(pair);
    int32_t rc = add_keypair(device, algorithm, 0, usage, label, out);
    if (rc == KESTA_PKI_OK) set_ec_material((*out)->index, curve, blob + 20, blob + 21 + 2 * curve->bytes);
    return rc;
}


}  // namespace

extern "C" {

int32_t DeviceInit(void)
{
    state()->init_calls++;
    return state()->init_result ? state()->init_result : 1;
}

int32_t DeviceEnd(void)
{
    state()->end_calls++;
    return 1;
}

kesta_drv_devices *DeviceGetAllDevices(void)
{
    kesta_td_state *s = state();
    const int32_t call = __atomic_fetch_add(&s->get_all_stamped, 1, __ATOMIC_SEQ_CST);
    if (call >= 0 && call < KESTA_TD_MAX_STAMPS) {
        struct timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        __atomic_store_n(&s->get_all_stamps[call], int64_t(now.tv_sec) * 1000000000 + now.tv_nsec, __ATOMIC_SEQ_CST);
    }
    count(&s->get_all_calls, 1);
    while (__atomic_load_n(&s->hold_enumeration, __ATOMIC_ACQUIRE)) usleep(2000);
    if (s->no_device_list) return nullptr;
    auto *list = new (std::nothrow) kesta_drv_devices{};
    if (!list) return nullptr;
    for (int32_t i = 0; i < s->device_count && i < KESTA_TD_MAX_DEVICES; ++i)
        if (s->devices[i].present) list->index[list->count++] = i;
    count(&s->live_lists, 1);
    return list;
}

int32_t DeviceGetDeviceCount(kesta_drv_devices *list)
{
    if (state()->count_override) return state()->count_override;
    return list ? list->count : -1;
}

kesta_drv_device *DeviceGetDevice(kesta_drv_devices *list, int32_t index)
{
    if (!list || index < 0 || index >= list->count) return nullptr;
    if (state()->devices[list->index[index]].null_device) return nullptr;
    return new_device(list->index[index]);
}

int32_t DeviceFreeDevices(kesta_drv_devices *list)
{
    if (list) count(&state()->live_lists, -1);
    delete list;
    return 1;
}

// This driver's own search ignores case, as some vendors' do.
int32_t DeviceFindDevice(const char *name, kesta_drv_device **out)
{
    kesta_td_state *s = state();
    s->find_calls++;
    if (s->find_result) return s->find_result;
    if (!name || !out) return KESTA_PKI_E_ARGUMENT;
    for (int32_t i = 0; i < s->device_count && i < KESTA_TD_MAX_DEVICES; ++i) {
        if (!s->devices[i].present || strcasecmp(s->devices[i].serial, name) != 0) continue;
        *out = new_device(i);
        return *out ? KESTA_PKI_OK : KESTA_PKI_E_NO_MEMORY;
    }
    return KESTA_PKI_E_NOT_FOUND;
}

int32_t DeviceGetSerialNumber(kesta_drv_device *device, char *buffer, int32_t capacity, int32_t *length)
{
    kesta_td_device *d = script(device);
    if (!d) return KESTA_PKI_E_NULL_HANDLE;
    if (d->serial_result) return d->serial_result;
    return give(d->serial, int32_t(strnlen(d->serial, sizeof d->serial)), buffer, capacity, length);
}

int32_t DeviceGetLabel(kesta_drv_device *device, char *buffer, int32_t capacity, int32_t *length)
{
    kesta_td_device *d = script(device);
    if (!d) return KESTA_PKI_E_NULL_HANDLE;
    if (d->label_not_logged_in > 0) {
        d->label_not_logged_in--;
        return KESTA_PKI_E_NOT_LOGGED_IN;
    }
    return give(d->label, int32_t(strnlen(d->label, sizeof d->label)), buffer, capacity, length);
}

int32_t DeviceVerifyPwd(kesta_drv_device *device, int32_t pinType, const char *pin, int32_t *triesLeft)
{
    kesta_td_state *s = state();
    s->verify_calls++;
    s->last_pin_type = pinType;
    kesta_td_token *t = token(device);
    if (!t || !pin) return KESTA_PKI_E_NULL_HANDLE;
    if (pinType == KESTA_PKI_PIN_USER) return check_user_pin(t, pin, triesLeft);
    if (pinType == KESTA_PKI_PIN_SO) return check_so_pin(t, pin, triesLeft);
    return KESTA_PKI_OK;  // vendor PIN types are accepted as they come
}

int32_t DeviceChangePwd(kesta_drv_device *device, int32_t pinType, const char *oldPin, const char *newPin,
                        int32_t *triesLeft)
{
    kesta_td_token *t = token(device);
    if (!t || !oldPin || !newPin || std::strlen(newPin) >= sizeof t->user_pin) return KESTA_PKI_E_ARGUMENT;
    if (pinType == KESTA_PKI_PIN_USER) {
        int32_t rc = check_user_pin(t, oldPin, triesLeft);
        if (rc == KESTA_PKI_OK) std::strcpy(t->user_pin, newPin);
        return rc;
    }
    if (pinType != KESTA_PKI_PIN_SO) return KESTA_PKI_E_ARGUMENT;
    int32_t rc = check_so_pin(t, oldPin, triesLeft);
    if (rc == KESTA_PKI_OK) std::strcpy(t->so_pin, newPin);
    return rc;
}

// Unlocking sets a new user PIN with the SO PIN and restores the user's tries.
int32_t DeviceUnlockPwd(kesta_drv_device *device, int32_t pinType, const char *soPin, const char *newPin,
                        int32_t *triesLeft)
{
    kesta_td_token *t = token(device);
    if (!t || !soPin || !newPin || std::strlen(newPin) >= sizeof t->user_pin) return KESTA_PKI_E_ARGUMENT;
    if (pinType != KESTA_PKI_PIN_USER) return KESTA_PKI_E_ARGUMENT;
    int32_t rc = check_so_pin(t, soPin, triesLeft);
    if (rc != KESTA_PKI_OK) return rc;
    std::strcpy(t->user_pin, newPin);
    t->failures = 0;
    if (triesLeft) *triesLeft = kMaxTries;
    return KESTA_PKI_OK;
}

int32_t DeviceGetPwdRetryNum(kesta_drv_device *device, int32_t pinType, int32_t *triesLeft)
{
    kesta_td_token *t = token(device);
    if (!t || !triesLeft) return KESTA_PKI_E_ARGUMENT;
    *triesLeft = pinType == KESTA_PKI_PIN_USER ? kMaxTries - t->failures : kMaxTries;
    return KESTA_PKI_OK;
}

int32_t DeviceLockDevice(kesta_drv_device *)
{
    state()->lock_calls++;
    return KESTA_PKI_OK;
}

int32_t DeviceUnlockDevice(kesta_drv_device *)
{
    state()->unlock_calls++;
    return KESTA_PKI_OK;
}

int32_t DeviceFreeDevice(kesta_drv_device *device)
{
    if (device) count(&state()->live_devices, -1);
    delete device;
    return 1;
}

int32_t DeviceCreateData(kesta_drv_device *, const char *fileName, const unsigned char *, int32_t size)
{
    kesta_td_state *s = state();
    if (!fileName || std::strlen(fileName) >= sizeof s->file_name || size < 0) return KESTA_PKI_E_ARGUMENT;
    if (has_file(fileName)) return KESTA_PKI_E_EXISTS;
    std::strcpy(s->file_name, fileName);
    s->file_exists = 1;
    s->file_length = 0;
    return KESTA_PKI_OK;
}

int32_t DeviceReadData(kesta_drv_device *, const char *fileName, unsigned char *buffer, int32_t capacity,
                       int32_t *length)
{
    if (!has_file(fileName)) return KESTA_PKI_E_NOT_FOUND;
    return give(state()->file_data, state()->file_length, buffer, capacity, length);
}

int32_t DeviceWriteData(kesta_drv_device *, const char *fileName, const unsigned char *data, int32_t length)
{
    kesta_td_state *s = state();
    if (!has_file(fileName)) return KESTA_PKI_E_NOT_FOUND;
    if (length < 0 || size_t(length) > sizeof s->file_data || (length > 0 && !data)) return KESTA_PKI_E_ARGUMENT;
    if (length > 0) std::memcpy(s->file_data, data, size_t(length));
    s->file_length = length;
    return KESTA_PKI_OK;
}

int32_t DeviceDeleteData(kesta_drv_device *, const char *fileName)
{
    if (!has_file(fileName)) return KESTA_PKI_E_NOT_FOUND;
    state()->file_exists = 0;
    return KESTA_PKI_OK;
}

// Key pairs and their certificates live in the state's tables. Writes answer
// -8 while the token must log in and has not, or while the script says so.
int32_t DeviceGetKeypairCount(kesta_drv_device *device)
{
    kesta_td_token *t = token(device);
    if (!t) return KESTA_PKI_E_NULL_HANDLE;
    if (t->count_needs_login && !t->logged_in) return KESTA_PKI_E_NOT_LOGGED_IN;
    int32_t n = 0;
    for (const auto &k : state()->keypairs) n += k.used && k.device == device->index;
    return n;
}

kesta_drv_keypair *DeviceGetKeypair(kesta_drv_device *device, int32_t index)
{
    if (!device || index < 0) return nullptr;
    for (int32_t i = 0; i < KESTA_TD_MAX_KEYPAIRS; ++i) {
        const kesta_td_keypair &k = state()->keypairs[i];
        if (k.used && k.device == device->index && index-- == 0) return new_keypair(i);
    }
    return nullptr;
}

int32_t DeviceFindKeypair(kesta_drv_device *device, int32_t usage, const char *label, kesta_drv_keypair **out)
{
    kesta_td_state *s = state();
    int32_t rc = gate(device);
    if (rc != KESTA_PKI_OK) return rc;
    if (s->find_keypair_result) return s->find_keypair_result;
    if (!label || !out) return KESTA_PKI_E_ARGUMENT;
    for (int32_t i = 0; i < KESTA_TD_MAX_KEYPAIRS; ++i) {
        const kesta_td_keypair &k = s->keypairs[i];
        if (!k.used || k.device != device->index || k.usage != usage || std::strcmp(k.label, label) != 0) continue;
        *out = new_keypair(i);
        return *out ? KESTA_PKI_OK : KESTA_PKI_E_NO_MEMORY;
    }
    return KESTA_PKI_E_NOT_FOUND;
}

int32_t DeviceFreeKeypair(kesta_drv_keypair *keypair)
{
    if (keypair) count(&state()->live_keypairs, -1);
    delete keypair;
    return 1;
}

int32_t DeviceGetKeypairLabel(kesta_drv_keypair *keypair, char *buffer, int32_t capacity, int32_t *length)
{
    kesta_td_keypair *k = stored(keypair);
    if (!k) return KESTA_PKI_E_NOT_FOUND;
    return give(k->label, int32_t(strnlen(k->label, sizeof k->label)), buffer, capacity, length);
}

int32_t DeviceGetKeypairType(kesta_drv_keypair *keypair)
{
    kesta_td_keypair *k = stored(keypair);
    return k ? k->usage : KESTA_PKI_E_NOT_FOUND;
}

int32_t DeviceGetKeypairAlgorithm(kesta_drv_keypair *keypair)
{
    kesta_td_keypair *k = stored(keypair);
    return k ? k->algorithm : KESTA_PKI_E_NOT_FOUND;
}

int32_t DeviceGetKeypairBits(kesta_drv_keypair *keypair)
{
    kesta_td_keypair *k = stored(keypair);
    return k ? k->bits : KESTA_PKI_E_NOT_FOUND;
}

int32_t DeviceGetKeypairMSProvInfo(kesta_drv_keypair *, void *) { return KESTA_PKI_E_NOT_SUPPORTED; }

// An EC key pair generated with a curve parameter gets a key of its own.
int32_t DeviceGenerateKeypair(kesta_drv_device *device, int32_t keyType, int32_t bits, const void *param,
                              int32_t usage, const char *label, kesta_drv_keypair **out)
{
    int32_t rc = gate(device);
    if (rc != KESTA_PKI_OK) return rc;
    const TdCurve *curve =
        is_ec(keyType) && param ? td_curve(static_cast<const kesta_pki_ec_genparam *>(param)->curve) : nullptr;
    unsigned char point[133], d[66];
    if (curve && !generate_ec(curve, point, d)) return KESTA_PKI_FAIL;
    rc = add_keypair(device, keyType, bits, usage, label, out);
    if (rc == KESTA_PKI_OK && curve) set_ec_material((*out)->index, curve, point, d);
    OPENSSL_cleanse(d, sizeof d);
    return rc;
}

int32_t DeviceImportKeypair(kesta_drv_device *device, const unsigned char *blob, int32_t blobLength, int32_t usage,
                            const char *label, kesta_drv_keypair **out)
{
    int32_t rc = gate(device);
    if (rc != KESTA_PKI_OK) return rc;
    if (!blob || blobLength < 1) return KESTA_PKI_E_ARGUMENT;
    state()->last_blob_length = blobLength;
    std::memcpy(state()->last_blob, blob, std::min(size_t(blobLength), sizeof state()->last_blob));
    if (blobLength >= 16 && !std::memcmp(blob, "SCAENCKP", 8) && get_word(blob + 12) == uint32_t(KESTA_PKI_KEY_EC))
        return import_sm2_envelope(device, blob, blobLength, usage, label, out);
    if (blobLength >= 16 && !std::memcmp(blob, "_KEYPAIR", 8) && is_ec(int32_t(get_word(blob + 8))))
        return import_ec_blob(device, blob, blobLength, usage, label, out);
    return add_keypair(device, 1, 0, usage, label, out);
}

int32_t DeviceDeleteKeypair(kesta_drv_keypair *keypair)
{
    kesta_td_keypair *k = stored(keypair);
    if (!k) return KESTA_PKI_E_NOT_FOUND;
    int32_t rc = gate_index(k->device);
    if (rc != KESTA_PKI_OK) return rc;
    for (auto &c : state()->certs)
        if (c.used && c.keypair == keypair->index) c.used = 0;
    k->used = 0;
    return KESTA_PKI_OK;
}

kesta_drv_publickey *DeviceGetPublicKeyFromKeypair(kesta_drv_keypair *keypair)
{
    kesta_td_keypair *k = stored(keypair);
    if (!k) return nullptr;
    EVP_PKEY *key = nullptr;
    if (is_rsa(k->algorithm) && !(key = public_half(rsa_private_key()))) return nullptr;
    if (k->curve && !(key = keypair_ec_key(k, false))) return nullptr;
    return new_publickey(k->algorithm, key, k->curve);
}

int32_t DeviceExportPublicKey(kesta_drv_publickey *publicKey, unsigned char *buffer, int32_t capacity,
                              int32_t *length)
{
    if (!publicKey || !publicKey->key) return KESTA_PKI_E_NULL_HANDLE;
    if (buffer && state()->export_buffer_result) return state()->export_buffer_result;
    std::string blob;
    if (!(publicKey->curve ? ec_pubkey_blob(publicKey, &blob) : pubkey_blob(publicKey, &blob))) return KESTA_PKI_FAIL;
    return give(blob.data(), int32_t(blob.size()), buffer, capacity, length);
}

int32_t DeviceImportPublicKey(kesta_drv_device *, const unsigned char *blob, int32_t blobLength,
                              kesta_drv_publickey **out)
{
    if (!blob || !out) return KESTA_PKI_E_ARGUMENT;
    *out = nullptr;
    int32_t algorithm = 0;
    const TdCurve *curve = split_ec_blob(blob, blobLength, "_PUBKEY_", 2, &algorithm);
    EVP_PKEY *key = curve ? ec_key(curve, blob + 20, nullptr) : key_of_blob(blob, blobLength, &algorithm);
    if (!key) return KESTA_PKI_FAIL;
    *out = new_publickey(algorithm, key, curve ? curve->id : 0);
    return *out ? KESTA_PKI_OK : KESTA_PKI_E_NO_MEMORY;
}

int32_t DeviceGetPublicKeyBits(kesta_drv_publickey *publicKey)
{
    return publicKey && publicKey->key ? EVP_PKEY_get_bits(publicKey->key) : -1;
}

int32_t DeviceFreePublicKey(kesta_drv_publickey *publicKey)
{
    if (!publicKey) return 1;
    count(&state()->live_publickeys, -1);
    EVP_PKEY_free(publicKey->key);
    delete publicKey;
    return 1;
}

int32_t DeviceGetPublicKeyAlgorithm(kesta_drv_publickey *publicKey) { return publicKey ? publicKey->algorithm : -1; }

int32_t DeviceGetCertificateCount(kesta_drv_keypair *keypair)
{
    if (!stored(keypair)) return KESTA_PKI_E_NOT_FOUND;
    int32_t n = 0;
    for (const auto &c : state()->certs) n += c.used && c.keypair == keypair->index;
    return n;
}

int32_t DeviceGetCertificate(kesta_drv_keypair *keypair, int32_t index, unsigned char *buffer, int32_t capacity,
                             int32_t *length)
{
    kesta_td_cert *c = certificate(keypair, index);
    return c ? give(c->der, c->length, buffer, capacity, length) : KESTA_PKI_E_NOT_FOUND;
}

int32_t DeviceDeleteCertificate(kesta_drv_keypair *keypair, int32_t index)
{
    kesta_td_cert *c = certificate(keypair, index);
    if (!c) return KESTA_PKI_E_NOT_FOUND;
    int32_t rc = gate_index(stored(keypair)->device);
    if (rc == KESTA_PKI_OK) c->used = 0;
    return rc;
}

// Updating replaces the key pair's first certificate, or adds one.
int32_t DeviceUpdateCertificate(kesta_drv_keypair *keypair, const unsigned char *der, int32_t length)
{
    kesta_td_keypair *k = stored(keypair);
    if (!k) return KESTA_PKI_E_NOT_FOUND;
    int32_t rc = gate_index(k->device);
    if (rc != KESTA_PKI_OK) return rc;
    kesta_td_cert *c = certificate(keypair, 0);
    return c ? store_cert(c, keypair->index, der, length) : add_cert(keypair->index, der, length);
}

int32_t DeviceAddCertificate(kesta_drv_keypair *keypair, const unsigned char *der, int32_t length)
{
    kesta_td_keypair *k = stored(keypair);
    if (!k) return KESTA_PKI_E_NOT_FOUND;
    int32_t rc = gate_index(k->device);
    return rc == KESTA_PKI_OK ? add_cert(keypair->index, der, length) : rc;
}

int32_t DeviceIsSupportedAlgorithm(kesta_drv_device *, int32_t algorithm) { return supported(algorithm, 0); }
int32_t DeviceIsSupportedAlgorithm2(kesta_drv_device *, int32_t algorithm, int32_t, int32_t operation, const void *)
{
    return supported(algorithm, operation);
}
int32_t DeviceGenerateRandom(kesta_drv_device *, int32_t, unsigned char *) { return KESTA_PKI_E_NOT_SUPPORTED; }
kesta_drv_hash *DeviceNewHash(kesta_drv_device *, int32_t) { return nullptr; }
int32_t DeviceHashUpdate(kesta_drv_hash *, const unsigned char *, int32_t) { return KESTA_PKI_FAIL; }
int32_t DeviceHashFinal(kesta_drv_hash *, unsigned char *, int32_t, int32_t *) { return KESTA_PKI_FAIL; }
int32_t DeviceFreeHash(kesta_drv_hash *) { return 1; }
kesta_drv_mac *DeviceNewMac(kesta_drv_device *, int32_t, const unsigned char *, int32_t, const void *) { return nullptr; }
int32_t DeviceMacUpdate(kesta_drv_mac *, const unsigned char *, int32_t) { return KESTA_PKI_FAIL; }
int32_t DeviceMacFinal(kesta_drv_mac *, unsigned char *, int32_t, int32_t *) { return KESTA_PKI_FAIL; }
int32_t DeviceFreeMac(kesta_drv_mac *) { return 1; }
kesta_drv_cipher *DeviceNewCipher(kesta_drv_device *device, int32_t encrypt, int32_t id, const unsigned char *key,
                                  int32_t keyLength, const void *param)
{
    kesta_td_state *s = state();
    s->last_cipher_id = id;
    s->last_cipher_encrypt = encrypt;
    if (s->cipher_refusals > 0) {
        s->cipher_refusals--;
        return nullptr;
    }
    const TdCipher *c = td_cipher(id);
    const EVP_CIPHER *evp = c && key ? c->evp(keyLength) : nullptr;
    if (!script(device) || !evp || (c->mode != 1 && !param)) return nullptr;
    const unsigned char *iv = nullptr;
    if (c->mode == 2) iv = static_cast<const unsigned char *>(param);
    if (c->mode == 5) {
        auto *counter = static_cast<const kesta_pki_ctr_param *>(param);
        if (counter->counter_bits != 8 * c->block) return nullptr;
        iv = counter->counter;
    }
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (!ctx || EVP_CipherInit_ex(ctx, evp, nullptr, key, iv, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        return nullptr;
    }
    auto *cipher = new (std::nothrow) kesta_drv_cipher{ctx};
    if (!cipher) {
        EVP_CIPHER_CTX_free(ctx);
        return nullptr;
    }
    count(&s->live_ciphers, 1);
    return cipher;
}

int32_t DeviceCipherUpdate(kesta_drv_cipher *cipher, const unsigned char *in, int32_t inLength, unsigned char *out,
                           int32_t capacity, int32_t *outLength)
{
    kesta_td_state *s = state();
    s->cipher_updates++;
    if (inLength > s->cipher_largest) s->cipher_largest = inLength;
    if (!cipher || !outLength || inLength < 0 || (!in && inLength)) return KESTA_PKI_E_ARGUMENT;
    *outLength = inLength;
    if (!out) return KESTA_PKI_OK;
    if (capacity < inLength) return KESTA_PKI_E_BUFFER_TOO_SMALL;
    int n = 0;
    if (EVP_CipherUpdate(cipher->ctx, out, &n, in, inLength) != 1) return KESTA_PKI_FAIL;
    *outLength = n;
    return KESTA_PKI_OK;
}

int32_t DeviceFreeCipher(kesta_drv_cipher *cipher)
{
    if (!cipher) return 1;
    count(&state()->live_ciphers, -1);
    EVP_CIPHER_CTX_free(cipher->ctx);
    delete cipher;
    return 1;
}

int32_t DeviceSign(kesta_drv_keypair *keypair, int32_t id, const void *param, const unsigned char *data, int32_t length,
                   unsigned char *signature, int32_t capacity, int32_t *signatureLength)
{
    kesta_td_state *s = state();
    kesta_td_keypair *k = stored(keypair);
    if (!k) return KESTA_PKI_E_NOT_FOUND;
    count(&s->sign_calls, 1);
    if (s->sign_fail_call && s->sign_calls == s->sign_fail_call) return s->sign_fail_result;
    s->last_sign_id = id;
    s->last_sign_param_null = param == nullptr;
    if (param && id == KESTA_PKI_DEVSIGN_RSA_PSS) std::memcpy(s->last_sign_param, param, sizeof s->last_sign_param);
    s->last_sign_length = length;
    if (data && length > 0) std::memcpy(s->last_sign_data, data, size_t(std::min<int32_t>(length, 1024)));
    int32_t rc = gate_index(k->device);
    if (rc != KESTA_PKI_OK) return rc;
    if (!data || length < 0 || !signatureLength) return KESTA_PKI_E_ARGUMENT;
    EVP_PKEY *key = is_rsa(k->algorithm) || k->algorithm == KESTA_PKI_KEY_RSA_PSS ? rsa_private_key()
                    : k->curve                                                    ? keypair_ec_key(k, true)
                                                                                  : other_key();
    rc = sign_with_libcrypto(key, id, static_cast<const kesta_pki_pss_param *>(param), data, length, signature,
                             capacity, signatureLength);
    EVP_PKEY_free(key);
    return rc;
}
// RSA checks through libcrypto: 256 PKCS #1 v1.5 over the data, 768 the raw
// public operation compared with the data (a whole block), 512 RSA-PSS of a
// digest with the record. 1 valid, 0 invalid.
int32_t DeviceVerify(kesta_drv_publickey *publicKey, int32_t id, const void *param, const unsigned char *data,
                     int32_t length, const unsigned char *signature, int32_t signatureLength)
{
    kesta_td_state *s = state();
    count(&s->signature_checks, 1);
    s->last_check_id = id;
    s->last_check_param_null = param == nullptr;
    if (!publicKey || !publicKey->key) return KESTA_PKI_E_NOT_SUPPORTED;
    if (!data || length < 0 || !signature || signatureLength < 0) return KESTA_PKI_E_ARGUMENT;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(publicKey->key, nullptr);
    const auto *pss = static_cast<const kesta_pki_pss_param *>(param);
    int32_t rc = KESTA_PKI_FAIL;
    if (id == KESTA_PKI_DEVSIGN_RSA_RAW) {
        std::string out(size_t(EVP_PKEY_get_size(publicKey->key)), '\0');
        size_t n = out.size();
        if (ctx && EVP_PKEY_verify_recover_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) == 1 &&
            EVP_PKEY_verify_recover(ctx, reinterpret_cast<unsigned char *>(out.data()), &n, signature,
                                    size_t(signatureLength)) == 1)
            rc = n == size_t(length) && std::memcmp(out.data(), data, n) == 0 ? KESTA_PKI_OK : KESTA_PKI_FAIL;
    } else {
        bool ok = ctx && EVP_PKEY_verify_init(ctx) == 1;
        if (id == KESTA_PKI_DEVSIGN_RSA_PKCS1)
            ok = ok && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1;
        else if (id == KESTA_PKI_DEVSIGN_RSA_PSS)
            ok = ok && pss && md_of_hash(pss->hash) && md_of_mgf1(pss->mgf1) &&
                 EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) == 1 &&
                 EVP_PKEY_CTX_set_signature_md(ctx, md_of_hash(pss->hash)) == 1 &&
                 EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md_of_mgf1(pss->mgf1)) == 1 &&
                 EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, pss->salt_length) == 1;
        else
            ok = false;
        rc = !ok ? KESTA_PKI_E_NOT_SUPPORTED
                 : EVP_PKEY_verify(ctx, signature, size_t(signatureLength), data, size_t(length)) == 1 ? KESTA_PKI_OK
                                                                                                         : KESTA_PKI_FAIL;
    }
    EVP_PKEY_CTX_free(ctx);
    return rc;
}
// RSA with the scheme's padding (16, 32 or 48), SM2 (64) with an SM2 key;
// schemes the script does not let the support query accept are refused, so
// a test sees what the library asked for.
int32_t DevicePublicKeyEncrypt(kesta_drv_publickey *publicKey, int32_t algorithm, const void *param,
                               const unsigned char *in, int32_t inLength, unsigned char *out, int32_t capacity,
                               int32_t *outLength)
{
    count(&state()->pk_calls, 1);
    state()->last_pk_algorithm = algorithm;
    if (!publicKey || !publicKey->key) return KESTA_PKI_E_NULL_HANDLE;
    if (!supports(algorithm)) return KESTA_PKI_E_NOT_SUPPORTED;
    if (algorithm == KESTA_PKI_ENC_SM2 || publicKey->curve) {
        if (publicKey->curve != KESTA_PKI_CURVE_SM2 || algorithm != KESTA_PKI_ENC_SM2) return KESTA_PKI_E_NOT_SUPPORTED;
        std::string sealed;
        if (!outLength) return KESTA_PKI_E_ARGUMENT;
        if (!sm2_hash_ok(param) || !sm2_crypt(publicKey->key, true, in, inLength, &sealed)) return KESTA_PKI_FAIL;
        return give(sealed.data(), int32_t(sealed.size()), out, capacity, outLength);
    }
    return rsa_crypt(publicKey->key, true, algorithm, param, in, inLength, out, capacity, outLength);
}

int32_t DevicePrivateKeyDecrypt(kesta_drv_keypair *keypair, int32_t algorithm, const void *param,
                                const unsigned char *in, int32_t inLength, unsigned char *out, int32_t capacity,
                                int32_t *outLength)
{
    count(&state()->pk_calls, 1);
    state()->last_pk_algorithm = algorithm;
    kesta_td_keypair *k = stored(keypair);
    if (!k) return KESTA_PKI_E_NOT_FOUND;
    if (algorithm == KESTA_PKI_ENC_SM2 && k->curve == KESTA_PKI_CURVE_SM2 && supports(algorithm)) {
        if (!outLength) return KESTA_PKI_E_ARGUMENT;
        if (!sm2_hash_ok(param)) return KESTA_PKI_FAIL;
        int32_t rc = gate_index(k->device);
        if (rc != KESTA_PKI_OK) return rc;
        EVP_PKEY *key = keypair_ec_key(k, true);
        std::string plain;
        rc = sm2_crypt(key, false, in, inLength, &plain) ? give(plain.data(), int32_t(plain.size()), out, capacity,
                                                                outLength)
                                                           : KESTA_PKI_FAIL;
        EVP_PKEY_free(key);
        OPENSSL_cleanse(plain.data(), plain.size());
        return rc;
    }
    if (!supports(algorithm) || !is_rsa(k->algorithm)) return KESTA_PKI_E_NOT_SUPPORTED;
    int32_t rc = gate_index(k->device);
    if (rc != KESTA_PKI_OK) return rc;
    EVP_PKEY *key = rsa_private_key();
    rc = key ? rsa_crypt(key, false, algorithm, param, in, inLength, out, capacity, outLength) : KESTA_PKI_FAIL;
    EVP_PKEY_free(key);
    return rc;
}

// The exported blob: "_KEYPAIR", the algorithm, the rest length, the label.
int32_t DeviceExportKeypair(kesta_drv_keypair *keypair, unsigned char *buffer, int32_t capacity, int32_t *length)
{
    kesta_td_keypair *k = stored(keypair);
    if (!k) return KESTA_PKI_E_NOT_FOUND;
    if (state()->export_result) return state()->export_result;
    if (buffer && state()->export_second_result) return state()->export_second_result;
    unsigned char blob[16 + sizeof k->label] = {'_', 'K', 'E', 'Y', 'P', 'A', 'I', 'R'};
    uint32_t rest = uint32_t(strnlen(k->label, sizeof k->label));
    for (int i = 0; i < 4; ++i) {
        blob[8 + i] = static_cast<unsigned char>(uint32_t(k->algorithm) >> (24 - 8 * i));
        blob[12 + i] = static_cast<unsigned char>(rest >> (24 - 8 * i));
    }
    std::memcpy(blob + 16, k->label, rest);
    return give(blob, int32_t(16 + rest), buffer, capacity, length);
}

int32_t DeviceKeyAgreement(kesta_drv_keypair *keypair, kesta_drv_publickey *, kesta_drv_keypair *,
                           kesta_drv_publickey *, int32_t agreementId, const void *, int32_t outLength,
                           unsigned char *out)
{
    count(&state()->agree_calls, 1);
    state()->last_agree_id = agreementId;
    if (!stored(keypair)) return KESTA_PKI_E_NOT_FOUND;
    if (state()->agree_result) return state()->agree_result;
    if (!out || outLength <= 0) return KESTA_PKI_E_ARGUMENT;
    std::memset(out, 0x5A, size_t(outLength));
    return KESTA_PKI_OK;
}
int32_t DeviceDuplicateHash(kesta_drv_hash *, kesta_drv_hash **) { return KESTA_PKI_E_NOT_SUPPORTED; }
int32_t DeviceImportKeyAndNewCipher(kesta_drv_keypair *keypair, int32_t decryptAlgorithm, const void *decryptParam,
                                    const unsigned char *wrappedKey, int32_t wrappedLength, int32_t encrypt,
                                    int32_t cipherAlgorithm, const void *cipherParam, kesta_drv_cipher **out)
{
    kesta_td_state *s = state();
    s->import_calls++;
    s->last_import_hash = decryptAlgorithm == 64 && decryptParam ? *static_cast<const int32_t *>(decryptParam) : 0;
    if (!out) return KESTA_PKI_E_ARGUMENT;
    *out = nullptr;
    kesta_td_keypair *k = stored(keypair);
    if (!k) return KESTA_PKI_E_NOT_FOUND;
    unsigned char key[512];
    int32_t length = 0;
    int32_t rc = DevicePrivateKeyDecrypt(keypair, decryptAlgorithm, decryptParam, wrappedKey, wrappedLength, key,
                                         sizeof key, &length);
    if (rc != KESTA_PKI_OK) return rc;
    kesta_drv_device device{k->device};
    *out = DeviceNewCipher(&device, encrypt, cipherAlgorithm, key, length, cipherParam);
    OPENSSL_cleanse(key, sizeof key);
    return *out ? KESTA_PKI_OK : KESTA_PKI_FAIL;
}

}  // extern "C"
