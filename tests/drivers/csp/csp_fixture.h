// Helpers of the CspTokenDev tests: the driver registered in the machine hive
// with the signature the build wrote, tokens of the vendor library's
// simulator, "_KEYPAIR" blobs of openssl keys, and the openssl checks.
#pragma once

#include <kesta/crypto.h>
#include <kesta/device.h>

#include "crypto/devices/driver_fixture.h"
#include "sim/csp/csp_tokens.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace csptest {

using kesta_test::Bytes;

constexpr int32_t kType = 23;  // the device type of the tests' registry entry
const Bytes kSerialA = {0x01, 0x02, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
const Bytes kSerialB = {0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5, 0x06, 0x17};
constexpr const char *kUserPin = "1234";
constexpr const char *kSoPin = "87654321";

// The driver's registry entry, with the signature kesta_sign_driver wrote.
inline void register_driver()
{
    std::string library = KESTA_CSP_DRIVER;
    std::string signature = kesta_test::read_text(library + ".sig.b64");
    devtest::write_registry({{"CspToken",
                              {devtest::sz("dllpath", library), devtest::sz("signature", signature),
                               devtest::sz("class", "COM"), devtest::dword("type", kType)}}});
}

// The devices of the entry, in the order the driver lists them.
inline std::vector<KESTA_PKI_DEVICE> devices(int32_t flags)
{
    std::vector<KESTA_PKI_DEVICE> out;
    KESTA_PKI_DEVICE_LIST list = KestaPKICryptoGetAllDevices(kType, flags);
    EXPECT_NE(list, nullptr);
    for (int32_t i = 0; i < KestaPKICryptoGetDeviceCount(list); ++i) out.push_back(KestaPKICryptoGetDevice(list, i));
    KestaPKICryptoFreeDevices(list);
    return out;
}

inline void free_all(std::vector<KESTA_PKI_DEVICE> &list)
{
    for (auto d : list) KestaPKICryptoFreeDevice(d);
    list.clear();
}

// A text the library hands out in its memory (1 expected), as a string.
template <class Get>
std::string text_of(Get get)
{
    char *s = nullptr;
    EXPECT_EQ(get(&s), 1);
    std::string out = s ? s : "";
    KestaPKICryptoFreeMemory(s);
    return out;
}
inline std::string serial_of(KESTA_PKI_DEVICE d)
{
    return text_of([&](char **s) { return KestaPKICryptoGetSerialNumber(d, s); });
}
inline std::string label_of(KESTA_PKI_KEYPAIR kp)
{
    return text_of([&](char **s) { return KestaPKICryptoGetKeypairLabel(kp, s); });
}

// The key pair's public key as a SubjectPublicKeyInfo PEM file for openssl.
inline std::string public_key_file(KESTA_PKI_KEYPAIR kp, const std::string &name)
{
    KESTA_PKI_PUBLICKEY pub = KestaPKICryptoGetPublicKeyFromKeypair(kp);
    EXPECT_NE(pub, nullptr);
    unsigned char *der = nullptr;
    int32_t n = 0;
    EXPECT_EQ(KestaPKICryptoGetSubjectPublicKeyInfoEncode(pub, &der, &n), 1);
    std::string path = kesta_test::temp_dir() + "/" + name + ".spki.der";
    kesta_test::write_file(path, Bytes(der, der + n));
    KestaPKICryptoFreeMemory(der);
    KestaPKICryptoFreePublicKey(pub);
    std::string pem = kesta_test::temp_dir() + "/" + name + ".spki.pem";
    kesta_test::run_ok({"openssl", "pkey", "-pubin", "-inform", "DER", "-in", path, "-out", pem});
    return pem;
}

inline void be32(Bytes &out, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<unsigned char>(v >> s));
}

// The RSA "_KEYPAIR" blob of an openssl key: n, e, d, p, q, dP, dQ, qInv,
// each as a big-endian length and unsigned big-endian value.
inline Bytes keypair_blob(const std::string &pem)
{
    FILE *f = std::fopen(pem.c_str(), "r");
    EVP_PKEY *key = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) std::fclose(f);
    EXPECT_NE(key, nullptr);
    Bytes body;
    for (const char *name : {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_D,
                             OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
                             OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1}) {
        BIGNUM *bn = nullptr;
        EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1) << name;
        Bytes v(size_t(BN_num_bytes(bn)));
        BN_bn2bin(bn, v.data());
        BN_clear_free(bn);
        be32(body, uint32_t(v.size()));
        body.insert(body.end(), v.begin(), v.end());
    }
    EVP_PKEY_free(key);
    Bytes blob = {'_', 'K', 'E', 'Y', 'P', 'A', 'I', 'R'};
    be32(blob, 1);
    be32(blob, uint32_t(body.size()));
    blob.insert(blob.end(), body.begin(), body.end());
    return blob;
}

// Puts a container on the token in the reader, through the vendor library
// as another program would: the keys and certificates its parameter bits
// name (0x1 exchange key, 0x2 its certificate, 0x10000 signature key,
// 0x20000 its certificate).
inline void put_container(const char *reader, const char *container, uint32_t param, const Bytes &cert)
{
    HSHANDLE card = nullptr;
    int32_t tries;
    ASSERT_EQ(HSConnectDev(reader, &card), HS_OK);
    ASSERT_EQ(HSVerifyUserPin(card, kUserPin, &tries), HS_OK);
    ASSERT_EQ(HSCreateContainer(card, container), HS_OK);
    for (uint32_t spec : {1u, 2u}) {
        uint32_t key_bit = spec == 1 ? 0x1 : 0x10000, cert_bit = spec == 1 ? 0x2 : 0x20000;
        if (param & key_bit) {
            ASSERT_EQ(HSGenRSA(card, container, spec), HS_OK);
        }
        if (param & cert_bit) {
            ASSERT_EQ(HSWriteCert(card, container, spec, cert.data(), uint32_t(cert.size())), HS_OK);
        }
    }
    HSDisconnectDev(card);
}

// A verify-password callback that logs in with the PIN of its type.
inline int32_t login_callback(void *, KESTA_PKI_DEVICE device, int32_t pinType, const char *, char **pinOut)
{
    const char *pin = pinType == 2 ? kSoPin : kUserPin;
    int32_t tries = 0;
    int32_t rc = KestaPKICryptoVerifyPwd(device, pinType, pin, &tries);
    if (rc != 1) return rc;
    *pinOut = static_cast<char *>(KestaPKICryptoAllocMemory(int32_t(std::strlen(pin) + 1)));
    std::strcpy(*pinOut, pin);
    return 1;
}

// Tokens plugged in before each test: tokA (serial A) in "Reader 1" beside
// the empty "Reader 0", and the driver registered.
class CspDriverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        make_token("tokA", "Token A", kSerialA, kUserPin, kSoPin, 3);
        plug({{"Reader 0", ""}, {"Reader 1", "tokA"}});
        register_driver();
    }
    void TearDown() override
    {
        free_all(open);
        devtest::remove_registry();
    }
    // The first device (flags 5: no prompts, no PIN cache, so only the
    // driver's and the token's log-in state count).
    KESTA_PKI_DEVICE first(int32_t flags = KESTA_PKI_DEVFLAG_NO_UI | KESTA_PKI_DEVFLAG_NO_PIN_CACHE)
    {
        std::vector<KESTA_PKI_DEVICE> list = devices(flags);
        EXPECT_FALSE(list.empty());
        if (list.empty()) return nullptr;
        for (size_t i = 1; i < list.size(); ++i) open.push_back(list[i]);
        open.push_back(list[0]);
        return list[0];
    }
    void login(KESTA_PKI_DEVICE d)
    {
        int32_t tries = 0;
        ASSERT_EQ(KestaPKICryptoVerifyPwd(d, 1, kUserPin, &tries), 1);
    }
    std::vector<KESTA_PKI_DEVICE> open;
};

}  // namespace csptest
