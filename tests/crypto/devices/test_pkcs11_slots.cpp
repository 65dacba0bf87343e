// A key id that two tokens of one module hold: the key is taken from the
// first slot in the module's own slot-list order.
#include "softhsm_fixture.h"

#include <algorithm>
#include <cstring>

using kesta_test::Bytes;
using namespace softhsm;

namespace {

// The label of the token in the first slot the module lists with one of
// our two tokens in it.
std::string first_listed_token()
{
    Direct direct;
    EXPECT_EQ(direct.f->C_Initialize(nullptr), CKR_OK);
    CK_SLOT_ID slots[8];
    CK_ULONG n = 8;
    EXPECT_EQ(direct.f->C_GetSlotList(CK_TRUE, slots, &n), CKR_OK);
    std::string label;
    for (CK_ULONG i = 0; i < n && label.empty(); ++i) {
        CK_TOKEN_INFO info;
        if (direct.f->C_GetTokenInfo(slots[i], &info) != CKR_OK) continue;
        std::string text(reinterpret_cast<const char *>(info.label), sizeof info.label);
        text.erase(text.find_last_not_of(' ') + 1);
        if (text == "first-token" || text == "second-token") label = text;
    }
    direct.f->C_Finalize(nullptr);
    return label;
}

}  // namespace

TEST(Pkcs11Slots, FirstListedTokenHoldsTheKey)
{
    configure();
    init_token("first-token");
    init_token("second-token");
    import_rsa("first-token", 1024, "01", "first-token");
    import_rsa("second-token", 1024, "01", "second-token");
    std::string first = first_listed_token();
    ASSERT_FALSE(first.empty());
    std::string other = first == "first-token" ? "second-token" : "first-token";

    kesta_ustring *path = kesta_ustring_newutf8(kModule, -1);
    kesta_privkey_attr *attr = kesta_pkcs11privkeyattr_new(path, "01", 2);
    kesta_ustring_free(path);
    KESTA_PKI_KEYPAIR key = kesta_crypto_privkey_new(attr, kPin);
    ASSERT_NE(key, nullptr);
    Bytes digest = openssl_digest("sha256", {'s', 'l', 'o', 't'});
    Bytes sig(128);
    int32_t n = 128;
    ASSERT_EQ(kesta_crypto_privkey_sign_hash(key, 7, nullptr, digest.data(), 32, sig.data(), &n), 1);
    EXPECT_EQ(openssl_verify(file(first + ".pub.pem"), "PEM", digest, "sha256", sig), 0);
    EXPECT_NE(openssl_verify(file(other + ".pub.pem"), "PEM", digest, "sha256", sig), 0);
    kesta_crypto_privkey_free(key);
    kesta_crypto_privkey_attr_free(attr);
}
