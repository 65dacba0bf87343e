// The decoder of CMS EnvelopedData on hostile input, fed once whole and
// once in pieces. Input: four octets seeding the piece sizes, then the
// message. The candidate recipient is the certificate and key of
// recipient.p12 (the seeds are encrypted to it), so decoding goes through
// recipient matching, key transport and content decryption. Whole and
// streamed decoding must agree: both succeed with the same plaintext and
// recipient, or neither does, unless a damaged key block's random key made
// one of them succeed by chance.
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

namespace {

// What one decryption gave: success with its plaintext, or failure.
struct Outcome {
    bool ok = false;
    std::vector<unsigned char> plain;
    bool operator==(const Outcome &o) const { return ok == o.ok && (!ok || plain == o.plain); }
};

Outcome decrypt_whole(const unsigned char *p, int32_t n)
{
    Handle whole;
    Outcome r;
    unsigned char *out = nullptr;
    int32_t length = 0;
    r.ok = KestaPKIMsgEnvelopedDataDecrypt(whole.h, p, n, &out, &length) == 1;
    if (r.ok) {
        FUZZ_CHECK(out && length >= 0 && whole.has_recipient());
        r.plain.assign(out, out + length);
    }
    KestaPKICryptoFreeMemory(out);
    return r;
}

Outcome decrypt_streamed(const unsigned char *p, int32_t n, uint32_t seed)
{
    fuzz::Pieces pieces(seed);
    Handle streamed;
    Outcome r;
    FUZZ_CHECK(KestaPKIMsgEnvelopedDataDecryptInit(streamed.h) == 1);
    bool updates_ok = true;
    for (int32_t at = 0; at < n && updates_ok;) {
        const int32_t piece = pieces.next(n - at);
        unsigned char *out = nullptr;
        int32_t length = -1;
        updates_ok = KestaPKIMsgEnvelopedDataDecryptUpdate(streamed.h, p + at, piece, &out, &length) == 1;
        if (updates_ok) {
            FUZZ_CHECK(out && length >= 0);
            r.plain.insert(r.plain.end(), out, out + length);
        }
        KestaPKICryptoFreeMemory(out);
        at += piece;
    }
    r.ok = updates_ok && KestaPKIMsgEnvelopedDataDecryptFinal(streamed.h) == 1;
    if (r.ok) FUZZ_CHECK(streamed.has_recipient());
    KestaPKIMsgEnvelopedDataIsContentInfo(streamed.h);
    KestaPKIMsgEnvelopedDataGetEncAlgorithm(streamed.h);
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 18)) return 0;
    fuzz::Input in(data, size);
    const uint32_t seed = in.word();
    const unsigned char *p = in.data();
    const int32_t n = in.size();
    if (n <= 0) return 0;

    const int32_t maybe = KestaPKIMsgEnvelopedDataMaybe(p, n);
    FUZZ_CHECK(maybe == 0 || maybe == 1);

    const Outcome whole = decrypt_whole(p, n), streamed = decrypt_streamed(p, n, seed);
    if (whole == streamed) return 0;
    // A damaged key block is answered with a fresh random content key (so
    // that no padding oracle shows), and that key ends in valid padding now
    // and then by chance. Such an outcome changes when repeated; only a
    // disagreement that repeats exactly is a fault.
    bool by_chance = false;
    for (int i = 0; i < 3 && !by_chance; ++i)
        by_chance = !(decrypt_whole(p, n) == whole) || !(decrypt_streamed(p, n, seed) == streamed);
    FUZZ_CHECK(by_chance);
    return 0;
}
