// The allocator every library of the suite uses for memory that crosses a
// library boundary. Each block carries a header with its size, so that the
// whole block can be overwritten with zeros before it goes back to the heap.
#include "kesta/util.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// Kept to 16 bytes (one alignment unit): decoded structures are made of
// many small blocks, and every byte here is paid once per block.
struct Header {
    size_t size;
    int32_t line;  // where the block was asked for, for a debugger's eyes
    uint32_t magic;
};
static_assert(sizeof(Header) == 16, "the header stays one alignment unit");

constexpr uint32_t kMagic = 0x4b455354;  // marks a live block
constexpr size_t kAlign = alignof(std::max_align_t);
constexpr size_t kHeaderSize = (sizeof(Header) + kAlign - 1) / kAlign * kAlign;

Header *header_of(void *block)
{
    auto *h = reinterpret_cast<Header *>(static_cast<unsigned char *>(block) - kHeaderSize);
    // A pointer that is not one of our live blocks (foreign or freed twice)
    // would corrupt the heap; stopping here is the only safe answer.
    if (h->magic != kMagic) std::abort();
    return h;
}

}  // namespace

extern "C" {

KESTA_EXPORT void kesta_cleanse(void *p, size_t n)
{
    if (p && n) explicit_bzero(p, n);
}

KESTA_EXPORT void *kesta_malloc(size_t size, const char *file, int line)
{
    if (size == 0) size = 1;
    if (size > SIZE_MAX - kHeaderSize) return nullptr;
    void *raw = std::malloc(kHeaderSize + size);
    if (!raw) return nullptr;
    auto *h = static_cast<Header *>(raw);
    h->size = size;
    (void)file;
    h->line = line;
    h->magic = kMagic;
    return static_cast<unsigned char *>(raw) + kHeaderSize;
}

KESTA_EXPORT void kesta_free(void *block)
{
    if (!block) return;
    Header *h = header_of(block);
    size_t total = kHeaderSize + h->size;
    kesta_cleanse(h, total);
    std::free(h);
}

KESTA_EXPORT void *kesta_realloc(void *block, size_t size, const char *file, int line)
{
    if (!block) return kesta_malloc(size, file, line);
    size_t old = header_of(block)->size;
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
