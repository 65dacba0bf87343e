// Default certificates in the registry stand-in, with their attributes.
#include <kesta/device.h>
#include <kesta/platform.h>

#include "cert_test.h"

using namespace cert_test;

namespace {

void free_attr(kesta_privkey_attr *attr) { kesta_crypto_privkey_attr_free(attr); }
using Attr = Owned<kesta_privkey_attr, free_attr>;

Bytes registry_value(int hive, const char *name)
{
    kesta_regkey *key = nullptr;
    if (kesta_reg_openkey(hive, "Software\\KESTA\\PKI\\Certificates\\Default", 0, &key) != 0) return {};
    int type = 0;
    int32_t length = 0;
    Bytes out;
    if (kesta_reg_queryvalue(key, name, &type, nullptr, 0, &length) == 0 && type == 3) {
        out.resize(size_t(length));
        kesta_reg_queryvalue(key, name, nullptr, out.data(), length, &length);
    }
    kesta_reg_closekey(key);
    return out;
}

}  // namespace

TEST(DefaultCerts, PurposesOutsideTheThreeAreRefused)
{
    Bytes der = openssl_cert("-algorithm EC -pkeyopt ec_paramgen_curve:P-256", "/CN=Default");
    Cert cert = cert_from(der);
    for (int32_t purpose : {0, 3, 5, 8, -1}) {
        EXPECT_EQ(WriteDefaultCert(purpose, 0, cert.get()), -1) << purpose;
        EXPECT_EQ(Cert(ReadDefaultCert(purpose, 0)), nullptr) << purpose;
    }
}

// Each purpose and scope has its own value; the attributes come back, so a
// token key is found without a search. The value is one store-file entry
// holding the certificate as it was.
TEST(DefaultCerts, WrittenDefaultsReadBackWithAttributes)
{
    struct Case {
        int32_t purpose;
        int32_t scope;
        const char *value;
        int hive;
    } cases[] = {
        {1, 0, "encCert", 2}, {2, 0, "signCert", 2}, {4, 0, "keyAgreementCert", 2}, {2, 0x8000, "signCert", 1},
    };
    for (const Case &c : cases) {
        Bytes der = openssl_cert("-algorithm EC -pkeyopt ec_paramgen_curve:P-256", "/CN=Default " + std::string(c.value));
        Cert cert = cert_from(der);
        auto *attr = static_cast<kesta_privkey_attr *>(KESTA_MALLOC(sizeof(kesta_privkey_attr)));
        *attr = kesta_privkey_attr{};
        attr->provider = kesta_ustring_newutf8("KESTACryptoDevice", -1);
        attr->location = KESTA_STRDUP("12#SN0001");
        attr->key_name = KESTA_STRDUP(c.value);
        attr->key_spec = c.purpose == 2 ? 2 : 1;
        kesta_atomic_set(&attr->references, 1);
        Attr owner(attr);
        ASSERT_EQ(kesta_cert_setattribute(cert.get(), 1, attr), 1);
        ASSERT_EQ(kesta_cert_setattribute(cert.get(), 22, const_cast<char *>("friendly")), 1);
        ASSERT_EQ(WriteDefaultCert(c.purpose, c.scope, cert.get()), 1) << c.value;

        Bytes stored = registry_value(c.hive, c.value);
        ASSERT_FALSE(stored.empty()) << c.value;
        const std::string file = kesta_test::temp_dir() + "/default.der";
        kesta_test::write_file(file, stored);
        std::string parsed = kesta_test::run_ok({"openssl", "asn1parse", "-inform", "DER", "-in", file});
        EXPECT_NE(parsed.find("KESTACryptoDevice"), std::string::npos);

        Cert back(ReadDefaultCert(c.purpose, c.scope));
        ASSERT_TRUE(back) << c.value;
        Blob encoded(kesta_cert_encode(back.get()));
        EXPECT_EQ(Bytes(encoded->data, encoded->data + encoded->length), der);
        void *value = nullptr;
        ASSERT_EQ(kesta_cert_getattribute(back.get(), 1, &value), 1);
        Attr read(static_cast<kesta_privkey_attr *>(value));
        EXPECT_EQ(utf8(read->provider), "KESTACryptoDevice");
        EXPECT_STREQ(read->location, "12#SN0001");
        EXPECT_STREQ(read->key_name, c.value);
        EXPECT_EQ(read->key_spec, attr->key_spec);
        ASSERT_EQ(kesta_cert_getattribute(back.get(), 22, &value), 1);
        EXPECT_STREQ(static_cast<const char *>(value), "friendly");
        kesta_free(value);
    }
    // the machine's signature default is not the user's
    Cert user(ReadDefaultCert(2, 0)), machine(ReadDefaultCert(2, 1));
    ASSERT_TRUE(user && machine);
    EXPECT_NE(kesta_cert_cmp(user.get(), machine.get()), 0);
}

TEST(DefaultCerts, AValueOfAnotherFormReadsAsNone)
{
    EXPECT_EQ(Cert(ReadDefaultCert(1, 1)), nullptr);  // nothing written
    kesta_regkey *key = nullptr;
    ASSERT_EQ(kesta_reg_openkey(1, "Software\\KESTA\\PKI\\Certificates\\Default", 1, &key), 0);
    const unsigned char junk[] = {0x04, 0x03, 0x01, 0x02, 0x03};
    ASSERT_EQ(kesta_reg_setvalue(key, "encCert", 3, junk, int32_t(sizeof junk)), 0);
    kesta_reg_closekey(key);
    EXPECT_EQ(Cert(ReadDefaultCert(1, 1)), nullptr);
}
