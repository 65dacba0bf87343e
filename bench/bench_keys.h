// Keys and certificates the benchmarks make with libcrypto and hand to both
// sides: a self-signed certificate of a libcrypto key, and that key imported
// into the software device, so that ours and libcrypto work on the same key.
#pragma once

#include <kesta/cert.h>
#include <kesta/crypto.h>
#include <kesta/device.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>

namespace kesta_bench {

// A self-signed certificate of key, CN=name, valid from an hour ago for a
// day, with the key usage given (openssl's text form, e.g.
// "critical,digitalSignature"; empty: none).
inline X509 *self_signed(EVP_PKEY *key, const char *name, const char *key_usage = "")
{
    X509 *cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    X509_NAME *n = X509_NAME_new();
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(name), -1, -1, 0);
    X509_set_subject_name(cert, n);
    X509_set_issuer_name(cert, n);
    X509_NAME_free(n);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    if (*key_usage) {
        X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_key_usage, key_usage);
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());
    return cert;
}

// Our certificate handle of a libcrypto certificate.
inline KESTA_PKI_CERT *our_cert(X509 *cert)
{
    unsigned char *der = nullptr;
    const int length = i2d_X509(cert, &der);
    KESTA_PKI_CERT *ours = kesta_cert_new(der, length, nullptr);
    OPENSSL_free(der);
    return ours;
}

// A libcrypto RSA or P-256 key imported into the software device (usage 2:
// signing, 1: exchange), NULL on failure.
inline KESTA_PKI_KEYPAIR import_key(EVP_PKEY *key, const std::string &label, int32_t usage = 2)
{
    unsigned char *blob = nullptr;
    int32_t length = 0;
    if (EVP_PKEY_is_a(key, "RSA")) {
        unsigned char *der = nullptr;
        const int der_length = i2d_PrivateKey(key, &der);
        KestaPKICryptoRSAPrivKeyFromDER(der, der_length, &blob, &length);
        OPENSSL_free(der);
    } else {
        unsigned char point[65], d[32];
        size_t point_length = 0;
        BIGNUM *scalar = nullptr;
        EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &point_length);
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &scalar);
        BN_bn2binpad(scalar, d, 32);
        BN_clear_free(scalar);
        KestaPKICryptoEncodeECCKeyPair(KESTA_PKI_CURVE_P256, point + 1, 32, point + 33, 32, d, 32, &blob, &length);
    }
    KESTA_PKI_KEYPAIR kp = nullptr;
    if (blob)
        KestaPKICryptoImportKeypair(KestaPKICryptoGetPseudoDevice(), blob, length, usage, label.c_str(), &kp);
    KestaPKICryptoFreeMemory(blob);
    return kp;
}

}  // namespace kesta_bench
