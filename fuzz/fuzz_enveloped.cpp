// The decoder of CMS EnvelopedData on hostile input, fed once whole and
// once in pieces. Input: four octets seeding the piece sizes, then the
// message. The candidate recipient is the certificate and key of
// recipient.p12 (the seeds are encrypted to it), so decoding goes through
// recipient matching, key transport and content decryption. Whole and
// streamed decoding must agree: both succeed with the same plaintext and
// recipient, or neither does.
#include <kesta/msg.h>

#include <vector>

#include "fuzz.h"

namespace {

KESTA_PKI_CERT_STORE *recipient;

struct Handle {
    KESTA_PKI_ENVELOPEDDATA h = KestaPKIMsgNewEnvelopedData(0);
    Handle() { FUZZ_CHECK(h && KestaPKIMsgEnvelopedDataAddStore(h, recipient) == 1); }
    ~Handle() { KestaPKIMsgFreeEnvelopedData(h); }
    bool has_recipient() const
    {
        KESTA_PKI_CERT *cert = KestaPKIMsgEnvelopedDataGetCert(h);
        kesta_cert_free(cert);
        return cert != nullptr;
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::private_root();
    FILE *file = std::fopen(KESTA_FUZZ_RECIPIENT, "rb");
    FUZZ_CHECK(file);
    std::vector<unsigned char> pfx(1 << 14);
    pfx.resize(std::fread(pfx.data(), 1, pfx.size(), file));
    std::fclose(file);
    recipient = KestaPKICertLoadPFX(pfx.data(), int32_t(pfx.size()), "fuzz");
    FUZZ_CHECK(recipient);
    return 0;
}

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
    const bool whole_ok = KestaPKIMsgEnvelopedDataDecrypt(whole.h, p, n, &out, &length) == 1;
    std::vector<unsigned char> expected;
    if (whole_ok) {
        FUZZ_CHECK(out && length >= 0 && whole.has_recipient());
        expected.assign(out, out + length);
    }
    KestaPKICryptoFreeMemory(out);

    Handle streamed;
    FUZZ_CHECK(KestaPKIMsgEnvelopedDataDecryptInit(streamed.h) == 1);
    std::vector<unsigned char> got;
    bool updates_ok = true;
    for (int32_t at = 0; at < n && updates_ok;) {
        const int32_t piece = pieces.next(n - at);
        out = nullptr;
        length = -1;
        updates_ok = KestaPKIMsgEnvelopedDataDecryptUpdate(streamed.h, p + at, piece, &out, &length) == 1;
        if (updates_ok) {
            FUZZ_CHECK(out && length >= 0);
            got.insert(got.end(), out, out + length);
        }
        KestaPKICryptoFreeMemory(out);
        at += piece;
    }
    const bool streamed_ok = updates_ok && KestaPKIMsgEnvelopedDataDecryptFinal(streamed.h) == 1;
    FUZZ_CHECK(whole_ok == streamed_ok);
    if (streamed_ok) FUZZ_CHECK(got == expected && streamed.has_recipient());
    KestaPKIMsgEnvelopedDataIsContentInfo(streamed.h);
    KestaPKIMsgEnvelopedDataGetEncAlgorithm(streamed.h);
    return 0;
}
