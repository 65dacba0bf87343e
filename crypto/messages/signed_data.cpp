// The SignedData object: options, signers and their key pairs, carried
// certificates, the digest computation and signing in one call.
#include "signed_data.h"

#include <kesta/cert.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "devices/devices.h"
#include "devices/keypairs.h"

using namespace kesta::msg;

namespace kesta::msg {

StreamDecoder::~StreamDecoder()
{
    kesta_asn1_decode_any_ctx_free(element);
    kesta_asn1_decode_octetstring_ctx_free(string);
    kesta_stream_free(captured);
}

bool z_flag(const SignedData &sd, const Signer &s)
{
    if (!s.sm2) return false;
    if (s.has_info()) return !s.has_signed_attrs();
    return !s.wants_signed_attrs(sd.content_type);
}

// Once streaming has begun, an SM2 signer's digest runs with the Z value in
// front of the content (no signed attributes) or without it (signed
// attributes): a change of the signing time or of the ESS attributes that
// would flip that is refused, since the digest cannot follow it.
bool keeps_digest_setup(const SignedData &sd, const Signer &s, bool time, bool ess, bool ess_v2)
{
    if (!sd.streaming || !s.sm2 || s.has_info()) return true;
    return s.wants_signed_attrs(sd.content_type, time, ess, ess_v2) == s.wants_signed_attrs(sd.content_type);
}

std::vector<unsigned char> sm2_z(KESTA_PKI_PUBLICKEY key, int32_t digest_id)
{
    static const unsigned char kId[] = "1234567812345678";
    kesta_pki_sm2_param id{kId, 128};
    unsigned char *z = nullptr;
    int32_t length = 0;
    if (!key || KestaPKIComputeSM2Z(key, digest_id, &id, &z, &length) != 1) return {};
    std::vector<unsigned char> out(z, z + length);
    KestaPKICryptoFreeMemory(z);
    return out;
}

namespace {

// The Z of a signer: from its key pair when signing, from its resolved
// certificate when verifying.
std::vector<unsigned char> signer_z(Signer &s)
{
    KESTA_PKI_PUBLICKEY key = nullptr;
    if (s.for_signing && s.keypair.kp) key = KestaPKICryptoGetPublicKeyFromKeypair(s.keypair.kp);
    else if (!s.holder.empty()) key = KestaPKICertGetCertPublicKey(s.holder.cert(), KESTA_PKI_CERT_PURPOSE_SIGN_ANYTIME);
    std::vector<unsigned char> z = sm2_z(key, s.digest_id);
    if (key) KestaPKICryptoFreePublicKey(key);
    return z;
}

KESTA_PKI_HASH new_hash(SignedData &sd, int32_t digest_id)
{
    return sd.device ? KestaPKICryptoNewHash(sd.device, digest_id) : KestaPKICryptoGetHashHandle(digest_id);
}

}  // namespace

void build_entries(SignedData &sd, bool verifying)
{
    sd.free_entries();
    try {
        for (auto &sp : sd.signers) {
            Signer &s = *sp;
            if (!verifying && s.has_info()) {
                DigestEntry e;
                e.digest_id = s.digest_id;
                e.has_digest = s.has_signed_attrs() && s.digest_known;
                e.digest = s.digest;
                sd.entries.push_back(std::move(e));
                sd.signer_entry.push_back(-1);
                continue;
            }
            bool flagged = z_flag(sd, s);
            std::vector<unsigned char> z;
            if (flagged) {
                z = signer_z(s);
                if (z.empty()) fail("no sm2 z", 0);
            }
            int32_t shared = -1;
            for (size_t i = 0; i < sd.entries.size() && shared < 0; ++i) {
                const DigestEntry &e = sd.entries[i];
                if ((e.hash || e.has_digest) && e.digest_id == s.digest_id && e.z_flag == flagged && e.z == z)
                    shared = int32_t(i);
            }
            if (shared >= 0) {
                sd.signer_entry.push_back(shared);
                continue;
            }
            DigestEntry e;
            e.digest_id = s.digest_id;
            e.z_flag = flagged;
            e.z = z;
            e.hash = new_hash(sd, s.digest_id);
            if (!e.hash) fail("no hash", 0);
            sd.entries.push_back(std::move(e));
            DigestEntry &added = sd.entries.back();
            if (flagged && KestaPKICryptoHashUpdate(added.hash, z.data(), int32_t(z.size())) != 1) fail("hash fail", 0);
            sd.signer_entry.push_back(int32_t(sd.entries.size() - 1));
        }
    } catch (...) {
        sd.free_entries();
        throw;
    }
}

void feed_entries(SignedData &sd, const unsigned char *bytes, size_t length)
{
    for (DigestEntry &e : sd.entries) {
        if (!e.hash) continue;
        for (size_t at = 0; at < length;) {
            int32_t piece = int32_t(std::min<size_t>(length - at, size_t(1) << 30));
            if (KestaPKICryptoHashUpdate(e.hash, bytes + at, piece) != 1) fail("hash fail", 0);
            at += size_t(piece);
        }
    }
}

void finish_entries(SignedData &sd)
{
    for (DigestEntry &e : sd.entries) {
        if (!e.hash) continue;
        unsigned char *digest = nullptr;
        int32_t length = 0;
        int32_t rc = KestaPKICryptoHashFinal(e.hash, &digest, &length);
        KestaPKICryptoFreeHash(e.hash);
        e.hash = nullptr;
        if (rc != 1) fail("hash fail", 0);
        e.digest.assign(digest, digest + length);
        e.has_digest = true;
        KestaPKICryptoFreeMemory(digest);
    }
}

void take_digests(SignedData &sd)
{
    for (size_t i = 0; i < sd.signers.size() && i < sd.signer_entry.size(); ++i) {
        Signer &s = *sd.signers[i];
        if (s.has_info() || sd.signer_entry[i] < 0) continue;
        const DigestEntry &e = sd.entries[size_t(sd.signer_entry[i])];
        s.digest = e.digest;
        s.digest_known = true;
    }
}

void add_certificate(SignedData &sd, KESTA_PKI_CERT *cert)
{
    for (const X509PubKeyCert &h : sd.certs)
        if (kesta_cert_cmp(h.cert(), cert) == 0) return;
    sd.certs.emplace_back(cert);
}

namespace {

// The signer's own holder is shared, not read again.
void add_certificate(SignedData &sd, const X509PubKeyCert &holder)
{
    for (const X509PubKeyCert &h : sd.certs)
        if (kesta_cert_cmp(h.cert(), holder.cert()) == 0) return;
    sd.certs.push_back(holder);
}

}  // namespace

void apply_inclusion(SignedData &sd)
{
    if (sd.inclusion == 1) return;
    for (auto &s : sd.signers) {
        if (!s->for_signing || !s->keypair.kp || s->holder.empty()) continue;
        // 3 and 4: the signer's path in the trust environment (anchor first),
        // 3 without the anchor; the signer's certificate when there is none.
        KESTA_PKI_CERT **path = nullptr;
        int32_t count = 0;
        if (sd.inclusion == 2 || KestaPKICertGetCertPath(s->holder.cert(), &path, &count) != 1) {
            add_certificate(sd, s->holder);
            continue;
        }
        struct PathRelease {
            KESTA_PKI_CERT **path;
            int32_t count;
            ~PathRelease() { KestaPKICertFreeCertPath(path, count); }
        } release{path, count};
        for (int32_t i = sd.inclusion == 3 ? 1 : 0; i < count; ++i) add_certificate(sd, path[i]);
    }
}

int32_t signed_data_version(const SignedData &sd)
{
    if (sd.content_type != kIdData) return 3;
    for (const auto &s : sd.signers) {
        if (s->has_info() ? s->info_version() == 3 : s->by_key_id) return 3;
    }
    return 1;
}

void build_signer_infos(SignedData &sd, const char *tsa)
{
    for (auto &s : sd.signers)
        if (!s->has_info()) s->build(sd.content_type, sd.prompt_kind, sd.prompt_text, tsa);
}

namespace {

// Each signer's digest id once, in signer order: the digestAlgorithms SET.
std::vector<int32_t> message_digest_ids(const SignedData &sd)
{
    std::vector<int32_t> ids;
    for (auto &s : sd.signers)
        if (s->digest_id >= 0 && std::find(ids.begin(), ids.end(), s->digest_id) == ids.end())
            ids.push_back(s->digest_id);
    return ids;
}

}  // namespace

kesta_asn1_list *digest_algorithm_set(const SignedData &sd)
{
    kesta_asn1_list *digests = kesta_asn1_list_new();
    if (!digests) throw std::bad_alloc();
    try {
        for (int32_t id : message_digest_ids(sd)) {
            kesta_x509algoid *a = digest_algorithm(id);
            if (kesta_asn1_list_put(digests, a) != 1) {
                kesta_asn1_value_free(KESTA_ASN1_TYPE_X509ALGOID, a);
                throw std::bad_alloc();
            }
        }
    } catch (...) {
        kesta_asn1_list_free(digests, KESTA_ASN1_TYPE_X509ALGOID);
        throw;
    }
    return digests;
}

namespace {

int32_t digest_algorithms_content(const std::vector<int32_t> &ids)
{
    int32_t content = 0;
    for (int32_t id : ids) content += int32_t(digest_algorithm_der(id).size());
    return content;
}

}  // namespace

int32_t digest_algorithms_length(const SignedData &sd)
{
    const int32_t content = digest_algorithms_content(message_digest_ids(sd));
    return 1 + kesta_asn1_length_length(content) + content;
}

void write_digest_algorithms(SignedData &sd)
{
    const std::vector<int32_t> ids = message_digest_ids(sd);
    sd.out.header(0, 0, 17, digest_algorithms_content(ids));
    for (int32_t id : ids) {
        const std::vector<unsigned char> &der = digest_algorithm_der(id);
        sd.out.write(der.data(), int32_t(der.size()));
    }
}

kesta_asn1_list *certificate_set(const SignedData &sd)
{
    if (sd.certs.empty()) return nullptr;
    kesta_asn1_list *certs = kesta_asn1_list_new();
    if (!certs) throw std::bad_alloc();
    for (const X509PubKeyCert &h : sd.certs) {
        kesta_cmscertchoice *c = kesta_cmscertchoice_newx509pubkeycert(h.value());
        if (!c || kesta_asn1_list_put(certs, c) != 1) {
            kesta_asn1_value_free(KESTA_ASN1_TYPE_CMSCERTCHOICE, c);
            kesta_asn1_list_free(certs, KESTA_ASN1_TYPE_CMSCERTCHOICE);
            throw std::bad_alloc();
        }
    }
    return certs;
}

kesta_asn1_list *signer_info_set(const SignedData &sd)
{
    for (auto &s : sd.signers) s->info();  // each value read before the list is made
    kesta_asn1_list *infos = kesta_asn1_list_new();
    if (!infos) throw std::bad_alloc();
    for (auto &s : sd.signers) {
        void *copy = s->has_info() ? kesta_asn1_dupobject(KESTA_ASN1_TYPE_CMSSIGNERINFO, s->info(), nullptr) : nullptr;
        if (!copy || kesta_asn1_list_put(infos, copy) != 1) {
            kesta_asn1_value_free(KESTA_ASN1_TYPE_CMSSIGNERINFO, copy);
            kesta_asn1_list_free(infos, KESTA_ASN1_TYPE_CMSSIGNERINFO);
            fail("signer info missing", 0);
        }
    }
    return infos;
}

kesta_pkcs7signeddata *make_signed_data(SignedData &sd, kesta_pkcs7contentinfo *encap)
{
    Asn1Value version(KESTA_ASN1_TYPE_INTEGER, kesta_asn1_integer_value(signed_data_version(sd)));
    if (!version) throw std::bad_alloc();
    Asn1Value digests(KESTA_ASN1_TYPE_CMSDIGESTALGOS, digest_algorithm_set(sd));
    Asn1Value certs(KESTA_ASN1_TYPE_CMSCERTSET, certificate_set(sd));
    Asn1Value infos(KESTA_ASN1_TYPE_CMSSIGNERINFOS, signer_info_set(sd));
    kesta_pkcs7signeddata *value =
        kesta_pkcs7signeddata_new(version.as<kesta_asn1_integer>(), digests.as<kesta_asn1_list>(), encap,
                                  certs.as<kesta_asn1_list>(), nullptr, infos.as<kesta_asn1_list>());
    if (!value) fail("signeddata fail", 0);
    return value;
}

namespace {

// Whole length of a TLV with a one-octet identifier around `content`
// octets; -1 when the content length is open or the sum leaves int32_t.
int64_t tlv_size(int64_t content)
{
    if (content < 0 || content > INT32_MAX) return -1;
    return 1 + kesta_asn1_length_length(int32_t(content)) + content;
}

// Sum of the whole lengths of the values; -1 when any is open (or fails).
template <class Range, class Value>
int64_t whole_lengths(const Range &range, int32_t type, Value value)
{
    int64_t sum = 0;
    for (const auto &item : range) {
        void *v = value(item);
        int32_t n = v ? kesta_asn1_length(type, v) : -1;
        if (n < 0) return -1;
        sum += n;
    }
    return sum;
}

void *certificate_of(const X509PubKeyCert &h) { return h.value(); }

// The message as make_signed_data's value would write it, the long way:
// for parts of open length (a kept BER content).
void encode_whole_value(SignedData &sd, kesta_pkcs7contentinfo *encap)
{
    Asn1Value value(KESTA_ASN1_TYPE_PKCS7SIGNEDDATA, make_signed_data(sd, encap));
    if (sd.bare) {
        sd.out.encode(KESTA_ASN1_TYPE_PKCS7SIGNEDDATA, value.as());
        return;
    }
    Asn1Value any(KESTA_ASN1_TYPE_ANY, kesta_asn1_objecttoany(KESTA_ASN1_TYPE_PKCS7SIGNEDDATA, value.as()));
    Asn1Value type(KESTA_ASN1_TYPE_OID, kesta_asn1_oid_new(kIdSignedData));
    if (!any || !type) throw std::bad_alloc();
    Asn1Value info(KESTA_ASN1_TYPE_PKCS7CONTENTINFO,
                   kesta_pkcs7contentinfo_new(type.as<kesta_asn1_oid>(), any.as<kesta_asn1_any>()));
    if (!info) throw std::bad_alloc();
    sd.out.encode(KESTA_ASN1_TYPE_PKCS7CONTENTINFO, info.as());
}

}  // namespace

int64_t certificates_content_length(const SignedData &sd)
{
    return whole_lengths(sd.certs, KESTA_ASN1_TYPE_X509PUBKEYCERT, certificate_of);
}

void write_certificates(SignedData &sd)
{
    for (const X509PubKeyCert &h : sd.certs) sd.out.encode(KESTA_ASN1_TYPE_X509PUBKEYCERT, h.value());
}

int64_t signer_infos_content_length(const SignedData &sd)
{
    int64_t sum = 0;
    for (const auto &s : sd.signers) {
        if (!s->has_info()) fail("signer info missing", 0);
        const int32_t n = s->info_length();
        if (n < 0) return -1;
        sum += n;
    }
    return sum;
}

void write_signer_infos(SignedData &sd)
{
    for (const auto &s : sd.signers) s->write_info(sd.out);
}

// The SignedData is written from its parts in place (each certificate's
// kept encoding, each SignerInfo as it is held), so that no whole
// SignedData value, which copies every part, is built for one encoding.
// The bytes are those the value would give: lists are written in order.
namespace {

// A value of the encapsulated content info read from its DER.
kesta_pkcs7contentinfo *read_encap(const std::vector<unsigned char> &der)
{
    void *info = nullptr;
    const int32_t used =
        kesta_asn1_mem_decode(der.data(), int32_t(der.size()), KESTA_ASN1_TYPE_PKCS7CONTENTINFO, &info);
    if (used != int32_t(der.size()) || !info) {
        kesta_asn1_value_free(KESTA_ASN1_TYPE_PKCS7CONTENTINFO, info);
        throw std::bad_alloc();
    }
    return static_cast<kesta_pkcs7contentinfo *>(info);
}

// The message with the encapsulated content info as a value (encap) or as
// its DER (der, when encap is NULL).
void encode_with(SignedData &sd, kesta_pkcs7contentinfo *encap, const std::vector<unsigned char> *der)
{
    sd.out.reset();
    const int32_t version = signed_data_version(sd);
    const int64_t certs = sd.certs.empty() ? 0 : tlv_size(certificates_content_length(sd));
    const int64_t infos = tlv_size(signer_infos_content_length(sd));
    const int32_t parts[] = {3,  // INTEGER 1 or 3
                             digest_algorithms_length(sd),
                             encap ? kesta_asn1_length(KESTA_ASN1_TYPE_PKCS7CONTENTINFO, encap) : int32_t(der->size())};
    int64_t body = certs < 0 || infos < 0 ? -1 : certs + infos;
    for (int32_t n : parts) body = n < 0 || body < 0 ? -1 : body + n;
    const int64_t signed_data = tlv_size(body);
    // ContentInfo { OID, [0] EXPLICIT SignedData } unless bare.
    const int64_t wrapped = sd.bare || signed_data < 0 ? 0 : int64_t(sizeof kIdSignedDataDer) + tlv_size(signed_data);
    if (signed_data < 0 || tlv_size(wrapped) < 0) {
        Asn1Value read(KESTA_ASN1_TYPE_PKCS7CONTENTINFO, encap ? nullptr : read_encap(*der));
        encode_whole_value(sd, encap ? encap : read.as<kesta_pkcs7contentinfo>());
        return;
    }
    if (!sd.bare) {
        sd.out.header(0, 0, 16, int32_t(wrapped));
        sd.out.write(kIdSignedDataDer, int32_t(sizeof kIdSignedDataDer));
        sd.out.header(128, 0, 0, int32_t(signed_data));
    }
    sd.out.header(0, 0, 16, int32_t(body));
    const unsigned char version_der[] = {0x02, 0x01, static_cast<unsigned char>(version)};
    sd.out.write(version_der, int32_t(sizeof version_der));
    write_digest_algorithms(sd);
    if (encap) sd.out.encode(KESTA_ASN1_TYPE_PKCS7CONTENTINFO, encap);
    else sd.out.write(der->data(), int32_t(der->size()));
    if (!sd.certs.empty()) {
        sd.out.header(128, 0, 0, int32_t(certificates_content_length(sd)));
        write_certificates(sd);
    }
    sd.out.header(0, 0, 17, int32_t(signer_infos_content_length(sd)));
    write_signer_infos(sd);
}

}  // namespace

void encode_message(SignedData &sd, kesta_pkcs7contentinfo *encap)
{
    if (!encap) fail("no content info", 0);
    encode_with(sd, encap, nullptr);
}

void encode_message(SignedData &sd, const std::vector<unsigned char> &encap) { encode_with(sd, nullptr, &encap); }

kesta_pkcs7contentinfo *kept_encap(SignedData &sd)
{
    if (!sd.kept_info && !sd.kept_encap_der.empty()) sd.kept_info = read_encap(sd.kept_encap_der);
    return sd.kept_info;
}

void keep_encap(SignedData &sd, kesta_pkcs7contentinfo *value)
{
    kesta_asn1_value_free(KESTA_ASN1_TYPE_PKCS7CONTENTINFO, sd.kept_info);
    sd.kept_info = value;
    sd.kept_encap_der.clear();
}

void keep_encap(SignedData &sd, std::vector<unsigned char> der)
{
    kesta_asn1_value_free(KESTA_ASN1_TYPE_PKCS7CONTENTINFO, sd.kept_info);
    sd.kept_info = nullptr;
    sd.kept_encap_der = std::move(der);
}

void keep_message_encap(SignedData &sd, const std::function<std::vector<unsigned char>()> &make_der)
{
    kesta_pkcs7contentinfo *held = sd.keep_content ? kept_encap(sd) : nullptr;
    if (held && (kesta_pkcs7contentinfo_hascontent(held) != 0) == !sd.detached) {
        auto *copy =
            static_cast<kesta_pkcs7contentinfo *>(kesta_asn1_dupobject(KESTA_ASN1_TYPE_PKCS7CONTENTINFO, held, nullptr));
        if (!copy) throw std::bad_alloc();
        keep_encap(sd, copy);
    } else {
        keep_encap(sd, make_der());
    }
}

void encode_kept_message(SignedData &sd)
{
    if (!sd.kept_encap_der.empty()) encode_message(sd, sd.kept_encap_der);
    else encode_message(sd, sd.kept_info);
}

int32_t verify_given_pin(KESTA_PKI_KEYPAIR kp, const char *pin)
{
    if (!pin || !*pin) return 1;
    KESTA_PKI_DEVICE device = KestaPKICryptoGetDeviceHandleFromKeypair(kp);
    int32_t rc = 1;
    if (device && !device->logged_in) {
        int32_t retries = 0;
        rc = KestaPKICryptoVerifyPwd(device, KESTA_PKI_PIN_USER, pin, &retries);
    }
    if (device) KestaPKICryptoFreeDevice(device);
    return rc;
}

bool has_usable_signer(const SignedData &sd)
{
    for (const auto &s : sd.signers)
        if (s->usable_for_signing()) return true;
    return false;
}

}  // namespace kesta::msg

kesta_msg_signeddata::~kesta_msg_signeddata()
{
    free_entries();
    if (device) KestaPKICryptoFreeDevice(device);
    kesta_asn1_value_free(KESTA_ASN1_TYPE_PKCS7CONTENTINFO, kept_info);
    kesta_stream_free(kept_stream);
}

void kesta_msg_signeddata::free_entries()
{
    for (DigestEntry &e : entries)
        if (e.hash) KestaPKICryptoFreeHash(e.hash);
    entries.clear();
    signer_entry.clear();
}

namespace {

Signer *signer_at(SignedData *sd, int32_t index)
{
    return index >= 0 && size_t(index) < sd->signers.size() ? sd->signers[size_t(index)].get() : nullptr;
}

}  // namespace

namespace kesta::msg {

bool kept_content(SignedData &sd, std::vector<unsigned char> *out)
{
    kesta_pkcs7contentinfo *info = kept_encap(sd);
    if (info && kesta_pkcs7contentinfo_hascontent(info)) return encap_content_input(info, out);
    if (!sd.kept_stream) return false;
    int32_t length = 0;
    if (kesta_stream_ctrl(sd.kept_stream, KESTA_CTRL_GET_SIZE, &length, nullptr) != 1) return false;
    int32_t start = 0;
    kesta_stream_ctrl(sd.kept_stream, KESTA_CTRL_SEEK, &start, nullptr);
    out->resize(size_t(length));
    return length == 0 || kesta_stream_readn(sd.kept_stream, out->data(), length) == 1;
}

// Written as DER: the value built from its parts would copy the content at
// every level, and a message writes the octets.
std::vector<unsigned char> encap_der(const std::string &type_text, const unsigned char *data, int32_t length,
                                     bool with_content)
{
    const std::vector<unsigned char> type = content_type_der(type_text);
    const size_t octets = with_content ? der_header_size(size_t(length)) + size_t(length) : 0;
    const size_t content = with_content ? der_header_size(octets) + octets : 0;
    std::vector<unsigned char> der;
    der.reserve(der_header_size(type.size() + content) + type.size() + content);
    der_put_header(der, 0x30, type.size() + content);
    der_put(der, type);
    if (with_content) {
        der_put_header(der, 0xA0, octets);  // [0] EXPLICIT
        der_put_header(der, 0x04, size_t(length));
        der_put(der, data, size_t(length));
    }
    return der;
}

}  // namespace kesta::msg

namespace {

// Signs in one call; with a time-stamping authority every new signer gets a token.
int32_t sign_once(SignedData *sd, const char *tsa, const unsigned char *data, int32_t length, unsigned char **out,
                  int32_t *out_length)
{
    if (!has_usable_signer(*sd) || sd->streaming) return 0;
    bool resigning = false;
    for (auto &s : sd->signers) resigning = resigning || s->has_info();
    std::vector<unsigned char> kept;
    if (resigning) {
        if (!kept_content(*sd, &kept)) return 0;
        data = kept.data();
        length = int32_t(kept.size());
    }
    sd->out.reset();
    build_entries(*sd, false);
    feed_entries(*sd, data, size_t(length));
    finish_entries(*sd);
    take_digests(*sd);
    sd->free_entries();
    keep_message_encap(*sd, [&] { return encap_der(sd->content_type, data, length, !sd->detached); });
    apply_inclusion(*sd);
    build_signer_infos(*sd, tsa);
    encode_kept_message(*sd);
    return sd->out.hand_out(out, out_length);
}

}  // namespace

extern "C" {

KESTA_EXPORT KESTA_PKI_MSG_SIGNEDDATA KestaPKIMsgNewSignedData(int32_t signing)
{
    return guarded<KESTA_PKI_MSG_SIGNEDDATA>(nullptr, [&] {
        auto *sd = new SignedData();
        sd->signing = signing != 0;
        return sd;
    });
}

KESTA_EXPORT int32_t KestaPKIMsgFreeSignedData(KESTA_PKI_MSG_SIGNEDDATA sd)
{
    return guarded(0, [&] {
        delete sd;
        return 1;
    });
}

KESTA_EXPORT int32_t KestaPKIMsgSignedDataSetCryptoHandle(KESTA_PKI_MSG_SIGNEDDATA sd, KESTA_PKI_DEVICE device)
{
    if (!sd || !device) return KESTA_PKI_E_NULL_HANDLE;
    return guarded(0, [&] {
        KESTA_PKI_DEVICE ref = KestaPKICryptoDupDevice(device);
        if (!ref) return 0;
        if (sd->device) KestaPKICryptoFreeDevice(sd->device);
        sd->device = ref;
        return 1;
    });
}

KESTA_EXPORT int32_t KestaPKIMsgSignedDataSetIntegerAttribute(KESTA_PKI_MSG_SIGNEDDATA sd, int32_t id,
                                                              int32_t index, int32_t value)
{
    if (!sd) return KESTA_PKI_E_NULL_HANDLE;
    return guarded(0, [&]() -> int32_t {
        Signer *s = signer_at(sd, index);
        switch (id) {
        case 2:
            if (!sd->signing || sd->streaming) return 0;
            sd->detached = value != 0;
            return 1;
        case 3:
            if (!sd->signing || sd->streaming || !s) return 0;
            return s->set_signature(value) ? 1 : 0;
        case 4:
            if (!sd->signing || !s || !keeps_digest_setup(*sd, *s, value != 0, s->ess, s->ess_v2)) return 0;
            return s->set_signing_time(value != 0) ? 1 : 0;
        case 5:
            if (!sd->signing || sd->streaming) return 0;
            sd->bare = value == 0;
            return 1;
        case 6:
            if (!sd->signing || sd->streaming || !s || !s->usable_for_signing()) return 0;
            s->by_key_id = value != 0;
            return 1;
        case 7:
            if (!sd->signing || sd->streaming || value < 1 || value > 4) return 0;
            sd->inclusion = value;
            return 1;
        case 8:
            if (sd->signing) return 0;
            sd->keep_content = value != 0;
            return 1;
        case 9:
            if (!sd->signing || !s || !keeps_digest_setup(*sd, *s, s->signing_time, value != 0, s->ess_v2)) return 0;
            return s->set_ess(value != 0) ? 1 : 0;
        case 10:
            if (!sd->signing || !s || !keeps_digest_setup(*sd, *s, s->signing_time, s->ess, value != -1)) return 0;
            return s->set_ess_v2(value) ? 1 : 0;
        case 14:
            if (sd->signing) return 0;
            sd->check_validity = value != 0;
            return 1;
        default:
            return 0;
        }
    });
}

KESTA_EXPORT int32_t KestaPKIMsgSignedDataGetIntegerAttribute(KESTA_PKI_MSG_SIGNEDDATA sd, int32_t id,
                                                              int32_t index, int32_t *value)
{
    if (!sd) return KESTA_PKI_E_NULL_HANDLE;
    if (!value) return KESTA_PKI_E_ARGUMENT;
    return guarded(0, [&]() -> int32_t {
        switch (id) {
        case 1: *value = int32_t(sd->signers.size()); return 1;
        case 2: *value = sd->detached; return 1;
        case 5: *value = !sd->bare; return 1;
        case 8: *value = sd->keep_content; return 1;
        case 14: *value = sd->check_validity; return 1;
        default: break;
        }
        Signer *s = signer_at(sd, index);
        if (!s) return 0;
        switch (id) {
        case 3: *value = s->signature; return 1;
        case 4: *value = s->signing_time != nullptr; return 1;
        case 6: *value = s->by_key_id; return 1;
        case 9: *value = s->ess != nullptr; return 1;
        case 10: *value = s->ess_v2 ? s->ess_v2_digest : -1; return 1;
        case 15: *value = s->has_token; return 1;
        case 18:
            *value = s->token_state == 1 ? s->token_digest : -1;
            return *value > 0 ? 1 : 0;
        case 19: *value = s->countersign_count; return 1;
        case 20: *value = s->signed_attr_count(); return 1;
        case 21: *value = s->unsigned_attr_count(); return 1;
        default: return 0;
        }
    });
}

KESTA_EXPORT int32_t KestaPKIMsgSignedDataSetStringAttribute(KESTA_PKI_MSG_SIGNEDDATA sd, int32_t id,
                                                             int32_t index, const char *text)
{
    (void)index;
    if (!sd) return KESTA_PKI_E_NULL_HANDLE;
    if (!text) return KESTA_PKI_E_ARGUMENT;
    return guarded(0, [&]() -> int32_t {
        if (id != 13 || !sd->signing || sd->streaming) return 0;
        if (!is_oid_text(text)) fail("bad oid", kErrBadOid);
        sd->content_type = text;
        return 1;
    });
}

KESTA_EXPORT int32_t KestaPKIMsgSignedDataGetStringAttribute(KESTA_PKI_MSG_SIGNEDDATA sd, int32_t id,
                                                             int32_t index, char **text)
{
    if (!sd) return KESTA_PKI_E_NULL_HANDLE;
    if (!text) return KESTA_PKI_E_ARGUMENT;
    return guarded(0, [&]() -> int32_t {
        if (id == 13) {
            *text = result_strdup(sd->content_type.c_str());
            return 1;
        }
        Signer *s = signer_at(sd, index);
        if (!s) return 0;
        switch (id) {
        case 11:
            if (!s->signing_time) return 0;
            *text = time_text(s->signing_time);
            return 1;
        case 12:
        case 16:
        case 17: {
            if (s->token_state != 1 || !s->token_texts) return 0;
            const std::string &t = id == 12 ? s->token_time : id == 16 ? s->token_serial : s->token_policy;
            *text = result_strdup(t.c_str());
            return 1;
        }
        case 22: {
            if (!s->has_info()) return 0;
            kesta_data_blob *der = kesta_asn1_mem_encode(KESTA_ASN1_TYPE_OCTETSTRING, kesta_cmssignerinfo_getsignature(s->info()));
            if (!der) return 0;
            char *hex = nullptr;
            int32_t hex_length = 0;
            int rc = kesta_hexencode(1, der->data, der->length, &hex, &hex_length);
            kesta_data_blob_free(der);
            if (rc != 1) return 0;
            try {
                *text = result_strdup(hex);
            } catch (...) {
                kesta_free(hex);
                throw;
            }
            kesta_free(hex);
            return 1;
        }
        default:
            return 0;
        }
    });
}

KESTA_EXPORT int32_t KestaPKIMsgSignedDataSetSignCert(KESTA_PKI_MSG_SIGNEDDATA sd, KESTA_PKI_CERT *cert,
                                                      const char *pin)
{
    if (!sd) return KESTA_PKI_E_NULL_HANDLE;
    if (!cert) return KESTA_PKI_E_ARGUMENT;
    return guarded(0, [&]() -> int32_t {
        X509PubKeyCert holder(cert);
        if (!holder.valid_now()) return KESTA_MSG_E_VALIDITY;
        KeypairRef kp;
        if (sd->device) {
            int32_t count = KestaPKICryptoGetKeypairCount(sd->device);
            KESTA_PKI_PUBLICKEY target = KestaPKICertGetCertPublicKey(cert, KESTA_PKI_CERT_PURPOSE_SIGN);
            for (int32_t i = 0; target && i < count && !kp.kp; ++i) {
                KESTA_PKI_KEYPAIR candidate = KestaPKICryptoGetKeypair(sd->device, i);
                if (!candidate) continue;
                KESTA_PKI_PUBLICKEY pub = KestaPKICryptoGetPublicKeyFromKeypair(candidate);
                bool equal = pub && KestaPKICryptoPublicKeyEqual(pub, target) == 1;
                if (pub) KestaPKICryptoFreePublicKey(pub);
                if (equal && KestaPKICertSetCertKeyPair(cert, candidate) == 1) kp.reset(candidate);
                else KestaPKICryptoFreeKeypair(candidate);
            }
            if (target) KestaPKICryptoFreePublicKey(target);
        } else {
            kp.reset(KestaPKICertGetCertKeyPair(cert, KestaPKICryptoGetDeviceFlag() | 0x60000000,
                                                KESTA_PKI_CERT_PURPOSE_SIGN, pin));
        }
        if (!kp.kp) return 0;
        int32_t rc = verify_given_pin(kp.kp, pin);
        if (rc != 1) return rc;
        sd->signers.push_back(std::make_unique<Signer>(holder, kp.kp));
        return 1;
    });
}

KESTA_EXPORT int32_t KestaPKIMsgSignedDataSetPromptMsg(KESTA_PKI_MSG_SIGNEDDATA sd, int32_t kind, const char *text)
{
    if (!sd) return KESTA_PKI_E_NULL_HANDLE;
    if (!text || !*text || (kind != 0 && kind != 1)) return KESTA_PKI_E_ARGUMENT;
    return guarded(0, [&]() -> int32_t {
        if (!sd->signing) return 0;
        if (kind == 1 && !std::strstr(text, "%s")) return 0;
        sd->prompt_text = text;
        sd->prompt_kind = kind;
        return 1;
    });
}

KESTA_EXPORT int32_t KestaPKIMsgSignedDataAddCert(KESTA_PKI_MSG_SIGNEDDATA sd, KESTA_PKI_CERT *cert)
{
    if (!sd) return KESTA_PKI_E_NULL_HANDLE;
    if (!cert) return KESTA_PKI_E_ARGUMENT;
    return guarded(0, [&] {
        add_certificate(*sd, cert);
        return 1;
    });
}

KESTA_EXPORT KESTA_PKI_CERT *KestaPKIMsgSignedDataGetSignCert(KESTA_PKI_MSG_SIGNEDDATA sd, int32_t index)
{
    if (!sd) return nullptr;
    return guarded<KESTA_PKI_CERT *>(nullptr, [&]() -> KESTA_PKI_CERT * {
        Signer *s = signer_at(sd, index);
        if (!s || s->holder.empty()) return nullptr;
        return kesta_cert_dup(s->holder.cert());
    });
}

KESTA_EXPORT int32_t KestaPKIMsgSignedDataSign(KESTA_PKI_MSG_SIGNEDDATA sd, const unsigned char *data, int32_t length,
                                               unsigned char **out, int32_t *outLength)
{
    if (!sd) return KESTA_PKI_E_NULL_HANDLE;
    if (length < 0 || (!data && length > 0) || !out || !outLength) return KESTA_PKI_E_ARGUMENT;
    return guarded(0, [&] { return sign_once(sd, nullptr, data, length, out, outLength); });
}

KESTA_EXPORT int32_t KestaPKIMsgSignedDataSignWithTimeStamp(KESTA_PKI_MSG_SIGNEDDATA sd, const char *tsaUrl,
                                                            const unsigned char *data, int32_t length,
                                                            unsigned char **out, int32_t *outLength)
{
    if (!sd) return KESTA_PKI_E_NULL_HANDLE;
    if (length < 0 || (!data && length > 0) || !out || !outLength || !tsaUrl) return KESTA_PKI_E_ARGUMENT;
    return guarded(0, [&] { return sign_once(sd, tsaUrl, data, length, out, outLength); });
}

// Adds a signed (or unsigned) attribute to a signer.
static int32_t add_attribute(SignedData *sd, int32_t index, const char *type, const unsigned char *value,
                             int32_t length, bool signed_set)
{
    if (!sd) return KESTA_PKI_E_NULL_HANDLE;
    if (index < 0 || !type || !value || length <= 0) return KESTA_PKI_E_ARGUMENT;
    return guarded(0, [&]() -> int32_t {
        Signer *s = signer_at(sd, index);
        if (!s) return 0;
        return (signed_set ? s->add_signed_attribute(type, value, length)
                           : s->add_unsigned_attribute(type, value, length))
                   ? 1
                   : 0;
    });
}

KESTA_EXPORT int32_t KestaPKIMsgSignedDataAddSignedAttribute(KESTA_PKI_MSG_SIGNEDDATA sd, int32_t index,
                                                             const char *type, const unsigned char *value,
                                                             int32_t length)
{
    return add_attribute(sd, index, type, value, length, true);
}

KESTA_EXPORT int32_t KestaPKIMsgSignedDataAddUnsignedAttribute(KESTA_PKI_MSG_SIGNEDDATA sd, int32_t index,
                                                               const char *type, const unsigned char *value,
                                                               int32_t length)
{
    return add_attribute(sd, index, type, value, length, false);
}

namespace {

int32_t get_attribute(SignedData *sd, int32_t index, int32_t attr_index, bool signed_set, char **type,
                      unsigned char **value, int32_t *length)
{
    Signer *s = signer_at(sd, index);
    if (!s) return KESTA_MSG_E_INDEX;
    if (!s->has_info()) return 0;
    kesta_asn1_list *list =
        signed_set ? kesta_cmssignerinfo_getsignattrs(s->info()) : kesta_cmssignerinfo_getunsignattrs(s->info());
    void *a = nullptr;
    if (!list || attr_index < 0 || kesta_asn1_list_get(list, attr_index, &a) != 1) return KESTA_MSG_E_INDEX;
    auto *attr = static_cast<kesta_x500attribute *>(a);
    kesta_data_blob *der = kesta_asn1_mem_encode(KESTA_ASN1_TYPE_SETOF_ANY, kesta_x500attribute_getvalue(attr));
    if (!der) return 0;
    char *text = nullptr;
    int32_t rc = 0;
    try {
        text = result_strdup(kesta_asn1_oid_getstring(kesta_x500attribute_gettype(attr)));
        rc = hand_out(der->data, size_t(der->length), value, length);
    } catch (...) {
        rc = 0;
    }
    kesta_data_blob_free(der);
    if (rc != 1 || !text) {
        KestaPKICryptoFreeMemory(text);
        return rc == 1 ? 0 : rc;
    }
    *type = text;
    return 1;
}

}  // namespace

KESTA_EXPORT int32_t KestaPKIMsgSignedDataGetSignedAttribute(KESTA_PKI_MSG_SIGNEDDATA sd, int32_t index,
                                                             int32_t attrIndex, char **type, unsigned char **value,
                                                             int32_t *length)
{
    if (!sd) return KESTA_PKI_E_NULL_HANDLE;
    if (!type || !value || !length) return KESTA_PKI_E_ARGUMENT;
    return guarded(0, [&] { return get_attribute(sd, index, attrIndex, true, type, value, length); });
}

KESTA_EXPORT int32_t KestaPKIMsgSignedDataGetUnsignedAttribute(KESTA_PKI_MSG_SIGNEDDATA sd, int32_t index,
                                                               int32_t attrIndex, char **type, unsigned char **value,
                                                               int32_t *length)
{
    if (!sd) return KESTA_PKI_E_NULL_HANDLE;
    if (!type || !value || !length) return KESTA_PKI_E_ARGUMENT;
    return guarded(0, [&] { return get_attribute(sd, index, attrIndex, false, type, value, length); });
}

}  // extern "C"
