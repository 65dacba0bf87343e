// Base64 encoder and decoder objects: a Base64 filter over a memory stream.
// An encoder writes bytes through the filter and reads the text from the
// memory stream; a decoder writes text into the memory stream and reads the
// bytes through the filter.
#include "devices.h"

namespace {

constexpr int32_t kLineLength = 64;
constexpr int32_t kMemoryBuffer = 1024;
constexpr int32_t kFinalCapacity = 64;

}  // namespace

struct kesta_pki_base64 {
    kesta_stream *memory;  // owned by the filter
    kesta_stream *filter;  // the top of the chain
    int32_t form;
    int32_t encoding;
};

namespace {

// An empty result: a one-byte buffer and length 0.
int32_t empty_result(unsigned char **out, int32_t *length)
{
    *length = 0;
    *out = static_cast<unsigned char *>(KestaPKICryptoAllocMemory(1));
    return *out ? KESTA_PKI_OK : KESTA_PKI_E_NO_MEMORY;
}

// Reads up to capacity bytes from the stream into a new buffer.
int32_t read_result(kesta_stream *from, int32_t capacity, unsigned char **out, int32_t *length)
{
    auto *buffer = static_cast<unsigned char *>(KestaPKICryptoAllocMemory(capacity));
    if (!buffer) return KESTA_PKI_E_NO_MEMORY;
    int32_t count = 0;
    if (kesta_stream_read(from, buffer, capacity, &count, nullptr) != 1) {
        KestaPKICryptoFreeMemory(buffer);
        return KESTA_PKI_FAIL;
    }
    *out = buffer;
    *length = count;
    return KESTA_PKI_OK;
}

}  // namespace

extern "C" {

KESTA_EXPORT KESTA_PKI_BASE64 KestaPKICryptoNewBase64(int32_t encode, int32_t flags)
{
    int32_t form = encode ? ((flags & 1) ? KESTA_BASE64_ONE_LINE : KESTA_BASE64_LINES)
                          : ((flags & 2) ? KESTA_BASE64_STRICT : KESTA_BASE64_LINES);
    kesta_stream *memory = kesta_stream_new_rwspecmem(kMemoryBuffer, 0);
    kesta_stream *filter = encode ? kesta_stream_new_base64(form, kLineLength, KESTA_BASE64_LINES, nullptr)
                                  : kesta_stream_new_base64(KESTA_BASE64_LINES, kLineLength, form, nullptr);
    if (!memory || !filter || kesta_stream_push(filter, memory) != 1) {
        kesta_stream_free(filter);
        kesta_stream_free(memory);
        return nullptr;
    }
    auto *b = static_cast<KESTA_PKI_BASE64>(KESTA_MALLOC(sizeof(kesta_pki_base64)));
    if (!b) {
        kesta_stream_freeall(filter);
        return nullptr;
    }
    *b = {memory, filter, form, encode ? 1 : 0};
    return b;
}

KESTA_EXPORT int32_t KestaPKICryptoBase64Update(KESTA_PKI_BASE64 base64, const unsigned char *data, int32_t length,
                                                unsigned char **out, int32_t *outLength)
{
    if (!base64) return KESTA_PKI_E_NULL_HANDLE;
    if (!out || !outLength || length < 0) return KESTA_PKI_E_ARGUMENT;
    if (length == 0) return empty_result(out, outLength);
    if (!data) return KESTA_PKI_E_ARGUMENT;
    int32_t capacity;
    if (base64->encoding) {
        int32_t c = int32_t(4 * int64_t(length) / 3);
        capacity = c / 16 + c + 8;
        if (kesta_stream_writen(base64->filter, data, length) != 1) return KESTA_PKI_FAIL;
        return read_result(base64->memory, capacity, out, outLength);
    }
    capacity = (length / 4) * 3 + 8;
    if (kesta_stream_writen(base64->memory, data, length) != 1) return KESTA_PKI_FAIL;
    return read_result(base64->filter, capacity, out, outLength);
}

KESTA_EXPORT int32_t KestaPKICryptoBase64Final(KESTA_PKI_BASE64 base64, unsigned char **out, int32_t *outLength)
{
    if (!base64) return KESTA_PKI_E_NULL_HANDLE;
    if (!out || !outLength) return KESTA_PKI_E_ARGUMENT;
    if (base64->encoding) {
        if (kesta_stream_ctrl(base64->filter, KESTA_CTRL_FLUSH, nullptr, nullptr) != 1) return KESTA_PKI_FAIL;
        return read_result(base64->memory, kFinalCapacity, out, outLength);
    }
    if (kesta_stream_ctrl(base64->filter, KESTA_CTRL_EOF, nullptr, nullptr) != 1) return KESTA_PKI_FAIL;
    return empty_result(out, outLength);
}

KESTA_EXPORT int32_t KestaPKICryptoFreeBase64(KESTA_PKI_BASE64 base64)
{
    if (!base64) return KESTA_PKI_OK;
    kesta_stream_freeall(base64->filter);
    kesta_free(base64);
    return KESTA_PKI_OK;
}

}  // extern "C"
