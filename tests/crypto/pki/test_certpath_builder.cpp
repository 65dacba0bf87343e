// The path builder and its paths: certificates made with libcrypto (names,
// versions, key usage and basic constraints chosen per case; the builder
// links by names only, so one key signs them all), paths in breadth-first
// order, the must-include certificate, the maximum count, CRL paths, CA
// acceptance, and the bounds that keep a search of a cross-certified mesh
// small. The builder's record is read through the library's internal
// header for the count of partial paths a search queued.
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>

#include "cert_test.h"
#include "pki/certpath_internal.h"

using namespace cert_test;

namespace {

using Builder = Owned<kesta_certpathbuider, kesta_certpathbuider_free>;
using Paths = Owned<kesta_certpaths, kesta_certpaths_free>;
using Path = Owned<kesta_certpath, kesta_certpath_free>;
using Crl = Owned<KESTA_PKI_CRL, kesta_crl_free>;

EVP_PKEY *signing_key()
{
    static EVP_PKEY *key = EVP_EC_gen("P-256");
    return key;
}

X509_NAME *x509_name(const std::string &cn)
{
    X509_NAME *n = X509_NAME_new();
    X509_NAME_add_entry_by_txt(n, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>("Mesh"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1, 0);
    return n;
}

enum CaKind { kCa, kEndEntity, kCrlSignOnly, kCertSignNoBc, kV1 };

// A certificate with the subject and issuer common names (or the issuer
// name given, taken over).
Cert make(const std::string &subject, const std::string &issuer, long serial, CaKind kind = kCa,
          X509_NAME *issuer_name = nullptr)
{
    X509 *x = X509_new();
    X509_set_version(x, kind == kV1 ? 0 : 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_NAME *s = x509_name(subject), *i = issuer_name ? issuer_name : x509_name(issuer);
    X509_set_subject_name(x, s);
    X509_set_issuer_name(x, i);
    X509_NAME_free(s);
    X509_NAME_free(i);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, signing_key());
    auto add = [x](int nid, const char *value) {
        X509_EXTENSION *e = X509V3_EXT_conf_nid(nullptr, nullptr, nid, value);
        X509_add_ext(x, e, -1);
        X509_EXTENSION_free(e);
    };
    switch (kind) {
    case kCa:
        add(NID_basic_constraints, "critical,CA:TRUE");
        add(NID_key_usage, "critical,keyCertSign,cRLSign");
        break;
    case kEndEntity: add(NID_key_usage, "digitalSignature"); break;
    case kCrlSignOnly: add(NID_key_usage, "cRLSign"); break;
    case kCertSignNoBc: add(NID_key_usage, "keyCertSign"); break;
    case kV1: break;
    }
    X509_sign(x, signing_key(), EVP_sha256());
    unsigned char *der = nullptr;
    int n = i2d_X509(x, &der);
    Cert cert = cert_from(Bytes(der, der + n));
    OPENSSL_free(der);
    X509_free(x);
    return cert;
}

Crl make_crl(const std::string &issuer)
{
    X509_CRL *c = X509_CRL_new();
    X509_CRL_set_version(c, 1);
    X509_NAME *i = x509_name(issuer);
    X509_CRL_set_issuer_name(c, i);
    X509_NAME_free(i);
    ASN1_TIME *t = ASN1_TIME_set(nullptr, 1767268800);
    X509_CRL_set1_lastUpdate(c, t);
    ASN1_TIME_free(t);
    X509_CRL_sign(c, signing_key(), EVP_sha256());
    unsigned char *der = nullptr;
    int n = i2d_X509_CRL(c, &der);
    Crl crl(kesta_crl_new(der, n, nullptr));
    OPENSSL_free(der);
    X509_CRL_free(c);
    return crl;
}

// A path as text: "anchor <- first, second, ..." by subject common names
// with the issuer's name after a "/" (certificates of one subject differ by
// issuer).
std::string show(const kesta_certpath *path)
{
    auto label = [](KESTA_PKI_CERT *c) {
        Cert owner(c);
        Dn s(kesta_cert_getsubject(c)), i(kesta_cert_getissuer(c));
        auto cn = [](const kesta_cert_dn *dn) {
            std::string t = ldap(dn);
            return t.substr(3, t.find(',') - 3);
        };
        return cn(s.get()) + "/" + cn(i.get());
    };
    std::string out = label(kesta_certpath_getta(path)) + " <-";
    for (int32_t i = 0; i < kesta_certpath_getcount(path); ++i) out += " " + label(kesta_certpath_getcert(path, i));
    return out;
}

std::vector<std::string> show(const kesta_certpaths *paths)
{
    std::vector<std::string> out;
    for (int32_t i = 0; i < kesta_certpaths_getcount(paths); ++i) {
        Path p(kesta_certpaths_get(paths, i));
        out.push_back(show(p.get()));
    }
    return out;
}

Builder builder_of(std::vector<Cert *> anchors)
{
    std::vector<KESTA_PKI_CERT *> raw;
    for (Cert *c : anchors) raw.push_back(c->get());
    return Builder(kesta_certpathbuider_new(raw.data(), int32_t(raw.size())));
}

} // namespace

TEST(CertPathBuilder, TargetEqualToAnAnchor)
{
    Cert root = make("Root", "Root", 1);
    Builder b = builder_of({&root});
    Cert same(kesta_cert_dup(root.get())); // an equal certificate, not the same object
    Paths paths(kesta_certpathbuider_getcertpath(b.get(), same.get()));
    EXPECT_EQ(show(paths.get()), std::vector<std::string>{"Root/Root <-"});
}

TEST(CertPathBuilder, DirectAnchorsComeFirstInAnchorOrder)
{
    Cert root_a = make("Root", "Root", 1), root_b = make("Root", "Root", 2), other = make("Other", "Other", 3);
    Builder b = builder_of({&root_a, &root_b, &other});
    Cert bridge = make("Root", "Other", 4);
    ASSERT_EQ(kesta_certpathbuider_addcacert(b.get(), bridge.get()), 1);
    Cert leaf = make("Leaf", "Root", 5, kEndEntity);
    Paths paths(kesta_certpathbuider_getcertpath(b.get(), leaf.get()));
    EXPECT_EQ(show(paths.get()), (std::vector<std::string>{"Root/Root <- Leaf/Root", "Root/Root <- Leaf/Root",
                                                           "Other/Other <- Leaf/Root Root/Other"}));
    Path first(kesta_certpaths_get(paths.get(), 0)), second(kesta_certpaths_get(paths.get(), 1));
    Cert ta1(kesta_certpath_getta(first.get())), ta2(kesta_certpath_getta(second.get()));
    EXPECT_EQ(kesta_cert_cmp(ta1.get(), root_a.get()), 0);
    EXPECT_EQ(kesta_cert_cmp(ta2.get(), root_b.get()), 0);

    // The maximum count cuts the search: one path, the shortest.
    EXPECT_EQ(kesta_certpathbuider_setmaxcount(b.get(), 0), 0);
    EXPECT_EQ(kesta_certpathbuider_setmaxcount(b.get(), -1), 0);
    ASSERT_EQ(kesta_certpathbuider_setmaxcount(b.get(), 1), 1);
    Paths one(kesta_certpathbuider_getcertpath(b.get(), leaf.get()));
    EXPECT_EQ(show(one.get()), std::vector<std::string>{"Root/Root <- Leaf/Root"});
}

TEST(CertPathBuilder, BreadthFirstInTableOrder)
{
    Cert root = make("Root", "Root", 1);
    Builder b = builder_of({&root});
    Cert ca1 = make("CA1", "Root", 2), ca2 = make("CA2", "Root", 3), sub_a = make("Sub", "CA1", 4),
         sub_b = make("Sub", "CA2", 5), sub_c = make("Sub", "Sub2", 6), sub2 = make("Sub2", "CA1", 7);
    for (Cert *c : {&ca1, &ca2, &sub_a, &sub_b, &sub_c, &sub2}) ASSERT_EQ(kesta_certpathbuider_addcacert(b.get(), c->get()), 1);
    Cert leaf = make("Leaf", "Sub", 8, kEndEntity);
    Paths paths(kesta_certpathbuider_getcertpath(b.get(), leaf.get()));
    EXPECT_EQ(show(paths.get()), (std::vector<std::string>{
                                     "Root/Root <- Leaf/Sub Sub/CA1 CA1/Root",
                                     "Root/Root <- Leaf/Sub Sub/CA2 CA2/Root",
                                     "Root/Root <- Leaf/Sub Sub/Sub2 Sub2/CA1 CA1/Root",
                                 }));

    // Must include CA2: only the path through it. Direct anchor paths are
    // never returned then.
    Cert sub_root = make("Sub", "Sub", 9);
    Builder b2 = builder_of({&root, &sub_root});
    for (Cert *c : {&ca1, &ca2, &sub_a, &sub_b}) ASSERT_EQ(kesta_certpathbuider_addcacert(b2.get(), c->get()), 1);
    Paths all(kesta_certpathbuider_getcertpath(b2.get(), leaf.get()));
    EXPECT_EQ(show(all.get()).front(), "Sub/Sub <- Leaf/Sub");
    EXPECT_EQ(kesta_certpathbuider_setmustincludecert(b2.get(), nullptr), 1);
    EXPECT_EQ(kesta_certpathbuider_setmustincludecert(b2.get(), root.get()), 0);
    EXPECT_EQ(kesta_certpathbuider_setmustincludecert(b2.get(), sub2.get()), 0); // not in the pool
    ASSERT_EQ(kesta_certpathbuider_setmustincludecert(b2.get(), ca2.get()), 1);
    Paths through(kesta_certpathbuider_getcertpath(b2.get(), leaf.get()));
    EXPECT_EQ(show(through.get()), std::vector<std::string>{"Root/Root <- Leaf/Sub Sub/CA2 CA2/Root"});
}

TEST(CertPathBuilder, CaAcceptance)
{
    Cert root = make("Root", "Root", 1);
    Builder b = builder_of({&root});
    Cert ca = make("CA", "Root", 2), ee = make("EE", "Root", 3, kEndEntity), crl_only = make("CRL", "Root", 4, kCrlSignOnly),
         no_bc = make("NoBC", "Root", 5, kCertSignNoBc), v1 = make("V1", "Root", 6, kV1);
    EXPECT_EQ(kesta_certpathbuider_addcacert(b.get(), ca.get()), 1);
    EXPECT_EQ(kesta_certpathbuider_addcacert(b.get(), ca.get()), 1); // already there
    EXPECT_EQ(b->table.size(), 2u);
    EXPECT_EQ(kesta_certpathbuider_addcacert(b.get(), root.get()), 0);
    EXPECT_EQ(kesta_certpathbuider_addcacert(b.get(), ee.get()), 0);
    EXPECT_EQ(kesta_certpathbuider_addcacert(b.get(), crl_only.get()), 1);
    EXPECT_EQ(kesta_certpathbuider_addcacert(b.get(), no_bc.get()), 0);
    EXPECT_EQ(kesta_certpathbuider_addcacert(b.get(), v1.get()), 1);
    EXPECT_EQ(kesta_certpathbuider_addcacert(b.get(), nullptr), 0);
    EXPECT_EQ(b->table.size(), 4u);

    KESTA_PKI_CERT *none[] = {nullptr};
    EXPECT_EQ(kesta_certpathbuider_new(none, 1), nullptr);
    KESTA_PKI_CERT *one[] = {root.get()};
    EXPECT_EQ(kesta_certpathbuider_new(one, 0), nullptr);
    EXPECT_EQ(kesta_certpathbuider_new(one, -1), nullptr);
}

TEST(CertPathBuilder, CrlPaths)
{
    Cert root = make("Root", "Root", 1);
    Builder b = builder_of({&root});
    Cert ca = make("CA", "Root", 2);
    ASSERT_EQ(kesta_certpathbuider_addcacert(b.get(), ca.get()), 1);
    Crl by_root = make_crl("Root"), by_ca = make_crl("CA"), by_nobody = make_crl("Nobody");
    Paths a(kesta_certpathbuider_getcrlpath(b.get(), by_root.get()));
    EXPECT_EQ(show(a.get()), std::vector<std::string>{"Root/Root <-"});
    Paths c(kesta_certpathbuider_getcrlpath(b.get(), by_ca.get()));
    EXPECT_EQ(show(c.get()), std::vector<std::string>{"Root/Root <- CA/Root"});
    Paths n(kesta_certpathbuider_getcrlpath(b.get(), by_nobody.get()));
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(kesta_certpaths_getcount(n.get()), 0);
    EXPECT_EQ(kesta_certpathbuider_getcrlpath(b.get(), nullptr), nullptr);
}

TEST(CertPathBuilder, PathObjects)
{
    Cert root = make("Root", "Root", 1), leaf = make("Leaf", "Root", 2, kEndEntity);
    KESTA_PKI_CERT *certs[] = {leaf.get()};
    KESTA_PKI_CERT *holes[] = {nullptr};
    EXPECT_EQ(kesta_certpath_new(nullptr, certs, 1), nullptr);
    EXPECT_EQ(kesta_certpath_new(root.get(), certs, -1), nullptr);
    EXPECT_EQ(kesta_certpath_new(root.get(), nullptr, 1), nullptr);
    EXPECT_EQ(kesta_certpath_new(root.get(), holes, 1), nullptr);
    Path path(kesta_certpath_new(root.get(), certs, 1));
    ASSERT_NE(path, nullptr);
    Path empty(kesta_certpath_new(root.get(), nullptr, 0));
    EXPECT_EQ(kesta_certpath_getcount(empty.get()), 0);
    EXPECT_EQ(kesta_certpath_getcount(path.get()), 1);
    EXPECT_EQ(kesta_certpath_getcount(nullptr), -1);
    EXPECT_EQ(kesta_certpath_getcert(path.get(), 1), nullptr);
    EXPECT_EQ(kesta_certpath_getcert(path.get(), -1), nullptr);
    EXPECT_EQ(kesta_certpath_dup(path.get()), path.get());
    kesta_certpath_free(path.get());
    Cert got(kesta_certpath_getcert(path.get(), 0));
    EXPECT_EQ(kesta_cert_cmp(got.get(), leaf.get()), 0);
    EXPECT_EQ(kesta_certpaths_getcount(nullptr), -1);
    EXPECT_EQ(kesta_certpaths_get(nullptr, 0), nullptr);
}

// Twelve CAs, each cross-certified by every other, reachable from the
// anchor only through S0. The number of simple paths through the mesh runs
// into the hundreds of millions; the bounds keep every search to a few
// thousand partial paths, and the shortest paths still come first.
TEST(CertPathBuilder, CrossCertifiedMeshStaysBounded)
{
    const int kCas = 12;
    Cert root = make("Root", "Root", 1);
    Builder b = builder_of({&root});
    std::vector<Cert> mesh;
    long serial = 100;
    for (int i = 0; i < kCas; ++i)
        for (int j = 0; j < kCas; ++j)
            if (i != j) mesh.push_back(make("S" + std::to_string(i), "S" + std::to_string(j), serial++));
    mesh.push_back(make("S0", "Root", serial++));
    for (Cert &c : mesh) ASSERT_EQ(kesta_certpathbuider_addcacert(b.get(), c.get()), 1);

    // Reachable: the one path of length 3, then the ten of length 4.
    ASSERT_EQ(kesta_certpathbuider_setmaxcount(b.get(), 11), 1);
    Cert leaf = make("Leaf", "S11", 2, kEndEntity);
    Paths paths(kesta_certpathbuider_getcertpath(b.get(), leaf.get()));
    std::vector<std::string> got = show(paths.get());
    ASSERT_EQ(got.size(), 11u);
    EXPECT_EQ(got[0], "Root/Root <- Leaf/S11 S11/S0 S0/Root");
    EXPECT_EQ(got[1], "Root/Root <- Leaf/S11 S11/S1 S1/S0 S0/Root");
    EXPECT_EQ(got[10], "Root/Root <- Leaf/S11 S11/S10 S10/S0 S0/Root");
    EXPECT_LE(b->explored, KESTA_CERTPATH_MAX_PARTIAL);

    // Asking for every path: the search stops at its bound, not at the end
    // of the mesh.
    ASSERT_EQ(kesta_certpathbuider_setmaxcount(b.get(), 1000000), 1);
    Paths many(kesta_certpathbuider_getcertpath(b.get(), leaf.get()));
    ASSERT_NE(many, nullptr);
    EXPECT_EQ(b->explored, KESTA_CERTPATH_MAX_PARTIAL);
    EXPECT_GE(kesta_certpaths_getcount(many.get()), 11);
    Path first(kesta_certpaths_get(many.get(), 0));
    EXPECT_EQ(show(first.get()), "Root/Root <- Leaf/S11 S11/S0 S0/Root");

    // Unreachable (no anchor above the mesh): an empty answer, bounded.
    Cert stranger = make("Elsewhere", "Elsewhere", 3);
    Builder lost = builder_of({&stranger});
    for (Cert &c : mesh) ASSERT_EQ(kesta_certpathbuider_addcacert(lost.get(), c.get()), 1);
    Paths none(kesta_certpathbuider_getcertpath(lost.get(), leaf.get()));
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(kesta_certpaths_getcount(none.get()), 0);
    EXPECT_EQ(lost->explored, KESTA_CERTPATH_MAX_PARTIAL);
}

// A chain deeper than the depth bound is not followed past it.
TEST(CertPathBuilder, DepthBound)
{
    Cert root = make("Root", "Root", 1);
    Builder b = builder_of({&root});
    std::vector<Cert> chain;
    const int kLength = KESTA_CERTPATH_MAX_DEPTH + 2;
    for (int i = 0; i < kLength; ++i)
        chain.push_back(make("C" + std::to_string(i), i + 1 < kLength ? "C" + std::to_string(i + 1) : "Root", 10 + i));
    for (Cert &c : chain) ASSERT_EQ(kesta_certpathbuider_addcacert(b.get(), c.get()), 1);
    Cert near_leaf = make("Leaf", "C3", 2, kEndEntity), far_leaf = make("Leaf", "C0", 3, kEndEntity);
    Paths near(kesta_certpathbuider_getcertpath(b.get(), near_leaf.get()));
    EXPECT_EQ(kesta_certpaths_getcount(near.get()), 1);
    Path p(kesta_certpaths_get(near.get(), 0));
    EXPECT_EQ(kesta_certpath_getcount(p.get()), 1 + kLength - 3);
    Paths far(kesta_certpathbuider_getcertpath(b.get(), far_leaf.get()));
    EXPECT_EQ(kesta_certpaths_getcount(far.get()), 0);
}

// 10,000 CA certificates under one root: adding them compares no names
// (an issued-by matrix compared every pair, 50 million comparisons), and a
// search compares a name only with the certificates whose subject shares
// its hash, so a path three deep costs a handful of comparisons.
TEST(CertPathBuilder, ManyCaCertificatesAreIndexedBySubject)
{
    constexpr int kCount = 10000;
    Cert root = make("Root", "Root", 1);
    Builder b = builder_of({&root});
    // One certificate made by libcrypto, copied with the digits of its
    // subject name replaced ("CA 00000" to "CA 09999"): the builder links
    // by names only, so the signatures need not match.
    Cert first = make("CA 00000", "Root", 100);
    kesta_data_blob *der = kesta_cert_encode(first.get());
    ASSERT_NE(der, nullptr);
    Bytes pattern(der->data, der->data + der->length);
    kesta_data_blob_free(der);
    const std::string label = "CA 00000";
    auto at = std::search(pattern.begin(), pattern.end(), label.begin(), label.end());
    ASSERT_NE(at, pattern.end());
    const size_t digits = size_t(at - pattern.begin()) + 3;
    std::vector<Cert> cas;
    cas.reserve(kCount);
    for (int i = 0; i < kCount; ++i) {
        char text[8];
        std::snprintf(text, sizeof text, "%05d", i);
        std::copy(text, text + 5, pattern.begin() + std::ptrdiff_t(digits));
        cas.push_back(cert_from(pattern));
        ASSERT_NE(cas.back(), nullptr);
    }
    Cert sub = make("Sub", "CA 09999", 20000);
    for (Cert &c : cas) ASSERT_EQ(kesta_certpathbuider_addcacert(b.get(), c.get()), 1);
    ASSERT_EQ(kesta_certpathbuider_addcacert(b.get(), sub.get()), 1);
    // Present already: found by its encoding, not added again.
    ASSERT_EQ(kesta_certpathbuider_addcacert(b.get(), cas[kCount / 2].get()), 1);
    EXPECT_EQ(b->table.size(), size_t(kCount) + 2);
    EXPECT_EQ(b->compared, 0);

    Cert leaf = make("Leaf", "Sub", 20001, kEndEntity);
    Paths paths(kesta_certpathbuider_getcertpath(b.get(), leaf.get()));
    EXPECT_EQ(show(paths.get()), std::vector<std::string>{"Root/Root <- Leaf/Sub Sub/CA 09999 CA 09999/Root"});
    EXPECT_LE(b->compared, 8);
    // A certificate issued by the root itself meets the root's name once.
    const int64_t before = b->compared;
    Cert direct = make("Direct", "Root", 20002, kEndEntity);
    Paths one(kesta_certpathbuider_getcertpath(b.get(), direct.get()));
    EXPECT_EQ(show(one.get()), std::vector<std::string>{"Root/Root <- Direct/Root"});
    EXPECT_LE(b->compared - before, 2);
}

// Names that kesta_cert_dn_equals calls equal link whatever their
// encoding: another string type, letter case and runs of spaces (RFC 5280,
// section 7.1) land on the same index entry.
TEST(CertPathBuilder, EqualNamesOfOtherEncodingsLink)
{
    Cert root = make("Root", "Root", 1);
    Builder b = builder_of({&root});
    Cert ca = make("Mesh CA", "Root", 2);
    ASSERT_EQ(kesta_certpathbuider_addcacert(b.get(), ca.get()), 1);
    // The issuer as PrintableStrings, in capitals, with extra spaces.
    X509_NAME *issuer = X509_NAME_new();
    X509_NAME_add_entry_by_txt(issuer, "O", V_ASN1_PRINTABLESTRING, reinterpret_cast<const unsigned char *>("MESH"),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(issuer, "CN", V_ASN1_PRINTABLESTRING,
                               reinterpret_cast<const unsigned char *>("  mesh   CA "), -1, -1, 0);
    Cert leaf = make("Leaf", "", 3, kEndEntity, issuer);
    Paths paths(kesta_certpathbuider_getcertpath(b.get(), leaf.get()));
    EXPECT_EQ(kesta_certpaths_getcount(paths.get()), 1);
}
