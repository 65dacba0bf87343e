/* The flat public-key ("_PUBKEY_") and key-pair ("_KEYPAIR") blobs of the
 * device interface, built from and split into their numbers, converted to and
 * from the PKCS #1 RSAPublicKey and RSAPrivateKey, and the DER form of an EC
 * signature. All header words are big-endian 32-bit; every buffer handed back
 * comes from kesta_malloc (which wipes on release, so blobs holding private
 * numbers are written straight into their final buffer and never copied
 * through unwiped memory). */
#include "asn1_value.h"
#include "pk_common.h"

#include <climits>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

namespace {

constexpr unsigned char kPubMagic[8] = {'_', 'P', 'U', 'B', 'K', 'E', 'Y', '_'};
constexpr unsigned char kPairMagic[8] = {'_', 'K', 'E', 'Y', 'P', 'A', 'I', 'R'};

struct Num {
    const unsigned char *data;
    size_t length;
};

/* The number without its leading zero bytes. */
Num minimal(const unsigned char *p, size_t n) {
    while (n > 0 && *p == 0) {
        ++p;
        --n;
    }
    return {p, n};
}

size_t bit_count(Num a) {
    if (a.length == 0) return 0;
    return (a.length - 1) * 8 + static_cast<size_t>(32 - __builtin_clz(a.data[0]));
}

/* a < b for minimal numbers */
bool less(Num a, Num b) {
    if (a.length != b.length) return a.length < b.length;
    return std::memcmp(a.data, b.data, a.length) < 0;
}

uint32_t get32(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void put_bytes(std::vector<unsigned char> &out, const unsigned char *p, size_t n) {
    out.insert(out.end(), p, p + n);
}

/* A new kesta_malloc copy; NULL when memory runs out. */
unsigned char *copy_out(const unsigned char *p, size_t n) {
    auto *b = static_cast<unsigned char *>(KESTA_MALLOC(n));
    if (b && n) std::memcpy(b, p, n);
    return b;
}

int hand_out(const std::vector<unsigned char> &v, unsigned char **out, int32_t *out_length) {
    *out = copy_out(v.data(), v.size());
    if (!*out) return 0;
    *out_length = static_cast<int32_t>(v.size());
    return 1;
}

/* A blob written straight into its final kesta_malloc buffer: the header
 * (magic, key type, rest length) first, then the body in order. */
class BlobWriter {
public:
    BlobWriter(const unsigned char *magic, uint32_t type, size_t body) : total_(16 + body) {
        if (body <= static_cast<size_t>(INT32_MAX) - 16) p_ = static_cast<unsigned char *>(KESTA_MALLOC(total_));
        put(magic, 8);
        put32(type);
        put32(static_cast<uint32_t>(body));
    }
    ~BlobWriter() { kesta_free(p_); }
    BlobWriter(const BlobWriter &) = delete;
    BlobWriter &operator=(const BlobWriter &) = delete;

    void put(const unsigned char *bytes, size_t n) {
        if (p_ && n) std::memcpy(p_ + at_, bytes, n);
        at_ += n;
    }
    void put32(uint32_t v) {
        const unsigned char b[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                                    static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
        put(b, 4);
    }
    /* 1 and the buffer to the caller when memory was there and the body
     * filled it exactly; else 0. */
    int hand_out(unsigned char **out, int32_t *out_length) {
        if (!p_ || at_ != total_) return 0;
        *out = std::exchange(p_, nullptr);
        *out_length = static_cast<int32_t>(total_);
        return 1;
    }

private:
    size_t total_, at_ = 0;
    unsigned char *p_ = nullptr;
};

/* A blob of length-prefixed numbers (the RSA family), key type 1. */
int number_blob(const unsigned char *magic, const std::vector<Num> &nums, unsigned char **out, int32_t *out_length) {
    size_t body = 0;
    for (const Num &m : nums) body += 4 + m.length;
    BlobWriter w(magic, 1, body);
    for (const Num &m : nums) {
        w.put32(static_cast<uint32_t>(m.length));
        w.put(m.data, m.length);
    }
    return w.hand_out(out, out_length);
}

/* An EC-family blob, key type 4: curve id, 0x04, then each part of c bytes. */
int ec_blob(const unsigned char *magic, int32_t curve, std::initializer_list<const unsigned char *> parts, size_t c,
            unsigned char **out, int32_t *out_length) {
    BlobWriter w(magic, 4, parts.size() * c + 5);
    w.put32(static_cast<uint32_t>(curve));
    const unsigned char uncompressed = 0x04;
    w.put(&uncompressed, 1);
    for (const unsigned char *p : parts) w.put(p, c);
    return w.hand_out(out, out_length);
}

bool rsa_type(uint32_t t) { return t == 1 || t == 17 || t == 33; }
bool ec_type(uint32_t t) { return t == 4 || t == 20 || t == 36; }

/* Coordinate length of a curve id; 0 for an unknown id. */
size_t coord_length(uint32_t curve) {
    const int32_t bytes = curve <= 0x7FFFFFFF ? kesta_ecccurve_getbytelength(static_cast<int32_t>(curve)) : -1;
    return bytes > 0 ? static_cast<size_t>(bytes) : 0;
}

/* The common header checks of a reader: length, magic, family, rest. */
bool check_header(const unsigned char *blob, int32_t length, size_t min, const unsigned char *magic,
                  bool (*family)(uint32_t), size_t *rest) {
    if (static_cast<size_t>(length) <= min || std::memcmp(blob, magic, 8) != 0) return false;
    if (!family(get32(blob + 8))) return false;
    *rest = get32(blob + 12);
    return *rest + 16 == static_cast<size_t>(length);
}

/* Length-prefixed numbers from offset 16 on; each length has its top bit
 * clear, is nonzero and below rest, and the number lies inside the blob. */
bool read_numbers(const unsigned char *blob, size_t length, size_t rest, size_t count, std::vector<Num> &out) {
    size_t at = 16;
    for (size_t i = 0; i < count; ++i) {
        if (at + 4 > length) return false;
        uint32_t n = get32(blob + at);
        if ((n & 0x80000000u) || n == 0 || n >= rest || at + 4 + n > length) return false;
        out.push_back({blob + at + 4, n});
        at += 4 + n;
    }
    return at == length;
}

/* Hands out the numbers in minimal form; all or nothing. */
int hand_out_numbers(const std::vector<Num> &nums, unsigned char **const *outs, int32_t *const *lens) {
    std::vector<unsigned char *> made;
    for (size_t i = 0; i < nums.size(); ++i) {
        Num m = minimal(nums[i].data, nums[i].length);
        unsigned char *b = copy_out(m.data, m.length);
        if (!b) {
            for (unsigned char *p : made) kesta_free(p);
            return 0;
        }
        made.push_back(b);
    }
    for (size_t i = 0; i < nums.size(); ++i) {
        *outs[i] = made[i];
        *lens[i] = static_cast<int32_t>(minimal(nums[i].data, nums[i].length).length);
    }
    return 1;
}

/* DER length octets: the short form below 128, else the fewest octets. */
void put_der_length(std::vector<unsigned char> &out, size_t len) {
    if (len < 128) {
        out.push_back(static_cast<unsigned char>(len));
        return;
    }
    int octets = 0;
    for (size_t rest = len; rest; rest >>= 8) ++octets;
    out.push_back(static_cast<unsigned char>(0x80 | octets));
    for (int i = octets - 1; i >= 0; --i) out.push_back(static_cast<unsigned char>(len >> (8 * i)));
}

/* An unsigned DER INTEGER. */
void der_integer(std::vector<unsigned char> &out, Num v) {
    size_t len = v.length + ((v.data[0] & 0x80) ? 1 : 0);
    out.push_back(0x02);
    put_der_length(out, len);
    if (v.data[0] & 0x80) out.push_back(0x00);
    put_bytes(out, v.data, v.length);
}

/* ---- PKCS #1 DER forms ---- */

using kesta::crypto::Asn1Value;

/* A kesta_malloc buffer released (and wiped) on scope exit. */
struct Mem {
    unsigned char *p = nullptr;
    Mem() = default;
    Mem(Mem &&o) noexcept : p(std::exchange(o.p, nullptr)) {}
    Mem(const Mem &) = delete;
    Mem &operator=(const Mem &) = delete;
    ~Mem() { kesta_free(p); }
};

/* Unsigned INTEGERs of the numbers, each released with its type. */
struct Integers {
    std::vector<kesta_asn1_integer *> values;
    ~Integers() {
        for (kesta_asn1_integer *v : values) kesta_asn1_value_free(KESTA_ASN1_TYPE_INTEGER, v);
    }
    bool make(const std::vector<Num> &nums) {
        for (const Num &m : nums) {
            values.push_back(kesta_asn1_unsigned_integer_new(m.data, static_cast<int32_t>(m.length)));
            if (!values.back()) return false;
        }
        return true;
    }
};

/* The DER of a value in a new buffer for the caller. */
int hand_out_der(kesta_asn1_type type, const Asn1Value &value, unsigned char **der, int32_t *der_length) {
    if (!value) return 0;
    kesta_data_blob *encoded = kesta_asn1_mem_encode(type, value.as());
    if (!encoded) return 0;
    unsigned char *copy = copy_out(encoded->data, static_cast<size_t>(encoded->length));
    const int32_t n = encoded->length;
    kesta_data_blob_free(encoded);
    if (!copy) return 0;
    *der = copy;
    *der_length = n;
    return 1;
}

/* The value of a positive INTEGER in minimal form, its octets kept in
 * `store`; false for zero, a negative number or no memory. */
bool positive(const kesta_asn1_integer *v, Mem &store, Num &out) {
    const int32_t n = kesta_asn1_integer_getlength(v);
    if (n <= 0) return false;
    store.p = static_cast<unsigned char *>(KESTA_MALLOC(static_cast<size_t>(n)));
    if (!store.p || !kesta_asn1_integer_get(v, store.p) || (store.p[0] & 0x80)) return false;
    out = minimal(store.p, static_cast<size_t>(n));
    return out.length > 0;
}

/* A blob of `count` numbers read (all checks of the readers) and turned into
 * the DER of the value that make() builds from their unsigned INTEGERs. */
template <class Make>
int blob_to_der(const unsigned char *blob, int32_t length, unsigned char **der, int32_t *der_length,
                const unsigned char *magic, bool (*family)(uint32_t), size_t count, kesta_asn1_type type, Make make) {
    if (!blob || length <= 0 || !der || !der_length) return -1;
    size_t rest;
    std::vector<Num> nums;
    Integers ints;
    if (!check_header(blob, length, 16, magic, family, &rest) ||
        !read_numbers(blob, static_cast<size_t>(length), rest, count, nums) || !ints.make(nums))
        return 0;
    return hand_out_der(type, Asn1Value(type, make(ints.values.data())), der, der_length);
}

/* One value of `type` decoded from the start of der; numbers() lists its
 * INTEGERs in blob order (none: refused), which must all be positive. */
template <class Numbers>
int der_to_blob(const unsigned char *der, int32_t length, unsigned char **blob, int32_t *blob_length,
                kesta_asn1_type type, const unsigned char *magic, Numbers numbers) {
    if (!der || length <= 0 || !blob || !blob_length) return -1;
    void *decoded = nullptr;
    const int32_t used = kesta_asn1_mem_decode(der, length, type, &decoded);
    Asn1Value key(type, decoded);
    if (used < 0 || !key) return 0;
    const std::vector<kesta_asn1_integer *> ints = numbers(key.as());
    if (ints.empty()) return 0;
    std::vector<Mem> stores(ints.size());
    std::vector<Num> nums(ints.size());
    for (size_t i = 0; i < ints.size(); ++i)
        if (!positive(ints[i], stores[i], nums[i])) return 0;
    return number_blob(magic, nums, blob, blob_length);
}

bool type_one(uint32_t t) { return t == 1; }

} // namespace

extern "C" {

KESTA_EXPORT int KestaPKICryptoEncodeRSAPubKey(const unsigned char *n, int32_t n_length, const unsigned char *e,
                                               int32_t e_length, unsigned char **blob, int32_t *blob_length) {
    if (!n || !e || n_length <= 0 || e_length <= 0 || !blob || !blob_length) return -1;
    Num nn = minimal(n, static_cast<size_t>(n_length)), ee = minimal(e, static_cast<size_t>(e_length));
    if (bit_count(nn) < 512 || ee.length == 0 || !less(ee, nn)) return 0;
    return number_blob(kPubMagic, {nn, ee}, blob, blob_length);
}

KESTA_EXPORT int KestaPKICryptoDecodeRSAPubKey(const unsigned char *blob, int32_t length, unsigned char **n,
                                               int32_t *n_length, unsigned char **e, int32_t *e_length) {
    if (!blob || length <= 0 || !n || !n_length || !e || !e_length) return -1;
    size_t rest;
    std::vector<Num> nums;
    if (!check_header(blob, length, 24, kPubMagic, rsa_type, &rest) ||
        !read_numbers(blob, static_cast<size_t>(length), rest, 2, nums))
        return 0;
    Num nn = minimal(nums[0].data, nums[0].length), ee = minimal(nums[1].data, nums[1].length);
    if (ee.length == 0 || !less(ee, nn)) return 0;
    unsigned char **outs[] = {n, e};
    int32_t *lens[] = {n_length, e_length};
    return hand_out_numbers(nums, outs, lens);
}

KESTA_EXPORT int KestaPKICryptoEncodeRSAKeyPair(const unsigned char *n, int32_t n_length, const unsigned char *e,
                                                int32_t e_length, const unsigned char *d, int32_t d_length,
                                                const unsigned char *p, int32_t p_length, const unsigned char *q,
                                                int32_t q_length, const unsigned char *dp, int32_t dp_length,
                                                const unsigned char *dq, int32_t dq_length,
                                                const unsigned char *qinv, int32_t qinv_length,
                                                unsigned char **blob, int32_t *blob_length) {
    const unsigned char *ptrs[] = {n, e, d, p, q, dp, dq, qinv};
    const int32_t lens[] = {n_length, e_length, d_length, p_length, q_length, dp_length, dq_length, qinv_length};
    if (!blob || !blob_length) return -1;
    std::vector<Num> nums;
    for (int i = 0; i < 8; ++i) {
        if (!ptrs[i] || lens[i] <= 0) return -1;
        nums.push_back(minimal(ptrs[i], static_cast<size_t>(lens[i])));
    }
    if (bit_count(nums[0]) < 512) return 0;
    for (int i = 1; i < 8; ++i)
        if (nums[i].length == 0 || !less(nums[i], nums[0])) return 0;
    return number_blob(kPairMagic, nums, blob, blob_length);
}

KESTA_EXPORT int KestaPKICryptoDecodeRSAKeyPair(const unsigned char *blob, int32_t length, unsigned char **n,
                                                int32_t *n_length, unsigned char **e, int32_t *e_length,
                                                unsigned char **d, int32_t *d_length, unsigned char **p,
                                                int32_t *p_length, unsigned char **q, int32_t *q_length,
                                                unsigned char **dp, int32_t *dp_length, unsigned char **dq,
                                                int32_t *dq_length, unsigned char **qinv, int32_t *qinv_length) {
    unsigned char **outs[] = {n, e, d, p, q, dp, dq, qinv};
    int32_t *lens[] = {n_length, e_length, d_length, p_length, q_length, dp_length, dq_length, qinv_length};
    if (!blob || length <= 0) return -1;
    for (int i = 0; i < 8; ++i)
        if (!outs[i] || !lens[i]) return -1;
    size_t rest;
    std::vector<Num> nums;
    if (!check_header(blob, length, 48, kPairMagic, rsa_type, &rest) ||
        !read_numbers(blob, static_cast<size_t>(length), rest, 8, nums))
        return 0;
    Num nn = minimal(nums[0].data, nums[0].length);
    if (nn.length == 0) return 0;
    for (int i = 1; i < 8; ++i) {
        Num m = minimal(nums[i].data, nums[i].length);
        if (m.length == 0 || !less(m, nn)) return 0;
    }
    return hand_out_numbers(nums, outs, lens);
}

KESTA_EXPORT int KestaPKICryptoEncodeECCPubKey(int32_t curve, const unsigned char *x, int32_t x_length,
                                               const unsigned char *y, int32_t y_length, unsigned char **blob,
                                               int32_t *blob_length) {
    if (!x || !y || !blob || !blob_length) return -1;
    const size_t c = coord_length(static_cast<uint32_t>(curve));
    if (!c) return -1;
    if (static_cast<size_t>(x_length) != c || static_cast<size_t>(y_length) != c) return 0;
    return ec_blob(kPubMagic, curve, {x, y}, c, blob, blob_length);
}

KESTA_EXPORT int KestaPKICryptoEncodeECCKeyPair(int32_t curve, const unsigned char *x, int32_t x_length,
                                                const unsigned char *y, int32_t y_length, const unsigned char *d,
                                                int32_t d_length, unsigned char **blob, int32_t *blob_length) {
    if (!x || !y || !d || !blob || !blob_length) return -1;
    const size_t c = coord_length(static_cast<uint32_t>(curve));
    if (!c) return -1;
    if (static_cast<size_t>(x_length) != c || static_cast<size_t>(y_length) != c ||
        static_cast<size_t>(d_length) != c)
        return 0;
    return ec_blob(kPairMagic, curve, {x, y, d}, c, blob, blob_length);
}

/* One reader for both EC blobs: parts is 2 (public key) or 3 (key pair). */
static int decode_ec_blob(const unsigned char *blob, int32_t length, const unsigned char *magic, size_t parts,
                          int32_t *curve, unsigned char **const *outs, int32_t *const *lens) {
    size_t rest;
    if (!check_header(blob, length, 21, magic, ec_type, &rest)) return 0;
    const uint32_t id = get32(blob + 16);
    const size_t c = coord_length(id);
    if (!c || static_cast<size_t>(length) != parts * c + 21 || blob[20] != 0x04) return 0;
    std::vector<Num> nums;
    for (size_t i = 0; i < parts; ++i) nums.push_back({blob + 21 + i * c, c});
    std::vector<unsigned char *> made;
    for (const Num &m : nums) {
        unsigned char *b = copy_out(m.data, m.length);
        if (!b) {
            for (unsigned char *q : made) kesta_free(q);
            return 0;
        }
        made.push_back(b);
    }
    for (size_t i = 0; i < parts; ++i) {
        *outs[i] = made[i];
        *lens[i] = static_cast<int32_t>(c);
    }
    *curve = static_cast<int32_t>(id);
    return 1;
}

KESTA_EXPORT int KestaPKICryptoDecodeECCPubKey(const unsigned char *blob, int32_t length, int32_t *curve,
                                               unsigned char **x, int32_t *x_length, unsigned char **y,
                                               int32_t *y_length) {
    if (!blob || length <= 0 || !curve || !x || !x_length || !y || !y_length) return -1;
    unsigned char **outs[] = {x, y};
    int32_t *lens[] = {x_length, y_length};
    return decode_ec_blob(blob, length, kPubMagic, 2, curve, outs, lens);
}

KESTA_EXPORT int KestaPKICryptoDecodeECCKeyPair(const unsigned char *blob, int32_t length, int32_t *curve,
                                                unsigned char **x, int32_t *x_length, unsigned char **y,
                                                int32_t *y_length, unsigned char **d, int32_t *d_length) {
    if (!blob || length <= 0 || !curve || !x || !x_length || !y || !y_length || !d || !d_length) return -1;
    unsigned char **outs[] = {x, y, d};
    int32_t *lens[] = {x_length, y_length, d_length};
    return decode_ec_blob(blob, length, kPairMagic, 3, curve, outs, lens);
}

KESTA_EXPORT int KestaPKICryptoEncodeECCSignature(const unsigned char *r, int32_t r_length, const unsigned char *s,
                                                  int32_t s_length, unsigned char **der, int32_t *der_length) {
    if (!r || !s || r_length < 0 || s_length < 0 || !der || !der_length) return -1;
    if (r_length == 0 || s_length == 0) return 0;
    static const unsigned char zero = 0;
    Num rr = minimal(r, static_cast<size_t>(r_length)), ss = minimal(s, static_cast<size_t>(s_length));
    if (rr.length == 0) rr = {&zero, 1};
    if (ss.length == 0) ss = {&zero, 1};
    std::vector<unsigned char> body;
    der_integer(body, rr);
    der_integer(body, ss);
    std::vector<unsigned char> out{0x30};
    put_der_length(out, body.size());
    put_bytes(out, body.data(), body.size());
    if (out.size() > static_cast<size_t>(INT32_MAX)) return 0; /* the length out parameter could not hold it */
    return hand_out(out, der, der_length);
}

KESTA_EXPORT int KestaPKICryptoDecodeECCSignature(const unsigned char *der, int32_t length, unsigned char **r,
                                                  int32_t *r_length, unsigned char **s, int32_t *s_length) {
    if (!der || length <= 0 || !r || !r_length || !s || !s_length) return 0;
    kesta::pk::Bn br, bs;
    if (!kesta::pk::decode_signature_pair(der, length, br, bs)) return 0;
    /* r and s of a signature lie in [1, n - 1]: zero or a negative number is
     * no signature, and would have no form the encoder takes back */
    if (kesta_biginteger_getsign(br.get()) <= 0 || kesta_biginteger_getsign(bs.get()) <= 0) return 0;
    unsigned char *rb = nullptr, *sb = nullptr;
    int32_t rl = 0, sl = 0;
    if (!kesta_biginteger_unsigned_getdata(br.get(), &rb, &rl) || !kesta_biginteger_unsigned_getdata(bs.get(), &sb, &sl)) {
        kesta_free(rb);
        return 0;
    }
    *r = rb;
    *r_length = rl;
    *s = sb;
    *s_length = sl;
    return 1;
}

KESTA_EXPORT int KestaPKICryptoRSAPubKeyToDER(const unsigned char *blob, int32_t length, unsigned char **der,
                                              int32_t *der_length) {
    return blob_to_der(blob, length, der, der_length, kPubMagic, rsa_type, 2, KESTA_ASN1_TYPE_RSAPUBKEY,
                       [](kesta_asn1_integer *const *v) -> void * { return kesta_rsapubkey_new(v[0], v[1]); });
}

KESTA_EXPORT int KestaPKICryptoRSAPrivKeyToDER(const unsigned char *blob, int32_t length, unsigned char **der,
                                               int32_t *der_length) {
    return blob_to_der(blob, length, der, der_length, kPairMagic, type_one, 8, KESTA_ASN1_TYPE_PKCS1RSAPRIVKEY,
                       [](kesta_asn1_integer *const *v) -> void * {
                           return kesta_pkcs1rsaprivkey_new(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], nullptr);
                       });
}

KESTA_EXPORT int KestaPKICryptoRSAPubKeyFromDER(const unsigned char *der, int32_t length, unsigned char **blob,
                                                int32_t *blob_length) {
    return der_to_blob(der, length, blob, blob_length, KESTA_ASN1_TYPE_RSAPUBKEY, kPubMagic, [](void *value) {
        const auto *k = static_cast<const kesta_rsapubkey *>(value);
        return std::vector<kesta_asn1_integer *>{kesta_rsapubkey_getmodulus(k), kesta_rsapubkey_getpubexponent(k)};
    });
}

KESTA_EXPORT int KestaPKICryptoRSAPrivKeyFromDER(const unsigned char *der, int32_t length, unsigned char **blob,
                                                 int32_t *blob_length) {
    return der_to_blob(der, length, blob, blob_length, KESTA_ASN1_TYPE_PKCS1RSAPRIVKEY, kPairMagic, [](void *value) {
        const auto *k = static_cast<const kesta_pkcs1rsaprivkey *>(value);
        /* only two-prime keys have a blob form: no numbers, no blob */
        if (kesta_pkcs1rsaprivkey_hasotherprimeinfos(k)) return std::vector<kesta_asn1_integer *>{};
        return std::vector<kesta_asn1_integer *>{
            kesta_pkcs1rsaprivkey_getmodulus(k),   kesta_pkcs1rsaprivkey_getpublicexponent(k),
            kesta_pkcs1rsaprivkey_getprivateexponent(k), kesta_pkcs1rsaprivkey_getprime1(k),
            kesta_pkcs1rsaprivkey_getprime2(k),    kesta_pkcs1rsaprivkey_getexponent1(k),
            kesta_pkcs1rsaprivkey_getexponent2(k), kesta_pkcs1rsaprivkey_getcoefficient(k)};
    });
}

} // extern "C"
