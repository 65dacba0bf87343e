// Kept encodings: the values that write back the octets they were read from
// (names, their attribute-value pairs, certificates, CRLs, certification
// requests) hold those octets in a Kept record and share these helpers.
#pragma once

#include "codec.h"

#include <initializer_list>

// Borrowed getters of a record member, for every module: NULL for a NULL
// record and, in the _OPT form, for an optional member whose present flag is
// clear; _HAS gives that flag as 1 or 0 (0 for a NULL record).
#define KESTA_ASN1_GETTER(name, R, field) \
    extern "C" KESTA_EXPORT decltype(R::field) name(const R *v) { return v ? v->field : nullptr; }
#define KESTA_ASN1_GETTER_OPT(name, R, field, flag) \
    extern "C" KESTA_EXPORT decltype(R::field) name(const R *v) { return v && v->flag ? v->field : nullptr; }
#define KESTA_ASN1_HAS(name, R, flag) \
    extern "C" KESTA_EXPORT int name(const R *v) { return v && v->flag ? 1 : 0; }

namespace kesta::asn1 {

struct Kept {
    unsigned char *octets;
    int32_t length;
    int32_t valid;
    int32_t borrowed;  // the octets lie inside another Kept of the same value
};

inline void kept_release(Kept &k)
{
    if (!k.borrowed) kesta_free(k.octets);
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
// The kept octets in place, *length set (filled first as above when
// missing); NULL when they cannot be made.
KESTA_ASN1_INTERNAL const unsigned char *kept_ref(Kept &k, int32_t type, void *value, int32_t initial_size,
                                                  const char *module, int32_t *length);

// Whole-element writer of a kept type: without valid kept octets the element
// (universal SEQUENCE, the type's content functions) is built in a memory
// stream of initial_size and kept; then the kept octets are written.
KESTA_ASN1_INTERNAL int kept_encode(kesta_stream *stream, int32_t type, void *value, Kept *k,
                                    int32_t initial_size, int32_t *written, const char *module,
                                    kesta_err_ctx *ctx);
// Whole length of a kept type: the kept count, else that of the universal SEQUENCE.
KESTA_ASN1_INTERNAL int32_t kept_length(int32_t type, void *value, const Kept *k);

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

// A new list holding copies (kesta_asn1_dupobject) of every element, or NULL.
KESTA_ASN1_INTERNAL kesta_asn1_list *list_copy(const kesta_asn1_list *list, int32_t element_type);

inline void *dup(int32_t type, void *value)
{
    return value ? kesta_asn1_dupobject(type, value, nullptr) : nullptr;
}

// One argument of a constructor: a copy of source goes into the record's slot
// at offset; a NULL source is skipped (an absent optional member), and flag,
// when not -1, is set for a copied one. A list slot whose element type is
// given is copied element by element, so that an empty list copies too.
struct Field {
    int32_t type;
    size_t offset;
    void *source;
    ptrdiff_t flag = -1;
    int32_t element = -1;
};

// Copies every field; false when a copy fails (the caller frees the record).
inline bool fill(void *record, std::initializer_list<Field> fields)
{
    for (const Field &f : fields) {
        if (!f.source) continue;
        void *copy = f.element >= 0 ? list_copy(static_cast<kesta_asn1_list *>(f.source), f.element)
                                    : dup(f.type, f.source);
        if (!copy) return false;
        slot_set(record, f.offset, copy);
        if (f.flag >= 0) flag_set(record, f.flag, 1);
    }
    return true;
}

// A record of S built from copies of fields, or NULL.
template <typename R>
R *build(const Sequence &s, std::initializer_list<Field> fields)
{
    void *r = sequence_new(s);
    if (r && !fill(r, fields)) {
        sequence_free(s, r);
        r = nullptr;
    }
    return static_cast<R *>(r);
}

// ---------------------------------------------------------------------------
// Signed structures: Certificate, CertificateList and CertificationRequest are
// SEQUENCE { tbs, AlgorithmIdentifier, BIT STRING } and keep both their whole
// encoding and the octets of the to-be-signed element.
// ---------------------------------------------------------------------------

struct Signed {
    void *tbs;
    void *algorithm;
    void *signature;
    Kept encoding;
    Kept tbs_octets;
};

// Hooks of the first member (its type is the to-be-signed type) and of the
// whole structure (release of the kept octets).
KESTA_ASN1_INTERNAL extern const MemberHooks kSignedTbsHooks;
KESTA_ASN1_INTERNAL extern const SequenceHooks kSignedHooks;

// A decoded value holds its to-be-signed octets once: where they stand as
// read at the start of the whole encoding's content, the copy is dropped for
// a view into the whole encoding.
KESTA_ASN1_INTERNAL void signed_share_tbs(Signed *s);

// The descriptor operations of a signed type whose content is described by S.
template <const Sequence &S, int32_t Type>
struct SignedOps {
    static int32_t length(void *v)
    {
        return v ? kept_length(Type, v, &static_cast<Signed *>(v)->encoding) : KESTA_ASN1_LENGTH_ERROR;
    }
    static int encode(kesta_stream *st, void *v, int32_t *w, kesta_err_ctx *c)
    {
        Kept none{};
        return kept_encode(st, Type, v, v ? &static_cast<Signed *>(v)->encoding : &none, 2048, w, S.module, c);
    }
    static int decode(kesta_stream *st, void **v, int32_t *r, kesta_err_ctx *c)
    {
        int rc = kept_decode(st, Type, v, offsetof(Signed, encoding), false, r, S.module, c);
        if (rc == 1) signed_share_tbs(static_cast<Signed *>(*v));
        return rc;
    }
    static constexpr kesta_asn1_type_ops ops{Described<S>::free_value,     Described<S>::content_length, length,
                                             Described<S>::encode_content, Described<S>::decode_content, encode,
                                             decode,                       nullptr};
};

// A signed value from copies of its parts, encoded once so that both kept
// octet strings are held; NULL on any failure.
KESTA_ASN1_INTERNAL void *signed_create(const Sequence &s, int32_t type, int32_t tbs_type, void *tbs,
                                        void *algorithm, void *signature);

// The to-be-signed octets (made and kept first when missing).
KESTA_ASN1_INTERNAL int signed_gettbsocts(void *value, int32_t tbs_type, unsigned char *buffer,
                                          int32_t *length);
// The same octets in place (valid while the value lives), or NULL.
KESTA_ASN1_INTERNAL const unsigned char *signed_tbsref(void *value, int32_t tbs_type, int32_t *length);

// The input functions: DER (0x30), Base64 ('M') or PEM ('-') with up to two labels.
KESTA_ASN1_INTERNAL void *read_input(const unsigned char *bytes, int32_t length, int32_t type,
                                     const char *label1, const char *label2, const char *module,
                                     kesta_err_ctx *ctx);

}  // namespace kesta::asn1
