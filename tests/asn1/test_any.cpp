// ANY values: kept byte for byte (BER indefinite forms included), their
// accessors and conversions, checked against encodings made by openssl.
#include "asn1_test.h"

using namespace asn1_test;

namespace {

Decoded any_of(const std::string &hex, kesta_err_ctx *ctx = nullptr)
{
    return decode(KESTA_ASN1_TYPE_ANY, from_hex(hex), ctx);
}

kesta_asn1_any *any(const Decoded &d) { return d.value.as<kesta_asn1_any>(); }

}  // namespace

TEST(Any, EndOfContentsMarker)
{
    Decoded d = any_of("0000");
    ASSERT_EQ(d.rc, 1);
    EXPECT_EQ(d.read, 2);
    EXPECT_EQ(kesta_asn1_any_iseoc(any(d)), 1);
    EXPECT_EQ(kesta_asn1_length(KESTA_ASN1_TYPE_ANY, any(d)), 2);
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_ANY, any(d))), "0000");
    EXPECT_EQ(kesta_asn1_any_iseoc(nullptr), 0);
}

TEST(Any, RefusedIdentifiers)
{
    struct Case {
        const char *hex;
        int32_t code;
    } cases[] = {
        {"0001", KESTA_ASN1_ERR_DECODE_EOC},
        {"2000", KESTA_ASN1_ERR_BAD_TAGNUMBER},    // constructed universal 0
        {"210101", KESTA_ASN1_ERR_BAD_TAGNUMBER},  // constructed BOOLEAN
        {"1f2100", KESTA_ASN1_ERR_BAD_TAGNUMBER},  // universal 33
        {"0e00", KESTA_ASN1_ERR_BAD_TAGNUMBER},    // universal 14
        {"1000", KESTA_ASN1_ERR_BAD_TAGNUMBER},    // primitive SEQUENCE
        {"0c", KESTA_ASN1_ERR_DECODE_LENGTH},
    };
    for (const Case &c : cases) {
        Errors e;
        Decoded d = any_of(c.hex, e);
        EXPECT_EQ(d.rc, 0) << c.hex;
        EXPECT_FALSE(d.value) << c.hex;
        EXPECT_EQ(e.first(), c.code) << c.hex;
    }
    // Other classes take any tag and form.
    for (const char *hex : {"5f2100", "9f8f0000", "c000", "e0020500"}) EXPECT_EQ(any_of(hex).rc, 1) << hex;
}

// X.690 8.1.3.2: the indefinite length belongs to constructed encodings only.
// The one-shot reader refuses a primitive one at any depth, as the
// incremental decoder does.
TEST(Any, PrimitiveWithIndefiniteLengthIsRefused)
{
    struct Case {
        int32_t type;
        const char *hex;
    } cases[] = {
        {KESTA_ASN1_TYPE_ANY, "17800000"},
        {KESTA_ASN1_TYPE_ANY, "0480 0000"},
        {KESTA_ASN1_TYPE_ANY, "8080 0000"},
        {KESTA_ASN1_TYPE_ANY, "a080 0480 0000 0000"},
        {KESTA_ASN1_TYPE_SEQUENCEOF_ANY, "3080 1780 0000 0000"},
        {KESTA_ASN1_TYPE_SETOF_ANY, "3104 1780 0000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hex);
        Errors e;
        Decoded d = decode(c.type, from_hex(c.hex), e);
        EXPECT_EQ(d.rc, 0);
        EXPECT_FALSE(d.value);
        EXPECT_EQ(e.first(), 0x10206);  // "length encode must be definite form"
    }
    // The incremental decoder agrees on the simplest form.
    std::unique_ptr<kesta_asn1_decode_any_ctx, void (*)(kesta_asn1_decode_any_ctx *)> ctx(
        kesta_asn1_decode_any_ctx_new(), kesta_asn1_decode_any_ctx_free);
    const Bytes primitive = from_hex("17800000");
    int32_t left = -1;
    EXPECT_EQ(kesta_asn1_decode_any_update(ctx.get(), primitive.data(), int32_t(primitive.size()), &left), 0);
    // The constructed form stays accepted.
    EXPECT_EQ(any_of("3780 170d3236303130313030303030305a 0000").rc, 1);
}

TEST(Any, IndefiniteFormKeptAsRead)
{
    Decoded d = any_of("a08002010500 00");
    ASSERT_EQ(d.rc, 1);
    EXPECT_EQ(d.read, 7);
    int cls = 0, prim = 1;
    int32_t tag = -1;
    ASSERT_EQ(kesta_asn1_any_gettypeclass(any(d), &cls), 1);
    ASSERT_EQ(kesta_asn1_any_isprimitive(any(d), &prim), 1);
    ASSERT_EQ(kesta_asn1_any_gettagnumber(any(d), &tag), 1);
    EXPECT_EQ(cls, 0x80);
    EXPECT_EQ(prim, 0);
    EXPECT_EQ(tag, 0);
    EXPECT_EQ(kesta_asn1_any_getcontentlength(any(d)), -1);
    unsigned char buf[16];
    int32_t n = 0;
    ASSERT_EQ(kesta_asn1_any_getcontent(any(d), 1, buf, sizeof buf, &n, nullptr), 1);
    EXPECT_EQ(to_hex(Bytes(buf, buf + n)), "0201050000");
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_ANY, any(d))), "a080020105" "0000");
    EXPECT_EQ(kesta_asn1_length(KESTA_ASN1_TYPE_ANY, any(d)), -1);
    EXPECT_EQ(kesta_asn1_content_length(KESTA_ASN1_TYPE_ANY, any(d)), -1);
}

TEST(Any, ContentInPiecesAndModes)
{
    Decoded d = any_of("0405 0102030405");
    ASSERT_EQ(d.rc, 1);
    unsigned char buf[3];
    int32_t n = 0;
    Errors e;
    ASSERT_EQ(kesta_asn1_any_getcontent(any(d), 1, buf, 3, &n, e), 1);
    EXPECT_EQ(to_hex(Bytes(buf, buf + n)), "010203");
    ASSERT_EQ(kesta_asn1_any_getcontent(any(d), 2, buf, 3, &n, e), 1);
    EXPECT_EQ(to_hex(Bytes(buf, buf + n)), "0405");
    ASSERT_EQ(kesta_asn1_any_getcontent(any(d), 1, buf, 0, &n, e), 1);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(kesta_asn1_any_getcontent(any(d), 3, buf, 3, &n, e), 0);
    EXPECT_EQ(kesta_asn1_any_getcontent(any(d), 1, buf, -1, &n, e), 0);
    EXPECT_EQ(kesta_asn1_any_getcontent(any(d), 1, nullptr, 3, &n, e), 0);
    EXPECT_EQ(e.codes(), (std::vector<int32_t>{KESTA_ERR_STREAM_READ_MODE, KESTA_ERR_ARG_RANGE,
                                               KESTA_ERR_ARG_MISSING}));
}

TEST(Any, Constructor)
{
    Value a(KESTA_ASN1_TYPE_ANY, kesta_asn1_any_new(0, 1, 4, 3, from_hex("010203").data(), 3));
    ASSERT_TRUE(a);
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_ANY, a.get())), "0403010203");
    EXPECT_EQ(kesta_asn1_any_new(0, 0, 16, -1, from_hex("0102").data(), 2), nullptr);
    EXPECT_EQ(kesta_asn1_any_new(0, 1, 4, 3, from_hex("01").data(), -1), nullptr);
    EXPECT_EQ(kesta_asn1_any_new(0x20, 1, 4, 1, from_hex("01").data(), 1), nullptr);
    EXPECT_EQ(kesta_asn1_any_new(0, 1, -4, 1, from_hex("01").data(), 1), nullptr);
    Value open(KESTA_ASN1_TYPE_ANY, kesta_asn1_any_new(0x80, 0, 3, -1, from_hex("05000000").data(), 4));
    ASSERT_TRUE(open);
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_ANY, open.get())), "a38005000000");
    // A declared length that the bytes do not fill is not refused here, but cannot be written.
    Value bad(KESTA_ASN1_TYPE_ANY, kesta_asn1_any_new(0, 1, 4, 3, from_hex("0102").data(), 2));
    ASSERT_TRUE(bad);
    Errors e;
    EXPECT_TRUE(encode(KESTA_ASN1_TYPE_ANY, bad.get(), e).empty());
    EXPECT_EQ(e.codes().back(), 0x10235);
}

TEST(Any, ContentOnlyWriter)
{
    Value a(KESTA_ASN1_TYPE_ANY, kesta_asn1_any_new(0, 1, 4, 2, from_hex("0102").data(), 2));
    Stream s(kesta_stream_new_mem(8));
    Errors e;
    int32_t n = 0;
    ASSERT_EQ(kesta_asn1_encode_content(s.get(), KESTA_ASN1_TYPE_ANY, a.get(), 2, &n, e), 1);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(to_hex(rest(s.get())), "0102");
    EXPECT_EQ(kesta_asn1_encode_content(s.get(), KESTA_ASN1_TYPE_ANY, a.get(), 3, &n, e), 0);
    EXPECT_EQ(kesta_asn1_encode_content(s.get(), KESTA_ASN1_TYPE_ANY, nullptr, 2, &n, e), 0);
    Value bad(KESTA_ASN1_TYPE_ANY, kesta_asn1_any_new(0, 1, 4, 3, from_hex("0102").data(), 2));
    EXPECT_EQ(kesta_asn1_encode_content(s.get(), KESTA_ASN1_TYPE_ANY, bad.get(), 3, &n, e), 0);
    EXPECT_EQ(e.codes(), (std::vector<int32_t>{KESTA_ERR_ARG_RANGE, KESTA_ERR_ARG_MISSING,
                                               KESTA_ERR_LENGTH_MISMATCH}));
}

TEST(Any, Conversions)
{
    Errors e;
    Decoded five = any_of("020105");
    void *v = nullptr;
    ASSERT_EQ(kesta_asn1_any_toobject(any(five), KESTA_ASN1_TYPE_INTEGER, &v, e), 1);
    Value i(KESTA_ASN1_TYPE_INTEGER, v);
    int32_t n = 0;
    ASSERT_EQ(kesta_asn1_integer_getlong(i.as<kesta_asn1_integer>(), &n), 1);
    EXPECT_EQ(n, 5);
    EXPECT_EQ(kesta_asn1_any_toobject(any(five), KESTA_ASN1_TYPE_BOOLEAN, &v, e), 0);
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(e.codes(), (std::vector<int32_t>{KESTA_ASN1_ERR_INCORRECT_ITEM, 0x1020E}));
    e.clear();

    Decoded implicit = any_of("800105");
    ASSERT_EQ(kesta_asn1_any_contenttoobject(any(implicit), KESTA_ASN1_TYPE_INTEGER, &v, e), 1);
    Value j(KESTA_ASN1_TYPE_INTEGER, v);
    ASSERT_EQ(kesta_asn1_integer_getlong(j.as<kesta_asn1_integer>(), &n), 1);
    EXPECT_EQ(n, 5);

    Decoded explicit_tag = any_of("a003020107");
    ASSERT_EQ(kesta_asn1_any_getobject(any(explicit_tag), KESTA_ASN1_TYPE_INTEGER, &v, e), 1);
    Value k(KESTA_ASN1_TYPE_INTEGER, v);
    ASSERT_EQ(kesta_asn1_integer_getlong(k.as<kesta_asn1_integer>(), &n), 1);
    EXPECT_EQ(n, 7);

    // Bytes left over after the inner value.
    Decoded extra = any_of("a0050201070500");
    EXPECT_EQ(kesta_asn1_any_getobject(any(extra), KESTA_ASN1_TYPE_INTEGER, &v, e), 0);
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(e.codes(), std::vector<int32_t>{KESTA_ASN1_ERR_BYTES_LEFT});
    e.clear();
    // The closing 00 00 of an indefinite [0] is left after the inner value.
    Decoded open = any_of("a08002010700 00");
    EXPECT_EQ(kesta_asn1_any_getobject(any(open), KESTA_ASN1_TYPE_INTEGER, &v, e), 0);
    EXPECT_EQ(e.codes(), std::vector<int32_t>{KESTA_ASN1_ERR_BYTES_LEFT});
    e.clear();
    Decoded marker = any_of("0000");
    EXPECT_EQ(kesta_asn1_any_getobject(any(marker), KESTA_ASN1_TYPE_INTEGER, &v, e), 0);
    EXPECT_EQ(kesta_asn1_any_getobject(nullptr, KESTA_ASN1_TYPE_INTEGER, &v, e), 0);
    EXPECT_EQ(e.codes(), (std::vector<int32_t>{KESTA_ASN1_ERR_EOC_NOT_VALUE, KESTA_ERR_ARG_MISSING}));

    Value oid(KESTA_ASN1_TYPE_OID, kesta_asn1_oid_new("2.5.4.3"));
    Value wrapped(KESTA_ASN1_TYPE_ANY, kesta_asn1_objecttoany(KESTA_ASN1_TYPE_OID, oid.get()));
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_ANY, wrapped.get())), "0603550403");
    EXPECT_EQ(kesta_asn1_objecttoany(KESTA_ASN1_TYPE_OID, nullptr), nullptr);
}

TEST(Any, RawTlv)
{
    Stream s = reader(from_hex("30800500 0000 ff"));
    unsigned char *bytes = nullptr;
    int32_t length = 0;
    ASSERT_EQ(kesta_asn1_decode_rawtlv(s.get(), &bytes, &length, nullptr), 1);
    EXPECT_EQ(to_hex(Bytes(bytes, bytes + length)), "308005000000");
    kesta_free(bytes);
    EXPECT_EQ(to_hex(rest(s.get())), "ff");
    Errors e;
    Stream bad = reader(from_hex("0203"));
    EXPECT_EQ(kesta_asn1_decode_rawtlv(bad.get(), &bytes, &length, e), 0);
    EXPECT_EQ(e.codes().back(), 0x10236);
}

TEST(Any, ContentStreamOfTheCaller)
{
    Stream in = reader(from_hex("0403aabbcc"));
    Stream content(kesta_stream_new_mem(8));
    kesta_asn1_any *a = nullptr;
    int32_t n = 0;
    ASSERT_EQ(kesta_asn1_decode_any_ex(in.get(), content.get(), &a, &n, nullptr), 1);
    Value owned(KESTA_ASN1_TYPE_ANY, a);  // frees the record, not the caller's stream
    EXPECT_EQ(n, 5);
    EXPECT_EQ(to_hex(rest(content.get())), "aabbcc");
}

TEST(Any, UniversalTypesMadeByOpensslComeBackUnchanged)
{
    // One encoding of every universal type openssl can generate, as ANY.
    const char *items[] = {
        "BOOLEAN:TRUE",          "INTEGER:-129",          "ENUMERATED:3",     "NULL",
        "OID:1.2.840.113549.1.1.11", "UTF8String:h\xc3\xa9llo", "PRINTABLESTRING:ab", "T61STRING:x",
        "IA5STRING:a@b",         "UTCTIME:491231235959Z", "GENERALIZEDTIME:20500101000000Z",
        "BMPSTRING:ab",          "UNIVERSALSTRING:ab",    "VISIBLESTRING:v",  "NUMERICSTRING:123",
        "GeneralString:g",       "OCTETSTRING:abc",       "BITSTRING:abc",    "FORMAT:BITLIST,BITSTRING:1,5",
        "IMPLICIT:1000,INTEGER:5", "EXPLICIT:31A,OID:1.2.3", "IMPLICIT:7P,NULL",
    };
    for (const char *item : items) {
        Bytes der = openssl_genstr(item);
        Decoded d = decode(KESTA_ASN1_TYPE_ANY, der);
        ASSERT_EQ(d.rc, 1) << item;
        EXPECT_EQ(d.read, int32_t(der.size())) << item;
        EXPECT_EQ(encode(KESTA_ASN1_TYPE_ANY, d.value.get()), der) << item;
        EXPECT_EQ(kesta_asn1_length(KESTA_ASN1_TYPE_ANY, d.value.get()), int32_t(der.size())) << item;
    }
}

TEST(Any, LongLengthsMadeByOpenssl)
{
    for (size_t size : {127u, 128u, 255u, 256u, 65535u, 65536u, 70000u}) {
        std::string hex(size * 2, 'a');
        Bytes der = openssl_genstr("FORMAT:HEX,OCTETSTRING:" + hex);
        Decoded d = decode(KESTA_ASN1_TYPE_ANY, der);
        ASSERT_EQ(d.rc, 1) << size;
        EXPECT_EQ(kesta_asn1_any_getcontentlength(d.value.as<kesta_asn1_any>()), int32_t(size));
        EXPECT_EQ(encode(KESTA_ASN1_TYPE_ANY, d.value.get()), der) << size;
    }
}

TEST(Any, StreamedCmsSignatureComesBackIdentical)
{
    // openssl writes -stream output in BER with indefinite lengths at several levels.
    std::string dir = kesta_test::temp_dir();
    kesta_test::run_ok({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-subj", "/CN=any test", "-days", "2", "-keyout", dir + "/k.pem", "-out",
                        dir + "/c.pem"});
    kesta_test::write_file(dir + "/msg.txt", std::string(5000, 'x'));
    kesta_test::run_ok({"openssl", "cms", "-sign", "-stream", "-binary", "-in", dir + "/msg.txt", "-signer",
                        dir + "/c.pem", "-inkey", dir + "/k.pem", "-outform", "DER", "-out", dir + "/msg.p7m"});
    Bytes ber = kesta_test::read_file(dir + "/msg.p7m");
    ASSERT_GT(ber.size(), 5000u);
    ASSERT_EQ(ber[1], 0x80) << "expected an indefinite outer length";

    Decoded d = decode(KESTA_ASN1_TYPE_ANY, ber);
    ASSERT_EQ(d.rc, 1);
    EXPECT_EQ(d.read, int32_t(ber.size()));
    EXPECT_EQ(encode(KESTA_ASN1_TYPE_ANY, d.value.get()), ber);

    // The same octets as a SEQUENCE OF ANY: each element keeps its own form.
    Decoded seq = decode(KESTA_ASN1_TYPE_SEQUENCEOF_ANY, ber);
    ASSERT_EQ(seq.rc, 1);
    EXPECT_EQ(kesta_asn1_list_getsize(seq.value.as<kesta_asn1_list>()), 2);
    EXPECT_EQ(encode(KESTA_ASN1_TYPE_SEQUENCEOF_ANY, seq.value.get()), ber);

    // And its copy writes the same octets again.
    Value copy(KESTA_ASN1_TYPE_ANY, kesta_asn1_dupobject(KESTA_ASN1_TYPE_ANY, d.value.get(), nullptr));
    EXPECT_EQ(encode(KESTA_ASN1_TYPE_ANY, copy.get()), ber);
}

TEST(Any, NestingBeyondTheLimitFailsCleanly)
{
    // 100000 nested indefinite-length constructed values.
    const size_t depth = 100000;
    Bytes ber;
    for (size_t i = 0; i < depth; ++i) ber.insert(ber.end(), {0x30, 0x80});
    for (size_t i = 0; i < depth; ++i) ber.insert(ber.end(), {0x00, 0x00});
    Errors e;
    Decoded d = decode(KESTA_ASN1_TYPE_ANY, ber, e);
    EXPECT_EQ(d.rc, 0);
    EXPECT_FALSE(d.value);
    EXPECT_EQ(e.first(), KESTA_ASN1_ERR_TOO_DEEP);
    EXPECT_LE(e.codes().size(), size_t(KESTA_ASN1_MAX_DEPTH) * 3);
    e.clear();
    EXPECT_EQ(decode(KESTA_ASN1_TYPE_SEQUENCEOF_ANY, ber, e).rc, 0);
    EXPECT_EQ(e.first(), KESTA_ASN1_ERR_TOO_DEEP);

    // Nesting at the limit still decodes.
    Bytes ok;
    const size_t allowed = KESTA_ASN1_MAX_DEPTH - 1;
    for (size_t i = 0; i < allowed; ++i) ok.insert(ok.end(), {0x30, 0x80});
    for (size_t i = 0; i < allowed; ++i) ok.insert(ok.end(), {0x00, 0x00});
    Decoded fine = decode(KESTA_ASN1_TYPE_ANY, ok);
    ASSERT_EQ(fine.rc, 1);
    EXPECT_EQ(encode(KESTA_ASN1_TYPE_ANY, fine.value.get()), ok);

    // Definite-length nesting is carried as content octets, without descending.
    Bytes flat = {0x05, 0x00};
    for (size_t i = 0; i < 2000; ++i) {
        Bytes outer = {0x30};
        size_t n = flat.size();
        if (n < 128) outer.push_back(uint8_t(n));
        else if (n < 256) outer.insert(outer.end(), {0x81, uint8_t(n)});
        else outer.insert(outer.end(), {0x82, uint8_t(n >> 8), uint8_t(n)});
        outer.insert(outer.end(), flat.begin(), flat.end());
        flat.swap(outer);
    }
    Decoded deep = decode(KESTA_ASN1_TYPE_ANY, flat);
    ASSERT_EQ(deep.rc, 1);
    EXPECT_EQ(encode(KESTA_ASN1_TYPE_ANY, deep.value.get()), flat);
}
