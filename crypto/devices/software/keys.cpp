// Key pairs and public keys of the software device: generation, the
// "_KEYPAIR" and "_PUBKEY_" blobs in and out with their consistency checks,
// and the public-key objects.
#include "softdevice.h"

#include <cstring>
#include <new>
#include <vector>

namespace kesta::softdevice {

namespace {

constexpr int32_t kHeader = 16;
constexpr unsigned char kKeypairMagic[8] = {'_', 'K', 'E', 'Y', 'P', 'A', 'I', 'R'};
constexpr unsigned char kPubkeyMagic[8] = {'_', 'P', 'U', 'B', 'K', 'E', 'Y', '_'};

uint32_t u32(const unsigned char *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

bool valid_label(const char *label) { return label && *label; }

// Reads the blob's numbers front to back; every read stays inside the blob.
class Reader {
public:
    Reader(const unsigned char *blob, int64_t length, int64_t at) : blob_(blob), length_(length), at_(at) {}
    bool word(uint32_t *out)
    {
        if (at_ + 4 > length_) return false;
        *out = u32(blob_ + at_);
        at_ += 4;
        return true;
    }
    Big number(int64_t size)
    {
        if (size < 0 || at_ + size > length_) return nullptr;
        Big n(kesta_biginteger_newunsigneddata(blob_ + at_, int32_t(size)));
        at_ += size;
        return n;
    }
    // A length-prefixed number of 1 to limit bytes.
    Big prefixed(int64_t limit)
    {
        uint32_t size = 0;
        if (!word(&size) || size == 0 || size > limit) return nullptr;
        return number(size);
    }
    int64_t at() const { return at_; }

private:
    const unsigned char *blob_;
    int64_t length_;
    int64_t at_;
};

// Builds a blob: header, then numbers.
class Writer {
public:
    Writer(const unsigned char (&magic)[8], int32_t key_type) : bytes_(magic, magic + 8)
    {
        word(uint32_t(key_type));
        word(0);  // the rest length, set by finish
    }
    void word(uint32_t v)
    {
        for (int shift = 24; shift >= 0; shift -= 8) bytes_.push_back(static_cast<unsigned char>(v >> shift));
    }
    static int32_t size_of(const kesta_biginteger *n) { return (kesta_biginteger_getbitcount(n) + 7) / 8; }
    void fixed(const kesta_biginteger *n, int32_t size)
    {
        size_t at = bytes_.size();
        bytes_.resize(at + size_t(size));
        if (size) kesta_biginteger_unsigned_tonbuf(n, bytes_.data() + at, size);
    }
    void prefixed(const kesta_biginteger *n)
    {
        word(uint32_t(size_of(n)));
        fixed(n, size_of(n));
    }
    void point(const kesta_ecc_pubkey *key)
    {
        int32_t c = CurveBytes(key->domain);
        bytes_.push_back(0x04);
        fixed(key->point->x, c);
        fixed(key->point->y, c);
    }
    std::vector<unsigned char> &finish()
    {
        uint32_t rest = uint32_t(bytes_.size() - kHeader);
        for (int i = 0; i < 4; ++i) bytes_[12 + i] = static_cast<unsigned char>(rest >> (24 - 8 * i));
        return bytes_;
    }

private:
    std::vector<unsigned char> bytes_;
};

// The contract's buffer rule for a finished blob.
int32_t hand_out(const std::vector<unsigned char> &blob, unsigned char *buffer, int32_t capacity, int32_t *length)
{
    *length = int32_t(blob.size());
    if (!buffer) return KESTA_PKI_OK;
    if (capacity < *length) return KESTA_PKI_E_BUFFER_TOO_SMALL;
    std::memcpy(buffer, blob.data(), blob.size());
    return KESTA_PKI_OK;
}

struct RecordFree {
    void operator()(Keypair *k) const { DestroyKeypair(k); }
};
using Record = std::unique_ptr<Keypair, RecordFree>;

Record new_record(int32_t key_type, int32_t bits, int32_t usage, const char *label, int32_t temporary)
{
    Record k(new (std::nothrow) Keypair);
    if (!k) return nullptr;
    k->key_type = key_type;
    k->bits = bits;
    k->usage = usage;
    k->temporary = temporary;
    kesta_atomic_set(&k->references, temporary ? 0 : 1);
    if (!temporary) {
        k->label = KESTA_STRDUP(label);
        if (!k->label) return nullptr;
    }
    return k;
}

bool label_taken(int32_t usage, const char *label, int32_t *rc)
{
    TableLock lock;
    if (!lock.held()) {
        *rc = KESTA_PKI_FAIL;
        return true;
    }
    if (LabelInUse(usage, label)) {
        *rc = KESTA_PKI_E_EXISTS;
        return true;
    }
    return false;
}

// The RSA numbers of an imported key pair agree with one another: n = pq,
// d inverts e modulo (p-1)(q-1) or lcm(p-1, q-1), and the CRT values follow.
// Arithmetic alone: whether p and q are prime is the key's owner's affair,
// and a primality test of both cost most of an import.
bool rsa_consistent(const kesta_biginteger *n, const kesta_biginteger *e, const kesta_biginteger *d,
                    const kesta_biginteger *p, const kesta_biginteger *q, const kesta_biginteger *dp,
                    const kesta_biginteger *dq, const kesta_biginteger *qinv)
{
    Big pq(kesta_biginteger_mul(p, q));
    if (!pq || kesta_biginteger_cmp(pq.get(), n) != 0) return false;
    Big one(kesta_biginteger_new(1));
    Big p1(kesta_biginteger_sub(p, one.get())), q1(kesta_biginteger_sub(q, one.get()));
    Big phi(p1 && q1 ? kesta_biginteger_mul(p1.get(), q1.get()) : nullptr);
    if (!phi || kesta_biginteger_cmp(e, phi.get()) >= 0) return false;
    Big d_phi(kesta_biginteger_invmod(e, phi.get()));
    if (!d_phi) return false;  // e is not prime to phi
    if (kesta_biginteger_cmp(d, d_phi.get()) != 0) {
        kesta_biginteger *r = nullptr;
        // lcm = phi / gcd(p - 1, q - 1); gcd through Euclid on public numbers.
        Big a(kesta_biginteger_dup(p1.get())), b(kesta_biginteger_dup(q1.get()));
        while (a && b && kesta_biginteger_getsign(b.get()) != 0) {
            Big m(kesta_biginteger_mod(a.get(), b.get()));
            a = std::move(b);
            b = std::move(m);
        }
        if (!a || !b) return false;
        Big lcm(kesta_biginteger_div(phi.get(), a.get(), &r));
        kesta_biginteger_free(r);
        Big d_lcm(lcm ? kesta_biginteger_invmod(e, lcm.get()) : nullptr);
        if (!d_lcm || kesta_biginteger_cmp(d, d_lcm.get()) != 0) return false;
    }
    Big dp_want(kesta_biginteger_mod(d, p1.get())), dq_want(kesta_biginteger_mod(d, q1.get()));
    if (!dp_want || !dq_want || kesta_biginteger_cmp(dp, dp_want.get()) != 0 ||
        kesta_biginteger_cmp(dq, dq_want.get()) != 0)
        return false;
    Big qinv_want(kesta_biginteger_invmod(q, p));
    return qinv_want && kesta_biginteger_cmp(qinv, qinv_want.get()) == 0;
}

int32_t import_rsa(const unsigned char *blob, int32_t length, int32_t key_type, int32_t usage, const char *label,
                   Record *out)
{
    if (usage != KESTA_PKI_USAGE_ENCRYPTION && usage != KESTA_PKI_USAGE_SIGNATURE) return KESTA_PKI_FAIL;
    int64_t rest = u32(blob + 12);
    if (rest <= 32 || rest + kHeader != length) return KESTA_PKI_FAIL;
    int64_t n_len = u32(blob + 16);
    if (n_len < 64 || n_len + 32 >= rest) return KESTA_PKI_FAIL;
    Reader r(blob, length, 20);
    Big n = r.number(n_len);
    Big e = r.prefixed(n_len), d = r.prefixed(n_len), p = r.prefixed(n_len), q = r.prefixed(n_len);
    Big dp = r.prefixed(n_len), dq = r.prefixed(n_len), qinv = r.prefixed(n_len);
    if (!n || !e || !d || !p || !q || !dp || !dq || !qinv || r.at() != length) return KESTA_PKI_FAIL;
    if (kesta_biginteger_cmp(e.get(), n.get()) >= 0) return KESTA_PKI_FAIL;
    if (!rsa_consistent(n.get(), e.get(), d.get(), p.get(), q.get(), dp.get(), dq.get(), qinv.get()))
        return KESTA_PKI_FAIL;
    Record k = new_record(key_type, kesta_biginteger_getbitcount(n.get()), usage, label, 0);
    if (!k) return KESTA_PKI_FAIL;
    if (!SetRsa(&k->rsa, std::move(n), std::move(e), std::move(d), std::move(p), std::move(q), std::move(dp),
                std::move(dq), std::move(qinv)))
        return KESTA_PKI_FAIL;
    *out = std::move(k);
    return KESTA_PKI_OK;
}

int32_t import_dsa(const unsigned char *blob, int32_t length, int32_t usage, const char *label, Record *out)
{
    if (usage != KESTA_PKI_USAGE_SIGNATURE) return KESTA_PKI_FAIL;
    int64_t rest = u32(blob + 12);
    if (rest <= 8 || rest + kHeader != length) return KESTA_PKI_FAIL;
    int64_t p_len = u32(blob + 16);
    if (p_len == 0 || p_len + 8 >= rest) return KESTA_PKI_FAIL;
    Reader r(blob, length, 20);
    Big p = r.number(p_len);
    uint32_t q_len = 0;
    if (!p || !r.word(&q_len) || q_len == 0 || rest != 3 * p_len + 2 * int64_t(q_len) + 8) return KESTA_PKI_FAIL;
    Big q = r.number(q_len), g = r.number(p_len), x = r.number(q_len), y = r.number(p_len);
    if (!q || !g || !x || !y) return KESTA_PKI_FAIL;
    kesta_crypto_dsakey *key = kesta_crypto_dsakey_new(p.get(), q.get(), g.get(), y.get());
    if (!key) return KESTA_PKI_FAIL;
    Big gx(kesta_biginteger_expmod_sec(g.get(), x.get(), p.get()));
    if (!gx || kesta_biginteger_cmp(gx.get(), y.get()) != 0) {
        kesta_crypto_dsakey_free(key);
        return KESTA_PKI_FAIL;
    }
    key->x = x.release();
    Record k = new_record(KESTA_PKI_KEY_DSA, kesta_biginteger_getbitcount(p.get()), usage, label, 0);
    if (!k) {
        kesta_crypto_dsakey_free(key);
        return KESTA_PKI_FAIL;
    }
    k->dsa = key;
    *out = std::move(k);
    return KESTA_PKI_OK;
}

int32_t import_ec(const unsigned char *blob, int32_t length, int32_t key_type, int32_t usage, const char *label,
                  Record *out)
{
    if (usage < KESTA_PKI_USAGE_ENCRYPTION || usage > KESTA_PKI_USAGE_BOTH) return KESTA_PKI_E_ARGUMENT;
    int64_t rest = u32(blob + 12);
    if (rest <= 4 || rest + kHeader != length) return KESTA_PKI_FAIL;
    const kesta_ecc_domainparameters *domain = CurveOfId(int32_t(u32(blob + 16)));
    if (!domain) return KESTA_PKI_FAIL;
    int32_t c = CurveBytes(domain);
    if (length - c - 20 <= 0) return KESTA_PKI_FAIL;
    EcMaterial ec;
    ec.pub = kesta_ecc_newpubkeyfromocts(domain, blob + 20, length - c - 20);
    ec.d = kesta_biginteger_newunsigneddata(blob + length - c, c);
    bool ok = ec.pub && ec.d && kesta_biginteger_getsign(ec.d) > 0 && kesta_biginteger_cmp(ec.d, domain->n) < 0;
    if (ok) {
        kesta_ecc_point *q = kesta_ecc_point_mul(domain, domain->G, ec.d);
        ok = q && !kesta_ecc_point_isinfinity(q) && kesta_biginteger_cmp(q->x, ec.pub->point->x) == 0 &&
             kesta_biginteger_cmp(q->y, ec.pub->point->y) == 0;
        kesta_ecc_freepoint(q);
    }
    Record k = ok ? new_record(key_type, domain->bits, usage, label, 0) : nullptr;
    if (!k) {
        FreeEc(&ec);
        return KESTA_PKI_FAIL;
    }
    k->ec = ec;
    *out = std::move(k);
    return KESTA_PKI_OK;
}

// The "_PUBKEY_" blob of a public key.
int32_t export_public(const PublicKey &key, std::vector<unsigned char> *out)
{
    if (IsRsa(key.key_type)) {
        Writer w(kPubkeyMagic, key.key_type);
        w.prefixed(key.rsa->n);
        w.prefixed(key.rsa->e);
        *out = std::move(w.finish());
    } else if (key.key_type == KESTA_PKI_KEY_DSA || key.key_type == KESTA_PKI_KEY_DH) {
        const kesta_biginteger *p, *q, *g, *y;
        if (key.dsa) {
            p = key.dsa->p, q = key.dsa->q, g = key.dsa->g, y = key.dsa->y;
        } else {
            p = key.dh->p.get(), q = key.dh->q.get(), g = key.dh->g.get(), y = key.dh->y.get();
        }
        Writer w(kPubkeyMagic, key.key_type);
        int32_t p_len = Writer::size_of(p);
        w.prefixed(p);
        if (q) {
            w.prefixed(q);
        } else {
            w.word(0);
        }
        w.fixed(g, p_len);
        w.fixed(y, p_len);
        *out = std::move(w.finish());
    } else if (IsEc(key.key_type)) {
        Writer w(kPubkeyMagic, key.key_type);
        w.word(uint32_t(IdOfCurve(key.ec->domain)));
        w.point(key.ec);
        *out = std::move(w.finish());
    } else {
        return KESTA_PKI_E_NOT_SUPPORTED;
    }
    return KESTA_PKI_OK;
}

int32_t export_keypair(const Keypair &k, std::vector<unsigned char> *out)
{
    if (k.key_type == KESTA_PKI_KEY_RSA) {
        const auto &c = k.rsa.crt;
        Writer w(kKeypairMagic, k.key_type);
        for (const kesta_biginteger *n : {c.n, c.e, c.d, c.p, c.q, c.dp, c.dq, c.qinv}) w.prefixed(n);
        *out = std::move(w.finish());
    } else if (k.key_type == KESTA_PKI_KEY_DSA) {
        const kesta_crypto_dsakey &d = *k.dsa;
        int32_t p_len = Writer::size_of(d.p), q_len = Writer::size_of(d.q);
        Writer w(kKeypairMagic, k.key_type);
        w.prefixed(d.p);
        w.prefixed(d.q);
        w.fixed(d.g, p_len);
        w.fixed(d.x, q_len);
        w.fixed(d.y, p_len);
        *out = std::move(w.finish());
    } else if (k.key_type == KESTA_PKI_KEY_EC) {
        Writer w(kKeypairMagic, k.key_type);
        w.word(uint32_t(IdOfCurve(k.ec.pub->domain)));
        w.point(k.ec.pub);
        w.fixed(k.ec.d, CurveBytes(k.ec.pub->domain));
        *out = std::move(w.finish());
    } else {
        return KESTA_PKI_E_NOT_SUPPORTED;
    }
    return KESTA_PKI_OK;
}

}  // namespace

int32_t ExportPublicBlob(const PublicKey &key, std::vector<unsigned char> *out) { return export_public(key, out); }

void FreePublicKey(PublicKey *key)
{
    if (!key) return;
    kesta_crypto_rsakey_free(key->rsa);
    kesta_crypto_dsakey_free(key->dsa);
    delete key->dh;
    kesta_ecc_freepubkey(key->ec);
    delete key;
}

int32_t DeviceGenerateKeypair(kesta_drv_device *, int32_t key_type, int32_t bits, const void *param, int32_t usage,
                              const char *label, kesta_drv_keypair **out)
{
    if (bits <= 0 || !out) return KESTA_PKI_E_ARGUMENT;
    int32_t temporary = 0;
    if (param && key_type == KESTA_PKI_KEY_RSA) temporary = static_cast<const kesta_pki_rsa_genparam *>(param)->temporary;
    if (param && key_type == KESTA_PKI_KEY_DSA) temporary = static_cast<const kesta_pki_dsa_genparam *>(param)->temporary;
    if (param && key_type == KESTA_PKI_KEY_EC) temporary = static_cast<const kesta_pki_ec_genparam *>(param)->temporary;
    int32_t rc = KESTA_PKI_FAIL;
    if (!temporary && (!valid_label(label) || label_taken(usage, label, &rc)))
        return valid_label(label) ? rc : KESTA_PKI_E_ARGUMENT;
    Record k;
    if (key_type == KESTA_PKI_KEY_RSA) {
        if ((usage != KESTA_PKI_USAGE_ENCRYPTION && usage != KESTA_PKI_USAGE_SIGNATURE) || bits < 512)
            return KESTA_PKI_E_ARGUMENT;
        Big e;
        auto rsa = static_cast<const kesta_pki_rsa_genparam *>(param);
        if (rsa && (rsa->reserved != 0 || (rsa->exponent ? rsa->exponent_length <= 0 : rsa->exponent_length != 0)))
            return KESTA_PKI_E_ARGUMENT;
        e.reset(rsa && rsa->exponent ? kesta_biginteger_newunsigneddata(rsa->exponent, rsa->exponent_length)
                                     : kesta_biginteger_new(65537));
        k = new_record(key_type, bits, usage, label, temporary);
        if (!e || !k || GenerateRsa(bits, e.get(), &k->rsa) != 1) return KESTA_PKI_FAIL;
    } else if (key_type == KESTA_PKI_KEY_EC) {
        auto ec = static_cast<const kesta_pki_ec_genparam *>(param);
        if (!ec || usage < KESTA_PKI_USAGE_ENCRYPTION || usage > KESTA_PKI_USAGE_BOTH) return KESTA_PKI_E_ARGUMENT;
        const kesta_ecc_domainparameters *domain = CurveOfId(ec->curve);
        if (!domain || domain->bits != bits) return KESTA_PKI_FAIL;
        k = new_record(key_type, bits, usage, label, temporary);
        if (!k || GenerateEc(domain, &k->ec) != 1) return KESTA_PKI_FAIL;
    } else {
        return KESTA_PKI_E_NOT_SUPPORTED;
    }
    return AddKeypair(k.release(), out);
}

int32_t DeviceImportKeypair(kesta_drv_device *, const unsigned char *blob, int32_t length, int32_t usage,
                            const char *label, kesta_drv_keypair **out)
{
    int32_t rc = KESTA_PKI_FAIL;
    if (!valid_label(label) || !out) return KESTA_PKI_E_ARGUMENT;
    if (label_taken(usage, label, &rc)) return rc;
    if (!blob || length <= kHeader) return KESTA_PKI_E_ARGUMENT;
    if (std::memcmp(blob, kKeypairMagic, 8) != 0) return KESTA_PKI_FAIL;
    int32_t key_type = int32_t(u32(blob + 8));
    Record k;
    if (IsRsa(key_type)) {
        rc = import_rsa(blob, length, key_type, usage, label, &k);
    } else if (key_type == KESTA_PKI_KEY_DSA) {
        rc = import_dsa(blob, length, usage, label, &k);
    } else if (IsEc(key_type)) {
        rc = import_ec(blob, length, key_type, usage, label, &k);
    } else {
        return KESTA_PKI_E_NOT_SUPPORTED;
    }
    if (rc != KESTA_PKI_OK) return rc;
    return AddKeypair(k.release(), out);
}

int32_t DeviceExportKeypair(kesta_drv_keypair *handle, unsigned char *buffer, int32_t capacity, int32_t *length)
{
    if (handle && !length) return KESTA_PKI_FAIL;
    return WithKeypair(handle, [&](const Keypair &k) {
        std::vector<unsigned char> blob;
        int32_t rc;
        try {
            rc = export_keypair(k, &blob);
        } catch (const std::bad_alloc &) {
            return KESTA_PKI_FAIL;
        }
        if (rc == KESTA_PKI_OK) rc = hand_out(blob, buffer, capacity, length);
        if (!blob.empty()) std::memset(blob.data(), 0, blob.size());
        return rc;
    });
}

kesta_drv_publickey *DeviceGetPublicKeyFromKeypair(kesta_drv_keypair *handle)
{
    if (!handle) return nullptr;
    TableLock lock;
    if (!lock.held()) return nullptr;
    const Keypair *k = FindKeypair(handle);
    if (!k) return nullptr;
    auto *key = new (std::nothrow) PublicKey;
    if (!key) return nullptr;
    key->key_type = k->key_type;
    if (IsRsa(k->key_type)) {
        kesta_atomic_inc(&k->rsa.pub->references);
        key->rsa = k->rsa.pub;
    } else if (k->key_type == KESTA_PKI_KEY_DSA) {
        key->dsa = kesta_crypto_dsakey_dup(k->dsa);
    } else if (IsEc(k->key_type)) {
        key->ec = kesta_ecc_newpubkey(k->ec.pub->domain, k->ec.pub->point);
    }
    if (!key->rsa && !key->dsa && !key->ec) {
        FreePublicKey(key);
        return nullptr;
    }
    return reinterpret_cast<kesta_drv_publickey *>(key);
}

int32_t DeviceExportPublicKey(kesta_drv_publickey *handle, unsigned char *buffer, int32_t capacity, int32_t *length)
{
    if (!handle) return KESTA_PKI_E_NULL_HANDLE;
    if (!length) return KESTA_PKI_E_ARGUMENT;
    std::vector<unsigned char> blob;
    int32_t rc;
    try {
        rc = export_public(*reinterpret_cast<PublicKey *>(handle), &blob);
    } catch (const std::bad_alloc &) {
        return KESTA_PKI_FAIL;
    }
    return rc == KESTA_PKI_OK ? hand_out(blob, buffer, capacity, length) : rc;
}

int32_t DeviceImportPublicKey(kesta_drv_device *, const unsigned char *blob, int32_t length, kesta_drv_publickey **out)
{
    if (!blob || !out) return KESTA_PKI_E_ARGUMENT;
    *out = nullptr;
    if (length < kHeader || std::memcmp(blob, kPubkeyMagic, 8) != 0) return KESTA_PKI_FAIL;
    int32_t key_type = int32_t(u32(blob + 8));
    if (key_type < KESTA_PKI_KEY_RSA || key_type > KESTA_PKI_KEY_EC) return KESTA_PKI_E_NOT_SUPPORTED;
    auto *key = new (std::nothrow) PublicKey;
    if (!key) return KESTA_PKI_E_NO_MEMORY;
    key->key_type = key_type;
    int64_t rest = u32(blob + 12);
    bool ok = rest + kHeader == length;
    Reader r(blob, length, 16);
    if (ok && key_type == KESTA_PKI_KEY_RSA) {
        int64_t n_len = u32(blob + 16);
        ok = rest >= 9 && n_len != 0 && !(n_len & 0x80000000u) && n_len + 8 < rest;
        Big n = ok ? r.prefixed(n_len) : nullptr;
        uint32_t e_len = 0;
        ok = n && r.word(&e_len) && e_len >= 1 && rest == n_len + e_len + 8;
        Big e = ok ? r.number(e_len) : nullptr;
        key->rsa = e ? kesta_crypto_rsakey_new(n.get(), e.get()) : nullptr;
        ok = key->rsa != nullptr;
    } else if (ok && (key_type == KESTA_PKI_KEY_DSA || key_type == KESTA_PKI_KEY_DH)) {
        int64_t p_len = u32(blob + 16);
        ok = rest >= 9 && p_len > 0 && p_len + 8 < rest;
        Big p = ok ? r.prefixed(p_len) : nullptr;
        uint32_t q_len = 0;
        ok = p && r.word(&q_len) && (q_len >= 1 || key_type == KESTA_PKI_KEY_DH) &&
             rest == 3 * p_len + int64_t(q_len) + 8;
        Big q = ok && q_len ? r.number(q_len) : nullptr;
        Big g = ok ? r.number(p_len) : nullptr, y = ok ? r.number(p_len) : nullptr;
        ok = ok && (q || !q_len) && g && y;
        if (ok && key_type == KESTA_PKI_KEY_DSA) {
            key->dsa = kesta_crypto_dsakey_new(p.get(), q.get(), g.get(), y.get());
            ok = key->dsa != nullptr;
        } else if (ok) {
            key->dh = new (std::nothrow) DhKey{std::move(p), std::move(q), std::move(g), std::move(y)};
            ok = key->dh != nullptr;
        }
    } else if (ok && key_type == KESTA_PKI_KEY_EC) {
        const kesta_ecc_domainparameters *domain = rest >= 5 ? CurveOfId(int32_t(u32(blob + 16))) : nullptr;
        key->ec = domain ? kesta_ecc_newpubkeyfromocts(domain, blob + 20, length - 20) : nullptr;
        ok = key->ec != nullptr;
    } else {
        ok = false;
    }
    if (!ok) {
        FreePublicKey(key);
        return KESTA_PKI_FAIL;
    }
    *out = reinterpret_cast<kesta_drv_publickey *>(key);
    return KESTA_PKI_OK;
}

int32_t DeviceGetPublicKeyBits(kesta_drv_publickey *handle)
{
    auto *key = reinterpret_cast<PublicKey *>(handle);
    if (!key) return -1;
    if (key->rsa) return kesta_biginteger_getbitcount(key->rsa->n);
    if (key->dsa) return kesta_biginteger_getbitcount(key->dsa->p);
    if (key->ec) return key->ec->domain->bits;
    return -1;
}

int32_t DeviceFreePublicKey(kesta_drv_publickey *handle)
{
    FreePublicKey(reinterpret_cast<PublicKey *>(handle));
    return KESTA_PKI_OK;
}

int32_t DeviceGetPublicKeyAlgorithm(kesta_drv_publickey *handle)
{
    auto *key = reinterpret_cast<PublicKey *>(handle);
    return key ? key->key_type : -1;
}

}  // namespace kesta::softdevice
