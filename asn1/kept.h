// Kept encodings: the values that write back the octets they were read from
// (names, their attribute-value pairs, certificates, CRLs, certification
// requests) hold those octets in a Kept record and share these helpers.
#pragma once

#include "codec.h"

namespace kesta::asn1 {

struct Kept {
    unsigned char *octets;
    int32_t length;
    int32_t valid;
};

inline void kept_release(Kept &k)
{
    kesta_free(k.octets);
    k = Kept{};
}

// Everything a memory stream holds becomes the kept octets.
inline int kept_take(Kept &k, kesta_stream *mem)
{
    unsigned char *bytes = nullptr;
    int32_t length = 0;
    if (kesta_memstreamdeatch(mem, &bytes, &length) != 1) return 0;
    kept_release(k);
    k.octets = bytes;
    k.length = length;
    k.valid = 1;
    return 1;
}

inline Kept *kept_at(void *record, size_t offset)
{
    return reinterpret_cast<Kept *>(static_cast<char *>(record) + offset);
}

// The whole encoding of a value of `type` (its own or the generic writer) in
// new kept octets; entries pushed as the encoder pushes them.
KESTA_ASN1_INTERNAL int kept_fill_value(Kept &k, int32_t type, void *value, int32_t initial_size,
                                        const char *module, kesta_err_ctx *ctx);

// Whole-element writer of a kept type: without valid kept octets the element
// (universal SEQUENCE, the type's content functions) is built in a memory
// stream of initial_size and kept; then the kept octets are written.
KESTA_ASN1_INTERNAL int kept_encode(kesta_stream *stream, int32_t type, void *value, Kept *k,
                                    int32_t initial_size, const char *module, kesta_err_ctx *ctx);

// Whole-element reader of a kept type: one element is read as it stands, its
// identifier must be universal SEQUENCE (0x1020A; a primitive one 0x1026A when
// form_code is set, else 0x1020A), the content is decoded from the octets
// read, and they become the value's kept octets (at kept_offset of its record).
KESTA_ASN1_INTERNAL int kept_decode(kesta_stream *stream, int32_t type, void **value, size_t kept_offset,
                                    bool form_code, int32_t *read, const char *module,
                                    kesta_err_ctx *ctx);

// Decodes exactly one value of type from bytes (all of them).
KESTA_ASN1_INTERNAL int decode_exact(const unsigned char *bytes, int32_t length, int32_t type,
                                     void **value, const char *module, kesta_err_ctx *ctx);

}  // namespace kesta::asn1
