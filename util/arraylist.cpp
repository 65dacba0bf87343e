// Array lists of item pointers that own their items, and binary search.
#include "internal.h"

#include <algorithm>
#include <cstring>

struct kesta_arraylist {
    void **items = nullptr;  // kesta_malloc memory, capacity entries
    int32_t capacity = 0;
    int32_t count = 0;
    kesta_free_fn free_item = nullptr;
};

namespace {

bool reserve(kesta_arraylist *list, int64_t wanted)
{
    if (wanted <= list->capacity) return true;
    constexpr int64_t kMax = INT32_MAX / int64_t(sizeof(void *));
    if (wanted > kMax) return false;
    int64_t cap = std::max<int64_t>(wanted, std::min<int64_t>(std::max<int64_t>(int64_t(list->capacity) * 2, 8), kMax));
    auto *grown = static_cast<void **>(kesta_realloc(list->items, size_t(cap) * sizeof(void *), __FILE__, __LINE__));
    if (!grown) return false;
    list->items = grown;
    list->capacity = int32_t(cap);
    return true;
}

bool inside(const kesta_arraylist *list, int32_t index) { return list && index >= 0 && index < list->count; }

void release(const kesta_arraylist *list, void *item)
{
    if (list->free_item) list->free_item(item);
}

}  // namespace

extern "C" {

KESTA_EXPORT kesta_arraylist *kesta_arraylist_new(int32_t initial_capacity, kesta_free_fn free_item)
{
    if (initial_capacity < 0) return nullptr;
    kesta_arraylist *list = kesta::make<kesta_arraylist>();
    if (!list) return nullptr;
    list->free_item = free_item;
    if (!reserve(list, initial_capacity)) {
        kesta::destroy(list);
        return nullptr;
    }
    return list;
}

KESTA_EXPORT void kesta_arraylist_free(kesta_arraylist *list)
{
    if (!list) return;
    for (int32_t i = 0; i < list->count; ++i) release(list, list->items[i]);
    kesta_free(list->items);
    kesta::destroy(list);
}

KESTA_EXPORT int32_t kesta_arraylist_count(const kesta_arraylist *list) { return list ? list->count : 0; }

KESTA_EXPORT void *kesta_arraylist_getitemref(const kesta_arraylist *list, int32_t index)
{
    return inside(list, index) ? list->items[index] : nullptr;
}

KESTA_EXPORT int kesta_arraylist_insert(kesta_arraylist *list, int32_t index, void *item)
{
    if (!list || index < 0 || index > list->count || !reserve(list, int64_t(list->count) + 1)) return 0;
    std::memmove(list->items + index + 1, list->items + index, size_t(list->count - index) * sizeof(void *));
    list->items[index] = item;
    ++list->count;
    return 1;
}

KESTA_EXPORT int kesta_arraylist_add(kesta_arraylist *list, void *item)
{
    return list ? kesta_arraylist_insert(list, list->count, item) : 0;
}

KESTA_EXPORT int kesta_arraylist_set(kesta_arraylist *list, int32_t index, void *item)
{
    if (!inside(list, index)) return 0;
    void *old = list->items[index];
    list->items[index] = item;
    if (old != item) release(list, old);
    return 1;
}

KESTA_EXPORT void *kesta_arraylist_take(kesta_arraylist *list, int32_t index)
{
    if (!inside(list, index)) return nullptr;
    void *item = list->items[index];
    std::memmove(list->items + index, list->items + index + 1, size_t(list->count - index - 1) * sizeof(void *));
    --list->count;
    return item;
}

KESTA_EXPORT int kesta_arraylist_remove(kesta_arraylist *list, int32_t index)
{
    if (!inside(list, index)) return 0;
    release(list, kesta_arraylist_take(list, index));
    return 1;
}

KESTA_EXPORT void *kesta_bsearch(const void *key, const void *base, size_t count, size_t size,
                                 int (*compare)(const void *key, const void *element))
{
    if (!compare || size == 0 || (!base && count > 0)) return nullptr;
    size_t lo = 0, hi = count;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        const void *element = static_cast<const unsigned char *>(base) + mid * size;
        int c = compare(key, element);
        if (c == 0) return const_cast<void *>(element);
        if (c < 0) hi = mid;
        else lo = mid + 1;
    }
    return nullptr;
}

}  // extern "C"
