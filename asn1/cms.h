// Shared by the CMS sources (cms.cpp, cms_recipient.cpp): the module name
// and the SET OF lists of CHOICE values (the CHOICE types themselves are
// tables of the library's CHOICE coder, choice.h).
#pragma once

#include "choice.h"
#include "pkcs.h"

namespace kesta::asn1::cms {

inline constexpr char kModule[] = "KESTA_ASN1_CMS";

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

}  // namespace kesta::asn1::cms
