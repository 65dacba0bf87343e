// Helpers of the public-key tests: one RSA key made by the openssl tool per
// test program, its forms as the library and the scripted token take them,
// and a token holding it.
#pragma once

#include "login_fixture.h"

#include <kesta/crypto.h>

namespace devtest {

using kesta_test::Bytes;

// An RSA key pair of the openssl tool: its PEM file (for pkeyutl), its DER
// RSAPrivateKey and its DER RSAPublicKey.
struct PeerRsaKey {
    std::string pem;
    Bytes private_der;
    Bytes public_der;
};

inline const PeerRsaKey &peer_rsa_key()
{
    static PeerRsaKey key = [] {
        PeerRsaKey k;
        std::string dir = kesta_test::temp_dir();
        k.pem = dir + "/peer_rsa.pem";
        kesta_test::run_ok({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", k.pem});
        kesta_test::run_ok({"openssl", "rsa", "-in", k.pem, "-traditional", "-outform", "DER", "-out", dir + "/peer_rsa.der"});
        kesta_test::run_ok({"openssl", "rsa", "-in", k.pem, "-RSAPublicKey_out", "-outform", "DER", "-out",
                            dir + "/peer_rsa_pub.der"});
        k.private_der = kesta_test::read_file(dir + "/peer_rsa.der");
        k.public_der = kesta_test::read_file(dir + "/peer_rsa_pub.der");
        return k;
    }();
    return key;
}

// A library blob ("_PUBKEY_" or "_KEYPAIR") converted from DER by one of the blob readers.
inline Bytes blob_of(int (*from_der)(const unsigned char *, int32_t, unsigned char **, int32_t *), const Bytes &der)
{
    unsigned char *blob = nullptr;
    int32_t length = 0;
    EXPECT_EQ(from_der(der.data(), int32_t(der.size()), &blob, &length), 1);
    Bytes out(blob, blob + length);
    kesta_free(blob);
    return out;
}

// Gives the scripted token the peer's RSA key: every RSA key pair of the script uses it.
inline void give_token_rsa_key(kesta_td_state *s)
{
    const Bytes &der = peer_rsa_key().private_der;
    ASSERT_LE(der.size(), sizeof s->rsa_key);
    std::memcpy(s->rsa_key, der.data(), der.size());
    s->rsa_key_length = int32_t(der.size());
}

// The exported blob of a public-key handle (empty on failure).
inline Bytes export_blob(KESTA_PKI_PUBLICKEY key)
{
    unsigned char *blob = nullptr;
    int32_t length = 0;
    if (KestaPKICryptoExportPublicKey(key, &blob, &length) != 1) return {};
    Bytes out(blob, blob + length);
    KestaPKICryptoFreeMemory(blob);
    return out;
}

}  // namespace devtest
