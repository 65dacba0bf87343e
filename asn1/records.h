// Shared by the OCSP, ECC, time-stamp and ESS modules: constructors that
// complete a copied record (getters: KESTA_ASN1_GETTER, kept.h).
#pragma once

#include "choice.h"
#include "kept.h"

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

}  // namespace kesta::asn1
