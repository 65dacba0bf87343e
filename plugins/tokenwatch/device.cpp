// Device and Certificate: everything is read once through the device and
// certificate APIs; a value that cannot be read stays empty and is logged.
#include "device.h"

#include "language.h"
#include "log.h"
#include "registration.h"
#include "settings.h"

#include <kesta/crypto.h>
#include <kesta/language_table.h>
#include <kesta/platform.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr int32_t kEncryptBits = 0x19C;  // keyEncipherment, dataEncipherment, keyAgreement, encipher/decipherOnly
constexpr int32_t kSignBits = 0x63;      // digitalSignature, nonRepudiation, keyCertSign, cRLSign

// Owns a string returned through p by the crypto API and frees it on every return path.
struct Utf8Text {
    char *p = nullptr;
    ~Utf8Text() { KestaPKICryptoFreeMemory(p); }
};

// The subject's display name read with its length: the attribute's
// zero-terminated UTF-8 would end at a NUL inside the name and hide the rest.
std::u16string wholeDisplayName(KESTA_PKI_CERT *cert, bool *ok)
{
    // Converts to UTF-16 with an explicit length, so embedded NULs survive. ok reports whether
    // both the name and the conversion succeeded; otherwise the result is empty. Both buffers are
    // freed either way.
    std::u16string out;
    kesta_ustring *name = kesta_cert_getsubjectdisplayname(cert);
    char16_t *wide = nullptr;
    int32_t length = 0;
    const bool read = name && kesta_ustring_toutf16(name, &wide, &length) == 1 && wide;
    if (read) out.assign(wide, size_t(length));
    kesta_free(wide);
    kesta_ustring_free(name);
    if (ok) *ok = read;
    return out;
}

std::u16string stringAttribute(KESTA_PKI_CERT *cert, int32_t id, bool *ok = nullptr)
{
    // Only the display name takes the length-aware path; every other attribute ends at its first
    // NUL. A null cert gives empty text with ok false.
    if (cert && id == KESTA_PKI_CERT_ATTR_SUBJECT_DISPLAY_NAME) return wholeDisplayName(cert, ok);
    Utf8Text text;
    bool read = cert && KestaPKICertGetCertStringAttribute(cert, id, &text.p) == 1 && text.p;
    if (ok) *ok = read;
    return read ? wideFromUtf8(text.p) : std::u16string();
}

// Key usage 0 (an extension naming no bit) and -1 (no extension) pass both tests.
bool usageAllowsEncrypt(int32_t usage) { return usage == 0 || (usage & 0x0C) != 0; }
// Since -1 has every bit set, the bit tests pass it too. A usage of 0x80 passes neither test.
bool usageAllowsSign(int32_t usage) { return usage == 0 || (usage & 0x03) != 0; }

// Writes two upper-case digits per byte, high nibble first: {0x0a, 0xff} gives u"0AFF", and n of 0
// gives empty text.
std::u16string hexUpper(const unsigned char *p, int32_t n)
{
    static const char16_t digits[] = u"0123456789ABCDEF";
    std::u16string out;
    for (int32_t i = 0; i < n; ++i) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
    return out;
}

// Hashes the whole DER. Any failed step gives empty text, and the digest and hash handle are freed
// on every path once obtained.
std::u16string sha1Thumbprint(const std::vector<unsigned char> &der)
{
    KESTA_PKI_HASH hash = KestaPKICryptoGetHashHandle(KESTA_PKI_HASH_SHA1);
    if (!hash) return {};
    unsigned char *digest = nullptr;
    int32_t length = 0;
    std::u16string out;
    if (KestaPKICryptoHashUpdate(hash, der.data(), int32_t(der.size())) == 1 &&
        KestaPKICryptoHashFinal(hash, &digest, &length) == 1 && digest)
        out = hexUpper(digest, length);
    KestaPKICryptoFreeMemory(digest);
    KestaPKICryptoFreeHash(hash);
    return out;
}

std::string utf8FromChar16(const char16_t *text)
{
    // A null pointer gives empty; otherwise the text is copied and converted through utf8FromWide.
    if (!text) return {};
    std::u16string wide(text);
    return utf8FromWide(wide);
}

}  // namespace

std::u16string wideFromUtf8(const char *utf8) { return utf8 ? kesta::WideFromUtf8(utf8) : std::u16string(); }

std::string utf8FromWide(const std::u16string &wide)
{
    // Empty input returns without creating a kesta_ustring. Any failed step gives empty output,
    // and both buffers are freed on every path.
    if (wide.empty()) return {};
    kesta_ustring *s = kesta_ustring_newwcs(wide.c_str(), int32_t(wide.size()));
    char *bytes = nullptr;
    int32_t length = 0;
    std::string out;
    if (s && kesta_ustring_toutf8(s, &bytes, &length) == 1 && bytes) out.assign(bytes, size_t(length));
    kesta_free(bytes);
    kesta_ustring_free(s);
    return out;
}

// The validity texts are UTC; the instant is kept as such and only the
// displayed date is turned into local time.
std::time_t parseCertTime(const std::u16string &text)
{
    // Needs 14 digits (year, month, day, hour, minute, second) followed by 'Z' at index 14.
    // Shorter text, a non-digit or a missing 'Z' gives 0.
    if (text.size() < 15 || text[14] != u'Z') return 0;
    int v[14];
    for (int i = 0; i < 14; ++i) {
        if (text[size_t(i)] < u'0' || text[size_t(i)] > u'9') return 0;
        v[i] = text[size_t(i)] - u'0';
    }
    struct tm t {};
    t.tm_year = v[0] * 1000 + v[1] * 100 + v[2] * 10 + v[3] - 1900;
    t.tm_mon = v[4] * 10 + v[5] - 1;
    t.tm_mday = v[6] * 10 + v[7];
    t.tm_hour = v[8] * 10 + v[9];
    t.tm_min = v[10] * 10 + v[11];
    t.tm_sec = v[12] * 10 + v[13];
    // timegm reads the fields as UTC, so the instant does not depend on the local zone.
    return timegm(&t);
}

std::u16string formatLocalDate(std::time_t utc)
{
    struct tm t {};
    // A failed conversion gives empty text; otherwise the date is written as YYYY-MM-DD in the
    // local zone.
    if (!localtime_r(&utc, &t)) return {};
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    return std::u16string(buf, buf + std::strlen(buf));
}

// ---------------------------------------------------------------- Certificate

Certificate::Certificate(Device *owner, KESTA_PKI_CERT *handle, const kesta_crypt_key_prov_info *provInfo)
    : owner_(owner)
{
    TW_LOG(TW_LOG_TRACE, "Certificate::Certificate", 0);
    // The Certificate keeps its own duplicate, so the caller may free handle afterwards. A failed
    // duplicate leaves every field at its default.
    handle_ = KestaPKICertDupCert(handle);
    if (!handle_) {
        TW_LOG(TW_LOG_WARNING, "KestaPKICertDupCert return null", 0);
        return;
    }
    unsigned char *der = nullptr;
    int32_t length = 0;
    // Without an encoding the constructor returns here, leaving thumbprint, usage, names and
    // provider info unset.
    if (KestaPKICertGetCertEncode(handle_, 1, &der, &length) == 1 && der) der_.assign(der, der + length);
    KestaPKICryptoFreeMemory(der);
    if (der_.empty()) return;
    thumbprint_ = sha1Thumbprint(der_);

    int32_t usage = 0;
    // kind_ is set only when the usage reads. Usage 0x04 lies within the encryption bits and gives
    // kEncryptCert, and 0x01 gives kSignCert. Usage 0x05 mixes both groups, and 0 or -1 pass
    // neither test, so each gives kOtherCert.
    if (KestaPKICertGetCertIntegerAttribute(handle_, KESTA_PKI_CERT_ATTR_KEY_USAGE, &usage) == 1) {
        keyUsage_ = usage;
        if (usage != -1 && (usage & kEncryptBits) && !(usage & ~kEncryptBits)) kind_ = kEncryptCert;
        else if (usage != -1 && (usage & kSignBits) && !(usage & ~kSignBits)) kind_ = kSignCert;
        else kind_ = kOtherCert;
    }
    // subject_ and displayName_ come from the same attribute; only the second read keeps its
    // success flag.
    subject_ = stringAttribute(handle_, KESTA_PKI_CERT_ATTR_SUBJECT_DISPLAY_NAME);
    issuerCn_ = stringAttribute(handle_, KESTA_PKI_CERT_ATTR_ISSUER_CN);
    validityStart_ = stringAttribute(handle_, KESTA_PKI_CERT_ATTR_VALIDITY_START);
    // An unparsable validity text leaves the instant at 0.
    notBefore_ = parseCertTime(validityStart_);
    validityEnd_ = stringAttribute(handle_, KESTA_PKI_CERT_ATTR_VALIDITY_END);
    notAfter_ = parseCertTime(validityEnd_);
    email_ = stringAttribute(handle_, KESTA_PKI_CERT_ATTR_SUBJECT_EMAIL);
    organization_ = stringAttribute(handle_, KESTA_PKI_CERT_ATTR_SUBJECT_O);
    bool haveName = false;
    displayName_ = stringAttribute(handle_, KESTA_PKI_CERT_ATTR_SUBJECT_DISPLAY_NAME, &haveName);
    serial_ = stringAttribute(handle_, KESTA_PKI_CERT_ATTR_SERIAL_NUMBER_HEX);

    if (provInfo) {
        // friendlyName_ is built only when provider info exists and the display name was read, as
        // the name followed by the kind text.
        if (haveName) friendlyName_ = displayName_ + u"-" + getKindText();
        KeyProvInfo info;
        // The provider strings are copied, so the caller can free its info buffers once
        // construction ends, as Device::update does.
        info.container = utf8FromChar16(provInfo->container_name);
        info.provider = utf8FromChar16(provInfo->provider_name);
        info.providerType = provInfo->provider_type;
        info.flags = provInfo->flags;
        info.keySpec = provInfo->key_spec;
        provInfo_ = info;
    }
}

Certificate::~Certificate() { KestaPKICertFreeCert(handle_); }

// Each call returns a new duplicate that the caller must free; null when there is no handle.
KESTA_PKI_CERT *Certificate::dupHandle() const { return handle_ ? KestaPKICertDupCert(handle_) : nullptr; }

std::u16string Certificate::getKindText() const
{
    const char *key = kind_ == kEncryptCert ? "enc_cert" : kind_ == kSignCert ? "sign_cert" : "other_cert";
    return TokenWatchLanguage::Instance().getText(key);
}

// A certificate without a handle answers false to both.
bool Certificate::canEncrypt() const { return handle_ && usageAllowsEncrypt(keyUsage_); }
bool Certificate::canSign() const { return handle_ && usageAllowsSign(keyUsage_); }

bool Certificate::isExpired() const
{
    if (!handle_) return false;
    // The end instant itself counts as expired, and a notAfter_ of 0 from an unparsable date
    // counts as expired too.
    return notAfter_ <= std::time(nullptr);
}

bool Certificate::isAboutToExpire() const
{
    if (!handle_ || isExpired()) return false;
    // With dueRemain 30, warning begins 30 × 86400 seconds before notAfter_. An expired
    // certificate is never "about to expire".
    const std::time_t warnFrom = notAfter_ - std::time_t(TokenWatchSettings::Instance().dueRemain()) * 86400;
    return std::time(nullptr) > warnFrom;
}

// Encryption-capable certificates qualify even when expired; signing ones qualify only before
// expiry.
bool Certificate::qualifies() const { return canEncrypt() || (canSign() && !isExpired()); }

// ---------------------------------------------------------------- Device

Device::Device(KESTA_PKI_DEVICE handle) : handle_(handle)
{
    TW_LOG(TW_LOG_TRACE, "Device::Device", 0);
    type_ = KestaPKICryptoGetType(handle_);
    // A negative type is logged as its magnitude.
    if (type_ < 0) TW_LOG(TW_LOG_TRACE, "KestaPKICryptoGetType() return type is ", -type_);
    if (char *name = KestaPKICryptoGetNameFromType(type_)) {
        typeName_ = wideFromUtf8(name);
        KestaPKICryptoFreeMemory(name);
    } else {
        TW_LOG(TW_LOG_WARNING, "KestaPKICryptoGetNameFromType() return type name is null", 0);
    }
    Utf8Text serial;
    if (KestaPKICryptoGetSerialNumber(handle_, &serial.p) == 1 && serial.p) serial_ = wideFromUtf8(serial.p);
    else TW_LOG(TW_LOG_WARNING, "KestaPKICryptoGetSerialNumber() error", 0);
    // The result is dropped; the call is made for pinLocked_, which it sets only on a successful
    // read.
    getPwdRetryNum();
}

Device::~Device()
{
    certs_.clear();  // the certificates go before the device they name
    if (handle_) KestaPKICryptoFreeDevice(handle_);
}

// Rereads label, type and every certificate, dropping the old certificates first. Sets read_, so
// getLabel reads the token only once.
void Device::update()
{
    TW_LOG(TW_LOG_TRACE, "Device::update", 0);
    Utf8Text label;
    if (KestaPKICryptoGetLabel(handle_, &label.p) == 1 && label.p) {
        label_ = wideFromUtf8(label.p);
    } else {
        TW_LOG(TW_LOG_WARNING, "KestaPKICryptoGetLabel failed.", 0);
        label_.clear();
    }
    int32_t type = KestaPKICryptoGetType(handle_);
    // Only -1 counts as failure here. When the name lookup fails, typeName_ keeps its previous
    // value.
    if (type == -1) {
        TW_LOG(TW_LOG_WARNING, "KestaPKICryptoGetType return -1.", 0);
        type_ = -1;
    } else {
        type_ = type;
        if (char *name = KestaPKICryptoGetNameFromType(type_)) {
            typeName_ = wideFromUtf8(name);
            KestaPKICryptoFreeMemory(name);
        } else {
            TW_LOG(TW_LOG_TRACE, "Failed to get name from type", 0);
        }
    }
    certs_.clear();
    // A negative count runs no iterations and leaves certs_ empty.
    const int32_t keypairs = KestaPKICryptoGetKeypairCount(handle_);
    TW_LOG(TW_LOG_TRACE, "KestaPKICryptoGetKeypairCount() return ", keypairs);
    TW_LOG(TW_LOG_TRACE, "Enter Keypair loop:", 0);
    for (int32_t i = 0; i < keypairs; ++i) {
        TW_LOG(TW_LOG_TRACE, "loop: i = ", i);
        KESTA_PKI_KEYPAIR keypair = KestaPKICryptoGetKeypair(handle_, i);
        if (!keypair) {
            TW_LOG(TW_LOG_WARNING, "KestaPKICryptoGetKeypair() return null", 0);
            continue;
        }
        const int32_t count = KestaPKICryptoGetCertificateCount(keypair);
        // With -1 the inner loop runs no iterations.
        if (count == -1) TW_LOG(TW_LOG_ERROR, "KestaPKICryptoGetCertificateCount() return -1", 0);
        else TW_LOG(TW_LOG_TRACE, "KestaPKICryptoGetCertificateCount() return ", count);
        for (int32_t j = 0; j < count; ++j) {
            KESTA_PKI_CERT *cert = nullptr;
            if (KestaPKICryptoGetCertificate(keypair, j, &cert) != 1) {
                // A damaged certificate hides none of those after it.
                TW_LOG(TW_LOG_WARNING, "KestaPKICryptoGetCertificate() failed, skipped certificate index ", j);
                continue;
            }
            kesta_crypt_key_prov_info info{};
            // Provider info is read per keypair, so all certificates of one keypair share a
            // container and provider.
            const bool withInfo = KestaPKIGetKeypairMSProvInfo(keypair, &info) == 1;
            TW_LOG(TW_LOG_TRACE, withInfo ? "KestaPKIGetKeypairMSProvInfo() successed" : "KestaPKIGetKeypairMSProvInfo() failed", 0);
            TW_LOG(TW_LOG_TRACE, withInfo ? "Construct Certifcate with MSProvInfo" : "Construct Certifcate with null MSProvInfo", 0);
            certs_.push_back(std::make_unique<Certificate>(this, cert, withInfo ? &info : nullptr));
            if (withInfo) {
                // Freed only after a successful read, once the Certificate has copied them.
                KestaPKICryptoFreeMemory(info.container_name);
                KestaPKICryptoFreeMemory(info.provider_name);
            }
            KestaPKICertFreeCert(cert);  // the Certificate keeps its own copy
        }
        KestaPKICryptoFreeKeypair(keypair);
    }
    read_ = true;
}

const std::u16string &Device::getLabel()
{
    // Reads the token on first use only; later changes need an explicit update.
    if (!read_) update();
    return label_;
}

// Returns -2 when the token does not support the query, and -3 on any other failure or a negative
// count. Otherwise it returns the tries left and sets pinLocked_ when none remain.
int32_t Device::getPwdRetryNum()
{
    int32_t tries = -1;
    const int32_t rc = KestaPKICryptoGetPwdRetryNum(handle_, 1, &tries);
    if (rc == KESTA_PKI_E_NOT_SUPPORTED) return -2;
    if (rc != 1 || tries < 0) return -3;
    pinLocked_ = tries < 1;
    return tries;
}

bool Device::changePwd(const std::u16string &oldPin, const std::u16string &newPin, int32_t pinType)
{
    std::string oldUtf8 = utf8FromWide(oldPin), newUtf8 = utf8FromWide(newPin);
    int32_t tries = -1;
    // ok is true only for result 1; the tries value is not passed on.
    const bool ok = KestaPKICryptoChangePwd(handle_, pinType, oldUtf8.c_str(), newUtf8.c_str(), &tries) == 1;
    // The PINs do not outlive the call.
    kesta_cleanse(oldUtf8.data(), oldUtf8.size());
    kesta_cleanse(newUtf8.data(), newUtf8.size());
    return ok;
}

// A token's certificates share one opening and one save of the library's
// store: registering n certificates reads and writes the file once, not n
// times.
void Device::regCerts()
{
    // Every certificate is registered through the same batch object.
    RegistrationBatch batch;
    for (auto &c : certs_) c->reg(&batch);
}

void Device::unregCerts()
{
    RegistrationBatch batch;
    for (auto &c : certs_) c->unreg(&batch);
}

// Two Device objects for one token compare equal whatever their labels or certificates.
bool Device::isSameToken(const Device &other) const { return type_ == other.type_ && serial_ == other.serial_; }

// ---------------------------------------------------------------- helpers on handles

bool saveCertPem(KESTA_PKI_CERT *cert, const std::string &path)
{
    unsigned char *pem = nullptr;
    int32_t length = 0;
    // A null cert or failed encoding returns false before anything is written.
    if (!cert || KestaPKICertGetCertEncode(cert, 2, &pem, &length) != 1 || !pem) return false;
    // A file in a folder the user chose: no lock file is left beside it.
    const bool ok = kesta_file_replace(path.c_str(), pem, length, 0644 | KESTA_FILE_UNSHARED) == 1;
    KestaPKICryptoFreeMemory(pem);
    return ok;
}

// Reads the usage straight from the handle. Unlike a Certificate, a failed read gives false.
bool canEncrypt(KESTA_PKI_CERT *cert)
{
    int32_t usage = 0;
    return cert && KestaPKICertGetCertIntegerAttribute(cert, KESTA_PKI_CERT_ATTR_KEY_USAGE, &usage) == 1 &&
           usageAllowsEncrypt(usage);
}

bool canSign(KESTA_PKI_CERT *cert)
{
    int32_t usage = 0;
    return cert && KestaPKICertGetCertIntegerAttribute(cert, KESTA_PKI_CERT_ATTR_KEY_USAGE, &usage) == 1 &&
           usageAllowsSign(usage);
}

// Stops at the first extension with this OID that decodes to a bit string. Bits 0 and 3 both set
// give 3, bit 0 alone 2, bit 3 alone 1; otherwise, or with no such extension, the result is 0.
int32_t keyUsageKindFromExtension(KESTA_PKI_CERT *cert)
{
    kesta_cert_exts *exts = cert ? kesta_cert_getexts(cert) : nullptr;
    if (!exts) return 0;
    int32_t kind = 0;
    const int32_t count = kesta_cert_exts_getitemcount(exts);
    for (int32_t i = 0; i < count && kind == 0; ++i) {
        kesta_cert_ext *ext = kesta_cert_exts_getitem(exts, i);
        char *oid = ext ? kesta_cert_ext_getextid(ext) : nullptr;
        if (oid && !std::strcmp(oid, "2.5.29.15")) {
            if (kesta_bitset *bits = kesta_cert_ext_tobitstring(ext)) {
                const bool sign = kesta_bitset_isset(bits, 0) == 1, data = kesta_bitset_isset(bits, 3) == 1;
                kind = sign && data ? 3 : sign ? 2 : data ? 1 : 0;
                kesta_bitset_free(bits);
            }
        }
        // oid and ext are released on every turn, matched or not.
        kesta_free(oid);
        kesta_cert_ext_free(ext);
    }
    kesta_cert_exts_free(exts);
    return kind;
}

// Only bit 3 without bit 0 counts.
bool isEncryptOnly(KESTA_PKI_CERT *cert) { return keyUsageKindFromExtension(cert) == 1; }

bool hasSignature(KESTA_PKI_CERT *cert)
{
    const int32_t kind = keyUsageKindFromExtension(cert);
    // Bit 0 set, with or without bit 3.
    return kind == 2 || kind == 3;
}

bool getSubjectDisplayName(KESTA_PKI_CERT *cert, std::u16string &out)
{
    bool ok = false;
    out = stringAttribute(cert, KESTA_PKI_CERT_ATTR_SUBJECT_DISPLAY_NAME, &ok);
    return ok;
}

std::u16string getCertStringAttribute(KESTA_PKI_CERT *cert, int32_t id) { return stringAttribute(cert, id); }

// Takes the dates from the time objects rather than the validity text and shows them in the local
// zone. A null cert or missing time gives empty text, and the result is always true.
bool getValidityDates(KESTA_PKI_CERT *cert, std::u16string &start, std::u16string &end)
{
    auto date = [&](kesta_time *t) {
        std::u16string out = t ? formatLocalDate(std::time_t(kesta_time_getepoch(t))) : std::u16string();
        kesta_time_free(t);
        return out;
    };
    start = date(cert ? kesta_cert_getvaliditystart(cert) : nullptr);
    end = date(cert ? kesta_cert_getvalidityend(cert) : nullptr);
    return true;
}
