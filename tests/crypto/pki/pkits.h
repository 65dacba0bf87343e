// The NIST PKITS suite as a table (pkits_cases.txt) and what the tests and
// the benchmark need to run a case: certificates and CRLs by their PKITS
// names, paths from the builder, and the revocation check of RFC 5280
// section 6.3 composed from the CRL object and the validator.
#pragma once

#include <kesta/cert.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/peer.h"

namespace pkits {

struct Case {
    std::string number;
    bool valid = false;
    std::vector<std::string> certs; // below the anchor, the end entity last
    std::vector<std::string> crls;  // besides the anchor's
    std::vector<std::string> initial_policies; // dotted OIDs, empty: anyPolicy
    bool explicit_policy = false, inhibit_mapping = false, inhibit_any = false;
    bool check_user_set = false;
    std::vector<std::string> user_set; // dotted OIDs
};

inline std::string policy_oid(const std::string &n)
{
    return n == "any" ? "2.5.29.32.0" : "2.16.840.1.101.3.2.1.48." + n;
}

inline std::vector<std::string> words(const std::string &text, char separator = ' ')
{
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string w; std::getline(in, w, separator);)
        if (!w.empty() && w != "-") out.push_back(w);
    return out;
}

inline std::vector<Case> cases()
{
    std::ifstream in(std::string(KESTA_SOURCE_DIR) + "/tests/crypto/pki/pkits_cases.txt");
    std::vector<Case> out;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        std::stringstream fields(line);
        for (std::string part; std::getline(fields, part, '|');) {
            part.erase(0, part.find_first_not_of(' '));
            part.erase(part.find_last_not_of(' ') + 1);
            f.push_back(part);
        }
        Case c;
        c.number = f[0].substr(0, f[0].find(' '));
        c.valid = f[0].find("invalid") == std::string::npos;
        c.certs = words(f[1]);
        c.crls = words(f[2]);
        for (const std::string &o : words(f[3])) {
            if (o == "E") c.explicit_policy = true;
            if (o == "M") c.inhibit_mapping = true;
            if (o == "A") c.inhibit_any = true;
            if (o.rfind("P=", 0) == 0)
                for (const std::string &p : words(o.substr(2), ',')) c.initial_policies.push_back(policy_oid(p));
            if (o.rfind("U=", 0) == 0) {
                c.check_user_set = true;
                for (const std::string &p : words(o.substr(2), ',')) c.user_set.push_back(policy_oid(p));
            }
        }
        out.push_back(c);
    }
    return out;
}

inline std::string data_dir() { return kesta_test::vectors_dir() + "/x509/PKITS_data/"; }

inline KESTA_PKI_CERT *load_cert(const std::string &name)
{
    kesta_test::Bytes b = kesta_test::read_file(data_dir() + "certs/" + name + ".crt");
    return kesta_cert_new(b.data(), int32_t(b.size()), nullptr);
}

inline KESTA_PKI_CRL *load_crl(const std::string &name)
{
    kesta_test::Bytes b = kesta_test::read_file(data_dir() + "crls/" + name + ".crl");
    return kesta_crl_new(b.data(), int32_t(b.size()), nullptr);
}

/* Trust anchor, CA pool and CRLs of one check; validates paths and answers
 * revocation questions with the library's objects only. */
class Checker {
public:
    Checker(KESTA_PKI_CERT *anchor, std::vector<KESTA_PKI_CERT *> pool, std::vector<KESTA_PKI_CRL *> crls,
            std::string params)
        : anchor_(anchor), pool_(std::move(pool)), crls_(std::move(crls)), params_(std::move(params))
    {
        builder_ = kesta_certpathbuider_new(&anchor_, 1);
        for (KESTA_PKI_CERT *c : pool_) kesta_certpathbuider_addcacert(builder_, c);
    }
    ~Checker() { kesta_certpathbuider_free(builder_); }

    /* 1 valid, else 0 with the validator's code (or 100 for a revoked
     * certificate, 101 for a status no CRL could give). Keeps the validator
     * of the accepted path in *accepted when asked. */
    int check(KESTA_PKI_CERT *target, int32_t *code, kesta_certpathvalidator **accepted = nullptr)
    {
        *code = -1;
        kesta_certpaths *paths = kesta_certpathbuider_getcertpath(builder_, target);
        int result = 0;
        for (int32_t k = 0; k < kesta_certpaths_getcount(paths) && !result; ++k) {
            kesta_certpath *path = kesta_certpaths_get(paths, k);
            kesta_certpathvalidator *v = validator();
            if (kesta_certpathvalidator_verify(v, path)) {
                int status = path_status(path, 0);
                if (status == 1) {
                    result = 1;
                    *code = 0;
                    if (accepted) {
                        *accepted = v;
                        v = nullptr;
                    }
                } else {
                    *code = status == 0 ? 100 : 101;
                }
            } else if (*code == -1 || *code >= 100 || k == 0) {
                *code = kesta_certpathvalidator_geterrorcode(v);
            }
            kesta_certpathvalidator_free(v);
            kesta_certpath_free(path);
        }
        kesta_certpaths_free(paths);
        return result;
    }

private:
    kesta_certpathvalidator *validator()
    {
        kesta_certpathvalidator *v = kesta_certpathvalidator_new();
        kesta_certpathvalidator_setparam(v, params_.c_str());
        return v;
    }

    // 1 when no certificate of the path is revoked or of unknown status.
    int path_status(kesta_certpath *path, int depth)
    {
        for (int32_t k = 0; k < kesta_certpath_getcount(path); ++k) {
            KESTA_PKI_CERT *cert = kesta_certpath_getcert(path, k);
            int status = revocation(cert, depth);
            kesta_cert_free(cert);
            if (status != 1) return status;
        }
        return 1;
    }

    // A CRL whose signer has a valid, unrevoked path. A CRL asked about
    // while its own signer is being checked (a CRL issuer's certificate
    // that points at the CRL it signs) counts as usable there.
    bool usable(KESTA_PKI_CRL *crl, int depth)
    {
        if (depth > 6) return false; // a CRL signer's own CRLs, and theirs
        if (std::find(checking_.begin(), checking_.end(), crl) != checking_.end()) return true;
        checking_.push_back(crl);
        kesta_certpaths *paths = kesta_certpathbuider_getcrlpath(builder_, crl);
        bool ok = false;
        for (int32_t k = 0; k < kesta_certpaths_getcount(paths) && !ok; ++k) {
            kesta_certpath *path = kesta_certpaths_get(paths, k);
            kesta_certpathvalidator *v = validator();
            ok = kesta_certpathvalidator_verifycrl(v, path, crl) == 1 && path_status(path, depth + 1) == 1;
            kesta_certpathvalidator_free(v);
            kesta_certpath_free(path);
        }
        kesta_certpaths_free(paths);
        checking_.pop_back();
        return ok;
    }

    // 1 good, 0 revoked, -1 unknown.
    int revocation(KESTA_PKI_CERT *cert, int depth)
    {
        int32_t covered = 0;
        for (KESTA_PKI_CRL *crl : crls_) {
            if (kesta_crl_isdcrl(crl) || !usable(crl, depth)) continue;
            KESTA_PKI_CRL *delta = nullptr;
            for (KESTA_PKI_CRL *d : crls_)
                if (kesta_crl_isdcrl(d) && kesta_crl_ismatchdcrl(crl, d) && usable(d, depth)) delta = d;
            int32_t mask = 0;
            int32_t code = kesta_crl_verifycert(crl, delta, cert, nullptr, nullptr, &mask);
            if (code == KESTA_CRL_REVOKED) return 0;
            if (code == KESTA_CRL_NOT_REVOKED) return 1;
            if (code == KESTA_CRL_NOT_REVOKED_PARTIAL) {
                covered |= mask;
                if ((covered & KESTA_CRL_ALL_REASONS) == KESTA_CRL_ALL_REASONS) return 1;
            }
        }
        return -1;
    }

    KESTA_PKI_CERT *anchor_;
    std::vector<KESTA_PKI_CERT *> pool_;
    std::vector<KESTA_PKI_CRL *> crls_;
    std::string params_;
    kesta_certpathbuider *builder_ = nullptr;
    std::vector<KESTA_PKI_CRL *> checking_;
};

inline std::string params_of(const Case &c, const std::string &checktime)
{
    std::string p = "checktime:" + checktime;
    if (c.explicit_policy) p += ";requestpolicy:true";
    if (c.inhibit_mapping) p += ";allowpolicymapping:false";
    if (c.inhibit_any) p += ";allowanypolicy:false";
    if (!c.initial_policies.empty()) {
        p += ";acceptablepolicy:";
        for (size_t k = 0; k < c.initial_policies.size(); ++k) p += (k ? "," : "") + c.initial_policies[k];
    }
    return p;
}

} // namespace pkits
