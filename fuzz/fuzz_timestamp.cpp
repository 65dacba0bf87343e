// Time-stamp tokens verified on their own, on hostile input, without the
// network. Input: one length-prefixed certificate (offered as the TSA's),
// then the token. The trust environment of the private folder is empty, so
// the token's TSA is never trusted: every token is refused, after its
// structure, imprint and signature have been read and checked.
#include <kesta/msg.h>

#include "fuzz.h"

FUZZ_IN_PRIVATE_ROOT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 18)) return 0;
    fuzz::Input in(data, size);
    auto [cert_der, cert_length] = in.part();
    KESTA_PKI_CERT *cert = cert_length ? kesta_cert_new(cert_der, cert_length, nullptr) : nullptr;
    KESTA_PKI_TIMESTAMP ts = KestaPKIMsgVerifyTimeStampToken(in.data(), in.size(), cert);
    FUZZ_CHECK(ts == nullptr);
    kesta_cert_free(cert);
    return 0;
}
