// The RFC 3161 time-stamp client: a request over a message digest posted to
// a time-stamping authority, the answer's token checked as SignedData over a
// TSTInfo, and tokens that arrive on their own verified.
//
// Trust: a token is accepted only from the TSA certificate the trust
// environment names for the TSA, or, when none is named (a TSA given by its
// URL, a token verified on its own), from a certificate with the
// timeStamping extended key usage whose certification path validates
// against the trust environment's anchors (at the token's time for a token
// verified on its own).
#include <kesta/cert.h>
#include <kesta/msg.h>

#include "cms_common.h"

#include <cstring>
#include <memory>
#include <optional>
#include <string>

using namespace kesta::msg;

// Carries one time-stamp exchange. The setters fill in the TSA, hash algorithm, imprint and
// policy. KestaPKIMsgTimeStampGetResponse builds a request with a fresh nonce, posts it to the
// TSA's URL and hands the answer to check_answer. check_answer verifies the token, checks or pins
// the TSA certificate and copies policy, serial number and time into the handle.
// KestaPKIMsgVerifyTimeStampToken instead fills a handle from a token the caller already holds.
// Once an answer arrives or a token is verified the handle is read_only: the setters leave it
// unchanged and nothing more is posted. The handle owns its TSA certificate and token.
struct kesta_pki_timestamp {
    // Set once an answer has been received (before it is checked) or a token verified. Every
    // setter and KestaPKIMsgTimeStampGetResponse then refuse, so one handle posts at most one
    // answered request.
    bool read_only = false;
    // serial and time stay empty until a token is accepted. policy is either the one asked for or,
    // when none was asked for, the one the token names.
    std::optional<std::string> name, url, policy, serial, time;
    // Cleared only for a token verified on its own. When false the request carries no nonce, and
    // same_nonce demands that the token carry none either.
    bool with_nonce = true;
    // Drawn anew by each request() call and kept so that same_nonce can compare the answer against
    // exactly what was sent.
    unsigned char nonce[20] = {};
    bool cert_req = true;
    // An id from kHashes, or -1 while unset. hash_row(-1) finds no row, so nothing that needs the
    // algorithm proceeds.
    int32_t hash = -1;
    // -1 while no imprint is held. request() compares this with the chosen row's imprint_length
    // before building anything.
    int32_t imprint_length = -1;
    // Sized above the largest table length (64), so a verified token's digest of up to 128 bytes
    // can also be kept.
    unsigned char imprint[128] = {};
    // Either pinned from the trust environment by KestaPKIMsgTimeStampSetTSA or, when nothing was
    // pinned, set to the signer that passed path validation.
    KESTA_PKI_CERT *tsa_cert = nullptr;
    // DER of the last token whose signature and TSA were accepted. It is dropped whenever
    // verification or the TSA check fails.
    kesta_data_blob *token = nullptr;

    ~kesta_pki_timestamp()
    {
        kesta_cert_free(tsa_cert);
        kesta_data_blob_free(token);
    }
    // Takes ownership of cert and frees the certificate held before; nullptr just clears it.
    void set_tsa_cert(KESTA_PKI_CERT *cert)
    {
        kesta_cert_free(tsa_cert);
        tsa_cert = cert;
    }
    void drop_token()
    {
        kesta_data_blob_free(token);
        token = nullptr;
    }
};

namespace {

constexpr char kTstInfoOid[] = "1.2.840.113549.1.9.16.1.4";
constexpr char kTimeStampingOid[] = "1.3.6.1.5.5.7.3.8";
constexpr char kExtKeyUsageOid[] = "2.5.29.37";
// Returned by KestaPKIMsgTimeStampSetHashAlgorithm when the table allows an id but the trust
// environment does not accept it.
constexpr int32_t kHashNotAcceptable = -16;

// One supported algorithm. request() needs its OID and compares the held imprint length with
// imprint_length; tokens are matched to a row by OID alone.
struct HashRow {
    int32_t id;
    int32_t imprint_length; // -1: no imprint is taken
    const char *oid;
    bool settable;          // by KestaPKIMsgTimeStampSetHashAlgorithm
};
// The 0x1000 row cannot be chosen through KestaPKIMsgTimeStampSetHashAlgorithm and never takes an
// imprint from KestaPKIMsgTimeStampSetMessageImprint. The 0x7000 row can be chosen, but request()
// refuses it for want of an OID.
constexpr HashRow kHashes[] = {
    {0x1000, -1, "1.2.840.113549.2.5", false},
    {0x2000, 20, "1.3.14.3.2.26", true},
    {0x3000, 28, "2.16.840.1.101.3.4.2.4", true},
    {0x4000, 32, "2.16.840.1.101.3.4.2.1", true},
    {0x5000, 48, "2.16.840.1.101.3.4.2.2", true},
    {0x6000, 64, "2.16.840.1.101.3.4.2.3", true},
    {0x7000, -1, nullptr, true}, // SM3: no OID for requests, not recognised in tokens
};

// Linear search by id; gives nullptr for any id not in the table, including the unset value -1.
const HashRow *hash_row(int32_t id)
{
    for (const auto &row : kHashes)
        if (row.id == id) return &row;
    return nullptr;
}

// Compares OID text exactly. A null oid gives nullptr, and rows without an OID are never returned.
const HashRow *hash_row_of_oid(const char *oid)
{
    if (!oid) return nullptr;
    for (const auto &row : kHashes)
        if (row.oid && std::strcmp(row.oid, oid) == 0) return &row;
    return nullptr;
}

// Copies a string allocated by the library into an owned value and frees the original, so callers
// hold no library memory; null becomes nullopt.
std::optional<std::string> take_text(char *text)
{
    std::optional<std::string> out;
    if (text) out = text;
    kesta_free(text);
    return out;
}

bool is_http_url(const std::string &text)
{
    auto starts = [&](const char *prefix) { return strncasecmp(text.c_str(), prefix, std::strlen(prefix)) == 0; };
    return starts("http://") || starts("https://");
}

// Only a return of exactly 1 counts; any other value, including an error, is treated as refusal.
bool hash_acceptable(int32_t id)
{
    return KestaPKIEnvIsAcceptableHashAlgorithm(id) == 1;
}

// True only when the certificate has extensions, one of them is the extended key usage, and its
// list contains the timeStamping purpose. Any step that yields nothing gives false.
bool has_time_stamping_usage(KESTA_PKI_CERT *cert)
{
    if (!cert || !kesta_cert_hasexts(cert)) return false;
    kesta_cert_exts *exts = kesta_cert_getexts(cert);
    kesta_cert_ext *ext = exts ? kesta_cert_exts_find(exts, kExtKeyUsageOid) : nullptr;
    kesta_cert_exts_free(exts);
    kesta_cert_extkeyusage *eku = ext ? kesta_cert_ext_toextkeyusage(ext) : nullptr;
    kesta_cert_ext_free(ext);
    bool found = false;
    const int32_t count = eku ? kesta_cert_extkeyusage_getitemcount(eku) : 0;
    // Stops at the first match; each purpose string is freed before the next is read.
    for (int32_t i = 0; i < count && !found; ++i) {
        char *purpose = kesta_cert_extkeyusage_getitem(eku, i);
        found = purpose && std::strcmp(purpose, kTimeStampingOid) == 0;
        kesta_free(purpose);
    }
    kesta_cert_extkeyusage_free(eku);
    return found;
}

// Every certificate of a store (a new store of copies, closed here) handed
// to add; false when the store is missing.
template <typename Add>
bool add_store_certs(KESTA_PKI_CERT_STORE *store, Add add)
{
    if (!store) return false;
    const int32_t count = kesta_cert_store_getcertcount(store);
    for (int32_t i = 0; i < count; ++i) {
        KESTA_PKI_CERT *cert = kesta_cert_store_getcert(store, i);
        if (cert) add(cert);
        kesta_cert_free(cert);
    }
    // The store is closed after the loop, so a caller must not use it again.
    kesta_cert_store_close(store);
    return true;
}

// A TSA certificate that no configuration names: the timeStamping usage and
// a certification path that validates against the trust environment's
// anchors and CA certificates at time (NULL: now). RFC 3161 requires the
// TSA certificate's extended key usage to be critical, and path validation
// does not process that extension, so it is accepted here, where its
// content was checked above.
bool trusted_unpinned_tsa(KESTA_PKI_CERT *cert, const char *time)
{
    // The usage is checked first, so a certificate without it is rejected before any store is
    // read.
    if (!has_time_stamping_usage(cert)) return false;
    std::unique_ptr<KESTA_PKI_CERT_VERIFIER, decltype(&KestaPKICertFreeVerify)> verifier(KestaPKICertNewVerify(),
                                                                                      &KestaPKICertFreeVerify);
    if (!verifier) return false;
    KESTA_PKI_CERT_VERIFIER *v = verifier.get();
    auto add_root = [v](KESTA_PKI_CERT *c) { KestaPKICertVerifyAddRootCert(v, c); };
    auto add_ca = [v](KESTA_PKI_CERT *c) { KestaPKICertVerifyAddCACert(v, c); };
    // Both stores are required. A missing anchor store rejects the certificate before the CA store
    // is even fetched.
    if (!add_store_certs(KestaPKICertGetTrustAnchor(), add_root) || !add_store_certs(KestaPKICertGetCACert(), add_ca))
        return false;
    if (KestaPKICertVerifyAddIgnoreExtension(v, kExtKeyUsageOid) != 1) return false;
    // A time the verifier will not take rejects the certificate rather than falling back to now.
    if (time && KestaPKICertVerifySetVerifyTime(v, time) != 1) return false;
    int32_t status = -1;
    KESTA_PKI_REVOKED_CERT *revoked = nullptr; // written only for a revoked status, which is not asked for
    // Only a return of 1 accepts. status is not consulted, and revoked is freed on every path.
    const bool ok = KestaPKICertVerify(v, cert, &status, &revoked) == 1;
    if (revoked) KestaPKICertFreeRevokedCert(revoked);
    return ok;
}

// Writes the magnitude in decimal and prefixes a minus for a negative value, so an integer of -300
// gives "-300". Gives nullopt when value is null or conversion fails.
std::optional<std::string> decimal(const kesta_asn1_integer *value)
{
    kesta_biginteger *number = value ? kesta_asn1_integer_getbigintger(value) : nullptr;
    if (!number) return std::nullopt;
    char *digits = nullptr;
    int32_t count = 0;
    std::optional<std::string> out;
    if (kesta_biginteger_unsigned_todec(number, &digits, &count) == 1 && count >= 0) {
        // The digits appended after the sign (not the sign inserted before
        // them): GCC 12 warns falsely about overlapping copies in a prepend.
        std::string text = kesta_biginteger_getsign(number) < 0 ? "-" : "";
        out = text.append(digits, size_t(count));
    }
    kesta_free(digits);
    kesta_biginteger_free(number);
    return out;
}

// Converts to UTC, renders the result with time_text and copies the text out. Gives nullopt when
// either conversion yields nothing.
std::optional<std::string> utc_text(const kesta_asn1_time *value)
{
    kesta_time *t = value ? kesta_asn1_time_getutctime(value) : nullptr;
    if (!t) return std::nullopt;
    char *text = time_text(t);
    kesta_time_free(t);
    std::optional<std::string> out;
    if (text) out = text;
    KestaPKICryptoFreeMemory(text);
    return out;
}

// What a verified token holds.
struct Token {
    kesta_tsp_tstinfo *tst_info = nullptr;
    // Owned here. A caller keeps the signer by copying the pointer and setting this field to
    // nullptr, so the destructor does not free it.
    KESTA_PKI_CERT *signer = nullptr;
    Token() = default;
    Token(const Token &) = delete;
    Token &operator=(const Token &) = delete;
    ~Token()
    {
        kesta_asn1_value_free(KESTA_ASN1_TYPE_TSP_TSTINFO, tst_info);
        kesta_cert_free(signer);
    }
};

// kNoSigner is a token that passed every check but whose signing certificate could not be taken;
// every caller here treats it as a failure.
enum class TokenCheck { kOk, kBad, kNoSigner };

// Verifies a token as SignedData over one TSTInfo with one signer that
// carries an ESS signing-certificate attribute. extra: a certificate to
// offer the verifier; check_validity: the signer must be valid now.
TokenCheck verify_token(const unsigned char *der, int32_t length, KESTA_PKI_CERT *extra, bool check_validity,
                        Token *out)
{
    KESTA_PKI_MSG_SIGNEDDATA sd = KestaPKIMsgNewSignedData(0);
    if (!sd) throw std::bad_alloc();
    // Frees the SignedData on every return path, including the early kBad ones.
    struct Free {
        KESTA_PKI_MSG_SIGNEDDATA sd;
        ~Free() { KestaPKIMsgFreeSignedData(sd); }
    } guard{sd};
    // The extra certificate joins the message's certificates, letting a token that does not embed
    // the TSA certificate still be verified.
    if (extra && KestaPKIMsgSignedDataAddCert(sd, extra) != 1) return TokenCheck::kBad;
    // Turned off only for a token checked after the fact, whose signer may no longer be valid now.
    if (!check_validity && KestaPKIMsgSignedDataSetIntegerAttribute(sd, KESTA_MSG_SD_CHECK_VALIDITY, 0, 0) != 1)
        return TokenCheck::kBad;
    unsigned char *content = nullptr;
    int32_t content_length = 0;
    // Any content written is freed on failure as well.
    if (KestaPKIMsgSignedDataVerify(sd, der, length, &content, &content_length) != 1) {
        KestaPKICryptoFreeMemory(content);
        return TokenCheck::kBad;
    }
    void *info = nullptr;
    const int32_t taken = kesta_asn1_mem_decode(content, content_length, KESTA_ASN1_TYPE_TSP_TSTINFO, &info);
    // The TSTInfo must take all of the content; trailing bytes make the token bad.
    const bool whole = taken == content_length;
    KestaPKICryptoFreeMemory(content);
    // Stored before the checks below, so Token's destructor frees it on every path.
    out->tst_info = static_cast<kesta_tsp_tstinfo *>(info);
    int32_t signers = 0, ess = -1, ess_v2 = -1;
    char *type = nullptr;
    // The getters' return codes are not checked. Their defaults (0 signers, -1 for both ESS
    // values, a null type) fail the test below when a read fails.
    KestaPKIMsgSignedDataGetIntegerAttribute(sd, KESTA_MSG_SD_SIGNER_COUNT, 0, &signers);
    KestaPKIMsgSignedDataGetStringAttribute(sd, KESTA_MSG_SD_CONTENT_TYPE, 0, &type);
    const bool tst_type = type && std::strcmp(type, kTstInfoOid) == 0;
    KestaPKICryptoFreeMemory(type);
    KestaPKIMsgSignedDataGetIntegerAttribute(sd, KESTA_MSG_SD_ESS_CERT, 0, &ess);
    KestaPKIMsgSignedDataGetIntegerAttribute(sd, KESTA_MSG_SD_ESS_CERT_V2, 0, &ess_v2);
    // A token with two signers fails here even when both signatures verify.
    if (!whole || !out->tst_info || signers != 1 || !tst_type || (ess != 1 && ess_v2 < 0)) return TokenCheck::kBad;
    // The signer is taken only after every check has passed.
    out->signer = KestaPKIMsgSignedDataGetSignCert(sd, 0);
    return out->signer ? TokenCheck::kOk : TokenCheck::kNoSigner;
}

// The serial number and time of a TSTInfo into the handle; false when
// either cannot be converted.
bool read_serial_and_time(kesta_pki_timestamp *h, kesta_tsp_tstinfo *info)
{
    h->serial = decimal(kesta_tsp_tstinfo_getsn(info));
    h->time = utc_text(kesta_tsp_tstinfo_getgentime(info));
    return h->serial && h->time;
}

// The token's algorithm must map through kHashes to the handle's own hash id, and its digest must
// equal the held imprint byte for byte. For example, hash 0x4000 with a 32-byte imprint matches
// only a 32-byte digest under that row's OID.
bool same_imprint(const kesta_pki_timestamp *h, kesta_pkcsdigistinfo *imprint)
{
    const HashRow *row = hash_row_of_oid(kesta_asn1_oid_getstring(kesta_x509algoid_getalgo(kesta_pkcsdigistinfo_getalgo(imprint))));
    if (!row || row->id != h->hash) return false;
    kesta_data_blob *digest = kesta_asn1_octetstring_getblob(kesta_pkcsdigistinfo_getdigest(imprint));
    const bool same = digest && digest->length == h->imprint_length &&
                      std::memcmp(digest->data, h->imprint, size_t(h->imprint_length)) == 0;
    kesta_data_blob_free(digest);
    return same;
}

// When the request sent no nonce, the token must carry none. Otherwise the 20 bytes that were sent
// are rebuilt as an unsigned integer and compared as integers with the token's nonce.
bool same_nonce(const kesta_pki_timestamp *h, const kesta_asn1_integer *nonce)
{
    if (!h->with_nonce) return nonce == nullptr;
    if (!nonce) return false;
    Asn1Value sent(KESTA_ASN1_TYPE_INTEGER, kesta_asn1_unsigned_integer_new(h->nonce, sizeof h->nonce));
    if (!sent) throw std::bad_alloc();
    return kesta_asn1_integer_equals(sent.as<kesta_asn1_integer>(), nonce) == 1;
}

// Builds the DER TimeStampReq, or returns nullptr. Acceptance by the environment is checked again
// here because KestaPKIMsgTimeStampSetTSA sets the hash from the environment without that check.
kesta_data_blob *request(kesta_pki_timestamp *h)
{
    const HashRow *row = hash_row(h->hash);
    if (!row || !row->oid || h->imprint_length != row->imprint_length || !hash_acceptable(h->hash)) return nullptr;
    Asn1Value oid(KESTA_ASN1_TYPE_OID, kesta_asn1_oid_new(row->oid));
    Asn1Value algorithm(KESTA_ASN1_TYPE_X509ALGOID, oid ? kesta_x509algoid_new_without_param(oid.as<kesta_asn1_oid>()) : nullptr);
    Asn1Value digest(KESTA_ASN1_TYPE_OCTETSTRING, kesta_asn1_octetstring_new(h->imprint, h->imprint_length));
    if (!algorithm || !digest) return nullptr;
    Asn1Value imprint(KESTA_ASN1_TYPE_TSP_MESSAGEIMPRINT,
                      kesta_pkcsdigistinfo_new(algorithm.as<kesta_x509algoid>(), digest.as<kesta_asn1_octetstring>()));
    Asn1Value policy(KESTA_ASN1_TYPE_OID, h->policy ? kesta_asn1_oid_new(h->policy->c_str()) : nullptr);
    // A policy text that cannot become an OID fails the request rather than being dropped.
    if (!imprint || (h->policy && !policy)) return nullptr;
    // A fresh nonce is drawn on each call and kept in h, so same_nonce checks the answer against
    // this very request.
    if (KestaPKICryptoGenerateRandom(KestaPKICryptoGetPseudoDevice(), sizeof h->nonce, h->nonce) != 1) return nullptr;
    // Clears the top bit of the first byte, so the 20-byte value stays below 2^159; for example a
    // first byte of 0xC3 becomes 0x43.
    h->nonce[0] &= 0x7f;
    Asn1Value nonce(KESTA_ASN1_TYPE_INTEGER, kesta_asn1_unsigned_integer_new(h->nonce, sizeof h->nonce));
    Asn1Value version(KESTA_ASN1_TYPE_INTEGER, kesta_asn1_integer_value(1));
    Asn1Value cert_req(KESTA_ASN1_TYPE_BOOLEAN, h->cert_req ? kesta_asn1_boolean_true() : kesta_asn1_boolean_false());
    if (!nonce || !version || !cert_req) return nullptr;
    Asn1Value req(KESTA_ASN1_TYPE_TSP_TIMESTAMPREQ,
                  kesta_tsp_timestampreq_new(version.as<kesta_asn1_integer>(), imprint.as<kesta_pkcsdigistinfo>(),
                                             policy.as<kesta_asn1_oid>(),
                                             h->with_nonce ? nonce.as<kesta_asn1_integer>() : nullptr,
                                             cert_req.as<kesta_asn1_boolean>(), nullptr));
    // KestaPKIMsgTimeStampGetResponse frees the returned blob after posting it.
    return req ? kesta_asn1_mem_encode(KESTA_ASN1_TYPE_TSP_TIMESTAMPREQ, req.as()) : nullptr;
}

// The status of an answer (the table of KestaPKIMsgTimeStampGetResponse).
int32_t check_answer(kesta_pki_timestamp *h, const unsigned char *body, int32_t length)
{
    // Returns 0 or 1 (granted, grantedWithMods) with a verified token kept, and 2 to 5 as sent.
    // Returns -2 when the signer is neither the pinned nor a path-validated TSA, and -1 for
    // anything malformed or not matching the request.
    void *value = nullptr;
    const int32_t taken = kesta_asn1_mem_decode(body, length, KESTA_ASN1_TYPE_TSP_TIMESTAMPRESP, &value);
    Asn1Value resp(KESTA_ASN1_TYPE_TSP_TIMESTAMPRESP, value);
    // The answer must decode in full; a body with trailing bytes is rejected.
    if (!resp || taken != length) return -1;
    auto *answer = resp.as<kesta_tsp_timestampresp>();
    int32_t status = -1;
    kesta_tsp_pkistatusinfo *info = kesta_tsp_timestampresp_getstatus(answer);
    if (!info || kesta_asn1_integer_getlong(kesta_tsp_pkistatusinfo_getstatus(info), &status) != 1) return -1;
    // Statuses 2 to 5 return before any token is looked at, so the handle's token, serial and time
    // are left untouched.
    if (status >= 2 && status <= 5) return status;
    if (status != 0 && status != 1) return -1;

    kesta_pkcs7contentinfo *token = kesta_tsp_timestampresp_gettoken(answer);
    if (!token) return -1;
    // Any earlier token is dropped first, so a failed verification below never leaves a stale one
    // behind.
    h->drop_token();
    // The kept token is this re-encoding of the decoded ContentInfo, and verification runs over
    // the same bytes that are kept.
    h->token = kesta_asn1_mem_encode(KESTA_ASN1_TYPE_PKCS7CONTENTINFO, token);
    if (!h->token) throw std::bad_alloc();
    Token verified;
    // Verified with the signer required to be valid now.
    if (verify_token(h->token->data, h->token->length, nullptr, true, &verified) != TokenCheck::kOk) {
        h->drop_token();
        return -1;
    }
    // A pinned TSA certificate must compare equal to the signer; otherwise the result is -2.
    if (h->tsa_cert) {
        if (kesta_cert_cmp(h->tsa_cert, verified.signer) != 0) {
            h->drop_token();
            return -2;
        }
    } else {
        // With nothing pinned, the signer must carry the timeStamping usage and validate now. On
        // success it becomes the handle's TSA certificate.
        if (!trusted_unpinned_tsa(verified.signer, nullptr)) {
            h->drop_token();
            return -2;
        }
        h->set_tsa_cert(verified.signer);
        // Ownership moves to the handle; clearing the field stops Token's destructor from freeing
        // it.
        verified.signer = nullptr;
    }
    auto *tst = verified.tst_info;
    if (!same_imprint(h, kesta_tsp_tstinfo_getmessageimprint(tst))) return -1;
    if (!same_nonce(h, kesta_tsp_tstinfo_getnonce(tst))) return -1;
    const char *policy = kesta_asn1_oid_getstring(kesta_tsp_tstinfo_getpolicy(tst));
    // A policy that was asked for must be the token's own. Otherwise the token's policy, if it
    // names one, is adopted.
    if (h->policy) {
        if (!policy || *h->policy != policy) return -1;
    } else if (policy) {
        h->policy = policy;
    }
    // Serial number and time are read last, so they are set only when every other check has
    // passed.
    if (!read_serial_and_time(h, tst)) return -1;
    return status;
}

int32_t copy_out(const unsigned char *bytes, int32_t length, unsigned char **out, int32_t *out_length)
{
    return hand_out(bytes, size_t(length), out, out_length);
}

} // namespace

extern "C" {

KESTA_EXPORT KESTA_PKI_TIMESTAMP KestaPKIMsgNewTimeStamp(void)
{
    return guarded<KESTA_PKI_TIMESTAMP>(nullptr, [] { return new kesta_pki_timestamp; });
}

// Deleting nullptr does nothing, so a null handle also returns 1.
KESTA_EXPORT int32_t KestaPKIMsgFreeTimeStamp(KESTA_PKI_TIMESTAMP handle)
{
    delete handle;
    return 1;
}

// Names the TSA either by a name the trust environment knows or by an HTTP(S) URL; a null tsa uses
// the environment's default name. On every 0 return the handle is left unchanged.
KESTA_EXPORT int32_t KestaPKIMsgTimeStampSetTSA(KESTA_PKI_TIMESTAMP handle, const char *tsa)
{
    if (!handle) return -2;
    if (handle->read_only) return 0;
    return guarded<int32_t>(0, [&] {
        std::optional<std::string> name;
        if (tsa) name = tsa;
        else name = take_text(KestaPKIEnvGetDefaultTSA());
        if (!name) return 0;
        std::optional<std::string> url = take_text(KestaPKIEnvGetTSAURL(name->c_str()));
        // A name with a URL in the environment must also have a TSA certificate to pin. Hash and
        // policy come from the environment, and the imprint is cleared because its length depends
        // on the hash.
        if (url) {
            if (!is_http_url(*url)) return 0;
            KESTA_PKI_CERT *cert = KestaPKIEnvGetTSACert(name->c_str());
            if (!cert) return 0;
            handle->name = name;
            handle->url = url;
            handle->set_tsa_cert(cert);
            // Not checked against the table or the environment here; request() does both before
            // anything is posted.
            handle->hash = KestaPKIEnvGetTSAHashAlgorithm(name->c_str());
            handle->policy = take_text(KestaPKIEnvGetTSAPolicy(name->c_str()));
            handle->imprint_length = -1;
            return 1;
        }
        // Without an environment entry, the text itself must be the URL. Name, policy, pinned
        // certificate and hash are all cleared, so the caller must set hash and imprint, and the
        // answer's signer is trusted only through path validation.
        if (!is_http_url(*name)) return 0;
        handle->url = name;
        handle->name.reset();
        handle->policy.reset();
        handle->set_tsa_cert(nullptr);
        handle->hash = -1;
        handle->imprint_length = -1;
        return 1;
    });
}

// Checks run in order. An id the table lacks or marks unsettable gives -1, even on a read-only
// handle. A read-only handle then gives 0, and refusal by the environment gives
// kHashNotAcceptable.
KESTA_EXPORT int32_t KestaPKIMsgTimeStampSetHashAlgorithm(KESTA_PKI_TIMESTAMP handle, int32_t hashId)
{
    if (!handle) return -2;
    const HashRow *row = hash_row(hashId);
    if (!row || !row->settable) return -1;
    if (handle->read_only) return 0;
    if (!hash_acceptable(hashId)) return kHashNotAcceptable;
    // The held imprint is kept. One of a different length makes request() fail until a matching
    // imprint is set, e.g. 32 held bytes after switching to 0x5000, which needs 48.
    handle->hash = hashId;
    return 1;
}

KESTA_EXPORT int32_t KestaPKIMsgTimeStampSetMessageImprint(KESTA_PKI_TIMESTAMP handle, const unsigned char *digest,
                                                           int32_t length)
{
    if (!handle) return -2;
    if (!digest) return -1;
    if (handle->read_only) return 0;
    // The hash must be set first, because the length must equal its row's. With hash 0x3000 only
    // 28 bytes are accepted, and an unset hash gives 0.
    const HashRow *row = hash_row(handle->hash);
    if (!row || row->imprint_length < 0 || length != row->imprint_length) return 0;
    std::memcpy(handle->imprint, digest, size_t(length));
    handle->imprint_length = length;
    return 1;
}

KESTA_EXPORT int32_t KestaPKIMsgTimeStampSetPolicy(KESTA_PKI_TIMESTAMP handle, const char *policy)
{
    if (!handle) return -2;
    if (handle->read_only) return 0;
    return guarded<int32_t>(0, [&] {
        // A null policy clears it, so the request asks for none and the token's policy is adopted.
        if (!policy) {
            handle->policy.reset();
            return 1;
        }
        if (!is_oid_text(policy)) return 0;
        handle->policy = policy;
        return 1;
    });
}

KESTA_EXPORT int32_t KestaPKIMsgTimeStampGetResponse(KESTA_PKI_TIMESTAMP handle, int32_t *status)
{
    if (!handle) return -2;
    // Needs a URL from KestaPKIMsgTimeStampSetTSA. A return of 1 means an answer arrived and
    // *status holds check_answer's code; 0 means nothing was received.
    if (!status || handle->read_only || !handle->url) return 0;
    return guarded<int32_t>(0, [&] {
        kesta_data_blob *body = request(handle);
        // A request that cannot be built returns 0 without making the handle read-only, so the
        // caller can correct it and try again.
        if (!body) return 0;
        unsigned char *answer = nullptr;
        int32_t length = 0;
        const int posted =
            kesta_ocsp_httppost(handle->url->c_str(), body, "application/timestamp-query", &answer, &length);
        kesta_data_blob_free(body);
        if (posted != 1 || !answer || length <= 0) {
            kesta_free(answer);
            return 0;
        }
        // Marked read-only before the answer is checked, so even a rejected answer ends the
        // handle's use for requests.
        handle->read_only = true;
        // answer is freed on the exception path too before the exception is rethrown.
        try {
            *status = check_answer(handle, answer, length);
        } catch (...) {
            kesta_free(answer);
            throw;
        }
        kesta_free(answer);
        return 1;
    });
}

KESTA_EXPORT int32_t KestaPKIMsgTimeStampGetTimeStampToken(KESTA_PKI_TIMESTAMP handle, unsigned char **out,
                                                           int32_t *outLength)
{
    if (!handle) return -2;
    if (!out || !outLength) return -1;
    // A token is held only after check_answer accepted its signature and TSA, or after
    // KestaPKIMsgVerifyTimeStampToken succeeded.
    if (!handle->token) return 0;
    return copy_out(handle->token->data, handle->token->length, out, outLength);
}

KESTA_EXPORT KESTA_PKI_CERT *KestaPKIMsgTimeStampGetTSACert(KESTA_PKI_TIMESTAMP handle)
{
    // Hands out a kesta_cert_dup of the held certificate, never the handle's own pointer.
    return handle && handle->tsa_cert ? kesta_cert_dup(handle->tsa_cert) : nullptr;
}

KESTA_EXPORT int32_t KestaPKIMsgTimeStampGetHashAlgorithm(KESTA_PKI_TIMESTAMP handle)
{
    // A null handle reads as -1, the same as an unset algorithm.
    return handle ? handle->hash : -1;
}

KESTA_EXPORT int32_t KestaPKIMsgTimeStampGetMessageImprint(KESTA_PKI_TIMESTAMP handle, unsigned char **out,
                                                           int32_t *outLength)
{
    if (!handle) return -2;
    if (!out || !outLength) return -1;
    // An imprint is held after KestaPKIMsgTimeStampSetMessageImprint, or after a verified token's
    // digest was recorded.
    if (handle->imprint_length < 0) return 0;
    return copy_out(handle->imprint, handle->imprint_length, out, outLength);
}

KESTA_EXPORT char *KestaPKIMsgTimeStampGetTime(KESTA_PKI_TIMESTAMP handle)
{
    // time is set only by read_serial_and_time on an accepted token, so this returns null before
    // that.
    return handle && handle->time ? guarded<char *>(nullptr, [&] { return result_strdup(handle->time->c_str()); })
                                  : nullptr;
}

KESTA_EXPORT char *KestaPKIMsgTimeStampGetPolicy(KESTA_PKI_TIMESTAMP handle)
{
    return handle && handle->policy ? guarded<char *>(nullptr, [&] { return result_strdup(handle->policy->c_str()); })
                                    : nullptr;
}

KESTA_EXPORT char *KestaPKIMsgTimeStampGetSerialNumber(KESTA_PKI_TIMESTAMP handle)
{
    // Decimal text, with a minus sign for a negative serial number.
    return handle && handle->serial ? guarded<char *>(nullptr, [&] { return result_strdup(handle->serial->c_str()); })
                                    : nullptr;
}

// Checks a token the caller holds. The signature is verified without a validity check, the
// signer's path is validated at the token's own time, and the results go into a new read-only
// handle. cert is only offered to the verifier and is never pinned; trust still needs the
// timeStamping usage and a validating path.
KESTA_EXPORT KESTA_PKI_TIMESTAMP KestaPKIMsgVerifyTimeStampToken(const unsigned char *token, int32_t length,
                                                                KESTA_PKI_CERT *cert)
{
    if (!token || length <= 0) return nullptr;
    return guarded<KESTA_PKI_TIMESTAMP>(nullptr, [&]() -> KESTA_PKI_TIMESTAMP {
        Token verified;
        if (verify_token(token, length, cert, false, &verified) != TokenCheck::kOk) return nullptr;
        auto handle = std::make_unique<kesta_pki_timestamp>();
        handle->read_only = true;
        // No nonce was sent for this token, so none is expected.
        handle->with_nonce = false;
        auto *tst = verified.tst_info;
        if (!read_serial_and_time(handle.get(), tst)) return nullptr;
        // The TSA certificate may have expired since; its path must have
        // validated when the token was made.
        std::string at = *handle->time;
        if (!trusted_unpinned_tsa(verified.signer, at.c_str())) return nullptr;
        handle->set_tsa_cert(verified.signer);
        verified.signer = nullptr;
        // The caller's bytes are kept as given, not re-encoded.
        handle->token = kesta_data_blob_new(token, length);
        if (!handle->token) throw std::bad_alloc();
        if (const char *policy = kesta_asn1_oid_getstring(kesta_tsp_tstinfo_getpolicy(tst))) handle->policy = policy;
        kesta_pkcsdigistinfo *imprint = kesta_tsp_tstinfo_getmessageimprint(tst);
        const HashRow *row =
            hash_row_of_oid(kesta_asn1_oid_getstring(kesta_x509algoid_getalgo(kesta_pkcsdigistinfo_getalgo(imprint))));
        kesta_data_blob *digest = kesta_asn1_octetstring_getblob(kesta_pkcsdigistinfo_getdigest(imprint));
        // An algorithm OID with no row in kHashes, or a digest over 128 bytes, rejects the token
        // entirely.
        const bool ok = row && digest && digest->length <= int32_t(sizeof handle->imprint);
        if (ok) {
            handle->hash = row->id;
            handle->imprint_length = digest->length;
            std::memcpy(handle->imprint, digest->data, size_t(digest->length));
        }
        kesta_data_blob_free(digest);
        // The handle is released to the caller only on success; on every other return the
        // unique_ptr frees the half-filled handle.
        return ok ? handle.release() : nullptr;
    });
}

} // extern "C"
