// Self-signed P-256 certificates "CN=<prefix> <i>" without extensions, made
// by libcrypto for benchmarks over many certificates: the first count of a
// growing list of DER encodings (made once per program and prefix).
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <map>
#include <string>
#include <vector>

namespace kesta_bench {

inline const std::vector<std::vector<unsigned char>> &made_certificates(const std::string &prefix, int count)
{
    static std::map<std::string, std::vector<std::vector<unsigned char>>> lists;
    std::vector<std::vector<unsigned char>> &made = lists[prefix];
    if (int(made.size()) >= count) return made;
    EVP_PKEY *key = EVP_EC_gen("P-256");
    for (int i = int(made.size()); i < count; ++i) {
        X509 *x = X509_new();
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), i + 1);
        X509_gmtime_adj(X509_getm_notBefore(x), 0);
        X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 365);
        const std::string cn = prefix + " " + std::to_string(i);
        X509_NAME *name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(cn.c_str()), -1,
                                   -1, 0);
        X509_set_issuer_name(x, name);
        X509_set_pubkey(x, key);
        X509_sign(x, key, EVP_sha256());
        unsigned char *p = nullptr;
        const int n = i2d_X509(x, &p);
        made.emplace_back(p, p + n);
        OPENSSL_free(p);
        X509_free(x);
    }
    EVP_PKEY_free(key);
    return made;
}

}  // namespace kesta_bench
