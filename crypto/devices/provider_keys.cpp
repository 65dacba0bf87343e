// The key providers' side of signing and decryption. Until the providers
// exist no key pair of kind 0 can be opened, so every call is refused.
#include "keypairs.h"

extern "C" {

KESTA_EXPORT int32_t kesta_crypto_privkey_sign(KESTA_PKI_KEYPAIR, int32_t, const void *, const unsigned char *,
                                               int32_t, unsigned char *, int32_t *)
{
    return 0;
}

KESTA_EXPORT int32_t kesta_crypto_privkey_sign_init(KESTA_PKI_KEYPAIR, int32_t) { return 0; }

KESTA_EXPORT int32_t kesta_crypto_privkey_sign_update(KESTA_PKI_KEYPAIR, const unsigned char *, int32_t) { return 0; }

KESTA_EXPORT int32_t kesta_crypto_privkey_sign_final(KESTA_PKI_KEYPAIR, const void *, unsigned char *, int32_t *)
{
    return 0;
}

KESTA_EXPORT int32_t kesta_crypto_privkey_sign_hash(KESTA_PKI_KEYPAIR, int32_t, const void *, const unsigned char *,
                                                    int32_t, unsigned char *, int32_t *)
{
    return 0;
}

KESTA_EXPORT int32_t kesta_crypto_privkey_decrypt(KESTA_PKI_KEYPAIR, int32_t, const void *, const unsigned char *,
                                                  int32_t, unsigned char *, int32_t *)
{
    return 0;
}

}  // extern "C"
