// Shared by the CMS sources (cms.cpp, cms_recipient.cpp): the module name,
// getter macros, and the CHOICE engine that the CMS CHOICE types and the SET
// OF lists of CHOICE values are built on.
#pragma once

#include "pkcs.h"

// Borrowed getters of record members, as the PKCS modules write them.
#define KESTA_CMS_GET KESTA_PKCS_GET
#define KESTA_CMS_GET_OPT KESTA_PKCS_GET_OPT
#define KESTA_CMS_HAS KESTA_PKCS_HAS

// Constructors and getters of CHOICE records (see choice_new, choice_get).
#define KESTA_CMS_CHOICE_NEW(name, R, C, number, A) \
    extern "C" KESTA_EXPORT R *name(A *v) { return static_cast<R *>(choice_new(C, number, v)); }
#define KESTA_CMS_CHOICE_GET(name, R, number, A) \
    extern "C" KESTA_EXPORT A *name(const R *v) { return static_cast<A *>(choice_get(v, number)); }
#define KESTA_CMS_CHOICE_TYPE(name, R) \
    extern "C" KESTA_EXPORT int name(const R *v) { return choice_type(v); }

namespace kesta::asn1::cms {

inline constexpr char kModule[] = "KESTA_ASN1_CMS";

// A CHOICE value: the alternative number (-1 while a decoding has not chosen
// yet) and the owned value of the alternative's type.
struct ChoiceValue {
    int32_t alternative;
    void *value;
};

// One alternative: untagged (the value's own identifier, a universal
// SEQUENCE) or [tag] IMPLICIT, constructed or, for strings, either form
// (primitive when the content length is definite).
struct Alternative {
    int32_t number;
    int32_t type;
    bool implicit;
    int32_t tag;
    int form;                  // KESTA_ASN1_FORM_CONSTRUCTED or KESTA_ASN1_FORM_EITHER
    int32_t encode_code = 0;   // 0: the type's own codes
    int32_t decode_code = 0;
};

struct Choice {
    const Alternative *alternatives;
    size_t count;
};

template <size_t N>
constexpr Choice choice(const Alternative (&a)[N])
{
    return Choice{a, N};
}

KESTA_ASN1_INTERNAL void choice_free(const Choice &c, void *value);
KESTA_ASN1_INTERNAL int32_t choice_length(const Choice &c, void *value);
KESTA_ASN1_INTERNAL int choice_encode(const Choice &c, kesta_stream *stream, void *value, int32_t *written,
                                      kesta_err_ctx *ctx);
KESTA_ASN1_INTERNAL int choice_decode(const Choice &c, kesta_stream *stream, void **value, int32_t *read,
                                      kesta_err_ctx *ctx);
KESTA_ASN1_INTERNAL bool choice_accepts(const Choice &c, int tag_class, int primitive, int32_t tag);

// A new CHOICE value holding a copy of value as alternative number, or NULL.
KESTA_ASN1_INTERNAL void *choice_new(const Choice &c, int32_t number, void *value);
// The value of the alternative, or NULL for another alternative or NULL.
inline void *choice_get(const void *v, int32_t number)
{
    auto *c = static_cast<const ChoiceValue *>(v);
    return c && c->alternative == number ? c->value : nullptr;
}
inline int choice_type(const void *v)
{
    return v ? static_cast<const ChoiceValue *>(v)->alternative : -1;
}

template <const Choice &C>
struct ChoiceOps {
    static void free_value(void *v) { choice_free(C, v); }
    static int32_t length(void *v) { return choice_length(C, v); }
    static int encode(kesta_stream *st, void *v, int32_t *w, kesta_err_ctx *ctx) { return choice_encode(C, st, v, w, ctx); }
    static int decode(kesta_stream *st, void **v, int32_t *r, kesta_err_ctx *ctx) { return choice_decode(C, st, v, r, ctx); }
    static int accepts(int cls, int primitive, int32_t tag) { return choice_accepts(C, cls, primitive, tag) ? 1 : 0; }
    static constexpr kesta_asn1_type_ops ops{free_value, nullptr, length, nullptr, nullptr, encode, decode, accepts};
};

// SET OF CHOICE values: a definite empty content is refused (0x10001); with
// nonempty set, an empty indefinite one fails too (0x1020C).
KESTA_ASN1_INTERNAL int choice_set_decode_content(const ListType &l, kesta_stream *stream, void **value,
                                                  int primitive, int32_t content_length, int32_t *read,
                                                  kesta_err_ctx *ctx);

template <const ListType &L>
struct ChoiceSetOps {
    static int decode_content(kesta_stream *st, void **v, int p, int32_t l, int32_t *r, kesta_err_ctx *c)
    {
        return choice_set_decode_content(L, st, v, p, l, r, c);
    }
    static constexpr kesta_asn1_type_ops ops{Described<L>::free_value,     Described<L>::content_length, nullptr,
                                             Described<L>::encode_content, decode_content,                nullptr,
                                             nullptr,                      nullptr};
};

// One constructor argument: a copy of source goes into the slot at offset
// (lists copied element by element when element is not -1, so that empty
// lists copy too); NULL sources are skipped; flag, when not -1, is set.
struct Arg {
    int32_t type;
    size_t offset;
    void *source;
    ptrdiff_t flag = -1;
    int32_t element = -1;
};

KESTA_ASN1_INTERNAL void *build_record(const Sequence &s, std::initializer_list<Arg> args);

template <typename R>
R *make(const Sequence &s, std::initializer_list<Arg> args)
{
    return static_cast<R *>(build_record(s, args));
}

// Refuses an ANY member that is an end-of-contents marker (0x10236).
KESTA_ASN1_INTERNAL int refuse_eoc_member(void *record, size_t offset, kesta_err_ctx *ctx);

}  // namespace kesta::asn1::cms
