// Every certificate of the cryptography vectors that libcrypto reads becomes
// a certificate object that writes back its own octets; its names in RFC
// 4514 form equal libcrypto's RFC 2253 rendering (the one of `openssl x509
// -nameopt RFC2253`) wherever both write plain ASCII text; its extension
// values equal what python-cryptography reads from them.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "cert_test.h"

using namespace cert_test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// One accepted certificate: where it was read from, libcrypto's DER re-encoding of it, the
// numbered file that encoding is written to for the Python helper, and libcrypto's RFC 2253 text
// of its subject and issuer.
struct Sample {
    std::string path; // the vectors file
    std::string der_path;
    // Always the i2d_X509 output rather than the file's octets, so PEM files and DER files give
    // the same kind of bytes, and the round-trip test compares against libcrypto's encoding.
    Bytes der;
    std::string subject, issuer; // libcrypto's RFC 2253 text
};

// Prints the name into a memory BIO and copies exactly the length BIO_get_mem_data reports,
// because the BIO buffer carries no terminating NUL.
std::string rfc2253(const X509_NAME *name)
{
    BIO *bio = BIO_new(BIO_s_mem());
    X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253);
    char *data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string text(data, size_t(n));
    BIO_free(bio);
    return text;
}

// ASN1_TIME_check must return 1 for both notBefore and notAfter; the corpus drops certificates
// whose validity times fail this check.
bool times_valid(X509 *x)
{
    return ASN1_TIME_check(X509_get0_notBefore(x)) == 1 && ASN1_TIME_check(X509_get0_notAfter(x)) == 1;
}

// The certificates libcrypto reads (DER or the first PEM block).
const std::vector<Sample> &corpus()
{
    // A function-local static, so the directory walk, parsing and writing of .der files happen
    // once per process and every test shares the same vector; the helper test depends on those
    // files already existing.
    static std::vector<Sample> samples = [] {
        std::vector<Sample> out;
        std::string dir = kesta_test::temp_dir() + "/corpus";
        fs::create_directories(dir);
        std::vector<std::string> files;
        // Walks the x509 vectors tree recursively and keeps regular files only.
        for (const auto &e : fs::recursive_directory_iterator(kesta_test::vectors_dir() + "/x509"))
            if (e.is_regular_file()) files.push_back(e.path().string());
        // Sorting fixes the order, so a sample's index and its numbered .der name stay the same
        // from run to run.
        std::sort(files.begin(), files.end());
        for (const auto &path : files) {
            Bytes data = kesta_test::read_file(path);
            const unsigned char *p = data.data();
            // DER is tried first; d2i_X509 advances p, which is why p is a separate copy of the
            // data pointer.
            X509 *x = d2i_X509(nullptr, &p, long(data.size()));
            if (!x) {
                // Only if DER fails is the same buffer read as PEM, and PEM_read_bio_X509 takes
                // just the first certificate block.
                BIO *bio = BIO_new_mem_buf(data.data(), int(data.size()));
                x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
                BIO_free(bio);
            }
            // Both failed attempts can leave entries on libcrypto's error queue; clearing it here
            // keeps those stale errors out of later libcrypto calls in any test.
            ERR_clear_error();
            if (!x) continue;
            unsigned char *der = nullptr;
            // With a null output pointer i2d_X509 allocates the buffer itself and returns its
            // length; a value of 0 or less means the encoding failed.
            int n = i2d_X509(x, &der);
            if (n > 0 && times_valid(x)) {
                Sample s;
                s.path = path;
                s.der.assign(der, der + n);
                // The index is taken before push_back, so sample k is written to "k.der" in the
                // corpus directory.
                s.der_path = dir + "/" + std::to_string(out.size()) + ".der";
                s.subject = rfc2253(X509_get_subject_name(x));
                s.issuer = rfc2253(X509_get_issuer_name(x));
                kesta_test::write_file(s.der_path, s.der);
                out.push_back(std::move(s));
            }
            // Both are released whether or not the certificate was kept; the sample holds its own
            // copy of the octets.
            OPENSSL_free(der);
            X509_free(x);
        }
        return out;
    }();
    return samples;
}

/* ---------------------------------------------------------------------- */
/* Our reading in the shapes the Python helper prints                       */
/* ---------------------------------------------------------------------- */

json general_name(const kesta_cert_generalname *n)
{
    // Builds the [tag, value] array the Python helper prints, with the GeneralName CHOICE number
    // first: 0 otherName, 1 rfc822Name, 2 dNSName, 4 directoryName, 6 URI, 7 iPAddress, 8
    // registeredID; any other number is sent with no value.
    int32_t kind = kesta_cert_generalname_gettype(n);
    switch (kind) {
    case 0: {
        // An otherName is written as its type OID text followed by the value octets in hex.
        Owned<kesta_cert_othername, kesta_cert_othername_free> other(kesta_cert_generalname_getothername(n));
        Text type(kesta_cert_othername_gettype(other.get()));
        Blob value(kesta_cert_othername_getvalue(other.get()));
        return {0, text(type), hex(value)};
    }
    case 1: return {1, utf8(UString(kesta_cert_generalname_getrfc822name(n)))};
    case 2: return {2, utf8(UString(kesta_cert_generalname_getdnsname(n)))};
    case 4: {
        // For a directory name only the count of its RDNs is compared, not the names themselves.
        Dn dn(kesta_cert_generalname_getdirname(n));
        return {4, kesta_cert_dn_getitemcount(dn.get())};
    }
    case 6: return {6, utf8(UString(kesta_cert_generalname_geturi(n)))};
    case 7: return {7, text(Text(kesta_cert_generalname_getip(n)))};
    case 8: return {8, text(Text(kesta_cert_generalname_getregid(n)))};
    default: return {kind};
    }
}

json names(const kesta_cert_generalnames *list)
{
    // An absent list becomes JSON null, which is how the helper writes an optional field that is
    // missing.
    if (!list) return nullptr;
    json out = json::array();
    for (int32_t i = 0; i < kesta_cert_generalnames_getitemcount(list); ++i)
        out.push_back(general_name(Name(kesta_cert_generalnames_getitem(list, i)).get()));
    return out;
}

// Takes the integer over and gives null when it is absent; otherwise the value is read into an
// int64_t that starts at 0.
json big(kesta_biginteger *b)
{
    Big owner(b);
    if (!b) return nullptr;
    int64_t v = 0;
    kesta_biginteger_getvalue(b, &v);
    return v;
}

// Lists, in ascending order, the indexes of set bits below limit; for example bits 0 and 5 give
// [0,5]. A null set becomes JSON null so that callers can tell it apart from an empty list.
json bits(kesta_bitset *set, int32_t limit)
{
    Bits owner(set);
    if (!set) return nullptr;
    json out = json::array();
    for (int32_t i = 0; i < limit; ++i)
        if (kesta_bitset_isset(set, i)) out.push_back(i);
    return out;
}

// Takes the list over and frees it at the end; a null list means the decoder refused the value,
// which is written as "<refused>" so it does not look like an absent field.
json dist_points(kesta_cert_crldps *list)
{
    if (!list) return "<refused>";
    json out = json::array();
    for (int32_t i = 0; i < kesta_cert_crldps_getitemcount(list); ++i) {
        Owned<kesta_cert_distpoint, kesta_cert_distpoint_free> dp(kesta_cert_crldps_getitem(list, i));
        Owned<kesta_cert_dpname, kesta_cert_dpname_free> name(kesta_cert_distpoint_getdpname(dp.get()));
        Names full(kesta_cert_dpname_getfullname(name.get()));
        Rdn rel(kesta_cert_dpname_getrelname(name.get()));
        Names issuer(kesta_cert_distpoint_getcrlissuer(dp.get()));
        // Bit 0 of ReasonFlags is "unused": Python has no name for it.
        json reasons = bits(kesta_cert_distpoint_getreasons(dp.get()), 9);
        // Since bits() lists indexes in ascending order, bit 0 can only be first; for example
        // reasons {0,1} give [0,1] and then [1].
        if (!reasons.is_null() && !reasons.empty() && reasons[0] == 0) reasons.erase(0);
        // relative_name is sent as the RDN's item count, or null when the point name is not
        // relative.
        out.push_back({{"full_name", names(full.get())},
                       {"relative_name", rel ? json(kesta_cert_rdn_getitemcount(rel.get())) : json(nullptr)},
                       {"reasons", reasons},
                       {"crl_issuer", names(issuer.get())}});
    }
    kesta_cert_crldps_free(list);
    return out;
}

// Writes each policy as [policy OID, qualifiers], where qualifiers is null when the policy has
// none; takes the list over and frees it at the end.
json policies(kesta_cert_certpolicies *list)
{
    if (!list) return "<refused>";
    json out = json::array();
    for (int32_t i = 0; i < kesta_cert_certpolicies_getitemcount(list); ++i) {
        Owned<kesta_cert_policyinfo, kesta_cert_policyinfo_free> info(kesta_cert_certpolicies_getitem(list, i));
        json qualifiers = nullptr;
        if (kesta_cert_policyinfo_hasqualifier(info.get())) {
            qualifiers = json::array();
            for (int32_t j = 0; j < kesta_cert_policyinfo_getqualifiercount(info.get()); ++j) {
                Owned<kesta_cert_polqualifierinfo, kesta_cert_polqualifierinfo_free> q(
                    kesta_cert_policyinfo_getqualifier(info.get(), j));
                UString cps(kesta_cert_polqualifierinfo_getcpsuri(q.get()));
                Owned<kesta_cert_usernotice, kesta_cert_usernotice_free> notice(
                    kesta_cert_polqualifierinfo_getusernotice(q.get()));
                // CPS is checked first, then user notice; a qualifier that neither reader yields,
                // such as a CPS URI with non-IA5 octets, becomes "<unreadable>".
                if (cps) {
                    qualifiers.push_back({{"cps", utf8(cps)}});
                } else if (notice) {
                    UString org(kesta_cert_usernotice_getreforg(notice.get()));
                    UString explicit_text(kesta_cert_usernotice_getexplicittext(notice.get()));
                    json numbers = nullptr;
                    // Notice numbers are listed only when a reference organization is present;
                    // otherwise "numbers" stays null, because the numbers belong to the
                    // NoticeReference together with the organization.
                    if (org) {
                        numbers = json::array();
                        for (int32_t k = 0; k < kesta_cert_usernotice_getrefnumberscount(notice.get()); ++k)
                            numbers.push_back(big(kesta_cert_usernotice_getrefnumber(notice.get(), k)));
                    }
                    qualifiers.push_back({{"organization", org ? json(utf8(org)) : json(nullptr)},
                                          {"numbers", numbers},
                                          {"explicit_text", explicit_text ? json(utf8(explicit_text)) : json(nullptr)}});
                } else {
                    qualifiers.push_back("<unreadable>");
                }
            }
        }
        out.push_back({text(Text(kesta_cert_policyinfo_getid(info.get()))), qualifiers});
    }
    kesta_cert_certpolicies_free(list);
    return out;
}

// Takes the subtree list over; only each subtree's base name is written, and minimum and maximum
// are not compared.
json subtrees(kesta_cert_generalsubtrees *list)
{
    Owned<kesta_cert_generalsubtrees, kesta_cert_generalsubtrees_free> owner(list);
    if (!list) return nullptr;
    json out = json::array();
    for (int32_t i = 0; i < kesta_cert_generalsubtrees_getitemcount(list); ++i) {
        Owned<kesta_cert_generalsubtree, kesta_cert_generalsubtree_free> tree(kesta_cert_generalsubtrees_getitem(list, i));
        out.push_back(general_name(Name(kesta_cert_generalsubtree_getbase(tree.get())).get()));
    }
    return out;
}

// Sends each extension's value through its typed decoder and writes it in the helper's shape. A
// decoder that returns null gives "<refused>". An OID not handled here gives JSON null, which the
// caller skips.
json ours(const std::string &oid, const kesta_cert_ext *ext)
{
    // basicConstraints: cA as a bool; pathLenConstraint as a number, or null when absent.
    if (oid == "2.5.29.19") {
        Owned<kesta_cert_basicconstraints, kesta_cert_basicconstraints_free> bc(kesta_cert_ext_tobasicconstraints(ext));
        if (!bc) return "<refused>";
        return {{"ca", kesta_cert_basicconstraints_isca(bc.get()) == 1},
                {"path_length", big(kesta_cert_basicconstraints_getpathlen(bc.get()))}};
    }
    // keyUsage: indexes of the set bits among 0 to 8.
    if (oid == "2.5.29.15") {
        json b = bits(kesta_cert_ext_tobitstring(ext), 9);
        return b.is_null() ? json("<refused>") : b;
    }
    if (oid == "2.5.29.37") {
        Owned<kesta_cert_extkeyusage, kesta_cert_extkeyusage_free> eku(kesta_cert_ext_toextkeyusage(ext));
        if (!eku) return "<refused>";
        json out = json::array();
        for (int32_t i = 0; i < kesta_cert_extkeyusage_getitemcount(eku.get()); ++i)
            out.push_back(text(Text(kesta_cert_extkeyusage_getitem(eku.get(), i))));
        return out;
    }
    // subjectKeyIdentifier: the key identifier octets in hex.
    if (oid == "2.5.29.14") {
        Blob b(kesta_cert_ext_tooctetstring(ext));
        return b ? json(hex(b)) : json("<refused>");
    }
    // authorityKeyIdentifier. Each of its three fields may be absent and is then null. The serial
    // is sent as a decimal string because serial numbers can be larger than an int64.
    if (oid == "2.5.29.35") {
        Owned<kesta_cert_akid, kesta_cert_akid_free> akid(kesta_cert_ext_toakid(ext));
        if (!akid) return "<refused>";
        Blob key(kesta_cert_akid_getkeyid(akid.get()));
        Names issuer(kesta_cert_akid_getissuerissuername(akid.get()));
        Big serial(kesta_cert_akid_getissuercertsn(akid.get()));
        return {{"key_id", key ? json(hex(key)) : json(nullptr)},
                {"issuer", names(issuer.get())},
                {"serial", serial ? json(dec(serial)) : json(nullptr)}};
    }
    // subjectAltName and issuerAltName share the GeneralNames decoder.
    if (oid == "2.5.29.17" || oid == "2.5.29.18") {
        Names n(kesta_cert_ext_togeneralnames(ext));
        return n ? names(n.get()) : json("<refused>");
    }
    // Authority and subject information access: a list of [access method OID, location name]
    // pairs.
    if (oid == "1.3.6.1.5.5.7.1.1" || oid == "1.3.6.1.5.5.7.1.11") {
        Owned<kesta_cert_accessdescs, kesta_cert_accessdescs_free> list(kesta_cert_ext_toaccessdescs(ext));
        if (!list) return "<refused>";
        json out = json::array();
        for (int32_t i = 0; i < kesta_cert_accessdescs_getitemcount(list.get()); ++i) {
            Owned<kesta_cert_accessdesc, kesta_cert_accessdesc_free> ad(kesta_cert_accessdescs_getitem(list.get(), i));
            out.push_back({text(Text(kesta_cert_accessdesc_getmethod(ad.get()))),
                           general_name(Name(kesta_cert_accessdesc_getlocation(ad.get())).get())});
        }
        return out;
    }
    // CRL distribution points and freshest CRL share one decoder.
    if (oid == "2.5.29.31" || oid == "2.5.29.46") return dist_points(kesta_cert_ext_tocrldp(ext));
    if (oid == "2.5.29.32") return policies(kesta_cert_ext_tocertpolicies(ext));
    if (oid == "2.5.29.30") {
        Owned<kesta_cert_nameconstraints, kesta_cert_nameconstraints_free> nc(kesta_cert_ext_tonameconstraints(ext));
        if (!nc) return "<refused>";
        return {{"permitted", subtrees(kesta_cert_nameconstraints_getpremit(nc.get()))},
                {"excluded", subtrees(kesta_cert_nameconstraints_getexclude(nc.get()))}};
    }
    // policyConstraints: both skip counts are optional and may be null.
    if (oid == "2.5.29.36") {
        Owned<kesta_cert_policyconstraints, kesta_cert_policyconstraints_free> pc(kesta_cert_ext_topolicyconstraints(ext));
        if (!pc) return "<refused>";
        return {{"require", big(kesta_cert_policyconstraints_getreqexppolicy(pc.get()))},
                {"inhibit", big(kesta_cert_policyconstraints_getinhibtpolicymapping(pc.get()))}};
    }
    // inhibitAnyPolicy: a single INTEGER.
    if (oid == "2.5.29.54") {
        json v = big(kesta_cert_ext_tointeger(ext));
        return v.is_null() ? json("<refused>") : v;
    }
    return nullptr;
}

// True only when every byte lies in 0x20..0x7E; any control byte or non-ASCII byte excludes the
// name from the text comparison.
bool plain_ascii(const std::string &s)
{
    for (unsigned char c : s)
        if (c < 0x20 || c >= 0x7F) return false;
    return true;
}

// The name types our LDAP strings write by short name; others go in hex form,
// where libcrypto knows more names than RFC 4514 lists.
bool only_short_names(const kesta_cert_dn *dn)
{
    // These are the types RFC 4514 names: CN, L, ST, O, OU, C, STREET, DC and UID, plus
    // emailAddress, which with_e renames.
    static const std::set<std::string> kShort = {"2.5.4.3", "2.5.4.7", "2.5.4.8",  "2.5.4.10", "2.5.4.11",
                                                  "2.5.4.6", "2.5.4.9", "0.9.2342.19200300.100.1.25",
                                                  "0.9.2342.19200300.100.1.1", "1.2.840.113549.1.9.1"};
    for (int32_t i = 0; i < kesta_cert_dn_getitemcount(dn); ++i) {
        Rdn rdn(kesta_cert_dn_getitem(dn, i));
        for (int32_t j = 0; j < kesta_cert_rdn_getitemcount(rdn.get()); ++j) {
            Atv atv(kesta_cert_rdn_getitem(rdn.get(), j));
            int32_t tag = 0;
            // TeletexString has no character set RFC 4514 could name: hex form.
            if (!kShort.count(text(Text(kesta_cert_attrtypeandvalue_gettype(atv.get())))) ||
                (kesta_cert_attrtypeandvalue_getstrtype(atv.get(), &tag) == 1 && tag == 20))
                return false;
        }
    }
    return true;
}

// libcrypto's short name of emailAddress is "emailAddress"; ours is "E".
std::string with_e(std::string s)
{
    // Renames the key only where an attribute starts, meaning at the string start or after ',' or
    // '+'. The 12 characters "emailAddress" become "E" and the '=' stays, so
    // "CN=a,emailAddress=x@y" gives "CN=a,E=x@y".
    for (size_t at = 0; (at = s.find("emailAddress=", at)) != std::string::npos;) {
        if (at == 0 || s[at - 1] == ',' || s[at - 1] == '+') s.replace(at, 12, "E");
        at += 1;
    }
    return s;
}

} // namespace

// For each sample: it must parse, re-encode to libcrypto's exact octets, expose subject, issuer,
// key and algorithm, and have a duplicate that compares equal.
TEST(CertCorpus, EveryCertificateLibcryptoReadsParsesAndWritesItsOctets)
{
    int parsed = 0;
    for (const Sample &s : corpus()) {
        SCOPED_TRACE(s.path);
        Errors errors;
        Cert cert = cert_from(s.der, errors);
        // On failure the message shows the first error code in hex; ASSERT stops this test at the
        // first certificate that fails to parse.
        ASSERT_TRUE(cert) << "first code " << std::hex << errors.first();
        Blob der(kesta_cert_encode(cert.get()));
        EXPECT_EQ(hex(der), to_hex(s.der));
        Dn subject(kesta_cert_getsubject(cert.get())), issuer(kesta_cert_getissuer(cert.get()));
        Key key(kesta_cert_getpubkey(cert.get()));
        Alg alg(kesta_cert_getpubkeyalgorithm(cert.get()));
        EXPECT_TRUE(subject && issuer && key && alg);
        Cert copy(kesta_cert_dup(cert.get()));
        EXPECT_EQ(kesta_cert_cmp(cert.get(), copy.get()), 0);
        ++parsed;
    }
    // The floor makes a missing or nearly empty vectors directory fail the test instead of passing
    // with nothing checked.
    EXPECT_GT(parsed, 500);
}

TEST(CertCorpus, NamesEqualLibcryptoRfc2253Text)
{
    int compared = 0;
    for (const Sample &s : corpus()) {
        Cert cert = cert_from(s.der);
        ASSERT_TRUE(cert);
        // The subject and issuer run through the same checks; each pair brings libcrypto's text
        // for that name.
        for (auto [dn, expected] : {std::pair{kesta_cert_getsubject(cert.get()), s.subject},
                                    std::pair{kesta_cert_getissuer(cert.get()), s.issuer}}) {
            Dn owner(dn);
            // The output of ldap(dn, 1) is compared with libcrypto's text, and the output of
            // ldap(dn, 0) must be matched again by kesta_cert_dn_matchldapstring.
            std::string mine = ldap(dn, 1);
            // Skipped names: any that use a type outside kShort or a TeletexString, and any where
            // either text is not plain ASCII, because the two writers legitimately differ there.
            if (!only_short_names(dn) || !plain_ascii(mine) || !plain_ascii(expected)) continue;
            // libcrypto escapes a leading or trailing space as "\ "; RFC 4514
            // lets us write a trailing one as "\20".
            if (expected.find("\\ ") != std::string::npos) continue;
            EXPECT_EQ(mine, with_e(expected)) << s.path;
            EXPECT_EQ(kesta_cert_dn_matchldapstring(dn, ldap(dn, 0).c_str()), 1) << s.path;
            ++compared;
        }
    }
    // Counts subjects and issuers together, so it can exceed the number of samples.
    EXPECT_GT(compared, 900);
}

TEST(CertCorpus, ExtensionValuesEqualPythonCryptography)
{
    std::string list;
    std::map<std::string, const Sample *> by_der;
    for (const Sample &s : corpus()) {
        // Paths go to the helper one per line on its standard input; by_der maps each path the
        // helper echoes back to its sample.
        list += s.der_path + "\n";
        by_der[s.der_path] = &s;
    }
    std::string script = std::string(KESTA_SOURCE_DIR) + "/tests/crypto/pki/cert_peer.py";
    std::string out = kesta_test::run_ok({kesta_test::python(), script}, list);
    std::istringstream lines(out);
    int compared = 0;
    std::map<std::string, int> per_oid;
    // The helper prints one JSON object per line, holding the file's path and its extension list
    // with oid, critical and value.
    for (std::string line; std::getline(lines, line);) {
        json theirs = json::parse(line);
        const Sample &s = *by_der.at(theirs["path"]);
        SCOPED_TRACE(s.path);
        Cert cert = cert_from(s.der);
        ASSERT_TRUE(cert);
        Exts exts(kesta_cert_getexts(cert.get()));
        for (json &e : theirs["extensions"]) {
            std::string oid = e["oid"];
            // Every extension the helper reports must be found by OID in our list, and its
            // critical flag must match.
            Ext ext(kesta_cert_exts_find(exts.get(), oid.c_str()));
            ASSERT_TRUE(ext) << oid;
            EXPECT_EQ(kesta_cert_ext_iscrical(ext.get()) == 1, e["critical"].get<bool>()) << oid;
            json mine = ours(oid, ext.get());
            // OIDs that ours() does not handle are skipped and do not count toward the totals.
            if (mine.is_null()) continue;
            // A dNSName with octets outside IA5 is refused with its whole list.
            if (e["value"].dump().find("not_ascii") != std::string::npos) e["value"] = "<refused>";
            EXPECT_EQ(mine, e["value"]) << oid;
            ++compared;
            ++per_oid[oid];
        }
    }
    EXPECT_GT(compared, 2000);
    // Every decoder the helper knows met real values.
    for (const char *oid : {"2.5.29.19", "2.5.29.15", "2.5.29.37", "2.5.29.14", "2.5.29.35", "2.5.29.17",
                            "1.3.6.1.5.5.7.1.1", "2.5.29.31", "2.5.29.32", "2.5.29.30", "2.5.29.36", "2.5.29.54"})
        EXPECT_GT(per_oid[oid], 0) << oid;
}

namespace {

// Every reader of the layer over one certificate: names, keys, each
// extension's own decoder and a few others that must refuse it.
void read_everything(KESTA_PKI_CERT *cert)
{
    // Runs every reader and discards its results. The only thing checked is that nothing faults,
    // with the sanitizers watching; each object a reader makes is freed.
    for (kesta_cert_dn *name : {kesta_cert_getsubject(cert), kesta_cert_getissuer(cert)}) {
        Dn dn(name);
        ldap(dn.get(), 1);
        kesta_cert_dn_matchldapstring(dn.get(), ldap(dn.get(), 0).c_str());
        UString(kesta_cert_dn_getdisplayname(dn.get()));
        kesta_cert_dn_equals(dn.get(), dn.get());
    }
    UString(kesta_cert_getsubjectdisplayname(cert));
    Key key(kesta_cert_getpubkey(cert));
    Alg alg(kesta_cert_getpubkeyalgorithm(cert));
    // The RSA and EC conversions are attempted on every key, and whatever a conversion returns is
    // freed.
    if (kesta_crypto_rsakey *rsa = kesta_cert_pubkey_torsapubkey(key.get())) kesta_crypto_rsakey_free(rsa);
    if (kesta_ecc_pubkey *ec = kesta_cert_pubkey_toeccpubkey(alg.get(), key.get())) kesta_ecc_freepubkey(ec);
    Big(kesta_cert_pubkey_todsapubkey(key.get()));
    Exts exts(kesta_cert_getexts(cert));
    for (int32_t i = 0; i < kesta_cert_exts_getitemcount(exts.get()); ++i) {
        Ext ext(kesta_cert_exts_getitem(exts.get(), i));
        ours(text(Text(kesta_cert_ext_getextid(ext.get()))), ext.get());
        // These readers are called on every extension whatever its OID, so most of them see a
        // value of the wrong type and must return null.
        kesta_cert_ext_tonull(ext.get());
        kesta_free(kesta_cert_ext_tooid(ext.get()));
        kesta_ustring_free(kesta_cert_ext_toutf8string(ext.get()));
        kesta_ustring_free(kesta_cert_ext_tobmpstring(ext.get()));
        kesta_time_free(kesta_cert_ext_togeneralizedtime(ext.get()));
        kesta_cert_policymaps_free(kesta_cert_ext_topolicymappings(ext.get()));
        kesta_cert_idp_free(kesta_cert_ext_toidp(ext.get()));
        kesta_cert_privkeyusageperiod_free(kesta_cert_ext_toprivkeyusageperiod(ext.get()));
        kesta_cert_digestinfolist_free(kesta_cert_ext_todigestinfolist(ext.get()));
        kesta_cert_attributes_free(kesta_cert_ext_toattrs(ext.get()));
    }
}

} // namespace

// Hostile input: every single-octet change of certificates rich in names and
// extensions is refused or read without a fault (the sanitizers watch).
TEST(CertCorpus, DamagedCertificatesAreRefusedOrReadSafely)
{
    int read = 0, refused = 0;
    // (file, step): the large one every third octet, keeping the run short under the sanitizers.
    for (auto [file, step] : {std::pair{"custom/all_supported_names.pem", 3}, {"custom/cdp_fullname_reasons_crl_issuer.pem", 1}}) {
        std::string path = kesta_test::vectors_dir() + "/x509/" + file;
        const Sample *sample = nullptr;
        // The sample is found by its full path in the corpus; ASSERT_NE below fails if libcrypto
        // did not accept that file.
        for (const Sample &s : corpus())
            if (s.path == path) sample = &s;
        ASSERT_NE(sample, nullptr) << file;
        for (size_t at = 0; at < sample->der.size(); at += size_t(step)) {
            Bytes damaged = sample->der;
            // One bit per chosen octet: even offsets flip the top bit and odd offsets flip the low
            // bit, so offset 4 is XORed with 0x80 and offset 5 with 0x01.
            damaged[at] ^= at % 2 ? 0x01 : 0x80;
            Cert cert = cert_from(damaged);
            if (!cert) {
                ++refused;
                continue;
            }
            ++read;
            read_everything(cert.get());
        }
    }
    // Both counts must be nonzero, so the damage reaches both outcomes: some copies are refused
    // and some are read.
    EXPECT_GT(read, 0);
    EXPECT_GT(refused, 0);
}

// Name chaining of the PKITS certificates: an issuer name equals a subject
// name exactly when libcrypto's X509_NAME_cmp finds them equal (PKITS holds
// names that differ in letter case, white space and string type).
TEST(CertCorpus, PkitsNameEqualityAgreesWithLibcrypto)
{
    // Each PKITS certificate parsed both ways: libcrypto's X509 (freed by hand at the end) and our
    // certificate with its subject and issuer.
    struct Named {
        const Sample *sample;
        X509 *x;
        Cert cert;
        Dn subject, issuer;
    };
    std::vector<Named> certs;
    for (const Sample &s : corpus()) {
        if (s.path.find("PKITS") == std::string::npos) continue;
        const unsigned char *p = s.der.data();
        // The names are left null at first and filled after construction, because they are taken
        // from n.cert.
        Named n{&s, d2i_X509(nullptr, &p, long(s.der.size())), cert_from(s.der), nullptr, nullptr};
        n.subject.reset(kesta_cert_getsubject(n.cert.get()));
        n.issuer.reset(kesta_cert_getissuer(n.cert.get()));
        certs.push_back(std::move(n));
    }
    ASSERT_GT(certs.size(), 300u);
    int equal = 0, differing_octets = 0;
    // Every ordered pair is checked, including a certificate against itself, so the work grows
    // with the square of the PKITS count.
    for (const Named &child : certs) {
        for (const Named &parent : certs) {
            bool theirs = X509_NAME_cmp(X509_get_issuer_name(child.x), X509_get_subject_name(parent.x)) == 0;
            bool mine = kesta_cert_dn_equals(child.issuer.get(), parent.subject.get()) == 1;
            EXPECT_EQ(mine, theirs) << child.sample->path << " issuer / subject " << parent.sample->path;
            if (mine) {
                ++equal;
                // Counts pairs judged equal whose ldap texts still differ, which shows that
                // equality is not just a comparison of the written text.
                differing_octets += ldap(child.issuer.get()) != ldap(parent.subject.get());
            }
        }
    }
    for (Named &n : certs) X509_free(n.x);
    EXPECT_GT(equal, 300);
    EXPECT_GT(differing_octets, 0); // the prepared forms did real work
}
