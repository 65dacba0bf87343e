// The encrypting half of an enveloped-message handle (enveloped_builder.h).
#include "enveloped_builder.h"

#include "content_ciphers.h"
#include "cms_common.h"

#include <kesta/crypto.h>

#include <cstring>
#include <new>

namespace kesta::msg {


namespace {

constexpr char kMgf1Oid[] = "1.2.840.113549.1.1.8";
constexpr char kPSpecifiedOid[] = "1.2.840.113549.1.1.9";
constexpr int32_t kRc2EffectiveBits = 128;

struct NumberedOid {
    int32_t number;
    const char *oid;
};
// OAEP hash numbers (the engine's hash codes) and MGF1 selectors.
constexpr NumberedOid kOaepHashes[] = {
    {256, "1.2.840.113549.2.2"},      {512, "1.2.840.113549.2.5"},      {768, "1.3.14.3.2.26"},
    {1024, "2.16.840.1.101.3.4.2.4"}, {1280, "2.16.840.1.101.3.4.2.1"}, {1536, "2.16.840.1.101.3.4.2.2"},
    {1792, "2.16.840.1.101.3.4.2.3"}, {2048, "1.2.156.10197.1.401"},
};
constexpr NumberedOid kMgf1Hashes[] = {
    {1, "1.3.14.3.2.26"},          {2, "2.16.840.1.101.3.4.2.4"}, {3, "2.16.840.1.101.3.4.2.1"},
    {4, "2.16.840.1.101.3.4.2.2"}, {5, "2.16.840.1.101.3.4.2.3"},
};

template <size_t N>
const char *oid_of(const NumberedOid (&table)[N], int32_t number)
{
    for (const auto &row : table)
        if (row.number == number) return row.oid;
    return nullptr;
}

// An AlgorithmIdentifier of oid with parameters of type (NULL: none), or nullptr.
kesta_x509algoid *algorithm_id(const char *oid, kesta_asn1_type type, void *param)
{
    Asn1Value id(KESTA_ASN1_TYPE_OID, kesta_asn1_oid_new(oid));
    if (!id) return nullptr;
    return kesta_x509algoid_new(id.as<kesta_asn1_oid>(), type, param);
}

kesta_x509algoid *oaep_algorithm(const kesta_pki_oaep_param &params)
{
    const char *hash_oid = oid_of(kOaepHashes, params.hash);
    const char *mgf_oid = oid_of(kMgf1Hashes, params.mgf1);
    if (!hash_oid || !mgf_oid) return nullptr;
    Asn1Value hash(KESTA_ASN1_TYPE_X509ALGOID, algorithm_id(hash_oid, KESTA_ASN1_TYPE_NULL, nullptr));
    Asn1Value mgf_hash(KESTA_ASN1_TYPE_X509ALGOID, algorithm_id(mgf_oid, KESTA_ASN1_TYPE_NULL, nullptr));
    if (!hash || !mgf_hash) return nullptr;
    Asn1Value mgf(KESTA_ASN1_TYPE_X509ALGOID, algorithm_id(kMgf1Oid, KESTA_ASN1_TYPE_X509ALGOID, mgf_hash.as()));
    Asn1Value label(KESTA_ASN1_TYPE_OCTETSTRING, kesta_asn1_octetstring_new(params.label, params.label_length));
    if (!mgf || !label) return nullptr;
    Asn1Value source(KESTA_ASN1_TYPE_X509ALGOID, algorithm_id(kPSpecifiedOid, KESTA_ASN1_TYPE_OCTETSTRING, label.as()));
    if (!source) return nullptr;
    Asn1Value record(KESTA_ASN1_TYPE_PKCS1RSAESOAEPPRARAMS,
                     kesta_pkcs1rsaesoaepprarams_new(hash.as<kesta_x509algoid>(), mgf.as<kesta_x509algoid>(),
                                                     source.as<kesta_x509algoid>()));
    if (!record) return nullptr;
    return algorithm_id(kRsaOaepOid, KESTA_ASN1_TYPE_PKCS1RSAESOAEPPRARAMS, record.as());
}

void free_params(kesta_pki_oaep_param *params)
{
    if (!params) return;
    kesta_free(const_cast<unsigned char *>(params->label));
    kesta_free(params);
}

bool key_usage_allows_transport(const X509PubKeyCert &holder)
{
    const kesta_bitset *usage = holder.key_usage();
    return !usage || kesta_bitset_isset(usage, 2) == 1;
}

} // namespace

// The content key and IV of one message, wiped when it goes.
struct EnvelopedDataBuilder::KeyMaterial {
    const ContentCipher *row = nullptr;
    unsigned char bytes[48] = {};
    const unsigned char *key() const { return bytes; }
    const unsigned char *iv() const { return bytes + row->key_length; }
    ~KeyMaterial() { kesta_cleanse(bytes, sizeof bytes); }
};

EnvelopedDataBuilder::Entry::Entry(const Entry &other)
    : holder(other.holder), by_key_id(other.by_key_id), oaep(other.oaep),
      params(other.oaep ? other.holder.oaep_params_copy() : nullptr)
{
    if (oaep && !params) throw std::bad_alloc();
}

EnvelopedDataBuilder::Entry &EnvelopedDataBuilder::Entry::operator=(const Entry &other)
{
    if (this == &other) return *this;
    kesta_pki_oaep_param *copy = other.oaep ? other.holder.oaep_params_copy() : nullptr;
    if (other.oaep && !copy) throw std::bad_alloc();
    free_params(params);
    params = copy;
    holder = other.holder;
    by_key_id = other.by_key_id;
    oaep = other.oaep;
    return *this;
}

EnvelopedDataBuilder::Entry::~Entry() { free_params(params); }

EnvelopedDataBuilder::~EnvelopedDataBuilder()
{
    free_cipher();
}

void EnvelopedDataBuilder::free_cipher()
{
    if (cipher_) KestaPKICryptoFreeCipher(cipher_);
    cipher_ = nullptr;
}

bool EnvelopedDataBuilder::set_algorithm(int32_t number)
{
    if (!content_cipher_by_number(number)) return false;
    algorithm_ = number;
    return true;
}

bool EnvelopedDataBuilder::add_recipient(const X509PubKeyCert &holder, bool by_key_id)
{
    if (by_key_id && !holder.subject_key_id()) return false;
    if (!holder.valid_now()) return false;
    if (!key_usage_allows_transport(holder)) return false;
    Entry entry;
    entry.holder = holder;
    entry.by_key_id = by_key_id;
    switch (holder.key_kind()) {
    case kKeyRsa:
    case kKeyEc: break;
    case kKeyRsaOaep:
        if (!holder.has_oaep_params()) return false;
        entry.oaep = true;
        entry.params = holder.oaep_params_copy();
        if (!entry.params) return false;
        break;
    default: return false;
    }
    entries_.push_back(entry);
    return true;
}

bool EnvelopedDataBuilder::draw_key(KeyMaterial *key) const
{
    key->row = content_cipher_by_number(algorithm_);
    const int32_t size = key->row->key_length + key->row->iv_length;
    return KestaPKICryptoGenerateRandom(KestaPKICryptoGetPseudoDevice(), size, key->bytes) == 1;
}

int32_t EnvelopedDataBuilder::version() const
{
    for (const Entry &entry : entries_)
        if (entry.by_key_id) return 2;
    return 0;
}

// rid: the subject key identifier, or the issuer and serial number.
kesta_cmssignerid *EnvelopedDataBuilder::recipient_id(const Entry &entry)
{
    if (entry.by_key_id) {
        const kesta_data_blob *id = entry.holder.subject_key_id();
        Asn1Value octets(KESTA_ASN1_TYPE_OCTETSTRING, kesta_asn1_octetstring_new(id->data, id->length));
        return octets ? kesta_cmssignerid_newsubkeyid(octets.as<kesta_asn1_octetstring>()) : nullptr;
    }
    kesta_x509pubkeycert *cert = entry.holder.value();
    Asn1Value issuer_sn(KESTA_ASN1_TYPE_CMSISSUERANDSN,
                        kesta_cmsissuerandsn_new(kesta_x509pubkeycert_getissuer(cert),
                                                 kesta_x509pubkeycert_getserialno(cert)));
    return issuer_sn ? kesta_cmssignerid_newissuersn(issuer_sn.as<kesta_cmsissuerandsn>()) : nullptr;
}

kesta_asn1_list *EnvelopedDataBuilder::recipient_infos(const KeyMaterial &key) const
{
    kesta_asn1_list *list = kesta_asn1_list_new();
    if (!list) throw std::bad_alloc();
    struct Guard {
        kesta_asn1_list *list;
        ~Guard() { kesta_asn1_value_free(KESTA_ASN1_TYPE_CMSRECIPIENTINFOS, list); }
    } owner{list};
    for (const Entry &entry : entries_) {
        const bool sm2 = entry.holder.key_kind() == kKeyEc;
        Asn1Value rid(KESTA_ASN1_TYPE_CMSSIGNERID, recipient_id(entry));
        if (!rid) return nullptr;
        // keyEncryptionAlgorithm and encryptedKey.
        kesta_x509algoid *raw_algorithm =
            sm2          ? algorithm_id(kSm2EncryptionOid, KESTA_ASN1_TYPE_NULL, nullptr)
            : entry.oaep ? oaep_algorithm(*entry.params)
                         : algorithm_id(kRsaOid, KESTA_ASN1_TYPE_NULL, nullptr);
        Asn1Value algorithm(KESTA_ASN1_TYPE_X509ALGOID, raw_algorithm);
        if (!algorithm) return nullptr;
        const int32_t key_length = key.row->key_length;
        kesta_data_blob *wrapped = sm2 ? entry.holder.sm2_encrypt_key(key.key(), key_length)
                                       : entry.holder.rsa_encrypt_key(entry.oaep, entry.params, key.key(), key_length);
        if (!wrapped) return nullptr;
        Asn1Value encrypted(KESTA_ASN1_TYPE_OCTETSTRING, kesta_asn1_octetstring_new(wrapped->data, wrapped->length));
        kesta_data_blob_free(wrapped);
        Asn1Value version(KESTA_ASN1_TYPE_INTEGER, kesta_asn1_integer_value(entry.by_key_id ? 2 : 0));
        if (!encrypted || !version) return nullptr;
        Asn1Value ktri(KESTA_ASN1_TYPE_CMSKEYTRANSRECIPIENTINFO,
                       kesta_cmskeytransrecipientinfo_new(version.as<kesta_asn1_integer>(), rid.as<kesta_cmssignerid>(),
                                                          algorithm.as<kesta_x509algoid>(),
                                                          encrypted.as<kesta_asn1_octetstring>()));
        if (!ktri) return nullptr;
        kesta_cmsrecipientinfo *info = kesta_cmsrecipientinfo_newktri(ktri.as<kesta_cmskeytransrecipientinfo>());
        if (!info) return nullptr;
        if (kesta_asn1_list_put(list, info) != 1) {
            kesta_asn1_value_free(KESTA_ASN1_TYPE_CMSRECIPIENTINFO, info);
            throw std::bad_alloc();
        }
    }
    owner.list = nullptr;
    return list;
}

kesta_x509algoid *EnvelopedDataBuilder::content_algorithm(const KeyMaterial &key) const
{
    const ContentCipher &row = *key.row;
    Asn1Value iv(KESTA_ASN1_TYPE_OCTETSTRING, kesta_asn1_octetstring_new(key.iv(), row.iv_length));
    if (!iv) return nullptr;
    if (!row.rc2) return algorithm_id(row.oid, KESTA_ASN1_TYPE_OCTETSTRING, iv.as());
    Asn1Value version(KESTA_ASN1_TYPE_INTEGER, kesta_asn1_integer_value(rc2_version_of_bits(kRc2EffectiveBits)));
    if (!version) return nullptr;
    Asn1Value param(KESTA_ASN1_TYPE_PKCS5RC2CBCPARAMETER,
                    kesta_pkcs5rc2cbcparameter_new(version.as<kesta_asn1_integer>(), iv.as<kesta_asn1_octetstring>()));
    if (!param) return nullptr;
    return algorithm_id(row.oid, KESTA_ASN1_TYPE_PKCS5RC2CBCPARAMETER, param.as());
}

bool EnvelopedDataBuilder::start_cipher(const KeyMaterial &key)
{
    free_cipher();
    const ContentCipher &row = *key.row;
    unsigned char parameter[4 + 16] = {};
    int32_t offset = 0;
    if (row.rc2) {
        const int32_t bits = row.key_length * 8;
        std::memcpy(parameter, &bits, sizeof bits);
        offset = 4;
    }
    std::memcpy(parameter + offset, key.iv(), size_t(row.iv_length));
    cipher_ = device_.get() ? KestaPKICryptoNewCipher(device_.get(), 1, row.cipher_id, key.key(), row.key_length, parameter)
                      : KestaPKICryptoGetCipherHandle(1, row.cipher_id, key.key(), row.key_length, parameter);
    return cipher_ && KestaPKICryptoCipherSetPadding(cipher_, KESTA_PKI_PADDING_PKCS7) == 1;
}

bool EnvelopedDataBuilder::write(const unsigned char *data, int32_t length)
{
    return length == 0 || kesta_stream_writen(output_, data, length) == 1;
}

// One primitive OCTET STRING of definite length.
bool EnvelopedDataBuilder::write_octets(const unsigned char *data, int32_t length)
{
    return kesta_asn1_encode_identifier(output_, KESTA_ASN1_CLASS_UNIVERSAL, 1, 4, nullptr, nullptr) == 1 &&
           kesta_asn1_encode_length(output_, length, nullptr, nullptr) == 1 && write(data, length);
}

bool EnvelopedDataBuilder::init()
{
    if (!output_ || entries_.empty()) return false;
    KeyMaterial key;
    if (!draw_key(&key)) return false;
    auto indefinite = [&](int tag_class, int32_t tag) {
        return kesta_asn1_encode_identifier(output_, tag_class, 0, tag, nullptr, nullptr) == 1 &&
               kesta_asn1_encode_length(output_, -1, nullptr, nullptr) == 1;
    };
    auto encode = [&](kesta_asn1_type type, void *value) {
        return value && kesta_asn1_encode(output_, type, value, nullptr, nullptr) == 1;
    };
    if (content_info_) {
        Asn1Value oid(KESTA_ASN1_TYPE_OID, kesta_asn1_oid_new(kEnvelopedDataOid));
        if (!indefinite(KESTA_ASN1_CLASS_UNIVERSAL, 16) || !encode(KESTA_ASN1_TYPE_OID, oid.as()) ||
            !indefinite(KESTA_ASN1_CLASS_CONTEXT, 0))
            return false;
    }
    Asn1Value version_value(KESTA_ASN1_TYPE_INTEGER, kesta_asn1_integer_value(version()));
    if (!indefinite(KESTA_ASN1_CLASS_UNIVERSAL, 16) || !encode(KESTA_ASN1_TYPE_INTEGER, version_value.as())) return false;
    Asn1Value infos(KESTA_ASN1_TYPE_CMSRECIPIENTINFOS, recipient_infos(key));
    Asn1Value content_type(KESTA_ASN1_TYPE_OID, kesta_asn1_oid_new(kIdData));
    Asn1Value algorithm(KESTA_ASN1_TYPE_X509ALGOID, content_algorithm(key));
    return encode(KESTA_ASN1_TYPE_CMSRECIPIENTINFOS, infos.as()) && indefinite(KESTA_ASN1_CLASS_UNIVERSAL, 16) &&
           encode(KESTA_ASN1_TYPE_OID, content_type.as()) && encode(KESTA_ASN1_TYPE_X509ALGOID, algorithm.as()) &&
           indefinite(KESTA_ASN1_CLASS_CONTEXT, 0) && start_cipher(key);
}

bool EnvelopedDataBuilder::update(const unsigned char *data, int32_t length)
{
    if (length < 0 || (!data && length > 0) || !cipher_ || !output_) return false;
    if (length == 0) return true;
    unsigned char *out = nullptr;
    int32_t out_length = 0;
    if (KestaPKICryptoCipherUpdate(cipher_, data, length, &out, &out_length) != 1) return false;
    const bool ok = out_length == 0 || write_octets(out, out_length);
    KestaPKICryptoFreeMemory(out);
    return ok;
}

bool EnvelopedDataBuilder::final()
{
    if (!cipher_ || !output_) return false;
    unsigned char *out = nullptr;
    int32_t out_length = 0;
    if (KestaPKICryptoCipherFinal(cipher_, &out, &out_length) != 1) return false;
    bool ok = out_length == 0 || write_octets(out, out_length);
    KestaPKICryptoFreeMemory(out);
    free_cipher();
    static constexpr unsigned char kEocs[10] = {};
    ok = ok && write(kEocs, content_info_ ? 10 : 6);
    return ok && kesta_stream_ctrl(output_, KESTA_CTRL_FLUSH, nullptr, nullptr) != 0;
}

bool EnvelopedDataBuilder::encrypt(const unsigned char *data, int32_t length)
{
    if (!output_ || entries_.empty() || length < 0 || (!data && length > 0)) return false;
    KeyMaterial key;
    if (!draw_key(&key)) return false;
    Asn1Value infos(KESTA_ASN1_TYPE_CMSRECIPIENTINFOS, recipient_infos(key));
    Asn1Value algorithm(KESTA_ASN1_TYPE_X509ALGOID, content_algorithm(key));
    if (!infos || !algorithm || !start_cipher(key)) return false;

    unsigned char *body = nullptr, *tail = nullptr;
    int32_t body_length = 0, tail_length = 0;
    const bool ok = KestaPKICryptoCipherUpdate(cipher_, data, length, &body, &body_length) == 1 &&
                    KestaPKICryptoCipherFinal(cipher_, &tail, &tail_length) == 1;
    free_cipher();
    const int32_t joined_length = body_length + tail_length;
    auto *joined = ok ? static_cast<unsigned char *>(KestaPKICryptoAllocMemory(joined_length ? joined_length : 1))
                      : nullptr;
    if (joined) {
        if (body_length) std::memcpy(joined, body, size_t(body_length));
        if (tail_length) std::memcpy(joined + body_length, tail, size_t(tail_length));
    }
    KestaPKICryptoFreeMemory(body);
    KestaPKICryptoFreeMemory(tail);
    if (!ok) return false;
    if (!joined) throw std::bad_alloc();
    Asn1Value content(KESTA_ASN1_TYPE_OCTETSTRING, kesta_asn1_octetstring_new(joined, joined_length));
    KestaPKICryptoFreeMemory(joined);
    Asn1Value content_type(KESTA_ASN1_TYPE_OID, kesta_asn1_oid_new(kIdData));
    if (!content || !content_type) return false;
    Asn1Value info(KESTA_ASN1_TYPE_CMSENCRYPTEDCONTENTINFO,
                   kesta_cmsencryptedcontentinfo_new(content_type.as<kesta_asn1_oid>(), algorithm.as<kesta_x509algoid>(),
                                                     content.as<kesta_asn1_octetstring>()));
    Asn1Value version_value(KESTA_ASN1_TYPE_INTEGER, kesta_asn1_integer_value(version()));
    if (!info || !version_value) return false;
    Asn1Value enveloped(KESTA_ASN1_TYPE_CMSENVELOPEDDATA,
                        kesta_cmsenvelopeddata_new(version_value.as<kesta_asn1_integer>(), nullptr,
                                                   infos.as<kesta_asn1_list>(),
                                                   info.as<kesta_cmsencryptedcontentinfo>(), nullptr));
    if (!enveloped) return false;
    if (!content_info_) return kesta_asn1_encode(output_, KESTA_ASN1_TYPE_CMSENVELOPEDDATA, enveloped.as(), nullptr,
                                                 nullptr) == 1;
    Asn1Value any(KESTA_ASN1_TYPE_ANY, kesta_asn1_objecttoany(KESTA_ASN1_TYPE_CMSENVELOPEDDATA, enveloped.as()));
    Asn1Value type(KESTA_ASN1_TYPE_OID, kesta_asn1_oid_new(kEnvelopedDataOid));
    if (!any || !type) return false;
    Asn1Value wrapped(KESTA_ASN1_TYPE_PKCS7CONTENTINFO,
                      kesta_pkcs7contentinfo_new(type.as<kesta_asn1_oid>(), any.as<kesta_asn1_any>()));
    return wrapped && kesta_asn1_encode(output_, KESTA_ASN1_TYPE_PKCS7CONTENTINFO, wrapped.as(), nullptr, nullptr) == 1;
}

} // namespace kesta::msg
