// Cipher objects of the software device: one cipher context per object in
// ECB, CBC or CTR mode without padding (the device layer pads and unpads),
// or RC4. They have no final step.
#include "softdevice.h"

#include <cstring>
#include <new>

namespace kesta::softdevice {

namespace {

constexpr int32_t kUpdateSlack = 768;

struct CipherAlgorithm {
    int32_t id;
    const kesta_cipher_method *(*method)();
    int32_t mode;  // KESTA_CIPHER_MODE_*, 0 for RC4
    int32_t key_lengths[3];  // allowed lengths; {0} for any the method takes
};

constexpr int32_t kEcb = KESTA_CIPHER_MODE_ECB, kCbc = KESTA_CIPHER_MODE_CBC, kCtr = KESTA_CIPHER_MODE_CTR;

const CipherAlgorithm kCiphers[] = {
    {KESTA_PKI_CIPHER_DES_ECB, kesta_crypto_des_function, kEcb, {8}},
    {KESTA_PKI_CIPHER_DES_CBC, kesta_crypto_des_function, kCbc, {8}},
    {KESTA_PKI_CIPHER_3DES_ECB, kesta_crypto_3des_function, kEcb, {16, 24}},
    {KESTA_PKI_CIPHER_3DES_CBC, kesta_crypto_3des_function, kCbc, {16, 24}},
    {KESTA_PKI_CIPHER_3DES_CTR, kesta_crypto_3des_function, kCtr, {16, 24}},
    {KESTA_PKI_CIPHER_RC4, kesta_crypto_arc4_function, 0, {0}},
    {KESTA_PKI_CIPHER_RC2_ECB, kesta_crypto_rc2_function, kEcb, {0}},
    {KESTA_PKI_CIPHER_RC2_CBC, kesta_crypto_rc2_function, kCbc, {0}},
    {KESTA_PKI_CIPHER_AES_ECB, kesta_crypto_aes_function, kEcb, {16, 24, 32}},
    {KESTA_PKI_CIPHER_AES_CBC, kesta_crypto_aes_function, kCbc, {16, 24, 32}},
    {KESTA_PKI_CIPHER_AES_CTR, kesta_crypto_aes_function, kCtr, {16, 24, 32}},
    {KESTA_PKI_CIPHER_SM4_ECB, kesta_crypto_sms4_function, kEcb, {16}},
    {KESTA_PKI_CIPHER_SM4_CBC, kesta_crypto_sms4_function, kCbc, {16}},
    {KESTA_PKI_CIPHER_SM4_CTR, kesta_crypto_sms4_function, kCtr, {16}},
};

const CipherAlgorithm *cipher_algorithm(int32_t id)
{
    for (const auto &c : kCiphers)
        if (c.id == id) return &c;
    return nullptr;
}

bool key_length_allowed(const CipherAlgorithm &c, int32_t length)
{
    if (c.key_lengths[0] == 0) return true;
    for (int32_t allowed : c.key_lengths)
        if (allowed == length) return true;
    return false;
}

struct CipherObject {
    kesta_cipher_ctx *ctx;
};

}  // namespace

bool CipherSupported(int32_t id) { return cipher_algorithm(id) != nullptr; }

kesta_drv_cipher *DeviceNewCipher(kesta_drv_device *, int32_t encrypt, int32_t id, const unsigned char *key,
                                  int32_t key_length, const void *param)
{
    const CipherAlgorithm *c = cipher_algorithm(id);
    if (!c || !key || key_length <= 0 || !key_length_allowed(*c, key_length)) return nullptr;
    bool rc2 = c->method == kesta_crypto_rc2_function;
    if ((c->mode == kCbc || c->mode == kCtr || rc2) && !param) return nullptr;
    unsigned char expanded[24];
    const unsigned char *k = key;
    if (c->method == kesta_crypto_3des_function && key_length == 16) {
        std::memcpy(expanded, key, 16);
        std::memcpy(expanded + 16, key, 8);
        k = expanded;
        key_length = 24;
    }
    kesta_cipher_ctx *ctx =
        kesta_crypto_newcontext(c->method(), k, key_length, c->mode ? c->mode : kEcb, KESTA_CIPHER_PAD_NONE, encrypt ? 1 : 0);
    std::memset(expanded, 0, sizeof expanded);
    bool ok = ctx != nullptr;
    const unsigned char *rest = static_cast<const unsigned char *>(param);
    if (ok && rc2) {
        int32_t bits = *static_cast<const int32_t *>(param);
        ok = bits > 0 && kesta_crypto_setparam(ctx, KESTA_CIPHER_PARAM_EFFECTIVE_BITS, &bits) == 1;
        rest += sizeof(int32_t);
    }
    if (ok && c->mode == kCbc) ok = kesta_crypto_setparam(ctx, KESTA_CIPHER_PARAM_IV, rest) == 1;
    if (ok && c->mode == kCtr) {
        kesta_pki_ctr_param counter;
        std::memcpy(&counter, param, sizeof counter);
        ok = kesta_crypto_setparam(ctx, KESTA_CIPHER_PARAM_COUNTER, &counter) == 1;
    }
    auto *object = ok ? new (std::nothrow) CipherObject{ctx} : nullptr;
    if (!object) kesta_crypto_freecontext(ctx);
    return reinterpret_cast<kesta_drv_cipher *>(object);
}

int32_t DeviceCipherUpdate(kesta_drv_cipher *cipher, const unsigned char *in, int32_t in_length, unsigned char *out,
                           int32_t capacity, int32_t *out_length)
{
    if (!cipher) return KESTA_PKI_E_NULL_HANDLE;
    if (!out_length || in_length < 0 || (!in && in_length > 0)) return KESTA_PKI_E_ARGUMENT;
    if (in_length == 0) {
        *out_length = 0;
        return KESTA_PKI_OK;
    }
    if (!out) {
        *out_length = in_length + kUpdateSlack;
        return KESTA_PKI_OK;
    }
    int32_t length = capacity;
    if (kesta_crypto_update(reinterpret_cast<CipherObject *>(cipher)->ctx, in, in_length, out, &length) != 1)
        return KESTA_PKI_FAIL;
    *out_length = length;
    return KESTA_PKI_OK;
}

int32_t DeviceFreeCipher(kesta_drv_cipher *cipher)
{
    auto *object = reinterpret_cast<CipherObject *>(cipher);
    if (object) kesta_crypto_freecontext(object->ctx);
    delete object;
    return KESTA_PKI_OK;
}

}  // namespace kesta::softdevice
