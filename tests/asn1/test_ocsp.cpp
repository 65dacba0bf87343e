// OCSP requests and responses: the OCSP files of the cryptography vectors
// and requests and responses made by the openssl tool (an offline responder
// over a hand-written index) decode and write back their own octets; the
// fields agree with Python's cryptography, the kept to-be-signed octets
// carry signatures that libcrypto verifies; and the member rules hold on
// hand-made encodings.
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "records_test.h"

using namespace asn1_test;
using namespace records_test;
namespace fs = std::filesystem;

namespace {

// Hash AlgorithmIdentifier used in every CertID built here; the last test checks that a CertID
// built with it encodes byte for byte like the openssl tool's request.
const std::string kAlgo = "300906052b0e03021a0500";
// Each hash OCTET STRING holds 20 octets (40 hex digits of 1s or 2s), and 020105 is INTEGER 5, the
// same serial that the constructor test later builds with kesta_asn1_integer_value(5).
const std::string kCertId = tlv("30", {kAlgo, tlv("04", {std::string(40, '1')}), tlv("04", {std::string(40, '2')}),
                                       "020105"});
// A Request with only its CertID and no [0] extensions; it is wrapped once more to make a
// one-entry requestList.
const std::string kRequest = tlv("30", {kCertId});
const std::string kRequestList = tlv("30", {kRequest});
const std::string kGenTime = "180f32303236313231343132303030305a";  // 20261214120000Z

// ---------------------------------------------------------------------------
// Python's reading of the vectors: "file key value" lines.
// ---------------------------------------------------------------------------

const char kPythonScript[] = R"(
import os, sys
from cryptography import x509
from cryptography.x509 import ocsp
reasons = {x509.ReasonFlags.unspecified: 0, x509.ReasonFlags.key_compromise: 1, x509.ReasonFlags.ca_compromise: 2,
           x509.ReasonFlags.affiliation_changed: 3, x509.ReasonFlags.superseded: 4,
           x509.ReasonFlags.cessation_of_operation: 5, x509.ReasonFlags.certificate_hold: 6,
           x509.ReasonFlags.remove_from_crl: 8, x509.ReasonFlags.privilege_withdrawn: 9,
           x509.ReasonFlags.aa_compromise: 10}
def hx(n):
    h = format(n, 'x')
    return h if len(h) % 2 == 0 else '0' + h
statuses = {ocsp.OCSPCertStatus.GOOD: 0, ocsp.OCSPCertStatus.REVOKED: 1, ocsp.OCSPCertStatus.UNKNOWN: 2}
for d in sys.argv[1:]:
    for f in sorted(os.listdir(d)):
        p = os.path.join(d, f)
        data = open(p, 'rb').read()
        try:
            if 'resp' in f:
                r = ocsp.load_der_ocsp_response(data)
                print(p, 'status', r.response_status.value)
                if r.response_status != ocsp.OCSPResponseStatus.SUCCESSFUL:
                    continue
                print(p, 'tbs', r.tbs_response_bytes.hex())
                print(p, 'signature', r.signature.hex())
                print(p, 'certs', len(r.certificates))
                print(p, 'keyhash', (r.responder_key_hash or b'').hex() or '-')
                for s in r.responses:
                    reason = reasons[s.revocation_reason] if s.revocation_reason is not None else -1
                    print(p, 'single', hx(s.serial_number), statuses[s.certificate_status], reason)
            else:
                q = ocsp.load_der_ocsp_request(data)
                print(p, 'serial', hx(q.serial_number))
                print(p, 'namehash', q.issuer_name_hash.hex())
                print(p, 'keyhash', q.issuer_key_hash.hex())
        except Exception as e:
            print(p, 'python-error', type(e).__name__)
)";

using Facts = std::multimap<std::string, std::string>;

// Runs the Python script once over all directories and groups its "path key rest" lines by path,
// so each file's facts are found by the exact path string that the script printed.
std::map<std::string, Facts> python_facts(const std::vector<std::string> &dirs)
{
    // The script is passed inline with -c, and the directories follow as sys.argv[1:]; run_ok is
    // expected to hand back the script's standard output.
    std::vector<std::string> argv = {kesta_test::python(), "-c", kPythonScript};
    argv.insert(argv.end(), dirs.begin(), dirs.end());
    // The lookup later uses paths from files_in, so os.path.join in the script must give the same
    // string that std::filesystem gives for the same entry.
    std::istringstream lines(kesta_test::run_ok(argv));
    std::map<std::string, Facts> out;
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        std::string file, key, rest;
        in >> file >> key;
        // Everything after the key stays one value: for "p single 1001 1 1" the value is "1001 1
        // 1", which is how the C++ side builds its own lines.
        std::getline(in, rest);
        // Only the single separator space left by operator>> is dropped; a line with just two
        // tokens leaves an empty value.
        if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
        // A multimap keeps repeated keys; emplace puts an equal key after the ones already there,
        // so the "single" lines stay in the script's output order.
        out[file].emplace(key, rest);
    }
    return out;
}

// Gives the first value stored for key, or an empty string when there is none; callers treat a
// non-empty "python-error" as the sign that Python could not read the file.
std::string fact(const Facts &f, const std::string &key)
{
    auto it = f.find(key);
    return it == f.end() ? "" : it->second;
}

// ---------------------------------------------------------------------------
// openssl fixtures, made once per test program
// ---------------------------------------------------------------------------

const char kFixtureScript[] = R"(set -e
printf '[req]\ndistinguished_name=dn\n[dn]\n[ext]\nextendedKeyUsage=OCSPSigning\n' > min.cnf
openssl ecparam -name prime256v1 -genkey -noout -out ca.key
openssl req -config min.cnf -x509 -new -key ca.key -sha256 -days 30 -subj "/C=XX/O=Kesta Test/CN=OCSP Test CA" -out ca.pem
openssl ecparam -name prime256v1 -genkey -noout -out ocsp.key
openssl req -config min.cnf -new -key ocsp.key -subj "/C=XX/O=Kesta Test/CN=OCSP Test Responder" -out ocsp.csr
openssl x509 -req -in ocsp.csr -CA ca.pem -CAkey ca.key -set_serial 7 -days 30 -sha256 -extfile min.cnf -extensions ext -out ocsp.pem 2>/dev/null
printf 'V\t301231000000Z\t\t1001\tunknown\t/CN=good\nR\t301231000000Z\t240102030405Z,keyCompromise\t1002\tunknown\t/CN=revoked\n' > index.txt
mkdir -p out
openssl ocsp -issuer ca.pem -serial 0x1001 -serial 0x1002 -serial 0x1003 -nonce -reqout out/req-nonce.der
openssl ocsp -issuer ca.pem -serial 0x1001 -signer ocsp.pem -signkey ocsp.key -nonce -reqout out/req-signed.der
openssl ocsp -sha256 -issuer ca.pem -serial 0x1002 -no_nonce -reqout out/req-sha256.der
openssl ocsp -issuer ca.pem -serial 0x1001 -no_nonce -reqout plain-req.der
R="openssl ocsp -index index.txt -rsigner ocsp.pem -rkey ocsp.key -CA ca.pem -ndays 7"
$R -reqin out/req-nonce.der -respout out/resp-byname.der 2>/dev/null
$R -reqin out/req-nonce.der -resp_key_id -respout out/resp-bykey.der 2>/dev/null
$R -reqin out/req-nonce.der -resp_no_certs -respout out/resp-nocerts.der 2>/dev/null
$R -reqin out/req-sha256.der -respout out/resp-sha256.der 2>/dev/null
)";

// The static local runs the openssl script only on first use, so all tests in this program share
// one set of keys, certificates and DER files.
const std::string &fixture_dir()
{
    static const std::string dir = make_fixture("ocsp", kFixtureScript);
    return dir;
}

const std::string &vectors_ocsp_dir()
{
    // The OCSP vectors are read from the shared vectors directory and never written.
    static const std::string dir = kesta_test::vectors_dir() + "/x509/ocsp";
    return dir;
}

const std::map<std::string, Facts> &all_facts()
{
    // Calling fixture_dir() first makes sure that out/ has been filled before Python lists it.
    static const std::map<std::string, Facts> facts = python_facts({vectors_ocsp_dir(), fixture_dir() + "/out"});
    return facts;
}

std::vector<std::string> files_in(const std::string &dir)
{
    std::vector<std::string> out;
    // Only out/ and the vectors directory are listed, so ca.pem, index.txt and plain-req.der in
    // the fixture root are never checked as vectors.
    for (const auto &e : fs::directory_iterator(dir)) out.push_back(e.path().string());
    // Sorting makes the order fixed, which keeps failure traces stable across file systems.
    std::sort(out.begin(), out.end());
    return out;
}

// The BasicOCSPResponse inside a successful OCSPResponse, decoded and checked
// to write back its own octets.
Value basic_of(const kesta_ocsp_ocspresponse *r)
{
    // A response whose status is not successful carries no responseBytes, and an empty Value then
    // stands for "no basic response".
    kesta_ocsp_responsebytes *rb = kesta_ocsp_ocspresponse_getresponse(r);
    if (!rb) return {};
    // The responseBytes type must be id-pkix-ocsp-basic, the only type whose contents are decoded
    // as a BasicOCSPResponse here.
    EXPECT_EQ(oid_text(kesta_ocsp_responsebytes_gettype(rb)), "1.3.6.1.5.5.7.48.1.1");
    // The OCTET STRING contents are decoded as their own value, and round_trip also checks that
    // they encode back to the same octets.
    return round_trip(KESTA_ASN1_TYPE_OCSP_BASICOCSPRESPONSE, octets(kesta_ocsp_responsebytes_getresponse(rb)));
}

Bytes tbs_octets(kesta_ocsp_basicocspresponse *b)
{
    // Two calls: with a null buffer the call only reports the needed size in n, and the second
    // call fills a buffer of exactly that size.
    int32_t n = 0;
    // On failure an empty buffer is returned, whose hex is "" and so can only match an empty fact.
    if (kesta_ocsp_basicocspresponse_gettbsocts(b, nullptr, &n) != 1) return {};
    Bytes out(static_cast<size_t>(n));
    if (kesta_ocsp_basicocspresponse_gettbsocts(b, out.data(), &n) != 1) return {};
    return out;
}

// Checks a decoded response against Python's facts about the file.
void check_response(const std::string &path, const Facts &f)
{
    // The path in the trace shows which vector or fixture file a failed expectation belongs to.
    SCOPED_TRACE(path);
    // Every file must first decode and write back its own octets, even when Python refused it.
    Value v = round_trip(KESTA_ASN1_TYPE_OCSP_OCSPRESPONSE, kesta_test::read_file(path));
    auto *r = v.as<kesta_ocsp_ocspresponse>();
    ASSERT_TRUE(r);
    // Python's reading gives nothing to compare for such files, so only the round trip above is
    // checked.
    if (fact(f, "python-error").size()) return;
    EXPECT_EQ(std::to_string(int_value(kesta_ocsp_ocspresponse_getstatus(r))), fact(f, "status"));
    // Python prints the remaining facts only for status 0 (successful); other statuses stop here
    // in the same way.
    if (fact(f, "status") != "0") return;
    Value bv = basic_of(r);
    auto *b = bv.as<kesta_ocsp_basicocspresponse>();
    ASSERT_TRUE(b);
    // The kept to-be-signed octets must equal cryptography's tbs_response_bytes, that is, the
    // ResponseData exactly as it appears in the file.
    EXPECT_EQ(kesta_test::to_hex(tbs_octets(b)), fact(f, "tbs"));
    EXPECT_EQ(kesta_test::to_hex(bits(kesta_ocsp_basicocspresponse_getsignature(b))), fact(f, "signature"));
    kesta_asn1_list *certs = kesta_ocsp_basicocspresponse_getcerts(b);
    // An absent certs member counts as 0, which matches Python's empty certificates list.
    EXPECT_EQ(std::to_string(certs ? kesta_asn1_list_getsize(certs) : 0), fact(f, "certs"));
    kesta_ocsp_responsedata *data = kesta_ocsp_basicocspresponse_gettbs(b);
    kesta_ocsp_responderid *rid = kesta_ocsp_responsedata_getrespid(data);
    std::string keyhash = kesta_test::to_hex(octets(kesta_ocsp_responderid_getkeyhash(rid)));
    // "-" is the script's mark for a responder named byName, whose key hash is absent.
    EXPECT_EQ(keyhash.empty() ? "-" : keyhash, fact(f, "keyhash"));
    // Type 1 is the byName alternative and 2 the byKey one, matching the [1] and [2] tags in the
    // ResponderID test.
    EXPECT_EQ(kesta_ocsp_responderid_gettype(rid), keyhash.empty() ? 1 : 2);
    std::vector<std::string> singles;
    kesta_asn1_list *responses = kesta_ocsp_responsedata_getresponses(data);
    for (int32_t i = 0; i < kesta_asn1_list_getsize(responses); ++i) {
        auto *s = static_cast<kesta_ocsp_singleresponse *>(list_at(responses, i));
        kesta_ocsp_certstatus *st = kesta_ocsp_singleresponse_getcertstatus(s);
        kesta_ocsp_revokedinfo *ri = kesta_ocsp_certstatus_getrevoked(st);
        kesta_asn1_integer *reason = kesta_ocsp_revokedinfo_getreason(ri);
        // Each line has the form "serial status reason": the status as 0 good, 1 revoked or 2
        // unknown, and -1 when there is no reason, the same form the script prints.
        singles.push_back(int_hex(kesta_ocsp_certid_getsn(kesta_ocsp_singleresponse_getcertid(s))) + " " +
                          std::to_string(kesta_ocsp_certstatus_gettype(st)) + " " +
                          std::to_string(reason ? int_value(reason) : -1));
    }
    std::vector<std::string> expected;
    // equal_range gives the "single" values in insertion order, so the comparison also checks the
    // order of the responses.
    for (auto [it, end] = f.equal_range("single"); it != end; ++it) expected.push_back(it->second);
    EXPECT_EQ(singles, expected);
}

void check_request(const std::string &path, const Facts &f)
{
    SCOPED_TRACE(path);
    // Requests are checked the same way: first the octet round trip, then the fields only if
    // Python read the file.
    Value v = round_trip(KESTA_ASN1_TYPE_OCSP_OCSPREQUEST, kesta_test::read_file(path));
    auto *r = v.as<kesta_ocsp_ocsprequest>();
    ASSERT_TRUE(r);
    if (fact(f, "python-error").size()) return;
    kesta_asn1_list *list = kesta_ocsp_tbsrequest_getreqlist(kesta_ocsp_ocsprequest_gettbs(r));
    // An empty requestList would decode, but it has no CertID to compare with Python's fields.
    ASSERT_GE(kesta_asn1_list_getsize(list), 1);
    // Only the first Request is compared, since the script prints one serial and one pair of
    // hashes per request.
    kesta_ocsp_certid *id = kesta_ocsp_request_getcertid(static_cast<kesta_ocsp_request *>(list_at(list, 0)));
    EXPECT_EQ(int_hex(kesta_ocsp_certid_getsn(id)), fact(f, "serial"));
    EXPECT_EQ(kesta_test::to_hex(octets(kesta_ocsp_certid_getissuernamehash(id))), fact(f, "namehash"));
    EXPECT_EQ(kesta_test::to_hex(octets(kesta_ocsp_certid_getissuerkeyhash(id))), fact(f, "keyhash"));
}

}  // namespace

TEST(OcspRealWorld, VectorsAndOpensslFilesWriteBackTheirOctetsAndAgreeWithPython)
{
    // This first call also runs the Python script, over both directories at once.
    const auto &facts = all_facts();
    int requests = 0, responses = 0;
    for (const std::string &dir : {vectors_ocsp_dir(), fixture_dir() + "/out"}) {
        for (const std::string &path : files_in(dir)) {
            auto it = facts.find(path);
            // A file with no facts means the two listings disagree, and the test stops instead of
            // skipping the file.
            ASSERT_NE(it, facts.end()) << path;
            // The kind is chosen by "resp" in the path, the same test the script applies to the
            // file name.
            if (path.find("resp") != std::string::npos) {
                check_response(path, it->second);
                ++responses;
            } else {
                check_request(path, it->second);
                ++requests;
            }
        }
    }
    // The out/ directory holds 3 requests and 4 responses, so these floors need at least 7
    // requests and 16 responses from the vectors; an empty or missing vectors directory fails here
    // instead of passing.
    EXPECT_GE(requests, 10);
    EXPECT_GE(responses, 20);
}

namespace {

// Owns one EVP_PKEY and frees it when the test ends, also when an assertion returns early;
// EVP_PKEY_free accepts null.
struct Key {
    EVP_PKEY *key = nullptr;
    ~Key() { EVP_PKEY_free(key); }
};

// The key comes back through a pointer because gtest's ASSERT_ macros can only be used in
// functions that return void.
void load_responder_key(Key *k)
{
    // ocsp.pem is the responder certificate signed by the test CA; its public key checks both the
    // responder's responses and the request signed with ocsp.key.
    std::string pem = kesta_test::read_text(fixture_dir() + "/ocsp.pem");
    BIO *bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    X509 *x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_TRUE(x);
    // X509_get_pubkey returns its own reference, so the key stays usable after the certificate is
    // freed.
    k->key = X509_get_pubkey(x);
    X509_free(x);
}

// Checks a signature with SHA-256 over the exact octets given; the fixture key is P-256, and the
// test below checks that the responses name ecdsa-with-SHA256.
bool verifies(EVP_PKEY *key, const Bytes &tbs, const Bytes &signature)
{
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    // A failed init short-circuits, so an unusable key reads as a failed verification and does not
    // fail the test by itself.
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, signature.data(), signature.size(), tbs.data(), tbs.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// The responder-side view of libcrypto: the ResponseData octets it would
// verify, taken from its own parse of the response.
Bytes libcrypto_tbs(const Bytes &der)
{
    // d2i moves p forward, so a copy of the data pointer is passed and der is left untouched.
    const unsigned char *p = der.data();
    OCSP_RESPONSE *resp = d2i_OCSP_RESPONSE(nullptr, &p, long(der.size()));
    if (!resp) return {};
    // The get1 call returns a new reference, which is released below; both free calls accept null
    // when a step fails.
    OCSP_BASICRESP *b = OCSP_response_get1_basic(resp);
    Bytes out;
    if (b) {
        unsigned char *buf = nullptr;
        // Re-encodes the ResponseData that libcrypto parsed; with the null buffer, i2d allocates
        // one, which is released with OPENSSL_free.
        int n = i2d_OCSP_RESPDATA(const_cast<OCSP_RESPDATA *>(OCSP_resp_get0_respdata(b)), &buf);
        if (n > 0) out.assign(buf, buf + n);
        OPENSSL_free(buf);
    }
    OCSP_BASICRESP_free(b);
    OCSP_RESPONSE_free(resp);
    return out;
}

}  // namespace

// Each response the offline responder wrote must expose to-be-signed octets that both libcrypto
// and the responder's key accept.
TEST(OcspRealWorld, KeptResponseOctetsCarryTheResponderSignature)
{
    Key key;
    load_responder_key(&key);
    // byname, bykey and nocerts answer the three-serial nonce request; sha256 answers the
    // one-serial request made without a nonce.
    for (const char *name : {"resp-byname.der", "resp-bykey.der", "resp-nocerts.der", "resp-sha256.der"}) {
        SCOPED_TRACE(name);
        Bytes der = kesta_test::read_file(fixture_dir() + "/out/" + name);
        Value v = round_trip(KESTA_ASN1_TYPE_OCSP_OCSPRESPONSE, der);
        Value bv = basic_of(v.as<kesta_ocsp_ocspresponse>());
        auto *b = bv.as<kesta_ocsp_basicocspresponse>();
        ASSERT_TRUE(b);
        Bytes tbs = tbs_octets(b);
        // Both sides must give the same ResponseData octets, so the kept octets are the ones
        // libcrypto would check.
        EXPECT_EQ(tbs, libcrypto_tbs(der));
        EXPECT_TRUE(verifies(key.key, tbs, bits(kesta_ocsp_basicocspresponse_getsignature(b))));
        // Changing one bit of the last octet must break the signature, which shows that it covers
        // exactly these octets.
        tbs.back() ^= 1;
        EXPECT_FALSE(verifies(key.key, tbs, bits(kesta_ocsp_basicocspresponse_getsignature(b))));
        // ecdsa-with-SHA256 is the reason verifies() uses SHA-256.
        EXPECT_EQ(oid_text(kesta_x509algoid_getalgo(kesta_ocsp_basicocspresponse_getsignalgo(b))),
                  "1.2.840.10045.4.3.2");
        kesta_asn1_list *certs = kesta_ocsp_basicocspresponse_getcerts(b);
        // Only the response made with -resp_no_certs leaves the certs member out.
        EXPECT_EQ(certs != nullptr, std::string(name) != "resp-nocerts.der");
        kesta_ocsp_responsedata *data = kesta_ocsp_basicocspresponse_gettbs(b);
        EXPECT_EQ(int_value(kesta_ocsp_responsedata_getversion(data)), 0);
        // Serial 1001 is good, 1002 revoked for keyCompromise, 1003 unknown to the index.
        std::vector<std::string> statuses;
        kesta_asn1_list *responses = kesta_ocsp_responsedata_getresponses(data);
        for (int32_t i = 0; i < kesta_asn1_list_getsize(responses); ++i) {
            auto *s = static_cast<kesta_ocsp_singleresponse *>(list_at(responses, i));
            kesta_ocsp_certstatus *st = kesta_ocsp_singleresponse_getcertstatus(s);
            kesta_asn1_integer *reason = kesta_ocsp_revokedinfo_getreason(kesta_ocsp_certstatus_getrevoked(st));
            statuses.push_back(int_hex(kesta_ocsp_certid_getsn(kesta_ocsp_singleresponse_getcertid(s))) + ":" +
                               std::to_string(kesta_ocsp_certstatus_gettype(st)) +
                               (reason ? "/" + std::to_string(int_value(reason)) : ""));
        }
        // The sha256 request asked only for 1002, so it gets one answer: revoked (1) with reason
        // 1.
        if (std::string(name) == "resp-sha256.der")
            EXPECT_EQ(statuses, (std::vector<std::string>{"1002:1/1"}));
        else
            EXPECT_EQ(statuses, (std::vector<std::string>{"1001:0", "1002:1/1", "1003:2"}));
        // openssl echoes the request's nonce in the response extensions.
        EXPECT_EQ(kesta_ocsp_responsedata_getexts(data) != nullptr, std::string(name) != "resp-sha256.der");
    }
}

// Reads two requests made by the openssl tool: one with a nonce and no signature, one signed by
// the responder certificate.
TEST(OcspRealWorld, OpensslRequestsNonceSignatureAndRequestorName)
{
    Value plain = round_trip(KESTA_ASN1_TYPE_OCSP_OCSPREQUEST, kesta_test::read_file(fixture_dir() + "/out/req-nonce.der"));
    kesta_ocsp_tbsrequest *tbs = kesta_ocsp_ocsprequest_gettbs(plain.as<kesta_ocsp_ocsprequest>());
    // Three -serial options give three Requests in the list.
    EXPECT_EQ(kesta_asn1_list_getsize(kesta_ocsp_tbsrequest_getreqlist(tbs)), 3);
    kesta_asn1_list *exts = kesta_ocsp_tbsrequest_getexts(tbs);
    ASSERT_TRUE(exts);
    // The first request extension is the nonce, id-pkix-ocsp-nonce.
    EXPECT_EQ(oid_text(kesta_x509extension_getid(static_cast<kesta_x509extension *>(list_at(exts, 0)))),
              "1.3.6.1.5.5.7.48.1.2");
    // Without -signer there is neither an optionalSignature nor a requestorName.
    EXPECT_FALSE(kesta_ocsp_ocsprequest_getsignature(plain.as<kesta_ocsp_ocsprequest>()));
    EXPECT_FALSE(kesta_ocsp_tbsrequest_getname(tbs));

    Value v = round_trip(KESTA_ASN1_TYPE_OCSP_OCSPREQUEST, kesta_test::read_file(fixture_dir() + "/out/req-signed.der"));
    auto *r = v.as<kesta_ocsp_ocsprequest>();
    kesta_ocsp_signature *sig = kesta_ocsp_ocsprequest_getsignature(r);
    ASSERT_TRUE(sig);
    // The certs member must be present before its size is read; the tool puts in the one signer
    // certificate.
    ASSERT_TRUE(kesta_ocsp_signature_getcerts(sig));
    EXPECT_EQ(kesta_asn1_list_getsize(kesta_ocsp_signature_getcerts(sig)), 1);
    // The signed request carries a requestorName, which the unsigned one lacks.
    EXPECT_TRUE(kesta_ocsp_tbsrequest_getname(kesta_ocsp_ocsprequest_gettbs(r)));
    Key key;
    load_responder_key(&key);
    // Encoding the decoded TBSRequest gives the signed octets back, since decoded values keep
    // their octets (see KeptOctetsSurviveBerAndLaterChanges).
    Bytes tbs_der = encode(KESTA_ASN1_TYPE_OCSP_TBSREQUEST, kesta_ocsp_ocsprequest_gettbs(r));
    EXPECT_TRUE(verifies(key.key, tbs_der, bits(kesta_ocsp_signature_getsignature(sig))));
}

// ---------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------

TEST(OcspRequest, VersionIsLeftOutWhenZeroAndKeptOtherwise)
{
    // The list is built from decoded octets so that it can be passed to the TBSRequest
    // constructor.
    Value list = round_trip(KESTA_ASN1_TYPE_OCSP_REQUESTLIST, hex(kRequestList));
    // A null version stands for the default v1, which reads back as 0.
    Value v0(KESTA_ASN1_TYPE_OCSP_TBSREQUEST, kesta_ocsp_tbsrequest_new(nullptr, nullptr, list.as<kesta_asn1_list>(), nullptr));
    ASSERT_TRUE(v0);
    EXPECT_EQ(int_value(kesta_ocsp_tbsrequest_getversion(v0.as<kesta_ocsp_tbsrequest>())), 0);
    // Version 0 is the DEFAULT value, so DER leaves out the whole [0] member and only the
    // requestList remains.
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_OCSP_TBSREQUEST, v0.get())), tlv("30", {kRequestList}));

    Value one(KESTA_ASN1_TYPE_INTEGER, kesta_asn1_integer_value(1));
    Value v1(KESTA_ASN1_TYPE_OCSP_TBSREQUEST,
             kesta_ocsp_tbsrequest_new(one.as<kesta_asn1_integer>(), nullptr, list.as<kesta_asn1_list>(), nullptr));
    // Any other value is written as explicit [0] INTEGER: version 1 becomes a003020101 before the
    // list.
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_OCSP_TBSREQUEST, v1.get())), tlv("30", {"a003020101", kRequestList}));

    // An explicit version 0 is read and kept, and written back without [0].
    Decoded d = decode(KESTA_ASN1_TYPE_OCSP_TBSREQUEST, hex(tlv("30", {"a003020100", kRequestList})));
    // decode is used here instead of round_trip, because the output differs from the input on
    // purpose.
    ASSERT_EQ(d.rc, 1);
    EXPECT_EQ(int_value(kesta_ocsp_tbsrequest_getversion(d.value.as<kesta_ocsp_tbsrequest>())), 0);
    // The [0] holding version 0 is dropped when it is written, so the written form is shorter than
    // the input.
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_OCSP_TBSREQUEST, d.value.get())), tlv("30", {kRequestList}));

    // A version too large for 32 bits is written.
    round_trip(KESTA_ASN1_TYPE_OCSP_TBSREQUEST, hex(tlv("30", {"a007020501ffffffff", kRequestList})));
}

TEST(OcspRequest, RequestorNameAndEmptyList)
{
    // requestorName is explicit [1] around a GeneralName in its [4] directoryName form, which
    // holds a one-attribute Name.
    std::string name = tlv("a1", {tlv("a4", {tlv("30", {tlv("31", {tlv("30", {"0603550403", "0c0141"})})})})});
    Value v = round_trip(KESTA_ASN1_TYPE_OCSP_TBSREQUEST, hex(tlv("30", {name, kRequestList})));
    EXPECT_TRUE(kesta_ocsp_tbsrequest_getname(v.as<kesta_ocsp_tbsrequest>()));
    // Without a version member the decoded version still reads as 0.
    EXPECT_EQ(int_value(kesta_ocsp_tbsrequest_getversion(v.as<kesta_ocsp_tbsrequest>())), 0);

    // An empty requestList decodes and gives a present list with 0 entries.
    Value empty = round_trip(KESTA_ASN1_TYPE_OCSP_TBSREQUEST, hex("30023000"));
    EXPECT_EQ(kesta_asn1_list_getsize(kesta_ocsp_tbsrequest_getreqlist(empty.as<kesta_ocsp_tbsrequest>())), 0);
}

TEST(OcspRequest, KeptOctetsSurviveBerAndLaterChanges)
{
    // A TBSRequest with indefinite lengths comes back exactly as received.
    std::string ber_tbs = "3080" "3080" + kRequest + "0000" "0000";
    // The TBSRequest and its requestList both use indefinite lengths; the OCSPRequest around them
    // does too.
    Bytes ber = hex("3080" + ber_tbs + "0000");
    Decoded d = decode(KESTA_ASN1_TYPE_OCSP_OCSPREQUEST, ber);
    ASSERT_EQ(d.rc, 1);
    // Only the outer SEQUENCE is written again in DER; the TBSRequest octets inside come back
    // exactly as received, end-of-contents markers included.
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_OCSP_OCSPREQUEST, d.value.get())), tlv("30", {ber_tbs}));
    // The reported length agrees with what encode writes, so callers can size their buffers from
    // it.
    EXPECT_EQ(kesta_asn1_length(KESTA_ASN1_TYPE_OCSP_OCSPREQUEST, d.value.get()),
              int32_t(hex(tlv("30", {ber_tbs})).size()));

    // A built request keeps the octets of its first encoding.
    Value list = round_trip(KESTA_ASN1_TYPE_OCSP_REQUESTLIST, hex(kRequestList));
    // A TBSRequest that was built rather than decoded; its octets are fixed by the first encode
    // below.
    Value tbs(KESTA_ASN1_TYPE_OCSP_TBSREQUEST, kesta_ocsp_tbsrequest_new(nullptr, nullptr, list.as<kesta_asn1_list>(), nullptr));
    Value req(KESTA_ASN1_TYPE_OCSP_OCSPREQUEST, kesta_ocsp_ocsprequest_new(tbs.as<kesta_ocsp_tbsrequest>(), nullptr));
    ASSERT_TRUE(req);
    // This first encode is the point from which later changes are no longer seen.
    Bytes first = encode(KESTA_ASN1_TYPE_OCSP_OCSPREQUEST, req.get());
    EXPECT_EQ(to_hex(first), tlv("30", {tlv("30", {kRequestList})}));
    // The list still belongs to the request; adding an entry to it below changes the held value
    // but not its kept octets.
    kesta_asn1_list *held = kesta_ocsp_tbsrequest_getreqlist(kesta_ocsp_ocsprequest_gettbs(req.as<kesta_ocsp_ocsprequest>()));
    Bytes one = hex(kRequest);
    void *extra = nullptr;
    // The decode must use every input octet, so the call returns the full length.
    ASSERT_EQ(kesta_asn1_mem_decode(one.data(), int32_t(one.size()), KESTA_ASN1_TYPE_OCSP_REQUEST, &extra),
              int32_t(one.size()));
    ASSERT_EQ(kesta_asn1_list_put(held, extra), 1);  // now owned by the list
    // The second encode still gives the octets of the first, so changes made after the first
    // encode are not written.
    EXPECT_EQ(encode(KESTA_ASN1_TYPE_OCSP_OCSPREQUEST, req.get()), first);
}

TEST(OcspRequest, SignatureCertsAndIndefiniteExplicitMember)
{
    Value algo = round_trip(KESTA_ASN1_TYPE_X509ALGOID, hex(kAlgo));
    // A BIT STRING with 0 unused bits and two content octets, written as 0303000102.
    Value sig(KESTA_ASN1_TYPE_BITSTRING, kesta_asn1_bitstring_new(0, hex("0102").data(), 2));
    // An empty list that is present is not the same as an absent one: it is written as [0] around
    // an empty SEQUENCE (a0023000).
    Value certs(KESTA_ASN1_TYPE_SEQUENCEOF_ANY, kesta_asn1_list_new());
    Value s(KESTA_ASN1_TYPE_OCSP_SIGNATURE, kesta_ocsp_signature_new(algo.as<kesta_x509algoid>(),
                                                                      sig.as<kesta_asn1_bitstring>(),
                                                                      certs.as<kesta_asn1_list>()));
    ASSERT_TRUE(s);
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_OCSP_SIGNATURE, s.get())), tlv("30", {kAlgo, "0303000102", "a0023000"}));
    Value back = round_trip(KESTA_ASN1_TYPE_OCSP_SIGNATURE, hex(tlv("30", {kAlgo, "0303000102", "a0023000"})));
    // On reading, the empty [0] list comes back present with 0 entries, not as null.
    EXPECT_EQ(kesta_asn1_list_getsize(kesta_ocsp_signature_getcerts(back.as<kesta_ocsp_signature>())), 0);

    // [0] extensions with an indefinite length are accepted.
    std::string ext = tlv("30", {"06092b0601050507300102", tlv("04", {"0401aa"})});
    // The explicit [0] around singleRequestExtensions uses an indefinite length closed by 0000.
    Decoded d = decode(KESTA_ASN1_TYPE_OCSP_REQUEST, hex(tlv("30", {kCertId, "a080", tlv("30", {ext}), "0000"})));
    ASSERT_EQ(d.rc, 1);
    EXPECT_TRUE(kesta_ocsp_request_getexts(d.value.as<kesta_ocsp_request>()));
}

TEST(OcspRequest, MalformedMembersAreRefusedWithTheirCodes)
{
    // A well-formed Extensions value; the second case puts it under a tag that Request does not
    // allow.
    std::string ext = tlv("30", {tlv("30", {"06092b0601050507300102", tlv("04", {"0401aa"})})});
    struct Case {
        int32_t type;
        std::string der;
        int32_t code;
    } cases[] = {
        {KESTA_ASN1_TYPE_OCSP_REQUEST, tlv("30", {kCertId, tlv("80", {"00"})}), 0x1020A},
        {KESTA_ASN1_TYPE_OCSP_REQUEST, tlv("30", {kCertId, tlv("a1", {ext})}), 0x1020A},
        {KESTA_ASN1_TYPE_OCSP_CERTID, tlv("30", {kAlgo, tlv("04", {"11"}), tlv("04", {"22"}), "020105", "0500"}),
         0x1020B},
        {KESTA_ASN1_TYPE_OCSP_TBSREQUEST, tlv("30", {tlv("a3", {"0500"}), kRequestList}), 0x1020A},
        {KESTA_ASN1_TYPE_OCSP_CERTID, tlv("31", {kAlgo}), 0x1020A},
    };
    // The cases, in order: a primitive [0] where extensions belong, extensions under [1], a CertID
    // with an extra trailing member, a TBSRequest with [3], and a CertID written as a SET.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.der);
        // Only the listed code needs to be among the reported ones; other codes may be reported as
        // well.
        EXPECT_TRUE(has(decode_codes(c.type, hex(c.der)), c.code));
    }
}

TEST(OcspRequest, ConstructorsRefuseMissingArguments)
{
    Value algo = round_trip(KESTA_ASN1_TYPE_X509ALGOID, hex(kAlgo));
    Value os(KESTA_ASN1_TYPE_OCTETSTRING, kesta_asn1_octetstring_new(hex("01").data(), 1));
    Value sn(KESTA_ASN1_TYPE_INTEGER, kesta_asn1_integer_value(5));
    auto *a = algo.as<kesta_x509algoid>();
    auto *o = os.as<kesta_asn1_octetstring>();
    auto *n = sn.as<kesta_asn1_integer>();
    // Each of the four CertID members is required, so a null in any place makes the constructor
    // fail.
    EXPECT_FALSE(kesta_ocsp_certid_new(nullptr, o, o, n));
    EXPECT_FALSE(kesta_ocsp_certid_new(a, nullptr, o, n));
    EXPECT_FALSE(kesta_ocsp_certid_new(a, o, nullptr, n));
    EXPECT_FALSE(kesta_ocsp_certid_new(a, o, o, nullptr));
    // OCSPRequest needs its TBSRequest, and Request needs its CertID; the optional second
    // arguments can stay null.
    EXPECT_FALSE(kesta_ocsp_ocsprequest_new(nullptr, nullptr));
    EXPECT_FALSE(kesta_ocsp_request_new(nullptr, nullptr));
    Value id(KESTA_ASN1_TYPE_OCSP_CERTID, kesta_ocsp_certid_new(a, o, o, n));
    ASSERT_TRUE(id);
    // Short one-octet hashes are accepted and written as 040101; the constructor does not check
    // hash sizes.
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_OCSP_CERTID, id.get())), tlv("30", {kAlgo, "040101", "040101", "020105"}));
    // An accessor given a null object returns null.
    EXPECT_FALSE(kesta_ocsp_certid_getsn(nullptr));
}

// ---------------------------------------------------------------------------
// Responses
// ---------------------------------------------------------------------------

TEST(OcspResponse, CertStatusForms)
{
    // A revoked status holds its revocation time and an explicit [0] ENUMERATED reason.
    std::string revoked_info = tlv("a1", {kGenTime, tlv("a0", {"0a0101"})});
    struct Case {
        std::string status;
        int32_t type;
    } cases[] = {{"8000", 0}, {"8200", 2}, {revoked_info, 1}, {tlv("a1", {kGenTime}), 1}};
    // The tags select the type: [0] good is 0, [1] revoked is 1, [2] unknown is 2; revoked is also
    // accepted without a reason.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        Value v = round_trip(KESTA_ASN1_TYPE_OCSP_SINGLERESPONSE, hex(tlv("30", {kCertId, c.status, kGenTime})));
        kesta_ocsp_certstatus *st = kesta_ocsp_singleresponse_getcertstatus(v.as<kesta_ocsp_singleresponse>());
        EXPECT_EQ(kesta_ocsp_certstatus_gettype(st), c.type);
        // RevokedInfo is only given out for the revoked form; the other forms return null.
        EXPECT_EQ(kesta_ocsp_certstatus_getrevoked(st) != nullptr, c.type == 1);
    }
    // Refused forms: a constructed [0], an empty primitive [1], the unused tag [3], and a [0] NULL
    // that has content.
    for (const char *bad : {"a000", "8100", "8300", "8001ff"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(decode_codes(KESTA_ASN1_TYPE_OCSP_SINGLERESPONSE, hex(tlv("30", {kCertId, bad, kGenTime}))).empty());
    }
    // -1 marks a null CertStatus, apart from the three real types.
    EXPECT_EQ(kesta_ocsp_certstatus_gettype(nullptr), -1);
}

TEST(OcspResponse, SingleResponsesBuiltFromEachStatusRoundTrip)
{
    Value id = round_trip(KESTA_ASN1_TYPE_OCSP_CERTID, hex(kCertId));
    Value time = round_trip(KESTA_ASN1_TYPE_GENTIME, hex(kGenTime));
    // The reason value is made as ENUMERATED, the type CRLReason uses, and is written as 0a0101.
    Value reason(KESTA_ASN1_TYPE_ENUM, kesta_asn1_enum_value(1));
    // The same time value is used both as revocationTime and as thisUpdate and nextUpdate further
    // down.
    Value ri(KESTA_ASN1_TYPE_OCSP_REVOKEDINFO,
             kesta_ocsp_revokedinfo_new(time.as<kesta_asn1_time>(), reason.as<kesta_asn1_integer>()));
    Value statuses[] = {
        Value(KESTA_ASN1_TYPE_OCSP_CERTSTATUS, kesta_ocsp_certstatus_newgood()),
        Value(KESTA_ASN1_TYPE_OCSP_CERTSTATUS, kesta_ocsp_certstatus_newrevoked(ri.as<kesta_ocsp_revokedinfo>())),
        Value(KESTA_ASN1_TYPE_OCSP_CERTSTATUS, kesta_ocsp_certstatus_newunknown()),
    };
    // The expected octets of each status in the order of statuses[]: good, revoked with its
    // reason, unknown.
    const std::string encoded[] = {"8000", tlv("a1", {kGenTime, "a0030a0101"}), "8200"};
    for (int i = 0; i < 3; ++i) {
        Value s(KESTA_ASN1_TYPE_OCSP_SINGLERESPONSE,
                kesta_ocsp_singleresponse_new(id.as<kesta_ocsp_certid>(), statuses[i].as<kesta_ocsp_certstatus>(),
                                              time.as<kesta_asn1_time>(), time.as<kesta_asn1_time>(), nullptr));
        ASSERT_TRUE(s);
        // nextUpdate is written as explicit [0]; singleExtensions is null and so is left out.
        std::string want = tlv("30", {kCertId, encoded[i], kGenTime, tlv("a0", {kGenTime})});
        EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_OCSP_SINGLERESPONSE, s.get())), want);
        // Decoding the built octets must give them back as well, so building and reading agree.
        round_trip(KESTA_ASN1_TYPE_OCSP_SINGLERESPONSE, hex(want));
    }
}

TEST(OcspResponse, SingleResponseOptionalMembersInOrder)
{
    std::string exts = tlv("30", {tlv("30", {"0603551d15", tlv("04", {"0a0101"})})});
    // Both optional members are present and in order: nextUpdate [0] and then singleExtensions
    // [1].
    Value v = round_trip(KESTA_ASN1_TYPE_OCSP_SINGLERESPONSE,
                         hex(tlv("30", {kCertId, "8000", kGenTime, tlv("a0", {kGenTime}), tlv("a1", {exts})})));
    EXPECT_TRUE(kesta_ocsp_singleresponse_getnextupdate(v.as<kesta_ocsp_singleresponse>()));
    EXPECT_TRUE(kesta_ocsp_singleresponse_getexts(v.as<kesta_ocsp_singleresponse>()));
    // A second [0] where [1] should be is refused instead of being read as extensions.
    EXPECT_TRUE(has(decode_codes(KESTA_ASN1_TYPE_OCSP_SINGLERESPONSE,
                                 hex(tlv("30", {kCertId, "8000", kGenTime, tlv("a0", {kGenTime}), tlv("a0", {exts})}))),
                    0x1020A));
}

TEST(OcspResponse, ResponderIdAlternatives)
{
    // The byKey form is explicit [2] around an OCTET STRING, here 20 octets.
    Value key = round_trip(KESTA_ASN1_TYPE_OCSP_RESPONDERID, hex(tlv("a2", {tlv("04", {std::string(40, 'a')})})));
    // The type tells which alternative is filled; the accessor of the other one returns null.
    EXPECT_EQ(kesta_ocsp_responderid_gettype(key.as<kesta_ocsp_responderid>()), 2);
    EXPECT_FALSE(kesta_ocsp_responderid_getname(key.as<kesta_ocsp_responderid>()));
    std::string name = tlv("30", {tlv("31", {tlv("30", {"0603550403", "0c0141"})})});
    Value byname = round_trip(KESTA_ASN1_TYPE_OCSP_RESPONDERID, hex(tlv("a1", {name})));
    EXPECT_EQ(kesta_ocsp_responderid_gettype(byname.as<kesta_ocsp_responderid>()), 1);
    EXPECT_FALSE(kesta_ocsp_responderid_getkeyhash(byname.as<kesta_ocsp_responderid>()));
    // ResponderID is explicit, so a primitive [1] is refused, and so is the tag [3], which has no
    // alternative.
    EXPECT_TRUE(has(decode_codes(KESTA_ASN1_TYPE_OCSP_RESPONDERID, hex(tlv("81", {name}))), 0x1020A));
    EXPECT_TRUE(has(decode_codes(KESTA_ASN1_TYPE_OCSP_RESPONDERID, hex(tlv("a3", {name}))), 0x1020A));
    // -1 stands for a null ResponderID.
    EXPECT_EQ(kesta_ocsp_responderid_gettype(nullptr), -1);

    Value n = round_trip(KESTA_ASN1_TYPE_X500NAME, hex(name));
    // Built from a Name, the value is written in the byName form, inside [1].
    Value built(KESTA_ASN1_TYPE_OCSP_RESPONDERID, kesta_ocsp_responderid_newname(n.as<kesta_x500name>()));
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_OCSP_RESPONDERID, built.get())), tlv("a1", {name}));
    // An indefinite wrapper is read (and written back in DER) inside a ResponseData.
    Decoded d = decode(KESTA_ASN1_TYPE_OCSP_RESPONSEDATA, hex(tlv("30", {"a180" + name + "0000", kGenTime, "3000"})));
    // The ResponseData here has a byName responder, a producedAt time, and an empty responses
    // list.
    ASSERT_EQ(d.rc, 1);
    // A ResponseData decoded on its own is written again in DER: the end-of-contents octets are
    // gone and [1] gets a definite length.
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_OCSP_RESPONSEDATA, d.value.get())),
              tlv("30", {tlv("a1", {name}), kGenTime, "3000"}));
    // A Name that fails inside a ResponseData reports the Name's code.
    EXPECT_TRUE(has(decode_codes(KESTA_ASN1_TYPE_OCSP_RESPONSEDATA, hex(tlv("30", {"a1023100", kGenTime, "3000"}))),
                    0x1024B));
}

TEST(OcspResponse, StatusWithoutBytesAndTbsOctetBuffer)
{
    // Status 3 with no responseBytes is a full response, since the bytes are optional for statuses
    // other than success.
    Value unauthorized = round_trip(KESTA_ASN1_TYPE_OCSP_OCSPRESPONSE, hex("30030a0103"));
    EXPECT_EQ(int_value(kesta_ocsp_ocspresponse_getstatus(unauthorized.as<kesta_ocsp_ocspresponse>())), 3);
    EXPECT_FALSE(kesta_ocsp_ocspresponse_getresponse(unauthorized.as<kesta_ocsp_ocspresponse>()));

    // A ResponseData in BER is kept and lent unchanged.
    std::string data = "3080" + tlv("a2", {"0401aa"}) + kGenTime + "3000" + "0000";
    // A BasicOCSPResponse whose ResponseData uses an indefinite length, followed by the algorithm
    // and an empty BIT STRING.
    Bytes der = hex(tlv("30", {data, kAlgo, "03020000"}));
    Value v = round_trip(KESTA_ASN1_TYPE_OCSP_BASICOCSPRESPONSE, der);
    auto *b = v.as<kesta_ocsp_basicocspresponse>();
    int32_t n = 0;
    // Called with a null buffer, it reports in n the size of the ResponseData as received,
    // including its 0000.
    EXPECT_EQ(kesta_ocsp_basicocspresponse_gettbsocts(b, nullptr, &n), 1);
    // Hex has two characters per octet, so data.size() / 2 is the octet count.
    EXPECT_EQ(n, int32_t(data.size() / 2));
    Bytes buf(static_cast<size_t>(n), 0xEE);
    // A buffer one octet too short must be refused without writing anything.
    int32_t short_n = n - 1;
    EXPECT_EQ(kesta_ocsp_basicocspresponse_gettbsocts(b, buf.data(), &short_n), 0);
    // When the buffer is refused, the length is set to the size needed.
    EXPECT_EQ(short_n, n);
    // The 0xEE filler is unchanged, so nothing was partly copied.
    EXPECT_EQ(buf, Bytes(static_cast<size_t>(n), 0xEE));
    // A buffer of the full size receives the BER octets unchanged.
    EXPECT_EQ(kesta_ocsp_basicocspresponse_gettbsocts(b, buf.data(), &n), 1);
    EXPECT_EQ(to_hex(buf), data);
    // A null response, or a null length pointer, gives 0 instead of a size.
    EXPECT_EQ(kesta_ocsp_basicocspresponse_gettbsocts(nullptr, nullptr, &n), 0);
    EXPECT_EQ(kesta_ocsp_basicocspresponse_gettbsocts(b, nullptr, nullptr), 0);
}

TEST(OcspResponse, BuiltBasicResponseKeepsItsFirstOctets)
{
    // A minimal ResponseData: a byKey responder with one octet, producedAt, and an empty responses
    // list.
    std::string data = tlv("30", {tlv("a2", {"0401aa"}), kGenTime, "3000"});
    Value rd = round_trip(KESTA_ASN1_TYPE_OCSP_RESPONSEDATA, hex(data));
    Value algo = round_trip(KESTA_ASN1_TYPE_X509ALGOID, hex(kAlgo));
    // A BIT STRING with no content is written as 030100, with only its octet of unused bits.
    Value sig(KESTA_ASN1_TYPE_BITSTRING, kesta_asn1_bitstring_new(0, nullptr, 0));
    Value b(KESTA_ASN1_TYPE_OCSP_BASICOCSPRESPONSE,
            kesta_ocsp_basicocspresponse_new(rd.as<kesta_ocsp_responsedata>(), algo.as<kesta_x509algoid>(),
                                             sig.as<kesta_asn1_bitstring>(), nullptr));
    ASSERT_TRUE(b);
    int32_t n = 0;
    // A built response lends the DER of its ResponseData, the same octets as data above.
    ASSERT_EQ(kesta_ocsp_basicocspresponse_gettbsocts(b.as<kesta_ocsp_basicocspresponse>(), nullptr, &n), 1);
    Bytes tbs(static_cast<size_t>(n));
    kesta_ocsp_basicocspresponse_gettbsocts(b.as<kesta_ocsp_basicocspresponse>(), tbs.data(), &n);
    EXPECT_EQ(to_hex(tbs), data);
    // Without certs the [0] member is left out.
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_OCSP_BASICOCSPRESPONSE, b.get())), tlv("30", {data, kAlgo, "030100"}));
    // tbsResponseData is required; the constructor refuses a null one.
    EXPECT_FALSE(kesta_ocsp_basicocspresponse_new(nullptr, algo.as<kesta_x509algoid>(), sig.as<kesta_asn1_bitstring>(),
                                                  nullptr));
}

TEST(OcspResponse, ExtensionValues)
{
    // CrlID: members in [0], [1], [2] order, each optional.
    std::string full = tlv("30", {tlv("a0", {"1603782e79"}), tlv("a1", {"020107"}), tlv("a2", {kGenTime})});
    // A CrlID with all three members: crlUrl [0], crlNum [1] (7), crlTime [2].
    Value crlid = round_trip(KESTA_ASN1_TYPE_OCSP_CRLID, hex(full));
    EXPECT_EQ(int_value(kesta_ocsp_crlid_getnum(crlid.as<kesta_ocsp_crlid>())), 7);
    // Every member is optional, so a CrlID built from nulls is written as an empty SEQUENCE.
    Value empty(KESTA_ASN1_TYPE_OCSP_CRLID, kesta_ocsp_crlid_new(nullptr, nullptr, nullptr));
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_OCSP_CRLID, empty.get())), "3000");
    // An absent member reads as null.
    EXPECT_FALSE(kesta_ocsp_crlid_geturl(empty.as<kesta_ocsp_crlid>()));
    // A member after the last one a CrlID can hold is out of order.
    EXPECT_TRUE(has(decode_codes(KESTA_ASN1_TYPE_OCSP_CRLID, hex(tlv("30", {tlv("a2", {kGenTime}), tlv("a1", {"020107"})}))),
                    0x1020A));

    // ServiceLocator with only an issuer, and with a locator.
    std::string name = tlv("30", {tlv("31", {tlv("30", {"0603550403", "0c0141"})})});
    // A ServiceLocator holding only the issuer Name; the locator member is optional.
    round_trip(KESTA_ASN1_TYPE_OCSP_SERVICELOCATOR, hex(tlv("30", {name})));
    // The optional locator is an AuthorityInfoAccess list with one access description.
    std::string aia = tlv("30", {tlv("30", {"06082b06010505073001", tlv("86", {"782e79"})})});
    round_trip(KESTA_ASN1_TYPE_OCSP_SERVICELOCATOR, hex(tlv("30", {name, aia})));

    // PreferredSignatureAlgorithms: SEQUENCE { SET OF AlgorithmIdentifier }.
    round_trip(KESTA_ASN1_TYPE_OCSP_PREFSIGALGS, hex(tlv("30", {tlv("31", {"300a06082a8648ce3d040302"})})));
}

// Error codes: each type has an encode code, and its decode code is one higher.
TEST(OcspResponse, TypeCodesOfResponseAndCertStatus)
{
    struct Case {
        int32_t type;
        int32_t code;
        const char *message;
    } cases[] = {
        {KESTA_ASN1_TYPE_OCSP_OCSPRESPONSE, 0x10393, "encode OCSP OCSPResponse fail"},
        {KESTA_ASN1_TYPE_OCSP_CERTSTATUS, 0x10399, "encode OCSP CertStatus fail"},
        {KESTA_ASN1_TYPE_OCSP_REVOKEDINFO, 0x10397, "encode OCSP RevokedInfo fail"},
    };
    for (const Case &c : cases) {
        Errors err;
        // The encode error is put first, so message(0) is the encode message.
        kesta_asn1_encode_puterr(err, c.type, "test", 1);
        kesta_asn1_decode_puterr(err, c.type, "test", 2);
        // For example, OCSPResponse gives 0x10393 on encode and 0x10394 on decode.
        EXPECT_EQ(err.codes(), (std::vector<int32_t>{c.code, c.code + 1}));
        EXPECT_EQ(err.message(0), c.message);
    }
}

TEST(OcspResponse, IndefiniteLengthFormsReadAsTheirDer)
{
    // The outer response is not kept: it is written back in DER; the
    // BasicOCSPResponse travels inside its OCTET STRING untouched.
    for (const char *name : {"resp-byname.der", "resp-bykey.der", "resp-nocerts.der"})
        expect_ber_reads_as_der(KESTA_ASN1_TYPE_OCSP_OCSPRESPONSE, kesta_test::read_file(fixture_dir() + "/out/" + name));
    // Besides the real responses, a RequestList and a revoked SingleResponse with nextUpdate are
    // also checked in their indefinite forms.
    expect_ber_reads_as_der(KESTA_ASN1_TYPE_OCSP_REQUESTLIST, hex(kRequestList));
    expect_ber_reads_as_der(KESTA_ASN1_TYPE_OCSP_SINGLERESPONSE,
                            hex(tlv("30", {kCertId, tlv("a1", {kGenTime, "a0030a0101"}), kGenTime, tlv("a0", {kGenTime})})));
}

// Builds the request for serial 1001 by hand and checks that it matches the openssl tool's
// request, and that the tool's responder answers it.
TEST(OcspRealWorld, BuiltRequestEqualsOpensslsAndIsAnswered)
{
    // The CertID of serial 1001: SHA-1 of the CA's name and public key bits.
    std::string pem = kesta_test::read_text(fixture_dir() + "/ca.pem");
    // Only the CA certificate is needed, for its subject name and public key.
    BIO *bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    X509 *ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_TRUE(ca);
    unsigned char name_hash[20], key_hash[20];
    unsigned int n = 0;
    // The name hash is SHA-1 over the DER of the CA subject name, as OCSP's CertID requires.
    ASSERT_EQ(X509_NAME_digest(X509_get_subject_name(ca), EVP_sha1(), name_hash, &n), 1);
    // X509_pubkey_digest hashes only the subjectPublicKey bits of the CA key, not the whole
    // SubjectPublicKeyInfo.
    ASSERT_EQ(X509_pubkey_digest(ca, EVP_sha1(), key_hash, &n), 1);
    X509_free(ca);

    Value algo = round_trip(KESTA_ASN1_TYPE_X509ALGOID, hex(kAlgo));
    Value nh(KESTA_ASN1_TYPE_OCTETSTRING, kesta_asn1_octetstring_new(name_hash, 20));
    Value kh(KESTA_ASN1_TYPE_OCTETSTRING, kesta_asn1_octetstring_new(key_hash, 20));
    // 0x1001 is the serial marked valid in index.txt.
    Value sn(KESTA_ASN1_TYPE_INTEGER, kesta_asn1_integer_value(0x1001));
    Value id(KESTA_ASN1_TYPE_OCSP_CERTID, kesta_ocsp_certid_new(algo.as<kesta_x509algoid>(), nh.as<kesta_asn1_octetstring>(),
                                                                kh.as<kesta_asn1_octetstring>(), sn.as<kesta_asn1_integer>()));
    Value request(KESTA_ASN1_TYPE_OCSP_REQUEST, kesta_ocsp_request_new(id.as<kesta_ocsp_certid>(), nullptr));
    Value list(KESTA_ASN1_TYPE_OCSP_REQUESTLIST, kesta_asn1_list_new());
    // The list takes ownership of what it is given, so a copy goes in while request keeps and
    // frees its own.
    ASSERT_EQ(kesta_asn1_list_put(list.as<kesta_asn1_list>(),
                                  kesta_asn1_dupobject(KESTA_ASN1_TYPE_OCSP_REQUEST, request.get(), nullptr)),
              1);
    // A null version and no requestorName or extensions match what the tool writes with -no_nonce.
    Value tbs(KESTA_ASN1_TYPE_OCSP_TBSREQUEST,
              kesta_ocsp_tbsrequest_new(nullptr, nullptr, list.as<kesta_asn1_list>(), nullptr));
    Value req(KESTA_ASN1_TYPE_OCSP_OCSPREQUEST, kesta_ocsp_ocsprequest_new(tbs.as<kesta_ocsp_tbsrequest>(), nullptr));
    ASSERT_TRUE(req);
    Bytes ours = encode(KESTA_ASN1_TYPE_OCSP_OCSPREQUEST, req.get());
    // plain-req.der was made with -no_nonce for the same serial, so the two must be equal byte for
    // byte.
    EXPECT_EQ(to_hex(ours), to_hex(kesta_test::read_file(fixture_dir() + "/plain-req.der")));

    std::string d = fixture_dir();
    // The file goes into the shared fixture directory, so the responder can find index.txt and the
    // keys by relative path.
    kesta_test::write_file(d + "/ours-req.der", ours);
    // The first command answers our request from the index; the second checks that answer against
    // the CA and prints the status for serial 0x1001.
    std::string text = kesta_test::run_ok(
        {"bash", "-c", "cd '" + d + "' && openssl ocsp -index index.txt -rsigner ocsp.pem -rkey ocsp.key -CA ca.pem "
                       "-reqin ours-req.der -respout ours-resp.der 2>/dev/null && openssl ocsp -respin ours-resp.der "
                       "-CAfile ca.pem -issuer ca.pem -serial 0x1001 -no_nonce 2>&1"});
    // "Response verify OK" means the responder's signature and certificate chain were accepted.
    EXPECT_NE(text.find("Response verify OK"), std::string::npos) << text;
    // Serial 1001 is listed as V in index.txt, so the answer must say good.
    EXPECT_NE(text.find(": good"), std::string::npos) << text;
}
