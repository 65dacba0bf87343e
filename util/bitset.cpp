// Bit sets numbered as in an ASN.1 BIT STRING: bit 0 is the most significant
// bit of the first byte.
#include "internal.h"

#include <algorithm>
#include <cstring>

struct kesta_bitset {
    unsigned char *bytes = nullptr;  // kesta_malloc memory, capacity bytes; bits past `bits` are zero
    int32_t capacity = 0;
    int32_t bits = 0;
};

namespace {

int32_t byte_count(int32_t bits) { return int32_t((int64_t(bits) + 7) / 8); }

// Makes room for `bits` bits; new bytes are zero.
bool reserve(kesta_bitset *set, int32_t bits)
{
    int32_t needed = byte_count(bits);
    if (needed <= set->capacity) return true;
    int32_t cap = int32_t(std::max<int64_t>(needed, std::min<int64_t>(int64_t(set->capacity) * 2, INT32_MAX)));
    auto *grown = static_cast<unsigned char *>(kesta_realloc(set->bytes, size_t(cap), __FILE__, __LINE__));
    if (!grown) return false;
    std::memset(grown + set->capacity, 0, size_t(cap - set->capacity));
    set->bytes = grown;
    set->capacity = cap;
    return true;
}

unsigned char mask(int32_t n) { return static_cast<unsigned char>(0x80u >> (n % 8)); }

}  // namespace

extern "C" {

KESTA_EXPORT kesta_bitset *kesta_bitset_empty(void) { return kesta::make<kesta_bitset>(); }

KESTA_EXPORT kesta_bitset *kesta_bitset_new(int32_t unused, const unsigned char *bytes, int32_t byte_count)
{
    if (unused < 0 || unused > 7 || byte_count < 0 || (!bytes && byte_count > 0) ||
        (byte_count == 0 && unused > 0) || byte_count > INT32_MAX / 8)
        return nullptr;
    kesta_bitset *set = kesta_bitset_empty();
    if (!set) return nullptr;
    int32_t bits = byte_count * 8 - unused;
    if (!reserve(set, bits)) {
        kesta_bitset_free(set);
        return nullptr;
    }
    if (byte_count) {
        std::memcpy(set->bytes, bytes, size_t(byte_count));
        // The unused trailing bits are not part of the set.
        set->bytes[byte_count - 1] &= static_cast<unsigned char>(0xFFu << unused);
    }
    set->bits = bits;
    return set;
}

KESTA_EXPORT kesta_bitset *kesta_bitset_dup(const kesta_bitset *set)
{
    if (!set) return nullptr;
    kesta_bitset *copy = kesta_bitset_empty();
    if (!copy || !reserve(copy, set->bits)) {
        kesta_bitset_free(copy);
        return nullptr;
    }
    if (set->bits) std::memcpy(copy->bytes, set->bytes, size_t(byte_count(set->bits)));
    copy->bits = set->bits;
    return copy;
}

KESTA_EXPORT void kesta_bitset_free(kesta_bitset *set)
{
    if (!set) return;
    kesta_free(set->bytes);
    kesta::destroy(set);
}

KESTA_EXPORT int kesta_bitset_set(kesta_bitset *set, int32_t n)
{
    if (!set || n < 0 || n == INT32_MAX) return 0;
    if (n >= set->bits) {
        if (!reserve(set, n + 1)) return 0;
        set->bits = n + 1;
    }
    set->bytes[n / 8] |= mask(n);
    return 1;
}

KESTA_EXPORT int kesta_bitset_clear(kesta_bitset *set, int32_t n)
{
    if (!set || n < 0) return 0;
    if (n < set->bits) set->bytes[n / 8] &= static_cast<unsigned char>(~mask(n));
    return 1;  // a bit outside the set is clear already
}

KESTA_EXPORT int kesta_bitset_isset(const kesta_bitset *set, int32_t n)
{
    if (!set || n < 0 || n >= set->bits) return 0;
    return (set->bytes[n / 8] & mask(n)) ? 1 : 0;
}

KESTA_EXPORT int32_t kesta_bitset_getbitcount(const kesta_bitset *set) { return set ? set->bits : 0; }

KESTA_EXPORT kesta_data_blob *kesta_bitset_getdata(const kesta_bitset *set, int32_t *unused)
{
    if (unused) *unused = 0;
    if (!set) return nullptr;
    int32_t n = byte_count(set->bits);
    kesta_data_blob *blob = kesta_data_blob_new(set->bytes, n);
    if (blob && unused) *unused = n * 8 - set->bits;
    return blob;
}

}  // extern "C"
