// One signer of a SignedData object: a record made for signing (certificate
// holder and key pair) or read from a decoded SignerInfo; the tables of the
// digest and signature algorithms messages write and accept; the building of
// a SignerInfo with its signed attributes; the checks of a decoded one.
#pragma once

#include <kesta/asn1.h>
#include <kesta/device.h>

#include <string>
#include <utility>
#include <vector>

#include "cms_common.h"
#include "x509_pubkey_cert.h"

namespace kesta::msg {

inline constexpr char kIdSignedData[] = "1.2.840.113549.1.7.2";
// The DER of id-data and id-signedData, which every message written names.
inline constexpr unsigned char kIdDataDer[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
inline constexpr unsigned char kIdSignedDataDer[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
inline constexpr char kAttrContentType[] = "1.2.840.113549.1.9.3";
inline constexpr char kAttrMessageDigest[] = "1.2.840.113549.1.9.4";
inline constexpr char kAttrSigningTime[] = "1.2.840.113549.1.9.5";
inline constexpr char kAttrCountersignature[] = "1.2.840.113549.1.9.6";
inline constexpr char kAttrSigningCert[] = "1.2.840.113549.1.9.16.2.12";
inline constexpr char kAttrTimeStampToken[] = "1.2.840.113549.1.9.16.2.14";
inline constexpr char kAttrSigningCertV2[] = "1.2.840.113549.1.9.16.2.47";

// The octets of an OCTET STRING (empty when they cannot be read).
std::vector<unsigned char> octets_of(kesta_asn1_octetstring *s);
// Universal string types whose value octets are the content digested
// (segments of a constructed encoding joined).
bool is_string_tag(int32_t tag);
// Digest id of a signature number, -1 outside the table.
int32_t digest_of_signature(int32_t number);
// A new AlgorithmIdentifier of a digest id (NULL parameters for MD5 only);
// throws for an id outside the table.
kesta_x509algoid *digest_algorithm(int32_t digest_id);
// The DER of that AlgorithmIdentifier, encoded once per process.
const std::vector<unsigned char> &digest_algorithm_der(int32_t digest_id);
// The DER of a content type's OID (dotted text); throws code 5 for one that
// is not an OID.
std::vector<unsigned char> content_type_der(const std::string &type);
// The digest id of an AlgorithmIdentifier, -1 outside the table.
int32_t digest_id_of(const kesta_x509algoid *algorithm);
// The signature number a decoded signatureAlgorithm stands for with this
// digest; -1 when it is outside the table or does not fit the digest.
// paired false: the other OIDs give their own number whatever the digest.
int32_t signature_number_of(const kesta_x509algoid *algorithm, int32_t digest_id, bool paired);
// The signatureAlgorithm written for a signature number.
kesta_x509algoid *signature_algorithm(int32_t number);
// Digest of bytes on the software device.
std::vector<unsigned char> digest_bytes(int32_t digest_id, const unsigned char *bytes, size_t length);
// The first attribute of a type in an attribute list (borrowed), or NULL.
kesta_x500attribute *find_attribute(kesta_asn1_list *attributes, const char *oid);
// An Attribute from a dotted type and the DER of its SET OF values, which
// must be exactly one SET OF ANY of that length; throws otherwise.
kesta_x500attribute *attribute_from(const char *type, const unsigned char *value, int32_t length);
// A new Attribute {oid, {value as type}}.
kesta_x500attribute *make_attribute(const char *oid, int32_t type, void *value);

struct KeypairRef {
    KESTA_PKI_KEYPAIR kp = nullptr;
    KeypairRef() = default;
    explicit KeypairRef(KESTA_PKI_KEYPAIR k) : kp(k) {}
    ~KeypairRef() { reset(); }
    KeypairRef(const KeypairRef &) = delete;
    KeypairRef &operator=(const KeypairRef &) = delete;
    void reset(KESTA_PKI_KEYPAIR k = nullptr)
    {
        if (kp) KestaPKICryptoFreeKeypair(kp);
        kp = k;
    }
};

class Signer {
public:
    // For signing: shares the holder and takes its own key-pair reference.
    Signer(const X509PubKeyCert &holder, KESTA_PKI_KEYPAIR keypair);
    // From a decoded SignerInfo (copied); throws CCMSException codes 8-15.
    explicit Signer(kesta_cmssignerinfo *decoded);
    ~Signer();
    Signer(const Signer &) = delete;
    Signer &operator=(const Signer &) = delete;

    // Options of a signing record (false: refused).
    bool set_signature(int32_t number);
    bool set_signing_time(bool on);
    bool set_ess(bool on);
    bool set_ess_v2(int32_t digest_id);
    // Added attributes (values: the DER of a SET OF); a signed attribute of
    // a type the record writes itself, or after the SignerInfo exists, is
    // refused; one of the same type as an earlier one replaces it.
    bool add_signed_attribute(const char *type, const unsigned char *value, int32_t length);
    bool add_unsigned_attribute(const char *type, const unsigned char *value, int32_t length);
    bool usable_for_signing() const { return for_signing && keypair.kp && !holder.empty(); }

    // Whether the SignerInfo built for this record carries signed attributes;
    // the second form as it would with the signing time and the two ESS
    // attributes switched as given.
    bool wants_signed_attrs(const std::string &content_type) const;
    bool wants_signed_attrs(const std::string &content_type, bool time, bool with_ess, bool with_ess_v2) const;
    // Builds the SignerInfo once, the signing prompt (kind, text) set on the
    // key pair's device meanwhile; throws on failure.
    void build(const std::string &content_type, int32_t prompt_kind, const std::string &prompt_text,
               const char *tsa = nullptr);

    // Unsigned attributes of the SignerInfo to be: the token attribute (if
    // any) and the added ones not yet copied, which are then marked copied.
    kesta_asn1_list *take_unsigned(kesta_asn1_list *existing);

    // Asks the time-stamping authority (name or URL) for a token over the
    // signature value and keeps it; the new list holding the token attribute.
    // Throws when no granted, checked token is had.
    kesta_asn1_list *obtain_token(const char *tsa, const unsigned char *signature, int32_t length);
    // Verifies the carried token (a TSA certificate candidate, or NULL) and
    // that it stamps the signature value; the token state follows.
    bool verify_token(KESTA_PKI_CERT *tsa);

    // The SignerInfo. One built here is kept as the octets it was written
    // as and decoded only when a field of it is read; a decoded or replaced
    // one is held as its value.
    bool has_info() const { return info_ || !info_der_.empty(); }
    // The value (decoded on first use; throws when it cannot be); NULL
    // without a SignerInfo.
    kesta_cmssignerinfo *info() const;
    // Takes value in place of the SignerInfo held.
    void replace_info(kesta_cmssignerinfo *value);
    // Its version (1 or 3; 0 when unreadable), whole encoded length (-1
    // when it cannot be had) and its DER written to out.
    int32_t info_version() const;
    int32_t info_length() const;
    void write_info(OutputStream &out) const;

    bool has_signed_attrs() const;
    int32_t signed_attr_count() const;
    int32_t unsigned_attr_count() const;

    std::string saved_prompt;
    bool for_signing = false;
    X509PubKeyCert holder;
    bool by_key_id = false;
    KeypairRef keypair;
    int32_t signature = -1;
    int32_t digest_id = -1;
    std::vector<unsigned char> digest;
    bool digest_known = false;
    kesta_time *signing_time = nullptr;  // owned
    // Time-stamp token of the signer.
    bool has_token = false;
    std::vector<unsigned char> token;
    std::string token_time, token_serial, token_policy;
    bool token_texts = false;
    int32_t token_digest = -1;
    KESTA_PKI_CERT *tsa_cert = nullptr;  // owned
    int32_t token_state = -1;
    // ESS signing-certificate attributes (owned values of types 199 and 200).
    void *ess = nullptr;
    void *ess_v2 = nullptr;
    int32_t ess_v2_digest = -1;
    std::vector<std::pair<int32_t, X509PubKeyCert>> countersigners;
    int32_t countersign_count = 0;
    bool sm2 = false;
    std::vector<kesta_x500attribute *> added_signed;                     // owned
    std::vector<std::pair<kesta_x500attribute *, bool>> added_unsigned;  // owned, copied flag
    // Raw octets of the signed attributes as received ([0] retagged as SET).
    std::vector<unsigned char> received_signed_attrs;

private:
    // Frees the values the record owns through raw pointers.
    void release();
    void *make_ess(bool v2, int32_t digest_id) const;
    // The DER of the signed attributes (SET OF Attribute, sorted), as they
    // are signed.
    std::vector<unsigned char> signed_attributes_der(const std::string &content_type) const;
    // Writes the SignerInfo of its parts (signed_attrs: the DER of the SET,
    // empty when there are none; unsigned attributes may be NULL) and keeps
    // its octets.
    void assemble(const std::vector<unsigned char> &signed_attrs, const unsigned char *sig, int32_t sig_length,
                  kesta_asn1_list *unsigned_attrs);

    mutable kesta_cmssignerinfo *info_ = nullptr;  // owned; decoded from info_der_ when that is held
    std::vector<unsigned char> info_der_;          // the SignerInfo as built here
    int32_t info_version_ = 0;                     // of the built SignerInfo
    bool der_signed_attrs_ = false;                // the built SignerInfo carries signed attributes
};

}  // namespace kesta::msg
