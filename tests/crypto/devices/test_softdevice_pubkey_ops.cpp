// Signing, verification, encryption and decryption on the software device. ECDSA signatures on every
// curve libcrypto knows and SM2 signatures verify with libcrypto; raw RSA
// signatures invert with libcrypto's public operation, and PKCS #1 v1.5
// signatures made by libcrypto verify here.
#include <kesta/crypto.h>
#include <kesta/device.h>

#include "softdevice_fixture.h"
#include "crypto/devices/software/softdevice.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using kesta_test::Bytes;
using softtest::export_keypair;
using softtest::fn;

Bytes sign(kesta_drv_keypair *kp, int32_t id, const Bytes &data, int32_t *rc)
{
    int32_t length = 0;
    *rc = fn().DeviceSign(kp, id, nullptr, data.data(), int32_t(data.size()), nullptr, 0, &length);
    if (*rc != 1) return {};
    Bytes sig(static_cast<size_t>(length));
    *rc = fn().DeviceSign(kp, id, nullptr, data.data(), int32_t(data.size()), sig.data(), length, &length);
    sig.resize(static_cast<size_t>(length));
    return sig;
}

// The EC public key of an exported key pair as a libcrypto key.
EVP_PKEY *peer_ec_key(const char *type, const char *group, const Bytes &point)
{
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    EVP_PKEY *key = nullptr;
    if (EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
        key = nullptr;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return key;
}

int peer_verify(EVP_PKEY *key, const Bytes &digest, const Bytes &sig)
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
    int ok = EVP_PKEY_verify_init(ctx) == 1 ? EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest.data(), digest.size())
                                            : -1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

// The RSA key pair as a libcrypto key, through its DER form.
EVP_PKEY *peer_rsa_key(kesta_drv_keypair *kp)
{
    Bytes blob = export_keypair(kp);
    unsigned char *der = nullptr;
    int32_t der_length = 0;
    if (KestaPKICryptoRSAPrivKeyToDER(blob.data(), int32_t(blob.size()), &der, &der_length) != 1) return nullptr;
    const unsigned char *p = der;
    EVP_PKEY *peer = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, der_length);
    kesta_free(der);
    return peer;
}

class SoftDevicePublicKeyOps : public ::testing::Test {
protected:
    void TearDown() override { KestaPKICryptoClearPseudoDevice(KestaPKICryptoGetPseudoDevice()); }
};

TEST_F(SoftDevicePublicKeyOps, EcdsaAndSm2VerifyWithLibcrypto)
{
    struct Case {
        int32_t curve, bits, id;
        const char *type, *group;
        size_t digest;
    } cases[] = {{1, 192, 2048, "EC", "P-192", 20},  {2, 224, 2048, "EC", "P-224", 28},
                 {3, 256, 2048, "EC", "P-256", 32},  {4, 384, 2048, "EC", "P-384", 48},
                 {5, 521, 2048, "EC", "P-521", 64},  {3, 256, 2048, "EC", "P-256", 64},
                 {7, 256, 4096, "SM2", "SM2", 32}};
    for (const auto &c : cases) {
        kesta_pki_ec_genparam param{c.curve, 1};
        kesta_drv_keypair *kp = nullptr;
        ASSERT_EQ(fn().DeviceGenerateKeypair(nullptr, 4, c.bits, &param, 2, nullptr, &kp), 1);
        Bytes blob = export_keypair(kp);
        size_t size = size_t(c.bits + 7) / 8;
        Bytes point(blob.begin() + 20, blob.begin() + 20 + long(2 * size + 1));
        EVP_PKEY *peer = peer_ec_key(c.type, c.group, point);
        ASSERT_NE(peer, nullptr) << c.group;
        kesta_drv_publickey *pub = fn().DeviceGetPublicKeyFromKeypair(kp);
        for (int round = 0; round < 4; ++round) {
            Bytes digest(c.digest);
            for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<unsigned char>(i * 37 + round * 11 + c.curve);
            int32_t rc = 0;
            Bytes sig = sign(kp, c.id, digest, &rc);
            ASSERT_EQ(rc, 1) << c.group;
            EXPECT_EQ(peer_verify(peer, digest, sig), 1) << c.group << " round " << round;
            EXPECT_EQ(fn().DeviceVerify(pub, c.id, nullptr, digest.data(), int32_t(digest.size()), sig.data(),
                                        int32_t(sig.size())),
                      1);
            digest[0] ^= 1;
            EXPECT_EQ(fn().DeviceVerify(pub, c.id, nullptr, digest.data(), int32_t(digest.size()), sig.data(),
                                        int32_t(sig.size())),
                      0);
        }
        int32_t length = 0;
        Bytes digest(32, 1);
        EXPECT_EQ(fn().DeviceSign(kp, 1024, nullptr, digest.data(), 32, nullptr, 0, &length), 0);
        EXPECT_EQ(fn().DeviceSign(kp, c.id, nullptr, digest.data(), 32, nullptr, 0, &length), 1);
        EXPECT_EQ(length, int32_t(2 * size + 32));
        unsigned char tiny[4];
        EXPECT_EQ(fn().DeviceSign(kp, c.id, nullptr, digest.data(), 32, tiny, 4, &length), -4);
        EXPECT_GT(length, 4);
        EXPECT_EQ(fn().DeviceSign(kp, c.id, nullptr, digest.data(), -1, nullptr, 0, &length), -1);
        fn().DeviceFreePublicKey(pub);
        EVP_PKEY_free(peer);
        fn().DeviceFreeKeypair(kp);
        EXPECT_EQ(fn().DeviceSign(kp, c.id, nullptr, digest.data(), 32, nullptr, 0, &length), -2);
    }
}

// SM2 signatures over e = SM3(Z || M), with Z of the default identity of
// GM/T 0009 computed by Python from the standard's formula, verify with the
// openssl tool given the message and that identity (pkeyutl and dgst), and
// fail with another identity.
TEST_F(SoftDevicePublicKeyOps, Sm2SignaturesVerifyWithOpensslDistid)
{
    kesta_pki_ec_genparam param{KESTA_PKI_CURVE_SM2, 1};
    kesta_drv_keypair *kp = nullptr;
    ASSERT_EQ(fn().DeviceGenerateKeypair(nullptr, 4, 256, &param, 2, nullptr, &kp), 1);
    Bytes blob = export_keypair(kp);
    ASSERT_EQ(blob.size(), 117u);
    Bytes point(blob.begin() + 20, blob.begin() + 85);
    EVP_PKEY *peer = peer_ec_key("SM2", "SM2", point);
    ASSERT_NE(peer, nullptr);
    std::string dir = kesta_test::temp_dir(), pub = dir + "/sm2_pub.pem";
    BIO *bio = BIO_new_file(pub.c_str(), "w");
    ASSERT_EQ(PEM_write_bio_PUBKEY(bio, peer), 1);
    BIO_free(bio);
    EVP_PKEY_free(peer);
    const char *e_of = R"(
import hashlib, sys
a = 0xFFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC
b = 0x28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93
gx = 0x32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7
gy = 0xBC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0
ident = b'1234567812345678'
point, message = bytes.fromhex(sys.argv[1]), bytes.fromhex(sys.argv[2])
z = hashlib.new('sm3', (len(ident) * 8).to_bytes(2, 'big') + ident + b''.join(v.to_bytes(32, 'big') for v in (a, b, gx, gy)) + point[1:]).digest()
print(hashlib.new('sm3', z + message).hexdigest(), end='')
)";
    for (const std::string &text : {std::string("message digest"), std::string(), std::string(1000, 'x')}) {
        SCOPED_TRACE(text.size());
        Bytes message(text.begin(), text.end());
        Bytes e = kesta_test::from_hex(
            kesta_test::run_ok({kesta_test::python(), "-c", e_of, kesta_test::to_hex(point), kesta_test::to_hex(message)}));
        int32_t rc = 0;
        Bytes sig = sign(kp, 4096, e, &rc);
        ASSERT_EQ(rc, 1);
        std::string msg = dir + "/sm2_msg.bin", sig_file = dir + "/sm2_sig.der";
        kesta_test::write_file(msg, message);
        kesta_test::write_file(sig_file, sig);
        for (const char *distid : {"distid:1234567812345678", "distid:1234567812345679"}) {
            bool right = std::strcmp(distid, "distid:1234567812345678") == 0;
            std::string out;
            int status = kesta_test::run({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", pub, "-rawin", "-digest",
                                          "sm3", "-in", msg, "-sigfile", sig_file, "-pkeyopt", distid},
                                         &out);
            EXPECT_EQ(status == 0 && out.find("Signature Verified Successfully") != std::string::npos, right) << out;
            status = kesta_test::run({"openssl", "dgst", "-sm3", "-verify", pub, "-sigopt", distid, "-signature",
                                      sig_file, msg},
                                     &out);
            EXPECT_EQ(status == 0 && out.find("Verified OK") != std::string::npos, right) << out;
        }
    }
    fn().DeviceFreeKeypair(kp);
}

TEST_F(SoftDevicePublicKeyOps, RsaRawSignatureAndPkcs1Verification)
{
    kesta_drv_keypair *kp = nullptr;
    ASSERT_EQ(fn().DeviceGenerateKeypair(nullptr, 1, 1024, nullptr, 2, "rsa", &kp), 1);
    EVP_PKEY *peer = peer_rsa_key(kp);
    ASSERT_NE(peer, nullptr);

    // Raw: sig^e mod n gives the block back.
    Bytes block(128);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<unsigned char>(i * 13 + 1);
    block[0] = 0x3F;
    int32_t rc = 0;
    Bytes sig = sign(kp, 768, block, &rc);
    ASSERT_EQ(rc, 1);
    ASSERT_EQ(sig.size(), 128u);
    BIGNUM *n = nullptr, *e = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(peer, OSSL_PKEY_PARAM_RSA_N, &n), 1);
    ASSERT_EQ(EVP_PKEY_get_bn_param(peer, OSSL_PKEY_PARAM_RSA_E, &e), 1);
    BIGNUM *s = BN_bin2bn(sig.data(), int(sig.size()), nullptr), *m = BN_new();
    BN_CTX *bn = BN_CTX_new();
    ASSERT_EQ(BN_mod_exp(m, s, e, n, bn), 1);
    Bytes back(128);
    BN_bn2binpad(m, back.data(), 128);
    EXPECT_EQ(back, block);
    BN_free(n), BN_free(e), BN_free(s), BN_free(m), BN_CTX_free(bn);
    Bytes short_block(127, 1);
    EXPECT_EQ(sign(kp, 768, short_block, &rc), Bytes());
    EXPECT_EQ(rc, 0);
    sign(kp, 2048, block, &rc);
    EXPECT_EQ(rc, -9);

    // PKCS #1 v1.5 over a payload, signed by libcrypto, verified here.
    const Bytes payload = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14,
                           1,    2,    3,    4,    5,    6,    7,    8,    9,    10,   11,   12,   13,   14,   15,
                           16,   17,   18,   19,   20};
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(peer, nullptr);
    ASSERT_EQ(EVP_PKEY_sign_init(ctx), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
    size_t sig_length = 128;
    Bytes peer_sig(sig_length);
    ASSERT_EQ(EVP_PKEY_sign(ctx, peer_sig.data(), &sig_length, payload.data(), payload.size()), 1);
    EVP_PKEY_CTX_free(ctx);
    kesta_drv_publickey *pub = fn().DeviceGetPublicKeyFromKeypair(kp);
    EXPECT_EQ(fn().DeviceVerify(pub, 256, nullptr, payload.data(), int32_t(payload.size()), peer_sig.data(), 128), 1);
    peer_sig[5] ^= 1;
    EXPECT_EQ(fn().DeviceVerify(pub, 256, nullptr, payload.data(), int32_t(payload.size()), peer_sig.data(), 128), 0);
    EXPECT_EQ(fn().DeviceVerify(pub, 768, nullptr, payload.data(), int32_t(payload.size()), peer_sig.data(), 128), -9);
    EXPECT_EQ(fn().DeviceVerify(nullptr, 256, nullptr, payload.data(), 1, peer_sig.data(), 128), -2);
    fn().DeviceFreePublicKey(pub);
    EVP_PKEY_free(peer);
}

// A DSA key of libcrypto imported as a "_KEYPAIR" blob signs; libcrypto
// verifies, and so does the key pair's public key here.
TEST_F(SoftDevicePublicKeyOps, DsaImportedKeySigns)
{
    EVP_PKEY_CTX *pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
    EVP_PKEY *params = nullptr, *peer = nullptr;
    ASSERT_EQ(EVP_PKEY_paramgen_init(pctx), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx, 1024), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_dsa_paramgen_q_bits(pctx, 160), 1);
    ASSERT_EQ(EVP_PKEY_paramgen(pctx, &params), 1);
    EVP_PKEY_CTX *kctx = EVP_PKEY_CTX_new(params, nullptr);
    ASSERT_EQ(EVP_PKEY_keygen_init(kctx), 1);
    ASSERT_EQ(EVP_PKEY_keygen(kctx, &peer), 1);
    auto number = [&](const char *name, int size) {
        BIGNUM *bn = nullptr;
        EVP_PKEY_get_bn_param(peer, name, &bn);
        Bytes out(static_cast<size_t>(size));
        BN_bn2binpad(bn, out.data(), size);
        BN_free(bn);
        return out;
    };
    Bytes p = number(OSSL_PKEY_PARAM_FFC_P, 128), q = number(OSSL_PKEY_PARAM_FFC_Q, 20),
          g = number(OSSL_PKEY_PARAM_FFC_G, 128), x = number(OSSL_PKEY_PARAM_PRIV_KEY, 20),
          y = number(OSSL_PKEY_PARAM_PUB_KEY, 128);
    Bytes blob = {'_', 'K', 'E', 'Y', 'P', 'A', 'I', 'R', 0, 0, 0, 2};
    auto word = [&](uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) blob.push_back(static_cast<unsigned char>(v >> shift));
    };
    word(uint32_t(3 * 128 + 2 * 20 + 8));
    word(128);
    blob.insert(blob.end(), p.begin(), p.end());
    word(20);
    for (const Bytes *part : {&q, &g, &x, &y}) blob.insert(blob.end(), part->begin(), part->end());
    kesta_drv_keypair *kp = nullptr;
    EXPECT_EQ(fn().DeviceImportKeypair(nullptr, blob.data(), int32_t(blob.size()), 1, "dsa", &kp), 0);
    ASSERT_EQ(fn().DeviceImportKeypair(nullptr, blob.data(), int32_t(blob.size()), 2, "dsa", &kp), 1);
    EXPECT_EQ(fn().DeviceGetKeypairBits(kp), 1024);
    EXPECT_EQ(export_keypair(kp), blob);
    kesta_drv_publickey *pub = fn().DeviceGetPublicKeyFromKeypair(kp);
    for (int round = 0; round < 3; ++round) {
        Bytes digest(20, static_cast<unsigned char>(round + 1));
        int32_t rc = 0;
        Bytes sig = sign(kp, 1024, digest, &rc);
        ASSERT_EQ(rc, 1);
        EXPECT_EQ(peer_verify(peer, digest, sig), 1);
        EXPECT_EQ(fn().DeviceVerify(pub, 1024, nullptr, digest.data(), 20, sig.data(), int32_t(sig.size())), 1);
    }
    Bytes wrong = blob;
    wrong[wrong.size() - 1] ^= 1;  // y no longer g^x mod p
    kesta_drv_keypair *bad = nullptr;
    EXPECT_EQ(fn().DeviceImportKeypair(nullptr, wrong.data(), int32_t(wrong.size()), 2, "bad", &bad), 0);
    fn().DeviceFreePublicKey(pub);
    EVP_PKEY_free(peer);
    EVP_PKEY_free(params);
    EVP_PKEY_CTX_free(kctx);
    EVP_PKEY_CTX_free(pctx);
}

// DER of GM/T 0009: SEQUENCE { INTEGER x1, INTEGER y1, OCTET STRING C3, OCTET STRING C2 }.
Bytes der_item(unsigned char tag, Bytes value)
{
    if (tag == 0x02) {
        while (value.size() > 1 && value[0] == 0 && !(value[1] & 0x80)) value.erase(value.begin());
        if (value[0] & 0x80) value.insert(value.begin(), 0);
    }
    Bytes out = {tag};
    if (value.size() < 128) {
        out.push_back(static_cast<unsigned char>(value.size()));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<unsigned char>(value.size() >> 8));
        out.push_back(static_cast<unsigned char>(value.size()));
    }
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

Bytes gmt_der(const Bytes &c1c2c3, size_t c, size_t L)
{
    auto at = c1c2c3.begin();
    Bytes x(at + 1, at + 1 + long(c)), y(at + 1 + long(c), at + 1 + long(2 * c));
    Bytes c2(at + 1 + long(2 * c), c1c2c3.end() - long(L)), c3(c1c2c3.end() - long(L), c1c2c3.end());
    Bytes body;
    for (const Bytes &item : {der_item(0x02, x), der_item(0x02, y), der_item(0x04, c3), der_item(0x04, c2)})
        body.insert(body.end(), item.begin(), item.end());
    return der_item(0x30, body);
}

// Reads the four values back into C1 || C2 || C3.
Bytes from_gmt_der(const Bytes &der, size_t c)
{
    size_t at = 0;
    auto item = [&](Bytes *value) {
        size_t length = der[at + 1];
        size_t header = 2;
        if (length & 0x80) {
            size_t count = length & 0x7F;
            length = 0;
            for (size_t i = 0; i < count; ++i) length = length << 8 | der[at + 2 + i];
            header += count;
        }
        if (value) value->assign(der.begin() + long(at + header), der.begin() + long(at + header + length));
        at += header + (value ? length : 0);
    };
    item(nullptr);  // the SEQUENCE header
    Bytes x, y, c3, c2;
    item(&x), item(&y), item(&c3), item(&c2);
    Bytes out = {0x04};
    for (Bytes *coordinate : {&x, &y}) {
        while (coordinate->size() > c) coordinate->erase(coordinate->begin());
        out.insert(out.end(), c - coordinate->size(), 0);
        out.insert(out.end(), coordinate->begin(), coordinate->end());
    }
    out.insert(out.end(), c2.begin(), c2.end());
    out.insert(out.end(), c3.begin(), c3.end());
    return out;
}

// SM2 ciphertexts C1 || C2 || C3 with SM3: ours decrypt with libcrypto (in
// the GM/T 0009 DER form) and libcrypto's decrypt here.
TEST_F(SoftDevicePublicKeyOps, Sm2EncryptionAgreesWithLibcrypto)
{
    kesta_pki_ec_genparam param{7, 0};
    kesta_drv_keypair *kp = nullptr;
    ASSERT_EQ(fn().DeviceGenerateKeypair(nullptr, 4, 256, &param, 1, "sm2enc", &kp), 1);
    Bytes blob = export_keypair(kp);
    BIGNUM *d = BN_bin2bn(blob.data() + blob.size() - 32, 32, nullptr);
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, blob.data() + 20, 65);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d);
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX *fctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
    EVP_PKEY *peer = nullptr;
    ASSERT_EQ(EVP_PKEY_fromdata_init(fctx), 1);
    ASSERT_EQ(EVP_PKEY_fromdata(fctx, &peer, EVP_PKEY_KEYPAIR, params), 1);
    EVP_PKEY_CTX_free(fctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(d);

    kesta_drv_publickey *pub = fn().DeviceGetPublicKeyFromKeypair(kp);
    const int32_t sm3 = 0x7000;
    for (size_t size : {size_t(1), size_t(32), size_t(100)}) {
        Bytes message(size);
        for (size_t i = 0; i < size; ++i) message[i] = static_cast<unsigned char>(i * 7 + size);
        int32_t length = 0;
        ASSERT_EQ(fn().DevicePublicKeyEncrypt(pub, 64, &sm3, message.data(), int32_t(size), nullptr, 0, &length), 1);
        EXPECT_EQ(length, int32_t(97 + size));
        Bytes ours(static_cast<size_t>(length));
        ASSERT_EQ(fn().DevicePublicKeyEncrypt(pub, 64, &sm3, message.data(), int32_t(size), ours.data(), length,
                                              &length),
                  1);
        Bytes der = gmt_der(ours, 32, 32);
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(peer, nullptr);
        ASSERT_EQ(EVP_PKEY_decrypt_init(ctx), 1);
        size_t plain_length = der.size();
        Bytes plain(plain_length);
        ASSERT_EQ(EVP_PKEY_decrypt(ctx, plain.data(), &plain_length, der.data(), der.size()), 1) << size;
        plain.resize(plain_length);
        EXPECT_EQ(plain, message);
        ASSERT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
        size_t cipher_length = 0;
        ASSERT_EQ(EVP_PKEY_encrypt(ctx, nullptr, &cipher_length, message.data(), size), 1);
        Bytes theirs(cipher_length);
        ASSERT_EQ(EVP_PKEY_encrypt(ctx, theirs.data(), &cipher_length, message.data(), size), 1);
        theirs.resize(cipher_length);
        EVP_PKEY_CTX_free(ctx);
        Bytes c1c2c3 = from_gmt_der(theirs, 32);
        Bytes back(c1c2c3.size());
        ASSERT_EQ(fn().DevicePrivateKeyDecrypt(kp, 64, &sm3, c1c2c3.data(), int32_t(c1c2c3.size()), back.data(),
                                               int32_t(back.size()), &length),
                  1);
        back.resize(static_cast<size_t>(length));
        EXPECT_EQ(back, message);
        c1c2c3.back() ^= 1;
        EXPECT_EQ(fn().DevicePrivateKeyDecrypt(kp, 64, &sm3, c1c2c3.data(), int32_t(c1c2c3.size()), back.data(),
                                               int32_t(back.size()), &length),
                  0);
        EXPECT_EQ(back, Bytes(back.size(), 0));
    }
    int32_t length = 0;
    Bytes one(1, 1);
    EXPECT_EQ(fn().DevicePublicKeyEncrypt(pub, 64, nullptr, one.data(), 1, nullptr, 0, &length), 0);
    EXPECT_EQ(fn().DevicePublicKeyEncrypt(pub, 80, &sm3, one.data(), 1, nullptr, 0, &length), -9);
    EXPECT_EQ(fn().DevicePrivateKeyDecrypt(kp, 48, &sm3, one.data(), 1, nullptr, 0, &length), 0);
    fn().DeviceFreePublicKey(pub);
    EVP_PKEY_free(peer);
}

// Raw RSA: the public operation of ours undoes the private one.
TEST_F(SoftDevicePublicKeyOps, RawRsaEncryptionRoundTrip)
{
    kesta_drv_keypair *kp = nullptr;
    ASSERT_EQ(fn().DeviceGenerateKeypair(nullptr, 1, 1024, nullptr, 1, "rsaenc", &kp), 1);
    kesta_drv_publickey *pub = fn().DeviceGetPublicKeyFromKeypair(kp);
    Bytes block(128, 0x42);
    block[0] = 0;
    Bytes encrypted(128), decrypted(128);
    int32_t length = 0;
    ASSERT_EQ(fn().DevicePublicKeyEncrypt(pub, 48, nullptr, block.data(), 128, encrypted.data(), 128, &length), 1);
    ASSERT_EQ(fn().DevicePrivateKeyDecrypt(kp, 48, nullptr, encrypted.data(), 128, decrypted.data(), 128, &length), 1);
    EXPECT_EQ(decrypted, block);
    EXPECT_EQ(fn().DevicePublicKeyEncrypt(pub, 16, nullptr, block.data(), 128, nullptr, 0, &length), -9);
    EXPECT_EQ(fn().DevicePrivateKeyDecrypt(kp, 48, nullptr, encrypted.data(), 127, decrypted.data(), 128, &length), 0);
    EXPECT_EQ(fn().DevicePrivateKeyDecrypt(kp, 48, nullptr, encrypted.data(), 128, decrypted.data(), 127, &length), -4);
    fn().DeviceFreePublicKey(pub);
}

// OAEP blocks made by libcrypto decode after our raw decryption; a wrong
// label, a changed byte or a hash outside MD5..SHA-512 give -1.
TEST_F(SoftDevicePublicKeyOps, OaepDecodeOfLibcryptoCiphertexts)
{
    kesta_drv_keypair *kp = nullptr;
    ASSERT_EQ(fn().DeviceGenerateKeypair(nullptr, 1, 1024, nullptr, 1, "oaep", &kp), 1);
    EVP_PKEY *peer = peer_rsa_key(kp);
    ASSERT_NE(peer, nullptr);
    struct Case {
        const char *md, *mgf;
        int32_t hash, mgf1;
        const char *label;
        size_t message;
    } cases[] = {{"SHA1", "SHA1", 0x2000, 1, nullptr, 20}, {"SHA256", "SHA256", 0x4000, 3, "label", 0},
                 {"SHA256", "SHA1", 0x4000, 1, "x", 62},    {"SHA384", "SHA512", 0x5000, 5, nullptr, 1},
                 {"MD5", "SHA224", 0x1000, 2, "L", 33}};
    for (const auto &c : cases) {
        Bytes message(c.message, 0x61);
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(peer, nullptr);
        ASSERT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_get_digestbyname(c.md));
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_get_digestbyname(c.mgf));
        if (c.label) {
            size_t n = std::strlen(c.label);
            auto *copy = static_cast<unsigned char *>(OPENSSL_malloc(n));
            std::memcpy(copy, c.label, n);
            EVP_PKEY_CTX_set0_rsa_oaep_label(ctx, copy, int(n));
        }
        size_t length = 128;
        Bytes cipher(length);
        ASSERT_EQ(EVP_PKEY_encrypt(ctx, cipher.data(), &length, message.data(), message.size()), 1) << c.md;
        EVP_PKEY_CTX_free(ctx);
        Bytes em(128), out(128);
        int32_t em_length = 0;
        ASSERT_EQ(fn().DevicePrivateKeyDecrypt(kp, 48, nullptr, cipher.data(), 128, em.data(), 128, &em_length), 1);
        auto label = reinterpret_cast<const unsigned char *>(c.label);
        int32_t label_length = c.label ? int32_t(std::strlen(c.label)) : 0;
        kesta_pki_oaep_param oaep{c.hash, c.mgf1, label, label_length};
        int32_t n = kesta::softdevice::OaepDecode(em.data(), &oaep, 128, out.data());
        ASSERT_EQ(n, int32_t(c.message)) << c.md;
        EXPECT_EQ(Bytes(out.begin(), out.begin() + n), message);
        kesta_pki_oaep_param wrong_label{c.hash, c.mgf1, reinterpret_cast<const unsigned char *>("other"), 5};
        EXPECT_EQ(kesta::softdevice::OaepDecode(em.data(), &wrong_label, 128, out.data()), -1);
        // SM3 is no OAEP hash; SHA-512 needs a block of 130 bytes at least.
        for (int32_t hash : {0x7000, 0x6000}) {
            kesta_pki_oaep_param other{hash, c.mgf1, label, label_length};
            EXPECT_EQ(kesta::softdevice::OaepDecode(em.data(), &other, 128, out.data()), -1);
        }
        for (size_t at : {size_t(0), size_t(5), size_t(127)}) {
            Bytes bad = em;
            bad[at] ^= 0x01;
            EXPECT_EQ(kesta::softdevice::OaepDecode(bad.data(), &oaep, 128, out.data()), -1) << at;
        }
    }
    EVP_PKEY_free(peer);
}

}  // namespace
