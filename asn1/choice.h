// CHOICE types: one coder for every CHOICE of the library, described by a
// table of alternatives as SEQUENCEs are by a table of members.
//
// A CHOICE value is a ChoiceValue record: the number of the alternative and
// the owned value of the alternative's type (NULL for an alternative of type
// NULL). Each alternative is told apart by its identifier:
//
//     constexpr Alternative kNameAlternatives[] = {
//         alternative(0, KESTA_ASN1_TYPE_CMSISSUERANDSN),                 // untagged
//         alternative(1, KESTA_ASN1_TYPE_OCTETSTRING).implicit_tag(0),    // [0] IMPLICIT
//         alternative(2, KESTA_ASN1_TYPE_X500NAME).explicit_tag(4),       // [4] EXPLICIT
//     };
//     constexpr Choice kName = choice(kModule, kNameAlternatives);
//     KESTA_ASN1_DEFINE_OPS(FOO) = ChoiceOps<kName>::ops;
//
// Rules of the coder:
//  - untagged: the value is written and read whole as its type; the
//    alternative is found by the identifiers its type accepts. It has no
//    content of the CHOICE's own: content-level calls are refused, unless
//    the Choice has RULE_UNTAGGED_CONTENT (then they pass to the type's);
//  - [n] IMPLICIT: the type's content under the alternative's identifier,
//    read with the form received (the content decoder judges it); written
//    primitive when the type is, or may be and the length is definite;
//  - [n] EXPLICIT: [n] constructed around the whole value; an open inner
//    length is written [n] 80 ... 00 00 (RULE_EXPLICIT_DEFINITE refuses it
//    with 0x102EA, and an indefinite [n] on input with 0x1020B); a primitive
//    [n] fails with 0x1026A;
//  - .constructed() / .primitive(): only identifiers of that form are the
//    alternative (others are no alternative at all: 0x1020A);
//  - the alternative's code (.codes(), default its type's codes) is pushed
//    after the entries of a failure: on input anything after the identifier,
//    on output the value or its closing 00 00;
//    a Choice's encode_code, when set, is pushed after a value that fails on
//    output; a value whose length cannot be known is not written (0x102EA);
//  - an identifier that no alternative takes fails with 0x1020A; the content
//    decoder is refused (the alternative is known only from the identifier).
#pragma once

#include "codec.h"

namespace kesta::asn1 {

struct ChoiceValue {
    int32_t alternative;
    void *value;
};

struct Alternative {
    int32_t number = -1;         // alternative number held in the record
    int32_t type = -1;           // the alternative's type
    Tagging tagging = TAG_NONE;
    int tag_class = KESTA_ASN1_CLASS_CONTEXT;
    int32_t tag = 0;
    int form = KESTA_ASN1_FORM_EITHER;  // form an identifier must have to be this alternative
    int32_t encode_code = 0;     // 0: the type's codes
    int32_t decode_code = 0;

    constexpr Alternative implicit_tag(int32_t n, int cls = KESTA_ASN1_CLASS_CONTEXT) const
    {
        Alternative a = *this;
        a.tagging = TAG_IMPLICIT;
        a.tag = n;
        a.tag_class = cls;
        return a;
    }
    constexpr Alternative explicit_tag(int32_t n, int cls = KESTA_ASN1_CLASS_CONTEXT) const
    {
        Alternative a = *this;
        a.tagging = TAG_EXPLICIT;
        a.tag = n;
        a.tag_class = cls;
        return a;
    }
    constexpr Alternative constructed() const
    {
        Alternative a = *this;
        a.form = KESTA_ASN1_FORM_CONSTRUCTED;
        return a;
    }
    constexpr Alternative primitive() const
    {
        Alternative a = *this;
        a.form = KESTA_ASN1_FORM_PRIMITIVE;
        return a;
    }
    constexpr Alternative codes(int32_t encode, int32_t decode) const
    {
        Alternative a = *this;
        a.encode_code = encode;
        a.decode_code = decode;
        return a;
    }
};

constexpr Alternative alternative(int32_t number, int32_t type)
{
    Alternative a;
    a.number = number;
    a.type = type;
    return a;
}

// Rule of a CHOICE (beside the shared RULE_EXPLICIT_DEFINITE): the content
// of an untagged alternative is the CHOICE's content too.
enum : uint32_t {
    RULE_UNTAGGED_CONTENT = 1u << 16,
};

struct Choice {
    const char *module;          // name in the error entries
    const Alternative *alternatives;
    size_t count;
    uint32_t rules = 0;          // RULE_EXPLICIT_DEFINITE, RULE_UNTAGGED_CONTENT
    int32_t encode_code = 0;     // pushed after a value that fails to be written (0: none)
};

template <size_t N>
constexpr Choice choice(const char *module, const Alternative (&alternatives)[N], uint32_t rules = 0,
                        int32_t encode_code = 0)
{
    return Choice{module, alternatives, N, rules, encode_code};
}

KESTA_ASN1_INTERNAL void choice_free(const Choice &c, void *value);
KESTA_ASN1_INTERNAL int32_t choice_content_length(const Choice &c, void *value);
KESTA_ASN1_INTERNAL int32_t choice_length(const Choice &c, void *value);
KESTA_ASN1_INTERNAL int choice_encode_content(const Choice &c, kesta_stream *stream, void *value,
                                              int32_t content_length, int32_t *written, kesta_err_ctx *ctx);
KESTA_ASN1_INTERNAL int choice_encode(const Choice &c, kesta_stream *stream, void *value, int32_t *written,
                                      kesta_err_ctx *ctx);
// Reads the value whose identifier (id) was already read; *read counts the
// octets after it.
KESTA_ASN1_INTERNAL int choice_decode_after(const Choice &c, kesta_stream *stream, const Identifier &id,
                                            void **value, int32_t *read, kesta_err_ctx *ctx);
KESTA_ASN1_INTERNAL int choice_decode(const Choice &c, kesta_stream *stream, void **value, int32_t *read,
                                      kesta_err_ctx *ctx);
KESTA_ASN1_INTERNAL bool choice_accepts(const Choice &c, int tag_class, int primitive, int32_t tag);

// A new CHOICE value of alternative number holding a copy of value, or
// NULL (unknown number, failed copy, or no value for a type other than NULL).
KESTA_ASN1_INTERNAL void *choice_new(const Choice &c, int32_t number, void *value);

// The value of the alternative, or NULL for another alternative or a NULL record.
inline void *choice_get(const void *v, int32_t number)
{
    auto *c = static_cast<const ChoiceValue *>(v);
    return c && c->alternative == number ? c->value : nullptr;
}
// The alternative number, -1 for a NULL record.
inline int32_t choice_type(const void *v)
{
    return v ? static_cast<const ChoiceValue *>(v)->alternative : -1;
}

template <const Choice &C>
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
    static int accepts(int cls, int primitive, int32_t tag)
    {
        return choice_accepts(C, cls, primitive, tag) ? 1 : 0;
    }
    static constexpr kesta_asn1_type_ops ops{free_value, content_length, length, encode_content,
                                             nullptr,    encode,         decode, accepts};
};

}  // namespace kesta::asn1

// Constructors and getters of CHOICE records (see choice_new, choice_get, choice_type).
#define KESTA_ASN1_CHOICE_NEW(name, R, C, number, A) \
    extern "C" KESTA_EXPORT R *name(A *v) { return static_cast<R *>(::kesta::asn1::choice_new(C, number, v)); }
#define KESTA_ASN1_CHOICE_GET(name, R, number, A) \
    extern "C" KESTA_EXPORT A *name(const R *v) { return static_cast<A *>(::kesta::asn1::choice_get(v, number)); }
#define KESTA_ASN1_CHOICE_TYPE(name, R) \
    extern "C" KESTA_EXPORT int32_t name(const R *v) { return ::kesta::asn1::choice_type(v); }
