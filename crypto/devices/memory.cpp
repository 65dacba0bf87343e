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

int32_t kesta::devices::CopyLabel(const std::string &text, char **out)
{
    // Labels are UTF-8 here, the system's multibyte code page as well.
    kesta_ustring *check = text.empty() ? nullptr : kesta_ustring_newutf8(text.data(), int32_t(text.size()));
    if (!text.empty() && !check) return KESTA_PKI_FAIL;
    kesta_ustring_free(check);
    *out = CopyText(text.data(), text.size());
    return *out ? KESTA_PKI_OK : KESTA_PKI_E_NO_MEMORY;
}

extern "C" {

KESTA_EXPORT void *KestaPKICryptoAllocMemory(int32_t size)
{
    return size < 0 ? nullptr : kesta_malloc(size_t(size), __FILE__, __LINE__);
}

KESTA_EXPORT void KestaPKICryptoFreeMemory(void *buffer) { kesta_free(buffer); }

}  // extern "C"
