// Certificates, CRLs and certification requests of the real world: every
// file of the cryptography vectors that libcrypto (the parser behind the
// openssl tool) accepts must decode, write back its own octets and give the
// to-be-signed octets that Python's cryptography cuts out. Files libcrypto
// refuses must be refused or decoded cleanly. The same for RSA, EC P-256 and
// SM2/SM3 material made by the openssl tool, in DER, PEM and Base64, and for
// a certificate rewritten in BER with indefinite lengths.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "asn1_test.h"

using namespace asn1_test;
namespace fs = std::filesystem;

namespace {

enum Kind { kNone, kCert, kCrl, kCsr };

struct Expected {
    Kind kind = kNone;
    Bytes der;               // the encoding libcrypto read (its kept original octets)
    bool times_valid = true; // libcrypto reads times lazily; false when it calls one invalid
};

bool times_valid(X509 *x)
{
    return ASN1_TIME_check(X509_get0_notBefore(x)) == 1 && ASN1_TIME_check(X509_get0_notAfter(x)) == 1;
}

bool times_valid(X509_CRL *c)
{
    if (ASN1_TIME_check(X509_CRL_get0_lastUpdate(c)) != 1) return false;
    if (X509_CRL_get0_nextUpdate(c) && ASN1_TIME_check(X509_CRL_get0_nextUpdate(c)) != 1) return false;
    STACK_OF(X509_REVOKED) *revoked = X509_CRL_get_REVOKED(c);
    for (int i = 0; i < sk_X509_REVOKED_num(revoked); ++i)
        if (ASN1_TIME_check(X509_REVOKED_get0_revocationDate(sk_X509_REVOKED_value(revoked, i))) != 1) return false;
    return true;
}

bool times_valid(X509_REQ *) { return true; }

template <typename T, typename D2I, typename PEMREAD, typename I2D, typename FREE>
bool try_load(const Bytes &data, D2I d2i, PEMREAD pem, I2D i2d, FREE free_fn, Bytes *der, bool *times)
{
    const unsigned char *p = data.data();
    T *obj = d2i(nullptr, &p, long(data.size()));
    if (!obj) {
        BIO *bio = BIO_new_mem_buf(data.data(), int(data.size()));
        obj = pem(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
    }
    if (!obj) return false;
    unsigned char *out = nullptr;
    int n = i2d(obj, &out);
    bool ok = n > 0;
    if (ok) der->assign(out, out + n);
    *times = times_valid(obj);
    OPENSSL_free(out);
    free_fn(obj);
    return ok;
}

Expected load_with_libcrypto(const Bytes &data)
{
    Expected e;
    if (try_load<X509>(data, d2i_X509, PEM_read_bio_X509, i2d_X509, X509_free, &e.der, &e.times_valid))
        e.kind = kCert;
    else if (try_load<X509_CRL>(data, d2i_X509_CRL, PEM_read_bio_X509_CRL, i2d_X509_CRL, X509_CRL_free, &e.der, &e.times_valid))
        e.kind = kCrl;
    else if (try_load<X509_REQ>(data, d2i_X509_REQ, PEM_read_bio_X509_REQ, i2d_X509_REQ, X509_REQ_free, &e.der, &e.times_valid))
        e.kind = kCsr;
    ERR_clear_error();
    return e;
}

// The to-be-signed octets Python's cryptography cuts out of every file it
// loads, in one interpreter for all files: path -> hex.
std::map<std::string, std::string> python_tbs(const std::vector<std::string> &paths)
{
    std::string list = kesta_test::temp_dir() + "/paths.txt";
    std::ostringstream text;
    for (const auto &p : paths) text << p << "\n";
    kesta_test::write_file(list, text.str());
    std::string script = kesta_test::temp_dir() + "/tbs.py";
    kesta_test::write_file(script, R"PY(
import sys
from cryptography import x509
loaders = [
    (x509.load_der_x509_certificate, x509.load_pem_x509_certificate, lambda o: o.tbs_certificate_bytes),
    (x509.load_der_x509_crl, x509.load_pem_x509_crl, lambda o: o.tbs_certlist_bytes),
    (x509.load_der_x509_csr, x509.load_pem_x509_csr, lambda o: o.tbs_certrequest_bytes),
]
for path in open(sys.argv[1]).read().split("\n"):
    if not path:
        continue
    data = open(path, "rb").read()
    for der, pem, tbs in loaders:
        found = None
        for load in (der, pem):
            try:
                found = tbs(load(data))
                break
            except Exception:
                pass
        if found is not None:
            print(path + "\t" + found.hex())
            break
)PY");
    std::string out = kesta_test::run_ok({kesta_test::python(), "-W", "ignore", script, list});
    std::map<std::string, std::string> result;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        auto tab = line.find('\t');
        if (tab != std::string::npos) result[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return result;
}

int32_t type_of(Kind k)
{
    switch (k) {
    case kCert: return KESTA_ASN1_TYPE_X509PUBKEYCERT;
    case kCrl: return KESTA_ASN1_TYPE_X509CRL;
    default: return KESTA_ASN1_TYPE_PKCS10CERTREQ;
    }
}

// Our input function of the kind.
Value read_input(Kind k, const Bytes &bytes, kesta_err_ctx *ctx = nullptr)
{
    const auto *p = bytes.data();
    auto n = int32_t(bytes.size());
    switch (k) {
    case kCert: return Value(KESTA_ASN1_TYPE_X509PUBKEYCERT, kesta_x509pubkeycert_new(p, n, ctx));
    case kCrl: return Value(KESTA_ASN1_TYPE_X509CRL, kesta_x509crl_new(p, n, ctx));
    default: return Value(KESTA_ASN1_TYPE_PKCS10CERTREQ, kesta_pkcs10certreq_new(p, n, ctx));
    }
}

Bytes tbs_of(Kind k, const Value &v)
{
    int32_t n = 0;
    int (*get)(void *, unsigned char *, int32_t *) = nullptr;
    switch (k) {
    case kCert: get = reinterpret_cast<decltype(get)>(kesta_x509pubkeycert_gettbsocts); break;
    case kCrl: get = reinterpret_cast<decltype(get)>(kesta_x509crl_gettbsocts); break;
    default: get = reinterpret_cast<decltype(get)>(kesta_pkcs10certreq_gettbsocts); break;
    }
    if (get(v.get(), nullptr, &n) != 1) return {};
    Bytes out(static_cast<size_t>(n));
    if (get(v.get(), out.data(), &n) != 1) return {};
    return out;
}

Bytes mem_encode(int32_t type, void *value)
{
    kesta_data_blob *blob = kesta_asn1_mem_encode(type, value);
    if (!blob) return {};
    Bytes out(blob->data, blob->data + blob->length);
    kesta_data_blob_free(blob);
    return out;
}

// The file from its first PEM header on, when it has one with one of our labels.
Bytes pem_part(const Bytes &data, Kind k)
{
    std::string text(data.begin(), data.end());
    static const std::map<Kind, std::vector<std::string>> labels = {
        {kCert, {"CERTIFICATE"}}, {kCrl, {"X509 CRL", "CRL"}}, {kCsr, {"CERTIFICATE REQUEST", "NEW CERTIFICATE REQUEST"}}};
    for (const auto &label : labels.at(k)) {
        auto at = text.find("-----BEGIN " + label + "-----");
        if (at != std::string::npos) return Bytes(data.begin() + long(at), data.end());
    }
    return {};
}

struct Counts {
    int accepted = 0, tbs_checked = 0, pem_checked = 0, refused = 0, pairs = 0, bad_times = 0;
};

// The checks for one input that libcrypto accepts.
void check_accepted(const std::string &name, const Bytes &file, const Expected &e,
                    const std::map<std::string, std::string> &tbs, Counts *counts)
{
    SCOPED_TRACE(name);
    Errors errors;
    Value v = read_input(e.kind, e.der, errors);
    if (!e.times_valid) {
        // A time libcrypto itself calls invalid ("Bad time value") is refused.
        EXPECT_FALSE(v);
        EXPECT_TRUE(errors.has(KESTA_ASN1_ERR_UTCTIME_FORMAT) || errors.has(KESTA_ASN1_ERR_GENTIME_FORMAT));
        ++counts->bad_times;
        return;
    }
    ASSERT_TRUE(v) << "refused, first code " << std::hex << errors.first();
    ++counts->accepted;
    EXPECT_EQ(to_hex(mem_encode(type_of(e.kind), v.get())), to_hex(e.der));
    auto it = tbs.find(name);
    if (it != tbs.end()) {
        EXPECT_EQ(to_hex(tbs_of(e.kind, v)), it->second);
        ++counts->tbs_checked;
    }
    Value copy(type_of(e.kind), kesta_asn1_dupobject(type_of(e.kind), v.get(), nullptr));
    ASSERT_TRUE(copy);
    EXPECT_EQ(to_hex(mem_encode(type_of(e.kind), copy.get())), to_hex(e.der));
    Bytes pem = pem_part(file, e.kind);
    if (!pem.empty()) {
        Value from_pem = read_input(e.kind, pem);
        ASSERT_TRUE(from_pem);
        EXPECT_EQ(to_hex(mem_encode(type_of(e.kind), from_pem.get())), to_hex(e.der));
        ++counts->pem_checked;
    }
}

// A file libcrypto refuses: refused by us, or decoded without memory errors
// (the sanitizers watch) and written again.
void check_refused(const Bytes &file, Counts *counts)
{
    ++counts->refused;
    for (Kind k : {kCert, kCrl, kCsr}) {
        Value v = read_input(k, file);
        if (v) mem_encode(type_of(k), v.get());
    }
}

bool wanted(const fs::path &p)
{
    for (const auto &part : p)
        if (part == "ocsp" || part == "pkcs12" || part == "smime") return false;
    auto ext = p.extension().string();
    return ext != ".ldif" && ext != ".schema" && ext != ".txt";
}

class X509Corpus : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string dir = kesta_test::temp_dir() + "/pki";
        fs::create_directories(dir);
        kesta_test::write_file(dir + "/make.sh", R"SH(
set -e
cd "$1"
ID=distid:1234567812345678
cat > ca.cnf <<EOF
[ca]
default_ca = dflt
[dflt]
database = index.txt
crlnumber = crlnumber
default_md = sha256
default_crl_days = 30
[req]
distinguished_name = dn
[dn]
[ext]
subjectAltName = DNS:a.example.test, email:a@example.test
keyUsage = critical, digitalSignature
EOF
for alg in rsa ec sm2; do
  mkdir $alg; cd $alg
  touch index.txt; echo 01 > crlnumber
  case $alg in
    rsa) openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out ca.key 2>/dev/null; SIG="-sha256"; CRLSIG="-md sha256";;
    ec) openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ca.key; SIG="-sha256"; CRLSIG="-md sha256";;
    sm2) openssl genpkey -algorithm SM2 -out ca.key; SIG="-sm3 -sigopt $ID"; CRLSIG="-md sm3 -sigopt $ID";;
  esac
  openssl req -config ../ca.cnf -x509 -new -key ca.key $SIG -days 30 -subj "/C=CN/O=Kesta Test/OU=Unit $alg/CN=Test CA $alg" -out ca.pem
  openssl req -config ../ca.cnf -new -key ca.key $SIG -subj "/C=DE/O=Kesta Test+OU=Leaf/CN=leaf $alg/emailAddress=leaf@example.test" \
    -addext "subjectAltName = DNS:leaf.example.test" -out req.pem
  VFY=""; [ $alg = sm2 ] && VFY="-vfyopt $ID"
  openssl x509 -req -in req.pem -CA ca.pem -CAkey ca.key -set_serial 4660 $SIG $VFY -days 10 \
    -extfile ../ca.cnf -extensions ext -out leaf.pem 2>/dev/null
  openssl ca -config ../ca.cnf -keyfile ca.key -cert ca.pem -revoke leaf.pem -crl_reason keyCompromise 2>/dev/null
  openssl ca -config ../ca.cnf -keyfile ca.key -cert ca.pem -gencrl $CRLSIG -out crl.pem 2>/dev/null
  for f in ca leaf; do openssl x509 -in $f.pem -outform DER -out $f.der; done
  openssl req -in req.pem -outform DER -out req.der
  openssl crl -in crl.pem -outform DER -out crl.der
  for f in ca leaf req crl; do openssl base64 -in $f.der -out $f.b64; done
  cd ..
done
)SH");
        kesta_test::run_ok({"sh", dir + "/make.sh", dir});
        pki_dir_ = new std::string(dir);
    }
    static void TearDownTestSuite()
    {
        delete pki_dir_;
        pki_dir_ = nullptr;
    }
    static std::string *pki_dir_;
};

std::string *X509Corpus::pki_dir_ = nullptr;

TEST_F(X509Corpus, VectorsAndGeneratedMaterialRoundTrip)
{
    std::vector<std::string> files;
    for (const auto &entry : fs::recursive_directory_iterator(kesta_test::vectors_dir() + "/x509"))
        if (entry.is_regular_file() && wanted(entry.path())) files.push_back(entry.path().string());
    for (const auto &entry : fs::recursive_directory_iterator(*pki_dir_)) {
        auto ext = entry.path().extension().string();
        if (entry.is_regular_file() && (ext == ".pem" || ext == ".der" || ext == ".b64") &&
            entry.path().filename() != "ca.key")
            files.push_back(entry.path().string());
    }
    std::sort(files.begin(), files.end());
    auto tbs = python_tbs(files);
    Counts counts;
    int generated = 0, base64 = 0;
    for (const auto &name : files) {
        Bytes file = kesta_test::read_file(name);
        if (fs::path(name).extension() == ".cp") {
            // CertificatePair files: each member must be a certificate libcrypto reads.
            SCOPED_TRACE(name);
            Decoded pair = decode(KESTA_ASN1_TYPE_X509CERTPAIR, file);
            ASSERT_EQ(pair.rc, 1);
            EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_X509CERTPAIR, pair.value.get())), to_hex(file));
            auto *p = pair.value.as<kesta_x509certpair>();
            for (auto *c : {kesta_x509certpair_getissuedtothisca(p), kesta_x509certpair_getissuedbythisca(p)}) {
                if (!c) continue;
                Bytes der = mem_encode(KESTA_ASN1_TYPE_X509PUBKEYCERT, c);
                EXPECT_EQ(load_with_libcrypto(der).kind, kCert);
            }
            ++counts.pairs;
            continue;
        }
        if (fs::path(name).extension() == ".b64") {
            // Base64 text of generated DER: the same value as the DER file.
            Bytes der = kesta_test::read_file(name.substr(0, name.size() - 4) + ".der");
            Expected e = load_with_libcrypto(der);
            ASSERT_NE(e.kind, kNone) << name;
            Value v = read_input(e.kind, file);
            ASSERT_TRUE(v) << name;
            EXPECT_EQ(to_hex(mem_encode(type_of(e.kind), v.get())), to_hex(der)) << name;
            ++base64;
            continue;
        }
        Expected e = load_with_libcrypto(file);
        if (e.kind == kNone) {
            check_refused(file, &counts);
            continue;
        }
        if (name.rfind(*pki_dir_, 0) == 0) ++generated;
        check_accepted(name, file, e, tbs, &counts);
    }
    // The corpus is what we think it is: nothing silently skipped.
    EXPECT_GT(counts.accepted, 500);
    EXPECT_GT(counts.tbs_checked, 480);
    EXPECT_GT(counts.pem_checked, 100);
    EXPECT_GT(counts.pairs, 300);
    EXPECT_EQ(generated, 24);  // 3 algorithms x 4 structures x (PEM, DER)
    EXPECT_EQ(base64, 12);
    EXPECT_EQ(counts.bad_times, 2);  // badasn1time.pem, crl_invalid_time.der
    std::printf("accepted %d (TBS checked %d, PEM %d), refused %d, pairs %d\n", counts.accepted,
                counts.tbs_checked, counts.pem_checked, counts.refused, counts.pairs);
}

// --- BER: every constructed element rewritten with the indefinite length

struct Tlv {
    size_t header, length;  // header octets, content octets
};

Tlv parse_tlv(const Bytes &b, size_t at)
{
    size_t i = at + 1;
    size_t len = b[i++];
    if (len & 0x80) {
        size_t n = len & 0x7F;
        len = 0;
        while (n--) len = (len << 8) | b[i++];
    }
    return Tlv{i - at, len};
}

// DER -> BER with indefinite lengths for every constructed element; the
// to-be-signed element's new octets go to *tbs (the first child of the top).
Bytes to_indefinite(const Bytes &der, size_t at, size_t end, int depth, Bytes *tbs)
{
    Bytes out;
    bool first_child = true;
    while (at < end) {
        Tlv t = parse_tlv(der, at);
        Bytes element;
        if (der[at] & 0x20) {
            element.push_back(der[at]);
            element.push_back(0x80);
            Bytes inner = to_indefinite(der, at + t.header, at + t.header + t.length, depth + 1, tbs);
            element.insert(element.end(), inner.begin(), inner.end());
            element.push_back(0);
            element.push_back(0);
        } else {
            element.assign(der.begin() + long(at), der.begin() + long(at + t.header + t.length));
        }
        if (depth == 1 && first_child && tbs) *tbs = element;
        first_child = false;
        out.insert(out.end(), element.begin(), element.end());
        at += t.header + t.length;
    }
    return out;
}

TEST_F(X509Corpus, BerCertificateWritesBackItsOwnOctets)
{
    for (const char *alg : {"rsa", "ec", "sm2"}) {
        for (const char *file : {"leaf.der", "crl.der", "req.der"}) {
            std::string name = *pki_dir_ + "/" + alg + "/" + file;
            SCOPED_TRACE(name);
            Bytes der = kesta_test::read_file(name);
            Expected e = load_with_libcrypto(der);
            Bytes tbs;
            Bytes ber = to_indefinite(der, 0, der.size(), 0, &tbs);
            ASSERT_NE(ber, der);
            // libcrypto reads the BER form as the same structure.
            Expected from_ber = load_with_libcrypto(ber);
            ASSERT_EQ(from_ber.kind, e.kind);
            Value v = read_input(e.kind, ber);
            ASSERT_TRUE(v);
            EXPECT_EQ(to_hex(mem_encode(type_of(e.kind), v.get())), to_hex(ber));
            EXPECT_EQ(to_hex(tbs_of(e.kind, v)), to_hex(tbs));
            Value copy(type_of(e.kind), kesta_asn1_dupobject(type_of(e.kind), v.get(), nullptr));
            EXPECT_EQ(to_hex(mem_encode(type_of(e.kind), copy.get())), to_hex(ber));
        }
    }
}

}  // namespace

namespace {

// Damaged input: every truncation and every octet replaced by 00, 80 or FF.
// Nothing may go wrong in memory, and whatever is accepted writes back the
// octets it was read from.
TEST_F(X509Corpus, DamagedInputIsRefusedOrKeptExactly)
{
    for (const char *file : {"ec/leaf.der", "ec/crl.der", "ec/req.der"}) {
        Bytes der = kesta_test::read_file(*pki_dir_ + "/" + file);
        Kind kind = load_with_libcrypto(der).kind;
        ASSERT_NE(kind, kNone) << file;
        int accepted = 0;
        auto check = [&](const Bytes &input) {
            Value v = read_input(kind, input);
            if (!v) return;
            ++accepted;
            EXPECT_EQ(to_hex(mem_encode(type_of(kind), v.get())), to_hex(input)) << file;
        };
        for (size_t n = 1; n < der.size(); ++n) check(Bytes(der.begin(), der.begin() + long(n)));
        for (size_t i = 1; i < der.size(); ++i) {
            for (unsigned char octet : {0x00, 0x80, 0xFF}) {
                Bytes damaged = der;
                damaged[i] = octet;
                check(damaged);
            }
        }
        EXPECT_GT(accepted, 0) << file;  // changes inside values (names, keys, signatures) still decode
    }
}

}  // namespace
