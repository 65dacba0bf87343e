// Signer records of SignedData (see signer_info.h).
#include "signer_info.h"

#include <kesta/cert.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "devices/keypairs.h"
#include "devices/login.h"

namespace kesta::msg {

namespace {

struct SignatureRow {
    int32_t number;
    int32_t digest;
    const char *oid;      // written on signing
    bool null_params;
    const char *also;     // further OID accepted on decoding, or NULL
};
// Rows 1 to 6 and 31 all write the same OID, so when decoding they are told apart only by the
// paired digest or by their `also` OID. Position matters: row_der caches by array index, and every
// lookup takes the first matching row.
constexpr SignatureRow kSignatures[] = {
    {1, 0x1000, "1.2.840.113549.1.1.1", true, "1.2.840.113549.1.1.4"},
    {2, 0x2000, "1.2.840.113549.1.1.1", true, "1.2.840.113549.1.1.5"},
    {3, 0x3000, "1.2.840.113549.1.1.1", true, "1.2.840.113549.1.1.14"},
    {4, 0x4000, "1.2.840.113549.1.1.1", true, "1.2.840.113549.1.1.11"},
    {5, 0x5000, "1.2.840.113549.1.1.1", true, "1.2.840.113549.1.1.12"},
    {6, 0x6000, "1.2.840.113549.1.1.1", true, "1.2.840.113549.1.1.13"},
    {13, 0x2000, "1.2.840.10040.4.3", false, nullptr},
    {14, 0x3000, "2.16.840.1.101.3.4.3.1", false, nullptr},
    {15, 0x4000, "2.16.840.1.101.3.4.3.2", false, nullptr},
    {16, 0x2000, "1.2.840.10045.4.1", false, nullptr},
    {17, 0x3000, "1.2.840.10045.4.3.1", false, nullptr},
    {18, 0x4000, "1.2.840.10045.4.3.2", false, nullptr},
    {19, 0x5000, "1.2.840.10045.4.3.3", false, nullptr},
    {20, 0x6000, "1.2.840.10045.4.3.4", false, nullptr},
    {25, 0x7000, "1.2.156.10197.1.501", true, nullptr},
    {26, 0x2000, "1.2.156.10197.1.502", false, nullptr},
    {28, 0x4000, "1.2.156.10197.1.503", false, nullptr},
    {31, 0x7000, "1.2.840.113549.1.1.1", true, "1.2.156.10197.1.504"},
};

// Maps an internal digest id to its AlgorithmIdentifier OID and says whether the parameters are an
// explicit NULL. The ids are the ones used in the digest column of kSignatures.
struct DigestRow {
    int32_t id;
    const char *oid;
    bool null_params;
};
constexpr DigestRow kDigests[] = {
    {0x1000, "1.2.840.113549.2.5", true},     {0x2000, "1.3.14.3.2.26", false},
    {0x3000, "2.16.840.1.101.3.4.2.4", false}, {0x4000, "2.16.840.1.101.3.4.2.1", false},
    {0x5000, "2.16.840.1.101.3.4.2.2", false}, {0x6000, "2.16.840.1.101.3.4.2.3", false},
    {0x7000, "1.2.156.10197.1.401", false},
};

// Linear search. An unknown number gives nullptr, which callers turn into -1 or a "bad sign algo"
// failure.
const SignatureRow *signature_row(int32_t number)
{
    for (const SignatureRow &r : kSignatures)
        if (r.number == number) return &r;
    return nullptr;
}

// Returns a new AlgorithmIdentifier that the caller must free. With null_params the parameters are
// an ASN.1 NULL; otherwise they are absent. A failed allocation at either step becomes
// std::bad_alloc.
kesta_x509algoid *algorithm_of(const char *oid_text, bool null_params)
{
    Asn1Value oid(KESTA_ASN1_TYPE_OID, kesta_asn1_oid_new(oid_text));
    if (!oid) throw std::bad_alloc();
    kesta_x509algoid *a = null_params
                              ? kesta_x509algoid_new(oid.as<kesta_asn1_oid>(), KESTA_ASN1_TYPE_NULL, nullptr)
                              : kesta_x509algoid_new_without_param(oid.as<kesta_asn1_oid>());
    if (!a) throw std::bad_alloc();
    return a;
}

const char *oid_text(const kesta_x509algoid *algorithm)
{
    // A missing algorithm or an unreadable OID gives "", so callers can pass the result straight
    // to strcmp; "" matches no table row.
    const char *text = algorithm ? kesta_asn1_oid_getstring(kesta_x509algoid_getalgo(algorithm)) : nullptr;
    return text ? text : "";
}

// The values of the first attribute of a type; exactly one required.
void *single_value(kesta_asn1_list *attributes, const char *oid, int32_t type, const char *message, int32_t code,
                   bool *present)
{
    // Only the first attribute of the type is looked at. present is set before any check, so the
    // caller can tell "absent" (nullptr, false) apart from a failure, which ends in fail.
    kesta_x500attribute *a = find_attribute(attributes, oid);
    *present = a != nullptr;
    if (!a) return nullptr;
    kesta_asn1_list *values = kesta_x500attribute_getvalue(a);
    void *any = nullptr;
    // An attribute with zero values or with more than one fails with the caller's own message and
    // code.
    if (kesta_asn1_list_getsize(values) != 1 || kesta_asn1_list_get(values, 0, &any) != 1) fail(message, code);
    void *value = nullptr;
    // The decoded value is a new object; each caller frees it or keeps it in a member that
    // release() frees.
    if (kesta_asn1_any_toobject(static_cast<kesta_asn1_any *>(any), type, &value, nullptr) != 1 || !value)
        fail(message, code);
    return value;
}

std::vector<unsigned char> algorithm_der(const char *oid, bool null_params)
{
    Asn1Value algorithm(KESTA_ASN1_TYPE_X509ALGOID, algorithm_of(oid, null_params));
    return der_of(KESTA_ASN1_TYPE_X509ALGOID, algorithm.as());
}

// The DER of each row's AlgorithmIdentifier, made once per process: every
// SignerInfo and SignedData written names them.
template <class Row, size_t N>
const std::vector<unsigned char> &row_der(const Row (&rows)[N], const Row &row)
{
    // A function-local static exists once per template instantiation, so kSignatures and kDigests
    // each get their own table, built on the first call. Each instantiation is only ever called
    // with one array, so the table from the first call fits every later call.
    static const std::vector<std::vector<unsigned char>> table = [&rows] {
        std::vector<std::vector<unsigned char>> t;
        for (const Row &r : rows) t.push_back(algorithm_der(r.oid, r.null_params));
        return t;
    }();
    // The index is the row's position in its array, e.g. &kDigests[3] gives table[3]. row must
    // therefore be an element of rows.
    return table[size_t(&row - rows)];
}

// The object identifiers the signed attributes name, encoded once.
struct AttributeOids {
    // Encoded the first time attribute_oids() runs and reused by every later signed_attributes_der
    // call.
    std::vector<unsigned char> content_type = oid_der(kAttrContentType);
    std::vector<unsigned char> message_digest = oid_der(kAttrMessageDigest);
    std::vector<unsigned char> signing_time = oid_der(kAttrSigningTime);
    std::vector<unsigned char> signing_cert = oid_der(kAttrSigningCert);
    std::vector<unsigned char> signing_cert_v2 = oid_der(kAttrSigningCertV2);
};
const AttributeOids &attribute_oids()
{
    static const AttributeOids oids;
    return oids;
}

// Attribute { type, SET { value } } of encoded parts.
std::vector<unsigned char> attribute_der(const std::vector<unsigned char> &type, const unsigned char *value,
                                         size_t value_length)
{
    // set is the full length of SET { value }, header included. For example, a 5-octet value under
    // a 2-octet header gives set = 7.
    const size_t set = der_header_size(value_length) + value_length;
    std::vector<unsigned char> a;
    // The reserve is exactly the final size: the outer header plus the type plus the SET.
    a.reserve(der_header_size(type.size() + set) + type.size() + set);
    der_put_header(a, 0x30, type.size() + set);
    der_put(a, type);
    // The value is taken as one complete encoding, so the SET always holds exactly one element.
    der_put_header(a, 0x31, value_length);
    der_put(a, value, value_length);
    return a;
}

std::vector<unsigned char> attribute_der(const std::vector<unsigned char> &type, const std::vector<unsigned char> &value)
{
    return attribute_der(type, value.data(), value.size());
}

// The UTCTime of a signing time (RFC 5652: UTCTime for the years 1950 to
// 2049, which is all a signer writes).
std::vector<unsigned char> utc_time_der(const kesta_time *t)
{
    // A leap second 60 is written as 59. year % 100 keeps two digits, so 1999 becomes 99 and 2024
    // becomes 24.
    const int32_t year = kesta_time_getyear(t), second = kesta_time_getsecond(t);
    const int32_t fields[] = {year % 100,           kesta_time_getmonth(t),  kesta_time_getday(t),
                              kesta_time_gethour(t), kesta_time_getminute(t), second == 60 ? 59 : second};
    // The fields are read before this check, but nothing is written unless the time is a UTC time
    // in 1950–2049. Like the other signing-time errors, this one reports kErrBadHashValue.
    if (kesta_time_isutctime(t) != 1 || year < 1950 || year > 2049) fail("bad signing time", kErrBadHashValue);
    // Tag 0x17 is UTCTime. The length 13 is six two-digit fields plus the trailing 'Z'.
    std::vector<unsigned char> der{0x17, 13};
    for (int32_t f : fields) {
        // Only the two-digit range is enforced here; a month of 13, for example, would still be
        // written.
        if (f < 0 || f > 99) fail("bad signing time", kErrBadHashValue);
        der.push_back(static_cast<unsigned char>('0' + f / 10));
        der.push_back(static_cast<unsigned char>('0' + f % 10));
    }
    der.push_back('Z');
    return der;
}

// DER order of the elements of a SET OF: their encodings compared as octet
// strings, the shorter one padded with zero octets (X.690 11.6).
bool der_set_before(const std::vector<unsigned char> &a, const std::vector<unsigned char> &b)
{
    // The common prefix decides first. If it is equal, a sorts before b only when b's extra octets
    // include a nonzero one. So (31 02) vs (31 02 05) gives true, while (31 02) vs (31 02 00)
    // compares equal both ways.
    const size_t common = std::min(a.size(), b.size());
    const int c = common ? std::memcmp(a.data(), b.data(), common) : 0;
    if (c != 0) return c < 0;
    // Only b's tail is scanned: when a is the longer one, a cannot come first, so false is already
    // the answer.
    for (size_t i = common; i < b.size(); ++i)
        if (b[i] != 0) return true;
    return false;
}

}  // namespace

std::vector<unsigned char> octets_of(kesta_asn1_octetstring *s)
{
    // A negative length signals an error and yields an empty vector. A failed copy also yields
    // empty, which callers tell apart by comparing the size with the reported length.
    int32_t n = kesta_asn1_octetstring_getlength(s);
    if (n < 0) return {};
    // The buffer is one octet longer than the content and is trimmed back to n after the copy.
    std::vector<unsigned char> out(size_t(n) + 1);
    if (kesta_asn1_octetstring_getall(s, out.data()) != 1) return {};
    out.resize(size_t(n));
    return out;
}

bool is_string_tag(int32_t tag)
{
    // These are universal tags: 4 OCTET STRING, 12 UTF8String, 18–28 the restricted
    // character-string range, and 30 BMPString.
    return tag == 4 || tag == 12 || (tag >= 18 && tag <= 28) || tag == 30;
}

int32_t digest_of_signature(int32_t number)
{
    const SignatureRow *r = signature_row(number);
    // -1 means the number is not in kSignatures.
    return r ? r->digest : -1;
}

kesta_x509algoid *digest_algorithm(int32_t digest_id)
{
    // The caller owns the returned identifier. An id not in kDigests ends in fail with
    // kErrBadHashAlgo.
    for (const DigestRow &d : kDigests)
        if (d.id == digest_id) return algorithm_of(d.oid, d.null_params);
    fail("bad hash algo", kErrBadHashAlgo);
}

const std::vector<unsigned char> &digest_algorithm_der(int32_t digest_id)
{
    // Returns a reference into the per-process cache, valid for the rest of the run.
    for (const DigestRow &d : kDigests)
        if (d.id == digest_id) return row_der(kDigests, d);
    fail("bad hash algo", kErrBadHashAlgo);
}

std::vector<unsigned char> content_type_der(const std::string &type)
{
    // The data content type uses the prebuilt kIdDataDer octets; any other type is encoded from
    // its dotted text on every call.
    if (type == kIdData) return std::vector<unsigned char>(std::begin(kIdDataDer), std::end(kIdDataDer));
    return oid_der(type.c_str());
}

int32_t digest_id_of(const kesta_x509algoid *algorithm)
{
    // Matches by exact OID text. A missing algorithm or an unknown OID gives -1.
    const char *oid = oid_text(algorithm);
    for (const DigestRow &d : kDigests)
        if (std::strcmp(d.oid, oid) == 0) return d.id;
    return -1;
}

int32_t signature_number_of(const kesta_x509algoid *algorithm, int32_t digest_id, bool paired)
{
    const char *oid = oid_text(algorithm);
    // The shared OID does not identify a row by itself, so the digest picks one. For example,
    // digest 0x4000 gives 4 and digest 0x7000 gives 31; row 25 also uses 0x7000, but under a
    // different OID.
    if (std::strcmp(oid, "1.2.840.113549.1.1.1") == 0) {
        for (const SignatureRow &r : kSignatures)
            if (std::strcmp(r.oid, oid) == 0 && r.digest == digest_id) return r.number;
        return -1;
    }
    for (const SignatureRow &r : kSignatures) {
        // For any other OID, a row is named by its `also` OID, or by its own OID when that is not
        // the shared one. This way the shared-OID rows are reached only through their `also` OIDs.
        bool named = (r.also && std::strcmp(r.also, oid) == 0) ||
                     (std::strcmp(r.oid, oid) == 0 && std::strcmp(r.oid, "1.2.840.113549.1.1.1") != 0);
        // The first named row decides. With paired, a digest mismatch returns -1 rather than
        // trying later rows; e.g. OID 1.2.840.10045.4.3.2 with digest 0x2000 gives -1.
        if (named) return !paired || r.digest == digest_id ? r.number : -1;
    }
    return -1;
}

kesta_x509algoid *signature_algorithm(int32_t number)
{
    // The caller owns the identifier; an unknown number ends in fail with kErrBadSignAlgo.
    const SignatureRow *r = signature_row(number);
    if (!r) fail("bad sign algo", kErrBadSignAlgo);
    return algorithm_of(r->oid, r->null_params);
}

std::vector<unsigned char> digest_bytes(int32_t digest_id, const unsigned char *bytes, size_t length)
{
    KESTA_PKI_HASH hash = KestaPKICryptoGetHashHandle(digest_id);
    if (!hash) fail("bad hash algo", kErrBadHashAlgo);
    unsigned char *out = nullptr;
    int32_t out_length = 0;
    bool ok = true;
    // The input goes to the hash in pieces of at most 1 << 20 octets, so each length fits int32_t;
    // 2.5 MiB is hashed as 1 MiB, 1 MiB and 0.5 MiB. A length of zero skips the loop and finishes
    // an empty hash.
    for (size_t at = 0; ok && at < length;) {
        int32_t piece = int32_t(std::min<size_t>(length - at, 1 << 20));
        ok = KestaPKICryptoHashUpdate(hash, bytes + at, piece) == 1;
        at += size_t(piece);
    }
    ok = ok && KestaPKICryptoHashFinal(hash, &out, &out_length) == 1;
    // The hash handle is freed on both outcomes, before any failure is raised.
    KestaPKICryptoFreeHash(hash);
    if (!ok) fail("hash fail", 0);
    std::vector<unsigned char> digest(out, out + out_length);
    // out comes from the crypto layer, so it is released with its own free after being copied into
    // the vector.
    KestaPKICryptoFreeMemory(out);
    return digest;
}

kesta_x500attribute *find_attribute(kesta_asn1_list *attributes, const char *oid)
{
    int32_t n = kesta_asn1_list_getsize(attributes);
    // Entries that cannot be fetched are skipped; the first entry whose type text matches is
    // returned.
    for (int32_t i = 0; i < n; ++i) {
        void *a = nullptr;
        if (kesta_asn1_list_get(attributes, i, &a) != 1) continue;
        const char *type = kesta_asn1_oid_getstring(kesta_x500attribute_gettype(static_cast<kesta_x500attribute *>(a)));
        if (type && std::strcmp(type, oid) == 0) return static_cast<kesta_x500attribute *>(a);
    }
    return nullptr;
}

kesta_x500attribute *make_attribute(const char *oid, int32_t type, void *value)
{
    Asn1Value type_oid(KESTA_ASN1_TYPE_OID, kesta_asn1_oid_new(oid));
    kesta_asn1_any *any = kesta_asn1_objecttoany(type, value);
    kesta_asn1_list *values = kesta_asn1_list_new();
    // On any failure the ANY and the list are freed before std::bad_alloc is raised, so nothing
    // partly built is left behind.
    if (!type_oid || !any || !values || kesta_asn1_list_put(values, any) != 1) {
        kesta_asn1_value_free(KESTA_ASN1_TYPE_ANY, any);
        kesta_asn1_list_free(values, KESTA_ASN1_TYPE_ANY);
        throw std::bad_alloc();
    }
    kesta_x500attribute *a = kesta_x500attribute_new(type_oid.as<kesta_asn1_oid>(), values);
    // The temporary value list is freed right after the attribute is made from it.
    kesta_asn1_list_free(values, KESTA_ASN1_TYPE_ANY);
    if (!a) throw std::bad_alloc();
    return a;
}

kesta_x500attribute *attribute_from(const char *type, const unsigned char *value, int32_t length)
{
    Asn1Value oid(KESTA_ASN1_TYPE_OID, kesta_asn1_oid_new(type));
    if (!oid) fail("bad oid", kErrBadOid);
    void *values = nullptr;
    // value must be exactly one DER SET OF ANY filling all length octets. Trailing octets or a
    // failed decode both end in "bad attribute value".
    int32_t used = kesta_asn1_mem_decode(value, length, KESTA_ASN1_TYPE_SETOF_ANY, &values);
    Asn1Value owner(KESTA_ASN1_TYPE_SETOF_ANY, values);
    if (used != length || !values) fail("bad attribute value", 0);
    kesta_x500attribute *a = kesta_x500attribute_new(oid.as<kesta_asn1_oid>(), static_cast<kesta_asn1_list *>(values));
    if (!a) throw std::bad_alloc();
    return a;
}

// This constructor builds a record for signing. A null key pair, or a failed
// KestaPKICryptoDupKeypair, ends in fail with kErrCopy before keypair takes kp.
Signer::Signer(const X509PubKeyCert &h, KESTA_PKI_KEYPAIR kp) : for_signing(true), holder(h)
{
    if (!kp || !KestaPKICryptoDupKeypair(kp)) fail("KestaPKICryptoDupKeypair fail", kErrCopy);
    keypair.reset(kp);
    // An exchange key pair of a device signs with RSA and SHA-256 unless told otherwise.
    if (kp->kind == KESTA_PKI_KEYPAIR_DEVICE && KestaPKICryptoGetKeypairType(kp) == 1) {
        // Signature 4 is the kSignatures row whose digest is 0x4000, so the two fields agree.
        signature = 4;
        digest_id = 0x4000;
    }
}

Signer::Signer(kesta_cmssignerinfo *decoded)
{
    // The record works on its own duplicate of decoded, so the caller keeps ownership of its
    // object.
    info_ = static_cast<kesta_cmssignerinfo *>(kesta_asn1_dupobject(KESTA_ASN1_TYPE_CMSSIGNERINFO, decoded, nullptr));
    if (!info_) fail("kesta_asn1_dupobject fail", kErrCopy);
    try {
        by_key_id = kesta_cmssignerid_gettype(kesta_cmssignerinfo_getsid(info_)) == 1;
        // The digest must be known before the signature algorithm is resolved, because the shared
        // signature OID is told apart by digest.
        digest_id = digest_id_of(kesta_cmssignerinfo_getdigestalgo(info_));
        if (digest_id < 0) fail("bad hash algo", kErrBadHashAlgo);
        signature = signature_number_of(kesta_cmssignerinfo_getsignalgo(info_), digest_id, true);
        if (signature < 0) fail("bad sign algo", kErrBadSignAlgo);
        // The same three numbers that set_signature marks as sm2.
        sm2 = signature == 25 || signature == 26 || signature == 28;
        kesta_asn1_list *signed_attrs = kesta_cmssignerinfo_getsignattrs(info_);
        bool present = false;
        if (signed_attrs) {
            void *md = single_value(signed_attrs, kAttrMessageDigest, KESTA_ASN1_TYPE_OCTETSTRING, "bad hash value",
                                    kErrBadHashValue, &present);
            if (present) {
                digest = octets_of(static_cast<kesta_asn1_octetstring *>(md));
                int32_t n = kesta_asn1_octetstring_getlength(static_cast<kesta_asn1_octetstring *>(md));
                kesta_asn1_value_free(KESTA_ASN1_TYPE_OCTETSTRING, md);
                // The digest may be at most 128 octets, and the copy must match the reported
                // length. A 32-octet digest, for example, passes and sets digest_known.
                if (n < 0 || n > 128 || digest.size() != size_t(n)) fail("bad hash value", kErrBadHashValue);
                digest_known = true;
            }
            void *t = single_value(signed_attrs, kAttrSigningTime, KESTA_ASN1_TYPE_TIME, "bad signing time",
                                   kErrBadHashValue, &present);
            if (present) {
                // The UTC time returned here is a new object, kept in signing_time and freed by
                // release().
                signing_time = kesta_asn1_time_getutctime(static_cast<kesta_asn1_time *>(t));
                kesta_asn1_value_free(KESTA_ASN1_TYPE_TIME, t);
                if (!signing_time) fail("bad signing time", kErrBadHashValue);
            }
            // ess and ess_v2 keep the decoded objects, freed by release(). present is overwritten
            // by each lookup, so the check below refers to ess_v2 only.
            ess = single_value(signed_attrs, kAttrSigningCert, KESTA_ASN1_TYPE_ESS_SIGNINGCERTIFICATE,
                               "bad signing cert", kErrBadSigningCert, &present);
            ess_v2 = single_value(signed_attrs, kAttrSigningCertV2, KESTA_ASN1_TYPE_ESS_SIGNINGCERTIFICATEV2,
                                  "bad signing cert v2", kErrBadSigningCertV2, &present);
            if (present) {
                void *first = nullptr;
                kesta_asn1_list *ids =
                    kesta_ess_signingcertificate_getcerts(static_cast<kesta_ess_signingcertificate *>(ess_v2));
                // Only the first ESSCertIDv2 is read; its hash algorithm sets ess_v2_digest.
                if (kesta_asn1_list_get(ids, 0, &first) != 1) fail("bad signing cert v2", kErrBadSigningCertV2);
                ess_v2_digest = digest_id_of(kesta_ess_certidv2_getcerthashalgo(static_cast<kesta_ess_certidv2 *>(first)));
                if (ess_v2_digest < 0) fail("bad signing cert v2", kErrBadSigningCertV2);
            }
        }
        kesta_asn1_list *unsigned_attrs = kesta_cmssignerinfo_getunsignattrs(info_);
        if (unsigned_attrs) {
            void *tst = single_value(unsigned_attrs, kAttrTimeStampToken, KESTA_ASN1_TYPE_PKCS7CONTENTINFO,
                                     "bad time stamp", kErrBadTimeStamp, &present);
            if (present) {
                // The time-stamp token is re-encoded to DER and kept in token; the decoded value
                // is freed at once.
                kesta_data_blob *der = kesta_asn1_mem_encode(KESTA_ASN1_TYPE_PKCS7CONTENTINFO, tst);
                kesta_asn1_value_free(KESTA_ASN1_TYPE_PKCS7CONTENTINFO, tst);
                if (!der) fail("bad time stamp", kErrBadTimeStamp);
                token.assign(der->data, der->data + der->length);
                kesta_data_blob_free(der);
                has_token = true;
            }
            int32_t n = kesta_asn1_list_getsize(unsigned_attrs);
            // Countersignatures are counted per attribute, not per value. Each value only has to
            // decode as a SignerInfo and is then freed, so two such attributes holding three
            // values give countersign_count 2.
            for (int32_t i = 0; i < n; ++i) {
                void *a = nullptr;
                kesta_asn1_list_get(unsigned_attrs, i, &a);
                auto *attr = static_cast<kesta_x500attribute *>(a);
                const char *type = kesta_asn1_oid_getstring(kesta_x500attribute_gettype(attr));
                if (!type || std::strcmp(type, kAttrCountersignature) != 0) continue;
                kesta_asn1_list *values = kesta_x500attribute_getvalue(attr);
                int32_t count = kesta_asn1_list_getsize(values);
                if (count < 1) fail("bad countersignature", kErrBadCountersignature);
                for (int32_t k = 0; k < count; ++k) {
                    void *any = nullptr, *si = nullptr;
                    kesta_asn1_list_get(values, k, &any);
                    if (kesta_asn1_any_toobject(static_cast<kesta_asn1_any *>(any), KESTA_ASN1_TYPE_CMSSIGNERINFO,
                                                &si, nullptr) != 1)
                        fail("bad countersignature", kErrBadCountersignature);
                    kesta_asn1_value_free(KESTA_ASN1_TYPE_CMSSIGNERINFO, si);
                }
                ++countersign_count;
            }
        }
    } catch (...) {
        release();  // members are destroyed by the failed construction itself
        throw;
    }
}

Signer::~Signer() { release(); }

// Frees every ASN.1 object the record owns and nulls each pointer, so calling it a second time
// does nothing. keypair and holder are left to their own members.
void Signer::release()
{
    kesta_asn1_value_free(KESTA_ASN1_TYPE_CMSSIGNERINFO, info_);
    info_ = nullptr;
    info_der_.clear();
    kesta_time_free(signing_time);
    signing_time = nullptr;
    kesta_cert_free(tsa_cert);
    tsa_cert = nullptr;
    kesta_asn1_value_free(KESTA_ASN1_TYPE_ESS_SIGNINGCERTIFICATE, ess);
    ess = nullptr;
    kesta_asn1_value_free(KESTA_ASN1_TYPE_ESS_SIGNINGCERTIFICATEV2, ess_v2);
    ess_v2 = nullptr;
    for (kesta_x500attribute *a : added_signed) kesta_asn1_value_free(KESTA_ASN1_TYPE_PKCS10ATTRIBUTE, a);
    added_signed.clear();
    for (auto &a : added_unsigned) kesta_asn1_value_free(KESTA_ASN1_TYPE_PKCS10ATTRIBUTE, a.first);
    added_unsigned.clear();
}

bool Signer::add_signed_attribute(const char *type, const unsigned char *value, int32_t length)
{
    // Once the record is built or decoded, its signed attributes can no longer change.
    if (has_info()) return false;
    // Types the record writes itself.
    if (!std::strcmp(type, kAttrContentType) || !std::strcmp(type, kAttrMessageDigest) ||
        (signing_time && !std::strcmp(type, kAttrSigningTime)) || (ess && !std::strcmp(type, kAttrSigningCert)) ||
        (ess_v2 && !std::strcmp(type, kAttrSigningCertV2)))
        return false;
    // attribute_from may throw here, before anything in the record has changed.
    kesta_x500attribute *a = attribute_from(type, value, length);
    for (auto &old : added_signed) {
        // An attribute of a type already added replaces the earlier one in place.
        if (!std::strcmp(kesta_asn1_oid_getstring(kesta_x500attribute_gettype(old)), type)) {
            kesta_asn1_value_free(KESTA_ASN1_TYPE_PKCS10ATTRIBUTE, old);
            old = a;
            return true;
        }
    }
    try {
        added_signed.push_back(a);
    } catch (...) {
        kesta_asn1_value_free(KESTA_ASN1_TYPE_PKCS10ATTRIBUTE, a);
        throw;
    }
    return true;
}

bool Signer::add_unsigned_attribute(const char *type, const unsigned char *value, int32_t length)
{
    kesta_x500attribute *a = attribute_from(type, value, length);
    try {
        // No check for type or duplicates is made here. The false marks the attribute as not yet
        // moved into a record by take_unsigned.
        added_unsigned.emplace_back(a, false);
    } catch (...) {
        kesta_asn1_value_free(KESTA_ASN1_TYPE_PKCS10ATTRIBUTE, a);
        throw;
    }
    return true;
}

bool Signer::set_signature(int32_t number)
{
    // An unknown number, or a record not usable for signing, returns false and leaves every field
    // unchanged.
    int32_t digest = digest_of_signature(number);
    if (!usable_for_signing() || digest < 0) return false;
    signature = number;
    digest_id = digest;
    sm2 = number == 25 || number == 26 || number == 28;
    // Numbers 25, 26 and 28 also turn the signing time on, and its result becomes the result here.
    if (sm2) return set_signing_time(true);
    return true;
}

bool Signer::set_signing_time(bool on)
{
    if (!usable_for_signing()) return false;
    kesta_time *now = nullptr;
    // If the current time cannot be read, the call returns false and keeps the old value. on=false
    // simply frees the old value.
    if (on && !(now = kesta_time_nowutctime())) return false;
    kesta_time_free(signing_time);
    signing_time = now;
    return true;
}

// SigningCertificate (v2: false, digest unused: SHA-1) or SigningCertificateV2
// with one ESSCertID(v2) { certHash, issuerSerial { directoryName issuer,
// serialNumber } }.
void *Signer::make_ess(bool v2, int32_t ess_digest) const
{
    // certHash is taken over the DER of the holder's certificate.
    kesta_data_blob *der = kesta_asn1_mem_encode(KESTA_ASN1_TYPE_X509PUBKEYCERT, holder.value());
    if (!der) throw std::bad_alloc();
    std::vector<unsigned char> hash = digest_bytes(v2 ? ess_digest : 0x2000, der->data, size_t(der->length));
    kesta_data_blob_free(der);
    Asn1Value cert_hash(KESTA_ASN1_TYPE_OCTETSTRING, kesta_asn1_octetstring_new(hash.data(), int32_t(hash.size())));
    Asn1Value name(KESTA_ASN1_TYPE_X509GENERALNAME,
                   kesta_x509generalname_new_dirname(kesta_x509pubkeycert_getissuer(holder.value())));
    kesta_asn1_list *names = kesta_asn1_list_new();
    if (!cert_hash || !name || !names) {
        kesta_asn1_list_free(names, KESTA_ASN1_TYPE_X509GENERALNAME);
        throw std::bad_alloc();
    }
    // names receives a duplicate of the general name; names itself is freed once the IssuerSerial
    // has been made from it.
    kesta_asn1_list_put(names, kesta_asn1_dupobject(KESTA_ASN1_TYPE_X509GENERALNAME, name.as(), nullptr));
    Asn1Value issuer_serial(KESTA_ASN1_TYPE_ESS_ISSUERSERIAL,
                            kesta_ess_issuerserial_new(names, kesta_x509pubkeycert_getserialno(holder.value())));
    kesta_asn1_list_free(names, KESTA_ASN1_TYPE_X509GENERALNAME);
    if (!issuer_serial) throw std::bad_alloc();
    kesta_asn1_list *ids = kesta_asn1_list_new();
    if (!ids) throw std::bad_alloc();
    void *made = nullptr;
    int32_t id_type = KESTA_ASN1_TYPE_ESS_CERTID;
    void *result = nullptr;
    if (!v2) {
        made = kesta_ess_certid_new(cert_hash.as<kesta_asn1_octetstring>(), issuer_serial.as<kesta_ess_issuerserial>());
    } else {
        id_type = KESTA_ASN1_TYPE_ESS_CERTIDV2;
        kesta_x509algoid *alg = digest_algorithm(ess_digest);
        made = kesta_ess_certidv2_new(alg, cert_hash.as<kesta_asn1_octetstring>(),
                                      issuer_serial.as<kesta_ess_issuerserial>());
        kesta_asn1_value_free(KESTA_ASN1_TYPE_X509ALGOID, alg);
    }
    // If putting the identifier into the list fails, it is freed here. Either way, ids is freed
    // afterwards with the element type that matches.
    if (made && kesta_asn1_list_put(ids, made) == 1) {
        result = !v2 ? kesta_ess_signingcertificate_new(ids, nullptr)
                                : kesta_ess_signingcertificatev2_new(ids, nullptr);
    } else {
        kesta_asn1_value_free(id_type, made);
    }
    kesta_asn1_list_free(ids, id_type);
    if (!result) throw std::bad_alloc();
    return result;
}

bool Signer::set_ess(bool on)
{
    if (!usable_for_signing()) return false;
    // The new value is made before the old one is freed, so if make_ess throws, the current ess
    // stays as it was.
    void *value = on ? make_ess(false, 0) : nullptr;
    kesta_asn1_value_free(KESTA_ASN1_TYPE_ESS_SIGNINGCERTIFICATE, ess);
    ess = value;
    return true;
}

bool Signer::set_ess_v2(int32_t id)
{
    if (!usable_for_signing()) return false;
    // -1 clears the attribute; any other id must appear in kDigests.
    if (id != -1) {
        bool known = false;
        for (const DigestRow &d : kDigests) known = known || d.id == id;
        if (!known) return false;
    }
    // The same order as set_ess: build first, then free and replace.
    void *value = id == -1 ? nullptr : make_ess(true, id);
    kesta_asn1_value_free(KESTA_ASN1_TYPE_ESS_SIGNINGCERTIFICATEV2, ess_v2);
    ess_v2 = value;
    ess_v2_digest = id;
    return true;
}

bool Signer::wants_signed_attrs(const std::string &content_type) const
{
    return wants_signed_attrs(content_type, signing_time, ess, ess_v2);
}

bool Signer::wants_signed_attrs(const std::string &content_type, bool time, bool with_ess, bool with_ess_v2) const
{
    // Signed attributes are written whenever anything beyond content type and digest would appear,
    // or the content type is not plain data. Plain data with nothing extra returns false, and
    // build then signs the digest directly.
    return time || with_ess || with_ess_v2 || !added_signed.empty() || content_type != kIdData;
}

// Each attribute is written once as DER and the SET is sorted on those
// octets, which are the ones signed and carried: no attribute values are
// built, copied and encoded again on the way.
std::vector<unsigned char> Signer::signed_attributes_der(const std::string &content_type) const
{
    const AttributeOids &oids = attribute_oids();
    std::vector<std::vector<unsigned char>> attributes;
    // types runs parallel to attributes, so added attributes can be checked against the types
    // already written.
    std::vector<const char *> types;  // an added attribute of a type written here is left out
    auto add = [&](const char *type, std::vector<unsigned char> der) {
        attributes.push_back(std::move(der));
        types.push_back(type);
    };
    add(kAttrContentType,
        attribute_der(oids.content_type, content_type_der(content_type)));
    std::vector<unsigned char> md;
    // The message digest value is wrapped as an OCTET STRING, tag 0x04.
    der_put_header(md, 0x04, digest.size());
    der_put(md, digest);
    add(kAttrMessageDigest, attribute_der(oids.message_digest, md));
    if (signing_time) add(kAttrSigningTime, attribute_der(oids.signing_time, utc_time_der(signing_time)));
    if (ess)
        add(kAttrSigningCert,
            attribute_der(oids.signing_cert, der_of(KESTA_ASN1_TYPE_ESS_SIGNINGCERTIFICATE, ess)));
    if (ess_v2)
        add(kAttrSigningCertV2,
            attribute_der(oids.signing_cert_v2, der_of(KESTA_ASN1_TYPE_ESS_SIGNINGCERTIFICATEV2, ess_v2)));
    for (kesta_x500attribute *a : added_signed) {
        const char *oid = kesta_asn1_oid_getstring(kesta_x500attribute_gettype(a));
        bool present = false;
        for (const char *t : types) present = present || (oid && std::strcmp(t, oid) == 0);
        // An added attribute whose type the record already wrote is dropped, e.g. a signing time
        // added by hand when set_signing_time(true) is also in effect.
        if (present) continue;
        // Its values in DER order, on a copy: the record keeps them as given.
        Asn1Value copy(KESTA_ASN1_TYPE_PKCS10ATTRIBUTE, kesta_asn1_dupobject(KESTA_ASN1_TYPE_PKCS10ATTRIBUTE, a, nullptr));
        if (!copy) throw std::bad_alloc();
        // An attribute for which hascontext reports true, or whose sort fails, ends in fail("sort
        // fail").
        if (kesta_x500attribute_hascontext(copy.as<kesta_x500attribute>()) ||
            kesta_x500attribute_sort(copy.as<kesta_x500attribute>()) != 1)
            fail("sort fail", 0);
        add(oid, der_of(KESTA_ASN1_TYPE_PKCS10ATTRIBUTE, copy.as()));
    }
    // The SET OF is put into DER order on the finished encodings, using der_set_before.
    std::sort(attributes.begin(), attributes.end(), der_set_before);
    size_t content = 0;
    for (const auto &der : attributes) content += der.size();
    std::vector<unsigned char> set;
    set.reserve(der_header_size(content) + content);
    // The SET keeps its 0x31 identifier here. These are the octets that get signed; assemble swaps
    // only the first octet for [0].
    der_put_header(set, 0x31, content);
    for (const auto &der : attributes) der_put(set, der);
    return set;
}

kesta_asn1_list *Signer::take_unsigned(kesta_asn1_list *existing)
{
    // Pending attributes are appended to existing if there is one; otherwise a new list is made
    // only when something is pending. With nothing pending and no existing list, the result is
    // null.
    kesta_asn1_list *list = existing;
    for (auto &a : added_unsigned) {
        if (a.second) continue;
        auto *copy = static_cast<kesta_x500attribute *>(
            kesta_asn1_dupobject(KESTA_ASN1_TYPE_PKCS10ATTRIBUTE, a.first, nullptr));
        // A failed copy or put frees that copy and throws; copies already appended stay in the
        // list.
        if (!copy || (!list && !(list = kesta_asn1_list_new())) || kesta_asn1_list_put(list, copy) != 1) {
            kesta_asn1_value_free(KESTA_ASN1_TYPE_PKCS10ATTRIBUTE, copy);
            throw std::bad_alloc();
        }
        // Marked as taken, so a later call does not add it again.
        a.second = true;
    }
    return list;
}

namespace {

// Sets the signing prompt on a device key pair's handle for one signature
// and puts the previous one back afterwards.
class PromptScope {
public:
    // Only device key pairs that yield a device handle are touched. Empty text falls back to the
    // stock dialog string and forces kind to 1.
    PromptScope(Signer &signer, int32_t kind, const std::string &text) : signer_(signer)
    {
        if (signer.keypair.kp->kind != KESTA_PKI_KEYPAIR_DEVICE) return;
        device_ = KestaPKICryptoGetDeviceHandleFromKeypair(signer.keypair.kp);
        if (!device_) return;
        std::string prompt = text;
        if (prompt.empty()) {
            char *fallback = kesta::devices::DialogString(KESTA_PKI_PROMPT_SIGNEDDATA_SIGN);
            if (!fallback) return;
            prompt = fallback;
            kesta_free(fallback);
            kind = 1;
        }
        const char *current = kesta::devices::HandlePromptText(device_, KESTA_PKI_PROMPT_SIGN);
        // The previous prompt is stored on the Signer; an empty string stands for "none" and is
        // restored as null.
        signer.saved_prompt = current ? current : "";
        // For kind 1, only the first "%s" is replaced, with the display name of the holder
        // certificate.
        if (kind == 1 && prompt.find("%s") != std::string::npos) {
            prompt = replace_first_placeholder(prompt, prompt_display_name(signer.holder.cert()));
        }
        KestaPKICryptoSetSignPromptMsg(device_, 0, prompt.c_str());
        set_ = true;
    }
    ~PromptScope()
    {
        // The old prompt is restored only if this scope set a new one. The device handle is freed
        // whenever one was obtained.
        if (set_)
            KestaPKICryptoSetSignPromptMsg(device_, 0,
                                           signer_.saved_prompt.empty() ? nullptr : signer_.saved_prompt.c_str());
        if (device_) KestaPKICryptoFreeDevice(device_);
    }

private:
    Signer &signer_;
    KESTA_PKI_DEVICE device_ = nullptr;
    bool set_ = false;
};

}  // namespace

void Signer::build(const std::string &content_type, int32_t prompt_kind, const std::string &prompt_text,
                   const char *tsa)
{
    // Once a record is built or decoded, build does nothing.
    if (has_info()) return;
    // Signing needs a usable record with a signature number, a digest id and a known message
    // digest; otherwise fail is raised.
    if (!usable_for_signing() || signature < 0 || digest_id < 0 || !digest_known) fail("signer not ready", 0);
    if (by_key_id && !holder.subject_key_id()) fail("no subject key identifier", 0);
    const std::vector<unsigned char> signed_attrs =
        wants_signed_attrs(content_type) ? signed_attributes_der(content_type) : std::vector<unsigned char>();
    unsigned char *sig = nullptr;
    int32_t sig_length = 0;
    int32_t rc = 0;
    {
        PromptScope prompt(*this, prompt_kind, prompt_text);
        if (!signed_attrs.empty()) {
            // With signed attributes, their DER SET is passed whole to the signing call. Without
            // them, the precomputed digest is signed through SignHash.
            KESTA_PKI_SIGN s = KestaPKICryptoNewSign(keypair.kp, signature, nullptr);
            rc = s && KestaPKICryptoSignUpdate(s, signed_attrs.data(), int32_t(signed_attrs.size())) == 1 &&
                         KestaPKICryptoSignFinal(s, &sig, &sig_length) == 1
                     ? 1
                     : 0;
            if (s) KestaPKICryptoFreeSign(s);
        } else {
            rc = KestaPKICryptoSignHash(keypair.kp, signature, nullptr, digest.data(), int32_t(digest.size()), &sig,
                                        &sig_length);
        }
    }
    if (rc != 1) {
        // sig may have been allocated even though signing failed, so it is freed before fail.
        KestaPKICryptoFreeMemory(sig);
        fail("sign fail", 0);
    }
    // Any token state from decoding or an earlier attempt is cleared before a new token is
    // requested.
    has_token = false;
    token_texts = false;
    kesta_asn1_list *token_attr = nullptr;
    try {
        if (tsa) token_attr = obtain_token(tsa, sig, sig_length);
    } catch (...) {
        // If obtain_token throws, sig is freed here, because SignatureRelease does not exist yet.
        KestaPKICryptoFreeMemory(sig);
        throw;
    }
    // token_attrs owns the token attribute list, if one was returned.
    Asn1Value token_attrs(KESTA_ASN1_TYPE_PKCS10ATTRIBUTES, token_attr);
    // From this point sig is freed when build ends, on every path, including a throw from
    // assemble.
    struct SignatureRelease {
        unsigned char *sig;
        ~SignatureRelease() { KestaPKICryptoFreeMemory(sig); }
    } release_sig{sig};
    // The token attribute heads the unsigned attributes (a list only when
    // there is one).
    kesta_asn1_list *unsigned_list = take_unsigned(token_attr);
    // added_attrs owns the list only when take_unsigned created it. When a token list exists,
    // token_attrs already owns it, and the pending attributes were appended to that same list.
    Asn1Value added_attrs(KESTA_ASN1_TYPE_PKCS10ATTRIBUTES, token_attr ? nullptr : unsigned_list);
    assemble(signed_attrs, sig, sig_length, unsigned_list);
}

// The SignerInfo is written once from its parts and kept as those octets,
// which are what the message carries; the value is decoded only when a
// field of it is read (attributes, countersigning).
void Signer::assemble(const std::vector<unsigned char> &signed_attrs, const unsigned char *sig, int32_t sig_length,
                      kesta_asn1_list *unsigned_attrs)
{
    std::vector<unsigned char> sid;
    // A key identifier sid is [0] IMPLICIT, tag 0x80, holding the key-id octets. Otherwise it is
    // SEQUENCE { issuer, serialNumber }.
    if (by_key_id) {
        const kesta_data_blob *key_id = holder.subject_key_id();
        if (!key_id) fail("no subject key identifier", 0);
        der_put_header(sid, 0x80, size_t(key_id->length));
        der_put(sid, key_id->data, size_t(key_id->length));
    } else {
        kesta_x500name *issuer = kesta_x509pubkeycert_getissuer(holder.value());
        kesta_asn1_integer *serial = kesta_x509pubkeycert_getserialno(holder.value());
        if (!issuer || !serial) fail("no issuer and serial number", 0);
        std::vector<unsigned char> parts;
        der_put_value(parts, KESTA_ASN1_TYPE_X500NAME, issuer);
        der_put_value(parts, KESTA_ASN1_TYPE_INTEGER, serial);
        der_put_header(sid, 0x30, parts.size());
        der_put(sid, parts);
    }
    // Both algorithm identifiers come from the per-process caches, so they are not encoded again.
    const std::vector<unsigned char> &digest_alg = digest_algorithm_der(digest_id);
    const SignatureRow *row = signature_row(signature);
    if (!row) fail("bad sign algo", kErrBadSignAlgo);
    const std::vector<unsigned char> &sig_alg = row_der(kSignatures, *row);
    // The unsigned attributes as a SET, whose identifier becomes [1].
    const std::vector<unsigned char> unsigned_der =
        unsigned_attrs ? der_of(KESTA_ASN1_TYPE_PKCS10ATTRIBUTES, unsigned_attrs) : std::vector<unsigned char>();
    // The version is an INTEGER: 3 for a key-identifier sid and 1 for issuer and serial.
    const unsigned char version[] = {0x02, 0x01, static_cast<unsigned char>(by_key_id ? 3 : 1)};
    if (sig_length < 0) fail("sign fail", 0);
    // The signed attributes count at full size: swapping the identifier octet keeps their length.
    // For example, a 256-octet signature adds a 4-octet header plus 256 octets.
    const size_t total = sizeof version + sid.size() + digest_alg.size() + signed_attrs.size() + sig_alg.size() +
                         der_header_size(size_t(sig_length)) + size_t(sig_length) + unsigned_der.size();
    std::vector<unsigned char> der;
    der.reserve(der_header_size(total) + total);
    der_put_header(der, 0x30, total);
    der_put(der, version, sizeof version);
    der_put(der, sid);
    der_put(der, digest_alg);
    if (!signed_attrs.empty()) {
        der.push_back(0xA0);  // [0] IMPLICIT in place of the SET's identifier
        der_put(der, signed_attrs.data() + 1, signed_attrs.size() - 1);
    }
    der_put(der, sig_alg);
    der_put_header(der, 0x04, size_t(sig_length));
    der_put(der, sig, size_t(sig_length));
    if (!unsigned_der.empty()) {
        der.push_back(0xA1);  // [1] IMPLICIT
        der_put(der, unsigned_der.data() + 1, unsigned_der.size() - 1);
    }
    // info_ stays null; info() decodes these octets only when a field is read.
    info_der_ = std::move(der);
    info_version_ = by_key_id ? 3 : 1;
    der_signed_attrs_ = !signed_attrs.empty();
}

kesta_cmssignerinfo *Signer::info() const
{
    // A value already decoded is returned as it is; a record with neither a value nor DER returns
    // null.
    if (info_ || info_der_.empty()) return info_;
    void *value = nullptr;
    const int32_t used =
        kesta_asn1_mem_decode(info_der_.data(), int32_t(info_der_.size()), KESTA_ASN1_TYPE_CMSSIGNERINFO, &value);
    // The DER must decode completely; otherwise the partial value is freed and fail is raised.
    if (used != int32_t(info_der_.size()) || !value) {
        kesta_asn1_value_free(KESTA_ASN1_TYPE_CMSSIGNERINFO, value);
        fail("signer info decode", 0);
    }
    info_ = static_cast<kesta_cmssignerinfo *>(value);
    return info_;
}

void Signer::replace_info(kesta_cmssignerinfo *value)
{
    // The record takes ownership of value and drops the cached DER, so every later read uses the
    // value.
    kesta_asn1_value_free(KESTA_ASN1_TYPE_CMSSIGNERINFO, info_);
    info_ = value;
    info_der_.clear();
}

int32_t Signer::info_version() const
{
    // While only DER exists, the version stored by assemble is returned. With neither, or with an
    // unreadable integer, the result is 0.
    if (!info_ && !info_der_.empty()) return info_version_;
    int32_t v = 0;
    if (!info_ || kesta_asn1_integer_getlong(kesta_cmssignerinfo_getversion(info_), &v) != 1) return 0;
    return v;
}

int32_t Signer::info_length() const
{
    // The cached DER wins over the value. -1 means there is no record at all.
    if (!info_der_.empty()) return int32_t(info_der_.size());
    return info_ ? kesta_asn1_length(KESTA_ASN1_TYPE_CMSSIGNERINFO, info_) : -1;
}

void Signer::write_info(OutputStream &out) const
{
    // The stored octets are written unchanged; otherwise the decoded value is encoded, and with
    // neither, fail is raised.
    if (!info_der_.empty()) out.write(info_der_.data(), int32_t(info_der_.size()));
    else if (info_) out.encode(KESTA_ASN1_TYPE_CMSSIGNERINFO, info_);
    else fail("signer info missing", 0);
}

bool Signer::has_signed_attrs() const
{
    // Answered from the flag set by assemble, so the DER does not need decoding.
    if (!info_ && !info_der_.empty()) return der_signed_attrs_;
    return info_ && kesta_cmssignerinfo_hassignattrs(info_);
}

int32_t Signer::signed_attr_count() const
{
    // -1 means there is no record. Otherwise info() decodes the DER if needed, and a record
    // without the SET gives 0.
    if (!has_info()) return -1;
    kesta_asn1_list *l = kesta_cmssignerinfo_getsignattrs(info());
    return l ? kesta_asn1_list_getsize(l) : 0;
}

int32_t Signer::unsigned_attr_count() const
{
    // Same as signed_attr_count: -1 means no record, and an absent SET gives 0.
    if (!has_info()) return -1;
    kesta_asn1_list *l = kesta_cmssignerinfo_getunsignattrs(info());
    return l ? kesta_asn1_list_getsize(l) : 0;
}

}  // namespace kesta::msg
