#include "pk_common.h"

#include <cstring>
#include <vector>

namespace kesta::pk {

const kesta_hash_method *hash_from_code(int32_t code) {
    /* codes 512, 768, ..., 1792 stand for the hash ids 0x1000 .. 0x6000 */
    if (code < 512 || code > 1792 || code % 256) return nullptr;
    return kesta_crypto_hash_method_byid((code / 256 - 1) * 0x1000);
}

bool hash_parts(const kesta_hash_method *method, std::initializer_list<Bytes> parts,
                unsigned char *out) {
    if (!method) return false;
    void *ctx = method->new_ctx();
    if (!ctx) return false;
    bool ok = true;
    for (const Bytes &p : parts) {
        if (p.length && !method->update(ctx, p.data, static_cast<int32_t>(p.length))) {
            ok = false;
            break;
        }
    }
    ok = ok && method->final(ctx, out);
    method->free_ctx(ctx);
    return ok;
}

bool to_fixed(const kesta_biginteger *a, unsigned char *out, size_t n) {
    return a && kesta_biginteger_unsigned_tonbuf(a, out, static_cast<int32_t>(n)) == 1;
}

namespace {

/* One DER TLV at *pos with the given tag; definite minimal length. */
bool read_tlv(const unsigned char *der, size_t end, size_t *pos, unsigned char tag,
              size_t *content, size_t *content_length) {
    size_t p = *pos;
    if (p + 2 > end || der[p] != tag) return false;
    size_t len = der[p + 1];
    p += 2;
    if (len & 0x80) {
        size_t count = len & 0x7f;
        if (count == 0 || count > 4 || p + count > end) return false;
        len = 0;
        for (size_t i = 0; i < count; ++i) len = (len << 8) | der[p + i];
        p += count;
        /* minimal length form: long form only from 128 up, no leading zero octet */
        if (len < 128 || der[p - count] == 0) return false;
    }
    if (len > end - p) return false;
    *content = p;
    *content_length = len;
    *pos = p + len;
    return true;
}

bool read_integer(const unsigned char *der, size_t end, size_t *pos, Bn &out) {
    size_t c, n;
    if (!read_tlv(der, end, pos, 0x02, &c, &n) || n == 0) return false;
    /* minimal two's complement: no redundant leading 00 or FF octet */
    if (n > 1 && ((der[c] == 0x00 && !(der[c + 1] & 0x80)) ||
                  (der[c] == 0xff && (der[c + 1] & 0x80))))
        return false;
    out.reset(kesta_biginteger_newdata(der + c, static_cast<int32_t>(n)));
    return static_cast<bool>(out);
}

} // namespace

bool decode_signature_pair(const unsigned char *der, int32_t length, Bn &r, Bn &s) {
    if (!der || length <= 0) return false;
    size_t end = static_cast<size_t>(length), pos = 0, c, n;
    if (!read_tlv(der, end, &pos, 0x30, &c, &n) || pos != end) return false;
    size_t inner = c, inner_end = c + n;
    if (!read_integer(der, inner_end, &inner, r) || !read_integer(der, inner_end, &inner, s))
        return false;
    return inner == inner_end;
}

bool random_bytes(unsigned char *out, size_t n) {
    if (n == 0) return true;
    std::memset(out, 0, n); /* the generator XORs its stream into the buffer */
    return kesta_crypto_prng_init() == 1 &&
           kesta_crypto_prng_getrand(out, static_cast<int32_t>(n)) == 1;
}

bool equal_ct(const unsigned char *a, const unsigned char *b, size_t n) {
    unsigned char acc = 0;
    for (size_t i = 0; i < n; ++i) acc |= static_cast<unsigned char>(a[i] ^ b[i]);
    return acc == 0;
}

} // namespace kesta::pk
