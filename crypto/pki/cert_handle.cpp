// The certificate handle of applications: the certificate object read
// through one numbering of integer, string and digest attributes, its
// encodings, extension lookup, and the decoding of DER string values.
// Nothing is kept here: every answer is computed from the object.
#include "cert_internal.h"

#include <kesta/device.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "devices/software/softdevice.h"

namespace {

using kesta::cert::Asn1Value;

using kesta::cert::Owned;

void free_text(char *p) { kesta_free(p); }
void free_keypair(kesta_pki_keypair *k) { KestaPKICryptoFreeKeypair(k); }
void free_device(kesta_pki_device *d) { KestaPKICryptoFreeDevice(d); }
void free_attr(kesta_privkey_attr *a) { kesta_crypto_privkey_attr_free(a); }
void free_hash(kesta_pki_hash *h) { KestaPKICryptoFreeHash(h); }

using Text = Owned<char, free_text>;
using Blob = Owned<kesta_data_blob, kesta_data_blob_free>;
using Ustring = Owned<kesta_ustring, kesta_ustring_free>;
using Dn = Owned<kesta_cert_dn, kesta_cert_dn_free>;
using Exts = Owned<kesta_cert_exts, kesta_cert_exts_free>;
using Ext = Owned<kesta_cert_ext, kesta_cert_ext_free>;
using Names = Owned<kesta_cert_generalnames, kesta_cert_generalnames_free>;
using GeneralName = Owned<kesta_cert_generalname, kesta_cert_generalname_free>;
using OtherName = Owned<kesta_cert_othername, kesta_cert_othername_free>;
using Alg = Owned<kesta_cert_algorithmid, kesta_cert_algorithmid_free>;
using PubKey = Owned<kesta_cert_pubkey, kesta_cert_pubkey_free>;
using Big = Owned<kesta_biginteger, kesta_biginteger_free>;
using Time = Owned<kesta_time, kesta_time_free>;
using Bits = Owned<kesta_bitset, kesta_bitset_free>;
using DigestList = Owned<kesta_cert_digestinfolist, kesta_cert_digestinfolist_free>;
using DigestInfo = Owned<kesta_cert_digestinfo, kesta_cert_digestinfo_free>;
using Keypair = Owned<kesta_pki_keypair, free_keypair>;
using Device = Owned<kesta_pki_device, free_device>;
using KeyAttr = Owned<kesta_privkey_attr, free_attr>;
using Hash = Owned<kesta_pki_hash, free_hash>;

constexpr int32_t kOk = 1;
constexpr int32_t kFail = 0;
constexpr int32_t kBadArgument = -1;
constexpr int32_t kNullHandle = -2;
constexpr int32_t kNoMemory = -3;
constexpr int32_t kNotFound = -7;

const char kKeyUsage[] = "2.5.29.15";
const char kSubjectAltName[] = "2.5.29.17";
const char kIssuerAltName[] = "2.5.29.18";
const char kEmailAddress[] = "1.2.840.113549.1.9.1";
const char kUpnType[] = "1.3.6.1.4.1.311.20.2.3";
const char kHolderDigests[] = "1.3.6.1.4.1.32473.1.12.1";
const char kHolderSha1Text[] = "1.3.6.1.4.1.32473.1.12.5";

struct OidNumber {
    const char *oid;
    int32_t number;
};

// Key types of the device layer by the SubjectPublicKeyInfo algorithm.
constexpr OidNumber kKeyTypes[] = {
    {"1.2.840.113549.1.1.1", KESTA_PKI_KEY_RSA},      {"1.2.840.10040.4.1", KESTA_PKI_KEY_DSA},
    {"1.2.840.10046.2.1", KESTA_PKI_KEY_DH},          {"1.2.840.10045.2.1", KESTA_PKI_KEY_EC},
    {"1.2.840.113549.1.1.7", KESTA_PKI_KEY_RSA_OAEP}, {"1.2.840.113549.1.1.10", KESTA_PKI_KEY_RSA_PSS},
    {"1.3.132.1.12", KESTA_PKI_KEY_EC_DH},            {"1.3.132.1.13", KESTA_PKI_KEY_EC_MQV},
};

struct NameNumber {
    const char *name;
    int32_t number;
};

// Digest prefixes of the holder digest text.
constexpr NameNumber kDigestPrefixes[] = {
    {"1.2.840.113549.2.5", 0},     {"1.3.14.3.2.26", 0},          {"2.16.840.1.101.3.4.2.4", 0},
    {"2.16.840.1.101.3.4.2.1", 0}, {"2.16.840.1.101.3.4.2.2", 0}, {"2.16.840.1.101.3.4.2.3", 0},
};
constexpr const char *kDigestPrefixTexts[] = {"MD5:", "SHA1:", "SHA224:", "SHA256:", "SHA384:", "SHA512:"};

// The one component of the issuer or the subject that a string id names.
struct NamePart {
    int32_t id;
    bool issuer;
    const char *oid;
};
constexpr NamePart kNameParts[] = {
    {10, true, "2.5.4.6"},  {11, true, "2.5.4.10"},  {12, true, "2.5.4.11"},  {13, true, "2.5.4.3"},
    {17, false, "2.5.4.6"}, {18, false, "2.5.4.10"}, {19, false, "2.5.4.11"}, {20, false, "2.5.4.3"},
    {37, true, "2.5.4.8"},  {38, true, "2.5.4.7"},   {39, false, "2.5.4.8"},  {40, false, "2.5.4.7"},
};

template <class Row, size_t N>
const Row *find_row(const Row (&table)[N], const char *key)
{
    if (!key) return nullptr;
    for (const Row &row : table) {
        const char *k;
        if constexpr (requires { row.oid; }) k = row.oid;
        else k = row.name;
        if (!std::strcmp(k, key)) return &row;
    }
    return nullptr;
}

// The signature number of the signature algorithm (RSA-PSS, whose
// parameters choose the digest, has none here), or the key type.
int32_t number_of(const kesta_cert_algorithmid *alg, bool signature)
{
    Text oid(kesta_cert_algorithmid_getoid(alg));
    if (signature) {
        const kesta::cert::SignatureAlgorithm *row = kesta::cert::signature_algorithm_of(oid.get());
        return row && row->number != KESTA_PKI_SIGNALG_RSA_PSS ? row->number : -1;
    }
    const OidNumber *row = find_row(kKeyTypes, oid.get());
    return row ? row->number : -1;
}

bool is_rsa(int32_t type)
{
    return type == KESTA_PKI_KEY_RSA || type == KESTA_PKI_KEY_RSA_OAEP || type == KESTA_PKI_KEY_RSA_PSS;
}
bool is_ec(int32_t type)
{
    return type == KESTA_PKI_KEY_EC || type == KESTA_PKI_KEY_EC_DH || type == KESTA_PKI_KEY_EC_MQV;
}

// A NUL-terminated copy in the memory handed to callers.
char *hand_out(const std::string &text)
{
    auto *out = static_cast<char *>(KestaPKICryptoAllocMemory(int32_t(text.size() + 1)));
    if (!out) return nullptr;
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return out;
}

int32_t give_text(const std::string &text, char **value)
{
    char *out = hand_out(text);
    if (!out) return kFail;
    *value = out;
    return kOk;
}

std::optional<std::string> utf8_of(const kesta_ustring *s)
{
    char *out = nullptr;
    int32_t length = 0;
    if (!s || kesta_ustring_toutf8(s, &out, &length) != 1 || !out) return std::nullopt;
    std::string text(out, size_t(length));
    kesta_free(out);
    return text;
}

Dn name_of(const KESTA_PKI_CERT *cert, bool issuer)
{
    return Dn(issuer ? kesta_cert_getissuer(cert) : kesta_cert_getsubject(cert));
}

std::optional<std::string> name_string(const kesta_cert_dn *dn)
{
    std::string text;
    if (!kesta::cert::dn_name_string(dn, false, &text)) return std::nullopt;
    return text;
}

std::optional<std::string> name_part(const kesta_cert_dn *dn, const char *oid)
{
    std::string text;
    if (!kesta::cert::dn_part_text(dn, oid, &text)) return std::nullopt;
    return text;
}

Ext find_ext(const KESTA_PKI_CERT *cert, const char *oid)
{
    Exts exts(kesta_cert_getexts(cert));
    return Ext(exts ? kesta_cert_exts_find(exts.get(), oid) : nullptr);
}

// The first rfc822Name of the alternative names, else the e-mail attribute
// of the name.
std::optional<std::string> email_of(const KESTA_PKI_CERT *cert, bool issuer)
{
    Ext ext = find_ext(cert, issuer ? kIssuerAltName : kSubjectAltName);
    Names names(ext ? kesta_cert_ext_togeneralnames(ext.get()) : nullptr);
    const int32_t count = kesta_cert_generalnames_getitemcount(names.get());
    for (int32_t i = 0; i < count; ++i) {
        GeneralName name(kesta_cert_generalnames_getitem(names.get(), i));
        if (kesta_cert_generalname_gettype(name.get()) != 1) continue;
        Ustring text(kesta_cert_generalname_getrfc822name(name.get()));
        return utf8_of(text.get());
    }
    Dn dn = name_of(cert, issuer);
    return dn ? name_part(dn.get(), kEmailAddress) : std::nullopt;
}

std::string hex_upper(const unsigned char *bytes, int32_t length)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(size_t(length) * 2);
    for (int32_t i = 0; i < length; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xF];
    }
    return text;
}

// The holder digest from the list of DigestInfos: the first one's digest,
// when every entry names a known digest algorithm.
std::optional<std::string> holder_digest_from_list(const KESTA_PKI_CERT *cert)
{
    Ext ext = find_ext(cert, kHolderDigests);
    DigestList list(ext ? kesta_cert_ext_todigestinfolist(ext.get()) : nullptr);
    const int32_t count = kesta_cert_digestinfolist_getitemcount(list.get());
    if (count <= 0) return std::nullopt;
    std::string first;
    for (int32_t i = 0; i < count; ++i) {
        DigestInfo info(kesta_cert_digestinfolist_getitem(list.get(), i));
        Alg alg(kesta_cert_digestinfo_getalgorithm(info.get()));
        Text oid(kesta_cert_algorithmid_getoid(alg.get()));
        const NameNumber *row = find_row(kDigestPrefixes, oid.get());
        if (!row) return std::nullopt;
        if (i == 0) {
            Blob digest(kesta_cert_digestinfo_gethashvalue(info.get()));
            if (!digest) return std::nullopt;
            first = kDigestPrefixTexts[row - kDigestPrefixes] + hex_upper(digest->data, digest->length);
        }
    }
    return first;
}

// The holder's SHA-1 as text: exactly 40 hexadecimal digits, white space
// skipped, inside an OCTET STRING or a UTF8String.
std::optional<std::string> holder_digest_from_text(const KESTA_PKI_CERT *cert)
{
    Ext ext = find_ext(cert, kHolderSha1Text);
    Blob value(ext ? kesta_cert_ext_getvalue(ext.get()) : nullptr);
    if (!value || value->length <= 2) return std::nullopt;
    const unsigned char tag = value->data[0];
    kesta_asn1_type type;
    if (tag == 0x04 || tag == 0x24) type = KESTA_ASN1_TYPE_OCTETSTRING;
    else if (tag == 0x0C || tag == 0x2C) type = KESTA_ASN1_TYPE_UTF8STRING;
    else return std::nullopt;
    void *decoded = nullptr;
    if (!kesta::cert::decode_exact(value->data, value->length, type, &decoded)) return std::nullopt;
    Asn1Value owner(type, decoded);
    Blob content(kesta::cert::string_octets(static_cast<kesta_asn1_string *>(decoded), nullptr));
    if (!content) return std::nullopt;
    std::string digits;
    for (int32_t i = 0; i < content->length; ++i) {
        const unsigned char c = content->data[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        if (!std::isxdigit(c)) return std::nullopt;
        digits += char(std::toupper(c));
    }
    if (digits.size() != 40) return std::nullopt;
    return "SHA1:" + digits;
}

// The user principal name: the UTF8String of the first otherName of that
// type in subjectAltName. -7 when there is none.
int32_t upn_of(const KESTA_PKI_CERT *cert, char **value)
{
    Exts exts(kesta_cert_getexts(cert));
    Ext ext(exts ? kesta_cert_exts_find(exts.get(), kSubjectAltName) : nullptr);
    if (!ext) return kNotFound;
    Names names(kesta_cert_ext_togeneralnames(ext.get()));
    if (!names) return kFail;
    const int32_t count = kesta_cert_generalnames_getitemcount(names.get());
    for (int32_t i = 0; i < count; ++i) {
        GeneralName name(kesta_cert_generalnames_getitem(names.get(), i));
        if (kesta_cert_generalname_gettype(name.get()) != 0) continue;
        OtherName other(kesta_cert_generalname_getothername(name.get()));
        Text type(kesta_cert_othername_gettype(other.get()));
        if (!type) return kFail;
        if (std::strcmp(type.get(), kUpnType)) continue;
        Blob der(kesta_cert_othername_getvalue(other.get()));
        void *decoded = nullptr;
        if (!der || !kesta::cert::decode_exact(der->data, der->length, KESTA_ASN1_TYPE_UTF8STRING, &decoded))
            return kFail;
        Asn1Value owner(KESTA_ASN1_TYPE_UTF8STRING, decoded);
        Blob content(kesta::cert::string_octets(static_cast<kesta_asn1_string *>(decoded), nullptr));
        if (!content) return kFail;
        return give_text(std::string(reinterpret_cast<const char *>(content->data), size_t(content->length)), value);
    }
    return kNotFound;
}

std::string time_text(const kesta_time *t)
{
    char text[64];
    std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02dZ", kesta_time_getyear(t), kesta_time_getmonth(t),
                  kesta_time_getday(t), kesta_time_gethour(t), kesta_time_getminute(t), kesta_time_getsecond(t));
    return text;
}

Keypair attached_keypair(const KESTA_PKI_CERT *cert)
{
    void *keypair = nullptr;
    if (kesta_cert_getattribute(cert, KESTA_PKI_CERT_ATTR_KEYPAIR, &keypair) != 1) return nullptr;
    return Keypair(static_cast<kesta_pki_keypair *>(keypair));
}

KeyAttr key_location(const KESTA_PKI_CERT *cert)
{
    void *attr = nullptr;
    if (kesta_cert_getattribute(cert, KESTA_PKI_CERT_ATTR_PRIVKEY_INFO, &attr) != 1) return nullptr;
    return KeyAttr(static_cast<kesta_privkey_attr *>(attr));
}

// The token of a device key location: its "<type>#<serial>" text split at
// the first "#". Not found (-7) without a location, for another provider or
// without the text; 0 for a provider name that cannot be read or a text
// whose "#" is missing, first or last.
struct TokenOfKey {
    int32_t result = kNotFound;
    std::string type_text;
    std::string serial;
};

TokenOfKey token_of_location(const KESTA_PKI_CERT *cert)
{
    TokenOfKey token;
    KeyAttr attr = key_location(cert);
    if (!attr) return token;
    std::optional<std::string> provider = utf8_of(attr->provider);
    if (!provider) {
        token.result = kFail;
        return token;
    }
    if (*provider != KESTA_PRIVKEY_PROVIDER_DEVICE || !attr->location) return token;
    const std::string text = attr->location;
    const size_t hash = text.find('#');
    if (hash == std::string::npos || hash == 0 || hash + 1 == text.size()) {
        token.result = kFail;
        return token;
    }
    token.type_text = text.substr(0, hash);
    token.serial = text.substr(hash + 1);
    token.result = kOk;
    return token;
}

// Decimal text read as atoi reads it (blanks, a sign, digits up to the
// first other character; none gives 0), clamped to the int range.
int32_t decimal_prefix(const std::string &text)
{
    errno = 0;
    long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return int32_t(v);
}

// Key-usage bits: bit i of the BIT STRING as 1 << i; -1 without the
// extension. False when the extensions or the value cannot be read.
bool key_usage_bits(const KESTA_PKI_CERT *cert, int32_t *bits)
{
    if (!kesta_cert_hasexts(cert)) {
        *bits = -1;
        return true;
    }
    Exts exts(kesta_cert_getexts(cert));
    if (!exts) return false;
    Ext ext(kesta_cert_exts_find(exts.get(), kKeyUsage));
    if (!ext) {
        *bits = -1;
        return true;
    }
    Bits set(kesta_cert_ext_tobitstring(ext.get()));
    if (!set) return false;
    int32_t value = 0;
    for (int32_t i = 0; i < 10; ++i)
        if (kesta_bitset_isset(set.get(), i) == 1) value |= 1 << i;
    *bits = value;
    return true;
}

int32_t key_bits(const KESTA_PKI_CERT *cert, int32_t type)
{
    Alg alg(kesta_cert_getpubkeyalgorithm(cert));
    PubKey key(kesta_cert_getpubkey(cert));
    if (!alg || !key) return 0;
    if (is_rsa(type)) {
        kesta_crypto_rsakey *rsa = kesta_cert_pubkey_torsapubkey(key.get());
        if (!rsa) return 0;
        Big modulus(kesta_crypto_rsakey_getmodulus(rsa));
        kesta_crypto_rsakey_free(rsa);
        return modulus ? kesta_biginteger_getbitcount(modulus.get()) : 0;
    }
    if (type == KESTA_PKI_KEY_DSA) {
        kesta_cert_dssparams *params = kesta_cert_algorithmid_getdssparams(alg.get());
        if (!params) return 0;
        Big p(kesta_cert_dssparams_getp(params));
        kesta_cert_dssparams_free(params);
        return p ? kesta_biginteger_getbitcount(p.get()) : 0;
    }
    if (is_ec(type)) {
        kesta_ecc_pubkey *ec = kesta_cert_pubkey_toeccpubkey(alg.get(), key.get());
        if (!ec) return 0;
        const int32_t bits = kesta_ecc_domainparameters_getbits(kesta_ecc_getdomainparametersfrompubkey(ec));
        kesta_ecc_freepubkey(ec);
        return bits;
    }
    return 0;
}

// The device layer's curve id (1-7) of an EC key, -1 for another curve.
int32_t curve_number(const KESTA_PKI_CERT *cert)
{
    Alg alg(kesta_cert_getpubkeyalgorithm(cert));
    PubKey key(kesta_cert_getpubkey(cert));
    kesta_ecc_pubkey *ec = alg && key ? kesta_cert_pubkey_toeccpubkey(alg.get(), key.get()) : nullptr;
    if (!ec) return -1;
    const int32_t id = kesta::softdevice::IdOfCurve(kesta_ecc_getdomainparametersfrompubkey(ec));
    kesta_ecc_freepubkey(ec);
    return id > 0 ? id : -1;
}

int32_t integer_attribute(KESTA_PKI_CERT *cert, int32_t id, int32_t *value)
{
    switch (id) {
    case KESTA_PKI_CERT_ATTR_VERSION:
        *value = kesta_cert_getversion(cert);
        return *value >= 0 ? kOk : kFail;
    case KESTA_PKI_CERT_ATTR_SIGN_ALGORITHM:
    case KESTA_PKI_CERT_ATTR_PUBKEY_ALGORITHM: {
        const bool signature = id == KESTA_PKI_CERT_ATTR_SIGN_ALGORITHM;
        Alg alg(signature ? kesta_cert_getsignalgorithm(cert) : kesta_cert_getpubkeyalgorithm(cert));
        if (!alg) return kFail;
        *value = number_of(alg.get(), signature);
        return *value >= 0 ? kOk : kFail;
    }
    case KESTA_PKI_CERT_ATTR_PUBKEY_BITS: {
        Alg alg(kesta_cert_getpubkeyalgorithm(cert));
        if (!alg) return kFail;
        const int32_t bits = key_bits(cert, number_of(alg.get(), false));
        if (bits <= 0) return kFail;
        *value = bits;
        return kOk;
    }
    case KESTA_PKI_CERT_ATTR_KEY_USAGE: {
        int32_t bits = 0;
        if (!key_usage_bits(cert, &bits)) return kFail;
        *value = bits;
        return kOk;
    }
    case KESTA_PKI_CERT_ATTR_HAS_PRIVKEY:
        *value = kesta_cert_getattribute(cert, KESTA_PKI_CERT_ATTR_KEYPAIR, nullptr) == 1 ||
                         kesta_cert_getattribute(cert, KESTA_PKI_CERT_ATTR_PRIVKEY_INFO, nullptr) == 1
                     ? 1
                     : 0;
        return kOk;
    case KESTA_PKI_CERT_ATTR_PRIVKEY_NEED_PASSWORD: {
        if (kesta_cert_getattribute(cert, KESTA_PKI_CERT_ATTR_KEYPAIR, nullptr) == 1) {
            *value = 0;  // the key is open already
            return kOk;
        }
        KeyAttr attr = key_location(cert);
        *value = attr && kesta_crypto_privkey_attr_needpwd(attr.get()) ? 1 : 0;
        return kOk;
    }
    case KESTA_PKI_CERT_ATTR_IN_VALIDITY: {
        Time now(kesta_time_nowutctime());
        Time start(kesta_cert_getvaliditystart(cert));
        Time end(kesta_cert_getvalidityend(cert));
        if (!now || !start || !end) return kFail;
        *value = kesta_time_cmp(start.get(), now.get()) <= 0 && kesta_time_cmp(now.get(), end.get()) <= 0 ? 1 : 0;
        return kOk;
    }
    case KESTA_PKI_CERT_ATTR_IS_MSCAPI_KEY: {
        *value = 0;
        if (kesta_cert_getattribute(cert, KESTA_PKI_CERT_ATTR_KEYPAIR, nullptr) == 1) return kOk;
        KeyAttr attr = key_location(cert);
        if (!attr) return kOk;
        std::optional<std::string> provider = utf8_of(attr->provider);
        if (!provider) return kFail;
        *value = *provider == "MSCAPI" ? 1 : 0;
        return kOk;
    }
    case KESTA_PKI_CERT_ATTR_DEVICE_TYPE: {
        *value = -1;
        if (kesta_cert_getattribute(cert, KESTA_PKI_CERT_ATTR_KEYPAIR, nullptr) == 1) {
            Keypair keypair = attached_keypair(cert);
            Device device(keypair ? KestaPKICryptoGetDeviceHandleFromKeypair(keypair.get()) : nullptr);
            if (!device) return kNotFound;
            *value = KestaPKICryptoGetType(device.get());
            return kOk;
        }
        TokenOfKey token = token_of_location(cert);
        if (token.result != kOk) return token.result;
        *value = decimal_prefix(token.type_text);
        return kOk;
    }
    case KESTA_PKI_CERT_ATTR_ECC_CURVE: {
        Alg alg(kesta_cert_getpubkeyalgorithm(cert));
        if (!alg || !is_ec(number_of(alg.get(), false))) return kFail;
        const int32_t curve = curve_number(cert);
        if (curve < 0) return kFail;
        *value = curve;
        return kOk;
    }
    default:
        return kFail;
    }
}

int32_t string_attribute(KESTA_PKI_CERT *cert, int32_t id, char **value)
{
    switch (id) {
    case KESTA_PKI_CERT_ATTR_ISSUER:
    case KESTA_PKI_CERT_ATTR_SUBJECT: {
        Dn dn = name_of(cert, id == KESTA_PKI_CERT_ATTR_ISSUER);
        std::optional<std::string> text = dn ? name_string(dn.get()) : std::nullopt;
        return text ? give_text(*text, value) : kFail;
    }
    case KESTA_PKI_CERT_ATTR_ISSUER_DISPLAY_NAME:
    case KESTA_PKI_CERT_ATTR_SUBJECT_DISPLAY_NAME: {
        Ustring name(id == KESTA_PKI_CERT_ATTR_ISSUER_DISPLAY_NAME ? kesta_cert_getissuerdisplayname(cert)
                                                                    : kesta_cert_getsubjectdisplayname(cert));
        std::optional<std::string> text = utf8_of(name.get());
        return text ? give_text(*text, value) : kFail;
    }
    case KESTA_PKI_CERT_ATTR_ISSUER_EMAIL:
    case KESTA_PKI_CERT_ATTR_SUBJECT_EMAIL: {
        std::optional<std::string> text = email_of(cert, id == KESTA_PKI_CERT_ATTR_ISSUER_EMAIL);
        return text ? give_text(*text, value) : kFail;
    }
    case KESTA_PKI_CERT_ATTR_FRIENDLY_NAME:
    case KESTA_PKI_CERT_ATTR_ENTRY_NAME:
    case KESTA_PKI_CERT_ATTR_ORGANIZATION:
    case KESTA_PKI_CERT_ATTR_DEPARTMENT:
    case KESTA_PKI_CERT_ATTR_EMAIL: {
        void *stored = nullptr;
        if (kesta_cert_getattribute(cert, id, &stored) != 1) return kFail;
        Text text(static_cast<char *>(stored));
        return give_text(text.get(), value);
    }
    case KESTA_PKI_CERT_ATTR_IDENTITY_NUMBER: {
        std::optional<std::string> text = holder_digest_from_list(cert);
        if (!text) text = holder_digest_from_text(cert);
        return text ? give_text(*text, value) : kFail;
    }
    case KESTA_PKI_CERT_ATTR_VALIDITY_START:
    case KESTA_PKI_CERT_ATTR_VALIDITY_END: {
        Time t(id == KESTA_PKI_CERT_ATTR_VALIDITY_START ? kesta_cert_getvaliditystart(cert)
                                                         : kesta_cert_getvalidityend(cert));
        return t ? give_text(time_text(t.get()), value) : kFail;
    }
    case KESTA_PKI_CERT_ATTR_SERIAL_NUMBER_DEC: {
        Big serial(kesta_cert_getserialnumber(cert));
        char *digits = nullptr;
        int32_t count = 0;
        if (!serial || kesta_biginteger_unsigned_todec(serial.get(), &digits, &count) != 1) return kFail;
        Text owned(digits);
        std::string text = kesta_biginteger_getsign(serial.get()) < 0 ? "-" : "";
        return give_text(text.append(digits), value);
    }
    case KESTA_PKI_CERT_ATTR_SERIAL_NUMBER_HEX: {
        // the magnitude's octets, signed like the decimal form, as openssl
        // prints a serial number
        Big serial(kesta_cert_getserialnumber(cert));
        unsigned char *bytes = nullptr;
        int32_t length = 0;
        if (!serial || kesta_biginteger_unsigned_getdata(serial.get(), &bytes, &length) != 1) return kFail;
        std::string text = kesta_biginteger_getsign(serial.get()) < 0 ? "-" : "";
        text += hex_upper(bytes, length);
        kesta_free(bytes);
        return give_text(text, value);
    }
    case KESTA_PKI_CERT_ATTR_UPN:
        return upn_of(cert, value);
    case KESTA_PKI_CERT_ATTR_DEVICE_SERIAL_NUMBER: {
        if (kesta_cert_getattribute(cert, KESTA_PKI_CERT_ATTR_KEYPAIR, nullptr) == 1) {
            Keypair keypair = attached_keypair(cert);
            Device device(keypair ? KestaPKICryptoGetDeviceHandleFromKeypair(keypair.get()) : nullptr);
            if (!device) {
                *value = nullptr;
                return kNotFound;
            }
            return KestaPKICryptoGetSerialNumber(device.get(), value);
        }
        TokenOfKey token = token_of_location(cert);
        if (token.result != kOk) {
            *value = nullptr;
            return token.result;
        }
        return give_text(token.serial, value);
    }
    case KESTA_PKI_CERT_ATTR_ISSUER_LDAP:
    case KESTA_PKI_CERT_ATTR_ISSUER_LDAP_EX:
    case KESTA_PKI_CERT_ATTR_SUBJECT_LDAP:
    case KESTA_PKI_CERT_ATTR_SUBJECT_LDAP_EX: {
        const bool issuer = id <= KESTA_PKI_CERT_ATTR_ISSUER_LDAP_EX;
        const int32_t flags = id == KESTA_PKI_CERT_ATTR_ISSUER_LDAP_EX || id == KESTA_PKI_CERT_ATTR_SUBJECT_LDAP_EX;
        Dn dn = name_of(cert, issuer);
        if (!dn) return kFail;
        if (kesta_cert_dn_getitemcount(dn.get()) == 0) return give_text("", value);
        Text text(kesta_cert_dn_getldapstring(flags, dn.get()));
        return text ? give_text(text.get(), value) : kFail;
    }
    default:
        for (const NamePart &part : kNameParts) {
            if (part.id != id) continue;
            Dn dn = name_of(cert, part.issuer);
            std::optional<std::string> text = dn ? name_part(dn.get(), part.oid) : std::nullopt;
            return text ? give_text(*text, value) : kFail;
        }
        return kFail;
    }
}

// The octets a digest id covers.
Blob digest_input(KESTA_PKI_CERT *cert, int32_t id)
{
    switch (id) {
    case KESTA_PKI_CERT_ATTR_CERT_HASH:
        return Blob(kesta_cert_encode(cert));
    case KESTA_PKI_CERT_ATTR_ISSUER_HASH:
        return Blob(kesta::cert::der_of(KESTA_ASN1_TYPE_X500NAME, kesta_x509pubkeycert_getissuer(cert->asn1)));
    case KESTA_PKI_CERT_ATTR_SUBJECT_HASH:
        return Blob(kesta::cert::der_of(KESTA_ASN1_TYPE_X500NAME, kesta_x509pubkeycert_getsubject(cert->asn1)));
    case KESTA_PKI_CERT_ATTR_PUBKEY_HASH: {
        PubKey key(kesta_cert_getpubkey(cert));
        return Blob(key ? kesta_data_blob_new(key->bytes, key->length) : nullptr);
    }
    default:
        return nullptr;
    }
}

// Kinds of string values the decoder takes, by kind number 1..13.
constexpr kesta_asn1_type kStringKinds[] = {
    KESTA_ASN1_TYPE_OCTETSTRING,     KESTA_ASN1_TYPE_OID,           KESTA_ASN1_TYPE_UTF8STRING,
    KESTA_ASN1_TYPE_NUMERICSTRING,   KESTA_ASN1_TYPE_PRINTABLESTRING, KESTA_ASN1_TYPE_TELETEXSTRING,
    KESTA_ASN1_TYPE_VIDEOTEXSTRING,  KESTA_ASN1_TYPE_IA5STRING,     KESTA_ASN1_TYPE_GRAPHICSTRING,
    KESTA_ASN1_TYPE_VISIBLESTRING,   KESTA_ASN1_TYPE_GENERALSTRING, KESTA_ASN1_TYPE_UNIVERSALSTRING,
    KESTA_ASN1_TYPE_BMPSTRING,
};

}  // namespace

extern "C" {

KESTA_EXPORT KESTA_PKI_CERT *KestaPKICertNewCert(const unsigned char *data, int32_t length)
{
    if (!data || length <= 0) return nullptr;
    return kesta_cert_new(data, length, nullptr);
}

KESTA_EXPORT KESTA_PKI_CERT *KestaPKICertDupCert(KESTA_PKI_CERT *cert) { return cert ? kesta_cert_dup(cert) : nullptr; }

KESTA_EXPORT int32_t KestaPKICertFreeCert(KESTA_PKI_CERT *cert)
{
    kesta_cert_free(cert);
    return kOk;
}

KESTA_EXPORT int32_t KestaPKICertEqual(KESTA_PKI_CERT *cert1, KESTA_PKI_CERT *cert2)
{
    if (!cert1 || !cert2) return !cert1 && !cert2 ? 1 : 0;
    return kesta_cert_cmp(cert1, cert2) == 0 ? 1 : 0;
}

KESTA_EXPORT int32_t KestaPKICertGetCertEncode(KESTA_PKI_CERT *cert, int32_t format, unsigned char **out,
                                               int32_t *outLength)
{
    if (!cert) return kNullHandle;
    if (!out || !outLength || format < KESTA_PKI_CERT_ENCODE_DER || format > KESTA_PKI_CERT_ENCODE_BASE64)
        return kBadArgument;
    Blob der(kesta_cert_encode(cert));
    if (!der) return kFail;
    if (format == KESTA_PKI_CERT_ENCODE_DER) {
        auto *copy = static_cast<unsigned char *>(KestaPKICryptoAllocMemory(der->length));
        if (!copy) return kNoMemory;
        std::memcpy(copy, der->data, size_t(der->length));
        *out = copy;
        *outLength = der->length;
        return kOk;
    }
    char *text = nullptr;
    int32_t length = 0;
    const int rc = format == KESTA_PKI_CERT_ENCODE_PEM
                       ? kesta_pemencode("CERTIFICATE", der->data, der->length, &text, &length)
                       : kesta_base64encode(KESTA_BASE64_ONE_LINE, der->data, der->length, &text, &length);
    if (rc != 1 || !text) return kFail;
    *out = reinterpret_cast<unsigned char *>(text);
    *outLength = length;
    return kOk;
}

KESTA_EXPORT int32_t KestaPKICertGetCertIntegerAttribute(KESTA_PKI_CERT *cert, int32_t id, int32_t *value)
{
    if (!cert) return kNullHandle;
    if (!value) return kBadArgument;
    return integer_attribute(cert, id, value);
}

KESTA_EXPORT int32_t KestaPKICertGetCertStringAttribute(KESTA_PKI_CERT *cert, int32_t id, char **value)
{
    if (!cert) return kNullHandle;
    if (!value) return kBadArgument;
    return string_attribute(cert, id, value);
}

KESTA_EXPORT int32_t KestaPKICertSetCertIntegerAttribute(KESTA_PKI_CERT *cert, int32_t, int32_t)
{
    return cert ? kFail : kNullHandle;
}

KESTA_EXPORT int32_t KestaPKICertSetCertStringAttribute(KESTA_PKI_CERT *cert, int32_t id, const char *value)
{
    if (!cert) return kNullHandle;
    if (id < KESTA_PKI_CERT_ATTR_FRIENDLY_NAME || id > KESTA_PKI_CERT_ATTR_EMAIL || !value) return kFail;
    return kesta_cert_setattribute(cert, id, const_cast<char *>(value)) == 1 ? kOk : kFail;
}

KESTA_EXPORT int32_t KestaPKICertGetCertHashAttribute(KESTA_PKI_CERT *cert, int32_t id, int32_t hashAlgorithm,
                                                      unsigned char **digest, int32_t *digestLength)
{
    if (!cert) return kNullHandle;
    if (!digest || !digestLength) return kBadArgument;
    Blob input = digest_input(cert, id);
    if (!input) return kFail;
    Hash hash(KestaPKICryptoGetHashHandle(hashAlgorithm));
    if (!hash) return kFail;
    const int32_t rc = KestaPKICryptoHashUpdate(hash.get(), input->data, input->length);
    if (rc != kOk) return rc;
    return KestaPKICryptoHashFinal(hash.get(), digest, digestLength);
}

KESTA_EXPORT int32_t KestaPKICertFindExtension(KESTA_PKI_CERT *cert, const char *oid, int32_t *critical,
                                               unsigned char **value, int32_t *valueLength)
{
    if (!cert) return kNullHandle;
    if (!oid || !critical || !value || !valueLength) return kBadArgument;
    Ext ext = find_ext(cert, oid);
    if (!ext) return kNotFound;
    Blob bytes(kesta_cert_ext_getvalue(ext.get()));
    if (!bytes) return kNoMemory;
    *critical = kesta_cert_ext_iscrical(ext.get()) ? 1 : 0;
    *valueLength = bytes->length;
    auto *copy = static_cast<unsigned char *>(KestaPKICryptoAllocMemory(bytes->length > 0 ? bytes->length : 1));
    if (!copy) return kNoMemory;
    if (bytes->length > 0) std::memcpy(copy, bytes->data, size_t(bytes->length));
    *value = copy;
    return kOk;
}

KESTA_EXPORT int32_t KestaPKIDecodeStringExtension(int32_t kind, const unsigned char *der, int32_t length,
                                                   unsigned char **value, int32_t *valueLength)
{
    if (!der || !value || !valueLength || length <= 0 || kind < 1 || kind > 13) return kBadArgument;
    const kesta_asn1_type type = kStringKinds[kind - 1];
    void *decoded = nullptr;
    if (!kesta::cert::decode_exact(der, length, type, &decoded)) return kFail;
    Asn1Value owner(type, decoded);
    std::string content;
    if (type == KESTA_ASN1_TYPE_OID) {
        const char *text = kesta_asn1_oid_getstring(static_cast<kesta_asn1_oid *>(decoded));
        if (!text) return kFail;
        content = text;
    } else {
        Blob octets(kesta::cert::string_octets(static_cast<kesta_asn1_string *>(decoded), nullptr));
        if (!octets) return kFail;
        content.assign(reinterpret_cast<const char *>(octets->data), size_t(octets->length));
    }
    char *out = hand_out(content);
    if (!out) return kFail;
    *value = reinterpret_cast<unsigned char *>(out);
    *valueLength = int32_t(content.size());
    return kOk;
}

}  // extern "C"
