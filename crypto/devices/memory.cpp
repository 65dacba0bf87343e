// Memory that the KestaPKICrypto interface hands to its callers.
#include "devices.h"

#include <cstring>

char *kesta::devices::CopyText(const char *text, size_t length)
{
    char *out = static_cast<char *>(KestaPKICryptoAllocMemory(int32_t(length + 1)));
    if (!out) return nullptr;
    if (length) std::memcpy(out, text, length);
    out[length] = '\0';
    return out;
}

extern "C" {

KESTA_EXPORT void *KestaPKICryptoAllocMemory(int32_t size)
{
    return size < 0 ? nullptr : kesta_malloc(size_t(size), __FILE__, __LINE__);
}

KESTA_EXPORT void KestaPKICryptoFreeMemory(void *buffer) { kesta_free(buffer); }

}  // extern "C"
