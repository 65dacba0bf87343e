// BOOLEAN, INTEGER, ENUMERATED, NULL, OBJECT IDENTIFIER and RELATIVE-OID.
// INTEGER contents are compared with Python's int.to_bytes(signed=True);
// whole encodings with openssl's.
#include <sstream>

#include "asn1_test.h"

using namespace asn1_test;

namespace {

Bytes octets_of(const kesta_asn1_integer *v)
{
    Bytes out(size_t(kesta_asn1_integer_getlength(v)));
    kesta_asn1_integer_get(v, out.data());
    return out;
}

std::string hex_of_integer(const Value &v) { return to_hex(octets_of(v.as<kesta_asn1_integer>())); }

}  // namespace

// --- BOOLEAN ------------------------------------------------------------------

TEST(Boolean, DecodingAndEncoding)
{
    Decoded t = decode(KESTA_ASN1_TYPE_BOOLEAN, from_hex("010101"));
    ASSERT_EQ(t.rc, 1);
    EXPECT_EQ(kesta_asn1_boolean_istrue(t.value.as<kesta_asn1_boolean>()), 1);
    int32_t word = 0;
    ASSERT_EQ(kesta_asn1_boolean_getvalue(t.value.as<kesta_asn1_boolean>(), &word), 1);
    EXPECT_EQ(word, 0xFF);
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_BOOLEAN, t.value.get())), "0101ff");
    Value f(KESTA_ASN1_TYPE_BOOLEAN, kesta_asn1_boolean_false());
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_BOOLEAN, f.get())), "010100");
    EXPECT_EQ(kesta_asn1_boolean_istrue(nullptr), 0);
    EXPECT_EQ(kesta_asn1_boolean_getvalue(nullptr, &word), 0);

    struct Case {
        const char *hex;
        int32_t code;
        const char *module;  // where the failure is found
    } bad[] = {{"01020000", KESTA_ASN1_ERR_BAD_LENGTH, "KESTA_ASN1_Boolean"},
               {"0180", KESTA_ASN1_ERR_NEED_DEFINITE, "KESTA_ASN1_Boolean"},
               {"2101ff", KESTA_ASN1_ERR_PC_BIT, "KESTA_ASN1"},
               {"0100", KESTA_ASN1_ERR_BAD_LENGTH, "KESTA_ASN1_Boolean"}};
    for (const Case &c : bad) {
        Errors e;
        Decoded d = decode(KESTA_ASN1_TYPE_BOOLEAN, from_hex(c.hex), e);
        EXPECT_EQ(d.rc, 0) << c.hex;
        EXPECT_EQ(e.codes(), std::vector<int32_t>{c.code}) << c.hex;
        EXPECT_EQ(e.module(0), c.module) << c.hex;
    }
    Errors e;
    Stream s(kesta_stream_new_mem(4));
    EXPECT_EQ(kesta_asn1_encode_content(s.get(), KESTA_ASN1_TYPE_BOOLEAN, f.get(), 2, nullptr, e), 0);
    EXPECT_EQ(e.codes(), std::vector<int32_t>{KESTA_ASN1_ERR_BAD_LENGTH});
}

// --- INTEGER and ENUMERATED -----------------------------------------------------

TEST(Integer, ContentMatchesPythonTwosComplement)
{
    const char *numbers[] = {"0", "1", "-1", "127", "128", "-128", "-129", "255", "256", "-256", "32767",
                             "32768", "-32768", "-32769", "8388607", "-8388608", "2147483647", "-2147483647",
                             "-2147483648", "2147483648", "4294967295", "-4294967296",
                             "18446744073709551615", "-18446744073709551616",
                             "340282366920938463463374607431768211455",
                             "-57896044618658097711785492504343953926634992332820282019728792003956564819968",
                             "123456789012345678901234567890123456789012345678901234567890"};
    std::string script =
        "import sys\n"
        "for line in sys.stdin.read().split():\n"
        "    n = int(line)\n"
        "    size = ((n if n >= 0 else ~n).bit_length() // 8) + 1\n"
        "    print(n.to_bytes(size, 'big', signed=True).hex(), n.to_bytes(size + 3, 'big', signed=True).hex())\n";
    std::string input;
    for (const char *n : numbers) input += std::string(n) + "\n";
    std::istringstream py(kesta_test::run_ok({kesta_test::python(), "-c", script}, input));
    for (const char *n : numbers) {
        std::string minimal, padded;
        py >> minimal >> padded;
        kesta_biginteger *big = kesta_biginteger_newdec(n);
        ASSERT_TRUE(big) << n;
        Value fromBig(KESTA_ASN1_TYPE_INTEGER, kesta_asn1_integer_newbigint(big));
        kesta_biginteger_free(big);
        ASSERT_TRUE(fromBig) << n;
        EXPECT_EQ(hex_of_integer(fromBig), minimal) << n;

        // Sign-extended octets lose their redundant leading octets.
        Bytes pad = from_hex(padded);
        Value fromOctets(KESTA_ASN1_TYPE_INTEGER, kesta_asn1_integer_new(pad.data(), int32_t(pad.size())));
        EXPECT_EQ(hex_of_integer(fromOctets), minimal) << n;

        // The big integer inside comes back as the same number.
        kesta_biginteger *inner = kesta_asn1_integer_getbigintger(fromOctets.as<kesta_asn1_integer>());
        char *digits = nullptr;
        int32_t count = 0;
        ASSERT_EQ(kesta_biginteger_unsigned_todec(inner, &digits, &count), 1);
        std::string text = (kesta_biginteger_getsign(inner) < 0 ? "-" : "") + std::string(digits);
        EXPECT_EQ(text, n);
        kesta_free(digits);
        kesta_biginteger_free(inner);

        // 32-bit numbers from the constructor and back.
        long long ll = 0;
        bool fits = false;
        try {
            ll = std::stoll(n);
            fits = ll >= INT32_MIN && ll <= INT32_MAX;
        } catch (const std::out_of_range &) {
        }
        if (fits) {
            Value small(KESTA_ASN1_TYPE_INTEGER, kesta_asn1_integer_value(int32_t(ll)));
            EXPECT_EQ(hex_of_integer(small), minimal) << n;
            int32_t back = 0;
            EXPECT_EQ(kesta_asn1_integer_getlong(small.as<kesta_asn1_integer>(), &back), ll != INT32_MIN) << n;
            if (ll != INT32_MIN) {
                EXPECT_EQ(back, ll);
            }
        }
    }
}

TEST(Integer, EncodingsMatchOpenssl)
{
    for (const char *n : {"0", "-129", "128", "2147483647", "-2147483648",
                          "0x00FFEEDDCCBBAA99887766554433221100", "-987654321098765432109876543210"}) {
        Bytes der = openssl_genstr(std::string("INTEGER:") + n);
        Decoded d = decode(KESTA_ASN1_TYPE_INTEGER, der);
        ASSERT_EQ(d.rc, 1) << n;
        EXPECT_EQ(encode(KESTA_ASN1_TYPE_INTEGER, d.value.get()), der) << n;
        if (n[1] != 'x') {  // the decoded value's big integer is the number openssl was given
            kesta_biginteger *big = kesta_asn1_integer_getbigintger(d.value.as<kesta_asn1_integer>());
            char *digits = nullptr;
            int32_t count = 0;
            ASSERT_EQ(kesta_biginteger_unsigned_todec(big, &digits, &count), 1);
            EXPECT_EQ((kesta_biginteger_getsign(big) < 0 ? "-" : "") + std::string(digits), n);
            kesta_free(digits);
            kesta_biginteger_free(big);
        }
        Bytes enumerated = openssl_genstr(std::string("ENUMERATED:") + n);
        Decoded e = decode(KESTA_ASN1_TYPE_ENUM, enumerated);
        ASSERT_EQ(e.rc, 1) << n;
        EXPECT_EQ(encode(KESTA_ASN1_TYPE_ENUM, e.value.get()), enumerated) << n;
    }
    Value three(KESTA_ASN1_TYPE_ENUM, kesta_asn1_enum_value(3));
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_ENUM, three.get())), "0a0103");
    int32_t n = 0;
    ASSERT_EQ(kesta_asn1_enum_getlong(three.as<kesta_asn1_integer>(), &n), 1);
    EXPECT_EQ(n, 3);
}

TEST(Integer, RedundantOctetsAreKeptAndNoted)
{
    Errors e;
    Decoded d = decode(KESTA_ASN1_TYPE_INTEGER, from_hex("0202007f"), e);
    ASSERT_EQ(d.rc, 1);
    EXPECT_EQ(e.codes(), std::vector<int32_t>{KESTA_ASN1_ERR_BAD_INTEGER});
    EXPECT_EQ(hex_of_integer(d.value), "007f");
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_INTEGER, d.value.get())), "0202007f");
    int32_t n = 0;
    ASSERT_EQ(kesta_asn1_integer_getlong(d.value.as<kesta_asn1_integer>(), &n), 1);
    EXPECT_EQ(n, 127);

    struct Case {
        const char *hex;
        int32_t code;
    } bad[] = {{"0200", KESTA_ASN1_ERR_BAD_LENGTH},
               {"0280", KESTA_ASN1_ERR_NEED_DEFINITE},
               {"220102", KESTA_ASN1_ERR_PC_BIT}};
    for (const Case &c : bad) {
        Errors f;
        EXPECT_EQ(decode(KESTA_ASN1_TYPE_INTEGER, from_hex(c.hex), f).rc, 0) << c.hex;
        EXPECT_EQ(f.codes(), std::vector<int32_t>{c.code}) << c.hex;
    }
    // A huge declared length costs nothing when the octets are not there.
    Errors f;
    EXPECT_EQ(decode(KESTA_ASN1_TYPE_INTEGER, from_hex("02847fffffff01"), f).rc, 0);
}

TEST(Integer, ConstructorsAndGetters)
{
    struct Case {
        const char *in;
        bool is_unsigned;
        const char *held;
    } cases[] = {{"000080", false, "0080"}, {"ffff7f", false, "ff7f"}, {"00", false, "00"},
                 {"80", true, "0080"},      {"000001", true, "01"},    {"0000", true, "00"}};
    for (const Case &c : cases) {
        Bytes in = from_hex(c.in);
        Value v(KESTA_ASN1_TYPE_INTEGER, c.is_unsigned ? kesta_asn1_unsigned_integer_new(in.data(), int32_t(in.size()))
                                                       : kesta_asn1_integer_new(in.data(), int32_t(in.size())));
        ASSERT_TRUE(v) << c.in;
        EXPECT_EQ(hex_of_integer(v), c.held) << c.in;
    }
    unsigned char one = 1;
    EXPECT_EQ(kesta_asn1_integer_new(nullptr, 1), nullptr);
    EXPECT_EQ(kesta_asn1_integer_new(&one, 0), nullptr);
    EXPECT_EQ(kesta_asn1_unsigned_integer_new(&one, 0), nullptr);
    EXPECT_EQ(kesta_asn1_integer_newbigint(nullptr), nullptr);
    EXPECT_EQ(kesta_asn1_integer_getlength(nullptr), -2);
    EXPECT_EQ(kesta_asn1_integer_getbigintger(nullptr), nullptr);

    struct Long {
        const char *hex;
        int ok;
        int32_t value;
    } longs[] = {{"80000000", 0, 0}, {"ffffffff", 1, -1}, {"000000007fffffff", 1, INT32_MAX},
                 {"0080000000", 0, 0}, {"ff80000001", 1, -INT32_MAX}, {"ff7fffffff", 0, 0}};
    for (const Long &l : longs) {
        Bytes o = from_hex(l.hex);
        Bytes der = {0x02, uint8_t(o.size())};
        der.insert(der.end(), o.begin(), o.end());
        Decoded d = decode(KESTA_ASN1_TYPE_INTEGER, der);
        ASSERT_EQ(d.rc, 1);
        int32_t n = 0;
        EXPECT_EQ(kesta_asn1_integer_getlong(d.value.as<kesta_asn1_integer>(), &n), l.ok) << l.hex;
        if (l.ok) {
            EXPECT_EQ(n, l.value) << l.hex;
        }
    }
}

TEST(Integer, EqualityAndEncodingOrder)
{
    Value one(KESTA_ASN1_TYPE_INTEGER, kesta_asn1_integer_value(1));
    Value also(KESTA_ASN1_TYPE_INTEGER, kesta_asn1_integer_value(1));
    Value big(KESTA_ASN1_TYPE_INTEGER, kesta_asn1_integer_value(256));
    Value minus(KESTA_ASN1_TYPE_INTEGER, kesta_asn1_integer_value(-1));
    auto *a = one.as<kesta_asn1_integer>();
    EXPECT_EQ(kesta_asn1_integer_equals(a, also.as<kesta_asn1_integer>()), 1);
    EXPECT_EQ(kesta_asn1_integer_equals(a, big.as<kesta_asn1_integer>()), 0);
    EXPECT_EQ(kesta_asn1_integer_equals(nullptr, nullptr), 1);
    EXPECT_EQ(kesta_asn1_integer_equals(a, nullptr), 0);
    EXPECT_EQ(kesta_asn1_integer_encodecmp(a, big.as<kesta_asn1_integer>()), -1);
    EXPECT_EQ(kesta_asn1_integer_encodecmp(minus.as<kesta_asn1_integer>(), a), 1);
    EXPECT_EQ(kesta_asn1_integer_encodecmp(nullptr, a), -1);
    EXPECT_EQ(kesta_asn1_integer_encodecmp(a, nullptr), 1);
    EXPECT_EQ(kesta_asn1_integer_encodecmp(nullptr, nullptr), 0);
    EXPECT_EQ(kesta_asn1_integer_encodecmp(a, also.as<kesta_asn1_integer>()), 0);
}

// --- NULL ---------------------------------------------------------------------

TEST(Null, NoStorage)
{
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_NULL, nullptr)), "0500");
    EXPECT_EQ(kesta_asn1_length(KESTA_ASN1_TYPE_NULL, nullptr), 2);
    Stream in = reader(from_hex("0500"));
    void *untouched = &in;
    int32_t n = 0;
    ASSERT_EQ(kesta_asn1_decode(in.get(), KESTA_ASN1_TYPE_NULL, &untouched, &n, nullptr), 1);
    EXPECT_EQ(untouched, &in);
    EXPECT_EQ(n, 2);
    for (auto [hex, code] : {std::pair{"050100", KESTA_ASN1_ERR_BAD_LENGTH},
                             std::pair{"2500", KESTA_ASN1_ERR_PC_BIT},
                             std::pair{"0580", KESTA_ASN1_ERR_NEED_DEFINITE}}) {
        Errors e;
        EXPECT_EQ(decode(KESTA_ASN1_TYPE_NULL, from_hex(hex), e).rc, 0) << hex;
        EXPECT_EQ(e.codes(), std::vector<int32_t>{code}) << hex;
    }
    Errors e;
    Stream s(kesta_stream_new_mem(4));
    EXPECT_EQ(kesta_asn1_encode_content(s.get(), KESTA_ASN1_TYPE_NULL, nullptr, 1, nullptr, e), 0);
    EXPECT_EQ(kesta_asn1_encode(nullptr, KESTA_ASN1_TYPE_NULL, nullptr, nullptr, e), 0);
    EXPECT_EQ(e.codes(), (std::vector<int32_t>{KESTA_ASN1_ERR_BAD_LENGTH, KESTA_ERR_ARG_MISSING}));
}

// --- OBJECT IDENTIFIER, RELATIVE-OID ----------------------------------------------

TEST(Oid, FromText)
{
    struct Case {
        const char *text;
        const char *content;  // nullptr: refused
        const char *kept;
    } cases[] = {
        {"1.2.840.113549", "2a864886f70d", "1.2.840.113549"},
        {"1 2 840", "2a8648", "1.2.840"},
        {"2.999", "8837", "2.999"},
        {"2.40", "78", "2.40"},
        {"0.0", "00", "0.0"},
        {"1.2", "2a", "1.2"},
        {"1.02.3", "2a03", "1.02.3"},
        {"1.2.18446744073709551614", "2a81ffffffffffffffff7e", "1.2.18446744073709551614"},
        {"2.18446744073709551535", "81ffffffffffffffff7f", "2.18446744073709551535"},
        {"1.40", nullptr, nullptr},   {"3.1", nullptr, nullptr},   {"12", nullptr, nullptr},
        {"123", nullptr, nullptr},    {"1..2", nullptr, nullptr},  {".1.2", nullptr, nullptr},
        {"1.2.", nullptr, nullptr},   {"1.2a", nullptr, nullptr},  {"1.-2", nullptr, nullptr},
        {"1.+2", nullptr, nullptr},   {"1.2.18446744073709551615", nullptr, nullptr},
        {"2.18446744073709551536", nullptr, nullptr},
    };
    for (const Case &c : cases) {
        Value v(KESTA_ASN1_TYPE_OID, kesta_asn1_oid_new(c.text));
        if (!c.content) {
            EXPECT_FALSE(v) << c.text;
            continue;
        }
        ASSERT_TRUE(v) << c.text;
        EXPECT_STREQ(kesta_asn1_oid_getstring(v.as<kesta_asn1_oid>()), c.kept);
        Bytes content = from_hex(c.content);
        Bytes der = encode(KESTA_ASN1_TYPE_OID, v.get());
        EXPECT_EQ(to_hex(Bytes(der.begin() + 2, der.end())), c.content) << c.text;
    }
    EXPECT_EQ(kesta_asn1_oid_new(nullptr), nullptr);
    EXPECT_EQ(kesta_asn1_oid_getstring(nullptr), nullptr);
    // Arcs of at most 30 digits, whatever their value.
    EXPECT_TRUE(Value(KESTA_ASN1_TYPE_OID, kesta_asn1_oid_new(("1.2." + std::string(29, '0') + "1").c_str())));
    EXPECT_FALSE(Value(KESTA_ASN1_TYPE_OID, kesta_asn1_oid_new(("1.2." + std::string(31, '0')).c_str())));
}

TEST(Oid, TextsAgreeWithOpenssl)
{
    for (const char *text : {"1.2.840.113549.1.1.11", "2.5.4.3", "1.3.6.1.4.1.311.20.2.2", "2.999.1",
                             "1.2.156.10197.1.301", "0.9.2342.19200300.100.1.25", "2.16.840.1.101.3.4.2.1",
                             "1.3.6.1.4.1.55555.1.1"}) {
        Bytes der = openssl_genstr(std::string("OID:") + text);
        Value mine(KESTA_ASN1_TYPE_OID, kesta_asn1_oid_new(text));
        EXPECT_EQ(encode(KESTA_ASN1_TYPE_OID, mine.get()), der) << text;
        Decoded d = decode(KESTA_ASN1_TYPE_OID, der);
        ASSERT_EQ(d.rc, 1) << text;
        EXPECT_STREQ(kesta_asn1_oid_getstring(d.value.as<kesta_asn1_oid>()), text);
    }
}

// The identifiers that certificates and CRLs repeat decode into shared
// records: the same value each time, which free leaves alone; text and
// encoding are those of openssl.
TEST(Oid, CommonIdentifiersAreSharedAndAgreeWithOpenssl)
{
    const char *const kCommon[] = {
        "2.5.29.14", "2.5.29.15", "2.5.29.17", "2.5.29.18", "2.5.29.19", "2.5.29.20", "2.5.29.21",
        "2.5.29.24", "2.5.29.27", "2.5.29.28", "2.5.29.29", "2.5.29.31", "2.5.29.32", "2.5.29.35",
        "2.5.29.37", "1.3.6.1.5.5.7.1.1", "1.3.6.1.4.1.11129.2.4.2", "2.5.4.3", "2.5.4.5", "2.5.4.6",
        "2.5.4.7", "2.5.4.8", "2.5.4.10", "2.5.4.11", "1.2.840.113549.1.9.1", "1.2.840.113549.1.1.1",
        "1.2.840.113549.1.1.11", "1.2.840.113549.1.1.12", "1.2.840.10045.2.1", "1.2.840.10045.3.1.7",
        "1.3.132.0.34", "1.2.840.10045.4.3.2", "1.2.840.10045.4.3.3", "1.2.156.10197.1.301",
        "1.2.156.10197.1.501", "1.3.6.1.5.5.7.3.1", "1.3.6.1.5.5.7.3.2", "1.3.6.1.5.5.7.48.1",
        "1.3.6.1.5.5.7.48.2",
    };
    std::string conf = "asn1=SEQUENCE:all\n[all]\n";
    for (size_t i = 0; i < std::size(kCommon); ++i) conf += "o" + std::to_string(i) + "=OID:" + kCommon[i] + "\n";
    Decoded all = decode(KESTA_ASN1_TYPE_SEQUENCEOF_ANY, openssl_genconf(conf));
    ASSERT_EQ(all.rc, 1);
    ASSERT_EQ(kesta_asn1_list_getsize(all.value.as<kesta_asn1_list>()), int32_t(std::size(kCommon)));
    for (size_t i = 0; i < std::size(kCommon); ++i) {
        SCOPED_TRACE(kCommon[i]);
        void *element = nullptr;
        ASSERT_EQ(kesta_asn1_list_get(all.value.as<kesta_asn1_list>(), int32_t(i), &element), 1);
        const Bytes der = encode(KESTA_ASN1_TYPE_ANY, element);
        Decoded first = decode(KESTA_ASN1_TYPE_OID, der);
        ASSERT_EQ(first.rc, 1);
        EXPECT_STREQ(kesta_asn1_oid_getstring(first.value.as<kesta_asn1_oid>()), kCommon[i]);
        EXPECT_EQ(encode(KESTA_ASN1_TYPE_OID, first.value.get()), der);
        Decoded second = decode(KESTA_ASN1_TYPE_OID, der);
        EXPECT_EQ(second.value.get(), first.value.get());
        // A value built from the text is a record of its own with the same encoding.
        Value built(KESTA_ASN1_TYPE_OID, kesta_asn1_oid_new(kCommon[i]));
        EXPECT_NE(built.get(), first.value.get());
        EXPECT_EQ(encode(KESTA_ASN1_TYPE_OID, built.get()), der);
    }
}

TEST(Oid, ContentDecoding)
{
    struct Case {
        int32_t type;
        const char *hex;
        int32_t code;
        const char *text;
    } cases[] = {
        {KESTA_ASN1_TYPE_OID, "06032a8001", KESTA_ASN1_ERR_OID_FORMAT, nullptr},
        {KESTA_ASN1_TYPE_OID, "26012a", KESTA_ASN1_ERR_PC_BIT, nullptr},
        {KESTA_ASN1_TYPE_OID, "0600", KESTA_ASN1_ERR_BAD_LENGTH, nullptr},
        {KESTA_ASN1_TYPE_OID, "0680", KESTA_ASN1_ERR_NEED_DEFINITE, nullptr},
        // An unfinished last subidentifier never passes as a shorter OID.
        {KESTA_ASN1_TYPE_OID, "06022a86", KESTA_ASN1_ERR_OID_FORMAT, nullptr},
        {KESTA_ASN1_TYPE_OID, "060186", KESTA_ASN1_ERR_OID_FORMAT, nullptr},
        {KESTA_ASN1_TYPE_OID, "0603813403", 0, "2.100.3"},
        {KESTA_ASN1_TYPE_OID, "06024f01", 0, "1.39.1"},
        {KESTA_ASN1_TYPE_RELATIVE_OID, "0d0a81ffffffffffffffff7f", 0, "18446744073709551615"},
        {KESTA_ASN1_TYPE_RELATIVE_OID, "0d0b8280808080808080808000", KESTA_ASN1_ERR_OID_FORMAT, nullptr},
        {KESTA_ASN1_TYPE_RELATIVE_OID, "0d03000102", 0, "0.1.2"},
        {KESTA_ASN1_TYPE_RELATIVE_OID, "0d028001", KESTA_ASN1_ERR_OID_FORMAT, nullptr},
    };
    for (const Case &c : cases) {
        Errors e;
        Bytes der = from_hex(c.hex);
        Decoded d = decode(c.type, der, e);
        if (c.code) {
            EXPECT_EQ(d.rc, 0) << c.hex;
            EXPECT_FALSE(d.value) << c.hex;
            EXPECT_EQ(e.codes(), std::vector<int32_t>{c.code}) << c.hex;
            continue;
        }
        ASSERT_EQ(d.rc, 1) << c.hex;
        EXPECT_STREQ(kesta_asn1_oid_getstring(d.value.as<kesta_asn1_oid>()), c.text);
        EXPECT_EQ(encode(c.type, d.value.get()), der) << c.hex;
    }
}

TEST(Oid, RelativeAndLeadingZeros)
{
    Value rel(KESTA_ASN1_TYPE_RELATIVE_OID, kesta_asn1_relative_oid_new("5"));
    ASSERT_TRUE(rel);
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_RELATIVE_OID, rel.get())), "0d0105");
    EXPECT_STREQ(kesta_asn1_relative_oid_getstring(rel.as<kesta_asn1_oid>()), "5");
    EXPECT_EQ(kesta_asn1_relative_oid_new(""), nullptr);
    Value big(KESTA_ASN1_TYPE_RELATIVE_OID, kesta_asn1_relative_oid_new("300.2"));
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_RELATIVE_OID, big.get())), "0d03822c02");
    Bytes rel_der = openssl_genstr("FORMAT:HEX,IMPLICIT:13U,OCTETSTRING:822c02");
    EXPECT_EQ(encode(KESTA_ASN1_TYPE_RELATIVE_OID, big.get()), rel_der);

    Value a(KESTA_ASN1_TYPE_OID, kesta_asn1_oid_new("1.02.3"));
    Value b(KESTA_ASN1_TYPE_OID, kesta_asn1_oid_new("1.2.3"));
    EXPECT_EQ(encode(KESTA_ASN1_TYPE_OID, a.get()), encode(KESTA_ASN1_TYPE_OID, b.get()));
    EXPECT_STRNE(kesta_asn1_oid_getstring(a.as<kesta_asn1_oid>()), kesta_asn1_oid_getstring(b.as<kesta_asn1_oid>()));
}
