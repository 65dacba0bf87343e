/* What the certificate modules share inside kesta_crypto: the error push of
 * the source "KESTA_Cert", counted-object and list helpers, and the layouts
 * that several modules read. */
#ifndef KESTA_PKI_CERT_INTERNAL_H
#define KESTA_PKI_CERT_INTERNAL_H

#include <kesta/cert.h>

#include <array>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "primitives/asn1_value.h"

namespace kesta::cert {

using kesta::crypto::Asn1Value;

/* Pushes code with its message (general codes with kesta_util's words). */
void put_error(kesta_err_ctx *ctx, int line, int32_t code);
#define KESTA_CERT_ERR(ctx, code) ::kesta::cert::put_error((ctx), __LINE__, (code))
/* The same numbering pushed under another source name ("KESTA_CRL"). */
void put_error_from(kesta_err_ctx *ctx, const char *module, int line, int32_t code);

/* A new zero-initialised object, or NULL. */
template <class T>
T *make() { return new (std::nothrow) T(); }

/* An owner that releases an object with its library's free function. */
template <class T, void (*Free)(T *)>
struct Release {
    void operator()(T *object) const { Free(object); }
};
template <class T, void (*Free)(T *)>
using Owned = std::unique_ptr<T, Release<T, Free>>;

/* Counted objects carry `volatile int32_t refs` starting at 1. */
template <class T>
T *ref(T *object)
{
    if (object) kesta_atomic_inc(&object->refs);
    return object;
}
/* True when the caller dropped the last reference and must destroy it. */
template <class T>
bool unref(T *object) { return object && kesta_atomic_dec_and_test(&object->refs); }

/* A list of counted items in encoded order; `refs` only matters for the
 * lists that are counted themselves. */
template <class Item, void (*FreeItem)(Item *)>
struct ItemList {
    Item **items = nullptr;
    int32_t count = 0;
    volatile int32_t refs = 1;
    ~ItemList()
    {
        for (int32_t i = 0; i < count; ++i) FreeItem(items[i]);
        delete[] items;
    }
    /* Builds one item per element of an ASN.1 list; false on the first failure. */
    template <class Element>
    bool fill(kesta_asn1_list *list, Item *(*build)(Element *))
    {
        int32_t n = kesta_asn1_list_getsize(list);
        if (n < 0) n = 0;
        items = new (std::nothrow) Item *[size_t(n) + 1]();
        if (!items) return false;
        for (int32_t i = 0; i < n; ++i) {
            void *element = nullptr;
            if (kesta_asn1_list_get(list, i, &element) != 1) return false;
            Item *item = build(static_cast<Element *>(element));
            if (!item) return false;
            items[count++] = item;
        }
        return true;
    }
    Item *get(int32_t index) const
    {
        if (index < 0 || index >= count) return nullptr;
        return ref(items[index]);
    }
};

template <class L>
int32_t list_count(const L *list) { return list ? list->count : 0; }
template <class L>
auto list_item(const L *list, int32_t index) -> decltype(list->get(index))
{
    return list ? list->get(index) : nullptr;
}

/* Builds a list object from an ASN.1 list, NULL (nothing pushed) on failure. */
template <class L, class Element, class Item>
L *build_list(kesta_asn1_list *value, Item *(*build)(Element *))
{
    if (!value) return nullptr;
    L *list = make<L>();
    if (!list) return nullptr;
    if (!list->fill(value, build)) {
        delete list;
        return nullptr;
    }
    return list;
}

// Decodes the extension's value as type and hands it to build; the
// decoded value is released afterwards.
template <class Result, class Value>
Result *decode_with(const kesta_cert_ext *ext, kesta_asn1_type type, Result *(*build)(Value *))
{
    void *value = kesta_cert_ext_decode(ext, type);
    if (!value) return nullptr;
    Asn1Value owner(type, value);
    return build(static_cast<Value *>(value));
}

/* Texts, blobs and numbers copied out of ASN.1 values (NULL for NULL). */
char *dup_text(const char *text);
char *oid_text(const kesta_asn1_oid *oid);
kesta_biginteger *integer_value(const kesta_asn1_integer *value);
kesta_time *time_value(const kesta_asn1_time *value);
kesta_bitset *bits_value(kesta_asn1_bitstring *value);
kesta_data_blob *der_of(kesta_asn1_type type, void *value);
/* One value of the type that takes exactly length octets; false otherwise.
 * (A NULL decodes to no value.) */
bool decode_exact(const unsigned char *bytes, int32_t length, kesta_asn1_type type, void **value);
/* The content octets of a string value (blob; NULL when unreadable, with
 * 0x10605 or 0x10606 pushed). */
kesta_data_blob *string_octets(kesta_asn1_string *value, kesta_err_ctx *ctx);

/* The public-key object of a subjectPublicKey BIT STRING (NULL, with the
 * code pushed, when it cannot be read). */
kesta_cert_pubkey *pubkey_build(kesta_asn1_bitstring *key, kesta_err_ctx *ctx);

/* The signature numbers of the device layer that have an
 * AlgorithmIdentifier, by number or by OID (NULL for none). 22 is
 * RSASSA-PSS (key type RSA or RSA-PSS); 27, 29 and 30 have no OID. */
struct SignatureAlgorithm {
    int32_t number;
    const char *oid;
    bool null_params; /* NULL parameters, else absent (PSS: its own) */
    int32_t key_type; /* KESTA_PKI_KEY_RSA, _DSA or _EC */
};
const SignatureAlgorithm *signature_algorithm(int32_t number);
const SignatureAlgorithm *signature_algorithm_of(const char *oid);
/* Digest algorithms: the hash id (0x1000-0x7000) of an OID, -1 when
 * unknown; the OID of a hash id or of an MGF1 selector (1-5), NULL. */
int32_t digest_hash_id(const char *oid);
const char *digest_oid(int32_t hash_id);
const char *mgf1_digest_oid(int32_t selector);
/* The MGF1 selector of a maskGenAlgorithm (MGF1 with SHA-1..SHA-512), -1. */
int32_t mgf1_selector(const kesta_x509algoid *mgf);

/* True when two AlgorithmIdentifiers have the same DER (signed-object
 * inner and outer algorithms). */
bool same_algorithms(kesta_x509algoid *inner, kesta_x509algoid *outer);
/* The octets of a BIT STRING as a blob (an empty blob for no octets). */
kesta_data_blob *bitstring_octets(kesta_asn1_bitstring *bits);
/* The to-be-signed octets of a signed object through its reader, which
 * stores the count when given no buffer. */
template <class Signed>
kesta_data_blob *tbs_octets(Signed *object, int (*read)(Signed *, unsigned char *, int32_t *))
{
    int32_t n = 0;
    if (!object || read(object, nullptr, &n) != 1 || n <= 0) return nullptr;
    auto *bytes = static_cast<unsigned char *>(KESTA_MALLOC(size_t(n)));
    if (!bytes) return nullptr;
    kesta_data_blob *blob = read(object, bytes, &n) == 1 ? kesta_data_blob_new(bytes, n) : nullptr;
    kesta_free(bytes);
    return blob;
}

bool all_ascii(const unsigned char *bytes, int32_t length);
bool printable_only(const unsigned char *bytes, int32_t length);

/* Unicode text of a DirectoryString or DisplayText alternative by its tag,
 * with the failure codes of each tag; NULL for other tags. */
kesta_ustring *string_text(uint32_t tag, kesta_asn1_string *string, bool display_text);

/* The UTF-8 form of a Unicode string, "" for none. */
std::string utf8_text(const kesta_ustring *s);

/* Host names compare by their IDNA ASCII forms, octet for octet: equal
 * (Exact), a proper subdomain (Subdomain: at least one label and a dot in
 * front), or either. 1 match, 0 none, -3 when one cannot be converted. */
enum class HostMode { Exact, Subdomain, DomainOrHost };
int host_compare(const std::string &constraint, const std::string &name, HostMode mode);

/* Distinguished-name pieces other modules read. */
kesta_cert_dn *dn_build(kesta_x500name *name, kesta_err_ctx *ctx);
kesta_cert_rdn *rdn_build(kesta_asn1_list *rdn, kesta_err_ctx *ctx);
/* A hash of a name that names kesta_cert_dn_equals calls equal share: the
 * type and prepared (case- and space-folded) form of each attribute, an
 * RDN's attributes in any order. Indexes look up candidates by it. */
uint64_t dn_match_hash(const kesta_cert_dn *dn);
/* Releases the trust environment's kept path builder (at the library's stop). */
void forget_trust_builder();
/* The CRL's to-be-signed octets in place (held by the CRL), or NULL. */
const unsigned char *crl_tbs(KESTA_PKI_CRL *crl, int32_t *length);
/* The CRL's whole DER in place (held by the CRL), or NULL. */
const unsigned char *crl_der(KESTA_PKI_CRL *crl, int32_t *length);
/* The signer keys that a signed object's signature verified with, each by
 * the SHA-256 of its algorithm identifier and key octets. The signature and
 * the octets it covers never change, so checking them again with one of
 * these keys could only repeat the answer. */
using KeyDigest = std::array<unsigned char, 32>;
class VerifiedSigners {
public:
    bool has(const KeyDigest &key) const;
    void add(const KeyDigest &key);

private:
    // A handful is plenty: one object has one signer, re-keyed at most now
    // and then; most objects never need one.
    static constexpr size_t kKept = 4;
    mutable std::mutex lock_;
    std::vector<KeyDigest> keys_;
};
/* The digest of a signer certificate's key; false when it cannot be written. */
bool signer_key_digest(const KESTA_PKI_CERT *signer, KeyDigest *out);
/* The signer memory of a CRL (its own) and of a certificate (shared by the
 * copies kesta_cert_dup made; NULL when memory runs out). */
VerifiedSigners &crl_verified_signers(KESTA_PKI_CRL *crl);
VerifiedSigners *cert_verified_signers(const KESTA_PKI_CERT *cert);
/* Plain texts of a name: "type=value" items (short names CN C L ST STREET
 * O OU DC UID EmailAddress, else the dotted OID), "+" within an RDN, ","
 * between RDNs, the first RDN first (reversed: the last first), nothing
 * escaped; "" for a name without RDNs. False when a value is no string. */
bool dn_name_string(const kesta_cert_dn *dn, bool reversed, std::string *out);
/* The value of the first attribute of the type met from the last RDN to
 * the first (within an RDN in stored order) as UTF-8; false when absent or
 * unreadable. */
bool dn_part_text(const kesta_cert_dn *dn, const char *oid, std::string *out);

/* An AttributeTypeAndValue of the OID with the text as a string of the
 * type (a UTF8String must be valid UTF-8); NULL otherwise. */
kesta_x500attrtypedistval *string_atv(const char *oid, kesta_asn1_type string_type, const std::string &text);
/* A Name of copies of the RDNs (each a list of AttributeTypeAndValue), in order. */
kesta_x500name *name_from_rdns(const std::vector<kesta_asn1_list *> &rdns);
/* A name from its typed-in text: "type=value" pieces, "+" joining pieces
 * of one RDN, "," between RDNs (first RDN first; reversed: the RDN order
 * turned round at the end). Types: C, CN, L, ST/S, O, OU, STREET, UID, DC,
 * EMAIL/EMAILADDRESS/E or a dotted OID; values with backslash escapes or
 * "#" and the hexadecimal DER of one element. NULL for a text that breaks
 * these rules. An empty text gives an empty name. */
kesta_cert_dn *dn_from_text(const char *text, bool reversed);
/* The file of a store of kind 0 (the user's) or 1 (the machine's) with a
 * plain file name; with `write` its folders are made. "" on failure. */
std::string store_path(int32_t kind, const char *name, bool write);

/* The verification time text: 14 digits YYYYMMDDhhmmss naming a real
 * time, then "Z", or "." with one or more digits (the first three are
 * milliseconds) and "Z". NULL for NULL or any other text. */
kesta_time *parse_verify_time(const char *text);
/* A path as the handle interface hands it out: a KestaPKICryptoAllocMemory
 * array of new references, the trust anchor first, then the certificates
 * from the one under it down to the target. 1; 0 when a reference cannot
 * be taken (those taken are released); -3 when memory runs out. */
int32_t path_to_array(kesta_certpath *path, KESTA_PKI_CERT ***certs, int32_t *count);
/* The same array of new references of certificates already in that order. */
int32_t certs_to_array(KESTA_PKI_CERT *const *order, int32_t n, KESTA_PKI_CERT ***certs, int32_t *count);

/* Who signed an OCSP answer about a certificate, seen from its issuer:
 * the issuer itself or the responder the caller named (Trusted), a
 * responder the issuer delegated with id-kp-OCSPSigning and whose
 * one-certificate path from the issuer validates at check_time (NULL:
 * now) (Delegated), or anyone else (Refused). */
enum class OcspSigner { Refused, Trusted, Delegated };
OcspSigner ocsp_signer_role(KESTA_PKI_CERT *signer, KESTA_PKI_CERT *issuer, KESTA_PKI_CERT *named,
                            const kesta_time *check_time);

} // namespace kesta::cert

/* The device layer's counted records behind attribute entries 1 and 28.
 * They live in the device layer of this library; until it is linked in,
 * the entries cannot be set. */
extern "C" {
__attribute__((weak)) void *kesta_crypto_privkey_attr_dup(void *attribute);
__attribute__((weak)) void kesta_crypto_privkey_attr_free(void *attribute);
__attribute__((weak)) void *kesta_crypto_privkey_dup(void *keypair);
__attribute__((weak)) void kesta_crypto_privkey_free(void *keypair);
}

#endif
