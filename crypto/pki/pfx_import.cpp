// Reading PFX (PKCS #12) files: the MAC is checked, the bags decrypted, the
// private key of the certificate it belongs to is imported into the software
// device, and the certificates come back as a store whose closing releases
// that key.
#include "pfx_internal.h"
#include "devices/providers.h"

#include <cstring>
#include <vector>

namespace kesta::pfx {

namespace {

struct CertRelease {
    void operator()(KESTA_PKI_CERT *cert) const { kesta_cert_free(cert); }
};
using CertPtr = std::unique_ptr<KESTA_PKI_CERT, CertRelease>;

struct AttrRelease {
    void operator()(kesta_privkey_attr *attr) const { kesta_crypto_privkey_attr_free(attr); }
};
using AttrPtr = std::unique_ptr<kesta_privkey_attr, AttrRelease>;

using KeyId = std::vector<unsigned char>;

struct CertEntry {
    CertPtr cert;
    bool has_key_id = false;
    KeyId key_id;
};

constexpr int32_t kKeyRsa = 1, kKeyDsa = 2, kKeyEc = 4;

// A private key read from a bag. It stays a decoded PrivateKeyInfo until it
// is bound to its certificate; only then does it enter the software device,
// so that no key without a certificate is ever held there.
struct KeyEntry {
    KeyId key_id;
    int32_t kind = 0;
    kesta_pkcs8privatekeyinfo *info = nullptr;  // owned until converted
    kesta_privkey_attr *attr = nullptr;         // once converted; its key record is the key pair
    bool kept = false;                          // the key pair went to the result

    KeyEntry() = default;
    KeyEntry(KeyEntry &&other) noexcept { *this = std::move(other); }
    KeyEntry &operator=(KeyEntry &&other) noexcept
    {
        std::swap(key_id, other.key_id);
        std::swap(kind, other.kind);
        std::swap(info, other.info);
        std::swap(attr, other.attr);
        std::swap(kept, other.kept);
        return *this;
    }
    ~KeyEntry()
    {
        kesta_asn1_value_free(KESTA_ASN1_TYPE_PKCS8PRIVATEKEYINFO, info);
        if (attr && !kept) release_key(attr);
        kesta_crypto_privkey_attr_free(attr);
    }
};

// The localKeyID of a bag: the first attribute of that type, when it holds
// exactly one OCTET STRING; anything else counts as none.
bool local_key_id(kesta_pkcs12safebag *bag, KeyId *out)
{
    kesta_asn1_list *attrs = kesta_pkcs12safebag_hasattrs(bag) ? kesta_pkcs12safebag_getattrs(bag) : nullptr;
    const int32_t count = attrs ? kesta_asn1_list_getsize(attrs) : 0;
    for (int32_t i = 0; i < count; ++i) {
        void *item = nullptr;
        if (kesta_asn1_list_get(attrs, i, &item) != 1) continue;
        auto *attr = static_cast<kesta_x500attribute *>(item);
        if (std::strcmp(oid_of(kesta_x500attribute_gettype(attr)), kLocalKeyId) != 0) continue;
        kesta_asn1_list *values = kesta_x500attribute_getvalue(attr);
        void *value = nullptr, *decoded = nullptr;
        if (kesta_asn1_list_getsize(values) != 1 || kesta_asn1_list_get(values, 0, &value) != 1 ||
            kesta_asn1_any_toobject(static_cast<kesta_asn1_any *>(value), KESTA_ASN1_TYPE_OCTETSTRING, &decoded,
                                    nullptr) != 1)
            return false;
        Asn1Value id(KESTA_ASN1_TYPE_OCTETSTRING, decoded);
        Secret bytes = octets(id.as<kesta_asn1_octetstring>());
        if (!bytes) return false;
        out->assign(bytes->data, bytes->data + bytes->length);
        return true;
    }
    return false;
}

// The content of a ContentInfo's [0] as a value of the type.
void *content_as(kesta_pkcs7contentinfo *info, kesta_asn1_type type)
{
    void *value = nullptr;
    if (!kesta_pkcs7contentinfo_hascontent(info) ||
        kesta_asn1_any_toobject(kesta_pkcs7contentinfo_getcontent(info), type, &value, nullptr) != 1) {
        kesta_asn1_value_free(type, value);
        return nullptr;
    }
    return value;
}

// A value that must fill the bytes exactly.
void *decode_whole(const kesta_data_blob *bytes, kesta_asn1_type type)
{
    void *value = nullptr;
    if (kesta_asn1_mem_decode(bytes->data, bytes->length, type, &value) != bytes->length) {
        kesta_asn1_value_free(type, value);
        return nullptr;
    }
    return value;
}

class Reader {
public:
    Reader(const Password &password, int32_t mode) : password_(password), mode_(mode) {}

    std::vector<CertEntry> certs;
    std::vector<KeyEntry> keys;

    // One ContentInfo of the authenticated safe; false refuses the file.
    bool read_content(kesta_pkcs7contentinfo *info)
    {
        if (!kesta_pkcs7contentinfo_hascontent(info)) return false;
        const char *type = oid_of(kesta_pkcs7contentinfo_getcontenttype(info));
        if (!std::strcmp(type, kIdEnvelopedData)) return true;
        Secret plain;
        if (!std::strcmp(type, kIdData)) {
            Asn1Value data(KESTA_ASN1_TYPE_OCTETSTRING, content_as(info, KESTA_ASN1_TYPE_OCTETSTRING));
            plain = octets(data.as<kesta_asn1_octetstring>());
        } else if (!std::strcmp(type, kIdEncryptedData)) {
            Asn1Value encrypted(KESTA_ASN1_TYPE_CMSENCRYPTEDDATA, content_as(info, KESTA_ASN1_TYPE_CMSENCRYPTEDDATA));
            auto *content = encrypted ? kesta_cmsencrypteddata_getencinfo(encrypted.as<kesta_cmsencrypteddata>())
                                      : nullptr;
            if (!content || !kesta_cmsencryptedcontentinfo_hasenccontent(content)) return false;
            Secret cipher = octets(kesta_cmsencryptedcontentinfo_getenccontent(content));
            if (cipher)
                plain = pbe_decrypt(kesta_cmsencryptedcontentinfo_getalgo(content), password_, mode_, cipher->data,
                                    cipher->length);
        } else {
            return false;
        }
        if (!plain) return false;
        Asn1Value bags(KESTA_ASN1_TYPE_PKCS12SAFEBAGS, decode_whole(plain.get(), KESTA_ASN1_TYPE_PKCS12SAFEBAGS));
        return bags && read_bags(bags.as<kesta_asn1_list>(), 0);
    }

private:
    const Password &password_;
    int32_t mode_;

    bool read_bags(kesta_asn1_list *bags, int depth)
    {
        if (depth > KESTA_ASN1_MAX_DEPTH) return false;
        const int32_t count = kesta_asn1_list_getsize(bags);
        for (int32_t i = 0; i < count; ++i) {
            void *bag = nullptr;
            if (kesta_asn1_list_get(bags, i, &bag) != 1 || !read_bag(static_cast<kesta_pkcs12safebag *>(bag), depth))
                return false;
        }
        return true;
    }

    bool read_bag(kesta_pkcs12safebag *bag, int depth)
    {
        const char *id = oid_of(kesta_pkcs12safebag_getid(bag));
        kesta_asn1_any *value = kesta_pkcs12safebag_getvalue(bag);
        if (!std::strcmp(id, kKeyBag) || !std::strcmp(id, kShroudedKeyBag)) {
            KeyEntry key;
            if (!local_key_id(bag, &key.key_id)) return true;  // a key no certificate can claim
            void *info = nullptr;
            if (!std::strcmp(id, kKeyBag)) {
                if (kesta_asn1_any_toobject(value, KESTA_ASN1_TYPE_PKCS8PRIVATEKEYINFO, &info, nullptr) != 1) {
                    kesta_asn1_value_free(KESTA_ASN1_TYPE_PKCS8PRIVATEKEYINFO, info);
                    return false;
                }
            } else if (!(info = decrypt_key(value))) {
                return false;
            }
            key.info = static_cast<kesta_pkcs8privatekeyinfo *>(info);
            if (!classify(&key)) return false;
            keys.push_back(std::move(key));
            return true;
        }
        if (!std::strcmp(id, kCertBag)) {
            CertEntry entry;
            entry.has_key_id = local_key_id(bag, &entry.key_id);
            bool other_type = false;
            entry.cert = read_cert(value, &other_type);
            if (other_type) return true;  // a certificate type this library does not read
            // A certificate left out would leave a store that looks whole.
            if (!entry.cert) return false;
            certs.push_back(std::move(entry));
            return true;
        }
        if (!std::strcmp(id, kSafeContentsBag)) {
            void *nested = nullptr;
            if (kesta_asn1_any_toobject(value, KESTA_ASN1_TYPE_PKCS12SAFEBAGS, &nested, nullptr) != 1) {
                kesta_asn1_value_free(KESTA_ASN1_TYPE_PKCS12SAFEBAGS, nested);
                return false;
            }
            Asn1Value bags(KESTA_ASN1_TYPE_PKCS12SAFEBAGS, nested);
            return read_bags(bags.as<kesta_asn1_list>(), depth + 1);
        }
        return true;  // CRL, secret and unknown bags
    }

    kesta_pkcs8privatekeyinfo *decrypt_key(kesta_asn1_any *value)
    {
        void *decoded = nullptr;
        if (kesta_asn1_any_toobject(value, KESTA_ASN1_TYPE_PKCS8ENCPRIVATEKEYINFO, &decoded, nullptr) != 1) {
            kesta_asn1_value_free(KESTA_ASN1_TYPE_PKCS8ENCPRIVATEKEYINFO, decoded);
            return nullptr;
        }
        Asn1Value shrouded(KESTA_ASN1_TYPE_PKCS8ENCPRIVATEKEYINFO, decoded);
        auto *s = shrouded.as<kesta_pkcs8encprivatekeyinfo>();
        Secret cipher = octets(kesta_pkcs8encprivatekeyinfo_getencdata(s));
        Secret plain = cipher ? pbe_decrypt(kesta_pkcs8encprivatekeyinfo_getencalgo(s), password_, mode_,
                                            cipher->data, cipher->length)
                              : nullptr;
        return plain ? static_cast<kesta_pkcs8privatekeyinfo *>(
                           decode_whole(plain.get(), KESTA_ASN1_TYPE_PKCS8PRIVATEKEYINFO))
                     : nullptr;
    }

    // The key kind by algorithm; an RSA key must hold an RSAPrivateKey.
    static bool classify(KeyEntry *key)
    {
        const char *algorithm = algorithm_of(kesta_pkcs8privatekeyinfo_getprivkeyalgo(key->info));
        if (!std::strcmp(algorithm, kRsaEncryption)) {
            void *rsa = nullptr;
            const bool ok = kesta_asn1_octetstring_getobject(kesta_pkcs8privatekeyinfo_getprivkey(key->info),
                                                             KESTA_ASN1_TYPE_PKCS1RSAPRIVKEY, &rsa, nullptr) == 1;
            kesta_asn1_value_free(KESTA_ASN1_TYPE_PKCS1RSAPRIVKEY, rsa);
            key->kind = kKeyRsa;
            return ok;
        }
        if (!std::strcmp(algorithm, kIdDsa)) key->kind = kKeyDsa;
        if (!std::strcmp(algorithm, kIdEcPublicKey)) key->kind = kKeyEc;
        return key->kind != 0;
    }

    // The x509Certificate of a certificate bag; NULL when the bag or its
    // certificate does not decode, and when the bag holds another type of
    // certificate (*other_type is then set).
    static CertPtr read_cert(kesta_asn1_any *value, bool *other_type)
    {
        void *decoded = nullptr;
        if (kesta_asn1_any_toobject(value, KESTA_ASN1_TYPE_PKCS12CERTBAG, &decoded, nullptr) != 1) {
            kesta_asn1_value_free(KESTA_ASN1_TYPE_PKCS12CERTBAG, decoded);
            return nullptr;
        }
        Asn1Value bag(KESTA_ASN1_TYPE_PKCS12CERTBAG, decoded);
        if (std::strcmp(oid_of(kesta_pkcs12certbag_getid(bag.as<kesta_pkcs12bag>())), kX509Certificate) != 0) {
            *other_type = true;
            return nullptr;
        }
        decoded = nullptr;
        if (kesta_asn1_any_toobject(kesta_pkcs12certbag_getvalue(bag.as<kesta_pkcs12bag>()), KESTA_ASN1_TYPE_OCTETSTRING,
                                    &decoded, nullptr) != 1) {
            kesta_asn1_value_free(KESTA_ASN1_TYPE_OCTETSTRING, decoded);
            return nullptr;
        }
        Asn1Value der(KESTA_ASN1_TYPE_OCTETSTRING, decoded);
        Secret bytes = octets(der.as<kesta_asn1_octetstring>());
        if (!bytes) return nullptr;
        // only DER: the certificate constructor would also take text forms
        void *certificate = decode_whole(bytes.get(), KESTA_ASN1_TYPE_X509PUBKEYCERT);
        kesta_asn1_value_free(KESTA_ASN1_TYPE_X509PUBKEYCERT, certificate);
        return CertPtr(certificate ? kesta_cert_new(bytes->data, bytes->length, nullptr) : nullptr);
    }
};

// The named curve of a certificate's EC key and the usage its algorithm
// allows; NULL when the certificate's key is not an EC key on a named curve.
const char *cert_curve(KESTA_PKI_CERT *cert, int32_t *usage, std::string *curve)
{
    kesta_cert_algorithmid *alg = kesta_cert_getpubkeyalgorithm(cert);
    const char *algorithm = alg ? algorithm_of(alg->asn1) : "";
    *usage = !std::strcmp(algorithm, kIdEcPublicKey) ? KESTA_PKI_USAGE_ENCRYPTION
             : !std::strcmp(algorithm, kIdEcDh) || !std::strcmp(algorithm, kIdEcMqv) ? KESTA_PKI_USAGE_BOTH
                                                                                      : 0;
    void *oid = nullptr;
    kesta_asn1_any *param = alg ? kesta_x509algoid_getparam(alg->asn1) : nullptr;
    if (*usage && param && kesta_asn1_any_toobject(param, KESTA_ASN1_TYPE_OID, &oid, nullptr) == 1)
        *curve = oid_of(static_cast<kesta_asn1_oid *>(oid));
    kesta_asn1_value_free(KESTA_ASN1_TYPE_OID, oid);
    kesta_cert_algorithmid_free(alg);
    return curve->empty() ? nullptr : curve->c_str();
}

// An EC key made usable against the certificate it is bound to: checked
// against the certificate's curve and public key and imported into the
// software device. NULL when it does not fit.
kesta_privkey_attr *convert_ec(const KeyEntry &key, KESTA_PKI_CERT *cert)
{
    int32_t usage = 0;
    std::string curve_oid;
    if (!cert_curve(cert, &usage, &curve_oid)) return nullptr;
    void *decoded = nullptr;
    if (kesta_asn1_octetstring_getobject(kesta_pkcs8privatekeyinfo_getprivkey(key.info), KESTA_ASN1_TYPE_ECPRIVATEKEY,
                                         &decoded, nullptr) != 1) {
        kesta_asn1_value_free(KESTA_ASN1_TYPE_ECPRIVATEKEY, decoded);
        return nullptr;
    }
    Asn1Value ec(KESTA_ASN1_TYPE_ECPRIVATEKEY, decoded);
    auto *ec_key = ec.as<kesta_ecprivatekey>();
    if (kesta_ecpkparameters *params = kesta_ecprivatekey_getparam(ec_key)) {
        int32_t type = 0;
        if (kesta_ecpkparameters_gettype(params, &type) != 1 || type != 2 ||
            curve_oid != oid_of(kesta_ecpkparameters_namedcurve(params)))
            return nullptr;
    }
    const kesta_ecc_domainparameters *domain = kesta_ecc_newdomainparameters(curve_oid.c_str());
    kesta_cert_pubkey *pub = kesta_cert_getpubkey(cert);
    struct Release {
        const kesta_ecc_domainparameters *domain;
        kesta_cert_pubkey *pub;
        ~Release()
        {
            kesta_ecc_freedomainparameters(domain);
            kesta_cert_pubkey_free(pub);
        }
    } release{domain, pub};
    if (!domain || !pub || pub->unused_bits != 0) return nullptr;
    if (kesta_asn1_bitstring *stored = kesta_ecprivatekey_getpubkey(ec_key)) {
        int32_t unused = -1;
        const int32_t length = kesta_asn1_bitstring_getlength(stored);
        std::vector<unsigned char> bytes(length > 0 ? size_t(length) : 0);
        if (kesta_asn1_bitstring_getunusedbits(stored, &unused) != 1 || unused != 0 || length != pub->length ||
            (length > 0 && kesta_asn1_bitstring_getall(stored, bytes.data()) != 1) ||
            std::memcmp(bytes.data(), pub->bytes, size_t(length)) != 0)
            return nullptr;
    }
    char *name = kesta_ecc_domainparameters_getname(domain);
    const int32_t curve = kesta_ecccurve_fromname(name);
    kesta_free(name);
    const int32_t h = (kesta_ecc_domainparameters_getbits(domain) + 7) / 8;
    Secret d = octets(kesta_ecprivatekey_getprivkey(ec_key));
    if (curve < 0 || !d || d->length != h || pub->length != 2 * h + 1 || pub->bytes[0] != 0x04) return nullptr;
    unsigned char *blob = nullptr;
    int32_t blob_length = 0;
    if (KestaPKICryptoEncodeECCKeyPair(curve, pub->bytes + 1, h, pub->bytes + 1 + h, h, d->data, h, &blob,
                                       &blob_length) != 1)
        return nullptr;
    kesta_privkey_attr *attr = kesta_softdevice_importkeyattr(blob, blob_length, usage);
    KestaPKICryptoFreeMemory(blob);
    return attr;
}

// The key record made usable; false when the key cannot serve the certificate.
bool convert(KeyEntry *key, KESTA_PKI_CERT *cert)
{
    if (key->attr) return true;
    if (key->kind == kKeyRsa) {
        Secret der(kesta_asn1_mem_encode(KESTA_ASN1_TYPE_PKCS8PRIVATEKEYINFO, key->info));
        key->attr = der ? kesta_newrsaprivkeyattr(der->data, der->length) : nullptr;
    } else if (key->kind == kKeyEc) {
        key->attr = convert_ec(*key, cert);
    }
    if (!key->attr) return false;
    kesta_asn1_value_free(KESTA_ASN1_TYPE_PKCS8PRIVATEKEYINFO, key->info);
    key->info = nullptr;
    return true;
}

// Binds the first key to the certificate with its localKeyID. A later key
// is tried only when attaching the earlier one failed; false when every
// attachment failed. A key that no certificate claims, or that does not fit
// its certificate, leaves the certificates without a key.
bool bind(Reader &reader, KeyEntry **bound)
{
    for (KeyEntry &key : reader.keys) {
        CertEntry *owner = nullptr;
        for (CertEntry &entry : reader.certs)
            if (entry.has_key_id && entry.key_id == key.key_id) {
                owner = &entry;
                break;
            }
        if (!owner) return true;
        if (!convert(&key, owner->cert.get())) {
            // an RSA key that cannot enter the device refuses the file, as
            // any unreadable key does; an EC key that does not fit is dropped
            return key.kind != kKeyRsa;
        }
        if (kesta_cert_setattribute(owner->cert.get(), KESTA_PKI_CERT_ATTR_PRIVKEY_INFO, key.attr) == 1) {
            *bound = &key;
            return true;
        }
    }
    return false;
}

void free_cert_item(void *cert) { kesta_cert_free(static_cast<KESTA_PKI_CERT *>(cert)); }

KESTA_PKI_CERT_STORE *make_store(Reader &reader)
{
    auto *store = static_cast<KESTA_PKI_CERT_STORE *>(KESTA_MALLOC(sizeof(KESTA_PKI_CERT_STORE)));
    if (!store) return nullptr;
    *store = KESTA_PKI_CERT_STORE{};
    store->kind = KESTA_CERT_STORE_USER;
    store->origin = KESTA_CERT_STORE_FROM_PKCS12;
    store->certificates = kesta_arraylist_new(int32_t(reader.certs.size()) + 1, free_cert_item);
    bool ok = store->certificates != nullptr;
    for (CertEntry &entry : reader.certs) {
        KESTA_PKI_CERT *copy = ok ? kesta_cert_dup(entry.cert.get()) : nullptr;
        ok = copy && kesta_arraylist_add(store->certificates, copy) == 1;
        if (!ok) kesta_cert_free(copy);
    }
    if (!ok) {
        // the key pair still belongs to the key entry, which releases it
        for (CertEntry &entry : reader.certs) entry.cert.reset();
        kesta_arraylist_free(store->certificates);
        kesta_free(store);
        return nullptr;
    }
    return store;
}

// The password mode whose MAC matches; -1 when none does.
int32_t check_mac(kesta_pkcs12macdata *mac_data, const Password &password, const kesta_data_blob *auth_safe)
{
    kesta_pkcsdigistinfo *stored = kesta_pkcs12macdata_getmac(mac_data);
    const char *digest = algorithm_of(kesta_pkcsdigistinfo_getalgo(stored));
    Secret expected = octets(kesta_pkcsdigistinfo_getdigest(stored));
    Secret salt = octets(kesta_pkcs12macdata_getsalt(mac_data));
    int32_t iterations = 0;
    if (!expected || !salt || kesta_asn1_integer_getlong(kesta_pkcs12macdata_getitercount(mac_data), &iterations) != 1 ||
        iterations < 0 || iterations > kMaxIterations)
        return -1;
    for (int32_t mode : kPasswordModes) {
        unsigned char computed[64];
        int32_t length = int32_t(sizeof computed);
        // an unknown digest fails every mode; a password that one encoding
        // cannot take fails only that one
        const bool same = mac(digest, password, mode, salt->data, salt->length, iterations, auth_safe->data,
                              auth_safe->length, computed, &length) &&
                          length == expected->length && !std::memcmp(computed, expected->data, size_t(length));
        kesta_cleanse(computed, sizeof computed);
        if (same) return mode;
    }
    return -1;
}

}  // namespace

void release_key(kesta_privkey_attr *attr)
{
    auto keypair = static_cast<KESTA_PKI_KEYPAIR>(attr ? attr->key_record : nullptr);
    if (!keypair) return;
    // the device keeps a labelled key until it is deleted
    KestaPKICryptoDeleteKeypair(keypair);
    KestaPKICryptoFreeKeypair(keypair);
    attr->key_record = nullptr;
}

KESTA_PKI_CERT_STORE *load(const unsigned char *data, int32_t length, const kesta_ustring *password)
{
    if (!data || length <= 0) return nullptr;
    void *decoded = nullptr;
    if (kesta_asn1_mem_decode(data, length, KESTA_ASN1_TYPE_PKCS12PFX, &decoded) <= 0) {
        kesta_asn1_value_free(KESTA_ASN1_TYPE_PKCS12PFX, decoded);
        return nullptr;
    }
    Asn1Value pfx(KESTA_ASN1_TYPE_PKCS12PFX, decoded);
    auto *p = pfx.as<kesta_pkcs12pfx>();
    kesta_pkcs7contentinfo *auth_info = kesta_pkcs12pfx_getauthsafe(p);
    if (!kesta_pkcs12pfx_hasmac(p) || std::strcmp(oid_of(kesta_pkcs7contentinfo_getcontenttype(auth_info)), kIdData))
        return nullptr;
    Asn1Value auth_string(KESTA_ASN1_TYPE_OCTETSTRING, content_as(auth_info, KESTA_ASN1_TYPE_OCTETSTRING));
    Secret auth_safe = octets(auth_string.as<kesta_asn1_octetstring>());
    if (!auth_safe) return nullptr;

    // PBES2 takes the password as UTF-8 bytes.
    char *utf8 = nullptr;
    int32_t utf8_length = 0;
    if (password && kesta_ustring_toutf8(password, &utf8, &utf8_length) != 1) return nullptr;
    struct TextRelease {
        char *text;
        ~TextRelease() { kesta_free(text); }
    } utf8_owner{utf8};
    const Password pw{password, reinterpret_cast<const unsigned char *>(utf8), utf8_length};

    const int32_t mode = check_mac(kesta_pkcs12pfx_getmac(p), pw, auth_safe.get());
    if (mode < 0) return nullptr;

    Asn1Value contents(KESTA_ASN1_TYPE_PKCS12AUTHSAFE, decode_whole(auth_safe.get(), KESTA_ASN1_TYPE_PKCS12AUTHSAFE));
    const int32_t count = contents ? kesta_asn1_list_getsize(contents.as<kesta_asn1_list>()) : 0;
    if (count <= 0) return nullptr;
    Reader reader(pw, mode);
    for (int32_t i = 0; i < count; ++i) {
        void *info = nullptr;
        if (kesta_asn1_list_get(contents.as<kesta_asn1_list>(), i, &info) != 1 ||
            !reader.read_content(static_cast<kesta_pkcs7contentinfo *>(info)))
            return nullptr;
    }
    if (reader.keys.empty()) return nullptr;
    KeyEntry *bound = nullptr;
    if (!bind(reader, &bound)) return nullptr;
    KESTA_PKI_CERT_STORE *store = make_store(reader);
    if (store && bound) bound->kept = true;  // the store's closing releases the key pair now
    return store;
}

}  // namespace kesta::pfx

extern "C" {

KESTA_EXPORT KESTA_PKI_CERT_STORE *kesta_cert_store_loadpfx(const unsigned char *data, int32_t length,
                                                           const kesta_ustring *password)
{
    return kesta::pfx::load(data, length, password);
}

KESTA_EXPORT KESTA_PKI_CERT_STORE *KestaPKICertLoadPFX(const unsigned char *data, int32_t length,
                                                      const char *password)
{
    kesta_ustring *unicode = password ? kesta_ustring_newutf8(password, -1) : nullptr;
    if (password && !unicode) return nullptr;
    KESTA_PKI_CERT_STORE *store = kesta_cert_store_loadpfx(data, length, unicode);
    kesta_ustring_free(unicode);
    return store;
}

}  // extern "C"
