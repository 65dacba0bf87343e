// The certificate match language on hostile queries. Input: one
// length-prefixed certificate, then the query text. With no certificate
// the query's syntax is checked (keys and values are not); with one the
// query is evaluated. Both answer with one of the documented codes, and a
// query whose syntax is refused is never evaluated to an answer.
#include <kesta/cert.h>

#include <string>

#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 16)) return 0;
    fuzz::Input in(data, size);
    auto [cert_der, cert_length] = in.part();
    const std::string query(reinterpret_cast<const char *>(in.data()), size_t(in.size()));

    const int32_t syntax = KestaPKICertMatch(nullptr, query.c_str());
    FUZZ_CHECK(syntax >= -1 && syntax <= 1);
    KESTA_PKI_CERT *cert = cert_length ? KestaPKICertNewCert(cert_der, cert_length) : nullptr;
    if (cert) {
        const int32_t verdict = KestaPKICertMatch(cert, query.c_str());
        FUZZ_CHECK(verdict >= -2 && verdict <= 1);
        if (syntax == -1) FUZZ_CHECK(verdict < 0);
        KestaPKICertFreeCert(cert);
    }
    return 0;
}
