// The decoder of CMS EnvelopedData on hostile input, with no candidate
// key: it reads up to the recipients and must refuse there or earlier.
// Input: four octets seeding the piece sizes, then the message, fed once
// whole and once in pieces. Neither way may hand out plaintext, name a
// recipient certificate or succeed.
#include <kesta/msg.h>

#include "fuzz.h"

namespace {

struct Handle {
    KESTA_PKI_ENVELOPEDDATA h = KestaPKIMsgNewEnvelopedData(0);
    Handle() { FUZZ_CHECK(h); }
    ~Handle() { KestaPKIMsgFreeEnvelopedData(h); }
};

}  // namespace

FUZZ_IN_PRIVATE_ROOT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 18)) return 0;
    fuzz::Input in(data, size);
    fuzz::Pieces pieces(in.word());
    const unsigned char *p = in.data();
    const int32_t n = in.size();
    if (n <= 0) return 0;

    const int32_t maybe = KestaPKIMsgEnvelopedDataMaybe(p, n);
    FUZZ_CHECK(maybe == 0 || maybe == 1);

    Handle whole;
    unsigned char *out = nullptr;
    int32_t length = 0;
    FUZZ_CHECK(KestaPKIMsgEnvelopedDataDecrypt(whole.h, p, n, &out, &length) != 1);
    KestaPKICryptoFreeMemory(out);
    FUZZ_CHECK(KestaPKIMsgEnvelopedDataGetCert(whole.h) == nullptr);

    Handle streamed;
    FUZZ_CHECK(KestaPKIMsgEnvelopedDataDecryptInit(streamed.h) == 1);
    for (int32_t at = 0; at < n;) {
        const int32_t piece = pieces.next(n - at);
        out = nullptr;
        length = -1;
        const int32_t rc = KestaPKIMsgEnvelopedDataDecryptUpdate(streamed.h, p + at, piece, &out, &length);
        if (rc == 1) FUZZ_CHECK(out && length == 0);
        KestaPKICryptoFreeMemory(out);
        if (rc != 1) break;
        at += piece;
    }
    FUZZ_CHECK(KestaPKIMsgEnvelopedDataDecryptFinal(streamed.h) != 1);
    FUZZ_CHECK(KestaPKIMsgEnvelopedDataGetCert(streamed.h) == nullptr);
    KestaPKIMsgEnvelopedDataIsContentInfo(streamed.h);
    KestaPKIMsgEnvelopedDataGetEncAlgorithm(streamed.h);
    return 0;
}
