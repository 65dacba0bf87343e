// EC parameters and private keys, SM2Cipher and the enveloped key pairs:
// keys made by `openssl ecparam -genkey` with named and explicit parameters
// write back their own octets and hold the numbers Python's cryptography
// reads; an SM2 ciphertext of `openssl pkeyutl -encrypt` re-encodes to the
// same octets, which openssl still decrypts; the member rules hold on
// hand-made encodings.

#include "records_test.h"

using namespace asn1_test;
using namespace records_test;

namespace {

const char kFixtureScript[] = R"(set -e
for c in prime256v1 secp384r1 SM2; do
  # openssl ec writes the RFC 5915 form (ecparam writes SM2 keys as PKCS #8)
  openssl ecparam -name $c -genkey -noout -outform DER | openssl ec -inform DER -outform DER -out named-$c.der 2>/dev/null
  openssl ecparam -name $c -param_enc explicit -genkey -noout -outform DER |
    openssl ec -inform DER -param_enc explicit -outform DER -out explicit-$c.der 2>/dev/null
  openssl ecparam -name $c -outform DER -out params-named-$c.der
  openssl ecparam -name $c -param_enc explicit -outform DER -out params-explicit-$c.der
done
openssl genpkey -algorithm SM2 -out sm2.key
openssl pkey -in sm2.key -pubout -out sm2.pub
printf 'SM2 encryption through the enveloped key structures\n' > msg.txt
openssl pkeyutl -encrypt -pubin -inkey sm2.pub -in msg.txt -out sm2enc.der
openssl pkeyutl -encrypt -pubin -inkey sm2.pub -in /dev/null -out sm2enc-empty.der 2>/dev/null || true
)";

const std::string &fixture_dir()
{
    static const std::string dir = make_fixture("ecc", kFixtureScript);
    return dir;
}

Bytes fixture(const std::string &name) { return kesta_test::read_file(fixture_dir() + "/" + name); }

// Python's reading of a named-curve key: private value and uncompressed point in hex.
std::string python_key(const std::string &path)
{
    const char *script = R"(
import sys
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec
k = serialization.load_der_private_key(open(sys.argv[1], 'rb').read(), None)
n = k.private_numbers().private_value
size = (k.curve.key_size + 7) // 8
print(n.to_bytes(size, 'big').hex(), k.public_key().public_bytes(serialization.Encoding.X962,
      serialization.PublicFormat.UncompressedPoint).hex(), k.curve.name)
)";
    std::string out = kesta_test::run_ok({kesta_test::python(), "-c", script, path});
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

std::string curve_oid(const std::string &curve)
{
    if (curve == "prime256v1") return "1.2.840.10045.3.1.7";
    if (curve == "secp384r1") return "1.3.132.0.34";
    return "1.2.156.10197.1.301";
}

int32_t ec_type(const kesta_ecpkparameters *p)
{
    int32_t t = -1;
    EXPECT_EQ(kesta_ecpkparameters_gettype(p, &t), 1);
    return t;
}

}  // namespace

TEST(EcKeys, OpensslKeysWithNamedAndExplicitParameters)
{
    for (const std::string curve : {"prime256v1", "secp384r1", "SM2"}) {
        SCOPED_TRACE(curve);
        Value named = round_trip(KESTA_ASN1_TYPE_ECPRIVATEKEY, fixture("named-" + curve + ".der"));
        auto *k = named.as<kesta_ecprivatekey>();
        ASSERT_TRUE(k);
        EXPECT_EQ(int_value(kesta_ecprivatekey_getversion(k)), 1);
        EXPECT_EQ(ec_type(kesta_ecprivatekey_getparam(k)), 2);
        EXPECT_EQ(oid_text(kesta_ecpkparameters_namedcurve(kesta_ecprivatekey_getparam(k))), curve_oid(curve));
        if (curve != "SM2") {  // Python's cryptography does not load SM2 keys
            std::string ours = to_hex(octets(kesta_ecprivatekey_getprivkey(k))) + " " +
                               to_hex(bits(kesta_ecprivatekey_getpubkey(k)));
            std::string theirs = python_key(fixture_dir() + "/named-" + curve + ".der");
            EXPECT_EQ(theirs.substr(0, ours.size()), ours);
        }

        Value expl = round_trip(KESTA_ASN1_TYPE_ECPRIVATEKEY, fixture("explicit-" + curve + ".der"));
        kesta_ecpkparameters *p = kesta_ecprivatekey_getparam(expl.as<kesta_ecprivatekey>());
        EXPECT_EQ(ec_type(p), 1);
        EXPECT_FALSE(kesta_ecpkparameters_namedcurve(p));
        EXPECT_TRUE(kesta_ecprivatekey_getpubkey(expl.as<kesta_ecprivatekey>()));

        Value pn = round_trip(KESTA_ASN1_TYPE_ECPKPARAMETERS, fixture("params-named-" + curve + ".der"));
        EXPECT_EQ(ec_type(pn.as<kesta_ecpkparameters>()), 2);
        Value pe = round_trip(KESTA_ASN1_TYPE_ECPKPARAMETERS, fixture("params-explicit-" + curve + ".der"));
        EXPECT_EQ(ec_type(pe.as<kesta_ecpkparameters>()), 1);
        // A copy of explicit parameters writes the same elements.
        Value copy(KESTA_ASN1_TYPE_ECPKPARAMETERS, kesta_asn1_dupobject(KESTA_ASN1_TYPE_ECPKPARAMETERS, pe.get(), nullptr));
        EXPECT_EQ(encode(KESTA_ASN1_TYPE_ECPKPARAMETERS, copy.get()), fixture("params-explicit-" + curve + ".der"));
    }
}

TEST(EcKeys, PrivateKeyMemberForms)
{
    const std::string key = tlv("04", {std::string(64, '7')});
    const std::string point = "04" + std::string(128, '5');
    const std::string named = tlv("a0", {"06082a8648ce3d030107"});
    const std::string pub = tlv("a1", {tlv("03", {"00", point})});
    Value all = round_trip(KESTA_ASN1_TYPE_ECPRIVATEKEY, hex(tlv("30", {"020101", key, named, pub})));
    EXPECT_EQ(hex(tlv("30", {"020101", key, named, pub})).size(), 0x79u);
    for (const char *version : {"020100", "020102"}) {
        Value v = round_trip(KESTA_ASN1_TYPE_ECPRIVATEKEY, hex(tlv("30", {version, key})));
        EXPECT_EQ(int_value(kesta_ecprivatekey_getversion(v.as<kesta_ecprivatekey>())), version[5] - '0');
        EXPECT_FALSE(kesta_ecprivatekey_getparam(v.as<kesta_ecprivatekey>()));
        EXPECT_FALSE(kesta_ecprivatekey_getpubkey(v.as<kesta_ecprivatekey>()));
    }
    // Only a public key, and a public key split into BIT STRING segments.
    round_trip(KESTA_ASN1_TYPE_ECPRIVATEKEY, hex(tlv("30", {"020101", key, pub})));
    std::string segments = tlv("a1", {tlv("03", {"00", point.substr(0, 20)}), tlv("03", {"00", point.substr(20)})});
    Decoded d = decode(KESTA_ASN1_TYPE_ECPRIVATEKEY, hex(tlv("30", {"020101", key, segments})));
    ASSERT_EQ(d.rc, 1);
    EXPECT_EQ(to_hex(bits(kesta_ecprivatekey_getpubkey(d.value.as<kesta_ecprivatekey>()))), point);
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_ECPRIVATEKEY, d.value.get())), tlv("30", {"020101", key, pub}));
    // Indefinite lengths are read.
    Decoded ber = decode(KESTA_ASN1_TYPE_ECPRIVATEKEY,
                         hex("3080020101" + key + "a080" + "06082a8648ce3d030107" + "0000" + "0000"));
    EXPECT_EQ(ber.rc, 1);

    struct Bad {
        std::string der;
        int32_t code;
    } bad[] = {
        {tlv("30", {"020101", key, tlv("80", {"06082a8648ce3d030107"})}), 0x1020A},
        {tlv("30", {"020101", key, pub, named}), 0x1020B},
        {tlv("30", {"020101", key, tlv("a2", {"0500"})}), 0x1020A},
        {tlv("30", {"020101"}), 0x1020B},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.der);
        EXPECT_TRUE(has(decode_codes(KESTA_ASN1_TYPE_ECPRIVATEKEY, hex(b.der)), b.code));
    }
}

TEST(EcKeys, ParameterAlternatives)
{
    Value ca = round_trip(KESTA_ASN1_TYPE_ECPKPARAMETERS, hex("0500"));
    EXPECT_EQ(ec_type(ca.as<kesta_ecpkparameters>()), 3);
    EXPECT_FALSE(kesta_ecpkparameters_namedcurve(ca.as<kesta_ecpkparameters>()));
    EXPECT_TRUE(has(decode_codes(KESTA_ASN1_TYPE_ECPKPARAMETERS, hex("3000")), 0x10271));
    EXPECT_TRUE(has(decode_codes(KESTA_ASN1_TYPE_ECPKPARAMETERS, hex("a0020500")), 0x1020A));
    EXPECT_TRUE(has(decode_codes(KESTA_ASN1_TYPE_ECPKPARAMETERS, hex("040100")), 0x1020A));
    EXPECT_TRUE(has(decode_codes(KESTA_ASN1_TYPE_ECPKPARAMETERS, hex("050100")), 0x10232));

    Value built(KESTA_ASN1_TYPE_ECPKPARAMETERS, kesta_ecpkparameters_new_implicitlyca());
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_ECPKPARAMETERS, built.get())), "0500");
    EXPECT_EQ(kesta_asn1_length(KESTA_ASN1_TYPE_ECPKPARAMETERS, built.get()), 2);
    Value oid(KESTA_ASN1_TYPE_OID, kesta_asn1_oid_new("1.2.156.10197.1.301"));
    Value curve(KESTA_ASN1_TYPE_ECPKPARAMETERS, kesta_ecpkparameters_new_namedcurve(oid.as<kesta_asn1_oid>()));
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_ECPKPARAMETERS, curve.get())), "06082a811ccf5501822d");
    // Its content is the alternative's content.
    EXPECT_EQ(kesta_asn1_content_length(KESTA_ASN1_TYPE_ECPKPARAMETERS, curve.get()), 8);
    EXPECT_EQ(kesta_asn1_content_length(KESTA_ASN1_TYPE_ECPKPARAMETERS, built.get()), 0);
    Stream content(kesta_stream_new_mem(16));
    ASSERT_EQ(kesta_asn1_encode_content(content.get(), KESTA_ASN1_TYPE_ECPKPARAMETERS, curve.get(), 8, nullptr, nullptr), 1);
    EXPECT_EQ(to_hex(rest(content.get())), "2a811ccf5501822d");
    int32_t t = 0;
    EXPECT_EQ(kesta_ecpkparameters_gettype(curve.as<kesta_ecpkparameters>(), nullptr), 0);
    EXPECT_EQ(kesta_ecpkparameters_gettype(nullptr, &t), 0);
    EXPECT_FALSE(kesta_ecpkparameters_new_namedcurve(nullptr));

    Value version(KESTA_ASN1_TYPE_INTEGER, kesta_asn1_integer_value(1));
    Value priv(KESTA_ASN1_TYPE_OCTETSTRING, kesta_asn1_octetstring_new(hex("0102").data(), 2));
    Value key(KESTA_ASN1_TYPE_ECPRIVATEKEY,
              kesta_ecprivatekey_new(version.as<kesta_asn1_integer>(), priv.as<kesta_asn1_octetstring>(),
                                     curve.as<kesta_ecpkparameters>(), nullptr));
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_ECPRIVATEKEY, key.get())),
              tlv("30", {"020101", "04020102", "a00a06082a811ccf5501822d"}));
    EXPECT_FALSE(kesta_ecprivatekey_new(nullptr, priv.as<kesta_asn1_octetstring>(), nullptr, nullptr));
    EXPECT_FALSE(kesta_ecprivatekey_new(version.as<kesta_asn1_integer>(), nullptr, nullptr, nullptr));
}

// ---------------------------------------------------------------------------
// SM2
// ---------------------------------------------------------------------------

TEST(Sm2, OpensslCiphertextReencodesAndStillDecrypts)
{
    Value c = round_trip(KESTA_ASN1_TYPE_SM2CIPHER, fixture("sm2enc.der"));
    auto *v = c.as<kesta_sm2cipher>();
    ASSERT_TRUE(v);
    EXPECT_EQ(octets(kesta_sm2cipher_gethash(v)).size(), 32u);
    std::string msg = kesta_test::read_text(fixture_dir() + "/msg.txt");
    EXPECT_EQ(octets(kesta_sm2cipher_getciphertext(v)).size(), msg.size());

    // Our encoding of a copy goes back to openssl for decryption.
    Value copy(KESTA_ASN1_TYPE_SM2CIPHER,
               kesta_sm2cipher_new(kesta_sm2cipher_getx(v), kesta_sm2cipher_gety(v), kesta_sm2cipher_gethash(v),
                                   kesta_sm2cipher_getciphertext(v)));
    Bytes ours = encode(KESTA_ASN1_TYPE_SM2CIPHER, copy.get());
    EXPECT_EQ(ours, fixture("sm2enc.der"));
    std::string path = fixture_dir() + "/ours.der";
    kesta_test::write_file(path, ours);
    EXPECT_EQ(kesta_test::run_ok({"openssl", "pkeyutl", "-decrypt", "-inkey", fixture_dir() + "/sm2.key", "-in", path}),
              msg);
}

TEST(Sm2, CipherMembersAreWrittenInOrderWithoutSizeChecks)
{
    Value x(KESTA_ASN1_TYPE_INTEGER, kesta_asn1_unsigned_integer_new(hex("8001").data(), 2));
    Value y(KESTA_ASN1_TYPE_INTEGER, kesta_asn1_integer_value(5));
    Value h(KESTA_ASN1_TYPE_OCTETSTRING, kesta_asn1_octetstring_new(hex(std::string(64, 'c')).data(), 32));
    Value ct(KESTA_ASN1_TYPE_OCTETSTRING, kesta_asn1_octetstring_new(hex(std::string(32, 'd')).data(), 16));
    Value c(KESTA_ASN1_TYPE_SM2CIPHER, kesta_sm2cipher_new(x.as<kesta_asn1_integer>(), y.as<kesta_asn1_integer>(),
                                                           h.as<kesta_asn1_octetstring>(), ct.as<kesta_asn1_octetstring>()));
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_SM2CIPHER, c.get())),
              tlv("30", {"0203008001", "020105", tlv("04", {std::string(64, 'c')}), tlv("04", {std::string(32, 'd')})}));
    EXPECT_FALSE(kesta_sm2cipher_new(nullptr, y.as<kesta_asn1_integer>(), h.as<kesta_asn1_octetstring>(),
                                     ct.as<kesta_asn1_octetstring>()));
    EXPECT_FALSE(kesta_sm2cipher_new(x.as<kesta_asn1_integer>(), y.as<kesta_asn1_integer>(),
                                     h.as<kesta_asn1_octetstring>(), nullptr));

    round_trip(KESTA_ASN1_TYPE_SM2CIPHER, hex(tlv("30", {"020101", "020102", tlv("04", {std::string(40, 'a')}), "0400"})));
    EXPECT_FALSE(decode_codes(KESTA_ASN1_TYPE_SM2CIPHER, hex(tlv("30", {"020101", "020102", "0400"}))).empty());
    EXPECT_EQ(decode(KESTA_ASN1_TYPE_SM2CIPHER, hex("3080020101020102040004000000")).rc, 1);
}

namespace {

const std::string kSymAlg = "300a06082a811ccf55016802";  // SM4-ECB
std::string sm2_enveloped_key()
{
    std::string cipher = tlv("30", {"020101", "020102", tlv("04", {std::string(64, 'a')}), tlv("04", {"0011"})});
    return tlv("30", {kSymAlg, cipher, tlv("03", {"00", "04" + std::string(128, '3')}), tlv("03", {"00", "99"})});
}
std::string rsa_enveloped_key_pair()
{
    return tlv("30", {kSymAlg, "040101", "300602010b020103", "040102"});
}

}  // namespace

TEST(Sm2, InnerEnvelopedKeyPairAlternatives)
{
    Value sm2 = round_trip(KESTA_ASN1_TYPE_INNERENVELOPEDKEYPAIR, hex(tlv("a0", {sm2_enveloped_key()})));
    auto *s = sm2.as<kesta_innerenvelopedkeypair>();
    EXPECT_EQ(kesta_innerenvelopedkeypair_gettype(s), 2);
    EXPECT_TRUE(kesta_innerenvelopedkeypair_getsm2(s));
    EXPECT_FALSE(kesta_innerenvelopedkeypair_getrsa(s));
    Value rsa = round_trip(KESTA_ASN1_TYPE_INNERENVELOPEDKEYPAIR, hex(tlv("a1", {rsa_enveloped_key_pair()})));
    EXPECT_EQ(kesta_innerenvelopedkeypair_gettype(rsa.as<kesta_innerenvelopedkeypair>()), 1);
    kesta_rsaenvelopedkeypair *r = kesta_innerenvelopedkeypair_getrsa(rsa.as<kesta_innerenvelopedkeypair>());
    EXPECT_TRUE(kesta_rsaenvelopedkeypair_getrsapublickey(r));
    EXPECT_EQ(kesta_innerenvelopedkeypair_gettype(nullptr), -1);

    struct Bad {
        std::string der;
        int32_t code;
    } bad[] = {
        {"a080" + sm2_enveloped_key() + "0000", 0x1020B},
        {tlv("a2", {sm2_enveloped_key()}), 0x1020A},
        {tlv("80", {sm2_enveloped_key()}), 0x1020A},
        {tlv("a0", {sm2_enveloped_key(), "0500"}), 0x1020B},
        {tlv("a1", {sm2_enveloped_key()}), 0x103D0},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.der);
        EXPECT_TRUE(has(decode_codes(KESTA_ASN1_TYPE_INNERENVELOPEDKEYPAIR, hex(b.der)), b.code));
    }
}

TEST(Sm2, EnvelopedKeyPairBuiltFromItsPartsReadsBack)
{
    Value spki = round_trip(KESTA_ASN1_TYPE_X509SUBJPUBKEYINFO,
                            hex(tlv("30", {"301306072a8648ce3d020106082a811ccf5501822d",
                                           tlv("03", {"00", "04" + std::string(128, '6')})})));
    Value key = round_trip(KESTA_ASN1_TYPE_SM2ENVELOPEDKEY, hex(sm2_enveloped_key()));
    Value inner(KESTA_ASN1_TYPE_INNERENVELOPEDKEYPAIR,
                kesta_innerenvelopedkeypair_newsm2(key.as<kesta_sm2envelopedkey>()));
    ASSERT_TRUE(inner);
    Value pair(KESTA_ASN1_TYPE_ENVELOPEDKEYPAIR, kesta_envelopedkeypair_new(spki.as<kesta_x509subjpubkeyinfo>(),
                                                                            inner.as<kesta_innerenvelopedkeypair>()));
    ASSERT_TRUE(pair);
    Bytes der = encode(KESTA_ASN1_TYPE_ENVELOPEDKEYPAIR, pair.get());
    std::string spki_hex = to_hex(encode(KESTA_ASN1_TYPE_X509SUBJPUBKEYINFO, spki.get()));
    EXPECT_EQ(to_hex(der), tlv("30", {spki_hex, tlv("a0", {sm2_enveloped_key()})}));
    Value back = round_trip(KESTA_ASN1_TYPE_ENVELOPEDKEYPAIR, der);
    kesta_sm2envelopedkey *k =
        kesta_innerenvelopedkeypair_getsm2(kesta_envelopedkeypair_getenvkeypair(back.as<kesta_envelopedkeypair>()));
    EXPECT_EQ(to_hex(bits(kesta_sm2envelopedkey_getsm2publickey(k))), "04" + std::string(128, '3'));
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_X509SUBJPUBKEYINFO,
                            kesta_envelopedkeypair_getsignpubkey(back.as<kesta_envelopedkeypair>()))),
              spki_hex);

    EXPECT_FALSE(kesta_envelopedkeypair_new(nullptr, inner.as<kesta_innerenvelopedkeypair>()));
    EXPECT_FALSE(kesta_envelopedkeypair_new(spki.as<kesta_x509subjpubkeyinfo>(), nullptr));
    EXPECT_FALSE(kesta_innerenvelopedkeypair_newsm2(nullptr));
    EXPECT_FALSE(kesta_innerenvelopedkeypair_newrsa(nullptr));
    EXPECT_FALSE(kesta_sm2envelopedkey_new(nullptr, nullptr, nullptr, nullptr));
    EXPECT_FALSE(kesta_rsaenvelopedkeypair_new(nullptr, nullptr, nullptr, nullptr));
}

TEST(Sm2, RsaEnvelopedKeyPairReportsRsaPublicKeyWithItsOwnCodes)
{
    Value v = round_trip(KESTA_ASN1_TYPE_RSAENVELOPEDKEYPAIR, hex(rsa_enveloped_key_pair()));
    auto *r = v.as<kesta_rsaenvelopedkeypair>();
    EXPECT_EQ(to_hex(octets(kesta_rsaenvelopedkeypair_getrsaencryptedprivatekey(r))), "02");
    Value rebuilt(KESTA_ASN1_TYPE_RSAENVELOPEDKEYPAIR,
                  kesta_rsaenvelopedkeypair_new(kesta_rsaenvelopedkeypair_getsymalgid(r),
                                                kesta_rsaenvelopedkeypair_getsymencryptedkey(r),
                                                kesta_rsaenvelopedkeypair_getrsapublickey(r),
                                                kesta_rsaenvelopedkeypair_getrsaencryptedprivatekey(r)));
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_RSAENVELOPEDKEYPAIR, rebuilt.get())), rsa_enveloped_key_pair());
    // A broken RSAPublicKey member reports RSAPublicKey's decode code, not CertificatePair's.
    auto codes = decode_codes(KESTA_ASN1_TYPE_RSAENVELOPEDKEYPAIR,
                              hex(tlv("30", {kSymAlg, "040101", "3003020101", "040102"})));
    EXPECT_FALSE(has(codes, 0x10295));
    EXPECT_TRUE(has(codes, 0x102D8));
    EXPECT_EQ(std::string(kesta_igetAsn1Error(0x102D7)), "encode pkcs1 RSAPublicKey fail");
    EXPECT_EQ(std::string(kesta_igetAsn1Error(0x102D8)), "decode pkcs1 RSAPublicKey fail");
}

TEST(EcKeys, IndefiniteLengthFormsReadAsTheirDer)
{
    for (const std::string curve : {"prime256v1", "secp384r1", "SM2"})
        expect_ber_reads_as_der(KESTA_ASN1_TYPE_ECPRIVATEKEY, fixture("named-" + curve + ".der"));
    expect_ber_reads_as_der(KESTA_ASN1_TYPE_SM2CIPHER, fixture("sm2enc.der"));
    expect_ber_reads_as_der(KESTA_ASN1_TYPE_RSAENVELOPEDKEYPAIR, hex(rsa_enveloped_key_pair()));
}
