// The NIST PKITS suite (sections 4.1-4.16) through the path builder, the
// validator and the CRL object: every test with its initial settings,
// expecting the published result and user-constrained policy set.
#include <gtest/gtest.h>

#include <algorithm>

#include "pkits.h"

namespace {

std::vector<std::string> user_set(kesta_certpathvalidator *v)
{
    std::vector<std::string> out;
    kesta_policyset *set = kesta_certpathvalidator_getuserpolicyset(v);
    for (int32_t k = 0; k < kesta_policyset_count(set); ++k) {
        char *p = kesta_policyset_getpolicy(set, k);
        out.push_back(p);
        kesta_free(p);
    }
    kesta_policyset_free(set);
    std::sort(out.begin(), out.end());
    return out;
}

TEST(PathPkits, EveryTestGivesThePublishedResult)
{
    std::vector<pkits::Case> all = pkits::cases();
    ASSERT_EQ(all.size(), 247u);
    KESTA_PKI_CERT *anchor = pkits::load_cert("TrustAnchorRootCertificate");
    ASSERT_NE(anchor, nullptr);
    for (const pkits::Case &c : all) {
        SCOPED_TRACE(c.number);
        std::vector<KESTA_PKI_CERT *> certs;
        for (const std::string &name : c.certs) {
            certs.push_back(pkits::load_cert(name));
            ASSERT_NE(certs.back(), nullptr) << name;
        }
        std::vector<KESTA_PKI_CRL *> crls = {pkits::load_crl("TrustAnchorRootCRL")};
        for (const std::string &name : c.crls) {
            crls.push_back(pkits::load_crl(name));
            ASSERT_NE(crls.back(), nullptr) << name;
        }
        // No case needs an answer other than the published one: where the
        // library's rules are stricter than RFC 5280 (version 1
        // intermediates, a CRL signer's keyUsage), PKITS has no case.
        bool expected = c.valid;
        std::vector<KESTA_PKI_CERT *> pool(certs.begin(), certs.end() - 1);
        pkits::Checker checker(anchor, pool, crls, pkits::params_of(c, "20200601000000Z"));
        int32_t code = 0;
        kesta_certpathvalidator *accepted = nullptr;
        int valid = checker.check(certs.back(), &code, &accepted);
        EXPECT_EQ(valid == 1, expected) << "code " << code;
        if (c.check_user_set && accepted) {
            std::vector<std::string> want = c.user_set;
            std::sort(want.begin(), want.end());
            EXPECT_EQ(user_set(accepted), want);
        }
        kesta_certpathvalidator_free(accepted);
        for (KESTA_PKI_CERT *x : certs) kesta_cert_free(x);
        for (KESTA_PKI_CRL *x : crls) kesta_crl_free(x);
    }
    kesta_cert_free(anchor);
}

} // namespace
