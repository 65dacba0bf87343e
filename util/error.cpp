// Error context: the list of entries a failing function leaves for its
// caller, and the wording of the library's own codes.
#include "internal.h"

#include <deque>
#include <string>

namespace {

struct Wording {
    int32_t code;
    bool stream;  // worded by kesta_igetStreamError rather than kesta_igetGeneralError
    const char *text;
};

// Every code kesta_util words, in one place.
constexpr Wording kWordings[] = {
    {KESTA_ERR_MALLOC, false, "allocation failed"},
    {KESTA_ERR_ARG_RANGE, false, "argument value out of range"},
    {KESTA_ERR_ARG_MISSING, false, "argument missing"},
    {KESTA_ERR_LENGTH_MISMATCH, false, "written length differs from the declared one"},
    {KESTA_ERR_STREAM_OPEN, true, "file open failed"},
    {KESTA_ERR_STREAM_NO_STATE, true, "stream has no state"},
    {KESTA_ERR_STREAM_READ_MODE, true, "bad read mode"},
    {KESTA_ERR_STREAM_REWIND, true, "rewind failed"},
    {KESTA_ERR_STREAM_NO_NEXT, true, "stream has no next stream"},
    {KESTA_ERR_BASE64_DECODE, true, "Base64 decoding failed"},
    {KESTA_ERR_PEM_DECODE, true, "PEM decoding failed"},
};

const char *wording(int32_t code, bool stream)
{
    for (const auto &w : kWordings)
        if (w.code == code && w.stream == stream) return w.text;
    return nullptr;
}

struct Entry {
    std::string module, message;
    bool has_module, has_message;
    int line;
    int32_t code;
};

}  // namespace

// A deque keeps its elements in place as it grows, so the texts handed out by
// kesta_err_ctx_get stay valid until the context is cleared.
struct kesta_err_ctx {
    std::deque<Entry> entries;
};

namespace kesta {

void report(kesta_err_ctx *ctx, const char *module, int line, int32_t code)
{
    const char *text = wording(code, false);
    kesta_err_ctx_put(ctx, module, line, code, text ? text : wording(code, true));
}

}  // namespace kesta

extern "C" {

KESTA_EXPORT kesta_err_ctx *kesta_err_ctx_new(void) { return new (std::nothrow) kesta_err_ctx; }

KESTA_EXPORT void kesta_err_ctx_free(kesta_err_ctx *ctx) { delete ctx; }

KESTA_EXPORT void kesta_err_ctx_put(kesta_err_ctx *ctx, const char *module, int line, int32_t code,
                                    const char *message)
{
    if (!ctx) return;
    try {
        ctx->entries.push_back(Entry{module ? module : "", message ? message : "", module != nullptr,
                                     message != nullptr, line, code});
    } catch (...) {
        // Out of memory while reporting: the entry is lost, the caller still fails.
    }
}

KESTA_EXPORT int32_t kesta_err_ctx_count(const kesta_err_ctx *ctx)
{
    return ctx ? static_cast<int32_t>(ctx->entries.size()) : 0;
}

KESTA_EXPORT int kesta_err_ctx_get(const kesta_err_ctx *ctx, int32_t index, const char **module,
                                   int *line, int32_t *code, const char **message)
{
    if (!ctx || index < 0 || static_cast<size_t>(index) >= ctx->entries.size()) return 0;
    const Entry &e = ctx->entries[static_cast<size_t>(index)];
    if (module) *module = e.has_module ? e.module.c_str() : nullptr;
    if (line) *line = e.line;
    if (code) *code = e.code;
    if (message) *message = e.has_message ? e.message.c_str() : nullptr;
    return 1;
}

KESTA_EXPORT void kesta_err_ctx_clear(kesta_err_ctx *ctx)
{
    if (ctx) ctx->entries.clear();
}

KESTA_EXPORT const char *kesta_igetGeneralError(int32_t code) { return wording(code, false); }

KESTA_EXPORT const char *kesta_igetStreamError(int32_t code) { return wording(code, true); }

}  // extern "C"
