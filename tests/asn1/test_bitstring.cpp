// BIT STRING: constructors and named bits against openssl's BITLIST, BER
// input (the X.690 constructed example, nested and hostile forms), the
// segmented writer for values of unknown size read back by openssl, the
// getters and the nesting limit.
#include <numeric>

#include "asn1_test.h"
#include "strings.h"
#include "strings_test.h"

using namespace asn1_test;
using strings_test::pattern;
using strings_test::Unsized;

namespace {

Value bits(kesta_asn1_bitstring *v) { return Value(KESTA_ASN1_TYPE_BITSTRING, v); }

int32_t unused_of(kesta_asn1_bitstring *v)
{
    int32_t u = -1;
    EXPECT_EQ(kesta_asn1_bitstring_getunusedbits(v, &u), 1);
    return u;
}


}  // namespace

TEST(BitString, ConstructorsMatchOpensslNamedBitsAndDer)
{
    // Named bits: openssl's BITLIST writes DER named-bit lists (no trailing zero bits).
    struct Named {
        std::vector<int32_t> numbers;
        const char *bitlist;
    } named[] = {{{0, 2}, "0,2"}, {{9}, "9"}, {{3, 3, 1}, "3,3,1"}, {{0}, "0"}, {{7}, "7"}, {{8}, "8"},
                 {{1, 5, 6, 15, 16}, "1,5,6,15,16"}};
    for (const Named &n : named) {
        Value v = bits(kesta_asn1_bitstring_newbits(n.numbers.data(), int32_t(n.numbers.size())));
        ASSERT_TRUE(v) << n.bitlist;
        EXPECT_EQ(encode(KESTA_ASN1_TYPE_BITSTRING, v.get()),
                  openssl_genstr(std::string("FORMAT:BITLIST,BITSTRING:") + n.bitlist))
            << n.bitlist;
    }
    const unsigned char ff = 0xFF;
    Value cleared = bits(kesta_asn1_bitstring_new(3, &ff, 1));
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_BITSTRING, cleared.get())), "030203f8");
    Value hex = bits(kesta_asn1_bitstring_new(0, from_hex("f8").data(), 1));
    EXPECT_EQ(encode(KESTA_ASN1_TYPE_BITSTRING, hex.get()), openssl_genstr("FORMAT:HEX,BITSTRING:F8"));
    Value empty = bits(kesta_asn1_bitstring_newbits(nullptr, 0));
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_BITSTRING, empty.get())), "030100");
    Value empty2 = bits(kesta_asn1_bitstring_new(0, nullptr, 0));
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_BITSTRING, empty2.get())), "030100");

    // Refused arguments.
    const int32_t negative[] = {2, -1};
    EXPECT_EQ(kesta_asn1_bitstring_newbits(negative, 2), nullptr);
    EXPECT_EQ(kesta_asn1_bitstring_newbits(negative, -1), nullptr);
    EXPECT_EQ(kesta_asn1_bitstring_new(1, nullptr, 0), nullptr);
    EXPECT_EQ(kesta_asn1_bitstring_new(8, &ff, 1), nullptr);
    EXPECT_EQ(kesta_asn1_bitstring_new(-1, &ff, 1), nullptr);
    EXPECT_EQ(kesta_asn1_bitstring_new(0, nullptr, 1), nullptr);
    EXPECT_EQ(kesta_asn1_bitstring_new(0, &ff, -1), nullptr);
    EXPECT_EQ(kesta_asn1_bitstring_newbitset(nullptr), nullptr);
}

TEST(BitString, GettersAndBitSets)
{
    Decoded d = decode(KESTA_ASN1_TYPE_BITSTRING, from_hex("030205a0"));
    ASSERT_EQ(d.rc, 1);
    auto *v = d.value.as<kesta_asn1_bitstring>();
    const int expected[] = {1, 0, 1, 0, 0, 0, 0, 0};  // only bits 0-2 are used
    for (int32_t k = 0; k < 8; ++k) EXPECT_EQ(kesta_asn1_bitstring_getbit(v, k), expected[k]) << k;
    EXPECT_EQ(kesta_asn1_bitstring_getbit(v, -1), 0);
    EXPECT_EQ(kesta_asn1_bitstring_getbit(v, 100), 0);
    EXPECT_EQ(kesta_asn1_bitstring_getlength(v), 1);
    EXPECT_EQ(kesta_asn1_bitstring_getlength(nullptr), -2);
    int32_t u = 0;
    EXPECT_EQ(kesta_asn1_bitstring_getunusedbits(nullptr, &u), 0);
    EXPECT_EQ(kesta_asn1_bitstring_getunusedbits(v, nullptr), 0);

    kesta_bitset *set = kesta_asn1_bitstring_getbitset(v);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(kesta_bitset_getbitcount(set), 3);
    EXPECT_EQ(kesta_bitset_isset(set, 0), 1);
    EXPECT_EQ(kesta_bitset_isset(set, 1), 0);
    EXPECT_EQ(kesta_bitset_isset(set, 2), 1);
    Value back = bits(kesta_asn1_bitstring_newbitset(set));
    kesta_bitset_free(set);
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_BITSTRING, back.get())), "030205a0");

    Value empty = bits(kesta_asn1_bitstring_new(0, nullptr, 0));
    set = kesta_asn1_bitstring_getbitset(empty.as<kesta_asn1_bitstring>());
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(kesta_bitset_getbitcount(set), 0);
    kesta_bitset_free(set);

    // Streamed reads: mode 1 starts over, mode 2 goes on, size 0 reads nothing.
    Value big = bits(kesta_asn1_bitstring_new(0, pattern(10).data(), 10));
    auto *b = big.as<kesta_asn1_bitstring>();
    unsigned char buf[4];
    int32_t count = -1;
    ASSERT_EQ(kesta_asn1_bitstring_get(b, 1, buf, 4, &count, nullptr), 1);
    EXPECT_EQ(Bytes(buf, buf + count), Bytes(pattern(4)));
    ASSERT_EQ(kesta_asn1_bitstring_get(b, 2, buf, 4, &count, nullptr), 1);
    const Bytes eight = pattern(8);
    EXPECT_EQ(Bytes(buf, buf + count), Bytes(eight.begin() + 4, eight.end()));
    ASSERT_EQ(kesta_asn1_bitstring_get(b, 2, buf, 0, &count, nullptr), 1);
    EXPECT_EQ(count, 0);
    ASSERT_EQ(kesta_asn1_bitstring_get(b, 1, buf, 4, &count, nullptr), 1);
    EXPECT_EQ(buf[0], pattern(1)[0]);
    struct Bad {
        int mode;
        unsigned char *buffer;
        int32_t size;
        int32_t code;
    } bad[] = {{3, buf, 4, KESTA_ERR_STREAM_READ_MODE},
               {1, nullptr, 4, KESTA_ERR_ARG_MISSING},
               {1, buf, -1, KESTA_ERR_ARG_RANGE}};
    for (const Bad &c : bad) {
        Errors e;
        EXPECT_EQ(kesta_asn1_bitstring_get(b, c.mode, c.buffer, c.size, &count, e), 0);
        EXPECT_EQ(e.codes(), std::vector<int32_t>{c.code});
    }
}

TEST(BitString, BerInput)
{
    struct Case {
        const char *hex;
        int rc;
        const char *bytes;  // expected octets when rc is 1
        int32_t unused;
        int32_t read;
        int32_t code;       // first entry when rc is 0 (0: none)
    } cases[] = {
        {"030100", 1, "", 0, 3, 0},
        {"030207ff", 1, "ff", 7, 4, 0},  // padding bits are kept as received
        // X.690 8.6.4.2's example of a constructed encoding.
        {"2380030300" "0a3b" "0305045f291cd00000", 1, "0a3b5f291cd0", 4, 16, 0},
        {"238003020" "0ab030204c00000", 1, "abc0", 4, 12, 0},
        {"23070302" "00ab030100", 1, "ab", 0, 9, 0},
        {"2300", 1, "", 0, 2, 0},
        {"2380" "2380030200aa0000" "030201800000", 1, "aa80", 1, 16, 0},  // nested segments
        {"0300", 0, "", 0, 0, KESTA_ASN1_ERR_BAD_LENGTH},
        {"030101", 0, "", 0, 0, KESTA_ASN1_ERR_BAD_UNUSED_BITS},
        {"03020800", 0, "", 0, 0, KESTA_ASN1_ERR_BAD_UNUSED_BITS},
        {"2380030204ab03010000" "00", 0, "", 0, 0, KESTA_ASN1_ERR_BAD_UNUSED_BITS},
        {"2307030204ab030100", 0, "", 0, 0, KESTA_ASN1_ERR_BAD_UNUSED_BITS},
        {"2303030200ab", 0, "", 0, 0, KESTA_ASN1_ERR_BAD_LENGTH},
        {"0380030100", 0, "", 0, 0, KESTA_ASN1_ERR_NEED_DEFINITE},
        {"2380040100" "0000", 0, "", 0, 0, KESTA_ASN1_ERR_INCORRECT_ITEM},
        {"0401aa", 0, "", 0, 0, KESTA_ASN1_ERR_INCORRECT_ITEM},
        {"2380030100", 0, "", 0, 0, 0},  // cut off before the end-of-contents
        {"0305" "00aabb", 0, "", 0, 0, 0},  // declared octets missing
    };
    for (const Case &c : cases) {
        Errors e;
        Decoded d = decode(KESTA_ASN1_TYPE_BITSTRING, from_hex(c.hex), e);
        ASSERT_EQ(d.rc, c.rc) << c.hex;
        if (c.rc == 1) {
            auto *v = d.value.as<kesta_asn1_bitstring>();
            EXPECT_EQ(to_hex(octets_of(v)), c.bytes) << c.hex;
            EXPECT_EQ(unused_of(v), c.unused) << c.hex;
            EXPECT_EQ(d.read, c.read) << c.hex;
            EXPECT_TRUE(e.codes().empty()) << c.hex;
        } else {
            EXPECT_FALSE(d.value) << c.hex;
            if (c.code) {
                EXPECT_EQ(e.first(), c.code) << c.hex;
            }
        }
    }
    // A decoded value is written back as DER with its padding bits as received.
    Decoded padded = decode(KESTA_ASN1_TYPE_BITSTRING, from_hex("238003020" "0ab030204c10000"));
    ASSERT_EQ(padded.rc, 1);
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_BITSTRING, padded.value.get())), "030304abc1");
}

TEST(BitString, DecodersIntoCallerStreams)
{
    Stream in = reader(from_hex("2380030200aa030201ff0000" "0000"));
    Stream out(kesta_stream_new_mem(8));
    ASSERT_TRUE(kesta_stream_writen(out.get(), "x", 1));
    kesta_asn1_bitstring *v = nullptr;
    int32_t read = 0;
    Errors e;
    ASSERT_EQ(kesta_asn1_decode_bitstring_ex(in.get(), out.get(), &v, &read, e), 1) << to_hex({});
    EXPECT_EQ(read, 12);
    EXPECT_EQ(unused_of(v), 1);
    kesta_asn1_value_free(KESTA_ASN1_TYPE_BITSTRING, v);  // the stream stays the caller's
    EXPECT_EQ(to_hex(rest(out.get())), "78aaff");
    // An end-of-contents where a value stands fails without an entry.
    v = reinterpret_cast<kesta_asn1_bitstring *>(&read);
    EXPECT_EQ(kesta_asn1_decode_bitstring_ex(in.get(), out.get(), &v, &read, e), 0);
    EXPECT_EQ(v, nullptr);
    EXPECT_TRUE(e.codes().empty());

    // Content only, as under an IMPLICIT tag.
    Stream content = reader(from_hex("030200aa030204f00000"));
    Stream out2(kesta_stream_new_mem(8));
    ASSERT_EQ(kesta_asn1_decode_bitstring_content_ex(content.get(), out2.get(), &v, 0, -1, &read, e), 1);
    EXPECT_EQ(read, 10);
    EXPECT_EQ(unused_of(v), 4);
    kesta_asn1_value_free(KESTA_ASN1_TYPE_BITSTRING, v);
    EXPECT_EQ(to_hex(rest(out2.get())), "aaf0");
    Stream prim = reader(from_hex("00"));
    EXPECT_EQ(kesta_asn1_decode_bitstring_content_ex(prim.get(), out2.get(), &v, 1, -1, &read, e), 0);
    EXPECT_EQ(e.first(), KESTA_ASN1_ERR_NEED_DEFINITE);
}

TEST(BitString, UnknownSizeIsWrittenInSegmentsThatOpensslReads)
{
    for (size_t size : {size_t(0), size_t(100), size_t(8192), size_t(20000)}) {
        Unsized state{pattern(size)};
        Stream s = state.stream();
        const int32_t uu = size == 0 ? 0 : 3;  // an empty value has no unused bits
        kesta_asn1_bitstring v{s.get(), uu, 0};
        EXPECT_EQ(kesta_asn1_length(KESTA_ASN1_TYPE_BITSTRING, &v), -1);
        EXPECT_EQ(kesta_asn1_bitstring_getlength(&v), -1);
        Bytes der = encode(KESTA_ASN1_TYPE_BITSTRING, &v);
        ASSERT_FALSE(der.empty()) << size;
        // Expected layout: 23 80, full pieces with unused 0, the last piece with uu, 00 00
        // (the stream's short reads do not make short pieces).
        Bytes expected = from_hex("2380");
        size_t full = size == 0 ? 0 : (size - 1) / 8192;
        for (size_t i = 0; i < full; ++i) {
            Bytes head = from_hex("0382200100");
            expected.insert(expected.end(), head.begin(), head.end());
            expected.insert(expected.end(), state.data.begin() + long(i * 8192),
                            state.data.begin() + long((i + 1) * 8192));
        }
        size_t last = size - full * 8192;
        const auto u = static_cast<unsigned char>(uu);
        Bytes head = last + 1 < 128 ? Bytes{0x03, static_cast<unsigned char>(last + 1), u}
                                    : Bytes{0x03, 0x82, static_cast<unsigned char>((last + 1) >> 8),
                                            static_cast<unsigned char>(last + 1), u};
        expected.insert(expected.end(), head.begin(), head.end());
        expected.insert(expected.end(), state.data.begin() + long(full * 8192), state.data.end());
        expected.push_back(0);
        expected.push_back(0);
        EXPECT_EQ(der, expected) << size;
        // openssl reads the BER back.
        std::string file = kesta_test::temp_dir() + "/bits" + std::to_string(size) + ".ber";
        kesta_test::write_file(file, der);
        std::string text = kesta_test::run_ok({"openssl", "asn1parse", "-inform", "DER", "-in", file});
        EXPECT_NE(text.find("cons: BIT STRING"), std::string::npos) << text;
        // And so do we, to the same bits.
        Decoded d = decode(KESTA_ASN1_TYPE_BITSTRING, der);
        ASSERT_EQ(d.rc, 1);
        EXPECT_EQ(octets_of(d.value.as<kesta_asn1_bitstring>()), state.data);
        EXPECT_EQ(unused_of(d.value.as<kesta_asn1_bitstring>()), uu);
    }
}

TEST(BitString, GetObjectWantsExactlyOneValue)
{
    Value v = bits(kesta_asn1_bitstring_new(0, from_hex("020105").data(), 3));
    void *out = nullptr;
    Errors e;
    ASSERT_EQ(kesta_asn1_bitstring_getobject(v.as<kesta_asn1_bitstring>(), KESTA_ASN1_TYPE_INTEGER, &out, e), 1);
    Value integer(KESTA_ASN1_TYPE_INTEGER, out);
    int32_t n = 0;
    EXPECT_EQ(kesta_asn1_integer_getlong(integer.as<kesta_asn1_integer>(), &n), 1);
    EXPECT_EQ(n, 5);

    Value extra = bits(kesta_asn1_bitstring_new(0, from_hex("02010500").data(), 4));
    out = &n;
    EXPECT_EQ(kesta_asn1_bitstring_getobject(extra.as<kesta_asn1_bitstring>(), KESTA_ASN1_TYPE_INTEGER, &out, e), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(e.has(KESTA_ASN1_ERR_BYTES_LEFT));
}

TEST(BitString, NestingLimitAndHostileLengths)
{
    auto nested = [](int depth) {
        Bytes b;
        for (int i = 0; i < depth; ++i) b.insert(b.end(), {0x23, 0x80});
        b.insert(b.end(), {0x03, 0x02, 0x00, 0x5a});
        for (int i = 0; i < depth; ++i) b.insert(b.end(), {0x00, 0x00});
        return b;
    };
    Decoded ok = decode(KESTA_ASN1_TYPE_BITSTRING, nested(40));
    ASSERT_EQ(ok.rc, 1);
    EXPECT_EQ(to_hex(octets_of(ok.value.as<kesta_asn1_bitstring>())), "5a");
    for (int depth : {KESTA_ASN1_MAX_DEPTH + 1, 5000}) {
        Errors e;
        Decoded deep = decode(KESTA_ASN1_TYPE_BITSTRING, nested(depth), e);
        EXPECT_EQ(deep.rc, 0);
        EXPECT_TRUE(e.has(KESTA_ASN1_ERR_TOO_DEEP)) << depth;
    }
    // Declared lengths far beyond the input fail without reading or allocating them.
    for (const char *hex : {"03847fffffff00aa", "23847fffffff030100", "0389010000000000000000",
                            "2384000000100301000301"}) {
        Errors e;
        Decoded d = decode(KESTA_ASN1_TYPE_BITSTRING, from_hex(hex), e);
        EXPECT_EQ(d.rc, 0) << hex;
        EXPECT_FALSE(d.value) << hex;
    }
}

TEST(BitString, SubjectPublicKeyOfAnOpensslKey)
{
    // SubjectPublicKeyInfo ::= SEQUENCE { algorithm AlgorithmIdentifier, subjectPublicKey BIT STRING }
    // whose bits are the DER RSAPublicKey that openssl writes on its own.
    std::string dir = kesta_test::temp_dir();
    kesta_test::run_ok({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out",
                        dir + "/rsa.pem"});
    kesta_test::run_ok({"openssl", "pkey", "-in", dir + "/rsa.pem", "-pubout", "-outform", "DER", "-out",
                        dir + "/spki.der"});
    kesta_test::run_ok({"openssl", "rsa", "-in", dir + "/rsa.pem", "-RSAPublicKey_out", "-outform", "DER", "-out",
                        dir + "/rsapub.der"});
    Bytes rsa_public_key = kesta_test::read_file(dir + "/rsapub.der");
    Stream s = reader(kesta_test::read_file(dir + "/spki.der"));
    int cls = 0, primitive = 0;
    int32_t tag = 0, n = 0, length = 0;
    ASSERT_EQ(kesta_asn1_decode_identifier(s.get(), &cls, &primitive, &tag, &n, nullptr), 1);
    ASSERT_EQ(kesta_asn1_decode_length(s.get(), &length, &n, nullptr), 1);
    void *algorithm = nullptr, *key = nullptr, *inner = nullptr;
    ASSERT_EQ(kesta_asn1_decode(s.get(), KESTA_ASN1_TYPE_ANY, &algorithm, nullptr, nullptr), 1);
    kesta_asn1_value_free(KESTA_ASN1_TYPE_ANY, algorithm);
    ASSERT_EQ(kesta_asn1_decode(s.get(), KESTA_ASN1_TYPE_BITSTRING, &key, nullptr, nullptr), 1);
    Value bits_value = bits(static_cast<kesta_asn1_bitstring *>(key));
    auto *b = bits_value.as<kesta_asn1_bitstring>();
    EXPECT_EQ(unused_of(b), 0);
    EXPECT_EQ(octets_of(b), rsa_public_key);
    Errors e;
    ASSERT_EQ(kesta_asn1_bitstring_getobject(b, KESTA_ASN1_TYPE_ANY, &inner, e), 1);
    Value any(KESTA_ASN1_TYPE_ANY, inner);
    EXPECT_EQ(encode(KESTA_ASN1_TYPE_ANY, inner), rsa_public_key);
}
