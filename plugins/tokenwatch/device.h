// The token watcher's model of the tokens present: a Device per token read
// through the device API, a Certificate per certificate found on its key
// pairs (read once, with what the views and the registration need), and the
// helpers the views use on a bare certificate handle.
//
//   auto dev = std::make_shared<Device>(KestaPKICryptoGetDevice(list, i));
//   dev->update();                      // label and certificates
//   for (auto &c : dev->getCertificates()) if (c->isAboutToExpire()) notify(*c);
#ifndef KESTA_TOKENWATCH_DEVICE_H
#define KESTA_TOKENWATCH_DEVICE_H

#include <kesta/cert.h>
#include <kesta/device.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class Device;
class RegistrationBatch;

// Kinds of a certificate by its key usage.
enum CertKind : int32_t { kEncryptCert = 1, kSignCert = 2, kOtherCert = 3 };

// Key-provider information of a certificate's key pair, as the system "my"
// store keeps it (UTF-8 texts).
struct KeyProvInfo {
    std::string container;
    std::string provider;
    uint32_t providerType = 0;
    uint32_t flags = 0;
    uint32_t keySpec = 0;
};

class Certificate {
public:
    // Takes its own copy of the handle; provInfo is the key pair's key-provider
    // information, or null when it has none.
    Certificate(Device *owner, KESTA_PKI_CERT *handle, const kesta_crypt_key_prov_info *provInfo);
    ~Certificate();
    Certificate(const Certificate &) = delete;
    Certificate &operator=(const Certificate &) = delete;

    Device *getOwner() const { return owner_; }
    KESTA_PKI_CERT *handle() const { return handle_; }
    // A new copy of the handle (KestaPKICertFreeCert).
    KESTA_PKI_CERT *dupHandle() const;
    const std::vector<unsigned char> &getEncoded() const { return der_; }

    bool isRegistered() const { return registered_; }
    int32_t getKind() const { return kind_; }
    std::u16string getKindText() const;
    int32_t getKeyUsage() const { return keyUsage_; }
    bool hasProvInfo() const { return provInfo_.has_value(); }
    const std::optional<KeyProvInfo> &getProvInfo() const { return provInfo_; }
    // "<display name>-<kind text>" for a certificate with key-provider information.
    const std::u16string &getFriendlyName() const { return friendlyName_; }

    const std::u16string &getSubjectName() const { return subject_; }
    const std::u16string &getIssuerName() const { return issuerCn_; }
    const std::u16string &getValidityStartText() const { return validityStart_; }
    const std::u16string &getValidityEndText() const { return validityEnd_; }
    const std::u16string &getEmail() const { return email_; }
    const std::u16string &getOrganization() const { return organization_; }
    const std::u16string &getDisplayName() const { return displayName_; }
    const std::u16string &getSerialNumber() const { return serial_; }
    const std::u16string &getThumbprint() const { return thumbprint_; }
    // Instants of the validity period (UTC seconds since 1970); 0 when unreadable.
    std::time_t getNotBefore() const { return notBefore_; }
    std::time_t getNotAfter() const { return notAfter_; }

    // Key usage 0 or absent, keyEncipherment or dataEncipherment.
    bool canEncrypt() const;
    // Key usage 0 or absent, digitalSignature or nonRepudiation.
    bool canSign() const;
    // The end of the validity period has passed (the current instant, UTC).
    bool isExpired() const;
    // Not expired, and less than "dueremain" days remain.
    bool isAboutToExpire() const;

    // Registers the certificate in the system "my" store (with its key-provider
    // information) and in the library's own "my" store; true when registered.
    // With a batch the library's store is the batch's, saved when the batch
    // commits (registration.h); without, it is opened and saved for this call.
    bool reg(RegistrationBatch *batch = nullptr);
    // Removes both entries; true when every entry it should have was removed.
    bool unreg(RegistrationBatch *batch = nullptr);

    // Whether registration takes this certificate: it can encrypt, or it can
    // sign and has not expired.
    bool qualifies() const;

private:
    friend class RegistrationBatch;  // gives the flag back when its save fails
    bool regInto(RegistrationBatch &batch);
    bool unregInto(RegistrationBatch &batch);

    Device *owner_;
    KESTA_PKI_CERT *handle_ = nullptr;
    std::vector<unsigned char> der_;
    bool registered_ = false;
    int32_t kind_ = 0;
    int32_t keyUsage_ = 0;
    std::optional<KeyProvInfo> provInfo_;
    std::u16string friendlyName_;
    std::u16string subject_, issuerCn_, validityStart_, validityEnd_, email_, organization_, displayName_, serial_,
        thumbprint_;
    std::time_t notBefore_ = 0, notAfter_ = 0;
};

class Device {
public:
    // Takes ownership of the handle (KestaPKICryptoFreeDevice at destruction)
    // and reads type, type name, serial number and the PIN-locked flag.
    explicit Device(KESTA_PKI_DEVICE handle);
    ~Device();
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    // Reads label, type, type name and the certificates of every key pair.
    void update();

    KESTA_PKI_DEVICE handle() const { return handle_; }
    const std::u16string &getLabel();
    int32_t getType() const { return type_; }
    const std::u16string &getSerial() const { return serial_; }
    const std::u16string &getTypeName() const { return typeName_; }
    bool isPinLocked() const { return pinLocked_; }
    bool isRead() const { return read_; }
    const std::vector<std::unique_ptr<Certificate>> &getCertificates() const { return certs_; }

    // Remaining user-PIN tries (>= 0), -2 when the token cannot tell, -3 on
    // any other failure.
    int32_t getPwdRetryNum();
    bool changePwd(const std::u16string &oldPin, const std::u16string &newPin, int32_t pinType = 1);

    void regCerts();
    void unregCerts();

    // Same device type and exactly the same serial number; the label plays no part.
    bool isSameToken(const Device &other) const;

private:
    KESTA_PKI_DEVICE handle_;
    int32_t type_ = -1;
    std::u16string label_, serial_, typeName_;
    std::vector<std::unique_ptr<Certificate>> certs_;
    bool read_ = false;
    bool pinLocked_ = false;
};

using DevicePtr = std::shared_ptr<Device>;
using DeviceList = std::vector<DevicePtr>;

// Helpers on a bare certificate handle.
bool saveCertPem(KESTA_PKI_CERT *cert, const std::string &path);
bool canEncrypt(KESTA_PKI_CERT *cert);
bool canSign(KESTA_PKI_CERT *cert);
// The kind by the first keyUsage extension: 2 digitalSignature without
// dataEncipherment, 1 the reverse, 3 both, 0 neither or no such extension.
int32_t keyUsageKindFromExtension(KESTA_PKI_CERT *cert);
bool isEncryptOnly(KESTA_PKI_CERT *cert);
bool hasSignature(KESTA_PKI_CERT *cert);
bool getSubjectDisplayName(KESTA_PKI_CERT *cert, std::u16string &out);
// The text of a string attribute; the subject's display name is read whole,
// a NUL inside it included.
std::u16string getCertStringAttribute(KESTA_PKI_CERT *cert, int32_t id);
// Start and end of the validity period as "%Y-%m-%d" in the local time zone.
bool getValidityDates(KESTA_PKI_CERT *cert, std::u16string &start, std::u16string &end);
// The instant of a "YYYYMMDDhhmmssZ" validity text (UTC), or 0 when it is not one.
std::time_t parseCertTime(const std::u16string &text);
// An instant as "%Y-%m-%d" in the local time zone (TZ).
std::u16string formatLocalDate(std::time_t utc);

std::u16string wideFromUtf8(const char *utf8);
std::string utf8FromWide(const std::u16string &wide);

#endif
