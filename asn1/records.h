// Shared by the OCSP, ECC, time-stamp and ESS modules: borrowed getters of
// record members, and the CHOICE types whose alternatives are [n] EXPLICIT
// wrappers around one whole value (OCSP's ResponderID, the
// InnerEnvelopedKeyPair of an enveloped key pair): one record shape, one
// coder described by a table of alternatives. The coder lives in ocsp.cpp.
#pragma once

#include "kept.h"

// A getter that lends a record member: NULL for a NULL record.
#define KESTA_RECORD_GET(name, R, field) \
    extern "C" KESTA_EXPORT decltype(R::field) name(const R *v) { return v ? v->field : nullptr; }

namespace kesta::asn1 {

// A record of s built from copies of fields (kept.h), then completed by
// extra(record) (members that need more than a copy); NULL when either fails.
template <typename R, typename Extra>
R *build_with(const Sequence &s, std::initializer_list<Field> fields, Extra extra)
{
    R *r = build<R>(s, fields);
    if (r && !extra(r)) {
        sequence_free(s, r);
        r = nullptr;
    }
    return r;
}

// Record of every CHOICE value of the OCSP and ECC modules: the alternative
// number and the alternative's value (NULL for an alternative without one).
struct ChoiceRecord {
    int32_t alternative;
    void *value;
};

struct ExplicitAlternative {
    int32_t number;       // alternative number held in the record
    int32_t tag;          // context tag of the wrapper
    int32_t type;         // type of the wrapped value
    int32_t encode_code;  // pushed when the wrapped value fails
    int32_t decode_code;
};

struct ExplicitChoice {
    const char *module;
    const ExplicitAlternative *alternatives;
    size_t count;
    // The wrapper must have a definite length: an inner value of open length
    // is refused on output (0x102EA) and an indefinite wrapper on input (0x1020B).
    bool definite_only;
};

template <size_t N>
constexpr ExplicitChoice explicit_choice(const char *module, const ExplicitAlternative (&alternatives)[N],
                                         bool definite_only)
{
    return ExplicitChoice{module, alternatives, N, definite_only};
}

KESTA_ASN1_INTERNAL void choice_free(const ExplicitChoice &c, void *value);
KESTA_ASN1_INTERNAL int32_t choice_content_length(const ExplicitChoice &c, void *value);
KESTA_ASN1_INTERNAL int32_t choice_length(const ExplicitChoice &c, void *value);
KESTA_ASN1_INTERNAL int choice_encode_content(const ExplicitChoice &c, kesta_stream *stream, void *value,
                                              int32_t content_length, int32_t *written, kesta_err_ctx *ctx);
KESTA_ASN1_INTERNAL int choice_encode(const ExplicitChoice &c, kesta_stream *stream, void *value,
                                      int32_t *written, kesta_err_ctx *ctx);
// Reads the value whose identifier (id) was already read; *read counts the
// octets after it.
KESTA_ASN1_INTERNAL int choice_decode_after(const ExplicitChoice &c, kesta_stream *stream, const Identifier &id,
                                            void **value, int32_t *read, kesta_err_ctx *ctx);
KESTA_ASN1_INTERNAL int choice_decode(const ExplicitChoice &c, kesta_stream *stream, void **value,
                                      int32_t *read, kesta_err_ctx *ctx);
KESTA_ASN1_INTERNAL bool choice_accepts(const ExplicitChoice &c, int tag_class, int primitive, int32_t tag);
// A new record holding a copy of value as alternative number, or NULL.
KESTA_ASN1_INTERNAL void *choice_new(const ExplicitChoice &c, int32_t number, void *value);

inline int32_t choice_gettype(const void *value)
{
    return value ? static_cast<const ChoiceRecord *>(value)->alternative : -1;
}
inline void *choice_get(const void *value, int32_t number)
{
    auto *r = static_cast<const ChoiceRecord *>(value);
    return r && r->alternative == number ? r->value : nullptr;
}

// CHOICE types whose alternatives are told apart by their own identifier and
// carry a value of some type under it (untagged or [n] IMPLICIT: OCSP's
// CertStatus, EcpkParameters): the value is written and read as that type's
// content under the alternative's identifier, with the form and length
// received; an alternative of type NULL holds no value.
struct IdentifiedAlternative {
    int32_t number;     // alternative number held in the record
    int32_t type;       // type whose content follows the identifier
    int tag_class;
    int32_t tag;
    int form;           // KESTA_ASN1_FORM_*; EITHER leaves the form to the content decoder
};

struct IdentifiedChoice {
    const char *module;
    const IdentifiedAlternative *alternatives;
    size_t count;
};

template <size_t N>
constexpr IdentifiedChoice identified_choice(const char *module, const IdentifiedAlternative (&alternatives)[N])
{
    return IdentifiedChoice{module, alternatives, N};
}

KESTA_ASN1_INTERNAL void choice_free(const IdentifiedChoice &c, void *value);
KESTA_ASN1_INTERNAL int32_t choice_content_length(const IdentifiedChoice &c, void *value);
KESTA_ASN1_INTERNAL int32_t choice_length(const IdentifiedChoice &c, void *value);
KESTA_ASN1_INTERNAL int choice_encode_content(const IdentifiedChoice &c, kesta_stream *stream, void *value,
                                              int32_t content_length, int32_t *written, kesta_err_ctx *ctx);
KESTA_ASN1_INTERNAL int choice_encode(const IdentifiedChoice &c, kesta_stream *stream, void *value,
                                      int32_t *written, kesta_err_ctx *ctx);
KESTA_ASN1_INTERNAL int choice_decode(const IdentifiedChoice &c, kesta_stream *stream, void **value,
                                      int32_t *read, kesta_err_ctx *ctx);
KESTA_ASN1_INTERNAL bool choice_accepts(const IdentifiedChoice &c, int tag_class, int primitive, int32_t tag);
// A new record of alternative number holding a copy of value (NULL for an
// alternative without one), or NULL.
KESTA_ASN1_INTERNAL void *choice_new(const IdentifiedChoice &c, int32_t number, void *value);

// The operations of a CHOICE type described by C (either kind above).
template <const auto &C>
struct ChoiceOps {
    static void free_value(void *v) { choice_free(C, v); }
    static int32_t content_length(void *v) { return choice_content_length(C, v); }
    static int32_t length(void *v) { return choice_length(C, v); }
    static int encode_content(kesta_stream *st, void *v, int32_t l, int32_t *w, kesta_err_ctx *c)
    {
        return choice_encode_content(C, st, v, l, w, c);
    }
    static int encode(kesta_stream *st, void *v, int32_t *w, kesta_err_ctx *c) { return choice_encode(C, st, v, w, c); }
    static int decode(kesta_stream *st, void **v, int32_t *r, kesta_err_ctx *c) { return choice_decode(C, st, v, r, c); }
    static int accepts(int cls, int primitive, int32_t tag) { return choice_accepts(C, cls, primitive, tag) ? 1 : 0; }
    // The content decoder stays NULL: content-level decoding is refused.
    static constexpr kesta_asn1_type_ops ops{free_value, content_length, length, encode_content,
                                             nullptr,    encode,         decode, accepts};
};

}  // namespace kesta::asn1
