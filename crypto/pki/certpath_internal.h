/* What the path builder, the signature verifier and the path validator
 * share inside kesta_crypto: the builder's record (its search bounds and the
 * count of partial paths its last search explored) and the working public
 * key of RFC 5280 section 6.1 with the loading and verifying steps. */
#ifndef KESTA_PKI_CERTPATH_INTERNAL_H
#define KESTA_PKI_CERTPATH_INTERNAL_H

#include <kesta/cert.h>

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

/* A search stops taking new partial paths beyond these bounds: a dense
 * mesh of cross-certificates has a number of simple paths exponential in
 * its size, so "no certificate repeats" alone does not end a search in
 * useful time. Breadth-first order means the paths cut off are the longest
 * ones. */
#define KESTA_CERTPATH_MAX_DEPTH   16   /* CA certificates in one path */
#define KESTA_CERTPATH_MAX_PARTIAL 4096 /* partial paths queued by one search */

struct kesta_certpathbuider {
    std::vector<KESTA_PKI_CERT *> table; /* anchors first, then CA certificates */
    /* Per table position: the hash of its issuer name (kesta::cert::dn_match_hash). */
    std::vector<uint64_t> issuer_hash;
    /* Table positions by the hash of their subject name, each list in
     * increasing order: the candidate issuers of a name. The issued-by
     * relation is this index filtered by kesta_cert_dn_equals, so adding a
     * certificate costs no comparisons and a search compares a name only
     * with the candidates that share its hash. */
    std::unordered_map<uint64_t, std::vector<int32_t>> by_subject;
    /* Table positions by a hash of their DER, for the equality tests. */
    std::unordered_multimap<uint64_t, int32_t> by_encoding;
    int32_t anchor_count = 0;
    int32_t max_count = 10;
    int32_t must_include = -1;
    /* Partial paths the last search queued. */
    int32_t explored = 0;
    /* Names compared (kesta_cert_dn_equals) since the builder was made. */
    int64_t compared = 0;
};

/* A path holds its own references; the validator reads them in place
 * (kesta_cert_dup copies a certificate's ASN.1 value). */
struct kesta_certpath {
    KESTA_PKI_CERT *anchor = nullptr;
    std::vector<KESTA_PKI_CERT *> certs; /* the target first */
    volatile int32_t refs = 1;
    ~kesta_certpath()
    {
        kesta_cert_free(anchor);
        for (KESTA_PKI_CERT *c : certs) kesta_cert_free(c);
    }
};

namespace kesta::cert {

/* Working key kinds. */
enum WorkingKeyKind : int32_t {
    kKeyNone = -1,
    kKeyRsa = 1,
    kKeyDsa = 2,
    kKeyEc = 4,
    kKeyRsaOaep = 5,
    kKeyRsaPss = 6,
    kKeyEcdh = 7,
    kKeyEcmqv = 8,
};

struct WorkingKey {
    int32_t kind = kKeyNone;
    kesta_crypto_rsakey *rsa = nullptr;
    kesta_crypto_dsakey *dsa = nullptr;
    kesta_ecc_pubkey *ec = nullptr;
    kesta_pki_pss_param *pss = nullptr;   /* kind 6, when the key carries them */
    kesta_pki_oaep_param *oaep = nullptr; /* kind 5, when the key carries them */
    WorkingKey() = default;
    WorkingKey(const WorkingKey &) = delete;
    WorkingKey &operator=(const WorkingKey &) = delete;
    ~WorkingKey() { clear(); }
    void clear();
    /* Exchanges the keys of two records (a validator hands its key on). */
    void swap(WorkingKey &other) noexcept
    {
        std::swap(kind, other.kind);
        std::swap(rsa, other.rsa);
        std::swap(dsa, other.dsa);
        std::swap(ec, other.ec);
        std::swap(pss, other.pss);
        std::swap(oaep, other.oaep);
    }
};

/* Error codes of loading and verifying (the validator's numbering). */
constexpr int32_t kVerifyOk = 0;
constexpr int32_t kVerifyMissing = -2;     /* missing data or no memory */
constexpr int32_t kVerifyUnreadable = -3;  /* unreadable key or parameters */
constexpr int32_t kVerifyDsaParams = -4;   /* DSA parameters missing, PSS parameters missing at an anchor */
constexpr int32_t kVerifyUnsupported = -5; /* unsupported key or signature algorithm */
constexpr int32_t kVerifyKindMismatch = -6;
constexpr int32_t kVerifyBadSignature = -7;
constexpr int32_t kVerifyPssNotAllowed = -8;

/* The key of a trust anchor (the first step of a validation). */
int32_t load_anchor_key(WorkingKey &key, const KESTA_PKI_CERT *anchor);
/* The key of a later certificate; the previous key is released first, a
 * DSA key without parameters inherits the previous DSA key's. */
int32_t load_cert_key(WorkingKey &key, const KESTA_PKI_CERT *cert);
/* The key of an algorithm identifier and subjectPublicKey; a DSA key
 * without parameters takes p, q, g of inherit_dsa (NULL: refused). */
int32_t load_key(WorkingKey &key, const kesta_cert_algorithmid *alg, const kesta_cert_pubkey *pub,
                 const kesta_crypto_dsakey *inherit_dsa);
/* The working key as a public-key handle of the software device, or NULL. */
struct kesta_pki_publickey *working_key_handle(const WorkingKey &key);
/* Verifies signature over tbs with the algorithm; kVerifyOk or a code. */
int32_t verify_signature(const WorkingKey &key, const kesta_cert_algorithmid *algorithm, const unsigned char *tbs,
                         int32_t tbs_length, const unsigned char *signature, int32_t signature_length);

} // namespace kesta::cert

#endif
