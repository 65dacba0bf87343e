// Shared by the cipher tests: one-shot runs of our cipher context and of
// libcrypto's EVP ciphers (with the legacy provider for DES, RC2 and RC4).
#pragma once

#include "support/peer.h"

#include <kesta/crypto.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace kesta_test {

struct ContextDeleter {
    void operator()(kesta_cipher_ctx *c) const { kesta_crypto_freecontext(c); }
};
using ContextPtr = std::unique_ptr<kesta_cipher_ctx, ContextDeleter>;

// The parameter bytes of a CTR context: the width, then the counter block.
inline Bytes counter_param(int32_t width_bits, const Bytes &block)
{
    Bytes p(sizeof(int32_t));
    std::memcpy(p.data(), &width_bits, sizeof width_bits);
    p.insert(p.end(), block.begin(), block.end());
    return p;
}

inline ContextPtr make_context(const kesta_cipher_method *m, const Bytes &key, int32_t mode,
                               int32_t padding, bool encrypt, const Bytes &iv = {})
{
    ContextPtr c(kesta_crypto_newcontext(m, key.data(), int32_t(key.size()), mode, padding, encrypt));
    if (c && !iv.empty() && mode != KESTA_CIPHER_MODE_ECB) {
        if (mode == KESTA_CIPHER_MODE_CTR) {
            Bytes p = counter_param(int32_t(iv.size() * 8), iv);
            EXPECT_EQ(kesta_crypto_setparam(c.get(), KESTA_CIPHER_PARAM_COUNTER, p.data()), 1);
        } else {
            EXPECT_EQ(kesta_crypto_setparam(c.get(), KESTA_CIPHER_PARAM_IV, iv.data()), 1);
        }
    }
    return c;
}

// Feeds `in` in pieces of `piece` bytes (0: all at once), then final.
// Returns false when a step fails.
inline bool run_pieces(kesta_cipher_ctx *c, const Bytes &in, size_t piece, Bytes *out)
{
    out->clear();
    if (piece == 0) piece = in.size() ? in.size() : 1;
    for (size_t pos = 0; pos < in.size(); pos += piece) {
        size_t n = std::min(piece, in.size() - pos);
        Bytes buf(n + 64);
        int32_t len = int32_t(buf.size());
        if (!kesta_crypto_update(c, in.data() + pos, int32_t(n), buf.data(), &len)) return false;
        out->insert(out->end(), buf.begin(), buf.begin() + len);
    }
    Bytes buf(64);
    int32_t len = int32_t(buf.size());
    if (!kesta_crypto_final(c, buf.data(), &len)) return false;
    out->insert(out->end(), buf.begin(), buf.begin() + len);
    return true;
}

inline Bytes our_crypt(const kesta_cipher_method *m, const Bytes &key, int32_t mode, int32_t padding,
                       bool encrypt, const Bytes &iv, const Bytes &in)
{
    ContextPtr c = make_context(m, key, mode, padding, encrypt, iv);
    EXPECT_TRUE(c) << "context refused";
    Bytes out;
    if (c) {
        EXPECT_TRUE(run_pieces(c.get(), in, 0, &out));
    }
    return out;
}

// Loads the default and legacy providers once (DES, RC2 and RC4 live in legacy).
inline void load_providers()
{
    static OSSL_PROVIDER *base = nullptr, *legacy = nullptr;
    static bool loaded = [] {
        base = OSSL_PROVIDER_load(nullptr, "default");
        legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        std::atexit([] {
            OSSL_PROVIDER_unload(legacy);
            OSSL_PROVIDER_unload(base);
        });
        return base && legacy;
    }();
    ASSERT_TRUE(loaded) << "libcrypto's legacy provider is missing";
}

// One EVP run; rc2_bits > 0 sets RC2's effective key bits.
inline Bytes evp_crypt(const std::string &name, const Bytes &key, const Bytes &iv, const Bytes &in,
                       bool encrypt, bool pad, int rc2_bits = 0)
{
    load_providers();
    Bytes out(in.size() + 64);
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, name.c_str(), nullptr);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    bool ok = cipher && ctx &&
              EVP_CipherInit_ex(ctx, cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0) &&
              EVP_CIPHER_CTX_set_key_length(ctx, int(key.size())) &&
              (rc2_bits <= 0 || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_SET_RC2_KEY_BITS, rc2_bits, nullptr)) &&
              EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), iv.empty() ? nullptr : iv.data(),
                                -1) &&
              EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
    int n1 = 0, n2 = 0;
    ok = ok && EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), int(in.size())) &&
         EVP_CipherFinal_ex(ctx, out.data() + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    EXPECT_TRUE(ok) << "libcrypto refused " << name;
    out.resize(ok ? size_t(n1 + n2) : 0);
    return out;
}

inline Bytes random_bytes(size_t n, uint32_t seed)
{
    Bytes b(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto &c : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = uint8_t(x);
    }
    return b;
}

}  // namespace kesta_test
