// The software device's driver record: its entry points in contract order,
// and the entries that do no work because the device has no list of
// devices, no PIN, no label and no data files.
#include "softdevice.h"

namespace kesta::softdevice {

namespace {

int32_t succeed() { return KESTA_PKI_OK; }
int32_t unsupported() { return KESTA_PKI_E_NOT_SUPPORTED; }

}  // namespace

int32_t DeviceInit() { return succeed(); }
int32_t DeviceEnd() { return succeed(); }
kesta_drv_devices *DeviceGetAllDevices() { return nullptr; }
int32_t DeviceGetDeviceCount(kesta_drv_devices *) { return -1; }
kesta_drv_device *DeviceGetDevice(kesta_drv_devices *, int32_t) { return nullptr; }
int32_t DeviceFreeDevice(kesta_drv_device *) { return succeed(); }
int32_t DeviceFreeDevices(kesta_drv_devices *) { return unsupported(); }
int32_t DeviceFindDevice(const char *, kesta_drv_device **) { return unsupported(); }
int32_t DeviceGetSerialNumber(kesta_drv_device *, char *, int32_t, int32_t *) { return unsupported(); }
int32_t DeviceGetLabel(kesta_drv_device *, char *, int32_t, int32_t *) { return unsupported(); }
int32_t DeviceVerifyPwd(kesta_drv_device *, int32_t, const char *, int32_t *) { return unsupported(); }
int32_t DeviceChangePwd(kesta_drv_device *, int32_t, const char *, const char *, int32_t *) { return unsupported(); }
int32_t DeviceUnlockPwd(kesta_drv_device *, int32_t, const char *, const char *, int32_t *) { return unsupported(); }
int32_t DeviceGetPwdRetryNum(kesta_drv_device *, int32_t, int32_t *) { return unsupported(); }
int32_t DeviceCreateData(kesta_drv_device *, const char *, const unsigned char *, int32_t) { return unsupported(); }
int32_t DeviceReadData(kesta_drv_device *, const char *, unsigned char *, int32_t, int32_t *) { return unsupported(); }
int32_t DeviceWriteData(kesta_drv_device *, const char *, const unsigned char *, int32_t) { return unsupported(); }
int32_t DeviceDeleteData(kesta_drv_device *, const char *) { return unsupported(); }
int32_t DeviceGetKeypairMSProvInfo(kesta_drv_keypair *, void *) { return unsupported(); }

}  // namespace kesta::softdevice

namespace kesta::devices {

namespace sd = kesta::softdevice;

// Entries not yet built stay null: the device layer answers -10 for them.
kesta_device_driver software_driver = {
    nullptr,
    nullptr,
    1,
    0,
    {
        .DeviceInit = sd::DeviceInit,
        .DeviceEnd = sd::DeviceEnd,
        .DeviceGetAllDevices = sd::DeviceGetAllDevices,
        .DeviceGetDeviceCount = sd::DeviceGetDeviceCount,
        .DeviceGetDevice = sd::DeviceGetDevice,
        .DeviceFreeDevices = sd::DeviceFreeDevices,
        .DeviceFindDevice = sd::DeviceFindDevice,
        .DeviceGetSerialNumber = sd::DeviceGetSerialNumber,
        .DeviceGetLabel = sd::DeviceGetLabel,
        .DeviceVerifyPwd = sd::DeviceVerifyPwd,
        .DeviceChangePwd = sd::DeviceChangePwd,
        .DeviceUnlockPwd = sd::DeviceUnlockPwd,
        .DeviceGetPwdRetryNum = sd::DeviceGetPwdRetryNum,
        .DeviceLockDevice = sd::DeviceLockDevice,
        .DeviceUnlockDevice = sd::DeviceUnlockDevice,
        .DeviceFreeDevice = sd::DeviceFreeDevice,
        .DeviceCreateData = sd::DeviceCreateData,
        .DeviceReadData = sd::DeviceReadData,
        .DeviceWriteData = sd::DeviceWriteData,
        .DeviceDeleteData = sd::DeviceDeleteData,
        .DeviceGetKeypairCount = sd::DeviceGetKeypairCount,
        .DeviceGetKeypair = sd::DeviceGetKeypair,
        .DeviceFindKeypair = sd::DeviceFindKeypair,
        .DeviceFreeKeypair = sd::DeviceFreeKeypair,
        .DeviceGetKeypairLabel = sd::DeviceGetKeypairLabel,
        .DeviceGetKeypairType = sd::DeviceGetKeypairType,
        .DeviceGetKeypairAlgorithm = sd::DeviceGetKeypairAlgorithm,
        .DeviceGetKeypairBits = sd::DeviceGetKeypairBits,
        .DeviceGetKeypairMSProvInfo = sd::DeviceGetKeypairMSProvInfo,
        .DeviceGenerateKeypair = sd::DeviceGenerateKeypair,
        .DeviceImportKeypair = sd::DeviceImportKeypair,
        .DeviceDeleteKeypair = sd::DeviceDeleteKeypair,
        .DeviceGetPublicKeyFromKeypair = sd::DeviceGetPublicKeyFromKeypair,
        .DeviceExportPublicKey = sd::DeviceExportPublicKey,
        .DeviceImportPublicKey = sd::DeviceImportPublicKey,
        .DeviceGetPublicKeyBits = sd::DeviceGetPublicKeyBits,
        .DeviceFreePublicKey = sd::DeviceFreePublicKey,
        .DeviceGetPublicKeyAlgorithm = sd::DeviceGetPublicKeyAlgorithm,
        .DeviceGetCertificateCount = sd::DeviceGetCertificateCount,
        .DeviceGetCertificate = sd::DeviceGetCertificate,
        .DeviceDeleteCertificate = sd::DeviceDeleteCertificate,
        .DeviceUpdateCertificate = nullptr,
        .DeviceAddCertificate = sd::DeviceAddCertificate,
        .DeviceIsSupportedAlgorithm = nullptr,
        .DeviceIsSupportedAlgorithm2 = sd::DeviceIsSupportedAlgorithm2,
        .DeviceGenerateRandom = sd::DeviceGenerateRandom,
        .DeviceNewHash = sd::DeviceNewHash,
        .DeviceHashUpdate = sd::DeviceHashUpdate,
        .DeviceHashFinal = sd::DeviceHashFinal,
        .DeviceFreeHash = sd::DeviceFreeHash,
        .DeviceNewMac = sd::DeviceNewMac,
        .DeviceMacUpdate = sd::DeviceMacUpdate,
        .DeviceMacFinal = sd::DeviceMacFinal,
        .DeviceFreeMac = sd::DeviceFreeMac,
        .DeviceNewCipher = sd::DeviceNewCipher,
        .DeviceCipherUpdate = sd::DeviceCipherUpdate,
        .DeviceFreeCipher = sd::DeviceFreeCipher,
        .DeviceSign = sd::DeviceSign,
        .DeviceVerify = sd::DeviceVerify,
        .DevicePublicKeyEncrypt = sd::DevicePublicKeyEncrypt,
        .DevicePrivateKeyDecrypt = sd::DevicePrivateKeyDecrypt,
        .DeviceExportKeypair = sd::DeviceExportKeypair,
        .DeviceKeyAgreement = sd::DeviceKeyAgreement,
        .DeviceDuplicateHash = sd::DeviceDuplicateHash,
        .DeviceImportKeyAndNewCipher = nullptr,
    }};

}  // namespace kesta::devices
