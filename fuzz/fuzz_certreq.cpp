// PKCS #10 requests on hostile input (DER, Base64 or PEM). A request that
// decodes is read-only, answers its getters, verifies or not, and encodes
// to bytes that decode to a request with the same subject and verdict.
#include <kesta/cert.h>

#include "fuzz.h"

namespace {

struct Request {
    KESTA_PKI_CERTREQ r;
    explicit Request(KESTA_PKI_CERTREQ request) : r(request) {}
    ~Request() { KestaPKICertReqFree(r); }
};

fuzz::Result<unsigned char> subject(KESTA_PKI_CERTREQ r, int32_t *length)
{
    unsigned char *der = nullptr;
    *length = -1;
    FUZZ_CHECK(KestaPKICertReqGetSubject(r, &der, length) == 1 && der && *length >= 0);
    return fuzz::Result<unsigned char>(der);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > (1u << 18)) return 0;
    Request req(KestaPKICertReqDecode(data, int32_t(size)));
    if (!req.r) return 0;
    for (int32_t id : {KESTA_PKI_CERTREQ_VERSION, KESTA_PKI_CERTREQ_SIGNALGORITHM}) {
        int32_t value = 0;
        FUZZ_CHECK(KestaPKICertReqGetIntegerAttribute(req.r, id, &value) == 1);
    }
    for (int32_t id = KESTA_PKI_CERTREQ_SUBJECT; id <= KESTA_PKI_CERTREQ_CN_LIST; ++id) {
        char *text = nullptr;
        if (KestaPKICertReqGetStringAttribute(req.r, id, &text) == 1) FUZZ_CHECK(text);
        KestaPKICryptoFreeMemory(text);
    }
    FUZZ_CHECK(KestaPKICertReqSetStringAttribute(req.r, KESTA_PKI_CERTREQ_CN, "x") != 1);
    KESTA_PKI_PUBLICKEY key = KestaPKICertReqGetPublicKey(req.r);
    FUZZ_CHECK(key);
    KestaPKICryptoFreePublicKey(key);
    const int32_t verdict = KestaPKICertReqVerify(req.r);
    FUZZ_CHECK(verdict == 0 || verdict == 1);

    int32_t subject_length = 0;
    auto name = subject(req.r, &subject_length);
    unsigned char *der = nullptr;
    int32_t length = 0;
    FUZZ_CHECK(KestaPKICertReqGetEncode(req.r, &der, &length) == 1);
    fuzz::Result<unsigned char> encoding(der);
    Request again(KestaPKICertReqDecode(der, length));
    FUZZ_CHECK(again.r);
    int32_t again_length = 0;
    auto again_name = subject(again.r, &again_length);
    FUZZ_CHECK(fuzz::same(name.get(), subject_length, again_name.get(), again_length));
    FUZZ_CHECK(KestaPKICertReqVerify(again.r) == verdict);
    return 0;
}
