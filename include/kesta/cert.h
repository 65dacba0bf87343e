/*
 * The certificate layer of kesta_crypto: parsed X.509 certificates and the
 * objects they are made of (names, algorithm identifiers, public keys,
 * extensions and the typed values decoded from them).
 *
 * Conventions
 * - Every getter hands out a counted reference (released with the object's
 *   own _free), a new copy, or a new kesta_util value (blob, big integer,
 *   time, bit set, Unicode string); never a pointer into an object. Texts
 *   (OIDs, IP addresses) are NUL-terminated kesta_malloc copies (kesta_free).
 * - A _free of NULL does nothing; a _dup of a reference-counted object raises
 *   its count and returns the same pointer.
 * - Failures that take an error context push entries of the source
 *   "KESTA_Cert" with the codes below (kesta_util's general codes carry
 *   kesta_util's words). Decoders of extension values report nowhere and
 *   give NULL for anything they cannot read whole.
 * - Reference counts change atomically: objects that several certificates
 *   share may be released on different threads.
 */
#ifndef KESTA_CERT_H
#define KESTA_CERT_H

#include <kesta/asn1.h>
#include <kesta/crypto.h>

#ifdef __cplusplus
extern "C" {
#endif

/* === Error codes of the source "KESTA_Cert" =========================== */

#define KESTA_CERT_ERR_VERSION              0x10600 /* "Invalid Certificate Version" */
#define KESTA_CERT_ERR_ALG_MISMATCH         0x10601 /* inner and outer signature algorithms differ */
#define KESTA_CERT_ERR_DISTINGUISHED_VALUE  0x10602 /* an AttributeTypeAndDistinguishedValue */
#define KESTA_CERT_ERR_TAGNUMBER            0x10603 /* "invalid tagnumber" */
#define KESTA_CERT_ERR_VALUE_ENCODING       0x10604 /* string type not admitted for the attribute */
#define KESTA_CERT_ERR_LENGTH               0x10605 /* length unknown (indefinite form) */
#define KESTA_CERT_ERR_STRING_DATA          0x10606 /* string octets unreadable */
#define KESTA_CERT_ERR_UTF8STRING           0x10607 /* "bad utf8string" */
#define KESTA_CERT_ERR_UNUSED_BITS          0x10608 /* "bit string has unused bits" */
#define KESTA_CERT_ERR_BITSTRING            0x10609 /* "get bit string fail" */
#define KESTA_CERT_ERR_RFC822NAME           0x1060A /* "wrong rfc822name encode" */
#define KESTA_CERT_ERR_DNSNAME              0x1060B /* "wrong dnsname encode" */
#define KESTA_CERT_ERR_URI                  0x1060C /* "wrong uri encode" */
#define KESTA_CERT_ERR_IPADDRESS            0x1060D /* "wrong ipaddress encode" */
#define KESTA_CERT_ERR_PRINTABLESTRING      0x1060E /* "bad printablestring" */
#define KESTA_CERT_ERR_T61STRING            0x1060F /* "bad t61string" */
#define KESTA_CERT_ERR_UNIVERSALSTRING      0x10610 /* "bad universalstring" */
#define KESTA_CERT_ERR_BMPSTRING            0x10611 /* "bad bmpstring" */
#define KESTA_CERT_ERR_IA5STRING            0x10612 /* "bad ia5string" */
#define KESTA_CERT_ERR_VISIBLESTRING        0x10613 /* "bad visiblestring" */
#define KESTA_CERT_ERR_ATTRIBUTE_CONTEXT    0x10614 /* "attritube has context" */
#define KESTA_CERT_ERR_NAMEFORMS            0x10615 /* "nameconstraints has nameforms" */
#define KESTA_CERT_ERR_CRL_VERSION          0x10616 /* "Invalid CRL Version" */
#define KESTA_CERT_ERR_CRL_ALG_MISMATCH     0x10617 /* inner and outer CRL algorithms differ */
#define KESTA_CERT_ERR_ATTRIBUTE_TYPE       0x10618 /* "the attribute type is unsuported" */
#define KESTA_CERT_ERR_INTEGER_OVERFLOW     0x10619 /* "integer overflow" */
#define KESTA_CERT_ERR_PRIVKEY_ATTRIBUTE    0x1061A /* "bad private key attribute" */

/* The message of a code 0x10600-0x1061A (static text), "" for another code. */
KESTA_EXPORT const char *kesta_igetCertError(int32_t code);

/* === Object types ====================================================== */

typedef struct kesta_cert_dn kesta_cert_dn;
typedef struct kesta_cert_rdn kesta_cert_rdn;
typedef struct kesta_cert_attrtypeandvalue kesta_cert_attrtypeandvalue;
typedef struct kesta_cert_exts kesta_cert_exts;
typedef struct kesta_cert_ext kesta_cert_ext;

/* Algorithm identifier: one owned AlgorithmIdentifier value; not counted,
 * every getter hands out a new copy. */
typedef struct kesta_cert_algorithmid {
    kesta_x509algoid *asn1;
} kesta_cert_algorithmid;

/* Public key: the content octets of subjectPublicKey (kesta_malloc memory). */
typedef struct kesta_cert_pubkey {
    unsigned char *bytes;
    int32_t length;
    int32_t unused_bits;
    volatile int32_t references;
    /* The bytes read as an RSA key on first use and kept (a counted
     * reference; NULL until then), so that every signature check with the
     * same key does not read it again. */
    struct kesta_crypto_rsakey *rsa;
} kesta_cert_pubkey;

/* One entry of a certificate's attribute list. */
typedef struct kesta_cert_attr {
    int32_t type;
    void *value;
} kesta_cert_attr;

/* Attribute ids of the attribute list. */
#define KESTA_PKI_CERT_ATTR_PRIVKEY_INFO  1  /* private-key attribute (counted reference) */
#define KESTA_PKI_CERT_ATTR_FRIENDLY_NAME 22 /* UTF-8 texts, owned copies: 22-26 */
#define KESTA_PKI_CERT_ATTR_ENTRY_NAME    23
#define KESTA_PKI_CERT_ATTR_ORGANIZATION  24
#define KESTA_PKI_CERT_ATTR_DEPARTMENT    25
#define KESTA_PKI_CERT_ATTR_EMAIL         26
#define KESTA_PKI_CERT_ATTR_KEYPAIR       28 /* key-pair handle (counted reference) */

/* The certificate object. It has no count of its own: kesta_cert_dup makes
 * a second object sharing the counted names, public key and extensions, and
 * the decoded value read-only. */
typedef struct KESTA_PKI_CERT {
    kesta_x509pubkeycert *asn1;              /* owned */
    int32_t version;                         /* 0 v1, 1 v2, 2 v3; -1 unreadable */
    kesta_cert_algorithmid *sign_algorithm;  /* outer signatureAlgorithm, shared as asn1 */
    kesta_cert_dn *issuer;                   /* counted reference */
    kesta_cert_dn *subject;                  /* counted reference */
    kesta_cert_algorithmid *pubkey_algorithm;/* shared as asn1 */
    kesta_cert_pubkey *pubkey;               /* counted reference */
    kesta_cert_exts *exts;                   /* counted reference, NULL without extensions */
    kesta_arraylist *attributes;             /* kesta_cert_attr entries, NULL until the first */
    int32_t sign_unused_bits;
    int32_t alg_mismatch;                    /* 1: TBSCertificate.signature differs */
    /* Objects that kesta_cert_dup made from one another share asn1 and the
     * two algorithm identifiers read from it, which nothing changes after
     * construction, behind this count (NULL until first needed; it also
     * carries the keys the signature verified with); each object then ends
     * its own share. */
    volatile int32_t *asn1_shares;
} KESTA_PKI_CERT;

/* === Certificate object ================================================ */

/* From DER, Base64 (first byte 'M') or PEM ("CERTIFICATE"). */
KESTA_EXPORT KESTA_PKI_CERT *kesta_cert_new(const unsigned char *bytes, int32_t length, kesta_err_ctx *ctx);
/* From a decoded Certificate, which is copied. */
KESTA_EXPORT KESTA_PKI_CERT *kesta_cert_newfromasn1(kesta_x509pubkeycert *value);
KESTA_EXPORT void kesta_cert_free(KESTA_PKI_CERT *cert);
KESTA_EXPORT KESTA_PKI_CERT *kesta_cert_dup(KESTA_PKI_CERT *cert);
KESTA_EXPORT kesta_data_blob *kesta_cert_encode(KESTA_PKI_CERT *cert);
KESTA_EXPORT kesta_x509pubkeycert *kesta_cert_getasn1(KESTA_PKI_CERT *cert);
KESTA_EXPORT kesta_data_blob *kesta_cert_gettbs(KESTA_PKI_CERT *cert);
/* Order of the DER encodings: shorter first, then octet by octet. */
KESTA_EXPORT int kesta_cert_cmp(KESTA_PKI_CERT *a, KESTA_PKI_CERT *b);
KESTA_EXPORT int32_t kesta_cert_getversion(const KESTA_PKI_CERT *cert);
KESTA_EXPORT kesta_biginteger *kesta_cert_getserialnumber(const KESTA_PKI_CERT *cert);
KESTA_EXPORT kesta_asn1_integer *kesta_cert_getserialnumber_ex(const KESTA_PKI_CERT *cert);
KESTA_EXPORT kesta_cert_dn *kesta_cert_getissuer(const KESTA_PKI_CERT *cert);
KESTA_EXPORT kesta_cert_dn *kesta_cert_getsubject(const KESTA_PKI_CERT *cert);
KESTA_EXPORT kesta_time *kesta_cert_getvaliditystart(const KESTA_PKI_CERT *cert);
KESTA_EXPORT kesta_time *kesta_cert_getvalidityend(const KESTA_PKI_CERT *cert);
/* 1 when notBefore <= time <= notAfter. */
KESTA_EXPORT int kesta_cert_isinvalidity(const KESTA_PKI_CERT *cert, const kesta_time *time);
KESTA_EXPORT int kesta_cert_hasissueruid(const KESTA_PKI_CERT *cert);
KESTA_EXPORT kesta_bitset *kesta_cert_getissueruid(const KESTA_PKI_CERT *cert);
KESTA_EXPORT int kesta_cert_hassubjectuid(const KESTA_PKI_CERT *cert);
KESTA_EXPORT kesta_bitset *kesta_cert_getsubjectuid(const KESTA_PKI_CERT *cert);
KESTA_EXPORT int kesta_cert_hasexts(const KESTA_PKI_CERT *cert);
KESTA_EXPORT kesta_cert_exts *kesta_cert_getexts(const KESTA_PKI_CERT *cert);
/* NULL when the inner and outer algorithms differ. */
KESTA_EXPORT kesta_cert_algorithmid *kesta_cert_getsignalgorithm(const KESTA_PKI_CERT *cert);
KESTA_EXPORT kesta_cert_algorithmid *kesta_cert_getinnersignalgorithm(const KESTA_PKI_CERT *cert);
KESTA_EXPORT kesta_cert_algorithmid *kesta_cert_getoutersignalgorithm(const KESTA_PKI_CERT *cert);
KESTA_EXPORT kesta_cert_algorithmid *kesta_cert_getpubkeyalgorithm(const KESTA_PKI_CERT *cert);
KESTA_EXPORT kesta_cert_pubkey *kesta_cert_getpubkey(const KESTA_PKI_CERT *cert);
KESTA_EXPORT kesta_data_blob *kesta_cert_getsignvalue(const KESTA_PKI_CERT *cert);
KESTA_EXPORT int32_t kesta_cert_getsignvalueunusedbits(const KESTA_PKI_CERT *cert);

/* Attribute list. Types 1 and 28 hold counted references of the device
 * layer's private-key attribute and key-pair handle (setting them fails
 * while no device layer is linked); 22-26 UTF-8 texts, copied. */
KESTA_EXPORT int kesta_cert_setattribute(KESTA_PKI_CERT *cert, int32_t type, void *value);
/* out NULL: presence test only. */
KESTA_EXPORT int kesta_cert_getattribute(const KESTA_PKI_CERT *cert, int32_t type, void **out);
KESTA_EXPORT void kesta_cert_attr_free(void *entry);
/* Appends entry; an entry of the same type fails (replace 0) or is replaced. */
KESTA_EXPORT int kesta_cert_attrlist_put(kesta_arraylist *list, kesta_cert_attr *entry, int replace);

/* === Certificate stores ================================================ */

/* A named, ordered list of certificates with their attributes: a store file
 * "certs/<name>" in the user's (kind 0) or the common (kind 1) data folder,
 * or a memory store (kind 2). Names are plain file names ([A-Za-z0-9._-],
 * not "." or "..", at most 1,024 characters); "trust" in any case is
 * refused. "others", "ca" and "root" are read-only views; "my" adds the
 * certificates of the system "MY" store that carry key-provider information
 * and only holds certificates with a private-key attribute. */
#define KESTA_CERT_STORE_USER    0
#define KESTA_CERT_STORE_MACHINE 1
#define KESTA_CERT_STORE_MEMORY  2
#define KESTA_CERT_STORE_BY_NAME     1
#define KESTA_CERT_STORE_FROM_PKCS12 2
#define KESTA_CERT_STORE_FROM_MEMORY 3

typedef struct KESTA_PKI_CERT_STORE {
    int32_t kind;                  /* KESTA_CERT_STORE_USER, _MACHINE, _MEMORY */
    char *name;                    /* NULL for memory and PKCS #12 stores */
    int32_t origin;                /* KESTA_CERT_STORE_BY_NAME, _FROM_PKCS12, _FROM_MEMORY */
    kesta_arraylist *certificates; /* KESTA_PKI_CERT *, owned */
    kesta_data_blob *synced;       /* the store file as this handle last read or wrote it; private */
} KESTA_PKI_CERT_STORE;

struct kesta_pki_keypair;

/* A missing, unreadable or undecodable store file gives an empty store;
 * NULL only for a bad kind or name or when memory runs out. */
KESTA_EXPORT KESTA_PKI_CERT_STORE *kesta_cert_store_open(int32_t kind, const char *name);
KESTA_EXPORT void kesta_cert_store_close(KESTA_PKI_CERT_STORE *store);
KESTA_EXPORT int32_t kesta_cert_store_getcertcount(const KESTA_PKI_CERT_STORE *store);
/* A copy (kesta_cert_free) of the certificate at index, or NULL. */
KESTA_EXPORT KESTA_PKI_CERT *kesta_cert_store_getcert(const KESTA_PKI_CERT_STORE *store, int32_t index);
/* Appends a copy (no test for duplicates); nothing is written before save. */
KESTA_EXPORT int kesta_cert_store_addcert(KESTA_PKI_CERT_STORE *store, KESTA_PKI_CERT *cert);
/* Removes the first certificate with the same encoding: 1, or 0. */
KESTA_EXPORT int kesta_cert_store_delete(KESTA_PKI_CERT_STORE *store, KESTA_PKI_CERT *cert);
/* Replaces the store file atomically: 1, or 0 with the old file intact. */
KESTA_EXPORT int kesta_cert_store_save(KESTA_PKI_CERT_STORE *store);
/* The key pair of the certificate's private-key attribute, else of an equal
 * certificate of the user's, then the machine's "my" store; NULL. */
KESTA_EXPORT struct kesta_pki_keypair *kesta_cert_getprivkey(KESTA_PKI_CERT *cert, const char *password);
/* A store-file entry to a certificate with its attributes (records that
 * cannot be read, and later records of a type already read, are dropped). */
KESTA_EXPORT KESTA_PKI_CERT *kesta_cert_newfromcertwithattr(kesta_certstore_certwithattr *entry);
/* A certificate with its attributes (key pairs left out) to a store-file entry. */
KESTA_EXPORT kesta_certstore_certwithattr *kesta_cert_tocertwithattr(KESTA_PKI_CERT *cert);

/* Default certificates: one per purpose for the user (scope 0) or the
 * machine (scope nonzero), in the registry value KESTA_DEFAULT_CERT_KEY with
 * the certificate's attributes (as one store-file entry). Reading gives a new
 * certificate or NULL; writing 1, 0, or -1 for another purpose. */
#define KESTA_DEFAULT_CERT_KEY           "Software\\KESTA\\PKI\\Certificates\\Default"
#define KESTA_DEFAULT_CERT_ENCRYPTION    1
#define KESTA_DEFAULT_CERT_SIGNATURE     2
#define KESTA_DEFAULT_CERT_KEY_AGREEMENT 4
KESTA_EXPORT KESTA_PKI_CERT *ReadDefaultCert(int32_t purpose, int32_t scope);
KESTA_EXPORT int32_t WriteDefaultCert(int32_t purpose, int32_t scope, KESTA_PKI_CERT *cert);

/* Store interface of applications: -1 for a NULL argument where a number is
 * returned. Adding to or deleting from a store kept in a file saves the file;
 * when the save fails the change is undone and the result is 0. */
KESTA_EXPORT KESTA_PKI_CERT_STORE *KestaPKICertOpenStore(int32_t kind, const char *name);
/* 1 always. */
KESTA_EXPORT int32_t KestaPKICertCloseStore(KESTA_PKI_CERT_STORE *store);
KESTA_EXPORT int32_t KestaPKICertGetStoreCertCount(KESTA_PKI_CERT_STORE *store);
KESTA_EXPORT KESTA_PKI_CERT *KestaPKICertGetStoreCert(KESTA_PKI_CERT_STORE *store, int32_t index);
KESTA_EXPORT int32_t KestaPKICertAddStoreCert(KESTA_PKI_CERT_STORE *store, KESTA_PKI_CERT *cert);
KESTA_EXPORT int32_t KestaPKICertDeleteStoreCert(KESTA_PKI_CERT_STORE *store, KESTA_PKI_CERT *cert);

/* PFX (PKCS #12) import: a store (kind 0, origin KESTA_CERT_STORE_FROM_PKCS12)
 * of the file's certificates in bag order, the one whose localKeyID matches
 * the first key carrying that key as its private-key attribute, imported into
 * the software device until the store is closed. NULL for a missing or wrong
 * MAC, an unreadable bag, no key, or NULL data or length <= 0. password:
 * UTF-8, or NULL for none. */
KESTA_EXPORT KESTA_PKI_CERT_STORE *KestaPKICertLoadPFX(const unsigned char *data, int32_t length,
                                                      const char *password);
KESTA_EXPORT KESTA_PKI_CERT_STORE *kesta_cert_store_loadpfx(const unsigned char *data, int32_t length,
                                                           const kesta_ustring *password);
/* The certificates a PKCS #7 or CMS SignedData message carries, as a memory
 * store (kind 2, origin KESTA_CERT_STORE_FROM_MEMORY) of copies in message
 * order; NULL when the bytes are no SignedData. Closed with
 * KestaPKICertCloseStore. */
KESTA_EXPORT KESTA_PKI_CERT_STORE *KestaPKICertLoadP7c(const unsigned char *data, int32_t length);
/* PFX export of a certificate with its key pair (found as the key-pair
 * binding finds it) and an optional chain: the key in a triple-DES shrouded
 * key bag, the certificates in a 40-bit RC2 encrypted content, an HMAC-SHA1
 * MAC, 2,000 iterations. 1 with *out (KestaPKICryptoFreeMemory) and
 * *outLength; -2 NULL certificate; -1 bad arguments; 0 otherwise. */
KESTA_EXPORT int32_t KestaPKICertExportPFX(KESTA_PKI_CERT *cert, const char *password, KESTA_PKI_CERT **chain,
                                          int32_t chainCount, const char *friendlyName, unsigned char **out,
                                          int32_t *outLength);

/* === Certificate handle interface ====================================== */

/* The handle of applications is the certificate object itself. Results: 1
 * success, 0 failure, -1 a bad argument, -2 a NULL handle, -3 out of
 * memory, -7 not found. Memory handed out is KestaPKICryptoAllocMemory
 * memory (KestaPKICryptoFreeMemory); certificates handed out are new
 * handles (KestaPKICertFreeCert). */

/* Attribute ids: one numbering for the integer, string and digest readers;
 * a reader asked for an id it does not serve answers 0. 1 and 28 (above)
 * are attribute-list entries, 22-26 the settable strings. */
#define KESTA_PKI_CERT_ATTR_VERSION                 2  /* integer */
#define KESTA_PKI_CERT_ATTR_SIGN_ALGORITHM          3  /* integer: signature number */
#define KESTA_PKI_CERT_ATTR_PUBKEY_ALGORITHM        4  /* integer: key type */
#define KESTA_PKI_CERT_ATTR_PUBKEY_BITS             5  /* integer */
#define KESTA_PKI_CERT_ATTR_KEY_USAGE               6  /* integer: bit i = 1 << i; -1 without keyUsage */
#define KESTA_PKI_CERT_ATTR_HAS_PRIVKEY             7  /* integer */
#define KESTA_PKI_CERT_ATTR_ISSUER                  8  /* strings 8-21 */
#define KESTA_PKI_CERT_ATTR_ISSUER_DISPLAY_NAME     9
#define KESTA_PKI_CERT_ATTR_ISSUER_C                10
#define KESTA_PKI_CERT_ATTR_ISSUER_O                11
#define KESTA_PKI_CERT_ATTR_ISSUER_OU               12
#define KESTA_PKI_CERT_ATTR_ISSUER_CN               13
#define KESTA_PKI_CERT_ATTR_ISSUER_EMAIL            14
#define KESTA_PKI_CERT_ATTR_SUBJECT                 15
#define KESTA_PKI_CERT_ATTR_SUBJECT_DISPLAY_NAME    16
#define KESTA_PKI_CERT_ATTR_SUBJECT_C               17
#define KESTA_PKI_CERT_ATTR_SUBJECT_O               18
#define KESTA_PKI_CERT_ATTR_SUBJECT_OU              19
#define KESTA_PKI_CERT_ATTR_SUBJECT_CN              20
#define KESTA_PKI_CERT_ATTR_SUBJECT_EMAIL           21
#define KESTA_PKI_CERT_ATTR_PRIVKEY_NEED_PASSWORD   27 /* integer */
#define KESTA_PKI_CERT_ATTR_IDENTITY_NUMBER         29 /* string: holder digest text */
#define KESTA_PKI_CERT_ATTR_VALIDITY_START          30 /* string YYYYMMDDhhmmssZ */
#define KESTA_PKI_CERT_ATTR_VALIDITY_END            31
#define KESTA_PKI_CERT_ATTR_SERIAL_NUMBER_DEC       32 /* string */
#define KESTA_PKI_CERT_ATTR_SERIAL_NUMBER_HEX       33 /* string, upper case */
#define KESTA_PKI_CERT_ATTR_IN_VALIDITY             34 /* integer */
#define KESTA_PKI_CERT_ATTR_IS_MSCAPI_KEY           35 /* integer */
#define KESTA_PKI_CERT_ATTR_UPN                     36 /* string */
#define KESTA_PKI_CERT_ATTR_ISSUER_ST               37 /* strings 37-40 */
#define KESTA_PKI_CERT_ATTR_ISSUER_L                38
#define KESTA_PKI_CERT_ATTR_SUBJECT_ST              39
#define KESTA_PKI_CERT_ATTR_SUBJECT_L               40
#define KESTA_PKI_CERT_ATTR_DEVICE_TYPE             41 /* integer */
#define KESTA_PKI_CERT_ATTR_DEVICE_SERIAL_NUMBER    42 /* string */
#define KESTA_PKI_CERT_ATTR_ECC_CURVE               43 /* integer: KESTA_PKI_CURVE_* */
#define KESTA_PKI_CERT_ATTR_CERT_HASH               44 /* digests 44-47 */
#define KESTA_PKI_CERT_ATTR_ISSUER_HASH             45
#define KESTA_PKI_CERT_ATTR_SUBJECT_HASH            46
#define KESTA_PKI_CERT_ATTR_PUBKEY_HASH             47
#define KESTA_PKI_CERT_ATTR_ISSUER_LDAP             48 /* strings 48-51 */
#define KESTA_PKI_CERT_ATTR_ISSUER_LDAP_EX          49
#define KESTA_PKI_CERT_ATTR_SUBJECT_LDAP            50
#define KESTA_PKI_CERT_ATTR_SUBJECT_LDAP_EX         51

#define KESTA_PKI_CERT_ENCODE_DER    1
#define KESTA_PKI_CERT_ENCODE_PEM    2
#define KESTA_PKI_CERT_ENCODE_BASE64 3

/* Kinds of KestaPKIDecodeStringExtension: 1 OCTET STRING, 2 OBJECT
 * IDENTIFIER (dotted text), 3 UTF8String, 4 NumericString, 5
 * PrintableString, 6 TeletexString, 7 VideotexString, 8 IA5String, 9
 * GraphicString, 10 VisibleString, 11 GeneralString, 12 UniversalString,
 * 13 BMPString (content octets unchanged). */

/* From DER, Base64 or PEM; NULL on failure. */
KESTA_EXPORT KESTA_PKI_CERT *KestaPKICertNewCert(const unsigned char *data, int32_t length);
KESTA_EXPORT KESTA_PKI_CERT *KestaPKICertDupCert(KESTA_PKI_CERT *cert);
/* 1 always. */
KESTA_EXPORT int32_t KestaPKICertFreeCert(KESTA_PKI_CERT *cert);
/* 1 when both are NULL or both encode alike, else 0. */
KESTA_EXPORT int32_t KestaPKICertEqual(KESTA_PKI_CERT *cert1, KESTA_PKI_CERT *cert2);
/* KESTA_PKI_CERT_ENCODE_*; PEM and Base64 are NUL-terminated texts whose
 * length excludes the NUL. */
KESTA_EXPORT int32_t KestaPKICertGetCertEncode(KESTA_PKI_CERT *cert, int32_t format, unsigned char **out,
                                               int32_t *outLength);
KESTA_EXPORT int32_t KestaPKICertGetCertIntegerAttribute(KESTA_PKI_CERT *cert, int32_t id, int32_t *value);
/* A NUL-terminated UTF-8 text. */
KESTA_EXPORT int32_t KestaPKICertGetCertStringAttribute(KESTA_PKI_CERT *cert, int32_t id, char **value);
/* No integer attribute can be set: 0 (-2 for a NULL handle). */
KESTA_EXPORT int32_t KestaPKICertSetCertIntegerAttribute(KESTA_PKI_CERT *cert, int32_t id, int32_t value);
/* Ids 22-26 only; an earlier value of the id is replaced. */
KESTA_EXPORT int32_t KestaPKICertSetCertStringAttribute(KESTA_PKI_CERT *cert, int32_t id, const char *value);
/* Ids 44-47 with a hash id of the device layer (KESTA_PKI_HASH_*). */
KESTA_EXPORT int32_t KestaPKICertGetCertHashAttribute(KESTA_PKI_CERT *cert, int32_t id, int32_t hashAlgorithm,
                                                      unsigned char **digest, int32_t *digestLength);
/* The first extension with this dotted OID: its critical flag and a copy of
 * its extnValue octets. */
KESTA_EXPORT int32_t KestaPKICertFindExtension(KESTA_PKI_CERT *cert, const char *oid, int32_t *critical,
                                               unsigned char **value, int32_t *valueLength);
/* One DER value of the kind taking exactly length octets; the value is
 * followed by a NUL that valueLength does not count. */
KESTA_EXPORT int32_t KestaPKIDecodeStringExtension(int32_t kind, const unsigned char *der, int32_t length,
                                                   unsigned char **value, int32_t *valueLength);

/* === Key-pair binding ==================================================== */

struct kesta_pki_publickey;
struct kesta_pki_device;

/* Purposes (bits 1, 2, 4, or one of the two whole values). */
#define KESTA_PKI_CERT_PURPOSE_ENCRYPT         1
#define KESTA_PKI_CERT_PURPOSE_SIGN            2
#define KESTA_PKI_CERT_PURPOSE_KEYAGREEMENT    4
#define KESTA_PKI_CERT_PURPOSE_DECRYPT_SAMEKEY 0x10000001 /* key pair found by public key, any time */
#define KESTA_PKI_CERT_PURPOSE_SIGN_ANYTIME    0x10000002 /* signature public key, any time */
/* Search bits of KestaPKICertGetCertKeyPair beside the enumeration flags. */
#define KESTA_PKI_DEVFLAG_USER_MY_STORE    0x40000000
#define KESTA_PKI_DEVFLAG_MACHINE_MY_STORE 0x20000000
#define KESTA_PKI_DEVFLAG_SEARCH_DEVICES   0x10000000
/* Scope bit of the default-certificate functions: the machine's default. */
#define KESTA_PKI_CERT_DEFAULT_MACHINE 0x8000

/* The certificate's public key when its key usage allows the purpose (and,
 * unless purpose is KESTA_PKI_CERT_PURPOSE_SIGN_ANYTIME, it is valid now):
 * a new handle (KestaPKICryptoFreePublicKey) or NULL. */
KESTA_EXPORT struct kesta_pki_publickey *KestaPKICertGetCertPublicKey(KESTA_PKI_CERT *cert, int32_t purpose);
KESTA_EXPORT struct kesta_pki_publickey *kesta_pki_cert_getusablepublickey(KESTA_PKI_CERT *cert, int32_t purpose,
                                                                          int32_t checkValidity);
/* The key pair of the certificate: the attached one, the one its key
 * location names, one found through the "my" stores or on the present
 * devices (flags); found pairs are attached. A new reference
 * (KestaPKICryptoFreeKeypair) or NULL. */
KESTA_EXPORT struct kesta_pki_keypair *KestaPKICertGetCertKeyPair(KESTA_PKI_CERT *cert, int32_t flags,
                                                                  int32_t purpose, const char *pin);
/* Attaches a key pair (the certificate takes its own reference) and, for a
 * device key pair, records its key location: 1, 0, or -2. */
KESTA_EXPORT int32_t KestaPKICertSetCertKeyPair(KESTA_PKI_CERT *cert, struct kesta_pki_keypair *keypair);
KESTA_EXPORT struct kesta_pki_keypair *kesta_cert_getprivkeyobj(KESTA_PKI_CERT *cert, const char *pin);
/* A key pair of a store certificate equal to cert (byPublicKey 0) or with
 * its public key (byPublicKey 1), or NULL. */
KESTA_EXPORT struct kesta_pki_keypair *kesta_cert_store_findprivkey(KESTA_PKI_CERT_STORE *store,
                                                                    KESTA_PKI_CERT *cert, const char *pin,
                                                                    int32_t byPublicKey);
/* The key pair with this public key on the present devices (enumeration
 * flags), or on one device; NULL when none. */
KESTA_EXPORT struct kesta_pki_keypair *kesta_pki_findkeypairondevices(int32_t flags,
                                                                      struct kesta_pki_publickey *publicKey,
                                                                      const char *pin);
KESTA_EXPORT struct kesta_pki_keypair *kesta_pki_findkeypairondevice(struct kesta_pki_device *device,
                                                                     struct kesta_pki_publickey *publicKey,
                                                                     int32_t loggedIn, const char *pin);
/* Default certificate of purpose 1, 2 or 4, plus KESTA_PKI_CERT_DEFAULT_MACHINE
 * for the machine's. Set: 1, 0, -1 (purpose, NULL or no key location), -14
 * (outside the validity period). */
KESTA_EXPORT KESTA_PKI_CERT *KestaPKICertGetDefaultCert(int32_t purposeAndScope);
KESTA_EXPORT int32_t KestaPKICertSetDefaultCert(int32_t purposeAndScope, KESTA_PKI_CERT *cert);

/* === Distinguished names =============================================== */

KESTA_EXPORT kesta_cert_dn *kesta_cert_dn_new(kesta_x500name *name);
KESTA_EXPORT kesta_cert_dn *kesta_cert_dn_new_ex(kesta_err_ctx *ctx, kesta_x500name *name);
KESTA_EXPORT kesta_cert_dn *kesta_cert_dn_empty(void);
KESTA_EXPORT int kesta_cert_dn_add(kesta_cert_dn *dn, kesta_cert_rdn *rdn);
KESTA_EXPORT void kesta_cert_dn_free(kesta_cert_dn *dn);
KESTA_EXPORT kesta_cert_dn *kesta_cert_dn_dup(kesta_cert_dn *dn);
KESTA_EXPORT int32_t kesta_cert_dn_getitemcount(const kesta_cert_dn *dn);
/* Index 0 is the most significant RDN. */
KESTA_EXPORT kesta_cert_rdn *kesta_cert_dn_getitem(const kesta_cert_dn *dn, int32_t index);
/* Equal RDN counts, and position by position RDNs holding the same ATVs. */
KESTA_EXPORT int kesta_cert_dn_equals(const kesta_cert_dn *a, const kesta_cert_dn *b);
/* RFC 4514 text; flags bit 0 escapes a trailing space and control octets. */
KESTA_EXPORT char *kesta_cert_dn_getldapstring(int32_t flags, const kesta_cert_dn *dn);
KESTA_EXPORT int kesta_cert_dn_matchldapstring(const kesta_cert_dn *dn, const char *text);
KESTA_EXPORT kesta_ustring *kesta_cert_dn_getdisplayname(const kesta_cert_dn *dn);
KESTA_EXPORT kesta_x500name *kesta_cert_dn_getasn1(const kesta_cert_dn *dn);

KESTA_EXPORT kesta_cert_rdn *kesta_cert_rdn_new(kesta_cert_attrtypeandvalue *atv);
KESTA_EXPORT int kesta_cert_rdn_add(kesta_cert_rdn *rdn, kesta_cert_attrtypeandvalue *atv);
KESTA_EXPORT void kesta_cert_rdn_free(kesta_cert_rdn *rdn);
KESTA_EXPORT kesta_cert_rdn *kesta_cert_rdn_dup(kesta_cert_rdn *rdn);
KESTA_EXPORT int32_t kesta_cert_rdn_getitemcount(const kesta_cert_rdn *rdn);
KESTA_EXPORT kesta_cert_attrtypeandvalue *kesta_cert_rdn_getitem(const kesta_cert_rdn *rdn, int32_t index);
KESTA_EXPORT int kesta_cert_rdn_equals(const kesta_cert_rdn *a, const kesta_cert_rdn *b);

/* String-type choice bits of kesta_cert_attrtypeandvalue_newstring. */
#define KESTA_CERT_STRING_PRINTABLE 1
#define KESTA_CERT_STRING_IA5       2
#define KESTA_CERT_STRING_BMP       4
#define KESTA_CERT_STRING_UTF8      8

KESTA_EXPORT kesta_cert_attrtypeandvalue *kesta_cert_attrtypeandvalue_newstring(const char *oid, int32_t choice,
                                                                                const kesta_ustring *text);
KESTA_EXPORT void kesta_cert_attrtypeandvalue_free(kesta_cert_attrtypeandvalue *atv);
KESTA_EXPORT kesta_cert_attrtypeandvalue *kesta_cert_attrtypeandvalue_dup(kesta_cert_attrtypeandvalue *atv);
KESTA_EXPORT char *kesta_cert_attrtypeandvalue_gettype(const kesta_cert_attrtypeandvalue *atv);
KESTA_EXPORT kesta_ustring *kesta_cert_attrtypeandvalue_getstring(const kesta_cert_attrtypeandvalue *atv);
KESTA_EXPORT kesta_data_blob *kesta_cert_attrtypeandvalue_getvalencode(const kesta_cert_attrtypeandvalue *atv);
KESTA_EXPORT int kesta_cert_attrtypeandvalue_getstrtype(const kesta_cert_attrtypeandvalue *atv, int32_t *tag);

/* === Algorithm identifiers and public keys ============================= */

KESTA_EXPORT kesta_cert_algorithmid *kesta_cert_algorithmid_new(kesta_x509algoid *value);
KESTA_EXPORT kesta_cert_algorithmid *kesta_cert_algorithmid_dup(const kesta_cert_algorithmid *alg);
KESTA_EXPORT void kesta_cert_algorithmid_free(kesta_cert_algorithmid *alg);
KESTA_EXPORT char *kesta_cert_algorithmid_getoid(const kesta_cert_algorithmid *alg);
KESTA_EXPORT int kesta_cert_algorithmid_hasparams(const kesta_cert_algorithmid *alg);
KESTA_EXPORT int kesta_cert_algorithmid_hasnullparam(const kesta_cert_algorithmid *alg);
KESTA_EXPORT kesta_data_blob *kesta_cert_algorithmid_getparamsencode(const kesta_cert_algorithmid *alg);

KESTA_EXPORT void kesta_cert_pubkey_free(kesta_cert_pubkey *key);
KESTA_EXPORT kesta_cert_pubkey *kesta_cert_pubkey_dup(kesta_cert_pubkey *key);
KESTA_EXPORT kesta_data_blob *kesta_cert_pubkey_getencode(const kesta_cert_pubkey *key);
KESTA_EXPORT int32_t kesta_cert_pubkey_getunusedbits(const kesta_cert_pubkey *key);

typedef struct kesta_cert_dssparams kesta_cert_dssparams;
KESTA_EXPORT kesta_cert_dssparams *kesta_cert_algorithmid_getdssparams(const kesta_cert_algorithmid *alg);
KESTA_EXPORT void kesta_cert_dssparams_free(kesta_cert_dssparams *params);
KESTA_EXPORT kesta_biginteger *kesta_cert_dssparams_getp(const kesta_cert_dssparams *params);
KESTA_EXPORT kesta_biginteger *kesta_cert_dssparams_getq(const kesta_cert_dssparams *params);
KESTA_EXPORT kesta_biginteger *kesta_cert_dssparams_getg(const kesta_cert_dssparams *params);
/* Records in the engine's coded form (`hash` holds the hash code 512-2048,
 * MGF1 selectors 1-5). The holder frees an OAEP label, then the record,
 * with kesta_free. */
KESTA_EXPORT kesta_pki_oaep_param *kesta_cert_algorithmid_getoaepparams(const kesta_cert_algorithmid *alg);
KESTA_EXPORT kesta_pki_pss_param *kesta_cert_algorithmid_getpssparams(const kesta_cert_algorithmid *alg);

KESTA_EXPORT kesta_crypto_rsakey *kesta_cert_pubkey_torsapubkey(const kesta_cert_pubkey *key);
/* y of a DSA key; p, q, g come from kesta_cert_algorithmid_getdssparams. */
KESTA_EXPORT kesta_biginteger *kesta_cert_pubkey_todsapubkey(const kesta_cert_pubkey *key);
/* Named curves only, uncompressed points only (kesta_ecc_freepubkey). */
KESTA_EXPORT kesta_ecc_pubkey *kesta_cert_pubkey_toeccpubkey(const kesta_cert_algorithmid *alg,
                                                             const kesta_cert_pubkey *key);
KESTA_EXPORT kesta_crypto_rsakey *kesta_crypto_rsakey_dup(kesta_crypto_rsakey *key);
KESTA_EXPORT kesta_biginteger *kesta_crypto_rsakey_getmodulus(const kesta_crypto_rsakey *key);
KESTA_EXPORT kesta_biginteger *kesta_crypto_rsakey_getpubexp(const kesta_crypto_rsakey *key);

/* === Extensions ======================================================== */

KESTA_EXPORT kesta_cert_exts *kesta_cert_exts_newfromasn1(kesta_asn1_list *extensions, kesta_err_ctx *ctx);
KESTA_EXPORT void kesta_cert_exts_free(kesta_cert_exts *exts);
KESTA_EXPORT kesta_cert_exts *kesta_cert_exts_dup(kesta_cert_exts *exts);
KESTA_EXPORT int32_t kesta_cert_exts_getitemcount(const kesta_cert_exts *exts);
KESTA_EXPORT kesta_cert_ext *kesta_cert_exts_getitem(const kesta_cert_exts *exts, int32_t index);
/* The first extension whose OID text is exactly oid. */
KESTA_EXPORT kesta_cert_ext *kesta_cert_exts_find(const kesta_cert_exts *exts, const char *oid);

KESTA_EXPORT void kesta_cert_ext_free(kesta_cert_ext *ext);
KESTA_EXPORT kesta_cert_ext *kesta_cert_ext_dup(kesta_cert_ext *ext);
KESTA_EXPORT char *kesta_cert_ext_getextid(const kesta_cert_ext *ext);
KESTA_EXPORT int kesta_cert_ext_iscrical(const kesta_cert_ext *ext);
KESTA_EXPORT kesta_data_blob *kesta_cert_ext_getvalue(const kesta_cert_ext *ext);
/* The value decoded as the type, consuming every octet; NULL otherwise. */
KESTA_EXPORT void *kesta_cert_ext_decode(const kesta_cert_ext *ext, kesta_asn1_type type);

KESTA_EXPORT kesta_data_blob *kesta_cert_ext_tooctetstring(const kesta_cert_ext *ext);
KESTA_EXPORT kesta_bitset *kesta_cert_ext_tobitstring(const kesta_cert_ext *ext);
KESTA_EXPORT kesta_biginteger *kesta_cert_ext_tointeger(const kesta_cert_ext *ext);
KESTA_EXPORT kesta_biginteger *kesta_cert_ext_toenum(const kesta_cert_ext *ext);
KESTA_EXPORT int kesta_cert_ext_tonull(const kesta_cert_ext *ext);
KESTA_EXPORT char *kesta_cert_ext_tooid(const kesta_cert_ext *ext);
KESTA_EXPORT kesta_time *kesta_cert_ext_togeneralizedtime(const kesta_cert_ext *ext);
KESTA_EXPORT kesta_ustring *kesta_cert_ext_toutf8string(const kesta_cert_ext *ext);
KESTA_EXPORT kesta_ustring *kesta_cert_ext_toia5string(const kesta_cert_ext *ext);
KESTA_EXPORT kesta_ustring *kesta_cert_ext_toprintablestring(const kesta_cert_ext *ext);
KESTA_EXPORT kesta_ustring *kesta_cert_ext_tovisiblestring(const kesta_cert_ext *ext);
KESTA_EXPORT kesta_ustring *kesta_cert_ext_tobmpstring(const kesta_cert_ext *ext);

typedef struct kesta_cert_basicconstraints kesta_cert_basicconstraints;
typedef struct kesta_cert_extkeyusage kesta_cert_extkeyusage;
typedef struct kesta_cert_akid kesta_cert_akid;
typedef struct kesta_cert_privkeyusageperiod kesta_cert_privkeyusageperiod;
typedef struct kesta_cert_generalnames kesta_cert_generalnames;

KESTA_EXPORT kesta_cert_basicconstraints *kesta_cert_ext_tobasicconstraints(const kesta_cert_ext *ext);
KESTA_EXPORT kesta_cert_basicconstraints *kesta_cert_basicconstraints_newfromasn1(kesta_x509basicconstraints *v);
KESTA_EXPORT void kesta_cert_basicconstraints_free(kesta_cert_basicconstraints *bc);
KESTA_EXPORT int kesta_cert_basicconstraints_isca(const kesta_cert_basicconstraints *bc);
KESTA_EXPORT kesta_biginteger *kesta_cert_basicconstraints_getpathlen(const kesta_cert_basicconstraints *bc);

KESTA_EXPORT kesta_cert_extkeyusage *kesta_cert_ext_toextkeyusage(const kesta_cert_ext *ext);
KESTA_EXPORT kesta_cert_extkeyusage *kesta_cert_extkeyusage_newfromasn1(kesta_asn1_list *v);
KESTA_EXPORT void kesta_cert_extkeyusage_free(kesta_cert_extkeyusage *eku);
KESTA_EXPORT int32_t kesta_cert_extkeyusage_getitemcount(const kesta_cert_extkeyusage *eku);
KESTA_EXPORT char *kesta_cert_extkeyusage_getitem(const kesta_cert_extkeyusage *eku, int32_t index);

KESTA_EXPORT kesta_cert_akid *kesta_cert_ext_toakid(const kesta_cert_ext *ext);
KESTA_EXPORT kesta_cert_akid *kesta_cert_akid_newfromasn1(kesta_x509akid *v);
KESTA_EXPORT void kesta_cert_akid_free(kesta_cert_akid *akid);
KESTA_EXPORT kesta_data_blob *kesta_cert_akid_getkeyid(const kesta_cert_akid *akid);
KESTA_EXPORT kesta_cert_generalnames *kesta_cert_akid_getissuerissuername(const kesta_cert_akid *akid);
KESTA_EXPORT kesta_biginteger *kesta_cert_akid_getissuercertsn(const kesta_cert_akid *akid);
KESTA_EXPORT int kesta_cert_akid_equals(const kesta_cert_akid *a, const kesta_cert_akid *b);

KESTA_EXPORT kesta_cert_privkeyusageperiod *kesta_cert_ext_toprivkeyusageperiod(const kesta_cert_ext *ext);
KESTA_EXPORT kesta_cert_privkeyusageperiod *kesta_cert_privkeyusageperiod_newfromasn1(kesta_x509privkeyperiod *v);
KESTA_EXPORT void kesta_cert_privkeyusageperiod_free(kesta_cert_privkeyusageperiod *p);
KESTA_EXPORT kesta_time *kesta_cert_privkeyusageperiod_getnotbefore(const kesta_cert_privkeyusageperiod *p);
KESTA_EXPORT kesta_time *kesta_cert_privkeyusageperiod_getnotafter(const kesta_cert_privkeyusageperiod *p);

/* A kesta_malloc copy of a text, NULL for NULL. */
KESTA_EXPORT char *kesta_cert_strdup(const char *text);

/* === General names ===================================================== */

typedef struct kesta_cert_generalname kesta_cert_generalname;
typedef struct kesta_cert_othername kesta_cert_othername;
typedef struct kesta_cert_edipartyname kesta_cert_edipartyname;

KESTA_EXPORT kesta_cert_generalname *kesta_cert_generalname_newfromasn1(kesta_x509generalname *v);
KESTA_EXPORT kesta_cert_generalnames *kesta_cert_generalnames_newfromasn1(kesta_asn1_list *v);
KESTA_EXPORT kesta_cert_generalnames *kesta_cert_ext_togeneralnames(const kesta_cert_ext *ext);
KESTA_EXPORT void kesta_cert_generalname_free(kesta_cert_generalname *name);
KESTA_EXPORT kesta_cert_generalname *kesta_cert_generalname_dup(kesta_cert_generalname *name);
/* 0 otherName .. 8 registeredID; 3 for NULL. */
KESTA_EXPORT int32_t kesta_cert_generalname_gettype(const kesta_cert_generalname *name);
KESTA_EXPORT kesta_cert_othername *kesta_cert_generalname_getothername(const kesta_cert_generalname *name);
KESTA_EXPORT kesta_ustring *kesta_cert_generalname_getrfc822name(const kesta_cert_generalname *name);
KESTA_EXPORT kesta_ustring *kesta_cert_generalname_getdnsname(const kesta_cert_generalname *name);
KESTA_EXPORT kesta_cert_dn *kesta_cert_generalname_getdirname(const kesta_cert_generalname *name);
KESTA_EXPORT kesta_cert_edipartyname *kesta_cert_generalname_getediname(const kesta_cert_generalname *name);
KESTA_EXPORT kesta_ustring *kesta_cert_generalname_geturi(const kesta_cert_generalname *name);
KESTA_EXPORT char *kesta_cert_generalname_getip(const kesta_cert_generalname *name);
KESTA_EXPORT char *kesta_cert_generalname_getregid(const kesta_cert_generalname *name);
KESTA_EXPORT kesta_data_blob *kesta_cert_generalname_getencode(const kesta_cert_generalname *name);
KESTA_EXPORT int kesta_cert_generalname_equals(const kesta_cert_generalname *a, const kesta_cert_generalname *b);
KESTA_EXPORT void kesta_cert_generalnames_free(kesta_cert_generalnames *names);
KESTA_EXPORT kesta_cert_generalnames *kesta_cert_generalnames_dup(kesta_cert_generalnames *names);
KESTA_EXPORT int32_t kesta_cert_generalnames_getitemcount(const kesta_cert_generalnames *names);
KESTA_EXPORT kesta_cert_generalname *kesta_cert_generalnames_getitem(const kesta_cert_generalnames *names,
                                                                     int32_t index);
KESTA_EXPORT int kesta_cert_generalnames_equals(const kesta_cert_generalnames *a, const kesta_cert_generalnames *b);
KESTA_EXPORT kesta_ustring *kesta_cert_generalnames_getdisplaytext(const kesta_cert_generalnames *names);
KESTA_EXPORT void kesta_cert_othername_free(kesta_cert_othername *name);
KESTA_EXPORT kesta_cert_othername *kesta_cert_othername_dup(kesta_cert_othername *name);
KESTA_EXPORT char *kesta_cert_othername_gettype(const kesta_cert_othername *name);
KESTA_EXPORT kesta_data_blob *kesta_cert_othername_getvalue(const kesta_cert_othername *name);
KESTA_EXPORT void kesta_cert_ediparyname_free(kesta_cert_edipartyname *name);
KESTA_EXPORT kesta_cert_edipartyname *kesta_cert_ediparyname_dup(kesta_cert_edipartyname *name);
KESTA_EXPORT kesta_ustring *kesta_cert_ediparyname_getnameassigner(const kesta_cert_edipartyname *name);
KESTA_EXPORT kesta_ustring *kesta_cert_ediparyname_getpartyname(const kesta_cert_edipartyname *name);
KESTA_EXPORT kesta_ustring *kesta_cert_dirstring_totext(const kesta_x500dirstring *value);
/* Octet count and a NUL-terminated kesta_malloc copy in *out; -1 on failure. */
KESTA_EXPORT int32_t kesta_cert_string_getbytes(kesta_asn1_string *value, char **out);
KESTA_EXPORT kesta_ustring *kesta_cert_getsubjectdisplayname(const KESTA_PKI_CERT *cert);
KESTA_EXPORT kesta_ustring *kesta_cert_getissuerdisplayname(const KESTA_PKI_CERT *cert);

/* === Policies ========================================================== */

typedef struct kesta_cert_certpolicies kesta_cert_certpolicies;
typedef struct kesta_cert_policyinfo kesta_cert_policyinfo;
typedef struct kesta_cert_polqualifierinfo kesta_cert_polqualifierinfo;
typedef struct kesta_cert_usernotice kesta_cert_usernotice;
typedef struct kesta_cert_policymaps kesta_cert_policymaps;
typedef struct kesta_cert_policymap kesta_cert_policymap;
typedef struct kesta_cert_policyconstraints kesta_cert_policyconstraints;

KESTA_EXPORT kesta_cert_certpolicies *kesta_cert_ext_tocertpolicies(const kesta_cert_ext *ext);
KESTA_EXPORT kesta_cert_certpolicies *kesta_cert_certpolicies_newfromasn1(kesta_asn1_list *v);
KESTA_EXPORT void kesta_cert_certpolicies_free(kesta_cert_certpolicies *list);
KESTA_EXPORT kesta_cert_certpolicies *kesta_cert_certpolicies_dup(kesta_cert_certpolicies *list);
KESTA_EXPORT int32_t kesta_cert_certpolicies_getitemcount(const kesta_cert_certpolicies *list);
KESTA_EXPORT kesta_cert_policyinfo *kesta_cert_certpolicies_getitem(const kesta_cert_certpolicies *list,
                                                                    int32_t index);
KESTA_EXPORT kesta_cert_policyinfo *kesta_cert_policyinfo_newfromasn1(kesta_x509policyinfo *v);
KESTA_EXPORT void kesta_cert_policyinfo_free(kesta_cert_policyinfo *info);
KESTA_EXPORT kesta_cert_policyinfo *kesta_cert_policyinfo_dup(kesta_cert_policyinfo *info);
KESTA_EXPORT char *kesta_cert_policyinfo_getid(const kesta_cert_policyinfo *info);
KESTA_EXPORT int kesta_cert_policyinfo_hasqualifier(const kesta_cert_policyinfo *info);
KESTA_EXPORT int32_t kesta_cert_policyinfo_getqualifiercount(const kesta_cert_policyinfo *info);
KESTA_EXPORT kesta_cert_polqualifierinfo *kesta_cert_policyinfo_getqualifier(const kesta_cert_policyinfo *info,
                                                                             int32_t index);
KESTA_EXPORT kesta_cert_polqualifierinfo *kesta_cert_polqualifierinfo_newfromasn1(kesta_x509algoid *v);
KESTA_EXPORT void kesta_cert_polqualifierinfo_free(kesta_cert_polqualifierinfo *q);
KESTA_EXPORT kesta_cert_polqualifierinfo *kesta_cert_polqualifierinfo_dup(kesta_cert_polqualifierinfo *q);
KESTA_EXPORT char *kesta_cert_polqualifierinfo_getid(const kesta_cert_polqualifierinfo *q);
KESTA_EXPORT kesta_data_blob *kesta_cert_polqualifierinfo_getqualifierencode(const kesta_cert_polqualifierinfo *q);
KESTA_EXPORT kesta_ustring *kesta_cert_polqualifierinfo_getcpsuri(const kesta_cert_polqualifierinfo *q);
KESTA_EXPORT kesta_cert_usernotice *kesta_cert_polqualifierinfo_getusernotice(const kesta_cert_polqualifierinfo *q);
KESTA_EXPORT void kesta_cert_usernotice_free(kesta_cert_usernotice *notice);
KESTA_EXPORT kesta_ustring *kesta_cert_usernotice_getreforg(const kesta_cert_usernotice *notice);
KESTA_EXPORT int32_t kesta_cert_usernotice_getrefnumberscount(const kesta_cert_usernotice *notice);
KESTA_EXPORT kesta_biginteger *kesta_cert_usernotice_getrefnumber(const kesta_cert_usernotice *notice,
                                                                  int32_t index);
KESTA_EXPORT kesta_ustring *kesta_cert_usernotice_getexplicittext(const kesta_cert_usernotice *notice);
KESTA_EXPORT kesta_ustring *kesta_cert_displaytext_totext(const kesta_x500dirstring *value);

KESTA_EXPORT kesta_cert_policymaps *kesta_cert_ext_topolicymappings(const kesta_cert_ext *ext);
KESTA_EXPORT kesta_cert_policymaps *kesta_cert_policymaps_newfromasn1(kesta_asn1_list *v);
KESTA_EXPORT void kesta_cert_policymaps_free(kesta_cert_policymaps *list);
KESTA_EXPORT int32_t kesta_cert_policymaps_getitemcount(const kesta_cert_policymaps *list);
KESTA_EXPORT kesta_cert_policymap *kesta_cert_policymaps_getitem(const kesta_cert_policymaps *list, int32_t index);
KESTA_EXPORT void kesta_cert_policymap_free(kesta_cert_policymap *map);
KESTA_EXPORT kesta_cert_policymap *kesta_cert_policymap_dup(kesta_cert_policymap *map);
KESTA_EXPORT char *kesta_cert_policymap_getissuerpolicy(const kesta_cert_policymap *map);
KESTA_EXPORT char *kesta_cert_policymap_getsubjectpolicy(const kesta_cert_policymap *map);

KESTA_EXPORT kesta_cert_policyconstraints *kesta_cert_ext_topolicyconstraints(const kesta_cert_ext *ext);
KESTA_EXPORT kesta_cert_policyconstraints *kesta_cert_policyconstraints_newfromasn1(kesta_x509polcons *v);
KESTA_EXPORT void kesta_cert_policyconstraints_free(kesta_cert_policyconstraints *pc);
KESTA_EXPORT kesta_biginteger *kesta_cert_policyconstraints_getreqexppolicy(const kesta_cert_policyconstraints *pc);
KESTA_EXPORT kesta_biginteger *kesta_cert_policyconstraints_getinhibtpolicymapping(
    const kesta_cert_policyconstraints *pc);

/* === Name constraints, distribution points, access descriptions ========= */

typedef struct kesta_cert_nameconstraints kesta_cert_nameconstraints;
typedef struct kesta_cert_generalsubtrees kesta_cert_generalsubtrees;
typedef struct kesta_cert_generalsubtree kesta_cert_generalsubtree;
typedef struct kesta_cert_crldps kesta_cert_crldps;
typedef struct kesta_cert_distpoint kesta_cert_distpoint;
typedef struct kesta_cert_dpname kesta_cert_dpname;
typedef struct kesta_cert_idp kesta_cert_idp;
typedef struct kesta_cert_accessdescs kesta_cert_accessdescs;
typedef struct kesta_cert_accessdesc kesta_cert_accessdesc;

KESTA_EXPORT kesta_cert_nameconstraints *kesta_cert_ext_tonameconstraints(const kesta_cert_ext *ext);
KESTA_EXPORT kesta_cert_nameconstraints *kesta_cert_nameconstraints_newfromasn1(kesta_x509namecons *v);
KESTA_EXPORT void kesta_cert_nameconstraints_free(kesta_cert_nameconstraints *nc);
KESTA_EXPORT kesta_cert_nameconstraints *kesta_cert_nameconstraints_dup(kesta_cert_nameconstraints *nc);
KESTA_EXPORT kesta_cert_generalsubtrees *kesta_cert_nameconstraints_getpremit(const kesta_cert_nameconstraints *nc);
KESTA_EXPORT kesta_cert_generalsubtrees *kesta_cert_nameconstraints_getexclude(const kesta_cert_nameconstraints *nc);
KESTA_EXPORT kesta_cert_generalsubtrees *kesta_cert_generalsubtrees_newfromasn1(kesta_asn1_list *v);
KESTA_EXPORT void kesta_cert_generalsubtrees_free(kesta_cert_generalsubtrees *list);
KESTA_EXPORT kesta_cert_generalsubtrees *kesta_cert_generalsubtrees_dup(kesta_cert_generalsubtrees *list);
KESTA_EXPORT int32_t kesta_cert_generalsubtrees_getitemcount(const kesta_cert_generalsubtrees *list);
KESTA_EXPORT kesta_cert_generalsubtree *kesta_cert_generalsubtrees_getitem(const kesta_cert_generalsubtrees *list,
                                                                           int32_t index);
KESTA_EXPORT kesta_cert_generalsubtree *kesta_cert_generalsubtree_newfromasn1(kesta_x509gensubtree *v);
KESTA_EXPORT void kesta_cert_generalsubtree_free(kesta_cert_generalsubtree *tree);
KESTA_EXPORT kesta_cert_generalsubtree *kesta_cert_generalsubtree_dup(kesta_cert_generalsubtree *tree);
KESTA_EXPORT kesta_cert_generalname *kesta_cert_generalsubtree_getbase(const kesta_cert_generalsubtree *tree);
KESTA_EXPORT kesta_biginteger *kesta_cert_generalsubtree_getmin(const kesta_cert_generalsubtree *tree);
KESTA_EXPORT kesta_biginteger *kesta_cert_generalsubtree_getmax(const kesta_cert_generalsubtree *tree);

KESTA_EXPORT kesta_cert_crldps *kesta_cert_ext_tocrldp(const kesta_cert_ext *ext);
KESTA_EXPORT kesta_cert_crldps *kesta_cert_crldps_newfromasn1(kesta_asn1_list *v);
KESTA_EXPORT void kesta_cert_crldps_free(kesta_cert_crldps *list);
KESTA_EXPORT int32_t kesta_cert_crldps_getitemcount(const kesta_cert_crldps *list);
KESTA_EXPORT kesta_cert_distpoint *kesta_cert_crldps_getitem(const kesta_cert_crldps *list, int32_t index);
KESTA_EXPORT kesta_cert_distpoint *kesta_cert_distpoint_newfromasn1(kesta_x509distpoint *v);
KESTA_EXPORT void kesta_cert_distpoint_free(kesta_cert_distpoint *dp);
KESTA_EXPORT kesta_cert_distpoint *kesta_cert_distpoint_dup(kesta_cert_distpoint *dp);
KESTA_EXPORT kesta_cert_dpname *kesta_cert_distpoint_getdpname(const kesta_cert_distpoint *dp);
KESTA_EXPORT kesta_bitset *kesta_cert_distpoint_getreasons(const kesta_cert_distpoint *dp);
KESTA_EXPORT kesta_cert_generalnames *kesta_cert_distpoint_getcrlissuer(const kesta_cert_distpoint *dp);
KESTA_EXPORT kesta_cert_dpname *kesta_cert_dpname_newfromasn1(kesta_x509distpointname *v);
KESTA_EXPORT void kesta_cert_dpname_free(kesta_cert_dpname *name);
KESTA_EXPORT kesta_cert_dpname *kesta_cert_dpname_dup(kesta_cert_dpname *name);
/* 0 fullName, 1 nameRelativeToCRLIssuer; -1 for NULL. */
KESTA_EXPORT int32_t kesta_cert_dpname_gettype(const kesta_cert_dpname *name);
KESTA_EXPORT kesta_cert_generalnames *kesta_cert_dpname_getfullname(const kesta_cert_dpname *name);
KESTA_EXPORT kesta_cert_rdn *kesta_cert_dpname_getrelname(const kesta_cert_dpname *name);
KESTA_EXPORT int kesta_cert_dpname_equals(const kesta_cert_dpname *a, const kesta_cert_dpname *b);

KESTA_EXPORT kesta_cert_idp *kesta_cert_ext_toidp(const kesta_cert_ext *ext);
KESTA_EXPORT kesta_cert_idp *kesta_cert_idp_newfromasn1(kesta_pkixidp *v);
KESTA_EXPORT void kesta_cert_idp_free(kesta_cert_idp *idp);
KESTA_EXPORT kesta_cert_dpname *kesta_cert_idp_getdpname(const kesta_cert_idp *idp);
KESTA_EXPORT int kesta_cert_idp_isonlycontainsusercerts(const kesta_cert_idp *idp);
KESTA_EXPORT int kesta_cert_idp_isonlycontainscacerts(const kesta_cert_idp *idp);
KESTA_EXPORT int kesta_cert_idp_isindirectcrl(const kesta_cert_idp *idp);
KESTA_EXPORT int kesta_cert_idp_isonlycontainsattrcerts(const kesta_cert_idp *idp);
KESTA_EXPORT kesta_bitset *kesta_cert_idp_getconverreasons(const kesta_cert_idp *idp);

KESTA_EXPORT kesta_cert_accessdescs *kesta_cert_ext_toaccessdescs(const kesta_cert_ext *ext);
KESTA_EXPORT kesta_cert_accessdescs *kesta_cert_accessdescs_newfromasn1(kesta_asn1_list *v);
KESTA_EXPORT void kesta_cert_accessdescs_free(kesta_cert_accessdescs *list);
KESTA_EXPORT int32_t kesta_cert_accessdescs_getitemcount(const kesta_cert_accessdescs *list);
KESTA_EXPORT kesta_cert_accessdesc *kesta_cert_accessdescs_getitem(const kesta_cert_accessdescs *list,
                                                                   int32_t index);
KESTA_EXPORT kesta_cert_accessdesc *kesta_cert_accessdesc_newfromasn1(kesta_pkixaccessdesp *v);
KESTA_EXPORT void kesta_cert_accessdesc_free(kesta_cert_accessdesc *ad);
KESTA_EXPORT kesta_cert_accessdesc *kesta_cert_accessdesc_dup(kesta_cert_accessdesc *ad);
KESTA_EXPORT char *kesta_cert_accessdesc_getmethod(const kesta_cert_accessdesc *ad);
KESTA_EXPORT kesta_cert_generalname *kesta_cert_accessdesc_getlocation(const kesta_cert_accessdesc *ad);

/* === Digest-info lists and attributes =================================== */

typedef struct kesta_cert_digestinfolist kesta_cert_digestinfolist;
typedef struct kesta_cert_digestinfo kesta_cert_digestinfo;
typedef struct kesta_cert_attributes kesta_cert_attributes;
typedef struct kesta_cert_attribute kesta_cert_attribute;

KESTA_EXPORT kesta_cert_digestinfolist *kesta_cert_ext_todigestinfolist(const kesta_cert_ext *ext);
KESTA_EXPORT void kesta_cert_digestinfolist_free(kesta_cert_digestinfolist *list);
KESTA_EXPORT int32_t kesta_cert_digestinfolist_getitemcount(const kesta_cert_digestinfolist *list);
KESTA_EXPORT kesta_cert_digestinfo *kesta_cert_digestinfolist_getitem(const kesta_cert_digestinfolist *list,
                                                                      int32_t index);
KESTA_EXPORT void kesta_cert_digestinfo_free(kesta_cert_digestinfo *info);
KESTA_EXPORT kesta_cert_digestinfo *kesta_cert_digestinfo_dup(kesta_cert_digestinfo *info);
KESTA_EXPORT kesta_cert_algorithmid *kesta_cert_digestinfo_getalgorithm(const kesta_cert_digestinfo *info);
KESTA_EXPORT kesta_data_blob *kesta_cert_digestinfo_gethashvalue(const kesta_cert_digestinfo *info);

KESTA_EXPORT kesta_cert_attributes *kesta_cert_ext_toattrs(const kesta_cert_ext *ext);
KESTA_EXPORT kesta_cert_attributes *kesta_cert_attributes_new(kesta_asn1_list *v);
KESTA_EXPORT void kesta_cert_attributes_free(kesta_cert_attributes *list);
KESTA_EXPORT kesta_cert_attributes *kesta_cert_attributes_dup(kesta_cert_attributes *list);
KESTA_EXPORT int32_t kesta_cert_attributes_getitemcount(const kesta_cert_attributes *list);
KESTA_EXPORT kesta_cert_attribute *kesta_cert_attributes_getitem(const kesta_cert_attributes *list, int32_t index);
KESTA_EXPORT void kesta_cert_attribute_free(kesta_cert_attribute *attr);
KESTA_EXPORT kesta_cert_attribute *kesta_cert_attribute_dup(kesta_cert_attribute *attr);
KESTA_EXPORT char *kesta_cert_attribute_gettype(const kesta_cert_attribute *attr);
KESTA_EXPORT int32_t kesta_cert_attribute_getvaluescount(const kesta_cert_attribute *attr);
KESTA_EXPORT kesta_data_blob *kesta_cert_attribute_getvalue(const kesta_cert_attribute *attr, int32_t index);

/* === CRL object ======================================================== */

/* Error entries of the CRL object carry the source "KESTA_CRL" and the codes
 * above (0x10616, 0x10617, 0x10608) or kesta_util's general codes. */
typedef struct KESTA_PKI_CRL KESTA_PKI_CRL;
typedef struct kesta_crl_revokedcertlist kesta_crl_revokedcertlist;
typedef struct kesta_crl_revokedcert kesta_crl_revokedcert;

/* Revocation reasons beside RFC 5280's CRLReason values 0-10. */
#define KESTA_CRL_REASON_NONE       (-1) /* the entry has no reasonCode */
#define KESTA_CRL_REASON_UNREADABLE (-2) /* reasonCode cannot be decoded */
#define KESTA_CRL_REASON_RANGE      (-3) /* negative or above 0x7FFFFFFF */
/* Reasons mask of kesta_crl_verifycert: bit i is ReasonFlags bit i. */
#define KESTA_CRL_ALL_REASONS 0x1FF

/* From DER, Base64 or PEM ("X509 CRL"). */
KESTA_EXPORT KESTA_PKI_CRL *kesta_crl_new(const unsigned char *bytes, int32_t length, kesta_err_ctx *ctx);
KESTA_EXPORT KESTA_PKI_CRL *kesta_crl_dup(KESTA_PKI_CRL *crl);
KESTA_EXPORT void kesta_crl_free(KESTA_PKI_CRL *crl);
/* 1 for a v2 CRL, 0 for v1 (no version field), -1 unreadable or NULL. */
KESTA_EXPORT int32_t kesta_crl_getversion(const KESTA_PKI_CRL *crl);
KESTA_EXPORT kesta_cert_dn *kesta_crl_getissuer(const KESTA_PKI_CRL *crl);
KESTA_EXPORT kesta_time *kesta_crl_getthisupdate(const KESTA_PKI_CRL *crl);
KESTA_EXPORT kesta_time *kesta_crl_getnextupdate(const KESTA_PKI_CRL *crl);
KESTA_EXPORT int kesta_crl_hasnextupdate(const KESTA_PKI_CRL *crl);
KESTA_EXPORT int kesta_crl_hasexts(const KESTA_PKI_CRL *crl);
KESTA_EXPORT int kesta_crl_hasrevokedcertlist(const KESTA_PKI_CRL *crl);
KESTA_EXPORT kesta_cert_exts *kesta_crl_getexts(const KESTA_PKI_CRL *crl);
/* NULL when the inner and outer algorithms differ. */
KESTA_EXPORT kesta_cert_algorithmid *kesta_crl_getsignalgorithm(const KESTA_PKI_CRL *crl);
KESTA_EXPORT kesta_cert_algorithmid *kesta_crl_getoutersignalgorithm(const KESTA_PKI_CRL *crl);
KESTA_EXPORT kesta_cert_algorithmid *kesta_crl_getinnersignalgorithm(const KESTA_PKI_CRL *crl);
KESTA_EXPORT kesta_data_blob *kesta_crl_getsignvalue(const KESTA_PKI_CRL *crl);
KESTA_EXPORT int32_t kesta_crl_getsignvalueunusedbits(const KESTA_PKI_CRL *crl);
/* tbsCertList exactly as received. */
KESTA_EXPORT kesta_data_blob *kesta_crl_gettbs(KESTA_PKI_CRL *crl);
KESTA_EXPORT kesta_data_blob *kesta_crl_encode(KESTA_PKI_CRL *crl);
KESTA_EXPORT kesta_x509crl *kesta_crl_getasn1(KESTA_PKI_CRL *crl);
KESTA_EXPORT kesta_crl_revokedcertlist *kesta_crl_getrevokedcertlist(const KESTA_PKI_CRL *crl);
KESTA_EXPORT int32_t kesta_crl_revokedcertlist_getitemcount(const kesta_crl_revokedcertlist *list);
KESTA_EXPORT kesta_crl_revokedcert *kesta_crl_revokedcertlist_getitem(const kesta_crl_revokedcertlist *list,
                                                                      int32_t index);
KESTA_EXPORT kesta_crl_revokedcertlist *kesta_crl_revokedcertlist_dup(kesta_crl_revokedcertlist *list);
KESTA_EXPORT void kesta_crl_revokedcertlist_free(kesta_crl_revokedcertlist *list);
KESTA_EXPORT kesta_crl_revokedcert *kesta_crl_revokedcert_dup(kesta_crl_revokedcert *entry);
KESTA_EXPORT void kesta_crl_revokedcert_free(kesta_crl_revokedcert *entry);
KESTA_EXPORT kesta_biginteger *kesta_crl_revokedcert_getserialnumber(const kesta_crl_revokedcert *entry);
KESTA_EXPORT kesta_asn1_integer *kesta_crl_revokedcert_getserialnumber_ex(const kesta_crl_revokedcert *entry);
KESTA_EXPORT kesta_time *kesta_crl_revokedcert_getrevdate(const kesta_crl_revokedcert *entry);
KESTA_EXPORT int kesta_crl_revokedcert_hasexts(const kesta_crl_revokedcert *entry);
KESTA_EXPORT kesta_cert_exts *kesta_crl_revokedcert_getexts(const kesta_crl_revokedcert *entry);
/* 1 when thisUpdate <= time and (without nextUpdate, or time <= nextUpdate). */
KESTA_EXPORT int kesta_crl_isinvalidity(const KESTA_PKI_CRL *crl, const kesta_time *time);
/* 1 for a delta CRL: deltaCRLIndicator and cRLNumber, 0 <= base < number. */
KESTA_EXPORT int kesta_crl_isdcrl(const KESTA_PKI_CRL *crl);
/* 1 when delta may be used with the complete CRL crl. */
KESTA_EXPORT int kesta_crl_ismatchdcrl(const KESTA_PKI_CRL *crl, const KESTA_PKI_CRL *delta);

/* Results of kesta_crl_verifycert. */
#define KESTA_CRL_NOT_REVOKED_PARTIAL (-1) /* not listed; some reasons not covered */
#define KESTA_CRL_NOT_REVOKED         0    /* not listed; every reason covered */
#define KESTA_CRL_REVOKED             1    /* listed: time and reason stored */
#define KESTA_CRL_BAD_CERT            2    /* no certificate, or its CDP/basicConstraints unreadable */
#define KESTA_CRL_BAD_CRL             3    /* no CRL, a delta CRL, or its IDP unreadable */
#define KESTA_CRL_OUT_OF_SCOPE        4
#define KESTA_CRL_UNKNOWN_CRITICAL    5    /* an unrecognised critical CRL extension */
#define KESTA_CRL_UNKNOWN_ENTRY_EXT   6    /* an unrecognised critical entry extension */
#define KESTA_CRL_DELTA_MISMATCH      7
#define KESTA_CRL_BAD_ENTRY           8    /* unreadable revocation date or invalid reason */

/* Is cert revoked by crl (with the delta CRL when not NULL)? time (a new
 * kesta_time the caller frees), reason and mask may each be NULL. */
KESTA_EXPORT int32_t kesta_crl_verifycert(const KESTA_PKI_CRL *crl, const KESTA_PKI_CRL *delta,
                                          const KESTA_PKI_CERT *cert, kesta_time **time, int32_t *reason,
                                          int32_t *mask);

/* === Certification paths ============================================== */

/* Paths are linked by names only (issuer of one equal to subject of the
 * next); the validator checks them. A path lists the certificates from the
 * target towards its trust anchor; it may list none. */
typedef struct kesta_certpathbuider kesta_certpathbuider;
typedef struct kesta_certpath kesta_certpath;
typedef struct kesta_certpaths kesta_certpaths;

KESTA_EXPORT kesta_certpathbuider *kesta_certpathbuider_new(KESTA_PKI_CERT **anchors, int32_t count);
KESTA_EXPORT void kesta_certpathbuider_free(kesta_certpathbuider *builder);
/* Paths handed out per search at most (10 unless set); 0 for count <= 0. */
KESTA_EXPORT int kesta_certpathbuider_setmaxcount(kesta_certpathbuider *builder, int32_t count);
/* Every returned path must contain cert, a CA certificate of the pool
 * (NULL: 1, nothing changes). */
KESTA_EXPORT int kesta_certpathbuider_setmustincludecert(kesta_certpathbuider *builder, KESTA_PKI_CERT *cert);
/* 1 when added or already present; 0 for NULL, an anchor, or a certificate
 * that cannot be a CA (v3 without keyCertSign/cRLSign, or keyCertSign
 * without basicConstraints cA). */
KESTA_EXPORT int kesta_certpathbuider_addcacert(kesta_certpathbuider *builder, KESTA_PKI_CERT *cert);
/* Paths in order of increasing length; NULL on failure. */
KESTA_EXPORT kesta_certpaths *kesta_certpathbuider_getcertpath(kesta_certpathbuider *builder, KESTA_PKI_CERT *cert);
/* Paths of the CRL's signer (the first certificate signs the CRL). */
KESTA_EXPORT kesta_certpaths *kesta_certpathbuider_getcrlpath(kesta_certpathbuider *builder, KESTA_PKI_CRL *crl);

KESTA_EXPORT kesta_certpath *kesta_certpath_new(KESTA_PKI_CERT *anchor, KESTA_PKI_CERT **certs, int32_t count);
KESTA_EXPORT kesta_certpath *kesta_certpath_dup(kesta_certpath *path);
KESTA_EXPORT void kesta_certpath_free(kesta_certpath *path);
KESTA_EXPORT KESTA_PKI_CERT *kesta_certpath_getta(const kesta_certpath *path);
KESTA_EXPORT int32_t kesta_certpath_getcount(const kesta_certpath *path);
KESTA_EXPORT KESTA_PKI_CERT *kesta_certpath_getcert(const kesta_certpath *path, int32_t index);
KESTA_EXPORT int32_t kesta_certpaths_getcount(const kesta_certpaths *paths);
KESTA_EXPORT kesta_certpath *kesta_certpaths_get(const kesta_certpaths *paths, int32_t index);
KESTA_EXPORT void kesta_certpaths_free(kesta_certpaths *paths);

/* 1 when the certificate's signature verifies with its own public key. */
KESTA_EXPORT int KestaPKICertVerifySelfSignCertSignature(KESTA_PKI_CERT *cert);

/* === Path validation =================================================== */

typedef struct kesta_certpathvalidator kesta_certpathvalidator;
typedef struct kesta_policyset kesta_policyset;

/* Extension handler: (path, position with 0 the target, extension, user
 * data) -> 1 to accept the extension. */
typedef int (*kesta_certpath_ext_cb)(kesta_certpath *path, int32_t position, kesta_cert_ext *ext, void *user);
/* Name-form handler: non-zero when the name lies within the subtree. */
typedef int (*kesta_name_constraint_cb)(kesta_cert_generalsubtree *subtree, kesta_cert_generalname *name,
                                        void *user);

/* One validator per path: set it up, verify, read the results, free it.
 * Error codes -1..-24 (kesta_certpathvalidator_geterrorcode) name the first
 * check that failed. */
KESTA_EXPORT kesta_certpathvalidator *kesta_certpathvalidator_new(void);
KESTA_EXPORT void kesta_certpathvalidator_free(kesta_certpathvalidator *validator);
KESTA_EXPORT int kesta_certpathvalidator_setchecktime(kesta_certpathvalidator *validator, const kesta_time *time);
KESTA_EXPORT int kesta_certpathvalidator_setacceptablepolicy(kesta_certpathvalidator *validator,
                                                             const char *const *oids, int32_t count);
KESTA_EXPORT int kesta_certpathvalidator_setallowpolicymapping(kesta_certpathvalidator *validator, int flag);
KESTA_EXPORT int kesta_certpathvalidator_setallowanypolicy(kesta_certpathvalidator *validator, int flag);
KESTA_EXPORT int kesta_certpathvalidator_setrequestpolicy(kesta_certpathvalidator *validator, int flag);
/* "name:value;name:value": allowpolicymapping, allowanypolicy,
 * requestpolicy (true/false), checktime (YYYYMMDDHHMMSSZ), acceptablepolicy
 * (OIDs joined by ","), or an extension OID with "all,ignore" or
 * "<position>,ignore". */
KESTA_EXPORT int kesta_certpathvalidator_setparam(kesta_certpathvalidator *validator, const char *param);
KESTA_EXPORT int kesta_certpathvalidator_addexthandler(kesta_certpathvalidator *validator, const char *oid,
                                                       void *user, kesta_certpath_ext_cb callback);
KESTA_EXPORT int kesta_certpathvalidator_verify(kesta_certpathvalidator *validator, kesta_certpath *path);
KESTA_EXPORT int kesta_certpathvalidator_verifycrl(kesta_certpathvalidator *validator, kesta_certpath *path,
                                                   KESTA_PKI_CRL *crl);
KESTA_EXPORT int32_t kesta_certpathvalidator_geterrorcode(const kesta_certpathvalidator *validator);
/* The working key after a verification: the target's (verify) or the CRL
 * signer's (verifycrl). */
KESTA_EXPORT int32_t kesta_certpathvalidator_getpubkeyalgo(const kesta_certpathvalidator *validator);
KESTA_EXPORT kesta_crypto_rsakey *kesta_certpathvalidator_getrsa(const kesta_certpathvalidator *validator);
KESTA_EXPORT kesta_crypto_dsakey *kesta_certpathvalidator_getdsa(const kesta_certpathvalidator *validator);
KESTA_EXPORT kesta_ecc_pubkey *kesta_certpathvalidator_getecc(const kesta_certpathvalidator *validator);
/* Kind 5: a kesta_pki_oaep_param copy; kind 6: a kesta_pki_pss_param copy. */
KESTA_EXPORT void *kesta_certpathvalidator_getpubkeyprarm(const kesta_certpathvalidator *validator);
/* The working key as a public-key handle of the software device (device.h). */
KESTA_EXPORT struct kesta_pki_publickey *kesta_certpathvalidator_getpubkey(const kesta_certpathvalidator *validator);

/* Policy results of the last verification (counted sets, NULL for none). */
KESTA_EXPORT kesta_policyset *kesta_certpathvalidator_getauthpolicyset(kesta_certpathvalidator *validator);
KESTA_EXPORT kesta_policyset *kesta_certpathvalidator_getuserpolicyset(kesta_certpathvalidator *validator);
/* Nodes of the valid policy tree at depth n - k (k = 0: the target's level). */
KESTA_EXPORT int32_t kesta_certpathvalidator_getpolicynodecount(kesta_certpathvalidator *validator, int32_t k);
KESTA_EXPORT kesta_cert_policyinfo *kesta_certpathvalidator_getpolicynodeinfo(kesta_certpathvalidator *validator,
                                                                              int32_t k, int32_t j);
KESTA_EXPORT int32_t kesta_policyset_count(const kesta_policyset *set);
/* A kesta_malloc copy of the dotted OID. */
KESTA_EXPORT char *kesta_policyset_getpolicy(const kesta_policyset *set, int32_t index);
KESTA_EXPORT void kesta_policyset_free(kesta_policyset *set);

/* Name constraints: forms are GeneralName choice numbers 0..8. Handlers
 * serve forms 0 (by otherName type OID), 3, 5 and 8. A caller's subtree is
 * a kesta_ustring (forms 1, 2, 6), an "address/prefix" text (7) or a
 * kesta_cert_generalsubtree (0, 3, 4, 5, 8); NULL matches no name. */
KESTA_EXPORT int kesta_certpathvalidator_addnameconstrainthandler(kesta_certpathvalidator *validator, int32_t form,
                                                                  const char *oid, void *user,
                                                                  kesta_name_constraint_cb callback);
KESTA_EXPORT int kesta_certpathvalidator_addnameconstraint(kesta_certpathvalidator *validator, int permitted,
                                                           int32_t form, const char *oid, const void *value);

/* === Address book ====================================================== */

/* A user's correspondents in an SQLite file: a tree of groups, persons in
 * groups, and per person named text and certificate attributes, one of each
 * name being the default. Results: 1 success, 0 a database step failed,
 * -1 bad argument (kind, index, pattern, out pointer, a change that would
 * make a group its own ancestor), -2 bad object (NULL, no database, invalid
 * id), -3 no memory or a statement could not be formed, -7 not found.
 * Texts are UTF-8; texts handed out are KestaPKICryptoAllocMemory memory
 * (KestaPKICryptoFreeMemory), objects are freed with the Free functions and
 * keep the file open while they live. Every change runs in one transaction. */
typedef struct KESTA_PKI_ADDRESSBOOK KESTA_PKI_ADDRESSBOOK;
typedef struct KESTA_PKI_ADDRESSBOOK_GROUP KESTA_PKI_ADDRESSBOOK_GROUP;
typedef struct KESTA_PKI_ADDRESSBOOK_PERSON KESTA_PKI_ADDRESSBOOK_PERSON;

/* Attribute kinds: 0 encryption and 1 signing certificate; texts 2 friendly
 * name, 3 organization, 4 department, 5 e-mail, 6 telephone, 7 comment. */
#define KESTA_ADDRESSBOOK_ATTR_ENCCERT      0
#define KESTA_ADDRESSBOOK_ATTR_SIGNCERT     1
#define KESTA_ADDRESSBOOK_ATTR_FRIENDLYNAME 2
#define KESTA_ADDRESSBOOK_ATTR_ORGANIZATION 3
#define KESTA_ADDRESSBOOK_ATTR_DEPARTMENT   4
#define KESTA_ADDRESSBOOK_ATTR_EMAIL        5
#define KESTA_ADDRESSBOOK_ATTR_PHONE        6
#define KESTA_ADDRESSBOOK_ATTR_COMMENT      7
/* Person search fields: 0 name, then friendly name, organization,
 * department, e-mail, telephone. A pattern is a text, "*" alone, or a text
 * with a "*" at its start and/or end (ends with, begins with, contains);
 * at most 255 bytes besides those stars. */
#define KESTA_ADDRESSBOOK_PATTERN_MAX 255

/* The book at a path (created with its tables when missing), or NULL. */
KESTA_EXPORT KESTA_PKI_ADDRESSBOOK *KestaAddressBookOpen(const char *path);
/* The book "others" in the store folder of kind 0 (user) or 1 (machine). */
KESTA_EXPORT KESTA_PKI_ADDRESSBOOK *KestaAddressBookOpenStore(int32_t kind);
KESTA_EXPORT int32_t KestaAddressBookClose(KESTA_PKI_ADDRESSBOOK *book);

KESTA_EXPORT KESTA_PKI_ADDRESSBOOK_GROUP *KestaAddressBookCreateGroup(KESTA_PKI_ADDRESSBOOK *book, const char *name,
                                                                      const char *description);
KESTA_EXPORT KESTA_PKI_ADDRESSBOOK_GROUP *KestaAddressBookDupGroup(KESTA_PKI_ADDRESSBOOK_GROUP *group);
KESTA_EXPORT int32_t KestaAddressBookFreeGroup(KESTA_PKI_ADDRESSBOOK_GROUP *group);
/* Deletes the group with its subgroups, persons and their attributes. */
KESTA_EXPORT int32_t KestaAddressBookDeleteGroup(KESTA_PKI_ADDRESSBOOK_GROUP *group);
/* -1 when the parent is the child or lies below it. */
KESTA_EXPORT int32_t KestaAddressBookAddChildGroup(KESTA_PKI_ADDRESSBOOK_GROUP *parent,
                                                   KESTA_PKI_ADDRESSBOOK_GROUP *child);
KESTA_EXPORT int32_t KestaAddressBookGetBaseGroupCount(KESTA_PKI_ADDRESSBOOK *book);
/* Base groups and member groups are listed in name order. */
KESTA_EXPORT KESTA_PKI_ADDRESSBOOK_GROUP *KestaAddressBookGetBaseGroup(KESTA_PKI_ADDRESSBOOK *book, int32_t index);
KESTA_EXPORT int32_t KestaAddressBookGetMemberGroupCount(KESTA_PKI_ADDRESSBOOK_GROUP *group);
KESTA_EXPORT KESTA_PKI_ADDRESSBOOK_GROUP *KestaAddressBookGetMemberGroup(KESTA_PKI_ADDRESSBOOK_GROUP *group,
                                                                         int32_t index);
KESTA_EXPORT KESTA_PKI_ADDRESSBOOK_GROUP *KestaAddressBookGetGroupFromMemberGroup(KESTA_PKI_ADDRESSBOOK_GROUP *group);
KESTA_EXPORT char *KestaAddressBookGetGroupName(KESTA_PKI_ADDRESSBOOK_GROUP *group);
KESTA_EXPORT int32_t KestaAddressBookUpdateGroupName(KESTA_PKI_ADDRESSBOOK_GROUP *group, const char *name);
KESTA_EXPORT char *KestaAddressBookGetGroupDescription(KESTA_PKI_ADDRESSBOOK_GROUP *group);
/* NULL removes the description. */
KESTA_EXPORT int32_t KestaAddressBookUpdateGroupDescription(KESTA_PKI_ADDRESSBOOK_GROUP *group,
                                                            const char *description);

/* A person outside any book; its attributes wait in memory until the
 * person is added to a group. */
KESTA_EXPORT KESTA_PKI_ADDRESSBOOK_PERSON *KestaAddressBookCreatePerson(const char *name);
KESTA_EXPORT KESTA_PKI_ADDRESSBOOK_PERSON *KestaAddressBookDupMember(KESTA_PKI_ADDRESSBOOK_PERSON *person);
KESTA_EXPORT int32_t KestaAddressBookFreePerson(KESTA_PKI_ADDRESSBOOK_PERSON *person);
/* Inserts a person from outside, or moves a person of the same book. */
KESTA_EXPORT int32_t KestaAddressBookAddPerson(KESTA_PKI_ADDRESSBOOK_GROUP *group, KESTA_PKI_ADDRESSBOOK_PERSON *person);
KESTA_EXPORT int32_t KestaAddressBookDeletePerson(KESTA_PKI_ADDRESSBOOK_PERSON *person);
KESTA_EXPORT char *KestaAddressBookGetPersonName(KESTA_PKI_ADDRESSBOOK_PERSON *person);
KESTA_EXPORT int32_t KestaAddressBookUpdatePersonName(KESTA_PKI_ADDRESSBOOK_PERSON *person, const char *name);
KESTA_EXPORT int32_t KestaAddressBookGetMemberCount(KESTA_PKI_ADDRESSBOOK_GROUP *group);
/* Members are listed in name order. */
KESTA_EXPORT KESTA_PKI_ADDRESSBOOK_PERSON *KestaAddressBookGetMember(KESTA_PKI_ADDRESSBOOK_GROUP *group, int32_t index);
KESTA_EXPORT KESTA_PKI_ADDRESSBOOK_GROUP *KestaAddressBookGetGroupFromMember(KESTA_PKI_ADDRESSBOOK_PERSON *person);

/* Searches: 1 with a new array (freed with KestaPKICryptoFreeMemory after
 * each object is freed) and its count, 0 for an empty pattern, -7 when
 * nothing matches. A person matching through two values is listed twice. */
KESTA_EXPORT int32_t KestaAddressBookFindGroup(KESTA_PKI_ADDRESSBOOK *book, const char *pattern,
                                               KESTA_PKI_ADDRESSBOOK_GROUP ***groups, int32_t *count);
KESTA_EXPORT int32_t KestaAddressBookFindPerson(KESTA_PKI_ADDRESSBOOK *book, int32_t field, const char *pattern,
                                                KESTA_PKI_ADDRESSBOOK_PERSON ***persons, int32_t *count);
KESTA_EXPORT int32_t KestaAddressBookFindMember(KESTA_PKI_ADDRESSBOOK_GROUP *group, int32_t field, const char *pattern,
                                                KESTA_PKI_ADDRESSBOOK_PERSON ***persons, int32_t *count);

/* Bulk operations: all in one transaction, the first failure undoes all. */
KESTA_EXPORT int32_t KestaAddressBookAddPersons(KESTA_PKI_ADDRESSBOOK_GROUP *group,
                                                KESTA_PKI_ADDRESSBOOK_PERSON **persons, int32_t count);
KESTA_EXPORT int32_t KestaAddressBookAddGroups(KESTA_PKI_ADDRESSBOOK_GROUP *group,
                                               KESTA_PKI_ADDRESSBOOK_GROUP **groups, int32_t count);
KESTA_EXPORT int32_t KestaAddressBookMovePersons(KESTA_PKI_ADDRESSBOOK_GROUP *group,
                                                 KESTA_PKI_ADDRESSBOOK_PERSON **persons, int32_t count);
KESTA_EXPORT int32_t KestaAddressBookMoveGroups(KESTA_PKI_ADDRESSBOOK_GROUP *group,
                                                KESTA_PKI_ADDRESSBOOK_GROUP **groups, int32_t count);
KESTA_EXPORT int32_t KestaAddressBookCopyPersons(KESTA_PKI_ADDRESSBOOK_GROUP *group,
                                                 KESTA_PKI_ADDRESSBOOK_PERSON **persons, int32_t count);
KESTA_EXPORT int32_t KestaAddressBookCopyGroups(KESTA_PKI_ADDRESSBOOK_GROUP *group,
                                                KESTA_PKI_ADDRESSBOOK_GROUP **groups, int32_t count);
KESTA_EXPORT int32_t KestaAddressBookDeletePersonsByIndexs(KESTA_PKI_ADDRESSBOOK_GROUP *group, const int32_t *indexes,
                                                           int32_t count);
KESTA_EXPORT int32_t KestaAddressBookDeleteGroupsByIndexs(KESTA_PKI_ADDRESSBOOK_GROUP *group, const int32_t *indexes,
                                                          int32_t count);
/* Each object is deleted in its own book; objects whose rows are gone
 * already are passed over. */
KESTA_EXPORT int32_t KestaAddressBookDeletePersons(KESTA_PKI_ADDRESSBOOK_PERSON **persons, int32_t count);
KESTA_EXPORT int32_t KestaAddressBookDeleteGroups(KESTA_PKI_ADDRESSBOOK_GROUP **groups, int32_t count);

/* Attributes (kinds above; index counts among the attributes of one kind).
 * The first attribute of a kind is its default. */
KESTA_EXPORT int32_t KestaAddressBookAddPersonStringAttr(KESTA_PKI_ADDRESSBOOK_PERSON *person, int32_t kind,
                                                         const char *text);
KESTA_EXPORT int32_t KestaAddressBookUpdatePersonStringAttr(KESTA_PKI_ADDRESSBOOK_PERSON *person, int32_t kind,
                                                            int32_t index, const char *text);
KESTA_EXPORT int32_t KestaAddressBookGetPersonStringAttrCount(KESTA_PKI_ADDRESSBOOK_PERSON *person, int32_t kind);
KESTA_EXPORT char *KestaAddressBookGetPersonStringAttr(KESTA_PKI_ADDRESSBOOK_PERSON *person, int32_t kind,
                                                       int32_t index);
KESTA_EXPORT char *KestaAddressBookGetDefaultPersonStringAttr(KESTA_PKI_ADDRESSBOOK_PERSON *person, int32_t kind);
KESTA_EXPORT int32_t KestaAddressBookAddPersonCert(KESTA_PKI_ADDRESSBOOK_PERSON *person, int32_t which,
                                                   KESTA_PKI_CERT *cert);
KESTA_EXPORT int32_t KestaAddressBookUpdatePersonCert(KESTA_PKI_ADDRESSBOOK_PERSON *person, int32_t which,
                                                      int32_t index, KESTA_PKI_CERT *cert);
KESTA_EXPORT int32_t KestaAddressBookGetPersonCertCount(KESTA_PKI_ADDRESSBOOK_PERSON *person, int32_t which);
/* A new certificate carrying the person's name (attribute 23) and its
 * default friendly name, organization, department and e-mail (22, 24-26). */
KESTA_EXPORT KESTA_PKI_CERT *KestaAddressBookGetPersonCert(KESTA_PKI_ADDRESSBOOK_PERSON *person, int32_t which,
                                                           int32_t index);
/* A new certificate without attributes. */
KESTA_EXPORT KESTA_PKI_CERT *KestaAddressBookGetDefaultPersonCert(KESTA_PKI_ADDRESSBOOK_PERSON *person, int32_t which);
KESTA_EXPORT int32_t KestaAddressBookDeletePersonAttr(KESTA_PKI_ADDRESSBOOK_PERSON *person, int32_t kind,
                                                      int32_t index);
KESTA_EXPORT int32_t KestaAddressBookSetPersonAttrDefault(KESTA_PKI_ADDRESSBOOK_PERSON *person, int32_t kind,
                                                          int32_t index);
/* Every certificate of the book, as KestaAddressBookGetPersonCert makes
 * them, in a new array (KestaPKICryptoFreeMemory; NULL and 0 for none). */
KESTA_EXPORT int32_t KestaAddressBookGetAllCert(KESTA_PKI_ADDRESSBOOK *book, KESTA_PKI_CERT ***certs, int32_t *count);

/* === Trust environment ================================================= */

/* The machine-wide trust configuration: CA certificates (roots and
 * intermediates) with their CRLs, CRL addresses and verification texts, OCSP
 * responders and their assignment to CAs, time-stamp authorities, and the
 * lists of acceptable algorithms, devices, providers, modules and time-stamp
 * policies. It is loaded from the SQLite file "certs/trust" of the common
 * data folder on first use and changes in memory until KestaPKIEnvSave.
 *
 * Results: 1 done; -1 bad argument; -6 exists (or, for a save, the database
 * cannot be made); -7 not found; -8 the caller is not an administrator
 * (effective uid 0) for a changing call, or the lock failed; 0 the load
 * failed or memory ran out. Names are UTF-8, compared case-sensitively.
 * Texts and bytes handed out are KestaPKICryptoAllocMemory memory
 * (KestaPKICryptoFreeMemory); certificates are new objects (kesta_cert_free)
 * carrying the name they are stored under as attribute 23. */
KESTA_EXPORT int32_t KestaPKIEnvLoad(const unsigned char *bytes, int32_t length);
KESTA_EXPORT int32_t KestaPKIEnvLoadFromFile(const char *path);
KESTA_EXPORT int32_t KestaPKIEnvLoadDefaultEnv(void);
/* path NULL: the default file (administrators only). The file is replaced
 * atomically: a failed save leaves the old file. */
KESTA_EXPORT int32_t KestaPKIEnvSave(const char *path);

KESTA_EXPORT int32_t KestaPKIEnvGetAllRootCerts(KESTA_PKI_CERT ***certs, int32_t *count);
KESTA_EXPORT int32_t KestaPKIEnvGetAllCACerts(KESTA_PKI_CERT ***certs, int32_t *count);
KESTA_EXPORT KESTA_PKI_CERT *KestaPKIEnvGetCACert(const char *name);
KESTA_EXPORT int32_t KestaPKIEnvAddRootCert(const char *name, KESTA_PKI_CERT *cert);
KESTA_EXPORT int32_t KestaPKIEnvAddCACert(const char *name, KESTA_PKI_CERT *cert);
KESTA_EXPORT int32_t KestaPKIEnvUpdateRootCert(const char *name, KESTA_PKI_CERT *cert);
KESTA_EXPORT int32_t KestaPKIEnvUpdateCACert(const char *name, KESTA_PKI_CERT *cert);
KESTA_EXPORT int32_t KestaPKIEnvDeleteRootCA(const char *name);
KESTA_EXPORT int32_t KestaPKIEnvDeleteCA(const char *name);
KESTA_EXPORT int32_t KestaPKIEnvGetCRL(const char *name, unsigned char **bytes, int32_t *length);
KESTA_EXPORT int32_t KestaPKIEnvGetDeltaCRL(const char *name, unsigned char **bytes, int32_t *length);
KESTA_EXPORT int32_t KestaPKIEnvUpdateCRL(const char *name, const unsigned char *bytes, int32_t length);
KESTA_EXPORT int32_t KestaPKIEnvUpdateDeltaCRL(const char *name, const unsigned char *bytes, int32_t length);
KESTA_EXPORT char *KestaPKIEnvGetCRLURL(const char *name);
KESTA_EXPORT char *KestaPKIEnvGetDeltaCRLURL(const char *name);
KESTA_EXPORT char *KestaPKIEnvGetVerifyParam(const char *name);
KESTA_EXPORT int32_t KestaPKIEnvUpdateCRLURL(const char *name, const char *url);
KESTA_EXPORT int32_t KestaPKIEnvUpdateDeltaCRLURL(const char *name, const char *url);
KESTA_EXPORT int32_t KestaPKIEnvUpdateVerifyParam(const char *name, const char *text);

KESTA_EXPORT int32_t KestaPKIEnvAddOCSP(const char *name, const char *url, int32_t hashAlgo, int32_t useNonce,
                                        KESTA_PKI_CERT *cert);
KESTA_EXPORT int32_t KestaPKIEnvUpdateOCSP(const char *name, const char *url, int32_t hashAlgo, int32_t useNonce,
                                           KESTA_PKI_CERT *cert);
KESTA_EXPORT int32_t KestaPKIEnvDeleteOCSP(const char *name);
KESTA_EXPORT char *KestaPKIEnvGetOCSPURL(const char *name);
KESTA_EXPORT int32_t KestaPKIEnvGetOCSPHashAlgo(const char *name);
KESTA_EXPORT int32_t KestaPKIEnvIsOCSPUseNonce(const char *name);
KESTA_EXPORT KESTA_PKI_CERT *KestaPKIEnvGetOCSPCert(const char *name);
KESTA_EXPORT int32_t KestaPKIEnvGetAllOCSPCount(void);
KESTA_EXPORT char *KestaPKIEnvGetOCSPNameByIndex(int32_t index);
KESTA_EXPORT int32_t KestaPKIEnvAddOCSPToCA(const char *caName, const char *ocspName, int32_t isDefault);
KESTA_EXPORT int32_t KestaPKIEnvDeleteOCSPFromCA(const char *caName, const char *ocspName);
KESTA_EXPORT char *KestaPKIEnvGetDefaultOCSP(const char *caName);
KESTA_EXPORT int32_t KestaPKIEnvGetOCSPCount(const char *caName);
KESTA_EXPORT char *KestaPKIEnvGetOCSPName(const char *caName, int32_t index, int32_t *isDefault);

KESTA_EXPORT int32_t KestaPKIEnvAddTSA(const char *name, const char *url, int32_t hashAlgo, const char *policy,
                                       KESTA_PKI_CERT *cert);
KESTA_EXPORT int32_t KestaPKIEnvUpdateTSA(const char *name, const char *url, int32_t hashAlgo, const char *policy,
                                          KESTA_PKI_CERT *cert);
KESTA_EXPORT int32_t KestaPKIEnvDeleteTSA(const char *name);
KESTA_EXPORT int32_t KestaPKIEnvSetDefaultTSA(const char *name);
KESTA_EXPORT char *KestaPKIEnvGetDefaultTSA(void);
KESTA_EXPORT char *KestaPKIEnvGetTSAURL(const char *name);
KESTA_EXPORT char *KestaPKIEnvGetTSAPolicy(const char *name);
KESTA_EXPORT int32_t KestaPKIEnvGetTSAHashAlgorithm(const char *name);
KESTA_EXPORT KESTA_PKI_CERT *KestaPKIEnvGetTSACert(const char *name);
KESTA_EXPORT int32_t KestaPKIEnvGetTSACount(void);
KESTA_EXPORT char *KestaPKIEnvGetTSAName(int32_t index);

/* Acceptance lists. An empty algorithm list accepts every algorithm, an
 * empty device list every device type; providers, modules and policies are
 * accepted only when listed. flag: encryption (symmetric, public key) or
 * signing use, 0 or not; bits: the key size (> 0). */
KESTA_EXPORT int32_t KestaPKIEnvIsAcceptableHashAlgorithm(int32_t hashId);
KESTA_EXPORT int32_t KestaPKIEnvAddAcceptableHashAlgorithm(int32_t hashId);
KESTA_EXPORT int32_t KestaPKIEnvDeleteAcceptableHashAlgorithm(int32_t hashId);
KESTA_EXPORT int32_t KestaPKIEnvIsAcceptableMacAlgorithm(int32_t macId);
KESTA_EXPORT int32_t KestaPKIEnvAddAcceptableMacAlgorithm(int32_t macId);
KESTA_EXPORT int32_t KestaPKIEnvDeleteAcceptableMacAlgorithm(int32_t macId);
KESTA_EXPORT int32_t KestaPKIEnvIsAcceptableSymmetricAlgorithm(int32_t algId, int32_t flag, int32_t bits);
KESTA_EXPORT int32_t KestaPKIEnvAddAcceptableSymmetricAlgorithm(int32_t algId, int32_t flag, int32_t bits);
KESTA_EXPORT int32_t KestaPKIEnvDeleteAcceptableSymmetricAlgorithm(int32_t algId, int32_t flag, int32_t bits);
KESTA_EXPORT int32_t KestaPKIEnvIsAcceptablePublicKeyAlgorithm(int32_t algId, int32_t flag, int32_t bits);
KESTA_EXPORT int32_t KestaPKIEnvAddAcceptablePublicKeyAlgorithm(int32_t algId, int32_t flag, int32_t bits);
KESTA_EXPORT int32_t KestaPKIEnvDeleteAcceptablePublicKeyAlgorithm(int32_t algId, int32_t flag, int32_t bits);
KESTA_EXPORT int32_t KestaPKIEnvIsAcceptableSignAlgorithm(int32_t algId, int32_t flag, int32_t bits);
KESTA_EXPORT int32_t KestaPKIEnvAddAcceptableSignAlgorithm(int32_t algId, int32_t flag, int32_t bits);
KESTA_EXPORT int32_t KestaPKIEnvDeleteAcceptableSignAlgorithm(int32_t algId, int32_t flag, int32_t bits);
KESTA_EXPORT int32_t KestaPKIEnvIsAcceptableDevice(int32_t deviceType);
KESTA_EXPORT int32_t KestaPKIEnvAddAcceptableDevice(int32_t deviceType);
KESTA_EXPORT int32_t KestaPKIEnvDeleteAcceptableDevice(int32_t deviceType);
KESTA_EXPORT int32_t KestaPKIEnvIsAcceptableCSP(const char *name);
KESTA_EXPORT int32_t KestaPKIEnvAddAcceptableCSP(const char *name);
KESTA_EXPORT int32_t KestaPKIEnvDeleteAcceptableCSP(const char *name);
KESTA_EXPORT int32_t KestaPKIEnvIsAcceptablePKCS11(const char *name);
KESTA_EXPORT int32_t KestaPKIEnvAddAcceptablePKCS11(const char *name);
KESTA_EXPORT int32_t KestaPKIEnvDeleteAcceptablePKCS11(const char *name);
KESTA_EXPORT int32_t KestaPKIEnvIsAcceptableTSAPolicy(const char *policy);
KESTA_EXPORT int32_t KestaPKIEnvAddAcceptableTSAPolicy(const char *policy);
KESTA_EXPORT int32_t KestaPKIEnvDeleteAcceptableTSAPolicy(const char *policy);

/* The trust anchors and CA certificates of this process. slot 0 or 1 with a
 * store: a copy of its certificates (duplicates skipped) replaces the slot
 * (0 for an empty store, keeping the slot); slot 2: both slots are emptied.
 * The getters return a new memory store (kesta_cert_store_close): slots 0
 * and 1 when slot 0 is set, else slot 1 and the environment's roots (CA
 * certificates). */
KESTA_EXPORT int32_t KestaPKICertSetTrustAnchor(int32_t slot, KESTA_PKI_CERT_STORE *store);
KESTA_EXPORT int32_t KestaPKICertSetCACert(int32_t slot, KESTA_PKI_CERT_STORE *store);
KESTA_EXPORT KESTA_PKI_CERT_STORE *KestaPKICertGetTrustAnchor(void);
KESTA_EXPORT KESTA_PKI_CERT_STORE *KestaPKICertGetCACert(void);
/* === OCSP client ========================================================
 * Results are 1 for success and 0 (or NULL) for failure unless stated; blobs,
 * times and memory handed out are KESTA_UTIL's. Hash ids are those of the
 * crypto API (0x1000 MD5 ... 0x7000 SM3), signature numbers those of
 * KestaPKICryptoNewSign. */
typedef struct kesta_pki_ocsp_certid KESTA_OCSP_CERTID; /* counted */
typedef struct kesta_pki_ocspreq KESTA_OCSP_REQ;
typedef struct kesta_pki_ocspresp KESTA_OCSP_RESP;
struct kesta_pki_keypair;

/* Certificate status values of a SingleResponse. */
#define KESTA_OCSP_STATUS_GOOD    0
#define KESTA_OCSP_STATUS_REVOKED 1
#define KESTA_OCSP_STATUS_UNKNOWN 2

KESTA_EXPORT KESTA_OCSP_CERTID *kesta_ocsp_certid_create(int32_t hashId, KESTA_PKI_CERT *issuer,
                                                         KESTA_PKI_CERT *cert);
KESTA_EXPORT void kesta_ocsp_certid_destory(KESTA_OCSP_CERTID *certid);
KESTA_EXPORT int kesta_ocsp_certid_equals(const KESTA_OCSP_CERTID *a, const KESTA_OCSP_CERTID *b);
KESTA_EXPORT int kesta_ocsp_certid_match(const KESTA_OCSP_CERTID *certid, KESTA_PKI_CERT *issuer,
                                         KESTA_PKI_CERT *cert);

KESTA_EXPORT KESTA_OCSP_REQ *kesta_ocspreq_new(void);
KESTA_EXPORT void kesta_ocspreq_free(KESTA_OCSP_REQ *request);
KESTA_EXPORT int kesta_ocspreq_addcert(KESTA_OCSP_REQ *request, KESTA_OCSP_CERTID *certid);
KESTA_EXPORT int kesta_ocspreq_addnonce(KESTA_OCSP_REQ *request);
KESTA_EXPORT int kesta_ocspreq_hasnonce(const KESTA_OCSP_REQ *request);
KESTA_EXPORT kesta_data_blob *kesta_ocspreq_getnonce(const KESTA_OCSP_REQ *request);
KESTA_EXPORT int32_t kesta_ocspreq_getcertcount(const KESTA_OCSP_REQ *request);
KESTA_EXPORT KESTA_OCSP_CERTID *kesta_ocspreq_getcertid(const KESTA_OCSP_REQ *request, int32_t index);
KESTA_EXPORT kesta_data_blob *kesta_ocspreq_encode(KESTA_OCSP_REQ *request);
KESTA_EXPORT kesta_data_blob *kesta_ocspreq_sign(KESTA_OCSP_REQ *request, KESTA_PKI_CERT *signer,
                                                 struct kesta_pki_keypair *keypair, int32_t signatureNumber,
                                                 const void *parameter);
KESTA_EXPORT KESTA_OCSP_REQ *kesta_ocspreq_decode(const unsigned char *data, int32_t length);

KESTA_EXPORT KESTA_OCSP_RESP *kesta_ocspresp_decode(const unsigned char *data, int32_t length);
KESTA_EXPORT void kesta_ocspresp_free(KESTA_OCSP_RESP *response);
KESTA_EXPORT int32_t kesta_ocspresp_getstatus(const KESTA_OCSP_RESP *response);
KESTA_EXPORT int kesta_ocspresp_addcert(KESTA_OCSP_RESP *response, KESTA_PKI_CERT *cert);
KESTA_EXPORT int kesta_ocspresp_verify(KESTA_OCSP_RESP *response);
KESTA_EXPORT KESTA_PKI_CERT *kesta_ocspresp_getsigncert(const KESTA_OCSP_RESP *response);
KESTA_EXPORT int kesta_ocspresp_hasnonce(const KESTA_OCSP_RESP *response);
KESTA_EXPORT kesta_data_blob *kesta_ocspresp_getnonce(const KESTA_OCSP_RESP *response);
KESTA_EXPORT kesta_time *kesta_ocspresp_getproducedat(const KESTA_OCSP_RESP *response);
KESTA_EXPORT int32_t kesta_ocspresp_getcertstatuscount(const KESTA_OCSP_RESP *response);
KESTA_EXPORT int kesta_ocspresp_getcertstatus(const KESTA_OCSP_RESP *response, const KESTA_OCSP_CERTID *certid,
                                              kesta_time **thisUpdate, kesta_time **nextUpdate, int32_t *status,
                                              int32_t *reason, kesta_time **revocationTime);
KESTA_EXPORT int kesta_ocspresp_getcertstatus_ex(const KESTA_OCSP_RESP *response, KESTA_PKI_CERT *issuer,
                                                 KESTA_PKI_CERT *cert, kesta_time **thisUpdate,
                                                 kesta_time **nextUpdate, int32_t *status, int32_t *reason,
                                                 kesta_time **revocationTime);

/* Asks the responder at url about cert: 1 with the status (and for a
 * revoked one the reason, -1 without one, and the revocation time); -15
 * when the answer lies outside its time window; 0 for every other failure.
 * A nonce that was sent must come back unless the REG_DWORD
 * "AllowMissingNonce" of HKLM KESTA_OCSP_SETTINGS_KEY is 1; an answer
 * without nextUpdate whose thisUpdate is more than "MaxAnswerAge" seconds
 * old (default 86400; 0 keeps the default) is outside the window. */
#define KESTA_OCSP_SETTINGS_KEY "SOFTWARE\\KESTA\\OCSP"
KESTA_EXPORT int kesta_ocsp_getcertstatus(const char *url, int32_t hashId, int useNonce, KESTA_PKI_CERT *issuer,
                                          KESTA_PKI_CERT *cert, KESTA_PKI_CERT *responder, int32_t *status,
                                          int32_t *reason, kesta_time **revocationTime);
/* Posts body with the content type and hands back the body of a status-200
 * answer (kesta_malloc memory); the answer may be at most "MaxResponseSize"
 * bytes (kesta_url_getlimit). 1 or 0. */
KESTA_EXPORT int kesta_ocsp_httppost(const char *url, const kesta_data_blob *body, const char *contentType,
                                     unsigned char **response, int32_t *responseLength);

/* === Certificate checks of the handle interface =========================
 * Paths are built from the trust anchors and CA certificates of the trust
 * environment (KestaPKICertGetTrustAnchor, KestaPKICertGetCACert). The
 * verification time text is YYYYMMDDhhmmss, then "Z" or "." with one or
 * more digits (the first three are milliseconds) and "Z"; NULL is now; a
 * text naming no real time (month 13, 31 April, hour 24, ...) is refused. */
#define KESTA_PKI_CERT_STATUS_GOOD       1
#define KESTA_PKI_CERT_STATUS_REVOKED    0
#define KESTA_PKI_CERT_STATUS_UNKNOWN    (-1)
#define KESTA_PKI_CERT_STATUS_CA_UNKNOWN (-2)
#define KESTA_PKI_CERT_VERIFY_REVOCATION  0x01
#define KESTA_PKI_CERT_VERIFY_DOWNLOAD    0x02
#define KESTA_PKI_CERT_VERIFY_WHOLE_CHAIN 0x04
#define KESTA_PKI_CERT_VERIFY_OCSP        0x10
#define KESTA_PKI_CERT_VERIFY_CRL         0x20
/* Made only for a revoked status; kesta_malloc memory owned by the caller. */
typedef struct KESTA_PKI_REVOKED_CERT {
    int32_t reason;
    kesta_time *revocationTime;
} KESTA_PKI_REVOKED_CERT;
KESTA_EXPORT int32_t KestaPKICertVerifyCert(KESTA_PKI_CERT *cert, const char *time, int32_t flags, int32_t *status,
                                            KESTA_PKI_REVOKED_CERT **revoked);
/* The trust anchor first, then the path from the certificate under it down
 * to cert; the array is KestaPKICryptoAllocMemory memory. */
KESTA_EXPORT int32_t KestaPKICertGetCertPath(KESTA_PKI_CERT *cert, KESTA_PKI_CERT ***certs, int32_t *count);
KESTA_EXPORT int32_t KestaPKICertFreeCertPath(KESTA_PKI_CERT **certs, int32_t count);
KESTA_EXPORT int32_t KestaPKICertCRLVerifyCert(KESTA_PKI_CERT *cert, const unsigned char *crl, int32_t crlLength,
                                               const char *time, int32_t *status, KESTA_PKI_REVOKED_CERT **revoked);
/* responder: the name of an OCSP responder of the trust environment, or a URL. */
KESTA_EXPORT int32_t KestaPKICertOCSPVerifyCert(KESTA_PKI_CERT *cert, const char *responder,
                                                KESTA_PKI_CERT *responderCert, int32_t *status,
                                                KESTA_PKI_REVOKED_CERT **revoked);
KESTA_EXPORT char *KestaPKICertGetRevokedCertRevokedTime(const KESTA_PKI_REVOKED_CERT *revoked);
KESTA_EXPORT int32_t KestaPKICertGetRevokedCertRevokedReason(const KESTA_PKI_REVOKED_CERT *revoked);
KESTA_EXPORT int32_t KestaPKICertFreeRevokedCert(KESTA_PKI_REVOKED_CERT *revoked);
/* The first URI of the first full-name distribution point of the CRL
 * distribution points (kesta_malloc text), or NULL. */
KESTA_EXPORT char *kesta_pki_cert_getcrlurl(KESTA_PKI_CERT *cert);
/* The first URI of an id-ad-ocsp access description, or NULL. */
KESTA_EXPORT char *kesta_pki_cert_getocspurl(KESTA_PKI_CERT *cert);
/* A CRL from an http, https, ldap or ldaps URL (kesta_malloc memory), at
 * most "MaxCRLSize" bytes (kesta_url_getlimit): 1 or 0. */
KESTA_EXPORT int kesta_pki_fetchcrl(const char *url, unsigned char **bytes, int32_t *length);

/* === Verification object ================================================
 * A validator the application fills: trust anchors, CA certificates, CRLs,
 * OCSP answers, extensions to accept, a verification time, options and
 * policy settings. Certificates are copied, never taken over. Results: -2 a
 * NULL object (KestaPKICertVerify: see its comment). One object must not be
 * used by two threads at once. */
typedef struct KESTA_PKI_CERT_VERIFIER KESTA_PKI_CERT_VERIFIER;
#define KESTA_PKI_VERIFIER_STRICT_CA              0x01
#define KESTA_PKI_VERIFIER_EXACT_CHAIN            0x02
#define KESTA_PKI_VERIFIER_ACCEPT_ALL_EXTENSIONS  0x04
#define KESTA_PKI_VERIFIER_CHECK_REVOCATION       0x08
#define KESTA_PKI_VERIFIER_WHOLE_CHAIN            0x10
#define KESTA_PKI_VERIFIER_FETCH_ISSUERS          0x20
#define KESTA_PKI_VERIFIER_FETCH_REVOCATION       0x40
KESTA_EXPORT KESTA_PKI_CERT_VERIFIER *KestaPKICertNewVerify(void);
KESTA_EXPORT int32_t KestaPKICertFreeVerify(KESTA_PKI_CERT_VERIFIER *verifier);
KESTA_EXPORT int32_t KestaPKICertVerifySetOption(KESTA_PKI_CERT_VERIFIER *verifier, int32_t options);
KESTA_EXPORT int32_t KestaPKICertVerifyAddRootCert(KESTA_PKI_CERT_VERIFIER *verifier, KESTA_PKI_CERT *cert);
KESTA_EXPORT int32_t KestaPKICertVerifyAddCACert(KESTA_PKI_CERT_VERIFIER *verifier, KESTA_PKI_CERT *cert);
KESTA_EXPORT int32_t KestaPKICertVerifySetVerifyTime(KESTA_PKI_CERT_VERIFIER *verifier, const char *time);
KESTA_EXPORT int32_t KestaPKICertVerifyAddIgnoreExtension(KESTA_PKI_CERT_VERIFIER *verifier, const char *oid);
KESTA_EXPORT int32_t KestaPKICertVerifyAddCRL(KESTA_PKI_CERT_VERIFIER *verifier, const unsigned char *crl,
                                              int32_t length);
KESTA_EXPORT int32_t KestaPKICertVerifyAddOCSP(KESTA_PKI_CERT_VERIFIER *verifier, KESTA_PKI_CERT *responderCert,
                                               const unsigned char *response, int32_t length);
/* 1 with the status (1 good or not checked, 0 revoked, -1 inconclusive,
 * -2 a CA certificate of the path revoked, 2 good but not remembered) and,
 * for 0 and -2, a record (KestaPKICertFreeRevokedCert); 0 failure; -1 NULL
 * certificate or outputs; -12 no path; -13 no path validates; -14 one
 * failed on a validity period; -28 no trust anchor; -29 no revocation
 * evidence for the certificate, -30 none for a CA certificate of its path.
 * Revocation checks nest through CRL signers and delegated responders; a
 * certificate met again within its own check, or checks nested too deep,
 * give no information, so a cycle ends as inconclusive. */
KESTA_EXPORT int32_t KestaPKICertVerify(KESTA_PKI_CERT_VERIFIER *verifier, KESTA_PKI_CERT *cert, int32_t *status,
                                        KESTA_PKI_REVOKED_CERT **revoked);
KESTA_EXPORT int32_t KestaPKICertVerifyGetCertPath(KESTA_PKI_CERT_VERIFIER *verifier, KESTA_PKI_CERT ***certs,
                                                   int32_t *count);
KESTA_EXPORT struct kesta_pki_publickey *KestaPKICertVerifyGetPublicKey(KESTA_PKI_CERT_VERIFIER *verifier,
                                                                       int32_t purposes);
KESTA_EXPORT int32_t KestaPKICertVerifyGetAuthPolicySet(KESTA_PKI_CERT_VERIFIER *verifier, char ***oids,
                                                        int32_t *count);
KESTA_EXPORT int32_t KestaPKICertVerifyGetUserPolicySet(KESTA_PKI_CERT_VERIFIER *verifier, char ***oids,
                                                        int32_t *count);
/* A JSON object; members "Option", "OCSPTimeTolerance" (seconds, >= 0),
 * "VerifyTime", "IgnoreExtensions", "MaxCertPathCount" (>= 0),
 * "AllowPolicyMapping", "AllowAnyPolicy", "RequestPolicy",
 * "AcceptablePolicies", applied in that order. At most MaxCertPathCount
 * paths are built and tried; 0 (and the default) keeps the path builder's
 * own bound of 10 paths: a search without any bound over hostile
 * cross-certificates would be a denial of service. */
KESTA_EXPORT int32_t KestaPKICertVerifySetParam(KESTA_PKI_CERT_VERIFIER *verifier, const char *json);

/* === Certification requests (PKCS #10) ================================== */

/* A request is made, described and signed with a key pair of a device, or
 * decoded from DER, Base64 or PEM; signing or decoding makes it read-only.
 * Results: 1 success, 0 failure or refused, -1 invalid argument, -2 NULL
 * handle. Buffers handed out are KestaPKICryptoAllocMemory memory. */
typedef struct kesta_pki_certreq *KESTA_PKI_CERTREQ;

/* Integer attribute ids. */
#define KESTA_PKI_CERTREQ_VERSION       1
#define KESTA_PKI_CERTREQ_SIGNALGORITHM 2 /* signature number, once signed or decoded */
/* String attribute ids (UTF-8). 3 and 4 set the subject from a text
 * ("CN=a+OU=b,C=CN"; 4 reverses the RDN order); 5-13 set the subject
 * record, from which signing builds the subject when none is set; 12 and
 * 13 take a multi-text (texts each ended by a NUL, then an empty text). */
#define KESTA_PKI_CERTREQ_SUBJECT          3
#define KESTA_PKI_CERTREQ_SUBJECT_REVERSED 4
#define KESTA_PKI_CERTREQ_C                5 /* exactly 2 PrintableString characters */
#define KESTA_PKI_CERTREQ_ST               6
#define KESTA_PKI_CERTREQ_L                7
#define KESTA_PKI_CERTREQ_O                8
#define KESTA_PKI_CERTREQ_OU               9
#define KESTA_PKI_CERTREQ_CN               10
#define KESTA_PKI_CERTREQ_EMAIL            11 /* 7-bit characters only */
#define KESTA_PKI_CERTREQ_OU_LIST          12
#define KESTA_PKI_CERTREQ_CN_LIST          13

KESTA_EXPORT KESTA_PKI_CERTREQ KestaPKICertReqNew(void);
KESTA_EXPORT int32_t KestaPKICertReqFree(KESTA_PKI_CERTREQ request);
KESTA_EXPORT KESTA_PKI_CERTREQ KestaPKICertReqDecode(const unsigned char *bytes, int32_t length);
KESTA_EXPORT int32_t KestaPKICertReqGetEncode(KESTA_PKI_CERTREQ request, unsigned char **der, int32_t *length);
KESTA_EXPORT int32_t KestaPKICertReqSetSubject(KESTA_PKI_CERTREQ request, const unsigned char *der, int32_t length);
KESTA_EXPORT int32_t KestaPKICertReqGetSubject(KESTA_PKI_CERTREQ request, unsigned char **der, int32_t *length);
KESTA_EXPORT int32_t KestaPKICertReqSetIntegerAttribute(KESTA_PKI_CERTREQ request, int32_t id, int32_t value);
KESTA_EXPORT int32_t KestaPKICertReqGetIntegerAttribute(KESTA_PKI_CERTREQ request, int32_t id, int32_t *value);
KESTA_EXPORT int32_t KestaPKICertReqSetStringAttribute(KESTA_PKI_CERTREQ request, int32_t id, const char *text);
/* The text ends with two NUL bytes (a multi-text with its closing empty text). */
KESTA_EXPORT int32_t KestaPKICertReqGetStringAttribute(KESTA_PKI_CERTREQ request, int32_t id, char **text);
/* A new reference (KestaPKICryptoFreePublicKey), or NULL. */
KESTA_EXPORT struct kesta_pki_publickey *KestaPKICertReqGetPublicKey(KESTA_PKI_CERTREQ request);
/* parameter: a kesta_pki_pss_param for 22 (required), a kesta_pki_sm2_param
 * for 25-30 (NULL: the default user id "1234567812345678"). */
KESTA_EXPORT int32_t KestaPKICertReqSign(KESTA_PKI_CERTREQ request, struct kesta_pki_keypair *keypair,
                                         int32_t signatureNumber, const void *parameter, unsigned char **der,
                                         int32_t *length);
/* 1 when the signature verifies with the request's public key. */
KESTA_EXPORT int32_t KestaPKICertReqVerify(KESTA_PKI_CERTREQ request);

/* A public-key handle of the software device for a SubjectPublicKeyInfo
 * (RSA, RSA-PSS, RSA-OAEP, DSA, EC, ECDH, ECMQV on a numbered curve), or NULL. */
KESTA_EXPORT struct kesta_pki_publickey *kesta_pki_subjpubkeyinfo_topublickey(kesta_x509subjpubkeyinfo *info);

/* === Certificate installation on tokens ================================= */

/* Delivery kinds of KestaPKICryptoInstallCertificate. Kind 1: the RSA block
 * (modulus length) of a first byte 3 and a 24-byte 3DES key, then the
 * 3DES-CBC encrypted RSAPrivateKey. Kind 2: four ASCII decimal digits giving
 * the length e of the AES-128-CBC encrypted RSAPrivateKey that follows, then
 * the RSA block of the 16-byte AES key; the parts fill the data exactly.
 * Kind 3: the DER of an enveloped key pair. Kind 4: the raw envelope (RSA
 * block and SSF33-ECB private key, or 112 bytes of SM2 ciphertext and the
 * SM1-ECB private key). */
#define KESTA_PKI_INSTALL_CERT_ONLY 0
#define KESTA_PKI_INSTALL_RSA_3DES  1
#define KESTA_PKI_INSTALL_RSA_AES   2
#define KESTA_PKI_INSTALL_ENVELOPED 3
#define KESTA_PKI_INSTALL_RAW       4
/* The fixed initialisation vectors of kinds 1 and 2: the issuing authority
 * encrypts with these same values (defined here and nowhere else). */
#define KESTA_PKI_DELIVERY_IV_3DES ((const unsigned char *)"\0\0\0\0\0\0\0\0")
#define KESTA_PKI_DELIVERY_IV_AES  ((const unsigned char *)"\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0")

/* Writes the certificates to the token: kind 0 for key pairs it holds; kinds
 * 1-4 import the delivered encryption key pair with the signature key pair
 * (signCert's, else each key pair in turn), check that it carries encCert's
 * key, write encCert for it and signCert for the signature key pair. A key
 * pair imported for a certificate that cannot be written is removed again.
 * 1; -2 NULL device; -1 bad arguments; -23 no key pair for encCert (or the
 * imported one does not carry its key); -24 no key pair for signCert; 0 no
 * key pair could be imported or another failure; or the device's code. */
KESTA_EXPORT int32_t KestaPKICryptoInstallCertificate(struct kesta_pki_device *device, int32_t kind,
                                                      const unsigned char *data, int32_t dataLength,
                                                      KESTA_PKI_CERT *encCert, KESTA_PKI_CERT *signCert);

/* Encodes a key pair (RSA or SM2) as an enveloped key pair for the
 * recipient's public key: a fresh 16-byte session key encrypts the private
 * key (AES-128-CBC 0x2800000, RSA only; SM1-ECB 0x3C00000, also as -1; the
 * SM1 form 0x5400000 for tokens with the other SM2 import), the session key
 * is encrypted to the recipient. format: KESTA_PKI_ENCKP_FORMAT_ENVELOPED.
 * 1 and the DER (KestaPKICryptoFreeMemory); -2 NULL device, key or key
 * pair; -1 NULL outputs; -9 another format or cipher, or an EC key pair
 * with AES; 0 keys of different or other algorithms, or a failure. */
#define KESTA_PKI_ENCKP_FORMAT_ENVELOPED 3
KESTA_EXPORT int32_t KestaPKICryptoEncodeEncryptKeyPair(struct kesta_pki_device *device, int32_t format,
                                                        int32_t cipher, struct kesta_pki_publickey *recipientPublicKey,
                                                        struct kesta_pki_keypair *keypair, unsigned char **out,
                                                        int32_t *outLength);

/* A CryptoAPI certificate context of the CryptoAPI stand-in (platform.h,
 * KESTA_PCCERT_CONTEXT; freed with kesta_capi_free_cert_context) with the
 * friendly name when one is stored and, for keys of "MSCAPI", the
 * key-provider information (the CSP's type as registered); NULL on failure,
 * also for an "MSCAPI" key whose CSP is not registered. */
KESTA_EXPORT void *KestaPKICertToMsCertContext(KESTA_PKI_CERT *cert);
/* Checks the user PIN of whatever holds the certificate's private key and
 * attaches the key pair: 1 (also when no PIN is needed); -1 NULL tries, or
 * a PIN needed and NULL; -2 NULL certificate; 0 no key, an unknown holder or
 * no device; else the token's code (tries: the remaining tries, -1 when no
 * token PIN was checked). */
KESTA_EXPORT int32_t KestaPKICertVerifyUserPIN(KESTA_PKI_CERT *cert, const char *pin, int32_t *tries);

/* === Match queries and certificate selection =========================== */

/* Terms key='value' (keys without regard to case: C O OU CN Email
 * EmailAddress ST S L, the same with an "Issuer" prefix, CertType,
 * HasPrivKey, InValidity, CSP, DeviceType, DeviceSN, DeviceSerialNumber, SN,
 * SerialNumber, Algorithm, KeyBits) joined by "!", "&&", "||" and
 * parentheses; escapes \' \\ \n \r \t and \HH inside the quotes.
 * 1 the certificate matches, 0 not, -1 a malformed query (also one longer
 * than KESTA_PKI_MATCH_QUERY_MAX bytes or nested deeper than
 * KESTA_PKI_MATCH_NESTING_MAX parentheses), -2 an attribute could not be
 * read or memory ran out. A NULL certificate only checks the syntax. */
#define KESTA_PKI_MATCH_QUERY_MAX   8192
#define KESTA_PKI_MATCH_NESTING_MAX 64
KESTA_EXPORT int32_t KestaPKICertMatch(KESTA_PKI_CERT *cert, const char *query);

/* The process's selection configuration: a JSON object of purpose objects
 * ("Signature", "Encrypt", "Decrypt" are checked; one of them must be
 * present). Set: 1, or 0 leaving the old one. Get: a copy
 * (KestaPKICryptoFreeMemory), or NULL when none is set. */
KESTA_EXPORT int32_t KestaPKICertSetSelectCertConfig(const char *json);
KESTA_EXPORT char *KestaPKICertGetSelectCertConfig(void);
/* The certificate for a purpose: 1 with *out a new handle, or NULL when
 * nothing qualified or the user cancelled the chooser; 0 when the selection
 * could not run; -1 a NULL out or an empty purpose; -27 a malformed query. */
KESTA_EXPORT int32_t KestaPKISelectCert(const char *purpose, const char *query, KESTA_PKI_CERT **out);

#ifdef __cplusplus
}
#endif

#endif /* KESTA_CERT_H */
