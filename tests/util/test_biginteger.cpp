// Big integers against Python's integers (byte forms, arithmetic, modular
// arithmetic) and the openssl tool (primality).
#include "kesta/util.h"
#include "support/peer.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace kesta_test;

namespace {

struct BigFree {
    void operator()(kesta_biginteger *a) const { kesta_biginteger_free(a); }
};
using Big = std::unique_ptr<kesta_biginteger, BigFree>;

Big big(const std::string &dec)
{
    Big b(kesta_biginteger_newdec(dec.c_str()));
    EXPECT_TRUE(b) << dec;
    return b;
}

// Decimal text with sign, or "none" for a missing result.
std::string dec(const kesta_biginteger *a)
{
    if (!a) return "none";
    char *digits = nullptr;
    int32_t n = 0;
    EXPECT_EQ(kesta_biginteger_unsigned_todec(a, &digits, &n), 1);
    std::string s = (kesta_biginteger_getsign(a) < 0 ? "-" : "") + std::string(digits, size_t(n));
    kesta_free(digits);
    return s;
}
std::string dec(const Big &a) { return dec(a.get()); }

std::string hex_of(unsigned char *bytes, int32_t n)
{
    std::string h = to_hex(Bytes(bytes, bytes + n));
    kesta_free(bytes);
    return h;
}

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

std::string join(const std::vector<std::string> &v)
{
    std::string s;
    for (const auto &x : v) s += x + "\n";
    return s;
}

// Edge values of the byte forms, 64-bit limits and large numbers.
const std::vector<std::string> kValues = {
    "0", "1", "-1", "2", "127", "128", "-128", "-129", "255", "256", "-256", "-255", "65535",
    "32768", "-32768", "-32769", "9223372036854775807", "-9223372036854775808",
    "9223372036854775808", "-9223372036854775809", "18446744073709551615",
    "18446744073709551616", "-18446744073709551616",
    "2594853059115958339128043166499764701366572236121203361640395319846281588382853470799049352997800493254319140178961812956110489670425766131772125218491139230",
    "-1159685408745626322829815444564885277153418701260596510823506217053685015275859980679059792",
    "11868071426132218217192987485782763635411767657237591643285991073492740269268",
};

// Moduli: trivial, small prime, even, Mersenne prime 2^127-1, 2^255-19, an odd composite.
const std::vector<std::string> kModuli = {
    "1", "2", "97", "18446744073709551616", "170141183460469231731687303715884105727",
    "57896044618658097711785492504343953926634992332820282019728792003956564819949",
    "8661413273649683069513364467833834332680705961457458481732559573257226706479775609626672286533234445582066868874656453498655499799834376184568507921191963",
};

}  // namespace

// Every byte and text form of each value, against Python's int.to_bytes.
TEST(BigInteger, ByteAndTextFormsMatchPython)
{
    const char *script = R"PY(
import sys
for line in sys.stdin:
    n = int(line); m = abs(n)
    signed = n.to_bytes((n if n >= 0 else ~n).bit_length() // 8 + 1, 'big', signed=True)
    unsigned = m.to_bytes(max(1, (m.bit_length() + 7) // 8), 'big')
    padded = m.to_bytes(len(unsigned) + 3, 'big')
    fits = -2**63 <= n < 2**63
    bits = ''.join(str((m >> k) & 1) for k in (0, 7, 8, 63, 64, 200))
    print(signed.hex(), unsigned.hex(), padded.hex(), str(m), m.bit_length(), n % 2,
          (n > 0) - (n < 0), n if fits else 'none', bits, -n)
)PY";
    auto expected = lines(run_ok({python(), "-c", script}, join(kValues)));
    ASSERT_EQ(expected.size(), kValues.size());
    for (size_t i = 0; i < kValues.size(); ++i) {
        SCOPED_TRACE(kValues[i]);
        Big a = big(kValues[i]);
        std::ostringstream got;
        unsigned char *bytes = nullptr;
        int32_t n = 0;
        ASSERT_EQ(kesta_biginteger_getdata(a.get(), &bytes, &n), 1);
        std::string signed_hex = hex_of(bytes, n);
        ASSERT_EQ(kesta_biginteger_unsigned_getdata(a.get(), &bytes, &n), 1);
        std::string unsigned_hex = hex_of(bytes, n);
        Bytes padded(unsigned_hex.size() / 2 + 3, 0xEE);
        ASSERT_EQ(kesta_biginteger_unsigned_tonbuf(a.get(), padded.data(), int32_t(padded.size())), 1);
        char *digits = nullptr;
        ASSERT_EQ(kesta_biginteger_unsigned_todec(a.get(), &digits, &n), 1);
        ASSERT_EQ(int32_t(strlen(digits)), n);
        int64_t v = 0;
        std::string value = kesta_biginteger_getvalue(a.get(), &v) ? std::to_string(v) : "none";
        std::string bits;
        for (int k : {0, 7, 8, 63, 64, 200}) bits += std::to_string(kesta_biginteger_testbit(a.get(), k));
        Big neg(kesta_biginteger_neg(a.get()));
        got << signed_hex << ' ' << unsigned_hex << ' ' << to_hex(padded) << ' ' << digits << ' '
            << kesta_biginteger_getbitcount(a.get()) << ' ' << kesta_biginteger_isodd(a.get()) << ' '
            << kesta_biginteger_getsign(a.get()) << ' ' << value << ' ' << bits << ' ' << dec(neg);
        kesta_free(digits);
        EXPECT_EQ(got.str(), expected[i]);

        // Back from the byte forms.
        Bytes sb = from_hex(signed_hex), ub = from_hex(unsigned_hex);
        Big from_signed(kesta_biginteger_newdata(sb.data(), int32_t(sb.size())));
        Big from_unsigned(kesta_biginteger_newunsigneddata(ub.data(), int32_t(ub.size())));
        EXPECT_EQ(kesta_biginteger_cmp(from_signed.get(), a.get()), 0);
        EXPECT_EQ(dec(from_unsigned), kValues[i][0] == '-' ? kValues[i].substr(1) : kValues[i]);
        // One byte too few does not fit (zero fits anywhere).
        if (kesta_biginteger_getsign(a.get()) != 0) {
            EXPECT_EQ(kesta_biginteger_unsigned_tonbuf(a.get(), padded.data(), int32_t(ub.size()) - 1), 0);
        }
    }
}

// Two's-complement input that is not minimal, and the empty input.
TEST(BigInteger, NonMinimalTwosComplementInput)
{
    const std::vector<std::string> hexes = {"", "00", "0000ff", "ffff80", "ff", "80", "8000", "ffffffffffffffffff",
                                            "7f", "00800000000000000000"};
    auto expected = lines(run_ok(
        {python(), "-c", "import sys\nfor l in sys.stdin: print(int.from_bytes(bytes.fromhex(l.strip()), 'big', signed=True))"},
        join(hexes)));
    ASSERT_EQ(expected.size(), hexes.size());
    for (size_t i = 0; i < hexes.size(); ++i) {
        Bytes b = from_hex(hexes[i]);
        Big a(kesta_biginteger_newdata(b.data(), int32_t(b.size())));
        EXPECT_EQ(dec(a), expected[i]) << hexes[i];
    }
}

// Plain and modular arithmetic over every pair of values, against Python.
TEST(BigInteger, ArithmeticMatchesPython)
{
    const char *script = R"PY(
import sys
vals = sys.stdin.read().split('|')
values = vals[0].split(); moduli = vals[1].split()
for a in map(int, values):
    for b in map(int, values):
        q = 'none'; r = 'none'
        if b:
            q = abs(a) // abs(b) * (1 if (a < 0) == (b < 0) else -1)
            r = a - q * b
        print(a + b, a - b, a * b, q, r, (a > b) - (a < b), a >> 1)
        for m in map(int, moduli):
            try: inv = pow(a, -1, m)
            except ValueError: inv = 'none'
            e = abs(b)
            sec = pow(a, e, m) if m % 2 else 'none'
            modsec = a % m if a >= 0 else 'none'
            print(a % m, (a + b) % m, (a - b) % m, (a * b) % m, a * a % m, inv, pow(a, e, m), sec, modsec)
)PY";
    std::string input = join(kValues) + "|" + join(kModuli);
    auto expected = lines(run_ok({python(), "-c", script}, input));
    ASSERT_EQ(expected.size(), kValues.size() * kValues.size() * (1 + kModuli.size()));
    size_t line = 0;
    for (const auto &as : kValues) {
        for (const auto &bs : kValues) {
            SCOPED_TRACE(as + " , " + bs);
            Big a = big(as), b = big(bs);
            kesta_biginteger *rem = nullptr;
            Big q(kesta_biginteger_div(a.get(), b.get(), &rem));
            Big r(rem);
            Big sum(kesta_biginteger_add(a.get(), b.get())), diff(kesta_biginteger_sub(a.get(), b.get()));
            Big prod(kesta_biginteger_mul(a.get(), b.get())), half(kesta_biginteger_div_2(a.get()));
            std::string got = dec(sum) + " " + dec(diff) + " " + dec(prod) + " " + dec(q) + " " + dec(r) +
                              " " + std::to_string(kesta_biginteger_cmp(a.get(), b.get())) + " " + dec(half);
            EXPECT_EQ(got, expected[line++]);
            Big e(kesta_biginteger_getsign(b.get()) < 0 ? kesta_biginteger_neg(b.get())
                                                        : kesta_biginteger_dup(b.get()));
            for (const auto &ms : kModuli) {
                Big m = big(ms);
                Big mod(kesta_biginteger_mod(a.get(), m.get()));
                Big addm(kesta_biginteger_addmod(a.get(), b.get(), m.get()));
                Big subm(kesta_biginteger_submod(a.get(), b.get(), m.get()));
                Big mulm(kesta_biginteger_mulmod(a.get(), b.get(), m.get()));
                Big sqrm(kesta_biginteger_sqrmod(a.get(), m.get()));
                Big inv(kesta_biginteger_invmod(a.get(), m.get()));
                Big pw(kesta_biginteger_expmod(a.get(), e.get(), m.get()));
                Big sec(kesta_biginteger_expmod_sec(a.get(), e.get(), m.get()));
                Big modsec(kesta_biginteger_mod_sec(a.get(), m.get()));
                EXPECT_EQ(dec(mod) + " " + dec(addm) + " " + dec(subm) + " " + dec(mulm) + " " + dec(sqrm) +
                              " " + dec(inv) + " " + dec(pw) + " " + dec(sec) + " " + dec(modsec),
                          expected[line++])
                    << "mod " << ms;
            }
        }
    }
}

// Arguments outside the domain give NULL rather than a wrong number.
TEST(BigInteger, RefusesInvalidArguments)
{
    Big seven(kesta_biginteger_new(7)), zero(kesta_biginteger_new(0)), minus(kesta_biginteger_new(-5));
    Big even(kesta_biginteger_new(10)), one(kesta_biginteger_new(1));
    kesta_biginteger *rem = seven.get();
    EXPECT_EQ(kesta_biginteger_div(seven.get(), zero.get(), &rem), nullptr);
    EXPECT_EQ(rem, nullptr);
    for (kesta_biginteger *m : {zero.get(), minus.get()}) {
        EXPECT_EQ(kesta_biginteger_mod(seven.get(), m), nullptr);
        EXPECT_EQ(kesta_biginteger_mulmod(seven.get(), seven.get(), m), nullptr);
        EXPECT_EQ(kesta_biginteger_invmod(seven.get(), m), nullptr);
        EXPECT_EQ(kesta_biginteger_expmod(seven.get(), one.get(), m), nullptr);
    }
    EXPECT_EQ(kesta_biginteger_expmod(seven.get(), minus.get(), seven.get()), nullptr);
    EXPECT_EQ(kesta_biginteger_expmod_sec(seven.get(), minus.get(), seven.get()), nullptr);
    EXPECT_EQ(kesta_biginteger_expmod_sec(seven.get(), seven.get(), even.get()), nullptr);

    for (const char *bad : {"", "-", "+1", " 1", "1 2", "12a", "--1", "0x10", "1\n"})
        EXPECT_EQ(kesta_biginteger_newdec(bad), nullptr) << '"' << bad << '"';
    EXPECT_EQ(kesta_biginteger_newdec(nullptr), nullptr);
    unsigned char b = 1;
    EXPECT_EQ(kesta_biginteger_newdata(&b, -1), nullptr);
    EXPECT_EQ(kesta_biginteger_newunsigneddata(nullptr, 4), nullptr);
    std::vector<unsigned char> huge((1 << 20) + 1, 0x5A);
    EXPECT_EQ(kesta_biginteger_newunsigneddata(huge.data(), int32_t(huge.size())), nullptr);
    EXPECT_EQ(kesta_biginteger_unsigned_tonbuf(seven.get(), &b, -1), 0);
}

// The probable-prime test against `openssl prime` over primes, Carmichael
// numbers and strong pseudoprimes.
TEST(BigInteger, PrimalityMatchesOpenssl)
{
    const std::vector<std::string> cases = {
        "0", "1", "2", "3", "4", "97", "561", "41041", "3215031751", "2152302898747",
        "3825123056546413051", "170141183460469231731687303715884105727",
        "170141183460469231731687303715884105729",
        "57896044618658097711785492504343953926634992332820282019728792003956564819949",
        "8661413273649683069513364467833834332680705961457458481732559573257226706479775609626672286533234445582066868874656453498655499799834376184568507921191963",
    };
    for (const auto &c : cases) {
        std::string out = run_ok({"openssl", "prime", c});
        bool prime = out.find("is prime") != std::string::npos;
        Big a = big(c);
        EXPECT_EQ(kesta_biginteger_isprime_fasttest(a.get()), prime ? 1 : 0) << c << ": " << out;
    }
    Big neg(kesta_biginteger_new(-7));
    EXPECT_EQ(kesta_biginteger_isprime_fasttest(neg.get()), 0);
}

namespace {
int openssl_random(void *, unsigned char *buffer, int32_t n) { return RAND_bytes(buffer, n) == 1 ? 1 : 0; }
int zero_random(void *calls, unsigned char *buffer, int32_t n)
{
    ++*static_cast<long *>(calls);
    memset(buffer, 0, size_t(n));
    return 1;
}
int failing_random(void *, unsigned char *, int32_t) { return 0; }
}  // namespace

// Generated primes have exactly the asked size (and the two top bits with
// option 2); openssl confirms they are prime.
TEST(BigInteger, NewPrimeHasTheAskedShape)
{
    struct Case {
        int32_t bits;
        int options;
    };
    for (Case c : {Case{2, 0}, Case{3, 2}, Case{17, 0}, Case{64, 2}, Case{256, 0}, Case{512, 2}, Case{1024, 2}}) {
        SCOPED_TRACE(c.bits);
        Big p(kesta_biginteger_newprime(c.bits, c.options, openssl_random, nullptr));
        ASSERT_TRUE(p);
        EXPECT_EQ(kesta_biginteger_getbitcount(p.get()), c.bits);
        if (c.options & 2) {
            EXPECT_EQ(kesta_biginteger_testbit(p.get(), c.bits - 2), 1);
        }
        EXPECT_NE(run_ok({"openssl", "prime", dec(p)}).find("is prime"), std::string::npos);
    }
    // A source that only gives zeros proposes 2^63+1 (a multiple of 3) forever: the
    // search gives up instead of looping.
    long calls = 0;
    EXPECT_EQ(kesta_biginteger_newprime(64, 0, zero_random, &calls), nullptr);
    EXPECT_GT(calls, 1);
    EXPECT_EQ(kesta_biginteger_newprime(64, 0, failing_random, nullptr), nullptr);
    for (int32_t bits : {-1, 0, 1, 1 << 20})
        EXPECT_EQ(kesta_biginteger_newprime(bits, 0, openssl_random, nullptr), nullptr) << bits;
    EXPECT_EQ(kesta_biginteger_newprime(64, 0, nullptr, nullptr), nullptr);
}
