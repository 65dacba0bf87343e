// Hash and HMAC handles over the utility library's filter streams, and the
// one-shot digest and MAC functions.
#include <kesta/crypto.h>

struct kesta_crypto_hash_handle {
    kesta_stream *stream;  // the filter on top of a null sink; owned
    const kesta_hash_method *method;
};

namespace {

// Pushes filter onto sink and returns the chain's head. Takes both; on any
// failure (either missing, or the push refused) both are released.
kesta_stream *chain(kesta_stream *sink, kesta_stream *filter)
{
    if (sink && filter && kesta_stream_push(filter, sink) == 1) return filter;
    if (filter) kesta_stream_free(filter);
    if (sink) kesta_stream_free(sink);
    return nullptr;
}

// A digest filter, or with hmac an HMAC filter, over a fresh null sink.
kesta_stream *make_chain(const kesta_hash_method *method, bool hmac, const unsigned char *key,
                         int32_t key_length)
{
    kesta_stream *sink = kesta_stream_new_null(nullptr);
    if (!sink) return nullptr;
    return chain(sink, hmac ? kesta_stream_new_hmac(method, key, key_length, nullptr)
                            : kesta_stream_new_md(method, nullptr));
}

kesta_crypto_hash_handle *make_handle(kesta_stream *chain, const kesta_hash_method *method)
{
    if (!chain) return nullptr;
    auto *handle = static_cast<kesta_crypto_hash_handle *>(
        kesta_malloc(sizeof(kesta_crypto_hash_handle), __FILE__, __LINE__));
    if (!handle) {
        kesta_stream_freeall(chain);
        return nullptr;
    }
    handle->stream = chain;
    handle->method = method;
    return handle;
}

bool is_hmac(const kesta_crypto_hash_handle *handle)
{
    return kesta_stream_gettype(handle->stream) == KESTA_STREAM_TYPE_HMAC;
}

int finish(kesta_crypto_hash_handle *handle, int control, unsigned char *out)
{
    if (!handle || !out) return 0;
    return kesta_stream_ctrl(handle->stream, control, out, 0) == 1 ? 1 : 0;
}

// The length rule shared by the one-shots: a NULL out asks for the length,
// a short capacity fails without touching *out_length.
int one_shot(kesta_crypto_hash_handle *handle, const unsigned char *data, int32_t length,
             unsigned char *out, int32_t *out_length, int control)
{
    if (!handle) return 0;
    int32_t need = handle->method->digest_length;
    int ok = 0;
    if (!out) {
        *out_length = need;
        ok = 1;
    } else if (*out_length >= need) {
        *out_length = need;
        ok = kesta_crypto_hash_update(handle, data, length) && finish(handle, control, out);
    }
    kesta_crypto_hash_free(handle);
    return ok;
}

}  // namespace

extern "C" {

KESTA_EXPORT kesta_crypto_hash_handle *kesta_crypto_hash_new(const kesta_hash_method *table)
{
    if (!table) return nullptr;
    return make_handle(make_chain(table, false, nullptr, 0), table);
}

KESTA_EXPORT kesta_crypto_hash_handle *kesta_crypto_hmac_new(const kesta_hash_method *table,
                                                             const unsigned char *key,
                                                             int32_t key_length)
{
    if (!table || key_length < 0 || (!key && key_length > 0)) return nullptr;
    return make_handle(make_chain(table, true, key, key_length), table);
}

KESTA_EXPORT int kesta_crypto_hash_update(kesta_crypto_hash_handle *handle, const unsigned char *data,
                                          int32_t length)
{
    if (!handle || length < 0) return 0;
    if (length == 0) return 1;
    if (!data) return 0;
    return kesta_stream_write(handle->stream, data, length, nullptr, nullptr) == 1 ? 1 : 0;
}

KESTA_EXPORT int kesta_crypto_hash_final(kesta_crypto_hash_handle *handle, unsigned char *out)
{
    return finish(handle, KESTA_CTRL_MD_FINAL, out);
}

KESTA_EXPORT int kesta_crypto_hmac_final(kesta_crypto_hash_handle *handle, unsigned char *out)
{
    return finish(handle, KESTA_CTRL_HMAC_FINAL, out);
}

KESTA_EXPORT int32_t kesta_crypto_hash_gethashlength(const kesta_crypto_hash_handle *handle)
{
    return handle ? handle->method->digest_length : -1;
}

KESTA_EXPORT int32_t kesta_crypto_hash_getblocklength(const kesta_crypto_hash_handle *handle)
{
    return handle ? handle->method->block_length : -1;
}

KESTA_EXPORT int kesta_crypto_hash_reset(kesta_crypto_hash_handle *handle)
{
    if (!handle || is_hmac(handle)) return 0;
    kesta_stream *chain = make_chain(handle->method, false, nullptr, 0);
    if (!chain) return 0;
    kesta_stream_freeall(handle->stream);
    handle->stream = chain;
    return 1;
}

KESTA_EXPORT kesta_crypto_hash_handle *kesta_crypto_hash_dup(const kesta_crypto_hash_handle *handle)
{
    if (!handle) return nullptr;
    kesta_stream *source = kesta_stream_find_type(handle->stream, 1, KESTA_STREAM_TYPE_MD);
    if (!source) source = kesta_stream_find_type(handle->stream, 1, KESTA_STREAM_TYPE_HMAC);
    if (!source) return nullptr;
    kesta_stream *sink = kesta_stream_new_null(nullptr);
    if (!sink) return nullptr;
    return make_handle(chain(sink, kesta_stream_md_dup(source)), handle->method);
}

KESTA_EXPORT void kesta_crypto_hash_free(kesta_crypto_hash_handle *handle)
{
    if (!handle) return;
    kesta_stream_freeall(handle->stream);
    kesta_free(handle);
}

// The HMAC handle is the same record: these names share the hash bodies.
KESTA_EXPORT int kesta_crypto_hmac_update(kesta_crypto_hash_handle *, const unsigned char *, int32_t)
    __attribute__((alias("kesta_crypto_hash_update")));
KESTA_EXPORT int32_t kesta_crypto_hmac_gethmaclength(const kesta_crypto_hash_handle *)
    __attribute__((alias("kesta_crypto_hash_gethashlength")));
KESTA_EXPORT void kesta_crypto_hmac_free(kesta_crypto_hash_handle *)
    __attribute__((alias("kesta_crypto_hash_free")));

KESTA_EXPORT int kesta_crypto_hash(const kesta_hash_method *table, const unsigned char *data,
                                   int32_t length, unsigned char *out, int32_t *out_length)
{
    if (!table || length < 0 || !out_length || (!data && length != 0)) return 0;
    return one_shot(kesta_crypto_hash_new(table), data, length, out, out_length,
                    KESTA_CTRL_MD_FINAL);
}

KESTA_EXPORT int kesta_crypto_hmac(const kesta_hash_method *table, const unsigned char *key,
                                   int32_t key_length, const unsigned char *data, int32_t data_length,
                                   unsigned char *out, int32_t *out_length)
{
    if (!table || data_length < 0 || !out_length || key_length < 0 || (!key && key_length != 0) ||
        (!data && data_length != 0))
        return 0;
    return one_shot(kesta_crypto_hmac_new(table, key, key_length), data, data_length, out,
                    out_length, KESTA_CTRL_HMAC_FINAL);
}

#define KESTA_ONE_SHOT(name)                                                                  \
    KESTA_EXPORT int kesta_crypto_##name(const unsigned char *data, int32_t length,          \
                                         unsigned char *out, int32_t *out_length)            \
    {                                                                                         \
        return kesta_crypto_hash(kesta_crypto_##name##_function(), data, length, out,         \
                                 out_length);                                                 \
    }
KESTA_ONE_SHOT(md5)
KESTA_ONE_SHOT(sha1)
KESTA_ONE_SHOT(sha224)
KESTA_ONE_SHOT(sha256)
KESTA_ONE_SHOT(sha384)
KESTA_ONE_SHOT(sha512)
KESTA_ONE_SHOT(sm3)
#undef KESTA_ONE_SHOT

}  // extern "C"
