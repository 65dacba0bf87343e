// Countersignatures of the signers of a verified SignedData: adding one
// (and re-encoding the message), verifying those a message carries, and
// the certificates of countersigners; the calls over signers' time-stamp
// tokens (the tokens themselves: signer_time_stamp.cpp).
#include <kesta/cert.h>

#include <cstring>
#include <new>

#include "signed_data.h"

namespace kesta::msg {

namespace {

std::vector<unsigned char> signature_octets(kesta_cmssignerinfo *info)
{
    return octets_of(kesta_cmssignerinfo_getsignature(info));
}

// The countersignature attribute of an index (counted among the
// countersignature attributes), or NULL.
kesta_x500attribute *countersignature_attribute(kesta_cmssignerinfo *info, int32_t index)
{
    kesta_asn1_list *attrs = kesta_cmssignerinfo_getunsignattrs(info);
    int32_t n = kesta_asn1_list_getsize(attrs), seen = 0;
    for (int32_t i = 0; i < n; ++i) {
        void *a = nullptr;
        kesta_asn1_list_get(attrs, i, &a);
        const char *type = kesta_asn1_oid_getstring(kesta_x500attribute_gettype(static_cast<kesta_x500attribute *>(a)));
        if (type && std::strcmp(type, kAttrCountersignature) == 0 && seen++ == index)
            return static_cast<kesta_x500attribute *>(a);
    }
    return nullptr;
}

kesta_cmssignerinfo *countersigner_info(KESTA_PKI_KEYPAIR kp, const X509PubKeyCert &holder, int32_t number,
                                        int32_t digest_id, const std::vector<unsigned char> &signature)
{
    std::vector<unsigned char> digest = digest_bytes(digest_id, signature.data(), signature.size());
    Asn1Value md(KESTA_ASN1_TYPE_OCTETSTRING, kesta_asn1_octetstring_new(digest.data(), int32_t(digest.size())));
    Asn1Value attrs(KESTA_ASN1_TYPE_PKCS10ATTRIBUTES, kesta_asn1_list_new());
    if (!md || !attrs) throw std::bad_alloc();
    kesta_x500attribute *a = make_attribute(kAttrMessageDigest, KESTA_ASN1_TYPE_OCTETSTRING, md.as());
    if (kesta_asn1_list_put(attrs.as<kesta_asn1_list>(), a) != 1) {
        kesta_asn1_value_free(KESTA_ASN1_TYPE_PKCS10ATTRIBUTE, a);
        throw std::bad_alloc();
    }
    kesta_data_blob *der = kesta_asn1_mem_encode(KESTA_ASN1_TYPE_PKCS10ATTRIBUTES, attrs.as());
    if (!der) throw std::bad_alloc();
    unsigned char *sig = nullptr;
    int32_t sig_length = 0;
    KESTA_PKI_SIGN s = KestaPKICryptoNewSign(kp, number, nullptr);
    bool ok = s && KestaPKICryptoSignUpdate(s, der->data, der->length) == 1 &&
              KestaPKICryptoSignFinal(s, &sig, &sig_length) == 1;
    if (s) KestaPKICryptoFreeSign(s);
    kesta_data_blob_free(der);
    if (!ok) {
        KestaPKICryptoFreeMemory(sig);
        fail("countersign fail", 0);
    }
    Asn1Value value(KESTA_ASN1_TYPE_OCTETSTRING, kesta_asn1_octetstring_new(sig, sig_length));
    KestaPKICryptoFreeMemory(sig);
    Asn1Value version(KESTA_ASN1_TYPE_INTEGER, kesta_asn1_integer_value(1));
    Asn1Value issuer_sn(KESTA_ASN1_TYPE_CMSISSUERANDSN,
                        kesta_cmsissuerandsn_new(kesta_x509pubkeycert_getissuer(holder.value()),
                                                 kesta_x509pubkeycert_getserialno(holder.value())));
    Asn1Value sid(KESTA_ASN1_TYPE_CMSSIGNERID,
                  issuer_sn ? kesta_cmssignerid_newissuersn(issuer_sn.as<kesta_cmsissuerandsn>()) : nullptr);
    Asn1Value digest_alg(KESTA_ASN1_TYPE_X509ALGOID, digest_algorithm(digest_id));
    Asn1Value sig_alg(KESTA_ASN1_TYPE_X509ALGOID, signature_algorithm(number));
    if (!value || !version || !sid) throw std::bad_alloc();
    kesta_cmssignerinfo *info = kesta_cmssignerinfo_new(
        version.as<kesta_asn1_integer>(), sid.as<kesta_cmssignerid>(), digest_alg.as<kesta_x509algoid>(),
        attrs.as<kesta_asn1_list>(), sig_alg.as<kesta_x509algoid>(), value.as<kesta_asn1_octetstring>(), nullptr);
    if (!info) throw std::bad_alloc();
    return info;
}

int32_t countersign(SignedData &sd, int32_t index, int32_t number, KESTA_PKI_CERT *cert, const char *pin,
                    unsigned char **out, int32_t *out_length)
{
    if (size_t(index) >= sd.signers.size() || !sd.signing) return 0;
    Signer &s = *sd.signers[size_t(index)];
    if (s.for_signing || !s.has_info()) return 0;
    // Without its kept content an attached message would be re-encoded with
    // empty content, which its own signature no longer covers: refused.
    kesta_pkcs7contentinfo *kept = sd.keep_content ? kept_encap(sd) : nullptr;
    bool content_kept = kept && kesta_pkcs7contentinfo_hascontent(kept);
    if (!sd.detached && !content_kept) return 0;
    X509PubKeyCert holder(cert);
    if (!holder.valid_now()) return KESTA_MSG_E_VALIDITY;
    KeypairRef kp(KestaPKICertGetCertKeyPair(cert, KestaPKICryptoGetDeviceFlag() | 0x60000000,
                                             KESTA_PKI_CERT_PURPOSE_SIGN, pin));
    if (!kp.kp) return 0;
    int32_t rc = verify_given_pin(kp.kp, pin);
    if (rc != 1) return rc;
    int32_t digest_id = digest_of_signature(number);
    if (digest_id < 0) return 0;
    Asn1Value counter(KESTA_ASN1_TYPE_CMSSIGNERINFO,
                      countersigner_info(kp.kp, holder, number, digest_id, signature_octets(s.info())));
    // The signer's unsigned attributes with the countersignature appended.
    kesta_asn1_list *existing = kesta_cmssignerinfo_getunsignattrs(s.info());
    Asn1Value unsigned_attrs(KESTA_ASN1_TYPE_PKCS10ATTRIBUTES,
                             existing ? kesta_asn1_dupobject(KESTA_ASN1_TYPE_PKCS10ATTRIBUTES, existing, nullptr)
                                      : kesta_asn1_list_new());
    if (!unsigned_attrs) throw std::bad_alloc();
    kesta_x500attribute *a = make_attribute(kAttrCountersignature, KESTA_ASN1_TYPE_CMSSIGNERINFO, counter.as());
    if (kesta_asn1_list_put(unsigned_attrs.as<kesta_asn1_list>(), a) != 1) {
        kesta_asn1_value_free(KESTA_ASN1_TYPE_PKCS10ATTRIBUTE, a);
        throw std::bad_alloc();
    }
    // Added unsigned attributes not yet carried follow; marked only once the
    // new SignerInfo stands.
    std::vector<std::pair<kesta_x500attribute *, bool>> marks;
    for (auto &u : s.added_unsigned) marks.emplace_back(u.first, u.second);
    s.take_unsigned(unsigned_attrs.as<kesta_asn1_list>());
    kesta_cmssignerinfo *info = s.info();
    kesta_cmssignerinfo *replaced = kesta_cmssignerinfo_new(
        kesta_cmssignerinfo_getversion(info), kesta_cmssignerinfo_getsid(info), kesta_cmssignerinfo_getdigestalgo(info),
        kesta_cmssignerinfo_getsignattrs(info), kesta_cmssignerinfo_getsignalgo(info),
        kesta_cmssignerinfo_getsignature(info), unsigned_attrs.as<kesta_asn1_list>());
    if (!replaced) {
        for (size_t i = 0; i < marks.size(); ++i) s.added_unsigned[i].second = marks[i].second;
        throw std::bad_alloc();
    }
    s.replace_info(replaced);
    s.countersigners.emplace_back(s.countersign_count, holder);
    ++s.countersign_count;
    add_certificate(sd, cert);
    // The message again, with every signer's current SignerInfo.
    if (content_kept) encode_message(sd, kept);
    else encode_message(sd, encap_der(sd.content_type, nullptr, 0, false));
    return sd.out.hand_out(out, out_length);
}

int32_t verify_countersignature(SignedData &sd, int32_t index, int32_t counter_index, KESTA_PKI_CERT *extra)
{
    if (size_t(index) >= sd.signers.size()) return 0;
    Signer &s = *sd.signers[size_t(index)];
    if (!s.has_info() || !kesta_cmssignerinfo_getunsignattrs(s.info())) return 0;
    if (counter_index < 0 || counter_index >= s.countersign_count) return KESTA_MSG_E_INDEX;
    kesta_x500attribute *attr = countersignature_attribute(s.info(), counter_index);
    void *any = nullptr;
    if (!attr || kesta_asn1_list_get(kesta_x500attribute_getvalue(attr), 0, &any) != 1) return 0;
    void *decoded = nullptr;
    if (kesta_asn1_any_toobject(static_cast<kesta_asn1_any *>(any), KESTA_ASN1_TYPE_CMSSIGNERINFO, &decoded,
                                nullptr) != 1)
        return 0;
    Asn1Value owner(KESTA_ASN1_TYPE_CMSSIGNERINFO, decoded);
    auto *info = static_cast<kesta_cmssignerinfo *>(decoded);
    int32_t digest_id = digest_id_of(kesta_cmssignerinfo_getdigestalgo(info));
    if (digest_id < 0 || !kesta_cmssignerinfo_hassignattrs(info)) return 0;
    Signer counter(info);  // reads messageDigest and the ESS attributes
    std::vector<unsigned char> signature = signature_octets(s.info());
    if (!counter.digest_known || counter.digest != digest_bytes(digest_id, signature.data(), signature.size()))
        return 0;
    int32_t number = signature_number_of(kesta_cmssignerinfo_getsignalgo(info), digest_id, false);
    if (number < 0) return 0;
    const X509PubKeyCert extra_holder(extra);
    X509PubKeyCert holder = resolve_certificate(info, counter.ess, counter.ess_v2, sd, &extra_holder);
    if (holder.empty()) return 0;
    // The signed attributes as received inside the attribute value.
    kesta_data_blob *der = kesta_asn1_mem_encode(KESTA_ASN1_TYPE_ANY, any);
    if (!der) throw std::bad_alloc();
    std::vector<unsigned char> raw(der->data, der->data + der->length);
    kesta_data_blob_free(der);
    std::vector<unsigned char> wrapped = {0x30, 0x80, 0x31, 0x80};
    wrapped.insert(wrapped.end(), raw.begin(), raw.end());
    wrapped.insert(wrapped.end(), {0, 0, 0, 0});
    ber::Element top;
    if (!ber::read(wrapped.data(), wrapped.size(), &top)) return 0;
    std::vector<std::vector<unsigned char>> attrs = raw_signed_attrs(top);
    if (attrs.size() != 1 || attrs[0].empty()) return 0;
    KESTA_PKI_PUBLICKEY key = KestaPKICertGetCertPublicKey(holder.cert(), KESTA_PKI_CERT_PURPOSE_SIGN_ANYTIME);
    if (!key) return 0;
    std::vector<unsigned char> counter_sig = signature_octets(info);
    KESTA_PKI_VERIFY v = KestaPKICryptoNewVerify(key, number, nullptr);
    int32_t rc = v && KestaPKICryptoVerifyUpdate(v, attrs[0].data(), int32_t(attrs[0].size())) == 1
                     ? KestaPKICryptoVerifyFinal(v, counter_sig.data(), int32_t(counter_sig.size()))
                     : 0;
    if (v) KestaPKICryptoFreeVerify(v);
    KestaPKICryptoFreePublicKey(key);
    if (rc != 1) return 0;
    for (const auto &c : s.countersigners)
        if (c.first == counter_index) return 1;
    s.countersigners.emplace_back(counter_index, holder);
    return 1;
}

}  // namespace

}  // namespace kesta::msg

using namespace kesta::msg;

extern "C" {

KESTA_EXPORT int32_t KestaPKIMsgSignedDataCountersign(KESTA_PKI_MSG_SIGNEDDATA sd, int32_t index,
                                                      int32_t signatureNumber, KESTA_PKI_CERT *cert, const char *pin,
                                                      unsigned char **out, int32_t *outLength)
{
    if (!sd) return KESTA_PKI_E_NULL_HANDLE;
    if (index < 0 || !cert || !out || !outLength) return KESTA_PKI_E_ARGUMENT;
    return guarded(0, [&] { return countersign(*sd, index, signatureNumber, cert, pin, out, outLength); });
}

KESTA_EXPORT int32_t KestaPKIMsgSignedDataVerifyCountersignature(KESTA_PKI_MSG_SIGNEDDATA sd, int32_t index,
                                                                 int32_t counterIndex, KESTA_PKI_CERT *extra)
{
    if (!sd) return KESTA_PKI_E_NULL_HANDLE;
    return guarded(0, [&] { return verify_countersignature(*sd, index, counterIndex, extra); });
}

KESTA_EXPORT KESTA_PKI_CERT *KestaPKIMsgSignedDataGetCountersignatureCert(KESTA_PKI_MSG_SIGNEDDATA sd,
                                                                          int32_t index, int32_t counterIndex)
{
    if (!sd) return nullptr;
    return guarded<KESTA_PKI_CERT *>(nullptr, [&]() -> KESTA_PKI_CERT * {
        if (index < 0 || size_t(index) >= sd->signers.size()) return nullptr;
        Signer &s = *sd->signers[size_t(index)];
        if (counterIndex < 0 || counterIndex > s.countersign_count) return nullptr;
        for (const auto &c : s.countersigners)
            if (c.first == counterIndex && !c.second.empty()) return kesta_cert_dup(c.second.cert());
        return nullptr;
    });
}

KESTA_EXPORT int32_t KestaPKIMsgSignedDataVerifyTimeStamp(KESTA_PKI_MSG_SIGNEDDATA sd, int32_t index,
                                                          KESTA_PKI_CERT *tsaCert)
{
    if (!sd) return KESTA_PKI_E_NULL_HANDLE;
    return guarded(0, [&]() -> int32_t {
        if (index < 0 || size_t(index) >= sd->signers.size()) return 0;
        Signer &s = *sd->signers[size_t(index)];
        if (!s.has_token) return KESTA_MSG_E_INDEX;
        if (s.token_state == 1) return 1;
        if (s.token_state == 0 || !s.has_info()) return 0;
        return s.verify_token(tsaCert) ? 1 : 0;
    });
}

KESTA_EXPORT KESTA_PKI_CERT *KestaPKIMsgSignedDataGetTSACert(KESTA_PKI_MSG_SIGNEDDATA sd, int32_t index)
{
    if (!sd) return nullptr;
    return guarded<KESTA_PKI_CERT *>(nullptr, [&]() -> KESTA_PKI_CERT * {
        if (index < 0 || size_t(index) >= sd->signers.size()) return nullptr;
        Signer &s = *sd->signers[size_t(index)];
        return s.token_state == 1 && s.tsa_cert ? kesta_cert_dup(s.tsa_cert) : nullptr;
    });
}

}  // extern "C"
