// The path validator and the CRL object beside `openssl verify -x509_strict
// -crl_check_all -policy_check` on chains the openssl tool makes (RSA, EC
// P-256, SM2 with SM3 and the GM/T 0009 default identifier): policies,
// mappings, anyPolicy, name constraints, revocations, holds and issuing
// distribution points.
#include <gtest/gtest.h>

#include "openssl_ca.h"
#include "pkits.h"

namespace {

using namespace openssl_ca;

struct OracleCase {
    const char *name;
    std::string inter_ext, ee_ext;
    const char *revoke;        // "", "ee", "ee-hold", "inter"
    std::vector<std::string> policy; // -policy values
    bool explicit_policy, inhibit_map, inhibit_any;
    bool valid; // RFC 5280's answer
    // openssl requires an explicit policy other than anyPolicy whenever
    // -explicit_policy is given without -policy; RFC 5280 6.1.5 (g) accepts
    // a tree that ends in anyPolicy (PKITS 4.8.1 subpart 1 too).
    bool openssl_differs = false;
    std::string inter_crl_ext = ""; // extension lines of the intermediate's CRL
};

std::vector<OracleCase> oracle_cases()
{
    const std::string p1 = "certificatePolicies=" + kP1 + "\n";
    return {
        {"plain", kCa, kEe, "", {}, false, false, false, true},
        {"ee revoked", kCa, kEe, "ee", {}, false, false, false, false},
        {"ee on hold", kCa, kEe, "ee-hold", {}, false, false, false, false},
        {"intermediate revoked", kCa, kEe, "inter", {}, false, false, false, false},
        {"policy held", kCa + p1, kEe + p1, "", {kP1}, true, false, false, true},
        {"policy not held", kCa + p1, kEe + p1, "", {kP2}, true, false, false, false},
        {"no policies, explicit", kCa, kEe, "", {}, true, false, false, false},
        {"mapping 1 to 2", kCa + p1 + "policyMappings=" + kP1 + ":" + kP2 + "\n",
         kEe + "certificatePolicies=" + kP2 + "\n", "", {kP1}, true, false, false, true},
        {"mapping inhibited", kCa + p1 + "policyMappings=" + kP1 + ":" + kP2 + "\n",
         kEe + "certificatePolicies=" + kP2 + "\n", "", {kP1}, true, true, false, false},
        {"anyPolicy allowed", kCa + "certificatePolicies=2.5.29.32.0\n", kEe + "certificatePolicies=2.5.29.32.0\n",
         "", {}, true, false, false, true, true},
        {"anyPolicy meets a user set", kCa + "certificatePolicies=2.5.29.32.0\n",
         kEe + "certificatePolicies=2.5.29.32.0\n", "", {kP1}, true, false, false, true},
        {"anyPolicy inhibited", kCa + "certificatePolicies=2.5.29.32.0\n",
         kEe + "certificatePolicies=2.5.29.32.0\n", "", {}, true, false, true, false},
        {"requireExplicitPolicy 0", kCa + "policyConstraints=requireExplicitPolicy:0\n", kEe, "", {}, false, false,
         false, false},
        {"DNS permitted", kCa + "nameConstraints=critical,permitted;DNS:example.com\n",
         kEe + "subjectAltName=DNS:www.example.com\n", "", {}, false, false, false, true},
        {"DNS outside", kCa + "nameConstraints=critical,permitted;DNS:example.com\n",
         kEe + "subjectAltName=DNS:www.example.org\n", "", {}, false, false, false, false},
        {"DNS excluded", kCa + "nameConstraints=critical,excluded;DNS:bad.example.com\n",
         kEe + "subjectAltName=DNS:x.bad.example.com\n", "", {}, false, false, false, false},
        {"IP excluded", kCa + "nameConstraints=critical,excluded;IP:10.0.0.0/255.0.0.0\n",
         kEe + "subjectAltName=IP:10.1.2.3\n", "", {}, false, false, false, false},
        {"mail permitted", kCa + "nameConstraints=critical,permitted;email:.example.com\n",
         kEe + "subjectAltName=email:a@mail.example.com\n", "", {}, false, false, false, true},
        {"DN outside", kCa + "nameConstraints=critical,permitted;dirName:dn_ok\n[dn_ok]\nO=Good\n", kEe, "", {},
         false, false, false, false},
        {"IDP user certificates only, EE revoked", kCa, kEe, "ee", {}, false, false, false, false, false,
         "issuingDistributionPoint=critical,@idp\n[idp]\nonlyuser=TRUE\n"},
        {"IDP user certificates only", kCa, kEe, "", {}, false, false, false, true, false,
         "issuingDistributionPoint=critical,@idp\n[idp]\nonlyuser=TRUE\n"},
        {"IDP CA certificates only: the EE has no CRL", kCa, kEe, "", {}, false, false, false, false, false,
         "issuingDistributionPoint=critical,@idp\n[idp]\nonlyCA=TRUE\n"},
        {"distribution point names match, EE revoked", kCa,
         kEe + "crlDistributionPoints=cdp\n[cdp]\nfullname=dirName:dp_dn\n[dp_dn]\nCN=Point 1\n", "ee", {},
         false, false, false, false, false,
         "issuingDistributionPoint=critical,@idp\n[idp]\nfullname=dirName:dp_dn\n[dp_dn]\nCN=Point 1\n"},
        {"distribution point names match", kCa,
         kEe + "crlDistributionPoints=cdp\n[cdp]\nfullname=dirName:dp_dn\n[dp_dn]\nCN=Point 1\n", "", {},
         false, false, false, true, false,
         "issuingDistributionPoint=critical,@idp\n[idp]\nfullname=dirName:dp_dn\n[dp_dn]\nCN=Point 1\n"},
        {"distribution point names differ", kCa,
         kEe + "crlDistributionPoints=cdp\n[cdp]\nfullname=dirName:dp_dn\n[dp_dn]\nCN=Point 1\n", "", {},
         false, false, false, false, false,
         "issuingDistributionPoint=critical,@idp\n[idp]\nfullname=dirName:dp_dn\n[dp_dn]\nCN=Point 2\n"},
        {"intermediate keyUsage without keyCertSign",
         "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,cRLSign,digitalSignature\n" + kKeyIds, kEe, "",
         {}, false, false, false, false},
    };
}

class Oracle : public ::testing::TestWithParam<Alg> {};

TEST_P(Oracle, AgreesWithOpensslVerify)
{
    Alg alg = GetParam();
    Pki pki(alg);
    Node root = pki.root("/O=Oracle/CN=Root", kCa);
    for (const OracleCase &c : oracle_cases()) {
        SCOPED_TRACE(c.name);
        Node inter = pki.issue(root, "/O=Oracle/CN=Inter", c.inter_ext);
        Node ee = pki.issue(inter, "/O=Oracle/CN=EE/emailAddress=a@mail.example.com", c.ee_ext);
        std::string revoke = c.revoke;
        if (revoke == "ee") pki.revoke(inter, ee);
        if (revoke == "ee-hold") pki.revoke(inter, ee, "hold");
        if (revoke == "inter") pki.revoke(root, inter, "cACompromise");
        std::string root_crl = pki.crl(root), inter_crl = pki.crl(inter, c.inter_crl_ext);
        When when; // after every certificate and CRL of the row began

        std::vector<std::string> argv = {"openssl", "verify", "-x509_strict", "-policy_check", "-crl_check_all",
                                         "-CAfile", root.pem, "-untrusted", inter.pem, "-CRLfile", root_crl,
                                         "-CRLfile", inter_crl, "-attime", std::to_string(when.epoch)};
        for (const std::string &p : c.policy) argv.insert(argv.end(), {"-policy", p});
        if (c.explicit_policy) argv.push_back("-explicit_policy");
        if (c.inhibit_map) argv.push_back("-inhibit_map");
        if (c.inhibit_any) argv.push_back("-inhibit_any");
        argv.push_back(ee.pem);
        std::string out;
        bool sm2 = alg == Alg::Sm2;
        if (sm2) {
            // openssl 3.0 applies -vfyopt distid to the target certificate
            // only and checks SM2 CRLs with the empty identifier, so it
            // cannot judge a whole SM2 chain: it confirms each signature of
            // the chain alone (in the chains that RFC 5280 accepts), and the
            // verdict is RFC 5280's.
            for (auto [issuer, cert] : {std::pair{root.pem, inter.pem}, std::pair{inter.pem, ee.pem}}) {
                if (!c.valid) break;
                int rc = kesta_test::run({"openssl", "verify", "-partial_chain", "-CAfile", issuer, "-vfyopt",
                                          "distid:1234567812345678", "-attime", std::to_string(when.epoch), cert},
                                         &out);
                EXPECT_EQ(rc, 0) << out;
            }
        } else {
            bool openssl_valid = kesta_test::run(argv, &out) == 0;
            EXPECT_EQ(openssl_valid, c.valid != c.openssl_differs) << out;
        }

        pkits::Case pc;
        pc.initial_policies = c.policy;
        pc.explicit_policy = c.explicit_policy;
        pc.inhibit_mapping = c.inhibit_map;
        pc.inhibit_any = c.inhibit_any;
        KESTA_PKI_CERT *anchor = openssl_ca::cert_of(root);
        KESTA_PKI_CERT *mid = openssl_ca::cert_of(inter);
        KESTA_PKI_CERT *target = openssl_ca::cert_of(ee);
        std::vector<KESTA_PKI_CRL *> crls = {openssl_ca::crl_of(root_crl), openssl_ca::crl_of(inter_crl)};
        int32_t code = 0;
        bool ours;
        {
            pkits::Checker checker(anchor, {mid}, crls, pkits::params_of(pc, when.text()));
            ours = checker.check(target, &code) == 1;
        }
        EXPECT_EQ(ours, c.valid) << "code " << code;
        for (auto *x : crls) kesta_crl_free(x);
        kesta_cert_free(anchor);
        kesta_cert_free(mid);
        kesta_cert_free(target);
    }
}

INSTANTIATE_TEST_SUITE_P(Keys, Oracle, ::testing::Values(Alg::Rsa, Alg::Ec, Alg::Sm2),
                         [](const auto &info) {
                             return info.param == Alg::Rsa ? "RSA" : info.param == Alg::Ec ? "EC" : "SM2";
                         });

} // namespace
