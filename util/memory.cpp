// The allocator every library of the suite uses for memory that crosses a
// library boundary. Every block is overwritten with zeros, the whole of it,
// before it goes back to the heap. Blocks are the heap's own: it knows each
// block's size (malloc_usable_size), so nothing is put in front of a block;
// decoded structures are made of many small blocks, where a header of 16
// octets was a third of their memory.
#include "kesta/util.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <ctime>
#include <strings.h>
#include <sys/random.h>

namespace {

// A released block keeps a mark in its third word, beyond the two words the
// heap's free lists write, so that releasing it a second time stops the
// process instead of wiping and freeing memory that may belong to another
// owner by then. The mark is drawn per process, so that no content a live
// block is given can pass for it; a new block clears the word.
constexpr size_t kMarkAt = 2 * sizeof(void *);

uint64_t released_mark()
{
    static const uint64_t mark = [] {
        uint64_t drawn = 0;
        if (getrandom(&drawn, sizeof drawn, 0) != ssize_t(sizeof drawn))
            drawn = uint64_t(time(nullptr)) * 0x9E3779B97F4A7C15ULL ^ uint64_t(uintptr_t(&drawn));
        return drawn | 1;  // never 0, the cleared word
    }();
    return mark;
}

bool has_mark(size_t usable) { return usable >= kMarkAt + sizeof(uint64_t); }

}  // namespace

extern "C" {

KESTA_EXPORT void kesta_cleanse(void *p, size_t n)
{
    if (p && n) explicit_bzero(p, n);
}

KESTA_EXPORT void *kesta_malloc(size_t size, const char *file, int line)
{
    (void)file;
    (void)line;
    if (size == 0) size = 1;
    if (size > size_t(PTRDIFF_MAX)) return nullptr;
    auto *block = static_cast<unsigned char *>(std::malloc(size));
    if (!block) return nullptr;
    if (has_mark(malloc_usable_size(block))) std::memset(block + kMarkAt, 0, sizeof(uint64_t));
    return block;
}

KESTA_EXPORT void kesta_free(void *block)
{
    if (!block) return;
    auto *bytes = static_cast<unsigned char *>(block);
    const size_t usable = malloc_usable_size(block);
    const uint64_t mark = released_mark();
    if (has_mark(usable)) {
        uint64_t word;
        std::memcpy(&word, bytes + kMarkAt, sizeof word);
        if (word == mark) std::abort();
    }
    kesta_cleanse(bytes, usable);
    if (has_mark(usable)) {
        std::memcpy(bytes + kMarkAt, &mark, sizeof mark);
        // A store into a block about to be freed is otherwise dropped.
        asm volatile("" : : "r"(bytes) : "memory");
    }
    std::free(block);
}

KESTA_EXPORT void *kesta_realloc(void *block, size_t size, const char *file, int line)
{
    if (!block) return kesta_malloc(size, file, line);
    const size_t old = malloc_usable_size(block);
    // Always move: growing in place with realloc could leave a copy of the
    // old contents behind in memory we no longer control.
    void *fresh = kesta_malloc(size, file, line);
    if (!fresh) return nullptr;
    std::memcpy(fresh, block, old < size ? old : (size ? size : 1));
    kesta_free(block);
    return fresh;
}

KESTA_EXPORT char *kesta_strdup(const char *text, const char *file, int line)
{
    if (!text) return nullptr;
    size_t n = std::strlen(text);
    auto *copy = static_cast<char *>(kesta_malloc(n + 1, file, line));
    if (copy) std::memcpy(copy, text, n + 1);
    return copy;
}

}  // extern "C"
