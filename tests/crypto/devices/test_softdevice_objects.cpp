// Hash, MAC and Base64 objects on the software device, checked against
// libcrypto (hashes, HMAC), the openssl tool (the SSL 3.0 MAC composed from
// `openssl dgst`) and the base64 tool.
#include <kesta/crypto.h>
#include <kesta/device.h>

#include "crypto/devices/devices.h"
#include "support/peer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using kesta_test::Bytes;

// Deterministic test bytes (i*131 + 7) mod 256: sample(3) is 07 8A 0D, and the pattern repeats
// every 256 bytes because 131 is odd.
Bytes sample(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 131 + 7);
    return b;
}

// Copies a library-allocated buffer into a vector and releases it with KestaPKICryptoFreeMemory,
// so each output is freed once, right where it is taken.
Bytes take(unsigned char *bytes, int32_t length)
{
    Bytes b(bytes, bytes + length);
    KestaPKICryptoFreeMemory(bytes);
    return b;
}

struct HashCase {
    int32_t id;
    const char *name;
    int32_t length;
};
// Library hash ids paired with the libcrypto digest name and the digest length each must report.
const HashCase kHashes[] = {{0x1000, "MD5", 16},    {0x2000, "SHA1", 20},   {0x3000, "SHA224", 28},
                            {0x4000, "SHA256", 32}, {0x5000, "SHA384", 48}, {0x6000, "SHA512", 64},
                            {0x7000, "SM3", 32}};

// One-shot digest by libcrypto name, trimmed to the length EVP_Digest reports.
Bytes peer_digest(const char *name, const Bytes &data)
{
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_get_digestbyname(name), nullptr);
    out.resize(n);
    return out;
}

TEST(SoftDeviceObjects, HashesAgreeWithLibcrypto)
{
    KESTA_PKI_DEVICE device = KestaPKICryptoGetPseudoDevice();
    Bytes data = sample(1000);
    for (const auto &c : kHashes) {
        KESTA_PKI_HASH hash = KestaPKICryptoNewHash(device, c.id);
        ASSERT_NE(hash, nullptr) << c.name;
        EXPECT_EQ(KestaPKICryptoGetHashLength(hash), c.length);
        EXPECT_EQ(KestaPKICryptoGetHashAlgorithm(hash), c.id);
        // The 1000 bytes go in as 333 plus 667, with a duplicate made in between. The copy must
        // finish to the digest of the first 333 bytes alone, so duplicated state does not follow
        // later updates of the original.
        ASSERT_EQ(KestaPKICryptoHashUpdate(hash, data.data(), 333), 1);
        KESTA_PKI_HASH copy = nullptr;
        ASSERT_EQ(KestaPKICryptoDuplicateHash(hash, &copy), 1);
        ASSERT_EQ(KestaPKICryptoHashUpdate(hash, data.data() + 333, 667), 1);
        unsigned char *digest = nullptr;
        int32_t length = 0;
        ASSERT_EQ(KestaPKICryptoHashFinal(hash, &digest, &length), 1);
        EXPECT_EQ(take(digest, length), peer_digest(c.name, data)) << c.name;
        ASSERT_EQ(KestaPKICryptoHashFinal(copy, &digest, &length), 1);
        EXPECT_EQ(take(digest, length), peer_digest(c.name, Bytes(data.begin(), data.begin() + 333))) << c.name;
        // The owning device comes back as the pseudo device pointer and is balanced with
        // FreeDevice.
        KESTA_PKI_DEVICE owner = KestaPKICryptoGetDeviceHandleFromHash(copy);
        EXPECT_EQ(owner, device);
        KestaPKICryptoFreeDevice(owner);
        EXPECT_EQ(KestaPKICryptoFreeHash(hash), 1);
        EXPECT_EQ(KestaPKICryptoFreeHash(copy), 1);
    }
    // GetHashHandle takes only an id and still lands on the pseudo device.
    KESTA_PKI_HASH any = KestaPKICryptoGetHashHandle(0x4000);
    ASSERT_NE(any, nullptr);
    KESTA_PKI_DEVICE owner = KestaPKICryptoGetDeviceHandleFromHash(any);
    EXPECT_EQ(owner, device);
    KestaPKICryptoFreeDevice(owner);
    KestaPKICryptoFreeHash(any);
}

TEST(SoftDeviceObjects, HashArgumentCodes)
{
    KESTA_PKI_DEVICE device = KestaPKICryptoGetPseudoDevice();
    EXPECT_EQ(KestaPKICryptoNewHash(nullptr, 0x4000), nullptr);
    EXPECT_EQ(KestaPKICryptoNewHash(device, 0x8000), nullptr);
    EXPECT_EQ(KestaPKICryptoGetHashHandle(0x8000), nullptr);
    // A null out pointer gives -1 before a null hash gives -2.
    EXPECT_EQ(KestaPKICryptoDuplicateHash(nullptr, nullptr), -1);
    KESTA_PKI_HASH copy = nullptr;
    EXPECT_EQ(KestaPKICryptoDuplicateHash(nullptr, &copy), -2);
    EXPECT_EQ(KestaPKICryptoHashUpdate(nullptr, nullptr, 1), -2);
    EXPECT_EQ(KestaPKICryptoGetHashLength(nullptr), -1);
    KESTA_PKI_HASH hash = KestaPKICryptoNewHash(device, 0x4000);
    ASSERT_NE(hash, nullptr);
    // A negative length is refused, while zero bytes from a null pointer succeed.
    EXPECT_EQ(KestaPKICryptoHashUpdate(hash, nullptr, -1), -1);
    EXPECT_EQ(KestaPKICryptoHashUpdate(hash, nullptr, 0), 1);
    int32_t length = 0;
    EXPECT_EQ(KestaPKICryptoHashFinal(hash, nullptr, &length), -1);
    KestaPKICryptoFreeHash(hash);

    // The driver entry answers a size query without finishing the hash.
    const kesta_device_functions &f = device->driver->fn;
    kesta_drv_hash *h = f.DeviceNewHash(nullptr, 0x4000);
    ASSERT_NE(h, nullptr);
    // The size query returns 1 with length 32 and leaves the hash open, since the full call below
    // still succeeds with SHA-256 of empty input.
    EXPECT_EQ(f.DeviceHashFinal(h, nullptr, 0, &length), 1);
    EXPECT_EQ(length, 32);
    unsigned char digest[32];
    EXPECT_EQ(f.DeviceHashFinal(h, digest, 31, &length), -4);
    ASSERT_EQ(f.DeviceHashFinal(h, digest, 32, &length), 1);
    EXPECT_EQ(Bytes(digest, digest + 32), peer_digest("SHA256", {}));
    f.DeviceFreeHash(h);
    // Id 0x120000 is the SHA-1 SSL 3.0 MAC of Ssl3MacAgreesWithOpensslDgst; it and the hash id are
    // reported as supported, while the unknown 0x8000 gives 0.
    EXPECT_EQ(f.DeviceIsSupportedAlgorithm2(nullptr, 0x7000, 0, 3, nullptr), 1);
    EXPECT_EQ(f.DeviceIsSupportedAlgorithm2(nullptr, 0x120000, 0, 4, nullptr), 1);
    EXPECT_EQ(f.DeviceIsSupportedAlgorithm2(nullptr, 0x8000, 0, 3, nullptr), 0);
}

TEST(SoftDeviceObjects, HmacAgreesWithLibcrypto)
{
    KESTA_PKI_DEVICE device = KestaPKICryptoGetPseudoDevice();
    struct Case {
        int32_t id;
        const char *name;
        int32_t length;
    } cases[] = {{0x20000, "MD5", 16},    {0x40000, "SHA1", 20},   {0x60000, "SHA224", 28}, {0x80000, "SHA256", 32},
                 {0xA0000, "SHA384", 48}, {0xC0000, "SHA512", 64}, {0x100000, "SM3", 32}};
    Bytes data = sample(500);
    // A 5-byte key and a 200-byte key; 200 exceeds the 64- and 128-byte blocks of these digests,
    // so HMAC's step of hashing the key first is covered.
    for (size_t key_size : {size_t(5), size_t(200)}) {
        // The key starts three bytes into the pattern, so it differs from the data's opening
        // bytes.
        Bytes key = sample(key_size + 3);
        key.erase(key.begin(), key.begin() + 3);
        for (const auto &c : cases) {
            KESTA_PKI_MAC mac = KestaPKICryptoNewMac(device, c.id, key.data(), int32_t(key.size()), nullptr);
            ASSERT_NE(mac, nullptr) << c.name;
            EXPECT_EQ(KestaPKICryptoGetMacLength(mac), c.length);
            ASSERT_EQ(KestaPKICryptoMacUpdate(mac, data.data(), 100), 1);
            ASSERT_EQ(KestaPKICryptoMacUpdate(mac, data.data() + 100, 400), 1);
            unsigned char *value = nullptr;
            int32_t length = 0;
            ASSERT_EQ(KestaPKICryptoMacFinal(mac, &value, &length), 1);
            Bytes expected(EVP_MAX_MD_SIZE);
            unsigned int n = 0;
            HMAC(EVP_get_digestbyname(c.name), key.data(), int(key.size()), data.data(), data.size(), expected.data(),
                 &n);
            expected.resize(n);
            EXPECT_EQ(take(value, length), expected) << c.name << " key " << key_size;
            KestaPKICryptoFreeMac(mac);
        }
    }
    // A null key is refused even with length 0, and 0x90000 is not one of the MAC ids above.
    EXPECT_EQ(KestaPKICryptoNewMac(device, 0x80000, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(KestaPKICryptoNewMac(device, 0x80000, nullptr, 4, nullptr), nullptr);
    EXPECT_EQ(KestaPKICryptoNewMac(device, 0x90000, data.data(), 4, nullptr), nullptr);
    // Lengths whose bit count passes INT32_MAX are refused before anything reads the key.
    for (int32_t huge : {INT32_MAX / 8 + 1, INT32_MAX}) {
        EXPECT_EQ(KestaPKICryptoNewMac(device, 0x80000, data.data(), huge, nullptr), nullptr) << huge;
        EXPECT_EQ(KestaPKICryptoGetMacHandle(0x80000, data.data(), huge, nullptr), nullptr) << huge;
    }
    EXPECT_EQ(KestaPKICryptoGetMacLength(nullptr), -1);
}

// SSL 3.0 MAC = H(key || pad2 || H(key || pad1 || data)), composed here from
// two runs of openssl dgst.
TEST(SoftDeviceObjects, Ssl3MacAgreesWithOpensslDgst)
{
    struct Case {
        int32_t id;
        const char *digest;
        size_t pad;
        int32_t length;
    } cases[] = {{0xE0000, "-md5", 48, 16}, {0x120000, "-sha1", 40, 20}};
    Bytes key = sample(16), data = sample(77);
    for (const auto &c : cases) {
        // Pipes the bytes into openssl dgst -binary and returns the raw digest.
        auto dgst = [&](const Bytes &input) {
            std::string out = kesta_test::run_ok({"openssl", "dgst", c.digest, "-binary"},
                                                 std::string(input.begin(), input.end()));
            return Bytes(out.begin(), out.end());
        };
        Bytes inner_input = key;
        inner_input.insert(inner_input.end(), c.pad, 0x36);
        inner_input.insert(inner_input.end(), data.begin(), data.end());
        Bytes outer_input = key;
        outer_input.insert(outer_input.end(), c.pad, 0x5C);
        Bytes inner = dgst(inner_input);
        outer_input.insert(outer_input.end(), inner.begin(), inner.end());
        Bytes expected = dgst(outer_input);

        KESTA_PKI_MAC mac = KestaPKICryptoGetMacHandle(c.id, key.data(), int32_t(key.size()), nullptr);
        ASSERT_NE(mac, nullptr);
        EXPECT_EQ(KestaPKICryptoGetMacLength(mac), c.length);
        // Splitting the 77 bytes as 50 plus 27 checks that the MAC carries state across updates.
        ASSERT_EQ(KestaPKICryptoMacUpdate(mac, data.data(), 50), 1);
        ASSERT_EQ(KestaPKICryptoMacUpdate(mac, data.data() + 50, 27), 1);
        unsigned char *value = nullptr;
        int32_t length = 0;
        ASSERT_EQ(KestaPKICryptoMacFinal(mac, &value, &length), 1);
        EXPECT_EQ(take(value, length), expected) << c.digest;
        KestaPKICryptoFreeMac(mac);
    }
}

// Runs data through a Base64 object in pieces of the given size.
bool run_base64(KESTA_PKI_BASE64 b, const Bytes &input, size_t piece, Bytes *output)
{
    // The loop runs once even for empty input, so an empty input still makes one zero-length
    // Update. Otherwise it cuts the input into pieces, e.g. 10 bytes with piece 7 go in as 7 and
    // 3. Any return other than 1 makes the helper return false.
    for (size_t at = 0; at < input.size() || at == 0; at += piece) {
        size_t n = std::min(piece, input.size() - at);
        unsigned char *out = nullptr;
        int32_t length = -1;
        if (KestaPKICryptoBase64Update(b, input.data() + at, int32_t(n), &out, &length) != 1) return false;
        Bytes got = take(out, length);
        output->insert(output->end(), got.begin(), got.end());
        if (input.empty()) break;
    }
    unsigned char *out = nullptr;
    int32_t length = -1;
    if (KestaPKICryptoBase64Final(b, &out, &length) != 1) return false;
    Bytes got = take(out, length);
    output->insert(output->end(), got.begin(), got.end());
    return true;
}

// Flags 0 must match base64 -w64, trailing newline included; flags 1 must match -w0 without the
// tool's final newline. Sizes 0 to 3 cover each padding case, and 47 and 48 bytes sit on the
// 64-character line edge. Pieces 1, 7 and 4096 split the input across calls at different points.
TEST(SoftDeviceObjects, Base64AgreesWithBase64Tool)
{
    struct Case {
        int32_t flags;
        const char *wrap;
    } forms[] = {{0, "-w64"}, {1, "-w0"}};
    for (size_t size : {size_t(0), size_t(1), size_t(2), size_t(3), size_t(47), size_t(48), size_t(1000)}) {
        Bytes data = sample(size);
        for (const auto &form : forms) {
            std::string text = kesta_test::run_ok({"base64", form.wrap}, std::string(data.begin(), data.end()));
            if (form.flags == 1 && !text.empty() && text.back() == '\n') text.pop_back();
            for (size_t piece : {size_t(1), size_t(7), size_t(4096)}) {
                KESTA_PKI_BASE64 enc = KestaPKICryptoNewBase64(1, form.flags);
                ASSERT_NE(enc, nullptr);
                Bytes encoded;
                ASSERT_TRUE(run_base64(enc, data, piece, &encoded));
                EXPECT_EQ(std::string(encoded.begin(), encoded.end()), text)
                    << "size " << size << " flags " << form.flags << " piece " << piece;
                KestaPKICryptoFreeBase64(enc);

                // Decoder flags 0 read the tool's wrapped text, newlines included, back to the
                // original bytes.
                KESTA_PKI_BASE64 dec = KestaPKICryptoNewBase64(0, 0);
                ASSERT_NE(dec, nullptr);
                Bytes decoded;
                ASSERT_TRUE(run_base64(dec, Bytes(text.begin(), text.end()), piece, &decoded));
                EXPECT_EQ(decoded, data) << "size " << size << " piece " << piece;
                KestaPKICryptoFreeBase64(dec);
            }
        }
    }
}

TEST(SoftDeviceObjects, Base64Codes)
{
    KESTA_PKI_BASE64 dec = KestaPKICryptoNewBase64(0, 0);
    ASSERT_NE(dec, nullptr);
    unsigned char *out = nullptr;
    int32_t length = -1;
    // The codes are -2 for a null object and -1 for a null out pointer, a negative length, or a
    // null pointer with length 3.
    EXPECT_EQ(KestaPKICryptoBase64Update(nullptr, nullptr, 0, &out, &length), -2);
    EXPECT_EQ(KestaPKICryptoBase64Update(dec, nullptr, 0, nullptr, &length), -1);
    EXPECT_EQ(KestaPKICryptoBase64Update(dec, nullptr, -1, &out, &length), -1);
    EXPECT_EQ(KestaPKICryptoBase64Update(dec, nullptr, 3, &out, &length), -1);
    // A zero-length update still returns a non-null buffer of length 0, which must be freed.
    ASSERT_EQ(KestaPKICryptoBase64Update(dec, nullptr, 0, &out, &length), 1);
    EXPECT_NE(out, nullptr);
    EXPECT_EQ(length, 0);
    KestaPKICryptoFreeMemory(out);
    EXPECT_EQ(KestaPKICryptoBase64Final(nullptr, &out, &length), -2);
    // Freeing a null Base64 object returns 1.
    EXPECT_EQ(KestaPKICryptoFreeBase64(nullptr), 1);
    KestaPKICryptoFreeBase64(dec);

    // A strict decoder refuses a line break that the lenient one skips.
    const std::string text = "QUJD\nREVG";
    // Flags 0 skip the line break and yield "ABCDEF"; flags 2 refuse it, so run_base64 returns
    // false.
    for (int32_t flags : {0, 2}) {
        KESTA_PKI_BASE64 b = KestaPKICryptoNewBase64(0, flags);
        ASSERT_NE(b, nullptr);
        Bytes decoded;
        bool ok = run_base64(b, Bytes(text.begin(), text.end()), 100, &decoded);
        EXPECT_EQ(ok, flags == 0) << flags;
        if (ok) {
            EXPECT_EQ(std::string(decoded.begin(), decoded.end()), "ABCDEF");
        }
        KestaPKICryptoFreeBase64(b);
    }
}

// Cipher objects of the driver entries against EVP ciphers without padding,
// the input fed in uneven pieces.
TEST(SoftDeviceObjects, CiphersAgreeWithLibcrypto)
{
    const kesta_device_functions &f = KestaPKICryptoGetPseudoDevice()->driver->fn;
    struct Case {
        int32_t id;
        const char *evp;
        int32_t key_length;
        int mode;  // 0 ECB, 1 CBC, 2 CTR
    } cases[] = {{0x2400000, "AES-128-ECB", 16, 0}, {0x2800000, "AES-256-CBC", 32, 1}, {0x2C00000, "AES-192-CTR", 24, 2},
                 {0x4800000, "SM4-ECB", 16, 0},     {0x4C00000, "SM4-CBC", 16, 1},     {0x5000000, "SM4-CTR", 16, 2},
                 {0x1000000, "DES-EDE-CBC", 16, 1}, {0x0C00000, "DES-EDE3-ECB", 24, 0}};
    Bytes data = sample(160);
    for (const auto &c : cases) {
        // The key comes from the pattern minus its first byte, so it starts at 0x8A.
        Bytes key = sample(size_t(c.key_length) + 1);
        key.erase(key.begin());
        kesta_pki_ctr_param counter{};
        // With all 128 bits as counter, the whole 16-byte block counts up, matching EVP's CTR mode
        // on the same IV.
        counter.counter_bits = 128;
        Bytes iv(16);
        // The IV and the counter hold the same bytes F0 to FF, so CBC and CTR start where EVP
        // starts.
        for (size_t i = 0; i < 16; ++i) iv[i] = counter.counter[i] = static_cast<unsigned char>(0xF0 + i);
        // The parameter depends on the mode: the IV for CBC, the counter record for CTR and null
        // for ECB.
        const void *param = c.mode == 1 ? static_cast<const void *>(iv.data()) : c.mode == 2 ? &counter : nullptr;
        EXPECT_EQ(f.DeviceIsSupportedAlgorithm2(nullptr, c.id, c.key_length * 8, 1, param), 1);
        // 160 bytes is a whole number of 8- and 16-byte blocks, so EVP with padding off accepts it
        // for both DES and AES/SM4; the extra 32 bytes are only headroom.
        Bytes expected(data.size() + 32);
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        ASSERT_EQ(EVP_EncryptInit_ex2(ctx, EVP_get_cipherbyname(c.evp), key.data(), c.mode ? iv.data() : nullptr,
                                      nullptr),
                  1)
            << c.evp;
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        int n = 0, tail = 0;
        ASSERT_EQ(EVP_EncryptUpdate(ctx, expected.data(), &n, data.data(), int(data.size())), 1);
        ASSERT_EQ(EVP_EncryptFinal_ex(ctx, expected.data() + n, &tail), 1);
        expected.resize(size_t(n + tail));
        EVP_CIPHER_CTX_free(ctx);
        for (int32_t encrypt : {1, 0}) {
            kesta_drv_cipher *cipher = f.DeviceNewCipher(nullptr, encrypt, c.id, key.data(), c.key_length, param);
            ASSERT_NE(cipher, nullptr) << c.evp;
            const Bytes &input = encrypt ? data : expected;
            Bytes output;
            // The pieces are 7, 16, 25, 34, 43 and then the last 35 bytes, growing by 9, so most
            // boundaries fall inside a block.
            for (size_t at = 0, piece = 7; at < input.size(); at += piece, piece += 9) {
                int32_t size = int32_t(std::min(piece, input.size() - at)), length = 0;
                // Each output buffer has 768 bytes to spare beyond its piece, room for any bytes
                // the cipher held back from earlier pieces.
                Bytes out(size_t(size) + 768);
                ASSERT_EQ(f.DeviceCipherUpdate(cipher, input.data() + at, size, out.data(), int32_t(out.size()), &length), 1);
                output.insert(output.end(), out.begin(), out.begin() + length);
            }
            // No final entry is called, so the Update outputs alone must add up to the whole
            // result in both directions.
            EXPECT_EQ(output, encrypt ? expected : data) << c.evp << " encrypt " << encrypt;
            f.DeviceFreeCipher(cipher);
        }
    }
    Bytes key(16, 1);
    EXPECT_EQ(f.DeviceNewCipher(nullptr, 1, 0x2800000, key.data(), 16, nullptr), nullptr);  // CBC needs its IV
    // A 15-byte key, which is not an AES key length, is refused.
    EXPECT_EQ(f.DeviceNewCipher(nullptr, 1, 0x2400000, key.data(), 15, nullptr), nullptr);
    EXPECT_EQ(f.DeviceNewCipher(nullptr, 1, 0x3000000, key.data(), 16, nullptr), nullptr);  // SSF33
    // 0x3000000 is refused at creation and reported unsupported.
    EXPECT_EQ(f.DeviceIsSupportedAlgorithm2(nullptr, 0x3000000, 128, 1, nullptr), 0);
}

}  // namespace
