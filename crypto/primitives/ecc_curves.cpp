/* The process-wide table of named curves, EC public keys with their cache of
 * validated points, and the uncompressed point encoding. */
#include "ecc_ops.h"
#include "pk_common.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using kesta::pk::Bn;

namespace {

struct CurveConst {
    const char *name;
    int32_t bits;
    const char *p, *a, *b, *gx, *gy, *n;
    bool fixed_base;
};

/* SEC 2 parameters; SM2 from GM/T 0003.5; WAPI from the WAPI standard. */
const CurveConst kCurves[] = {
    {"secp224k1", 224, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFE56D", "00", "05",
     "A1455B334DF099DF30FC28A169A467E9E47075A90F7E650EB6B7A45C",
     "7E089FED7FBA344282CAFBD6F7E319F7C0B0BD59E2CA4BDB556D61A5",
     "010000000000000000000000000001DCE8D2EC6184CAF0A971769FB1F7", false},
    {"secp224r1", 224, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF000000000000000000000001",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFE",
     "B4050A850C04B3ABF54132565044B0B7D7BFD8BA270B39432355FFB4",
     "B70E0CBD6BB4BF7F321390B94A03C1D356C21122343280D6115C1D21",
     "BD376388B5F723FB4C22DFE6CD4375A05A07476444D5819985007E34",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFF16A2E0B8F03E13DD29455C5C2A3D", false},
    {"secp192k1", 192, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFEE37", "00", "03",
     "DB4FF10EC057E9AE26B07D0280B7F4341DA5D1B1EAE06C7D",
     "9B2F2F6D9C5628A7844163D015BE86344082AA88D95E2F9D",
     "FFFFFFFFFFFFFFFFFFFFFFFE26F2FC170F69466A74DEFD8D", false},
    {"secp192r1", 192, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFFFFFFFFFF",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFFFFFFFFFC",
     "64210519E59C80E70FA7E9AB72243049FEB8DEECC146B9B1",
     "188DA80EB03090F67CBF20EB43A18800F4FF0AFD82FF1012",
     "07192B95FFC8DA78631011ED6B24CDD573F977A11E794811",
     "FFFFFFFFFFFFFFFFFFFFFFFF99DEF836146BC9B1B4D22831", false},
    {"WAPI", 192, "BDB6F4FE3E8B1D9E0DA8C0D46F4C318CEFE4AFE3B6B8551F",
     "BB8E5E8FBC115E139FE6A814FE48AAA6F0ADA1AA5DF91985",
     "1854BEBDC31B21B7AEFC80AB0ECD10D5B1B3308E6DBF11C1",
     "4AD5F7048DE709AD51236DE65E4D4B482C836DC6E4106640",
     "02BB3A02D4AAADACAE24817A4CA3A1B014B5270432DB27D2",
     "BDB6F4FE3E8B1D9E0DA8C0D40FC962195DFAE76F56564677", false},
    {"secp256r1", 256, "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF",
     "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFC",
     "5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B",
     "6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296",
     "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5",
     "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551", true},
    {"secp256k1", 256, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFC2F", "00", "07",
     "79BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798",
     "483ADA7726A3C4655DA4FBFC0E1108A8FD17B448A68554199C47D08FFB10D4B8",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141", false},
    {"secp384r1", 384,
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFF0000000000000000FFFFFFFF",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFFFFF0000000000000000FFFFFFFC",
     "B3312FA7E23EE7E4988E056BE3F82D19181D9C6EFE8141120314088F5013875AC656398D8A2ED19D2A85C8EDD3EC2AEF",
     "AA87CA22BE8B05378EB1C71EF320AD746E1D3B628BA79B9859F741E082542A385502F25DBF55296C3A545E3872760AB7",
     "3617DE4A96262C6F5D9E98BF9292DC29F8F41DBD289A147CE9DA3113B5F0B8C00A60B1CE1D7E819D7A431D7C90EA0E5F",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFC7634D81F4372DDF581A0DB248B0A77AECEC196ACCC52973",
     false},
    {"secp521r1", 521,
     "01FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
     "01FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFC",
     "0051953EB9618E1C9A1F929A21A0B68540EEA2DA725B99B315F3B8B489918EF109E156193951EC7E937B1652C0BD3BB1BF073573DF883D2C34F1EF451FD46B503F00",
     "00C6858E06B70404E9CD9E3ECB662395B4429C648139053FB521F828AF606B4D3DBAA14B5E77EFE75928FE1DC127A2FFA8DE3348B3C1856A429BF97E7E31C2E5BD66",
     "011839296A789A3BC0045C8A5FB42C7D1BD998F54449579B446817AFBD17273E662C97EE72995EF42640C550B9013FAD0761353C7086A272C24088BE94769FD16650",
     "01FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFA51868783BF2F966B7FCC0148F709A5D03BB5C9B8899C47AEBB6FB71E91386409",
     false},
    {"secp160r1", 160, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF7FFFFFFF",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF7FFFFFFC", "1C97BEFC54BD7A8B65ACF89F81D4D4ADC565FA45",
     "4A96B5688EF573284664698968C38BB913CBFC82", "23A628553168947D59DCC912042351377AC5FB32",
     "0100000000000000000001F4C8F927AED3CA752257", false},
    {"secp160r2", 160, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFAC73",
     "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEFFFFAC70", "B4E134D3FB59EB8BAB57274904664D5AF50388BA",
     "52DCB034293A117E1F4FF11B30F7199D3144CE6D", "FEAFFEF2E331F296E071FA0DF9982CFEA7D43F2E",
     "0100000000000000000000351EE786A818F3A1A16B", false},
    {"SM2", 256, "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFF",
     "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC",
     "28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93",
     "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7",
     "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0",
     "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123", true},
};
constexpr int kCurveCount = sizeof kCurves / sizeof kCurves[0];
constexpr int kSlots = 20;

/* Aliases in the order they are tried. */
const struct {
    const char *alias, *name;
} kAliases[] = {
    {"1.2.840.10045.3.1.1", "secp192r1"}, {"P-192", "secp192r1"}, {"p-192", "secp192r1"},
    {"1.3.132.0.33", "secp224r1"},        {"P-224", "secp224r1"}, {"p-224", "secp224r1"},
    {"1.2.840.10045.3.1.7", "secp256r1"}, {"P-256", "secp256r1"}, {"p-256", "secp256r1"},
    {"1.3.132.0.34", "secp384r1"},        {"P-384", "secp384r1"}, {"p-384", "secp384r1"},
    {"1.3.132.0.35", "secp521r1"},        {"P-521", "secp521r1"}, {"p-521", "secp521r1"},
    {"1.3.132.0.31", "secp192k1"},        {"1.3.132.0.32", "secp224k1"},
    {"1.3.132.0.10", "secp256k1"},        {"1.3.132.0.8", "secp160r1"},
    {"1.3.132.0.30", "secp160r2"},        {"1.2.156.10197.1.301", "SM2"},
};

std::vector<unsigned char> hex_bytes(const char *hex) {
    std::vector<unsigned char> out;
    auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
        out.push_back(static_cast<unsigned char>(nib(hex[i]) << 4 | nib(hex[i + 1])));
    return out;
}

/* Big-endian bytes of exactly len, left-padded. */
std::vector<unsigned char> padded(const char *hex, size_t len) {
    std::vector<unsigned char> raw = hex_bytes(hex), out(len, 0);
    size_t skip = 0;
    while (raw.size() - skip > len && raw[skip] == 0) ++skip;
    std::memcpy(out.data() + (len - (raw.size() - skip)), raw.data() + skip, raw.size() - skip);
    return out;
}

struct Slot {
    kesta_ecc_domainparameters *record = nullptr;
    kesta::ecc::Ops *ops = nullptr;
};

std::mutex g_table_lock;
Slot g_slots[kSlots];
std::atomic<bool> g_built{false};

kesta_ecc_point *point_from_bytes(const unsigned char *x, const unsigned char *y, size_t L) {
    Bn bx(kesta_biginteger_newunsigneddata(x, static_cast<int32_t>(L)));
    Bn by(kesta_biginteger_newunsigneddata(y, static_cast<int32_t>(L)));
    if (!bx || !by) return nullptr;
    return kesta_ecc_newpoint(bx.get(), by.get());
}

void free_record(kesta_ecc_domainparameters *d, int table_entries) {
    if (!d) return;
    kesta_free(d->name);
    kesta_biginteger_free(d->p);
    kesta_biginteger_free(d->a);
    kesta_biginteger_free(d->b);
    kesta_ecc_freepoint(d->G);
    kesta_biginteger_free(d->n);
    kesta_biginteger_free(d->h);
    if (d->fixed_base) {
        for (int i = 0; i < table_entries; ++i) kesta_ecc_freepoint(d->fixed_base[i]);
        kesta_free(d->fixed_base);
    }
    kesta_free(d);
}

bool build_slot(const CurveConst &cc, Slot &slot) {
    const size_t L = static_cast<size_t>(cc.bits + 7) / 8;
    std::vector<unsigned char> n_raw = hex_bytes(cc.n);
    size_t nbytes = n_raw.size();
    while (nbytes > 1 && n_raw[n_raw.size() - nbytes] == 0) --nbytes;
    auto p = padded(cc.p, L), a = padded(cc.a, L), b = padded(cc.b, L), gx = padded(cc.gx, L),
         gy = padded(cc.gy, L), n = padded(cc.n, nbytes);
    std::unique_ptr<kesta::ecc::Ops> ops(kesta::ecc::make_ops(
        L, p.data(), a.data(), b.data(), gx.data(), gy.data(), nbytes, n.data(), cc.fixed_base));
    if (!ops) return false;

    auto *d = static_cast<kesta_ecc_domainparameters *>(KESTA_MALLOC(sizeof(kesta_ecc_domainparameters)));
    if (!d) return false;
    std::memset(d, 0, sizeof *d);
    const int entries = (cc.bits + 3) / 4;
    d->valid = 1;
    d->bits = cc.bits;
    d->name = KESTA_STRDUP(cc.name);
    d->p = kesta_biginteger_newunsigneddata(p.data(), static_cast<int32_t>(L));
    d->a = kesta_biginteger_newunsigneddata(a.data(), static_cast<int32_t>(L));
    d->b = kesta_biginteger_newunsigneddata(b.data(), static_cast<int32_t>(L));
    d->G = point_from_bytes(gx.data(), gy.data(), L);
    d->n = kesta_biginteger_newunsigneddata(n.data(), static_cast<int32_t>(nbytes));
    d->h = kesta_biginteger_new(1);
    bool ok = d->name && d->p && d->a && d->b && d->G && d->n && d->h;
    if (ok && cc.fixed_base) {
        std::vector<unsigned char> fb;
        d->fixed_base = static_cast<kesta_ecc_point **>(KESTA_MALLOC(sizeof(kesta_ecc_point *) * entries));
        ok = d->fixed_base && ops->fixed_base(fb, entries);
        if (d->fixed_base) std::memset(d->fixed_base, 0, sizeof(kesta_ecc_point *) * entries);
        for (int m = 0; ok && m < entries; ++m) {
            d->fixed_base[m] = point_from_bytes(&fb[2 * L * m], &fb[2 * L * m + L], L);
            ok = d->fixed_base[m] != nullptr;
        }
    }
    if (!ok) {
        free_record(d, entries);
        return false;
    }
    slot.record = d;
    slot.ops = ops.release();
    return true;
}

bool build_table() {
    if (g_built) return true; /* the records never change once built */
    std::lock_guard<std::mutex> guard(g_table_lock);
    if (g_built) return true;
    for (int i = 0; i < kCurveCount; ++i) {
        if (g_slots[i].record) continue; /* kept from an earlier partial build */
        if (!build_slot(kCurves[i], g_slots[i])) return false;
    }
    g_built = true;
    return true;
}

bool equal_ignore_case(const char *a, const char *b) {
    for (; *a && *b; ++a, ++b) {
        char x = *a, y = *b;
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
        if (x != y) return false;
    }
    return *a == *b;
}

/* ---------------- validated-key cache ---------------- */

/* Bounded first-in-first-out cache: a process verifying with many keys keeps
 * memory flat, and a key evicted is simply validated again. */
constexpr size_t kCacheLimit = 256;

struct CacheEntry {
    const kesta_ecc_domainparameters *domain;
    std::vector<unsigned char> xy;
};
std::deque<CacheEntry> g_cache;

bool cache_has(const kesta_ecc_domainparameters *d, const std::vector<unsigned char> &xy) {
    std::lock_guard<std::mutex> guard(g_table_lock);
    for (const CacheEntry &e : g_cache)
        if (e.domain == d && e.xy == xy) return true;
    return false;
}

void cache_add(const kesta_ecc_domainparameters *d, std::vector<unsigned char> xy) {
    std::lock_guard<std::mutex> guard(g_table_lock);
    if (g_cache.size() >= kCacheLimit) g_cache.pop_front();
    g_cache.push_back(CacheEntry{d, std::move(xy)});
}

size_t coord_len(const kesta_ecc_domainparameters *d) { return static_cast<size_t>(d->bits + 7) / 8; }

} // namespace

namespace kesta::ecc {

const Ops *ops_of(const kesta_ecc_domainparameters *domain) {
    if (!domain || !g_built) return nullptr;
    for (int i = 0; i < kCurveCount; ++i)
        if (g_slots[i].record == domain) return g_slots[i].ops;
    return nullptr;
}

} // namespace kesta::ecc

extern "C" {

KESTA_EXPORT const kesta_ecc_domainparameters *kesta_ecc_newdomainparameters(const char *name) {
    if (!name || !build_table()) return nullptr;
    for (const auto &al : kAliases)
        if (std::strcmp(name, al.alias) == 0) {
            name = al.name;
            break;
        }
    for (int i = 0; i < kSlots; ++i)
        if (g_slots[i].record && equal_ignore_case(g_slots[i].record->name, name))
            return g_slots[i].record;
    return nullptr;
}

KESTA_EXPORT void kesta_ecc_freedomainparameters(const kesta_ecc_domainparameters *) {}

KESTA_EXPORT char *kesta_ecc_domainparameters_getname(const kesta_ecc_domainparameters *domain) {
    if (!domain || !domain->name) return nullptr;
    return KESTA_STRDUP(domain->name);
}

KESTA_EXPORT int32_t kesta_ecc_domainparameters_getbits(const kesta_ecc_domainparameters *domain) {
    return domain ? domain->bits : -1;
}

KESTA_EXPORT kesta_ecc_pubkey *kesta_ecc_newpubkey(const kesta_ecc_domainparameters *domain,
                                                   const kesta_ecc_point *point) {
    if (!domain || !point) return nullptr;
    if (!point->x || !point->y) return nullptr; /* the point at infinity is no key */
    const size_t L = coord_len(domain);
    std::vector<unsigned char> xy(2 * L);
    /* 0 <= x, y < p */
    if (kesta_biginteger_getsign(point->x) < 0 || kesta_biginteger_getsign(point->y) < 0 ||
        kesta_biginteger_cmp(point->x, domain->p) >= 0 ||
        kesta_biginteger_cmp(point->y, domain->p) >= 0)
        return nullptr;
    if (!kesta::pk::to_fixed(point->x, xy.data(), L) || !kesta::pk::to_fixed(point->y, xy.data() + L, L))
        return nullptr;
    bool cached = cache_has(domain, xy);
    if (!cached) {
        if (!kesta_ecc_point_oncurve(domain, point)) return nullptr;
        /* with a cofactor other than 1 the point must also lie in the group of order n */
        int64_t h = 0;
        if (!domain->h || !kesta_biginteger_getvalue(domain->h, &h) || h != 1) {
            /* n * point = O, as (n - 1) * point + point: the multiplication
             * reduces its scalar modulo n */
            Bn one(kesta_biginteger_new(1));
            Bn nm1(one ? kesta_biginteger_sub(domain->n, one.get()) : nullptr);
            kesta_ecc_point *t = nm1 ? kesta_ecc_point_mul_public(domain, point, nm1.get()) : nullptr;
            kesta_ecc_point *u = t ? kesta_ecc_point_add(domain, t, point) : nullptr;
            bool inf = u && kesta_ecc_point_isinfinity(u);
            kesta_ecc_freepoint(t);
            kesta_ecc_freepoint(u);
            if (!inf) return nullptr;
        }
    }
    if (!domain->valid) return nullptr;
    auto *key = static_cast<kesta_ecc_pubkey *>(KESTA_MALLOC(sizeof(kesta_ecc_pubkey)));
    if (!key) return nullptr;
    key->domain = domain;
    key->point = kesta_ecc_point_dup(point);
    if (!key->point) {
        kesta_free(key);
        return nullptr;
    }
    if (!cached) cache_add(domain, std::move(xy));
    return key;
}

KESTA_EXPORT kesta_ecc_pubkey *kesta_ecc_newpubkeyfromocts(const kesta_ecc_domainparameters *domain,
                                                           const unsigned char *octets,
                                                           int32_t length) {
    if (!domain || !octets || length < 1 || octets[0] != 0x04) return nullptr;
    const size_t L = coord_len(domain);
    if (static_cast<size_t>(length) != 2 * L + 1) return nullptr;
    kesta_ecc_point *pt = point_from_bytes(octets + 1, octets + 1 + L, L);
    if (!pt) return nullptr;
    kesta_ecc_pubkey *key = kesta_ecc_newpubkey(domain, pt);
    kesta_ecc_freepoint(pt);
    return key;
}

KESTA_EXPORT void kesta_ecc_freepubkey(kesta_ecc_pubkey *pubkey) {
    if (!pubkey) return;
    kesta_ecc_freepoint(pubkey->point);
    kesta_free(pubkey);
}

KESTA_EXPORT const kesta_ecc_domainparameters *
kesta_ecc_getdomainparametersfrompubkey(const kesta_ecc_pubkey *pubkey) {
    return pubkey ? pubkey->domain : nullptr;
}

KESTA_EXPORT kesta_ecc_point *kesta_ecc_getpubkeypoint(const kesta_ecc_pubkey *pubkey) {
    if (!pubkey || !pubkey->point) return nullptr;
    return kesta_ecc_point_dup(pubkey->point);
}

KESTA_EXPORT int kesta_ecc_encode_point(int32_t bits, const kesta_ecc_point *point,
                                        unsigned char *out, int32_t *length) {
    if (!point || !length || bits <= 0) return 0;
    if (kesta_ecc_point_isinfinity(point)) {
        if (!out) {
            *length = 1;
            return 1;
        }
        if (*length < 1) {
            *length = 1;
            return -100;
        }
        out[0] = 0x00;
        *length = 1;
        return 1;
    }
    if (!point->x || !point->y) return 0;
    if (kesta_biginteger_getbitcount(point->x) > bits || kesta_biginteger_getbitcount(point->y) > bits)
        return 0;
    const int32_t L = (bits + 7) / 8, need = 2 * L + 1;
    if (!out) {
        *length = need;
        return 1;
    }
    if (*length < need) {
        *length = need;
        return -100;
    }
    out[0] = 0x04;
    if (!kesta::pk::to_fixed(point->x, out + 1, L) || !kesta::pk::to_fixed(point->y, out + 1 + L, L)) return 0;
    *length = need;
    return 1;
}

} // extern "C"
