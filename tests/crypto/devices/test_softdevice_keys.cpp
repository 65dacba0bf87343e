// The software device's key pairs: its record and handle, generation and
// import with their checks in order, the table's references, lock and
// stale handles, certificates, public-key objects and ClearPseudoDevice.
// Generated keys are checked by the peers: openssl rsa -check on the DER
// form of exported RSA key pairs, libcrypto's d*G for EC key pairs.
#include <kesta/crypto.h>
#include <kesta/device.h>

#include "softdevice_fixture.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using kesta_test::Bytes;
using softtest::export_keypair;
using softtest::fn;

// Fixture that empties the pseudo device before and after each test, so labels such as "same" or
// "old" and the key-pair count start from zero in every test; SetUp asserts that the clear
// returned 1.
class SoftDevice : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(KestaPKICryptoClearPseudoDevice(KestaPKICryptoGetPseudoDevice()), 1); }
    void TearDown() override { KestaPKICryptoClearPseudoDevice(KestaPKICryptoGetPseudoDevice()); }
};

// Generates an EC key pair (key type 4) from a kesta_pki_ec_genparam holding the curve id and the
// temporary flag, with usage 2 unless given. It returns the handle only when the entry returns 1
// and nullptr otherwise, so callers can ASSERT_NE on it.
kesta_drv_keypair *generate_ec(int32_t curve, int32_t bits, const char *label, int32_t usage = 2,
                               int32_t temporary = 0)
{
    kesta_pki_ec_genparam param{curve, temporary};
    kesta_drv_keypair *kp = nullptr;
    int32_t rc = fn().DeviceGenerateKeypair(nullptr, 4, bits, &param, usage, label, &kp);
    return rc == 1 ? kp : nullptr;
}

// Reads a key pair's label. On success it returns the text; otherwise it returns the return code
// in angle brackets, e.g. "<-7>" for a temporary pair or "<-2>" for a stale handle, so tests
// compare both outcomes as plain strings.
std::string label_of(kesta_drv_keypair *kp)
{
    // Zero-filled, so std::string(buffer) stops inside the array for any label shorter than 64
    // bytes.
    char buffer[64] = {};
    int32_t length = 0;
    int32_t rc = fn().DeviceGetKeypairLabel(kp, buffer, sizeof buffer, &length);
    return rc == 1 ? std::string(buffer) : "<" + std::to_string(rc) + ">";
}

// Reads a big-endian 32-bit word: bytes 00 00 00 04 give 4. Tests use it on the key-type word at
// offset 8 and the curve word at offset 16 of exported blobs.
uint32_t be32(const unsigned char *p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// The pseudo device has a fixed identity (type 0, class 5, serial "NoSN"). Entries it does not
// provide either return -9 or -1, or are null pointers in the function table.
TEST_F(SoftDevice, HandleAndStubEntries)
{
    KESTA_PKI_DEVICE device = KestaPKICryptoGetPseudoDevice();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->type, 0);
    EXPECT_EQ(device->device_class, 5);
    char *serial = nullptr;
    ASSERT_EQ(KestaPKICryptoGetSerialNumber(device, &serial), 1);
    EXPECT_STREQ(serial, "NoSN");
    // The serial string is allocated by the library and must be released with
    // KestaPKICryptoFreeMemory.
    KestaPKICryptoFreeMemory(serial);
    int32_t tries = 0, length = 0;
    char buffer[16];
    EXPECT_EQ(fn().DeviceVerifyPwd(nullptr, 1, "1234", &tries), -9);
    EXPECT_EQ(fn().DeviceGetSerialNumber(nullptr, buffer, 16, &length), -9);
    EXPECT_EQ(fn().DeviceGetLabel(nullptr, buffer, 16, &length), -9);
    EXPECT_EQ(fn().DeviceReadData(nullptr, "f", nullptr, 0, &length), -9);
    EXPECT_EQ(fn().DeviceInit(), 1);
    EXPECT_EQ(fn().DeviceGetDeviceCount(nullptr), -1);
    EXPECT_EQ(fn().DeviceUpdateCertificate, nullptr);
    EXPECT_EQ(fn().DeviceIsSupportedAlgorithm, nullptr);
    EXPECT_EQ(fn().DeviceImportKeyAndNewCipher, nullptr);
    // FreeDevice returns 1, yet the next GetPseudoDevice yields the same pointer, so freeing does
    // not end the pseudo device.
    EXPECT_EQ(KestaPKICryptoFreeDevice(device), 1);
    EXPECT_EQ(KestaPKICryptoGetPseudoDevice(), device);
}

// Each case breaks one rule, and together they pin the order of the checks. "DSA empty label"
// gives -1 while "DSA" gives -9, so the label is checked before the key type is refused. Results
// of 0 mark values that pass the argument checks but yield no key.
TEST_F(SoftDevice, GenerationChecksInOrder)
{
    // As big-endian exponents, even is 65536 and one is 1.
    const unsigned char even[] = {0x01, 0x00, 0x00}, one[] = {0x01};
    // The fields as used here are exponent pointer, exponent length, a third word left 0 and a
    // fourth word. Setting the fourth word to 1 ("reserved") is refused with -1, as is a pointer
    // without a length or a length without a pointer.
    kesta_pki_rsa_genparam plain{nullptr, 0, 0, 0}, reserved{nullptr, 0, 0, 1}, no_length{even, 0, 0, 0},
        stray_length{nullptr, 3, 0, 0}, even_e{even, 3, 0, 0}, one_e{one, 1, 0, 0};
    // Curve 7 is SM2 in the curve table of EcKeyPairsOnEveryCurve, whose ids run 1 to 7. Curve 8
    // lies outside that table and yields 0.
    kesta_pki_ec_genparam sm2{7, 0}, curve8{8, 0};
    kesta_pki_dsa_genparam dsa{};
    struct Case {
        const char *what;
        int32_t key_type, bits;
        const void *param;
        int32_t usage;
        const char *label;
        int32_t expected;
    } cases[] = {
        {"bits 0", 1, 0, &plain, 2, "a", -1},
        {"empty label", 1, 1024, &plain, 2, "", -1},
        {"no label", 4, 256, &sm2, 2, nullptr, -1},
        {"RSA bits 511", 1, 511, &plain, 2, "a", -1},
        {"RSA usage 3", 1, 1024, &plain, 3, "a", -1},
        {"RSA fourth word", 1, 1024, &reserved, 2, "a", -1},
        {"RSA exponent without length", 1, 1024, &no_length, 2, "a", -1},
        {"RSA length without exponent", 1, 1024, &stray_length, 2, "a", -1},
        {"RSA even exponent", 1, 1024, &even_e, 2, "a", 0},
        {"RSA exponent 1", 1, 1024, &one_e, 2, "a", 0},
        {"EC without record", 4, 256, nullptr, 2, "a", -1},
        {"EC usage 4", 4, 256, &sm2, 4, "a", -1},
        {"EC bits 255", 4, 255, &sm2, 2, "a", 0},
        {"EC curve 8", 4, 256, &curve8, 2, "a", 0},
        {"DSA", 2, 1024, &dsa, 2, "a", -9},
        {"DSA empty label", 2, 1024, &dsa, 2, "", -1},
        {"DH", 3, 1024, nullptr, 1, "a", -9},
    };
    // "no label" refuses a null label on a non-temporary pair with -1, while
    // TemporaryAndNamedLifetimes generates with a null label when the temporary flag is 1.
    for (const auto &c : cases) {
        kesta_drv_keypair *kp = nullptr;
        EXPECT_EQ(fn().DeviceGenerateKeypair(nullptr, c.key_type, c.bits, c.param, c.usage, c.label, &kp), c.expected)
            << c.what;
    }
    // None of the refused calls left a key pair in the table.
    EXPECT_EQ(fn().DeviceGetKeypairCount(nullptr), 0);

    kesta_drv_keypair *first = generate_ec(7, 256, "same");
    ASSERT_NE(first, nullptr);
    kesta_drv_keypair *kp = nullptr;
    kesta_pki_ec_genparam p256{3, 0};
    // A second pair labelled "same" with usage 2 is refused with -6, even on another curve. With
    // usage 1 it succeeds, so a label is unique only within one usage, and the count becomes 2.
    EXPECT_EQ(fn().DeviceGenerateKeypair(nullptr, 4, 256, &p256, 2, "same", &kp), -6);
    EXPECT_EQ(fn().DeviceGenerateKeypair(nullptr, 4, 256, &p256, 1, "same", &kp), 1);
    EXPECT_EQ(fn().DeviceGetKeypairCount(nullptr), 2);
    EXPECT_EQ(fn().DeviceGetKeypairBits(first), 256);
    EXPECT_EQ(fn().DeviceGetKeypairAlgorithm(first), 4);
    // The type reported is the usage given at generation, 1 here.
    EXPECT_EQ(fn().DeviceGetKeypairType(kp), 1);
}

// The exported key pair in DER passes openssl's own consistency check, its
// modulus has the requested bits and its exponent is 65537 by default.
TEST_F(SoftDevice, RsaKeyPairPassesOpensslCheck)
{
    // Both a null genparam and an all-zero one must give the default exponent 65537.
    const kesta_pki_rsa_genparam defaults{nullptr, 0, 0, 0};
    for (const kesta_pki_rsa_genparam *param : {static_cast<const kesta_pki_rsa_genparam *>(nullptr), &defaults}) {
        kesta_drv_keypair *kp = nullptr;
        // Each pass needs its own label, because the first pass's pair stays in the table with the
        // same usage.
        ASSERT_EQ(fn().DeviceGenerateKeypair(nullptr, 1, 1024, param, 1, param ? "rsa1" : "rsa0", &kp), 1);
        Bytes blob = export_keypair(kp);
        // The blob must be longer than 48 bytes and begin with the 8-byte "_KEYPAIR" tag.
        ASSERT_GT(blob.size(), 48u);
        EXPECT_EQ(std::string(blob.begin(), blob.begin() + 8), "_KEYPAIR");
        unsigned char *der = nullptr;
        int32_t der_length = 0;
        // The DER buffer comes from the library and is released with kesta_free once written to
        // disk.
        ASSERT_EQ(KestaPKICryptoRSAPrivKeyToDER(blob.data(), int32_t(blob.size()), &der, &der_length), 1);
        std::string path = kesta_test::temp_dir() + "/rsa.der";
        kesta_test::write_file(path, Bytes(der, der + der_length));
        kesta_free(der);
        // run_ok runs the openssl tool, whose -check prints "RSA key ok" when the primes,
        // exponents and CRT values agree.
        std::string text = kesta_test::run_ok({"openssl", "rsa", "-inform", "DER", "-in", path, "-check", "-noout", "-text"});
        EXPECT_NE(text.find("RSA key ok"), std::string::npos) << text;
        EXPECT_NE(text.find("Private-Key: (1024 bit, 2 primes)"), std::string::npos) << text;
        EXPECT_NE(text.find("publicExponent: 65537 (0x10001)"), std::string::npos) << text;

        // The blob comes back in under a new label with the same numbers.
        kesta_drv_keypair *copy = nullptr;
        // Reimporting under usage 2 and label "copy" must reproduce the blob byte for byte.
        ASSERT_EQ(fn().DeviceImportKeypair(nullptr, blob.data(), int32_t(blob.size()), 2, "copy", &copy), 1);
        EXPECT_EQ(export_keypair(copy), blob);
        EXPECT_EQ(fn().DeviceGetKeypairBits(copy), 1024);
        // Deleting the copy lets the next pass reuse the label "copy".
        EXPECT_EQ(fn().DeviceDeleteKeypair(copy), 1);
    }
}

// d*G by libcrypto on every curve it knows equals the exported point; the
// WAPI curve, which it lacks, by Python's integers on the table's numbers.
TEST_F(SoftDevice, EcKeyPairsOnEveryCurve)
{
    // Each curve id carries its bit size and the libcrypto NID. Id 6 has NID 0, so it takes the
    // Python branch below.
    struct Curve {
        int32_t id, bits, nid;
    } curves[] = {{1, 192, NID_X9_62_prime192v1}, {2, 224, NID_secp224r1}, {3, 256, NID_X9_62_prime256v1},
                  {4, 384, NID_secp384r1},       {5, 521, NID_secp521r1}, {6, 192, 0},
                  {7, 256, NID_sm2}};
    for (const auto &c : curves) {
        std::string label = "ec" + std::to_string(c.id);
        // Usage 3 is accepted for EC pairs, although "RSA usage 3" is refused during generation.
        kesta_drv_keypair *kp = generate_ec(c.id, c.bits, label.c_str(), 3);
        ASSERT_NE(kp, nullptr) << c.id;
        Bytes blob = export_keypair(kp);
        // Size is the byte length of a coordinate or of d: 521 bits gives (521 + 7) / 8 = 66.
        size_t size = size_t(c.bits + 7) / 8;
        // The blob as checked is a 20-byte header, an uncompressed point 04||x||y of 2*size+1
        // bytes and d of size bytes. That makes 3*size+21 in all, e.g. 117 for a 256-bit curve.
        ASSERT_EQ(blob.size(), 3 * size + 21) << c.id;
        EXPECT_EQ(be32(blob.data() + 8), 4u);
        EXPECT_EQ(be32(blob.data() + 16), uint32_t(c.id));
        Bytes point(blob.begin() + 20, blob.begin() + 20 + long(2 * size + 1));
        Bytes d(blob.end() - long(size), blob.end());
        if (c.nid) {
            EC_GROUP *group = EC_GROUP_new_by_curve_name(c.nid);
            ASSERT_NE(group, nullptr);
            BIGNUM *scalar = BN_bin2bn(d.data(), int(d.size()), nullptr);
            // d must be below the group order.
            EXPECT_LT(BN_cmp(scalar, EC_GROUP_get0_order(group)), 0);
            EC_POINT *q = EC_POINT_new(group);
            // With the point and multiplier arguments null, EC_POINT_mul computes q = d*G on the
            // group's generator.
            ASSERT_EQ(EC_POINT_mul(group, q, scalar, nullptr, nullptr, nullptr), 1);
            Bytes expected(point.size());
            // Encoding q uncompressed must fill exactly the 2*size+1 bytes of the exported point.
            EXPECT_EQ(EC_POINT_point2oct(group, q, POINT_CONVERSION_UNCOMPRESSED, expected.data(), expected.size(),
                                         nullptr),
                      expected.size());
            EXPECT_EQ(point, expected) << c.id;
            EC_POINT_free(q);
            BN_free(scalar);
            EC_GROUP_free(group);
        } else {
            // The library's own WAPI parameters supply p, a and G. The lambda turns each big
            // integer into a decimal string for the script's argv and frees the text with
            // kesta_free.
            const kesta_ecc_domainparameters *wapi = kesta_ecc_newdomainparameters("WAPI");
            ASSERT_NE(wapi, nullptr);
            auto dec = [](const kesta_biginteger *n) {
                char *text = nullptr;
                int32_t count = 0;
                kesta_biginteger_unsigned_todec(n, &text, &count);
                std::string s(text);
                kesta_free(text);
                return s;
            };
            kesta_biginteger *scalar = kesta_biginteger_newunsigneddata(d.data(), int32_t(d.size()));
            // The script is an affine double-and-add over the prime field. It walks d's bits from
            // the top, uses None as the point at infinity and takes inverses with pow(x, -1, p).
            // It prints hex of 04||x||y, each coordinate padded to p's byte length.
            std::string script =
                "import sys\n"
                "p,a,gx,gy,d=(int(v) for v in sys.argv[1:6])\n"
                "def add(P,Q):\n"
                " if P is None: return Q\n"
                " if Q is None: return P\n"
                " if P[0]==Q[0] and (P[1]+Q[1])%p==0: return None\n"
                " l=((3*P[0]*P[0]+a)*pow(2*P[1],-1,p) if P==Q else (Q[1]-P[1])*pow(Q[0]-P[0],-1,p))%p\n"
                " x=(l*l-P[0]-Q[0])%p\n"
                " return (x,(l*(P[0]-x)-P[1])%p)\n"
                "R=None\n"
                "for bit in bin(d)[2:]:\n"
                " R=add(R,R)\n"
                " if bit=='1': R=add(R,(gx,gy))\n"
                "n=(p.bit_length()+7)//8\n"
                "print((b'\\x04'+R[0].to_bytes(n,'big')+R[1].to_bytes(n,'big')).hex())\n";
            std::string out = kesta_test::run_ok({kesta_test::python(), "-c", script, dec(wapi->p), dec(wapi->a),
                                                  dec(wapi->G->x), dec(wapi->G->y),
                                                  dec(scalar)});
            kesta_biginteger_free(scalar);
            // Only the first output line is compared, which drops the newline from print.
            EXPECT_EQ(out.substr(0, out.find('\n')), kesta_test::to_hex(point));
        }
        // The blob imports again; a d that does not match the point is refused.
        kesta_drv_keypair *copy = nullptr;
        ASSERT_EQ(fn().DeviceImportKeypair(nullptr, blob.data(), int32_t(blob.size()), 3, "copy", &copy), 1);
        EXPECT_EQ(export_keypair(copy), blob);
        EXPECT_EQ(fn().DeviceDeleteKeypair(copy), 1);
        // Flipping the lowest bit of d's last byte makes d disagree with the point, and import
        // returns 0 under the fresh label "bad".
        blob.back() ^= 1;
        EXPECT_EQ(fn().DeviceImportKeypair(nullptr, blob.data(), int32_t(blob.size()), 3, "bad", &copy), 0);
    }
}

// Generates a 512-bit RSA pair labelled "source" with usage 2 and returns its blob, or an empty
// blob on failure. The pair stays in the table, which gives "label in use" its -6 and keeps the
// count at 1.
Bytes rsa_blob(kesta_drv_keypair **kp)
{
    if (fn().DeviceGenerateKeypair(nullptr, 1, 512, nullptr, 2, "source", kp) != 1) return {};
    return export_keypair(*kp);
}

TEST_F(SoftDevice, ImportChecks)
{
    kesta_drv_keypair *source = nullptr;
    Bytes rsa = rsa_blob(&source);
    ASSERT_FALSE(rsa.empty());
    // Takes the blob by value and overwrites byte 11, the low byte of the big-endian key-type word
    // at offset 8, leaving rsa itself unchanged.
    auto with_type = [](Bytes b, uint32_t type) {
        b[11] = static_cast<unsigned char>(type);
        return b;
    };
    Bytes envelope = rsa;
    // Replaces the "_KEYPAIR" tag with another 8-byte tag, which import refuses with 0.
    std::memcpy(envelope.data(), "SCAENCKP", 8);
    Bytes bad_qinv = rsa;
    bad_qinv.back() ^= 1;
    Bytes bad_length = rsa;
    // Byte 15 is the low byte of the word at offset 12, which the case names the rest length.
    // Flipping it makes the word disagree with the bytes that follow.
    bad_length[15] ^= 1;
    Bytes truncated(rsa.begin(), rsa.end() - 1);
    struct Case {
        const char *what;
        Bytes blob;
        int32_t usage;
        const char *label;
        int32_t expected;
    } cases[] = {
        {"empty label", rsa, 2, "", -1},
        {"label in use", rsa, 2, "source", -6},
        {"short blob", Bytes(16, 0), 2, "x", -1},
        {"envelope", envelope, 2, "x", 0},
        {"key type 3", with_type(rsa, 3), 2, "x", -9},
        {"RSA usage 3", rsa, 3, "x", 0},
        {"wrong qInv", bad_qinv, 2, "x", 0},
        {"rest length", bad_length, 2, "x", 0},
        {"truncated", truncated, 2, "x", 0},
        {"EC usage 4", with_type(rsa, 4), 4, "x", -1},
        {"DSA usage 1", with_type(rsa, 2), 1, "x", 0},
    };
    // The label checks come first ("empty label" and "label in use" on an intact blob), then the
    // blob size, then the key type (-9 for type 3). The usage check runs before the contents are
    // parsed: type 4 with usage 4 gets -1 although the body is RSA.
    for (const auto &c : cases) {
        kesta_drv_keypair *kp = nullptr;
        EXPECT_EQ(fn().DeviceImportKeypair(nullptr, c.blob.data(), int32_t(c.blob.size()), c.usage, c.label, &kp),
                  c.expected)
            << c.what;
    }
    // Only "source" is left; no refused import added an entry.
    EXPECT_EQ(fn().DeviceGetKeypairCount(nullptr), 1);

    // An RSA-OAEP key pair keeps its type; its public key gives the modulus bits.
    kesta_drv_keypair *oaep = nullptr;
    // Key type 17 (RSA-OAEP per the comment above) is accepted with usage 1, and the pair and its
    // public key both report 17.
    Bytes typed = with_type(rsa, 17);
    ASSERT_EQ(fn().DeviceImportKeypair(nullptr, typed.data(), int32_t(typed.size()), 1, "oaep", &oaep), 1);
    EXPECT_EQ(fn().DeviceGetKeypairAlgorithm(oaep), 17);
    kesta_drv_publickey *pub = fn().DeviceGetPublicKeyFromKeypair(oaep);
    ASSERT_NE(pub, nullptr);
    EXPECT_EQ(fn().DeviceGetPublicKeyBits(pub), 512);
    EXPECT_EQ(fn().DeviceGetPublicKeyAlgorithm(pub), 17);
    int32_t length = 0;
    // Exporting this type-17 pair returns -9, whereas type-1 pairs export.
    EXPECT_EQ(fn().DeviceExportKeypair(oaep, nullptr, 0, &length), -9);
    // The public key object is freed on its own; the key pair stays in the table.
    EXPECT_EQ(fn().DeviceFreePublicKey(pub), 1);
}

TEST_F(SoftDevice, PublicKeyBlobs)
{
    kesta_drv_keypair *kp = generate_ec(3, 256, "pub");
    ASSERT_NE(kp, nullptr);
    kesta_drv_publickey *pub = fn().DeviceGetPublicKeyFromKeypair(kp);
    ASSERT_NE(pub, nullptr);
    int32_t length = 0;
    // A null buffer of size 0 asks only for the length: 20 header bytes plus the 65-byte point, 85
    // for P-256.
    ASSERT_EQ(fn().DeviceExportPublicKey(pub, nullptr, 0, &length), 1);
    EXPECT_EQ(length, 2 * 32 + 21);
    Bytes blob(static_cast<size_t>(length));
    // A buffer one byte short returns -4.
    EXPECT_EQ(fn().DeviceExportPublicKey(pub, blob.data(), length - 1, &length), -4);
    ASSERT_EQ(fn().DeviceExportPublicKey(pub, blob.data(), length, &length), 1);
    Bytes pair = export_keypair(kp);
    // The public blob's body equals the key-pair blob's point, i.e. the pair blob minus its
    // 20-byte header and its trailing 32-byte d.
    EXPECT_EQ(Bytes(blob.begin() + 20, blob.end()), Bytes(pair.begin() + 20, pair.end() - 32));
    kesta_drv_publickey *back = nullptr;
    ASSERT_EQ(fn().DeviceImportPublicKey(nullptr, blob.data(), length, &back), 1);
    EXPECT_EQ(fn().DeviceGetPublicKeyBits(back), 256);
    fn().DeviceFreePublicKey(back);
    // An EC public blob retyped to 17 or 36 is refused with -9. The sentinel value 1 shows that
    // the entry resets the out pointer to nullptr.
    for (unsigned char type : {17, 36}) {
        Bytes typed = blob;
        typed[11] = type;
        back = reinterpret_cast<kesta_drv_publickey *>(1);
        EXPECT_EQ(fn().DeviceImportPublicKey(nullptr, typed.data(), length, &back), -9);
        EXPECT_EQ(back, nullptr);
    }
    fn().DeviceFreePublicKey(pub);

    // DH with no q: p = 23, q length 0, g = 5, y = 8.
    const Bytes dh = {'_', 'P', 'U', 'B', 'K', 'E', 'Y', '_', 0, 0, 0, 3, 0, 0, 0, 11,
                      0, 0, 0, 1, 23, 0, 0, 0, 0, 5, 8};
    ASSERT_EQ(fn().DeviceImportPublicKey(nullptr, dh.data(), int32_t(dh.size()), &back), 1);
    EXPECT_EQ(fn().DeviceGetPublicKeyAlgorithm(back), 3);
    // A DH public key reports -1 for its bits, and its export reproduces the input blob exactly.
    EXPECT_EQ(fn().DeviceGetPublicKeyBits(back), -1);
    Bytes again(dh.size());
    ASSERT_EQ(fn().DeviceExportPublicKey(back, again.data(), int32_t(again.size()), &length), 1);
    EXPECT_EQ(again, dh);
    fn().DeviceFreePublicKey(back);
}

// A temporary pair is never counted or reachable by index, and its label query returns -7. Freeing
// it makes the handle unusable. Freeing a named pair releases only the handle: the pair stays
// findable, and Find returns the same pointer.
TEST_F(SoftDevice, TemporaryAndNamedLifetimes)
{
    // A null label is accepted here because the temporary flag is 1.
    kesta_drv_keypair *temp = generate_ec(3, 256, nullptr, 2, 1);
    ASSERT_NE(temp, nullptr);
    EXPECT_EQ(fn().DeviceGetKeypairCount(nullptr), 0);
    EXPECT_EQ(fn().DeviceGetKeypair(nullptr, 0), nullptr);
    EXPECT_EQ(label_of(temp), "<-7>");
    EXPECT_EQ(fn().DeviceGetKeypairBits(temp), 256);
    EXPECT_EQ(fn().DeviceFreeKeypair(temp), 1);
    EXPECT_EQ(fn().DeviceGetKeypairBits(temp), -1);

    kesta_drv_keypair *named = generate_ec(3, 256, "named");
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(fn().DeviceFreeKeypair(named), 1);
    kesta_drv_keypair *found = nullptr;
    ASSERT_EQ(fn().DeviceFindKeypair(nullptr, 2, "named", &found), 1);
    EXPECT_EQ(found, named);
    // Lookup matches the label case-sensitively and also requires the same usage.
    EXPECT_EQ(fn().DeviceFindKeypair(nullptr, 2, "Named", &found), 0);
    EXPECT_EQ(fn().DeviceFindKeypair(nullptr, 1, "named", &found), 0);
    EXPECT_EQ(label_of(fn().DeviceGetKeypair(nullptr, 0)), "named");
}

// A handle kept after its key pair is gone is refused, even once a new key
// pair has been made in its place.
TEST_F(SoftDevice, StaleHandlesAreRefused)
{
    // Deleting "old" and generating "old" again gives a new handle. The old one then gets -2 from
    // the label, export and delete entries, while FreeKeypair on it still returns 1.
    kesta_drv_keypair *old = generate_ec(3, 256, "old");
    ASSERT_NE(old, nullptr);
    ASSERT_EQ(fn().DeviceDeleteKeypair(old), 1);
    kesta_drv_keypair *fresh = generate_ec(3, 256, "old");
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, old);
    int32_t length = 0;
    EXPECT_EQ(label_of(old), "<-2>");
    EXPECT_EQ(fn().DeviceExportKeypair(old, nullptr, 0, &length), -2);
    EXPECT_EQ(fn().DeviceDeleteKeypair(old), -2);
    EXPECT_EQ(fn().DeviceFreeKeypair(old), 1);
    EXPECT_EQ(fn().DeviceGetPublicKeyFromKeypair(old), nullptr);
    EXPECT_EQ(label_of(fresh), "old");

    // Clearing with a null device returns 0 and changes nothing. A real clear empties the table
    // and turns even the fresh handle stale.
    ASSERT_EQ(KestaPKICryptoClearPseudoDevice(nullptr), 0);
    ASSERT_EQ(KestaPKICryptoClearPseudoDevice(KestaPKICryptoGetPseudoDevice()), 1);
    EXPECT_EQ(fn().DeviceGetKeypairCount(nullptr), 0);
    EXPECT_EQ(label_of(fresh), "<-2>");
}

// The table lock is held across key-pair entries of the same thread and
// keeps other threads' key-pair work waiting.
TEST_F(SoftDevice, LockDeviceIsReentrantAndExclusive)
{
    // While this thread holds the lock, its own generate, count and delete calls still proceed.
    ASSERT_EQ(fn().DeviceLockDevice(nullptr), 1);
    kesta_drv_keypair *kp = generate_ec(1, 192, "locked");
    ASSERT_NE(kp, nullptr);
    EXPECT_EQ(fn().DeviceGetKeypairCount(nullptr), 1);
    // -2 marks that the other thread's count has not yet returned; 50 ms later it must still be
    // blocked on the lock.
    std::atomic<int32_t> seen{-2};
    std::thread other([&] { seen = fn().DeviceGetKeypairCount(nullptr); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(seen.load(), -2);
    EXPECT_EQ(fn().DeviceDeleteKeypair(kp), 1);
    ASSERT_EQ(fn().DeviceUnlockDevice(nullptr), 1);
    other.join();
    // Once the pair is deleted and the lock released, the waiting thread sees an empty table.
    EXPECT_EQ(seen.load(), 0);
}

// A zero-length certificate is refused, and duplicates are kept. After adding first, first, second
// and deleting index 0, indexes shift down to first, second, so index 1 is second and index 2
// gives 0.
TEST_F(SoftDevice, Certificates)
{
    kesta_drv_keypair *kp = generate_ec(3, 256, "certs");
    ASSERT_NE(kp, nullptr);
    const unsigned char first[] = {0x30, 0x01, 0x01}, second[] = {0x30, 0x00};
    EXPECT_EQ(fn().DeviceAddCertificate(kp, first, 0), -1);
    EXPECT_EQ(fn().DeviceAddCertificate(kp, first, 3), 1);
    EXPECT_EQ(fn().DeviceAddCertificate(kp, first, 3), 1);
    EXPECT_EQ(fn().DeviceAddCertificate(kp, second, 2), 1);
    EXPECT_EQ(fn().DeviceGetCertificateCount(kp), 3);
    EXPECT_EQ(fn().DeviceDeleteCertificate(kp, 0), 1);
    EXPECT_EQ(fn().DeviceDeleteCertificate(kp, 2), 0);
    unsigned char buffer[8];
    int32_t length = 0;
    // A one-byte buffer returns -4 but still reports the needed length of 2.
    EXPECT_EQ(fn().DeviceGetCertificate(kp, 1, buffer, 1, &length), -4);
    EXPECT_EQ(length, 2);
    ASSERT_EQ(fn().DeviceGetCertificate(kp, 1, buffer, 8, &length), 1);
    EXPECT_EQ(Bytes(buffer, buffer + length), Bytes(second, second + 2));
    EXPECT_EQ(fn().DeviceGetCertificate(kp, 2, buffer, 8, &length), 0);
    // A null length pointer returns -1 even for a valid index.
    EXPECT_EQ(fn().DeviceGetCertificate(kp, 0, buffer, 8, nullptr), -1);
}

// The codes in order are -2 for a null device and -1 for a negative count or a null buffer with a
// nonzero count. Zero bytes into a null buffer succeeds.
TEST_F(SoftDevice, GenerateRandom)
{
    KESTA_PKI_DEVICE device = KestaPKICryptoGetPseudoDevice();
    unsigned char buffer[64] = {};
    EXPECT_EQ(KestaPKICryptoGenerateRandom(nullptr, 8, buffer), -2);
    EXPECT_EQ(KestaPKICryptoGenerateRandom(device, -1, buffer), -1);
    EXPECT_EQ(KestaPKICryptoGenerateRandom(device, 0, nullptr), 1);
    EXPECT_EQ(KestaPKICryptoGenerateRandom(device, 8, nullptr), -1);
    ASSERT_EQ(KestaPKICryptoGenerateRandom(device, 64, buffer), 1);
    // An all-zero result from 64 random bytes is treated as failure.
    EXPECT_NE(Bytes(buffer, buffer + 64), Bytes(64, 0));
    EXPECT_EQ(fn().DeviceGenerateRandom(nullptr, -1, buffer), -1);
    EXPECT_EQ(fn().DeviceGenerateRandom(nullptr, 0, nullptr), 1);
}

}  // namespace
