// Small certification authorities run by the openssl tool for the path
// tests: keys (RSA, EC P-256, SM2 with SM3 and the default distinguishing
// identifier), certificates with extensions given as openssl config lines,
// revocations and CRLs from `openssl ca -gencrl`.
#pragma once

#include <kesta/cert.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "support/peer.h"

namespace openssl_ca {

using kesta_test::Bytes;

// Python helpers of the DER rewriting scripts: one TLV's tag, content start
// and end (definite lengths), and an encoder of one TLV.
inline constexpr const char *kPyDer = R"(
import subprocess, sys
def tlv(b, i):
    t = b[i]; n = b[i + 1]; h = 2
    if n & 0x80:
        k = n & 0x7F; n = int.from_bytes(b[i + 2:i + 2 + k], 'big'); h = 2 + k
    return t, i + h, i + h + n
def enc(t, body):
    n = len(body)
    if n < 0x80: return bytes([t, n]) + body
    l = n.to_bytes((n.bit_length() + 7) // 8, 'big')
    return bytes([t, 0x80 | len(l)]) + l + body
)";

enum class Alg { Rsa, Ec, Sm2, Ed25519 };

struct Node {
    std::string dir;  // the CA's own folder (database, CRL number)
    std::string key;  // PEM private key
    std::string pem;  // certificate
    Alg alg = Alg::Ec;
    Bytes der() const
    {
        std::string out = kesta_test::run_ok({"openssl", "x509", "-in", pem, "-outform", "DER"});
        return Bytes(out.begin(), out.end());
    }
};

inline std::vector<std::string> sign_options(Alg alg)
{
    if (alg == Alg::Sm2)
        return {"-sm3", "-sigopt", "distid:1234567812345678"};
    return {"-sha256"};
}

class Pki {
public:
    explicit Pki(Alg alg = Alg::Ec) : alg_(alg), dir_(kesta_test::temp_dir() + "/pki" + std::to_string(next_id())) {
        kesta_test::run_ok({"mkdir", "-p", dir_});
    }

    // A self-signed root; extension lines go into an [ext] section.
    Node root(const std::string &subject, const std::string &ext =
                                              "basicConstraints=critical,CA:TRUE\n"
                                              "keyUsage=critical,keyCertSign,cRLSign\n")
    {
        Node n = fresh();
        write(n.dir + "/ext.cnf", "[ext]\n" + ext);
        std::vector<std::string> argv = {"openssl", "req", "-new", "-x509", "-key", n.key, "-subj", subject,
                                         "-days", "30", "-set_serial", std::to_string(serial_++), "-config",
                                         n.dir + "/req.cnf", "-extensions", "ext", "-out", n.pem};
        write(n.dir + "/req.cnf", "[req]\ndistinguished_name=dn\n[dn]\n[ext]\n" + ext);
        for (auto &o : sign_options(alg_)) argv.push_back(o);
        kesta_test::run_ok(argv);
        return n;
    }

    // A certificate issued by issuer; empty ext makes a version 1
    // certificate. extra: more `openssl x509 -req` arguments (-days ...,
    // -set_serial N in place of the next serial).
    Node issue(const Node &issuer, const std::string &subject, const std::string &ext,
               const std::vector<std::string> &extra = {}, Alg key_alg = Alg(-1))
    {
        Node n = fresh(int(key_alg) == -1 ? alg_ : key_alg);
        std::vector<std::string> req = {"openssl", "req", "-new", "-key", n.key, "-subj", subject,
                                        "-out", n.dir + "/req.csr"};
        if (n.alg == Alg::Sm2) {
            req.push_back("-sigopt");
            req.push_back("distid:1234567812345678");
        }
        kesta_test::run_ok(req);
        std::vector<std::string> argv = {"openssl", "x509", "-req", "-in", n.dir + "/req.csr", "-CA", issuer.pem,
                                         "-CAkey", issuer.key, "-days", "30", "-out", n.pem};
        if (std::find(extra.begin(), extra.end(), "-set_serial") == extra.end())
            argv.insert(argv.end(), {"-set_serial", std::to_string(serial_++)});
        if (!ext.empty()) {
            write(n.dir + "/ext.cnf", "[ext]\n" + ext);
            argv.insert(argv.end(), {"-extfile", n.dir + "/ext.cnf", "-extensions", "ext"});
        }
        for (auto &o : sign_options(issuer.alg)) argv.push_back(o);
        if (n.alg == Alg::Sm2) argv.insert(argv.end(), {"-vfyopt", "distid:1234567812345678"});
        argv.insert(argv.end(), extra.begin(), extra.end());
        kesta_test::run_ok(argv);
        return n;
    }

    // Revokes cert in issuer's database: reason is an `openssl ca
    // -crl_reason` word, or "hold" for certificateHold.
    void revoke(const Node &issuer, const Node &cert, const std::string &reason = "keyCompromise")
    {
        std::vector<std::string> argv = ca_argv(issuer);
        argv.insert(argv.end(), {"-revoke", cert.pem});
        if (reason == "hold") argv.insert(argv.end(), {"-crl_hold", "1.2.840.10040.2.2"});
        else argv.insert(argv.end(), {"-crl_reason", reason});
        kesta_test::run_ok(argv);
    }

    // A CRL of issuer (PEM path); crl_ext: lines of a CRL extension section.
    std::string crl(const Node &issuer, const std::string &crl_ext = "")
    {
        std::string out = issuer.dir + "/crl" + std::to_string(serial_++) + ".pem";
        std::vector<std::string> argv = ca_argv(issuer, crl_ext);
        argv.insert(argv.end(), {"-gencrl", "-out", out});
        if (!crl_ext.empty()) argv.insert(argv.end(), {"-crlexts", "crlext"});
        kesta_test::run_ok(argv);
        return out;
    }

    Alg alg() const { return alg_; }

    // cert once more with its last extension repeated, signed again by
    // issuer (SHA-256): openssl itself never writes an extension twice.
    Node with_repeated_extension(const Node &issuer, const Node &cert)
    {
        static const std::string kScript = std::string(kPyDer) + R"(
der = subprocess.run(['openssl', 'x509', '-in', sys.argv[1], '-outform', 'DER'], capture_output=True, check=True).stdout
_, c0, _ = tlv(der, 0)
_, t0, t1 = tlv(der, c0)
_, a0, a1 = tlv(der, t1)
tbs = der[t0:t1]; parts = []; i = 0
while i < len(tbs):
    _, s, e = tlv(tbs, i); parts.append(tbs[i:e]); i = e
exts = parts[-1]; _, s, _ = tlv(exts, 0); _, s2, e2 = tlv(exts, s)
items = []; j = s2
while j < e2:
    _, _, e = tlv(exts, j); items.append(exts[j:e]); j = e
items.append(items[-1])
parts[-1] = enc(0xA3, enc(0x30, b''.join(items)))
tbs = enc(0x30, b''.join(parts))
sig = subprocess.run(['openssl', 'dgst', '-sha256', '-sign', sys.argv[2]], input=tbs, capture_output=True, check=True).stdout
cert = enc(0x30, tbs + der[t1:a1] + enc(0x03, b'\x00' + sig))
open(sys.argv[3], 'wb').write(cert)
)";
        Node out = cert;
        out.pem = cert.dir + "/repeated.der";
        kesta_test::run_ok({kesta_test::python(), "-c", kScript, cert.pem, issuer.key, out.pem});
        kesta_test::run_ok({"openssl", "x509", "-inform", "DER", "-in", out.pem, "-out", cert.dir + "/repeated.pem"});
        out.pem = cert.dir + "/repeated.pem";
        return out;
    }

private:
    static int next_id()
    {
        static int id = 0;
        return id++;
    }

    Node fresh(Alg key_alg)
    {
        Node n;
        n.alg = key_alg;
        n.dir = dir_ + "/n" + std::to_string(nodes_++);
        kesta_test::run_ok({"mkdir", "-p", n.dir});
        n.key = n.dir + "/key.pem";
        n.pem = n.dir + "/cert.pem";
        std::vector<std::string> gen = {"openssl", "genpkey", "-out", n.key};
        if (key_alg == Alg::Rsa) gen.insert(gen.end(), {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"});
        else if (key_alg == Alg::Ec) gen.insert(gen.end(), {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"});
        else if (key_alg == Alg::Sm2) gen.insert(gen.end(), {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:SM2"});
        else gen.insert(gen.end(), {"-algorithm", "ED25519"});
        kesta_test::run_ok(gen);
        write(n.dir + "/index.txt", "");
        write(n.dir + "/crlnumber", "01\n");
        return n;
    }
    Node fresh() { return fresh(alg_); }

    std::vector<std::string> ca_argv(const Node &issuer, const std::string &crl_ext = "")
    {
        std::string md = alg_ == Alg::Sm2 ? "sm3" : "sha256";
        write(issuer.dir + "/ca.cnf", "[ca]\ndefault_ca=d\n[d]\ndatabase=" + issuer.dir +
                                          "/index.txt\ncrlnumber=" + issuer.dir + "/crlnumber\ncertificate=" +
                                          issuer.pem + "\nprivate_key=" + issuer.key + "\ndefault_md=" + md +
                                          "\ndefault_crl_days=30\n[crlext]\n" + crl_ext);
        std::vector<std::string> argv = {"openssl", "ca", "-batch", "-config", issuer.dir + "/ca.cnf"};
        if (issuer.alg == Alg::Sm2) argv.insert(argv.end(), {"-sigopt", "distid:1234567812345678"});
        return argv;
    }

    static void write(const std::string &path, const std::string &text) { kesta_test::write_file(path, text); }

    Alg alg_;
    std::string dir_;
    int nodes_ = 0;
    int serial_ = 4096;
};

inline KESTA_PKI_CERT *cert_of(const Node &n)
{
    Bytes der = n.der();
    return kesta_cert_new(der.data(), int32_t(der.size()), nullptr);
}

// The serial number as `openssl x509 -serial` prints it (upper-case hex),
// the form of an `openssl ca` index.
inline std::string serial_of(const Node &n)
{
    std::string out = kesta_test::run_ok({"openssl", "x509", "-in", n.pem, "-noout", "-serial"});
    return out.substr(out.find('=') + 1, out.find_first_of("\r\n") - out.find('=') - 1);
}

inline KESTA_PKI_CRL *crl_of(const std::string &pem)
{
    Bytes b = kesta_test::read_file(pem);
    return kesta_crl_new(b.data(), int32_t(b.size()), nullptr);
}

// Extension lines of the usual CA and end-entity certificates.
const std::string kKeyIds = "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n";
const std::string kCa = "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n" + kKeyIds;
const std::string kCaUsage = "keyUsage=critical,keyCertSign,cRLSign\n" + kKeyIds;
const std::string kEe = "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n" + kKeyIds;
const std::string kP1 = "2.16.840.1.101.3.2.1.48.1", kP2 = "2.16.840.1.101.3.2.1.48.2";

// A UTC time a minute from now, as the parameter string and openssl's
// -attime take it.
struct When {
    time_t epoch = std::time(nullptr) + 60;
    std::string text() const
    {
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y%m%d%H%M%SZ", std::gmtime(&epoch));
        return buf;
    }
};

} // namespace openssl_ca
