// The incremental BER decoder and the incremental OCTET STRING decoder fed
// in pieces. Input: one octet choosing the decoder, four octets seeding the
// piece sizes, then the bytes. Each must agree with the one-shot reader of
// the same bytes. The string decoder gives the verdict, the octet count and
// the value octets of the one-shot OCTET STRING reader. The TLV decoder and
// the one-shot ANY reader check different things (the ANY reader refuses
// the universal identifiers ANY does not take; the TLV decoder walks the
// contents of a definite constructed TLV, which the ANY reader keeps
// unread), so: a complete TLV is the one the ANY reader takes, same octets,
// or one whose value the ANY reader refuses from the decoder too; and a
// primitive TLV the ANY reader takes is complete.
#include <kesta/asn1.h>

#include "fuzz.h"

namespace {

// Pushes p in pieces until push fails or the decoder is finished: the
// octets the finished TLV or string took, or -1.
template <typename Push, typename Finished>
int32_t push_in_pieces(const unsigned char *p, int32_t n, fuzz::Pieces &pieces, Push push, Finished finished)
{
    int32_t at = 0;
    while (at < n) {
        const int32_t piece = pieces.next(n - at);
        int32_t left = 0;
        if (push(p + at, piece, &left) != 1) return -1;
        FUZZ_CHECK(left >= 0 && left <= piece);
        at += piece - left;
        if (finished()) return at;
        FUZZ_CHECK(left == 0);
    }
    return -1;
}

void any_in_pieces(const unsigned char *p, int32_t n, fuzz::Pieces &pieces)
{
    void *whole = nullptr;
    const int32_t used = kesta_asn1_mem_decode(p, n, KESTA_ASN1_TYPE_ANY, &whole);
    kesta_asn1_value_free(KESTA_ASN1_TYPE_ANY, whole);

    kesta_asn1_decode_any_ctx *ctx = kesta_asn1_decode_any_ctx_new();
    FUZZ_CHECK(ctx);
    const int32_t taken = push_in_pieces(
        p, n, pieces,
        [&](const unsigned char *q, int32_t k, int32_t *left) { return kesta_asn1_decode_any_update(ctx, q, k, left); },
        [&] { return kesta_asn1_decode_any_isfinish(ctx) == 1; });
    if (used > 0 && !(p[0] & 0x20)) FUZZ_CHECK(taken == used);
    if (taken > 0 && kesta_asn1_decode_any_ctx_iseoc(ctx)) FUZZ_CHECK(used == taken);
    if (taken > 0 && !kesta_asn1_decode_any_ctx_iseoc(ctx)) {
        void *value = nullptr;
        const int rc = kesta_asn1_decode_any_ctx_toobject(ctx, KESTA_ASN1_TYPE_ANY, &value);
        if (used < 0) {
            FUZZ_CHECK(rc != 1 && value == nullptr);
        } else {
            FUZZ_CHECK(rc == 1 && used == taken);
            fuzz::Blob again(kesta_asn1_mem_encode(KESTA_ASN1_TYPE_ANY, value));
            kesta_asn1_value_free(KESTA_ASN1_TYPE_ANY, value);
            FUZZ_CHECK(again && fuzz::same(again->data, again->length, p, taken));
        }
    }
    kesta_asn1_decode_any_ctx_free(ctx);
}

void octetstring_in_pieces(const unsigned char *p, int32_t n, fuzz::Pieces &pieces)
{
    void *whole = nullptr;
    const int32_t used = kesta_asn1_mem_decode(p, n, KESTA_ASN1_TYPE_OCTETSTRING, &whole);
    fuzz::Blob expected(whole ? kesta_asn1_octetstring_getblob(static_cast<kesta_asn1_octetstring *>(whole))
                              : nullptr);
    kesta_asn1_value_free(KESTA_ASN1_TYPE_OCTETSTRING, whole);
    FUZZ_CHECK(used < 0 || expected);

    kesta_asn1_decode_octetstring_ctx *ctx = kesta_asn1_decode_octetstring_ctx_new();
    kesta_stream *out = kesta_stream_new_mem(256);
    FUZZ_CHECK(ctx && out);
    const int32_t taken = push_in_pieces(
        p, n, pieces,
        [&](const unsigned char *q, int32_t k, int32_t *left) {
            return kesta_asn1_decode_octetstring_update(ctx, out, q, k, left);
        },
        [&] { return kesta_asn1_decode_octetstring_isfinish(ctx) == 1; });
    FUZZ_CHECK(taken == used || (taken < 0 && used < 0));
    if (taken > 0) {
        FUZZ_CHECK(kesta_asn1_decode_octetstring_ctx_getencodelength(ctx) == taken);
        unsigned char *octets = nullptr;
        int32_t length = 0;
        FUZZ_CHECK(kesta_memstreamdeatch(out, &octets, &length) == 1);
        FUZZ_CHECK(fuzz::same(octets, length, expected->data, expected->length));
        kesta_free(octets);
    }
    kesta_stream_free(out);
    kesta_asn1_decode_octetstring_ctx_free(ctx);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 20)) return 0;
    fuzz::Input in(data, size);
    const bool octet_string = in.byte() & 1;
    fuzz::Pieces pieces(in.word());
    if (octet_string)
        octetstring_in_pieces(in.data(), in.size(), pieces);
    else
        any_in_pieces(in.data(), in.size(), pieces);
    return 0;
}
