// Elliptic-curve key structures: the EcpkParameters choice (RFC 3279) and
// ECPrivateKey (RFC 5915); and the GM/T 0009 structures of SM2 encryption
// with the records in which an enveloped encryption key pair travels.
// Explicit curve parameters are kept as raw elements, never interpreted.
#include "records.h"

namespace {

const char kModule[] = "KESTA_ASN1_ECC";

}  // namespace

using namespace kesta::asn1;

struct kesta_ecprivatekey {
    kesta_asn1_integer *version;
    kesta_asn1_octetstring *private_key;
    kesta_ecpkparameters *parameters;
    kesta_asn1_bitstring *public_key;
};

struct kesta_sm2cipher {
    kesta_asn1_integer *x;
    kesta_asn1_integer *y;
    kesta_asn1_octetstring *hash;
    kesta_asn1_octetstring *ciphertext;
};

struct kesta_sm2envelopedkey {
    kesta_x509algoid *algorithm;
    kesta_sm2cipher *encrypted_key;
    kesta_asn1_bitstring *public_key;
    kesta_asn1_bitstring *encrypted_private_key;
};

struct kesta_rsaenvelopedkeypair {
    kesta_x509algoid *algorithm;
    kesta_asn1_octetstring *encrypted_key;
    kesta_rsapubkey *public_key;
    kesta_asn1_octetstring *encrypted_private_key;
};

struct kesta_envelopedkeypair {
    kesta_x509subjpubkeyinfo *sign_public_key;
    kesta_innerenvelopedkeypair *key_pair;
};

namespace {

// ---------------------------------------------------------------------------
// EcpkParameters: ecParameters (a SEQUENCE of raw elements), namedCurve
// (OBJECT IDENTIFIER) or implicitlyCA (NULL), told apart by their universal tag.
// ---------------------------------------------------------------------------

constexpr int32_t kExplicit = 1, kNamedCurve = 2, kImplicitlyCa = 3;
constexpr Alternative kEcAlternatives[] = {
    alternative(kExplicit, KESTA_ASN1_TYPE_SEQUENCEOF_ANY_NONEMPTY).constructed(),
    alternative(kNamedCurve, KESTA_ASN1_TYPE_OID),
    alternative(kImplicitlyCa, KESTA_ASN1_TYPE_NULL),
};
// No identifier of its own: its content is that of the alternative it holds.
constexpr Choice kEcpkParameters = choice(kModule, kEcAlternatives, RULE_UNTAGGED_CONTENT);

// ---------------------------------------------------------------------------
// ECPrivateKey: the [1] public key is written as an explicit BIT STRING and
// read as the contents of a constructed BIT STRING, which takes the explicit
// form (one whole BIT STRING) and a key split into segments alike.
// ---------------------------------------------------------------------------

int public_key_decode(kesta_stream *stream, void *record, const Member &m, const Identifier &, int32_t *read,
                      kesta_err_ctx *ctx)
{
    int32_t length = 0, total = 0, n = 0;
    int rc = tally(&total, KESTA_ASN1_ERR_DECODE_LENGTH, kModule, __LINE__, ctx,
                   [&](int32_t *k) { return kesta_asn1_decode_length(stream, &length, k, ctx); });
    if (rc != 1) return rc;
    void *v = nullptr;
    rc = kesta_asn1_decode_content(stream, KESTA_ASN1_TYPE_BITSTRING, &v, 0, length, &n, ctx);
    if (rc != 1) {
        KESTA_ASN1_DECODE_ERR(ctx, KESTA_ASN1_TYPE_BITSTRING);
        return rc;
    }
    if (!add_count(&total, n)) {
        kesta_asn1_value_free(KESTA_ASN1_TYPE_BITSTRING, v);
        return 0;
    }
    slot_set(record, m.offset, v);
    set_count(read, total);
    return 1;
}

constexpr MemberHooks kPublicKeyHooks{nullptr, nullptr, public_key_decode, nullptr, nullptr, nullptr, nullptr};

using ECPrivateKey = kesta_ecprivatekey;
constexpr Member kEcPrivateKeyMembers[] = {
    member(KESTA_ASN1_TYPE_INTEGER, offsetof(ECPrivateKey, version)),
    member(KESTA_ASN1_TYPE_OCTETSTRING, offsetof(ECPrivateKey, private_key)),
    member(KESTA_ASN1_TYPE_ECPKPARAMETERS, offsetof(ECPrivateKey, parameters)).explicit_tag(0).optional(),
    member(KESTA_ASN1_TYPE_BITSTRING, offsetof(ECPrivateKey, public_key))
        .explicit_tag(1)
        .optional()
        .with_hooks(&kPublicKeyHooks),
};
constexpr Sequence kEcPrivateKey = sequence(kModule, kEcPrivateKeyMembers, sizeof(ECPrivateKey));

// ---------------------------------------------------------------------------
// SM2 and enveloped key pairs
// ---------------------------------------------------------------------------

using SM2Cipher = kesta_sm2cipher;
constexpr Member kSm2CipherMembers[] = {
    member(KESTA_ASN1_TYPE_INTEGER, offsetof(SM2Cipher, x)),
    member(KESTA_ASN1_TYPE_INTEGER, offsetof(SM2Cipher, y)),
    member(KESTA_ASN1_TYPE_OCTETSTRING, offsetof(SM2Cipher, hash)),
    member(KESTA_ASN1_TYPE_OCTETSTRING, offsetof(SM2Cipher, ciphertext)),
};
constexpr Sequence kSm2Cipher = sequence(kModule, kSm2CipherMembers, sizeof(SM2Cipher));

using SM2EnvelopedKey = kesta_sm2envelopedkey;
constexpr Member kSm2EnvelopedKeyMembers[] = {
    member(KESTA_ASN1_TYPE_X509ALGOID, offsetof(SM2EnvelopedKey, algorithm)),
    member(KESTA_ASN1_TYPE_SM2CIPHER, offsetof(SM2EnvelopedKey, encrypted_key)),
    member(KESTA_ASN1_TYPE_BITSTRING, offsetof(SM2EnvelopedKey, public_key)),
    member(KESTA_ASN1_TYPE_BITSTRING, offsetof(SM2EnvelopedKey, encrypted_private_key)),
};
constexpr Sequence kSm2EnvelopedKey = sequence(kModule, kSm2EnvelopedKeyMembers, sizeof(SM2EnvelopedKey));

using RSAEnvelopedKeyPair = kesta_rsaenvelopedkeypair;
constexpr Member kRsaEnvelopedKeyPairMembers[] = {
    member(KESTA_ASN1_TYPE_X509ALGOID, offsetof(RSAEnvelopedKeyPair, algorithm)),
    member(KESTA_ASN1_TYPE_OCTETSTRING, offsetof(RSAEnvelopedKeyPair, encrypted_key)),
    member(KESTA_ASN1_TYPE_RSAPUBKEY, offsetof(RSAEnvelopedKeyPair, public_key)),
    member(KESTA_ASN1_TYPE_OCTETSTRING, offsetof(RSAEnvelopedKeyPair, encrypted_private_key)),
};
constexpr Sequence kRsaEnvelopedKeyPair =
    sequence(kModule, kRsaEnvelopedKeyPairMembers, sizeof(RSAEnvelopedKeyPair));

// The alternative numbers and the tags differ: RSA is alternative 1 under
// [1], SM2 alternative 2 under [0].
constexpr int32_t kRsa = 1, kSm2 = 2;
constexpr Alternative kInnerAlternatives[] = {
    alternative(kRsa, KESTA_ASN1_TYPE_RSAENVELOPEDKEYPAIR).explicit_tag(1).constructed(),
    alternative(kSm2, KESTA_ASN1_TYPE_SM2ENVELOPEDKEY).explicit_tag(0).constructed(),
};
// The wrapper must have a definite length: an inner value of open length is
// refused on output, an indefinite wrapper on input.
constexpr Choice kInnerEnvelopedKeyPair = choice(kModule, kInnerAlternatives, RULE_EXPLICIT_DEFINITE);

using EnvelopedKeyPair = kesta_envelopedkeypair;
constexpr Member kEnvelopedKeyPairMembers[] = {
    member(KESTA_ASN1_TYPE_X509SUBJPUBKEYINFO, offsetof(EnvelopedKeyPair, sign_public_key)),
    member(KESTA_ASN1_TYPE_INNERENVELOPEDKEYPAIR, offsetof(EnvelopedKeyPair, key_pair)),
};
constexpr Sequence kEnvelopedKeyPair = sequence(kModule, kEnvelopedKeyPairMembers, sizeof(EnvelopedKeyPair));

}  // namespace

KESTA_ASN1_DEFINE_OPS(ECPKPARAMETERS) = ChoiceOps<kEcpkParameters>::ops;
KESTA_ASN1_DEFINE_OPS(ECPRIVATEKEY) = sequence_ops<kEcPrivateKey>();
KESTA_ASN1_DEFINE_OPS(SM2CIPHER) = sequence_ops<kSm2Cipher>();
KESTA_ASN1_DEFINE_OPS(SM2ENVELOPEDKEY) = sequence_ops<kSm2EnvelopedKey>();
KESTA_ASN1_DEFINE_OPS(RSAENVELOPEDKEYPAIR) = sequence_ops<kRsaEnvelopedKeyPair>();
KESTA_ASN1_DEFINE_OPS(INNERENVELOPEDKEYPAIR) = ChoiceOps<kInnerEnvelopedKeyPair>::ops;
KESTA_ASN1_DEFINE_OPS(ENVELOPEDKEYPAIR) = sequence_ops<kEnvelopedKeyPair>();

// ---------------------------------------------------------------------------
// Constructors and getters
// ---------------------------------------------------------------------------


namespace {

// A record of s from copies of four required values of the given types.
template <typename R>
R *build4(const Sequence &s, const Member (&m)[4], void *a, void *b, void *c, void *d)
{
    if (!a || !b || !c || !d) return nullptr;
    return build<R>(s, {{m[0].type, m[0].offset, a}, {m[1].type, m[1].offset, b}, {m[2].type, m[2].offset, c},
                        {m[3].type, m[3].offset, d}});
}

}  // namespace

extern "C" {

KESTA_EXPORT kesta_ecpkparameters *kesta_ecpkparameters_new_namedcurve(kesta_asn1_oid *curve)
{
    return curve ? static_cast<kesta_ecpkparameters *>(choice_new(kEcpkParameters, kNamedCurve, curve)) : nullptr;
}

KESTA_EXPORT kesta_ecpkparameters *kesta_ecpkparameters_new_implicitlyca(void)
{
    return static_cast<kesta_ecpkparameters *>(choice_new(kEcpkParameters, kImplicitlyCa, nullptr));
}

KESTA_EXPORT int kesta_ecpkparameters_gettype(const kesta_ecpkparameters *v, int32_t *type)
{
    if (!v || !type) return 0;
    *type = choice_type(v);
    return 1;
}

KESTA_EXPORT kesta_asn1_oid *kesta_ecpkparameters_namedcurve(const kesta_ecpkparameters *v)
{
    return static_cast<kesta_asn1_oid *>(choice_get(v, kNamedCurve));
}

KESTA_EXPORT kesta_ecprivatekey *kesta_ecprivatekey_new(kesta_asn1_integer *version,
                                                        kesta_asn1_octetstring *private_key,
                                                        kesta_ecpkparameters *parameters,
                                                        kesta_asn1_bitstring *public_key)
{
    if (!version || !private_key) return nullptr;
    return build<ECPrivateKey>(
        kEcPrivateKey, {{KESTA_ASN1_TYPE_INTEGER, offsetof(ECPrivateKey, version), version},
                        {KESTA_ASN1_TYPE_OCTETSTRING, offsetof(ECPrivateKey, private_key), private_key},
                        {KESTA_ASN1_TYPE_ECPKPARAMETERS, offsetof(ECPrivateKey, parameters), parameters},
                        {KESTA_ASN1_TYPE_BITSTRING, offsetof(ECPrivateKey, public_key), public_key}});
}

KESTA_EXPORT kesta_sm2cipher *kesta_sm2cipher_new(kesta_asn1_integer *x, kesta_asn1_integer *y,
                                                  kesta_asn1_octetstring *hash, kesta_asn1_octetstring *ciphertext)
{
    return build4<SM2Cipher>(kSm2Cipher, kSm2CipherMembers, x, y, hash, ciphertext);
}

KESTA_EXPORT kesta_sm2envelopedkey *kesta_sm2envelopedkey_new(kesta_x509algoid *algorithm,
                                                              kesta_sm2cipher *encrypted_key,
                                                              kesta_asn1_bitstring *public_key,
                                                              kesta_asn1_bitstring *encrypted_private_key)
{
    return build4<SM2EnvelopedKey>(kSm2EnvelopedKey, kSm2EnvelopedKeyMembers, algorithm, encrypted_key, public_key,
                                   encrypted_private_key);
}

KESTA_EXPORT kesta_rsaenvelopedkeypair *kesta_rsaenvelopedkeypair_new(kesta_x509algoid *algorithm,
                                                                      kesta_asn1_octetstring *encrypted_key,
                                                                      kesta_rsapubkey *public_key,
                                                                      kesta_asn1_octetstring *encrypted_private_key)
{
    return build4<RSAEnvelopedKeyPair>(kRsaEnvelopedKeyPair, kRsaEnvelopedKeyPairMembers, algorithm, encrypted_key,
                                       public_key, encrypted_private_key);
}

KESTA_EXPORT kesta_envelopedkeypair *kesta_envelopedkeypair_new(kesta_x509subjpubkeyinfo *sign_public_key,
                                                                kesta_innerenvelopedkeypair *key_pair)
{
    if (!sign_public_key || !key_pair) return nullptr;
    return build<EnvelopedKeyPair>(
        kEnvelopedKeyPair,
        {{KESTA_ASN1_TYPE_X509SUBJPUBKEYINFO, offsetof(EnvelopedKeyPair, sign_public_key), sign_public_key},
         {KESTA_ASN1_TYPE_INNERENVELOPEDKEYPAIR, offsetof(EnvelopedKeyPair, key_pair), key_pair}});
}

}  // extern "C"

KESTA_ASN1_GETTER(kesta_ecprivatekey_getversion, kesta_ecprivatekey, version)
KESTA_ASN1_GETTER(kesta_ecprivatekey_getprivkey, kesta_ecprivatekey, private_key)
KESTA_ASN1_GETTER(kesta_ecprivatekey_getparam, kesta_ecprivatekey, parameters)
KESTA_ASN1_GETTER(kesta_ecprivatekey_getpubkey, kesta_ecprivatekey, public_key)
KESTA_ASN1_GETTER(kesta_sm2cipher_getx, kesta_sm2cipher, x)
KESTA_ASN1_GETTER(kesta_sm2cipher_gety, kesta_sm2cipher, y)
KESTA_ASN1_GETTER(kesta_sm2cipher_gethash, kesta_sm2cipher, hash)
KESTA_ASN1_GETTER(kesta_sm2cipher_getciphertext, kesta_sm2cipher, ciphertext)
KESTA_ASN1_GETTER(kesta_sm2envelopedkey_getsymalgid, kesta_sm2envelopedkey, algorithm)
KESTA_ASN1_GETTER(kesta_sm2envelopedkey_getsymencryptedkey, kesta_sm2envelopedkey, encrypted_key)
KESTA_ASN1_GETTER(kesta_sm2envelopedkey_getsm2publickey, kesta_sm2envelopedkey, public_key)
KESTA_ASN1_GETTER(kesta_sm2envelopedkey_getsm2encryptedprivatekey, kesta_sm2envelopedkey, encrypted_private_key)
KESTA_ASN1_GETTER(kesta_rsaenvelopedkeypair_getsymalgid, kesta_rsaenvelopedkeypair, algorithm)
KESTA_ASN1_GETTER(kesta_rsaenvelopedkeypair_getsymencryptedkey, kesta_rsaenvelopedkeypair, encrypted_key)
KESTA_ASN1_GETTER(kesta_rsaenvelopedkeypair_getrsapublickey, kesta_rsaenvelopedkeypair, public_key)
KESTA_ASN1_GETTER(kesta_rsaenvelopedkeypair_getrsaencryptedprivatekey, kesta_rsaenvelopedkeypair, encrypted_private_key)
KESTA_ASN1_GETTER(kesta_envelopedkeypair_getsignpubkey, kesta_envelopedkeypair, sign_public_key)
KESTA_ASN1_GETTER(kesta_envelopedkeypair_getenvkeypair, kesta_envelopedkeypair, key_pair)
KESTA_ASN1_CHOICE_NEW(kesta_innerenvelopedkeypair_newrsa, kesta_innerenvelopedkeypair, kInnerEnvelopedKeyPair, kRsa,
                      kesta_rsaenvelopedkeypair)
KESTA_ASN1_CHOICE_NEW(kesta_innerenvelopedkeypair_newsm2, kesta_innerenvelopedkeypair, kInnerEnvelopedKeyPair, kSm2,
                      kesta_sm2envelopedkey)
KESTA_ASN1_CHOICE_TYPE(kesta_innerenvelopedkeypair_gettype, kesta_innerenvelopedkeypair)
KESTA_ASN1_CHOICE_GET(kesta_innerenvelopedkeypair_getrsa, kesta_innerenvelopedkeypair, kRsa, kesta_rsaenvelopedkeypair)
KESTA_ASN1_CHOICE_GET(kesta_innerenvelopedkeypair_getsm2, kesta_innerenvelopedkeypair, kSm2, kesta_sm2envelopedkey)
