// The SM2 user digest Z: the worked example of GB/T 32918.5 (GM/T 0003.5),
// and on every named curve a Z that Python recomputes from openssl's curve
// parameters; identities and blobs that cannot be hashed are refused.
#include <kesta/crypto.h>
#include <kesta/device.h>

#include "crypto/devices/hash_ids.h"
#include "crypto/devices/sm2_z.h"
#include "support/peer.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

using kesta::devices::HashLengthFromId;
using kesta::devices::HashMethodFromId;
using kesta::devices::Sm2ZOfBlob;
using kesta_test::Bytes;
using kesta_test::from_hex;
using kesta_test::to_hex;

const kesta_pki_sm2_param kDefaultId{reinterpret_cast<const unsigned char *>("1234567812345678"), 128};

Bytes pubkey_blob(int32_t curve, const Bytes &x, const Bytes &y)
{
    unsigned char *blob = nullptr;
    int32_t length = 0;
    if (KestaPKICryptoEncodeECCPubKey(curve, x.data(), int32_t(x.size()), y.data(), int32_t(y.size()), &blob,
                                      &length) != 1)
        return {};
    Bytes out(blob, blob + length);
    KestaPKICryptoFreeMemory(blob);
    return out;
}

// Z as a hex text, or the result code as "rc N".
std::string z_of(int32_t hash_id, const Bytes &blob, const kesta_pki_sm2_param *id)
{
    unsigned char *z = nullptr;
    int32_t length = 0;
    int32_t rc = Sm2ZOfBlob(hash_id, blob.data(), int32_t(blob.size()), id, &z, &length);
    if (rc != 1) return "rc " + std::to_string(rc);
    std::string hex = to_hex(Bytes(z, z + length));
    KestaPKICryptoFreeMemory(z);
    return hex;
}

// GB/T 32918.5 annex A: the signer's key on the SM2 curve.
const Bytes kStdX = from_hex("09F9DF311E5421A150DD7D161E4BC5C672179FAD1833FC076BB08FF356F35020");
const Bytes kStdY = from_hex("CCEA490CE26775A52DC6EA718CC1AA600AED05FBF35E084A6632F6072DA9AD13");

TEST(Sm2Z, StandardExampleWithTheDefaultIdentity)
{
    Bytes blob = pubkey_blob(7, kStdX, kStdY);
    EXPECT_EQ(z_of(0x7000, blob, &kDefaultId), "b2e14c5c79c6df5b85f4fe7ed8db7a262b9da7e07ccb0ea9f4747b8ccda8a4f3");
}

TEST(Sm2Z, EmptyIdentityHashesTheLengthThenTheCurve)
{
    // ENTL 00 00, then a, b, Gx, Gy of the SM2 curve (GM/T 0003.5) and the point.
    Bytes in = from_hex(
        "0000"
        "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC"
        "28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93"
        "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7"
        "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0");
    in.insert(in.end(), kStdX.begin(), kStdX.end());
    in.insert(in.end(), kStdY.begin(), kStdY.end());
    std::string expected = kesta_test::run_ok(
        {kesta_test::python(), "-c", "import sys,hashlib;print(hashlib.new('sm3',bytes.fromhex(sys.argv[1])).hexdigest())",
         to_hex(in)});
    expected.resize(64);
    kesta_pki_sm2_param empty{nullptr, 0};
    EXPECT_EQ(z_of(0x7000, pubkey_blob(7, kStdX, kStdY), &empty), expected);
}

// Python draws a key on the curve, takes a, b and G from openssl's explicit
// parameters and prints X, Y and Z over an identity of 12 bits (2 bytes).
constexpr const char *kPeerZ = R"(
import hashlib, subprocess, sys
from cryptography.hazmat.primitives.asymmetric import ec
name, hname = sys.argv[1], sys.argv[2]
text = subprocess.run(['openssl', 'ecparam', '-name', name, '-param_enc', 'explicit', '-text', '-noout'],
                      capture_output=True, text=True, check=True).stdout
fields, key = {}, None
for line in text.splitlines():
    if line and not line.startswith(' '):
        key = line.split(':')[0]
    elif key:
        fields[key] = fields.get(key, '') + line.strip().replace(':', '')
bits = int(text.split('(')[1].split(' ')[0])
c = (bits + 7) // 8
num = lambda h: int(h, 16).to_bytes(c, 'big')
g = fields['Generator (uncompressed)'][2:]
curve = {'prime192v1': ec.SECP192R1(), 'secp224r1': ec.SECP224R1(), 'prime256v1': ec.SECP256R1(),
         'secp384r1': ec.SECP384R1(), 'secp521r1': ec.SECP521R1()}[name]
pub = ec.generate_private_key(curve).public_key().public_numbers()
x, y = pub.x.to_bytes(c, 'big'), pub.y.to_bytes(c, 'big')
data = bytes([0, 12]) + bytes([0xA5, 0xF0]) + num(fields['A']) + num(fields['B']) + num(g[:2*c]) + num(g[2*c:]) + x + y
print(x.hex(), y.hex(), hashlib.new(hname, data).hexdigest())
)";

TEST(Sm2Z, EveryNamedCurveAgreesWithThePeer)
{
    struct Case {
        int32_t curve;
        const char *openssl_name;
        int32_t hash_id;
        const char *python_hash;
    };
    const Case cases[] = {{1, "prime192v1", 0x2000, "sha1"},   {2, "secp224r1", 0x3000, "sha224"},
                          {3, "prime256v1", 0x4000, "sha256"}, {4, "secp384r1", 0x5000, "sha384"},
                          {5, "secp521r1", 0x6000, "sha512"},  {3, "prime256v1", 0x1000, "md5"},
                          {3, "prime256v1", 0x7000, "sm3"}};
    const unsigned char id_bytes[] = {0xA5, 0xF0};
    const kesta_pki_sm2_param id{id_bytes, 12};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.openssl_name + std::string(" ") + c.python_hash);
        std::istringstream peer(kesta_test::run_ok({kesta_test::python(), "-c", kPeerZ, c.openssl_name, c.python_hash}));
        std::string x, y, z;
        peer >> x >> y >> z;
        EXPECT_EQ(z_of(c.hash_id, pubkey_blob(c.curve, from_hex(x), from_hex(y)), &id), z);
    }
}

TEST(Sm2Z, WapiCurveIsAccepted)
{
    // The base point of the WAPI curve stands in for a public key.
    Bytes blob = pubkey_blob(6, from_hex("4AD5F7048DE709AD51236DE65E4D4B482C836DC6E4106640"),
                             from_hex("02BB3A02D4AAADACAE24817A4CA3A1B014B5270432DB27D2"));
    ASSERT_FALSE(blob.empty());
    EXPECT_EQ(z_of(0x7000, blob, &kDefaultId).size(), 64u);
}

TEST(Sm2Z, RefusesWhatCannotBeHashed)
{
    Bytes blob = pubkey_blob(7, kStdX, kStdY);
    const unsigned char byte = 0x31;
    const kesta_pki_sm2_param too_long{&byte, 65536}, negative{&byte, -1}, missing_bytes{nullptr, 8};
    EXPECT_EQ(z_of(0x7000, blob, &too_long), "rc -1");
    EXPECT_EQ(z_of(0x7000, blob, &negative), "rc -1");
    EXPECT_EQ(z_of(0x7000, blob, &missing_bytes), "rc -1");
    EXPECT_EQ(z_of(0x7000, blob, nullptr), "rc -1");
    EXPECT_EQ(z_of(0x8000, blob, &kDefaultId), "rc -1");
    unsigned char *z = nullptr;
    EXPECT_EQ(Sm2ZOfBlob(0x7000, blob.data(), int32_t(blob.size()), &kDefaultId, &z, nullptr), -1);

    // Not an EC point of a named curve: 0.
    Bytes unknown_curve = blob, compressed = blob, short_blob(blob.begin(), blob.end() - 1);
    unknown_curve[19] = 8;
    compressed[20] = 0x02;
    EXPECT_EQ(z_of(0x7000, unknown_curve, &kDefaultId), "rc 0");
    EXPECT_EQ(z_of(0x7000, compressed, &kDefaultId), "rc 0");
    EXPECT_EQ(z_of(0x7000, short_blob, &kDefaultId), "rc 0");
    EXPECT_EQ(z_of(0x7000, Bytes(blob.begin(), blob.begin() + 20), &kDefaultId), "rc 0");
}

TEST(HashIds, MethodsAndLengths)
{
    const struct {
        int32_t id;
        int32_t length;
        const kesta_hash_method *(*method)();
    } known[] = {{0x1000, 16, kesta_crypto_md5_function},    {0x2000, 20, kesta_crypto_sha1_function},
                 {0x3000, 28, kesta_crypto_sha224_function}, {0x4000, 32, kesta_crypto_sha256_function},
                 {0x5000, 48, kesta_crypto_sha384_function}, {0x6000, 64, kesta_crypto_sha512_function},
                 {0x7000, 32, kesta_crypto_sm3_function}};
    for (const auto &k : known) {
        EXPECT_EQ(HashMethodFromId(k.id), k.method()) << k.id;
        EXPECT_EQ(HashLengthFromId(k.id), k.length) << k.id;
    }
    for (int32_t other : {0, 0x0FFF, 0x1001, 0x8000, -0x1000, 0x20000}) {
        EXPECT_EQ(HashMethodFromId(other), nullptr) << other;
        EXPECT_EQ(HashLengthFromId(other), -1) << other;
    }
}

}  // namespace
