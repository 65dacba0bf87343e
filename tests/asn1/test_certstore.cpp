// Certificate-store records: exact byte layouts of the private-key attribute
// and its key id, attribute lists, entries and the store.
#include <algorithm>
#include <cstring>

#include "asn1_test.h"

using namespace asn1_test;

namespace {

Value utf8(const char *text)
{
    return Value(KESTA_ASN1_TYPE_UTF8STRING,
                 kesta_asn1_string_new(reinterpret_cast<const unsigned char *>(text), int32_t(std::strlen(text))));
}

Value integer(int32_t n) { return Value(KESTA_ASN1_TYPE_INTEGER, kesta_asn1_integer_value(n)); }

TEST(CertStore, PrivateKeyAttributeLayouts)
{
    Value provider = utf8("p"), flag = integer(1), type = integer(2), key = utf8("k");
    Value keyid(KESTA_ASN1_TYPE_CERTSTORE_KEYID, kesta_certstore_keyid_newkeyid(key.as<kesta_asn1_string>()));
    ASSERT_TRUE(keyid);
    struct Case {
        kesta_asn1_integer *key_type;
        kesta_certstore_keyid *key_id;
        const char *der;
    } cases[] = {
        {nullptr, nullptr, "30060c0170020101"},
        {type.as<kesta_asn1_integer>(), nullptr, "30090c017080010202 0101"},
        {nullptr, keyid.as<kesta_certstore_keyid>(), "300b0c0170020101a1030c016b"},
    };
    for (const auto &c : cases) {
        std::string want = c.der;
        want.erase(std::remove(want.begin(), want.end(), ' '), want.end());
        Value attr(KESTA_ASN1_TYPE_CERTSTORE_PRIVKEYATTR,
                   kesta_certstore_privkeyattr_new(provider.as<kesta_asn1_string>(), nullptr, c.key_type,
                                                   flag.as<kesta_asn1_integer>(), c.key_id));
        ASSERT_TRUE(attr);
        EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_CERTSTORE_PRIVKEYATTR, attr.get())), want);
        Decoded back = decode(KESTA_ASN1_TYPE_CERTSTORE_PRIVKEYATTR, from_hex(want));
        ASSERT_EQ(back.rc, 1);
        EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_CERTSTORE_PRIVKEYATTR, back.value.get())), want);
        auto *a = back.value.as<kesta_certstore_privkeyattr>();
        EXPECT_EQ(kesta_certstore_privkeyattr_getkeytype(a) != nullptr, c.key_type != nullptr);
        EXPECT_EQ(kesta_certstore_privkeyattr_getkeyid(a) != nullptr, c.key_id != nullptr);
        EXPECT_EQ(kesta_certstore_privkeyattr_getsubprovider(a), nullptr);
    }
}

TEST(CertStore, KeyIdAlternatives)
{
    Value oid(KESTA_ASN1_TYPE_OID, kesta_asn1_oid_new("1.2.840.113549.1.1.1"));
    Value alg(KESTA_ASN1_TYPE_X509ALGOID,
              kesta_x509algoid_new(oid.as<kesta_asn1_oid>(), KESTA_ASN1_TYPE_NULL, nullptr));
    Value keyid(KESTA_ASN1_TYPE_CERTSTORE_KEYID, kesta_certstore_keyid_newalgoid(alg.as<kesta_x509algoid>()));
    ASSERT_TRUE(keyid);
    const std::string want = "a00d06092a864886f70d0101010500";
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_CERTSTORE_KEYID, keyid.get())), want);
    Decoded back = decode(KESTA_ASN1_TYPE_CERTSTORE_KEYID, from_hex(want));
    ASSERT_EQ(back.rc, 1);
    auto *k = back.value.as<kesta_certstore_keyid>();
    EXPECT_EQ(kesta_certstore_keyid_gettype(k), 1);
    EXPECT_NE(kesta_certstore_keyid_getalgoid(k), nullptr);
    EXPECT_EQ(kesta_certstore_keyid_getkeyid(k), nullptr);
    EXPECT_EQ(kesta_certstore_keyid_gettype(nullptr), -1);

    Value text = utf8("k");
    Value plain(KESTA_ASN1_TYPE_CERTSTORE_KEYID, kesta_certstore_keyid_newkeyid(text.as<kesta_asn1_string>()));
    EXPECT_EQ(kesta_certstore_keyid_getalgoid(plain.as<kesta_certstore_keyid>()), nullptr);
    EXPECT_EQ(kesta_certstore_keyid_gettype(plain.as<kesta_certstore_keyid>()), 0);
}

TEST(CertStore, RefusedLayouts)
{
    struct Case {
        int32_t type;
        const char *der;
        int32_t code;
    } cases[] = {
        // flag before key type
        {KESTA_ASN1_TYPE_CERTSTORE_PRIVKEYATTR, "30090c0170020101800102", KESTA_ASN1_ERR_INCORRECT_ITEM},
        // a constructed key type
        {KESTA_ASN1_TYPE_CERTSTORE_PRIVKEYATTR, "300b0c0170a003020102020101", KESTA_ASN1_ERR_INCORRECT_ITEM},
        // an attribute list holds at least one attribute
        {KESTA_ASN1_TYPE_CERTSTORE_ATTRLIST, "3000", KESTA_ASN1_ERR_INCORRECT_SIZE},
    };
    for (const auto &c : cases) {
        Errors errors;
        Decoded d = decode(c.type, from_hex(c.der), errors);
        EXPECT_EQ(d.rc, 0) << c.der;
        EXPECT_FALSE(d.value);
        EXPECT_TRUE(errors.has(c.code)) << c.der;
    }
    Decoded store = decode(KESTA_ASN1_TYPE_CERTSTORE, from_hex("3000"));
    ASSERT_EQ(store.rc, 1);
    EXPECT_EQ(kesta_asn1_list_getsize(store.value.as<kesta_asn1_list>()), 0);
}

TEST(CertStore, EntriesWithAndWithoutAttributes)
{
    // A self-signed certificate made by the openssl tool.
    std::string dir = kesta_test::temp_dir();
    kesta_test::run_ok({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", dir + "/k.pem", "-subj", "/CN=store", "-days", "1", "-outform", "DER", "-out",
                        dir + "/c.der"});
    Bytes der = kesta_test::read_file(dir + "/c.der");
    Value cert(KESTA_ASN1_TYPE_X509PUBKEYCERT, kesta_x509pubkeycert_new(der.data(), int32_t(der.size()), nullptr));
    ASSERT_TRUE(cert);

    Value bare(KESTA_ASN1_TYPE_CERTSTORE_CERTWITHATTR,
               kesta_certstore_certwithattr_new(cert.as<kesta_x509pubkeycert>(), nullptr));
    Bytes bare_der = encode(KESTA_ASN1_TYPE_CERTSTORE_CERTWITHATTR, bare.get());
    ASSERT_FALSE(bare_der.empty());
    // 30, length, the certificate alone
    EXPECT_EQ(to_hex(Bytes(bare_der.end() - long(der.size()), bare_der.end())), to_hex(der));
    EXPECT_EQ(bare_der[0], 0x30);
    Decoded back = decode(KESTA_ASN1_TYPE_CERTSTORE_CERTWITHATTR, bare_der);
    ASSERT_EQ(back.rc, 1);
    EXPECT_EQ(kesta_certstore_certwithattr_getattrlist(back.value.as<kesta_certstore_certwithattr>()), nullptr);

    // With one attribute {7, UTF8String "x"}: a store of that entry round-trips.
    Value seven = integer(7);
    Bytes x = from_hex("0c0178");
    Value any(KESTA_ASN1_TYPE_ANY, nullptr);
    {
        Decoded a = decode(KESTA_ASN1_TYPE_ANY, x);
        ASSERT_EQ(a.rc, 1);
        any = std::move(a.value);
    }
    kesta_asn1_list *attrs = kesta_asn1_list_new();
    ASSERT_EQ(kesta_asn1_list_put(attrs, kesta_certstore_attr_new(seven.as<kesta_asn1_integer>(),
                                                                 any.as<kesta_asn1_any>())),
              1);
    Value attr_list(KESTA_ASN1_TYPE_CERTSTORE_ATTRLIST, attrs);
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_CERTSTORE_ATTRLIST, attrs)), "3008300602010" "70c0178");
    Value entry(KESTA_ASN1_TYPE_CERTSTORE_CERTWITHATTR,
                kesta_certstore_certwithattr_new(cert.as<kesta_x509pubkeycert>(), attrs));
    kesta_asn1_list *store = kesta_asn1_list_new();
    ASSERT_EQ(kesta_asn1_list_put(store, kesta_asn1_dupobject(KESTA_ASN1_TYPE_CERTSTORE_CERTWITHATTR, entry.get(),
                                                              nullptr)),
              1);
    Value store_value(KESTA_ASN1_TYPE_CERTSTORE, store);
    Bytes store_der = encode(KESTA_ASN1_TYPE_CERTSTORE, store);
    Decoded again = decode(KESTA_ASN1_TYPE_CERTSTORE, store_der);
    ASSERT_EQ(again.rc, 1);
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_CERTSTORE, again.value.get())), to_hex(store_der));
    void *first = nullptr;
    ASSERT_EQ(kesta_asn1_list_get(again.value.as<kesta_asn1_list>(), 0, &first), 1);
    auto *e = static_cast<kesta_certstore_certwithattr *>(first);
    EXPECT_EQ(kesta_asn1_list_getsize(kesta_certstore_certwithattr_getattrlist(e)), 1);
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_X509PUBKEYCERT, kesta_certstore_certwithattr_getcert(e))), to_hex(der));
}

}  // namespace
