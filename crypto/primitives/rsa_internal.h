/* Pieces shared by the RSA and DSA code. */
#ifndef KESTA_CRYPTO_RSA_INTERNAL_H
#define KESTA_CRYPTO_RSA_INTERNAL_H

#include <kesta/crypto.h>

#include <cstddef>

namespace kesta::rsa {

/* EMSA-PSS-VERIFY (RFC 8017 9.1.2) of a k-byte block for a modulus of
 * mod_bits bits, with the coded PSS record. */
bool pss_verify(const unsigned char *block, size_t k, int32_t mod_bits, const unsigned char *mhash,
                size_t mhash_length, const kesta_pki_pss_param &params);

/* The streaming verifiers' update: writes into the digest chain. A length of
 * 0 succeeds; no chain, a negative length or NULL data with a positive
 * length fail. */
int digest_update(kesta_stream *stream, const unsigned char *data, int32_t length);

} // namespace kesta::rsa

#endif
