// Data blobs: a byte count and a private copy of the bytes.
#include "internal.h"

#include <cstring>

extern "C" {

KESTA_EXPORT kesta_data_blob *kesta_data_blob_new(const unsigned char *bytes, int32_t length)
{
    if (length < 0 || (!bytes && length > 0)) return nullptr;
    auto *blob = static_cast<kesta_data_blob *>(KESTA_MALLOC(sizeof(kesta_data_blob)));
    if (!blob) return nullptr;
    blob->data = static_cast<unsigned char *>(KESTA_MALLOC(static_cast<size_t>(length)));
    if (!blob->data) {
        kesta_free(blob);
        return nullptr;
    }
    if (length) std::memcpy(blob->data, bytes, static_cast<size_t>(length));
    blob->length = length;
    return blob;
}

KESTA_EXPORT void kesta_data_blob_free(kesta_data_blob *blob)
{
    if (!blob) return;
    kesta_free(blob->data);
    kesta_free(blob);
}

}  // extern "C"
