// The verification object's revocation decision, driven through the public
// interface with evidence made by python-cryptography (verifier_evidence.py):
// CRLs and OCSP answers with chosen times, holds and other reasons, reason
// partitions, delta CRLs, responders, CRL signers checked in turn, evidence
// that must be pruned, two paths weighed, and a revocation check that leads
// back to itself. Expected outcomes follow RFC 5280 section 6.3 and RFC
// 6960; where `openssl verify` and `openssl ocsp` can judge the same
// evidence, they are asked too and must agree. (The chain statuses, the
// good-certificate memory and a responder answering for itself are tested
// beside the object's other behaviour in test_cert_verifier.cpp.)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "cert_test.h"

using namespace cert_test;

namespace {

// The fixture folder and facts.txt: the verification time V and the
// revocation time of every listed entry.
struct Evidence {
    std::string dir;
    std::map<std::string, std::string> facts;
};

const Evidence &evidence()
{
    static Evidence e = [] {
        Evidence out;
        out.dir = kesta_test::temp_dir() + "/verifier-evidence";
        kesta_test::run_ok({"mkdir", "-p", out.dir});
        kesta_test::run_ok(
            {kesta_test::python(), std::string(KESTA_SOURCE_DIR) + "/tests/crypto/pki/verifier_evidence.py", out.dir});
        std::istringstream lines(kesta_test::read_text(out.dir + "/facts.txt"));
        for (std::string key, value; lines >> key >> value;) out.facts[key] = value;
        return out;
    }();
    return e;
}

std::string fact(const std::string &key)
{
    auto it = evidence().facts.find(key);
    EXPECT_NE(it, evidence().facts.end()) << key;
    return it == evidence().facts.end() ? "" : it->second;
}

std::string path(const std::string &file) { return evidence().dir + "/" + file; }
Bytes bytes(const std::string &file) { return kesta_test::read_file(path(file)); }

void free_verifier(KESTA_PKI_CERT_VERIFIER *v) { KestaPKICertFreeVerify(v); }
using Verifier = Owned<KESTA_PKI_CERT_VERIFIER, free_verifier>;

// What one object holds. OCSP answers are "file" or "file@responder.der",
// the second passing that certificate with the answer.
struct Holding {
    int32_t options = 0x08;
    std::vector<std::string> crls = {};
    std::vector<std::string> ocsp = {};
    std::vector<std::string> cas = {"ca.der"};
    const char *time = "verify_time";
    int tolerance = -1;  // -1: the object's default
    std::vector<std::string> anchors = {"root.der"};
};

struct Outcome {
    int32_t result = 99;
    int32_t status = 99;
    int32_t reason = 99;  // 99: no record
    std::string time;     // the record's revocation time
};

void add_crl(KESTA_PKI_CERT_VERIFIER *v, const std::string &file)
{
    Bytes b = bytes(file);
    EXPECT_EQ(KestaPKICertVerifyAddCRL(v, b.data(), int32_t(b.size())), 1) << file;
}

void add_ocsp(KESTA_PKI_CERT_VERIFIER *v, const std::string &item)
{
    size_t at = item.find('@');
    std::string file = item.substr(0, at);
    Handle responder(at == std::string::npos ? Bytes() : bytes(item.substr(at + 1)));
    Bytes b = bytes(file);
    EXPECT_EQ(KestaPKICertVerifyAddOCSP(v, responder.cert, b.data(), int32_t(b.size())), 1) << item;
}

Verifier make(const Holding &s)
{
    Verifier v(KestaPKICertNewVerify());
    EXPECT_NE(v, nullptr);
    if (!v) return v;
    for (const auto &anchor : s.anchors) {
        Handle root(bytes(anchor));
        EXPECT_EQ(KestaPKICertVerifyAddRootCert(v.get(), root.cert), 1) << anchor;
    }
    for (const auto &ca : s.cas) {
        Handle c(bytes(ca));
        EXPECT_EQ(KestaPKICertVerifyAddCACert(v.get(), c.cert), 1) << ca;
    }
    EXPECT_EQ(KestaPKICertVerifySetOption(v.get(), s.options), 1);
    EXPECT_EQ(KestaPKICertVerifySetVerifyTime(v.get(), fact(s.time).c_str()), 1);
    if (s.tolerance >= 0) {
        std::string json = "{\"OCSPTimeTolerance\": " + std::to_string(s.tolerance) + "}";
        EXPECT_EQ(KestaPKICertVerifySetParam(v.get(), json.c_str()), 1);
    }
    for (const auto &c : s.crls) add_crl(v.get(), c);
    for (const auto &o : s.ocsp) add_ocsp(v.get(), o);
    return v;
}

Outcome verify(KESTA_PKI_CERT_VERIFIER *v, const std::string &target = "ee.der")
{
    Handle cert(bytes(target));
    Outcome out;
    KESTA_PKI_REVOKED_CERT *record = nullptr;
    out.result = KestaPKICertVerify(v, cert.cert, &out.status, &record);
    if (record) {
        out.reason = KestaPKICertGetRevokedCertRevokedReason(record);
        char *when = KestaPKICertGetRevokedCertRevokedTime(record);
        out.time = when ? when : "<null>";
        kesta_free(when);
        KestaPKICertFreeRevokedCert(record);
    }
    return out;
}

// One row: the evidence, and the expected result, status, record reason
// and record time (a fact name; none when no record is expected).
struct Case {
    const char *name;
    Holding setup;
    int32_t result;
    int32_t status;
    int32_t reason = 99;
    const char *record = nullptr;
    bool openssl_agrees = true;  // false where openssl decides by another rule
};

void check(const Case &c, const Outcome &got)
{
    SCOPED_TRACE(c.name);
    EXPECT_EQ(got.result, c.result);
    if (c.result != 1) return;
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.reason, c.reason);
    EXPECT_EQ(got.time, c.record ? fact(c.record) : "");
}

void check_table(const std::vector<Case> &cases)
{
    for (const auto &c : cases) {
        Verifier v = make(c.setup);
        ASSERT_NE(v, nullptr);
        check(c, verify(v.get()));
    }
}

constexpr int32_t kWhole = 0x18;

// Runs an openssl command with its diagnostics (stderr) in the output.
std::string openssl(const std::vector<std::string> &args, int *rc = nullptr)
{
    std::vector<std::string> argv = {"sh", "-c", "exec openssl \"$@\" 2>&1", "sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    int status = kesta_test::run(argv, &out);
    if (rc) *rc = status;
    return out;
}

// CRLs merged: holds against newer and older CRLs in either order, reason
// partitions, and delta CRLs with their complete CRL.
const std::vector<Case> &crl_cases()
{
    static const std::vector<Case> cases = {
        {"listed with keyCompromise", {0x08, {"keycomp.crl"}}, 1, 0, 1, "crl_keycomp"},
        {"not listed", {0x08, {"ca-good.crl"}}, 1, 1},
        {"hold, then good in a newer CRL", {0x08, {"hold-old.crl", "ca-good.crl"}}, 1, 1},
        {"newer good CRL first", {0x08, {"ca-good.crl", "hold-old.crl"}}, 1, 1},
        {"good, then hold in a newer CRL", {0x08, {"good-old.crl", "hold-new.crl"}}, 1, 0, 6, "hold_new"},
        {"newer hold CRL first", {0x08, {"hold-new.crl", "good-old.crl"}}, 1, 0, 6, "hold_new"},
        {"two holds: the newer record", {0x08, {"hold-old.crl", "hold-new.crl"}}, 1, 0, 6, "hold_new"},
        {"two holds, newer first", {0x08, {"hold-new.crl", "hold-old.crl"}}, 1, 0, 6, "hold_new"},
        // Good at V-2h and V-1h: a hold of V-90min is older than the good.
        {"hold between two good CRLs", {0x08, {"good-old.crl", "ca-good.crl", "hold-90m.crl"}}, 1, 1},
        // A revocation other than a hold is final: a newer CRL that leaves
        // it out does not undo it (openssl reads only the newest CRL).
        {"keyCompromise beside a newer good CRL", {0x08, {"keycomp.crl", "good-new.crl"}}, 1, 0, 1, "crl_keycomp",
         false},
        {"partition: keyCompromise only", {0x08, {"part-keycomp.crl"}}, 1, -1},
        {"partition: all reasons", {0x08, {"part-keycomp.crl", "part-rest.crl"}}, 1, 1},
        {"partition: aACompromise uncovered", {0x08, {"part-keycomp.crl", "part-rest-short.crl"}}, 1, -1},
        // All reasons include unspecified (RFC 5280 6.3.2 a); openssl's
        // sum leaves that bit out.
        {"partition: unspecified uncovered", {0x08, {"part-keycomp.crl", "part-rest-nounused.crl"}}, 1, -1, 99,
         nullptr, false},
        {"delta removes the hold", {0x08, {"base-hold.crl", "delta-remove.crl"}}, 1, 1},
        {"delta silent on the hold", {0x08, {"base-hold.crl", "delta-empty.crl"}}, 1, 0, 6, "base_hold"},
        {"delta revokes", {0x08, {"base-empty.crl", "delta-keycomp.crl"}}, 1, 0, 1, "delta_keycomp"},
        {"delta given before its complete CRL", {0x08, {"delta-keycomp.crl", "base-empty.crl"}}, 1, 0, 1,
         "delta_keycomp"},
        {"delta of another complete CRL", {0x08, {"base-empty.crl", "delta-orphan.crl"}}, 1, 1},
        {"delta without its complete CRL", {0x08, {"delta-keycomp.crl"}}, -29, 0},
    };
    return cases;
}

TEST(VerifierRevocation, CrlEvidence) { check_table(crl_cases()); }

// openssl reads the same CRLs alike (it prefers the newest complete CRL,
// pairs deltas through freshestCRL and sums partitions with -extended_crl):
// its verdict, mapped onto the status, must be the one the table expects.
TEST(VerifierRevocation, OpensslJudgesTheCrlRowsAlike)
{
    std::tm v{};
    std::sscanf(fact("verify_time").c_str(), "%4d%2d%2d%2d%2d%2d", &v.tm_year, &v.tm_mon, &v.tm_mday, &v.tm_hour,
                &v.tm_min, &v.tm_sec);
    v.tm_year -= 1900;
    v.tm_mon -= 1;
    const std::string at = std::to_string(timegm(&v));

    for (const auto &c : crl_cases()) {
        if (c.setup.crls.empty() || !c.openssl_agrees) continue;
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {"verify", "-attime", at, "-CAfile", path("root.pem"),
                                         "-untrusted", path("ca.pem"), "-extended_crl", "-use_deltas",
                                         "-crl_check"};
        for (const auto &crl : c.setup.crls) {
            std::string pem = path(crl + ".pem");
            kesta_test::run_ok({"openssl", "crl", "-inform", "DER", "-in", path(crl), "-out", pem});
            argv.insert(argv.end(), {"-CRLfile", pem});
        }
        argv.push_back(path("ee.pem"));
        int rc = 0;
        std::string out = openssl(argv, &rc);
        std::string verdict = rc == 0                                          ? "good"
                              : out.find("error 23 at 0") != std::string::npos ? "revoked"
                              : out.find("error 3 at 0") != std::string::npos  ? "no decision"
                                                                               : out;
        std::string expected = c.result != 1 || c.status == -1 ? "no decision"
                               : c.status == 1                 ? "good"
                                                               : "revoked";
        EXPECT_EQ(verdict, expected);
    }
}

// OCSP beside CRLs: a revocation other than a hold decides at once; a hold
// gives way to a CRL's other reason; two holds give the later evidence's
// record (the CRL's on equal times); OCSP answers merge like CRLs.
TEST(VerifierRevocation, OcspAgainstCrls)
{
    check_table({
        {"OCSP good", {0x08, {}, {"ocsp-good.der"}}, 1, 1},
        {"OCSP good, SHA-256 CertID", {0x08, {}, {"ocsp-good-sha256.der"}}, 1, 1},
        {"OCSP unknown", {0x08, {}, {"ocsp-unknown.der"}}, 1, -1},
        {"OCSP unknown, CRL good", {0x08, {"ca-good.crl"}, {"ocsp-unknown.der"}}, 1, 1},
        {"OCSP keyCompromise before a CRL's other reason", {0x08, {"affiliation.crl"}, {"ocsp-keycomp.der"}}, 1, 0,
         1, "ocsp_keycomp"},
        {"OCSP hold, CRL keyCompromise", {0x08, {"keycomp.crl"}, {"ocsp-hold-30m.der"}}, 1, 0, 1, "crl_keycomp"},
        // Without a reason code the record's reason is -1, and it is no hold.
        {"OCSP revoked without reason, CRL hold", {0x08, {"hold-new.crl"}, {"ocsp-noreason.der"}}, 1, 0, -1,
         "ocsp_noreason"},
        {"OCSP hold, CRL revoked without reason", {0x08, {"noreason.crl"}, {"ocsp-hold-30m.der"}}, 1, 0, -1,
         "crl_noreason"},
        {"holds: OCSP later", {0x08, {"hold-new.crl"}, {"ocsp-hold-30m.der"}}, 1, 0, 6, "ocsp_hold_30m"},
        {"holds: CRL later", {0x08, {"hold-new.crl"}, {"ocsp-hold-2h.der"}}, 1, 0, 6, "hold_new"},
        {"holds: equal times", {0x08, {"hold-new.crl"}, {"ocsp-hold-1h.der"}}, 1, 0, 6, "hold_new"},
        // A delta's thisUpdate (V-1h) is the time of its pair, not the
        // complete CRL's (V-3h).
        {"holds: the delta's time counts", {0x08, {"base-hold.crl", "delta-empty.crl"}, {"ocsp-hold-2h.der"}}, 1, 0,
         6, "base_hold"},
        {"OCSP hold, then good", {0x08, {}, {"ocsp-hold-2h.der", "ocsp-good.der"}}, 1, 1},
        {"OCSP good, then hold", {0x08, {}, {"ocsp-good-2h.der", "ocsp-hold-30m.der"}}, 1, 0, 6, "ocsp_hold_30m"},
    });
}

// thisUpdate − T must not lie after V and nextUpdate + T not before it.
TEST(VerifierRevocation, OcspTimeTolerance)
{
    check_table({
        {"thisUpdate V+200 s, default tolerance", {0x08, {}, {"ocsp-future.der"}}, 1, 1},
        {"thisUpdate V+200 s, tolerance 300", {0x08, {}, {"ocsp-future.der"}, {"ca.der"}, "verify_time", 300}, 1, 1},
        {"thisUpdate V+200 s, tolerance 100", {0x08, {}, {"ocsp-future.der"}, {"ca.der"}, "verify_time", 100}, -29, 0},
        {"thisUpdate V+200 s, tolerance 200", {0x08, {}, {"ocsp-future.der"}, {"ca.der"}, "verify_time", 200}, 1, 1},
        {"thisUpdate V+200 s, tolerance 199", {0x08, {}, {"ocsp-future.der"}, {"ca.der"}, "verify_time", 199}, -29, 0},
        {"nextUpdate V-200 s, default tolerance", {0x08, {}, {"ocsp-expired.der"}}, 1, 1},
        {"nextUpdate V-200 s, tolerance 100", {0x08, {}, {"ocsp-expired.der"}, {"ca.der"}, "verify_time", 100}, -29,
         0},
        {"nextUpdate V-200 s, tolerance 200", {0x08, {}, {"ocsp-expired.der"}, {"ca.der"}, "verify_time", 200}, 1, 1},
        {"nextUpdate V-200 s, tolerance 199", {0x08, {}, {"ocsp-expired.der"}, {"ca.der"}, "verify_time", 199}, -29,
         0},
        {"ignored answer leaves the CRL", {0x08, {"keycomp.crl"}, {"ocsp-future.der"}, {"ca.der"}, "verify_time", 100},
         1, 0, 1, "crl_keycomp"},
    });
}

// Who may answer: the issuer, a delegated responder (checked itself with
// the whole chain unless it carries id-pkix-ocsp-nocheck), a responder
// given with the answer; not a certificate without OCSPSigning.
const std::vector<Case> &responder_cases()
{
    static const std::vector<Case> cases = {
        {"delegate, chain not asked", {0x08, {}, {"ocsp-by-delegate.der"}}, 1, 1},
        {"delegate without evidence", {kWhole, {"root-good.crl"}, {"ocsp-by-delegate.der"}}, 1, -1},
        {"delegate found good", {kWhole, {"root-good.crl"}, {"ocsp-by-delegate.der", "ocsp-delegate-good.der"}}, 1, 1},
        {"delegate revoked", {kWhole, {"root-good.crl"}, {"ocsp-by-delegate.der", "ocsp-delegate-revoked.der"}}, 1,
         -1},
        {"delegate with nocheck", {kWhole, {"root-good.crl"}, {"ocsp-by-nocheck.der"}}, 1, 1},
        {"delegate named by key", {0x08, {}, {"ocsp-by-delegate-key.der"}}, 1, 0, 4, "delegate_key_superseded"},
        {"signer without OCSPSigning", {0x08, {}, {"ocsp-by-noeku.der"}}, -29, 0},
        {"responder given with the answer", {0x08, {}, {"ocsp-by-local.der@local.der"}}, 1, 0, 1, "local_keycomp"},
        {"responder not given", {0x08, {}, {"ocsp-by-local.der"}}, -29, 0},
    };
    return cases;
}

TEST(VerifierRevocation, OcspResponders) { check_table(responder_cases()); }

// `openssl ocsp` accepts the single answers the table uses and refuses the
// ones it ignores (-29): a signer without OCSPSigning, an unknown signer.
TEST(VerifierRevocation, OpensslJudgesTheResponderRowsAlike)
{
    for (const auto &c : responder_cases()) {
        if (c.setup.ocsp.size() != 1 || !c.setup.crls.empty()) continue;
        SCOPED_TRACE(c.name);
        const std::string &item = c.setup.ocsp[0];
        size_t at = item.find('@');
        std::vector<std::string> argv = {"ocsp", "-respin", path(item.substr(0, at)), "-CAfile",
                                         path("root.pem"), "-verify_other", path("ca.pem"), "-issuer",
                                         path("ca.pem"), "-cert", path("ee.pem")};
        if (at != std::string::npos) {
            std::string pem = path(item.substr(at + 1) + ".pem");
            kesta_test::run_ok({"openssl", "x509", "-inform", "DER", "-in", path(item.substr(at + 1)), "-out", pem});
            argv.insert(argv.end(), {"-VAfile", pem});
        }
        std::string out = openssl(argv);
        std::string verdict = out.find("Response verify OK") == std::string::npos ? "refused"
                              : out.find(": good") != std::string::npos         ? "good"
                              : out.find(": revoked") != std::string::npos      ? "revoked"
                                                                                : out;
        EXPECT_EQ(verdict, c.result != 1 ? "refused" : c.status == 1 ? "good" : "revoked");
    }
}

// Evidence that does not hold up is dropped before the decision: a CRL
// whose signature fails, a CRL outside its time window, an answer whose
// signature fails, an answer produced after V plus the tolerance.
TEST(VerifierRevocation, Pruning)
{
    check_table({
        {"forged CRL alone", {0x08, {"forged.crl"}}, -29, 0},
        {"forged CRL beside the real one", {0x08, {"forged.crl", "ca-good.crl"}}, 1, 1},
        {"expired CRL beside the real one", {0x08, {"expired.crl", "ca-good.crl"}}, 1, 1},
        {"broken OCSP signature", {0x08, {"ca-good.crl"}, {"ocsp-badsig.der"}}, 1, 1},
        {"answer produced after V + tolerance",
         {0x08, {}, {"ocsp-old-revoked.der"}, {"ca.der"}, "verify_time_early"}, -29, 0},
        {"the same answer at V", {0x08, {}, {"ocsp-old-revoked.der"}}, 1, 0, 1, "old_keycomp"},
    });
}

// With the whole chain checked, a CRL counts only when its signer's own
// path passes: the root's CRL signed by a certificate the root issued for
// that, whose status the root gives by OCSP.
TEST(VerifierRevocation, CrlSignersAreChecked)
{
    auto signed_by_signer = [](std::vector<std::string> ocsp) {
        return Holding{kWhole, {"root-by-signer.crl", "ca-good.crl"}, std::move(ocsp), {"ca.der", "root-signer.der"}};
    };
    check_table({
        {"signer good", signed_by_signer({"ocsp-signer-good.der"}), 1, 1},
        {"signer revoked", signed_by_signer({"ocsp-signer-revoked.der"}), 1, -1},
        {"signer without evidence", signed_by_signer({}), 1, -1},
    });
}

// The anchor of the path the last verification chose.
std::string chosen_anchor(KESTA_PKI_CERT_VERIFIER *v)
{
    KESTA_PKI_CERT **certs = nullptr;
    int32_t count = 0;
    if (KestaPKICertVerifyGetCertPath(v, &certs, &count) != 1) return "<none>";
    std::string anchor = "<other>";
    for (const char *file : {"root.der", "root2.der"}) {
        Handle h(bytes(file));
        if (count > 0 && KestaPKICertEqual(certs[0], h.cert) == 1) anchor = file;
    }
    KestaPKICertFreeCertPath(certs, count);
    return anchor;
}

// Two paths to the end entity, the CA being certified by two roots: a path
// with a good chain is taken whatever the other path says; an inconclusive
// path outranks one without evidence for its CA.
TEST(VerifierRevocation, PathsWeighedAgainstEachOther)
{
    auto two_paths = [](std::vector<std::string> crls) {
        return Holding{kWhole, std::move(crls), {}, {"ca.der", "ca-cross.der"}, "verify_time", -1,
                       {"root.der", "root2.der"}};
    };
    struct {
        Case c;
        const char *anchor;
    } cases[] = {
        {{"inconclusive CA, good CA", two_paths({"root-partial.crl", "root2-good.crl", "ca-good.crl"}), 1, 1},
         "root2.der"},
        {{"no evidence for one CA, good CA", two_paths({"root2-good.crl", "ca-good.crl"}), 1, 1}, "root2.der"},
        {{"inconclusive CA, no evidence for the other", two_paths({"root-partial.crl", "ca-good.crl"}), 1, -1},
         "root.der"},
        {{"no evidence for either CA", two_paths({"ca-good.crl"}), -30, 0}, nullptr},
    };
    for (const auto &row : cases) {
        Verifier v = make(row.c.setup);
        ASSERT_NE(v, nullptr);
        check(row.c, verify(v.get()));
        if (row.anchor) {
            EXPECT_EQ(chosen_anchor(v.get()), row.anchor) << row.c.name;
        }
    }
}

// Runs one verification on its own thread: a revocation check that leads
// back to itself without end would hang or exhaust the stack, and must
// fail here rather than stall the suite.
Outcome verify_within(KESTA_PKI_CERT_VERIFIER *v, std::chrono::seconds limit)
{
    std::packaged_task<Outcome()> task([v] { return verify(v); });
    std::future<Outcome> done = task.get_future();
    std::thread runner(std::move(task));
    if (done.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "the verification did not end within " << limit.count() << " s";
        std::fflush(nullptr);
        std::_Exit(1);
    }
    runner.join();
    return done.get();
}

// A cycle with the whole chain checked: the root's CRL is signed by a
// certificate the CA issued, so checking the CA needs the CA's own check.
// It ends without a decision.
TEST(VerifierRevocation, RevocationCycleEndsUndecided)
{
    Verifier v = make({kWhole, {"root-by-twin.crl", "ca-good.crl"}, {}, {"ca.der", "ca-twin.der"}});
    ASSERT_NE(v, nullptr);
    Outcome got = verify_within(v.get(), std::chrono::seconds(60));
    if (got.result == 1) {
        EXPECT_EQ(got.status, -1);
        EXPECT_EQ(got.reason, 99);
    } else {
        EXPECT_TRUE(got.result == -29 || got.result == -30) << got.result;
    }
}

} // namespace
