// CMS SignedData on hostile input. Input: four octets seeding the piece
// sizes, one length-prefixed part of detached content, then the message.
// The message goes through the certificate readers (the message layer's
// and P7c import), one-shot verification, detached verification over the
// content, and streamed verification fed in pieces; verifiers do not check validity periods, so that signatures are
// checked whatever the date. The one-shot and streamed verifiers must agree
// on the content they accept, and every getter of a verified message must
// answer.
#include <kesta/msg.h>

#include <vector>

#include "fuzz.h"

namespace {

// Owns one SignedData handle per verification pass, so the one-shot, streamed and detached runs
// never share state; the destructor frees the handle on every exit, including the early returns in
// streamed and detached.
struct Verifier {
    KESTA_PKI_MSG_SIGNEDDATA sd = KestaPKIMsgNewSignedData(0);
    Verifier()
    {
        FUZZ_CHECK(sd);
        // The validity setting is applied in the constructor, before any verify call can see the
        // handle, so every path built on this type verifies under the same rule.
        FUZZ_CHECK(KestaPKIMsgSignedDataSetIntegerAttribute(sd, KESTA_MSG_SD_CHECK_VALIDITY, 0, 0) == 1);
    }
    ~Verifier() { KestaPKIMsgFreeSignedData(sd); }
};

// Reads the message as a certificate source twice, as a P7c store and through the SignedData
// extractor; the two results are not compared, only checked for non-null entries and released.
void certificates(const unsigned char *p, int32_t n)
{
    if (KESTA_PKI_CERT_STORE *store = KestaPKICertLoadP7c(p, n)) {
        const int32_t count = KestaPKICertGetStoreCertCount(store);
        FUZZ_CHECK(count >= 0);
        // At most 16 entries are fetched, so a store that reports a huge count still costs little
        // per input.
        for (int32_t i = 0; i < count && i < 16; ++i) {
            KESTA_PKI_CERT *cert = KestaPKICertGetStoreCert(store, i);
            FUZZ_CHECK(cert);
            KestaPKICertFreeCert(cert);
        }
        KestaPKICertCloseStore(store);
    }
    KESTA_PKI_CERT **certs = nullptr;
    int32_t count = -1;
    // The array and count are used only after the extractor reports 1; then each of the count
    // slots must hold a certificate, and each is freed before the array itself.
    if (KestaPKIMsgSignedDataGetCert(p, n, &certs, &count) != 1) return;
    FUZZ_CHECK(count >= 0 && certs);
    for (int32_t i = 0; i < count; ++i) {
        FUZZ_CHECK(certs[i]);
        kesta_cert_free(certs[i]);
    }
    KestaPKICryptoFreeMemory(certs);
}

void text(KESTA_PKI_MSG_SIGNEDDATA sd, int32_t id, int32_t index)
{
    char *value = nullptr;
    // A success must come with a string; the pointer is released on both outcomes.
    if (KestaPKIMsgSignedDataGetStringAttribute(sd, id, index, &value) == 1) FUZZ_CHECK(value);
    KestaPKICryptoFreeMemory(value);
}

// Every getter of a message that verified, for each signer.
void walk(KESTA_PKI_MSG_SIGNEDDATA sd)
{
    int32_t signers = -1;
    // Reached only after a verify call returned 1, so the signer count must be available and not
    // negative.
    FUZZ_CHECK(KestaPKIMsgSignedDataGetIntegerAttribute(sd, KESTA_MSG_SD_SIGNER_COUNT, 0, &signers) == 1);
    FUZZ_CHECK(signers >= 0);
    text(sd, KESTA_MSG_SD_CONTENT_TYPE, 0);
    // Only the first four signers are walked, bounding the work on messages that list many.
    for (int32_t i = 0; i < signers && i < 4; ++i) {
        kesta_cert_free(KestaPKIMsgSignedDataGetSignCert(sd, i));
        for (int32_t id : {KESTA_MSG_SD_SIGN_ALGORITHM, KESTA_MSG_SD_HAS_TIMESTAMP, KESTA_MSG_SD_COUNTERSIGN_COUNT,
                           KESTA_MSG_SD_SIGNED_ATTR_COUNT, KESTA_MSG_SD_UNSIGNED_ATTR_COUNT}) {
            int32_t value = 0;
            // Return codes here are ignored: these getters only have to run without faulting.
            KestaPKIMsgSignedDataGetIntegerAttribute(sd, id, i, &value);
        }
        for (int32_t id : {KESTA_MSG_SD_SIGNING_TIME_TEXT, KESTA_MSG_SD_SIGNATURE_HEX}) text(sd, id, i);
        // Signed attributes are taken by index until one is not found, at most eight, with the
        // unsigned attribute of the same index fetched alongside; with three signed attributes,
        // indexes 0 to 2 succeed and index 3 breaks after its unsigned fetch.
        for (int32_t a = 0; a < 8; ++a) {
            char *type = nullptr;
            unsigned char *value = nullptr;
            int32_t length = -1;
            const int32_t rc = KestaPKIMsgSignedDataGetSignedAttribute(sd, i, a, &type, &value, &length);
            if (rc == 1) FUZZ_CHECK(type && value && length >= 0);
            KestaPKICryptoFreeMemory(type);
            KestaPKICryptoFreeMemory(value);
            // Reset so the unsigned getter starts from null outputs and nothing from the signed
            // call is freed twice.
            type = nullptr;
            value = nullptr;
            KestaPKIMsgSignedDataGetUnsignedAttribute(sd, i, a, &type, &value, &length);
            KestaPKICryptoFreeMemory(type);
            KestaPKICryptoFreeMemory(value);
            if (rc != 1) break;
        }
        int32_t counters = 0;
        // If this getter fails, counters stays 0 and no countersignature is touched; otherwise at
        // most four are visited.
        KestaPKIMsgSignedDataGetIntegerAttribute(sd, KESTA_MSG_SD_COUNTERSIGN_COUNT, i, &counters);
        for (int32_t c = 0; c < counters && c < 4; ++c) {
            KestaPKIMsgSignedDataVerifyCountersignature(sd, i, c, nullptr);
            kesta_cert_free(KestaPKIMsgSignedDataGetCountersignatureCert(sd, i, c));
        }
        // Verifying a signer's time stamp checks the token on its own, with
        // the trust environment of the private folder (empty).
        KestaPKIMsgSignedDataVerifyTimeStamp(sd, i, nullptr);
        kesta_cert_free(KestaPKIMsgSignedDataGetTSACert(sd, i));
        for (int32_t id : {KESTA_MSG_SD_TIMESTAMP_TIME, KESTA_MSG_SD_TIMESTAMP_SERIAL, KESTA_MSG_SD_TIMESTAMP_POLICY})
            text(sd, id, i);
    }
}

// One-shot verification: 1 with the content, else 0.
int32_t whole(const unsigned char *p, int32_t n, std::vector<unsigned char> *content)
{
    Verifier v;
    unsigned char *out = nullptr;
    int32_t length = -1;
    const int32_t rc = KestaPKIMsgSignedDataVerify(v.sd, p, n, &out, &length);
    if (rc == 1) {
        FUZZ_CHECK(out && length >= 0);
        // The content is copied out before the library buffer is freed below, and walk runs while
        // the handle in v is still alive.
        content->assign(out, out + length);
        walk(v.sd);
    }
    KestaPKICryptoFreeMemory(out);
    return rc;
}

int32_t streamed(const unsigned char *p, int32_t n, fuzz::Pieces &pieces, std::vector<unsigned char> *content)
{
    Verifier v;
    FUZZ_CHECK(KestaPKIMsgSignedDataVerifyInit(v.sd) == 1);
    // Each piece size is asked for with the remaining count; if the pieces come out as 3, 4 and 3
    // for n = 10, updates run at offsets 0, 3 and 7.
    for (int32_t at = 0; at < n;) {
        const int32_t piece = pieces.next(n - at);
        unsigned char *out = nullptr;
        int32_t length = -1;
        const int32_t rc = KestaPKIMsgSignedDataVerifyUpdate(v.sd, p + at, piece, &out, &length);
        if (rc != 1) {
            KestaPKICryptoFreeMemory(out);
            return rc;
        }
        FUZZ_CHECK(out && length >= 0);
        // Each update's output is appended, so content ends as the concatenation that the entry
        // point compares with the one-shot result.
        content->insert(content->end(), out, out + length);
        KestaPKICryptoFreeMemory(out);
        at += piece;
    }
    // Final runs only after every piece was accepted; any failing update has already returned its
    // code.
    const int32_t rc = KestaPKIMsgSignedDataVerifyFinal(v.sd);
    if (rc == 1) walk(v.sd);
    return rc;
}

void detached(const unsigned char *content, int32_t content_length, const unsigned char *p, int32_t n,
              fuzz::Pieces &pieces)
{
    {
        // One-shot detached verification runs in its own scope; its result is ignored, and its
        // handle is freed before the streamed detached pass builds a new one.
        Verifier v;
        KestaPKIMsgSignedDataDetachedVerify(v.sd, content, content_length, p, n);
    }
    Verifier v;
    if (KestaPKIMsgSignedDataDetachedVerifyInit(v.sd, p, n) != 1) return;
    for (int32_t at = 0; at < content_length;) {
        const int32_t piece = pieces.next(content_length - at);
        if (KestaPKIMsgSignedDataDetachedVerifyUpdate(v.sd, content + at, piece) != 1) return;
        at += piece;
    }
    if (KestaPKIMsgSignedDataDetachedVerifyFinal(v.sd) == 1) walk(v.sd);
}

}  // namespace

FUZZ_IN_PRIVATE_ROOT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 18)) return 0;
    fuzz::Input in(data, size);
    fuzz::Pieces pieces(in.word());
    auto [content, content_length] = in.part();
    const unsigned char *p = in.data();
    const int32_t n = in.size();
    // Nothing is left for the message once the seed word and content part are taken.
    if (n <= 0) return 0;

    certificates(p, n);
    std::vector<unsigned char> one, many;
    const int32_t rc_whole = whole(p, n, &one);
    const int32_t rc_streamed = streamed(p, n, pieces, &many);
    // Content is compared only when both verifiers accepted; acceptance by just one of them is not
    // checked here.
    if (rc_whole == 1 && rc_streamed == 1) FUZZ_CHECK(one == many);
    // Runs last and shares pieces with the streamed pass, so its piece sizes continue from
    // wherever that pass left the sequence.
    detached(content, content_length, p, n, pieces);
    return 0;
}
