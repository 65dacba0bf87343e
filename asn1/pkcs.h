// Shared by the PKCS #1, #3, #5, #7, #8 and #12 modules: AlgorithmIdentifier
// helpers and defaults, and the PBEParameter record.
#pragma once

#include "kept.h"

namespace kesta::asn1::pkcs {

// A new AlgorithmIdentifier { oid, parameters = param as param_type }, or
// without parameters when param_type is -1; NULL on failure.
KESTA_ASN1_INTERNAL kesta_x509algoid *algorithm(const char *oid, int32_t param_type, void *param);

// Whether the AlgorithmIdentifier names exactly this dotted OID.
KESTA_ASN1_INTERNAL bool algorithm_is(const kesta_x509algoid *a, const char *oid);

// Whether its parameters are present and hold one value of type for which
// test holds.
KESTA_ASN1_INTERNAL bool parameters_are(const kesta_x509algoid *a, int32_t type, bool (*test)(void *value));

// Stores in the record's slot at offset a copy of given, or a new value
// from make when given is NULL; false when that fails.
KESTA_ASN1_INTERNAL bool copy_or_default(void *record, size_t offset, int32_t type, void *given, void *(*make)());

}  // namespace kesta::asn1::pkcs

// PBEParameter of PKCS #5 and pkcs-12PbeParams share this record.
struct kesta_pkcs5pbeparam {
    kesta_asn1_octetstring *salt;
    kesta_asn1_integer *iterations;
};
