// The decrypting half of an enveloped-message handle (enveloped_decoder.h).
#include "enveloped_decoder.h"

#include "content_ciphers.h"
#include "devices/cipher_objects.h"
#include "devices/login.h"
#include "devices/providers.h"
#include "cms_common.h"

#include <kesta/crypto.h>

#include <cstring>
#include <string>

namespace kesta::msg {

namespace {

constexpr int32_t kDecryptPiece = 16384;
constexpr int32_t kDecryptPromptId = 9;

// Identifier octets the state machine tells elements apart by.
constexpr int kOidOctet = 0x06, kIntegerOctet = 0x02, kSetOctet = 0x31, kOriginatorOctet = 0xA0,
              kUnprotectedOctet = 0xA1;

bool has_key(KESTA_PKI_CERT *cert)
{
    int32_t has = 0;
    return KestaPKICertGetCertIntegerAttribute(cert, KESTA_PKI_CERT_ATTR_HAS_PRIVKEY, &has) == 1 && has != 0;
}

// Binds the certificate to the key pair with its public key on the device.
bool bind_on_device(KESTA_PKI_CERT *cert, KESTA_PKI_DEVICE device)
{
    if (!device) return false;
    KESTA_PKI_PUBLICKEY key = kesta_pki_cert_getusablepublickey(cert, KESTA_PKI_CERT_PURPOSE_ENCRYPT, 0);
    if (!key) return false;
    KESTA_PKI_KEYPAIR keypair = kesta_pki_findkeypairondevice(device, key, 0, nullptr);
    KestaPKICryptoFreePublicKey(key);
    const bool bound = keypair && KestaPKICertSetCertKeyPair(cert, keypair) == KESTA_PKI_OK;
    if (keypair) KestaPKICryptoFreeKeypair(keypair);
    return bound;
}

// Key usage bits keyEncipherment (2) or dataEncipherment (3); a certificate
// without the extension may do both.
bool may_encipher(const X509PubKeyCert &holder)
{
    const kesta_bitset *usage = holder.key_usage();
    return !usage || kesta_bitset_isset(usage, 2) == 1 || kesta_bitset_isset(usage, 3) == 1;
}

bool recipient_matches(const X509PubKeyCert &holder, kesta_cmssignerid *rid)
{
    KESTA_PKI_CERT *cert = holder.cert();
    if (kesta_cmssignerid_gettype(rid) == KESTA_CMS_SIGNERID_SUBKEYID) {
        const kesta_data_blob *own = holder.subject_key_id();
        kesta_data_blob *named = kesta_asn1_octetstring_getblob(kesta_cmssignerid_getkeyid(rid));
        const bool same = own && named && own->length == named->length &&
                          std::memcmp(own->data, named->data, size_t(own->length)) == 0;
        kesta_data_blob_free(named);
        return same;
    }
    kesta_cmsissuerandsn *issuer_sn = kesta_cmssignerid_getissuersn(rid);
    if (!issuer_sn) return false;
    Asn1Value serial(KESTA_ASN1_TYPE_INTEGER, kesta_cert_getserialnumber_ex(cert));
    if (!serial || kesta_asn1_integer_encodecmp(serial.as<kesta_asn1_integer>(), kesta_cmsissuerandsn_getsn(issuer_sn)) != 0)
        return false;
    kesta_cert_dn *own = kesta_cert_getissuer(cert);
    kesta_cert_dn *named = kesta_cert_dn_new(kesta_cmsissuerandsn_getissuer(issuer_sn));
    const bool same = own && named && kesta_cert_dn_equals(own, named) == 1;
    kesta_cert_dn_free(own);
    kesta_cert_dn_free(named);
    return same;
}

// An INTEGER as an unsigned big-endian number of exactly size bytes; false
// when it is not positive or does not fit.
bool fixed_width(const kesta_asn1_integer *value, int32_t size, unsigned char *out)
{
    const int32_t length = kesta_asn1_integer_getlength(value);
    if (length <= 0 || length > size + 1) return false;
    std::string bytes(size_t(length), '\0');
    if (kesta_asn1_integer_get(value, reinterpret_cast<unsigned char *>(bytes.data())) != 1) return false;
    if (bytes[0] & 0x80) return false; // negative
    size_t skip = 0;
    while (skip < bytes.size() && bytes[skip] == 0) ++skip;
    if (skip == bytes.size() || bytes.size() - skip > size_t(size)) return false; // zero or too wide
    std::memset(out, 0, size_t(size));
    std::memcpy(out + size - int32_t(bytes.size() - skip), bytes.data() + skip, bytes.size() - skip);
    return true;
}

// The coordinate width of an EC subject public key (an uncompressed point).
int32_t ec_coordinate_bytes(const KESTA_PKI_CERT *cert)
{
    kesta_cert_pubkey *key = kesta_cert_getpubkey(cert);
    kesta_data_blob *point = kesta_cert_pubkey_getencode(key);
    kesta_cert_pubkey_free(key);
    int32_t n = -1;
    if (point && point->length > 1 && point->data[0] == 0x04 && (point->length - 1) % 2 == 0)
        n = (point->length - 1) / 2;
    kesta_data_blob_free(point);
    return n;
}

// The content cipher's sink: the content reader writes ciphertext octets
// into it and they are decrypted on the spot.
int sink_write(kesta_stream *s, const unsigned char *data, int32_t n, int32_t *written, kesta_err_ctx *)
{
    auto *decoder = static_cast<EnvelopedDataDecoder *>(kesta_stream_get_state(s));
    if (written) *written = 0;
    if (!decoder->decrypt_piece(data, n)) return 0;
    if (written) *written = n;
    return 1;
}
constexpr kesta_stream_method kSink = {KESTA_STREAM_TYPE_MEM, sink_write, sink_read, nullptr, nullptr};

} // namespace

EnvelopedDataDecoder::EnvelopedDataDecoder()
{
    kesta_privkey_list_init();
    reader_ = kesta_asn1_decode_any_ctx_new();
    if (!reader_) throw std::bad_alloc();
}

EnvelopedDataDecoder::~EnvelopedDataDecoder()
{
    kesta_asn1_decode_any_ctx_free(reader_);
    kesta_asn1_decode_octetstring_ctx_free(content_reader_);
    kesta_stream_free(content_sink_);
    free_cipher();
    kesta_data_blob_free(wrapped_key_);
    if (oaep_) kesta_free(const_cast<unsigned char *>(oaep_->label));
    kesta_free(oaep_);
    kesta_free(password_);
    kesta_free(prompt_);
}

void EnvelopedDataDecoder::free_cipher()
{
    if (cipher_) KestaPKICryptoFreeCipher(cipher_);
    cipher_ = nullptr;
}

bool EnvelopedDataDecoder::add_candidate(KESTA_PKI_CERT *cert)
{
    if (!cert || (!has_key(cert) && !bind_on_device(cert, device_.get()))) return false;
    X509PubKeyCert holder(cert);
    if (holder.empty()) return false;
    candidates_.push_back(holder);
    candidates_given_ = true;
    return true;
}

bool EnvelopedDataDecoder::add_store(const KESTA_PKI_CERT_STORE *store)
{
    if (!store) return false;
    const int32_t count = kesta_cert_store_getcertcount(store);
    for (int32_t i = 0; i < count; ++i) {
        KESTA_PKI_CERT *cert = kesta_cert_store_getcert(store, i);
        if (cert && has_key(cert)) {
            try {
                X509PubKeyCert holder(cert);
                if (!holder.empty()) candidates_.push_back(holder);
            } catch (...) {
                kesta_cert_free(cert);
                throw;
            }
        }
        kesta_cert_free(cert);
    }
    candidates_given_ = true;
    return true;
}

bool EnvelopedDataDecoder::set_password(const char *password)
{
    char *copy = password ? KESTA_STRDUP(password) : nullptr;
    if (password && !copy) return false;
    kesta_free(password_);
    password_ = copy;
    return true;
}

bool EnvelopedDataDecoder::set_prompt(int32_t kind, const char *text)
{
    if (!text || (kind == 1 && !std::strstr(text, "%s"))) return false;
    char *copy = KESTA_STRDUP(text);
    if (!copy) return false;
    kesta_free(prompt_);
    prompt_ = copy;
    prompt_kind_ = kind;
    return true;
}

KESTA_PKI_CERT *EnvelopedDataDecoder::matched_certificate() const
{
    return matched_.empty() ? nullptr : kesta_cert_dup(matched_.cert());
}

bool EnvelopedDataDecoder::load_my_candidates()
{
    KESTA_PKI_CERT_STORE *store = kesta_cert_store_open(KESTA_CERT_STORE_USER, "my");
    if (store) add_store(store);
    kesta_cert_store_close(store);
    candidates_given_ = true;
    return !candidates_.empty();
}

// --- Reading elements ----------------------------------------------------------

void EnvelopedDataDecoder::fresh_reader()
{
    kesta_asn1_decode_any_ctx *next = kesta_asn1_decode_any_ctx_new();
    if (!next) throw std::bad_alloc();
    kesta_asn1_decode_any_ctx_free(reader_);
    reader_ = next;
    reader_first_ = 1;
    element_first_octet_ = -1;
}

int EnvelopedDataDecoder::read_header(const unsigned char *data, int32_t length, int32_t *used, Header *h)
{
    *used = 0;
    if (length == 0) return 0;
    int32_t left = 0;
    const int rc = kesta_asn1_decode_any_identifier_length(reader_, reader_first_, data, length, &h->tag_class,
                                                           &h->primitive, &h->tag, &h->length, &left);
    reader_first_ = 0;
    if (rc == KESTA_ASN1_INCOMPLETE) {
        *used = length;
        return 0;
    }
    if (rc != 1 || left < 0 || left > length) return -1;
    *used = length - left;
    fresh_reader();
    return 1;
}

int EnvelopedDataDecoder::read_element(const unsigned char *data, int32_t length, int32_t *used)
{
    *used = 0;
    if (length == 0) return 0;
    if (element_first_octet_ < 0) element_first_octet_ = data[0];
    int32_t left = 0;
    if (kesta_asn1_decode_any_update(reader_, data, length, &left) != 1 || left < 0 || left > length) return -1;
    *used = length - left;
    return kesta_asn1_decode_any_isfinish(reader_) ? 1 : 0;
}

int EnvelopedDataDecoder::read_eoc(const unsigned char *data, int32_t length, int32_t *used)
{
    *used = 0;
    while (eoc_left_ > 0 && *used < length) {
        if (data[*used] != 0) return -1;
        ++*used;
        --eoc_left_;
    }
    return eoc_left_ == 0 ? 1 : 0;
}

bool EnvelopedDataDecoder::consume(int32_t count)
{
    for (Level &level : levels_) {
        if (!level.open) continue;
        level.used += count;
        if (level.length >= 0 && level.used > level.length) return false;
    }
    return true;
}

bool EnvelopedDataDecoder::open_level(int index, int32_t length)
{
    for (const Level &level : levels_)
        if (level.open && level.length >= 0 && length > level.length - level.used) return false;
    levels_[index] = Level{length, 0, true};
    return true;
}

// More must follow inside every enclosing element of definite length.
bool EnvelopedDataDecoder::strictly_inside() const
{
    for (const Level &level : levels_)
        if (level.open && level.length >= 0 && level.used >= level.length) return false;
    return true;
}

// Where the message goes once the EnvelopedData has ended.
int32_t EnvelopedDataDecoder::after_enveloped()
{
    enveloped().open = false;
    return bare_ == 1 ? kDone : 15;
}

// Where the message goes once the ContentInfo's [0] has ended.
int32_t EnvelopedDataDecoder::after_explicit()
{
    levels_[kExplicit].open = false;
    Level &outer = levels_[kOuter];
    if (outer.length < 0) {
        eoc_left_ = 2;
        return 17;
    }
    if (!used_up(outer)) return kFailed;
    outer.open = false;
    return kDone;
}

// --- The state machine ------------------------------------------------------

bool EnvelopedDataDecoder::update(const unsigned char *data, int32_t length)
{
    if (!candidates_given_ && !load_my_candidates()) return false;
    if (candidates_.empty() || length < 0 || (!data && length > 0)) return false;
    if (length == 0) return true;
    int32_t pos = 0;
    for (;;) {
        if (state_ == kFailed || state_ == kDone) return false;
        const int32_t before = state_;
        const int32_t used = step(data + pos, length - pos);
        if (used < 0 || state_ == kFailed) {
            state_ = kFailed;
            return false;
        }
        pos += used;
        if (state_ == kDone) return pos == length;
        if (state_ == before) {
            if (pos == length) return true;
            state_ = kFailed;
            return false;
        }
    }
}

// Runs the handler of the current state over the bytes; the count it took, or -1.
int32_t EnvelopedDataDecoder::step(const unsigned char *data, int32_t length)
{
    int32_t used = 0;
    Header h;
    int rc = 0;
    auto take = [&](int32_t n) { return consume(n); };

    switch (state_) {
    case 0: // the outer SEQUENCE
        rc = read_header(data, length, &used, &h);
        if (rc < 0) return -1;
        if (rc == 1) {
            if (h.tag_class != KESTA_ASN1_CLASS_UNIVERSAL || h.primitive || h.tag != 16) return -1;
            if (!open_level(kOuter, h.length)) return -1;
            state_ = 1;
        }
        return used;
    case 1: // contentType, or the version of a bare EnvelopedData
    case 4: // version
    case 8: // contentType of the encrypted content
    case 5: // originatorInfo or recipientInfos
    case 6: // recipientInfos
    case 9: // contentEncryptionAlgorithm
    {
        rc = read_element(data, length, &used);
        if (rc < 0 || !take(used)) return -1;
        if (rc == 0) return used;
        const int octet = element_first_octet_;
        if (state_ != 9 && !strictly_inside()) return -1;
        int32_t next = -1;
        if (state_ == 1 && octet == kOidOctet) {
            void *oid = nullptr;
            if (kesta_asn1_decode_any_ctx_toobject(reader_, KESTA_ASN1_TYPE_OID, &oid) != 1) return -1;
            Asn1Value owner(KESTA_ASN1_TYPE_OID, oid);
            const char *text = kesta_asn1_oid_getstring(owner.as<kesta_asn1_oid>());
            if (!text || std::strcmp(text, kEnvelopedDataOid) != 0) return -1;
            bare_ = 0;
            next = 2;
        } else if ((state_ == 1 || state_ == 4) && octet == kIntegerOctet) {
            void *version = nullptr;
            if (kesta_asn1_decode_any_ctx_toobject(reader_, KESTA_ASN1_TYPE_INTEGER, &version) != 1) return -1;
            kesta_asn1_value_free(KESTA_ASN1_TYPE_INTEGER, version);
            if (state_ == 1) bare_ = 1;
            next = 5;
        } else if (state_ == 5 && octet == kOriginatorOctet) {
            void *originator = nullptr;
            if (kesta_asn1_decode_any_ctx_toobject(reader_, KESTA_ASN1_TYPE_CMSORIGINATORINFO, &originator) != 1)
                return -1;
            kesta_asn1_value_free(KESTA_ASN1_TYPE_CMSORIGINATORINFO, originator);
            next = 6;
        } else if ((state_ == 5 || state_ == 6) && octet == kSetOctet) {
            void *infos = nullptr;
            if (kesta_asn1_decode_any_ctx_toobject(reader_, KESTA_ASN1_TYPE_CMSRECIPIENTINFOS, &infos) != 1)
                return -1;
            Asn1Value owner(KESTA_ASN1_TYPE_CMSRECIPIENTINFOS, infos);
            if (!match_recipients(owner.as<kesta_asn1_list>())) return -1;
            next = 7;
        } else if (state_ == 8 && octet == kOidOctet) {
            void *oid = nullptr;
            if (kesta_asn1_decode_any_ctx_toobject(reader_, KESTA_ASN1_TYPE_OID, &oid) != 1) return -1;
            kesta_asn1_value_free(KESTA_ASN1_TYPE_OID, oid);
            next = 9;
        } else if (state_ == 9) {
            void *algorithm = nullptr;
            if (kesta_asn1_decode_any_ctx_toobject(reader_, KESTA_ASN1_TYPE_X509ALGOID, &algorithm) != 1) return -1;
            Asn1Value owner(KESTA_ASN1_TYPE_X509ALGOID, algorithm);
            if (!set_up_content(owner.as<kesta_x509algoid>())) return -1;
            Level &encrypted = levels_[kEncrypted];
            if (used_up(encrypted)) {
                encrypted.open = false;
                next = 13;
            } else {
                next = 10;
            }
        } else {
            return -1;
        }
        fresh_reader();
        state_ = next;
        return used;
    }
    case 2: // the ContentInfo's [0]
    case 3: // the EnvelopedData SEQUENCE
    case 7: // the EncryptedContentInfo SEQUENCE
        rc = read_header(data, length, &used, &h);
        if (rc < 0 || !take(used)) return -1;
        if (rc == 1) {
            const bool explicit_tag = state_ == 2;
            const int want_class = explicit_tag ? KESTA_ASN1_CLASS_CONTEXT : KESTA_ASN1_CLASS_UNIVERSAL;
            const int32_t want_tag = explicit_tag ? 0 : 16;
            if (h.tag_class != want_class || h.primitive || h.tag != want_tag || !strictly_inside()) return -1;
            const int level = state_ == 2 ? kExplicit : state_ == 3 ? kEnveloped : kEncrypted;
            if (!open_level(level, h.length)) return -1;
            state_ = state_ == 2 ? 3 : state_ == 3 ? 4 : 8;
        }
        return used;
    case 10: // encryptedContent [0]
        rc = read_header(data, length, &used, &h);
        if (rc < 0 || !take(used)) return -1;
        if (rc == 1) {
            if (h.tag_class != KESTA_ASN1_CLASS_CONTEXT || h.tag != 0 || h.length == 0 || !strictly_inside()) return -1;
            if (h.length >= 0) {
                for (const Level &level : levels_)
                    if (level.open && level.length >= 0 && h.length > level.length - level.used) return -1;
            }
            content_reader_ = kesta_asn1_decode_octetstring_ctx_new();
            content_sink_ = kesta_stream_new_custom(&kSink, this);
            if (!content_reader_ || !content_sink_) throw std::bad_alloc();
            if (kesta_asn1_decode_octetstring_ctx_setstate(content_reader_, h.primitive, h.length) != 1) return -1;
            state_ = 11;
        }
        return used;
    case 11: { // the content octets
        int32_t left = 0;
        if (length == 0) return 0;
        if (kesta_asn1_decode_octetstring_content_update(content_reader_, content_sink_, data, length, &left) != 1 ||
            left < 0 || left > length)
            return -1;
        used = length - left;
        if (!take(used)) return -1;
        if (!kesta_asn1_decode_octetstring_isfinish(content_reader_)) return used;
        Level &encrypted = levels_[kEncrypted];
        if (encrypted.length >= 0 && !used_up(encrypted)) return -1;
        if (!finish_content()) return -1;
        if (encrypted.length < 0) {
            eoc_left_ = 2;
            state_ = 12;
        } else {
            encrypted.open = false;
            state_ = 13;
        }
        return used;
    }
    case 12: // the EncryptedContentInfo's end-of-contents
        rc = read_eoc(data, length, &used);
        if (rc < 0 || !take(used)) return -1;
        if (rc == 1) {
            levels_[kEncrypted].open = false;
            state_ = 13;
        }
        return used;
    case 13: { // unprotectedAttrs or the end of the EnvelopedData
        Level &env = enveloped();
        if (used_up(env)) {
            state_ = after_enveloped();
            return 0;
        }
        if (length == 0) return 0;
        if (element_first_octet_ < 0 && data[0] == 0x00) {
            if (env.length >= 0) return -1;
            eoc_left_ = 2;
            state_ = 14;
            return 0;
        }
        rc = read_element(data, length, &used);
        if (rc < 0 || element_first_octet_ != kUnprotectedOctet || !take(used)) return -1;
        if (rc == 0) return used;
        fresh_reader();
        if (env.length < 0) {
            eoc_left_ = 2;
            state_ = 14;
        } else {
            if (!used_up(env)) return -1;
            state_ = after_enveloped();
        }
        return used;
    }
    case 14: // the EnvelopedData's end-of-contents
        rc = read_eoc(data, length, &used);
        if (rc < 0 || !take(used)) return -1;
        if (rc == 1) state_ = after_enveloped();
        return used;
    case 15: { // the end of the ContentInfo's [0]
        Level &explicit_level = levels_[kExplicit];
        if (explicit_level.length < 0) {
            eoc_left_ = 2;
            state_ = 16;
        } else if (used_up(explicit_level)) {
            state_ = after_explicit();
        } else {
            return -1;
        }
        return 0;
    }
    case 16: // the [0]'s end-of-contents
        rc = read_eoc(data, length, &used);
        if (rc < 0 || !take(used)) return -1;
        if (rc == 1) state_ = after_explicit();
        return used;
    case 17: // the outer end-of-contents
        rc = read_eoc(data, length, &used);
        if (rc < 0 || !take(used)) return -1;
        if (rc == 1) {
            levels_[kOuter].open = false;
            state_ = kDone;
        }
        return used;
    default:
        return -1;
    }
}

// --- Recipients and keys ----------------------------------------------------------

bool EnvelopedDataDecoder::match_recipients(kesta_asn1_list *infos)
{
    const int32_t count = infos ? kesta_asn1_list_getsize(infos) : 0;
    for (int32_t i = 0; i < count; ++i) {
        void *item = nullptr;
        if (kesta_asn1_list_get(infos, i, &item) != 1) return false;
        auto *info = static_cast<kesta_cmsrecipientinfo *>(item);
        if (kesta_cmsrecipientinfo_gettype(info) != KESTA_CMS_RECIPIENTINFO_KTRI) continue;
        kesta_cmskeytransrecipientinfo *ktri = kesta_cmsrecipientinfo_getktri(info);
        for (const X509PubKeyCert &holder : candidates_) {
            if (!recipient_matches(holder, kesta_cmskeytransrecipientinfo_getrid(ktri))) continue;
            matched_ = holder;
            return prepare_key(holder, kesta_cmskeytransrecipientinfo_getencalgo(ktri),
                               kesta_cmskeytransrecipientinfo_getenckey(ktri));
        }
    }
    return false;
}

bool EnvelopedDataDecoder::prepare_key(const X509PubKeyCert &holder, kesta_x509algoid *algorithm,
                                       kesta_asn1_octetstring *encrypted_key)
{
    const char *oid = kesta_asn1_oid_getstring(kesta_x509algoid_getalgo(algorithm));
    if (!oid || !encrypted_key) return false;
    const int32_t kind = holder.key_kind();
    if (std::strcmp(oid, kRsaOid) == 0) {
        if (kind != kKeyRsa) return false;
        transport_ = KESTA_PKI_ENC_RSA_PKCS1;
        wrapped_key_ = kesta_asn1_octetstring_getblob(encrypted_key);
        return wrapped_key_ != nullptr;
    }
    if (std::strcmp(oid, kRsaOaepOid) == 0) {
        if (kind != kKeyRsa && kind != kKeyRsaOaep) return false;
        transport_ = KESTA_PKI_ENC_RSA_OAEP;
        if (kesta_x509algoid_hasparam(algorithm)) {
            kesta_cert_algorithmid *alg = kesta_cert_algorithmid_new(algorithm);
            oaep_ = alg ? kesta_cert_algorithmid_getoaepparams(alg) : nullptr;
            kesta_cert_algorithmid_free(alg);
        } else if (kind == kKeyRsaOaep) {
            oaep_ = holder.oaep_params_copy();
        }
        if (!oaep_) return false;
        // Certificates give the digest as its hash code (768 SHA-1 ... 1792
        // SHA-512); the device layer takes the hash id (0x2000 ... 0x6000).
        if (oaep_->hash < 512 || oaep_->hash > 1792 || oaep_->hash % 256) return false;
        oaep_->hash = (oaep_->hash / 256 - 1) * 0x1000;
        wrapped_key_ = kesta_asn1_octetstring_getblob(encrypted_key);
        return wrapped_key_ != nullptr;
    }
    if (std::strcmp(oid, kSm2EncryptionOid) == 0) {
        if (kind != kKeyEc) return false;
        transport_ = KESTA_PKI_ENC_SM2;
        kesta_data_blob *der = kesta_asn1_octetstring_getblob(encrypted_key);
        if (!der) return false;
        void *value = nullptr;
        const int32_t taken = kesta_asn1_mem_decode(der->data, der->length, KESTA_ASN1_TYPE_SM2CIPHER, &value);
        const bool whole = taken == der->length;
        kesta_data_blob_free(der);
        Asn1Value cipher(KESTA_ASN1_TYPE_SM2CIPHER, value);
        if (!whole || !cipher) return false;
        auto *sm2 = cipher.as<kesta_sm2cipher>();
        const int32_t n = ec_coordinate_bytes(holder.cert());
        kesta_data_blob *hash = kesta_asn1_octetstring_getblob(kesta_sm2cipher_gethash(sm2));
        kesta_data_blob *body = kesta_asn1_octetstring_getblob(kesta_sm2cipher_getciphertext(sm2));
        bool ok = n > 0 && hash && body && hash->length == 32;
        std::basic_string<unsigned char> raw;
        if (ok) {
            raw.assign(size_t(1 + 2 * n), 0);
            raw[0] = 0x04;
            ok = fixed_width(kesta_sm2cipher_getx(sm2), n, raw.data() + 1) &&
                 fixed_width(kesta_sm2cipher_gety(sm2), n, raw.data() + 1 + n);
        }
        if (ok) {
            raw.append(body->data, size_t(body->length));
            raw.append(hash->data, size_t(hash->length));
            wrapped_key_ = kesta_data_blob_new(raw.data(), int32_t(raw.size()));
            ok = wrapped_key_ != nullptr;
        }
        kesta_data_blob_free(hash);
        kesta_data_blob_free(body);
        return ok;
    }
    return false;
}

bool EnvelopedDataDecoder::set_up_content(kesta_x509algoid *algorithm)
{
    const ContentCipher *row = content_cipher_by_oid(kesta_asn1_oid_getstring(kesta_x509algoid_getalgo(algorithm)));
    if (!row || !kesta_x509algoid_hasparam(algorithm)) return false;
    algorithm_ = row->number;
    key_length_ = row->rc2 ? -1 : row->key_length;

    // The cipher's parameter: the IV, or for RC2 the effective key bits and the IV.
    unsigned char parameter[4 + 16] = {};
    const unsigned char *iv_source = nullptr;
    void *value = nullptr;
    kesta_asn1_any *param = kesta_x509algoid_getparam(algorithm);
    const kesta_asn1_type type = row->rc2 ? KESTA_ASN1_TYPE_PKCS5RC2CBCPARAMETER : KESTA_ASN1_TYPE_OCTETSTRING;
    if (kesta_asn1_any_toobject(param, type, &value, nullptr) != 1) return false;
    Asn1Value owner(type, value);
    kesta_asn1_octetstring *iv = row->rc2 ? kesta_pkcs5rc2cbcparameter_getiv(owner.as<kesta_pkcs5rc2cbcparameter>())
                                          : owner.as<kesta_asn1_octetstring>();
    kesta_data_blob *iv_bytes = iv ? kesta_asn1_octetstring_getblob(iv) : nullptr;
    const bool iv_ok = iv_bytes && iv_bytes->length == row->iv_length;
    if (iv_ok) iv_source = iv_bytes->data;
    int32_t offset = 0;
    if (iv_ok && row->rc2) {
        int32_t bits = kRc2DefaultBits;
        auto *rc2 = owner.as<kesta_pkcs5rc2cbcparameter>();
        if (kesta_pkcs5rc2cbcparameter_hasversion(rc2)) {
            int32_t version = -1;
            if (kesta_asn1_integer_getlong(kesta_pkcs5rc2cbcparameter_getversion(rc2), &version) != 1) version = -1;
            bits = rc2_bits_of_version(version);
        }
        if (bits <= 0) {
            kesta_data_blob_free(iv_bytes);
            return false;
        }
        std::memcpy(parameter, &bits, sizeof bits);
        offset = 4;
    }
    if (iv_ok) std::memcpy(parameter + offset, iv_source, size_t(row->iv_length));
    kesta_data_blob_free(iv_bytes);
    if (!iv_ok || !wrapped_key_ || matched_.empty() || !may_encipher(matched_)) return false;

    // The key pair: attached, named by the key location, in the "my" stores
    // or on the present devices, as the process-wide device flags allow.
    KESTA_PKI_CERT *cert = matched_.cert();
    KESTA_PKI_KEYPAIR keypair =
        KestaPKICertGetCertKeyPair(cert, KestaPKICryptoGetDeviceFlag(), KESTA_PKI_CERT_PURPOSE_ENCRYPT, password_);
    if (!keypair) return false;

    if (KESTA_PKI_DEVICE device = KestaPKICryptoGetDeviceHandleFromKeypair(keypair)) {
        bool ok = true;
        if (password_ && *password_ && !device->logged_in)
            ok = kesta::devices::VerifyUserPin(device, password_, nullptr) == KESTA_PKI_OK;
        if (ok) {
            std::string text = prompt_ ? prompt_ : "";
            int32_t kind = prompt_kind_;
            if (text.empty()) {
                if (char *standard = kesta::devices::DialogString(kDecryptPromptId)) {
                    text = standard;
                    kesta_free(standard);
                    kind = 1;
                }
            }
            if (kind == 1 && text.find("%s") != std::string::npos) {
                text = replace_first_placeholder(text, prompt_display_name(cert));
            }
            if (!text.empty()) KestaPKICryptoSetPrivKeyDecryptPromptMsg(device, 0, text.c_str());
        }
        KestaPKICryptoFreeDevice(device);
        if (!ok) {
            KestaPKICryptoFreeKeypair(keypair);
            return false;
        }
    }

    free_cipher();
    const int32_t rc = KestaPKICryptoImportKeyAndNewCipher(keypair, transport_, oaep_, wrapped_key_->data,
                                                           wrapped_key_->length, 0, row->cipher_id, parameter,
                                                           &cipher_);
    KestaPKICryptoFreeKeypair(keypair);
    const int32_t got_length = cipher_ ? kesta::devices::CipherKeyLength(cipher_) : -1;
    const bool length_ok = key_length_ < 0 || got_length < 0 || got_length == key_length_;
    if (transport_ == KESTA_PKI_ENC_RSA_PKCS1 && (rc != KESTA_PKI_OK || !length_ok) &&
        rc != KESTA_PKI_E_NOT_LOGGED_IN && rc != KESTA_PKI_E_CANCELLED) {
        // PKCS #1 v1.5: a bad block or a key of the wrong length must not be
        // told apart from a good key (Bleichenbacher). Go on with a random key
        // of the right length; the content then fails its padding check at
        // the end, like any damaged message.
        free_cipher();
        unsigned char random_key[32];
        const int32_t size = row->key_length;
        if (KestaPKICryptoGenerateRandom(KestaPKICryptoGetPseudoDevice(), size, random_key) != 1) return false;
        cipher_ = KestaPKICryptoGetCipherHandle(0, row->cipher_id, random_key, size, parameter);
        kesta_cleanse(random_key, sizeof random_key);
    } else if (rc != KESTA_PKI_OK || !length_ok) {
        free_cipher();
        return false;
    }
    if (!cipher_) return false;
    kesta_cleanse(parameter, sizeof parameter);
    return KestaPKICryptoCipherSetPadding(cipher_, KESTA_PKI_PADDING_PKCS7) == 1;
}

// --- Content ----------------------------------------------------------------------

bool EnvelopedDataDecoder::decrypt_piece(const unsigned char *data, int32_t length)
{
    if (!cipher_ || !output_) return false;
    for (int32_t pos = 0; pos < length;) {
        const int32_t n = std::min(kDecryptPiece, length - pos);
        unsigned char *plain = nullptr;
        int32_t plain_length = 0;
        if (KestaPKICryptoCipherUpdate(cipher_, data + pos, n, &plain, &plain_length) != 1) return false;
        const bool ok = plain_length == 0 || kesta_stream_writen(output_, plain, plain_length) == 1;
        KestaPKICryptoFreeMemory(plain); // wiped when freed
        if (!ok) return false;
        pos += n;
    }
    return true;
}

bool EnvelopedDataDecoder::finish_content()
{
    if (!cipher_ || !output_) return false;
    unsigned char *plain = nullptr;
    int32_t plain_length = 0;
    if (KestaPKICryptoCipherFinal(cipher_, &plain, &plain_length) != 1) return false;
    const bool ok = plain_length == 0 || kesta_stream_writen(output_, plain, plain_length) == 1;
    KestaPKICryptoFreeMemory(plain);
    return ok && kesta_stream_ctrl(output_, KESTA_CTRL_FLUSH, nullptr, nullptr) != 0;
}

// --- Looks enveloped --------------------------------------------------------------

bool EnvelopedDataDecoder::looks_enveloped(const unsigned char *data, int32_t length)
{
    if (!data || length < 2) return false;
    EnvelopedDataDecoder probe;
    int32_t pos = 0;
    while (pos < length && probe.state_ < 2) {
        const int32_t before = probe.state_;
        const int32_t used = probe.step(data + pos, length - pos);
        if (used < 0 || probe.state_ == kFailed) return false;
        pos += used;
        if (probe.state_ == before) break;
    }
    return probe.state_ == 2;
}

} // namespace kesta::msg
