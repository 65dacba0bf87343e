// Certificate stores: named lists of certificates with their attributes,
// kept in store files (one DER certificate-store value each) in the user's
// or the machine's data folder, and the view of the system "MY" store.
#include "cert_internal.h"
#include "pfx_internal.h"

#include <kesta/device.h>
#include <kesta/platform.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

using kesta::crypto::Asn1Value;

const char kSource[] = "KESTA_Cert_Store";
constexpr size_t kMaxName = 1024;
constexpr int32_t kErrNoMemory = 0x10000;
constexpr int32_t kErrBadUtf8 = 0x10607;
constexpr int32_t kErrAttrType = 0x10618;
constexpr int32_t kErrOverflow = 0x10619;
constexpr int32_t kErrBadKeyAttr = 0x1061A;
const char kRsaEncryption[] = "1.2.840.113549.1.1.1";
const char kMscapi[] = "MSCAPI";

// Conversion failures go to the null error context under the store's name.
void put_error(int line, int32_t code)
{
    const char *message = code == kErrNoMemory ? "out of memory" : kesta_igetCertError(code);
    kesta_err_ctx_put(nullptr, kSource, line, code, message);
}
#define STORE_ERR(code) put_error(__LINE__, (code))

bool is_view(const char *name)
{
    return !std::strcmp(name, "others") || !std::strcmp(name, "ca") || !std::strcmp(name, "root");
}

bool is_my(const char *name) { return name && !std::strcmp(name, "my"); }

bool is_text_attr(int32_t type)
{
    return type >= KESTA_PKI_CERT_ATTR_FRIENDLY_NAME && type <= KESTA_PKI_CERT_ATTR_EMAIL;
}

void free_cert_item(void *cert) { kesta_cert_free(static_cast<KESTA_PKI_CERT *>(cert)); }

struct AttrRelease {
    void operator()(kesta_privkey_attr *attr) const { kesta_crypto_privkey_attr_free(attr); }
};
using AttrPtr = std::unique_ptr<kesta_privkey_attr, AttrRelease>;

struct CertRelease {
    void operator()(KESTA_PKI_CERT *cert) const { kesta_cert_free(cert); }
};
using CertPtr = std::unique_ptr<KESTA_PKI_CERT, CertRelease>;

struct UstringRelease {
    void operator()(kesta_ustring *s) const { kesta_ustring_free(s); }
};
using Ustring = std::unique_ptr<kesta_ustring, UstringRelease>;

struct TextRelease {
    void operator()(char *text) const { kesta_free(text); }
};
using Text = std::unique_ptr<char, TextRelease>;

// The octets of a string value as a NUL-terminated text (an embedded NUL
// ends it early, as it would for any reader of the text).
Text string_text(kesta_asn1_string *value)
{
    const int32_t length = kesta_asn1_string_getlength(value);
    if (length < 0) return nullptr;
    Text text(static_cast<char *>(KESTA_MALLOC(size_t(length) + 1)));
    if (!text) return nullptr;
    if (length && kesta_asn1_string_get(value, reinterpret_cast<unsigned char *>(text.get())) != 1) return nullptr;
    text.get()[length] = '\0';
    return text;
}

// A UTF8String through Unicode into the default multibyte charset.
Text utf8_to_multibyte(kesta_asn1_string *value)
{
    Text utf8 = string_text(value);
    if (!utf8) return nullptr;
    Ustring u(kesta_ustring_newutf8(utf8.get(), -1));
    Text charset(kesta_ustring_getdefaultcharset());
    char *out = nullptr;
    int32_t length = 0;
    if (!u || !charset || kesta_ustring_tombs(u.get(), charset.get(), &out, &length) != 1) return nullptr;
    return Text(out);
}

// Multibyte text of the default charset as a new UTF8String value.
kesta_asn1_string *multibyte_to_utf8(const char *text)
{
    Text charset(kesta_ustring_getdefaultcharset());
    Ustring u(charset ? kesta_ustring_newmbs(charset.get(), text, -1) : nullptr);
    char *utf8 = nullptr;
    int32_t length = 0;
    if (!u || kesta_ustring_toutf8(u.get(), &utf8, &length) != 1) return nullptr;
    Text owner(utf8);
    return kesta_asn1_string_new(reinterpret_cast<const unsigned char *>(utf8), length);
}

// The RSA public-key record of an rsaEncryption identifier whose parameters
// are an RSAPublicKey; NULL when it is not one.
kesta_rsa_pubkey_record *rsa_record_of(kesta_x509algoid *algoid)
{
    char *oid = kesta::cert::oid_text(kesta_x509algoid_getalgo(algoid));
    const bool rsa = oid && !std::strcmp(oid, kRsaEncryption);
    kesta_free(oid);
    kesta_asn1_any *param = kesta_x509algoid_getparam(algoid);
    void *decoded = nullptr;
    if (!rsa || !param || kesta_asn1_any_toobject(param, KESTA_ASN1_TYPE_RSAPUBKEY, &decoded, nullptr) != 1)
        return nullptr;
    Asn1Value key(KESTA_ASN1_TYPE_RSAPUBKEY, decoded);
    unsigned char *n = nullptr, *e = nullptr;
    int32_t n_length = 0, e_length = 0;
    kesta_biginteger *modulus = kesta_asn1_integer_getbigintger(kesta_rsapubkey_getmodulus(key.as<kesta_rsapubkey>()));
    kesta_biginteger *exponent =
        kesta_asn1_integer_getbigintger(kesta_rsapubkey_getpubexponent(key.as<kesta_rsapubkey>()));
    kesta_rsa_pubkey_record *record = nullptr;
    if (modulus && exponent && kesta_biginteger_getsign(modulus) > 0 && kesta_biginteger_getsign(exponent) > 0 &&
        kesta_biginteger_unsigned_getdata(modulus, &n, &n_length) == 1 &&
        kesta_biginteger_unsigned_getdata(exponent, &e, &e_length) == 1) {
        record = static_cast<kesta_rsa_pubkey_record *>(
            KESTA_MALLOC(sizeof(kesta_rsa_pubkey_record) + size_t(n_length) + size_t(e_length)));
        if (record) {
            record->bits = kesta_biginteger_getbitcount(modulus);
            record->exponent_length = e_length;
            std::memcpy(KESTA_RSA_PUBKEY_MODULUS(record), n, size_t(n_length));
            std::memcpy(KESTA_RSA_PUBKEY_EXPONENT(record), e, size_t(e_length));
        }
    }
    kesta_free(n);
    kesta_free(e);
    kesta_biginteger_free(modulus);
    kesta_biginteger_free(exponent);
    return record;
}

// The rsaEncryption identifier carrying the record's key as RSAPublicKey.
kesta_x509algoid *algoid_of(const kesta_rsa_pubkey_record *record)
{
    const int32_t n_length = (record->bits + 7) / 8;
    kesta_asn1_integer *n = kesta_asn1_unsigned_integer_new(KESTA_RSA_PUBKEY_MODULUS(record), n_length);
    kesta_asn1_integer *e = kesta_asn1_unsigned_integer_new(KESTA_RSA_PUBKEY_EXPONENT(record), record->exponent_length);
    kesta_rsapubkey *key = n && e ? kesta_rsapubkey_new(n, e) : nullptr;
    kesta_asn1_oid *oid = kesta_asn1_oid_new(kRsaEncryption);
    kesta_x509algoid *algoid = key && oid ? kesta_x509algoid_new(oid, KESTA_ASN1_TYPE_RSAPUBKEY, key) : nullptr;
    kesta_asn1_value_free(KESTA_ASN1_TYPE_INTEGER, n);
    kesta_asn1_value_free(KESTA_ASN1_TYPE_INTEGER, e);
    kesta_asn1_value_free(KESTA_ASN1_TYPE_RSAPUBKEY, key);
    kesta_asn1_value_free(KESTA_ASN1_TYPE_OID, oid);
    return algoid;
}

// A stored private-key attribute record as an attribute; NULL (with the
// failure pushed) when it breaks a rule of the format.
kesta_privkey_attr *attr_from_record(kesta_certstore_privkeyattr *record)
{
    AttrPtr attr(static_cast<kesta_privkey_attr *>(KESTA_MALLOC(sizeof(kesta_privkey_attr))));
    if (!attr) {
        STORE_ERR(kErrNoMemory);
        return nullptr;
    }
    *attr = kesta_privkey_attr{};
    attr->key_spec = -1;
    kesta_atomic_set(&attr->references, 1);

    Text provider = string_text(kesta_certstore_privkeyattr_getprovider(record));
    attr->provider = provider ? kesta_ustring_newutf8(provider.get(), -1) : nullptr;
    if (!attr->provider) {
        STORE_ERR(kErrBadUtf8);
        return nullptr;
    }
    if (kesta_asn1_string *sub = kesta_certstore_privkeyattr_getsubprovider(record)) {
        Text location = utf8_to_multibyte(sub);
        if (!location) {
            STORE_ERR(kErrBadUtf8);
            return nullptr;
        }
        attr->location = location.release();
    }
    int32_t number = 0;
    if (kesta_asn1_integer *key_type = kesta_certstore_privkeyattr_getkeytype(record)) {
        if (kesta_asn1_integer_getlong(key_type, &number) != 1) {
            STORE_ERR(kErrOverflow);
            return nullptr;
        }
        attr->key_spec = number;
    }
    if (kesta_asn1_integer_getlong(kesta_certstore_privkeyattr_getflag(record), &number) != 1) {
        STORE_ERR(kErrOverflow);
        return nullptr;
    }
    attr->flags = uint32_t(number);

    kesta_certstore_keyid *key_id = kesta_certstore_privkeyattr_getkeyid(record);
    switch (attr->flags & KESTA_PRIVKEY_ATTR_KIND_MASK) {
    case KESTA_PRIVKEY_KIND_BY_NAME: {
        Text name = kesta_certstore_keyid_gettype(key_id) == 0
                        ? utf8_to_multibyte(kesta_certstore_keyid_getkeyid(key_id))
                        : nullptr;
        if (!name) {
            STORE_ERR(kErrBadKeyAttr);
            return nullptr;
        }
        attr->key_name = name.release();
        break;
    }
    case KESTA_PRIVKEY_KIND_BY_PUBKEY:
        if (!key_id) break;  // the key is then found by other means
        if (kesta_certstore_keyid_gettype(key_id) != 1 ||
            (attr->flags & KESTA_PRIVKEY_ATTR_ALG_MASK) != KESTA_PRIVKEY_ATTR_ALG_RSA ||
            !(attr->key_record = rsa_record_of(kesta_certstore_keyid_getalgoid(key_id)))) {
            STORE_ERR(kErrBadKeyAttr);
            return nullptr;
        }
        break;
    default:  // a held or opaque key cannot come from a file
        STORE_ERR(kErrBadKeyAttr);
        return nullptr;
    }
    return attr.release();
}

// The stored record of an attribute, or NULL (with the failure pushed).
kesta_certstore_privkeyattr *record_from_attr(const kesta_privkey_attr *attr)
{
    char *provider_utf8 = nullptr;
    int32_t length = 0;
    if (!attr->provider || kesta_ustring_toutf8(attr->provider, &provider_utf8, &length) != 1) {
        STORE_ERR(kErrBadUtf8);
        return nullptr;
    }
    Text provider_text(provider_utf8);
    Asn1Value provider(KESTA_ASN1_TYPE_UTF8STRING,
                       kesta_asn1_string_new(reinterpret_cast<const unsigned char *>(provider_utf8), length));
    Asn1Value sub(KESTA_ASN1_TYPE_UTF8STRING, attr->location ? multibyte_to_utf8(attr->location) : nullptr);
    Asn1Value key_type(KESTA_ASN1_TYPE_INTEGER, attr->key_spec >= 0 ? kesta_asn1_integer_value(attr->key_spec) : nullptr);
    Asn1Value flag(KESTA_ASN1_TYPE_INTEGER, kesta_asn1_integer_value(int32_t(attr->flags)));
    if (!provider || (attr->location && !sub) || (attr->key_spec >= 0 && !key_type) || !flag) {
        STORE_ERR(kErrNoMemory);
        return nullptr;
    }
    kesta_certstore_keyid *key_id = nullptr;
    switch (attr->flags & KESTA_PRIVKEY_ATTR_KIND_MASK) {
    case KESTA_PRIVKEY_KIND_BY_NAME: {
        if (!attr->key_name) break;
        Asn1Value name(KESTA_ASN1_TYPE_UTF8STRING, multibyte_to_utf8(attr->key_name));
        key_id = name ? kesta_certstore_keyid_newkeyid(name.as<kesta_asn1_string>()) : nullptr;
        break;
    }
    case KESTA_PRIVKEY_KIND_BY_PUBKEY: {
        auto *record = static_cast<const kesta_rsa_pubkey_record *>(attr->key_record);
        if (!record || (attr->flags & KESTA_PRIVKEY_ATTR_ALG_MASK) != KESTA_PRIVKEY_ATTR_ALG_RSA) break;
        Asn1Value algoid(KESTA_ASN1_TYPE_X509ALGOID, algoid_of(record));
        key_id = algoid ? kesta_certstore_keyid_newalgoid(algoid.as<kesta_x509algoid>()) : nullptr;
        break;
    }
    default:
        break;
    }
    if (!key_id) {
        STORE_ERR(kErrAttrType);
        return nullptr;
    }
    Asn1Value owned_key_id(KESTA_ASN1_TYPE_CERTSTORE_KEYID, key_id);
    kesta_certstore_privkeyattr *record = kesta_certstore_privkeyattr_new(
        provider.as<kesta_asn1_string>(), sub.as<kesta_asn1_string>(), key_type.as<kesta_asn1_integer>(),
        flag.as<kesta_asn1_integer>(), key_id);
    if (!record) STORE_ERR(kErrNoMemory);
    return record;
}

// Adds one stored attribute to the certificate; false when it is dropped.
bool read_attribute(KESTA_PKI_CERT *cert, kesta_certstore_attr *stored)
{
    int32_t type = 0;
    if (kesta_asn1_integer_getlong(kesta_certstore_attr_gettype(stored), &type) != 1 ||
        (type != KESTA_PKI_CERT_ATTR_PRIVKEY_INFO && !is_text_attr(type))) {
        STORE_ERR(kErrAttrType);
        return false;
    }
    if (kesta_cert_getattribute(cert, type, nullptr) == 1) return false;  // the first record of a type wins
    kesta_asn1_any *value = kesta_certstore_attr_getvalue(stored);
    if (is_text_attr(type)) {
        void *decoded = nullptr;
        if (!value || kesta_asn1_any_toobject(value, KESTA_ASN1_TYPE_UTF8STRING, &decoded, nullptr) != 1) {
            STORE_ERR(kErrBadUtf8);
            return false;
        }
        Asn1Value string(KESTA_ASN1_TYPE_UTF8STRING, decoded);
        Text text = string_text(string.as<kesta_asn1_string>());
        return text && kesta_cert_setattribute(cert, type, text.get()) == 1;
    }
    void *decoded = nullptr;
    if (!value || kesta_asn1_any_toobject(value, KESTA_ASN1_TYPE_CERTSTORE_PRIVKEYATTR, &decoded, nullptr) != 1) {
        STORE_ERR(kErrBadKeyAttr);
        return false;
    }
    Asn1Value record(KESTA_ASN1_TYPE_CERTSTORE_PRIVKEYATTR, decoded);
    AttrPtr attr(attr_from_record(record.as<kesta_certstore_privkeyattr>()));
    return attr && kesta_cert_setattribute(cert, type, attr.get()) == 1;
}

// One attribute entry as a stored record, or NULL (with the failure pushed).
kesta_certstore_attr *write_attribute(const kesta_cert_attr *entry)
{
    kesta_asn1_any *value = nullptr;
    if (is_text_attr(entry->type)) {
        auto *text = static_cast<const char *>(entry->value);
        Asn1Value string(KESTA_ASN1_TYPE_UTF8STRING,
                         kesta_asn1_string_new(reinterpret_cast<const unsigned char *>(text), int32_t(std::strlen(text))));
        if (string) value = kesta_asn1_objecttoany(KESTA_ASN1_TYPE_UTF8STRING, string.as());
    } else if (entry->type == KESTA_PKI_CERT_ATTR_PRIVKEY_INFO) {
        Asn1Value record(KESTA_ASN1_TYPE_CERTSTORE_PRIVKEYATTR,
                         record_from_attr(static_cast<const kesta_privkey_attr *>(entry->value)));
        if (!record) return nullptr;
        value = kesta_asn1_objecttoany(KESTA_ASN1_TYPE_CERTSTORE_PRIVKEYATTR, record.as());
    } else {
        STORE_ERR(kErrAttrType);
        return nullptr;
    }
    Asn1Value any(KESTA_ASN1_TYPE_ANY, value);
    Asn1Value type(KESTA_ASN1_TYPE_INTEGER, kesta_asn1_integer_value(entry->type));
    kesta_certstore_attr *stored =
        any && type ? kesta_certstore_attr_new(type.as<kesta_asn1_integer>(), any.as<kesta_asn1_any>()) : nullptr;
    if (!stored) STORE_ERR(kErrNoMemory);
    return stored;
}

}  // namespace

// Names were checked to be plain file names when the store was opened.
std::string kesta::cert::store_path(int32_t kind, const char *name, bool write)
{
    Text folder(kesta_folder_get(kind == 0 ? KESTA_FOLDER_USER_DATA : KESTA_FOLDER_COMMON_DATA));
    if (!folder) return {};
    std::string path = std::string(folder.get()) + "/certs";
    if (write && kesta_folder_make(path.c_str()) != 1) return {};
    return path + "/" + name;
}

namespace {

using kesta::cert::store_path;

// Takes the certificate into the store's list; false (certificate freed)
// when it cannot.
bool append(KESTA_PKI_CERT_STORE *store, KESTA_PKI_CERT *cert)
{
    if (!cert) return false;
    if (kesta_arraylist_add(store->certificates, cert) == 1) return true;
    kesta_cert_free(cert);
    return false;
}

// The encoding a certificate keeps (kesta_cert_cmp's equality), in place.
std::string_view encoding_of(KESTA_PKI_CERT *cert)
{
    int32_t length = 0;
    const unsigned char *der = kesta_x509pubkeycert_encodedref(cert->asn1, &length);
    return der ? std::string_view(reinterpret_cast<const char *>(der), size_t(length)) : std::string_view();
}

// The certificates a store lists, by their encodings (held by the
// certificates in the store): a view of thousands of CAs is built with one
// look-up per certificate, not a comparison with every one before it.
class Listed {
public:
    explicit Listed(const KESTA_PKI_CERT_STORE *store)
    {
        const int32_t count = kesta_arraylist_count(store->certificates);
        encodings_.reserve(size_t(count));
        for (int32_t i = 0; i < count; ++i)
            add(static_cast<KESTA_PKI_CERT *>(kesta_arraylist_getitemref(store->certificates, i)));
    }
    bool contains(KESTA_PKI_CERT *cert) const
    {
        const std::string_view der = encoding_of(cert);
        return !der.empty() && encodings_.count(der);
    }
    // The certificate must stay in the store while this set is used.
    void add(KESTA_PKI_CERT *cert)
    {
        const std::string_view der = encoding_of(cert);
        if (!der.empty()) encodings_.insert(der);
    }

private:
    std::unordered_set<std::string_view> encodings_;
};

// Appends the certificate unless the store lists an equal one (then it is
// freed).
void append_new(KESTA_PKI_CERT_STORE *store, Listed &listed, KESTA_PKI_CERT *cert)
{
    if (listed.contains(cert)) {
        kesta_cert_free(cert);
        return;
    }
    if (append(store, cert)) listed.add(cert);
}

// The decoded type 97 value of a store file, or none when it cannot be decoded.
Asn1Value decode_file(const unsigned char *bytes, int32_t length)
{
    void *decoded = nullptr;
    const int32_t used = length > 0 ? kesta_asn1_mem_decode(bytes, length, KESTA_ASN1_TYPE_CERTSTORE, &decoded) : 0;
    if (used <= 0) {
        kesta_asn1_value_free(KESTA_ASN1_TYPE_CERTSTORE, decoded);
        decoded = nullptr;
    }
    return Asn1Value(KESTA_ASN1_TYPE_CERTSTORE, decoded);
}

void load_file(KESTA_PKI_CERT_STORE *store)
{
    std::string path = store_path(store->kind, store->name, false);
    unsigned char *bytes = nullptr;
    int32_t length = 0;
    if (path.empty() || kesta_file_read(path.c_str(), &bytes, &length) != 1) return;
    Asn1Value value = decode_file(bytes, length);
    // Only a sound file is what this handle's changes are counted against.
    if (value || length == 0) store->synced = kesta_data_blob_new(bytes, length);
    kesta_free(bytes);
    auto *entries = value.as<kesta_asn1_list>();
    const int32_t count = entries ? kesta_asn1_list_getsize(entries) : 0;
    for (int32_t i = 0; i < count; ++i) {
        void *entry = nullptr;
        if (kesta_asn1_list_get(entries, i, &entry) == 1)
            append(store, kesta_cert_newfromcertwithattr(static_cast<kesta_certstore_certwithattr *>(entry)));
    }
}

// Takes over an array of certificates: each one not yet listed is appended,
// the others are freed, then the array.
void adopt(KESTA_PKI_CERT_STORE *store, KESTA_PKI_CERT **certs, int32_t count)
{
    Listed listed(store);
    for (int32_t i = 0; i < count; ++i)
        if (certs[i]) append_new(store, listed, certs[i]);
    kesta_free(certs);
}

// The read-only views: "others" shows the certificates of the address book
// of the store's kind, "ca" and "root" the intermediate and the root CAs of
// the trust environment whatever the kind. An address book or environment
// that cannot be read leaves the view empty.
void load_view(KESTA_PKI_CERT_STORE *store)
{
    KESTA_PKI_CERT **certs = nullptr;
    int32_t count = 0;
    if (!std::strcmp(store->name, "others")) {
        KESTA_PKI_ADDRESSBOOK *book = KestaAddressBookOpenStore(store->kind);
        if (book && KestaAddressBookGetAllCert(book, &certs, &count) == 1) adopt(store, certs, count);
        KestaAddressBookClose(book);
    } else if (!std::strcmp(store->name, "ca")) {
        if (KestaPKIEnvGetAllCACerts(&certs, &count) == 1) adopt(store, certs, count);
    } else if (KestaPKIEnvGetAllRootCerts(&certs, &count) == 1) {
        adopt(store, certs, count);
    }
}

// The certificates of the system "MY" store that carry key-provider
// information, each with that information as its private-key attribute;
// a certificate already listed keeps the entry it has.
void load_system_view(KESTA_PKI_CERT_STORE *store)
{
    kesta_sysstore_cert *certs = nullptr;
    int32_t count = 0;
    if (kesta_sysstore_read(store->kind == 0 ? KESTA_SYSSTORE_USER : KESTA_SYSSTORE_MACHINE, &certs, &count) != 1)
        return;
    Listed listed(store);
    for (int32_t i = 0; i < count; ++i) {
        const kesta_sysstore_cert &c = certs[i];
        if (!c.container_name || !c.provider_name) continue;
        Ustring container(kesta_ustring_newutf8(c.container_name, -1)), provider(kesta_ustring_newutf8(c.provider_name, -1));
        char16_t *container16 = container ? kesta_ustring_towcs(container.get()) : nullptr;
        char16_t *provider16 = provider ? kesta_ustring_towcs(provider.get()) : nullptr;
        kesta_crypt_key_prov_info info{container16, provider16, c.provider_type, c.flags, 0, nullptr, c.key_spec};
        AttrPtr attr(container16 && provider16 ? kesta_mskeyprovinfo2privkeyattr(&info) : nullptr);
        kesta_free(container16);
        kesta_free(provider16);
        CertPtr cert(attr ? kesta_cert_new(c.der, c.der_length, nullptr) : nullptr);
        if (!cert || kesta_cert_setattribute(cert.get(), KESTA_PKI_CERT_ATTR_PRIVKEY_INFO, attr.get()) != 1) continue;
        append_new(store, listed, cert.release());
    }
    kesta_sysstore_certs_free(certs, count);
}

// The certificate's private-key attribute (a reference of our own), or none.
AttrPtr privkey_attr_of(const KESTA_PKI_CERT *cert)
{
    void *attr = nullptr;
    return AttrPtr(kesta_cert_getattribute(cert, KESTA_PKI_CERT_ATTR_PRIVKEY_INFO, &attr) == 1
                       ? static_cast<kesta_privkey_attr *>(attr)
                       : nullptr);
}

bool provider_is(const kesta_privkey_attr *attr, const char *name)
{
    char *utf8 = nullptr;
    int32_t length = 0;
    if (!attr->provider || kesta_ustring_toutf8(attr->provider, &utf8, &length) != 1) return false;
    const bool same = !std::strcmp(utf8, name);
    kesta_free(utf8);
    return same;
}

// The key of a certificate equal to cert in the "my" store of this kind.
// The key of the first certificate of the kind's "my" store that equals
// cert and whose private-key attribute opens. Only the key is handed back:
// the caller's certificate is left as it was.
KESTA_PKI_KEYPAIR key_from_my_store(int32_t kind, KESTA_PKI_CERT *cert, const char *password)
{
    KESTA_PKI_CERT_STORE *store = kesta_cert_store_open(kind, "my");
    KESTA_PKI_KEYPAIR key = nullptr;
    const int32_t count = store ? kesta_arraylist_count(store->certificates) : 0;
    for (int32_t i = 0; !key && i < count; ++i) {
        auto *stored = static_cast<KESTA_PKI_CERT *>(kesta_arraylist_getitemref(store->certificates, i));
        if (kesta_cert_cmp(stored, cert) != 0) continue;
        if (AttrPtr attr = privkey_attr_of(stored)) key = kesta_crypto_privkey_new(attr.get(), password);
    }
    kesta_cert_store_close(store);
    return key;
}

// --- Saving: a merge under the file's lock ------------------------------------
//
// A handle is a snapshot, and other processes save the same store while it
// is open. A save therefore applies this handle's own changes (what it
// removed from and added to the file it last read or wrote) to the file as
// it is now, read under the lock, so that no other save is undone.

using Entries = std::vector<std::string>;  // DER of type 96 values

// Whether the certificate goes into the file: in "my", only certificates
// with a private-key attribute that is not the system store's own.
bool stored_in_file(const KESTA_PKI_CERT *cert, bool my)
{
    if (!my) return true;
    AttrPtr attr = privkey_attr_of(cert);
    return attr && !provider_is(attr.get(), kMscapi);
}

std::optional<std::string> entry_of(KESTA_PKI_CERT *cert)
{
    Asn1Value entry(KESTA_ASN1_TYPE_CERTSTORE_CERTWITHATTR, kesta_cert_tocertwithattr(cert));
    kesta_data_blob *der = entry ? kesta_asn1_mem_encode(KESTA_ASN1_TYPE_CERTSTORE_CERTWITHATTR, entry.as()) : nullptr;
    if (!der) return std::nullopt;
    std::string out(reinterpret_cast<const char *>(der->data), size_t(der->length));
    kesta_data_blob_free(der);
    return out;
}

// The entries of a store file, each as the DER of its decoded value; none
// when the file cannot be decoded (an empty file holds no entry).
std::optional<Entries> entries_of(const unsigned char *bytes, int32_t length)
{
    Entries out;
    if (length <= 0) return out;
    Asn1Value value = decode_file(bytes, length);
    auto *entries = value.as<kesta_asn1_list>();
    if (!entries) return std::nullopt;
    const int32_t count = kesta_asn1_list_getsize(entries);
    for (int32_t i = 0; i < count; ++i) {
        void *entry = nullptr;
        if (kesta_asn1_list_get(entries, i, &entry) != 1) continue;
        kesta_data_blob *der = kesta_asn1_mem_encode(KESTA_ASN1_TYPE_CERTSTORE_CERTWITHATTR, entry);
        if (!der) continue;
        out.emplace_back(reinterpret_cast<const char *>(der->data), size_t(der->length));
        kesta_data_blob_free(der);
    }
    return out;
}

// The list without the first entry equal to each of what (once per occurrence).
Entries without(const Entries &list, const Entries &what)
{
    std::unordered_map<std::string_view, size_t> drop;
    for (const auto &e : what) ++drop[e];
    Entries out;
    for (const auto &e : list) {
        auto at = drop.find(e);
        if (at != drop.end() && at->second > 0) --at->second;
        else out.push_back(e);
    }
    return out;
}

// The store file of these entries: their DER in a SEQUENCE OF.
std::string encode_entries(const Entries &entries)
{
    size_t content = 0;
    for (const auto &e : entries) content += e.size();
    std::string length;
    if (content < 0x80) {
        length = char(content);
    } else {
        for (size_t n = content; n; n >>= 8) length.insert(length.begin(), char(n & 0xFF));
        length.insert(length.begin(), char(0x80 | length.size()));
    }
    std::string out = "\x30" + length;
    out.reserve(out.size() + content);
    for (const auto &e : entries) out += e;
    return out;
}

struct Merge {
    const KESTA_PKI_CERT_STORE *store;
    Entries mine;         // the handle's list as stored entries
    std::string written;  // the encoding of mine, once the file took the change
};

int merge_into_file(void *context, const unsigned char *old, int32_t old_length, unsigned char **out,
                    int32_t *out_length)
{
    auto *merge = static_cast<Merge *>(context);
    const kesta_data_blob *synced = merge->store->synced;
    std::string own = encode_entries(merge->mine);
    std::string file = own;
    bool damaged = false;
    // The file as this handle last saw it (only sound files are kept as
    // that) needs no merge; any other is read and merged, or kept aside.
    const bool unchanged = !old || (synced && synced->length == old_length &&
                                    std::memcmp(synced->data, old, size_t(old_length)) == 0);
    if (!unchanged) {
        std::optional<Entries> current = entries_of(old, old_length);
        damaged = !current;
        if (current) {  // another handle saved since: apply only this handle's changes
            const Entries base = synced ? entries_of(synced->data, synced->length).value_or(Entries{}) : Entries{};
            Entries result = without(*current, without(base, merge->mine));
            for (const auto &e : without(merge->mine, base)) result.push_back(e);
            file = encode_entries(result);
        }
    }
    *out = static_cast<unsigned char *>(KESTA_MALLOC(file.size()));
    if (!*out) return KESTA_FILE_EDIT_STOP;
    std::memcpy(*out, file.data(), file.size());
    *out_length = int32_t(file.size());
    merge->written = std::move(own);
    return damaged ? KESTA_FILE_EDIT_DAMAGED : KESTA_FILE_EDIT_WRITE;
}

}  // namespace

extern "C" {

KESTA_EXPORT KESTA_PKI_CERT_STORE *kesta_cert_store_open(int32_t kind, const char *name)
{
    if (kind != KESTA_CERT_STORE_USER && kind != KESTA_CERT_STORE_MACHINE && kind != KESTA_CERT_STORE_MEMORY)
        return nullptr;
    if (kind != KESTA_CERT_STORE_MEMORY &&
        (!name || std::strlen(name) > kMaxName || !strcasecmp(name, "trust") || !kesta_platform_is_safe_name(name)))
        return nullptr;
    auto *store = static_cast<KESTA_PKI_CERT_STORE *>(KESTA_MALLOC(sizeof(KESTA_PKI_CERT_STORE)));
    if (!store) return nullptr;
    *store = KESTA_PKI_CERT_STORE{};
    store->kind = kind;
    store->certificates = kesta_arraylist_new(8, free_cert_item);
    if (!store->certificates) {
        kesta_cert_store_close(store);
        return nullptr;
    }
    if (kind == KESTA_CERT_STORE_MEMORY) {
        store->origin = KESTA_CERT_STORE_FROM_MEMORY;
        return store;
    }
    store->name = KESTA_STRDUP(name);
    if (!store->name) {
        kesta_cert_store_close(store);
        return nullptr;
    }
    if (is_view(name)) load_view(store);
    else load_file(store);
    if (is_my(name)) load_system_view(store);
    store->origin = KESTA_CERT_STORE_BY_NAME;
    return store;
}

KESTA_EXPORT void kesta_cert_store_close(KESTA_PKI_CERT_STORE *store)
{
    if (!store) return;
    if (store->origin == KESTA_CERT_STORE_FROM_PKCS12) {
        // a store read from a PKCS #12 file holds the key pairs it imported
        const int32_t count = kesta_arraylist_count(store->certificates);
        for (int32_t i = 0; i < count; ++i) {
            auto *cert = static_cast<KESTA_PKI_CERT *>(kesta_arraylist_getitemref(store->certificates, i));
            AttrPtr attr = privkey_attr_of(cert);
            if (attr && provider_is(attr.get(), KESTA_PRIVKEY_PROVIDER_DEVICE)) kesta::pfx::release_key(attr.get());
        }
    }
    kesta_free(store->name);
    kesta_data_blob_free(store->synced);
    kesta_arraylist_free(store->certificates);
    kesta_free(store);
}

KESTA_EXPORT int32_t kesta_cert_store_getcertcount(const KESTA_PKI_CERT_STORE *store)
{
    return store ? kesta_arraylist_count(store->certificates) : 0;
}

KESTA_EXPORT KESTA_PKI_CERT *kesta_cert_store_getcert(const KESTA_PKI_CERT_STORE *store, int32_t index)
{
    if (!store || index < 0 || index >= kesta_arraylist_count(store->certificates)) return nullptr;
    return kesta_cert_dup(static_cast<KESTA_PKI_CERT *>(kesta_arraylist_getitemref(store->certificates, index)));
}

KESTA_EXPORT int kesta_cert_store_addcert(KESTA_PKI_CERT_STORE *store, KESTA_PKI_CERT *cert)
{
    if (!store || !cert) return 0;
    if (store->name && is_view(store->name)) return 0;
    if (is_my(store->name) && !privkey_attr_of(cert)) return 0;
    KESTA_PKI_CERT *copy = kesta_cert_dup(cert);
    if (!copy) return 0;
    if (kesta_arraylist_add(store->certificates, copy) != 1) {
        kesta_cert_free(copy);
        return 0;
    }
    return 1;
}

KESTA_EXPORT int kesta_cert_store_delete(KESTA_PKI_CERT_STORE *store, KESTA_PKI_CERT *cert)
{
    if (!store || !cert || (store->name && is_view(store->name))) return 0;
    const int32_t count = kesta_arraylist_count(store->certificates);
    for (int32_t i = 0; i < count; ++i) {
        if (!kesta_cert_cmp(static_cast<KESTA_PKI_CERT *>(kesta_arraylist_getitemref(store->certificates, i)), cert))
            return kesta_arraylist_remove(store->certificates, i) == 1 ? 1 : 0;
    }
    return 0;
}

KESTA_EXPORT int kesta_cert_store_save(KESTA_PKI_CERT_STORE *store)
{
    if (!store || store->origin != KESTA_CERT_STORE_BY_NAME || !store->name || is_view(store->name)) return 0;
    const bool my = is_my(store->name);
    Entries mine;
    const int32_t count = kesta_arraylist_count(store->certificates);
    for (int32_t i = 0; i < count; ++i) {
        auto *cert = static_cast<KESTA_PKI_CERT *>(kesta_arraylist_getitemref(store->certificates, i));
        if (!stored_in_file(cert, my)) continue;
        std::optional<std::string> entry = entry_of(cert);
        if (!entry) return 0;
        mine.push_back(std::move(*entry));
    }
    std::string path = store_path(store->kind, store->name, true);
    if (path.empty()) return 0;
    Merge merge{store, std::move(mine), {}};
    const unsigned mode = store->kind == KESTA_CERT_STORE_MACHINE ? 0644 : 0600;
    if (kesta_file_update(path.c_str(), mode, merge_into_file, &merge) != 1) return 0;
    // From now on this handle's changes are counted against what it wrote.
    kesta_data_blob *synced = kesta_data_blob_new(reinterpret_cast<const unsigned char *>(merge.written.data()),
                                                  int32_t(merge.written.size()));
    if (synced) {
        kesta_data_blob_free(store->synced);
        store->synced = synced;
    }
    return 1;
}

KESTA_EXPORT KESTA_PKI_KEYPAIR kesta_cert_getprivkey(KESTA_PKI_CERT *cert, const char *password)
{
    if (!cert) return nullptr;
    if (AttrPtr attr = privkey_attr_of(cert)) {
        if (KESTA_PKI_KEYPAIR key = kesta_crypto_privkey_new(attr.get(), password)) return key;
    }
    if (KESTA_PKI_KEYPAIR key = key_from_my_store(KESTA_CERT_STORE_USER, cert, password)) return key;
    return key_from_my_store(KESTA_CERT_STORE_MACHINE, cert, password);
}

KESTA_EXPORT KESTA_PKI_CERT *kesta_cert_newfromcertwithattr(kesta_certstore_certwithattr *entry)
{
    if (!entry) return nullptr;
    KESTA_PKI_CERT *cert = kesta_cert_newfromasn1(kesta_certstore_certwithattr_getcert(entry));
    if (!cert) return nullptr;
    kesta_asn1_list *attrs = kesta_certstore_certwithattr_getattrlist(entry);
    const int32_t count = attrs ? kesta_asn1_list_getsize(attrs) : 0;
    for (int32_t i = 0; i < count; ++i) {
        void *stored = nullptr;
        if (kesta_asn1_list_get(attrs, i, &stored) == 1) read_attribute(cert, static_cast<kesta_certstore_attr *>(stored));
    }
    return cert;
}

KESTA_EXPORT kesta_certstore_certwithattr *kesta_cert_tocertwithattr(KESTA_PKI_CERT *cert)
{
    if (!cert) return nullptr;
    kesta_asn1_list *records = nullptr;
    const int32_t count = cert->attributes ? kesta_arraylist_count(cert->attributes) : 0;
    if (count > 0) {
        records = kesta_asn1_list_new();
        if (!records) return nullptr;
    }
    Asn1Value owned_records(KESTA_ASN1_TYPE_CERTSTORE_ATTRLIST, records);
    for (int32_t i = 0; i < count; ++i) {
        auto *entry = static_cast<const kesta_cert_attr *>(kesta_arraylist_getitemref(cert->attributes, i));
        if (entry->type == KESTA_PKI_CERT_ATTR_KEYPAIR) continue;  // a key pair lives only in memory
        kesta_certstore_attr *record = write_attribute(entry);
        if (!record) return nullptr;
        if (kesta_asn1_list_put(records, record) != 1) {
            kesta_asn1_value_free(KESTA_ASN1_TYPE_CERTSTORE_ATTR, record);
            return nullptr;
        }
    }
    // An attribute list holds at least one record, so a certificate whose
    // only entry is a key pair is written without one.
    kesta_asn1_list *stored = records && kesta_asn1_list_getsize(records) > 0 ? records : nullptr;
    Asn1Value certificate(KESTA_ASN1_TYPE_X509PUBKEYCERT, kesta_cert_getasn1(cert));
    return certificate ? kesta_certstore_certwithattr_new(certificate.as<kesta_x509pubkeycert>(), stored) : nullptr;
}

}  // extern "C"
