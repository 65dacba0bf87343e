// The typical certificate of the benchmarks: cryptography.io's server
// certificate of the cryptography vectors (1473 octets), as DER.
#pragma once

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <vector>

namespace kesta_bench {

inline const std::vector<unsigned char> &sample_certificate()
{
    static std::vector<unsigned char> der = [] {
        std::vector<unsigned char> out;
        FILE *f = std::fopen("/usr/lib/python3/dist-packages/cryptography_vectors/x509/cryptography.io.pem", "r");
        X509 *x = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
        if (f) std::fclose(f);
        unsigned char *p = nullptr;
        int n = x ? i2d_X509(x, &p) : 0;
        if (n > 0) out.assign(p, p + n);
        OPENSSL_free(p);
        X509_free(x);
        return out;
    }();
    return der;
}

}  // namespace kesta_bench
