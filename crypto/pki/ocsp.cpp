// The OCSP client (RFC 6960): CertIDs, requests (built, given a nonce,
// signed, encoded and decoded), responses (decoded, their signer found and
// checked, their single responses searched) and the one-call query with its
// HTTP transport.
#include "cert_internal.h"
#include "certpath_internal.h"
#include "http_body.h"
#include "../devices/hash_ids.h"

#include <kesta/asn1.h>
#include <kesta/cert.h>
#include <kesta/crypto.h>
#include <kesta/device.h>
#include <kesta/platform.h>

#include <cstring>
#include <memory>
#include <vector>

struct kesta_pki_ocsp_certid {
    kesta_x509algoid *hash_algorithm = nullptr;
    std::vector<unsigned char> name_hash;
    std::vector<unsigned char> key_hash;  // both of the one hash length
    kesta_asn1_integer *serial = nullptr;
    // Starts at 1 for the creator. kesta_ocspreq_addcert and kesta_ocspreq_getcertid add one each,
    // and kesta_ocsp_certid_destory deletes the object only when the count drops to zero.
    volatile int32_t references = 1;
    ~kesta_pki_ocsp_certid()
    {
        kesta_asn1_value_free(KESTA_ASN1_TYPE_X509ALGOID, hash_algorithm);
        kesta_asn1_value_free(KESTA_ASN1_TYPE_INTEGER, serial);
    }
};

namespace {

// One requested certificate. The entry owns one reference to its CertID, which the request
// destructor releases.
struct RequestEntry {
    KESTA_OCSP_CERTID *certid = nullptr;
    kesta_asn1_list *extensions = nullptr;  // Extension values, or none
};

}  // namespace

// The request as built or decoded. The TBSRequest is rebuilt from these fields each time the
// request is encoded or signed, so a change made after signing no longer matches the stored
// signature.
struct kesta_pki_ocspreq {
    int32_t version = 0;
    kesta_x509generalname *requestor = nullptr;
    std::vector<RequestEntry> entries;
    kesta_asn1_list *extensions = nullptr;  // Extension values, or none
    kesta_ocsp_signature *signature = nullptr;
    // Capacity 8 up front, so the first additions do not reallocate. kesta_ocspreq_addcert grows
    // it from there.
    kesta_pki_ocspreq() { entries.reserve(8); }
    ~kesta_pki_ocspreq()
    {
        kesta_asn1_value_free(KESTA_ASN1_TYPE_X509GENERALNAME, requestor);
        for (RequestEntry &e : entries) {
            kesta_ocsp_certid_destory(e.certid);
            kesta_asn1_list_free(e.extensions, KESTA_ASN1_TYPE_X509EXTENSION);
        }
        kesta_asn1_list_free(extensions, KESTA_ASN1_TYPE_X509EXTENSION);
        kesta_asn1_value_free(KESTA_ASN1_TYPE_OCSP_SIGNATURE, signature);
    }
};

// A decoded answer. response always holds the outer structure. basic and produced_at are set only
// when status is 0 and a basic response was decoded. signer is set only by kesta_ocspresp_verify.
struct kesta_pki_ocspresp {
    kesta_ocsp_ocspresponse *response = nullptr;
    kesta_ocsp_basicocspresponse *basic = nullptr;
    // The OCSPResponseStatus read from the answer, where 0 is successful. It stays -1 only if
    // reading the status fails, and in that case the object is discarded.
    int32_t status = -1;
    kesta_time *produced_at = nullptr;
    // An owned copy of the certificate found by the ResponderID. It is replaced on every call to
    // kesta_ocspresp_verify and is NULL when no candidate matched.
    KESTA_PKI_CERT *signer = nullptr;
    // Owned copies from kesta_ocspresp_addcert. kesta_ocspresp_verify searches them before the
    // certificates carried in the answer.
    std::vector<KESTA_PKI_CERT *> added;
    ~kesta_pki_ocspresp()
    {
        kesta_asn1_value_free(KESTA_ASN1_TYPE_OCSP_OCSPRESPONSE, response);
        kesta_asn1_value_free(KESTA_ASN1_TYPE_OCSP_BASICOCSPRESPONSE, basic);
        kesta_time_free(produced_at);
        kesta_cert_free(signer);
        for (KESTA_PKI_CERT *c : added) kesta_cert_free(c);
    }
};

namespace {

// The nonce extension OID. It is searched in request and response extensions by exact string
// comparison.
constexpr const char *kNonceOid = "1.3.6.1.5.5.7.48.1.2";
constexpr const char *kBasicOid = "1.3.6.1.5.5.7.48.1.1";
constexpr const char *kOcspSigningOid = "1.3.6.1.5.5.7.3.9";
constexpr int32_t kMinute = 60;

// Maps a hash id used by the devices layer to its OID. null_parameters says whether the
// AlgorithmIdentifier carries an explicit NULL parameter or none at all.
struct HashRow {
    int32_t id;
    const char *oid;
    bool null_parameters;
};

// The only hashes a CertID may use. hash_id_of and make_certid both look ids up here, so an id or
// OID missing from this table is rejected everywhere.
constexpr HashRow kHashes[] = {
    {0x1000, "1.2.840.113549.2.5", true},     {0x2000, "1.3.14.3.2.26", false},
    {0x3000, "2.16.840.1.101.3.4.2.4", false}, {0x4000, "2.16.840.1.101.3.4.2.1", false},
    {0x5000, "2.16.840.1.101.3.4.2.2", false}, {0x6000, "2.16.840.1.101.3.4.2.3", false},
    {0x7000, "1.2.156.10197.1.401", true},
};

struct SignatureRow {
    int32_t number;
    const char *oid;
    bool null_parameters;
};

// Signature numbers accepted by kesta_ocspreq_sign, with the OID and parameter form written into
// the request. kesta_ocspresp_verify uses only the OID column to accept a response's signature
// algorithm.
constexpr SignatureRow kSignatures[] = {
    {1, "1.2.840.113549.1.1.4", true},     {2, "1.2.840.113549.1.1.5", true},
    {3, "1.2.840.113549.1.1.14", true},    {4, "1.2.840.113549.1.1.11", true},
    {5, "1.2.840.113549.1.1.12", true},    {6, "1.2.840.113549.1.1.13", true},
    {13, "1.2.840.10040.4.3", false},      {14, "2.16.840.1.101.3.4.3.1", false},
    {15, "2.16.840.1.101.3.4.3.2", false}, {16, "1.2.840.10045.4.1", false},
    {17, "1.2.840.10045.4.3.1", false},    {18, "1.2.840.10045.4.3.2", false},
    {19, "1.2.840.10045.4.3.3", false},    {20, "1.2.840.10045.4.3.4", false},
    {25, "1.2.156.10197.1.501", true},     {31, "1.2.156.10197.1.504", false},
};

// The dotted OID of an AlgorithmIdentifier, or NULL when the identifier itself is NULL.
const char *algorithm_oid(const kesta_x509algoid *algorithm)
{
    return algorithm ? kesta_asn1_oid_getstring(kesta_x509algoid_getalgo(algorithm)) : nullptr;
}

// The hash id of an AlgorithmIdentifier (its OID alone), or -1.
int32_t hash_id_of(const kesta_x509algoid *algorithm)
{
    const char *oid = algorithm_oid(algorithm);
    if (!oid) return -1;
    for (const HashRow &row : kHashes)
        if (std::strcmp(row.oid, oid) == 0) return row.id;
    return -1;
}

// An AlgorithmIdentifier of an OID, with NULL parameters or none.
kesta_x509algoid *make_algorithm(const char *text, bool null_parameters)
{
    kesta_asn1_oid *oid = kesta_asn1_oid_new(text);
    if (!oid) return nullptr;
    kesta_x509algoid *algorithm = null_parameters ? kesta_x509algoid_new(oid, KESTA_ASN1_TYPE_NULL, nullptr)
                                                  : kesta_x509algoid_new_without_param(oid);
    kesta_asn1_value_free(KESTA_ASN1_TYPE_OID, oid);
    return algorithm;
}

// Copies an OCTET STRING into a vector. A negative length or a failed read yields an empty vector,
// which cannot equal a digest of nonzero length.
std::vector<unsigned char> octets(kesta_asn1_octetstring *value)
{
    int32_t n = kesta_asn1_octetstring_getlength(value);
    std::vector<unsigned char> out(size_t(n > 0 ? n : 0));
    if (n > 0 && kesta_asn1_octetstring_getall(value, out.data()) != 1) out.clear();
    return out;
}

// A CertID of the certificate and its issuer with the hash id, or NULL.
KESTA_OCSP_CERTID *make_certid(int32_t hash_id, KESTA_PKI_CERT *issuer, KESTA_PKI_CERT *cert)
{
    // The issuer's public key is required because the key hash is computed over its bytes.
    if (!issuer || !cert || !issuer->asn1 || !cert->asn1 || !issuer->pubkey) return nullptr;
    const HashRow *row = nullptr;
    for (const HashRow &r : kHashes)
        if (r.id == hash_id) row = &r;
    // The issuer's subject must match the certificate's issuer name. Otherwise the CertID would
    // name a different issuer, and creation fails.
    if (!row || kesta_cert_dn_equals(issuer->subject, cert->issuer) != 1) return nullptr;
    const kesta_hash_method *method = kesta::devices::HashMethodFromId(hash_id);
    if (!method) return nullptr;
    auto certid = std::make_unique<kesta_pki_ocsp_certid>();
    certid->hash_algorithm = make_algorithm(row->oid, row->null_parameters);
    // The name hash is the digest of the encoded issuer subject. The key hash, computed below, is
    // the digest of the issuer's public key bytes.
    kesta_data_blob *name = kesta_asn1_mem_encode(KESTA_ASN1_TYPE_X500NAME, kesta_x509pubkeycert_getsubject(issuer->asn1));
    certid->name_hash.resize(size_t(method->digest_length));
    certid->key_hash.resize(size_t(method->digest_length));
    // Both digests use the method's own length. For example, a 32-byte digest gives two 32-byte
    // vectors, which keeps the equal-length rule on the struct.
    int32_t n1 = method->digest_length, n2 = method->digest_length;
    bool ok = certid->hash_algorithm && name &&
              kesta_crypto_hash(method, name->data, name->length, certid->name_hash.data(), &n1) == 1 &&
              kesta_crypto_hash(method, issuer->pubkey->bytes, issuer->pubkey->length, certid->key_hash.data(),
                                &n2) == 1;
    kesta_data_blob_free(name);
    if (!ok) return nullptr;
    // The serial is taken last. On every earlier failure, the unique_ptr destructor frees whatever
    // was already set.
    certid->serial = kesta_cert_getserialnumber_ex(cert);
    if (!certid->serial) return nullptr;
    // The caller receives the object with its initial single reference.
    return certid.release();
}

// One CertID of a response or request against ours: same serial, same
// known hash, equal digests of our length.
bool certid_matches(kesta_ocsp_certid *asn1, const KESTA_OCSP_CERTID *ours)
{
    if (!asn1 || !ours) return false;
    // The serials are compared through their encodings, so equal numbers with equal encodings
    // match.
    if (kesta_asn1_integer_encodecmp(kesta_ocsp_certid_getsn(asn1), ours->serial) != 0) return false;
    int32_t id = hash_id_of(kesta_ocsp_certid_gethashalgo(asn1));
    // An unknown hash (-1) never matches, even when both sides carry the same unknown OID.
    if (id < 0 || id != hash_id_of(ours->hash_algorithm)) return false;
    return octets(kesta_ocsp_certid_getissuernamehash(asn1)) == ours->name_hash &&
           octets(kesta_ocsp_certid_getissuerkeyhash(asn1)) == ours->key_hash;
}

// The ASN.1 CertID of ours.
kesta_ocsp_certid *certid_asn1(const KESTA_OCSP_CERTID *certid)
{
    // Builds the wire form from our digests, hash algorithm and serial. It returns NULL if either
    // OCTET STRING cannot be made.
    kesta_asn1_octetstring *name =
        kesta_asn1_octetstring_new(certid->name_hash.data(), int32_t(certid->name_hash.size()));
    kesta_asn1_octetstring *key = kesta_asn1_octetstring_new(certid->key_hash.data(), int32_t(certid->key_hash.size()));
    kesta_ocsp_certid *out =
        name && key ? kesta_ocsp_certid_new(certid->hash_algorithm, name, key, certid->serial) : nullptr;
    kesta_asn1_value_free(KESTA_ASN1_TYPE_OCTETSTRING, name);
    kesta_asn1_value_free(KESTA_ASN1_TYPE_OCTETSTRING, key);
    return out;
}

// The extension of the OID in a list of Extension values, lent.
kesta_x509extension *find_extension(const kesta_asn1_list *list, const char *oid)
{
    // A NULL list yields NULL, so requests or responses without extensions simply have no nonce.
    for (int32_t i = 0; list && i < kesta_asn1_list_getsize(list); ++i) {
        void *value = nullptr;
        if (kesta_asn1_list_get(list, i, &value) != 1) continue;
        auto *ext = static_cast<kesta_x509extension *>(value);
        const char *id = kesta_asn1_oid_getstring(kesta_x509extension_getid(ext));
        if (id && std::strcmp(id, oid) == 0) return ext;
    }
    return nullptr;
}

// Returns the extnValue bytes as a blob. For a nonce these include the OCTET STRING header written
// by kesta_ocspreq_addnonce.
kesta_data_blob *extension_value(kesta_x509extension *ext)
{
    return ext ? kesta_asn1_octetstring_getblob(kesta_x509extension_getvalue(ext)) : nullptr;
}

// A deep copy of every element. On any failed get, copy or put, the partial list is freed and NULL
// is returned, so callers get all or nothing.
kesta_asn1_list *copy_list(kesta_asn1_list *list, kesta_asn1_type element_type)
{
    kesta_asn1_list *out = kesta_asn1_list_new();
    for (int32_t i = 0; out && i < kesta_asn1_list_getsize(list); ++i) {
        void *value = nullptr;
        void *copy = kesta_asn1_list_get(list, i, &value) == 1 ? kesta_asn1_dupobject(element_type, value, nullptr)
                                                               : nullptr;
        // A copy that could not be put into the list is freed here, because it has no owner yet.
        if (!copy || kesta_asn1_list_put(out, copy) != 1) {
            kesta_asn1_value_free(element_type, copy);
            kesta_asn1_list_free(out, element_type);
            return nullptr;
        }
    }
    return out;
}

// The TBSRequest of a request.
kesta_ocsp_tbsrequest *build_tbs(const KESTA_OCSP_REQ *request)
{
    // Each entry's CertID is converted and wrapped with its own extensions. If one conversion
    // fails, ok goes false and the remaining entries are skipped.
    kesta_asn1_list *requests = kesta_asn1_list_new();
    bool ok = requests != nullptr;
    for (const RequestEntry &e : request->entries) {
        if (!ok) break;
        kesta_ocsp_certid *id = certid_asn1(e.certid);
        kesta_ocsp_request *one = id ? kesta_ocsp_request_new(id, e.extensions) : nullptr;
        kesta_asn1_value_free(KESTA_ASN1_TYPE_OCSP_CERTID, id);
        if (!one || kesta_asn1_list_put(requests, one) != 1) {
            kesta_asn1_value_free(KESTA_ASN1_TYPE_OCSP_REQUEST, one);
            ok = false;
        }
    }
    // Version 0 is the default and is left out.
    kesta_asn1_integer *version = ok && request->version ? kesta_asn1_integer_value(request->version) : nullptr;
    // A nonzero version must have been turned into an INTEGER. Version 0 passes a NULL INTEGER.
    kesta_ocsp_tbsrequest *tbs = ok && (version || !request->version)
                                     ? kesta_ocsp_tbsrequest_new(version, request->requestor, requests,
                                                                 request->extensions)
                                     : nullptr;
    kesta_asn1_value_free(KESTA_ASN1_TYPE_INTEGER, version);
    kesta_asn1_list_free(requests, KESTA_ASN1_TYPE_OCSP_REQUEST);
    return tbs;
}

// An empty request is refused before building. The signature is included only when
// kesta_ocspreq_sign has set one.
kesta_data_blob *encode_request(const KESTA_OCSP_REQ *request)
{
    if (!request || request->entries.empty()) return nullptr;
    kesta_ocsp_tbsrequest *tbs = build_tbs(request);
    kesta_ocsp_ocsprequest *whole = tbs ? kesta_ocsp_ocsprequest_new(tbs, request->signature) : nullptr;
    kesta_data_blob *out = whole ? kesta_asn1_mem_encode(KESTA_ASN1_TYPE_OCSP_OCSPREQUEST, whole) : nullptr;
    kesta_asn1_value_free(KESTA_ASN1_TYPE_OCSP_TBSREQUEST, tbs);
    kesta_asn1_value_free(KESTA_ASN1_TYPE_OCSP_OCSPREQUEST, whole);
    return out;
}

// Decodes exactly length bytes as one value of the type, or NULL.
void *decode_exact(const unsigned char *data, int32_t length, kesta_asn1_type type)
{
    if (!data || length <= 0) return nullptr;
    void *value = nullptr;
    int32_t used = kesta_asn1_mem_decode(data, length, type, &value);
    // Trailing bytes are refused. For example, a 100-byte buffer holding a 98-byte value gives
    // used 98, so the value is freed and NULL returned.
    if (used != length) {
        kesta_asn1_value_free(type, value);
        return nullptr;
    }
    return value;
}

// A key may sign an OCSP answer when it has no key usage or one that allows
// some signature: a key for encipherment or key agreement only may not.
bool may_sign(const KESTA_PKI_CERT *cert)
{
    // A certificate without the key usage extension is allowed to sign.
    kesta_cert_ext *ext = kesta_cert_exts_find(cert->exts, "2.5.29.15");
    if (!ext) return true;
    kesta_bitset *bits = kesta_cert_ext_tobitstring(ext);
    kesta_cert_ext_free(ext);
    // A key usage that is present but cannot be read counts as forbidding signatures.
    if (!bits) return false;
    // digitalSignature, nonRepudiation, keyCertSign, cRLSign
    bool ok = kesta_bitset_isset(bits, 0) == 1 || kesta_bitset_isset(bits, 1) == 1 ||
              kesta_bitset_isset(bits, 5) == 1 || kesta_bitset_isset(bits, 6) == 1;
    kesta_bitset_free(bits);
    return ok;
}

bool has_ocsp_signing(const KESTA_PKI_CERT *cert)
{
    // Returns true only if an extended key usage extension exists and lists the OCSP signing
    // purpose. A missing or unreadable extension gives false.
    kesta_cert_ext *ext = kesta_cert_exts_find(cert->exts, "2.5.29.37");
    if (!ext) return false;
    kesta_cert_extkeyusage *eku = kesta_cert_ext_toextkeyusage(ext);
    kesta_cert_ext_free(ext);
    bool found = false;
    for (int32_t i = 0; eku && i < kesta_cert_extkeyusage_getitemcount(eku) && !found; ++i) {
        char *oid = kesta_cert_extkeyusage_getitem(eku, i);
        found = oid && std::strcmp(oid, kOcspSigningOid) == 0;
        kesta_free(oid);
    }
    kesta_cert_extkeyusage_free(eku);
    return found;
}

}  // namespace

// Decides why the signer may answer for the issuer's certificates. The signer is Trusted when it
// is the issuer or the certificate the caller named. It is Delegated when it carries OCSP signing
// and chains to the issuer. Otherwise it is Refused.
kesta::cert::OcspSigner kesta::cert::ocsp_signer_role(KESTA_PKI_CERT *signer, KESTA_PKI_CERT *issuer,
                                                      KESTA_PKI_CERT *named, const kesta_time *check_time)
{
    if (!signer || !issuer) return OcspSigner::Refused;
    if (kesta_cert_cmp(signer, issuer) == 0 || (named && kesta_cert_cmp(signer, named) == 0))
        return OcspSigner::Trusted;
    // A delegated responder must carry the OCSP signing extended key usage before any path is
    // built.
    if (!has_ocsp_signing(signer)) return OcspSigner::Refused;
    KESTA_PKI_CERT *one[] = {signer};
    // The path has the issuer as anchor and the signer as its only certificate, so the signer must
    // be issued directly by the issuer.
    kesta_certpath *path = kesta_certpath_new(issuer, one, 1);
    kesta_certpathvalidator *validator = kesta_certpathvalidator_new();
    // With no check_time, the validator uses its own default time.
    bool ok = path && validator && (!check_time || kesta_certpathvalidator_setchecktime(validator, check_time) == 1) &&
              kesta_certpathvalidator_verify(validator, path) == 1;
    kesta_certpathvalidator_free(validator);
    kesta_certpath_free(path);
    return ok ? OcspSigner::Delegated : OcspSigner::Refused;
}

namespace {

struct TimeDeleter {
    void operator()(kesta_time *t) const { kesta_time_free(t); }
};
using Time = std::unique_ptr<kesta_time, TimeDeleter>;

// The current UTC time shifted by the given minutes, or NULL if it cannot be made. Zero minutes
// skips the addition.
Time now_plus_minutes(int32_t minutes)
{
    Time t(kesta_time_nowutctime());
    if (t && minutes && kesta_time_addminute(t.get(), minutes) != 1) t.reset();
    return t;
}

// Reads one SingleResponse into the caller's outputs; false leaves nothing.
bool read_single(kesta_ocsp_singleresponse *single, kesta_time **this_update, kesta_time **next_update,
                 int32_t *status, int32_t *reason, kesta_time **revocation_time)
{
    // Every time is held in a Time until the end. Any early false return therefore frees what was
    // read and leaves the caller's outputs untouched.
    Time this_time(kesta_asn1_time_getutctime(kesta_ocsp_singleresponse_getthisupdate(single)));
    if (!this_time) return false;
    Time next_time;
    if (kesta_asn1_time *next = kesta_ocsp_singleresponse_getnextupdate(single)) {
        next_time.reset(kesta_asn1_time_getutctime(next));
        if (!next_time) return false;
    }
    kesta_ocsp_certstatus *cs = kesta_ocsp_singleresponse_getcertstatus(single);
    int32_t kind = kesta_ocsp_certstatus_gettype(cs);
    // Only the three CertStatus alternatives, numbered 0 to 2, are accepted.
    if (kind < 0 || kind > 2) return false;
    if (kind == KESTA_OCSP_STATUS_REVOKED) {
        kesta_ocsp_revokedinfo *info = kesta_ocsp_certstatus_getrevoked(cs);
        Time when(kesta_asn1_time_getutctime(kesta_ocsp_revokedinfo_gettime(info)));
        if (!when) return false;
        // reason stays -1 when a revoked entry carries no reason. It is set only for revoked
        // entries, as is revocation_time.
        int32_t why = -1;
        if (kesta_asn1_integer *r = kesta_ocsp_revokedinfo_getreason(info))
            if (kesta_asn1_enum_getlong(r, &why) != 1) return false;
        *reason = why;
        *revocation_time = when.release();
    }
    *status = kind;
    *this_update = this_time.release();
    *next_update = next_time.release();
    return true;
}

// The lent list of SingleResponses. It is NULL unless the answer was successful and its basic
// response was decoded.
kesta_asn1_list *single_responses(const KESTA_OCSP_RESP *response)
{
    if (!response || response->status != 0 || !response->basic) return nullptr;
    return kesta_ocsp_responsedata_getresponses(kesta_ocsp_basicocspresponse_gettbs(response->basic));
}

}  // namespace

extern "C" {

/* === CertIDs === */

KESTA_EXPORT KESTA_OCSP_CERTID *kesta_ocsp_certid_create(int32_t hashId, KESTA_PKI_CERT *issuer, KESTA_PKI_CERT *cert)
{
    // Allocation failure is turned into NULL, because exceptions must not cross the C interface.
    try {
        return make_certid(hashId, issuer, cert);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

// Drops one reference. The object is deleted only by the call that brings the count to zero.
KESTA_EXPORT void kesta_ocsp_certid_destory(KESTA_OCSP_CERTID *certid)
{
    if (certid && kesta_atomic_dec_and_test(&certid->references)) delete certid;
}

KESTA_EXPORT int kesta_ocsp_certid_equals(const KESTA_OCSP_CERTID *a, const KESTA_OCSP_CERTID *b)
{
    // Two NULLs are equal. One NULL and one object are not.
    if (!a || !b) return !a && !b;
    int32_t id = hash_id_of(a->hash_algorithm);
    // The digests, the serial encoding and a known, identical hash must all agree.
    return a->name_hash.size() == b->name_hash.size() && a->name_hash == b->name_hash && a->key_hash == b->key_hash &&
           kesta_asn1_integer_encodecmp(a->serial, b->serial) == 0 && id >= 0 && id == hash_id_of(b->hash_algorithm);
}

KESTA_EXPORT int kesta_ocsp_certid_match(const KESTA_OCSP_CERTID *certid, KESTA_PKI_CERT *issuer, KESTA_PKI_CERT *cert)
{
    if (!certid || !issuer || !cert) return 0;
    // The hash is taken from the given CertID, so the freshly built one is directly comparable.
    int32_t id = hash_id_of(certid->hash_algorithm);
    if (id < 0) return 0;
    KESTA_OCSP_CERTID *other = kesta_ocsp_certid_create(id, issuer, cert);
    int equal = other && kesta_ocsp_certid_equals(certid, other) == 1;
    kesta_ocsp_certid_destory(other);
    return equal;
}

/* === Requests === */

KESTA_EXPORT KESTA_OCSP_REQ *kesta_ocspreq_new(void)
{
    try {
        return new kesta_pki_ocspreq;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

// Also releases the request's reference on each CertID. A CertID still referenced elsewhere stays
// alive.
KESTA_EXPORT void kesta_ocspreq_free(KESTA_OCSP_REQ *request) { delete request; }

KESTA_EXPORT int kesta_ocspreq_addcert(KESTA_OCSP_REQ *request, KESTA_OCSP_CERTID *certid)
{
    // On success the request takes its own reference, so the caller must still release the one it
    // holds.
    if (!request || !certid) return 0;
    try {
        // Room grows by 16 entries whenever the list is full.
        if (request->entries.size() == request->entries.capacity())
            request->entries.reserve(request->entries.capacity() + 16);
        request->entries.push_back(RequestEntry{certid, nullptr});
    } catch (const std::bad_alloc &) {
        return 0;
    }
    // The reference is added only after push_back has succeeded, so a failed add leaves the count
    // unchanged.
    kesta_atomic_inc(&certid->references);
    return 1;
}

KESTA_EXPORT int kesta_ocspreq_addnonce(KESTA_OCSP_REQ *request)
{
    // A request already carrying a nonce is refused, so at most one nonce is ever present.
    if (!request || find_extension(request->extensions, kNonceOid)) return 0;
    // The extension value is a DER OCTET STRING header followed by the 20 random bytes filled in
    // below.
    unsigned char value[22] = {0x04, 0x14};
    // Any failure of the random generator aborts before anything is changed in the request.
    if (kesta_crypto_prng_init() != 1 || kesta_crypto_prng_getrand(value + 2, 20) != 1) return 0;
    kesta_asn1_oid *oid = kesta_asn1_oid_new(kNonceOid);
    kesta_asn1_octetstring *octets = kesta_asn1_octetstring_new(value, sizeof value);
    kesta_x509extension *ext = oid && octets ? kesta_x509extension_new(oid, nullptr, octets) : nullptr;
    kesta_asn1_value_free(KESTA_ASN1_TYPE_OID, oid);
    kesta_asn1_value_free(KESTA_ASN1_TYPE_OCTETSTRING, octets);
    if (!ext) return 0;
    bool made = false;
    // The extension list is created only when needed. If the put fails, a list created by this
    // call is removed again, so a failed call leaves the request as it was.
    if (!request->extensions) {
        request->extensions = kesta_asn1_list_new();
        made = true;
    }
    if (!request->extensions || kesta_asn1_list_put(request->extensions, ext) != 1) {
        kesta_asn1_value_free(KESTA_ASN1_TYPE_X509EXTENSION, ext);
        if (made) {
            kesta_asn1_list_free(request->extensions, KESTA_ASN1_TYPE_X509EXTENSION);
            request->extensions = nullptr;
        }
        return 0;
    }
    return 1;
}

KESTA_EXPORT int kesta_ocspreq_hasnonce(const KESTA_OCSP_REQ *request)
{
    // 0 both for a NULL request and for a request without a nonce.
    return request && find_extension(request->extensions, kNonceOid) ? 1 : 0;
}

KESTA_EXPORT kesta_data_blob *kesta_ocspreq_getnonce(const KESTA_OCSP_REQ *request)
{
    return request ? extension_value(find_extension(request->extensions, kNonceOid)) : nullptr;
}

KESTA_EXPORT int32_t kesta_ocspreq_getcertcount(const KESTA_OCSP_REQ *request)
{
    // -1 marks a NULL request, so a count of 0 means an empty request.
    return request ? int32_t(request->entries.size()) : -1;
}

KESTA_EXPORT KESTA_OCSP_CERTID *kesta_ocspreq_getcertid(const KESTA_OCSP_REQ *request, int32_t index)
{
    if (!request || index < 0 || size_t(index) >= request->entries.size()) return nullptr;
    KESTA_OCSP_CERTID *certid = request->entries[size_t(index)].certid;
    // The caller gets its own reference and must release it with kesta_ocsp_certid_destory.
    kesta_atomic_inc(&certid->references);
    return certid;
}

// The result is NULL for a NULL or empty request. A signature, when present, is encoded with the
// request.
KESTA_EXPORT kesta_data_blob *kesta_ocspreq_encode(KESTA_OCSP_REQ *request)
{
    try {
        return encode_request(request);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

KESTA_EXPORT kesta_data_blob *kesta_ocspreq_sign(KESTA_OCSP_REQ *request, KESTA_PKI_CERT *signer,
                                                 struct kesta_pki_keypair *keypair, int32_t signatureNumber,
                                                 const void *parameter)
{
    // The signer's certificate is also needed for its subject and for the certificate list.
    if (!request || !signer || !keypair || request->entries.empty()) return nullptr;
    const SignatureRow *row = nullptr;
    for (const SignatureRow &r : kSignatures)
        if (r.number == signatureNumber) row = &r;
    // An unknown signature number fails before the request is changed.
    if (!row) return nullptr;
    // The requestor is the signer's subject.
    kesta_x509generalname *name = kesta_x509generalname_new_dirname(kesta_x509pubkeycert_getsubject(signer->asn1));
    if (!name) return nullptr;
    // The new requestor replaces the old one before the TBSRequest is built and signed, and it
    // stays even if signing fails later.
    kesta_asn1_value_free(KESTA_ASN1_TYPE_X509GENERALNAME, request->requestor);
    request->requestor = name;
    // The signed bytes are the encoded TBSRequest, including the requestor and any nonce. A nonce
    // must therefore be added before signing.
    kesta_ocsp_tbsrequest *tbs = build_tbs(request);
    kesta_data_blob *der = tbs ? kesta_asn1_mem_encode(KESTA_ASN1_TYPE_OCSP_TBSREQUEST, tbs) : nullptr;
    kesta_asn1_value_free(KESTA_ASN1_TYPE_OCSP_TBSREQUEST, tbs);
    if (!der) return nullptr;
    unsigned char *signature = nullptr;
    int32_t length = 0;
    // The same signature number selects the signing operation and the AlgorithmIdentifier from
    // row, so the two agree.
    KESTA_PKI_SIGN sign = KestaPKICryptoNewSign(keypair, signatureNumber, parameter);
    bool signed_ok = sign && KestaPKICryptoSignUpdate(sign, der->data, der->length) == KESTA_PKI_OK &&
                     KestaPKICryptoSignFinal(sign, &signature, &length) == KESTA_PKI_OK && signature && length > 0;
    if (sign) KestaPKICryptoFreeSign(sign);
    kesta_data_blob_free(der);
    if (!signed_ok) {
        KestaPKICryptoFreeMemory(signature);
        return nullptr;
    }
    // From here the old signature is gone, whatever follows.
    kesta_asn1_value_free(KESTA_ASN1_TYPE_OCSP_SIGNATURE, request->signature);
    request->signature = nullptr;
    kesta_x509algoid *algorithm = make_algorithm(row->oid, row->null_parameters);
    kesta_asn1_bitstring *bits = kesta_asn1_bitstring_new(0, signature, length);
    KestaPKICryptoFreeMemory(signature);
    kesta_asn1_list *certs = kesta_asn1_list_new();
    void *copy = kesta_asn1_dupobject(KESTA_ASN1_TYPE_X509PUBKEYCERT, signer->asn1, nullptr);
    bool listed = certs && copy && kesta_asn1_list_put(certs, copy) == 1;
    if (!listed) kesta_asn1_value_free(KESTA_ASN1_TYPE_X509PUBKEYCERT, copy);
    // Any failure here leaves request->signature NULL, so the request then encodes unsigned and
    // the call returns NULL below.
    if (algorithm && bits && listed) request->signature = kesta_ocsp_signature_new(algorithm, bits, certs);
    kesta_asn1_value_free(KESTA_ASN1_TYPE_X509ALGOID, algorithm);
    kesta_asn1_value_free(KESTA_ASN1_TYPE_BITSTRING, bits);
    kesta_asn1_list_free(certs, KESTA_ASN1_TYPE_X509PUBKEYCERT);
    // The signature holds one certificate: the signer's own.
    if (!request->signature) return nullptr;
    return kesta_ocspreq_encode(request);
}

KESTA_EXPORT KESTA_OCSP_REQ *kesta_ocspreq_decode(const unsigned char *data, int32_t length)
{
    // Only input that is exactly one OCSPRequest is accepted.
    auto *whole = static_cast<kesta_ocsp_ocsprequest *>(decode_exact(data, length, KESTA_ASN1_TYPE_OCSP_OCSPREQUEST));
    if (!whole) return nullptr;
    std::unique_ptr<kesta_pki_ocspreq> request;
    bool ok = false;
    try {
        request = std::make_unique<kesta_pki_ocspreq>();
        kesta_ocsp_tbsrequest *tbs = kesta_ocsp_ocsprequest_gettbs(whole);
        int32_t version = 0;
        // An absent version means 0. One that cannot be read as an integer fails the decode.
        ok = tbs && (!kesta_ocsp_tbsrequest_getversion(tbs) ||
                     kesta_asn1_integer_getlong(kesta_ocsp_tbsrequest_getversion(tbs), &version) == 1);
        request->version = version;
        if (ok && kesta_ocsp_tbsrequest_getname(tbs)) {
            request->requestor = static_cast<kesta_x509generalname *>(
                kesta_asn1_dupobject(KESTA_ASN1_TYPE_X509GENERALNAME, kesta_ocsp_tbsrequest_getname(tbs), nullptr));
            ok = request->requestor != nullptr;
        }
        kesta_asn1_list *list = ok ? kesta_ocsp_tbsrequest_getreqlist(tbs) : nullptr;
        int32_t count = kesta_asn1_list_getsize(list);
        ok = ok && list && count >= 0;
        // Capacity for every entry is reserved here. The push_back below therefore never
        // reallocates after a CertID has left its unique_ptr.
        if (ok) request->entries.reserve(size_t(count));
        for (int32_t i = 0; ok && i < count; ++i) {
            void *value = nullptr;
            ok = kesta_asn1_list_get(list, i, &value) == 1;
            auto *one = static_cast<kesta_ocsp_request *>(value);
            kesta_ocsp_certid *id = ok ? kesta_ocsp_request_getcertid(one) : nullptr;
            ok = id != nullptr;
            if (!ok) break;
            auto certid = std::make_unique<kesta_pki_ocsp_certid>();
            certid->hash_algorithm = static_cast<kesta_x509algoid *>(
                kesta_asn1_dupobject(KESTA_ASN1_TYPE_X509ALGOID, kesta_ocsp_certid_gethashalgo(id), nullptr));
            certid->name_hash = octets(kesta_ocsp_certid_getissuernamehash(id));
            certid->key_hash = octets(kesta_ocsp_certid_getissuerkeyhash(id));
            certid->serial = static_cast<kesta_asn1_integer *>(
                kesta_asn1_dupobject(KESTA_ASN1_TYPE_INTEGER, kesta_ocsp_certid_getsn(id), nullptr));
            // Both digests are of the one hash: equal lengths.
            ok = certid->hash_algorithm && certid->serial && certid->name_hash.size() == certid->key_hash.size();
            if (!ok) break;
            // Ownership passes to the entry. The entry is pushed even when its extension copy
            // fails, so the request destructor still frees it.
            RequestEntry entry{certid.release(), nullptr};
            if (kesta_asn1_list *exts = kesta_ocsp_request_getexts(one)) {
                entry.extensions = copy_list(exts, KESTA_ASN1_TYPE_X509EXTENSION);
                ok = entry.extensions != nullptr;
            }
            request->entries.push_back(entry);
        }
        // The signature is kept as decoded. It is not verified here.
        if (ok && kesta_ocsp_ocsprequest_getsignature(whole)) {
            request->signature = static_cast<kesta_ocsp_signature *>(kesta_asn1_dupobject(
                KESTA_ASN1_TYPE_OCSP_SIGNATURE, kesta_ocsp_ocsprequest_getsignature(whole), nullptr));
            ok = request->signature != nullptr;
        }
        if (ok && kesta_ocsp_tbsrequest_getexts(tbs)) {
            request->extensions = copy_list(kesta_ocsp_tbsrequest_getexts(tbs), KESTA_ASN1_TYPE_X509EXTENSION);
            ok = request->extensions != nullptr;
        }
    } catch (const std::bad_alloc &) {
        ok = false;
    }
    // The parsed form is freed in every case, because the request keeps only copies.
    kesta_asn1_value_free(KESTA_ASN1_TYPE_OCSP_OCSPREQUEST, whole);
    return ok ? request.release() : nullptr;
}

/* === Responses === */

KESTA_EXPORT KESTA_OCSP_RESP *kesta_ocspresp_decode(const unsigned char *data, int32_t length)
{
    auto *whole =
        static_cast<kesta_ocsp_ocspresponse *>(decode_exact(data, length, KESTA_ASN1_TYPE_OCSP_OCSPRESPONSE));
    if (!whole) return nullptr;
    std::unique_ptr<kesta_pki_ocspresp> response;
    try {
        response = std::make_unique<kesta_pki_ocspresp>();
    } catch (const std::bad_alloc &) {
        kesta_asn1_value_free(KESTA_ASN1_TYPE_OCSP_OCSPRESPONSE, whole);
        return nullptr;
    }
    // From here the outer structure belongs to the response object. Each early NULL return frees
    // it through the unique_ptr.
    response->response = whole;
    if (kesta_asn1_enum_getlong(kesta_ocsp_ocspresponse_getstatus(whole), &response->status) != 1) return nullptr;
    // A non-successful status is still returned, carrying only that status. Every accessor below
    // checks for status 0.
    if (response->status != 0) return response.release();
    kesta_ocsp_responsebytes *bytes = kesta_ocsp_ocspresponse_getresponse(whole);
    const char *type = bytes ? kesta_asn1_oid_getstring(kesta_ocsp_responsebytes_gettype(bytes)) : nullptr;
    // Only the basic response type is supported. Any other response type fails the decode.
    if (!type || std::strcmp(type, kBasicOid) != 0) return nullptr;
    std::vector<unsigned char> inner = octets(kesta_ocsp_responsebytes_getresponse(bytes));
    response->basic = static_cast<kesta_ocsp_basicocspresponse *>(
        decode_exact(inner.data(), int32_t(inner.size()), KESTA_ASN1_TYPE_OCSP_BASICOCSPRESPONSE));
    if (!response->basic) return nullptr;
    response->produced_at = kesta_asn1_time_getutctime(
        kesta_ocsp_responsedata_getproducedat(kesta_ocsp_basicocspresponse_gettbs(response->basic)));
    // A basic response whose producedAt cannot be read is refused.
    if (!response->produced_at) return nullptr;
    return response.release();
}

KESTA_EXPORT void kesta_ocspresp_free(KESTA_OCSP_RESP *response) { delete response; }

KESTA_EXPORT int32_t kesta_ocspresp_getstatus(const KESTA_OCSP_RESP *response)
{
    return response ? response->status : -1;
}

KESTA_EXPORT int kesta_ocspresp_addcert(KESTA_OCSP_RESP *response, KESTA_PKI_CERT *cert)
{
    // Only successful answers take extra certificates. The copy is owned by the response until it
    // is freed.
    if (!response || !cert || response->status != 0) return 0;
    KESTA_PKI_CERT *copy = kesta_cert_dup(cert);
    if (!copy) return 0;
    try {
        // Room for 8 at the first addition, 8 more whenever full.
        if (response->added.size() == response->added.capacity()) response->added.reserve(response->added.size() + 8);
        response->added.push_back(copy);
    } catch (const std::bad_alloc &) {
        kesta_cert_free(copy);
        return 0;
    }
    return 1;
}

KESTA_EXPORT int kesta_ocspresp_verify(KESTA_OCSP_RESP *response)
{
    // Finds the signer among the candidates, checks its validity and key usage, then checks the
    // signature over the ResponseData. It does not judge whether the signer may answer for a given
    // issuer; kesta_ocsp_getcertstatus does that with ocsp_signer_role.
    if (!response || response->status != 0 || !response->basic) return 0;
    kesta_ocsp_responsedata *data = kesta_ocsp_basicocspresponse_gettbs(response->basic);
    // Candidates: the added certificates, then those of the answer.
    std::vector<KESTA_PKI_CERT *> candidates;
    auto release = [&candidates] {
        for (KESTA_PKI_CERT *c : candidates) kesta_cert_free(c);
    };
    bool ok = true;
    try {
        // Added certificates come first, so on a name or key match they win over certificates in
        // the answer.
        for (KESTA_PKI_CERT *c : response->added) {
            KESTA_PKI_CERT *copy = kesta_cert_dup(c);
            if (!copy) ok = false;
            else candidates.push_back(copy);
        }
        kesta_asn1_list *certs = kesta_ocsp_basicocspresponse_getcerts(response->basic);
        // A single certificate in the answer that cannot be loaded fails the whole verification.
        for (int32_t i = 0; ok && i < kesta_asn1_list_getsize(certs); ++i) {
            void *value = nullptr;
            KESTA_PKI_CERT *cert = kesta_asn1_list_get(certs, i, &value) == 1
                                       ? kesta_cert_newfromasn1(static_cast<kesta_x509pubkeycert *>(value))
                                       : nullptr;
            if (!cert) {
                ok = false;
            } else {
                candidates.push_back(cert);
            }
        }
    } catch (const std::bad_alloc &) {
        ok = false;
    }
    if (!ok || candidates.empty()) {
        release();
        return 0;
    }
    // The signer named by the ResponderID.
    KESTA_PKI_CERT *signer = nullptr;
    kesta_ocsp_responderid *id = kesta_ocsp_responsedata_getrespid(data);
    int32_t kind = kesta_ocsp_responderid_gettype(id);
    // Kind 1 names the responder by subject. The first candidate whose subject equals that name is
    // taken.
    if (kind == 1) {
        kesta_cert_dn *name = kesta_cert_dn_new(kesta_ocsp_responderid_getname(id));
        for (KESTA_PKI_CERT *c : candidates)
            if (!signer && name && kesta_cert_dn_equals(c->subject, name) == 1) signer = c;
        kesta_cert_dn_free(name);
    } else if (kind == 2) {
        std::vector<unsigned char> hash = octets(kesta_ocsp_responderid_getkeyhash(id));
        for (KESTA_PKI_CERT *c : candidates) {
            if (signer || hash.size() != 20 || !c->pubkey) continue;
            unsigned char digest[20];
            int32_t n = 20;
            if (kesta_crypto_sha1(c->pubkey->bytes, c->pubkey->length, digest, &n) == 1 &&
                std::memcmp(digest, hash.data(), 20) == 0)
                signer = c;
        }
    }
    // The previous signer is dropped first, so a failed search leaves the signer NULL and
    // kesta_ocspresp_getsigncert returns NULL.
    kesta_cert_free(response->signer);
    response->signer = signer ? kesta_cert_dup(signer) : nullptr;
    release();
    if (!response->signer) return 0;
    // The signature.
    kesta_asn1_bitstring *bits = kesta_ocsp_basicocspresponse_getsignature(response->basic);
    int32_t unused = -1;
    int32_t n = kesta_asn1_bitstring_getlength(bits);
    // The signature must be whole bytes: a BIT STRING with unused bits, or an empty one, is
    // refused.
    if (kesta_asn1_bitstring_getunusedbits(bits, &unused) != 1 || unused != 0 || n < 1) return 0;
    std::vector<unsigned char> signature(static_cast<size_t>(n));
    if (kesta_asn1_bitstring_getall(bits, signature.data()) != 1) return 0;
    int32_t tbs_length = 0;
    // The signature covers the ResponseData bytes exactly as they appear in the answer.
    const unsigned char *tbs = kesta_ocsp_basicocspresponse_tbsref(response->basic, &tbs_length);
    if (!tbs || tbs_length <= 0) return 0;
    kesta_x509algoid *algorithm = kesta_ocsp_basicocspresponse_getsignalgo(response->basic);
    const char *oid = algorithm_oid(algorithm);
    bool known = false;
    // The algorithm is accepted by OID alone. Its parameters are not compared with the table.
    for (const SignatureRow &row : kSignatures) known = known || (oid && std::strcmp(row.oid, oid) == 0);
    if (!known) return 0;
    // The signer must be valid now and its key one that signs.
    Time now(kesta_time_nowutctime());
    // The signer is checked at the current time, not at producedAt.
    if (!now || kesta_cert_isinvalidity(response->signer, now.get()) != 1 || !may_sign(response->signer)) return 0;
    kesta::cert::WorkingKey key;
    // Loads the signer's public key.
    if (kesta::cert::load_anchor_key(key, response->signer) != kesta::cert::kVerifyOk) return 0;
    // verify_signature then checks the signature over the ResponseData bytes with that key and
    // algorithm.
    kesta_cert_algorithmid wrapped{algorithm};
    return kesta::cert::verify_signature(key, &wrapped, tbs, tbs_length, signature.data(), n) ==
                   kesta::cert::kVerifyOk
               ? 1
               : 0;
}

KESTA_EXPORT KESTA_PKI_CERT *kesta_ocspresp_getsigncert(const KESTA_OCSP_RESP *response)
{
    // The signer exists only after a successful kesta_ocspresp_verify has found it. The caller
    // owns the returned copy.
    if (!response || response->status != 0 || !response->signer) return nullptr;
    return kesta_cert_dup(response->signer);
}

KESTA_EXPORT int kesta_ocspresp_hasnonce(const KESTA_OCSP_RESP *response)
{
    if (!response || response->status != 0 || !response->basic) return 0;
    // Checks the ResponseData extensions for the nonce. Both a missing list and a missing
    // extension give 0.
    return find_extension(kesta_ocsp_responsedata_getexts(kesta_ocsp_basicocspresponse_gettbs(response->basic)),
                          kNonceOid)
               ? 1
               : 0;
}

KESTA_EXPORT kesta_data_blob *kesta_ocspresp_getnonce(const KESTA_OCSP_RESP *response)
{
    // The returned blob includes the same header bytes the request nonce carries, so the two can
    // be compared byte for byte.
    if (!kesta_ocspresp_hasnonce(response)) return nullptr;
    return extension_value(find_extension(
        kesta_ocsp_responsedata_getexts(kesta_ocsp_basicocspresponse_gettbs(response->basic)), kNonceOid));
}

KESTA_EXPORT kesta_time *kesta_ocspresp_getproducedat(const KESTA_OCSP_RESP *response)
{
    // The caller receives a copy and must free it.
    if (!response || response->status != 0 || !response->produced_at) return nullptr;
    return kesta_time_dup(response->produced_at);
}

KESTA_EXPORT int32_t kesta_ocspresp_getcertstatuscount(const KESTA_OCSP_RESP *response)
{
    // -1 for NULL, unsuccessful or non-basic answers, so 0 means a successful answer with no
    // entries.
    kesta_asn1_list *list = single_responses(response);
    return list ? kesta_asn1_list_getsize(list) : -1;
}

KESTA_EXPORT int kesta_ocspresp_getcertstatus(const KESTA_OCSP_RESP *response, const KESTA_OCSP_CERTID *certid,
                                              kesta_time **thisUpdate, kesta_time **nextUpdate, int32_t *status,
                                              int32_t *reason, kesta_time **revocationTime)
{
    // Every output pointer is required, even though reason and revocationTime are written only for
    // revoked entries.
    if (!certid || !thisUpdate || !nextUpdate || !status || !reason || !revocationTime) return 0;
    kesta_asn1_list *list = single_responses(response);
    for (int32_t i = 0; list && i < kesta_asn1_list_getsize(list); ++i) {
        void *value = nullptr;
        // A list entry that cannot be read ends the search with 0 instead of skipping it.
        if (kesta_asn1_list_get(list, i, &value) != 1) return 0;
        auto *single = static_cast<kesta_ocsp_singleresponse *>(value);
        if (!certid_matches(kesta_ocsp_singleresponse_getcertid(single), certid)) continue;
        // The first matching SingleResponse decides the result. Later duplicates are never looked
        // at.
        return read_single(single, thisUpdate, nextUpdate, status, reason, revocationTime) ? 1 : 0;
    }
    return 0;
}

KESTA_EXPORT int kesta_ocspresp_getcertstatus_ex(const KESTA_OCSP_RESP *response, KESTA_PKI_CERT *issuer,
                                                 KESTA_PKI_CERT *cert, kesta_time **thisUpdate,
                                                 kesta_time **nextUpdate, int32_t *status, int32_t *reason,
                                                 kesta_time **revocationTime)
{
    // Unlike kesta_ocspresp_getcertstatus, no CertID is given. One is built for each
    // SingleResponse.
    if (!issuer || !cert || !thisUpdate || !nextUpdate || !status || !reason || !revocationTime) return 0;
    kesta_asn1_list *list = single_responses(response);
    for (int32_t i = 0; list && i < kesta_asn1_list_getsize(list); ++i) {
        void *value = nullptr;
        if (kesta_asn1_list_get(list, i, &value) != 1) return 0;
        auto *single = static_cast<kesta_ocsp_singleresponse *>(value);
        kesta_ocsp_certid *id = kesta_ocsp_singleresponse_getcertid(single);
        // Ours, made with the hash the responder used.
        KESTA_OCSP_CERTID *ours =
            kesta_ocsp_certid_create(hash_id_of(kesta_ocsp_certid_gethashalgo(id)), issuer, cert);
        // An unknown hash gives -1, so no CertID is made and the entry is skipped.
        bool match = ours && certid_matches(id, ours);
        kesta_ocsp_certid_destory(ours);
        if (match) return read_single(single, thisUpdate, nextUpdate, status, reason, revocationTime) ? 1 : 0;
    }
    return 0;
}

/* === The query === */

KESTA_EXPORT int kesta_ocsp_getcertstatus(const char *url, int32_t hashId, int useNonce, KESTA_PKI_CERT *issuer,
                                          KESTA_PKI_CERT *cert, KESTA_PKI_CERT *responder, int32_t *status,
                                          int32_t *reason, kesta_time **revocationTime)
{
    // Issues one request for one certificate, sends it, decodes the answer, and checks its nonce,
    // entry count, producedAt, signature, signer role and time window before reporting. It returns
    // 1 on success, -15 when only the time window fails, and 0 on any other failure.
    if (!url || !issuer || !cert || !status || !reason || !revocationTime) return 0;
    // This reference outlives the request, which holds and releases its own.
    std::unique_ptr<KESTA_OCSP_CERTID, void (*)(KESTA_OCSP_CERTID *)> certid(
        kesta_ocsp_certid_create(hashId, issuer, cert), kesta_ocsp_certid_destory);
    if (!certid) return 0;
    // The request, and the nonce it carries.
    kesta_data_blob *encoded = nullptr;
    kesta_data_blob *nonce = nullptr;
    {
        KESTA_OCSP_REQ *request = kesta_ocspreq_new();
        bool ok = request && kesta_ocspreq_addcert(request, certid.get()) == 1;
        // The nonce blob is taken before the request is freed and is owned here. It is freed on
        // failure just below, or later through sent.
        if (ok && useNonce) ok = kesta_ocspreq_addnonce(request) == 1 && (nonce = kesta_ocspreq_getnonce(request));
        if (ok) encoded = kesta_ocspreq_encode(request);
        kesta_ocspreq_free(request);
        if (!encoded) {
            kesta_data_blob_free(nonce);
            return 0;
        }
    }
    unsigned char *answer = nullptr;
    int32_t answer_length = 0;
    // The answer buffer is allocated by the transport and freed with kesta_free once decoded.
    int posted = kesta_ocsp_httppost(url, encoded, "application/ocsp-request", &answer, &answer_length);
    kesta_data_blob_free(encoded);
    std::unique_ptr<KESTA_OCSP_RESP, void (*)(KESTA_OCSP_RESP *)> response(
        posted == 1 ? kesta_ocspresp_decode(answer, answer_length) : nullptr, kesta_ocspresp_free);
    kesta_free(answer);
    std::unique_ptr<kesta_data_blob, void (*)(kesta_data_blob *)> sent(nonce, kesta_data_blob_free);
    // A non-successful OCSP status is a failure here, even though it was decoded.
    if (!response || response->status != 0) return 0;

    // The nonce: an answer may echo only a nonce that was sent, and must
    // echo it unless the settings allow its absence.
    std::unique_ptr<kesta_data_blob, void (*)(kesta_data_blob *)> echoed(kesta_ocspresp_getnonce(response.get()),
                                                                         kesta_data_blob_free);
    if (echoed) {
        // The echoed nonce must equal the sent one in length and in every byte, header included.
        if (!sent || sent->length != echoed->length ||
            std::memcmp(sent->data, echoed->data, size_t(sent->length)) != 0)
            return 0;
    } else if (sent && kesta_reg_readdword(KESTA_HKEY_LOCAL_MACHINE, KESTA_OCSP_SETTINGS_KEY, "AllowMissingNonce", 0) != 1) {
        return 0;
    }
    // Exactly one SingleResponse is required, matching the one CertID sent.
    if (kesta_ocspresp_getcertstatuscount(response.get()) != 1) return 0;
    Time limit = now_plus_minutes(10);
    // producedAt may be at most 10 minutes ahead of local time, which allows for clock skew.
    if (!limit || kesta_time_cmp(response->produced_at, limit.get()) >= 0) return 0;
    // The caller's responder becomes a signer candidate, so answers that omit their certificate
    // can still be checked.
    if (responder && kesta_ocspresp_addcert(response.get(), responder) != 1) return 0;
    if (kesta_ocspresp_verify(response.get()) != 1) return 0;

    // Who may answer: the issuer, its delegated responder, or the responder named by the caller.
    if (kesta::cert::ocsp_signer_role(response->signer, issuer, responder, nullptr) == kesta::cert::OcspSigner::Refused)
        return 0;

    // The outputs are collected into locals first, so the caller's pointers change only when the
    // time window also passes.
    kesta_time *this_update = nullptr, *next_update = nullptr, *revoked_at = nullptr;
    int32_t state = -1, why = -1;
    if (kesta_ocspresp_getcertstatus(response.get(), certid.get(), &this_update, &next_update, &state, &why,
                                     &revoked_at) != 1)
        return 0;
    // These own the returned times, so every exit below frees them.
    Time this_time(this_update), next_time(next_update), revoked(revoked_at);

    // The time window.
    Time now = now_plus_minutes(0), later = now_plus_minutes(10), earlier = now_plus_minutes(-10);
    // Three reference times: now, 10 minutes ahead and 10 minutes behind.
    if (!now || !later || !earlier) return 0;
    bool inside = false;
    if (!next_time) {
        // Without nextUpdate the answer must be fresh: thisUpdate not in the
        // future and not older than the settings allow.
        uint32_t age = kesta_reg_readdword(KESTA_HKEY_LOCAL_MACHINE, KESTA_OCSP_SETTINGS_KEY, "MaxAnswerAge", 0);
        // A missing or zero setting gives 86400 seconds. For example, a thisUpdate 80000 seconds
        // old is accepted and one 90000 seconds old is not.
        if (!age) age = 86400;
        // A thisUpdate slightly in the future gives a negative age. It still passes if it is less
        // than 10 minutes ahead.
        inside = kesta_time_cmp(this_time.get(), later.get()) < 0 &&
                 kesta_time_getepoch(now.get()) - kesta_time_getepoch(this_time.get()) <= int64_t(age);
    } else {
        // Accepted when any reference time lies in the window from thisUpdate to nextUpdate. With
        // thisUpdate 12:00, nextUpdate 12:30 and now 12:35, the earlier reference 12:25 falls
        // inside, so the answer passes.
        for (const kesta_time *reference : {now.get(), later.get(), earlier.get()})
            inside = inside || (kesta_time_cmp(this_time.get(), reference) <= 0 &&
                                kesta_time_cmp(reference, next_time.get()) <= 0);
    }
    // A distinct result, so callers can tell an answer outside its time window from other
    // failures.
    if (!inside) return -15;
    *status = state;
    // reason and revocationTime are written only for revoked certificates. For other states they
    // keep the caller's values.
    if (state == KESTA_OCSP_STATUS_REVOKED) {
        *reason = why;
        *revocationTime = revoked.release();
    }
    return 1;
}

// POSTs the body and returns the reply only for HTTP 200. The caller frees the reply with
// kesta_free.
KESTA_EXPORT int kesta_ocsp_httppost(const char *url, const kesta_data_blob *body, const char *contentType,
                                     unsigned char **response, int32_t *responseLength)
{
    // An empty body is allowed with NULL data. A positive length needs data.
    if (!url || !body || !contentType || !response || !responseLength || body->length < 0 ||
        (body->length > 0 && !body->data))
        return 0;
    *response = nullptr;
    *responseLength = 0;
    // The URI is needed only to build the connection and is freed at once.
    kesta_uri *uri = kesta_uri_new(url);
    kesta_http *http = uri ? kesta_http_newfromurl(uri) : nullptr;
    kesta_uri_free(uri);
    if (!http) return 0;
    int ok = 0;
    // The request length is declared before connecting. The body is then sent in a single update.
    if (kesta_http_setmethod(http, KESTA_HTTP_POST) == 1 &&
        kesta_http_setrequestheader(http, "Content-Type", contentType) == 1 &&
        kesta_http_setrequestlength(http, body->length) == 1 && kesta_http_connect(http, 0) == 1) {
        int32_t status = 0;
        // An answer without a Content-Length (chunked) is read to its end.
        if (kesta_http_requestdata_init(http) == 1 &&
            kesta_http_requestdata_update(http, body->data, body->length) == 1 &&
            kesta_http_requestdata_finish(http) == 1 && kesta_http_getresponsestatus(http, &status) == 1 &&
            status == 200 &&
            kesta::cert::read_http_body(http, 8192, kesta_url_getlimit(KESTA_URL_LIMIT_RESPONSE), response,
                                        responseLength))
            ok = 1;
        // Disconnects only after a successful connect. The handle is freed on every path.
        kesta_http_disconnect(http);
    }
    kesta_http_free(http);
    return ok;
}

}  // extern "C"
