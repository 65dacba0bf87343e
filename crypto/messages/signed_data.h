// The SignedData object shared by the signing, verification, streaming and
// countersignature modules: its fields, the digest computation, the
// resolution of signer certificates and the encoding of a whole message.
#pragma once

#include <kesta/msg.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "ber_walk.h"
#include "cms_common.h"
#include "signer_info.h"
#include "x509_pubkey_cert.h"

namespace kesta::msg {

// The certificates of a message by issuer serial number, by subject key
// identifier and by the digest of their encoding, so that finding each
// signer's certificate does not scan them all. The list only grows: what was
// added since the last lookup is indexed then. A lookup gives positions in
// list order, so the first match is the one a scan would find.
class CertificateIndex {
public:
    using Positions = std::vector<size_t>;
    const Positions &by_serial(const std::vector<X509PubKeyCert> &certs, const kesta_asn1_integer *serial);
    const Positions &by_key_id(const std::vector<X509PubKeyCert> &certs, const std::vector<unsigned char> &id);
    const Positions &by_digest(const std::vector<X509PubKeyCert> &certs, int32_t digest_id,
                               const std::vector<unsigned char> &digest);

private:
    using Table = std::unordered_map<std::string, Positions>;
    struct Digests {
        size_t indexed = 0;
        Table table;
    };
    void index_names(const std::vector<X509PubKeyCert> &certs);
    size_t names_indexed_ = 0;
    Table serials_, key_ids_;
    std::map<int32_t, Digests> digests_;
    Positions none_;  // stays empty: what a failed lookup gives
};

// One digest computation shared by the signers with the same digest id and Z.
struct DigestEntry {
    int32_t digest_id = -1;
    bool z_flag = false;
    std::vector<unsigned char> z;
    KESTA_PKI_HASH hash = nullptr;  // NULL for an entry whose digest is known
    std::vector<unsigned char> digest;
    bool has_digest = false;        // carries or computes a digest
};

// State of the streamed verifier.
struct StreamDecoder {
    int32_t state = 0;
    bool new_element = true;
    struct Level {
        int32_t length = -1;  // -1 indefinite
        int64_t consumed = 0;
        bool open = false;
    };
    Level outer, signed_data, explicit0, encap, econtent;
    int32_t zero_left = 2;
    kesta_asn1_decode_any_ctx *element = nullptr;
    kesta_asn1_decode_octetstring_ctx *string = nullptr;
    int32_t econtent_left = 0;  // state 10: content octets still to come
    bool capture = false;
    bool capture_next = false;  // capture starts with the next element
    kesta_stream *captured = nullptr;
    std::vector<int32_t> digest_ids;
    ~StreamDecoder();
};

}  // namespace kesta::msg

struct kesta_msg_signeddata {
    using Signer = kesta::msg::Signer;
    KESTA_PKI_DEVICE device = nullptr;
    bool signing = false;
    bool detached = false;
    bool streaming = false;
    bool check_validity = true;
    int32_t inclusion = 2;
    bool bare = false;
    std::string content_type = kesta::msg::kIdData;
    kesta::msg::OutputStream out;
    bool keep_content = false;
    kesta_pkcs7contentinfo *kept_info = nullptr;  // see kept_encap
    std::vector<unsigned char> kept_encap_der;     // see kept_encap
    kesta_stream *kept_stream = nullptr;
    std::vector<std::unique_ptr<Signer>> signers;
    std::vector<kesta::msg::X509PubKeyCert> certs;
    kesta::msg::CertificateIndex cert_index;  // of certs, for finding signers
    std::vector<kesta::msg::DigestEntry> entries;
    std::vector<int32_t> signer_entry;
    int32_t prompt_kind = 0;
    std::string prompt_text;
    // Verification.
    bool verify_started = false;  // a verification was begun: no second one
    bool verify_streaming = false;
    std::unique_ptr<kesta::msg::StreamDecoder> decoder;
    bool detached_ready = false;                // a detached verification takes content
    std::vector<unsigned char> decoded_content;  // content of the message being verified

    ~kesta_msg_signeddata();
    void free_entries();
};

namespace kesta::msg {

using SignedData = kesta_msg_signeddata;

// Whether the signer is flagged for Z (SM2 without signed attributes).
bool z_flag(const SignedData &sd, const Signer &s);
// Z of a public key with the default SM2 identity; empty when it cannot be had.
std::vector<unsigned char> sm2_z(KESTA_PKI_PUBLICKEY key, int32_t digest_id);
// Builds the digest entries (verifying: every signer computes) with hash
// handles; throws when a handle cannot be made or fed.
void build_entries(SignedData &sd, bool verifying);
// Feeds content bytes to every hash handle.
void feed_entries(SignedData &sd, const unsigned char *bytes, size_t length);
// Finishes and frees every hash handle.
void finish_entries(SignedData &sd);
// Signing: signers without SignerInfo take their entry's digest.
void take_digests(SignedData &sd);

// The certificate a signer (or countersigner) names among the message's
// certificates and then `extra` (may be NULL); empty holder when none.
X509PubKeyCert resolve_certificate(kesta_cmssignerinfo *info, const void *ess, const void *ess_v2, SignedData &sd,
                                   const X509PubKeyCert *extra = nullptr);
// Verifies one decoded signer whose digest is set: resolves its certificate
// and checks its signature over the received signed-attribute octets or the
// digest.
bool verify_signer(SignedData &sd, Signer &s);

// The certificates to carry after certificate inclusion.
void apply_inclusion(SignedData &sd);
// Appends the certificate unless an equal one is there.
void add_certificate(SignedData &sd, KESTA_PKI_CERT *cert);
// The digestAlgorithms SET (each signer's digest once, in signer order),
// the CertificateSet (NULL when empty) and the SignerInfos of the signers.
kesta_asn1_list *digest_algorithm_set(const SignedData &sd);
// The same SET as DER from the encoded algorithm table: its whole length,
// and written to the output.
int32_t digest_algorithms_length(const SignedData &sd);
void write_digest_algorithms(SignedData &sd);
kesta_asn1_list *certificate_set(const SignedData &sd);
kesta_asn1_list *signer_info_set(const SignedData &sd);
// The SignedData value of the current state with this encapsulated content
// info; the caller frees it (type 133).
kesta_pkcs7signeddata *make_signed_data(SignedData &sd, kesta_pkcs7contentinfo *encap);
// Encodes a whole message into a fresh output (ContentInfo unless bare),
// with the encapsulated content info as a value or as its DER.
void encode_message(SignedData &sd, kesta_pkcs7contentinfo *encap);
void encode_message(SignedData &sd, const std::vector<unsigned char> &encap);
// The content of the CertificateSet and of the SignerInfos SET: length
// (-1 when open) and the elements written in place, in order (every signer
// must have its SignerInfo).
int64_t certificates_content_length(const SignedData &sd);
void write_certificates(SignedData &sd);
int64_t signer_infos_content_length(const SignedData &sd);
void write_signer_infos(SignedData &sd);
// The SignedData version: 3 for another content type or a v3 SignerInfo.
int32_t signed_data_version(const SignedData &sd);
// Builds each missing SignerInfo, each with a token from the
// time-stamping authority tsa (name or URL) unless it is NULL.
void build_signer_infos(SignedData &sd, const char *tsa);

// The content of an encapsulated content info as it is digested: the value
// octets of a string type (segments joined), else the contents octets;
// false for undecodable content or a constructed non-string of indefinite
// length.
bool encap_content_input(kesta_pkcs7contentinfo *encap, std::vector<unsigned char> *out);

// Decodes a whole message into a fresh verifying object: certificates,
// signers (with their signed-attribute octets as received), content type,
// detached flag, kept content info and the content input.
void decode_message(SignedData &sd, const unsigned char *message, int32_t length);
void add_message_certificates(SignedData &sd, kesta_asn1_list *certs);
void add_message_signers(SignedData &sd, kesta_asn1_list *infos, const std::vector<std::vector<unsigned char>> &raw);
// The signed attributes of each SignerInfo of a SignedData element, as
// received and retagged as SET OF (empty for a signer without them).
std::vector<std::vector<unsigned char>> raw_signed_attrs(const ber::Element &signed_data);
// Every signer with signed attributes names the message's content type.
bool content_type_check(const SignedData &sd);
// Each signer matches a finished digest entry and takes its digest.
bool match_entries(SignedData &sd, bool streamed);
// Resolves the certificates of the signers flagged for Z.
void resolve_flagged(SignedData &sd);
// Verifies every signer; on success the object counts as signing.
bool verify_all(SignedData &sd);
// A verifying object on which no verification was begun.
bool fresh_verifier(const SignedData &sd);

// The kept content of a verified object (re-signing): from the kept content
// info, else the kept content stream; false without either.
bool kept_content(SignedData &sd, std::vector<unsigned char> *out);
// The DER of a new encapsulated content info: the type and, with content,
// an OCTET STRING of the data.
std::vector<unsigned char> encap_der(const std::string &type_text, const unsigned char *data, int32_t length,
                                     bool with_content);
// The kept encapsulated content info (NULL without one). What a signing
// object wrote is kept as its DER and read into a value only when it is
// wanted (signing again).
kesta_pkcs7contentinfo *kept_encap(SignedData &sd);
// Keeps a value (taken) or the DER of an encapsulated content info in place
// of what was kept.
void keep_encap(SignedData &sd, kesta_pkcs7contentinfo *value);
void keep_encap(SignedData &sd, std::vector<unsigned char> der);
// Keeps the encapsulated content info of a message about to be signed: the
// kept one (copied) when content is kept and carried as the message carries
// it, else the DER make_der gives; encode_kept_message then writes the
// message with it.
void keep_message_encap(SignedData &sd, const std::function<std::vector<unsigned char>()> &make_der);
void encode_kept_message(SignedData &sd);

// Runs the streamed verifier over a piece; content goes to the output.
bool run_stream(SignedData &sd, const unsigned char *p, size_t n);

// A PIN given (not empty) is verified on the key pair's device unless it is
// logged in: 1, or the device layer's result.
int32_t verify_given_pin(KESTA_PKI_KEYPAIR kp, const char *pin);

// Whether any signer is a signing one with key pair and certificate.
bool has_usable_signer(const SignedData &sd);

}  // namespace kesta::msg
