// The stream record behind the opaque kesta_stream of util.h. Every kind of
// stream (memory, file, null, filters, custom filters) derives from it.
#pragma once

#include "internal.h"

struct kesta_stream {
    explicit kesta_stream(int32_t kind) : type(kind) {}
    virtual ~kesta_stream() = default;
    kesta_stream(const kesta_stream &) = delete;
    kesta_stream &operator=(const kesta_stream &) = delete;

    // Called with n > 0 and a valid pointer; store the count and return 1, or 0.
    // ctx is the error context of the call that got here (may be NULL).
    virtual int write(const unsigned char *data, int32_t n, int32_t *written, kesta_err_ctx *ctx) = 0;
    virtual int read(unsigned char *buffer, int32_t n, int32_t *count, kesta_err_ctx *ctx) = 0;
    // Controls this stream does not know go to the stream below.
    virtual long ctrl(int op, void *arg, kesta_err_ctx *ctx) { return pass_down(op, arg, ctx); }
    // A copy with the running state, for the digest and HMAC filters.
    virtual kesta_stream *copy() const { return nullptr; }
    virtual void *state() const { return nullptr; }
    // Memory streams: every byte held, read or not (without moving the position).
    virtual bool held_bytes(const unsigned char **bytes, int32_t *length) const
    {
        (void)bytes;
        (void)length;
        return false;
    }
    // Memory streams: hand the unread bytes to the caller and become empty.
    virtual int detach(unsigned char **bytes, int32_t *length)
    {
        (void)bytes;
        (void)length;
        return 0;
    }

    long pass_down(int op, void *arg, kesta_err_ctx *ctx) const
    {
        return next ? kesta_stream_ctrl(next, op, arg, ctx) : -2;
    }

    const int32_t type;
    kesta_stream *next = nullptr;  // the stream below
    kesta_stream *prev = nullptr;  // the filter above, if any
};

namespace kesta {

constexpr int32_t kStreamClassMask = 0xF0000;
constexpr int32_t kFilterClass = 0x10000;
inline constexpr const char *kModule = "KESTA_UTIL_Stream";

// Answers a control that stores a 32-bit count at arg.
inline long answer(void *arg, int64_t value)
{
    if (!arg || value < 0 || value > INT32_MAX) return 0;
    *static_cast<int32_t *>(arg) = static_cast<int32_t>(value);
    return 1;
}

// The offset a seek control carries: the 32-bit value at arg.
inline bool seek_offset(const void *arg, int64_t *offset)
{
    if (!arg) return false;
    *offset = *static_cast<const int32_t *>(arg);
    return *offset >= 0;
}

}  // namespace kesta
