// Certificates that tokens keep next to a device key pair: counting,
// reading, deleting, replacing and adding them through the Device contract.
// A certificate read from a token knows where its private key lives: it
// carries the key pair's location (attribute 1) and the key pair itself (28).
#include "keypairs.h"

#include "login.h"

#include <kesta/asn1.h>
#include <kesta/cert.h>

namespace kesta::devices {

namespace {

const kesta_device_functions &fn(KESTA_PKI_KEYPAIR keypair) { return keypair->device->driver->fn; }

// The certificate count, or -1 for a key pair that has no certificates here.
int32_t count_certificates(KESTA_PKI_KEYPAIR keypair)
{
    if (!keypair || keypair->kind != KESTA_PKI_KEYPAIR_DEVICE) return -1;
    auto count = fn(keypair).DeviceGetCertificateCount;
    return count ? count(keypair->keypair) : 0;
}

// Gives the certificate the key pair's location and the key pair: 1, or 0.
int attach_keypair(KESTA_PKI_CERT *cert, KESTA_PKI_KEYPAIR keypair)
{
    char *label = nullptr;
    if (KestaPKICryptoGetKeypairLabel(keypair, &label) != KESTA_PKI_OK) return 0;
    kesta_privkey_attr *location = NewDeviceKeyLocation(KestaPKICryptoGetKeypairType(keypair), keypair->device, label);
    KestaPKICryptoFreeMemory(label);
    if (!location) return 0;
    int ok = kesta_cert_setattribute(cert, KESTA_PKI_CERT_ATTR_PRIVKEY_INFO, location);
    kesta_crypto_privkey_attr_free(location);  // the certificate keeps its own reference
    return ok == 1 && kesta_cert_setattribute(cert, KESTA_PKI_CERT_ATTR_KEYPAIR, keypair) == 1;
}

using WriteFn = int32_t (*)(kesta_drv_keypair *, const unsigned char *, int32_t);
using WriteEntry = WriteFn kesta_device_functions::*;

// Writes the certificate with the preferred entry point, or with the other
// one while the key pair has no certificate yet.
int32_t write_certificate(KESTA_PKI_KEYPAIR keypair, KESTA_PKI_CERT *certificate, WriteEntry preferred,
                          WriteEntry other)
{
    if (!keypair) return KESTA_PKI_E_NULL_HANDLE;
    if (!certificate) return KESTA_PKI_E_ARGUMENT;
    if (keypair->kind != KESTA_PKI_KEYPAIR_DEVICE) return KESTA_PKI_E_NOT_SUPPORTED;
    kesta_data_blob *der = kesta_asn1_mem_encode(KESTA_ASN1_TYPE_X509PUBKEYCERT, certificate->asn1);
    if (!der) return KESTA_PKI_E_NO_MEMORY;
    WriteFn write = fn(keypair).*preferred;
    if (!write && fn(keypair).*other && count_certificates(keypair) == 0) write = fn(keypair).*other;
    int32_t rc = KESTA_PKI_E_NO_ENTRY_POINT;
    if (write)
        rc = RetryAfterLogin(keypair->device, KESTA_PKI_PROMPT_WRITE_CERT,
                             [&] { return write(keypair->keypair, der->data, der->length); });
    kesta_data_blob_free(der);
    return rc;
}

}  // namespace

}  // namespace kesta::devices

using namespace kesta::devices;

extern "C" {

KESTA_EXPORT int32_t KestaPKICryptoGetCertificateCount(KESTA_PKI_KEYPAIR keypair)
{
    return count_certificates(keypair);
}

KESTA_EXPORT int32_t KestaPKICryptoGetCertificate(KESTA_PKI_KEYPAIR keypair, int32_t index,
                                                  KESTA_PKI_CERT **certificate)
{
    if (!keypair) return KESTA_PKI_E_NULL_HANDLE;
    if (!certificate) return KESTA_PKI_E_ARGUMENT;
    *certificate = nullptr;
    if (index < 0 || index >= count_certificates(keypair)) return KESTA_PKI_FAIL;
    if (keypair->kind != KESTA_PKI_KEYPAIR_DEVICE) return KESTA_PKI_E_NOT_SUPPORTED;
    auto get = fn(keypair).DeviceGetCertificate;
    if (!get) return KESTA_PKI_E_NO_ENTRY_POINT;
    int32_t length = 0;
    int32_t rc = get(keypair->keypair, index, nullptr, 0, &length);
    if (rc != KESTA_PKI_OK) return rc;
    if (length <= 0) return KESTA_PKI_FAIL;
    auto *der = static_cast<unsigned char *>(KESTA_MALLOC(size_t(length)));
    if (!der) return KESTA_PKI_E_NO_MEMORY;
    int32_t capacity = length;
    rc = get(keypair->keypair, index, der, capacity, &length);
    KESTA_PKI_CERT *cert = nullptr;
    if (rc == KESTA_PKI_OK && length > 0 && length <= capacity) cert = kesta_cert_new(der, length, nullptr);
    kesta_free(der);
    if (rc != KESTA_PKI_OK) return rc;
    if (!cert) return KESTA_PKI_FAIL;
    if (!attach_keypair(cert, keypair)) {
        kesta_cert_free(cert);
        return KESTA_PKI_FAIL;
    }
    *certificate = cert;
    return KESTA_PKI_OK;
}

KESTA_EXPORT int32_t KestaPKICryptoDeleteCertificate(KESTA_PKI_KEYPAIR keypair, int32_t index)
{
    if (!keypair) return KESTA_PKI_E_NULL_HANDLE;
    if (index < 0 || index >= count_certificates(keypair)) return KESTA_PKI_FAIL;
    if (keypair->kind != KESTA_PKI_KEYPAIR_DEVICE) return KESTA_PKI_E_NOT_SUPPORTED;
    auto remove = fn(keypair).DeviceDeleteCertificate;
    if (!remove) return KESTA_PKI_E_NO_ENTRY_POINT;
    return RetryAfterLogin(keypair->device, KESTA_PKI_PROMPT_DELETE_CERT,
                           [&] { return remove(keypair->keypair, index); });
}

KESTA_EXPORT int32_t KestaPKICryptoUpdateCertificate(KESTA_PKI_KEYPAIR keypair, KESTA_PKI_CERT *certificate)
{
    return write_certificate(keypair, certificate, &kesta_device_functions::DeviceUpdateCertificate,
                             &kesta_device_functions::DeviceAddCertificate);
}

KESTA_EXPORT int32_t KestaPKICryptoAddCertificate(KESTA_PKI_KEYPAIR keypair, KESTA_PKI_CERT *certificate)
{
    return write_certificate(keypair, certificate, &kesta_device_functions::DeviceAddCertificate,
                             &kesta_device_functions::DeviceUpdateCertificate);
}

}  // extern "C"
