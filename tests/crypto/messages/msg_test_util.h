// Helpers of the message tests: certificates and keys made by the openssl
// tool, certificate objects, and a DER rewriter (python) for certificates
// openssl cannot make (an RSAES-OAEP subject key).
#pragma once

#include <kesta/cert.h>
#include <kesta/device.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "crypto/pki/cert_test.h"
#include "crypto/pki/openssl_ca.h"
#include "support/peer.h"

namespace msgtest {

using kesta_test::Bytes;

using cert_test::Cert;

inline Cert load_pem(const std::string &pem_path)
{
    std::string out = kesta_test::run_ok({"openssl", "x509", "-in", pem_path, "-outform", "DER"});
    return cert_test::cert_from(Bytes(out.begin(), out.end()));
}

// A self-signed certificate of an openssl key of any kind that `openssl req
// -x509` can sign with (RSA, RSA-PSS, DSA, EC); ext: config lines.
inline std::string self_signed(const std::string &dir, const std::vector<std::string> &genpkey,
                               const std::string &ext = "")
{
    kesta_test::run_ok({"mkdir", "-p", dir});
    std::string key = dir + "/key.pem", pem = dir + "/cert.pem";
    std::vector<std::string> gen = {"openssl", "genpkey", "-out", key};
    gen.insert(gen.end(), genpkey.begin(), genpkey.end());
    kesta_test::run_ok(gen);
    kesta_test::write_file(dir + "/req.cnf", "[req]\ndistinguished_name=dn\n[dn]\n[ext]\n" + ext);
    std::vector<std::string> req = {"openssl", "req", "-new", "-x509", "-key", key, "-subj", "/CN=holder",
                                    "-days", "10", "-config", dir + "/req.cnf", "-out", pem};
    if (!ext.empty()) req.insert(req.end(), {"-extensions", "ext"});
    kesta_test::run_ok(req);
    return dir;
}

// cert (PEM) with its SubjectPublicKeyInfo algorithm replaced by the DER of
// another AlgorithmIdentifier (hex); the signature is left as it was (the
// holder does not check it).
inline Bytes with_spki_algorithm(const std::string &pem, const std::string &algorithm_hex)
{
    static const std::string kScript = std::string(openssl_ca::kPyDer) + R"(
der = subprocess.run(['openssl', 'x509', '-in', sys.argv[1], '-outform', 'DER'], capture_output=True, check=True).stdout
def kids(b, s, e):
    out = []; i = s
    while i < e:
        _, _, end = tlv(b, i); out.append(b[i:end]); i = end
    return out
_, c0, c1 = tlv(der, 0)
tbs, alg, sig = kids(der, c0, c1)
_, t0, t1 = tlv(tbs, 0)
parts = kids(tbs, t0, t1)
# version [0] present: spki is the 7th element, else the 6th
k = 6 if parts[0][0] == 0xA0 else 5
spki = parts[k]; _, s0, s1 = tlv(spki, 0)
old_alg, key = kids(spki, s0, s1)
parts[k] = enc(0x30, bytes.fromhex(sys.argv[2]) + key)
sys.stdout.buffer.write(enc(0x30, enc(0x30, b''.join(parts)) + alg + sig))
)";
    std::string out = kesta_test::run_ok({kesta_test::python(), "-c", kScript, pem, algorithm_hex});
    return Bytes(out.begin(), out.end());
}

}  // namespace msgtest

#include <kesta/msg.h>

#include "crypto/devices/signature_fixture.h"

namespace msgtest {

// A signer: a key of the openssl tool on the software device and its
// certificate, issued by the test root with openssl.
struct SignerKey {
    const sigtest::PeerKey *key = nullptr;
    std::string pem;  // certificate
    Bytes der;
    Cert cert;
};

// The root of the message tests (EC P-256, made by openssl).
struct Root {
    openssl_ca::Pki pki{openssl_ca::Alg::Ec};
    openssl_ca::Node node = pki.root("/CN=Message Test Root");
};
inline const Root &root()
{
    static Root r;
    return r;
}

// A certificate for key issued by the root (or by ca); ext: extension config lines.
inline SignerKey issue(const sigtest::PeerKey &key, const std::string &subject, const std::string &ext, bool sm2 = false,
                       const openssl_ca::Node &ca = root().node)
{
    static int n = 0;
    std::string base = kesta_test::temp_dir() + "/signer" + std::to_string(n++);
    std::vector<std::string> req = {"openssl", "req", "-new", "-key", key.priv, "-subj", subject, "-out", base + ".csr"};
    if (sm2) req.insert(req.end(), {"-sigopt", "distid:1234567812345678"});
    kesta_test::run_ok(req);
    kesta_test::write_file(base + ".ext", "[ext]\n" + ext);
    std::vector<std::string> x509 = {"openssl", "x509", "-req", "-in", base + ".csr", "-CA", ca.pem,
                                     "-CAkey", ca.key, "-set_serial", std::to_string(100 + n), "-days",
                                     "30", "-sha256", "-extfile", base + ".ext", "-extensions", "ext", "-out",
                                     base + ".pem"};
    if (sm2) x509.insert(x509.end(), {"-vfyopt", "distid:1234567812345678"});
    kesta_test::run_ok(x509);
    SignerKey s;
    s.key = &key;
    s.pem = base + ".pem";
    std::string der = kesta_test::run_ok({"openssl", "x509", "-in", s.pem, "-outform", "DER"});
    s.der = Bytes(der.begin(), der.end());
    s.cert = cert_test::cert_from(s.der);
    return s;
}

// The certificate with its private key attached (the key imported into the
// software device).
inline void attach_key(SignerKey &s, const std::string &label)
{
    KESTA_PKI_KEYPAIR kp = sigtest::import(*s.key, label);
    ASSERT_NE(kp, nullptr);
    ASSERT_EQ(KestaPKICertSetCertKeyPair(s.cert.get(), kp), 1);
    KestaPKICryptoFreeKeypair(kp);
}

struct SignedData {
    KESTA_PKI_MSG_SIGNEDDATA sd;
    explicit SignedData(int32_t signing) : sd(KestaPKIMsgNewSignedData(signing)) {}
    ~SignedData() { KestaPKIMsgFreeSignedData(sd); }
    operator KESTA_PKI_MSG_SIGNEDDATA() const { return sd; }
};

inline Bytes take(unsigned char *bytes, int32_t length)
{
    Bytes out(bytes, bytes + length);
    KestaPKICryptoFreeMemory(bytes);
    return out;
}

}  // namespace msgtest
