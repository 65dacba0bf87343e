// Secret-independence of the constant-time EC code, checked by valgrind's
// memcheck: the secret scalar (and the value inverted) is marked undefined,
// so any branch or memory address that depends on it is reported as a use of
// an uninitialised value and the run fails. Built without sanitizers, with
// the optimisation the library uses. A control run of the public comb on the
// same scalar must be reported, which shows the check sees such uses.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("no-tree-vectorize")
#endif
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "primitives/ecc_field.h"

// The field code wipes with the utility library's cleanse; this program links
// nothing of ours.
extern "C" void kesta_cleanse(void *p, size_t n) {
    volatile unsigned char *q = static_cast<volatile unsigned char *>(p);
    while (n--) *q++ = 0;
}

using namespace kesta::ecc;

namespace {

std::vector<unsigned char> hex(const char *h) {
    std::vector<unsigned char> out;
    for (size_t i = 0; h[i] && h[i + 1]; i += 2) out.push_back(static_cast<unsigned char>(std::stoul(std::string(h + i, 2), nullptr, 16)));
    return out;
}

struct Params {
    const char *name, *p, *a, *b, *gx, *gy, *n;
};

// Returns the number of memcheck errors the secret paths caused.
template <int N, class F>
unsigned check(const Params &c, bool control) {
    auto p = hex(c.p), a = hex(c.a), b = hex(c.b), gx = hex(c.gx), gy = hex(c.gy), n = hex(c.n);
    auto curve = std::make_unique<Curve<N, F>>();
    if (!curve->init(p.size(), p.data(), a.data(), b.data(), gx.data(), gy.data(), n.size(), n.data(), true)) {
        std::fprintf(stderr, "%s: parameters refused\n", c.name);
        return 1;
    }
    u64 k[N];
    for (int i = 0; i < N; ++i) k[i] = 0x9e3779b97f4a7c15ull * (i + 1);
    k[N - 1] >>= 2;
    if (k[N - 1] >= curve->S.m[N - 1]) k[N - 1] = curve->S.m[N - 1] >> 1; /* below n */
    const unsigned before = VALGRIND_COUNT_ERRORS;
    VALGRIND_MAKE_MEM_UNDEFINED(k, sizeof k);
    Jacobian<N> r;
    curve->mul_ct_coz(r, curve->G, k);
    curve->mul_ct_complete(r, curve->G, k);
    u64 zi[N];
    curve->F.inv(zi, r.Z);
    if (!curve->comb.empty()) curve->mul_comb_ct(r, k);
    const unsigned found = VALGRIND_COUNT_ERRORS - before;
    std::fprintf(stderr, "%s: %u secret-dependent uses\n", c.name, found);
    unsigned control_found = 1;
    if (control && !curve->comb.empty()) {
        curve->mul_comb_public(r, k);
        control_found = VALGRIND_COUNT_ERRORS - before - found;
        std::fprintf(stderr, "%s: control (public comb) %u uses\n", c.name, control_found);
    }
    VALGRIND_MAKE_MEM_DEFINED(&r, sizeof r);
    VALGRIND_MAKE_MEM_DEFINED(zi, sizeof zi);
    return found + (control_found == 0 ? 1 : 0);
}

const Params kP256 = {"secp256r1", "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF",
                      "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFC",
                      "5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B",
                      "6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296",
                      "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5",
                      "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551"};
const Params kSm2 = {"SM2", "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFF",
                     "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC",
                     "28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93",
                     "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7",
                     "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0",
                     "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123"};
const Params kK256 = {"secp256k1", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFC2F",
                      "0000000000000000000000000000000000000000000000000000000000000000",
                      "0000000000000000000000000000000000000000000000000000000000000007",
                      "79BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798",
                      "483ADA7726A3C4655DA4FBFC0E1108A8FD17B448A68554199C47D08FFB10D4B8",
                      "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141"};

const Params kP521 = {
    "secp521r1",
    "01FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
    "01FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFC",
    "0051953EB9618E1C9A1F929A21A0B68540EEA2DA725B99B315F3B8B489918EF109E156193951EC7E937B1652C0BD3BB1BF073573DF883D2C34F1EF451FD46B503F00",
    "00C6858E06B70404E9CD9E3ECB662395B4429C648139053FB521F828AF606B4D3DBAA14B5E77EFE75928FE1DC127A2FFA8DE3348B3C1856A429BF97E7E31C2E5BD66",
    "011839296A789A3BC0045C8A5FB42C7D1BD998F54449579B446817AFBD17273E662C97EE72995EF42640C550B9013FAD0761353C7086A272C24088BE94769FD16650",
    "01FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFA51868783BF2F966B7FCC0148F709A5D03BB5C9B8899C47AEBB6FB71E91386409"};

}  // namespace

int main() {
    if (RUNNING_ON_VALGRIND == 0) {
        std::fprintf(stderr, "run under valgrind to check anything\n");
        return 0;
    }
    unsigned bad = check<4, Field256<P256Prime>>(kP256, true) + check<4, Field256<Sm2Prime>>(kSm2, true) +
                   check<4, Field<4>>(kK256, false) + check<9, Field521>(kP521, false);
    return bad == 0 ? 0 : 1;
}
