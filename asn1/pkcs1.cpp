// PKCS #1 (RFC 8017): RSAPublicKey, DigestInfo, RSAPrivateKey with its
// OtherPrimeInfos, and the RSAES-OAEP and RSASSA-PSS parameters, whose
// DEFAULT members are left out when they equal their defaults and put back
// as real values when reading.
#include "pkcs.h"

namespace {

const char kModule[] = "KESTA_ASN1_PKCS1";

constexpr char kSha1[] = "1.3.14.3.2.26";
constexpr char kMgf1[] = "1.2.840.113549.1.1.8";
constexpr char kPSpecified[] = "1.2.840.113549.1.1.9";

}  // namespace

using namespace kesta::asn1;

// ---------------------------------------------------------------------------
// Helpers shared by the PKCS modules
// ---------------------------------------------------------------------------

namespace kesta::asn1::pkcs {

kesta_x509algoid *algorithm(const char *oid, int32_t param_type, void *param)
{
    kesta_asn1_oid *o = kesta_asn1_oid_new(oid);
    if (!o) return nullptr;
    kesta_x509algoid *a =
        param_type < 0 ? kesta_x509algoid_new_without_param(o) : kesta_x509algoid_new(o, param_type, param);
    kesta_asn1_value_free(KESTA_ASN1_TYPE_OID, o);
    return a;
}

bool algorithm_is(const kesta_x509algoid *a, const char *oid)
{
    const char *text = kesta_asn1_oid_getstring(kesta_x509algoid_getalgo(a));
    return text && std::strcmp(text, oid) == 0;
}

bool parameters_are(const kesta_x509algoid *a, int32_t type, bool (*test)(void *value))
{
    kesta_asn1_any *any = kesta_x509algoid_getparam(a);
    void *inner = nullptr;
    if (!any || kesta_asn1_any_toobject(any, type, &inner, nullptr) != 1) return false;
    bool ok = test(inner);
    kesta_asn1_value_free(type, inner);
    return ok;
}

bool copy_or_default(void *record, size_t offset, int32_t type, void *given, void *(*make)())
{
    void *v = given ? kesta_asn1_dupobject(type, given, nullptr) : make();
    if (!v) return false;
    slot_set(record, offset, v);
    return true;
}

}  // namespace kesta::asn1::pkcs

// ---------------------------------------------------------------------------
// Records and member tables
// ---------------------------------------------------------------------------

struct kesta_rsapubkey {
    kesta_asn1_integer *modulus;
    kesta_asn1_integer *exponent;
};

struct kesta_pkcsdigistinfo {
    kesta_x509algoid *algorithm;
    kesta_asn1_octetstring *digest;
};

struct kesta_pkcs1otherprimeinfo {
    kesta_asn1_integer *prime;
    kesta_asn1_integer *exponent;
    kesta_asn1_integer *coefficient;
};

struct kesta_pkcs1rsaprivkey {
    kesta_asn1_integer *version;
    kesta_asn1_integer *modulus;
    kesta_asn1_integer *public_exponent;
    kesta_asn1_integer *private_exponent;
    kesta_asn1_integer *prime1;
    kesta_asn1_integer *prime2;
    kesta_asn1_integer *exponent1;
    kesta_asn1_integer *exponent2;
    kesta_asn1_integer *coefficient;
    kesta_asn1_list *other_primes;
    int32_t has_other_primes;
};

struct kesta_pkcs1rsaesoaepprarams {
    kesta_x509algoid *hash;
    kesta_x509algoid *mask;
    kesta_x509algoid *source;
};

struct kesta_pkcs1rsassapssprarams {
    kesta_x509algoid *hash;
    kesta_x509algoid *mask;
    kesta_asn1_integer *salt_length;
    kesta_asn1_integer *trailer;
};

namespace {

using pkcs::algorithm;
using pkcs::algorithm_is;
using pkcs::copy_or_default;
using pkcs::parameters_are;

// The PKCS #1 defaults, new on each call, and the tests that tell whether a
// member counts as its default (and is therefore left out).
void *make_sha1() { return algorithm(kSha1, KESTA_ASN1_TYPE_NULL, nullptr); }

void *make_mgf1_sha1()
{
    void *hash = make_sha1();
    if (!hash) return nullptr;
    kesta_x509algoid *a = algorithm(kMgf1, KESTA_ASN1_TYPE_X509ALGOID, hash);
    kesta_asn1_value_free(KESTA_ASN1_TYPE_X509ALGOID, hash);
    return a;
}

void *make_p_specified_empty()
{
    kesta_asn1_octetstring *empty = kesta_asn1_octetstring_new(nullptr, 0);
    if (!empty) return nullptr;
    kesta_x509algoid *a = algorithm(kPSpecified, KESTA_ASN1_TYPE_OCTETSTRING, empty);
    kesta_asn1_value_free(KESTA_ASN1_TYPE_OCTETSTRING, empty);
    return a;
}

bool is_sha1(void *v)
{
    auto *a = static_cast<kesta_x509algoid *>(v);
    return algorithm_is(a, kSha1) && (!kesta_x509algoid_hasparam(a) || kesta_x509algoid_isnullparam(a));
}

bool is_mgf1_sha1(void *v)
{
    auto *a = static_cast<kesta_x509algoid *>(v);
    return algorithm_is(a, kMgf1) && parameters_are(a, KESTA_ASN1_TYPE_X509ALGOID, is_sha1);
}

bool is_empty_string(void *v)
{
    return kesta_asn1_octetstring_getlength(static_cast<kesta_asn1_octetstring *>(v)) == 0;
}

bool is_p_specified_empty(void *v)
{
    auto *a = static_cast<kesta_x509algoid *>(v);
    return algorithm_is(a, kPSpecified) && parameters_are(a, KESTA_ASN1_TYPE_OCTETSTRING, is_empty_string);
}

constexpr MemberHooks kSha1Default{nullptr, nullptr, nullptr, nullptr, make_sha1, is_sha1, nullptr};
constexpr MemberHooks kMgf1Default{nullptr, nullptr, nullptr, nullptr, make_mgf1_sha1, is_mgf1_sha1, nullptr};
constexpr MemberHooks kPSourceDefault{nullptr, nullptr, nullptr, nullptr, make_p_specified_empty,
                                      is_p_specified_empty, nullptr};

constexpr Member integer(size_t offset) { return member(KESTA_ASN1_TYPE_INTEGER, offset); }

// An AlgorithmIdentifier under [tag] EXPLICIT with a default of its own.
constexpr Member defaulted_algorithm(size_t offset, int32_t tag, const MemberHooks *hooks)
{
    return member(KESTA_ASN1_TYPE_X509ALGOID, offset).explicit_tag(tag).default_value(0).with_hooks(hooks);
}

using PublicKey = kesta_rsapubkey;
constexpr Member kPublicKeyMembers[] = {
    integer(offsetof(PublicKey, modulus)),
    integer(offsetof(PublicKey, exponent)),
};
constexpr Sequence kPublicKey = sequence(kModule, kPublicKeyMembers, sizeof(PublicKey));

using DigestInfo = kesta_pkcsdigistinfo;
constexpr Member kDigestInfoMembers[] = {
    member(KESTA_ASN1_TYPE_X509ALGOID, offsetof(DigestInfo, algorithm)),
    member(KESTA_ASN1_TYPE_OCTETSTRING, offsetof(DigestInfo, digest)),
};
constexpr Sequence kDigestInfo = sequence(kModule, kDigestInfoMembers, sizeof(DigestInfo));

using OtherPrime = kesta_pkcs1otherprimeinfo;
constexpr Member kOtherPrimeMembers[] = {
    integer(offsetof(OtherPrime, prime)),
    integer(offsetof(OtherPrime, exponent)),
    integer(offsetof(OtherPrime, coefficient)),
};
constexpr Sequence kOtherPrime = sequence(kModule, kOtherPrimeMembers, sizeof(OtherPrime));

constexpr ListType kOtherPrimes{kModule, KESTA_ASN1_TYPE_PKCS1OTHERPRIMEINFO, true};

using PrivateKey = kesta_pkcs1rsaprivkey;

// Version 0 holds two primes, version 1 more: the other primes are present
// exactly when the version is 1, and no other version is known.
int private_key_check(void *record, kesta_err_ctx *ctx)
{
    auto *k = static_cast<PrivateKey *>(record);
    int32_t version = -1;
    if (kesta_asn1_integer_getlong(k->version, &version) != 1 || (version != 0 && version != 1)) {
        KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_BAD_RSA_PRIVKEY_VERSION);
        return 0;
    }
    if (version == 1 && !k->has_other_primes) {
        KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_INCORRECT_LENGTH);
        KESTA_ASN1_DECODE_ERR(ctx, KESTA_ASN1_TYPE_PKCS1OTHERPRIMEINFOS);
        return 0;
    }
    if (version == 0 && k->has_other_primes) {
        KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_INCORRECT_LENGTH);
        return 0;
    }
    return 1;
}

constexpr SequenceHooks kPrivateKeyHooks{private_key_check, nullptr};
constexpr Member kPrivateKeyMembers[] = {
    integer(offsetof(PrivateKey, version)),
    integer(offsetof(PrivateKey, modulus)),
    integer(offsetof(PrivateKey, public_exponent)),
    integer(offsetof(PrivateKey, private_exponent)),
    integer(offsetof(PrivateKey, prime1)),
    integer(offsetof(PrivateKey, prime2)),
    integer(offsetof(PrivateKey, exponent1)),
    integer(offsetof(PrivateKey, exponent2)),
    integer(offsetof(PrivateKey, coefficient)),
    member(KESTA_ASN1_TYPE_PKCS1OTHERPRIMEINFOS, offsetof(PrivateKey, other_primes))
        .optional(offsetof(PrivateKey, has_other_primes)),
};
constexpr Sequence kPrivateKey =
    sequence(kModule, kPrivateKeyMembers, sizeof(PrivateKey), 0, &kPrivateKeyHooks);

using Oaep = kesta_pkcs1rsaesoaepprarams;
constexpr Member kOaepMembers[] = {
    defaulted_algorithm(offsetof(Oaep, hash), 0, &kSha1Default),
    defaulted_algorithm(offsetof(Oaep, mask), 1, &kMgf1Default),
    defaulted_algorithm(offsetof(Oaep, source), 2, &kPSourceDefault),
};
constexpr Sequence kOaep = sequence(kModule, kOaepMembers, sizeof(Oaep));

using Pss = kesta_pkcs1rsassapssprarams;
constexpr Member kPssMembers[] = {
    defaulted_algorithm(offsetof(Pss, hash), 0, &kSha1Default),
    defaulted_algorithm(offsetof(Pss, mask), 1, &kMgf1Default),
    integer(offsetof(Pss, salt_length)).explicit_tag(2).default_value(20),
    integer(offsetof(Pss, trailer)).explicit_tag(3).default_value(1),
};
constexpr Sequence kPss = sequence(kModule, kPssMembers, sizeof(Pss));

void *make_integer(int32_t n) { return kesta_asn1_integer_value(n); }
void *make_twenty() { return make_integer(20); }
void *make_one() { return make_integer(1); }

}  // namespace

KESTA_ASN1_DEFINE_OPS(RSAPUBKEY) = sequence_ops<kPublicKey>();
KESTA_ASN1_DEFINE_OPS(PKCSDIGISTINFO) = sequence_ops<kDigestInfo>();
KESTA_ASN1_DEFINE_OPS(PKCS1OTHERPRIMEINFO) = sequence_ops<kOtherPrime>();
KESTA_ASN1_DEFINE_OPS(PKCS1OTHERPRIMEINFOS) = list_type_ops<kOtherPrimes>();
KESTA_ASN1_DEFINE_OPS(PKCS1RSAPRIVKEY) = sequence_ops<kPrivateKey>();
KESTA_ASN1_DEFINE_OPS(PKCS1RSAESOAEPPRARAMS) = sequence_ops<kOaep>();
KESTA_ASN1_DEFINE_OPS(PKCS1RSASSAPSSPRARAMS) = sequence_ops<kPss>();

// ---------------------------------------------------------------------------
// Constructors and getters
// ---------------------------------------------------------------------------

extern "C" {

KESTA_EXPORT kesta_rsapubkey *kesta_rsapubkey_new(kesta_asn1_integer *modulus, kesta_asn1_integer *exponent)
{
    if (!modulus || !exponent) return nullptr;
    return build<PublicKey>(kPublicKey, {{KESTA_ASN1_TYPE_INTEGER, offsetof(PublicKey, modulus), modulus},
                                         {KESTA_ASN1_TYPE_INTEGER, offsetof(PublicKey, exponent), exponent}});
}

KESTA_EXPORT kesta_pkcsdigistinfo *kesta_pkcsdigistinfo_new(kesta_x509algoid *algorithm,
                                                            kesta_asn1_octetstring *digest)
{
    if (!algorithm || !digest) return nullptr;
    return build<DigestInfo>(kDigestInfo,
                             {{KESTA_ASN1_TYPE_X509ALGOID, offsetof(DigestInfo, algorithm), algorithm},
                              {KESTA_ASN1_TYPE_OCTETSTRING, offsetof(DigestInfo, digest), digest}});
}

KESTA_EXPORT kesta_pkcs1otherprimeinfo *kesta_pkcs1otherprimeinfo_new(kesta_asn1_integer *prime,
                                                                      kesta_asn1_integer *exponent,
                                                                      kesta_asn1_integer *coefficient)
{
    if (!prime || !exponent || !coefficient) return nullptr;
    return build<OtherPrime>(kOtherPrime,
                             {{KESTA_ASN1_TYPE_INTEGER, offsetof(OtherPrime, prime), prime},
                              {KESTA_ASN1_TYPE_INTEGER, offsetof(OtherPrime, exponent), exponent},
                              {KESTA_ASN1_TYPE_INTEGER, offsetof(OtherPrime, coefficient), coefficient}});
}

KESTA_EXPORT kesta_pkcs1rsaprivkey *kesta_pkcs1rsaprivkey_new(
    kesta_asn1_integer *modulus, kesta_asn1_integer *public_exponent, kesta_asn1_integer *private_exponent,
    kesta_asn1_integer *prime1, kesta_asn1_integer *prime2, kesta_asn1_integer *exponent1,
    kesta_asn1_integer *exponent2, kesta_asn1_integer *coefficient, kesta_asn1_list *other_primes)
{
    kesta_asn1_integer *required[] = {modulus, public_exponent, private_exponent, prime1,
                                      prime2,  exponent1,       exponent2,        coefficient};
    for (kesta_asn1_integer *i : required)
        if (!i) return nullptr;
    kesta_asn1_integer *version = kesta_asn1_integer_value(other_primes ? 1 : 0);
    if (!version) return nullptr;
    constexpr int32_t I = KESTA_ASN1_TYPE_INTEGER;
    auto *k = build<PrivateKey>(
        kPrivateKey,
        {{I, offsetof(PrivateKey, version), version},
         {I, offsetof(PrivateKey, modulus), modulus},
         {I, offsetof(PrivateKey, public_exponent), public_exponent},
         {I, offsetof(PrivateKey, private_exponent), private_exponent},
         {I, offsetof(PrivateKey, prime1), prime1},
         {I, offsetof(PrivateKey, prime2), prime2},
         {I, offsetof(PrivateKey, exponent1), exponent1},
         {I, offsetof(PrivateKey, exponent2), exponent2},
         {I, offsetof(PrivateKey, coefficient), coefficient},
         {KESTA_ASN1_TYPE_PKCS1OTHERPRIMEINFOS, offsetof(PrivateKey, other_primes), other_primes,
          offsetof(PrivateKey, has_other_primes)}});
    kesta_asn1_value_free(I, version);
    return k;
}

KESTA_EXPORT kesta_pkcs1rsaesoaepprarams *kesta_pkcs1rsaesoaepprarams_new(kesta_x509algoid *hash,
                                                                          kesta_x509algoid *mask,
                                                                          kesta_x509algoid *source)
{
    void *r = sequence_new(kOaep);
    constexpr int32_t A = KESTA_ASN1_TYPE_X509ALGOID;
    if (r && copy_or_default(r, offsetof(Oaep, hash), A, hash, make_sha1) &&
        copy_or_default(r, offsetof(Oaep, mask), A, mask, make_mgf1_sha1) &&
        copy_or_default(r, offsetof(Oaep, source), A, source, make_p_specified_empty))
        return static_cast<Oaep *>(r);
    sequence_free(kOaep, r);
    return nullptr;
}

KESTA_EXPORT kesta_pkcs1rsassapssprarams *kesta_pkcs1rsassapssprarams_new(kesta_x509algoid *hash,
                                                                          kesta_x509algoid *mask,
                                                                          kesta_asn1_integer *salt_length,
                                                                          kesta_asn1_integer *trailer)
{
    void *r = sequence_new(kPss);
    constexpr int32_t A = KESTA_ASN1_TYPE_X509ALGOID;
    constexpr int32_t I = KESTA_ASN1_TYPE_INTEGER;
    if (r && copy_or_default(r, offsetof(Pss, hash), A, hash, make_sha1) &&
        copy_or_default(r, offsetof(Pss, mask), A, mask, make_mgf1_sha1) &&
        copy_or_default(r, offsetof(Pss, salt_length), I, salt_length, make_twenty) &&
        copy_or_default(r, offsetof(Pss, trailer), I, trailer, make_one))
        return static_cast<Pss *>(r);
    sequence_free(kPss, r);
    return nullptr;
}

}  // extern "C"

KESTA_ASN1_GETTER(kesta_rsapubkey_getmodulus, kesta_rsapubkey, modulus)
KESTA_ASN1_GETTER(kesta_rsapubkey_getpubexponent, kesta_rsapubkey, exponent)
KESTA_ASN1_GETTER(kesta_pkcsdigistinfo_getalgo, kesta_pkcsdigistinfo, algorithm)
KESTA_ASN1_GETTER(kesta_pkcsdigistinfo_getdigest, kesta_pkcsdigistinfo, digest)
KESTA_ASN1_GETTER(kesta_pkcs1otherprimeinfo_getprime, kesta_pkcs1otherprimeinfo, prime)
KESTA_ASN1_GETTER(kesta_pkcs1otherprimeinfo_getexponent, kesta_pkcs1otherprimeinfo, exponent)
KESTA_ASN1_GETTER(kesta_pkcs1otherprimeinfo_getcoefficient, kesta_pkcs1otherprimeinfo, coefficient)
KESTA_ASN1_GETTER(kesta_pkcs1rsaprivkey_getversion, kesta_pkcs1rsaprivkey, version)
KESTA_ASN1_GETTER(kesta_pkcs1rsaprivkey_getmodulus, kesta_pkcs1rsaprivkey, modulus)
KESTA_ASN1_GETTER(kesta_pkcs1rsaprivkey_getpublicexponent, kesta_pkcs1rsaprivkey, public_exponent)
KESTA_ASN1_GETTER(kesta_pkcs1rsaprivkey_getprivateexponent, kesta_pkcs1rsaprivkey, private_exponent)
KESTA_ASN1_GETTER(kesta_pkcs1rsaprivkey_getprime1, kesta_pkcs1rsaprivkey, prime1)
KESTA_ASN1_GETTER(kesta_pkcs1rsaprivkey_getprime2, kesta_pkcs1rsaprivkey, prime2)
KESTA_ASN1_GETTER(kesta_pkcs1rsaprivkey_getexponent1, kesta_pkcs1rsaprivkey, exponent1)
KESTA_ASN1_GETTER(kesta_pkcs1rsaprivkey_getexponent2, kesta_pkcs1rsaprivkey, exponent2)
KESTA_ASN1_GETTER(kesta_pkcs1rsaprivkey_getcoefficient, kesta_pkcs1rsaprivkey, coefficient)
KESTA_ASN1_GETTER_OPT(kesta_pkcs1rsaprivkey_getotherprimeinfos, kesta_pkcs1rsaprivkey, other_primes, has_other_primes)
KESTA_ASN1_HAS(kesta_pkcs1rsaprivkey_hasotherprimeinfos, kesta_pkcs1rsaprivkey, has_other_primes)
KESTA_ASN1_GETTER(kesta_pkcs1rsaesoaepprarams_gethashalgorithm, kesta_pkcs1rsaesoaepprarams, hash)
KESTA_ASN1_GETTER(kesta_pkcs1rsaesoaepprarams_getmaskgenalgorithm, kesta_pkcs1rsaesoaepprarams, mask)
KESTA_ASN1_GETTER(kesta_pkcs1rsaesoaepprarams_getpsourcealgorithm, kesta_pkcs1rsaesoaepprarams, source)
KESTA_ASN1_GETTER(kesta_pkcs1rsassapssprarams_gethashalgorithm, kesta_pkcs1rsassapssprarams, hash)
KESTA_ASN1_GETTER(kesta_pkcs1rsassapssprarams_getmaskgenalgorithm, kesta_pkcs1rsassapssprarams, mask)
KESTA_ASN1_GETTER(kesta_pkcs1rsassapssprarams_getsaltlen, kesta_pkcs1rsassapssprarams, salt_length)
KESTA_ASN1_GETTER(kesta_pkcs1rsassapssprarams_gettrailerfield, kesta_pkcs1rsassapssprarams, trailer)
