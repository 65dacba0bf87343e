// Time-stamp tokens of signers: one obtained from a time-stamping authority
// over a new signature value, and one a decoded signer carries verified by
// the time-stamp client (which also decides whether the TSA is trusted).
#include <kesta/cert.h>
#include <kesta/msg.h>

#include <memory>
#include <new>

#include "signer_info.h"

namespace kesta::msg {

namespace {

constexpr int32_t kDefaultTokenDigest = 0x2000;  // SHA-1, when the TSA names none

struct TimeStampFree {
    void operator()(kesta_pki_timestamp *h) const { KestaPKIMsgFreeTimeStamp(h); }
};
using TimeStamp = std::unique_ptr<kesta_pki_timestamp, TimeStampFree>;

struct TextFree {
    void operator()(char *t) const { KestaPKICryptoFreeMemory(t); }
};
using Text = std::unique_ptr<char, TextFree>;

// The time, serial number, policy and TSA certificate of a token, all or
// none, into the signer.
bool take_token_details(Signer &s, KESTA_PKI_TIMESTAMP ts)
{
    Text time(KestaPKIMsgTimeStampGetTime(ts)), serial(KestaPKIMsgTimeStampGetSerialNumber(ts)),
        policy(KestaPKIMsgTimeStampGetPolicy(ts));
    KESTA_PKI_CERT *cert = KestaPKIMsgTimeStampGetTSACert(ts);
    if (!time || !serial || !policy || !cert) {
        KestaPKICertFreeCert(cert);
        return false;
    }
    s.token_time = time.get();
    s.token_serial = serial.get();
    s.token_policy = policy.get();
    s.token_texts = true;
    kesta_cert_free(s.tsa_cert);
    s.tsa_cert = cert;
    return true;
}

}  // namespace

kesta_asn1_list *Signer::obtain_token(const char *tsa, const unsigned char *signature, int32_t length)
{
    TimeStamp ts(KestaPKIMsgNewTimeStamp());
    if (!ts) throw std::bad_alloc();
    if (KestaPKIMsgTimeStampSetTSA(ts.get(), tsa) != 1) fail("bad time-stamp authority", kErrBadTimeStamp);
    int32_t id = KestaPKIMsgTimeStampGetHashAlgorithm(ts.get());
    if (id <= 0) {
        if (KestaPKIMsgTimeStampSetHashAlgorithm(ts.get(), kDefaultTokenDigest) != 1)
            fail("bad time-stamp hash", kErrBadTimeStamp);
        id = kDefaultTokenDigest;
    }
    std::vector<unsigned char> imprint = digest_bytes(id, signature, size_t(length));
    int32_t status = -1;
    if (KestaPKIMsgTimeStampSetMessageImprint(ts.get(), imprint.data(), int32_t(imprint.size())) != 1 ||
        KestaPKIMsgTimeStampGetResponse(ts.get(), &status) != 1 || (status != 0 && status != 1))
        fail("time stamp refused", kErrBadTimeStamp);
    unsigned char *bytes = nullptr;
    int32_t bytes_length = 0;
    if (KestaPKIMsgTimeStampGetTimeStampToken(ts.get(), &bytes, &bytes_length) != 1)
        fail("no time-stamp token", kErrBadTimeStamp);
    std::vector<unsigned char> got(bytes, bytes + bytes_length);
    KestaPKICryptoFreeMemory(bytes);
    // The token goes into the attribute as received, so it must be exactly
    // one encoding.
    void *any = nullptr;
    int32_t used = kesta_asn1_mem_decode(got.data(), int32_t(got.size()), KESTA_ASN1_TYPE_ANY, &any);
    Asn1Value value(KESTA_ASN1_TYPE_ANY, any);
    if (used != int32_t(got.size()) || !value) fail("bad time-stamp token", kErrBadTimeStamp);
    if (!take_token_details(*this, ts.get())) fail("bad time-stamp token", kErrBadTimeStamp);
    token = std::move(got);
    token_digest = id;
    has_token = true;
    token_state = 1;
    kesta_asn1_list *attrs = kesta_asn1_list_new();
    kesta_x500attribute *a = attrs ? make_attribute(kAttrTimeStampToken, KESTA_ASN1_TYPE_ANY, value.as()) : nullptr;
    if (!a || kesta_asn1_list_put(attrs, a) != 1) {
        kesta_asn1_value_free(KESTA_ASN1_TYPE_PKCS10ATTRIBUTE, a);
        kesta_asn1_list_free(attrs, KESTA_ASN1_TYPE_PKCS10ATTRIBUTE);
        throw std::bad_alloc();
    }
    return attrs;
}

bool Signer::verify_token(KESTA_PKI_CERT *tsa)
{
    TimeStamp ts(KestaPKIMsgVerifyTimeStampToken(token.data(), int32_t(token.size()), tsa));
    const int32_t id = ts ? KestaPKIMsgTimeStampGetHashAlgorithm(ts.get()) : -1;
    unsigned char *imprint = nullptr;
    int32_t imprint_length = 0;
    bool ok = id >= 0 && KestaPKIMsgTimeStampGetMessageImprint(ts.get(), &imprint, &imprint_length) == 1;
    if (ok) {
        // The token must stamp this signer's signature value.
        const std::vector<unsigned char> signature = octets_of(kesta_cmssignerinfo_getsignature(info()));
        const std::vector<unsigned char> digest = digest_bytes(id, signature.data(), signature.size());
        ok = digest == std::vector<unsigned char>(imprint, imprint + imprint_length);
    }
    KestaPKICryptoFreeMemory(imprint);
    if (!ok) {
        token_state = 0;
        return false;
    }
    token_digest = id;
    // Details that cannot be had leave the token unverified for a later try.
    if (!take_token_details(*this, ts.get())) return false;
    token_state = 1;
    return true;
}

}  // namespace kesta::msg
