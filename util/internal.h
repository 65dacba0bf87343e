// Helpers shared by the modules of kesta_util; not part of the public API.
#pragma once

#include "kesta/util.h"

#include <cstdint>
#include <new>
#include <utility>

namespace kesta {

// Objects of the library live in kesta_malloc memory, so that freeing them
// wipes them like every other block (a stream may hold key material).
template <class T, class... A>
T *make(A &&...args)
{
    void *p = kesta_malloc(sizeof(T), __FILE__, __LINE__);
    if (!p) return nullptr;
    return new (p) T(std::forward<A>(args)...);
}

template <class T>
void destroy(T *p)
{
    if (!p) return;
    p->~T();
    kesta_free(p);
}

// Puts an entry with the library's own wording of a general or stream code.
void report(kesta_err_ctx *ctx, const char *module, int line, int32_t code);

// Base64 text coding, shared by the one-shot functions and the Base64 filter.
class Base64Encoder {
public:
    // form: KESTA_BASE64_LINES (line_length > 0) or KESTA_BASE64_ONE_LINE.
    Base64Encoder(int form, int32_t line_length) : lines_(form == KESTA_BASE64_LINES), width_(line_length) {}
    // Upper bound of the text produced by update(n bytes) followed by finish().
    int64_t max_text(int64_t n) const;
    // Encodes n bytes into out (room: max_text(n)); returns the characters written.
    int64_t update(const unsigned char *data, int64_t n, char *out);
    // Writes the held tail with "=" padding and ends the last line; returns the count.
    int64_t finish(char *out);

private:
    int64_t put(char c, char *out, int64_t at);
    bool lines_;
    int32_t width_;
    int32_t column_ = 0;
    unsigned char tail_[3] = {};
    int held_ = 0;
};

class Base64Decoder {
public:
    // form: KESTA_BASE64_STRICT or KESTA_BASE64_LINES (white space skipped).
    explicit Base64Decoder(int form) : skip_space_(form == KESTA_BASE64_LINES) {}
    // Decodes n characters into out (room: n / 4 * 3 + 3); returns the bytes
    // written, or -1 once the text is invalid (the decoder stays failed).
    int64_t update(const char *text, int64_t n, unsigned char *out);
    // True when everything fed so far forms complete, valid Base64.
    bool complete() const { return !failed_ && count_ == 0; }
    bool failed() const { return failed_; }
    void reset() { *this = Base64Decoder(skip_space_ ? KESTA_BASE64_LINES : KESTA_BASE64_STRICT); }

private:
    bool skip_space_;
    bool failed_ = false;
    bool ended_ = false;  // a quantum with "=" padding ended the text
    int count_ = 0;       // characters of the current quantum
    int pad_ = 0;         // "=" characters of the current quantum
    uint32_t bits_ = 0;
};

}  // namespace kesta
