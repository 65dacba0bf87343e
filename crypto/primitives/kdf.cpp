// Key derivation and mask generation over the hash method tables: PBKDF1,
// PBKDF2 with HMAC, the PKCS #12 derivation, MGF1 and the X9.42 derivation.
#include <kesta/asn1.h>
#include <kesta/crypto.h>

#include "asn1_value.h"

#include <climits>
#include <cstring>
#include <initializer_list>
#include <utility>

namespace {

using kesta::crypto::Asn1Value;

constexpr int kMaxDigest = 64;

// A table whose lengths fit the fixed digest buffers used below.
bool usable(const kesta_hash_method *table)
{
    return table && table->digest_length > 0 && table->digest_length <= kMaxDigest &&
           table->block_length > 0;
}

// One context of a table, reused for every digest of a derivation.
class Digest {
public:
    explicit Digest(const kesta_hash_method *table) : table_(table), ctx_(table->new_ctx()) {}
    ~Digest()
    {
        if (ctx_) table_->free_ctx(ctx_);
    }
    Digest(const Digest &) = delete;
    Digest &operator=(const Digest &) = delete;

    bool ok() const { return ctx_ != nullptr; }

    // out = H(the parts joined); empty parts are skipped.
    bool run(std::initializer_list<std::pair<const unsigned char *, size_t>> parts,
             unsigned char *out)
    {
        table_->init(ctx_);
        for (const auto &[bytes, length] : parts) {
            if (length == 0) continue;
            if (length > size_t(INT32_MAX) || table_->update(ctx_, bytes, int32_t(length)) != 1)
                return false;
        }
        return table_->final(ctx_, out) == 1;
    }

private:
    const kesta_hash_method *table_;
    void *ctx_;
};

// A kesta_malloc buffer released (and so wiped) on scope exit.
struct Buffer {
    explicit Buffer(size_t n) : bytes(static_cast<unsigned char *>(kesta_malloc(n, __FILE__, __LINE__))) {}
    ~Buffer() { kesta_free(bytes); }
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    unsigned char *bytes;
};

struct Handle {
    explicit Handle(kesta_crypto_hash_handle *h) : handle(h) {}
    ~Handle() { kesta_crypto_hash_free(handle); }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    kesta_crypto_hash_handle *handle;
};

void put_be32(unsigned char *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// One PRF value of PBKDF2: HMAC under the prepared key over a || b.
bool prf(const kesta_crypto_hash_handle *keyed, const unsigned char *a, int32_t a_length,
         const unsigned char *b, int32_t b_length, unsigned char *out)
{
    Handle h(kesta_crypto_hash_dup(keyed));
    return h.handle && kesta_crypto_hmac_update(h.handle, a, a_length) &&
           kesta_crypto_hmac_update(h.handle, b, b_length) &&
           kesta_crypto_hmac_final(h.handle, out);
}

// Fills dst (a multiple of v bytes) with src repeated; src must not be empty.
void repeat_into(unsigned char *dst, size_t dst_length, const unsigned char *src, size_t src_length)
{
    for (size_t i = 0; i < dst_length; i += src_length)
        std::memcpy(dst + i, src, dst_length - i < src_length ? dst_length - i : src_length);
}

size_t round_up(size_t n, size_t v) { return (n + v - 1) / v * v; }

// The password as a BMPString for PKCS #12 (big-endian code units, then two
// zero bytes), or with `truncate` and 32 or more units the first 32 units
// alone. nullptr with ok false on failure; nullptr with ok true for no password.
struct Password {
    unsigned char *bytes = nullptr;
    size_t length = 0;
    ~Password() { kesta_free(bytes); }
};

bool pkcs12_password(const kesta_ustring *password, int32_t flags, Password &p)
{
    if (!password) return true;
    char16_t *units = nullptr;
    int32_t count = 0;
    if (!kesta_ustring_toutf16(password, &units, &count) || !units || count < 0) {
        kesta_free(units);
        return false;
    }
    bool ok = true;
    if (!(flags & KESTA_PKCS12_KDF_ALLOW_SURROGATES)) {
        for (int32_t i = 0; i < count; ++i)
            if (units[i] >= 0xD800 && units[i] <= 0xDFFF) ok = false;
    }
    bool truncate = (flags & KESTA_PKCS12_KDF_TRUNCATE_32) && count >= 32;
    size_t used = truncate ? 32 : size_t(count);
    p.length = used * 2 + (truncate ? 0 : 2);
    if (ok) p.bytes = static_cast<unsigned char *>(kesta_malloc(p.length, __FILE__, __LINE__));
    if (p.bytes) {
        for (size_t i = 0; i < used; ++i) {
            p.bytes[2 * i] = uint8_t(units[i] >> 8);
            p.bytes[2 * i + 1] = uint8_t(units[i]);
        }
        if (!truncate) p.bytes[2 * used] = p.bytes[2 * used + 1] = 0;
    }
    kesta_free(units);
    return ok && p.bytes;
}

// Output of a counter-mode derivation (MGF1, X9.42): block(counter, t)
// writes one digest for each counter from `first` on, the last one truncated.
// 1 when every block succeeded.
template <class Block>
int counter_blocks(const kesta_hash_method *table, uint32_t first, unsigned char *out, int32_t length, Block block)
{
    const size_t hl = size_t(table->digest_length);
    unsigned char t[kMaxDigest];
    bool ok = true;
    for (uint32_t counter = first; ok && length > 0; ++counter) {
        ok = block(counter, t);
        size_t take = size_t(length) < hl ? size_t(length) : hl;
        if (ok) std::memcpy(out, t, take);
        out += take;
        length -= int32_t(take);
    }
    kesta_cleanse(t, sizeof t);
    return ok ? 1 : 0;
}

// DER of the RFC 2631 OtherInfo for one counter value: the key-wrap algorithm
// and counter, partyAInfo when there is one, and the key length in bits.
kesta_data_blob *x942_other_info(const char *oid, uint32_t counter, const unsigned char *party_a,
                                 int32_t party_a_length, uint32_t key_bits)
{
    unsigned char count[4], bits[4];
    put_be32(count, counter);
    put_be32(bits, key_bits);
    Asn1Value algorithm(KESTA_ASN1_TYPE_OID, kesta_asn1_oid_new(oid));
    Asn1Value counter_value(KESTA_ASN1_TYPE_OCTETSTRING, kesta_asn1_octetstring_new(count, 4));
    Asn1Value party(KESTA_ASN1_TYPE_OCTETSTRING,
                    party_a ? kesta_asn1_octetstring_new(party_a, party_a_length) : nullptr);
    Asn1Value supp(KESTA_ASN1_TYPE_OCTETSTRING, kesta_asn1_octetstring_new(bits, 4));
    if (!algorithm || !counter_value || (party_a && !party) || !supp) return nullptr;
    Asn1Value key_info(KESTA_ASN1_TYPE_DHKEYSPECINFO,
                       kesta_dhkeyspecinfo_new(algorithm.as<kesta_asn1_oid>(),
                                               counter_value.as<kesta_asn1_octetstring>()));
    if (!key_info) return nullptr;
    Asn1Value other(KESTA_ASN1_TYPE_DHOTHERINFO,
                    kesta_dhotherinfo_new(key_info.as<kesta_dhkeyspecinfo>(), party.as<kesta_asn1_octetstring>(),
                                          supp.as<kesta_asn1_octetstring>()));
    return other ? kesta_asn1_mem_encode(KESTA_ASN1_TYPE_DHOTHERINFO, other.as()) : nullptr;
}

}  // namespace

extern "C" {

KESTA_EXPORT int kesta_crypto_pbkdf1(const kesta_hash_method *table, const unsigned char *password,
                                     int32_t password_length, const unsigned char *salt,
                                     int32_t salt_length, int32_t iterations, int32_t key_length,
                                     unsigned char *out)
{
    if (!usable(table) || !salt || !out || salt_length <= 0 || password_length < 0 ||
        (!password && password_length > 0) || iterations <= 0 || key_length <= 0 ||
        key_length > table->digest_length)
        return 0;
    Digest digest(table);
    if (!digest.ok()) return 0;
    unsigned char t[kMaxDigest];
    size_t dl = size_t(table->digest_length);
    bool ok = digest.run({{password, size_t(password_length)}, {salt, size_t(salt_length)}}, t);
    for (int32_t i = 1; ok && i < iterations; ++i) ok = digest.run({{t, dl}}, t);
    if (ok) std::memcpy(out, t, size_t(key_length));
    kesta_cleanse(t, sizeof t);
    return ok ? 1 : 0;
}

KESTA_EXPORT int kesta_crypto_pbkdf2_hmac(const kesta_hash_method *table,
                                          const unsigned char *password, int32_t password_length,
                                          const unsigned char *salt, int32_t salt_length,
                                          int32_t iterations, int32_t key_length,
                                          unsigned char *out)
{
    if (!usable(table) || !salt || !out || salt_length <= 0 || password_length < 0 ||
        (!password && password_length > 0) || iterations <= 0 || key_length <= 0)
        return 0;
    // The password is keyed once; every U value starts from a copy of that state.
    Handle keyed(kesta_crypto_hmac_new(table, password, password_length));
    if (!keyed.handle) return 0;
    const int32_t hl = table->digest_length;
    unsigned char u[kMaxDigest], t[kMaxDigest], index[4];
    bool ok = true;
    for (uint32_t block = 1; ok && key_length > 0; ++block) {
        put_be32(index, block);
        ok = prf(keyed.handle, salt, salt_length, index, 4, u);
        std::memcpy(t, u, size_t(hl));
        for (int32_t j = 2; ok && j <= iterations; ++j) {
            ok = prf(keyed.handle, u, hl, nullptr, 0, u);
            for (int32_t k = 0; k < hl; ++k) t[k] ^= u[k];
        }
        int32_t take = key_length < hl ? key_length : hl;
        if (ok) std::memcpy(out, t, size_t(take));
        out += take;
        key_length -= take;
    }
    kesta_cleanse(u, sizeof u);
    kesta_cleanse(t, sizeof t);
    return ok ? 1 : 0;
}

KESTA_EXPORT int kesta_crypto_pkcs12_kdf(const kesta_hash_method *table,
                                         const kesta_ustring *password, int32_t purpose,
                                         const unsigned char *salt, int32_t salt_length,
                                         int32_t iterations, int32_t flags, int32_t key_length,
                                         unsigned char *out)
{
    if (!usable(table) || !out || salt_length < 0 || (!salt && salt_length > 0) ||
        iterations <= 0 || key_length <= 0)
        return 0;
    const size_t u = size_t(table->digest_length), v = size_t(table->block_length);
    Password p;
    if (!pkcs12_password(password, flags, p)) return 0;
    const size_t s_length = round_up(size_t(salt_length), v);
    const size_t p_length = round_up(p.length, v);
    const size_t i_length = s_length + p_length;
    if (i_length > size_t(INT32_MAX)) return 0;
    Buffer d(v), i(i_length), b(v);
    Digest digest(table);
    if (!d.bytes || !i.bytes || !b.bytes || !digest.ok()) return 0;
    std::memset(d.bytes, uint8_t(purpose), v);
    if (s_length) repeat_into(i.bytes, s_length, salt, size_t(salt_length));
    if (p_length) repeat_into(i.bytes + s_length, p_length, p.bytes, p.length);

    unsigned char a[kMaxDigest];
    bool ok = true;
    while (ok && key_length > 0) {
        ok = digest.run({{d.bytes, v}, {i.bytes, i_length}}, a);
        for (int32_t n = 1; ok && n < iterations; ++n) ok = digest.run({{a, u}}, a);
        if (!ok) break;
        size_t take = size_t(key_length) < u ? size_t(key_length) : u;
        std::memcpy(out, a, take);
        out += take;
        key_length -= int32_t(take);
        if (key_length == 0) break;
        // Every v-byte piece of I becomes (piece + B + 1) mod 2^(8v), B = A repeated.
        repeat_into(b.bytes, v, a, u);
        for (size_t j = 0; j < i_length; j += v) {
            unsigned carry = 1;
            for (size_t k = v; k-- > 0;) {
                carry += unsigned(i.bytes[j + k]) + b.bytes[k];
                i.bytes[j + k] = uint8_t(carry);
                carry >>= 8;
            }
        }
    }
    kesta_cleanse(a, sizeof a);
    return ok ? 1 : 0;
}

KESTA_EXPORT int kesta_crypto_mgf1(const kesta_hash_method *table, const unsigned char *seed,
                                   int32_t seed_length, unsigned char *out, int32_t out_length)
{
    if (!usable(table) || !out || seed_length < 0 || (!seed && seed_length > 0) || out_length < 0)
        return 0;
    if (out_length == 0) return 1;
    Digest digest(table);
    if (!digest.ok()) return 0;
    unsigned char counter[4];
    return counter_blocks(table, 0, out, out_length, [&](uint32_t c, unsigned char *t) {
        put_be32(counter, c);
        return digest.run({{seed, size_t(seed_length)}, {counter, 4}}, t);
    });
}

KESTA_EXPORT int kesta_crypto_dh_kdf(const kesta_hash_method *table, const kesta_biginteger *secret,
                                    int32_t secret_length, const char *algorithm_oid,
                                    const unsigned char *party_a_info, int32_t party_a_length,
                                    int32_t key_length, unsigned char *out)
{
    if (!usable(table) || !secret || !algorithm_oid || !out || secret_length <= 0 ||
        party_a_length < 0 || (!party_a_info && party_a_length > 0) || key_length <= 0)
        return 0;
    // suppPubInfo holds the key length in bits in four bytes; a longer key
    // would be derived under a wrapped length that names another key.
    if (uint64_t(key_length) * 8 > UINT32_MAX) return 0;
    Buffer zz{size_t(secret_length)};
    Digest digest(table);
    if (!zz.bytes || !digest.ok() || !kesta_biginteger_unsigned_tonbuf(secret, zz.bytes, secret_length))
        return 0;
    const unsigned char *party = party_a_length > 0 ? party_a_info : nullptr;
    const uint32_t key_bits = uint32_t(key_length) * 8;
    return counter_blocks(table, 1, out, key_length, [&](uint32_t counter, unsigned char *t) {
        kesta_data_blob *info = x942_other_info(algorithm_oid, counter, party, party_a_length, key_bits);
        bool ok = info && digest.run({{zz.bytes, size_t(secret_length)}, {info->data, size_t(info->length)}}, t);
        kesta_data_blob_free(info);
        return ok;
    });
}

}  // extern "C"
