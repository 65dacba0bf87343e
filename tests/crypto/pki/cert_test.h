// Helpers of the certificate-layer tests: owners for the layer's objects,
// texts out of kesta_util values, certificates made by the openssl tool.
#pragma once

#include <gtest/gtest.h>
#include <kesta/cert.h>
#include <kesta/device.h>

#include <memory>
#include <sstream>
#include <vector>
#include <string>

#include "asn1/asn1_test.h"
#include "support/peer.h"

namespace cert_test {

using asn1_test::Errors;
using kesta_test::Bytes;
using kesta_test::to_hex;

template <class T, void (*Free)(T *)>
struct Deleter {
    void operator()(T *p) const { Free(p); }
};
template <class T, void (*Free)(T *)>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;

inline void free_text(char *p) { kesta_free(p); }

using Cert = Owned<KESTA_PKI_CERT, kesta_cert_free>;
using Dn = Owned<kesta_cert_dn, kesta_cert_dn_free>;
using Rdn = Owned<kesta_cert_rdn, kesta_cert_rdn_free>;
using Atv = Owned<kesta_cert_attrtypeandvalue, kesta_cert_attrtypeandvalue_free>;
using Ext = Owned<kesta_cert_ext, kesta_cert_ext_free>;
using Exts = Owned<kesta_cert_exts, kesta_cert_exts_free>;
using Names = Owned<kesta_cert_generalnames, kesta_cert_generalnames_free>;
using Name = Owned<kesta_cert_generalname, kesta_cert_generalname_free>;
using Alg = Owned<kesta_cert_algorithmid, kesta_cert_algorithmid_free>;
using Key = Owned<kesta_cert_pubkey, kesta_cert_pubkey_free>;
using UString = Owned<kesta_ustring, kesta_ustring_free>;
using Blob = Owned<kesta_data_blob, kesta_data_blob_free>;
using Big = Owned<kesta_biginteger, kesta_biginteger_free>;
using Bits = Owned<kesta_bitset, kesta_bitset_free>;
using Text = Owned<char, free_text>;

inline Cert cert_from(const Bytes &bytes, kesta_err_ctx *ctx = nullptr)
{
    return Cert(kesta_cert_new(bytes.data(), int32_t(bytes.size()), ctx));
}

// The UTF-8 form of a Unicode string; "<null>" for none.
inline std::string utf8(const kesta_ustring *s)
{
    if (!s) return "<null>";
    char *out = nullptr;
    int32_t n = 0;
    if (kesta_ustring_toutf8(s, &out, &n) != 1) return "<bad>";
    std::string text(out, size_t(n));
    kesta_free(out);
    return text;
}
inline std::string utf8(const UString &s) { return utf8(s.get()); }

inline std::string text(const Text &t) { return t ? t.get() : "<null>"; }

inline std::string hex(const Blob &b) { return b ? to_hex(Bytes(b->data, b->data + b->length)) : "<null>"; }

inline std::string dec(const Big &b)
{
    if (!b) return "<null>";
    char *out = nullptr;
    int32_t n = 0;
    kesta_biginteger_unsigned_todec(b.get(), &out, &n);
    std::string s = (kesta_biginteger_getsign(b.get()) < 0 ? "-" : "") + std::string(out ? out : "");
    kesta_free(out);
    return s;
}

inline std::string ldap(const kesta_cert_dn *dn, int32_t flags = 0)
{
    Text t(kesta_cert_dn_getldapstring(flags, dn));
    return text(t);
}

// A certificate made by `openssl req -x509` with the given key options,
// subject and extra arguments (DER).
inline Bytes openssl_cert(const std::string &keyopts, const std::string &subject,
                          const std::vector<std::string> &extra = {})
{
    static int counter = 0;
    std::string base = kesta_test::temp_dir() + "/cert" + std::to_string(counter++);
    std::vector<std::string> gen = {"openssl", "genpkey", "-out", base + ".key"};
    std::istringstream words(keyopts);
    for (std::string w; words >> w;) gen.push_back(w);
    kesta_test::run_ok(gen);
    std::vector<std::string> req = {"openssl", "req", "-x509", "-new", "-key", base + ".key", "-subj", subject,
                                    "-days", "30", "-outform", "DER", "-out", base + ".der"};
    req.insert(req.end(), extra.begin(), extra.end());
    kesta_test::run_ok(req);
    return kesta_test::read_file(base + ".der");
}

// The subject's common name of a certificate handle; "" for none.
inline std::string common_name(KESTA_PKI_CERT *cert)
{
    if (!cert) return "";
    char *text = nullptr;
    if (KestaPKICertGetCertStringAttribute(cert, KESTA_PKI_CERT_ATTR_SUBJECT_CN, &text) != 1) return "<unreadable>";
    std::string cn = text;
    KestaPKICryptoFreeMemory(text);
    return cn;
}

// A certificate handle of the application interface, freed at scope end.
struct Handle {
    KESTA_PKI_CERT *cert = nullptr;
    explicit Handle(const Bytes &der) : cert(KestaPKICertNewCert(der.data(), int32_t(der.size()))) {}
    ~Handle() { KestaPKICertFreeCert(cert); }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
};

} // namespace cert_test
