// OCTET STRING and the character strings: DER against openssl's, BER input
// (constructed, nested, the segmented content of `openssl cms -sign
// -stream`), the segmenting rule for large non-memory and unknown-size
// streams (read back by openssl), the getters, the nesting limit.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

#include "asn1_test.h"
#include "strings.h"
#include "strings_test.h"

using namespace asn1_test;
using strings_test::pattern;
using strings_test::Unsized;

namespace {

Value octets(kesta_asn1_octetstring *v, int32_t type = KESTA_ASN1_TYPE_OCTETSTRING) { return Value(type, v); }


// Reads a header (identifier and length) and checks its first octet.
void expect_header(kesta_stream *s, unsigned char first_octet)
{
    int cls = 0, primitive = 0;
    int32_t tag = 0, n = 0, length = 0;
    ASSERT_EQ(kesta_asn1_decode_identifier(s, &cls, &primitive, &tag, &n, nullptr), 1);
    EXPECT_EQ(cls | (primitive ? 0 : 0x20) | tag, first_octet);
    ASSERT_EQ(kesta_asn1_decode_length(s, &length, &n, nullptr), 1);
}

void skip_value(kesta_stream *s)
{
    void *any = nullptr;
    ASSERT_EQ(kesta_asn1_decode(s, KESTA_ASN1_TYPE_ANY, &any, nullptr, nullptr), 1);
    kesta_asn1_value_free(KESTA_ASN1_TYPE_ANY, any);
}

}  // namespace

TEST(OctetString, ConstructorsAndDerAgainstOpenssl)
{
    Value empty = octets(kesta_asn1_octetstring_new(nullptr, 0));
    ASSERT_TRUE(empty);
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_OCTETSTRING, empty.get())), "0400");
    EXPECT_EQ(kesta_asn1_octetstring_new(nullptr, 3), nullptr);
    EXPECT_EQ(kesta_asn1_octetstring_new(from_hex("00").data(), -1), nullptr);
    EXPECT_EQ(kesta_asn1_octetstring_newstream(nullptr), nullptr);

    Bytes long_value = pattern(300);
    Value big = octets(kesta_asn1_octetstring_new(long_value.data(), 300));
    EXPECT_EQ(encode(KESTA_ASN1_TYPE_OCTETSTRING, big.get()),
              openssl_genstr("FORMAT:HEX,OCTETSTRING:" + to_hex(long_value)));
    EXPECT_EQ(blob_of(big.as<kesta_asn1_octetstring>()), long_value);
    EXPECT_EQ(blob_of(empty.as<kesta_asn1_octetstring>()), Bytes{});

    // The type number alone selects the tag; no repertoire is checked.
    struct Case {
        int32_t type;
        const char *openssl;  // genconf keyword, or NULL where openssl has none
        const char *tag;
    } cases[] = {{KESTA_ASN1_TYPE_UTF8STRING, "UTF8String", "0c"},
                 {KESTA_ASN1_TYPE_NUMERICSTRING, "NUMERICSTRING", "12"},
                 {KESTA_ASN1_TYPE_PRINTABLESTRING, "PRINTABLESTRING", "13"},
                 {KESTA_ASN1_TYPE_TELETEXSTRING, "T61STRING", "14"},
                 {KESTA_ASN1_TYPE_VIDEOTEXSTRING, nullptr, "15"},
                 {KESTA_ASN1_TYPE_IA5STRING, "IA5STRING", "16"},
                 {KESTA_ASN1_TYPE_GRAPHICSTRING, nullptr, "19"},
                 {KESTA_ASN1_TYPE_VISIBLESTRING, "VISIBLESTRING", "1a"},
                 {KESTA_ASN1_TYPE_GENERALSTRING, "GENSTR", "1b"},
                 {KESTA_ASN1_TYPE_UNIVERSALSTRING, nullptr, "1c"},
                 {KESTA_ASN1_TYPE_BMPSTRING, nullptr, "1e"}};
    for (const Case &c : cases) {
        Value ab = octets(kesta_asn1_string_new(from_hex("3132").data(), 2), c.type);
        Bytes der = encode(c.type, ab.get());
        EXPECT_EQ(to_hex(der), std::string(c.tag) + "023132") << c.type;
        if (c.openssl) {
            EXPECT_EQ(der, openssl_genstr(std::string(c.openssl) + ":12")) << c.type;
        }
        Decoded d = decode(c.type, der);
        ASSERT_EQ(d.rc, 1) << c.type;
        EXPECT_EQ(to_hex(encode(c.type, d.value.get())), to_hex(der));
    }
    // openssl writes these as UCS-4 and UCS-2; the octets come back as written.
    for (auto [type, keyword, content] :
         {std::tuple{KESTA_ASN1_TYPE_BMPSTRING, "BMPSTRING:AB", "00410042"},
          std::tuple{KESTA_ASN1_TYPE_UNIVERSALSTRING, "UNIVERSALSTRING:AB", "0000004100000042"}}) {
        Bytes der = openssl_genstr(keyword);
        Decoded d = decode(type, der);
        ASSERT_EQ(d.rc, 1) << keyword;
        EXPECT_EQ(to_hex(blob_of(d.value.as<kesta_asn1_octetstring>())), content);
        EXPECT_EQ(encode(type, d.value.get()), der);
    }
    // A PrintableString with "*" and a NumericString with letters are kept.
    Decoded star = decode(KESTA_ASN1_TYPE_PRINTABLESTRING, from_hex("13012a"));
    ASSERT_EQ(star.rc, 1);
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_PRINTABLESTRING, star.value.get())), "13012a");
    Decoded letters = decode(KESTA_ASN1_TYPE_NUMERICSTRING, from_hex("12024142"));
    ASSERT_EQ(letters.rc, 1);

    // Type 8 has no tag of its own: only its content is written and read.
    Errors e;
    Value any_string = octets(kesta_asn1_string_new(from_hex("41").data(), 1), KESTA_ASN1_TYPE_STRING);
    Stream out(kesta_stream_new_mem(8));
    EXPECT_EQ(kesta_asn1_encode(out.get(), KESTA_ASN1_TYPE_STRING, any_string.get(), nullptr, e), 0);
    EXPECT_EQ(e.codes(), std::vector<int32_t>{KESTA_ASN1_ERR_UNSUPPORTED_ENCODE});
    e.clear();
    EXPECT_EQ(decode(KESTA_ASN1_TYPE_STRING, from_hex("0c0141"), e).rc, 0);
    EXPECT_EQ(e.codes(), std::vector<int32_t>{KESTA_ASN1_ERR_UNSUPPORTED_DECODE});
    int32_t written = 0;
    ASSERT_EQ(kesta_asn1_encode_content(out.get(), KESTA_ASN1_TYPE_STRING, any_string.get(), 1, &written, e), 1);
    EXPECT_EQ(to_hex(rest(out.get())), "41");
}

TEST(OctetString, BerInput)
{
    struct Case {
        int32_t type;
        const char *hex;
        int rc;
        const char *bytes;
        int32_t read;
        int32_t code;  // first entry on failure
    } cases[] = {
        {KESTA_ASN1_TYPE_OCTETSTRING, "0400", 1, "", 2, 0},
        {KESTA_ASN1_TYPE_OCTETSTRING, "24800402010204010300" "00", 1, "010203", 11, 0},
        {KESTA_ASN1_TYPE_OCTETSTRING, "2408040201020402aabb", 1, "0102aabb", 10, 0},
        {KESTA_ASN1_TYPE_OCTETSTRING, "2400", 1, "", 2, 0},
        {KESTA_ASN1_TYPE_OCTETSTRING, "24802480040101000004010200" "00", 1, "0102", 14, 0},
        {KESTA_ASN1_TYPE_OCTETSTRING, "0481020102", 1, "0102", 5, 0},  // long-form length
        {KESTA_ASN1_TYPE_UTF8STRING, "2c8004014100" "00", 1, "41", 7, 0},
        // The primitive form has a definite length, whatever follows.
        {KESTA_ASN1_TYPE_UTF8STRING, "0c8004014100" "00", 0, "", 0, KESTA_ASN1_ERR_NEED_DEFINITE},
        {KESTA_ASN1_TYPE_IA5STRING, "3680040141040142" "0000", 1, "4142", 10, 0},
        {KESTA_ASN1_TYPE_OCTETSTRING, "24800c01410000", 0, "", 0, KESTA_ASN1_ERR_INCORRECT_ITEM},
        {KESTA_ASN1_TYPE_OCTETSTRING, "2405040101040102", 0, "", 0, KESTA_ASN1_ERR_BAD_LENGTH},
        {KESTA_ASN1_TYPE_OCTETSTRING, "04800000", 0, "", 0, KESTA_ASN1_ERR_NEED_DEFINITE},
        {KESTA_ASN1_TYPE_UTF8STRING, "13024142", 0, "", 0, KESTA_ASN1_ERR_INCORRECT_ITEM},
        {KESTA_ASN1_TYPE_UTF8STRING, "0000", 0, "", 0, KESTA_ASN1_ERR_INCORRECT_ITEM},
        {KESTA_ASN1_TYPE_OCTETSTRING, "0000", 0, "", 0, 0x10219},
        {KESTA_ASN1_TYPE_OCTETSTRING, "24040000" "0401", 0, "", 0, 0x10219},
        {KESTA_ASN1_TYPE_OCTETSTRING, "040301", 0, "", 0, 0},
        {KESTA_ASN1_TYPE_OCTETSTRING, "2480040101", 0, "", 0, 0},
    };
    for (const Case &c : cases) {
        Errors e;
        Decoded d = decode(c.type, from_hex(c.hex), e);
        ASSERT_EQ(d.rc, c.rc) << c.hex;
        if (c.rc == 1) {
            EXPECT_EQ(to_hex(blob_of(d.value.as<kesta_asn1_octetstring>())), c.bytes) << c.hex;
            EXPECT_EQ(d.read, c.read) << c.hex;
            EXPECT_TRUE(e.codes().empty()) << c.hex;
            EXPECT_EQ(kesta_asn1_length(c.type, d.value.get()), 2 + int32_t(std::string(c.bytes).size() / 2));
        } else {
            EXPECT_FALSE(d.value) << c.hex;
            if (c.code) {
                EXPECT_EQ(e.first(), c.code) << c.hex;
            }
            if (c.type == KESTA_ASN1_TYPE_OCTETSTRING) {
                EXPECT_TRUE(e.has(0x10219)) << c.hex;
            }
        }
    }
}

TEST(OctetString, DecodersIntoCallerStreams)
{
    Stream in = reader(from_hex("2480040201020401030000" "0000"));
    Stream out(kesta_stream_new_mem(8));
    kesta_asn1_octetstring *v = nullptr;
    int32_t read = 0;
    Errors e;
    ASSERT_EQ(kesta_asn1_decode_octetstring_ex(in.get(), out.get(), &v, &read, e), 1);
    EXPECT_EQ(read, 11);
    EXPECT_EQ(kesta_asn1_octetstring_getlength(v), 3);
    kesta_asn1_value_free(KESTA_ASN1_TYPE_OCTETSTRING, v);  // out stays the caller's
    EXPECT_EQ(to_hex(rest(out.get())), "010203");
    // An end-of-contents where the value stands is a failure.
    EXPECT_EQ(kesta_asn1_decode_octetstring_ex(in.get(), out.get(), &v, &read, e), 0);
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(e.codes(), std::vector<int32_t>{0x10219});

    e.clear();
    Stream content = reader(from_hex("0401aa24800401bb00000000"));
    ASSERT_EQ(kesta_asn1_decode_octetstring_content_ex(content.get(), out.get(), &v, 0, -1, &read, e), 1);
    EXPECT_EQ(read, 12);
    kesta_asn1_value_free(KESTA_ASN1_TYPE_OCTETSTRING, v);
    EXPECT_EQ(to_hex(rest(out.get())), "aabb");
    Stream bad = reader(from_hex("00"));
    EXPECT_EQ(kesta_asn1_decode_octetstring_content_ex(bad.get(), out.get(), &v, 1, -1, &read, e), 0);
    EXPECT_EQ(e.first(), KESTA_ASN1_ERR_NEED_DEFINITE);
}

TEST(OctetString, SegmentedContentOfOpensslStreamingCms)
{
    std::string dir = kesta_test::temp_dir();
    Bytes content = pattern(100000);
    kesta_test::write_file(dir + "/content.bin", content);
    kesta_test::run_ok({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-subj", "/CN=octets", "-days", "2", "-keyout", dir + "/k.pem", "-out",
                        dir + "/c.pem"});
    kesta_test::run_ok({"openssl", "cms", "-sign", "-stream", "-binary", "-nodetach", "-in", dir + "/content.bin",
                        "-signer", dir + "/c.pem", "-inkey", dir + "/k.pem", "-outform", "DER", "-out",
                        dir + "/m.ber"});
    Stream s = reader(kesta_test::read_file(dir + "/m.ber"));
    // ContentInfo { contentType, [0] SignedData { version, digestAlgorithms,
    // encapContentInfo { eContentType, [0] eContent OCTET STRING } ... } }
    expect_header(s.get(), 0x30);
    skip_value(s.get());
    expect_header(s.get(), 0xa0);
    expect_header(s.get(), 0x30);
    skip_value(s.get());
    skip_value(s.get());
    expect_header(s.get(), 0x30);
    skip_value(s.get());
    expect_header(s.get(), 0xa0);
    void *v = nullptr;
    Errors e;
    ASSERT_EQ(kesta_asn1_decode(s.get(), KESTA_ASN1_TYPE_OCTETSTRING, &v, nullptr, e), 1) << e.first();
    Value eContent(KESTA_ASN1_TYPE_OCTETSTRING, v);
    EXPECT_EQ(blob_of(eContent.as<kesta_asn1_octetstring>()), content);
    // Written back as DER: one primitive encoding.
    Bytes der = encode(KESTA_ASN1_TYPE_OCTETSTRING, v);
    ASSERT_EQ(der.size(), content.size() + 5);
    EXPECT_EQ(to_hex(Bytes(der.begin(), der.begin() + 5)), "04830186a0");
}

TEST(OctetString, LargeAndUnsizedStreamsAreWrittenInSegments)
{
    std::string dir = kesta_test::temp_dir();
    const int32_t threshold = KESTA_ASN1_SEGMENT_THRESHOLD;
    Bytes data = pattern(size_t(threshold));
    for (int32_t size : {threshold - 1, threshold}) {
        std::string path = dir + "/big" + std::to_string(size);
        kesta_test::write_file(path, Bytes(data.begin(), data.begin() + size));
        Stream file(kesta_stream_new_file(path.c_str(), 1, nullptr));
        ASSERT_TRUE(file);
        Value v = octets(kesta_asn1_octetstring_newstream(file.get()));
        auto *o = v.as<kesta_asn1_octetstring>();
        Bytes der = encode(KESTA_ASN1_TYPE_OCTETSTRING, o);
        Bytes whole(static_cast<size_t>(size));
        EXPECT_EQ(kesta_asn1_octetstring_getall(o, whole.data()), 1);
        EXPECT_TRUE(std::equal(whole.begin(), whole.end(), data.begin()));
        if (size < threshold) {
            EXPECT_EQ(kesta_asn1_octetstring_getlength(o), size);
            EXPECT_EQ(to_hex(Bytes(der.begin(), der.begin() + 5)), "04834fffff");
            EXPECT_EQ(der.size(), size_t(size) + 5);
            continue;
        }
        EXPECT_EQ(kesta_asn1_octetstring_getlength(o), -1);
        EXPECT_EQ(kesta_asn1_octetstring_getblob(o), nullptr);
        ASSERT_EQ(der.size(), 2 + 640 * (4 + 8192) + 2);
        EXPECT_EQ(to_hex(Bytes(der.begin(), der.begin() + 6)), "248004822000");
        EXPECT_EQ(to_hex(Bytes(der.end() - 2, der.end())), "0000");
        for (size_t i = 0; i < 640; ++i)
            ASSERT_EQ(to_hex(Bytes(der.begin() + 2 + long(i * 8196), der.begin() + 6 + long(i * 8196))), "04822000");
        // openssl reads the segments back.
        kesta_test::write_file(path + ".ber", der);
        std::string text = kesta_test::run_ok({"openssl", "asn1parse", "-inform", "DER", "-dlimit", "4", "-in", path + ".ber"});
        size_t segments = 0;
        for (size_t at = text.find("prim: OCTET STRING"); at != std::string::npos;
             at = text.find("prim: OCTET STRING", at + 1))
            ++segments;
        EXPECT_EQ(segments, 640u);
        Decoded d = decode(KESTA_ASN1_TYPE_OCTETSTRING, der);
        ASSERT_EQ(d.rc, 1);
        EXPECT_EQ(blob_of(d.value.as<kesta_asn1_octetstring>()), data);
    }
    // A stream of unknown size; an empty one gives 24 80 00 00.
    for (size_t size : {size_t(0), size_t(5), size_t(9000)}) {
        Unsized state{pattern(size)};
        Stream s = state.stream();
        Value v = octets(kesta_asn1_octetstring_newstream(s.get()), KESTA_ASN1_TYPE_UTF8STRING);
        EXPECT_EQ(kesta_asn1_string_getlength(v.as<kesta_asn1_string>()), -1);
        Bytes der = encode(KESTA_ASN1_TYPE_UTF8STRING, v.get());
        if (size == 0) {
            EXPECT_EQ(to_hex(der), "2c800000");
        }
        Decoded d = decode(KESTA_ASN1_TYPE_UTF8STRING, der);
        ASSERT_EQ(d.rc, 1) << size;
        EXPECT_EQ(blob_of(d.value.as<kesta_asn1_octetstring>()), state.data);
    }
}

TEST(OctetString, GettersAndGetObject)
{
    Value v = octets(kesta_asn1_octetstring_new(from_hex("0201050a").data(), 4));
    auto *o = v.as<kesta_asn1_octetstring>();
    unsigned char buf[3];
    int32_t count = 0;
    ASSERT_EQ(kesta_asn1_octetstring_get(o, 1, buf, 3, &count, nullptr), 1);
    EXPECT_EQ(to_hex(Bytes(buf, buf + count)), "020105");
    ASSERT_EQ(kesta_asn1_octetstring_get(o, 2, buf, 3, &count, nullptr), 1);
    EXPECT_EQ(to_hex(Bytes(buf, buf + count)), "0a");
    ASSERT_EQ(kesta_asn1_octetstring_get(o, 2, buf, 3, &count, nullptr), 1);
    EXPECT_EQ(count, 0);
    Errors e;
    EXPECT_EQ(kesta_asn1_octetstring_get(o, 0, buf, 3, &count, e), 0);
    EXPECT_EQ(e.codes(), std::vector<int32_t>{KESTA_ERR_STREAM_READ_MODE});
    unsigned char all[4];
    ASSERT_EQ(kesta_asn1_string_get(o, all), 1);
    EXPECT_EQ(to_hex(Bytes(all, all + 4)), "0201050a");

    e.clear();
    void *out = &count;
    EXPECT_EQ(kesta_asn1_octetstring_getobject(o, KESTA_ASN1_TYPE_INTEGER, &out, e), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(e.has(KESTA_ASN1_ERR_BYTES_LEFT));
    Value one = octets(kesta_asn1_octetstring_new(from_hex("020105").data(), 3));
    ASSERT_EQ(kesta_asn1_octetstring_getobject(one.as<kesta_asn1_octetstring>(), KESTA_ASN1_TYPE_INTEGER, &out, e), 1);
    kesta_asn1_value_free(KESTA_ASN1_TYPE_INTEGER, out);
}

// A decoded value reads like a built one, whether its octets were read in
// place (memory input that vouches for the length) or through a stream of
// unknown size; small and beyond the 64 KiB that any input is believed for.
TEST(OctetString, DecodedValuesReadLikeBuiltOnes)
{
    for (size_t n : {size_t(0), size_t(3), size_t(100000)}) {
        SCOPED_TRACE(n);
        const Bytes bytes = pattern(n);
        Value built = octets(kesta_asn1_octetstring_new(bytes.data(), int32_t(n)));
        const Bytes der = encode(KESTA_ASN1_TYPE_OCTETSTRING, built.get());
        ASSERT_FALSE(der.empty());
        Unsized unsized{der};
        Stream inputs[] = {reader(der), unsized.stream()};
        for (Stream &in : inputs) {
            void *v = nullptr;
            int32_t read = 0;
            ASSERT_EQ(kesta_asn1_decode(in.get(), KESTA_ASN1_TYPE_OCTETSTRING, &v, &read, nullptr), 1);
            Value decoded = octets(static_cast<kesta_asn1_octetstring *>(v));
            auto *o = decoded.as<kesta_asn1_octetstring>();
            EXPECT_EQ(read, int32_t(der.size()));
            EXPECT_EQ(kesta_asn1_octetstring_getlength(o), int32_t(n));
            EXPECT_EQ(blob_of(o), bytes);
            EXPECT_EQ(encode(KESTA_ASN1_TYPE_OCTETSTRING, o), der);
            if (n < 3) continue;
            unsigned char piece[2];
            int32_t count = 0;
            ASSERT_EQ(kesta_asn1_octetstring_get(o, 1, piece, 1, &count, nullptr), 1);
            ASSERT_EQ(kesta_asn1_octetstring_get(o, 2, piece + 1, 1, &count, nullptr), 1);
            EXPECT_EQ(Bytes(piece, piece + 2), Bytes(bytes.begin(), bytes.begin() + 2));
        }
    }
}

// Threads sharing one decoded value read it whole at the same time (a
// shared CRL's entry extensions, a shared certificate's fields): every read
// gives the octets, and nothing is made twice and lost.
TEST(OctetString, DecodedValueReadWholeByManyThreads)
{
    const Bytes bytes = pattern(4096);
    Value built = octets(kesta_asn1_octetstring_new(bytes.data(), int32_t(bytes.size())));
    const Bytes der = encode(KESTA_ASN1_TYPE_OCTETSTRING, built.get());
    for (int round = 0; round < 20; ++round) {
        Stream in = reader(der);
        void *v = nullptr;
        ASSERT_EQ(kesta_asn1_decode(in.get(), KESTA_ASN1_TYPE_OCTETSTRING, &v, nullptr, nullptr), 1);
        Value decoded = octets(static_cast<kesta_asn1_octetstring *>(v));
        auto *o = decoded.as<kesta_asn1_octetstring>();
        std::atomic<int> wrong{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                while (!go.load()) std::this_thread::yield();
                Bytes out(bytes.size());
                for (int i = 0; i < 200; ++i) {
                    std::fill(out.begin(), out.end(), 0);
                    if (kesta_asn1_octetstring_getall(o, out.data()) != 1 || out != bytes) ++wrong;
                    if (blob_of(o) != bytes) ++wrong;
                }
            });
        go = true;
        for (std::thread &t : threads) t.join();
        ASSERT_EQ(wrong.load(), 0) << "round " << round;
    }
}

TEST(OctetString, NestingLimitAndHostileLengths)
{
    auto nested = [](int depth) {
        Bytes b;
        for (int i = 0; i < depth; ++i) b.insert(b.end(), {0x24, 0x80});
        b.insert(b.end(), {0x04, 0x01, 0x5a});
        for (int i = 0; i < depth; ++i) b.insert(b.end(), {0x00, 0x00});
        return b;
    };
    Decoded ok = decode(KESTA_ASN1_TYPE_OCTETSTRING, nested(40));
    ASSERT_EQ(ok.rc, 1);
    EXPECT_EQ(to_hex(blob_of(ok.value.as<kesta_asn1_octetstring>())), "5a");
    for (int depth : {KESTA_ASN1_MAX_DEPTH + 1, 5000}) {
        Errors e;
        Decoded deep = decode(KESTA_ASN1_TYPE_OCTETSTRING, nested(depth), e);
        EXPECT_EQ(deep.rc, 0);
        EXPECT_TRUE(e.has(KESTA_ASN1_ERR_TOO_DEEP)) << depth;
    }
    // Also when the string is read as the content of a character string.
    Bytes utf8 = nested(200);
    utf8[0] = 0x2c;
    Errors e;
    EXPECT_EQ(decode(KESTA_ASN1_TYPE_UTF8STRING, utf8, e).rc, 0);
    EXPECT_TRUE(e.has(KESTA_ASN1_ERR_TOO_DEEP));
    for (const char *hex : {"04847fffffff00", "24847fffffff0401aa", "0489010000000000000000", "2480"}) {
        Decoded d = decode(KESTA_ASN1_TYPE_OCTETSTRING, from_hex(hex));
        EXPECT_EQ(d.rc, 0) << hex;
        EXPECT_FALSE(d.value) << hex;
    }
}

namespace {

// Blob ::= SEQUENCE { data [1] IMPLICIT OCTET STRING, name UTF8String, flags BIT STRING }
struct BlobRecord {
    kesta_asn1_octetstring *data;
    kesta_asn1_string *name;
    kesta_asn1_bitstring *flags;
};
constexpr kesta::asn1::Member kBlobMembers[] = {
    kesta::asn1::member(KESTA_ASN1_TYPE_OCTETSTRING, offsetof(BlobRecord, data)).implicit_tag(1),
    kesta::asn1::member(KESTA_ASN1_TYPE_UTF8STRING, offsetof(BlobRecord, name)),
    kesta::asn1::member(KESTA_ASN1_TYPE_BITSTRING, offsetof(BlobRecord, flags)),
};
constexpr kesta::asn1::Sequence kBlob = kesta::asn1::sequence("TEST_Blob", kBlobMembers, sizeof(BlobRecord));

}  // namespace

TEST(OctetString, MembersOfAStructureInBerAndDer)
{
    Bytes der = openssl_genconf("asn1=SEQUENCE:b\n[b]\nd=IMPLICIT:1,FORMAT:HEX,OCTETSTRING:0102aabb\n"
                                "n=UTF8String:ab\nf=FORMAT:BITLIST,BITSTRING:1,9\n");
    // The same structure in BER: indefinite lengths, segmented strings.
    Bytes ber = from_hex("3080" "a180040201020402aabb0000" "2c80040161040162" "0000" "2380030200400302064000000000");
    for (const Bytes &input : {der, ber}) {
        Stream s = reader(input);
        int cls = 0, primitive = 0;
        int32_t tag = 0, n = 0, length = 0, read = 0;
        ASSERT_EQ(kesta_asn1_decode_identifier(s.get(), &cls, &primitive, &tag, &n, nullptr), 1);
        ASSERT_EQ(kesta_asn1_decode_length(s.get(), &length, &n, nullptr), 1);
        void *record = nullptr;
        Errors e;
        ASSERT_EQ(kesta::asn1::sequence_decode_content(kBlob, s.get(), &record, 0, length, &read, e), 1)
            << to_hex(input) << " " << e.first();
        auto *b = static_cast<BlobRecord *>(record);
        EXPECT_EQ(to_hex(blob_of(b->data)), "0102aabb");
        EXPECT_EQ(to_hex(blob_of(b->name)), "6162");
        EXPECT_EQ(kesta_asn1_bitstring_getbit(b->flags, 9), 1);
        int32_t content = kesta::asn1::sequence_content_length(kBlob, record);
        ASSERT_EQ(content, int32_t(der.size()) - 2);
        Stream out(kesta_stream_new_mem(64));
        ASSERT_EQ(kesta::asn1::sequence_encode_content(kBlob, out.get(), record, content, &n, e), 1);
        EXPECT_EQ(rest(out.get()), Bytes(der.begin() + 2, der.end()));  // DER again
        kesta::asn1::sequence_free(kBlob, record);
    }
}
