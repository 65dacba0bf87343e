// Helpers of the string tests: a source stream that cannot tell its size
// and gives short reads, and reproducible filler octets.
#pragma once

#include <algorithm>

#include "asn1_test.h"

namespace strings_test {

using asn1_test::Bytes;

// A stream over bytes that answers no size (nor position) query; reads give
// at most max_read octets.
struct Unsized {
    Bytes data;
    size_t max_read = 1000;
    size_t pos = 0;

    static int read(kesta_stream *s, unsigned char *buffer, int32_t n, int32_t *count, kesta_err_ctx *)
    {
        auto *u = static_cast<Unsized *>(kesta_stream_get_state(s));
        size_t c = std::min({size_t(n), u->data.size() - u->pos, u->max_read});
        std::copy_n(u->data.begin() + long(u->pos), c, buffer);
        u->pos += c;
        *count = int32_t(c);
        return 1;
    }
    static long ctrl(kesta_stream *s, int op, void *, kesta_err_ctx *)
    {
        auto *u = static_cast<Unsized *>(kesta_stream_get_state(s));
        if (op == KESTA_CTRL_RESET) {
            u->pos = 0;
            return 1;
        }
        if (op == KESTA_CTRL_EOF) return u->pos == u->data.size();
        return -2;  // no stream of the chain knows the control
    }
    asn1_test::Stream stream()
    {
        static const kesta_stream_method kMethod = {0x20077, nullptr, read, ctrl, nullptr};
        return asn1_test::Stream(kesta_stream_new_custom(&kMethod, this));
    }
};

inline Bytes pattern(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 13 + i / 509);
    return b;
}

}  // namespace strings_test
