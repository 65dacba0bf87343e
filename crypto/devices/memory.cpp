// Memory that the KestaPKICrypto interface hands to its callers.
#include "devices.h"

extern "C" {

KESTA_EXPORT void *KestaPKICryptoAllocMemory(int32_t size)
{
    return size < 0 ? nullptr : kesta_malloc(size_t(size), __FILE__, __LINE__);
}

KESTA_EXPORT void KestaPKICryptoFreeMemory(void *buffer) { kesta_free(buffer); }

}  // extern "C"
