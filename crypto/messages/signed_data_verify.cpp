// SignedData verification: decoding a whole message, one-shot and detached
// verification, certificate resolution, and the certificates of a message.
// Streamed verification is in signed_data_stream_verify.cpp.
#include <kesta/cert.h>

#include <cstring>
#include <new>

#include "ber_walk.h"
#include "signed_data.h"

namespace kesta::msg {

namespace {

// Issuer name and serial of an ESS IssuerSerial or a SignerIdentifier match
// the candidate.
bool issuer_serial_match(const kesta_x500name *issuer, const kesta_asn1_integer *serial, const X509PubKeyCert &c)
{
    // Either part missing fails the match, e.g. an IssuerSerial with no directoryName.
    if (!issuer || !serial) return false;
    // The serial is compared by its encoding before any names are built.
    if (kesta_asn1_integer_encodecmp(serial, kesta_x509pubkeycert_getserialno(c.value())) != 0) return false;
    kesta_cert_dn *name = kesta_cert_dn_new(const_cast<kesta_x500name *>(issuer));
    kesta_cert_dn *cert_issuer = kesta_cert_getissuer(c.cert());
    // Both names are freed whether or not they compared equal.
    bool equal = name && cert_issuer && kesta_cert_dn_equals(name, cert_issuer) == 1;
    kesta_cert_dn_free(name);
    kesta_cert_dn_free(cert_issuer);
    return equal;
}

// The first directoryName of an IssuerSerial's names.
kesta_x500name *first_directory_name(kesta_ess_issuerserial *is)
{
    // GeneralName choice 4 is directoryName. Other choices are passed over, and with none the
    // result is null.
    kesta_asn1_list *names = kesta_ess_issuerserial_getissuer(is);
    int32_t n = kesta_asn1_list_getsize(names);
    for (int32_t i = 0; i < n; ++i) {
        void *g = nullptr;
        uint32_t alt = 0;
        if (kesta_asn1_list_get(names, i, &g) == 1 &&
            kesta_x509generalname_gettype(static_cast<kesta_x509generalname *>(g), &alt) == 1 && alt == 4)
            return kesta_x509generalname_getdirname(static_cast<kesta_x509generalname *>(g));
    }
    return nullptr;
}

bool ess_match(kesta_asn1_octetstring *hash, int32_t digest_id, kesta_ess_issuerserial *is, const X509PubKeyCert &c)
{
    // The certificate's DER is hashed with the attribute's digest algorithm and compared with the
    // stored hash. An IssuerSerial, when present, must also name this certificate.
    kesta_data_blob *der = kesta_asn1_mem_encode(KESTA_ASN1_TYPE_X509PUBKEYCERT, c.value());
    if (!der) return false;
    std::vector<unsigned char> digest = digest_bytes(digest_id, der->data, size_t(der->length));
    kesta_data_blob_free(der);
    if (digest != octets_of(hash)) return false;
    return !is || issuer_serial_match(first_directory_name(is), kesta_ess_issuerserial_getsn(is), c);
}

void *first_of(const void *ess)
{
    // Only the first ESSCertID of the attribute is used; first starts null for the case where
    // nothing is read.
    void *first = nullptr;
    kesta_asn1_list_get(kesta_ess_signingcertificate_getcerts(static_cast<const kesta_ess_signingcertificate *>(ess)),
                        0, &first);
    return first;
}

}  // namespace

namespace {

std::string key_of(const unsigned char *bytes, size_t length)
{
    // Raw octets as a string, so they can key a map.
    return std::string(reinterpret_cast<const char *>(bytes), length);
}

std::string serial_key(const kesta_asn1_integer *serial)
{
    const int32_t length = serial ? kesta_asn1_integer_getlength(serial) : -1;
    // A missing serial, an empty one or a failed read all give the empty key. The index only
    // narrows the search, so a shared key costs nothing in correctness.
    if (length <= 0) return {};
    std::string key(size_t(length), '\0');
    if (kesta_asn1_integer_get(serial, reinterpret_cast<unsigned char *>(key.data())) != 1) return {};
    return key;
}

}  // namespace

void CertificateIndex::index_names(const std::vector<X509PubKeyCert> &certs)
{
    // Incremental: names_indexed_ records how many certificates were seen. Certificates appended
    // later, as the streamed verifier does when it reaches the certificates, are added on the next
    // lookup. Positions are indices into certs, so certs may only grow by appending.
    for (; names_indexed_ < certs.size(); ++names_indexed_) {
        const X509PubKeyCert &c = certs[names_indexed_];
        // An empty entry takes no position in either map.
        if (c.empty()) continue;
        serials_[serial_key(kesta_x509pubkeycert_getserialno(c.value()))].push_back(names_indexed_);
        if (const kesta_data_blob *id = c.subject_key_id())
            key_ids_[key_of(id->data, size_t(id->length))].push_back(names_indexed_);
    }
}

const CertificateIndex::Positions &CertificateIndex::by_serial(const std::vector<X509PubKeyCert> &certs,
                                                               const kesta_asn1_integer *serial)
{
    index_names(certs);
    auto it = serials_.find(serial_key(serial));
    // A miss returns the shared empty none_ list rather than inserting a key.
    return it == serials_.end() ? none_ : it->second;
}

const CertificateIndex::Positions &CertificateIndex::by_key_id(const std::vector<X509PubKeyCert> &certs,
                                                               const std::vector<unsigned char> &id)
{
    index_names(certs);
    auto it = key_ids_.find(key_of(id.data(), id.size()));
    return it == key_ids_.end() ? none_ : it->second;
}

const CertificateIndex::Positions &CertificateIndex::by_digest(const std::vector<X509PubKeyCert> &certs,
                                                               int32_t digest_id,
                                                               const std::vector<unsigned char> &digest)
{
    // One table per digest id, also filled incrementally, so each certificate is encoded and
    // hashed at most once per algorithm. Two signers whose attributes use the same algorithm share
    // the work.
    Digests &d = digests_[digest_id];
    for (; d.indexed < certs.size(); ++d.indexed) {
        if (certs[d.indexed].empty()) continue;
        kesta_data_blob *der = kesta_asn1_mem_encode(KESTA_ASN1_TYPE_X509PUBKEYCERT, certs[d.indexed].value());
        // A failed encoding throws here, whereas ess_match treats it as no match.
        if (!der) throw std::bad_alloc();
        std::vector<unsigned char> own = digest_bytes(digest_id, der->data, size_t(der->length));
        kesta_data_blob_free(der);
        d.table[key_of(own.data(), own.size())].push_back(d.indexed);
    }
    auto it = d.table.find(key_of(digest.data(), digest.size()));
    return it == d.table.end() ? none_ : it->second;
}

X509PubKeyCert resolve_certificate(kesta_cmssignerinfo *info, const void *ess, const void *ess_v2, SignedData &sd,
                                   const X509PubKeyCert *extra)
{
    // The first of the indexed positions, then extra, that passes the whole
    // check (the index narrows the search; it decides nothing).
    auto first = [&](const CertificateIndex::Positions &positions, auto match) -> const X509PubKeyCert * {
        for (size_t i : positions)
            if (match(sd.certs[i])) return &sd.certs[i];
        // extra is tried only after every indexed candidate has failed.
        return extra && !extra->empty() && match(*extra) ? extra : nullptr;
    };
    const X509PubKeyCert *found = nullptr;
    // ESS v1 attribute: its hash is taken with digest id 0x2000. With no ESSCertID, or no
    // certificate that passes, the signer has no certificate.
    if (ess) {
        auto *id = static_cast<kesta_ess_certid *>(first_of(ess));
        if (!id) return {};
        kesta_asn1_octetstring *hash = kesta_ess_certid_getcerthash(id);
        found = first(sd.cert_index.by_digest(sd.certs, 0x2000, octets_of(hash)), [&](const X509PubKeyCert &c) {
            return ess_match(hash, 0x2000, kesta_ess_certid_getissuersn(id), c);
        });
        if (!found) return {};
    }
    // When both attributes are present, the certificate found through v1 must also pass the v2
    // check, and no second search is made.
    if (ess_v2) {
        auto *id = static_cast<kesta_ess_certidv2 *>(first_of(ess_v2));
        // An unknown hash algorithm (negative id) leaves the signer without a certificate.
        int32_t digest = id ? digest_id_of(kesta_ess_certidv2_getcerthashalgo(id)) : -1;
        if (digest < 0) return {};
        kesta_asn1_octetstring *hash = kesta_ess_certidv2_getcerthash(id);
        auto matches = [&](const X509PubKeyCert &c) {
            return ess_match(hash, digest, kesta_ess_certidv2_getissuersn(id), c);
        };
        if (found) return matches(*found) ? *found : X509PubKeyCert();
        found = first(sd.cert_index.by_digest(sd.certs, digest, octets_of(hash)), matches);
        return found ? *found : X509PubKeyCert();
    }
    // Without ESS attributes the SignerIdentifier decides. Type 1 is a subject key identifier,
    // compared byte for byte; any other type is issuer and serial number.
    kesta_cmssignerid *sid = kesta_cmssignerinfo_getsid(info);
    if (kesta_cmssignerid_gettype(sid) == 1) {
        std::vector<unsigned char> id = octets_of(kesta_cmssignerid_getkeyid(sid));
        found = first(sd.cert_index.by_key_id(sd.certs, id), [&](const X509PubKeyCert &c) {
            const kesta_data_blob *own = c.subject_key_id();
            return own && size_t(own->length) == id.size() && std::memcmp(own->data, id.data(), id.size()) == 0;
        });
    } else {
        kesta_cmsissuerandsn *is = kesta_cmssignerid_getissuersn(sid);
        found = first(sd.cert_index.by_serial(sd.certs, kesta_cmsissuerandsn_getsn(is)), [&](const X509PubKeyCert &c) {
            return issuer_serial_match(kesta_cmsissuerandsn_getissuer(is), kesta_cmsissuerandsn_getsn(is), c);
        });
    }
    return found ? *found : X509PubKeyCert();
}

bool verify_signer(SignedData &sd, Signer &s)
{
    // The holder may already have been set by resolve_flagged; otherwise it is resolved here. A
    // signer without a certificate or a known digest fails.
    if (s.holder.empty()) s.holder = resolve_certificate(s.info(), s.ess, s.ess_v2, sd);
    if (s.holder.empty() || !s.digest_known) return false;
    KESTA_PKI_PUBLICKEY key = KestaPKICertGetCertPublicKey(
        s.holder.cert(), sd.check_validity ? KESTA_PKI_CERT_PURPOSE_SIGN : KESTA_PKI_CERT_PURPOSE_SIGN_ANYTIME);
    if (!key) return false;
    std::vector<unsigned char> signature = octets_of(kesta_cmssignerinfo_getsignature(s.info()));
    // rc stays 0 when the signer has signed attributes but no received octets were kept, so such a
    // signer fails.
    int32_t rc = 0;
    // Without signed attributes the signature covers the content digest itself.
    if (!s.has_signed_attrs()) {
        rc = KestaPKICryptoVerifyHash(key, s.signature, nullptr, s.digest.data(), int32_t(s.digest.size()),
                                      signature.data(), int32_t(signature.size()));
    } else if (!s.received_signed_attrs.empty()) {
        // Over the octets received, never over a re-encoding.
        KESTA_PKI_VERIFY v = KestaPKICryptoNewVerify(key, s.signature, nullptr);
        rc = v && KestaPKICryptoVerifyUpdate(v, s.received_signed_attrs.data(),
                                             int32_t(s.received_signed_attrs.size())) == 1
                 ? KestaPKICryptoVerifyFinal(v, signature.data(), int32_t(signature.size()))
                 : 0;
        if (v) KestaPKICryptoFreeVerify(v);
    }
    // The key is freed on every path once it was obtained.
    KestaPKICryptoFreePublicKey(key);
    return rc == 1;
}

bool encap_content_input(kesta_pkcs7contentinfo *encap, std::vector<unsigned char> *out)
{
    out->clear();
    kesta_asn1_any *any = kesta_pkcs7contentinfo_getcontent(encap);
    if (!any) return false;
    // The content ANY is encoded again and parsed as one BER element, which must span all of the
    // encoding.
    kesta_data_blob *der = kesta_asn1_mem_encode(KESTA_ASN1_TYPE_ANY, any);
    if (!der) return false;
    std::vector<unsigned char> bytes(der->data, der->data + der->length);
    kesta_data_blob_free(der);
    ber::Element e;
    if (!ber::read(bytes.data(), bytes.size(), &e) || e.total != bytes.size()) return false;
    int32_t tag = e.identifier & 0x1F;
    bool universal = (e.identifier & 0xC0) == 0;
    bool primitive = !(e.identifier & 0x20);
    // Universal string types in low-tag form hand out the joined contents of their segments. Tag
    // 0x1F means a high-tag-number identifier, which is never taken as a string type.
    if (universal && tag != 0x1F && is_string_tag(tag)) {
        // The value octets, segments joined, by the library's string decoder.
        kesta_asn1_decode_octetstring_ctx *ctx = kesta_asn1_decode_octetstring_ctx_new();
        kesta_stream *sink = kesta_stream_new_mem(int32_t(std::min<size_t>(e.content_length + 1, 1 << 20)));
        int32_t left = 0;
        bool ok = ctx && sink &&
                  kesta_asn1_decode_octetstring_ctx_setstate(ctx, primitive ? 1 : 0,
                                                             e.indefinite ? -1 : int32_t(e.content_length)) == 1;
        // For an indefinite string, the two end-of-contents octets are fed too so the decoder can
        // finish: content_length 10 feeds 12 octets.
        size_t feed = e.indefinite ? e.content_length + 2 : e.content_length;
        ok = ok && (feed == 0 || kesta_asn1_decode_octetstring_content_update(ctx, sink, e.content, int32_t(feed),
                                                                              &left) == 1);
        // Every octet must be used and the string finished. An empty definite string feeds nothing
        // and yields empty content.
        ok = ok && left == 0 && (feed == 0 || kesta_asn1_decode_octetstring_isfinish(ctx));
        unsigned char *joined = nullptr;
        int32_t length = 0;
        ok = ok && kesta_memstreamdeatch(sink, &joined, &length) == 1;
        if (ok) out->assign(joined, joined + length);
        // joined, sink and ctx are freed on success and failure alike.
        kesta_free(joined);
        kesta_stream_free(sink);
        kesta_asn1_decode_octetstring_ctx_free(ctx);
        return ok;
    }
    // Other types hand out their raw value octets, and a constructed one needs a definite length.
    if (!primitive && e.indefinite) return false;
    out->assign(e.content, e.content + e.content_length);
    return true;
}

// Content type: each signer with signed attributes names the message's
// content type (or, without the attribute, the content is id-data).
bool content_type_check(const SignedData &sd)
{
    for (const auto &s : sd.signers) {
        kesta_asn1_list *attrs = s->has_info() ? kesta_cmssignerinfo_getsignattrs(s->info()) : nullptr;
        // Signers without signed attributes are not checked.
        if (!attrs) continue;
        kesta_x500attribute *a = find_attribute(attrs, kAttrContentType);
        if (!a) {
            if (sd.content_type != kIdData) return false;
            continue;
        }
        kesta_asn1_list *values = kesta_x500attribute_getvalue(a);
        void *any = nullptr, *oid = nullptr;
        // The attribute must hold exactly one value, and that value must decode as an OID.
        if (kesta_asn1_list_getsize(values) != 1 || kesta_asn1_list_get(values, 0, &any) != 1 ||
            kesta_asn1_any_toobject(static_cast<kesta_asn1_any *>(any), KESTA_ASN1_TYPE_OID, &oid, nullptr) != 1)
            return false;
        const char *text = kesta_asn1_oid_getstring(static_cast<kesta_asn1_oid *>(oid));
        bool equal = text && sd.content_type == text;
        kesta_asn1_value_free(KESTA_ASN1_TYPE_OID, oid);
        if (!equal) return false;
    }
    return true;
}

bool match_entries(SignedData &sd, bool streamed)
{
    for (size_t i = 0; i < sd.signers.size(); ++i) {
        Signer &s = *sd.signers[i];
        if (!s.has_info()) return false;
        // The Z of an SM2 signer without signed attributes comes before the
        // content; a streamed message cannot give it, so such a signer fails.
        if (streamed && z_flag(sd, s)) return false;
        std::vector<const DigestEntry *> candidates;
        if (streamed) {
            for (const DigestEntry &e : sd.entries) candidates.push_back(&e);
        } else if (i < sd.signer_entry.size() && sd.signer_entry[i] >= 0) {
            candidates.push_back(&sd.entries[size_t(sd.signer_entry[i])]);
        }
        bool matched = false;
        for (const DigestEntry *e : candidates) {
            if (!e->has_digest || e->digest_id != s.digest_id) continue;
            // With signed attributes, the signer's digest must be known and equal the computed
            // one; otherwise that entry is skipped.
            if (s.has_signed_attrs() && (!s.digest_known || s.digest != e->digest)) continue;
            matched = true;
        }
        if (!matched) return false;
        // Without signed attributes the computed digest becomes the signer's digest, and
        // verify_signer checks the signature against it.
        if (!s.has_signed_attrs()) {
            for (const DigestEntry *e : candidates)
                if (e->has_digest && e->digest_id == s.digest_id) s.digest = e->digest;
            s.digest_known = true;
        }
    }
    return true;
}

void decode_message(SignedData &sd, const unsigned char *message, int32_t length)
{
    void *value = nullptr;
    // A ContentInfo is tried first. If nothing decodes that way, the message is read as a bare
    // SignedData, and in both cases it must use all of length.
    int32_t used = kesta_asn1_mem_decode(message, length, KESTA_ASN1_TYPE_PKCS7CONTENTINFO, &value);
    Asn1Value signed_data(KESTA_ASN1_TYPE_PKCS7SIGNEDDATA, nullptr);
    kesta_pkcs7signeddata *sdv = nullptr;
    if (used > 0) {
        Asn1Value info(KESTA_ASN1_TYPE_PKCS7CONTENTINFO, value);
        const char *type = kesta_asn1_oid_getstring(
            kesta_pkcs7contentinfo_getcontenttype(info.as<kesta_pkcs7contentinfo>()));
        if (used != length || !type || std::strcmp(type, kIdSignedData) != 0) fail("not signed data", 0);
        void *inner = nullptr;
        if (kesta_asn1_any_toobject(kesta_pkcs7contentinfo_getcontent(info.as<kesta_pkcs7contentinfo>()),
                                    KESTA_ASN1_TYPE_PKCS7SIGNEDDATA, &inner, nullptr) != 1)
            fail("not signed data", 0);
        sdv = static_cast<kesta_pkcs7signeddata *>(inner);
        sd.bare = false;
    } else {
        used = kesta_asn1_mem_decode(message, length, KESTA_ASN1_TYPE_PKCS7SIGNEDDATA, &value);
        sdv = static_cast<kesta_pkcs7signeddata *>(value);
        if (used != length) {
            kesta_asn1_value_free(KESTA_ASN1_TYPE_PKCS7SIGNEDDATA, value);
            fail("not signed data", 0);
        }
        sd.bare = true;
    }
    Asn1Value owner(KESTA_ASN1_TYPE_PKCS7SIGNEDDATA, sdv);
    // The raw signer infos, for the signed-attribute octets as received.
    ber::Element top, node;
    std::vector<ber::Element> kids;
    // A second, raw parse of the same octets keeps the signed attribute encodings exactly as
    // received.
    if (!ber::read(message, size_t(length), &top)) fail("bad message", 0);
    node = top;
    if (!sd.bare) {
        // In a ContentInfo the second child is the [0] EXPLICIT wrapper, and its first child is
        // the SignedData.
        if (!ber::children(top, &kids) || kids.size() < 2 || !ber::children(kids[1], &kids) || kids.empty())
            fail("bad message", 0);
        node = kids[0];
    }
    std::vector<std::vector<unsigned char>> raw = raw_signed_attrs(node);

    kesta_pkcs7contentinfo *encap = kesta_pkcs7signeddata_getcontentinfo(sdv);
    // A message without eContent is detached.
    sd.detached = !kesta_pkcs7contentinfo_hascontent(encap);
    const char *type = kesta_asn1_oid_getstring(kesta_pkcs7contentinfo_getcontenttype(encap));
    if (!type || !is_oid_text(type)) fail("bad oid", kErrBadOid);
    sd.content_type = type;
    // The encapsulated ContentInfo is copied only for attached messages with keep_content.
    if (sd.keep_content && !sd.detached) {
        auto *copy = static_cast<kesta_pkcs7contentinfo *>(
            kesta_asn1_dupobject(KESTA_ASN1_TYPE_PKCS7CONTENTINFO, encap, nullptr));
        if (!copy) fail("kesta_asn1_dupobject fail", kErrCopy);
        keep_encap(sd, copy);
    }
    add_message_certificates(sd, kesta_pkcs7signeddata_getcerts(sdv));
    add_message_signers(sd, kesta_pkcs7signeddata_getsignerinfos(sdv), raw);
    // The content handed out and digested, for attached messages.
    if (!sd.detached) {
        std::vector<unsigned char> content;
        if (!encap_content_input(encap, &content)) fail("bad content", 0);
        sd.decoded_content.swap(content);
    }
}

void add_message_certificates(SignedData &sd, kesta_asn1_list *certs)
{
    // Only X.509 certificate choices are taken; other choices are skipped. A choice that fails to
    // convert fails the message. The local handle is freed after emplace_back, and also when it
    // throws.
    int32_t n = kesta_asn1_list_getsize(certs);
    for (int32_t i = 0; i < n; ++i) {
        void *choice = nullptr;
        kesta_asn1_list_get(certs, i, &choice);
        kesta_x509pubkeycert *c = kesta_cmscertchoice_getx509pubkeycert(static_cast<kesta_cmscertchoice *>(choice));
        if (!c) continue;
        KESTA_PKI_CERT *cert = kesta_cert_newfromasn1(c);
        if (!cert) fail("bad certificate", 0);
        try {
            sd.certs.emplace_back(cert);
        } catch (...) {
            kesta_cert_free(cert);
            throw;
        }
        kesta_cert_free(cert);
    }
}

void add_message_signers(SignedData &sd, kesta_asn1_list *infos, const std::vector<std::vector<unsigned char>> &raw)
{
    int32_t n = kesta_asn1_list_getsize(infos);
    // Each signer info is paired by position with its raw signed attribute octets. The counts must
    // therefore agree, and at least one signer is required.
    if (n < 1 || size_t(n) != raw.size()) fail("no signers", 0);
    for (int32_t i = 0; i < n; ++i) {
        void *info = nullptr;
        kesta_asn1_list_get(infos, i, &info);
        auto s = std::make_unique<Signer>(static_cast<kesta_cmssignerinfo *>(info));
        s->received_signed_attrs = raw[size_t(i)];
        sd.signers.push_back(std::move(s));
    }
}

std::vector<std::vector<unsigned char>> raw_signed_attrs(const ber::Element &signed_data)
{
    std::vector<ber::Element> parts, infos, fields;
    // The last child of the SignedData must be the signer infos SET (0x31).
    if (!ber::children(signed_data, &parts) || parts.empty() || parts.back().identifier != 0x31 ||
        !ber::children(parts.back(), &infos))
        fail("bad signer infos", 0);
    std::vector<std::vector<unsigned char>> out;
    for (const ber::Element &info : infos) {
        // A SignerInfo has at least version, sid, digest algorithm, signature algorithm and
        // signature, so fewer than five children is malformed.
        if (!ber::children(info, &fields) || fields.size() < 5) fail("bad signer info", 0);
        std::vector<unsigned char> attrs;
        // signedAttrs, when present, is the fourth child, with identifier A0. Otherwise the fourth
        // child is the signature algorithm and the entry stays empty, which verify_signer reads as
        // having no received octets.
        if (fields[3].identifier == 0xA0) {
            // The whole element is copied, identifier and length octets included.
            attrs.assign(fields[3].start, fields[3].start + fields[3].total);
            attrs[0] = 0x31;  // signed as an explicit SET OF
        }
        out.push_back(std::move(attrs));
    }
    return out;
}

// Z values of the flagged signers need their certificates first.
void resolve_flagged(SignedData &sd)
{
    // Runs before build_entries in both whole-message paths.
    for (auto &s : sd.signers)
        if (z_flag(sd, *s) && s->holder.empty()) s->holder = resolve_certificate(s->info(), s->ess, s->ess_v2, sd);
}

bool verify_all(SignedData &sd)
{
    // Every signer must verify. signing is set only when all of them did, and it also blocks the
    // handle from verifying again.
    for (auto &s : sd.signers)
        if (!verify_signer(sd, *s)) return false;
    sd.signing = true;
    return true;
}

bool fresh_verifier(const SignedData &sd)
{
    // Any earlier signing, decoded signer or started verification makes the handle unusable for a
    // new verification.
    return !sd.signing && sd.signers.empty() && !sd.verify_started;
}

}  // namespace kesta::msg

using namespace kesta::msg;

extern "C" {

KESTA_EXPORT int32_t KestaPKIMsgSignedDataVerify(KESTA_PKI_MSG_SIGNEDDATA sd, const unsigned char *message,
                                                 int32_t length, unsigned char **content, int32_t *contentLength)
{
    if (!sd) return KESTA_PKI_E_NULL_HANDLE;
    if (!message || length <= 0 || !content || !contentLength) return KESTA_PKI_E_ARGUMENT;
    return guarded(0, [&]() -> int32_t {
        // The handle is marked as started before decoding, so a failed decode also uses it up.
        if (!fresh_verifier(*sd)) return 0;
        sd->verify_started = true;
        decode_message(*sd, message, length);
        // A detached message returns 0 here and needs the detached calls instead.
        if (sd->detached) return 0;
        sd->out.reset();
        // The content type is checked first, the flagged signers get their certificates before the
        // entries are built, and then the whole content is digested in one feed.
        if (!content_type_check(*sd)) return 0;
        resolve_flagged(*sd);
        build_entries(*sd, true);
        feed_entries(*sd, sd->decoded_content.data(), sd->decoded_content.size());
        finish_entries(*sd);
        if (!match_entries(*sd, false) || !verify_all(*sd)) return 0;
        std::vector<unsigned char> out;
        // decoded_content is swapped out, so the handle keeps no copy after hand_out.
        out.swap(sd->decoded_content);
        return hand_out(out.data(), out.size(), content, contentLength);
    });
}

KESTA_EXPORT int32_t KestaPKIMsgSignedDataDetachedVerifyInit(KESTA_PKI_MSG_SIGNEDDATA sd,
                                                             const unsigned char *message, int32_t length)
{
    if (!sd) return KESTA_PKI_E_NULL_HANDLE;
    if (!message || length <= 0) return KESTA_PKI_E_ARGUMENT;
    return guarded(0, [&]() -> int32_t {
        if (!fresh_verifier(*sd)) return 0;
        sd->verify_started = true;
        decode_message(*sd, message, length);
        // Only detached messages are accepted.
        if (!sd->detached || !content_type_check(*sd)) return 0;
        resolve_flagged(*sd);
        build_entries(*sd, true);
        // With keep_content, the content fed to Update is also collected in kept_stream, and any
        // earlier stream is freed first.
        if (sd->keep_content) {
            if (sd->kept_stream) {
                kesta_stream_free(sd->kept_stream);
                sd->kept_stream = nullptr;
            }
            if (!(sd->kept_stream = kesta_stream_new_mem(8192))) throw std::bad_alloc();
        }
        // detached_ready opens Update and Final.
        sd->detached_ready = true;
        return 1;
    });
}

KESTA_EXPORT int32_t KestaPKIMsgSignedDataDetachedVerifyUpdate(KESTA_PKI_MSG_SIGNEDDATA sd,
                                                               const unsigned char *content, int32_t length)
{
    if (!sd) return KESTA_PKI_E_NULL_HANDLE;
    if (length < 0 || (!content && length > 0)) return KESTA_PKI_E_ARGUMENT;
    return guarded(0, [&]() -> int32_t {
        if (!sd->detached_ready || sd->signing || !sd->detached) return 0;
        // An empty piece is accepted and changes nothing.
        if (length == 0) return 1;
        feed_entries(*sd, content, size_t(length));
        // The piece is digested before it is kept, so a failed write returns 0 after the digest
        // has already taken it.
        if (sd->keep_content && kesta_stream_writen(sd->kept_stream, content, length) != 1) return 0;
        return 1;
    });
}

KESTA_EXPORT int32_t KestaPKIMsgSignedDataDetachedVerifyFinal(KESTA_PKI_MSG_SIGNEDDATA sd)
{
    if (!sd) return KESTA_PKI_E_NULL_HANDLE;
    return guarded(0, [&]() -> int32_t {
        if (!sd->detached_ready || sd->signing || !sd->detached) return 0;
        // Cleared before the checks, so Final runs once and any later Update or Final returns 0.
        sd->detached_ready = false;
        finish_entries(*sd);
        return match_entries(*sd, false) && verify_all(*sd) ? 1 : 0;
    });
}

KESTA_EXPORT int32_t KestaPKIMsgSignedDataDetachedVerify(KESTA_PKI_MSG_SIGNEDDATA sd, const unsigned char *content,
                                                         int32_t contentLength, const unsigned char *message,
                                                         int32_t length)
{
    // The first result other than 1 is returned unchanged. A content length of 0 passes Update.
    int32_t rc = KestaPKIMsgSignedDataDetachedVerifyInit(sd, message, length);
    if (rc != 1) return rc;
    rc = KestaPKIMsgSignedDataDetachedVerifyUpdate(sd, content, contentLength);
    if (rc != 1) return rc;
    return KestaPKIMsgSignedDataDetachedVerifyFinal(sd);
}

KESTA_EXPORT int32_t KestaPKIMsgSignedDataGetCert(const unsigned char *message, int32_t length, KESTA_PKI_CERT ***certs,
                                                  int32_t *count)
{
    if (!message || length <= 0 || !certs || !count) return KESTA_PKI_E_ARGUMENT;
    // Works without a handle and decodes the same two ways as decode_message, but returns 0
    // instead of failing.
    return guarded(0, [&]() -> int32_t {
        void *value = nullptr;
        Asn1Value signed_data(KESTA_ASN1_TYPE_PKCS7SIGNEDDATA, nullptr);
        int32_t used = kesta_asn1_mem_decode(message, length, KESTA_ASN1_TYPE_PKCS7CONTENTINFO, &value);
        kesta_pkcs7signeddata *sdv = nullptr;
        if (used > 0) {
            Asn1Value info(KESTA_ASN1_TYPE_PKCS7CONTENTINFO, value);
            const char *type = kesta_asn1_oid_getstring(
                kesta_pkcs7contentinfo_getcontenttype(info.as<kesta_pkcs7contentinfo>()));
            void *inner = nullptr;
            if (used != length || !type || std::strcmp(type, kIdSignedData) != 0 ||
                kesta_asn1_any_toobject(kesta_pkcs7contentinfo_getcontent(info.as<kesta_pkcs7contentinfo>()),
                                        KESTA_ASN1_TYPE_PKCS7SIGNEDDATA, &inner, nullptr) != 1)
                return 0;
            sdv = static_cast<kesta_pkcs7signeddata *>(inner);
        } else {
            if (kesta_asn1_mem_decode(message, length, KESTA_ASN1_TYPE_PKCS7SIGNEDDATA, &value) != length) {
                kesta_asn1_value_free(KESTA_ASN1_TYPE_PKCS7SIGNEDDATA, value);
                return 0;
            }
            sdv = static_cast<kesta_pkcs7signeddata *>(value);
        }
        Asn1Value owner(KESTA_ASN1_TYPE_PKCS7SIGNEDDATA, sdv);
        kesta_asn1_list *list = kesta_pkcs7signeddata_getcerts(sdv);
        int32_t n = list ? kesta_asn1_list_getsize(list) : 0;
        if (n < 0) n = 0;
        // At least one slot is allocated, so a message without certificates still gets a non-null
        // array with count 0.
        auto **array = static_cast<KESTA_PKI_CERT **>(
            KestaPKICryptoAllocMemory(int32_t(sizeof(KESTA_PKI_CERT *)) * (n ? n : 1)));
        if (!array) return KESTA_PKI_E_NO_MEMORY;
        int32_t made = 0;
        for (int32_t i = 0; i < n; ++i) {
            void *choice = nullptr;
            kesta_asn1_list_get(list, i, &choice);
            kesta_x509pubkeycert *c = kesta_cmscertchoice_getx509pubkeycert(static_cast<kesta_cmscertchoice *>(choice));
            KESTA_PKI_CERT *cert = c ? kesta_cert_newfromasn1(c) : nullptr;
            // Non-X.509 choices and failed conversions are left out, so count can be smaller than
            // the list size.
            if (cert) array[made++] = cert;
        }
        *certs = array;
        *count = made;
        return 1;
    });
}

}  // extern "C"
