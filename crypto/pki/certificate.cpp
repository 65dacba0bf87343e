// The certificate object: a decoded Certificate with ready-made names,
// algorithm identifiers, public key and extension list, and the attribute
// list the stores attach.
#include <cstring>
#include <initializer_list>
#include <new>
#include <type_traits>

#include "cert_internal.h"

using namespace kesta::cert;

namespace {

// A null identifier is reported as a missing argument, so fill stops instead of keeping a NULL
// algorithm. The identifier made here is shared by every copy from kesta_cert_dup and is freed
// only with the last share.
kesta_cert_algorithmid *algorithm_copy(kesta_x509algoid *value, kesta_err_ctx *ctx)
{
    if (!value) {
        KESTA_CERT_ERR(ctx, KESTA_ERR_ARG_MISSING);
        return nullptr;
    }
    return kesta_cert_algorithmid_new(value);
}

// The cached parts, in the order a reader expects their errors.
bool fill(KESTA_PKI_CERT *cert, kesta_err_ctx *ctx)
{
    kesta_x509pubkeycert *c = cert->asn1;
    int32_t version = 0;
    // A version that cannot be read as an integer is stored as -1, the same value
    // kesta_cert_getversion returns for a null certificate. The error is reported, but filling
    // goes on, so the certificate is still built.
    if (kesta_asn1_integer_getlong(kesta_x509pubkeycert_getversion(c), &version) != 1) {
        cert->version = -1;
        KESTA_CERT_ERR(ctx, KESTA_CERT_ERR_VERSION);
    } else {
        cert->version = version;
        // A negative version is reported but kept as read. Only a non-negative one passes without
        // error.
        if (version < 0) KESTA_CERT_ERR(ctx, KESTA_CERT_ERR_VERSION);
    }
    // When the inner and outer signature algorithm fields differ, alg_mismatch is set and filling
    // goes on. kesta_cert_getsignalgorithm then returns NULL, while
    // kesta_cert_getoutersignalgorithm still returns the outer field.
    if (!same_algorithms(kesta_x509pubkeycert_getinnersignalgo(c), kesta_x509pubkeycert_getsignalgo(c))) {
        KESTA_CERT_ERR(ctx, KESTA_CERT_ERR_ALG_MISMATCH);
        cert->alg_mismatch = 1;
    }
    // From here on each missing part returns false. from_value then hands the partly filled object
    // to kesta_cert_free, so every field must start NULL.
    cert->sign_algorithm = algorithm_copy(kesta_x509pubkeycert_getsignalgo(c), ctx);
    if (!cert->sign_algorithm) return false;
    cert->issuer = dn_build(kesta_x509pubkeycert_getissuer(c), ctx);
    if (!cert->issuer) return false;
    cert->subject = dn_build(kesta_x509pubkeycert_getsubject(c), ctx);
    if (!cert->subject) return false;
    kesta_x509subjpubkeyinfo *spki = kesta_x509pubkeycert_getpubkey(c);
    cert->pubkey_algorithm = algorithm_copy(kesta_x509subjpubkeyinfo_getalgo(spki), ctx);
    if (!cert->pubkey_algorithm) return false;
    cert->pubkey = pubkey_build(kesta_x509subjpubkeyinfo_getpubkey(spki), ctx);
    if (!cert->pubkey) return false;
    // exts stays NULL when the certificate has no extensions. acceptable_ca in certpath.cpp
    // rejects a v3 certificate in that state.
    if (kesta_x509pubkeycert_hasexts(c)) {
        cert->exts = kesta_cert_exts_newfromasn1(kesta_x509pubkeycert_getexts(c), ctx);
        if (!cert->exts) return false;
    }
    int32_t unused = 0;
    // Unlike the version, an unreadable count of unused bits in the signature ends the
    // construction.
    if (kesta_asn1_bitstring_getunusedbits(kesta_x509pubkeycert_getsignvalue(c), &unused) != 1) {
        KESTA_CERT_ERR(ctx, KESTA_CERT_ERR_UNUSED_BITS);
        return false;
    }
    cert->sign_unused_bits = unused;
    return true;
}

// Takes ownership of owned on every outcome. If allocation fails it is freed here. If fill fails
// it goes with kesta_cert_free, because asn1_shares is still NULL and that makes this object the
// last share.
KESTA_PKI_CERT *from_value(kesta_x509pubkeycert *owned, kesta_err_ctx *ctx)
{
    auto *cert = static_cast<KESTA_PKI_CERT *>(KESTA_MALLOC(sizeof(KESTA_PKI_CERT)));
    if (!cert) {
        KESTA_CERT_ERR(ctx, KESTA_ERR_MALLOC);
        kesta_asn1_value_free(KESTA_ASN1_TYPE_X509PUBKEYCERT, owned);
        return nullptr;
    }
    // Zeroing leaves asn1_shares NULL, meaning unshared, and all optional parts NULL. This is what
    // allows kesta_cert_free to run at any point of fill.
    std::memset(cert, 0, sizeof *cert);
    cert->asn1 = owned;
    if (!fill(cert, ctx)) {
        kesta_cert_free(cert);
        return nullptr;
    }
    return cert;
}

// What copies of one certificate share with the decoded value: the count
// (first, so that asn1_shares points at it) and the keys the signature
// verified with, which hold for every copy since none can change the
// signed octets.
struct SharedDecoded {
    // Starts at 1 for the certificate whose shared_block call made the block. Each kesta_cert_dup
    // adds one, and each kesta_cert_free takes one.
    volatile int32_t count = 1;
    VerifiedSigners signers;
};
// shared_of turns a pointer to count back into the block. That cast holds only because a
// standard-layout struct begins at its first member's address.
static_assert(std::is_standard_layout_v<SharedDecoded>, "asn1_shares points at the first member");

SharedDecoded *shared_of(volatile int32_t *shares)
{
    return reinterpret_cast<SharedDecoded *>(const_cast<int32_t *>(shares));
}

// The block behind which a certificate's decoded value is shared, made on
// first need (count 1 for the certificate itself); NULL when memory runs
// out. Two threads asking at once agree on one block.
SharedDecoded *shared_block(KESTA_PKI_CERT *cert)
{
    // The acquire load pairs with the compare-exchange below, so a thread that sees the pointer
    // also sees a fully constructed block.
    volatile int32_t *shares = __atomic_load_n(&cert->asn1_shares, __ATOMIC_ACQUIRE);
    if (shares) return shared_of(shares);
    auto *fresh = new (std::nothrow) SharedDecoded;
    if (!fresh) return nullptr;
    volatile int32_t *expected = nullptr;
    // If another thread installed a block first, expected receives that thread's count pointer.
    // Ours is deleted and theirs is used, so both callers count on one block.
    if (__atomic_compare_exchange_n(&cert->asn1_shares, &expected, &fresh->count, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE))
        return fresh;
    delete fresh;
    return shared_of(expected);
}

// A linear scan that returns the first entry of the given type and, when asked, its position.
const kesta_cert_attr *find_attr(const kesta_arraylist *list, int32_t type, int32_t *index = nullptr)
{
    for (int32_t i = 0; i < kesta_arraylist_count(list); ++i) {
        auto *entry = static_cast<const kesta_cert_attr *>(kesta_arraylist_getitemref(list, i));
        if (entry && entry->type == type) {
            if (index) *index = i;
            return entry;
        }
    }
    return nullptr;
}

// Every type numbered from FRIENDLY_NAME to EMAIL inclusive is handled as a UTF-8 string.
bool is_text_attr(int32_t type) { return type >= KESTA_PKI_CERT_ATTR_FRIENDLY_NAME && type <= KESTA_PKI_CERT_ATTR_EMAIL; }

bool valid_utf8(const char *text)
{
    // The string is built only to test that the conversion succeeds. After the free, u is used
    // only for its nullness.
    kesta_ustring *u = kesta_ustring_newutf8(text, -1);
    kesta_ustring_free(u);
    return u != nullptr;
}

// The two key types go through the crypto module's functions, which are checked before the call.
// Any other value came from KESTA_STRDUP in new_entry and goes to kesta_free.
void release_value(int32_t type, void *value)
{
    if (type == KESTA_PKI_CERT_ATTR_PRIVKEY_INFO) {
        if (kesta_crypto_privkey_attr_free) kesta_crypto_privkey_attr_free(value);
    } else if (type == KESTA_PKI_CERT_ATTR_KEYPAIR) {
        if (kesta_crypto_privkey_free) kesta_crypto_privkey_free(value);
    } else {
        kesta_free(value);
    }
}

// A new entry holding its own reference or copy of value, or NULL.
kesta_cert_attr *new_entry(int32_t type, void *value)
{
    void *held = nullptr;
    // A type that is neither a key nor text leaves held NULL. So do invalid UTF-8 and an absent
    // duplicate function. Each of these makes the entry NULL.
    if (type == KESTA_PKI_CERT_ATTR_PRIVKEY_INFO) {
        held = kesta_crypto_privkey_attr_dup ? kesta_crypto_privkey_attr_dup(value) : nullptr;
    } else if (type == KESTA_PKI_CERT_ATTR_KEYPAIR) {
        held = kesta_crypto_privkey_dup ? kesta_crypto_privkey_dup(value) : nullptr;
    } else if (is_text_attr(type)) {
        if (valid_utf8(static_cast<const char *>(value))) held = KESTA_STRDUP(static_cast<const char *>(value));
    }
    if (!held) return nullptr;
    auto *entry = static_cast<kesta_cert_attr *>(KESTA_MALLOC(sizeof(kesta_cert_attr)));
    // The copy made above is released by the same type rule before returning NULL.
    if (!entry) {
        release_value(type, held);
        return nullptr;
    }
    entry->type = type;
    entry->value = held;
    return entry;
}

} // namespace

extern "C" {

KESTA_EXPORT KESTA_PKI_CERT *kesta_cert_new(const unsigned char *bytes, int32_t length, kesta_err_ctx *ctx)
{
    // A null buffer and a non-positive length get distinct errors. from_value then owns the
    // decoded value.
    if (!bytes) {
        KESTA_CERT_ERR(ctx, KESTA_ERR_ARG_MISSING);
        return nullptr;
    }
    if (length <= 0) {
        KESTA_CERT_ERR(ctx, KESTA_ERR_ARG_RANGE);
        return nullptr;
    }
    kesta_x509pubkeycert *value = kesta_x509pubkeycert_new(bytes, length, ctx);
    return value ? from_value(value, ctx) : nullptr;
}

KESTA_EXPORT KESTA_PKI_CERT *kesta_cert_newfromasn1(kesta_x509pubkeycert *value)
{
    if (!value) return nullptr;
    // The caller keeps value, and the certificate is built on a duplicate. Errors are not reported
    // because no context is given.
    auto *copy = static_cast<kesta_x509pubkeycert *>(kesta_asn1_dupobject(KESTA_ASN1_TYPE_X509PUBKEYCERT, value, nullptr));
    return copy ? from_value(copy, nullptr) : nullptr;
}

KESTA_EXPORT void kesta_cert_free(KESTA_PKI_CERT *cert)
{
    if (!cert) return;
    // The decoded value and the algorithm identifiers read from it go with
    // the last share.
    const bool last = !cert->asn1_shares || kesta_atomic_dec_and_test(cert->asn1_shares);
    // An unshared certificate is always the last share. A shared one is the last only when its
    // decrement reaches zero. Names, key, extensions and attributes belong to each copy and are
    // freed below in every case.
    if (last) {
        kesta_asn1_value_free(KESTA_ASN1_TYPE_X509PUBKEYCERT, cert->asn1);
        kesta_cert_algorithmid_free(cert->sign_algorithm);
        kesta_cert_algorithmid_free(cert->pubkey_algorithm);
        // asn1_shares points at the block's count, so shared_of recovers the block to delete.
        if (cert->asn1_shares) delete shared_of(cert->asn1_shares);
    }
    kesta_cert_dn_free(cert->issuer);
    kesta_cert_dn_free(cert->subject);
    kesta_cert_pubkey_free(cert->pubkey);
    kesta_cert_exts_free(cert->exts);
    kesta_arraylist_free(cert->attributes);
    kesta_free(cert);
}

// The copy shares the decoded value, both algorithm identifiers and the verified-signer cache. It
// gets its own names, key and extensions, and the attributes are set again one by one.
KESTA_EXPORT KESTA_PKI_CERT *kesta_cert_dup(KESTA_PKI_CERT *cert)
{
    if (!cert) return nullptr;
    auto *copy = static_cast<KESTA_PKI_CERT *>(KESTA_MALLOC(sizeof(KESTA_PKI_CERT)));
    if (!copy) return nullptr;
    std::memset(copy, 0, sizeof *copy);
    // For a certificate never shared, this makes the block with count 1, and the increment below
    // makes it 2. Freeing either object then leaves 1, and the second free releases the decoded
    // value.
    SharedDecoded *shared = shared_block(cert);
    if (!shared) {
        kesta_free(copy);
        return nullptr;
    }
    kesta_atomic_inc(&shared->count);
    copy->asn1 = cert->asn1;
    copy->asn1_shares = &shared->count;
    copy->issuer = kesta_cert_dn_dup(cert->issuer);
    copy->subject = kesta_cert_dn_dup(cert->subject);
    copy->pubkey = kesta_cert_pubkey_dup(cert->pubkey);
    copy->exts = kesta_cert_exts_dup(cert->exts);
    copy->sign_algorithm = cert->sign_algorithm;
    copy->pubkey_algorithm = cert->pubkey_algorithm;
    copy->version = cert->version;
    copy->alg_mismatch = cert->alg_mismatch;
    copy->sign_unused_bits = cert->sign_unused_bits;
    bool ok = copy->asn1 && copy->sign_algorithm && copy->pubkey_algorithm;
    if (ok && kesta_arraylist_count(cert->attributes) > 0) {
        // Only attribute types in this list are carried over. Each goes through
        // kesta_cert_setattribute, so the copy holds its own duplicate, and any failure frees the
        // whole copy.
        for (int32_t type : {1, 22, 23, 24, 25, 26, 28}) {
            const kesta_cert_attr *entry = find_attr(cert->attributes, type);
            if (entry && kesta_cert_setattribute(copy, type, entry->value) != 1) {
                ok = false;
                break;
            }
        }
    }
    if (!ok) {
        kesta_cert_free(copy);
        return nullptr;
    }
    return copy;
}

KESTA_EXPORT kesta_data_blob *kesta_cert_encode(KESTA_PKI_CERT *cert)
{
    return cert ? der_of(KESTA_ASN1_TYPE_X509PUBKEYCERT, cert->asn1) : nullptr;
}

KESTA_EXPORT kesta_x509pubkeycert *kesta_cert_getasn1(KESTA_PKI_CERT *cert)
{
    // The caller gets a separate duplicate made by kesta_asn1_dupobject. The certificate's own
    // value is never handed out.
    return cert ? static_cast<kesta_x509pubkeycert *>(
                      kesta_asn1_dupobject(KESTA_ASN1_TYPE_X509PUBKEYCERT, cert->asn1, nullptr))
                : nullptr;
}

KESTA_EXPORT kesta_data_blob *kesta_cert_gettbs(KESTA_PKI_CERT *cert)
{
    return cert ? tbs_octets(cert->asn1, kesta_x509pubkeycert_gettbsocts) : nullptr;
}

KESTA_EXPORT int kesta_cert_cmp(KESTA_PKI_CERT *a, KESTA_PKI_CERT *b)
{
    // A null certificate sorts before any other, and two nulls are equal.
    if (!a) return b ? -1 : 0;
    if (!b) return 1;
    if (a == b) return 0;
    // The encodings each certificate keeps, compared in place: a store that
    // looks a certificate up among thousands copies none of them.
    int32_t x_length = 0, y_length = 0;
    const unsigned char *x = kesta_x509pubkeycert_encodedref(a->asn1, &x_length);
    const unsigned char *y = kesta_x509pubkeycert_encodedref(b->asn1, &y_length);
    if (!x || !y) return !x && !y ? 0 : (!x ? -1 : 1);
    // Order is by length first, then bytes. A 300-byte encoding sorts before a 310-byte one
    // without either being read, and equal lengths fall to memcmp, folded to -1, 0 or 1.
    if (x_length != y_length) return x_length > y_length ? 1 : -1;
    const int c = std::memcmp(x, y, size_t(x_length));
    return c > 0 ? 1 : (c < 0 ? -1 : 0);
}

KESTA_EXPORT int32_t kesta_cert_getversion(const KESTA_PKI_CERT *cert) { return cert ? cert->version : -1; }

KESTA_EXPORT kesta_biginteger *kesta_cert_getserialnumber(const KESTA_PKI_CERT *cert)
{
    return cert ? integer_value(kesta_x509pubkeycert_getserialno(cert->asn1)) : nullptr;
}

KESTA_EXPORT kesta_asn1_integer *kesta_cert_getserialnumber_ex(const KESTA_PKI_CERT *cert)
{
    return cert ? static_cast<kesta_asn1_integer *>(kesta_asn1_dupobject(
                      KESTA_ASN1_TYPE_INTEGER, kesta_x509pubkeycert_getserialno(cert->asn1), nullptr))
                : nullptr;
}

KESTA_EXPORT kesta_cert_dn *kesta_cert_getissuer(const KESTA_PKI_CERT *cert)
{
    return cert ? kesta_cert_dn_dup(cert->issuer) : nullptr;
}

KESTA_EXPORT kesta_cert_dn *kesta_cert_getsubject(const KESTA_PKI_CERT *cert)
{
    return cert ? kesta_cert_dn_dup(cert->subject) : nullptr;
}

KESTA_EXPORT kesta_time *kesta_cert_getvaliditystart(const KESTA_PKI_CERT *cert)
{
    return cert ? time_value(kesta_x509validity_getnotbefore(kesta_x509pubkeycert_getvalidity(cert->asn1))) : nullptr;
}

KESTA_EXPORT kesta_time *kesta_cert_getvalidityend(const KESTA_PKI_CERT *cert)
{
    return cert ? time_value(kesta_x509validity_getnotafter(kesta_x509pubkeycert_getvalidity(cert->asn1))) : nullptr;
}

KESTA_EXPORT int kesta_cert_isinvalidity(const KESTA_PKI_CERT *cert, const kesta_time *time)
{
    // Both bounds are inclusive, so a time equal to notAfter counts as inside. Either bound
    // failing to convert gives 0.
    if (!cert || !time) return 0;
    kesta_time *start = kesta_cert_getvaliditystart(cert);
    kesta_time *end = kesta_cert_getvalidityend(cert);
    int inside = start && end && kesta_time_cmp(time, start) >= 0 && kesta_time_cmp(time, end) <= 0;
    kesta_time_free(start);
    kesta_time_free(end);
    return inside;
}

KESTA_EXPORT int kesta_cert_hasissueruid(const KESTA_PKI_CERT *cert)
{
    return cert ? kesta_x509pubkeycert_hasissueruid(cert->asn1) : 0;
}

KESTA_EXPORT kesta_bitset *kesta_cert_getissueruid(const KESTA_PKI_CERT *cert)
{
    // NULL when the certificate has no issuer unique identifier, as well as for a null
    // certificate.
    return cert && kesta_x509pubkeycert_hasissueruid(cert->asn1)
               ? bits_value(kesta_x509pubkeycert_getissueruid(cert->asn1))
               : nullptr;
}

KESTA_EXPORT int kesta_cert_hassubjectuid(const KESTA_PKI_CERT *cert)
{
    return cert ? kesta_x509pubkeycert_hassubjectuid(cert->asn1) : 0;
}

KESTA_EXPORT kesta_bitset *kesta_cert_getsubjectuid(const KESTA_PKI_CERT *cert)
{
    return cert && kesta_x509pubkeycert_hassubjectuid(cert->asn1)
               ? bits_value(kesta_x509pubkeycert_getsubjectuid(cert->asn1))
               : nullptr;
}

KESTA_EXPORT int kesta_cert_hasexts(const KESTA_PKI_CERT *cert) { return cert ? kesta_x509pubkeycert_hasexts(cert->asn1) : 0; }

KESTA_EXPORT kesta_cert_exts *kesta_cert_getexts(const KESTA_PKI_CERT *cert)
{
    return cert ? kesta_cert_exts_dup(cert->exts) : nullptr;
}

KESTA_EXPORT kesta_cert_algorithmid *kesta_cert_getsignalgorithm(const KESTA_PKI_CERT *cert)
{
    // NULL when the two signature algorithm fields disagree, as recorded by fill.
    return cert && !cert->alg_mismatch ? kesta_cert_algorithmid_dup(cert->sign_algorithm) : nullptr;
}

KESTA_EXPORT kesta_cert_algorithmid *kesta_cert_getinnersignalgorithm(const KESTA_PKI_CERT *cert)
{
    // The inner field is not cached; it is converted again on every call.
    return cert ? kesta_cert_algorithmid_new(kesta_x509pubkeycert_getinnersignalgo(cert->asn1)) : nullptr;
}

KESTA_EXPORT kesta_cert_algorithmid *kesta_cert_getoutersignalgorithm(const KESTA_PKI_CERT *cert)
{
    return cert ? kesta_cert_algorithmid_dup(cert->sign_algorithm) : nullptr;
}

KESTA_EXPORT kesta_cert_algorithmid *kesta_cert_getpubkeyalgorithm(const KESTA_PKI_CERT *cert)
{
    return cert ? kesta_cert_algorithmid_dup(cert->pubkey_algorithm) : nullptr;
}

KESTA_EXPORT kesta_cert_pubkey *kesta_cert_getpubkey(const KESTA_PKI_CERT *cert)
{
    return cert ? kesta_cert_pubkey_dup(cert->pubkey) : nullptr;
}

KESTA_EXPORT kesta_data_blob *kesta_cert_getsignvalue(const KESTA_PKI_CERT *cert)
{
    return cert ? bitstring_octets(kesta_x509pubkeycert_getsignvalue(cert->asn1)) : nullptr;
}

KESTA_EXPORT int32_t kesta_cert_getsignvalueunusedbits(const KESTA_PKI_CERT *cert)
{
    // -1 for a null certificate, since a stored count is never negative.
    return cert ? cert->sign_unused_bits : -1;
}

/* ---------------------------------------------------------------------- */
/* Attribute list                                                           */
/* ---------------------------------------------------------------------- */

KESTA_EXPORT void kesta_cert_attr_free(void *item)
{
    // The attribute list's free function, set when kesta_cert_setattribute creates the list.
    auto *entry = static_cast<kesta_cert_attr *>(item);
    if (!entry) return;
    release_value(entry->type, entry->value);
    kesta_free(entry);
}

// With a type already present, replace=0 returns 0 and leaves the entry with the caller. replace=1
// removes the old entry and appends the new one, so a replaced type moves to the end. On any 0 the
// caller still owns entry.
KESTA_EXPORT int kesta_cert_attrlist_put(kesta_arraylist *list, kesta_cert_attr *entry, int replace)
{
    if (!list || !entry) return 0;
    int32_t index = -1;
    if (find_attr(list, entry->type, &index)) {
        if (!replace) return 0;
        kesta_arraylist_remove(list, index);
    }
    return kesta_arraylist_add(list, entry) == 1 ? 1 : 0;
}

KESTA_EXPORT int kesta_cert_setattribute(KESTA_PKI_CERT *cert, int32_t type, void *value)
{
    // Only the two key types and the text range are accepted. The caller keeps value because the
    // entry holds its own copy.
    if (!cert || !value) return 0;
    if (type != KESTA_PKI_CERT_ATTR_PRIVKEY_INFO && type != KESTA_PKI_CERT_ATTR_KEYPAIR && !is_text_attr(type))
        return 0;
    // The list is created on the first attribute, with kesta_cert_attr_free releasing the entries.
    if (!cert->attributes) {
        cert->attributes = kesta_arraylist_new(0, kesta_cert_attr_free);
        if (!cert->attributes) return 0;
    }
    kesta_cert_attr *entry = new_entry(type, value);
    if (!entry) return 0;
    if (kesta_cert_attrlist_put(cert->attributes, entry, 1) != 1) {
        kesta_cert_attr_free(entry);
        return 0;
    }
    return 1;
}

KESTA_EXPORT int kesta_cert_getattribute(const KESTA_PKI_CERT *cert, int32_t type, void **out)
{
    if (!cert) return 0;
    const kesta_cert_attr *entry = find_attr(cert->attributes, type);
    if (!entry) return 0;
    // With out NULL the call only tests whether the attribute is present.
    if (!out) return 1;
    if (type == KESTA_PKI_CERT_ATTR_PRIVKEY_INFO)
        *out = kesta_crypto_privkey_attr_dup ? kesta_crypto_privkey_attr_dup(entry->value) : nullptr;
    else if (type == KESTA_PKI_CERT_ATTR_KEYPAIR)
        *out = kesta_crypto_privkey_dup ? kesta_crypto_privkey_dup(entry->value) : nullptr;
    else
        *out = KESTA_STRDUP(static_cast<const char *>(entry->value));
    // The caller owns the returned copy, and a failed copy reports 0 even though the attribute
    // exists.
    return *out ? 1 : 0;
}

} // extern "C"

namespace kesta::cert {

// The block is made on demand, so even a certificate never copied has a cache. Every copy sees the
// same signers. NULL for a null certificate or when memory runs out.
VerifiedSigners *cert_verified_signers(const KESTA_PKI_CERT *cert)
{
    // The memory is a cache beside the decoded value, which stays unchanged.
    SharedDecoded *shared = cert ? shared_block(const_cast<KESTA_PKI_CERT *>(cert)) : nullptr;
    return shared ? &shared->signers : nullptr;
}

} // namespace kesta::cert
