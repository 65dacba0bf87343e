// PFX import and export and the store interface. The files come from
// `openssl pkcs12 -export` or, where a file must be shaped in a way the tool does not offer
// (two keys, a truncated password, an unknown certificate type), from
// libcrypto's PKCS #12 functions; a bound key is checked against the
// certificate's public key and by a signature that libcrypto verifies.
// Exported files are read by `openssl pkcs12 -legacy`.
#include <kesta/device.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>

#include "cert_test.h"
#include "openssl_ca.h"

using namespace cert_test;
using kesta_test::read_file;
using kesta_test::run;
using kesta_test::run_ok;

namespace {

using Store = Owned<KESTA_PKI_CERT_STORE, kesta_cert_store_close>;

const char kPassword[] = "pfx-Passw0rd";

// A certificate and its key made by the openssl tool, with a chain above it.
struct Identity {
    openssl_ca::Node leaf, ca, root;
    Bytes der, ca_der, root_der;
};

const Identity &identity(openssl_ca::Alg alg, const std::string &curve = "")
{
    static std::map<std::string, Identity> made;
    const std::string name = std::to_string(int(alg)) + curve;
    auto it = made.find(name);
    if (it != made.end()) return it->second;
    openssl_ca::Pki pki(alg);
    Identity id;
    id.root = pki.root("/CN=PFX Root");
    id.ca = pki.issue(id.root, "/CN=PFX CA", "basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign,cRLSign\n");
    if (curve.empty()) {
        id.leaf = pki.issue(id.ca, "/CN=PFX holder", "keyUsage=digitalSignature,keyEncipherment\n");
    } else {
        // a leaf key on another curve, certified by the same CA
        openssl_ca::Node n = pki.issue(id.ca, "/CN=PFX holder", "keyUsage=digitalSignature\n");
        run_ok({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:" + curve, "-out", n.key});
        run_ok({"openssl", "req", "-new", "-key", n.key, "-subj", "/CN=PFX holder", "-out", n.dir + "/c.csr"});
        run_ok({"openssl", "x509", "-req", "-in", n.dir + "/c.csr", "-CA", id.ca.pem, "-CAkey", id.ca.key,
                "-set_serial", "77", "-days", "30", "-out", n.pem});
        id.leaf = n;
    }
    id.der = id.leaf.der();
    id.ca_der = id.ca.der();
    id.root_der = id.root.der();
    return made.emplace(name, id).first->second;
}

// `openssl pkcs12 -export` of the leaf with the given extra arguments.
Bytes openssl_pfx(const Identity &id, const std::vector<std::string> &extra, const std::string &password = kPassword)
{
    static int counter = 0;
    std::string out = kesta_test::temp_dir() + "/o" + std::to_string(counter++) + ".p12";
    std::vector<std::string> argv = {"openssl", "pkcs12", "-export", "-inkey", id.leaf.key, "-in", id.leaf.pem,
                                     "-passout", "pass:" + password, "-out", out};
    argv.insert(argv.end(), extra.begin(), extra.end());
    run_ok(argv);
    return read_file(out);
}

std::string chain_file(const Identity &id)
{
    std::string path = id.leaf.dir + "/chain.pem";
    kesta_test::write_file(path, kesta_test::read_text(id.ca.pem) + kesta_test::read_text(id.root.pem));
    return path;
}

Store load(const Bytes &pfx, const char *password = kPassword)
{
    return Store(KestaPKICertLoadPFX(pfx.data(), int32_t(pfx.size()), password));
}

Bytes der_of(const KESTA_PKI_CERT *cert)
{
    Blob der(kesta_cert_encode(const_cast<KESTA_PKI_CERT *>(cert)));
    return der ? Bytes(der->data, der->data + der->length) : Bytes();
}

kesta_privkey_attr *key_attr(const KESTA_PKI_CERT *cert)
{
    void *attr = nullptr;
    return kesta_cert_getattribute(cert, KESTA_PKI_CERT_ATTR_PRIVKEY_INFO, &attr) == 1
               ? static_cast<kesta_privkey_attr *>(attr)
               : nullptr;
}

// The indexes of the store's certificates that carry a private key.
std::vector<int> keyed(const KESTA_PKI_CERT_STORE *store)
{
    std::vector<int> out;
    for (int32_t i = 0; i < kesta_cert_store_getcertcount(store); ++i) {
        Cert c(kesta_cert_store_getcert(store, i));
        kesta_privkey_attr *attr = key_attr(c.get());
        if (attr) out.push_back(i);
        kesta_crypto_privkey_attr_free(attr);
    }
    return out;
}

// The store certificate that carries the key is the leaf, and its key pair
// is the leaf's private key: same public key, and a signature of it that
// libcrypto verifies with the certificate (signature 0: the public key only).
void expect_bound_to(const KESTA_PKI_CERT_STORE *store, const Identity &id, int32_t signature)
{
    ASSERT_NE(store, nullptr);
    std::vector<int> with_key = keyed(store);
    ASSERT_EQ(with_key.size(), 1u);
    Cert cert(kesta_cert_store_getcert(store, with_key[0]));
    EXPECT_EQ(der_of(cert.get()), id.der);
    kesta_privkey_attr *attr = key_attr(cert.get());
    ASSERT_NE(attr, nullptr);
    EXPECT_EQ(utf8(attr->provider), "KESTACryptoDevice");
    ASSERT_NE(attr->key_name, nullptr);
    EXPECT_EQ(std::strlen(attr->key_name), 40u);
    EXPECT_EQ(std::strspn(attr->key_name, "0123456789ABCDEF"), 40u);
    auto keypair = static_cast<KESTA_PKI_KEYPAIR>(attr->key_record);
    ASSERT_NE(keypair, nullptr);

    KESTA_PKI_PUBLICKEY pub = KestaPKICryptoGetPublicKeyFromKeypair(keypair);
    unsigned char *spki = nullptr;
    int32_t spki_length = 0;
    ASSERT_EQ(KestaPKICryptoGetSubjectPublicKeyInfoEncode(pub, &spki, &spki_length), 1);
    std::string peer_spki = run_ok({"sh", "-c", "openssl x509 -in " + id.leaf.pem +
                                                    " -pubkey -noout | openssl pkey -pubin -outform DER"});
    EXPECT_EQ(Bytes(spki, spki + spki_length), Bytes(peer_spki.begin(), peer_spki.end()));
    KestaPKICryptoFreeMemory(spki);
    KestaPKICryptoFreePublicKey(pub);

    if (!signature) {  // the public key alone
        kesta_crypto_privkey_attr_free(attr);
        return;
    }
    unsigned char digest[32];
    unsigned int digest_length = 0;
    const char message[] = "signed with an imported key";
    EVP_Digest(message, sizeof message - 1, digest, &digest_length, EVP_sha256(), nullptr);
    unsigned char *sig = nullptr;
    int32_t sig_length = 0;
    ASSERT_EQ(KestaPKICryptoSignHash(keypair, signature, nullptr, digest, 32, &sig, &sig_length), 1);
    const unsigned char *p = id.der.data();
    X509 *x509 = d2i_X509(nullptr, &p, long(id.der.size()));
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(X509_get0_pubkey(x509), nullptr);
    ASSERT_EQ(EVP_PKEY_verify_init(ctx), 1);
    EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
    EXPECT_EQ(EVP_PKEY_verify(ctx, sig, size_t(sig_length), digest, 32), 1);
    EVP_PKEY_CTX_free(ctx);
    X509_free(x509);
    KestaPKICryptoFreeMemory(sig);
    kesta_crypto_privkey_attr_free(attr);
}

// --- PFX files shaped with libcrypto ---

EVP_PKEY *peer_key(const std::string &pem)
{
    FILE *f = fopen(pem.c_str(), "r");
    EVP_PKEY *key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    return key;
}

X509 *peer_cert(const Bytes &der)
{
    const unsigned char *p = der.data();
    return d2i_X509(nullptr, &p, long(der.size()));
}

struct PeerBag {
    enum Kind { Key, ShroudedKey, Cert } kind;
    std::string key_pem;  // Key, ShroudedKey
    Bytes cert_der;       // Cert
    std::string key_id;   // "" for none
};

// The DER of a PFX made with libcrypto, which is released.
Bytes take_pfx(PKCS12 *p12)
{
    unsigned char *der = nullptr;
    int n = i2d_PKCS12(p12, &der);
    Bytes out(der, der + n);
    OPENSSL_free(der);
    PKCS12_free(p12);
    return out;
}

// SafeContents of the bags in one data or encrypted-data ContentInfo.
// patch: byte edits on the DER of the data ContentInfo before the MAC.
Bytes peer_pfx(const std::vector<PeerBag> &bags, int content_nid, const std::string &password,
               const std::function<void(Bytes &)> &patch = nullptr, int mac_iterations = 2048)
{
    STACK_OF(PKCS12_SAFEBAG) *safe = nullptr;
    for (const PeerBag &b : bags) {
        PKCS12_SAFEBAG *bag = nullptr;
        if (b.kind == PeerBag::Cert) {
            X509 *x = peer_cert(b.cert_der);
            bag = PKCS12_add_cert(&safe, x);
            X509_free(x);
        } else {
            EVP_PKEY *k = peer_key(b.key_pem);
            bag = PKCS12_add_key(&safe, k, 0, 2048,
                                 b.kind == PeerBag::Key ? -1 : NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
                                 password.c_str());
            EVP_PKEY_free(k);
        }
        EXPECT_NE(bag, nullptr);
        if (!b.key_id.empty())
            PKCS12_add_localkeyid(bag, (unsigned char *)b.key_id.data(), int(b.key_id.size()));
    }
    STACK_OF(PKCS7) *safes = nullptr;
    PKCS12_add_safe(&safes, safe, content_nid, 2048, password.c_str());
    sk_PKCS12_SAFEBAG_pop_free(safe, PKCS12_SAFEBAG_free);
    if (patch) {
        PKCS7 *p7 = sk_PKCS7_pop(safes);
        unsigned char *der = nullptr;
        int n = i2d_PKCS7(p7, &der);
        Bytes bytes(der, der + n);
        OPENSSL_free(der);
        PKCS7_free(p7);
        patch(bytes);
        const unsigned char *p = bytes.data();
        sk_PKCS7_push(safes, d2i_PKCS7(nullptr, &p, long(bytes.size())));
    }
    PKCS12 *p12 = PKCS12_add_safes(safes, 0);
    sk_PKCS7_pop_free(safes, PKCS7_free);
    if (mac_iterations) PKCS12_set_mac(p12, password.c_str(), -1, nullptr, 0, mac_iterations, EVP_sha1());
    return take_pfx(p12);
}

// A DER length of n.
Bytes der_length(size_t n)
{
    if (n < 0x80) return {uint8_t(n)};
    if (n < 0x100) return {0x81, uint8_t(n)};
    return {0x82, uint8_t(n >> 8), uint8_t(n)};
}

// The header length and content length of the DER value at pos.
std::pair<size_t, size_t> tlv(const Bytes &der, size_t pos)
{
    size_t first = der[pos + 1];
    if (first < 0x80) return {2, first};
    size_t count = first & 0x7F, length = 0;
    for (size_t i = 0; i < count; ++i) length = length << 8 | der[pos + 2 + i];
    return {2 + count, length};
}

// A PFX without MAC given a SHA-1 MacData whose key libcrypto derives from
// raw BMPString password bytes (RFC 7292 appendix B with those bytes as P).
Bytes with_mac_of_bmp(const Bytes &pfx, const Bytes &bmp_password)
{
    // PFX { version, authSafe ContentInfo { id-data, [0] { OCTET STRING } } }
    size_t pos = tlv(pfx, 0).first;
    pos += tlv(pfx, pos).first + tlv(pfx, pos).second;  // version
    pos += tlv(pfx, pos).first;                         // ContentInfo
    pos += tlv(pfx, pos).first + tlv(pfx, pos).second;  // contentType
    pos += tlv(pfx, pos).first;                         // [0]
    auto [header, length] = tlv(pfx, pos);
    const unsigned char *data = pfx.data() + pos + header;
    const unsigned char salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    unsigned char key[20], mac[20];
    unsigned int mac_length = 0;
    EXPECT_EQ(PKCS12_key_gen_uni((unsigned char *)bmp_password.data(), int(bmp_password.size()),
                                 (unsigned char *)salt, 8, PKCS12_MAC_ID, 1, 20, key, EVP_sha1()),
              1);
    HMAC(EVP_sha1(), key, 20, data, length, mac, &mac_length);
    // MacData { DigestInfo { sha1, NULL }, salt } (iterations 1 left out)
    Bytes mac_data = {0x30, 0x2D, 0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00,
                      0x04, 0x14};
    mac_data.insert(mac_data.end(), mac, mac + 20);
    mac_data.insert(mac_data.end(), {0x04, 0x08});
    mac_data.insert(mac_data.end(), salt, salt + 8);
    Bytes content(pfx.begin() + long(tlv(pfx, 0).first), pfx.end());
    content.insert(content.end(), mac_data.begin(), mac_data.end());
    Bytes out = {0x30};
    Bytes len = der_length(content.size());
    out.insert(out.end(), len.begin(), len.end());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// --- files of the openssl tool ---

struct ToolCase {
    const char *name;
    std::vector<std::string> options;
    bool loads;
};

// Every form `openssl pkcs12 -export` writes, on an RSA and an EC key: the
// current default (PBES2 with AES-256 and a SHA-256 MAC), the legacy form
// (RC2-40 certificates, triple-DES key), each PKCS #12 cipher, other MAC
// digests, a MAC of one iteration, plain bags; refused: no MAC and the RC4
// ciphers.
const ToolCase kToolCases[] = {
    {"default", {}, true},
    {"legacy", {"-legacy"}, true},
    {"nomaciter", {"-nomaciter"}, true},
    {"macsha1", {"-macalg", "sha1"}, true},
    {"macsha512", {"-macalg", "sha512"}, true},
    {"macsha384", {"-macalg", "sha384"}, true},
    {"macsha224", {"-macalg", "sha224"}, true},
    {"macmd5", {"-macalg", "md5"}, true},
    {"des3", {"-keypbe", "PBE-SHA1-3DES", "-certpbe", "PBE-SHA1-3DES"}, true},
    {"2des", {"-legacy", "-keypbe", "PBE-SHA1-2DES", "-certpbe", "PBE-SHA1-2DES"}, true},
    {"rc2_128", {"-legacy", "-keypbe", "PBE-SHA1-RC2-128", "-certpbe", "PBE-SHA1-RC2-128"}, true},
    {"rc2_40", {"-legacy", "-keypbe", "PBE-SHA1-RC2-40", "-certpbe", "PBE-SHA1-RC2-40"}, true},
    {"aes128", {"-keypbe", "AES-128-CBC", "-certpbe", "AES-128-CBC"}, true},
    {"aes192_sha1prf", {"-keypbe", "AES-192-CBC", "-certpbe", "AES-192-CBC", "-macalg", "sha1"}, true},
    {"plain", {"-keypbe", "NONE", "-certpbe", "NONE"}, true},
    {"nomac", {"-nomac"}, false},
    {"rc4_128", {"-legacy", "-keypbe", "PBE-SHA1-RC4-128", "-certpbe", "PBE-SHA1-RC4-128"}, false},
    {"rc4_40_key", {"-legacy", "-keypbe", "PBE-SHA1-RC4-40"}, false},
};

TEST(PfxImport, FilesOfTheOpensslTool)
{
    struct Key {
        openssl_ca::Alg alg;
        int32_t signature;
    } keys[] = {{openssl_ca::Alg::Rsa, KESTA_PKI_SIGNALG_SHA256_RSA}, {openssl_ca::Alg::Ec, KESTA_PKI_SIGNALG_SHA256_ECDSA}};
    for (const Key &key : keys) {
        const Identity &id = identity(key.alg);
        for (const ToolCase &c : kToolCases) {
            SCOPED_TRACE(std::string(c.name) + (key.alg == openssl_ca::Alg::Rsa ? " RSA" : " EC"));
            Store store = load(openssl_pfx(id, c.options));
            if (!c.loads) {
                EXPECT_EQ(store, nullptr);
                continue;
            }
            ASSERT_NE(store, nullptr);
            EXPECT_EQ(store->kind, 0);
            EXPECT_EQ(store->origin, KESTA_CERT_STORE_FROM_PKCS12);
            EXPECT_EQ(store->name, nullptr);
            EXPECT_EQ(KestaPKICertGetStoreCertCount(store.get()), 1);
            expect_bound_to(store.get(), id, key.signature);
        }
    }
}

// The curves of the table, each bound with its own curve and usable.
TEST(PfxImport, EcCurves)
{
    for (const char *curve : {"prime192v1", "secp224r1", "prime256v1", "secp384r1", "secp521r1"}) {
        SCOPED_TRACE(curve);
        const Identity &id = identity(openssl_ca::Alg::Ec, curve);
        Store store = load(openssl_pfx(id, {}));
        expect_bound_to(store.get(), id, KESTA_PKI_SIGNALG_SHA256_ECDSA);
    }
}

// SM2 keys travel as EC keys on the SM2 curve.
TEST(PfxImport, Sm2Key)
{
    const Identity &id = identity(openssl_ca::Alg::Sm2);
    Store store = load(openssl_pfx(id, {}));
    expect_bound_to(store.get(), id, 0);
}

// With its chain, the file gives every certificate in bag order; only the
// leaf carries the key. Passwords: wrong ones, another case, none, and a
// non-ASCII one all behave as the MAC says.
TEST(PfxImport, ChainAndPasswords)
{
    const Identity &id = identity(openssl_ca::Alg::Rsa);
    Bytes pfx = openssl_pfx(id, {"-certfile", chain_file(id)});
    Store store = load(pfx);
    ASSERT_NE(store, nullptr);
    ASSERT_EQ(KestaPKICertGetStoreCertCount(store.get()), 3);
    std::vector<Bytes> order;
    for (int32_t i = 0; i < 3; ++i) {
        Cert c(KestaPKICertGetStoreCert(store.get(), i));
        order.push_back(der_of(c.get()));
    }
    // openssl writes the leaf first, then the -certfile certificates
    EXPECT_EQ(order, (std::vector<Bytes>{id.der, id.ca_der, id.root_der}));
    expect_bound_to(store.get(), id, KESTA_PKI_SIGNALG_SHA256_RSA);

    for (const char *wrong : {"pfx-passw0rd", "", "pfx-Passw0rd ", "x"})
        EXPECT_EQ(load(pfx, wrong), nullptr) << wrong;
    EXPECT_EQ(load(pfx, nullptr), nullptr);

    const std::string umlaut = "Schl\xC3\xBCssel-\xE5\xAF\x86\xE7\xA0\x81";
    Bytes unicode = openssl_pfx(id, {"-legacy"}, umlaut);
    expect_bound_to(load(unicode, umlaut.c_str()).get(), id, KESTA_PKI_SIGNALG_SHA256_RSA);
    Bytes empty = openssl_pfx(id, {"-legacy"}, "");
    EXPECT_NE(load(empty, "").get(), nullptr);
}

// A key and no certificate gives an empty store; a certificate and no key
// gives nothing; the shapes of the data are refused cleanly.
TEST(PfxImport, MissingPartsAndBadInput)
{
    const Identity &id = identity(openssl_ca::Alg::Ec);
    // openssl gives a key without certificate no localKeyID: no usable key
    EXPECT_EQ(load(openssl_pfx(id, {"-nocerts"})), nullptr);
    using B = PeerBag;
    Store key_only = load(peer_pfx({{B::ShroudedKey, id.leaf.key, {}, "k"}}, -1, kPassword));
    ASSERT_NE(key_only, nullptr);
    EXPECT_EQ(KestaPKICertGetStoreCertCount(key_only.get()), 0);

    std::string out = kesta_test::temp_dir() + "/nokeys.p12";
    run_ok({"openssl", "pkcs12", "-export", "-nokeys", "-in", id.leaf.pem, "-passout",
            std::string("pass:") + kPassword, "-out", out});
    EXPECT_EQ(load(read_file(out)), nullptr);

    Bytes pfx = openssl_pfx(id, {});
    EXPECT_EQ(KestaPKICertLoadPFX(nullptr, 10, kPassword), nullptr);
    EXPECT_EQ(KestaPKICertLoadPFX(pfx.data(), 0, kPassword), nullptr);
    EXPECT_EQ(KestaPKICertLoadPFX(pfx.data(), -1, kPassword), nullptr);
    EXPECT_EQ(KestaPKICertLoadPFX(pfx.data(), int32_t(pfx.size()), "\xFF\xFE"), nullptr);  // not UTF-8
    for (size_t cut : {size_t(1), size_t(20), pfx.size() / 2, pfx.size() - 1})
        EXPECT_EQ(KestaPKICertLoadPFX(pfx.data(), int32_t(cut), kPassword), nullptr) << cut;
    // bytes after the PFX are not read
    Bytes longer = pfx;
    longer.insert(longer.end(), {0xDE, 0xAD});
    EXPECT_NE(load(longer).get(), nullptr);
    // any flipped byte of the signed content breaks the MAC
    Bytes flipped = pfx;
    flipped[pfx.size() / 2] ^= 0x01;
    EXPECT_EQ(load(flipped), nullptr);
}

// A PFX with the leaf's certificate and its key shrouded by `key_nid` (a
// PKCS #12 PBE or, for a cipher, PBES2), whose key bag and MAC claim the
// given iteration counts (0: keep the small count that was used).
Bytes pfx_claiming(const Identity &id, int key_nid, long key_iterations, long mac_iterations)
{
    STACK_OF(PKCS12_SAFEBAG) *safe = nullptr;
    X509 *x = peer_cert(id.der);
    unsigned char key_id[] = "k";
    PKCS12_add_localkeyid(PKCS12_add_cert(&safe, x), key_id, 1);
    X509_free(x);
    EVP_PKEY *k = peer_key(id.leaf.key);
    PKCS12_SAFEBAG *bag = PKCS12_add_key(&safe, k, 0, 2, key_nid, kPassword);
    EVP_PKEY_free(k);
    EXPECT_NE(bag, nullptr);
    if (bag) PKCS12_add_localkeyid(bag, key_id, 1);
    if (bag && key_iterations) {
        X509_ALGOR *alg = nullptr;
        X509_SIG_getm(const_cast<X509_SIG *>(PKCS12_SAFEBAG_get0_pkcs8(bag)), &alg, nullptr);
        const unsigned char salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        X509_ALGOR *claimed = EVP_get_cipherbynid(key_nid)
                                  ? PKCS5_pbe2_set_iv(EVP_get_cipherbynid(key_nid), int(key_iterations),
                                                      (unsigned char *)salt, 8, nullptr, NID_hmacWithSHA256)
                                  : PKCS5_pbe_set(key_nid, int(key_iterations), salt, 8);
        EXPECT_NE(claimed, nullptr);
        EXPECT_EQ(X509_ALGOR_copy(alg, claimed), 1);
        X509_ALGOR_free(claimed);
    }
    STACK_OF(PKCS7) *safes = nullptr;
    PKCS12_add_safe(&safes, safe, -1, 2, kPassword);
    sk_PKCS12_SAFEBAG_pop_free(safe, PKCS12_SAFEBAG_free);
    PKCS12 *p12 = PKCS12_add_safes(safes, 0);
    sk_PKCS7_pop_free(safes, PKCS7_free);
    EXPECT_EQ(PKCS12_set_mac(p12, kPassword, -1, nullptr, 0, 2, EVP_sha1()), 1);
    const ASN1_INTEGER *count = nullptr;
    PKCS12_get0_mac(nullptr, nullptr, nullptr, &count, p12);
    if (mac_iterations) {
        EXPECT_NE(count, nullptr);
        if (count) ASN1_INTEGER_set(const_cast<ASN1_INTEGER *>(count), mac_iterations);
    }
    return take_pfx(p12);
}

// Iteration counts above 1,000,000 in the MAC or in a key bag's PBE or
// PBES2 parameters refuse the file at once, as a damaged one, instead of
// deriving keys for minutes.
TEST(PfxImport, IterationCountsAboveTheLimitAreRefused)
{
    const Identity &id = identity(openssl_ca::Alg::Ec);
    const int des3 = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
    // the small counts load: the files are sound apart from the claims
    EXPECT_NE(load(pfx_claiming(id, des3, 0, 0)).get(), nullptr);
    EXPECT_NE(load(pfx_claiming(id, NID_aes_256_cbc, 0, 0)).get(), nullptr);
    struct Case {
        const char *name;
        int key_nid;
        long key_iterations, mac_iterations;
    } cases[] = {
        {"MAC 1,000,001", des3, 0, 1000001},
        {"MAC 2^31-1", des3, 0, 0x7FFFFFFF},
        {"PBE 1,000,001", des3, 1000001, 0},
        {"PBE 2^31-1", des3, 0x7FFFFFFF, 0},
        {"PBES2 2^31-1", NID_aes_256_cbc, 0x7FFFFFFF, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(load(pfx_claiming(id, c.key_nid, c.key_iterations, c.mac_iterations)), nullptr) << c.name;
}

// Files shaped with libcrypto: two keys, only the first of which is bound;
// a key without localKeyID skipped; a certificate bag of another type
// skipped; a MAC over a password cut to 32 characters.
TEST(PfxImport, BindingOfTheFirstKey)
{
    const Identity &rsa = identity(openssl_ca::Alg::Rsa);
    const Identity &ec = identity(openssl_ca::Alg::Ec);
    using B = PeerBag;
    {
        SCOPED_TRACE("two keys, two certificates: the first key's certificate");
        Bytes pfx = peer_pfx({{B::Cert, "", rsa.der, "rsa"}, {B::Cert, "", ec.der, "ec"},
                              {B::ShroudedKey, ec.leaf.key, {}, "ec"}, {B::ShroudedKey, rsa.leaf.key, {}, "rsa"}},
                             NID_pbe_WithSHA1And3_Key_TripleDES_CBC, kPassword);
        Store store = load(pfx);
        ASSERT_NE(store, nullptr);
        EXPECT_EQ(KestaPKICertGetStoreCertCount(store.get()), 2);
        expect_bound_to(store.get(), ec, KESTA_PKI_SIGNALG_SHA256_ECDSA);
    }
    {
        SCOPED_TRACE("a key bag without localKeyID is passed over");
        Bytes pfx = peer_pfx({{B::Key, ec.leaf.key, {}, ""}, {B::Key, rsa.leaf.key, {}, "k"},
                              {B::Cert, "", rsa.der, "k"}},
                             NID_pbe_WithSHA1And3_Key_TripleDES_CBC, kPassword);
        expect_bound_to(load(pfx).get(), rsa, KESTA_PKI_SIGNALG_SHA256_RSA);
    }
    {
        SCOPED_TRACE("the first key belongs to no certificate");
        Bytes pfx = peer_pfx({{B::Key, ec.leaf.key, {}, "other"}, {B::Cert, "", rsa.der, "k"},
                              {B::Key, rsa.leaf.key, {}, "k"}},
                             -1, kPassword);
        Store store = load(pfx);
        ASSERT_NE(store, nullptr);
        EXPECT_TRUE(keyed(store.get()).empty());
    }
    {
        SCOPED_TRACE("an EC key that does not fit its certificate");
        Bytes pfx = peer_pfx({{B::Key, identity(openssl_ca::Alg::Ec, "secp384r1").leaf.key, {}, "k"},
                              {B::Cert, "", ec.der, "k"}},
                             -1, kPassword);
        Store store = load(pfx);
        ASSERT_NE(store, nullptr);
        EXPECT_TRUE(keyed(store.get()).empty());
    }
    {
        SCOPED_TRACE("a certificate bag of another certificate type");
        auto to_sdsi = [](Bytes &der) {
            const Bytes x509 = {0x06, 0x0A, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x16, 0x01};
            auto at = std::search(der.begin(), der.end(), x509.begin(), x509.end());
            ASSERT_NE(at, der.end());
            at[11] = 0x02;  // sdsiCertificate
        };
        Bytes pfx = peer_pfx({{B::Cert, "", ec.der, "k"}}, -1, kPassword, to_sdsi);
        Store store = load(pfx);
        EXPECT_EQ(store, nullptr);  // no key at all
        Bytes with_key = peer_pfx({{B::Key, ec.leaf.key, {}, "k"}, {B::Cert, "", ec.der, "k"}}, -1, kPassword, to_sdsi);
        Store skipped = load(with_key);
        ASSERT_NE(skipped, nullptr);
        EXPECT_EQ(KestaPKICertGetStoreCertCount(skipped.get()), 0);
    }
    {
        SCOPED_TRACE("a MAC over the first 32 characters of a 40-character password");
        const std::string forty = "0123456789abcdefghijABCDEFGHIJ-+*/=!?$XY";
        ASSERT_EQ(forty.size(), 40u);
        Bytes plain = peer_pfx({{B::Key, ec.leaf.key, {}, "k"}, {B::Cert, "", ec.der, "k"}}, -1, forty, nullptr, 0);
        Bytes bmp;
        for (size_t i = 0; i < 32; ++i) bmp.insert(bmp.end(), {0x00, uint8_t(forty[i])});
        Bytes pfx = with_mac_of_bmp(plain, bmp);
        expect_bound_to(load(pfx, forty.c_str()).get(), ec, KESTA_PKI_SIGNALG_SHA256_ECDSA);
        // the characters past 32 are not read; fewer than 32 are
        EXPECT_NE(load(pfx, (forty.substr(0, 39) + "Z").c_str()), nullptr);
        EXPECT_NE(load(pfx, forty.substr(0, 32).c_str()), nullptr);
        EXPECT_EQ(load(pfx, forty.substr(0, 31).c_str()), nullptr);
    }
}

// A certificate bag of type x509Certificate whose value is not a
// certificate refuses the whole file, as an unreadable key bag does: a store
// without it would look complete. The files come from libcrypto with the
// bytes changed before their MAC is computed, so the MAC is sound.
TEST(PfxImport, UnreadableCertificateRefusesTheFile)
{
    const Identity &ec = identity(openssl_ca::Alg::Ec);
    using B = PeerBag;
    // In the DER of the data ContentInfo: the certificate's first byte, or
    // the tag of the OCTET STRING (header 04 82 hi lo) that holds it.
    auto damage = [](const Bytes &cert, std::ptrdiff_t at, uint8_t byte) {
        return [cert, at, byte](Bytes &der) {
            auto found = std::search(der.begin(), der.end(), cert.begin(), cert.end());
            ASSERT_NE(found, der.end());
            ASSERT_EQ(found[at], at == 0 ? 0x30 : 0x04);
            found[at] = byte;
        };
    };
    struct Case {
        const char *name;
        std::vector<PeerBag> bags;
        std::function<void(Bytes &)> patch;
        int32_t readable_count;  // certificates of the file unchanged
    } cases[] = {
        {"the only certificate is an OCTET STRING", {{B::Key, ec.leaf.key, {}, "k"}, {B::Cert, "", ec.der, "k"}},
         damage(ec.der, 0, 0x04), 1},
        {"the certificate's value is a UTF8String", {{B::Key, ec.leaf.key, {}, "k"}, {B::Cert, "", ec.der, "k"}},
         damage(ec.der, -4, 0x0C), 1},
        {"the second of two certificates",
         {{B::Key, ec.leaf.key, {}, "k"}, {B::Cert, "", ec.der, "k"}, {B::Cert, "", ec.ca_der, ""}},
         damage(ec.ca_der, 0, 0x04), 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Store readable = load(peer_pfx(c.bags, -1, kPassword));
        ASSERT_NE(readable, nullptr);
        EXPECT_EQ(KestaPKICertGetStoreCertCount(readable.get()), c.readable_count);
        Bytes pfx = peer_pfx(c.bags, -1, kPassword, c.patch);
        ASSERT_FALSE(HasFatalFailure());
        // libcrypto reads the file (and checks its MAC) all the same
        const unsigned char *p = pfx.data();
        PKCS12 *p12 = d2i_PKCS12(nullptr, &p, long(pfx.size()));
        ASSERT_NE(p12, nullptr);
        EXPECT_EQ(PKCS12_verify_mac(p12, kPassword, -1), 1);
        PKCS12_free(p12);
        EXPECT_EQ(load(pfx), nullptr);
    }
}

// The key of a loaded file lives in the software device while its store is
// open and leaves it when the store closes; a file whose only key stays
// unbound, or a refused file, leaves no key there.
TEST(PfxImport, KeysLeaveTheDeviceWithTheStore)
{
    const Identity &id = identity(openssl_ca::Alg::Rsa);
    KESTA_PKI_DEVICE device = KestaPKICryptoGetPseudoDevice();
    const int32_t before = KestaPKICryptoGetKeypairCount(device);
    Store store = load(openssl_pfx(id, {"-legacy"}));
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(KestaPKICryptoGetKeypairCount(device), before + 1);
    Cert copy(KestaPKICertGetStoreCert(store.get(), 0));
    kesta_privkey_attr *attr = key_attr(copy.get());
    ASSERT_NE(attr, nullptr);
    KESTA_PKI_KEYPAIR found = kesta_crypto_privkey_new(attr, nullptr);
    EXPECT_NE(found, nullptr);  // the device finds it by its label
    KestaPKICryptoFreeKeypair(found);
    store.reset();
    EXPECT_EQ(KestaPKICryptoGetKeypairCount(device), before);
    EXPECT_EQ(kesta_crypto_privkey_new(attr, nullptr), nullptr);
    kesta_crypto_privkey_attr_free(attr);

    using B = PeerBag;
    Bytes unbound = peer_pfx({{B::Key, id.leaf.key, {}, "a"}, {B::Cert, "", id.der, "b"}}, -1, kPassword);
    Store kept = load(unbound);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(KestaPKICryptoGetKeypairCount(device), before);
    EXPECT_EQ(load(openssl_pfx(id, {}), "wrong"), nullptr);
    EXPECT_EQ(KestaPKICryptoGetKeypairCount(device), before);
}

// The store interface over a store file: adding and deleting save at once;
// a save that cannot happen undoes the change; NULL arguments.
TEST(StoreInterface, AddDeleteAndSaveFailures)
{
    EXPECT_EQ(KestaPKICertGetStoreCertCount(nullptr), -1);
    EXPECT_EQ(kesta_cert_store_getcertcount(nullptr), 0);
    EXPECT_EQ(KestaPKICertCloseStore(nullptr), 1);
    EXPECT_EQ(KestaPKICertGetStoreCert(nullptr, 0), nullptr);
    const Identity &id = identity(openssl_ca::Alg::Ec);
    Cert a = cert_from(id.der), b = cert_from(id.ca_der);
    EXPECT_EQ(KestaPKICertAddStoreCert(nullptr, a.get()), -1);
    EXPECT_EQ(KestaPKICertDeleteStoreCert(nullptr, a.get()), -1);
    EXPECT_EQ(KestaPKICertOpenStore(0, "trust"), nullptr);
    EXPECT_EQ(KestaPKICertOpenStore(0, "../x"), nullptr);

    Store store(KestaPKICertOpenStore(0, "pfxtest"));
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(KestaPKICertAddStoreCert(store.get(), nullptr), -1);
    EXPECT_EQ(KestaPKICertAddStoreCert(store.get(), a.get()), 1);
    EXPECT_EQ(KestaPKICertAddStoreCert(store.get(), b.get()), 1);
    std::string file = std::string(std::getenv("KESTA_ROOT")) + "/user/certs/pfxtest";
    // the file holds both: openssl reads it as a SEQUENCE of two entries
    std::string parsed = run_ok({"openssl", "asn1parse", "-inform", "DER", "-in", file});
    EXPECT_NE(parsed.find("cons: SEQUENCE"), std::string::npos);
    Store reopened(KestaPKICertOpenStore(0, "pfxtest"));
    EXPECT_EQ(KestaPKICertGetStoreCertCount(reopened.get()), 2);

    EXPECT_EQ(KestaPKICertDeleteStoreCert(store.get(), a.get()), 1);
    EXPECT_EQ(KestaPKICertDeleteStoreCert(store.get(), a.get()), 0);
    Store after_delete(KestaPKICertOpenStore(0, "pfxtest"));
    ASSERT_EQ(KestaPKICertGetStoreCertCount(after_delete.get()), 1);
    Cert left(KestaPKICertGetStoreCert(after_delete.get(), 0));
    EXPECT_EQ(der_of(left.get()), id.ca_der);

    // a store file that cannot be written (the disk is full: a file-size
    // limit makes every write fail): the change is undone
    {
        const auto before = read_file(file);
        struct rlimit old_limit{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
        auto old_handler = signal(SIGXFSZ, SIG_IGN);
        struct rlimit full = old_limit;
        full.rlim_cur = 1;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &full), 0);
        EXPECT_EQ(KestaPKICertAddStoreCert(store.get(), a.get()), 0);
        EXPECT_EQ(KestaPKICertGetStoreCertCount(store.get()), 1);
        EXPECT_EQ(KestaPKICertDeleteStoreCert(store.get(), b.get()), 0);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);
        signal(SIGXFSZ, old_handler);
        ASSERT_EQ(KestaPKICertGetStoreCertCount(store.get()), 1);
        Cert still(KestaPKICertGetStoreCert(store.get(), 0));
        EXPECT_EQ(der_of(still.get()), id.ca_der);
        EXPECT_EQ(read_file(file), before);
    }

    // memory and PFX stores keep changes in memory and report success
    Store memory(KestaPKICertOpenStore(2, nullptr));
    EXPECT_EQ(KestaPKICertAddStoreCert(memory.get(), a.get()), 1);
    EXPECT_EQ(KestaPKICertGetStoreCertCount(memory.get()), 1);
    EXPECT_EQ(KestaPKICertDeleteStoreCert(memory.get(), a.get()), 1);
    Store pfx = load(openssl_pfx(id, {}));
    EXPECT_EQ(KestaPKICertAddStoreCert(pfx.get(), b.get()), 1);
    EXPECT_EQ(KestaPKICertGetStoreCertCount(pfx.get()), 2);
    EXPECT_EQ(kesta_cert_store_save(pfx.get()), 0);
}


// --- export ---

// A certificate whose key the binding finds: the leaf of a PFX loaded into
// a store, which must stay open while the key is used.
struct Loaded {
    Store store;
    Cert cert;
};

Loaded loaded(const Identity &id)
{
    Loaded l{load(openssl_pfx(id, {})), nullptr};
    if (l.store) l.cert.reset(KestaPKICertGetStoreCert(l.store.get(), 0));
    return l;
}

Bytes export_pfx(KESTA_PKI_CERT *cert, const char *password, std::vector<KESTA_PKI_CERT *> chain,
                 const char *friendly_name, int32_t *rc)
{
    unsigned char *out = nullptr;
    int32_t length = 0;
    *rc = KestaPKICertExportPFX(cert, password, chain.empty() ? nullptr : chain.data(), int32_t(chain.size()),
                                friendly_name, &out, &length);
    Bytes bytes = out ? Bytes(out, out + length) : Bytes();
    KestaPKICryptoFreeMemory(out);
    return bytes;
}

std::string write_temp(const Bytes &bytes)
{
    static int counter = 0;
    std::string path = kesta_test::temp_dir() + "/e" + std::to_string(counter++) + ".p12";
    kesta_test::write_file(path, bytes);
    return path;
}

std::string public_pem(const std::string &pem_or_key, bool from_cert)
{
    if (from_cert) return run_ok({"openssl", "x509", "-in", pem_or_key, "-pubkey", "-noout"});
    return run_ok({"openssl", "pkey", "-pubout"}, pem_or_key);
}

// The exported file as `openssl pkcs12 -legacy -info` reads it: the fixed
// ciphers, MAC and iteration counts, the localKeyIDs 1, 2, 3, the friendly
// name on the key and the first certificate only; the key it holds is the
// leaf's and the certificates are the leaf and its chain in order. Our own
// import then binds it again.
TEST(PfxExport, ReadByTheOpensslTool)
{
    struct Case {
        openssl_ca::Alg alg;
        std::string curve;
        int32_t signature;
    } cases[] = {{openssl_ca::Alg::Rsa, "", KESTA_PKI_SIGNALG_SHA256_RSA},
                 {openssl_ca::Alg::Ec, "", KESTA_PKI_SIGNALG_SHA256_ECDSA},
                 {openssl_ca::Alg::Ec, "secp384r1", KESTA_PKI_SIGNALG_SHA256_ECDSA},
                 {openssl_ca::Alg::Ec, "secp521r1", KESTA_PKI_SIGNALG_SHA256_ECDSA},
                 {openssl_ca::Alg::Sm2, "", 0}};
    for (const Case &c : cases) {
        const char *alg = c.alg == openssl_ca::Alg::Rsa ? "RSA" : c.alg == openssl_ca::Alg::Ec ? "P-256" : "SM2";
        SCOPED_TRACE(c.curve.empty() ? alg : c.curve);
        const Identity &id = identity(c.alg, c.curve);
        Loaded l = loaded(id);
        ASSERT_NE(l.cert, nullptr);
        Cert ca = cert_from(id.ca_der), root = cert_from(id.root_der);
        const std::string password = "export \xC3\xA9t\xC3\xA9";
        int32_t rc = 0;
        Bytes pfx = export_pfx(l.cert.get(), password.c_str(), {ca.get(), root.get()}, "Fr\xC3\xA9""d", &rc);
        ASSERT_EQ(rc, 1);
        std::string path = write_temp(pfx);
        std::string info = run_ok({"sh", "-c",
                                   "openssl pkcs12 -legacy -info -nodes -in " + path + " -passin 'pass:" + password +
                                       "' 2>&1"});
        for (const char *line : {"MAC: sha1, Iteration 2000", "MAC length: 20, salt length: 20",
                                 "Shrouded Keybag: pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2000",
                                 "PKCS7 Encrypted data: pbeWithSHA1And40BitRC2-CBC, Iteration 2000",
                                 "localKeyID: 00 00 00 02", "localKeyID: 00 00 00 03"})
            EXPECT_NE(info.find(line), std::string::npos) << line << "\n" << info;
        auto count = [&](const std::string &what) {
            size_t n = 0;
            for (size_t at = info.find(what); at != std::string::npos; at = info.find(what, at + 1)) ++n;
            return n;
        };
        EXPECT_EQ(count("localKeyID: 00 00 00 01"), 2u);  // the key and its certificate
        // openssl shows the BMPString's characters below 256 as one byte each
        EXPECT_EQ(count("friendlyName: Fr\xE9""d\n"), 2u);
        EXPECT_EQ(count("friendlyName"), 2u);

        std::string key = run_ok({"openssl", "pkcs12", "-legacy", "-nocerts", "-nodes", "-in", path, "-passin",
                                  "pass:" + password});
        EXPECT_EQ(public_pem(key, false), public_pem(id.leaf.pem, true));
        std::string certs = run_ok({"openssl", "pkcs12", "-legacy", "-nokeys", "-in", path, "-passin",
                                    "pass:" + password});
        const std::string leaf = kesta_test::read_text(id.leaf.pem), ca_pem = kesta_test::read_text(id.ca.pem),
                          root_pem = kesta_test::read_text(id.root.pem);
        size_t at_leaf = certs.find(leaf.substr(leaf.find("-----BEGIN"))),
               at_ca = certs.find(ca_pem.substr(ca_pem.find("-----BEGIN"))),
               at_root = certs.find(root_pem.substr(root_pem.find("-----BEGIN")));
        EXPECT_TRUE(at_leaf < at_ca && at_ca < at_root && at_root != std::string::npos);

        Store again = load(pfx, password.c_str());
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(KestaPKICertGetStoreCertCount(again.get()), 3);
        expect_bound_to(again.get(), id, c.signature);
    }
}

// Arguments are checked before anything is looked up; a null chain with no
// count is accepted.
TEST(PfxExport, Arguments)
{
    const Identity &id = identity(openssl_ca::Alg::Ec);
    Loaded l = loaded(id);
    ASSERT_NE(l.cert, nullptr);
    Cert ca = cert_from(id.ca_der);
    KESTA_PKI_CERT *one_null[] = {ca.get(), nullptr};
    unsigned char *out = nullptr;
    int32_t length = 0;
    KESTA_PKI_CERT *c = l.cert.get();
    struct Case {
        const char *name;
        int32_t expected;
        std::function<int32_t()> call;
    } cases[] = {
        {"null certificate", -2, [&] { return KestaPKICertExportPFX(nullptr, "pw", nullptr, 0, nullptr, &out, &length); }},
        {"null password", -1, [&] { return KestaPKICertExportPFX(c, nullptr, nullptr, 0, nullptr, &out, &length); }},
        {"negative count", -1, [&] { return KestaPKICertExportPFX(c, "pw", nullptr, -1, nullptr, &out, &length); }},
        {"null chain, count 1", -1, [&] { return KestaPKICertExportPFX(c, "pw", nullptr, 1, nullptr, &out, &length); }},
        {"null second element", -1, [&] { return KestaPKICertExportPFX(c, "pw", one_null, 2, nullptr, &out, &length); }},
        {"null out", -1, [&] { return KestaPKICertExportPFX(c, "pw", nullptr, 0, nullptr, nullptr, &length); }},
        {"null length", -1, [&] { return KestaPKICertExportPFX(c, "pw", nullptr, 0, nullptr, &out, nullptr); }},
        {"first element only", 1, [&] { return KestaPKICertExportPFX(c, "pw", one_null, 1, nullptr, &out, &length); }},
        {"no chain", 1, [&] { return KestaPKICertExportPFX(c, "pw", nullptr, 0, nullptr, &out, &length); }},
    };
    for (const Case &k : cases) {
        out = nullptr;
        EXPECT_EQ(k.call(), k.expected) << k.name;
        EXPECT_EQ(out != nullptr, k.expected == 1) << k.name;
        KestaPKICryptoFreeMemory(out);
    }
}

// Key usage decides before the key is looked for: none of bits 0-6 refuses,
// no extension passes; a key on a curve without OID cannot be written.
TEST(PfxExport, KeyUsageAndCurves)
{
    struct Case {
        const char *ext;
        int32_t expected;
    } cases[] = {{"keyUsage=decipherOnly\n", 0},
                 {"keyUsage=encipherOnly\n", 0},
                 {"keyUsage=keyAgreement,encipherOnly\n", 1},
                 {"basicConstraints=CA:FALSE\n", 1},
                 {"keyUsage=cRLSign\n", 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ext);
        openssl_ca::Pki pki(openssl_ca::Alg::Ec);
        Identity id;
        id.root = pki.root("/CN=KU Root");
        id.leaf = pki.issue(id.root, "/CN=KU holder", c.ext);
        id.der = id.leaf.der();
        Loaded l = loaded(id);
        ASSERT_NE(l.cert, nullptr);
        int32_t rc = -9;
        export_pfx(l.cert.get(), "pw", {}, nullptr, &rc);
        EXPECT_EQ(rc, c.expected);
    }

    // a generated key pair attached to a CA certificate
    KESTA_PKI_DEVICE device = KestaPKICryptoGetPseudoDevice();
    const Identity &any = identity(openssl_ca::Alg::Ec);
    for (auto [curve, expected] : {std::pair{KESTA_PKI_CURVE_WAPI, 0}, std::pair{KESTA_PKI_CURVE_P256, 1}}) {
        SCOPED_TRACE(curve);
        kesta_pki_ec_genparam param{curve, 0};
        KESTA_PKI_KEYPAIR kp = nullptr;
        const std::string label = "pfx-export-" + std::to_string(curve);
        ASSERT_EQ(KestaPKICryptoGenerateKeypair(device, KESTA_PKI_KEY_EC, curve == KESTA_PKI_CURVE_WAPI ? 192 : 256,
                                                &param, KESTA_PKI_USAGE_SIGNATURE, label.c_str(), &kp),
                  1);
        Cert cert = cert_from(any.root_der);
        ASSERT_EQ(KestaPKICertSetCertKeyPair(cert.get(), kp), 1);
        int32_t rc = -9;
        export_pfx(cert.get(), "pw", {}, nullptr, &rc);
        EXPECT_EQ(rc, expected);
        KestaPKICryptoDeleteKeypair(kp);
        KestaPKICryptoFreeKeypair(kp);
    }
}

// A certificate without any key pair to find gives 0 and no output.
TEST(PfxExport, NoKeyPair)
{
    const Identity &id = identity(openssl_ca::Alg::Rsa);
    Cert bare = cert_from(id.der);
    KestaPKICryptoSetDeviceFlag(KestaPKICryptoGetDeviceFlag() & ~0x70000000);
    int32_t rc = -9;
    Bytes out = export_pfx(bare.get(), "pw", {}, nullptr, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(out.empty());
}

}  // namespace
