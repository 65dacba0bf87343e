// Streamed SignedData signing: Init writes the head of the message, each
// Update digests a piece and writes it as one segment of the encapsulated
// content, Final builds the SignerInfos and writes the tail. Every level
// around the content has an indefinite length. Detached and re-signing
// objects produce their whole message, with definite lengths, at Final.
#include <kesta/cert.h>

#include <climits>
#include <new>

#include "signed_data.h"

namespace kesta::msg {

namespace {

// True when any signer already carries a SignerInfo. Such an object signs again over its kept
// content, so Update takes no data and the whole message comes out at Final.
bool resigning(const SignedData &sd)
{
    for (const auto &s : sd.signers)
        if (s->has_info()) return true;
    return false;
}

// Encodes the object identifier made from text into the output. It stops through fail with
// kErrBadOid when no value can be made from the text.
void write_oid(SignedData &sd, const char *text)
{
    Asn1Value oid(KESTA_ASN1_TYPE_OID, kesta_asn1_oid_new(text));
    if (!oid) fail("bad oid", kErrBadOid);
    sd.out.encode(KESTA_ASN1_TYPE_OID, oid.as());
}

// Each end-of-contents marker closes one level that header opened with length -1.
void write_eoc(SignedData &sd, int count)
{
    for (int i = 0; i < count; ++i) sd.out.encode(KESTA_ASN1_TYPE_EOC, nullptr);
}

// Returns 0 unless this is a signing object that is not yet streaming and has a usable signer.
// Only the normal attached path writes a message head here; detached and re-signing objects hand
// out nothing yet.
int32_t sign_init(SignedData &sd, unsigned char **out, int32_t *out_length)
{
    if (!sd.signing || sd.streaming || !has_usable_signer(sd)) return 0;
    sd.out.reset();
    build_entries(sd, false);
    if (resigning(sd)) {
        bool hashing = false;
        // Entries whose digest is already known have no hash handle and need no content. Only when
        // some entry hashes must the kept content be found.
        for (const DigestEntry &e : sd.entries) hashing = hashing || e.hash;
        if (hashing) {
            std::vector<unsigned char> kept;
            // Re-signing digests the kept content now because Update refuses data for such
            // objects. Without kept content, the entries are freed and Init fails.
            if (!kept_content(sd, &kept)) {
                sd.free_entries();
                return 0;
            }
            feed_entries(sd, kept.data(), kept.size());
        }
    } else if (!sd.detached) {
        if (!sd.bare) {
            // Unless bare, opens the ContentInfo SEQUENCE and its [0] around the SignedData.
            // Together with the four levels below, this makes the six levels that Final closes as
            // 3 + 3.
            sd.out.header(0, 0, 16, -1);
            sd.out.write(kIdSignedDataDer, int32_t(sizeof kIdSignedDataDer));
            sd.out.header(128, 0, 0, -1);
        }
        sd.out.header(0, 0, 16, -1);
        // A DER INTEGER with a one-octet value; version 3, for example, is written 02 01 03.
        const unsigned char version[] = {0x02, 0x01, static_cast<unsigned char>(signed_data_version(sd))};
        sd.out.write(version, int32_t(sizeof version));
        write_digest_algorithms(sd);
        sd.out.header(0, 0, 16, -1);
        write_oid(sd, sd.content_type.c_str());
        sd.out.header(128, 0, 0, -1);
        // Opens the constructed OCTET STRING of the content. Each Update adds one segment inside
        // it.
        sd.out.header(0, 0, 4, -1);
    }
    // Set on every path, detached and re-signing included, so that Update and Final accept the
    // object.
    sd.streaming = true;
    return sd.out.hand_out(out, out_length);
}

int32_t sign_update(SignedData &sd, const unsigned char *data, int32_t length, unsigned char **out,
                    int32_t *out_length)
{
    // Re-signing objects take no pieces, since their content was digested at Init.
    if (!sd.streaming || resigning(sd)) return 0;
    // A zero-length piece writes no empty segment and is not digested, yet still hands out any
    // pending output. For example, a 5-byte piece adds a segment header with length 5 followed by
    // the 5 bytes.
    if (length > 0) {
        feed_entries(sd, data, size_t(length));
        if (!sd.detached) {
            sd.out.header(0, 1, 4, length);
            sd.out.write(data, length);
        }
    }
    return sd.out.hand_out(out, out_length);
}

int32_t sign_final(SignedData &sd, const char *tsa, unsigned char **out, int32_t *out_length)
{
    if (!sd.signing || !sd.streaming) return 0;
    if (sd.detached || resigning(sd)) {
        sd.streaming = false;  // whatever the result
        finish_entries(sd);
        take_digests(sd);
        sd.free_entries();
        // For detached signing, the content info holds only the type. For re-signing, it holds the
        // type and the kept content. keep_message_encap may use the kept content info instead.
        keep_message_encap(sd, [&sd] {
            if (sd.detached) return encap_der(sd.content_type, nullptr, 0, false);
            std::vector<unsigned char> kept;
            if (!kept_content(sd, &kept)) fail("no kept content", 0);
            return encap_der(sd.content_type, kept.data(), int32_t(kept.size()), true);
        });
        apply_inclusion(sd);
        build_signer_infos(sd, tsa);
        encode_kept_message(sd);
        return sd.out.hand_out(out, out_length);
    }
    // Digests must be finished and taken before build_signer_infos, which signs each signer's
    // digest.
    finish_entries(sd);
    take_digests(sd);
    sd.free_entries();
    apply_inclusion(sd);
    build_signer_infos(sd, tsa);
    write_eoc(sd, 3);  // the OCTET STRING, the [0] and the encapContentInfo
    // The certificates and SignerInfos written in place; a part of open
    // length opens its SET with the indefinite form.
    auto write_set = [&sd](int tag_class, int32_t tag, int64_t length, void (*write)(SignedData &)) {
        // Falls back to the indefinite form, closed by one EOC, when the length is unknown (-1) or
        // too large for the 32-bit header length, such as 3,000,000,000.
        const bool open = length < 0 || length > INT32_MAX;
        sd.out.header(tag_class, 0, tag, open ? -1 : int32_t(length));
        write(sd);
        if (open) write_eoc(sd, 1);
    };
    // The [0] CertificateSet is written only when certificates remain after inclusion. The
    // SignerInfos SET, tag 17, is always written.
    if (!sd.certs.empty()) write_set(128, 0, certificates_content_length(sd), write_certificates);
    write_set(0, 17, signer_infos_content_length(sd), write_signer_infos);
    // Closes the SignedData SEQUENCE and, unless bare, the [0] and the ContentInfo.
    write_eoc(sd, sd.bare ? 1 : 3);
    sd.streaming = false;
    return sd.out.hand_out(out, out_length);
}

}  // namespace

}  // namespace kesta::msg

using namespace kesta::msg;

extern "C" {

KESTA_EXPORT int32_t KestaPKIMsgSignedDataSignInit(KESTA_PKI_MSG_SIGNEDDATA sd, unsigned char **out,
                                                   int32_t *outLength)
{
    if (!sd) return KESTA_PKI_E_NULL_HANDLE;
    if (!out || !outLength) return KESTA_PKI_E_ARGUMENT;
    return guarded(0, [&] { return sign_init(*sd, out, outLength); });
}

KESTA_EXPORT int32_t KestaPKIMsgSignedDataSignUpdate(KESTA_PKI_MSG_SIGNEDDATA sd, const unsigned char *data,
                                                     int32_t length, unsigned char **out, int32_t *outLength)
{
    if (!sd) return KESTA_PKI_E_NULL_HANDLE;
    // Data may be NULL only with a zero length.
    if (length < 0 || (!data && length > 0) || !out || !outLength) return KESTA_PKI_E_ARGUMENT;
    return guarded(0, [&] { return sign_update(*sd, data, length, out, outLength); });
}

KESTA_EXPORT int32_t KestaPKIMsgSignedDataSignFinal(KESTA_PKI_MSG_SIGNEDDATA sd, unsigned char **out,
                                                    int32_t *outLength)
{
    if (!sd) return KESTA_PKI_E_NULL_HANDLE;
    if (!out || !outLength) return KESTA_PKI_E_ARGUMENT;
    // Without a time-stamping authority, no token is requested for any SignerInfo.
    return guarded(0, [&] { return sign_final(*sd, nullptr, out, outLength); });
}

KESTA_EXPORT int32_t KestaPKIMsgSignedDataSignWithTimeStampFinal(KESTA_PKI_MSG_SIGNEDDATA sd, const char *tsaUrl,
                                                                 unsigned char **out, int32_t *outLength)
{
    if (!sd) return KESTA_PKI_E_NULL_HANDLE;
    // This variant requires a time-stamping authority.
    if (!out || !outLength || !tsaUrl) return KESTA_PKI_E_ARGUMENT;
    return guarded(0, [&] { return sign_final(*sd, tsaUrl, out, outLength); });
}

}  // extern "C"
