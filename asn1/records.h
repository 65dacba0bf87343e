// Shared by the OCSP, ECC, time-stamp and ESS modules: borrowed getters of
// record members and constructors that complete a copied record.
#pragma once

#include "choice.h"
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

}  // namespace kesta::asn1
