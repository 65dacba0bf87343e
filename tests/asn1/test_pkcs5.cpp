// PKCS #5 parameters built by their constructors against DER made by
// openssl asn1parse -genconf, and decoded from edge-case encodings.
#include "pkcs_test.h"

using namespace pkcs_test;

namespace {

Value octets(const std::string &hex)
{
    Bytes b = from_hex(hex);
    return Value(KESTA_ASN1_TYPE_OCTETSTRING, kesta_asn1_octetstring_new(b.data(), int32_t(b.size())));
}

Value integer(int32_t n) { return Value(KESTA_ASN1_TYPE_INTEGER, kesta_asn1_integer_value(n)); }

Value algorithm(const char *oid, bool null_params)
{
    Value o(KESTA_ASN1_TYPE_OID, kesta_asn1_oid_new(oid));
    auto *p = o.as<kesta_asn1_oid>();
    return Value(KESTA_ASN1_TYPE_X509ALGOID, null_params ? kesta_x509algoid_new(p, KESTA_ASN1_TYPE_NULL, nullptr)
                                                         : kesta_x509algoid_new_without_param(p));
}

const char kSalt[] = "0102030405060708";
const std::string kSaltSection = "salt=FORMAT:HEX,OCTETSTRING:0102030405060708\n";

}  // namespace

TEST(Pkcs5, Pbkdf2ParamsBuiltMatchOpensslGenconf)
{
    Value s = octets(kSalt);
    Value salt(KESTA_ASN1_TYPE_PKCS5PBKDF2PARAMSSALT, kesta_pkcs5pbkdf2paramssalt_newvalue(s.as<kesta_asn1_octetstring>()));
    Value iter = integer(2048), keylen = integer(32);
    Value sha1_bare = algorithm("1.2.840.113549.2.7", false);
    Value sha256 = algorithm("1.2.840.113549.2.9", true);
    struct Case {
        const char *what;
        kesta_asn1_integer *key_length;
        kesta_x509algoid *prf;
        std::string conf;  // members after salt and iterations
    } cases[] = {
        {"default prf", nullptr, nullptr, ""},
        {"key length", keylen.as<kesta_asn1_integer>(), nullptr, "len=INTEGER:32\n"},
        {"hmacWithSHA1 without parameters", nullptr, sha1_bare.as<kesta_x509algoid>(),
         "prf=SEQUENCE:prf\n[prf]\nalg=OID:1.2.840.113549.2.7\n"},
        {"hmacWithSHA256", keylen.as<kesta_asn1_integer>(), sha256.as<kesta_x509algoid>(),
         "len=INTEGER:32\nprf=SEQUENCE:prf\n[prf]\nalg=OID:1.2.840.113549.2.9\nnull=NULL\n"},
    };
    for (const Case &c : cases) {
        Value p(KESTA_ASN1_TYPE_PKCS5PBKDF2PARAMS,
                kesta_pkcs5pbkdf2params_new(salt.as<kesta_pkcs5pbkdf2paramssalt>(), iter.as<kesta_asn1_integer>(),
                                            c.key_length, c.prf));
        ASSERT_TRUE(p) << c.what;
        Bytes expected = openssl_genconf("asn1=SEQUENCE:p\n[p]\n" + kSaltSection + "iter=INTEGER:2048\n" + c.conf);
        EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_PKCS5PBKDF2PARAMS, p.get())), to_hex(expected)) << c.what;
        Value back = round_trip(KESTA_ASN1_TYPE_PKCS5PBKDF2PARAMS, expected, c.what);
        auto *b = back.as<kesta_pkcs5pbkdf2params>();
        ASSERT_NE(b, nullptr);
        kesta_x509algoid *prf = kesta_pkcs5pbkdf2params_getprf(b);
        EXPECT_EQ(algo_oid(prf), c.prf ? algo_oid(c.prf) : "1.2.840.113549.2.7") << c.what;
        EXPECT_EQ(kesta_x509algoid_isnullparam(prf), c.prf ? kesta_x509algoid_isnullparam(c.prf) : 1) << c.what;
        EXPECT_EQ(kesta_pkcs5pbkdf2params_haskeylen(b), c.key_length ? 1 : 0) << c.what;
        EXPECT_EQ(to_hex(string_bytes(kesta_pkcs5pbkdf2paramssalt_getvalue(kesta_pkcs5pbkdf2params_getsalt(b)))), kSalt);
    }
    EXPECT_EQ(kesta_pkcs5pbkdf2params_new(nullptr, iter.as<kesta_asn1_integer>(), nullptr, nullptr), nullptr);
}

TEST(Pkcs5, Pbkdf2ParamsDecoding)
{
    const std::string salt = "04080102030405060708", iter = "02020800";
    const std::string prf = "300c06082a864886f70d02070500";  // hmacWithSHA1, NULL: the default
    const std::string other = "300c06082a864886f70d02090500";
    struct Case {
        std::string hex;
        int32_t code;          // 0: decodes
        std::string reencode;  // expected encoding again
    } cases[] = {
        {"3011" + salt + iter + "020110", 0, "3011" + salt + iter + "020110"},
        {"301c" + salt + iter + prf, 0, "300e" + salt + iter},  // explicit default left out again
        {"3080" + salt + iter + "020110" "0000", 0, "3011" + salt + iter + "020110"},
        {"3080" + salt + iter + other + "0000", 0, "301c" + salt + iter + other},
        {"3015" + std::string("300c06082a864886f70d02070500") + iter + "020110", 0,
         "3015300c06082a864886f70d02070500" + iter + "020110"},  // otherSource salt
        {"3011" "1008" "0102030405060708" + iter + "020110", KESTA_ASN1_ERR_INCORRECT_ITEM, ""},
        {"3006" "0500" + iter, KESTA_ASN1_ERR_INCORRECT_ITEM, ""},
        {"3014" + salt + iter + "020110" "0101ff", KESTA_ASN1_ERR_INCORRECT_ITEM, ""},
        {"301f" + salt + iter + prf + "020110", KESTA_ASN1_ERR_INCORRECT_LENGTH, ""},  // keyLength after prf
    };
    for (const Case &c : cases) {
        Errors e;
        Decoded d = decode(KESTA_ASN1_TYPE_PKCS5PBKDF2PARAMS, from_hex(c.hex), e);
        if (c.code) {
            EXPECT_NE(d.rc, 1) << c.hex;
            EXPECT_TRUE(e.has(c.code)) << c.hex << " first " << std::hex << e.first();
            continue;
        }
        ASSERT_EQ(d.rc, 1) << c.hex << " first " << std::hex << e.first();
        EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_PKCS5PBKDF2PARAMS, d.value.get())), c.reencode);
    }
    // The explicit default prf is held as read: with NULL parameters.
    Decoded d = decode(KESTA_ASN1_TYPE_PKCS5PBKDF2PARAMS, from_hex("301c" + salt + iter + prf));
    ASSERT_EQ(d.rc, 1);
    EXPECT_EQ(kesta_x509algoid_isnullparam(kesta_pkcs5pbkdf2params_getprf(d.value.as<kesta_pkcs5pbkdf2params>())), 1);
    Decoded o = decode(KESTA_ASN1_TYPE_PKCS5PBKDF2PARAMS,
                       from_hex("3015300c06082a864886f70d02070500" + iter + "020110"));
    ASSERT_EQ(o.rc, 1);
    auto *s = kesta_pkcs5pbkdf2params_getsalt(o.value.as<kesta_pkcs5pbkdf2params>());
    EXPECT_EQ(kesta_pkcs5pbkdf2paramssalt_gettype(s), 1);
    EXPECT_EQ(kesta_pkcs5pbkdf2paramssalt_getvalue(s), nullptr);
    EXPECT_EQ(algo_oid(kesta_pkcs5pbkdf2paramssalt_getother(s)), "1.2.840.113549.2.7");
    EXPECT_EQ(kesta_pkcs5pbkdf2paramssalt_gettype(nullptr), -1);
}

TEST(Pkcs5, PbeParameterSaltHasEightOctets)
{
    struct Case {
        std::string hex;
        int32_t code;
    } cases[] = {
        {"300e04080102030405060708020207d0", 0},
        {"300d040701020304050607020207d0", KESTA_ASN1_ERR_PBE_SALT_LENGTH},
        {"300f0409010203040506070809020207d0", KESTA_ASN1_ERR_PBE_SALT_LENGTH},
        {"300f04080102030405060708020207d000", KESTA_ASN1_ERR_INCORRECT_LENGTH},
        {"308004080102030405060708020207d00000", 0},
    };
    for (const Case &c : cases) {
        Errors e;
        Decoded d = decode(KESTA_ASN1_TYPE_PKCS5PBEPARAM, from_hex(c.hex), e);
        EXPECT_EQ(d.rc == 1, c.code == 0) << c.hex;
        if (c.code) {
            EXPECT_TRUE(e.has(c.code)) << c.hex << " first " << std::hex << e.first();
        }
    }
    Value iter = integer(2000);
    for (const char *salt : {"01020304050607", "010203040506070809"}) {
        Value s = octets(salt);
        EXPECT_EQ(kesta_pkcs5pbeparam_new(s.as<kesta_asn1_octetstring>(), iter.as<kesta_asn1_integer>()), nullptr);
    }
    Value s = octets(kSalt);
    Value p(KESTA_ASN1_TYPE_PKCS5PBEPARAM, kesta_pkcs5pbeparam_new(s.as<kesta_asn1_octetstring>(), iter.as<kesta_asn1_integer>()));
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_PKCS5PBEPARAM, p.get())),
              to_hex(openssl_genconf("asn1=SEQUENCE:p\n[p]\n" + kSaltSection + "iter=INTEGER:2000\n")));
}

TEST(Pkcs5, Rc2AndRc5Parameters)
{
    const std::string iv = "0408a1a2a3a4a5a6a7a8";
    Value iv8 = octets("a1a2a3a4a5a6a7a8"), iv16 = octets("a1a2a3a4a5a6a7a8a1a2a3a4a5a6a7a8");
    Value v58 = integer(58);
    Value bare(KESTA_ASN1_TYPE_PKCS5RC2CBCPARAMETER, kesta_pkcs5rc2cbcparameter_new(nullptr, iv8.as<kesta_asn1_octetstring>()));
    EXPECT_EQ(kesta_pkcs5rc2cbcparameter_hasversion(bare.as<kesta_pkcs5rc2cbcparameter>()), 0);
    EXPECT_EQ(kesta_pkcs5rc2cbcparameter_getversion(bare.as<kesta_pkcs5rc2cbcparameter>()), nullptr);
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_PKCS5RC2CBCPARAMETER, bare.get())), "300a" + iv);
    Value full(KESTA_ASN1_TYPE_PKCS5RC2CBCPARAMETER,
               kesta_pkcs5rc2cbcparameter_new(v58.as<kesta_asn1_integer>(), iv8.as<kesta_asn1_octetstring>()));
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_PKCS5RC2CBCPARAMETER, full.get())), "300d02013a" + iv);
    EXPECT_EQ(kesta_pkcs5rc2cbcparameter_new(nullptr, iv16.as<kesta_asn1_octetstring>()), nullptr);
    EXPECT_EQ(decode(KESTA_ASN1_TYPE_PKCS5RC2CBCPARAMETER, from_hex("30120410111111")).rc, 0);  // truncated
    EXPECT_EQ(decode(KESTA_ASN1_TYPE_PKCS5RC2CBCPARAMETER, from_hex("3012041011111111111111111111111111111111")).rc, 1);
    Errors e;
    EXPECT_NE(decode(KESTA_ASN1_TYPE_PKCS5RC2CBCPARAMETER, from_hex("300302013a"), e).rc, 1);
    EXPECT_TRUE(e.has(KESTA_ASN1_ERR_INCORRECT_LENGTH));

    Value v16 = integer(16), rounds = integer(12), bits = integer(64);
    Value rc5(KESTA_ASN1_TYPE_PKCS5RC5CBCPARAMETER,
              kesta_pkcs5rc5cbcparameter_new(v16.as<kesta_asn1_integer>(), rounds.as<kesta_asn1_integer>(),
                                             bits.as<kesta_asn1_integer>(), nullptr));
    EXPECT_EQ(kesta_pkcs5rc5cbcparameter_hasiv(rc5.as<kesta_pkcs5rc5cbcparameter>()), 0);
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_PKCS5RC5CBCPARAMETER, rc5.get())), "300902011002010c020140");
    Decoded with_iv = decode(KESTA_ASN1_TYPE_PKCS5RC5CBCPARAMETER, from_hex("301302011002010c020140" + iv));
    ASSERT_EQ(with_iv.rc, 1);
    auto *r = with_iv.value.as<kesta_pkcs5rc5cbcparameter>();
    EXPECT_EQ(kesta_pkcs5rc5cbcparameter_hasiv(r), 1);
    EXPECT_EQ(integer_long(kesta_pkcs5rc5cbcparameter_getrounds(r)), 12);
    EXPECT_EQ(integer_long(kesta_pkcs5rc5cbcparameter_getblockbits(r)), 64);
    EXPECT_EQ(to_hex(string_bytes(kesta_pkcs5rc5cbcparameter_getiv(r))), "a1a2a3a4a5a6a7a8");
}

TEST(Pkcs5, Pbes2AndPbmac1ParamsHoldTwoAlgorithms)
{
    Value kdf = algorithm("1.2.840.113549.1.5.12", false);
    Value mac = algorithm("1.2.840.113549.2.9", true);
    Value p(KESTA_ASN1_TYPE_PKCS5PBMAC1PARAMS,
            kesta_pkcs5pbmac1params_new(kdf.as<kesta_x509algoid>(), mac.as<kesta_x509algoid>()));
    Bytes expected = openssl_genconf(
        "asn1=SEQUENCE:p\n[p]\nkdf=SEQUENCE:kdf\nmac=SEQUENCE:mac\n[kdf]\nalg=OID:1.2.840.113549.1.5.12\n"
        "[mac]\nalg=OID:1.2.840.113549.2.9\nnull=NULL\n");
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_PKCS5PBMAC1PARAMS, p.get())), to_hex(expected));
    Value back = round_trip(KESTA_ASN1_TYPE_PKCS5PBMAC1PARAMS, expected, "PBMAC1");
    EXPECT_EQ(algo_oid(kesta_pkcs5pbmac1params_getauthscheme(back.as<kesta_pkcs5pbes2params>())), "1.2.840.113549.2.9");
    EXPECT_EQ(algo_oid(kesta_pkcs5pbmac1params_getkeyderivfunc(back.as<kesta_pkcs5pbes2params>())),
              "1.2.840.113549.1.5.12");
    EXPECT_EQ(kesta_pkcs5pbes2params_new(kdf.as<kesta_x509algoid>(), nullptr), nullptr);
    Errors e;
    EXPECT_NE(decode(KESTA_ASN1_TYPE_PKCS5PBES2PARAMS, from_hex("300b06092a864886f70d01050c"), e).rc, 1);
    EXPECT_TRUE(e.has(0x1024D));
}

// The salt CHOICE has no identifier of its own: its length is that of the
// chosen alternative, and content-level calls are refused.
TEST(Pkcs5, SaltChoiceCodesOnlyWhole)
{
    Value s = octets(kSalt);
    Value salt(KESTA_ASN1_TYPE_PKCS5PBKDF2PARAMSSALT, kesta_pkcs5pbkdf2paramssalt_newvalue(s.as<kesta_asn1_octetstring>()));
    ASSERT_TRUE(salt);
    EXPECT_EQ(kesta_asn1_length(KESTA_ASN1_TYPE_PKCS5PBKDF2PARAMSSALT, salt.get()), 10);
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_PKCS5PBKDF2PARAMSSALT, salt.get())), "0408" + std::string(kSalt));
    EXPECT_EQ(kesta_asn1_content_length(KESTA_ASN1_TYPE_PKCS5PBKDF2PARAMSSALT, salt.get()), -2);
    Errors e;
    Stream out(kesta_stream_new_mem(16));
    EXPECT_NE(kesta_asn1_encode_content(out.get(), KESTA_ASN1_TYPE_PKCS5PBKDF2PARAMSSALT, salt.get(), 10, nullptr, e), 1);
    EXPECT_TRUE(e.has(KESTA_ASN1_ERR_UNSUPPORTED_ENCODE));
    Value source = algorithm("1.2.840.113549.1.5.12", true);
    Value other(KESTA_ASN1_TYPE_PKCS5PBKDF2PARAMSSALT, kesta_pkcs5pbkdf2paramssalt_newother(source.as<kesta_x509algoid>()));
    EXPECT_EQ(kesta_pkcs5pbkdf2paramssalt_gettype(other.as<kesta_pkcs5pbkdf2paramssalt>()), 1);
    Bytes der = encode(KESTA_ASN1_TYPE_PKCS5PBKDF2PARAMSSALT, other.get());
    EXPECT_EQ(to_hex(der), "300d06092a864886f70d01050c0500");
    Decoded back = decode(KESTA_ASN1_TYPE_PKCS5PBKDF2PARAMSSALT, der);
    ASSERT_EQ(back.rc, 1);
    EXPECT_EQ(back.read, 15);
    EXPECT_EQ(kesta_pkcs5pbkdf2paramssalt_newvalue(nullptr), nullptr);
    // A segmented (constructed) OCTET STRING is a specified salt too.
    Decoded seg = decode(KESTA_ASN1_TYPE_PKCS5PBKDF2PARAMSSALT, from_hex("2480040401020304040405060708" "0000"));
    ASSERT_EQ(seg.rc, 1);
    EXPECT_EQ(to_hex(string_bytes(kesta_pkcs5pbkdf2paramssalt_getvalue(seg.value.as<kesta_pkcs5pbkdf2paramssalt>()))),
              kSalt);
}
