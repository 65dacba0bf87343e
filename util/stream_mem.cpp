// Memory streams: growable read-write buffers, read-only views (a private
// copy or the caller's bytes in place) and the read-write stream whose reads
// remove the bytes they return.
#include "stream.h"

#include <algorithm>
#include <cstring>

namespace {

class MemStream final : public kesta_stream {
public:
    struct Options {
        bool read_only;
        bool consume;  // reads remove the bytes they return
    };

    // data: the bytes to start with; owned (kesta_malloc memory, capacity cap) or borrowed.
    MemStream(const unsigned char *data, unsigned char *owned, int32_t cap, int32_t length, Options o)
        : kesta_stream(KESTA_STREAM_TYPE_MEM), data_(data), owned_(owned), cap_(cap), end_(length), opt_(o)
    {
    }
    ~MemStream() override { kesta_free(owned_); }

    int write(const unsigned char *bytes, int32_t n, int32_t *written, kesta_err_ctx *) override
    {
        if (opt_.read_only) return 0;
        int64_t needed = int64_t(end_ - base_) + n;
        if (needed > INT32_MAX) return 0;
        if (int64_t(end_) + n > cap_ && base_ > 0) compact();
        if (end_ + n > cap_) {
            int64_t cap = std::max<int64_t>(needed, std::min<int64_t>(int64_t(cap_) * 2, INT32_MAX));
            auto *grown = static_cast<unsigned char *>(kesta_realloc(owned_, size_t(cap), __FILE__, __LINE__));
            if (!grown) return 0;
            owned_ = grown;
            data_ = grown;
            cap_ = int32_t(cap);
        }
        std::memcpy(owned_ + end_, bytes, size_t(n));
        end_ += n;
        *written = n;
        return 1;
    }

    int read(unsigned char *buffer, int32_t n, int32_t *count, kesta_err_ctx *) override
    {
        int32_t c = std::min(n, end_ - pos_);
        if (c > 0) std::memcpy(buffer, data_ + pos_, size_t(c));
        pos_ += c;
        if (opt_.consume) base_ = pos_;
        *count = c;
        return 1;
    }

    long ctrl(int op, void *arg, kesta_err_ctx *) override
    {
        int64_t offset = 0;
        switch (op) {
        case KESTA_CTRL_RESET: pos_ = base_; return 1;
        case KESTA_CTRL_GET_SIZE: return kesta::answer(arg, end_ - base_);
        case KESTA_CTRL_GET_POS: return kesta::answer(arg, pos_ - base_);
        case KESTA_CTRL_PENDING: return kesta::answer(arg, end_ - pos_);
        case KESTA_CTRL_EOF: return pos_ == end_ ? 1 : 0;
        case KESTA_CTRL_FLUSH: return 1;
        case KESTA_CTRL_SEEK:
            if (!kesta::seek_offset(arg, &offset) || offset > end_ - base_) return 0;
            pos_ = base_ + int32_t(offset);
            if (opt_.consume) base_ = pos_;
            return 1;
        default: return -2;
        }
    }

    bool held_bytes(const unsigned char **bytes, int32_t *length) const override
    {
        *bytes = data_ + base_;
        *length = end_ - base_;
        return true;
    }

    int detach(unsigned char **bytes, int32_t *length) override
    {
        int32_t n = end_ - pos_;
        unsigned char *out;
        if (owned_ && pos_ == 0) {
            out = owned_;  // hand the buffer itself over
            owned_ = nullptr;
        } else {
            out = static_cast<unsigned char *>(KESTA_MALLOC(size_t(n)));
            if (!out) return 0;
            if (n) std::memcpy(out, data_ + pos_, size_t(n));
            kesta_free(owned_);
            owned_ = nullptr;
        }
        data_ = nullptr;
        cap_ = end_ = pos_ = base_ = 0;
        *bytes = out;
        *length = n;
        return 1;
    }

private:
    // Moves the unread bytes to the front of the buffer and wipes the rest.
    void compact()
    {
        int32_t n = end_ - base_;
        std::memmove(owned_, owned_ + base_, size_t(n));
        kesta_cleanse(owned_ + n, size_t(cap_ - n));
        pos_ -= base_;
        end_ = n;
        base_ = 0;
    }

    const unsigned char *data_;
    unsigned char *owned_;
    int32_t cap_;
    int32_t end_;
    int32_t pos_ = 0;
    int32_t base_ = 0;  // bytes before it were removed by reads (consume mode only)
    Options opt_;
};

kesta_stream *new_writable(int32_t capacity, bool consume)
{
    if (capacity < 0) return nullptr;
    unsigned char *buf = nullptr;
    if (capacity > 0) {
        buf = static_cast<unsigned char *>(KESTA_MALLOC(size_t(capacity)));
        if (!buf) return nullptr;
    }
    kesta_stream *s = kesta::make<MemStream>(buf, buf, capacity, 0, MemStream::Options{false, consume});
    if (!s) kesta_free(buf);
    return s;
}

}  // namespace

extern "C" {

KESTA_EXPORT kesta_stream *kesta_stream_new_mem(int32_t initial_size)
{
    return new_writable(initial_size, false);
}

KESTA_EXPORT kesta_stream *kesta_stream_new_rwspecmem(int32_t buffer_size, int32_t flags)
{
    if (flags != 0) return nullptr;
    return new_writable(buffer_size, true);
}

KESTA_EXPORT kesta_stream *kesta_stream_new_romem(const unsigned char *bytes, int32_t length, int copy)
{
    if (length < 0 || (!bytes && length > 0) || (copy != 0 && copy != 1)) return nullptr;
    unsigned char *owned = nullptr;
    if (copy) {
        owned = static_cast<unsigned char *>(KESTA_MALLOC(size_t(length)));
        if (!owned) return nullptr;
        if (length) std::memcpy(owned, bytes, size_t(length));
        bytes = owned;
    }
    kesta_stream *s = kesta::make<MemStream>(bytes, owned, length, length, MemStream::Options{true, false});
    if (!s) kesta_free(owned);
    return s;
}

}  // extern "C"
