// The SM2 key exchange's shared point on the example curve of GM/T 0003.3 /
// GB/T 32918.3 annex A.2 (its own 256-bit test curve, which is not in the
// curve table, so the arithmetic is built for it directly): both sides reach
// the standard's U = V, and the key derived from it with the standard's Z
// values is the standard's K. Built on the library's internal arithmetic, so
// this program links the static copy of the primitives.
#include <gtest/gtest.h>

#include <kesta/crypto.h>

#include "primitives/sm2_exchange.h"
#include "support/peer.h"

#include <memory>
#include <string>

namespace {

using kesta_test::Bytes;
using kesta_test::from_hex;

// Annex A.2: the curve, the two users' static and temporary keys.
const Bytes p = from_hex("8542D69E4C044F18E8B92435BF6FF7DE457283915C45517D722EDB8B08F1DFC3");
const Bytes a = from_hex("787968B4FA32C3FD2417842E73BBFEFF2F3C848B6831D7E0EC65228B3937E498");
const Bytes b = from_hex("63E4C6D3B23B0C849CF84241484BFE48F61D59A5B16BA06E6E12D1DA27C5249A");
const Bytes gx = from_hex("421DEBD61B62EAB6746434EBC3CC315E32220B3BADD50BDC4C4E6C147FEDD43D");
const Bytes gy = from_hex("0680512BCBB42C07D47349D2153B70C4E5D7FDFCBFA36EA1A85841B9E46E09A2");
const Bytes n = from_hex("8542D69E4C044F18E8B92435BF6FF7DD297720630485628D5AE74EE7C32E79B7");

const Bytes dA = from_hex("6FCBA2EF9AE0AB902BC3BDE3FF915D44BA4CC78F88E2F8E7F8996D3B8CCEEDEE");
const Bytes xA = from_hex("3099093BF3C137D8FCBBCDF4A2AE50F3B0F216C3122D79425FE03A45DBFE1655");
const Bytes yA = from_hex("3DF79E8DAC1CF0ECBAA2F2B49D51A4B387F2EFAF482339086A27A8E05BAED98B");
const Bytes dB = from_hex("5E35D7D3F3C54DBAC72E61819E730B019A84208CA3A35E4C2E353DFCCB2A3B53");
const Bytes xB = from_hex("245493D446C38D8CC0F118374690E7DF633A8A4BFB3329B5ECE604B2B4F37F43");
const Bytes yB = from_hex("53C0869F4B9E17773DE68FEC45E14904E0DEA45BF6CECF9918C85EA047C60A4C");
const Bytes rA = from_hex("83A2C9C8B96E5AF70BD480B472409A9A327257F1EBB73F5B073354B248668563");
const Bytes x1 = from_hex("6CB5633816F4DD560B1DEC458310CBCC6856C09505324A6D23150C408F162BF0");
const Bytes y1 = from_hex("0D6FCF62F1036C0A1B6DACCF57399223A65F7D7BF2D9637E5BBBEB857961BF1A");
const Bytes rB = from_hex("33FE21940342161C55619C4A0C060293D543C80AF19748CE176D83477DE71C80");
const Bytes x2 = from_hex("1799B2A2C778295300D9A2325C686129B8F2B5337B3DCF4514E8BBC19D900EE5");
const Bytes y2 = from_hex("54C9288C82733EFDF7808AE7F27D0E732F7C73A7D9AC98B7D8740A91D0DB3CF4");

// The results the standard prints: U = V, ZA, ZB and the 128-bit key.
const std::string xU = "47c826534dc2f6f1fbf28728dd658f21e174f48179acef2900f8b7f566e40905";
const std::string yU = "2af86efe732cf12ad0e09a1f2556cc650d9ccce3e249866bbb5c6846a4c4a295";
const Bytes ZA = from_hex("E4D1D0C3CA4C7F11BC8FF8CB3F4C02A78F108FA098E51A668487240F75E20F31");
const Bytes ZB = from_hex("6B4B6D0E276691BD4A11BF72F4FB501AE309FDACB72FA6CC336E6656119ABD67");
const std::string K = "55b0ac62a6b927ba23703832c853ded4";

class Sm2ExchangeExample : public ::testing::Test {
protected:
    void SetUp() override
    {
        ops.reset(kesta::ecc::make_ops(32, p.data(), a.data(), b.data(), gx.data(), gy.data(), 32, n.data(), false));
        ASSERT_NE(ops, nullptr);
    }

    // One side's U: 1 with the point as hex, else the result code.
    std::string shared_point(const Bytes &d, const Bytes &r, const Bytes &rx, const Bytes &px, const Bytes &py,
                             const Bytes &peer_rx, const Bytes &peer_ry, int *rc)
    {
        kesta::ecc::Sm2ExchangeSide side{d.data(), r.data(), rx.data(), px.data(), py.data(), peer_rx.data(),
                                         peer_ry.data()};
        Bytes ux(32), uy(32);
        *rc = kesta::ecc::sm2_exchange_point(*ops, n.data(), 256, side, ux.data(), uy.data());
        return kesta_test::to_hex(ux) + kesta_test::to_hex(uy);
    }

    std::unique_ptr<kesta::ecc::Ops> ops;
};

TEST_F(Sm2ExchangeExample, TemporaryKeysAreTheStandards)
{
    Bytes ox(32), oy(32);
    ASSERT_EQ(ops->mul(ox.data(), oy.data(), gx.data(), gy.data(), rA.data(), true), 1);
    EXPECT_EQ(ox, x1);
    EXPECT_EQ(oy, y1);
    ASSERT_EQ(ops->mul(ox.data(), oy.data(), gx.data(), gy.data(), rB.data(), true), 1);
    EXPECT_EQ(ox, x2);
    EXPECT_EQ(oy, y2);
}

TEST_F(Sm2ExchangeExample, BothSidesReachTheStandardsPointAndKey)
{
    int rc = 0;
    // A (initiator): U = [tA](PB + x̄2 RB); B (responder): V = [tB](PA + x̄1 RA).
    EXPECT_EQ(shared_point(dA, rA, x1, xB, yB, x2, y2, &rc), xU + yU);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(shared_point(dB, rB, x2, xA, yA, x1, y1, &rc), xU + yU);
    EXPECT_EQ(rc, 1);

    // KA = KDF(xU || yU || ZA || ZB, 128) = SM3(... || 00000001) cut to 16 bytes.
    Bytes z = from_hex(xU + yU);
    z.insert(z.end(), ZA.begin(), ZA.end());
    z.insert(z.end(), ZB.begin(), ZB.end());
    for (unsigned char c : {0, 0, 0, 1}) z.push_back(c);
    kesta_crypto_hash_handle *h = kesta_crypto_hash_new(kesta_crypto_sm3_function());
    ASSERT_NE(h, nullptr);
    Bytes digest(32);
    ASSERT_EQ(kesta_crypto_hash_update(h, z.data(), int32_t(z.size())), 1);
    ASSERT_EQ(kesta_crypto_hash_final(h, digest.data()), 1);
    kesta_crypto_hash_free(h);
    digest.resize(16);
    EXPECT_EQ(kesta_test::to_hex(digest), K);
}

TEST_F(Sm2ExchangeExample, ZeroScalarGivesNoPoint)
{
    // t = (d + x̄1 rA) mod n is 0 for d = n - x̄1 rA mod n, where
    // x̄1 = 2^127 + (x1 mod 2^127) = 0x80..00 E856C095 05324A6D 23150C40 8F162BF0 (low half).
    kesta_biginteger *order = kesta_biginteger_newunsigneddata(n.data(), 32);
    Bytes bar = from_hex("00000000000000000000000000000000E856C09505324A6D23150C408F162BF0");
    kesta_biginteger *xbar = kesta_biginteger_newunsigneddata(bar.data(), 32);
    kesta_biginteger *r = kesta_biginteger_newunsigneddata(rA.data(), 32);
    kesta_biginteger *zero = kesta_biginteger_new(0);
    kesta_biginteger *prod = kesta_biginteger_mulmod(xbar, r, order);
    kesta_biginteger *d = kesta_biginteger_submod(zero, prod, order);
    Bytes dz(32);
    ASSERT_EQ(kesta_biginteger_unsigned_tonbuf(d, dz.data(), 32), 1);
    for (auto *v : {order, xbar, r, zero, prod, d}) kesta_biginteger_free(v);

    int rc = -5;
    shared_point(dz, rA, x1, xB, yB, x2, y2, &rc);
    EXPECT_EQ(rc, 0);
}

}  // namespace
