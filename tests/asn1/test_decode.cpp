// Incremental decoders and the streaming OCTET STRING writer: octet-exact
// behaviour on small encodings, large CMS messages made by the openssl tool
// walked element by element in pieces of every size, hostile input, and the
// writer's output read back by openssl.
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <regex>

#include "asn1_test.h"

using namespace asn1_test;

namespace {

struct AnyCtxFree {
    void operator()(kesta_asn1_decode_any_ctx *c) const { kesta_asn1_decode_any_ctx_free(c); }
};
using AnyCtx = std::unique_ptr<kesta_asn1_decode_any_ctx, AnyCtxFree>;
struct OctetCtxFree {
    void operator()(kesta_asn1_decode_octetstring_ctx *c) const { kesta_asn1_decode_octetstring_ctx_free(c); }
};
using OctetCtx = std::unique_ptr<kesta_asn1_decode_octetstring_ctx, OctetCtxFree>;

AnyCtx any_ctx() { return AnyCtx(kesta_asn1_decode_any_ctx_new()); }
OctetCtx octet_ctx() { return OctetCtx(kesta_asn1_decode_octetstring_ctx_new()); }
Stream mem() { return Stream(kesta_stream_new_mem(64)); }

// One push into either decoder: result and bytes left over.
using Push = std::function<int(const unsigned char *, int32_t, int32_t *)>;

// How pushing an encoding one byte at a time ends.
struct Outcome {
    enum Kind { FINISHED, FAILED, INCOMPLETE } kind;
    size_t at;  // octets pushed when it finished or failed
};

// Pushes bytes one at a time; every push before the end must take its byte.
Outcome byte_by_byte(const Bytes &bytes, const Push &push, const std::function<bool()> &finished)
{
    for (size_t i = 0; i < bytes.size(); ++i) {
        int32_t left = -1;
        int rc = push(&bytes[i], 1, &left);
        if (rc == 0) return {Outcome::FAILED, i + 1};
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(left, 0) << "byte " << i;
        if (finished()) return {Outcome::FINISHED, i + 1};
    }
    return {Outcome::INCOMPLETE, bytes.size()};
}

std::string describe(const Outcome &o)
{
    const char *k[] = {"finished", "failed", "incomplete"};
    return std::string(k[o.kind]) + " at " + std::to_string(o.at);
}

// ---------------------------------------------------------------------------
// Openssl-made fixtures, made once per test program.
// ---------------------------------------------------------------------------

struct Signer {
    std::string dir, key, cert;
};

const Signer &signer()
{
    static const Signer s = [] {
        Signer r;
        r.dir = kesta_test::temp_dir();
        r.key = r.dir + "/signer.key";
        r.cert = r.dir + "/signer.crt";
        kesta_test::run_ok({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", r.key, "-out",
                            r.cert, "-subj", "/CN=incremental decoder test", "-days", "2"});
        return r;
    }();
    return s;
}

struct SignedMessage {
    Bytes content;
    Bytes ber;  // openssl cms -sign -stream -binary -nodetach, DER output (BER, indefinite lengths)
};

// A file read in one piece (the messages here run to megabytes).
Bytes slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    Bytes b(size_t(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char *>(b.data()), std::streamsize(b.size()));
    EXPECT_TRUE(in.good()) << path;
    return b;
}

SignedMessage make_signed(size_t size, const std::string &name)
{
    SignedMessage m;
    std::mt19937_64 rng{size};
    m.content.resize(size);
    for (size_t i = 0; i < size; i += 8) {
        const uint64_t word = rng();
        std::memcpy(&m.content[i], &word, std::min<size_t>(8, size - i));
    }
    const std::string base = kesta_test::temp_dir() + "/" + name;
    kesta_test::write_file(base + ".bin", m.content);
    kesta_test::run_ok({"openssl", "cms", "-sign", "-stream", "-binary", "-nodetach", "-in", base + ".bin", "-signer",
                        signer().cert, "-inkey", signer().key, "-outform", "DER", "-out", base + ".p7m"});
    m.ber = slurp(base + ".p7m");
    return m;
}

const SignedMessage &large_message()
{
    static const SignedMessage m = make_signed(6 * 1024 * 1024, "large");
    return m;
}

const SignedMessage &small_message()
{
    static const SignedMessage m = make_signed(200 * 1024, "small");
    return m;
}

// ---------------------------------------------------------------------------
// Pieces: bytes handed over in chunks of a schedule; what a decoder leaves
// over of a chunk goes to the next decoder first, as a streaming reader does.
// ---------------------------------------------------------------------------

class Pieces {
public:
    Pieces(const Bytes &bytes, std::function<size_t()> next_size) : bytes_(bytes), next_(std::move(next_size)) {}

    // Pushes chunks into push until done() says the decoder is through.
    // 0 when a push fails or the bytes run out first.
    template <typename PushFn, typename DoneFn>
    bool feed(const PushFn &push, const DoneFn &done)
    {
        while (!done()) {
            if (pending_ == 0) {
                if (pos_ == bytes_.size()) return false;
                pending_ = std::min(next_(), bytes_.size() - pos_);
            }
            int32_t left = -1;
            int rc = push(bytes_.data() + pos_, int32_t(pending_), &left);
            if (rc == 0 || left < 0 || size_t(left) > pending_) return false;
            pos_ += pending_ - size_t(left);
            pending_ = size_t(left);
        }
        return true;
    }
    size_t position() const { return pos_; }
    bool at_end() const { return pos_ == bytes_.size() && pending_ == 0; }

private:
    const Bytes &bytes_;
    std::function<size_t()> next_;
    size_t pos_ = 0;
    size_t pending_ = 0;
};

struct Header {
    int tag_class = -1, primitive = -1;
    int32_t tag = -1, length = -2;
};

Header read_header(Pieces &p)
{
    AnyCtx ctx = any_ctx();
    Header h;
    bool first = true, complete = false;
    EXPECT_TRUE(p.feed(
        [&](const unsigned char *d, int32_t n, int32_t *left) {
            int rc = kesta_asn1_decode_any_identifier_length(ctx.get(), first, d, n, &h.tag_class, &h.primitive,
                                                             &h.tag, &h.length, left);
            first = false;
            if (rc == KESTA_ASN1_INCOMPLETE) return 1;
            complete = rc == 1;
            return rc;
        },
        [&] { return complete; }));
    return h;
}

// One whole element, decoded as type (ANY by default).
Value read_element(Pieces &p, int32_t type = KESTA_ASN1_TYPE_ANY, bool *eoc = nullptr)
{
    AnyCtx ctx = any_ctx();
    EXPECT_TRUE(p.feed([&](const unsigned char *d, int32_t n,
                           int32_t *left) { return kesta_asn1_decode_any_update(ctx.get(), d, n, left); },
                       [&] { return kesta_asn1_decode_any_isfinish(ctx.get()) == 1; }));
    if (eoc) *eoc = kesta_asn1_decode_any_ctx_iseoc(ctx.get()) == 1;
    void *v = nullptr;
    EXPECT_EQ(kesta_asn1_decode_any_ctx_toobject(ctx.get(), type, &v), 1);
    return Value(type, v);
}

void read_eoc(Pieces &p)
{
    bool eoc = false;
    read_element(p, KESTA_ASN1_TYPE_ANY, &eoc);
    EXPECT_TRUE(eoc);
}

std::string oid_text(const Value &v)
{
    const char *t = kesta_asn1_oid_getstring(v.as<kesta_asn1_oid>());
    return t ? t : "";
}

// The whole encoding of an ANY value as read.
Bytes any_octets(const Value &v) { return encode(KESTA_ASN1_TYPE_ANY, v.get()); }

// What a streaming reader of signed data learns from a message.
struct Walk {
    std::vector<Bytes> elements;  // the TLVs read whole, in order
    Bytes content;                // the encapsulated content
    int32_t content_encoding = -1;
};

// Walks ContentInfo { signedData, [0] SignedData { version, digestAlgorithms,
// encapContentInfo { data, [0] OCTET STRING }, [0] certificates, signerInfos } }
// with a fresh decoder per element, the content through the OCTET STRING
// decoder (contents_only: after reading its header with the BER decoder).
Walk walk_signed(const Bytes &ber, std::function<size_t()> sizes, bool contents_only)
{
    Walk w;
    Pieces p(ber, std::move(sizes));
    Header h = read_header(p);
    EXPECT_EQ(h.tag_class, 0);
    EXPECT_EQ(h.primitive, 0);
    EXPECT_EQ(h.tag, 16);
    EXPECT_EQ(h.length, -1);
    EXPECT_EQ(oid_text(read_element(p, KESTA_ASN1_TYPE_OID)), "1.2.840.113549.1.7.2");
    h = read_header(p);
    EXPECT_EQ(h.tag_class, KESTA_ASN1_CLASS_CONTEXT);
    EXPECT_EQ(h.tag, 0);
    read_header(p);  // SignedData
    Value version = read_element(p, KESTA_ASN1_TYPE_INTEGER);
    int32_t n = -1;
    EXPECT_EQ(kesta_asn1_integer_getlong(version.as<kesta_asn1_integer>(), &n), 1);
    EXPECT_EQ(n, 1);
    w.elements.push_back(any_octets(read_element(p)));  // digestAlgorithms
    read_header(p);                                     // encapContentInfo
    EXPECT_EQ(oid_text(read_element(p, KESTA_ASN1_TYPE_OID)), "1.2.840.113549.1.7.1");
    h = read_header(p);  // [0] EXPLICIT
    EXPECT_EQ(h.tag_class, KESTA_ASN1_CLASS_CONTEXT);

    OctetCtx oc = octet_ctx();
    Stream out = mem();
    if (contents_only) {
        Header s = read_header(p);
        EXPECT_EQ(s.tag, 4);
        EXPECT_EQ(kesta_asn1_decode_octetstring_ctx_setstate(oc.get(), s.primitive, s.length), 1);
    }
    auto push = [&](const unsigned char *d, int32_t len, int32_t *left) {
        return contents_only ? kesta_asn1_decode_octetstring_content_update(oc.get(), out.get(), d, len, left)
                             : kesta_asn1_decode_octetstring_update(oc.get(), out.get(), d, len, left);
    };
    EXPECT_TRUE(p.feed(push, [&] { return kesta_asn1_decode_octetstring_isfinish(oc.get()) == 1; }));
    w.content = rest(out.get());
    w.content_encoding = kesta_asn1_decode_octetstring_ctx_getencodelength(oc.get());
    read_eoc(p);                                        // [0]
    read_eoc(p);                                        // encapContentInfo
    w.elements.push_back(any_octets(read_element(p)));  // certificates
    w.elements.push_back(any_octets(read_element(p)));  // signerInfos
    read_eoc(p);                                        // SignedData
    read_eoc(p);                                        // [0]
    read_eoc(p);                                        // ContentInfo
    EXPECT_TRUE(p.at_end());
    return w;
}

// The same walk with the one-shot decoder over a memory stream (the content
// comes from the signed file; its OCTET STRING is read whole as an ANY).
Walk walk_signed_oneshot(const Bytes &ber)
{
    Walk w;
    Stream s = reader(ber);
    auto header = [&] {
        int cls = 0, prim = 0;
        int32_t tag = 0, len = 0;
        EXPECT_EQ(kesta_asn1_decode_identifier(s.get(), &cls, &prim, &tag, nullptr, nullptr), 1);
        EXPECT_EQ(kesta_asn1_decode_length(s.get(), &len, nullptr, nullptr), 1);
    };
    auto element = [&] {
        void *v = nullptr;
        EXPECT_EQ(kesta_asn1_decode(s.get(), KESTA_ASN1_TYPE_ANY, &v, nullptr, nullptr), 1);
        Value any(KESTA_ASN1_TYPE_ANY, v);
        return any_octets(any);
    };
    header();   // ContentInfo
    element();  // contentType
    header();   // [0]
    header();   // SignedData
    element();  // version
    w.elements.push_back(element());
    header();   // encapContentInfo
    element();  // eContentType
    header();   // [0]
    w.content_encoding = int32_t(element().size());
    element();  // end of [0]
    element();  // end of encapContentInfo
    w.elements.push_back(element());
    w.elements.push_back(element());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(element(), from_hex("0000"));
    EXPECT_TRUE(rest(s.get()).empty());
    return w;
}

// How one decoder fared with bytes pushed in pieces (value: the decoded
// octets, or what the out stream received).
struct PieceRun {
    int failed = 0, finished = 0;
    size_t consumed = 0;
    Bytes value;
    bool operator==(const PieceRun &) const = default;
};

template <typename PushFn, typename DoneFn>
PieceRun run_in_pieces(const Bytes &input, const std::function<size_t()> &sizes, const PushFn &push, const DoneFn &done)
{
    PieceRun r;
    size_t pos = 0;
    while (pos < input.size() && !done()) {
        const size_t n = std::min(sizes(), input.size() - pos);
        int32_t left = -1;
        if (!push(input.data() + pos, int32_t(n), &left)) {
            r.failed = 1;
            return r;
        }
        pos += n - size_t(left);
    }
    r.finished = done();
    r.consumed = pos;
    return r;
}

std::function<size_t()> fixed(size_t n)
{
    return [n] { return n; };
}

std::function<size_t()> random_sizes(uint32_t seed, size_t max)
{
    auto rng = std::make_shared<std::mt19937>(seed);
    return [rng, max] { return size_t(std::uniform_int_distribution<size_t>(1, max)(*rng)); };
}

}  // namespace

// ---------------------------------------------------------------------------
// Incremental BER decoder
// ---------------------------------------------------------------------------

TEST(DecodeAny, WhereEachEncodingEndsOrFails)
{
    struct Case {
        const char *hex;
        Outcome::Kind kind;
        size_t at;
        bool eoc;
    } cases[] = {
        {"020105", Outcome::FINISHED, 3, false},
        {"0000", Outcome::FINISHED, 2, true},
        {"0001", Outcome::FAILED, 2, false},
        {"3000", Outcome::FINISHED, 2, false},
        {"300405000500", Outcome::FINISHED, 6, false},
        {"308005000000", Outcome::FINISHED, 6, false},
        {"0500", Outcome::FINISHED, 2, false},
        {"30800201010000", Outcome::FINISHED, 7, false},
        {"1f810000", Outcome::FINISHED, 4, false},  // tag 128
        {"1f1e00", Outcome::FAILED, 2, false},      // tag under 31 in the long form
        {"1f8880808000", Outcome::FAILED, 5, false},  // a tag number reaching 2^24 with more to come
        {"04ff", Outcome::FAILED, 2, false},
        {"0480", Outcome::FAILED, 2, false},          // indefinite primitive
        {"048480000000", Outcome::FAILED, 6, false},  // 2^31
        {"04847fffffff", Outcome::INCOMPLETE, 6, false},
        {"300302020102", Outcome::FAILED, 6, false},  // the INTEGER ends past the SEQUENCE
        {"3003308000000000", Outcome::FAILED, 6, false},  // indefinite inside a shorter definite: no octet past it
        {"3006048400000001", Outcome::FAILED, 8, false},  // contents past the end
        {"30030485", Outcome::FAILED, 4, false},          // length octets past the end
        {"30023080", Outcome::INCOMPLETE, 4, false},      // an indefinite element at the very end: waits
        {"a0800000", Outcome::FINISHED, 4, false},
        {"3080a080000000000000", Outcome::FINISHED, 8, false},
        {"30800000", Outcome::FINISHED, 4, false},
        {"3080308000000000", Outcome::FINISHED, 8, false},
        {"30020000", Outcome::FINISHED, 4, false},  // in a definite level 00 is an element, not an end
        {"1f", Outcome::INCOMPLETE, 1, false},
    };
    for (const Case &c : cases) {
        Bytes bytes = from_hex(c.hex);
        AnyCtx ctx = any_ctx();
        Outcome o = byte_by_byte(
            bytes,
            [&](const unsigned char *d, int32_t n, int32_t *left) {
                return kesta_asn1_decode_any_update(ctx.get(), d, n, left);
            },
            [&] { return kesta_asn1_decode_any_isfinish(ctx.get()) == 1; });
        EXPECT_EQ(describe(o), describe({c.kind, c.at})) << c.hex;
        EXPECT_EQ(kesta_asn1_decode_any_ctx_iseoc(ctx.get()), c.eoc ? 1 : 0) << c.hex;

        // The same bytes in one push, and with four more behind them.
        Bytes longer = bytes;
        longer.insert(longer.end(), {1, 2, 3, 4});
        AnyCtx whole = any_ctx();
        int32_t left = -1;
        int rc = kesta_asn1_decode_any_update(whole.get(), longer.data(), int32_t(longer.size()), &left);
        if (c.kind == Outcome::FAILED) {
            EXPECT_EQ(rc, 0) << c.hex;
        } else if (c.kind == Outcome::FINISHED) {
            EXPECT_EQ(rc, 1) << c.hex;
            EXPECT_EQ(left, int32_t(longer.size() - c.at)) << c.hex;
            EXPECT_EQ(kesta_asn1_decode_any_isfinish(whole.get()), 1) << c.hex;
        }
    }
}

TEST(DecodeAny, CollectedTlvDecodesLikeTheOneShotDecoder)
{
    // INTEGER 5 byte by byte.
    AnyCtx ctx = any_ctx();
    const Bytes five = from_hex("020105");
    int32_t left = -1;
    for (unsigned char b : five) ASSERT_EQ(kesta_asn1_decode_any_update(ctx.get(), &b, 1, &left), 1);
    void *v = nullptr;
    ASSERT_EQ(kesta_asn1_decode_any_ctx_toobject(ctx.get(), KESTA_ASN1_TYPE_INTEGER, &v), 1);
    Value integer(KESTA_ASN1_TYPE_INTEGER, v);
    int32_t n = 0;
    EXPECT_EQ(kesta_asn1_integer_getlong(integer.as<kesta_asn1_integer>(), &n), 1);
    EXPECT_EQ(n, 5);

    // A finished decoder leaves every further byte over.
    const Bytes more = from_hex("0102030405");
    EXPECT_EQ(kesta_asn1_decode_any_update(ctx.get(), more.data(), 5, &left), 1);
    EXPECT_EQ(left, 5);
    // Decoding again gives the same value.
    ASSERT_EQ(kesta_asn1_decode_any_ctx_toobject(ctx.get(), KESTA_ASN1_TYPE_INTEGER, &v), 1);
    kesta_asn1_value_free(KESTA_ASN1_TYPE_INTEGER, v);

    // A SEQUENCE of 300 contents octets pushed 7 octets at a time finishes
    // exactly at its last octet; what follows it is left over.
    Bytes seq = from_hex("3082012c");
    for (int i = 0; i < 150; ++i) seq.insert(seq.end(), {0x05, 0x00});
    seq.insert(seq.end(), 10, 0xee);
    AnyCtx s = any_ctx();
    for (size_t pos = 0; pos < 304; pos += 7) {
        ASSERT_EQ(kesta_asn1_decode_any_isfinish(s.get()), 0) << pos;
        ASSERT_EQ(kesta_asn1_decode_any_update(s.get(), &seq[pos], 7, &left), 1);
        EXPECT_EQ(left, pos + 7 > 304 ? int32_t(pos + 7 - 304) : 0) << pos;
    }
    EXPECT_EQ(kesta_asn1_decode_any_isfinish(s.get()), 1);

    // BER made by openssl (indefinite lengths, high tags, all classes), in
    // pieces of every size up to the whole: the ANY value and its octets
    // equal those of the one-shot decoder.
    const Bytes ber = openssl_genconf(
        "asn1=SEQUENCE:top\n[top]\na=INTEGER:-129\nb=IMPLICIT:200C,UTF8:x\nc=EXPLICIT:3A,SEQUENCE:in\n"
        "d=IMPLICIT:5P,OCTETSTRING:abc\n[in]\no=OID:1.2.840.113549.1.7.1\nt=GENTIME:20240102030405Z\n");
    // Rewrite the definite outer SEQUENCE as indefinite, as streaming writers do.
    ASSERT_EQ(ber[0], 0x30);
    ASSERT_LT(ber[1], 0x80);
    Bytes indefinite = {0x30, 0x80};
    indefinite.insert(indefinite.end(), ber.begin() + 2, ber.end());
    indefinite.insert(indefinite.end(), {0, 0});
    for (const Bytes &tlv : {ber, indefinite}) {
        Decoded oneshot = decode(KESTA_ASN1_TYPE_ANY, tlv);
        ASSERT_EQ(oneshot.rc, 1);
        for (size_t piece = 1; piece <= tlv.size(); ++piece) {
            Pieces p(tlv, fixed(piece));
            Value got = read_element(p);
            ASSERT_TRUE(got) << piece;
            EXPECT_EQ(any_octets(got), tlv);
            EXPECT_EQ(any_octets(got), any_octets(oneshot.value));
            EXPECT_TRUE(p.at_end());
        }
    }
}

TEST(DecodeAny, HeaderOnly)
{
    AnyCtx ctx = any_ctx();
    int cls = -1, prim = -1;
    int32_t tag = -1, len = -2, left = -1;
    const Bytes head = from_hex("308201");
    EXPECT_EQ(kesta_asn1_decode_any_identifier_length(ctx.get(), 1, head.data(), 3, &cls, &prim, &tag, &len, &left),
              KESTA_ASN1_INCOMPLETE);
    EXPECT_EQ(left, 0);
    EXPECT_EQ(tag, -1);  // untouched while incomplete
    // "first" on a decoder that has taken bytes is refused.
    const unsigned char zero = 0;
    EXPECT_EQ(kesta_asn1_decode_any_identifier_length(ctx.get(), 1, &zero, 1, &cls, &prim, &tag, &len, &left), 0);
    EXPECT_EQ(kesta_asn1_decode_any_identifier_length(ctx.get(), 0, &zero, 1, &cls, &prim, &tag, &len, &left), 1);
    EXPECT_EQ(cls, 0);
    EXPECT_EQ(prim, 0);
    EXPECT_EQ(tag, 16);
    EXPECT_EQ(len, 256);
    EXPECT_EQ(left, 0);
    // Now only _update takes bytes.
    EXPECT_EQ(kesta_asn1_decode_any_identifier_length(ctx.get(), 0, &zero, 1, &cls, &prim, &tag, &len, &left), 0);
    void *v = reinterpret_cast<void *>(&ctx);
    EXPECT_EQ(kesta_asn1_decode_any_ctx_toobject(ctx.get(), KESTA_ASN1_TYPE_ANY, &v), KESTA_ASN1_INCOMPLETE);
    EXPECT_EQ(v, nullptr);

    // The same three octets through _update: taken, not finished.
    AnyCtx plain = any_ctx();
    EXPECT_EQ(kesta_asn1_decode_any_update(plain.get(), head.data(), 3, &left), 1);
    EXPECT_EQ(left, 0);
    EXPECT_EQ(kesta_asn1_decode_any_isfinish(plain.get()), 0);

    // The header ends inside a push: the rest is left over; a high tag number
    // and an application class are read whole.
    const Bytes high = from_hex("7f8f7f03010203");
    AnyCtx h = any_ctx();
    EXPECT_EQ(kesta_asn1_decode_any_identifier_length(h.get(), 1, high.data(), int32_t(high.size()), &cls, &prim,
                                                      &tag, &len, &left),
              1);
    EXPECT_EQ(cls, KESTA_ASN1_CLASS_APPLICATION);
    EXPECT_EQ(prim, 0);
    EXPECT_EQ(tag, 15 * 128 + 127);
    EXPECT_EQ(len, 3);
    EXPECT_EQ(left, 3);

    // An end-of-contents marker is a complete header after its first octet.
    AnyCtx e = any_ctx();
    const Bytes eoc = from_hex("0000");
    EXPECT_EQ(kesta_asn1_decode_any_identifier_length(e.get(), 1, eoc.data(), 2, &cls, &prim, &tag, &len, &left), 1);
    EXPECT_EQ(cls, 0);
    EXPECT_EQ(prim, 1);
    EXPECT_EQ(tag, 0);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(left, 1);
    EXPECT_EQ(kesta_asn1_decode_any_update(e.get(), eoc.data() + 1, 1, &left), 1);
    EXPECT_EQ(kesta_asn1_decode_any_ctx_iseoc(e.get()), 1);

    // An empty value is finished with its header.
    AnyCtx n = any_ctx();
    const Bytes null = from_hex("0500");
    EXPECT_EQ(kesta_asn1_decode_any_identifier_length(n.get(), 1, null.data(), 2, &cls, &prim, &tag, &len, &left), 1);
    EXPECT_EQ(kesta_asn1_decode_any_isfinish(n.get()), 1);
}

TEST(DecodeAny, ArgumentFaultsChangeNothing)
{
    AnyCtx ctx = any_ctx();
    const Bytes b = from_hex("020105");
    int32_t left = 7;
    int cls, prim;
    int32_t tag, len;
    EXPECT_EQ(kesta_asn1_decode_any_update(nullptr, b.data(), 3, &left), 0);
    EXPECT_EQ(kesta_asn1_decode_any_update(ctx.get(), b.data(), 3, nullptr), 0);
    EXPECT_EQ(kesta_asn1_decode_any_update(ctx.get(), b.data(), -1, &left), 0);
    EXPECT_EQ(kesta_asn1_decode_any_update(ctx.get(), nullptr, 3, &left), 0);
    EXPECT_EQ(kesta_asn1_decode_any_identifier_length(ctx.get(), 1, b.data(), 3, nullptr, &prim, &tag, &len, &left), 0);
    EXPECT_EQ(kesta_asn1_decode_any_identifier_length(ctx.get(), 1, b.data(), 3, &cls, &prim, &tag, nullptr, &left), 0);
    EXPECT_EQ(kesta_asn1_decode_any_update(ctx.get(), nullptr, 0, &left), 1);
    EXPECT_EQ(left, 0);
    // The decoder is still fresh.
    EXPECT_EQ(kesta_asn1_decode_any_update(ctx.get(), b.data(), 3, &left), 1);
    EXPECT_EQ(kesta_asn1_decode_any_isfinish(ctx.get()), 1);
    EXPECT_EQ(kesta_asn1_decode_any_isfinish(nullptr), 0);
    EXPECT_EQ(kesta_asn1_decode_any_ctx_iseoc(nullptr), 0);
    kesta_asn1_decode_any_ctx_free(nullptr);
}

TEST(DecodeAny, FailedToObjectLeavesNull)
{
    int32_t left = 0;
    void *sentinel = reinterpret_cast<void *>(&left);
    void *v = sentinel;
    // Finished, but not a value of the type asked for.
    AnyCtx ctx = any_ctx();
    const Bytes null = from_hex("0500");
    ASSERT_EQ(kesta_asn1_decode_any_update(ctx.get(), null.data(), 2, &left), 1);
    EXPECT_EQ(kesta_asn1_decode_any_ctx_toobject(ctx.get(), KESTA_ASN1_TYPE_INTEGER, &v), 0);
    EXPECT_EQ(v, nullptr);
    v = sentinel;
    EXPECT_EQ(kesta_asn1_decode_any_ctx_toobject(ctx.get(), 9999, &v), 0);
    EXPECT_EQ(v, nullptr);
    // A failed decoder.
    AnyCtx bad = any_ctx();
    const Bytes ff = from_hex("04ff");
    EXPECT_EQ(kesta_asn1_decode_any_update(bad.get(), ff.data(), 2, &left), 0);
    v = sentinel;
    EXPECT_EQ(kesta_asn1_decode_any_ctx_toobject(bad.get(), KESTA_ASN1_TYPE_ANY, &v), 0);
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(kesta_asn1_decode_any_update(bad.get(), null.data(), 2, &left), 0);  // failed for good
    // Truncated input: not finished, nothing handed out.
    AnyCtx part = any_ctx();
    const Bytes trunc = from_hex("30800201");
    EXPECT_EQ(kesta_asn1_decode_any_update(part.get(), trunc.data(), 4, &left), 1);
    v = sentinel;
    EXPECT_EQ(kesta_asn1_decode_any_ctx_toobject(part.get(), KESTA_ASN1_TYPE_ANY, &v), KESTA_ASN1_INCOMPLETE);
    EXPECT_EQ(v, nullptr);
    v = sentinel;
    EXPECT_EQ(kesta_asn1_decode_any_ctx_toobject(nullptr, KESTA_ASN1_TYPE_ANY, &v), 0);
    EXPECT_EQ(v, nullptr);
}

// ---------------------------------------------------------------------------
// Incremental OCTET STRING decoder
// ---------------------------------------------------------------------------

TEST(DecodeOctetString, WhereEachEncodingEndsOrFails)
{
    struct Case {
        const char *hex;
        Outcome::Kind kind;
        size_t at;
        const char *value;  // what out receives
    } cases[] = {
        {"0403616263", Outcome::FINISHED, 5, "616263"},
        {"248004016104026263000000", Outcome::FINISHED, 11, "616263"},
        {"24080402616204026364", Outcome::FINISHED, 10, "61626364"},
        {"248024060401610401620000", Outcome::FINISHED, 12, "6162"},
        {"248004000401610000", Outcome::FINISHED, 9, "61"},
        {"24800000", Outcome::FINISHED, 4, ""},
        {"0400", Outcome::FINISHED, 2, ""},
        {"2400", Outcome::FINISHED, 2, ""},
        {"0c0161", Outcome::FAILED, 1, ""},
        {"24800c0161", Outcome::FAILED, 3, ""},
        {"440161", Outcome::FAILED, 1, ""},
        {"0000", Outcome::FAILED, 1, ""},
        {"0480", Outcome::FAILED, 2, ""},
        {"04ff", Outcome::FAILED, 2, ""},
        {"048480000000", Outcome::FAILED, 6, ""},
        {"2480040161000100", Outcome::FAILED, 7, "61"},
        {"240304026162", Outcome::FAILED, 6, "61"},      // the segment runs past the string
        {"2403248004016100", Outcome::FAILED, 6, ""},    // an indefinite segment stops at the string's end
        {"24050484", Outcome::FAILED, 4, ""},             // length octets that cannot fit
        {"2480240404016200", Outcome::FAILED, 8, "62"},  // a definite segment list holding no segment
        {"24842400000004", Outcome::INCOMPLETE, 7, ""},
        {"248024802480040162000000000000", Outcome::FINISHED, 15, "62"},
    };
    for (const Case &c : cases) {
        Bytes bytes = from_hex(c.hex);
        OctetCtx ctx = octet_ctx();
        Stream out = mem();
        Outcome o = byte_by_byte(
            bytes,
            [&](const unsigned char *d, int32_t n, int32_t *left) {
                return kesta_asn1_decode_octetstring_update(ctx.get(), out.get(), d, n, left);
            },
            [&] { return kesta_asn1_decode_octetstring_isfinish(ctx.get()) == 1; });
        EXPECT_EQ(describe(o), describe({c.kind, c.at})) << c.hex;
        EXPECT_EQ(to_hex(rest(out.get())), c.value) << c.hex;
        EXPECT_EQ(kesta_asn1_decode_octetstring_ctx_getencodelength(ctx.get()),
                  c.kind == Outcome::FINISHED ? int32_t(c.at) : -1)
            << c.hex;

        // In one push: the same result, the rest left over.
        OctetCtx whole = octet_ctx();
        Stream out2 = mem();
        int32_t left = -1;
        int rc = kesta_asn1_decode_octetstring_update(whole.get(), out2.get(), bytes.data(), int32_t(bytes.size()),
                                                      &left);
        EXPECT_EQ(rc, c.kind == Outcome::FAILED ? 0 : 1) << c.hex;
        if (c.kind == Outcome::FINISHED) {
            EXPECT_EQ(left, int32_t(bytes.size() - c.at)) << c.hex;
            EXPECT_EQ(to_hex(rest(out2.get())), c.value) << c.hex;
            // A finished decoder leaves everything over.
            EXPECT_EQ(kesta_asn1_decode_octetstring_update(whole.get(), out2.get(), bytes.data(), 2, &left), 1);
            EXPECT_EQ(left, 2);
            EXPECT_EQ(
                kesta_asn1_decode_octetstring_content_update(whole.get(), out2.get(), bytes.data(), 2, &left), 0);
        }
    }
}

TEST(DecodeOctetString, ContentsAfterACallersHeader)
{
    struct Case {
        int primitive;
        int32_t length;
        const char *hex;
        int32_t left;
        const char *value;
        int32_t encoding;
    } cases[] = {
        {1, 3, "61626364", 1, "616263", 3},
        {0, -1, "0401610000", 0, "61", 5},
        {0, 6, "040161040162ff", 1, "6162", 6},
        {1, 0, "61", 1, "", 0},
        {0, 0, "0401", 2, "", 0},
    };
    for (const Case &c : cases) {
        OctetCtx ctx = octet_ctx();
        Stream out = mem();
        Bytes bytes = from_hex(c.hex);
        int32_t left = -1;
        EXPECT_EQ(kesta_asn1_decode_octetstring_content_update(ctx.get(), out.get(), bytes.data(), 1, &left), 0);
        ASSERT_EQ(kesta_asn1_decode_octetstring_ctx_setstate(ctx.get(), c.primitive, c.length), 1);
        EXPECT_EQ(kesta_asn1_decode_octetstring_isfinish(ctx.get()), 0);
        EXPECT_EQ(kesta_asn1_decode_octetstring_content_update(ctx.get(), out.get(), bytes.data(),
                                                               int32_t(bytes.size()), &left),
                  1)
            << c.hex;
        EXPECT_EQ(left, c.left) << c.hex;
        EXPECT_EQ(kesta_asn1_decode_octetstring_isfinish(ctx.get()), 1) << c.hex;
        EXPECT_EQ(to_hex(rest(out.get())), c.value) << c.hex;
        EXPECT_EQ(kesta_asn1_decode_octetstring_ctx_getencodelength(ctx.get()), c.encoding) << c.hex;
        EXPECT_EQ(kesta_asn1_decode_octetstring_content_update(ctx.get(), out.get(), bytes.data(), 1, &left), 0);
    }
    // Headers a caller cannot have read, and a decoder that is not fresh, are refused.
    OctetCtx ctx = octet_ctx();
    EXPECT_EQ(kesta_asn1_decode_octetstring_ctx_setstate(ctx.get(), 1, -1), 0);
    EXPECT_EQ(kesta_asn1_decode_octetstring_ctx_setstate(ctx.get(), 0, -2), 0);
    EXPECT_EQ(kesta_asn1_decode_octetstring_ctx_setstate(nullptr, 0, -1), 0);
    Stream out = mem();
    const Bytes head = from_hex("04");
    int32_t left = 0;
    EXPECT_EQ(kesta_asn1_decode_octetstring_update(ctx.get(), out.get(), head.data(), 1, &left), 1);
    EXPECT_EQ(kesta_asn1_decode_octetstring_ctx_setstate(ctx.get(), 1, 3), 0);
    // Argument faults.
    EXPECT_EQ(kesta_asn1_decode_octetstring_update(ctx.get(), nullptr, head.data(), 1, &left), 0);
    EXPECT_EQ(kesta_asn1_decode_octetstring_update(ctx.get(), out.get(), nullptr, 1, &left), 0);
    EXPECT_EQ(kesta_asn1_decode_octetstring_update(ctx.get(), out.get(), head.data(), -1, &left), 0);
    EXPECT_EQ(kesta_asn1_decode_octetstring_update(ctx.get(), out.get(), head.data(), 1, nullptr), 0);
    EXPECT_EQ(kesta_asn1_decode_octetstring_isfinish(nullptr), 0);
    EXPECT_EQ(kesta_asn1_decode_octetstring_ctx_getencodelength(nullptr), -1);
    kesta_asn1_decode_octetstring_ctx_free(nullptr);
}

TEST(DecodeOctetString, ValueOctetsPassThroughWithoutBeingKept)
{
    // A string declaring 2^31 - 1 octets: whatever arrives is written out at
    // once, and the decoder waits for the rest.
    OctetCtx ctx = octet_ctx();
    Stream out = mem();
    const Bytes head = from_hex("04847fffffff");
    int32_t left = -1;
    ASSERT_EQ(kesta_asn1_decode_octetstring_update(ctx.get(), out.get(), head.data(), 6, &left), 1);
    Bytes chunk(65536, 0x5a);
    for (int i = 0; i < 16; ++i) {
        ASSERT_EQ(kesta_asn1_decode_octetstring_update(ctx.get(), out.get(), chunk.data(), int32_t(chunk.size()), &left),
                  1);
        EXPECT_EQ(left, 0);
        EXPECT_EQ(rest(out.get()).size(), chunk.size());  // written during the push
    }
    EXPECT_EQ(kesta_asn1_decode_octetstring_isfinish(ctx.get()), 0);
    EXPECT_EQ(kesta_asn1_decode_octetstring_ctx_getencodelength(ctx.get()), -1);

    // A write the out stream refuses fails the decoder.
    OctetCtx ro = octet_ctx();
    Stream readonly(kesta_stream_new_romem(chunk.data(), 4, 0));
    const Bytes abc = from_hex("0403616263");
    EXPECT_EQ(kesta_asn1_decode_octetstring_update(ro.get(), readonly.get(), abc.data(), 5, &left), 0);
    EXPECT_EQ(kesta_asn1_decode_octetstring_update(ro.get(), out.get(), abc.data(), 5, &left), 0);
}

// ---------------------------------------------------------------------------
// Nesting and hostile input
// ---------------------------------------------------------------------------

TEST(DecodeIncremental, NestingLimitOfTheCodec)
{
    auto nested = [](size_t depth, const Bytes &inner, unsigned char id) {
        Bytes b;
        for (size_t i = 0; i < depth; ++i) b.insert(b.end(), {id, 0x80});
        b.insert(b.end(), inner.begin(), inner.end());
        for (size_t i = 0; i < depth; ++i) b.insert(b.end(), {0, 0});
        return b;
    };
    const size_t allowed = KESTA_ASN1_MAX_DEPTH - 1;
    int32_t left = 0;
    for (size_t depth : {allowed, allowed + 1, size_t(100000)}) {
        const bool ok = depth <= allowed;
        // The BER decoder, against the one-shot decoder's limit.
        Bytes ber = nested(depth, {0x05, 0x00}, 0x30);
        AnyCtx ctx = any_ctx();
        EXPECT_EQ(kesta_asn1_decode_any_update(ctx.get(), ber.data(), int32_t(ber.size()), &left), ok ? 1 : 0);
        EXPECT_EQ(decode(KESTA_ASN1_TYPE_ANY, ber).rc, ok ? 1 : 0);
        if (ok) {
            void *v = nullptr;
            ASSERT_EQ(kesta_asn1_decode_any_ctx_toobject(ctx.get(), KESTA_ASN1_TYPE_ANY, &v), 1);
            Value any(KESTA_ASN1_TYPE_ANY, v);
            EXPECT_EQ(any_octets(any), ber);
        }
        // The OCTET STRING decoder.
        Bytes os = nested(depth, {0x04, 0x01, 0x61}, 0x24);
        OctetCtx oc = octet_ctx();
        Stream out = mem();
        EXPECT_EQ(kesta_asn1_decode_octetstring_update(oc.get(), out.get(), os.data(), int32_t(os.size()), &left),
                  ok ? 1 : 0);
        EXPECT_EQ(kesta_asn1_decode_octetstring_isfinish(oc.get()), ok ? 1 : 0);
    }
    // Fed byte by byte, the first level too many fails at its length octet.
    Bytes deep = nested(allowed + 1, {0x05, 0x00}, 0x30);
    AnyCtx ctx = any_ctx();
    Outcome o = byte_by_byte(
        deep,
        [&](const unsigned char *d, int32_t n, int32_t *l) { return kesta_asn1_decode_any_update(ctx.get(), d, n, l); },
        [&] { return kesta_asn1_decode_any_isfinish(ctx.get()) == 1; });
    EXPECT_EQ(describe(o), describe({Outcome::FAILED, 2 * (allowed + 1)}));

    // Definite lengths nest under the same limit.
    Bytes definite = {0x05, 0x00};
    for (size_t i = 0; i < allowed + 1; ++i) {
        Bytes outer = {0x30};
        size_t n = definite.size();
        if (n < 128) outer.push_back(uint8_t(n));
        else outer.insert(outer.end(), {0x81, uint8_t(n)});
        outer.insert(outer.end(), definite.begin(), definite.end());
        definite.swap(outer);
    }
    AnyCtx d = any_ctx();
    EXPECT_EQ(kesta_asn1_decode_any_update(d.get(), definite.data(), int32_t(definite.size()), &left), 0);
}

// One nesting limit for every decoder, counted alike: a value
// KESTA_ASN1_MAX_DEPTH levels deep (the innermost primitive counted) is read
// and one level more is refused, by the one-shot readers of whole values, of
// members and of ANY, and by the incremental decoders, with definite and with
// indefinite lengths. Only the one-shot ANY reader keeps a definite content
// unread and so never meets its depth.
TEST(DecodeIncremental, OneNestingLimitForEveryDecoder)
{
    struct Read {
        int32_t taken = -1;  // octets of the value read, or -1
        Bytes value;         // the string's octets, or the TLV's
    };
    auto one_shot = [](int32_t type, const Bytes &in) {
        void *v = nullptr;
        Read r;
        r.taken = kesta_asn1_mem_decode(in.data(), int32_t(in.size()), type, &v);
        Value value(type, v);
        if (r.taken < 0) return r;
        if (type == KESTA_ASN1_TYPE_ANY) {
            r.value = any_octets(value);
        } else if (type == KESTA_ASN1_TYPE_BITSTRING) {
            r.value = octets_of(value.as<kesta_asn1_bitstring>());
        } else {
            r.value = blob_of(type == KESTA_ASN1_TYPE_OCTETSTRING
                                  ? value.as<kesta_asn1_octetstring>()
                                  : kesta_ecprivatekey_getprivkey(value.as<kesta_ecprivatekey>()));
        }
        return r;
    };
    auto incremental_string = [](const Bytes &in) {
        OctetCtx ctx = octet_ctx();
        Stream out = mem();
        int32_t left = 0;
        Read r;
        if (kesta_asn1_decode_octetstring_update(ctx.get(), out.get(), in.data(), int32_t(in.size()), &left) == 1 &&
            kesta_asn1_decode_octetstring_isfinish(ctx.get()) == 1) {
            r.taken = kesta_asn1_decode_octetstring_ctx_getencodelength(ctx.get());
            r.value = rest(out.get());
        }
        return r;
    };
    auto incremental_any = [](const Bytes &in) {
        AnyCtx ctx = any_ctx();
        int32_t left = 0;
        Read r;
        void *v = nullptr;
        if (kesta_asn1_decode_any_update(ctx.get(), in.data(), int32_t(in.size()), &left) == 1 &&
            kesta_asn1_decode_any_isfinish(ctx.get()) == 1 &&
            kesta_asn1_decode_any_ctx_toobject(ctx.get(), KESTA_ASN1_TYPE_ANY, &v) == 1) {
            Value any(KESTA_ASN1_TYPE_ANY, v);
            r.value = any_octets(any);
            r.taken = int32_t(in.size()) - left;
        }
        return r;
    };
    const Bytes octets = from_hex("040141"), bits = from_hex("03020041");
    // An ECPrivateKey whose privateKey is nested: the SEQUENCE is one level.
    auto in_key = [](const Bytes &string) {
        Bytes body = from_hex("020101");
        body.insert(body.end(), string.begin(), string.end());
        return body;
    };
    const struct {
        const char *reader;
        std::function<Bytes(int levels, bool indefinite)> make;
        std::function<Read(const Bytes &)> read;
        bool string;  // the value is the string's octets 41, not the TLV
        bool walks_definite;
    } readers[] = {
        {"one-shot OCTET STRING", [&](int l, bool i) { return nested(octets, l - 1, 0x24, i); },
         [&](const Bytes &b) { return one_shot(KESTA_ASN1_TYPE_OCTETSTRING, b); }, true, true},
        {"one-shot BIT STRING", [&](int l, bool i) { return nested(bits, l - 1, 0x23, i); },
         [&](const Bytes &b) { return one_shot(KESTA_ASN1_TYPE_BITSTRING, b); }, true, true},
        {"OCTET STRING member", [&](int l, bool i) { return nested(in_key(nested(octets, l - 2, 0x24, i)), 1, 0x30, i); },
         [&](const Bytes &b) { return one_shot(KESTA_ASN1_TYPE_ECPRIVATEKEY, b); }, true, true},
        {"one-shot ANY", [&](int l, bool i) { return nested(octets, l - 1, 0x24, i); },
         [&](const Bytes &b) { return one_shot(KESTA_ASN1_TYPE_ANY, b); }, false, false},
        {"incremental OCTET STRING", [&](int l, bool i) { return nested(octets, l - 1, 0x24, i); },
         incremental_string, true, true},
        {"incremental ANY", [&](int l, bool i) { return nested(octets, l - 1, 0x24, i); }, incremental_any, false,
         true},
    };
    for (const auto &r : readers) {
        for (bool indefinite : {false, true}) {
            for (int levels : {KESTA_ASN1_MAX_DEPTH - 1, KESTA_ASN1_MAX_DEPTH, KESTA_ASN1_MAX_DEPTH + 1}) {
                SCOPED_TRACE(std::string(r.reader) + (indefinite ? ", indefinite, " : ", definite, ") +
                             std::to_string(levels) + " levels");
                const Bytes in = r.make(levels, indefinite);
                const bool taken = levels <= KESTA_ASN1_MAX_DEPTH || (!indefinite && !r.walks_definite);
                const Read got = r.read(in);
                if (!taken) {
                    EXPECT_EQ(got.taken, -1);
                    continue;
                }
                EXPECT_EQ(got.taken, int32_t(in.size()));
                EXPECT_EQ(to_hex(got.value), r.string ? "41" : to_hex(in));
            }
        }
    }
}

TEST(DecodeIncremental, GarbageAndMutationsBehaveAlikeInEveryPieceSize)
{
    // Mutations of a real BER message and random bytes: however the bytes are
    // cut, the decoders end the same way, and a finished TLV decodes as the
    // one-shot decoder decodes the same octets.
    const Bytes message = make_signed(100, "tiny").ber;
    // A segmented string: definite and indefinite segments nested two deep.
    const Bytes segmented = from_hex("2480040361626324050403646566040024800401670000240604016804016900002480" "0000");
    std::mt19937 rng(20261214);
    int values = 0, strings = 0;
    for (int round = 0; round < 300; ++round) {
        Bytes input;
        if (round % 3 == 0) {
            input.resize(1 + rng() % 64);
            for (auto &b : input) b = uint8_t(rng());
        } else {
            input = round % 3 == 1 ? message : segmented;
            for (int k = 0; k < 1 + int(rng() % 4); ++k) input[rng() % input.size()] = uint8_t(rng());
        }
        auto any_run = [&](std::function<size_t()> sizes) {
            AnyCtx ctx = any_ctx();
            PieceRun r = run_in_pieces(
                input, sizes,
                [&](const unsigned char *d, int32_t n, int32_t *left) {
                    return kesta_asn1_decode_any_update(ctx.get(), d, n, left);
                },
                [&] { return kesta_asn1_decode_any_isfinish(ctx.get()) == 1; });
            void *v = nullptr;
            if (kesta_asn1_decode_any_ctx_toobject(ctx.get(), KESTA_ASN1_TYPE_ANY, &v) == 1) {
                Value any(KESTA_ASN1_TYPE_ANY, v);
                r.value = any_octets(any);
            }
            return r;
        };
        auto octets_run = [&](std::function<size_t()> sizes) {
            OctetCtx ctx = octet_ctx();
            Stream out = mem();
            PieceRun r = run_in_pieces(
                input, sizes,
                [&](const unsigned char *d, int32_t n, int32_t *left) {
                    return kesta_asn1_decode_octetstring_update(ctx.get(), out.get(), d, n, left);
                },
                [&] { return kesta_asn1_decode_octetstring_isfinish(ctx.get()) == 1; });
            if (!r.failed) r.value = rest(out.get());
            return r;
        };
        const PieceRun whole = any_run(fixed(input.size()));
        const PieceRun octets = octets_run(fixed(input.size()));
        for (auto sizes : {fixed(1), fixed(7), random_sizes(uint32_t(round), 40)}) {
            EXPECT_EQ(any_run(sizes), whole) << round;
            EXPECT_EQ(octets_run(sizes), octets) << round;
        }
        values += !whole.value.empty();
        strings += octets.finished;
        if (!whole.value.empty()) {
            // The one-shot decoder finds the same end of the TLV.
            Decoded oneshot = decode(KESTA_ASN1_TYPE_ANY, input);
            ASSERT_EQ(oneshot.rc, 1) << round;
            EXPECT_EQ(oneshot.read, int32_t(whole.consumed)) << round;
            EXPECT_EQ(any_octets(oneshot.value), whole.value) << round;
        }
    }
    // Enough of the inputs still decode for the comparison to mean something.
    EXPECT_GT(values, 60);
    EXPECT_GT(strings, 10);
}

// ---------------------------------------------------------------------------
// CMS messages made by openssl, walked as a streaming reader walks them
// ---------------------------------------------------------------------------

TEST(DecodeIncremental, SignedMessageByteByByte)
{
    const SignedMessage &m = small_message();
    const Walk reference = walk_signed_oneshot(m.ber);
    for (bool contents_only : {false, true}) {
        Walk w = walk_signed(m.ber, fixed(1), contents_only);
        EXPECT_TRUE(w.content == m.content) << contents_only;
        EXPECT_EQ(w.elements, reference.elements);
        if (!contents_only) {
            EXPECT_EQ(w.content_encoding, reference.content_encoding);
        }
    }
    // The whole message as one TLV, byte by byte.
    Pieces p(m.ber, fixed(1));
    Value whole = read_element(p);
    EXPECT_TRUE(any_octets(whole) == m.ber);
}

TEST(DecodeIncremental, LargeSignedMessageByteByByte)
{
    const SignedMessage &m = large_message();
    const Walk reference = walk_signed_oneshot(m.ber);
    Walk w = walk_signed(m.ber, fixed(1), false);
    EXPECT_TRUE(w.content == m.content);
    EXPECT_EQ(w.elements, reference.elements);
    EXPECT_EQ(w.content_encoding, reference.content_encoding);
}

TEST(DecodeIncremental, LargeSignedMessageInPiecesOfEverySize)
{
    const SignedMessage &m = large_message();
    const Walk reference = walk_signed_oneshot(m.ber);
    for (auto sizes : {fixed(7), fixed(4096), random_sizes(1, 10000)}) {
        for (bool contents_only : {false, true}) {
            Walk w = walk_signed(m.ber, sizes, contents_only);
            EXPECT_TRUE(w.content == m.content);
            EXPECT_EQ(w.elements, reference.elements);
            if (!contents_only) {
                EXPECT_EQ(w.content_encoding, reference.content_encoding);
            }
        }
    }
    // The whole message as one TLV equals the one-shot decoder's value.
    Decoded oneshot = decode(KESTA_ASN1_TYPE_ANY, m.ber);
    ASSERT_EQ(oneshot.rc, 1);
    Pieces p(m.ber, random_sizes(3, 70000));
    Value whole = read_element(p);
    EXPECT_TRUE(any_octets(whole) == any_octets(oneshot.value));
}

// ---------------------------------------------------------------------------
// Streaming OCTET STRING writer
// ---------------------------------------------------------------------------

namespace {

// The chunks written as one segmented string; empty when a call fails.
Bytes write_segmented(const std::vector<Bytes> &chunks)
{
    Stream out = mem();
    if (kesta_asn1_encode_octetstring_init(out.get()) != 1) return {};
    for (const Bytes &c : chunks)
        if (kesta_asn1_encode_octetstring_update(out.get(), c.data(), int32_t(c.size())) != 1) return {};
    if (kesta_asn1_encode_octetstring_end(out.get()) != 1) return {};
    return rest(out.get());
}

Bytes random_bytes(size_t n, uint64_t seed)
{
    std::mt19937_64 rng{seed};
    Bytes b(n);
    for (auto &x : b) x = uint8_t(rng());
    return b;
}

std::vector<Bytes> chunks_of(const Bytes &content, std::function<size_t()> sizes)
{
    std::vector<Bytes> chunks;
    for (size_t pos = 0; pos < content.size();) {
        size_t n = std::min(sizes() - 1, content.size() - pos);  // empty chunks too
        chunks.emplace_back(content.begin() + long(pos), content.begin() + long(pos + n));
        pos += n;
    }
    return chunks;
}

}  // namespace

TEST(EncodeOctetString, SegmentsReadBackByBothDecoders)
{
    EXPECT_EQ(to_hex(write_segmented({from_hex("616263"), from_hex("6465")})), "24800403616263040264650000");
    EXPECT_EQ(to_hex(write_segmented({Bytes{}})), "248004000000");
    EXPECT_EQ(to_hex(write_segmented({})), "24800000");
    const Bytes c200(200, 0x41);
    Bytes expected = from_hex("24800481c8");
    expected.insert(expected.end(), c200.begin(), c200.end());
    expected.insert(expected.end(), {0, 0});
    EXPECT_EQ(write_segmented({c200}), expected);

    // Chunks around every length-octet boundary, back through the
    // incremental decoder in pieces and through the one-shot decoder.
    std::vector<Bytes> chunks;
    Bytes all;
    for (size_t n : {0, 1, 127, 128, 255, 256, 65535, 65536, 70000}) {
        chunks.push_back(random_bytes(n, n));
        all.insert(all.end(), chunks.back().begin(), chunks.back().end());
    }
    const Bytes ber = write_segmented(chunks);
    ASSERT_FALSE(ber.empty());
    for (auto sizes : {fixed(7), fixed(4096), random_sizes(9, 3000)}) {
        OctetCtx ctx = octet_ctx();
        Stream out = mem();
        Pieces p(ber, sizes);
        EXPECT_TRUE(p.feed(
            [&](const unsigned char *d, int32_t n, int32_t *left) {
                return kesta_asn1_decode_octetstring_update(ctx.get(), out.get(), d, n, left);
            },
            [&] { return kesta_asn1_decode_octetstring_isfinish(ctx.get()) == 1; }));
        EXPECT_TRUE(p.at_end());
        EXPECT_TRUE(rest(out.get()) == all);
        EXPECT_EQ(kesta_asn1_decode_octetstring_ctx_getencodelength(ctx.get()), int32_t(ber.size()));
    }
    Decoded oneshot = decode(KESTA_ASN1_TYPE_OCTETSTRING, ber);
    ASSERT_EQ(oneshot.rc, 1);
    EXPECT_EQ(oneshot.read, int32_t(ber.size()));
    kesta_data_blob *blob = kesta_asn1_octetstring_getblob(oneshot.value.as<kesta_asn1_octetstring>());
    ASSERT_NE(blob, nullptr);
    EXPECT_TRUE(Bytes(blob->data, blob->data + blob->length) == all);
    kesta_data_blob_free(blob);

    // Argument faults write nothing.
    Stream out = mem();
    const unsigned char b = 0x61;
    EXPECT_EQ(kesta_asn1_encode_octetstring_init(nullptr), 0);
    EXPECT_EQ(kesta_asn1_encode_octetstring_update(nullptr, &b, 1), 0);
    EXPECT_EQ(kesta_asn1_encode_octetstring_update(out.get(), nullptr, 1), 0);
    EXPECT_EQ(kesta_asn1_encode_octetstring_update(out.get(), &b, -1), 0);
    EXPECT_EQ(kesta_asn1_encode_octetstring_end(nullptr), 0);
    EXPECT_TRUE(rest(out.get()).empty());
    EXPECT_EQ(kesta_asn1_encode_octetstring_update(out.get(), nullptr, 0), 1);
    EXPECT_EQ(to_hex(rest(out.get())), "0400");
    // A stream that refuses writes fails each call.
    Stream readonly(kesta_stream_new_romem(&b, 1, 0));
    EXPECT_EQ(kesta_asn1_encode_octetstring_init(readonly.get()), 0);
    EXPECT_EQ(kesta_asn1_encode_octetstring_update(readonly.get(), &b, 1), 0);
    EXPECT_EQ(kesta_asn1_encode_octetstring_end(readonly.get()), 0);
}

TEST(EncodeOctetString, OpensslParsesTheSegments)
{
    const std::vector<Bytes> chunks = {random_bytes(3, 1), Bytes{}, random_bytes(200, 2), random_bytes(70000, 3)};
    const std::string path = kesta_test::temp_dir() + "/segmented.der";
    kesta_test::write_file(path, write_segmented(chunks));
    const std::string text = kesta_test::run_ok({"openssl", "asn1parse", "-inform", "DER", "-in", path});
    // depth, length, form and type of every line openssl prints
    std::vector<std::string> seen;
    const std::regex line(R"(d=(\d+)\s+hl=\d+\s+l=\s*(inf|\d+)\s+(prim|cons):\s+([A-Z][A-Z ]*[A-Z]))");
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it)
        seen.push_back((*it)[1].str() + " " + (*it)[2].str() + " " + (*it)[3].str() + " " + (*it)[4].str());
    const std::vector<std::string> expected = {
        "0 inf cons OCTET STRING", "1 3 prim OCTET STRING",     "1 0 prim OCTET STRING",
        "1 200 prim OCTET STRING", "1 70000 prim OCTET STRING", "1 0 prim EOC",
    };
    EXPECT_EQ(seen, expected);
}

TEST(EncodeOctetString, DetachedSignatureRewrappedAsAttachedVerifies)
{
    // openssl signs a file with a detached signature; the signature is walked
    // with the incremental decoder and written out again as an attached
    // message whose content the streaming writer writes in chunks.
    const Bytes content = random_bytes(300000, 4);
    const std::string dir = kesta_test::temp_dir();
    kesta_test::write_file(dir + "/content.bin", content);
    kesta_test::run_ok({"openssl", "cms", "-sign", "-binary", "-in", dir + "/content.bin", "-signer", signer().cert,
                        "-inkey", signer().key, "-outform", "DER", "-out", dir + "/detached.der"});
    const Bytes detached = slurp(dir + "/detached.der");

    auto rewrap = [&](const std::vector<Bytes> &chunks) {
        Stream out = mem();
        auto put = [&](const Bytes &b) { EXPECT_EQ(kesta_stream_writen(out.get(), b.data(), int32_t(b.size())), 1); };
        Pieces p(detached, random_sizes(5, 300));
        EXPECT_EQ(read_header(p).tag, 16);  // ContentInfo
        put({0x30, 0x80});
        put(any_octets(read_element(p)));  // contentType
        read_header(p);                     // [0]
        put({0xa0, 0x80});
        const Header signed_data = read_header(p);
        put({0x30, 0x80});
        const Bytes data_type = from_hex("300b06092a864886f70d010701");  // encapContentInfo without content
        int32_t taken = 0;
        bool rewrapped = false;
        while (taken < signed_data.length) {
            const Bytes element = any_octets(read_element(p));
            taken += int32_t(element.size());
            if (element != data_type) {
                put(element);
                continue;
            }
            put(from_hex("308006092a864886f70d010701a080"));
            EXPECT_EQ(kesta_asn1_encode_octetstring_init(out.get()), 1);
            for (const Bytes &c : chunks)
                EXPECT_EQ(kesta_asn1_encode_octetstring_update(out.get(), c.data(), int32_t(c.size())), 1);
            EXPECT_EQ(kesta_asn1_encode_octetstring_end(out.get()), 1);
            put({0, 0, 0, 0});
            rewrapped = true;
        }
        EXPECT_TRUE(rewrapped);
        EXPECT_EQ(taken, signed_data.length);
        EXPECT_TRUE(p.at_end());
        put({0, 0, 0, 0, 0, 0});
        return rest(out.get());
    };
    auto verify = [&](const Bytes &message, std::string *verified) {
        kesta_test::write_file(dir + "/attached.der", message);
        std::remove((dir + "/verified.bin").c_str());
        std::string ignored;
        int rc = kesta_test::run({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", dir + "/attached.der",
                                  "-CAfile", signer().cert, "-out", dir + "/verified.bin"},
                                 &ignored);
        if (rc == 0) *verified = kesta_test::read_text(dir + "/verified.bin");
        return rc;
    };

    std::string verified;
    EXPECT_EQ(verify(rewrap(chunks_of(content, random_sizes(6, 20000))), &verified), 0);
    EXPECT_TRUE(verified == std::string(content.begin(), content.end()));
    // The check is real: one changed octet of content and openssl refuses it.
    Bytes changed = content;
    changed[123456] ^= 1;
    EXPECT_NE(verify(rewrap(chunks_of(changed, fixed(4096))), &verified), 0);
}
