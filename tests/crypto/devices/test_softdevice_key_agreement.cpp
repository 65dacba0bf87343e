// The software device's key agreement: the SM2 key exchange between two
// parties of software key pairs agrees with itself and with a Python model
// written from the formulas of GM/T 0003.3 (Z values, x̄, t, U, the key
// derivation); its checks in order, and the support query's answers. The
// standard's own worked example runs on its test curve in
// tests/crypto/sm2_exchange_example.cpp.
#include <kesta/crypto.h>
#include <kesta/device.h>

#include "softdevice_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kesta_test::Bytes;
using kesta_test::to_hex;
using softtest::export_keypair;
using softtest::fn;

constexpr int32_t kSm2Exchange = 0x50000000;

// The model: both parties' keys, identities and the hash in; KA, KB and U out.
const char *kModel = R"(
import hashlib, sys
p = 0xFFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFF
a = 0xFFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC
b = 0x28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93
n = 0xFFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123
G = (0x32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7,
     0xBC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0)
def on_curve(P): return (P[1] * P[1] - P[0] ** 3 - a * P[0] - b) % p == 0
def add(P, Q):
    if P is None: return Q
    if Q is None: return P
    if P[0] == Q[0] and (P[1] + Q[1]) % p == 0: return None
    if P == Q: l = (3 * P[0] * P[0] + a) * pow(2 * P[1], -1, p) % p
    else: l = (Q[1] - P[1]) * pow(Q[0] - P[0], -1, p) % p
    x = (l * l - P[0] - Q[0]) % p
    return (x, (l * (P[0] - x) - P[1]) % p)
def mul(k, P):
    R = None
    for bit in bin(k)[2:]:
        R = add(R, R)
        if bit == '1': R = add(R, P)
    return R
w = (n.bit_length() + 1) // 2 - 1
def xbar(x): return 2 ** w + (x & (2 ** w - 1))
def b32(v): return v.to_bytes(32, 'big')
def H(name, data): return hashlib.new(name, data).digest()
def Z(name, ident, bits, P):
    return H(name, bits.to_bytes(2, 'big') + ident[:(bits + 7) // 8] + b32(a) + b32(b) + b32(G[0]) + b32(G[1]) + b32(P[0]) + b32(P[1]))
def kdf(name, z, klen):
    out, ct = b'', 1
    while len(out) < klen:
        out += H(name, z + ct.to_bytes(4, 'big')); ct += 1
    return out[:klen]
name, idA, bitsA, idB, bitsB, klen = sys.argv[1], bytes.fromhex(sys.argv[2]), int(sys.argv[3]), bytes.fromhex(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
dA, rA, dB, rB = (int(v, 16) for v in sys.argv[7:11])
assert on_curve(G)
PA, RA, PB, RB = mul(dA, G), mul(rA, G), mul(dB, G), mul(rB, G)
ZA, ZB = Z(name, idA, bitsA, PA), Z(name, idB, bitsB, PB)
U = mul((dA + xbar(RA[0]) * rA) % n, add(PB, mul(xbar(RB[0]), RB)))
V = mul((dB + xbar(RB[0]) * rB) % n, add(PA, mul(xbar(RA[0]), RA)))
KA = kdf(name, b32(U[0]) + b32(U[1]) + ZA + ZB, klen)
KB = kdf(name, b32(V[0]) + b32(V[1]) + ZA + ZB, klen)
print(KA.hex(), KB.hex(), '04' + b32(U[0]).hex() + b32(U[1]).hex())
)";

// A static or temporary key pair of the software device with its public key.
struct Key {
    kesta_drv_keypair *pair = nullptr;
    kesta_drv_publickey *pub = nullptr;
    Bytes d;  // the private scalar, from the exported key pair

    explicit Key(int32_t curve, int32_t bits)
    {
        kesta_pki_ec_genparam param{curve, 1};
        EXPECT_EQ(fn().DeviceGenerateKeypair(nullptr, KESTA_PKI_KEY_EC, bits, &param, 3, nullptr, &pair), 1);
        pub = fn().DeviceGetPublicKeyFromKeypair(pair);
        Bytes blob = export_keypair(pair);
        size_t c = size_t(bits + 7) / 8;
        if (blob.size() == 21 + 3 * c) d.assign(blob.begin() + long(21 + 2 * c), blob.end());
    }
    ~Key()
    {
        fn().DeviceFreePublicKey(pub);
        fn().DeviceDeleteKeypair(pair);
        fn().DeviceFreeKeypair(pair);
    }
};

struct Party {
    Key stat, temp;
    explicit Party(int32_t curve = KESTA_PKI_CURVE_SM2, int32_t bits = 256) : stat(curve, bits), temp(curve, bits) {}
};

// One side's key: 1 and the key (and the point when asked), or the code.
int32_t agree(const Party &own, const Party &peer, kesta_pki_sm2_agree_param &param, int32_t length, Bytes *key)
{
    key->assign(size_t(length), 0xEE);
    return fn().DeviceKeyAgreement(own.stat.pair, peer.stat.pub, own.temp.pair, peer.temp.pub, kSm2Exchange, &param,
                                   length, key->data());
}

Bytes id_bytes(const std::string &text) { return Bytes(text.begin(), text.end()); }

TEST(SoftDeviceKeyAgreement, Sm2ExchangeAgreesWithItselfAndTheModel)
{
    struct Case {
        int32_t hash;
        const char *name;
        std::string id_a;
        int32_t bits_a;
        std::string id_b;
        int32_t bits_b;
        int32_t length;
    } cases[] = {
        {0x7000, "sm3", "ALICE123@YAHOO.COM", 144, "BILL456@YAHOO.COM", 136, 16},
        {0x4000, "sha256", "", 0, "1234567812345678", 128, 70},  // no identity; three blocks
        {0x7000, "sm3", "\x9a\xbc\xde", 20, "x", 8, 1},          // 20 bits use 3 bytes
        {0x2000, "sha1", "alice", 40, "bob", 24, 33},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Party A, B;
        Bytes ida = id_bytes(c.id_a), idb = id_bytes(c.id_b);
        kesta_pki_sm2_agree_param pa{c.hash, ida.empty() ? nullptr : ida.data(), c.bits_a, idb.data(), c.bits_b,
                                     1, 1, nullptr, 0};
        kesta_pki_sm2_agree_param pb{c.hash, idb.data(), c.bits_b, ida.empty() ? nullptr : ida.data(), c.bits_a,
                                     0, 0, nullptr, 0};
        Bytes ka, kb;
        ASSERT_EQ(agree(A, B, pa, c.length, &ka), 1);
        ASSERT_EQ(agree(B, A, pb, c.length, &kb), 1);
        EXPECT_EQ(ka, kb);
        ASSERT_NE(pa.point, nullptr);
        EXPECT_EQ(pa.point_length, 65);
        EXPECT_EQ(pb.point, nullptr);  // not asked for

        std::string model = kesta_test::run_ok({kesta_test::python(), "-c", kModel, c.name, to_hex(ida),
                                                std::to_string(c.bits_a), to_hex(idb), std::to_string(c.bits_b),
                                                std::to_string(c.length), to_hex(A.stat.d), to_hex(A.temp.d),
                                                to_hex(B.stat.d), to_hex(B.temp.d)});
        std::string point = to_hex(Bytes(pa.point, pa.point + pa.point_length));
        EXPECT_EQ(model, to_hex(ka) + " " + to_hex(kb) + " " + point + "\n");
        KestaPKICryptoFreeMemory(pa.point);
    }
}

TEST(SoftDeviceKeyAgreement, SidesMustDiffer)
{
    // With both initiator flags equal, Z_A and Z_B swap on one side: different keys.
    Party A, B;
    Bytes ida = id_bytes("alice"), idb = id_bytes("bob");
    kesta_pki_sm2_agree_param pa{0x7000, ida.data(), 40, idb.data(), 24, 1, 0, nullptr, 0};
    kesta_pki_sm2_agree_param pb{0x7000, idb.data(), 24, ida.data(), 40, 1, 0, nullptr, 0};
    Bytes ka, kb;
    ASSERT_EQ(agree(A, B, pa, 32, &ka), 1);
    ASSERT_EQ(agree(B, A, pb, 32, &kb), 1);
    EXPECT_NE(ka, kb);
    pb.initiator = 0;
    ASSERT_EQ(agree(B, A, pb, 32, &kb), 1);
    EXPECT_EQ(ka, kb);

    // Any curve of the table serves: P-384 parties agree too.
    Party C(KESTA_PKI_CURVE_P384, 384), D(KESTA_PKI_CURVE_P384, 384);
    pa.initiator = 1;
    ASSERT_EQ(agree(C, D, pa, 20, &ka), 1);
    ASSERT_EQ(agree(D, C, pb, 20, &kb), 1);
    EXPECT_EQ(ka, kb);
}

TEST(SoftDeviceKeyAgreement, ChecksInOrder)
{
    Party A, B, P256(KESTA_PKI_CURVE_P256, 256);
    Bytes id = id_bytes("id"), out(16);
    kesta_pki_sm2_agree_param param{0x7000, id.data(), 16, id.data(), 16, 1, 0, nullptr, 0};
    auto run = [&](kesta_drv_keypair *own, kesta_drv_publickey *peer, kesta_drv_keypair *temp,
                   kesta_drv_publickey *peer_temp, int32_t agreement, const void *p, int32_t length,
                   unsigned char *buffer) {
        return fn().DeviceKeyAgreement(own, peer, temp, peer_temp, agreement, p, length, buffer);
    };
    unsigned char *o = out.data();
    EXPECT_EQ(run(nullptr, B.stat.pub, A.temp.pair, B.temp.pub, kSm2Exchange, &param, 16, o), -2);
    EXPECT_EQ(run(A.stat.pair, nullptr, A.temp.pair, B.temp.pub, kSm2Exchange, &param, 16, o), -2);
    EXPECT_EQ(run(A.stat.pair, B.stat.pub, A.temp.pair, B.temp.pub, kSm2Exchange, &param, 0, o), -1);
    EXPECT_EQ(run(A.stat.pair, B.stat.pub, A.temp.pair, B.temp.pub, kSm2Exchange, &param, 16, nullptr), -1);
    // Diffie-Hellman needs a DH key pair, which the software device never holds; other ids are not its.
    EXPECT_EQ(run(A.stat.pair, B.stat.pub, nullptr, nullptr, 0x10000000, &param, 16, o), 0);
    for (int32_t other : {0x20000000, 0x30000000, 0x40000000, 0})
        EXPECT_EQ(run(A.stat.pair, B.stat.pub, A.temp.pair, B.temp.pub, other, &param, 16, o), -9) << other;
    EXPECT_EQ(run(A.stat.pair, B.stat.pub, nullptr, B.temp.pub, kSm2Exchange, &param, 16, o), -2);
    EXPECT_EQ(run(A.stat.pair, B.stat.pub, A.temp.pair, nullptr, kSm2Exchange, &param, 16, o), -2);
    EXPECT_EQ(run(A.stat.pair, B.stat.pub, A.temp.pair, B.temp.pub, kSm2Exchange, nullptr, 16, o), 0);
    // A temporary key pair of another curve; an RSA key pair.
    EXPECT_EQ(run(A.stat.pair, B.stat.pub, P256.temp.pair, B.temp.pub, kSm2Exchange, &param, 16, o), 0);
    EXPECT_EQ(run(A.stat.pair, B.stat.pub, A.temp.pair, P256.temp.pub, kSm2Exchange, &param, 16, o), 0);
    EXPECT_EQ(run(A.stat.pair, P256.stat.pub, A.temp.pair, B.temp.pub, kSm2Exchange, &param, 16, o), 0);
    kesta_drv_keypair *rsa = nullptr;
    kesta_pki_rsa_genparam temporary{nullptr, 0, 1, 0};
    ASSERT_EQ(fn().DeviceGenerateKeypair(nullptr, KESTA_PKI_KEY_RSA, 1024, &temporary, 1, nullptr, &rsa), 1);
    EXPECT_EQ(run(rsa, B.stat.pub, A.temp.pair, B.temp.pub, kSm2Exchange, &param, 16, o), 0);
    // Identities: a negative length, or bytes missing for a nonzero length; more than 65535 bits.
    for (auto [bytes, bits] : {std::pair<const unsigned char *, int32_t>{id.data(), -1}, {nullptr, 8},
                               {id.data(), 65536}}) {
        kesta_pki_sm2_agree_param bad = param;
        bad.peer_id = bytes;
        bad.peer_id_bits = bits;
        EXPECT_EQ(run(A.stat.pair, B.stat.pub, A.temp.pair, B.temp.pub, kSm2Exchange, &bad, 16, o), 0) << bits;
    }
    kesta_pki_sm2_agree_param bad_hash = param;
    bad_hash.hash = 0x8000;
    EXPECT_EQ(run(A.stat.pair, B.stat.pub, A.temp.pair, B.temp.pub, kSm2Exchange, &bad_hash, 16, o), 0);
    EXPECT_EQ(run(A.stat.pair, B.stat.pub, A.temp.pair, B.temp.pub, kSm2Exchange, &param, 16, o), 1);

    // A key pair deleted meanwhile is no longer in the table.
    kesta_drv_keypair *gone = nullptr;
    kesta_pki_ec_genparam gen{KESTA_PKI_CURVE_SM2, 1};
    ASSERT_EQ(fn().DeviceGenerateKeypair(nullptr, KESTA_PKI_KEY_EC, 256, &gen, 3, nullptr, &gone), 1);
    fn().DeviceDeleteKeypair(gone);
    EXPECT_EQ(run(A.stat.pair, B.stat.pub, gone, B.temp.pub, kSm2Exchange, &param, 16, o), -2);
    EXPECT_EQ(run(gone, B.stat.pub, A.temp.pair, B.temp.pub, kSm2Exchange, &param, 16, o), -2);
    fn().DeviceFreeKeypair(gone);
    fn().DeviceDeleteKeypair(rsa);
    fn().DeviceFreeKeypair(rsa);
}

TEST(SoftDeviceKeyAgreement, SupportQuery)
{
    const int32_t sm3 = 0x7000, unknown = 0x8000;
    auto ask = [](int32_t id, const void *param) {
        return fn().DeviceIsSupportedAlgorithm2(nullptr, id, 256, KESTA_PKI_OP_AGREE, param);
    };
    EXPECT_EQ(ask(0x10000000, nullptr), 1);  // the query says yes; the entry answers 0
    EXPECT_EQ(ask(0x50000000, &sm3), 1);
    EXPECT_EQ(ask(0x50000000, nullptr), 0);
    EXPECT_EQ(ask(0x50000000, &unknown), 0);
    for (int32_t other : {0x20000000, 0x30000000, 0x40000000}) EXPECT_EQ(ask(other, &sm3), 0) << other;
}

}  // namespace
