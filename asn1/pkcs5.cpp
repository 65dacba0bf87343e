// PKCS #5 (RFC 8018): PBEParameter, PBKDF2-params with its salt CHOICE,
// PBES2-params, PBMAC1-params, RC2-CBC-Parameter and RC5-CBC-Parameters.
// The library only codes them; derivation and ciphers live elsewhere.
#include "choice.h"
#include "pkcs.h"

namespace {

const char kModule[] = "KESTA_ASN1_PKCS5";

constexpr char kHmacWithSha1[] = "1.2.840.113549.2.7";

}  // namespace

using namespace kesta::asn1;

// Alternative 0 specified (OCTET STRING), 1 otherSource (AlgorithmIdentifier).
struct kesta_pkcs5pbkdf2paramssalt : kesta::asn1::ChoiceValue {};

struct kesta_pkcs5pbkdf2params {
    kesta_pkcs5pbkdf2paramssalt *salt;
    kesta_asn1_integer *iterations;
    kesta_asn1_integer *key_length;
    int32_t has_key_length;
    kesta_x509algoid *prf;
};

struct kesta_pkcs5pbes2params {
    kesta_x509algoid *kdf;
    kesta_x509algoid *scheme;
};

struct kesta_pkcs5rc2cbcparameter {
    kesta_asn1_integer *version;
    int32_t has_version;
    kesta_asn1_octetstring *iv;
};

struct kesta_pkcs5rc5cbcparameter {
    kesta_asn1_integer *version;
    kesta_asn1_integer *rounds;
    kesta_asn1_integer *block_bits;
    kesta_asn1_octetstring *iv;
    int32_t has_iv;
};

// ---------------------------------------------------------------------------
// The salt CHOICE: no identifier of its own, the alternative's is written.
// ---------------------------------------------------------------------------

namespace {

constexpr Alternative kSaltAlternatives[] = {
    alternative(0, KESTA_ASN1_TYPE_OCTETSTRING),
    alternative(1, KESTA_ASN1_TYPE_X509ALGOID).constructed(),
};
constexpr Choice kSalt = choice(kModule, kSaltAlternatives);

// ---------------------------------------------------------------------------
// Member tables
// ---------------------------------------------------------------------------

void *make_prf() { return pkcs::algorithm(kHmacWithSha1, KESTA_ASN1_TYPE_NULL, nullptr); }

// Only hmacWithSHA1 with NULL parameters counts as the default; without
// parameters it is written out.
bool is_default_prf(void *v)
{
    auto *a = static_cast<kesta_x509algoid *>(v);
    return pkcs::algorithm_is(a, kHmacWithSha1) && kesta_x509algoid_hasparam(a) && kesta_x509algoid_isnullparam(a);
}

constexpr MemberHooks kPrfDefault{nullptr, nullptr, nullptr, nullptr, make_prf, is_default_prf, nullptr};

using Pbkdf2 = kesta_pkcs5pbkdf2params;
constexpr Member kPbkdf2Members[] = {
    member(KESTA_ASN1_TYPE_PKCS5PBKDF2PARAMSSALT, offsetof(Pbkdf2, salt)),
    member(KESTA_ASN1_TYPE_INTEGER, offsetof(Pbkdf2, iterations)),
    member(KESTA_ASN1_TYPE_INTEGER, offsetof(Pbkdf2, key_length)).optional(offsetof(Pbkdf2, has_key_length)),
    member(KESTA_ASN1_TYPE_X509ALGOID, offsetof(Pbkdf2, prf)).default_value(0).with_hooks(&kPrfDefault),
};
constexpr Sequence kPbkdf2 = sequence(kModule, kPbkdf2Members, sizeof(Pbkdf2));

using PbeParam = kesta_pkcs5pbeparam;

// PBES1 salts are exactly eight octets.
int pbe_param_check(void *record, kesta_err_ctx *ctx)
{
    if (kesta_asn1_octetstring_getlength(static_cast<PbeParam *>(record)->salt) == 8) return 1;
    KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_PBE_SALT_LENGTH);
    return 0;
}

constexpr SequenceHooks kPbeParamHooks{pbe_param_check, nullptr};
constexpr Member kPbeParamMembers[] = {
    member(KESTA_ASN1_TYPE_OCTETSTRING, offsetof(PbeParam, salt)),
    member(KESTA_ASN1_TYPE_INTEGER, offsetof(PbeParam, iterations)),
};
constexpr Sequence kPbeParam = sequence(kModule, kPbeParamMembers, sizeof(PbeParam), 0, &kPbeParamHooks);

// PBES2-params and PBMAC1-params: two AlgorithmIdentifiers.
using Pbes2 = kesta_pkcs5pbes2params;
constexpr Member kPbes2Members[] = {
    member(KESTA_ASN1_TYPE_X509ALGOID, offsetof(Pbes2, kdf)),
    member(KESTA_ASN1_TYPE_X509ALGOID, offsetof(Pbes2, scheme)),
};
constexpr Sequence kPbes2 = sequence(kModule, kPbes2Members, sizeof(Pbes2));

using Rc2 = kesta_pkcs5rc2cbcparameter;
constexpr Member kRc2Members[] = {
    member(KESTA_ASN1_TYPE_INTEGER, offsetof(Rc2, version)).optional(offsetof(Rc2, has_version)),
    member(KESTA_ASN1_TYPE_OCTETSTRING, offsetof(Rc2, iv)),
};
constexpr Sequence kRc2 = sequence(kModule, kRc2Members, sizeof(Rc2));

using Rc5 = kesta_pkcs5rc5cbcparameter;
constexpr Member kRc5Members[] = {
    member(KESTA_ASN1_TYPE_INTEGER, offsetof(Rc5, version)),
    member(KESTA_ASN1_TYPE_INTEGER, offsetof(Rc5, rounds)),
    member(KESTA_ASN1_TYPE_INTEGER, offsetof(Rc5, block_bits)),
    member(KESTA_ASN1_TYPE_OCTETSTRING, offsetof(Rc5, iv)).optional(offsetof(Rc5, has_iv)),
};
constexpr Sequence kRc5 = sequence(kModule, kRc5Members, sizeof(Rc5));

bool has_eight_octets(kesta_asn1_octetstring *s) { return kesta_asn1_octetstring_getlength(s) == 8; }

Pbes2 *pbes2_new(kesta_x509algoid *kdf, kesta_x509algoid *scheme)
{
    if (!kdf || !scheme) return nullptr;
    return build<Pbes2>(kPbes2, {{KESTA_ASN1_TYPE_X509ALGOID, offsetof(Pbes2, kdf), kdf},
                                 {KESTA_ASN1_TYPE_X509ALGOID, offsetof(Pbes2, scheme), scheme}});
}

}  // namespace

KESTA_ASN1_DEFINE_OPS(PKCS5PBKDF2PARAMSSALT) = ChoiceOps<kSalt>::ops;
KESTA_ASN1_DEFINE_OPS(PKCS5PBKDF2PARAMS) = sequence_ops<kPbkdf2>();
KESTA_ASN1_DEFINE_OPS(PKCS5PBEPARAM) = sequence_ops<kPbeParam>();
KESTA_ASN1_DEFINE_OPS(PKCS5PBES2PARAMS) = sequence_ops<kPbes2>();
KESTA_ASN1_DEFINE_OPS(PKCS5PBMAC1PARAMS) = sequence_ops<kPbes2>();
KESTA_ASN1_DEFINE_OPS(PKCS5RC2CBCPARAMETER) = sequence_ops<kRc2>();
KESTA_ASN1_DEFINE_OPS(PKCS5RC5CBCPARAMETER) = sequence_ops<kRc5>();

// ---------------------------------------------------------------------------
// Constructors and getters
// ---------------------------------------------------------------------------

extern "C" {

KESTA_EXPORT kesta_pkcs5pbkdf2params *kesta_pkcs5pbkdf2params_new(kesta_pkcs5pbkdf2paramssalt *salt,
                                                                  kesta_asn1_integer *iterations,
                                                                  kesta_asn1_integer *key_length,
                                                                  kesta_x509algoid *prf)
{
    if (!salt || !iterations) return nullptr;
    auto *p = build<Pbkdf2>(kPbkdf2, {{KESTA_ASN1_TYPE_PKCS5PBKDF2PARAMSSALT, offsetof(Pbkdf2, salt), salt},
                                      {KESTA_ASN1_TYPE_INTEGER, offsetof(Pbkdf2, iterations), iterations},
                                      {KESTA_ASN1_TYPE_INTEGER, offsetof(Pbkdf2, key_length), key_length,
                                       offsetof(Pbkdf2, has_key_length)}});
    if (p && !pkcs::copy_or_default(p, offsetof(Pbkdf2, prf), KESTA_ASN1_TYPE_X509ALGOID, prf, make_prf)) {
        sequence_free(kPbkdf2, p);
        p = nullptr;
    }
    return p;
}

KESTA_EXPORT kesta_pkcs5pbeparam *kesta_pkcs5pbeparam_new(kesta_asn1_octetstring *salt,
                                                          kesta_asn1_integer *iterations)
{
    if (!salt || !iterations || !has_eight_octets(salt)) return nullptr;
    return build<PbeParam>(kPbeParam, {{KESTA_ASN1_TYPE_OCTETSTRING, offsetof(PbeParam, salt), salt},
                                       {KESTA_ASN1_TYPE_INTEGER, offsetof(PbeParam, iterations), iterations}});
}

KESTA_EXPORT kesta_pkcs5pbes2params *kesta_pkcs5pbes2params_new(kesta_x509algoid *kdf, kesta_x509algoid *scheme)
{
    return pbes2_new(kdf, scheme);
}

KESTA_EXPORT kesta_pkcs5pbes2params *kesta_pkcs5pbmac1params_new(kesta_x509algoid *kdf, kesta_x509algoid *scheme)
{
    return pbes2_new(kdf, scheme);
}

KESTA_EXPORT kesta_pkcs5rc2cbcparameter *kesta_pkcs5rc2cbcparameter_new(kesta_asn1_integer *version,
                                                                        kesta_asn1_octetstring *iv)
{
    if (!iv || !has_eight_octets(iv)) return nullptr;
    return build<Rc2>(kRc2, {{KESTA_ASN1_TYPE_INTEGER, offsetof(Rc2, version), version, offsetof(Rc2, has_version)},
                             {KESTA_ASN1_TYPE_OCTETSTRING, offsetof(Rc2, iv), iv}});
}

KESTA_EXPORT kesta_pkcs5rc5cbcparameter *kesta_pkcs5rc5cbcparameter_new(kesta_asn1_integer *version,
                                                                        kesta_asn1_integer *rounds,
                                                                        kesta_asn1_integer *block_bits,
                                                                        kesta_asn1_octetstring *iv)
{
    if (!version || !rounds || !block_bits) return nullptr;
    constexpr int32_t I = KESTA_ASN1_TYPE_INTEGER;
    return build<Rc5>(kRc5, {{I, offsetof(Rc5, version), version},
                             {I, offsetof(Rc5, rounds), rounds},
                             {I, offsetof(Rc5, block_bits), block_bits},
                             {KESTA_ASN1_TYPE_OCTETSTRING, offsetof(Rc5, iv), iv, offsetof(Rc5, has_iv)}});
}

}  // extern "C"

KESTA_ASN1_CHOICE_NEW(kesta_pkcs5pbkdf2paramssalt_newvalue, kesta_pkcs5pbkdf2paramssalt, kSalt, 0,
                      kesta_asn1_octetstring)
KESTA_ASN1_CHOICE_NEW(kesta_pkcs5pbkdf2paramssalt_newother, kesta_pkcs5pbkdf2paramssalt, kSalt, 1, kesta_x509algoid)
KESTA_ASN1_CHOICE_TYPE(kesta_pkcs5pbkdf2paramssalt_gettype, kesta_pkcs5pbkdf2paramssalt)
KESTA_ASN1_CHOICE_GET(kesta_pkcs5pbkdf2paramssalt_getvalue, kesta_pkcs5pbkdf2paramssalt, 0, kesta_asn1_octetstring)
KESTA_ASN1_CHOICE_GET(kesta_pkcs5pbkdf2paramssalt_getother, kesta_pkcs5pbkdf2paramssalt, 1, kesta_x509algoid)
KESTA_ASN1_GETTER(kesta_pkcs5pbkdf2params_getsalt, kesta_pkcs5pbkdf2params, salt)
KESTA_ASN1_GETTER(kesta_pkcs5pbkdf2params_getitercount, kesta_pkcs5pbkdf2params, iterations)
KESTA_ASN1_HAS(kesta_pkcs5pbkdf2params_haskeylen, kesta_pkcs5pbkdf2params, has_key_length)
KESTA_ASN1_GETTER_OPT(kesta_pkcs5pbkdf2params_getkeylen, kesta_pkcs5pbkdf2params, key_length, has_key_length)
KESTA_ASN1_GETTER(kesta_pkcs5pbkdf2params_getprf, kesta_pkcs5pbkdf2params, prf)
KESTA_ASN1_GETTER(kesta_pkcs5pbeparam_getsalt, kesta_pkcs5pbeparam, salt)
KESTA_ASN1_GETTER(kesta_pkcs5pbeparam_getitercount, kesta_pkcs5pbeparam, iterations)
KESTA_ASN1_GETTER(kesta_pkcs5pbes2params_getkeyderivfunc, kesta_pkcs5pbes2params, kdf)
KESTA_ASN1_GETTER(kesta_pkcs5pbes2params_getencscheme, kesta_pkcs5pbes2params, scheme)
KESTA_ASN1_GETTER(kesta_pkcs5pbmac1params_getkeyderivfunc, kesta_pkcs5pbes2params, kdf)
KESTA_ASN1_GETTER(kesta_pkcs5pbmac1params_getauthscheme, kesta_pkcs5pbes2params, scheme)
KESTA_ASN1_HAS(kesta_pkcs5rc2cbcparameter_hasversion, kesta_pkcs5rc2cbcparameter, has_version)
KESTA_ASN1_GETTER_OPT(kesta_pkcs5rc2cbcparameter_getversion, kesta_pkcs5rc2cbcparameter, version, has_version)
KESTA_ASN1_GETTER(kesta_pkcs5rc2cbcparameter_getiv, kesta_pkcs5rc2cbcparameter, iv)
KESTA_ASN1_GETTER(kesta_pkcs5rc5cbcparameter_getversion, kesta_pkcs5rc5cbcparameter, version)
KESTA_ASN1_GETTER(kesta_pkcs5rc5cbcparameter_getrounds, kesta_pkcs5rc5cbcparameter, rounds)
KESTA_ASN1_GETTER(kesta_pkcs5rc5cbcparameter_getblockbits, kesta_pkcs5rc5cbcparameter, block_bits)
KESTA_ASN1_HAS(kesta_pkcs5rc5cbcparameter_hasiv, kesta_pkcs5rc5cbcparameter, has_iv)
KESTA_ASN1_GETTER_OPT(kesta_pkcs5rc5cbcparameter_getiv, kesta_pkcs5rc5cbcparameter, iv, has_iv)
