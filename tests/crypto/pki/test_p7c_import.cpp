// Certificate bundles read into memory stores: bundles and signed messages
// made by the openssl tool, their certificates in the order `openssl pkcs7
// -print_certs` lists them, and bytes that are no SignedData.
#include <kesta/cert.h>

#include <gtest/gtest.h>

#include "openssl_ca.h"
#include "support/peer.h"

#include <memory>
#include <string>
#include <vector>

using kesta_test::Bytes;
using openssl_ca::Node;

namespace {

struct StoreClose {
    void operator()(KESTA_PKI_CERT_STORE *s) const { KestaPKICertCloseStore(s); }
};
using Store = std::unique_ptr<KESTA_PKI_CERT_STORE, StoreClose>;

Store load(const Bytes &bytes) { return Store(KestaPKICertLoadP7c(bytes.data(), int32_t(bytes.size()))); }

Bytes bytes_of(const std::string &text) { return Bytes(text.begin(), text.end()); }

// The DER of every certificate openssl finds in a DER PKCS #7 / CMS file.
std::vector<Bytes> openssl_certs(const std::string &path)
{
    std::string pem = kesta_test::run_ok({"openssl", "pkcs7", "-inform", "DER", "-in", path, "-print_certs"});
    std::vector<Bytes> out;
    const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
    for (size_t at = pem.find(begin); at != std::string::npos; at = pem.find(begin, at + 1)) {
        std::string block = pem.substr(at, pem.find(end, at) + end.size() - at) + "\n";
        out.push_back(bytes_of(kesta_test::run_ok({"openssl", "x509", "-outform", "DER"}, block)));
    }
    return out;
}

std::vector<Bytes> store_certs(KESTA_PKI_CERT_STORE *store)
{
    std::vector<Bytes> out;
    for (int32_t i = 0; i < KestaPKICertGetStoreCertCount(store); ++i) {
        KESTA_PKI_CERT *cert = KestaPKICertGetStoreCert(store, i);
        kesta_data_blob *der = kesta_cert_encode(cert);
        out.push_back(der ? Bytes(der->data, der->data + der->length) : Bytes());
        kesta_data_blob_free(der);
        KestaPKICertFreeCert(cert);
    }
    return out;
}

struct Pki {
    openssl_ca::Pki pki{openssl_ca::Alg::Ec};
    Node root, ca, leaf;
    std::string dir;
    Pki()
    {
        root = pki.root("/CN=P7c Root", openssl_ca::kCa);
        ca = pki.issue(root, "/CN=P7c CA", openssl_ca::kCa);
        leaf = pki.issue(ca, "/CN=P7c leaf", openssl_ca::kEe);
        dir = root.dir + "/..";
    }
};

TEST(P7cImport, BundlesAndSignedMessagesGiveTheirCertificatesInOrder)
{
    Pki p;
    const std::string crl = p.pki.crl(p.ca);
    kesta_test::write_file(p.dir + "/msg.txt", "bundle test\n");
    struct Case {
        const char *name;
        std::vector<std::string> argv;
        size_t count;
    } cases[] = {
        {"three certificates",
         {"openssl", "crl2pkcs7", "-nocrl", "-certfile", p.leaf.pem, "-certfile", p.ca.pem, "-certfile", p.root.pem},
         3},
        {"a CRL beside the certificates", {"openssl", "crl2pkcs7", "-in", crl, "-certfile", p.ca.pem}, 1},
        {"no certificates", {"openssl", "crl2pkcs7", "-nocrl"}, 0},
        {"a CMS signed message",
         {"openssl", "cms", "-sign", "-in", p.dir + "/msg.txt", "-signer", p.leaf.pem, "-inkey", p.leaf.key,
          "-certfile", p.ca.pem, "-nodetach"},
         2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = p.dir + "/bundle.der";
        std::vector<std::string> argv = c.argv;
        argv.insert(argv.end(), {"-outform", "DER", "-out", path});
        kesta_test::run_ok(argv);
        std::vector<Bytes> expected = c.count ? openssl_certs(path) : std::vector<Bytes>{};
        ASSERT_EQ(expected.size(), c.count);
        Store store = load(kesta_test::read_file(path));
        ASSERT_NE(store, nullptr);
        EXPECT_EQ(store->kind, 2);
        EXPECT_EQ(store->origin, 3);
        EXPECT_TRUE(store_certs(store.get()) == expected);
    }
}

TEST(P7cImport, BytesThatAreNoSignedDataGiveNull)
{
    Pki p;
    kesta_test::write_file(p.dir + "/msg.txt", "secret\n");
    Bytes enveloped = bytes_of(kesta_test::run_ok(
        {"openssl", "cms", "-encrypt", "-in", p.dir + "/msg.txt", "-outform", "DER", "-aes128", p.leaf.pem}));
    Bytes bundle = bytes_of(kesta_test::run_ok(
        {"openssl", "crl2pkcs7", "-nocrl", "-certfile", p.ca.pem, "-certfile", p.root.pem, "-outform", "DER"}));
    Bytes cut(bundle.begin(), bundle.end() - 1);
    Bytes trailing = bundle;
    trailing.push_back(0);
    struct Case {
        const char *name;
        Bytes bytes;
    } cases[] = {
        {"a certificate", p.ca.der()},
        {"an enveloped message", enveloped},
        {"a bundle cut short by one byte", cut},
        {"a bundle with a byte after it", trailing},
        {"text", bytes_of("not a bundle")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(load(c.bytes), nullptr);
    }
    EXPECT_EQ(KestaPKICertLoadP7c(nullptr, 10), nullptr);
    EXPECT_EQ(KestaPKICertLoadP7c(bundle.data(), 0), nullptr);
    EXPECT_EQ(KestaPKICertLoadP7c(bundle.data(), -1), nullptr);
}

}  // namespace
