// The CRL object against CRLs made by independent encoders: python-
// cryptography (crl_peer.py: complete, delta, indirect and scoped CRLs and
// refused entries) and `openssl ca -gencrl` (make_ca_crls.sh: reasons, a
// hold, an IDP, and a CRL of 100,000 entries). The expected answers are the
// revocation rules of RFC 5280 section 6.3 as this library states them.
#include <openssl/x509.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "cert_test.h"

using namespace cert_test;

namespace {

using Crl = Owned<KESTA_PKI_CRL, kesta_crl_free>;
using Time = Owned<kesta_time, kesta_time_free>;
using RevokedList = Owned<kesta_crl_revokedcertlist, kesta_crl_revokedcertlist_free>;
using Revoked = Owned<kesta_crl_revokedcert, kesta_crl_revokedcert_free>;

// The lambda in this function-local static runs only on the first call, so crl_peer.py writes its
// CRLs and certificates into the directory once per test process. Later calls return the cached
// path. C++ also makes that first initialization thread-safe.
const std::string &peer_dir()
{
    static std::string dir = [] {
        std::string d = kesta_test::temp_dir() + "/crl-peer";
        kesta_test::run_ok({"mkdir", "-p", d});
        kesta_test::run_ok({kesta_test::python(), std::string(KESTA_SOURCE_DIR) + "/tests/crypto/pki/crl_peer.py", d});
        return d;
    }();
    return dir;
}

const std::string &ca_dir()
{
    static std::string dir = [] {
        std::string d = kesta_test::temp_dir() + "/crl-ca";
        kesta_test::run_ok({"sh", std::string(KESTA_SOURCE_DIR) + "/tests/crypto/pki/make_ca_crls.sh", d, "100000"});
        return d;
    }();
    return dir;
}

// The first call through here triggers the python generation step, so any test may be the one that
// pays for it.
Bytes peer(const std::string &file) { return kesta_test::read_file(peer_dir() + "/" + file); }

// The byte count is narrowed to int32_t before kesta_crl_new sees it. Tests pass an Errors object
// where the context is taken so they can inspect the codes pushed on failure; the default nullptr
// collects none.
Crl crl_from(const Bytes &bytes, kesta_err_ctx *ctx = nullptr)
{
    return Crl(kesta_crl_new(bytes.data(), int32_t(bytes.size()), ctx));
}

// Renders a time as fixed-width YYYYMMDDHHMMSS: 2025-12-31 12:00:00 becomes "20251231120000". A
// null time gives "<null>", which the Verify test uses to see whether a revocation time came back.
// The 32-byte buffer holds the 14 digits and terminator with room to spare.
std::string stamp(const kesta_time *t)
{
    if (!t) return "<null>";
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", kesta_time_getyear(t), kesta_time_getmonth(t),
                  kesta_time_getday(t), kesta_time_gethour(t), kesta_time_getminute(t), kesta_time_getsecond(t));
    return text;
}

// A certificate issued by the openssl CA (same issuer name as its CRLs)
// with the serial.
Cert ca_cert(const std::string &serial)
{
    // The first openssl call makes a throwaway self-signed certificate with the serial. The second
    // re-signs that file with the CA key in place, so the certificate's issuer is the CA's
    // subject. The output name carries the serial, so a repeated serial overwrites its earlier
    // file.
    const std::string &dir = ca_dir();
    std::string key = dir + "/ca.key", ca = dir + "/ca.pem", out = dir + "/serial-" + serial + ".der";
    kesta_test::run_ok({"openssl", "req", "-x509", "-new", "-key", key, "-subj", "/CN=x", "-days", "1", "-set_serial",
                        serial, "-outform", "DER", "-out", out});
    kesta_test::run_ok({"openssl", "x509", "-inform", "DER", "-in", out, "-CA", ca, "-CAkey", key, "-set_serial",
                        serial, "-outform", "DER", "-out", out});
    return cert_from(kesta_test::read_file(out));
}

// One verifycert result: the return code, the reason and mask as written back, and the revocation
// time already formatted by stamp.
struct Answer {
    int32_t code;
    int32_t reason;
    int32_t mask;
    std::string time;
};

// verifycert with every output asked for; reason and mask start at 99.
Answer verify(const KESTA_PKI_CRL *crl, const KESTA_PKI_CRL *delta, const KESTA_PKI_CERT *cert)
{
    kesta_time *time = nullptr;
    // The 99 sentinels let rows tell "left untouched" apart from every value verifycert writes,
    // including 0 and -1.
    int32_t reason = 99, mask = 99;
    int32_t code = kesta_crl_verifycert(crl, delta, cert, &time, &reason, &mask);
    Answer a{code, reason, mask, stamp(time)};
    // verifycert hands back a time the caller owns, so it is freed here once stamp has copied it
    // into text.
    kesta_time_free(time);
    return a;
}

// serial is handed to openssl -set_serial as written, here always hex with a 0x prefix; code and
// reason are what verifycert must give for it.
struct SerialCase {
    const char *serial;
    int32_t code, reason;
};

// The CA's certificates with the serials against the CRL.
template <size_t N>
void check_serials(const KESTA_PKI_CRL *crl, const SerialCase (&cases)[N])
{
    for (const SerialCase &c : cases) {
        // Each case shells out to openssl twice, so the cost of a serial table grows with its row
        // count.
        Cert cert = ca_cert(c.serial);
        // ASSERT_NE in a void helper returns only from check_serials; the calling test continues.
        ASSERT_NE(cert, nullptr);
        Answer a = verify(crl, nullptr, cert.get());
        EXPECT_EQ(a.code, c.code) << c.serial;
        EXPECT_EQ(a.reason, c.reason) << c.serial;
    }
}

} // namespace

TEST(CrlObject, GettersMatchTheEncoding)
{
    Bytes der = peer("complete.crl");
    Errors errors;
    // A successful read must push no codes at all, not even warnings.
    Crl crl = crl_from(der, errors);
    ASSERT_NE(crl, nullptr);
    EXPECT_TRUE(errors.codes().empty());
    // The getter returns the raw version INTEGER, and a v2 CRL encodes it as 1.
    EXPECT_EQ(kesta_crl_getversion(crl.get()), 1);
    Dn issuer(kesta_crl_getissuer(crl.get()));
    // The LDAP form puts the last RDN of the encoding first.
    EXPECT_EQ(ldap(issuer.get()), "CN=CRL Test CA,O=Kesta Test");
    EXPECT_EQ(stamp(Time(kesta_crl_getthisupdate(crl.get())).get()), "20251231120000");
    EXPECT_EQ(stamp(Time(kesta_crl_getnextupdate(crl.get())).get()), "20260108120000");
    EXPECT_EQ(kesta_crl_hasnextupdate(crl.get()), 1);
    EXPECT_EQ(kesta_crl_hasexts(crl.get()), 1);
    EXPECT_EQ(kesta_cert_exts_getitemcount(Exts(kesta_crl_getexts(crl.get())).get()), 2);
    EXPECT_EQ(kesta_crl_getsignvalueunusedbits(crl.get()), 0);
    // Re-encoding gives back the input octet for octet, so nothing is normalized when the CRL is
    // read.
    EXPECT_EQ(hex(Blob(kesta_crl_encode(crl.get()))), to_hex(der));

    // The to-be-signed part and signature as libcrypto sees them.
    const unsigned char *p = der.data();
    // libcrypto parses the same bytes independently. d2i advances p, a copy of der.data(), so der
    // itself is left alone.
    X509_CRL *x = d2i_X509_CRL(nullptr, &p, long(der.size()));
    ASSERT_NE(x, nullptr);
    unsigned char *tbs = nullptr;
    // i2d_re_X509_CRL_tbs allocates the re-encoded TBS into tbs, which must go back through
    // OPENSSL_free and not delete.
    int n = i2d_re_X509_CRL_tbs(x, &tbs);
    EXPECT_EQ(hex(Blob(kesta_crl_gettbs(crl.get()))), to_hex(Bytes(tbs, tbs + n)));
    OPENSSL_free(tbs);
    const ASN1_BIT_STRING *sig = nullptr;
    // get0 lends a pointer into x, so sig is read before X509_CRL_free and is never freed
    // separately.
    X509_CRL_get0_signature(x, &sig, nullptr);
    EXPECT_EQ(hex(Blob(kesta_crl_getsignvalue(crl.get()))),
              to_hex(Bytes(sig->data, sig->data + sig->length)));
    X509_CRL_free(x);

    Text outer(kesta_cert_algorithmid_getoid(Alg(kesta_crl_getoutersignalgorithm(crl.get())).get()));
    Text signed_with(kesta_cert_algorithmid_getoid(Alg(kesta_crl_getsignalgorithm(crl.get())).get()));
    EXPECT_EQ(text(outer), "1.2.840.10045.4.3.2");
    EXPECT_EQ(text(signed_with), "1.2.840.10045.4.3.2");

    RevokedList list(kesta_crl_getrevokedcertlist(crl.get()));
    // Index 6 is one past the six entries and -1 is negative; both give nullptr rather than
    // touching memory.
    ASSERT_EQ(kesta_crl_revokedcertlist_getitemcount(list.get()), 6);
    EXPECT_EQ(kesta_crl_revokedcertlist_getitem(list.get(), 6), nullptr);
    EXPECT_EQ(kesta_crl_revokedcertlist_getitem(list.get(), -1), nullptr);
    Revoked first(kesta_crl_revokedcertlist_getitem(list.get(), 0));
    EXPECT_EQ(dec(Big(kesta_crl_revokedcert_getserialnumber(first.get()))), "4097");
    EXPECT_EQ(stamp(Time(kesta_crl_revokedcert_getrevdate(first.get())).get()), "20251231120000");
    EXPECT_EQ(kesta_crl_revokedcert_hasexts(first.get()), 1);
    Exts entry_exts(kesta_crl_revokedcert_getexts(first.get()));
    ASSERT_EQ(kesta_cert_exts_getitemcount(entry_exts.get()), 1);
    Ext reason(kesta_cert_exts_getitem(entry_exts.get(), 0));
    EXPECT_EQ(text(Text(kesta_cert_ext_getextid(reason.get()))), "2.5.29.21");
    // The reasonCode extension's value is the DER ENUMERATED 0a 01 01, CRLReason 1
    // (keyCompromise).
    EXPECT_EQ(hex(Blob(kesta_cert_ext_getvalue(reason.get()))), "0a0101");
    Revoked third(kesta_crl_revokedcertlist_getitem(list.get(), 2));
    EXPECT_EQ(kesta_crl_revokedcert_hasexts(third.get()), 0);
    // An entry without extensions returns nullptr, not an empty extension list.
    EXPECT_EQ(kesta_crl_revokedcert_getexts(third.get()), nullptr);

    // The list and its entries outlive the CRL.
    crl.reset();
    EXPECT_EQ(dec(Big(kesta_crl_revokedcert_getserialnumber(third.get()))), "4099");
}

TEST(CrlObject, EmptyCrlAndBadInput)
{
    Crl empty = crl_from(peer("empty.crl"));
    ASSERT_NE(empty, nullptr);
    // A CRL with no revokedCertificates reports having none and returns nullptr for the list.
    EXPECT_EQ(kesta_crl_hasrevokedcertlist(empty.get()), 0);
    EXPECT_EQ(kesta_crl_getrevokedcertlist(empty.get()), nullptr);

    Errors missing, range, garbage;
    unsigned char byte = 0x30;
    // A null buffer with a nonzero length pushes 0x10002 under module KESTA_CRL. A valid pointer
    // with length 0 pushes 0x10001 instead, so the two are told apart.
    EXPECT_EQ(kesta_crl_new(nullptr, 10, missing), nullptr);
    EXPECT_EQ(missing.first(), 0x10002);
    EXPECT_EQ(missing.module(0), "KESTA_CRL");
    EXPECT_EQ(kesta_crl_new(&byte, 0, range), nullptr);
    EXPECT_EQ(range.first(), 0x10001);
    // A SEQUENCE holding only INTEGER 1: well-formed DER, but not a CRL.
    const Bytes junk = {0x30, 0x03, 0x02, 0x01, 0x01};
    EXPECT_EQ(crl_from(junk, garbage), nullptr);
    EXPECT_FALSE(garbage.codes().empty());

    // Every prefix and every single-octet change of a CRL is refused or
    // read; none crashes (the sanitizers watch).
    Bytes der = peer("indirect.crl");
    // Every proper prefix must be refused, since the outer DER length no longer matches the bytes
    // given.
    for (size_t n = 1; n < der.size(); ++n) EXPECT_EQ(crl_from(Bytes(der.begin(), der.begin() + long(n))), nullptr);
    for (size_t i = 0; i < der.size(); ++i) {
        Bytes bad = der;
        // XOR with 0x41 always changes the octet. Whatever parses is then pushed through
        // verifycert with its answer ignored; only the absence of crashes is checked.
        bad[i] ^= 0x41;
        Crl crl = crl_from(bad);
        Cert cert = cert_from(peer("leaf-2001.der"));
        if (crl) verify(crl.get(), nullptr, cert.get());
    }

    // Null objects give -1 from the integer getters and 0 from the count, and freeing null is
    // accepted.
    EXPECT_EQ(kesta_crl_getversion(nullptr), -1);
    EXPECT_EQ(kesta_crl_getsignvalueunusedbits(nullptr), -1);
    EXPECT_EQ(kesta_crl_revokedcertlist_getitemcount(nullptr), 0);
    kesta_crl_free(nullptr);
}

// The CRLs of python-cryptography's vectors, each named for what it holds:
// read with their entries, or refused with the documented code.
TEST(CrlObject, VectorCrls)
{
    struct Case {
        const char *file;
        int32_t entries;   // -1: refused
        // When error is 0, the refusal branch only checks that some code was pushed.
        int32_t error;     // first code pushed by a refusal (0: the ASN.1 layer's own)
        int delta;
    } cases[] = {
        {"crl_all_reasons.pem", 12, 0, 0},
        {"crl_almost_10k.pem", 9999, 0, 0},
        {"crl_delta_crl_indicator.pem", 0, 0, 1},
        {"crl_dup_entry_ext.pem", 1, 0, 0},
        {"crl_md2_unknown_crit_entry_ext.pem", 1, 0, 0},
        {"crl_unsupported_reason.pem", 1, 0, 0},
        {"crl_idp_fullname_indirect_crl.pem", 0, 0, 0},
        {"crl_inval_cert_issuer_entry_ext.pem", -1, 0x10000, 0}, // certificateIssuer unreadable
        {"crl_invalid_time.der", -1, 0, 0},
    };
    for (const Case &c : cases) {
        std::string path = kesta_test::vectors_dir() + "/x509/custom/" + c.file;
        Bytes bytes = kesta_test::read_file(path);
        Errors errors;
        Crl crl = crl_from(bytes, errors);
        // Refusals must return nullptr and push at least one code. Where a specific code is
        // listed, it must be the first one pushed.
        if (c.entries < 0) {
            EXPECT_EQ(crl, nullptr) << c.file;
            if (c.error) {
                EXPECT_EQ(errors.first(), c.error) << c.file;
            }
            EXPECT_FALSE(errors.codes().empty()) << c.file;
            continue;
        }
        // ASSERT inside the loop ends the whole test at the first vector that fails to read,
        // skipping the rest.
        ASSERT_NE(crl, nullptr) << c.file;
        // Reading pushes nothing even for unsupported reasons, duplicate entry extensions or
        // unknown critical entry extensions; those only matter to verification.
        EXPECT_TRUE(errors.codes().empty()) << c.file;
        RevokedList list(kesta_crl_getrevokedcertlist(crl.get()));
        // Vectors with no entries get a null list, and the count of a null list is 0, so 0 can be
        // compared the same way.
        EXPECT_EQ(kesta_crl_revokedcertlist_getitemcount(list.get()), c.entries) << c.file;
        EXPECT_EQ(kesta_crl_isdcrl(crl.get()), c.delta) << c.file;
    }
}

TEST(CrlObject, InnerAndOuterAlgorithmsDiffer)
{
    Bytes der = peer("complete.crl");
    // The first ecdsa-with-SHA256 is the TBS one: make it SHA-384.
    const Bytes sha256 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};
    // std::search finds the first occurrence. In a CRL the tbsCertList's signature field comes
    // before the outer signatureAlgorithm, so this hits the inner OID.
    auto it = std::search(der.begin(), der.end(), sha256.begin(), sha256.end());
    ASSERT_NE(it, der.end());
    // it[9] is the OID's last octet; turning 0x02 into 0x03 makes 1.2.840.10045.4.3.3.
    it[9] = 0x03;
    Errors errors;
    Crl crl = crl_from(der, errors);
    ASSERT_NE(crl, nullptr);
    // The mismatch still yields a CRL but pushes 0x10617. getsignalgorithm then has no single
    // answer and returns nullptr, while the inner and outer getters each return their own field.
    EXPECT_TRUE(errors.has(0x10617));
    EXPECT_EQ(kesta_crl_getsignalgorithm(crl.get()), nullptr);
    Text outer(kesta_cert_algorithmid_getoid(Alg(kesta_crl_getoutersignalgorithm(crl.get())).get()));
    Text inner(kesta_cert_algorithmid_getoid(Alg(kesta_crl_getinnersignalgorithm(crl.get())).get()));
    EXPECT_EQ(text(outer), "1.2.840.10045.4.3.2");
    EXPECT_EQ(text(inner), "1.2.840.10045.4.3.3");
}

TEST(CrlObject, TimeWindow)
{
    Crl crl = crl_from(peer("complete.crl"));
    struct Case {
        int32_t y, mo, d, h, mi, s;
        int expected;
    } cases[] = {
        {2025, 12, 31, 11, 59, 59, 0}, {2025, 12, 31, 12, 0, 0, 1}, {2026, 1, 5, 0, 0, 0, 1},
        {2026, 1, 8, 12, 0, 0, 1},     {2026, 1, 8, 12, 0, 1, 0},
    };
    for (const Case &c : cases) {
        Time t(kesta_time_newutctime(c.y, c.mo, c.d, c.h, c.mi, c.s, 0));
        EXPECT_EQ(kesta_crl_isinvalidity(crl.get(), t.get()), c.expected) << stamp(t.get());
    }
    // A null time is never inside the window.
    EXPECT_EQ(kesta_crl_isinvalidity(crl.get(), nullptr), 0);
}

TEST(CrlObject, DeltaTests)
{
    Crl base = crl_from(peer("base.crl")), delta = crl_from(peer("delta.crl"));
    Crl later = crl_from(peer("delta-later-base.crl")), other_idp = crl_from(peer("delta-other-idp.crl"));
    EXPECT_EQ(kesta_crl_isdcrl(delta.get()), 1);
    EXPECT_EQ(kesta_crl_isdcrl(base.get()), 0);
    // Argument order matters: the complete CRL comes first and the delta second, so swapping them
    // gives 0. A CRL paired with itself gives 0 as well, because it is not a delta.
    EXPECT_EQ(kesta_crl_ismatchdcrl(base.get(), delta.get()), 1);
    EXPECT_EQ(kesta_crl_ismatchdcrl(delta.get(), base.get()), 0);
    EXPECT_EQ(kesta_crl_ismatchdcrl(base.get(), later.get()), 0);     // BaseCRLNumber 25 > 20
    EXPECT_EQ(kesta_crl_ismatchdcrl(base.get(), other_idp.get()), 0); // IDP only in the delta
    EXPECT_EQ(kesta_crl_ismatchdcrl(base.get(), base.get()), 0);
}

// One row: CRL file, delta file ("" none), certificate file, expected code,
// reason (99: untouched), mask (99: untouched).
struct Row {
    const char *crl;
    const char *delta;
    const char *cert;
    int32_t code;
    int32_t reason;
    int32_t mask;
};

// Each Row from the INSTANTIATE_TEST_SUITE_P lists below runs as one Verify.Answer instance.
class Verify : public ::testing::TestWithParam<Row> {};

TEST_P(Verify, Answer)
{
    const Row &r = GetParam();
    Crl crl = crl_from(peer(r.crl));
    // An empty delta name gives an empty Crl, so verifycert receives a null delta.
    Crl delta = *r.delta ? crl_from(peer(r.delta)) : Crl();
    Cert cert = cert_from(peer(r.cert));
    ASSERT_NE(crl, nullptr);
    ASSERT_NE(cert, nullptr);
    Answer a = verify(crl.get(), delta.get(), cert.get());
    EXPECT_EQ(a.code, r.code);
    EXPECT_EQ(a.reason, r.reason);
    EXPECT_EQ(a.mask, r.mask);
    // Every revoked answer must come with a revocation time.
    if (a.code == 1) {
        EXPECT_NE(a.time, "<null>");
    }
}

// In these rows the mask stays 99 whenever the code is 2 through 5 or 7, and is set for 0, 1, 6
// and 8. Code 8 covers reason value 7, removeFromCRL in a complete CRL, a negative reason and a
// non-ENUMERATED one. bc-garbage.der gives 2 only against idp-user.crl, because only that CRL
// makes the certificate's basicConstraints matter.
INSTANTIATE_TEST_SUITE_P(
    Complete, Verify,
    ::testing::Values(Row{"complete.crl", "", "leaf-1001.der", 1, 1, 0x1FF},
                      Row{"complete.crl", "", "leaf-1002.der", 1, 6, 0x1FF},
                      Row{"complete.crl", "", "leaf-1003.der", 1, -1, 0x1FF},
                      Row{"complete.crl", "", "leaf-1004.der", 8, 99, 0x1FF}, // reason 7
                      Row{"complete.crl", "", "leaf-1005.der", 8, 99, 0x1FF}, // removeFromCRL
                      Row{"complete.crl", "", "leaf-1006.der", 6, 99, 0x1FF},
                      Row{"complete.crl", "", "leaf-1007.der", 0, 99, 0x1FF},
                      Row{"empty.crl", "", "leaf-1001.der", 0, 99, 0x1FF},
                      Row{"bad-reasons.crl", "", "leaf-1008.der", 8, 99, 0x1FF}, // reason -1
                      Row{"bad-reasons.crl", "", "leaf-1009.der", 8, 99, 0x1FF}, // not ENUMERATED
                      Row{"unknown-critical.crl", "", "leaf-1001.der", 5, 99, 99},
                      Row{"delta.crl", "", "leaf-3004.der", 3, 99, 99},
                      Row{"idp-garbage.crl", "", "leaf-1001.der", 3, 99, 99},
                      Row{"complete.crl", "", "cdp-garbage.der", 2, 99, 99},
                      Row{"complete.crl", "", "cdp-empty.der", 2, 99, 99},
                      Row{"idp-user.crl", "", "bc-garbage.der", 2, 99, 99},
                      Row{"complete.crl", "", "bc-garbage.der", 0, 99, 0x1FF}, // no IDP asks for it
                      Row{"other-issuer.crl", "", "leaf-1001.der", 4, 99, 99}));

// certificateIssuer first on the third entry: it governs entries three to
// five; the first two belong to the CRL issuer.
INSTANTIATE_TEST_SUITE_P(
    Indirect, Verify,
    ::testing::Values(Row{"indirect.crl", "", "leaf-2001.der", 1, 4, 0x1FF},
                      Row{"indirect.crl", "", "other-2001.der", 1, 9, 0x1FF},
                      Row{"indirect.crl", "", "leaf-2002.der", 1, 3, 0x1FF},
                      Row{"indirect.crl", "", "other-2002.der", 0, 99, 0x1FF},
                      Row{"indirect.crl", "", "other-2003.der", 1, 1, 0x1FF},
                      Row{"indirect.crl", "", "leaf-2003.der", 0, 99, 0x1FF},
                      Row{"indirect.crl", "", "other-2004.der", 1, 5, 0x1FF},
                      Row{"indirect.crl", "", "leaf-2004.der", 0, 99, 0x1FF},
                      Row{"not-indirect.crl", "", "leaf-2001.der", 1, 4, 0x1FF},
                      Row{"not-indirect.crl", "", "leaf-2003.der", 0, 99, 0x1FF},
                      Row{"not-indirect.crl", "", "other-2003.der", 4, 99, 99},
                      Row{"complete.crl", "", "cdp-crlissuer.der", 4, 99, 99}));

// Where the certificate's CDP or the CRL's IDP limits the reasons, the mask is 0x006. An absent
// certificate then gives -1 instead of 0, while a listed one still gives 1 with its reason.
INSTANTIATE_TEST_SUITE_P(
    Scope, Verify,
    ::testing::Values(Row{"complete.crl", "", "cdp-reasons.der", -1, 99, 0x006},
                      Row{"idp-reasons.crl", "", "leaf-1001.der", 1, 1, 0x006},
                      Row{"idp-reasons.crl", "", "leaf-1007.der", -1, 99, 0x006},
                      Row{"idp-user.crl", "", "ca-1007.der", 4, 99, 99},
                      Row{"idp-user.crl", "", "leaf-1007.der", 0, 99, 0x1FF},
                      Row{"idp-ca.crl", "", "leaf-1007.der", 4, 99, 99},
                      Row{"idp-ca.crl", "", "ca-1007.der", 0, 99, 0x1FF},
                      Row{"idp-attr.crl", "", "leaf-1007.der", 4, 99, 99},
                      Row{"idp-partition.crl", "", "cdp-partition.der", 1, 1, 0x1FF},
                      Row{"idp-partition.crl", "", "cdp-elsewhere.der", 4, 99, 99},
                      Row{"idp-partition.crl", "", "leaf-1007.der", 4, 99, 99},
                      Row{"idp-ca-name.crl", "", "leaf-1007.der", 0, 99, 0x1FF},
                      // distribution points named by URI, the usual form
                      Row{"idp-uri.crl", "", "cdp-uri.der", 1, 1, 0x1FF},
                      Row{"idp-uri.crl", "", "cdp-uri-other.der", 4, 99, 99},
                      Row{"idp-part2.crl", "", "cdp-relative.der", 0, 99, 0x1FF}));

// A delta CRL changes the complete CRL's answer. A hold stays in force
// unless the delta releases it with removeFromCRL (RFC 5280 5.2.4, 5.3.1).
INSTANTIATE_TEST_SUITE_P(
    Delta, Verify,
    ::testing::Values(Row{"base.crl", "", "leaf-3001.der", 1, 6, 0x1FF},
                      Row{"base.crl", "delta.crl", "leaf-3001.der", 1, 6, 0x1FF}, // hold, absent from the delta
                      Row{"base.crl", "delta.crl", "leaf-3002.der", 1, 4, 0x1FF}, // newer reason
                      Row{"base.crl", "delta.crl", "leaf-3003.der", 0, 99, 0x1FF}, // hold released
                      Row{"base.crl", "delta.crl", "leaf-3004.der", 1, 1, 0x1FF},
                      Row{"base.crl", "delta.crl", "leaf-3005.der", 0, 8, 0x1FF},
                      Row{"base.crl", "delta.crl", "leaf-3006.der", 0, 99, 0x1FF},
                      Row{"base.crl", "delta-later-base.crl", "leaf-3001.der", 7, 99, 99},
                      Row{"base.crl", "delta-other-idp.crl", "leaf-3001.der", 7, 99, 99},
                      Row{"base.crl", "delta-no-aki.crl", "leaf-3001.der", 7, 99, 99},
                      Row{"base.crl", "delta-bad-entry.crl", "leaf-3001.der", 8, 99, 0x1FF}));

TEST(CrlObject, RemoveFromCrlClearsTheTime)
{
    Crl base = crl_from(peer("base.crl")), delta = crl_from(peer("delta.crl"));
    Cert cert = cert_from(peer("leaf-3005.der"));
    // verifycert overwrites time with nullptr on release, so the object allocated here is kept in
    // mine and freed through it.
    kesta_time *time = kesta_time_nowutctime();
    kesta_time *mine = time;
    int32_t reason = 99;
    EXPECT_EQ(kesta_crl_verifycert(base.get(), delta.get(), cert.get(), &time, &reason, nullptr), 0);
    EXPECT_EQ(time, nullptr);
    // Not revoked, yet the reason is still written: 8 is removeFromCRL, coming from the delta.
    EXPECT_EQ(reason, 8);
    kesta_time_free(mine);
    // Outputs not wanted may be NULL.
    Cert held = cert_from(peer("leaf-3001.der"));
    EXPECT_EQ(kesta_crl_verifycert(base.get(), delta.get(), held.get(), nullptr, nullptr, nullptr), 1);
    // A null certificate gives 2 and a null complete CRL gives 3, the same codes the rows give for
    // unreadable certificate fields and unusable CRLs.
    EXPECT_EQ(kesta_crl_verifycert(base.get(), nullptr, nullptr, nullptr, nullptr, nullptr), 2);
    EXPECT_EQ(kesta_crl_verifycert(nullptr, nullptr, held.get(), nullptr, nullptr, nullptr), 3);
}

// CRLs of `openssl ca -gencrl`: the reasons it wrote, a hold with its hold
// instruction, and a critical IDP naming the partition of the leaves' CDPs.
TEST(CrlObject, OpensslCaCrl)
{
    const std::string &dir = ca_dir();
    Crl crl = crl_from(kesta_test::read_file(dir + "/ca.crl"));
    ASSERT_NE(crl, nullptr);
    // The PEM form reads to the same CRL.
    Crl pem = crl_from(kesta_test::read_file(dir + "/ca.crl.pem"));
    ASSERT_NE(pem, nullptr);
    // PEM input is accepted and re-encodes to exactly the DER file openssl wrote.
    EXPECT_EQ(hex(Blob(kesta_crl_encode(pem.get()))), to_hex(kesta_test::read_file(dir + "/ca.crl")));
    struct Case {
        const char *cert;
        int32_t code, reason;
    } cases[] = {{"good", 0, 99}, {"keycomp", 1, 1}, {"hold", 1, 6}, {"superseded", 1, 4}};
    for (const Case &c : cases) {
        Cert cert = cert_from(kesta_test::read_file(dir + "/" + c.cert + ".der"));
        Answer a = verify(crl.get(), nullptr, cert.get());
        EXPECT_EQ(a.code, c.code) << c.cert;
        EXPECT_EQ(a.reason, c.reason) << c.cert;
        EXPECT_EQ(a.mask, 0x1FF) << c.cert;
    }
    // The CA certificate names no partition: the IDP does not cover it.
    Cert ca = cert_from(kesta_test::read_file(dir + "/ca.der"));
    EXPECT_EQ(verify(crl.get(), nullptr, ca.get()).code, 4);
    // openssl agrees on which leaves are revoked.
    for (const Case &c : cases) {
        std::string out;
        // openssl verify -crl_check exits 0 only when the chain verifies and the leaf is not
        // revoked, so success must line up with code 0. Its output is attached to any failure.
        int status = kesta_test::run({"openssl", "verify", "-crl_check", "-CAfile", dir + "/ca.pem", "-CRLfile",
                                      dir + "/ca.crl.pem", dir + "/" + c.cert + ".pem"},
                                     &out);
        EXPECT_EQ(status == 0, c.code == 0) << c.cert << ": " << out;
    }
}

// 100,000 entries: every serial is found in the sorted index, with its own
// reason; serials outside the list are not.
TEST(CrlObject, HundredThousandEntries)
{
    const std::string &dir = ca_dir();
    Crl crl = crl_from(kesta_test::read_file(dir + "/big.crl"));
    ASSERT_NE(crl, nullptr);
    RevokedList list(kesta_crl_getrevokedcertlist(crl.get()));
    ASSERT_EQ(kesta_crl_revokedcertlist_getitemcount(list.get()), 100000);

    // 0xC350 is 50,000 and 0x186A0 is 100,000, while 0x186A1 and 0x5F5E100 (100,000,000) must be
    // absent. In these rows odd serials report reason -1 and even ones 1.
    const SerialCase cases[] = {{"0x1", 1, -1}, {"0x2", 1, 1}, {"0xC350", 1, 1}, {"0xC351", 1, -1},
                 {"0x186A0", 1, 1}, {"0x186A1", 0, 99}, {"0x5F5E100", 0, 99}};
    check_serials(crl.get(), cases);
}

// Serial numbers beyond the 20 octets that the index keeps in place are
// ordered and found all the same; 20-octet serials that differ in one
// octet only, early or last, are told apart.
TEST(CrlObject, LongSerials)
{
    Crl crl = crl_from(kesta_test::read_file(ca_dir() + "/long.crl"));
    ASSERT_NE(crl, nullptr);
    // The first three serials are 21 octets and the 0x71 ones 20. Each absent 20-octet serial
    // differs from a listed one in just its last or its tenth octet, so a lookup that compared
    // only part of the serial would match them.
    const SerialCase cases[] = {{"0x0102030405060708090A0B0C0D0E0F101112131415", 1, 1},
                 {"0x0102030405060708090A0B0C0D0E0F101112131416", 1, -1},
                 {"0x0102030405060708090A0B0C0D0E0F101112131417", 0, 99},
                 {"0x0101", 1, 4},
                 {"0x7102030405060708090A0B0C0D0E0F1011121314", 1, 3},
                 {"0x7102030405060708090A0B0C0D0E0F1011121315", 1, 5},
                 {"0x7102030405060708097F0B0C0D0E0F1011121314", 1, -1},
                 {"0x7102030405060708090A0B0C0D0E0F1011121313", 0, 99},
                 {"0x7102030405060708090A0B0C0D0E0F1011121316", 0, 99},
                 {"0x7102030405060708090B0B0C0D0E0F1011121314", 0, 99},
                 {"0x7102030405060708097F0B0C0D0E0F1011121313", 0, 99}};
    check_serials(crl.get(), cases);
}

// One CRL read and released from several threads at once: answers agree and
// the counted parts (CRL, shared value, entries) go away exactly once (the
// sanitizers watch).
TEST(CrlObject, SharedAcrossThreads)
{
    // peer() is called twice and each call reads the file again. The temporary Bytes lives until
    // the end of the full expression, so data() is valid for the call.
    KESTA_PKI_CRL *crl = kesta_crl_new(peer("indirect.crl").data(), int32_t(peer("indirect.crl").size()), nullptr);
    ASSERT_NE(crl, nullptr);
    Cert leaf = cert_from(peer("leaf-2001.der")), other = cert_from(peer("other-2001.der"));
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
        // Each thread gets its own dup, made on the main thread before the thread starts, and
        // frees only that one.
        KESTA_PKI_CRL *mine = kesta_crl_dup(crl);
        threads.emplace_back([mine, &leaf, &other, &wrong] {
            // The list is freed after the thread's CRL, relying on the same outliving that
            // GettersMatchTheEncoding checks.
            kesta_crl_revokedcertlist *list = kesta_crl_getrevokedcertlist(mine);
            for (int i = 0; i < 200; ++i) {
                int32_t a = 0, b = 0;
                // Leaf 2001 must keep reason 4 and the other issuer's 2001 reason 9, as in the
                // Indirect rows, on every iteration. Mismatches are counted atomically across
                // threads.
                if (kesta_crl_verifycert(mine, nullptr, leaf.get(), nullptr, &a, nullptr) != 1 || a != 4) ++wrong;
                if (kesta_crl_verifycert(mine, nullptr, other.get(), nullptr, &b, nullptr) != 1 || b != 9) ++wrong;
                // i % 5 cycles through entries 0 to 4. Each fetched entry and its revocation date
                // are freed before the next iteration.
                kesta_crl_revokedcert *entry = kesta_crl_revokedcertlist_getitem(list, i % 5);
                kesta_time_free(kesta_crl_revokedcert_getrevdate(entry));
                kesta_crl_revokedcert_free(entry);
            }
            kesta_crl_free(mine);
            kesta_crl_revokedcertlist_free(list);
        });
    }
    // The original is released while the threads may still be running, so only their dups keep the
    // CRL alive. The joins follow before the count is checked.
    kesta_crl_free(crl);
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}
