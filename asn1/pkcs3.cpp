// PKCS #3: DHParameter, the Diffie-Hellman domain parameters.
#include "pkcs.h"

namespace {

const char kModule[] = "KESTA_ASN1_PKCS3";

}  // namespace

using namespace kesta::asn1;

struct kesta_pkcs3dhpraram {
    kesta_asn1_integer *prime;
    kesta_asn1_integer *base;
    kesta_asn1_integer *private_value_length;
    int32_t has_private_value_length;
};

namespace {

using DhParameter = kesta_pkcs3dhpraram;
constexpr Member kDhParameterMembers[] = {
    member(KESTA_ASN1_TYPE_INTEGER, offsetof(DhParameter, prime)),
    member(KESTA_ASN1_TYPE_INTEGER, offsetof(DhParameter, base)),
    member(KESTA_ASN1_TYPE_INTEGER, offsetof(DhParameter, private_value_length))
        .optional(offsetof(DhParameter, has_private_value_length)),
};
constexpr Sequence kDhParameter = sequence(kModule, kDhParameterMembers, sizeof(DhParameter));

}  // namespace

KESTA_ASN1_DEFINE_OPS(PKCS3DHPRARAM) = sequence_ops<kDhParameter>();

extern "C" KESTA_EXPORT kesta_pkcs3dhpraram *kesta_pkcs3dhpraram_new(kesta_asn1_integer *prime,
                                                                     kesta_asn1_integer *base,
                                                                     kesta_asn1_integer *private_value_length)
{
    if (!prime || !base) return nullptr;
    constexpr int32_t I = KESTA_ASN1_TYPE_INTEGER;
    return build<DhParameter>(kDhParameter, {{I, offsetof(DhParameter, prime), prime},
                                             {I, offsetof(DhParameter, base), base},
                                             {I, offsetof(DhParameter, private_value_length), private_value_length,
                                              offsetof(DhParameter, has_private_value_length)}});
}

KESTA_ASN1_GETTER(kesta_pkcs3dhpraram_getprime, kesta_pkcs3dhpraram, prime)
KESTA_ASN1_GETTER(kesta_pkcs3dhpraram_getbase, kesta_pkcs3dhpraram, base)
KESTA_ASN1_GETTER_OPT(kesta_pkcs3dhpraram_getprivvaluelen, kesta_pkcs3dhpraram, private_value_length,
                   has_private_value_length)
KESTA_ASN1_HAS(kesta_pkcs3dhpraram_hasprivvaluelen, kesta_pkcs3dhpraram, has_private_value_length)
