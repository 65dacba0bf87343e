// The SKF simulator checked on its own: its SM2, SM3, SM4 and RSA results
// against the openssl tool, its structures against the sizes the standard
// gives, PINs, containers, key import, and tokens pulled between calls.
#include <gmt0016/skfapi.h>
#include "support/peer.h"
#include "support/processes.h"
#include "support/skf_token.h"

#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

using namespace kesta_test;

// Layouts of GM/T 0016 (packed).
static_assert(sizeof(DEVINFO) == 294);
// 132 bytes: a 4-byte BitLen followed by two 64-byte coordinate fields.
static_assert(sizeof(ECCPUBLICKEYBLOB) == 132);
// 268 bytes: two 4-byte fields, then the 256-byte Modulus, then the 4-byte PublicExponent.
static_assert(sizeof(RSAPUBLICKEYBLOB) == 268);
// 128 bytes: r and s as 64-byte fields each. sig_der relies on this by reading bytes 32 to 63 of
// each.
static_assert(sizeof(ECCSIGNATUREBLOB) == 128);
// Each offset follows from the one before: X and Y take 64 bytes each, giving 128; the 32-byte
// HASH then ends at 160; the 4-byte CipherLen then puts Cipher at 164.
static_assert(offsetof(ECCCIPHERBLOB, HASH) == 128 && offsetof(ECCCIPHERBLOB, CipherLen) == 160 &&
              offsetof(ECCCIPHERBLOB, Cipher) == 164);
static_assert(sizeof(BLOCKCIPHERPARAM) == 44);
// cbEncryptedPriKey starts after 12 bytes of header fields. PubKey at 76 leaves it 64 bytes, and
// ECCCipherBlob at 208 is 76 plus the 132 bytes of ECCPUBLICKEYBLOB.
static_assert(offsetof(ENVELOPEDKEYBLOB, cbEncryptedPriKey) == 12 && offsetof(ENVELOPEDKEYBLOB, PubKey) == 76 &&
              offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) == 208);
static_assert(offsetof(DEVINFO, AlgSymCap) == 198 && offsetof(DEVINFO, MaxBufferSize) == 226);

namespace {

// The officer and user PINs given to "app" in SetUp.
const char kAdmin[] = "admin-pin-1";
const char kUser[] = "user-pin-1";
// The 16-byte signer ID. It is given both to the token's SM3 digest and to openssl's distid, so
// both hash the same Z.
const std::string kId = "1234567812345678";

// Names are reused across tests and calls, so a later write to the same name replaces the file.
std::string tmp(const std::string &name)
{
    return temp_dir() + "/" + name;
}

std::string hex(const Bytes &b)
{
    return to_hex(b);
}

Bytes bytes(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

Bytes random(size_t n)
{
    // n is cast to int for RAND_bytes, so requests must stay below INT_MAX.
    Bytes b(n);
    RAND_bytes(b.data(), static_cast<int>(n));
    return b;
}

// A token "tok" with application "app" (user PIN retries 3); an open
// connection and application.
struct Fixture : ::testing::Test {
    // A new token object is made for each test. TearDown removes both its folder and its pulled
    // folder.
    SkfToken token{"tok", {{"serial", "SN-0001"}, {"label", "Test token"}}};
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;

    void SetUp() override
    {
        // The two counts are the user PIN's retries (3) and the officer PIN's (5), as
        // PinCountsDownLocksAndUnblocks reads back.
        token.add_app("app", kAdmin, kUser, 3, 5);
        ASSERT_EQ(SAR_OK, SKF_ConnectDev(const_cast<char *>("tok"), &dev));
        ASSERT_EQ(SAR_OK, SKF_OpenApplication(dev, const_cast<char *>("app"), &app));
    }
    void TearDown() override
    {
        // Only handles still set are closed. A test that closes dev itself must reset it to
        // nullptr, as PulledTokenGivesDeviceRemoved does.
        if (app) SKF_CloseApplication(app);
        if (dev) SKF_DisConnectDev(dev);
        // Both the live and the pulled location are removed, so a test that ends with the token
        // pulled leaves nothing behind.
        std::filesystem::remove_all(token.dir());
        std::filesystem::remove_all(token.pulled());
    }
    // Calls on app count as the user's until SKF_ClearSecureState or a new connection.
    void login()
    {
        ULONG retry = 0;
        ASSERT_EQ(SAR_OK, SKF_VerifyPIN(app, USER_TYPE, const_cast<char *>(kUser), &retry));
    }
    // This uses EXPECT rather than ASSERT, so on failure it still returns, with nullptr, and the
    // test goes on.
    HCONTAINER open(const char *name)
    {
        HCONTAINER c = nullptr;
        EXPECT_EQ(SAR_OK, SKF_OpenContainer(app, const_cast<char *>(name), &c));
        return c;
    }
};

// Parses an SKF name list: NUL-terminated names ending with an empty name. For "other\0tok\0\0"
// with size 11, i goes 0 → 6 → 10 and stops at the final NUL.
std::vector<std::string> split_list(const std::vector<char> &buf, ULONG size)
{
    std::vector<std::string> out;
    for (size_t i = 0; i < size && buf[i];) {
        out.emplace_back(&buf[i]);
        i += out.back().size() + 1;
    }
    return out;
}

// SubjectPublicKeyInfo of an SM2 key (id-ecPublicKey, curve sm2p256v1).
std::string spki_file(const ECCPUBLICKEYBLOB &blob)
{
    // Fixed DER prefix of the key. The 64 bytes appended next are X and then Y.
    Bytes der = from_hex("3059301306072a8648ce3d020106082a811ccf5501822d03420004");
    // SKF coordinate fields are 64 bytes with the 32-byte SM2 value right-aligned, so bytes 32 to
    // 63 are taken.
    der.insert(der.end(), blob.XCoordinate + 32, blob.XCoordinate + 64);
    der.insert(der.end(), blob.YCoordinate + 32, blob.YCoordinate + 64);
    // A static counter gives every call its own file, so the two verifications in one loop pass
    // never share a path.
    static int n = 0;
    std::string path = tmp("spki" + std::to_string(++n) + ".der");
    write_file(path, der);
    return path;
}

Bytes sig_der(const ECCSIGNATUREBLOB &sig)
{
    // The upper halves must be zero for 256-bit values; a nonzero byte means the token did not
    // right-align r or s.
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(0, sig.r[i]) << "r not right-aligned";
        EXPECT_EQ(0, sig.s[i]) << "s not right-aligned";
    }
    ECDSA_SIG *s = ECDSA_SIG_new();
    // set0 hands both BIGNUMs to s, and ECDSA_SIG_free releases them.
    ECDSA_SIG_set0(s, BN_bin2bn(sig.r + 32, 32, nullptr), BN_bin2bn(sig.s + 32, 32, nullptr));
    unsigned char *p = nullptr;
    // With *p null, i2d allocates the output buffer. It is copied into der and then freed with
    // OPENSSL_free.
    int n = i2d_ECDSA_SIG(s, &p);
    Bytes der(p, p + n);
    OPENSSL_free(p);
    ECDSA_SIG_free(s);
    return der;
}

// GM/T 0009 SM2Cipher (DER: x, y, hash, cipher) as an ECCCIPHERBLOB.
Bytes cipher_blob(const std::string &der_text)
{
    Bytes der = bytes(der_text);
    const unsigned char *p = der.data();
    // The input is read as a generic SEQUENCE. Items 0 and 1 are the integers x and y, item 2 the
    // hash and item 3 the cipher octets.
    ASN1_SEQUENCE_ANY *seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der.size()));
    EXPECT_TRUE(seq && sk_ASN1_TYPE_num(seq) == 4);
    // On a parse failure the result is empty and the EXPECT above records the error.
    if (!seq) return {};
    auto t = [&](int i) { return sk_ASN1_TYPE_value(seq, i); };
    const ASN1_OCTET_STRING *h = t(2)->value.octet_string, *c = t(3)->value.octet_string;
    // Header plus ciphertext length, zero-filled so the upper 32 bytes of each coordinate field
    // stay zero.
    Bytes blob(ECCCIPHERBLOB_HEADER_LEN + static_cast<size_t>(c->length), 0);
    auto *b = reinterpret_cast<ECCCIPHERBLOB *>(blob.data());
    for (int i = 0; i < 2; ++i) {
        BIGNUM *bn = ASN1_INTEGER_to_BN(t(i)->value.integer, nullptr);
        // binpad left-pads to 32 bytes, so an x or y with leading zero bytes still fills the right
        // half exactly.
        BN_bn2binpad(bn, (i ? b->YCoordinate : b->XCoordinate) + 32, 32);
        BN_free(bn);
    }
    std::memcpy(b->HASH, h->data, 32);
    b->CipherLen = static_cast<ULONG>(c->length);
    // The ciphertext goes directly after the header, and the blob length above was sized for it.
    std::memcpy(blob.data() + ECCCIPHERBLOB_HEADER_LEN, c->data, static_cast<size_t>(c->length));
    sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
    return blob;
}

std::string openssl_sm2_encrypt(const std::string &pub_pem, const Bytes &msg)
{
    // The public key is rewritten to the same file on every call.
    std::string pub = tmp("encpub.pem");
    write_file(pub, pub_pem);
    return run_ok({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", pub}, std::string(msg.begin(), msg.end()));
}

std::string openssl_enc(const std::string &cipher, const Bytes &key, const Bytes &iv, const Bytes &in, bool pad)
{
    // The key and IV go to openssl as hex. Callers pass an empty IV for ECB, and pad false adds
    // -nopad.
    std::vector<std::string> argv = {"openssl", "enc", "-" + cipher, "-K", hex(key)};
    if (!iv.empty()) argv.insert(argv.end(), {"-iv", hex(iv)});
    if (!pad) argv.push_back("-nopad");
    return run_ok(argv, std::string(in.begin(), in.end()));
}

// The 32-byte private scalar of a PEM SM2 key, from the openssl tool.
Bytes openssl_sm2_scalar(const std::string &pem)
{
    // Between "priv:" and "pub:" openssl prints the scalar as hex mixed with colons and blanks.
    // Only the hex digits are kept.
    std::string text = run_ok({"openssl", "pkey", "-text", "-noout"}, pem);
    size_t a = text.find("priv:"), b = text.find("pub:");
    std::string h;
    for (size_t i = a + 5; i < b; ++i)
        if (isxdigit(static_cast<unsigned char>(text[i]))) h += text[i];
    Bytes s = from_hex(h);
    while (s.size() > 32 && s[0] == 0) s.erase(s.begin());
    s.insert(s.begin(), 32 - s.size(), 0);
    return s;
}

// Runs Init, then Update on piece-sized chunks, then Final. With 100 bytes and piece 30 the
// updates get 30, 30, 30 and 10 bytes.
ULONG cipher(HANDLE key, bool enc, const BLOCKCIPHERPARAM &p, const Bytes &in, Bytes &out, size_t piece)
{
    ULONG rc = enc ? SKF_EncryptInit(key, p) : SKF_DecryptInit(key, p);
    if (rc != SAR_OK) return rc;
    // The 32 spare bytes leave room for padding at Final.
    out.assign(in.size() + 32, 0);
    size_t done = 0, off = 0;
    while (off < in.size()) {
        size_t n = std::min(piece, in.size() - off);
        // len goes in as the room left after what earlier calls wrote, and comes back as what this
        // call wrote.
        ULONG len = static_cast<ULONG>(out.size() - done);
        BYTE *src = const_cast<BYTE *>(in.data() + off);
        rc = enc ? SKF_EncryptUpdate(key, src, static_cast<ULONG>(n), out.data() + done, &len)
                 : SKF_DecryptUpdate(key, src, static_cast<ULONG>(n), out.data() + done, &len);
        if (rc != SAR_OK) return rc;
        done += len;
        off += n;
    }
    ULONG len = static_cast<ULONG>(out.size() - done);
    rc = enc ? SKF_EncryptFinal(key, out.data() + done, &len) : SKF_DecryptFinal(key, out.data() + done, &len);
    // Trimmed to the bytes actually produced, also when Final fails.
    out.resize(done + len);
    return rc;
}

BLOCKCIPHERPARAM params(const Bytes &iv, ULONG padding)
{
    BLOCKCIPHERPARAM p;
    // Zeroing leaves unused IV bytes and any other fields at 0, and leaves IVLen 0 for ECB.
    std::memset(&p, 0, sizeof p);
    if (!iv.empty()) std::memcpy(p.IV, iv.data(), iv.size());
    p.IVLen = static_cast<ULONG>(iv.size());
    p.PaddingType = padding;
    return p;
}

}  // namespace

TEST_F(Fixture, EnumeratesTokensAndReportsDevInfo)
{
    // A second token whose settings override the defaults read from "tok" below. It sorts before
    // "tok" in the listing.
    SkfToken other("other", {{"max_buffer", "1000"}, {"alg_hash_cap", "2"}});
    ULONG size = 0;
    ASSERT_EQ(SAR_OK, SKF_EnumDev(TRUE, nullptr, &size));
    // With a null buffer, SKF_EnumDev reports the size needed: "other" (5+1) plus "tok" (3+1) plus
    // the closing NUL, 11 bytes.
    EXPECT_EQ(std::string("other\0tok\0\0", 11).size(), size);
    std::vector<char> buf(size);
    ULONG small = size - 1;
    EXPECT_EQ(SAR_BUFFER_TOO_SMALL, SKF_EnumDev(TRUE, buf.data(), &small));
    ASSERT_EQ(SAR_OK, SKF_EnumDev(TRUE, buf.data(), &size));
    EXPECT_EQ((std::vector<std::string>{"other", "tok"}), split_list(buf, size));

    DEVINFO info;
    ASSERT_EQ(SAR_OK, SKF_GetDevInfo(dev, &info));
    EXPECT_STREQ("SN-0001", info.SerialNumber);
    EXPECT_STREQ("Test token", info.Label);
    // The capability values and MaxBufferSize checked here are what "tok" reports with no settings
    // of its own.
    EXPECT_EQ(SGD_SM1_ECB | SGD_SM1_CBC | SGD_SSF33_ECB | SGD_SSF33_CBC | SGD_SMS4_ECB | SGD_SMS4_CBC, ULONG{info.AlgSymCap});
    EXPECT_EQ(SGD_RSA | SGD_SM2_1 | SGD_SM2_3, ULONG{info.AlgAsymCap});
    EXPECT_EQ(SGD_SM3 | SGD_SHA1 | SGD_SHA256, ULONG{info.AlgHashCap});
    EXPECT_EQ(1024u, ULONG{info.MaxBufferSize});

    DEVHANDLE h = nullptr;
    ASSERT_EQ(SAR_OK, SKF_ConnectDev(const_cast<char *>("other"), &h));
    ASSERT_EQ(SAR_OK, SKF_GetDevInfo(h, &info));
    EXPECT_EQ(1000u, ULONG{info.MaxBufferSize});
    // The hash capability given as "2" reads back as SGD_SHA1 alone, so an SM3 digest on this
    // device is refused below.
    EXPECT_EQ(SGD_SHA1, ULONG{info.AlgHashCap});
    HANDLE hash = nullptr;
    EXPECT_EQ(SAR_NOTSUPPORTYETERR, SKF_DigestInit(h, SGD_SM3, nullptr, nullptr, 0, &hash));
    EXPECT_EQ(SAR_OK, SKF_DisConnectDev(h));
    // An unknown token name is answered as a removed device, not as a missing one.
    EXPECT_EQ(SAR_DEVICE_REMOVED, SKF_ConnectDev(const_cast<char *>("absent"), &h));

    ULONG apps = 64;
    std::vector<char> names(apps);
    ASSERT_EQ(SAR_OK, SKF_EnumApplication(dev, names.data(), &apps));
    EXPECT_EQ((std::vector<std::string>{"app"}), split_list(names, apps));
    HAPPLICATION none = nullptr;
    EXPECT_EQ(SAR_APPLICATION_NOT_EXISTS, SKF_OpenApplication(dev, const_cast<char *>("nope"), &none));
    // TearDown cleans up only "token", so this test removes "other" itself.
    std::filesystem::remove_all(other.dir());
}

TEST_F(Fixture, PinCountsDownLocksAndUnblocks)
{
    // retry starts at 99 so that a call which never writes it shows up.
    ULONG retry = 99, max = 0, remain = 0;
    BOOL dflt = TRUE;
    char wrong[] = "wrong";
    // Wrong PINs count down; the third locks, and then even the right PIN fails.
    for (ULONG left : {2u, 1u, 0u}) {
        EXPECT_EQ(SAR_PIN_INCORRECT, SKF_VerifyPIN(app, USER_TYPE, wrong, &retry));
        EXPECT_EQ(left, retry);
    }
    // Once the count is 0, even the right PIN gets SAR_PIN_LOCKED.
    EXPECT_EQ(SAR_PIN_LOCKED, SKF_VerifyPIN(app, USER_TYPE, const_cast<char *>(kUser), &retry));
    // The count is the token's: a new connection sees it.
    DEVHANDLE d2 = nullptr;
    HAPPLICATION a2 = nullptr;
    ASSERT_EQ(SAR_OK, SKF_ConnectDev(const_cast<char *>("tok"), &d2));
    ASSERT_EQ(SAR_OK, SKF_OpenApplication(d2, const_cast<char *>("app"), &a2));
    ASSERT_EQ(SAR_OK, SKF_GetPINInfo(a2, USER_TYPE, &max, &remain, &dflt));
    EXPECT_EQ(3u, max);
    EXPECT_EQ(0u, remain);
    EXPECT_FALSE(dflt);

    // Unblocking with a wrong SO PIN counts the SO PIN down.
    EXPECT_EQ(SAR_PIN_INCORRECT, SKF_UnblockPIN(a2, wrong, const_cast<char *>("new-user"), &retry));
    // The officer PIN has 5 retries, so one wrong try leaves 4.
    EXPECT_EQ(4u, retry);
    ASSERT_EQ(SAR_OK, SKF_UnblockPIN(a2, const_cast<char *>(kAdmin), const_cast<char *>("new-user"), &retry));
    ASSERT_EQ(SAR_OK, SKF_GetPINInfo(app, ADMIN_TYPE, &max, &remain, &dflt));
    // A successful unblock resets both counts to their maximums, and the old user PIN stops
    // working.
    EXPECT_EQ(5u, remain);
    ASSERT_EQ(SAR_OK, SKF_GetPINInfo(app, USER_TYPE, &max, &remain, &dflt));
    EXPECT_EQ(3u, remain);
    EXPECT_EQ(SAR_PIN_INCORRECT, SKF_VerifyPIN(app, USER_TYPE, const_cast<char *>(kUser), &retry));
    EXPECT_EQ(SAR_OK, SKF_VerifyPIN(app, USER_TYPE, const_cast<char *>("new-user"), &retry));

    // Change, with the old PIN checked and counted.
    EXPECT_EQ(SAR_PIN_INCORRECT, SKF_ChangePIN(app, USER_TYPE, wrong, const_cast<char *>("third"), &retry));
    // The successful verify above restored the user count to 3, so this wrong old PIN leaves 2.
    EXPECT_EQ(2u, retry);
    EXPECT_EQ(SAR_OK, SKF_ChangePIN(app, USER_TYPE, const_cast<char *>("new-user"), const_cast<char *>("third"), &retry));
    EXPECT_EQ(SAR_OK, SKF_VerifyPIN(app, USER_TYPE, const_cast<char *>("third"), &retry));
    // A user type outside the known ones is refused before any PIN is compared.
    EXPECT_EQ(SAR_USER_TYPE_INVALID, SKF_VerifyPIN(app, 7, const_cast<char *>("third"), &retry));
    EXPECT_EQ(SAR_PIN_LEN_RANGE, SKF_VerifyPIN(app, USER_TYPE, const_cast<char *>(""), &retry));
    SKF_CloseApplication(a2);
    SKF_DisConnectDev(d2);
}

TEST_F(Fixture, PrivateKeyUseNeedsTheUserPin)
{
    // true stores the key as the container's signature key. The tests pass false for the
    // encryption key.
    token.put_key("app", "c1", true, openssl_sm2_key());
    HCONTAINER c = open("c1");
    Bytes e(32, 1);
    ECCSIGNATUREBLOB sig;
    ECCPUBLICKEYBLOB pub;
    EXPECT_EQ(SAR_USER_NOT_LOGGED_IN, SKF_ECCSignData(c, e.data(), 32, &sig));
    EXPECT_EQ(SAR_USER_NOT_LOGGED_IN, SKF_GenECCKeyPair(c, SGD_SM2_1, &pub));
    HCONTAINER c2 = nullptr;
    EXPECT_EQ(SAR_USER_NOT_LOGGED_IN, SKF_CreateContainer(app, const_cast<char *>("c2"), &c2));
    // The SO PIN does not stand in for the user's.
    ULONG retry = 0;
    ASSERT_EQ(SAR_OK, SKF_VerifyPIN(app, ADMIN_TYPE, const_cast<char *>(kAdmin), &retry));
    EXPECT_EQ(SAR_USER_NOT_LOGGED_IN, SKF_ECCSignData(c, e.data(), 32, &sig));
    login();
    EXPECT_EQ(SAR_OK, SKF_ECCSignData(c, e.data(), 32, &sig));
    // SM2 signing takes exactly a 32-byte digest, so 31 bytes are refused.
    EXPECT_EQ(SAR_INDATALENERR, SKF_ECCSignData(c, e.data(), 31, &sig));
    // Clears the login, so the next signature is refused again.
    ASSERT_EQ(SAR_OK, SKF_ClearSecureState(app));
    EXPECT_EQ(SAR_USER_NOT_LOGGED_IN, SKF_ECCSignData(c, e.data(), 32, &sig));
    SKF_CloseContainer(c);
}

// e = SM3(Z || M) computed on the token with the signer's key and ID, signed
// there; openssl verifies the message with the same ID.
TEST_F(Fixture, Sm2SignaturesVerifyWithOpenssl)
{
    std::string pem = openssl_sm2_key();
    token.put_key("app", "imported", true, pem);
    login();
    HCONTAINER gen = nullptr;
    ASSERT_EQ(SAR_OK, SKF_CreateContainer(app, const_cast<char *>("generated"), &gen));
    ECCPUBLICKEYBLOB gen_pub;
    ASSERT_EQ(SAR_OK, SKF_GenECCKeyPair(gen, SGD_SM2_1, &gen_pub));
    EXPECT_EQ(256u, ULONG{gen_pub.BitLen});

    HCONTAINER imp = open("imported");
    ECCPUBLICKEYBLOB imp_pub;
    ULONG len = sizeof imp_pub;
    // TRUE asks for the signature key. len goes in as capacity and comes back as 132, the blob's
    // size.
    ASSERT_EQ(SAR_OK, SKF_ExportPublicKey(imp, TRUE, reinterpret_cast<BYTE *>(&imp_pub), &len));
    ASSERT_EQ(132u, len);
    // The blob's point is openssl's public key.
    std::string spki = run_ok({"openssl", "pkey", "-pubout", "-outform", "DER"}, pem);
    // The last 64 bytes of the DER SPKI are X and Y. They must match the right halves of the
    // blob's coordinates.
    Bytes want(spki.end() - 64, spki.end());
    Bytes got(imp_pub.XCoordinate + 32, imp_pub.XCoordinate + 64);
    got.insert(got.end(), imp_pub.YCoordinate + 32, imp_pub.YCoordinate + 64);
    EXPECT_EQ(hex(want), hex(got));

    Bytes msg = bytes("message signed on a simulated token");
    write_file(tmp("msg"), msg);
    for (auto [c, pub] : {std::pair{imp, &imp_pub}, std::pair{gen, &gen_pub}}) {
        HANDLE h = nullptr;
        // Given the public key and ID, the token hashes Z || M. This e then matches what openssl's
        // -rawin -digest sm3 with distid computes for the same message.
        ASSERT_EQ(SAR_OK, SKF_DigestInit(dev, SGD_SM3, pub, reinterpret_cast<unsigned char *>(const_cast<char *>(kId.data())),
                                         static_cast<ULONG>(kId.size()), &h));
        ASSERT_EQ(SAR_OK, SKF_DigestUpdate(h, msg.data(), static_cast<ULONG>(msg.size())));
        Bytes e(32);
        ULONG elen = 32;
        ASSERT_EQ(SAR_OK, SKF_DigestFinal(h, e.data(), &elen));
        SKF_CloseHandle(h);
        ECCSIGNATUREBLOB sig;
        ASSERT_EQ(SAR_OK, SKF_ECCSignData(c, e.data(), 32, &sig));
        write_file(tmp("sig"), sig_der(sig));
        // run returns the exit status, and 0 means openssl verified the signature.
        EXPECT_EQ(0, run({"openssl", "pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey", spki_file(*pub),
                          "-rawin", "-digest", "sm3", "-pkeyopt", "distid:" + kId, "-in", tmp("msg"), "-sigfile",
                          tmp("sig")}));
        // Another message does not verify.
        write_file(tmp("msg2"), bytes("another message"));
        EXPECT_NE(0, run({"openssl", "pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey", spki_file(*pub),
                          "-rawin", "-digest", "sm3", "-pkeyopt", "distid:" + kId, "-in", tmp("msg2"), "-sigfile",
                          tmp("sig")}));
    }
    ULONG type = 9;
    ASSERT_EQ(SAR_OK, SKF_GetContainerType(gen, &type));
    // 2 marks an SM2 container. RsaSignsAndDecryptsAsOpensslExpects reads 1 for RSA and
    // ContainersAndCertificates reads 0 for an empty one.
    EXPECT_EQ(2u, type);
    SKF_CloseContainer(gen);
    SKF_CloseContainer(imp);
}

// openssl's GM/T 0009 ciphertexts, converted to ECCCIPHERBLOB, decrypt on the
// token with either key pair, and a session key wrapped by openssl for the
// encryption key encrypts as openssl's SM4 does.
TEST_F(Fixture, Sm2CiphertextsFromOpensslDecrypt)
{
    std::string sign = openssl_sm2_key(), enc = openssl_sm2_key();
    token.put_key("app", "c", true, sign);
    token.put_key("app", "c", false, enc);
    login();
    HCONTAINER c = open("c");
    Bytes msg = bytes("a secret of some length, not a multiple of anything");
    // The key spec picks which private key decrypts: 1 the encryption key, 2 the signature key,
    // each paired with its matching openssl public key.
    for (auto [spec, pem] : {std::pair{1u, enc}, std::pair{2u, sign}}) {
        Bytes blob = cipher_blob(openssl_sm2_encrypt(openssl_public_pem(pem), msg));
        ULONG len = 0;
        auto *b = reinterpret_cast<ECCCIPHERBLOB *>(blob.data());
        // With a null output buffer, only the plaintext length is returned, and out is sized from
        // it.
        ASSERT_EQ(SAR_OK, SKF_PrvKeyDecrypt(c, spec, b, nullptr, &len));
        Bytes out(len);
        ASSERT_EQ(SAR_OK, SKF_PrvKeyDecrypt(c, spec, b, out.data(), &len));
        out.resize(len);
        EXPECT_EQ(hex(msg), hex(out)) << "key spec " << spec;
        // A changed C3 is refused.
        b->HASH[0] ^= 1;
        EXPECT_NE(SAR_OK, SKF_PrvKeyDecrypt(c, spec, b, out.data(), &len));
    }

    Bytes key = random(16), data = random(64);
    Bytes wrapped = cipher_blob(openssl_sm2_encrypt(openssl_public_pem(enc), key));
    HANDLE k = nullptr;
    // The session key was SM2-encrypted to the encryption key. The handle's algorithm is SM4 ECB.
    ASSERT_EQ(SAR_OK, SKF_ImportSessionKey(c, SGD_SMS4_ECB, wrapped.data(), static_cast<ULONG>(wrapped.size()), &k));
    Bytes out;
    // ECB with no IV and no padding, over 64 bytes of whole blocks in one piece.
    ASSERT_EQ(SAR_OK, cipher(k, true, params({}, 0), data, out, 64));
    EXPECT_EQ(hex(bytes(openssl_enc("sm4-ecb", key, {}, data, false))), hex(out));
    SKF_CloseHandle(k);
    SKF_CloseContainer(c);
}

TEST_F(Fixture, Sm4EqualsOpenssl)
{
    Bytes key = random(16), iv = random(16);
    HANDLE k = nullptr;
    // The same key bytes under a CBC handle and an ECB handle.
    ASSERT_EQ(SAR_OK, SKF_SetSymmKey(dev, key.data(), SGD_SMS4_CBC, &k));
    HANDLE ke = nullptr;
    ASSERT_EQ(SAR_OK, SKF_SetSymmKey(dev, key.data(), SGD_SMS4_ECB, &ke));
    struct Case {
        HANDLE key;
        const char *name;
        bool cbc;
        ULONG padding;
        size_t len, piece;
    } cases[] = {
        {ke, "sm4-ecb", false, 0, 2048, 1024}, {k, "sm4-cbc", true, 0, 2048, 1024}, {k, "sm4-cbc", true, 0, 48, 16},
        {ke, "sm4-ecb", false, 1, 37, 16},     {k, "sm4-cbc", true, 1, 100, 30},    {k, "sm4-cbc", true, 1, 32, 1024},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(std::string(t.name) + " " + std::to_string(t.len) + " padding " + std::to_string(t.padding));
        Bytes data = random(t.len), out, back;
        Bytes v = t.cbc ? iv : Bytes{};
        ASSERT_EQ(SAR_OK, cipher(t.key, true, params(v, t.padding), data, out, t.piece));
        // openssl pads unless -nopad is given, which openssl_enc adds only when the case's padding
        // is 0.
        EXPECT_EQ(hex(bytes(openssl_enc(t.name, key, v, data, t.padding == 1))), hex(out));
        ASSERT_EQ(SAR_OK, cipher(t.key, false, params(v, t.padding), out, back, t.piece));
        EXPECT_EQ(hex(data), hex(back));
    }
    // One-shot encryption; without padding only whole blocks.
    Bytes data = random(32), out(48);
    ULONG len = 0;
    ASSERT_EQ(SAR_OK, SKF_EncryptInit(ke, params({}, 0)));
    // With a null output, only the needed length is given: 32 for 32 bytes without padding.
    ASSERT_EQ(SAR_OK, SKF_Encrypt(ke, data.data(), 32, nullptr, &len));
    EXPECT_EQ(32u, len);
    len = 16;
    EXPECT_EQ(SAR_BUFFER_TOO_SMALL, SKF_Encrypt(ke, data.data(), 32, out.data(), &len));
    len = 48;
    ASSERT_EQ(SAR_OK, SKF_Encrypt(ke, data.data(), 32, out.data(), &len));
    out.resize(len);
    EXPECT_EQ(hex(bytes(openssl_enc("sm4-ecb", key, {}, data, false))), hex(out));
    // The key is initialised again before the next one-shot call.
    ASSERT_EQ(SAR_OK, SKF_EncryptInit(ke, params({}, 0)));
    len = 48;
    // Without padding, 20 bytes are not whole blocks.
    EXPECT_EQ(SAR_INDATALENERR, SKF_Encrypt(ke, data.data(), 20, out.data(), &len));
    // A CBC id needs a 16-byte IV.
    EXPECT_EQ(SAR_INVALIDPARAMERR, SKF_EncryptInit(k, params({}, 0)));
    // The token takes at most MaxBufferSize bytes in one call.
    Bytes big(1040);
    ASSERT_EQ(SAR_OK, SKF_EncryptInit(ke, params({}, 0)));
    len = static_cast<ULONG>(big.size());
    // 1040 bytes is more than the 1024-byte MaxBufferSize that "tok" reports.
    EXPECT_EQ(SAR_INDATALENERR, SKF_EncryptUpdate(ke, big.data(), 1040, big.data(), &len));
    SKF_CloseHandle(k);
    SKF_CloseHandle(ke);
    // A handle already closed is refused when closed again.
    EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_CloseHandle(k));
}

// SM1 and SSF33 are stand-ins: only their round trips are meaningful.
TEST_F(Fixture, StandInCiphersRoundTrip)
{
    Bytes key = random(16), iv = random(16), data = random(96);
    std::vector<std::string> results;
    for (ULONG alg : {SGD_SM1_ECB, SGD_SM1_CBC, SGD_SSF33_ECB, SGD_SSF33_CBC, SGD_SMS4_ECB}) {
        HANDLE k = nullptr;
        ASSERT_EQ(SAR_OK, SKF_SetSymmKey(dev, key.data(), alg, &k));
        // Ids whose low four bits are 2 get the IV, and the rest run without one.
        Bytes v = (alg & 0xF) == 2 ? iv : Bytes{}, out, back;
        // Encryption uses 32-byte pieces and decryption 48-byte ones, so the round trip must not
        // depend on matching piece sizes.
        ASSERT_EQ(SAR_OK, cipher(k, true, params(v, 0), data, out, 32));
        ASSERT_EQ(SAR_OK, cipher(k, false, params(v, 0), out, back, 48));
        EXPECT_EQ(hex(data), hex(back));
        // Each algorithm's ciphertext must differ from all earlier ones, so no two ids share one
        // transform.
        for (const auto &r : results) EXPECT_NE(r, hex(out));
        results.push_back(hex(out));
        SKF_CloseHandle(k);
    }
    // Changed on the live token, and seen by the existing connection at the next call.
    token.set({{"alg_sym_cap", "0x401"}});
    HANDLE k = nullptr;
    EXPECT_EQ(SAR_NOTSUPPORTYETERR, SKF_SetSymmKey(dev, key.data(), SGD_SM1_ECB, &k));
}

TEST_F(Fixture, Sm3EqualsOpenssl)
{
    for (size_t len : {size_t(0), size_t(3), size_t(2500)}) {
        Bytes data = random(len);
        HANDLE h = nullptr;
        ASSERT_EQ(SAR_OK, SKF_DigestInit(dev, SGD_SM3, nullptr, nullptr, 0, &h));
        // Fed in pieces of at most 1024 bytes. For 2500 bytes that is 1024, 1024 and 452.
        for (size_t off = 0; off < len; off += 1024)
            ASSERT_EQ(SAR_OK, SKF_DigestUpdate(h, data.data() + off, static_cast<ULONG>(std::min<size_t>(1024, len - off))));
        Bytes out(32);
        // One byte short gives SAR_BUFFER_TOO_SMALL with the needed 32 in n, and the digest still
        // finishes in the next call.
        ULONG n = 31;
        EXPECT_EQ(SAR_BUFFER_TOO_SMALL, SKF_DigestFinal(h, out.data(), &n));
        EXPECT_EQ(32u, n);
        ASSERT_EQ(SAR_OK, SKF_DigestFinal(h, out.data(), &n));
        // With -r, openssl prints the digest's 64 hex digits first on the line.
        std::string line = run_ok({"openssl", "dgst", "-sm3", "-r"}, std::string(data.begin(), data.end()));
        EXPECT_EQ(line.substr(0, 64), hex(out));
        // After Final the handle has no running digest, so even an empty update is refused.
        EXPECT_EQ(SAR_NOTINITIALIZEERR, SKF_DigestUpdate(h, data.data(), 0));
        SKF_CloseHandle(h);
    }
    HANDLE h = nullptr;
    Bytes big(1025);
    ASSERT_EQ(SAR_OK, SKF_DigestInit(dev, SGD_SM3, nullptr, nullptr, 0, &h));
    // 1025 bytes is one more than the 1024-byte buffer limit. The refused data is not hashed,
    // since the one-shot digest below must equal the digest of 1000 zero bytes alone.
    EXPECT_EQ(SAR_INDATALENERR, SKF_DigestUpdate(h, big.data(), 1025));
    Bytes out(32);
    ULONG n = 32;
    ASSERT_EQ(SAR_OK, SKF_Digest(h, big.data(), 1000, out.data(), &n));
    std::string line = run_ok({"openssl", "dgst", "-sm3", "-r"}, std::string(1000, '\0'));
    EXPECT_EQ(line.substr(0, 64), hex(out));
    SKF_CloseHandle(h);
}

TEST_F(Fixture, RsaSignsAndDecryptsAsOpensslExpects)
{
    std::string pem = openssl_rsa_key(2048);
    // One key is stored as both the signature and the encryption key, so one public key file
    // serves both checks.
    token.put_key("app", "r", true, pem);
    token.put_key("app", "r", false, pem);
    write_file(tmp("rsa.pub"), openssl_public_pem(pem));
    login();
    HCONTAINER c = open("r");
    ULONG type = 0;
    ASSERT_EQ(SAR_OK, SKF_GetContainerType(c, &type));
    EXPECT_EQ(1u, type);
    RSAPUBLICKEYBLOB pub;
    ULONG len = sizeof pub;
    ASSERT_EQ(SAR_OK, SKF_ExportPublicKey(c, TRUE, reinterpret_cast<BYTE *>(&pub), &len));
    EXPECT_EQ(268u, len);
    EXPECT_EQ(SGD_RSA, ULONG{pub.AlgID});
    EXPECT_EQ(2048u, ULONG{pub.BitLen});
    std::string modulus = run_ok({"openssl", "rsa", "-pubin", "-in", tmp("rsa.pub"), "-noout", "-modulus"});
    // Every byte of the 256-byte field is used for a 2048-bit key. openssl prints the modulus in
    // upper-case hex, so the token's hex is upper-cased.
    std::string want = hex(Bytes(pub.Modulus, pub.Modulus + 256));
    for (auto &ch : want) ch = static_cast<char>(toupper(ch));
    EXPECT_EQ("Modulus=" + want + "\n", modulus);
    // The exponent is right-aligned in its 4-byte field.
    EXPECT_EQ("00010001", hex(Bytes(pub.PublicExponent, pub.PublicExponent + 4)));

    // A DigestInfo of SHA-256, signed with PKCS #1 v1.5 over the bytes given.
    Bytes info = from_hex("3031300d060960864801650304020105000420");
    Bytes digest = random(32);
    info.insert(info.end(), digest.begin(), digest.end());
    ULONG slen = 0;
    // With a null buffer, the signature length, 256 for a 2048-bit key, comes back first.
    ASSERT_EQ(SAR_OK, SKF_RSASignData(c, info.data(), static_cast<ULONG>(info.size()), nullptr, &slen));
    ASSERT_EQ(256u, slen);
    Bytes sig(slen);
    ASSERT_EQ(SAR_OK, SKF_RSASignData(c, info.data(), static_cast<ULONG>(info.size()), sig.data(), &slen));
    write_file(tmp("digest"), digest);
    write_file(tmp("rsasig"), sig);
    // Verifying with digest:sha256 over the raw digest rebuilds the same DigestInfo, so it passes
    // only if the token padded that DigestInfo with PKCS #1 v1.5.
    EXPECT_EQ(0, run({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", tmp("rsa.pub"), "-pkeyopt",
                      "digest:sha256", "-in", tmp("digest"), "-sigfile", tmp("rsasig")}));

    // Raw decryption returns the whole block, padding included.
    Bytes secret = random(24);
    std::string ct = run_ok({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", tmp("rsa.pub")},
                            std::string(secret.begin(), secret.end()));
    Bytes block(512);
    ULONG blen = 512;
    ASSERT_EQ(SAR_OK, SKF_RSADecrypt(c, reinterpret_cast<BYTE *>(ct.data()), static_cast<ULONG>(ct.size()), block.data(),
                                     &blen));
    ASSERT_EQ(256u, blen);
    // A PKCS #1 v1.5 encryption block starts 00 02, and the 24-byte secret sits at its end.
    EXPECT_EQ(0, block[0]);
    EXPECT_EQ(2, block[1]);
    EXPECT_EQ(hex(secret), hex(Bytes(block.begin() + 256 - 24, block.begin() + 256)));
    // Ciphertext shorter than the 256-byte modulus is refused.
    EXPECT_EQ(SAR_INDATALENERR, SKF_RSADecrypt(c, reinterpret_cast<BYTE *>(ct.data()), 255, block.data(), &blen));
    SKF_CloseContainer(c);
}

TEST_F(Fixture, GeneratesRsaKeyPairs)
{
    login();
    HCONTAINER c = nullptr;
    ASSERT_EQ(SAR_OK, SKF_CreateContainer(app, const_cast<char *>("rsa"), &c));
    RSAPUBLICKEYBLOB pub;
    // 1000 is not an accepted modulus length, while 1024 below is.
    EXPECT_EQ(SAR_MODULUSLENERR, SKF_GenRSAKeyPair(c, 1000, &pub));
    ASSERT_EQ(SAR_OK, SKF_GenRSAKeyPair(c, 1024, &pub));
    EXPECT_EQ(1024u, ULONG{pub.BitLen});
    // Right-aligned in the 256-byte field.
    for (int i = 0; i < 128; ++i) ASSERT_EQ(0, pub.Modulus[i]);
    // The modulus fills the last 128 bytes with its top bit set.
    EXPECT_NE(0, pub.Modulus[128] & 0x80);
    ECCPUBLICKEYBLOB ecc;
    // The container now holds RSA keys, so an SM2 pair is refused.
    EXPECT_EQ(SAR_KEYINFOTYPEERR, SKF_GenECCKeyPair(c, SGD_SM2_1, &ecc));
    SKF_CloseContainer(c);
}

// An RSA encryption key pair arrives as its DER RSAPrivateKey encrypted with
// a session key, which is itself encrypted to the signature key.
TEST_F(Fixture, ImportsRsaKeyPair)
{
    std::string sign = openssl_rsa_key(1024), enc = openssl_rsa_key(1024);
    token.put_key("app", "r", true, sign);
    login();
    HCONTAINER c = open("r");
    Bytes session = random(16);
    write_file(tmp("sign.pub"), openssl_public_pem(sign));
    // The 16-byte session key, RSA-encrypted to the signature key already in the container.
    std::string wrapped = run_ok({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", tmp("sign.pub")},
                                 std::string(session.begin(), session.end()));
    // -traditional gives the PKCS #1 RSAPrivateKey DER form that the import expects.
    std::string der = run_ok({"openssl", "rsa", "-traditional", "-outform", "DER"}, enc);
    std::string encrypted = openssl_enc("sm4-ecb", session, {}, bytes(der), true);
    Bytes bad = bytes(encrypted);
    // One changed ciphertext byte must make the whole import fail with SAR_INDATAERR.
    bad[0] ^= 1;
    EXPECT_EQ(SAR_INDATAERR, SKF_ImportRSAKeyPair(c, SGD_SMS4_ECB, reinterpret_cast<BYTE *>(wrapped.data()),
                                                  static_cast<ULONG>(wrapped.size()), bad.data(),
                                                  static_cast<ULONG>(bad.size())));
    ASSERT_EQ(SAR_OK, SKF_ImportRSAKeyPair(c, SGD_SMS4_ECB, reinterpret_cast<BYTE *>(wrapped.data()),
                                           static_cast<ULONG>(wrapped.size()),
                                           reinterpret_cast<BYTE *>(encrypted.data()),
                                           static_cast<ULONG>(encrypted.size())));
    // The imported key decrypts what openssl encrypts to it.
    write_file(tmp("enc.pub"), openssl_public_pem(enc));
    Bytes secret = random(16);
    std::string ct = run_ok({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", tmp("enc.pub")},
                            std::string(secret.begin(), secret.end()));
    Bytes block(512);
    ULONG blen = 512;
    ASSERT_EQ(SAR_OK, SKF_RSADecrypt(c, reinterpret_cast<BYTE *>(ct.data()), static_cast<ULONG>(ct.size()), block.data(),
                                     &blen));
    // The raw block ends with the secret, so the last 16 bytes before blen are compared.
    EXPECT_EQ(hex(secret), hex(Bytes(block.begin() + blen - 16, block.begin() + blen)));
    // And a session key wrapped for it with PKCS #1 imports.
    Bytes key = random(16);
    std::string kw = run_ok({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", tmp("enc.pub")},
                            std::string(key.begin(), key.end()));
    HANDLE k = nullptr;
    ASSERT_EQ(SAR_OK, SKF_ImportSessionKey(c, SGD_SMS4_CBC, reinterpret_cast<BYTE *>(kw.data()),
                                           static_cast<ULONG>(kw.size()), &k));
    Bytes iv = random(16), data = random(32), out;
    ASSERT_EQ(SAR_OK, cipher(k, true, params(iv, 0), data, out, 32));
    EXPECT_EQ(hex(bytes(openssl_enc("sm4-cbc", key, iv, data, false))), hex(out));
    SKF_CloseHandle(k);
    SKF_CloseContainer(c);
}

// ENVELOPEDKEYBLOB: the SM2 scalar encrypted in ECB under a session key that
// is SM2-encrypted to the signature key, with the pair's public key.
TEST_F(Fixture, ImportsEnvelopedSm2KeyPair)
{
    std::string sign = openssl_sm2_key(), enc = openssl_sm2_key();
    token.put_key("app", "c", true, sign);
    login();
    HCONTAINER c = open("c");
    Bytes session = random(16);
    Bytes wrapped = cipher_blob(openssl_sm2_encrypt(openssl_public_pem(sign), session));
    Bytes scalar = openssl_sm2_scalar(enc);
    std::string spki = run_ok({"openssl", "pkey", "-pubout", "-outform", "DER"}, enc);

    auto envelope = [&](const Bytes &plain, size_t offset) {
        // The wrapped session key overlays ECCCipherBlob and may run past the structure, so the
        // buffer is sized from its offset plus the blob.
        Bytes env(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) + wrapped.size(), 0);
        auto *e = reinterpret_cast<ENVELOPEDKEYBLOB *>(env.data());
        e->Version = 1;
        e->ulSymmAlgID = SGD_SMS4_ECB;
        e->ulBits = 256;
        // No padding: a 32-byte scalar gives two blocks, and the 48-byte prefixed form gives
        // three.
        std::string ct = openssl_enc("sm4-ecb", session, {}, plain, false);
        // The 64-byte field takes the 32-byte ciphertext at offset 0 or 32. Both placements are
        // imported below.
        std::memcpy(e->cbEncryptedPriKey + offset, ct.data(), ct.size());
        e->PubKey.BitLen = 256;
        // X and Y come from the last 64 bytes of the SPKI, right-aligned in the blob's fields.
        std::memcpy(e->PubKey.XCoordinate + 32, spki.data() + spki.size() - 64, 32);
        std::memcpy(e->PubKey.YCoordinate + 32, spki.data() + spki.size() - 32, 32);
        std::memcpy(&e->ECCCipherBlob, wrapped.data(), wrapped.size());
        return env;
    };
    auto decrypts = [&] {
        Bytes msg = bytes("to the imported key");
        Bytes blob = cipher_blob(openssl_sm2_encrypt(openssl_public_pem(enc), msg));
        Bytes out(64);
        ULONG len = 64;
        // Key spec 1 uses the encryption key, so this passes only if the imported pair took
        // effect.
        EXPECT_EQ(SAR_OK, SKF_PrvKeyDecrypt(c, 1, reinterpret_cast<ECCCIPHERBLOB *>(blob.data()), out.data(), &len));
        out.resize(len);
        EXPECT_EQ(hex(msg), hex(out));
    };

    // A scalar that does not belong to the public key is refused.
    Bytes other = openssl_sm2_scalar(openssl_sm2_key());
    Bytes env = envelope(other, 0);
    EXPECT_EQ(SAR_INDATAERR, SKF_ImportECCKeyPair(c, reinterpret_cast<ENVELOPEDKEYBLOB *>(env.data())));
    ULONG len = 0;
    // The refused import left no encryption key behind.
    EXPECT_EQ(SAR_KEYNOTFOUNTERR, SKF_ExportPublicKey(c, FALSE, nullptr, &len));
    // A CBC id is refused: the standard limits the envelope to ECB.
    env = envelope(scalar, 0);
    reinterpret_cast<ENVELOPEDKEYBLOB *>(env.data())->ulSymmAlgID = SGD_SMS4_CBC;
    EXPECT_EQ(SAR_NOTSUPPORTYETERR, SKF_ImportECCKeyPair(c, reinterpret_cast<ENVELOPEDKEYBLOB *>(env.data())));

    for (size_t offset : {size_t(0), size_t(32)}) {
        env = envelope(scalar, offset);
        ASSERT_EQ(SAR_OK, SKF_ImportECCKeyPair(c, reinterpret_cast<ENVELOPEDKEYBLOB *>(env.data())));
        decrypts();
    }
    // A token set for the 48-byte form: bit length, scalar, padding.
    token.set({{"ecc_import_prefixed", "1"}});
    // 4 prefix bytes, the 32-byte scalar, then 12 bytes of value 12: 48 bytes, three whole blocks.
    Bytes prefixed = {0, 1, 0, 0};
    prefixed.insert(prefixed.end(), scalar.begin(), scalar.end());
    prefixed.insert(prefixed.end(), 12, 0x0C);
    env = envelope(scalar, 0);
    // With the setting on, a bare 32-byte scalar is refused.
    EXPECT_EQ(SAR_INDATAERR, SKF_ImportECCKeyPair(c, reinterpret_cast<ENVELOPEDKEYBLOB *>(env.data())));
    env = envelope(prefixed, 0);
    ASSERT_EQ(SAR_OK, SKF_ImportECCKeyPair(c, reinterpret_cast<ENVELOPEDKEYBLOB *>(env.data())));
    decrypts();
    SKF_CloseContainer(c);
}

TEST_F(Fixture, ContainersAndCertificates)
{
    // Three containers at most: "preset" plus the two made below fills the count.
    token.set({{"max_containers", "3"}});
    std::string pem = openssl_sm2_key();
    token.put_key("app", "preset", true, pem);
    Bytes cert = openssl_self_signed(pem, "Token user");
    token.put_cert("app", "preset", true, cert);
    HCONTAINER c = open("preset");
    ULONG len = 0;
    ASSERT_EQ(SAR_OK, SKF_ExportCertificate(c, TRUE, nullptr, &len));
    ASSERT_EQ(cert.size(), len);
    Bytes got(len);
    ASSERT_EQ(SAR_OK, SKF_ExportCertificate(c, TRUE, got.data(), &len));
    EXPECT_EQ(hex(cert), hex(got));
    // Only a signature certificate was stored, so the encryption slot is empty.
    EXPECT_EQ(SAR_CERTNOTFOUNTERR, SKF_ExportCertificate(c, FALSE, nullptr, &len));
    EXPECT_EQ(SAR_USER_NOT_LOGGED_IN, SKF_ImportCertificate(c, FALSE, cert.data(), static_cast<ULONG>(cert.size())));
    login();
    ASSERT_EQ(SAR_OK, SKF_ImportCertificate(c, FALSE, cert.data(), static_cast<ULONG>(cert.size())));
    EXPECT_EQ(SAR_OK, SKF_ExportCertificate(c, FALSE, nullptr, &len));
    // The certificate one byte short no longer parses, and the import is refused.
    EXPECT_EQ(SAR_INDATAERR, SKF_ImportCertificate(c, FALSE, cert.data(), static_cast<ULONG>(cert.size() - 1)));

    // Names the file system would take otherwise stay inside the token.
    std::vector<std::string> names = {"../escape", "with space/and slash", "标签"};
    HCONTAINER made = nullptr;
    ASSERT_EQ(SAR_OK, SKF_CreateContainer(app, const_cast<char *>(names[0].c_str()), &made));
    SKF_CloseContainer(made);
    ASSERT_EQ(SAR_OK, SKF_CreateContainer(app, const_cast<char *>(names[1].c_str()), &made));
    ULONG type = 7;
    ASSERT_EQ(SAR_OK, SKF_GetContainerType(made, &type));
    EXPECT_EQ(0u, type);
    SKF_CloseContainer(made);
    // "preset", "../escape" and "with space/and slash" already make three.
    EXPECT_EQ(SAR_REACH_MAX_CONTAINER_COUNT, SKF_CreateContainer(app, const_cast<char *>(names[2].c_str()), &made));
    EXPECT_EQ(SAR_FAIL, SKF_CreateContainer(app, const_cast<char *>("preset"), &made));
    ULONG size = 4096;
    std::vector<char> list(size);
    ASSERT_EQ(SAR_OK, SKF_EnumContainer(app, list.data(), &size));
    EXPECT_EQ((std::vector<std::string>{"../escape", "preset", "with space/and slash"}), split_list(list, size));
    // "../escape" did not become a path leaving the container folder.
    EXPECT_FALSE(std::filesystem::exists(token.dir() + "/apps/escape"));
    ASSERT_EQ(SAR_OK, SKF_DeleteContainer(app, const_cast<char *>(names[0].c_str())));
    EXPECT_EQ(SAR_FAIL, SKF_OpenContainer(app, const_cast<char *>(names[0].c_str()), &made));
    SKF_CloseContainer(c);
}

// Removal: the token's folder goes away between calls.
TEST_F(Fixture, PulledTokenGivesDeviceRemoved)
{
    token.put_key("app", "c", true, openssl_sm2_key());
    login();
    HCONTAINER c = open("c");
    HANDLE h = nullptr;
    ASSERT_EQ(SAR_OK, SKF_DigestInit(dev, SGD_SM3, nullptr, nullptr, 0, &h));
    Bytes e(32, 7);
    ECCSIGNATUREBLOB sig;
    ASSERT_EQ(SAR_OK, SKF_ECCSignData(c, e.data(), 32, &sig));

    token.pull();
    DEVHANDLE other_dev = nullptr;
    DEVINFO info;
    ULONG retry = 0, len = 64;
    std::vector<char> names(64);
    EXPECT_EQ(SAR_DEVICE_REMOVED, SKF_GetDevInfo(dev, &info));
    EXPECT_EQ(SAR_DEVICE_REMOVED, SKF_ECCSignData(c, e.data(), 32, &sig));
    EXPECT_EQ(SAR_DEVICE_REMOVED, SKF_VerifyPIN(app, USER_TYPE, const_cast<char *>(kUser), &retry));
    EXPECT_EQ(SAR_DEVICE_REMOVED, SKF_DigestUpdate(h, e.data(), 32));
    EXPECT_EQ(SAR_DEVICE_REMOVED, SKF_EnumContainer(app, names.data(), &len));
    EXPECT_EQ(SAR_DEVICE_REMOVED, SKF_LockDev(dev, 0xFFFFFFFF));
    ULONG size = 0;
    // A pulled token is not listed, so the required size is 0.
    ASSERT_EQ(SAR_OK, SKF_EnumDev(TRUE, nullptr, &size));
    EXPECT_EQ(0u, size);
    EXPECT_EQ(SAR_DEVICE_REMOVED, SKF_ConnectDev(const_cast<char *>("tok"), &other_dev));

    // The same token plugged back works through the same handles.
    token.plug();
    // Plugged back, the same handles work again.
    EXPECT_EQ(SAR_OK, SKF_ECCSignData(c, e.data(), 32, &sig));
    // Another token under the same name is not the one the handles were for.
    token.replace();
    token.add_app("app", kAdmin, kUser);
    EXPECT_EQ(SAR_DEVICE_REMOVED, SKF_GetDevInfo(dev, &info));
    EXPECT_EQ(SAR_DEVICE_REMOVED, SKF_ECCSignData(c, e.data(), 32, &sig));
    // Closing still succeeds on handles whose token is gone.
    EXPECT_EQ(SAR_OK, SKF_CloseHandle(h));
    EXPECT_EQ(SAR_OK, SKF_CloseContainer(c));

    // Handles closed or never issued are refused, not followed.
    EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_CloseContainer(c));
    EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_GetDevInfo(reinterpret_cast<DEVHANDLE>(0x1234), &info));
    // An application handle where a device handle is expected is refused.
    EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_GetDevInfo(app, &info));
    EXPECT_EQ(SAR_OK, SKF_DisConnectDev(dev));
    // Disconnecting the device also invalidates the applications opened through it.
    EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_ClearSecureState(app));
    EXPECT_EQ(SAR_INVALIDHANDLEERR, SKF_GetDevInfo(dev, &info));
    // Cleared so TearDown does not disconnect it a second time.
    dev = nullptr;
}

TEST_F(Fixture, LockDevGivesOneConnectionTheToken)
{
    DEVHANDLE other = nullptr;
    ASSERT_EQ(SAR_OK, SKF_ConnectDev(const_cast<char *>("tok"), &other));
    ASSERT_EQ(SAR_OK, SKF_LockDev(dev, 0xFFFFFFFF));
    ASSERT_EQ(SAR_OK, SKF_LockDev(dev, 0));  // again by its holder
    EXPECT_EQ(SAR_TIMEOUTERR, SKF_LockDev(other, 50));
    EXPECT_EQ(SAR_FAIL, SKF_UnlockDev(other));
    // Two locks by the holder need two unlocks: after one, the other connection still times out,
    // and only after the second does its lock succeed.
    EXPECT_EQ(SAR_OK, SKF_UnlockDev(dev));
    EXPECT_EQ(SAR_TIMEOUTERR, SKF_LockDev(other, 0));
    EXPECT_EQ(SAR_OK, SKF_UnlockDev(dev));
    EXPECT_EQ(SAR_OK, SKF_LockDev(other, 0));

    // A waiter without a time limit wakes when the holder lets go, and when
    // the token is pulled.
    ULONG rc = 0;
    // Blocks while "other" holds the token. Disconnecting "other" lets go of its hold and wakes
    // this thread.
    std::thread waiter([&] { rc = SKF_LockDev(dev, 0xFFFFFFFF); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(SAR_OK, SKF_DisConnectDev(other));
    waiter.join();
    EXPECT_EQ(SAR_OK, rc);
    ASSERT_EQ(SAR_OK, SKF_ConnectDev(const_cast<char *>("tok"), &other));
    std::thread waiter2([&] { rc = SKF_LockDev(other, 0xFFFFFFFF); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    token.pull();
    waiter2.join();
    EXPECT_EQ(SAR_DEVICE_REMOVED, rc);
    token.plug();
    EXPECT_EQ(SAR_OK, SKF_DisConnectDev(other));
    // dev still holds the lock taken by the first waiter.
    EXPECT_EQ(SAR_OK, SKF_UnlockDev(dev));
}

// A connection's hold on the token keeps out the connections of other
// processes too, until it is let go or its process ends.
TEST_F(Fixture, LockDevHoldsAcrossProcesses)
{
    // Through "held" the child tells the parent it holds the token. Through "go" the parent tells
    // it to let go.
    int held[2], go[2];
    ASSERT_EQ(pipe(held), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        DEVHANDLE mine = nullptr;
        char c = 0;
        bool ok = SKF_ConnectDev(const_cast<char *>("tok"), &mine) == SAR_OK && SKF_LockDev(mine, 0xFFFFFFFF) == SAR_OK;
        ok = ok && write(held[1], "1", 1) == 1 && read(go[0], &c, 1) == 1;
        ok = ok && SKF_UnlockDev(mine) == SAR_OK;
        // _exit leaves the child without running the test framework's exit code.
        _exit(ok ? 0 : 1);
    }
    char c = 0;
    ASSERT_EQ(read(held[0], &c, 1), 1);
    EXPECT_EQ(SAR_TIMEOUTERR, SKF_LockDev(dev, 100));
    ASSERT_EQ(write(go[1], "1", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(SAR_OK, SKF_LockDev(dev, 5000));
    // Held here, the other process waits and gives up.
    EXPECT_EQ(0, run_in_processes(1, [](int) {
                  DEVHANDLE other = nullptr;
                  return SKF_ConnectDev(const_cast<char *>("tok"), &other) == SAR_OK &&
                         SKF_LockDev(other, 100) == SAR_TIMEOUTERR;
              }));
    EXPECT_EQ(SAR_OK, SKF_UnlockDev(dev));
    // A holder that ends without letting go leaves the token free.
    EXPECT_EQ(0, run_in_processes(1, [](int) {
                  DEVHANDLE other = nullptr;
                  return SKF_ConnectDev(const_cast<char *>("tok"), &other) == SAR_OK &&
                         SKF_LockDev(other, 0) == SAR_OK;
              }));
    // The lock is taken within the time limit even though the child above never unlocked.
    EXPECT_EQ(SAR_OK, SKF_LockDev(dev, 1000));
    EXPECT_EQ(SAR_OK, SKF_UnlockDev(dev));
    for (int fd : {held[0], held[1], go[0], go[1]}) close(fd);
}

// Wrong PINs of two programs at once all count: none of the tries is lost
// when both rewrite the application's file.
TEST_F(Fixture, WrongPinsOfTwoProcessesAreAllCounted)
{
    // 100 retries, so the 60 wrong tries made below never lock the PIN.
    token.add_app("busy", kAdmin, kUser, 100, 5);
    constexpr int kTries = 30;
    int failed = run_in_processes(2, [](int) {
        DEVHANDLE d = nullptr;
        HAPPLICATION a = nullptr;
        if (SKF_ConnectDev(const_cast<char *>("tok"), &d) != SAR_OK ||
            SKF_OpenApplication(d, const_cast<char *>("busy"), &a) != SAR_OK)
            return false;
        ULONG retry = 0;
        for (int i = 0; i < kTries; ++i)
            if (SKF_VerifyPIN(a, USER_TYPE, const_cast<char *>("wrong"), &retry) != SAR_PIN_INCORRECT) return false;
        return true;
    });
    EXPECT_EQ(failed, 0);
    HAPPLICATION busy = nullptr;
    ASSERT_EQ(SAR_OK, SKF_OpenApplication(dev, const_cast<char *>("busy"), &busy));
    ULONG max = 0, remain = 0;
    BOOL dflt = FALSE;
    ASSERT_EQ(SAR_OK, SKF_GetPINInfo(busy, USER_TYPE, &max, &remain, &dflt));
    EXPECT_EQ(100u, max);
    // 30 wrong tries in each of two processes: 100 − 60 = 40 left.
    EXPECT_EQ(100u - 2 * kTries, remain);
    SKF_CloseApplication(busy);
}

// Any byte string the standard allows as a PIN (bytes but NUL) is stored as
// given: blanks and line ends stay part of it, also for a new connection.
TEST_F(Fixture, PinsReadBackExactlyAsGiven)
{
    ULONG retry = 0;
    std::string old = kUser;
    for (std::string pin : {"2468 ", "ab\ncd12", " 1357", "#x = y", "tab\there"}) {
        SCOPED_TRACE(pin);
        // Each pass changes the PIN from the previous pass's PIN, which old holds.
        ASSERT_EQ(SAR_OK, SKF_ChangePIN(app, USER_TYPE, old.data(), pin.data(), &retry));
        DEVHANDLE d2 = nullptr;
        HAPPLICATION a2 = nullptr;
        ASSERT_EQ(SAR_OK, SKF_ConnectDev(const_cast<char *>("tok"), &d2));
        ASSERT_EQ(SAR_OK, SKF_OpenApplication(d2, const_cast<char *>("app"), &a2));
        EXPECT_EQ(SAR_OK, SKF_VerifyPIN(a2, USER_TYPE, pin.data(), &retry));
        // What a trimming or line-splitting store would have kept is wrong.
        std::string cut = pin.substr(0, pin.find_first_of("\n\t#"));
        size_t b = cut.find_first_not_of(' '), e = cut.find_last_not_of(' ');
        cut = b == std::string::npos ? "" : cut.substr(b, e - b + 1);
        if (!cut.empty()) {
            EXPECT_EQ(SAR_PIN_INCORRECT, SKF_VerifyPIN(a2, USER_TYPE, cut.data(), &retry));
        }
        // The full PIN still works after the wrong try, so that try did not change what is stored.
        EXPECT_EQ(SAR_OK, SKF_VerifyPIN(a2, USER_TYPE, pin.data(), &retry));
        SKF_CloseApplication(a2);
        SKF_DisConnectDev(d2);
        old = pin;
    }
    // The officer's unblock stores the new user PIN the same way.
    std::string unblocked = "ab\ncd12";
    ASSERT_EQ(SAR_OK, SKF_UnblockPIN(app, const_cast<char *>(kAdmin), unblocked.data(), &retry));
    EXPECT_EQ(SAR_PIN_INCORRECT, SKF_VerifyPIN(app, USER_TYPE, const_cast<char *>("ab"), &retry));
    EXPECT_EQ(SAR_OK, SKF_VerifyPIN(app, USER_TYPE, unblocked.data(), &retry));
}

// Device authentication (random number encrypted with the device key), then
// applications and files.
TEST_F(Fixture, DeviceAuthenticationApplicationsAndFiles)
{
    Bytes auth_key = random(16);
    token.set({{"dev_auth_key", hex(auth_key)}});
    HAPPLICATION made = nullptr;
    // Without device authentication, creating an application is refused.
    EXPECT_EQ(SAR_FAIL, SKF_CreateApplication(dev, const_cast<char *>("second"), const_cast<char *>("so-pin"), 5,
                                              const_cast<char *>("user-pin"), 5, SECURE_USER_ACCOUNT, &made));
    Bytes rnd(8);
    ASSERT_EQ(SAR_OK, SKF_GenRandom(dev, rnd.data(), 8));
    Bytes block = rnd;
    // The 8 random bytes, zero-padded to one 16-byte block, encrypted with SM4 ECB under the
    // device key.
    block.resize(16, 0);
    Bytes answer = bytes(openssl_enc("sm4-ecb", auth_key, {}, block, false));
    Bytes wrong = answer;
    wrong[3] ^= 1;
    EXPECT_EQ(SAR_FAIL, SKF_DevAuth(dev, wrong.data(), 16));
    // A fresh random is drawn before the next answer, and the answer is computed from it.
    ASSERT_EQ(SAR_OK, SKF_GenRandom(dev, rnd.data(), 8));
    block.assign(rnd.begin(), rnd.end());
    block.resize(16, 0);
    answer = bytes(openssl_enc("sm4-ecb", auth_key, {}, block, false));
    ASSERT_EQ(SAR_OK, SKF_DevAuth(dev, answer.data(), 16));
    ASSERT_EQ(SAR_OK, SKF_CreateApplication(dev, const_cast<char *>("second"), const_cast<char *>("so-pin"), 5,
                                            const_cast<char *>("user-pin"), 4, SECURE_USER_ACCOUNT, &made));
    EXPECT_EQ(SAR_APPLICATION_EXISTS,
              SKF_CreateApplication(dev, const_cast<char *>("app"), const_cast<char *>("so-pin"), 5,
                                    const_cast<char *>("user-pin"), 4, SECURE_USER_ACCOUNT, &made));
    ULONG max = 0, remain = 0;
    BOOL dflt = 0;
    ASSERT_EQ(SAR_OK, SKF_GetPINInfo(made, USER_TYPE, &max, &remain, &dflt));
    EXPECT_EQ(4u, max);

    // Files: creation needs the rights given at the application's creation.
    char file[] = "notes";
    // The file rights set at the application's creation require the user's login to create files.
    EXPECT_EQ(SAR_USER_NOT_LOGGED_IN, SKF_CreateFile(made, file, 32, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT));
    ULONG retry = 0;
    ASSERT_EQ(SAR_OK, SKF_VerifyPIN(made, USER_TYPE, const_cast<char *>("user-pin"), &retry));
    ASSERT_EQ(SAR_OK, SKF_CreateFile(made, file, 32, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT));
    EXPECT_EQ(SAR_FILE_ALREADY_EXIST, SKF_CreateFile(made, file, 32, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT));
    Bytes data = bytes("file content");
    ASSERT_EQ(SAR_OK, SKF_WriteFile(made, file, 4, data.data(), static_cast<ULONG>(data.size())));
    // Offset 30 plus 12 bytes passes the file's 32-byte size.
    EXPECT_EQ(SAR_INDATALENERR, SKF_WriteFile(made, file, 30, data.data(), static_cast<ULONG>(data.size())));
    ASSERT_EQ(SAR_OK, SKF_ClearSecureState(made));
    // Writing requires the user's login, which was cleared above.
    EXPECT_EQ(SAR_USER_NOT_LOGGED_IN, SKF_WriteFile(made, file, 0, data.data(), 1));
    Bytes out(64);
    ULONG len = 64;
    // Read rights are anyone's, so reading works without login: 12 bytes from offset 4, where they
    // were written.
    ASSERT_EQ(SAR_OK, SKF_ReadFile(made, file, 4, 12, out.data(), &len));
    out.resize(len);
    EXPECT_EQ("file content", std::string(out.begin(), out.end()));
    FILEATTRIBUTE attr;
    ASSERT_EQ(SAR_OK, SKF_GetFileInfo(made, file, &attr));
    EXPECT_STREQ("notes", attr.FileName);
    EXPECT_EQ(32u, ULONG{attr.FileSize});
    EXPECT_EQ(SECURE_USER_ACCOUNT, ULONG{attr.WriteRights});
    EXPECT_EQ(SAR_FILE_NOT_EXIST, SKF_GetFileInfo(made, const_cast<char *>("absent"), &attr));
    SKF_CloseApplication(made);
    ASSERT_EQ(SAR_OK, SKF_DeleteApplication(dev, const_cast<char *>("second")));
    EXPECT_EQ(SAR_APPLICATION_NOT_EXISTS, SKF_OpenApplication(dev, const_cast<char *>("second"), &made));
}
