// Helpers of the signing and verification tests: keys made by the openssl
// tool (RSA, DSA, EC on P-256, SM2) imported into the software device, the
// digests the openssl tool computes, and the signature numbers with the
// openssl command that checks each.
#pragma once

#include <kesta/crypto.h>
#include <kesta/device.h>

#include "support/peer.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace sigtest {

using kesta_test::Bytes;
using kesta_test::run_ok;

// A key of the openssl tool: its files and its "_KEYPAIR" blob.
struct PeerKey {
    std::string priv;  // PEM private key
    std::string pub;   // PEM SubjectPublicKeyInfo
    Bytes pkcs8;       // DER private key, for the scripted token
    Bytes blob;
    int32_t bits = 0;
};

inline std::string dir()
{
    static std::string d = kesta_test::temp_dir();
    return d;
}

// The colon-hex fields of `openssl pkey -text` ("priv", "pub", "P", "Q", "G").
inline std::map<std::string, Bytes> text_fields(const std::string &priv)
{
    std::istringstream text(run_ok({"openssl", "pkey", "-in", priv, "-text", "-noout"}));
    std::map<std::string, std::string> hex;
    std::string line, key;
    while (std::getline(text, line)) {
        if (!line.empty() && line[0] != ' ') {
            key = line.substr(0, line.find(':'));
            continue;
        }
        for (char c : line)
            if (std::isxdigit(static_cast<unsigned char>(c))) hex[key] += c;
    }
    std::map<std::string, Bytes> out;
    for (auto &[k, v] : hex) out[k] = kesta_test::from_hex(v);
    return out;
}

inline Bytes strip(Bytes b)
{
    while (b.size() > 1 && b[0] == 0) b.erase(b.begin());
    return b;
}
inline Bytes padded(const Bytes &b, size_t n)
{
    Bytes s = strip(b);
    Bytes out(n - std::min(n, s.size()), 0);
    out.insert(out.end(), s.begin(), s.end());
    return out;
}
inline void put32(Bytes &b, size_t v)
{
    for (int shift : {24, 16, 8, 0}) b.push_back(static_cast<unsigned char>(v >> shift));
}

inline Bytes take_blob(int rc, unsigned char *blob, int32_t length)
{
    EXPECT_EQ(rc, 1);
    Bytes out(blob, blob + (rc == 1 ? length : 0));
    KestaPKICryptoFreeMemory(blob);
    return out;
}

inline PeerKey finish(const std::string &name, int32_t bits)
{
    PeerKey k;
    k.priv = dir() + "/" + name + ".pem";
    k.pub = dir() + "/" + name + ".pub";
    run_ok({"openssl", "pkey", "-in", k.priv, "-pubout", "-out", k.pub});
    std::string der = dir() + "/" + name + ".p8";
    run_ok({"openssl", "pkey", "-in", k.priv, "-outform", "DER", "-out", der});
    k.pkcs8 = kesta_test::read_file(der);
    k.bits = bits;
    return k;
}

inline PeerKey make_rsa(const std::string &name, int32_t bits)
{
    run_ok({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:" + std::to_string(bits), "-out",
            dir() + "/" + name + ".pem"});
    PeerKey k = finish(name, bits);
    std::string der = dir() + "/" + name + ".rsa";
    run_ok({"openssl", "rsa", "-in", k.priv, "-traditional", "-outform", "DER", "-out", der});
    Bytes d = kesta_test::read_file(der);
    unsigned char *blob = nullptr;
    int32_t length = 0;
    int rc = KestaPKICryptoRSAPrivKeyFromDER(d.data(), int32_t(d.size()), &blob, &length);
    k.blob = take_blob(rc, blob, length);
    return k;
}

// curve: our curve id; algorithm/option: how genpkey makes it.
inline PeerKey make_ec(const std::string &name, int32_t curve, int32_t bits, const std::vector<std::string> &genpkey)
{
    std::vector<std::string> argv{"openssl", "genpkey"};
    argv.insert(argv.end(), genpkey.begin(), genpkey.end());
    argv.insert(argv.end(), {"-out", dir() + "/" + name + ".pem"});
    run_ok(argv);
    PeerKey k = finish(name, bits);
    auto f = text_fields(k.priv);
    size_t c = size_t(bits + 7) / 8;
    Bytes x(f["pub"].begin() + 1, f["pub"].begin() + 1 + long(c)), y(f["pub"].begin() + 1 + long(c), f["pub"].end());
    Bytes d = padded(f["priv"], c);
    unsigned char *blob = nullptr;
    int32_t length = 0;
    int rc = KestaPKICryptoEncodeECCKeyPair(curve, x.data(), int32_t(c), y.data(), int32_t(c), d.data(), int32_t(c),
                                            &blob, &length);
    k.blob = take_blob(rc, blob, length);
    return k;
}

inline PeerKey make_dsa(const std::string &name)
{
    std::string params = dir() + "/" + name + ".param";
    run_ok({"openssl", "genpkey", "-genparam", "-algorithm", "DSA", "-pkeyopt", "dsa_paramgen_bits:2048", "-pkeyopt",
            "dsa_paramgen_q_bits:256", "-out", params});
    run_ok({"openssl", "genpkey", "-paramfile", params, "-out", dir() + "/" + name + ".pem"});
    PeerKey k = finish(name, 2048);
    auto f = text_fields(k.priv);
    Bytes p = strip(f["P"]), q = strip(f["Q"]);
    Bytes body;
    put32(body, p.size());
    body.insert(body.end(), p.begin(), p.end());
    put32(body, q.size());
    body.insert(body.end(), q.begin(), q.end());
    for (const Bytes &part : {padded(f["G"], p.size()), padded(f["priv"], q.size()), padded(f["pub"], p.size())})
        body.insert(body.end(), part.begin(), part.end());
    k.blob = {'_', 'K', 'E', 'Y', 'P', 'A', 'I', 'R'};
    put32(k.blob, 2);
    put32(k.blob, body.size());
    k.blob.insert(k.blob.end(), body.begin(), body.end());
    return k;
}

// The keys of one test program, made once.
struct Keys {
    PeerKey rsa = make_rsa("rsa", 2048);
    PeerKey rsa1024 = make_rsa("rsa1024", 1024);
    PeerKey dsa = make_dsa("dsa");
    PeerKey ec = make_ec("ec", 3, 256, {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"});
    PeerKey sm2 = make_ec("sm2", 7, 256, {"-algorithm", "SM2"});
};
inline const Keys &keys()
{
    static Keys k;
    return k;
}

// A key pair of the software device holding a peer key (key type changed
// in the blob when given).
inline KESTA_PKI_KEYPAIR import(const PeerKey &key, const std::string &label, int32_t key_type = 0)
{
    Bytes blob = key.blob;
    if (key_type) blob[11] = static_cast<unsigned char>(key_type);
    KESTA_PKI_KEYPAIR kp = nullptr;
    EXPECT_EQ(KestaPKICryptoImportKeypair(KestaPKICryptoGetPseudoDevice(), blob.data(), int32_t(blob.size()), 2,
                                          label.c_str(), &kp),
              1)
        << label;
    return kp;
}

// The openssl tool's digest of a file ("md5", ..., "sm3"; "md5-sha1" is MD5 then SHA-1).
inline Bytes peer_digest(const std::string &hash, const std::string &file)
{
    if (hash == "md5-sha1") {
        Bytes a = peer_digest("md5", file), b = peer_digest("sha1", file);
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }
    std::string out = dir() + "/digest.bin";
    run_ok({"openssl", "dgst", "-" + hash, "-binary", "-out", out, file});
    return kesta_test::read_file(out);
}

// The SM2 Z value that Python computes with hashlib from the curve's a, b
// and G as `openssl ecparam -param_enc explicit` prints them, for an
// uncompressed point (04 X Y) and an identity of `bits` bits.
inline Bytes peer_z(const std::string &curve, const std::string &hash, const Bytes &point, const Bytes &id, int bits)
{
    static const char *script = R"(
import hashlib, subprocess, sys
curve, hname, point, ident, bits = sys.argv[1], sys.argv[2], bytes.fromhex(sys.argv[3]), bytes.fromhex(sys.argv[4]), int(sys.argv[5])
text = subprocess.run(['openssl', 'ecparam', '-name', curve, '-param_enc', 'explicit', '-text', '-noout'],
                      capture_output=True, text=True, check=True).stdout
fields, key = {}, None
for line in text.splitlines():
    if line and not line.startswith(' '):
        key = line.split(':')[0]
    elif key:
        fields[key] = fields.get(key, '') + line.strip().replace(':', '')
c = (len(point) - 1) // 2
num = lambda h: int(h, 16).to_bytes(c, 'big')
g = fields['Generator (uncompressed)'][2:]
data = bits.to_bytes(2, 'big') + ident + num(fields['A']) + num(fields['B']) + num(g[:2*c]) + num(g[2*c:]) + point[1:]
print(hashlib.new(hname, data).hexdigest())
)";
    std::string hex = run_ok({kesta_test::python(), "-c", script, curve, hash, kesta_test::to_hex(point),
                              kesta_test::to_hex(id), std::to_string(bits)});
    return kesta_test::from_hex(hex.substr(0, hex.find('\n')));
}

// e = hash(Z || data): the digest an SM2 signature with Z signs, Z from peer_z.
inline Bytes peer_sm2_digest(const std::string &hash, const std::string &pub, const std::string &id,
                             const std::string &file)
{
    std::istringstream text(run_ok({"openssl", "pkey", "-pubin", "-in", pub, "-text", "-noout"}));
    std::string line, point;
    bool in_pub = false;
    while (std::getline(text, line)) {
        if (!line.empty() && line[0] != ' ') in_pub = line.rfind("pub:", 0) == 0;
        else if (in_pub)
            for (char c : line)
                if (std::isxdigit(static_cast<unsigned char>(c))) point += c;
    }
    Bytes in = peer_z("SM2", hash, kesta_test::from_hex(point), Bytes(id.begin(), id.end()), int(id.size() * 8));
    Bytes message = kesta_test::read_file(file);
    in.insert(in.end(), message.begin(), message.end());
    std::string joined = dir() + "/z-and-data.bin";
    kesta_test::write_file(joined, in);
    return peer_digest(hash, joined);
}

// How the openssl tool checks a signature of data over a whole message.
enum class Peer {
    kDgst,        // openssl dgst -<hash> -verify (DigestInfo RSA, DSA, ECDSA)
    kPss,         // openssl dgst with the PSS options
    kRawDigest,   // openssl pkeyutl -verify over the digest (bare RSA, SM3-ECDSA, SM2 without Z)
    kMd5Sha1,     // openssl pkeyutl -verify -pkeyopt digest:md5-sha1 over the 36-byte digest
    kSm2,         // libcrypto's SM2 curve arithmetic over hash(Z || data), Z from Python
    kSm3Rsa,      // openssl pkeyutl -verifyrecover gives the SM3 DigestInfo
};

// SM2 verification (GB/T 32918.2 section 7) of a DER signature over the
// digest e of any length, in libcrypto's arithmetic on the SM2 curve: openssl
// 3.0 itself checks SM2 signatures only over 32-byte digests. 0 when valid.
inline int sm2_check(const std::string &pub_pem, const Bytes &e, const Bytes &sig)
{
    FILE *f = std::fopen(pub_pem.c_str(), "r");
    EVP_PKEY *key = f ? PEM_read_PUBKEY(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) std::fclose(f);
    unsigned char point[65];
    size_t point_length = 0;
    EC_GROUP *group = EC_GROUP_new_by_curve_name(NID_sm2);
    EC_POINT *P = EC_POINT_new(group), *R = EC_POINT_new(group);
    BN_CTX *ctx = BN_CTX_new();
    const unsigned char *der = sig.data();
    ECDSA_SIG *rs = d2i_ECDSA_SIG(nullptr, &der, long(sig.size()));
    BIGNUM *t = BN_new(), *x1 = BN_new(), *check = BN_bin2bn(e.data(), int(e.size()), nullptr);
    const BIGNUM *n = EC_GROUP_get0_order(group);
    bool ok = key && rs &&
              EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &point_length) &&
              EC_POINT_oct2point(group, P, point, point_length, ctx);
    const BIGNUM *r = rs ? ECDSA_SIG_get0_r(rs) : nullptr, *s = rs ? ECDSA_SIG_get0_s(rs) : nullptr;
    ok = ok && !BN_is_zero(r) && !BN_is_zero(s) && BN_cmp(r, n) < 0 && BN_cmp(s, n) < 0 &&
         BN_mod_add(t, r, s, n, ctx) && !BN_is_zero(t) && EC_POINT_mul(group, R, s, P, t, ctx) &&
         EC_POINT_get_affine_coordinates(group, R, x1, nullptr, ctx) && BN_mod_add(check, check, x1, n, ctx) &&
         BN_cmp(check, r) == 0;
    BN_free(t);
    BN_free(x1);
    BN_free(check);
    ECDSA_SIG_free(rs);
    BN_CTX_free(ctx);
    EC_POINT_free(P);
    EC_POINT_free(R);
    EC_GROUP_free(group);
    EVP_PKEY_free(key);
    return ok ? 0 : 1;
}

// The DigestInfo prefix of SM3 (OID 1.2.156.10197.1.401, NULL parameters).
inline Bytes sm3_digest_info(const Bytes &digest)
{
    Bytes out = kesta_test::from_hex("3030300c06082a811ccf550183110500" "0420");
    out.insert(out.end(), digest.begin(), digest.end());
    return out;
}

// What the public-key operation of an RSA signature gives back, stripped of
// its PKCS #1 v1.5 type 1 padding by openssl pkeyutl.
inline Bytes rsa_recover(const std::string &pub, const Bytes &sig)
{
    std::string sig_file = dir() + "/recover.sig", out_file = dir() + "/recover.out";
    kesta_test::write_file(sig_file, sig);
    unlink(out_file.c_str());
    kesta_test::run({"openssl", "pkeyutl", "-verifyrecover", "-pubin", "-inkey", pub, "-in", sig_file, "-out",
                     out_file});
    return kesta_test::read_file(out_file);
}

struct Case {
    int32_t number;
    const char *key;   // "rsa", "dsa", "ec", "sm2"
    const char *hash;  // openssl's name
    Peer peer;
    kesta_pki_pss_param pss;
};

// Every signature number the streaming operations take, PSS in several forms.
inline const std::vector<Case> &streaming_cases()
{
    static const std::vector<Case> cases = {
        {1, "rsa", "md5", Peer::kDgst, {}},        {2, "rsa", "sha1", Peer::kDgst, {}},
        {3, "rsa", "sha224", Peer::kDgst, {}},     {4, "rsa", "sha256", Peer::kDgst, {}},
        {5, "rsa", "sha384", Peer::kDgst, {}},     {6, "rsa", "sha512", Peer::kDgst, {}},
        {7, "rsa", "md5", Peer::kRawDigest, {}},   {8, "rsa", "sha1", Peer::kRawDigest, {}},
        {9, "rsa", "sha224", Peer::kRawDigest, {}}, {10, "rsa", "sha256", Peer::kRawDigest, {}},
        {11, "rsa", "sha384", Peer::kRawDigest, {}}, {12, "rsa", "sha512", Peer::kRawDigest, {}},
        {13, "dsa", "sha1", Peer::kDgst, {}},      {14, "dsa", "sha224", Peer::kDgst, {}},
        {15, "dsa", "sha256", Peer::kDgst, {}},    {16, "ec", "sha1", Peer::kDgst, {}},
        {17, "ec", "sha224", Peer::kDgst, {}},     {18, "ec", "sha256", Peer::kDgst, {}},
        {19, "ec", "sha384", Peer::kDgst, {}},     {20, "ec", "sha512", Peer::kDgst, {}},
        {21, "rsa", "md5-sha1", Peer::kMd5Sha1, {}},
        {22, "rsa", "sha256", Peer::kPss, {3, 32, 0x4000}},
        {22, "rsa", "sha1", Peer::kPss, {1, 20, 0x2000}},
        {22, "rsa", "sha512", Peer::kPss, {5, 64, 0x6000}},
        {22, "rsa", "sha384", Peer::kPss, {1, 0, 0x5000}},
        {22, "rsa", "md5", Peer::kPss, {3, 16, 0x1000}},
        {22, "rsa", "sha224", Peer::kPss, {4, 28, 0x3000}},
        {23, "ec", "sm3", Peer::kRawDigest, {}},   {24, "rsa", "sm3", Peer::kRawDigest, {}},
        {25, "sm2", "sm3", Peer::kSm2, {}},        {26, "sm2", "sha1", Peer::kSm2, {}},
        {27, "sm2", "sha224", Peer::kSm2, {}},     {28, "sm2", "sha256", Peer::kSm2, {}},
        {29, "sm2", "sha384", Peer::kSm2, {}},     {30, "sm2", "sha512", Peer::kSm2, {}},
        {31, "rsa", "sm3", Peer::kSm3Rsa, {}},       {33, "sm2", "sm3", Peer::kRawDigest, {}},
    };
    return cases;
}

inline const PeerKey &key_of(const Case &c)
{
    const Keys &k = keys();
    std::string name = c.key;
    return name == "rsa" ? k.rsa : name == "dsa" ? k.dsa : name == "ec" ? k.ec : k.sm2;
}

inline const char *mgf1_name(int32_t selector)
{
    static const char *names[] = {"", "sha1", "sha224", "sha256", "sha384", "sha512"};
    return selector >= 1 && selector <= 5 ? names[selector] : "";
}

// The digest that a signature of the case over the file signs.
inline Bytes signed_digest(const Case &c, const std::string &file, const std::string &sm2_id = "1234567812345678")
{
    if (c.peer == Peer::kSm2) return peer_sm2_digest(c.hash, key_of(c).pub, sm2_id, file);
    return peer_digest(c.hash, file);
}

// 0 when the openssl tool accepts sig as the case's signature over the file
// (whose digest, as the case computes it, is `digest`).
inline int peer_verify(const Case &c, const Bytes &sig, const std::string &file, const Bytes &digest)
{
    std::string sig_file = dir() + "/sig.bin", digest_file = dir() + "/digest-in.bin";
    kesta_test::write_file(sig_file, sig);
    kesta_test::write_file(digest_file, digest);
    const std::string pub = key_of(c).pub;
    std::vector<std::string> argv;
    switch (c.peer) {
    case Peer::kDgst:
        argv = {"openssl", "dgst", std::string("-") + c.hash, "-verify", pub, "-signature", sig_file, file};
        break;
    case Peer::kPss:
        argv = {"openssl", "dgst", std::string("-") + c.hash, "-sigopt", "rsa_padding_mode:pss", "-sigopt",
                "rsa_pss_saltlen:" + std::to_string(c.pss.salt_length), "-sigopt",
                std::string("rsa_mgf1_md:") + mgf1_name(c.pss.mgf1), "-verify", pub, "-signature", sig_file, file};
        break;
    case Peer::kMd5Sha1:
        argv = {"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", pub, "-pkeyopt", "digest:md5-sha1",
                "-in", digest_file, "-sigfile", sig_file};
        break;
    case Peer::kRawDigest:
        argv = {"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", pub, "-in", digest_file, "-sigfile", sig_file};
        break;
    case Peer::kSm2:
        return sm2_check(pub, digest, sig);
    case Peer::kSm3Rsa:
        return rsa_recover(pub, sig) == sm3_digest_info(digest) ? 0 : 1;
    }
    return kesta_test::run(argv);
}

// The caller's digest of a one-shot signature checked by openssl pkeyutl
// (the signature scheme applied to the digest as given).
inline int peer_verify_digest(const Case &c, const Bytes &sig, const Bytes &digest)
{
    if (c.peer == Peer::kSm2) return sm2_check(key_of(c).pub, digest, sig);
    if (c.peer == Peer::kSm3Rsa) return rsa_recover(key_of(c).pub, sig) == sm3_digest_info(digest) ? 0 : 1;
    std::string sig_file = dir() + "/sig.bin", digest_file = dir() + "/digest-in.bin";
    kesta_test::write_file(sig_file, sig);
    kesta_test::write_file(digest_file, digest);
    std::vector<std::string> argv{"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", key_of(c).pub,
                                  "-in", digest_file, "-sigfile", sig_file};
    if (c.peer == Peer::kDgst && std::string(c.key) == "rsa") argv.insert(argv.end(), {"-pkeyopt", std::string("digest:") + c.hash});
    if (c.peer == Peer::kMd5Sha1) argv.insert(argv.end(), {"-pkeyopt", "digest:md5-sha1"});
    if (c.peer == Peer::kPss)
        argv.insert(argv.end(), {"-pkeyopt", "rsa_padding_mode:pss", "-pkeyopt", std::string("digest:") + c.hash,
                                 "-pkeyopt", "rsa_pss_saltlen:" + std::to_string(c.pss.salt_length), "-pkeyopt",
                                 std::string("rsa_mgf1_md:") + mgf1_name(c.pss.mgf1)});
    return kesta_test::run(argv);
}

inline std::string trace(const Case &c)
{
    return "signature " + std::to_string(c.number) + " " + c.hash;
}

}  // namespace sigtest
