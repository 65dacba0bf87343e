/*
 * kesta_crypto: the crypto engine (hashes, HMAC, ciphers, key derivation, key
 * wrap, random generator, public-key arithmetic) and, above it, devices,
 * certificates and messages.
 */
#ifndef KESTA_CRYPTO_H
#define KESTA_CRYPTO_H

#include <kesta/util.h>

#ifdef __cplusplus
extern "C" {
#endif

/* === Algorithm numbering === */

/* === Hashes and HMAC === */

/* === Block and stream ciphers === */

/* === Cipher context and cipher stream === */

/* === Key derivation === */

/* === Key wrap === */

/* === Random generator === */

#ifdef __cplusplus
}
#endif

#endif /* KESTA_CRYPTO_H */
