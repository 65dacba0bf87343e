// Time-stamp protocol and ESS signing-certificate structures: requests of
// `openssl ts -query` and responses of `openssl ts -reply` (granted with
// accuracy, ordering and TSA name, rejected with status text and failure
// bits) decode and write back their own octets; the TSTInfo and the ESS
// signing-certificate attributes (v1 and v2) that libcrypto finds in the
// token decode, re-encode identically and carry the TSA certificate's hash
// and serial number; the member rules hold on hand-made encodings.
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include <cctype>

#include "records_test.h"

using namespace asn1_test;
using namespace records_test;

namespace {

const char kFixtureScript[] = R"(set -e
cat > tsa.cnf <<EOF
[req]
distinguished_name = dn
[dn]
[ca_ext]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign
[tsa_ext]
extendedKeyUsage = critical, timeStamping
[tsa]
default_tsa = tsa_v2
[tsa_v2]
dir                    = .
serial                 = ./serial
crypto_device          = builtin
signer_cert            = ./tsa.pem
certs                  = ./ca.pem
signer_key             = ./tsa.key
signer_digest          = sha256
default_policy         = 1.3.6.1.4.1.55555.2.1
other_policies         = 1.3.6.1.4.1.55555.2.2
digests                = sha256, sha384, sha512
accuracy               = secs:1, millisecs:500, microsecs:100
clock_precision_digits = 0
ordering               = yes
tsa_name               = yes
ess_cert_id_chain      = no
ess_cert_id_alg        = sha256
[tsa_v1]
dir                    = .
serial                 = ./serial
crypto_device          = builtin
signer_cert            = ./tsa.pem
certs                  = ./ca.pem
signer_key             = ./tsa.key
signer_digest          = sha256
default_policy         = 1.3.6.1.4.1.55555.2.1
digests                = sha256
accuracy               = millisecs:250
ess_cert_id_chain      = yes
ess_cert_id_alg        = sha1
EOF
echo 01 > serial
openssl ecparam -name prime256v1 -genkey -noout -out ca.key
openssl req -config tsa.cnf -x509 -new -key ca.key -sha256 -days 30 -subj "/C=XX/O=Kesta Test/CN=TSA Test CA" -extensions ca_ext -out ca.pem
openssl ecparam -name prime256v1 -genkey -noout -out tsa.key
openssl req -config tsa.cnf -new -key tsa.key -subj "/C=XX/O=Kesta Test/CN=Kesta Test TSA" -out tsa.csr
openssl x509 -req -in tsa.csr -CA ca.pem -CAkey ca.key -set_serial 0x4711 -days 30 -sha256 -extfile tsa.cnf -extensions tsa_ext -out tsa.pem 2>/dev/null
openssl x509 -in tsa.pem -outform DER -out tsa.der
openssl x509 -in ca.pem -outform DER -out ca.der
printf 'time-stamped text\n' > msg.txt
openssl ts -query -data msg.txt -sha256 -cert -out req.tsq
openssl ts -query -data msg.txt -sha384 -no_nonce -tspolicy 1.3.6.1.4.1.55555.2.2 -out req-policy.tsq
openssl ts -query -data msg.txt -sha1 -out req-sha1.tsq
openssl ts -query -data msg.txt -sha256 -cert -no_nonce -out req-plain.tsq
openssl ts -reply -config tsa.cnf -queryfile req.tsq -out resp-v2.tsr 2>/dev/null
openssl ts -reply -config tsa.cnf -queryfile req-policy.tsq -out resp-policy.tsr 2>/dev/null
openssl ts -reply -config tsa.cnf -section tsa_v1 -queryfile req.tsq -out resp-v1.tsr 2>/dev/null
openssl ts -reply -config tsa.cnf -queryfile req-sha1.tsq -out resp-rejected.tsr 2>/dev/null
openssl ts -verify -queryfile req.tsq -in resp-v2.tsr -CAfile ca.pem >/dev/null 2>&1
)";

const std::string &fixture_dir()
{
    static const std::string dir = make_fixture("tsp", kFixtureScript);
    return dir;
}

Bytes fixture(const std::string &name) { return kesta_test::read_file(fixture_dir() + "/" + name); }

Bytes digest(const EVP_MD *md, const Bytes &data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
    return Bytes(out, out + n);
}

// What libcrypto finds in a response: the TSTInfo DER and the DER of one
// signed attribute of the token's signer.
struct TokenParts {
    Bytes tst_info;
    Bytes attribute;
};

TokenParts token_parts(const Bytes &response, int attribute_nid)
{
    TokenParts parts;
    const unsigned char *p = response.data();
    TS_RESP *resp = d2i_TS_RESP(nullptr, &p, long(response.size()));
    if (!resp) return parts;
    unsigned char *buf = nullptr;
    int n = i2d_TS_TST_INFO(TS_RESP_get_tst_info(resp), &buf);
    if (n > 0) parts.tst_info.assign(buf, buf + n);
    OPENSSL_free(buf);
    buf = nullptr;
    n = i2d_PKCS7(TS_RESP_get_token(resp), &buf);
    Bytes token(buf, buf + (n > 0 ? n : 0));
    OPENSSL_free(buf);
    TS_RESP_free(resp);
    p = token.data();
    CMS_ContentInfo *cms = d2i_CMS_ContentInfo(nullptr, &p, long(token.size()));
    if (!cms) return parts;
    CMS_SignerInfo *si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
    auto *value = static_cast<ASN1_STRING *>(
        CMS_signed_get0_data_by_OBJ(si, OBJ_nid2obj(attribute_nid), -3, V_ASN1_SEQUENCE));
    if (value) parts.attribute.assign(value->data, value->data + value->length);
    CMS_ContentInfo_free(cms);
    return parts;
}

bool is_true(const kesta_asn1_boolean *b) { return kesta_asn1_boolean_istrue(b) != 0; }

std::string name_der(kesta_x509generalname *g) { return to_hex(encode(KESTA_ASN1_TYPE_X509GENERALNAME, g)); }

}  // namespace

TEST(TspRealWorld, OpensslRequests)
{
    Bytes msg = kesta_test::read_file(fixture_dir() + "/msg.txt");
    Value v = round_trip(KESTA_ASN1_TYPE_TSP_TIMESTAMPREQ, fixture("req.tsq"));
    auto *r = v.as<kesta_tsp_timestampreq>();
    ASSERT_TRUE(r);
    EXPECT_EQ(int_value(kesta_tsp_timestampreq_getversion(r)), 1);
    kesta_pkcsdigistinfo *imprint = kesta_tsp_timestampreq_getmessageimprint(r);
    EXPECT_EQ(oid_text(kesta_x509algoid_getalgo(kesta_pkcsdigistinfo_getalgo(imprint))), "2.16.840.1.101.3.4.2.1");
    EXPECT_EQ(octets(kesta_pkcsdigistinfo_getdigest(imprint)), digest(EVP_sha256(), msg));
    EXPECT_TRUE(kesta_tsp_timestampreq_getnonce(r));
    EXPECT_FALSE(kesta_tsp_timestampreq_getpolicy(r));
    EXPECT_TRUE(is_true(kesta_tsp_timestampreq_getcertreq(r)));

    Value p = round_trip(KESTA_ASN1_TYPE_TSP_TIMESTAMPREQ, fixture("req-policy.tsq"));
    auto *q = p.as<kesta_tsp_timestampreq>();
    EXPECT_EQ(oid_text(kesta_tsp_timestampreq_getpolicy(q)), "1.3.6.1.4.1.55555.2.2");
    EXPECT_FALSE(kesta_tsp_timestampreq_getnonce(q));
    EXPECT_FALSE(is_true(kesta_tsp_timestampreq_getcertreq(q)));
    EXPECT_EQ(octets(kesta_pkcsdigistinfo_getdigest(kesta_tsp_timestampreq_getmessageimprint(q))),
              digest(EVP_sha384(), msg));
}

TEST(TspRealWorld, GrantedResponsesAndTheirTstInfo)
{
    Value req = round_trip(KESTA_ASN1_TYPE_TSP_TIMESTAMPREQ, fixture("req.tsq"));
    struct Case {
        const char *file;
        int32_t seconds, millis, micros;  // -1: absent
        bool ordering, tsa_name;
    } cases[] = {
        {"resp-v2.tsr", 1, 500, 100, true, true},
        {"resp-v1.tsr", -1, 250, -1, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        Bytes der = fixture(c.file);
        Value v = round_trip(KESTA_ASN1_TYPE_TSP_TIMESTAMPRESP, der);
        auto *resp = v.as<kesta_tsp_timestampresp>();
        ASSERT_TRUE(resp);
        EXPECT_EQ(int_value(kesta_tsp_pkistatusinfo_getstatus(kesta_tsp_timestampresp_getstatus(resp))), 0);
        EXPECT_TRUE(kesta_tsp_timestampresp_gettoken(resp));

        TokenParts parts = token_parts(der, NID_id_smime_aa_signingCertificate);
        ASSERT_FALSE(parts.tst_info.empty());
        Value t = round_trip(KESTA_ASN1_TYPE_TSP_TSTINFO, parts.tst_info);
        auto *tst = t.as<kesta_tsp_tstinfo>();
        ASSERT_TRUE(tst);
        EXPECT_EQ(oid_text(kesta_tsp_tstinfo_getpolicy(tst)), "1.3.6.1.4.1.55555.2.1");
        EXPECT_EQ(encode(KESTA_ASN1_TYPE_TSP_MESSAGEIMPRINT, kesta_tsp_tstinfo_getmessageimprint(tst)),
                  encode(KESTA_ASN1_TYPE_TSP_MESSAGEIMPRINT,
                         kesta_tsp_timestampreq_getmessageimprint(req.as<kesta_tsp_timestampreq>())));
        EXPECT_TRUE(kesta_asn1_integer_equals(kesta_tsp_tstinfo_getnonce(tst),
                                              kesta_tsp_timestampreq_getnonce(req.as<kesta_tsp_timestampreq>())));
        EXPECT_EQ(is_true(kesta_tsp_tstinfo_getordering(tst)), c.ordering);
        kesta_tsp_accuracy *acc = kesta_tsp_tstinfo_getaccuracy(tst);
        ASSERT_TRUE(acc);
        auto value_or_absent = [](kesta_asn1_integer *i) { return i ? int_value(i) : -1; };
        EXPECT_EQ(value_or_absent(kesta_tsp_accuracy_getseconds(acc)), c.seconds);
        EXPECT_EQ(value_or_absent(kesta_tsp_accuracy_getmillis(acc)), c.millis);
        EXPECT_EQ(value_or_absent(kesta_tsp_accuracy_getmicros(acc)), c.micros);
        EXPECT_EQ(kesta_tsp_tstinfo_gettsaname(tst) != nullptr, c.tsa_name);
        EXPECT_TRUE(kesta_tsp_tstinfo_getgentime(tst));
        EXPECT_TRUE(kesta_tsp_tstinfo_getsn(tst));
    }
    Value policy = round_trip(KESTA_ASN1_TYPE_TSP_TIMESTAMPRESP, fixture("resp-policy.tsr"));
    TokenParts parts = token_parts(fixture("resp-policy.tsr"), NID_id_smime_aa_signingCertificateV2);
    Value t = round_trip(KESTA_ASN1_TYPE_TSP_TSTINFO, parts.tst_info);
    EXPECT_EQ(oid_text(kesta_tsp_tstinfo_getpolicy(t.as<kesta_tsp_tstinfo>())), "1.3.6.1.4.1.55555.2.2");
    EXPECT_FALSE(kesta_tsp_tstinfo_getnonce(t.as<kesta_tsp_tstinfo>()));
}

TEST(TspRealWorld, RejectedResponseCarriesStatusTextAndFailureBits)
{
    Value v = round_trip(KESTA_ASN1_TYPE_TSP_TIMESTAMPRESP, fixture("resp-rejected.tsr"));
    auto *resp = v.as<kesta_tsp_timestampresp>();
    kesta_tsp_pkistatusinfo *status = kesta_tsp_timestampresp_getstatus(resp);
    EXPECT_EQ(int_value(kesta_tsp_pkistatusinfo_getstatus(status)), 2);
    EXPECT_FALSE(kesta_tsp_timestampresp_gettoken(resp));
    kesta_asn1_list *text = kesta_tsp_pkistatusinfo_getstatusstring(status);
    ASSERT_TRUE(text);
    EXPECT_GE(kesta_asn1_list_getsize(text), 1);
    // badAlg is bit 0 of PKIFailureInfo.
    EXPECT_EQ(kesta_asn1_bitstring_getbit(kesta_tsp_pkistatusinfo_getfailinfo(status), 0), 1);
}

TEST(EssRealWorld, SigningCertificateAttributesOfOpensslTokens)
{
    Bytes tsa = fixture("tsa.der"), ca = fixture("ca.der");
    // v2: one ESSCertIDv2 with SHA-256, left out as the default.
    TokenParts v2 = token_parts(fixture("resp-v2.tsr"), NID_id_smime_aa_signingCertificateV2);
    Value sc2 = round_trip(KESTA_ASN1_TYPE_ESS_SIGNINGCERTIFICATEV2, v2.attribute);
    kesta_asn1_list *certs = kesta_ess_signingcertificate_getcerts(sc2.as<kesta_ess_signingcertificate>());
    ASSERT_EQ(kesta_asn1_list_getsize(certs), 1);
    auto *id2 = static_cast<kesta_ess_certidv2 *>(list_at(certs, 0));
    EXPECT_EQ(oid_text(kesta_x509algoid_getalgo(kesta_ess_certidv2_getcerthashalgo(id2))), "2.16.840.1.101.3.4.2.1");
    EXPECT_EQ(octets(kesta_ess_certidv2_getcerthash(id2)), digest(EVP_sha256(), tsa));
    // openssl names the issuer and serial of the chain's certificates only.
    EXPECT_FALSE(kesta_ess_certidv2_getissuersn(id2));

    // v1 with the chain: one ESSCertID (SHA-1) per certificate.
    TokenParts v1 = token_parts(fixture("resp-v1.tsr"), NID_id_smime_aa_signingCertificate);
    Value sc1 = round_trip(KESTA_ASN1_TYPE_ESS_SIGNINGCERTIFICATE, v1.attribute);
    certs = kesta_ess_signingcertificate_getcerts(sc1.as<kesta_ess_signingcertificate>());
    ASSERT_EQ(kesta_asn1_list_getsize(certs), 2);
    auto *id1 = static_cast<kesta_ess_certid *>(list_at(certs, 0));
    EXPECT_EQ(octets(kesta_ess_certid_getcerthash(id1)), digest(EVP_sha1(), tsa));
    EXPECT_FALSE(kesta_ess_certid_getissuersn(id1));
    auto *id_ca = static_cast<kesta_ess_certid *>(list_at(certs, 1));
    EXPECT_EQ(octets(kesta_ess_certid_getcerthash(id_ca)), digest(EVP_sha1(), ca));
    kesta_ess_issuerserial *is = kesta_ess_certid_getissuersn(id_ca);
    ASSERT_TRUE(is);
    EXPECT_EQ(kesta_asn1_list_getsize(kesta_ess_issuerserial_getissuer(is)), 1);
    const unsigned char *p = ca.data();
    X509 *x = d2i_X509(nullptr, &p, long(ca.size()));
    ASSERT_TRUE(x);
    BIGNUM *bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
    char *h = BN_bn2hex(bn);
    std::string serial = h;
    OPENSSL_free(h);
    BN_free(bn);
    X509_free(x);
    for (char &c : serial) c = char(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(int_hex(kesta_ess_issuerserial_getsn(is)), serial);
    EXPECT_FALSE(kesta_ess_signingcertificate_getpolicies(sc1.as<kesta_ess_signingcertificate>()));
}

// ---------------------------------------------------------------------------
// Member rules on hand-made encodings
// ---------------------------------------------------------------------------

namespace {

const std::string kImprint = tlv("30", {"300d06096086480165030402010500", tlv("04", {std::string(64, 'e')})});
const std::string kGenTime = "180f32303236313231343132303030305a";
const std::string kTstHead = "020101" "06032a0304" + kImprint + "020109" + kGenTime;
const std::string kDirName = tlv("a4", {tlv("30", {tlv("31", {tlv("30", {"0603550403", "0c0141"})})})});

}  // namespace

TEST(Tsp, RequestCertReqAndMemberOrder)
{
    Value imprint = round_trip(KESTA_ASN1_TYPE_TSP_MESSAGEIMPRINT, hex(kImprint));
    Value one(KESTA_ASN1_TYPE_INTEGER, kesta_asn1_integer_value(1));
    Value r(KESTA_ASN1_TYPE_TSP_TIMESTAMPREQ,
            kesta_tsp_timestampreq_new(one.as<kesta_asn1_integer>(), imprint.as<kesta_pkcsdigistinfo>(), nullptr,
                                       nullptr, nullptr, nullptr));
    ASSERT_TRUE(r);
    EXPECT_FALSE(is_true(kesta_tsp_timestampreq_getcertreq(r.as<kesta_tsp_timestampreq>())));
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_TSP_TIMESTAMPREQ, r.get())), tlv("30", {"020101", kImprint}));
    Value yes(KESTA_ASN1_TYPE_BOOLEAN, kesta_asn1_boolean_true());
    Value r2(KESTA_ASN1_TYPE_TSP_TIMESTAMPREQ,
             kesta_tsp_timestampreq_new(one.as<kesta_asn1_integer>(), imprint.as<kesta_pkcsdigistinfo>(), nullptr,
                                        nullptr, yes.as<kesta_asn1_boolean>(), nullptr));
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_TSP_TIMESTAMPREQ, r2.get())), tlv("30", {"020101", kImprint, "0101ff"}));

    // An explicit FALSE is read and left out when written again.
    Decoded d = decode(KESTA_ASN1_TYPE_TSP_TIMESTAMPREQ, hex(tlv("30", {"020101", kImprint, "010100"})));
    ASSERT_EQ(d.rc, 1);
    EXPECT_FALSE(is_true(kesta_tsp_timestampreq_getcertreq(d.value.as<kesta_tsp_timestampreq>())));
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_TSP_TIMESTAMPREQ, d.value.get())), tlv("30", {"020101", kImprint}));

    EXPECT_TRUE(has(decode_codes(KESTA_ASN1_TYPE_TSP_TIMESTAMPREQ, hex(tlv("30", {"020101", kImprint, "020105", "06032a0304"}))),
                    0x1020A));
    EXPECT_TRUE(has(decode_codes(KESTA_ASN1_TYPE_TSP_TIMESTAMPREQ, hex(tlv("30", {"020101", kImprint, "80023000"}))),
                    0x1020A));
    std::string exts = tlv("30", {"0603551d0f", tlv("04", {"03020780"})});
    round_trip(KESTA_ASN1_TYPE_TSP_TIMESTAMPREQ, hex(tlv("30", {"020101", kImprint, tlv("a0", {exts})})));
    EXPECT_FALSE(kesta_tsp_timestampreq_new(nullptr, imprint.as<kesta_pkcsdigistinfo>(), nullptr, nullptr, nullptr, nullptr));
}

TEST(Tsp, StatusFreeTextAndResponse)
{
    EXPECT_TRUE(has(decode_codes(KESTA_ASN1_TYPE_PKIFREETEXT, hex("3000")), 0x1020C));
    round_trip(KESTA_ASN1_TYPE_PKIFREETEXT, hex("30050c03616263"));
    Value s = round_trip(KESTA_ASN1_TYPE_TSP_PKISTATUSINFO, hex("3007020102030204f0"));
    EXPECT_FALSE(kesta_tsp_pkistatusinfo_getstatusstring(s.as<kesta_tsp_pkistatusinfo>()));
    EXPECT_TRUE(kesta_tsp_pkistatusinfo_getfailinfo(s.as<kesta_tsp_pkistatusinfo>()));
    Value only = round_trip(KESTA_ASN1_TYPE_TSP_TIMESTAMPRESP, hex("30053003020100"));
    EXPECT_FALSE(kesta_tsp_timestampresp_gettoken(only.as<kesta_tsp_timestampresp>()));
    EXPECT_TRUE(has(decode_codes(KESTA_ASN1_TYPE_TSP_TIMESTAMPRESP, hex("300730030201003100")), 0x1020A));

    Value status(KESTA_ASN1_TYPE_INTEGER, kesta_asn1_integer_value(2));
    Decoded text = decode(KESTA_ASN1_TYPE_PKIFREETEXT, hex("30050c03616263"));
    Value built(KESTA_ASN1_TYPE_TSP_PKISTATUSINFO,
                kesta_tsp_pkistatusinfo_new(status.as<kesta_asn1_integer>(), text.value.as<kesta_asn1_list>(), nullptr));
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_TSP_PKISTATUSINFO, built.get())), "300a02010230050c03616263");
    EXPECT_NE(kesta_tsp_pkistatusinfo_getstatusstring(built.as<kesta_tsp_pkistatusinfo>()), text.value.get());
    Value resp(KESTA_ASN1_TYPE_TSP_TIMESTAMPRESP,
               kesta_tsp_timestampresp_new(built.as<kesta_tsp_pkistatusinfo>(), nullptr));
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_TSP_TIMESTAMPRESP, resp.get())), "300c300a02010230050c03616263");
    EXPECT_FALSE(kesta_tsp_timestampresp_new(nullptr, nullptr));
}

TEST(Tsp, AccuracyForms)
{
    Value empty = round_trip(KESTA_ASN1_TYPE_TSP_ACCURACY, hex("3000"));
    EXPECT_FALSE(kesta_tsp_accuracy_getseconds(empty.as<kesta_tsp_accuracy>()));
    EXPECT_FALSE(kesta_tsp_accuracy_getmillis(empty.as<kesta_tsp_accuracy>()));
    EXPECT_FALSE(kesta_tsp_accuracy_getmicros(empty.as<kesta_tsp_accuracy>()));
    Value micros = round_trip(KESTA_ASN1_TYPE_TSP_ACCURACY, hex("3003810164"));
    EXPECT_EQ(int_value(kesta_tsp_accuracy_getmicros(micros.as<kesta_tsp_accuracy>())), 100);
    for (const char *der : {"3003800100", "3004800203e8", "300a020101800201f4810164"}) round_trip(KESTA_ASN1_TYPE_TSP_ACCURACY, hex(der));
    EXPECT_TRUE(has(decode_codes(KESTA_ASN1_TYPE_TSP_ACCURACY, hex("3005a003020101")), 0x1020A));
    EXPECT_TRUE(has(decode_codes(KESTA_ASN1_TYPE_TSP_ACCURACY, hex("3003820101")), 0x1020A));

    Value ms(KESTA_ASN1_TYPE_INTEGER, kesta_asn1_integer_value(500));
    Value a(KESTA_ASN1_TYPE_TSP_ACCURACY, kesta_tsp_accuracy_new(nullptr, ms.as<kesta_asn1_integer>(), nullptr));
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_TSP_ACCURACY, a.get())), "3004800201f4");
}

TEST(Tsp, TstInfoOptionalMembers)
{
    Value plain = round_trip(KESTA_ASN1_TYPE_TSP_TSTINFO, hex(tlv("30", {kTstHead})));
    EXPECT_FALSE(is_true(kesta_tsp_tstinfo_getordering(plain.as<kesta_tsp_tstinfo>())));
    Value all = round_trip(KESTA_ASN1_TYPE_TSP_TSTINFO,
                           hex(tlv("30", {kTstHead, "3003020101", "0101ff", "020107", tlv("a0", {kDirName}),
                                          tlv("a1", {tlv("30", {"0603551d0f", tlv("04", {"03020780"})})})})));
    auto *t = all.as<kesta_tsp_tstinfo>();
    EXPECT_TRUE(is_true(kesta_tsp_tstinfo_getordering(t)));
    EXPECT_EQ(name_der(kesta_tsp_tstinfo_gettsaname(t)), kDirName);
    EXPECT_TRUE(kesta_tsp_tstinfo_getexts(t));
    // A BER tsa wrapper is read.
    EXPECT_EQ(decode(KESTA_ASN1_TYPE_TSP_TSTINFO, hex(tlv("30", {kTstHead, "a080" + kDirName + "0000"}))).rc, 1);

    // A tsa wrapper one octet longer than its GeneralName.
    std::string longer = tlv("a0", {kDirName, "05"});
    EXPECT_TRUE(has(decode_codes(KESTA_ASN1_TYPE_TSP_TSTINFO, hex(tlv("30", {kTstHead, longer}))), 0x1020B));
    EXPECT_TRUE(has(decode_codes(KESTA_ASN1_TYPE_TSP_TSTINFO, hex(tlv("30", {kTstHead, "8100"}))), 0x1020A));

    Decoded gn = decode(KESTA_ASN1_TYPE_X509GENERALNAME, hex(kDirName));
    ASSERT_EQ(gn.rc, 1);
    Value one(KESTA_ASN1_TYPE_INTEGER, kesta_asn1_integer_value(1));
    Value oid(KESTA_ASN1_TYPE_OID, kesta_asn1_oid_new("1.2.3.4"));
    Value sn(KESTA_ASN1_TYPE_INTEGER, kesta_asn1_integer_value(9));
    Value imprint = round_trip(KESTA_ASN1_TYPE_TSP_MESSAGEIMPRINT, hex(kImprint));
    Value time = round_trip(KESTA_ASN1_TYPE_GENTIME, hex(kGenTime));
    Value built(KESTA_ASN1_TYPE_TSP_TSTINFO,
                kesta_tsp_tstinfo_new(one.as<kesta_asn1_integer>(), oid.as<kesta_asn1_oid>(),
                                      imprint.as<kesta_pkcsdigistinfo>(), sn.as<kesta_asn1_integer>(),
                                      time.as<kesta_asn1_time>(), nullptr, nullptr, nullptr,
                                      gn.value.as<kesta_x509generalname>(), nullptr));
    ASSERT_TRUE(built);
    EXPECT_NE(kesta_tsp_tstinfo_gettsaname(built.as<kesta_tsp_tstinfo>()), gn.value.get());
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_TSP_TSTINFO, built.get())), tlv("30", {kTstHead, tlv("a0", {kDirName})}));
    EXPECT_FALSE(kesta_tsp_tstinfo_new(one.as<kesta_asn1_integer>(), nullptr, imprint.as<kesta_pkcsdigistinfo>(),
                                       sn.as<kesta_asn1_integer>(), time.as<kesta_asn1_time>(), nullptr, nullptr,
                                       nullptr, nullptr, nullptr));
}

TEST(Ess, CertIdV2DefaultHashAlgorithm)
{
    const std::string hash = tlv("04", {std::string(64, '9')});
    Value h = round_trip(KESTA_ASN1_TYPE_OCTETSTRING, hex(hash));
    Value id(KESTA_ASN1_TYPE_ESS_CERTIDV2, kesta_ess_certidv2_new(nullptr, h.as<kesta_asn1_octetstring>(), nullptr));
    ASSERT_TRUE(id);
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_ESS_CERTIDV2, id.get())), tlv("30", {hash}));
    Value back = round_trip(KESTA_ASN1_TYPE_ESS_CERTIDV2, hex(tlv("30", {hash})));
    kesta_x509algoid *algo = kesta_ess_certidv2_getcerthashalgo(back.as<kesta_ess_certidv2>());
    EXPECT_EQ(oid_text(kesta_x509algoid_getalgo(algo)), "2.16.840.1.101.3.4.2.1");
    EXPECT_EQ(kesta_x509algoid_hasparam(algo), 0);

    // SHA-256 with NULL parameters counts as the default; SHA-1 is written.
    Decoded with_null = decode(KESTA_ASN1_TYPE_ESS_CERTIDV2,
                               hex(tlv("30", {"300d06096086480165030402010500", hash})));
    ASSERT_EQ(with_null.rc, 1);
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_ESS_CERTIDV2, with_null.value.get())), tlv("30", {hash}));
    round_trip(KESTA_ASN1_TYPE_ESS_CERTIDV2, hex(tlv("30", {"300706052b0e03021a", hash})));
    EXPECT_TRUE(has(decode_codes(KESTA_ASN1_TYPE_ESS_CERTIDV2, hex(tlv("30", {"020101", hash}))), 0x1020A));
    EXPECT_FALSE(kesta_ess_certidv2_new(nullptr, nullptr, nullptr));
}

TEST(Ess, CertIdsListsAndSigningCertificates)
{
    const std::string hash = tlv("04", {std::string(40, '8')});
    const std::string issuer_serial = tlv("30", {tlv("30", {kDirName}), "020107"});
    Value id = round_trip(KESTA_ASN1_TYPE_ESS_CERTID, hex(tlv("30", {hash})));
    EXPECT_FALSE(kesta_ess_certid_getissuersn(id.as<kesta_ess_certid>()));
    Value with = round_trip(KESTA_ASN1_TYPE_ESS_CERTID, hex(tlv("30", {hash, issuer_serial})));
    EXPECT_EQ(int_value(kesta_ess_issuerserial_getsn(kesta_ess_certid_getissuersn(with.as<kesta_ess_certid>()))), 7);
    EXPECT_TRUE(has(decode_codes(KESTA_ASN1_TYPE_ESS_CERTID, hex(tlv("30", {hash, "3100"}))), 0x1020A));

    Value empty = round_trip(KESTA_ASN1_TYPE_ESS_SIGNINGCERTIFICATE, hex("30023000"));
    EXPECT_EQ(kesta_asn1_list_getsize(kesta_ess_signingcertificate_getcerts(empty.as<kesta_ess_signingcertificate>())), 0);
    Value no_policies = round_trip(KESTA_ASN1_TYPE_ESS_SIGNINGCERTIFICATE, hex("300430003000"));
    EXPECT_EQ(kesta_asn1_list_getsize(kesta_ess_signingcertificate_getpolicies(no_policies.as<kesta_ess_signingcertificate>())), 0);
    round_trip(KESTA_ASN1_TYPE_ESS_SIGNINGCERTIFICATE, hex(tlv("30", {tlv("30", {tlv("30", {hash})}), tlv("30", {"300506032a0304"})})));

    Value v2 = round_trip(KESTA_ASN1_TYPE_ESS_SIGNINGCERTIFICATEV2, hex(tlv("30", {tlv("30", {tlv("30", {hash, issuer_serial})})})));
    kesta_asn1_list *certs = kesta_ess_signingcertificate_getcerts(v2.as<kesta_ess_signingcertificate>());
    ASSERT_EQ(kesta_asn1_list_getsize(certs), 1);
    EXPECT_TRUE(kesta_ess_certidv2_getissuersn(static_cast<kesta_ess_certidv2 *>(list_at(certs, 0))));

    // A SigningCertificateV2 built from a decoded list writes the same octets.
    Value built(KESTA_ASN1_TYPE_ESS_SIGNINGCERTIFICATEV2, kesta_ess_signingcertificatev2_new(certs, nullptr));
    ASSERT_TRUE(built);
    EXPECT_EQ(encode(KESTA_ASN1_TYPE_ESS_SIGNINGCERTIFICATEV2, built.get()),
              encode(KESTA_ASN1_TYPE_ESS_SIGNINGCERTIFICATEV2, v2.get()));
    EXPECT_FALSE(kesta_ess_signingcertificate_new(nullptr, nullptr));
    Value serial(KESTA_ASN1_TYPE_INTEGER, kesta_asn1_integer_value(7));
    EXPECT_FALSE(kesta_ess_issuerserial_new(nullptr, serial.as<kesta_asn1_integer>()));
}

TEST(TspRealWorld, IndefiniteLengthFormsReadAsTheirDer)
{
    expect_ber_reads_as_der(KESTA_ASN1_TYPE_TSP_TIMESTAMPREQ, fixture("req.tsq"));
    expect_ber_reads_as_der(KESTA_ASN1_TYPE_TSP_TIMESTAMPREQ, fixture("req-policy.tsq"));
    expect_ber_reads_as_der(KESTA_ASN1_TYPE_TSP_TIMESTAMPRESP, fixture("resp-rejected.tsr"));
    // Without a TSA name the TSTInfo holds no value that keeps its octets.
    expect_ber_reads_as_der(KESTA_ASN1_TYPE_TSP_TSTINFO,
                            token_parts(fixture("resp-v1.tsr"), NID_id_smime_aa_signingCertificate).tst_info);
    expect_ber_reads_as_der(KESTA_ASN1_TYPE_ESS_SIGNINGCERTIFICATEV2,
                            token_parts(fixture("resp-v2.tsr"), NID_id_smime_aa_signingCertificateV2).attribute);
    expect_ber_reads_as_der(KESTA_ASN1_TYPE_ESS_CERTID, hex(tlv("30", {tlv("04", {"0102"})})));
    expect_ber_reads_as_der(KESTA_ASN1_TYPE_TSP_ACCURACY, hex("300a020101800201f4810164"));
}

TEST(TspRealWorld, BuiltRequestEqualsOpensslsAndIsAnswered)
{
    Bytes msg = kesta_test::read_file(fixture_dir() + "/msg.txt");
    Bytes md = digest(EVP_sha256(), msg);
    Value oid(KESTA_ASN1_TYPE_OID, kesta_asn1_oid_new("2.16.840.1.101.3.4.2.1"));
    Value algo(KESTA_ASN1_TYPE_X509ALGOID, kesta_x509algoid_new(oid.as<kesta_asn1_oid>(), KESTA_ASN1_TYPE_NULL, nullptr));
    Value hash(KESTA_ASN1_TYPE_OCTETSTRING, kesta_asn1_octetstring_new(md.data(), int32_t(md.size())));
    Value imprint(KESTA_ASN1_TYPE_TSP_MESSAGEIMPRINT,
                  kesta_pkcsdigistinfo_new(algo.as<kesta_x509algoid>(), hash.as<kesta_asn1_octetstring>()));
    Value version(KESTA_ASN1_TYPE_INTEGER, kesta_asn1_integer_value(1));
    Value yes(KESTA_ASN1_TYPE_BOOLEAN, kesta_asn1_boolean_true());
    Value req(KESTA_ASN1_TYPE_TSP_TIMESTAMPREQ,
              kesta_tsp_timestampreq_new(version.as<kesta_asn1_integer>(), imprint.as<kesta_pkcsdigistinfo>(), nullptr,
                                         nullptr, yes.as<kesta_asn1_boolean>(), nullptr));
    ASSERT_TRUE(req);
    Bytes ours = encode(KESTA_ASN1_TYPE_TSP_TIMESTAMPREQ, req.get());
    EXPECT_EQ(to_hex(ours), to_hex(fixture("req-plain.tsq")));

    std::string d = fixture_dir();
    kesta_test::write_file(d + "/ours.tsq", ours);
    kesta_test::run_ok({"bash", "-c", "cd '" + d + "' && openssl ts -reply -config tsa.cnf -queryfile ours.tsq "
                                      "-out ours.tsr 2>/dev/null && openssl ts -verify -data msg.txt -in ours.tsr "
                                      "-CAfile ca.pem >/dev/null 2>&1"});
    round_trip(KESTA_ASN1_TYPE_TSP_TIMESTAMPRESP, fixture("ours.tsr"));
}
