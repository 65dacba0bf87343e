// Certificates and CRLs shared between threads: what copies of a
// certificate share (the decoded value, the keys its signature verified
// with) and what a CRL makes on first use (its revoked list, its verified
// signers) are made and read by several threads at once. The program also
// runs under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "openssl_ca.h"

namespace {

using namespace openssl_ca;

constexpr int kThreads = 8;
constexpr int kRounds = 6;

// Runs body(thread index) on kThreads threads started together.
template <class Body>
void together(Body body)
{
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            body(t);
        });
    for (std::thread &t : threads) t.join();
}

class SharedObjects : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        pki_ = new Pki(Alg::Ec);
        root_ = new Node(pki_->root("/O=Kesta Test/CN=Root", kCa));
        ca_ = new Node(pki_->issue(*root_, "/O=Kesta Test/CN=Twin", kCa));
        twin_ = new Node(pki_->issue(*root_, "/O=Kesta Test/CN=Twin", kCa));
        ee_ = new Node(pki_->issue(*ca_, "/O=Kesta Test/CN=EE", kEe));
        revoked_ = new Node(pki_->issue(*ca_, "/O=Kesta Test/CN=Revoked", kEe));
        pki_->revoke(*ca_, *revoked_, "keyCompromise");
        crl_pem_ = new std::string(pki_->crl(*ca_));
    }
    static void TearDownTestSuite()
    {
        delete crl_pem_;
        for (Node *n : {root_, ca_, twin_, ee_, revoked_}) delete n;
        delete pki_;
    }
    static Pki *pki_;
    static Node *root_, *ca_, *twin_, *ee_, *revoked_;
    static std::string *crl_pem_;
};
Pki *SharedObjects::pki_ = nullptr;
Node *SharedObjects::root_ = nullptr, *SharedObjects::ca_ = nullptr, *SharedObjects::twin_ = nullptr,
     *SharedObjects::ee_ = nullptr, *SharedObjects::revoked_ = nullptr;
std::string *SharedObjects::crl_pem_ = nullptr;

// Code of one validation of target below issuer below the root.
int32_t validate(KESTA_PKI_CERT *root, KESTA_PKI_CERT *issuer, KESTA_PKI_CERT *target)
{
    KESTA_PKI_CERT *below[] = {target, issuer};
    kesta_certpath *path = kesta_certpath_new(root, below, 2);
    kesta_certpathvalidator *v = kesta_certpathvalidator_new();
    kesta_certpathvalidator_verify(v, path);
    int32_t code = kesta_certpathvalidator_geterrorcode(v);
    kesta_certpathvalidator_free(v);
    kesta_certpath_free(path);
    return code;
}

// Every thread validates its own copies of one end-entity certificate,
// first under a CA of the same name with another key (refused, -7), then
// under its CA, and again under the other: the first copies made and the
// first signature remembered race, and the memory never lets the wrong key
// through.
TEST_F(SharedObjects, CopiesOfOneCertificateValidateTogether)
{
    KESTA_PKI_CERT *root = cert_of(*root_), *ca = cert_of(*ca_), *twin = cert_of(*twin_), *ee = cert_of(*ee_);
    ASSERT_TRUE(root && ca && twin && ee);
    std::atomic<int> wrong{0};
    together([&](int) {
        for (int r = 0; r < kRounds; ++r) {
            KESTA_PKI_CERT *mine = kesta_cert_dup(ee), *issuer = kesta_cert_dup(ca);
            if (validate(root, twin, mine) != -7 || validate(root, issuer, mine) != 0 ||
                validate(root, twin, mine) != -7)
                ++wrong;
            kesta_cert_free(issuer);
            kesta_cert_free(mine);
        }
    });
    EXPECT_EQ(wrong.load(), 0);
    for (KESTA_PKI_CERT *c : {root, ca, twin, ee}) kesta_cert_free(c);
}

// One CRL object: every thread checks its signature (refused under the
// twin, accepted under the CA), looks up the revoked certificate (the
// revoked list is made on the first lookup that finds an entry) and the
// good one, and reads the revoked list and the extension list (also made
// on first use: `openssl ca` writes one extension, the cRLNumber).
TEST_F(SharedObjects, OneCrlCheckedTogether)
{
    KESTA_PKI_CERT *root = cert_of(*root_), *ca = cert_of(*ca_), *twin = cert_of(*twin_), *ee = cert_of(*ee_),
                   *revoked = cert_of(*revoked_);
    KESTA_PKI_CRL *crl = crl_of(*crl_pem_);
    ASSERT_TRUE(root && ca && twin && ee && revoked && crl);
    KESTA_PKI_CERT *right_below[] = {ca}, *wrong_below[] = {twin};
    kesta_certpath *right = kesta_certpath_new(root, right_below, 1), *wrong_path = kesta_certpath_new(root, wrong_below, 1);
    std::atomic<int> wrong{0};
    together([&](int t) {
        for (int r = 0; r < kRounds; ++r) {
            kesta_certpathvalidator *v = kesta_certpathvalidator_new();
            const bool order = (t + r) % 2 == 0;
            if (kesta_certpathvalidator_verifycrl(v, order ? wrong_path : right, crl) != (order ? 0 : 1)) ++wrong;
            kesta_certpathvalidator_free(v);
            kesta_time *when = nullptr;
            int32_t reason = -1;
            if (kesta_crl_verifycert(crl, nullptr, revoked, &when, &reason, nullptr) != KESTA_CRL_REVOKED ||
                !when || reason != 1)
                ++wrong;
            kesta_time_free(when);
            if (kesta_crl_verifycert(crl, nullptr, ee, nullptr, nullptr, nullptr) != KESTA_CRL_NOT_REVOKED) ++wrong;
            kesta_crl_revokedcertlist *list = kesta_crl_getrevokedcertlist(crl);
            if (kesta_crl_revokedcertlist_getitemcount(list) != 1) ++wrong;
            kesta_crl_revokedcertlist_free(list);
            kesta_cert_exts *exts = kesta_crl_getexts(crl);
            kesta_cert_ext *number = kesta_cert_exts_find(exts, "2.5.29.20");
            if (kesta_cert_exts_getitemcount(exts) != 1 || !number) ++wrong;
            kesta_cert_ext_free(number);
            kesta_cert_exts_free(exts);
        }
    });
    EXPECT_EQ(wrong.load(), 0);
    kesta_certpath_free(right);
    kesta_certpath_free(wrong_path);
    kesta_crl_free(crl);
    for (KESTA_PKI_CERT *c : {root, ca, twin, ee, revoked}) kesta_cert_free(c);
}

} // namespace
