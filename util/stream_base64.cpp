// Base64 filter: bytes written are encoded and the text goes to the stream
// below; reads take text from the stream below and return it decoded.
#include "stream.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr int32_t kTextPiece = 4096;  // characters read from below at a time
constexpr int32_t kBytePiece = 3072;  // bytes encoded at a time

class Base64Stream final : public kesta_stream {
public:
    Base64Stream(int encode_form, int32_t line_length, int decode_form)
        : kesta_stream(KESTA_STREAM_TYPE_BASE64), encode_form_(encode_form), line_length_(line_length),
          enc_(encode_form, line_length), dec_(decode_form)
    {
    }

    int write(const unsigned char *data, int32_t n, int32_t *written, kesta_err_ctx *) override
    {
        if (!next) return 0;
        char text[2 * (kBytePiece / 3 + 1) * 4 + 8];  // room for a newline after every character
        int ok = 1;
        for (int32_t done = 0; ok && done < n; done += kBytePiece) {
            int32_t piece = std::min(kBytePiece, n - done);
            int64_t k = enc_.update(data + done, piece, text);
            ok = kesta_stream_writen(next, text, int32_t(k));
        }
        kesta_cleanse(text, sizeof text);
        if (ok) *written = n;
        return ok;
    }

    int read(unsigned char *buffer, int32_t n, int32_t *count, kesta_err_ctx *ctx) override
    {
        if (!next || dec_.failed()) return 0;
        char text[kTextPiece];
        int32_t produced = 0;
        int ok = 1;
        while (produced < n) {
            if (queued_ < queue_end_) {
                int32_t take = std::min(n - produced, queue_end_ - queued_);
                std::memcpy(buffer + produced, queue_ + queued_, size_t(take));
                produced += take;
                queued_ += take;
                continue;
            }
            int32_t got = 0;
            if (!kesta_stream_read(next, text, sizeof text, &got, ctx)) ok = 0;
            if (!ok || got == 0) break;
            int64_t k = dec_.update(text, got, queue_);
            if (k < 0) ok = 0;
            if (!ok) break;
            queued_ = 0;
            queue_end_ = int32_t(k);
        }
        kesta_cleanse(text, sizeof text);
        if (ok) *count = produced;
        return ok;
    }

    long ctrl(int op, void *arg, kesta_err_ctx *ctx) override
    {
        switch (op) {
        case KESTA_CTRL_FLUSH: {
            if (!next) return 0;
            char text[16];  // four characters and their line breaks at most
            int64_t k = enc_.finish(text);
            return kesta_stream_writen(next, text, int32_t(k));
        }
        case KESTA_CTRL_EOF:
            // The whole text was read, it ended on a complete quantum and
            // every decoded byte was handed out.
            if (!dec_.complete() || queued_ < queue_end_) return 0;
            return next ? (kesta_stream_ctrl(next, KESTA_CTRL_EOF, nullptr, ctx) == 1 ? 1 : 0) : 1;
        case KESTA_CTRL_RESET:
            enc_ = kesta::Base64Encoder(encode_form_, line_length_);
            dec_.reset();
            queued_ = queue_end_ = 0;
            return next ? pass_down(op, arg, ctx) : 1;
        default: return pass_down(op, arg, ctx);
        }
    }

private:
    int encode_form_;
    int32_t line_length_;
    kesta::Base64Encoder enc_;
    kesta::Base64Decoder dec_;
    unsigned char queue_[kTextPiece / 4 * 3 + 3];  // decoded bytes not yet handed out
    int32_t queued_ = 0, queue_end_ = 0;
};

}  // namespace

extern "C" {

KESTA_EXPORT kesta_stream *kesta_stream_new_base64(int encode_form, int32_t line_length, int decode_form,
                                                   kesta_err_ctx *ctx)
{
    bool lines_ok = encode_form == KESTA_BASE64_ONE_LINE || (encode_form == KESTA_BASE64_LINES && line_length > 0);
    if (!lines_ok || (decode_form != KESTA_BASE64_STRICT && decode_form != KESTA_BASE64_LINES)) {
        kesta::report(ctx, kesta::kModule, __LINE__, KESTA_ERR_ARG_RANGE);
        return nullptr;
    }
    kesta_stream *s = kesta::make<Base64Stream>(encode_form, line_length, decode_form);
    if (!s) kesta::report(ctx, kesta::kModule, __LINE__, KESTA_ERR_MALLOC);
    return s;
}

}  // extern "C"
