// The certificate handle on hostile input. First octet 0: the rest is a
// certificate (DER, Base64 or PEM); a handle that comes back answers every
// attribute reader, its extensions' values go through the string
// decoder, and each of its three encodings reads back to an equal handle.
// Otherwise the second octet picks a kind of the string decoder and the
// rest is its input: a value handed out ends with a NUL it does not count.
#include <kesta/cert.h>
#include <kesta/crypto.h>

#include "fuzz.h"

namespace {

void decode_string(int32_t kind, const unsigned char *p, int32_t n)
{
    unsigned char *value = nullptr;
    int32_t length = -1;
    const int32_t rc = KestaPKIDecodeStringExtension(kind, p, n, &value, &length);
    if (rc == 1) FUZZ_CHECK(value && length >= 0 && value[length] == 0);
    KestaPKICryptoFreeMemory(value);
}

void attributes(KESTA_PKI_CERT *cert)
{
    for (int32_t id = 1; id <= 52; ++id) {
        int32_t number = 0;
        KestaPKICertGetCertIntegerAttribute(cert, id, &number);
        char *text = nullptr;
        if (KestaPKICertGetCertStringAttribute(cert, id, &text) == 1) FUZZ_CHECK(text);
        KestaPKICryptoFreeMemory(text);
    }
    for (int32_t id = KESTA_PKI_CERT_ATTR_CERT_HASH; id <= KESTA_PKI_CERT_ATTR_PUBKEY_HASH; ++id) {
        unsigned char *digest = nullptr;
        int32_t length = 0;
        if (KestaPKICertGetCertHashAttribute(cert, id, KESTA_PKI_HASH_SHA1, &digest, &length) == 1)
            FUZZ_CHECK(digest && length == 20);
        KestaPKICryptoFreeMemory(digest);
    }
}

void extensions(KESTA_PKI_CERT *cert)
{
    static const char *const kOids[] = {"2.5.29.14", "2.5.29.15", "2.5.29.17", "2.5.29.19", "2.5.29.31",
                                        "2.5.29.32", "2.5.29.35", "2.5.29.37", "1.3.6.1.5.5.7.1.1",
                                        "1.2.840.113549.1.9.15", "1.3.6.1.4.1.311.20.2"};
    for (const char *oid : kOids) {
        int32_t critical = -1;
        unsigned char *value = nullptr;
        int32_t length = 0;
        if (KestaPKICertFindExtension(cert, oid, &critical, &value, &length) == 1) {
            FUZZ_CHECK(value && length >= 0 && (critical == 0 || critical == 1));
            for (int32_t kind = 1; kind <= 13; ++kind) decode_string(kind, value, length);
        }
        KestaPKICryptoFreeMemory(value);
    }
}

void encodings(KESTA_PKI_CERT *cert)
{
    for (int32_t format : {KESTA_PKI_CERT_ENCODE_DER, KESTA_PKI_CERT_ENCODE_PEM, KESTA_PKI_CERT_ENCODE_BASE64}) {
        unsigned char *out = nullptr;
        int32_t length = 0;
        FUZZ_CHECK(KestaPKICertGetCertEncode(cert, format, &out, &length) == 1 && out && length > 0);
        KESTA_PKI_CERT *again = KestaPKICertNewCert(out, length);
        FUZZ_CHECK(again && KestaPKICertEqual(cert, again) == 1);
        KestaPKICertFreeCert(again);
        KestaPKICryptoFreeMemory(out);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 18)) return 0;
    fuzz::Input in(data, size);
    if (in.byte() != 0) {
        const int32_t kind = in.byte() % 15;
        decode_string(kind, in.data(), in.size());
        return 0;
    }
    KESTA_PKI_CERT *cert = KestaPKICertNewCert(in.data(), in.size());
    if (!cert) return 0;
    attributes(cert);
    extensions(cert);
    encodings(cert);
    KESTA_PKI_CERT *copy = KestaPKICertDupCert(cert);
    FUZZ_CHECK(copy && KestaPKICertEqual(cert, copy) == 1);
    KestaPKICertFreeCert(copy);
    KestaPKICertFreeCert(cert);
    return 0;
}
