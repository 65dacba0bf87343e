// PKCS #3 DHParameter against `openssl dhparam` output read by Python's
// cryptography, and the optional privateValueLength.
#include "pkcs_test.h"

using namespace pkcs_test;
using kesta_test::run_ok;

TEST(Pkcs3, OpensslParametersMatchPython)
{
    std::string d = kesta_test::temp_dir();
    run_ok({"openssl", "dhparam", "-outform", "DER", "-out", d + "/dh.der", "512"});
    Bytes der = kesta_test::read_file(d + "/dh.der");
    std::string numbers = run_ok(
        {kesta_test::python(), "-c",
         "import sys\nfrom cryptography.hazmat.primitives.serialization import load_der_parameters\n"
         "n = load_der_parameters(open(sys.argv[1], 'rb').read()).parameter_numbers()\n"
         "print('%x %x' % (n.p, n.g))",
         d + "/dh.der"});
    Value v = round_trip(KESTA_ASN1_TYPE_PKCS3DHPRARAM, der, "dhparam");
    auto *p = v.as<kesta_pkcs3dhpraram>();
    ASSERT_NE(p, nullptr);
    auto hex_number = [](const kesta_asn1_integer *i) {
        std::string h = to_hex(integer_bytes(i));
        h.erase(0, std::min(h.find_first_not_of('0'), h.size() - 1));
        return h;
    };
    EXPECT_EQ(hex_number(kesta_pkcs3dhpraram_getprime(p)) + " " + hex_number(kesta_pkcs3dhpraram_getbase(p)) + "\n",
              numbers);
    EXPECT_EQ(kesta_pkcs3dhpraram_hasprivvaluelen(p), 0);
    EXPECT_EQ(kesta_pkcs3dhpraram_getprivvaluelen(p), nullptr);
}

TEST(Pkcs3, PrivateValueLengthIsOptionalAndTheRestRefused)
{
    struct Case {
        const char *hex;
        int32_t code;  // 0: decodes
        int32_t private_length;
    } cases[] = {
        {"3006020117020105", 0, -1},
        {"300a0201170201050202" "00a0", 0, 160},
        {"3080020117020105020200a00000", 0, 160},
        {"3080020117020105" "0000", 0, -1},
        {"300d020117020105020200a0020101", KESTA_ASN1_ERR_INCORRECT_LENGTH, 0},  // a fourth INTEGER
        {"300a0201170201050402" "00a0", KESTA_ASN1_ERR_INCORRECT_ITEM, 0},       // an OCTET STRING
        {"3003020117", KESTA_ASN1_ERR_INCORRECT_LENGTH, 0},                     // no base
    };
    for (const Case &c : cases) {
        Errors e;
        Decoded d = decode(KESTA_ASN1_TYPE_PKCS3DHPRARAM, from_hex(c.hex), e);
        if (c.code) {
            EXPECT_NE(d.rc, 1) << c.hex;
            EXPECT_TRUE(e.has(c.code)) << c.hex << " first " << std::hex << e.first();
            continue;
        }
        ASSERT_EQ(d.rc, 1) << c.hex;
        auto *p = d.value.as<kesta_pkcs3dhpraram>();
        EXPECT_EQ(integer_long(kesta_pkcs3dhpraram_getprime(p)), 23);
        EXPECT_EQ(integer_long(kesta_pkcs3dhpraram_getbase(p)), 5);
        EXPECT_EQ(kesta_pkcs3dhpraram_hasprivvaluelen(p), c.private_length >= 0 ? 1 : 0) << c.hex;
        if (c.private_length >= 0) {
            EXPECT_EQ(integer_long(kesta_pkcs3dhpraram_getprivvaluelen(p)), c.private_length);
        }
    }
    Value prime(KESTA_ASN1_TYPE_INTEGER, kesta_asn1_integer_value(23));
    Value base(KESTA_ASN1_TYPE_INTEGER, kesta_asn1_integer_value(5));
    Value length(KESTA_ASN1_TYPE_INTEGER, kesta_asn1_integer_value(160));
    auto *pi = prime.as<kesta_asn1_integer>();
    auto *bi = base.as<kesta_asn1_integer>();
    Value p2(KESTA_ASN1_TYPE_PKCS3DHPRARAM, kesta_pkcs3dhpraram_new(pi, bi, nullptr));
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_PKCS3DHPRARAM, p2.get())), "3006020117020105");
    Value p3(KESTA_ASN1_TYPE_PKCS3DHPRARAM, kesta_pkcs3dhpraram_new(pi, bi, length.as<kesta_asn1_integer>()));
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_PKCS3DHPRARAM, p3.get())), "300a020117020105020200a0");
    EXPECT_EQ(kesta_pkcs3dhpraram_new(pi, nullptr, nullptr), nullptr);
    // A content length of -2 is refused by the encoder.
    Errors e;
    Stream s(kesta_stream_new_mem(16));
    EXPECT_EQ(kesta_asn1_encode_content(s.get(), KESTA_ASN1_TYPE_PKCS3DHPRARAM, p2.get(), -2, nullptr, e), 0);
    EXPECT_TRUE(e.has(KESTA_ERR_ARG_RANGE));
}
