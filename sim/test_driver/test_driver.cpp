// The scripted test driver. Each variant of it is this source built with a
// list of entry points it does not export (see CMakeLists.txt); the answers
// come from the state file the test writes.
#define KESTA_DEVICE_DRIVER
#include <kesta/device.h>

#include "test_driver.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <strings.h>

struct kesta_drv_devices {
    int32_t count;
    int32_t index[KESTA_TD_MAX_DEVICES];
};
struct kesta_drv_device {
    int32_t index;
};

namespace {

kesta_td_state fallback;  // used when the test wrote no state
kesta_td_state *mapped = nullptr;

kesta_td_state *state()
{
    if (mapped) return mapped;
    const char *root = std::getenv("KESTA_ROOT");
    if (!root) return &fallback;
    std::string path = std::string(root) + "/testdriver/" KESTA_TD_NAME ".state";
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return &fallback;
    void *p = mmap(nullptr, sizeof(kesta_td_state), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return &fallback;
    mapped = static_cast<kesta_td_state *>(p);
    return mapped;
}

__attribute__((destructor)) void unmap()
{
    if (mapped) munmap(mapped, sizeof(kesta_td_state));
    mapped = nullptr;
}

// The buffer rule of the contract.
int32_t give(const void *data, int32_t size, void *buffer, int32_t capacity, int32_t *length)
{
    if (!length) return KESTA_PKI_E_ARGUMENT;
    *length = size;
    if (!buffer) return KESTA_PKI_OK;
    if (capacity < size) return KESTA_PKI_E_BUFFER_TOO_SMALL;
    std::memcpy(buffer, data, size_t(size));
    return KESTA_PKI_OK;
}

kesta_td_device *script(kesta_drv_device *device)
{
    if (!device || device->index < 0 || device->index >= KESTA_TD_MAX_DEVICES) return nullptr;
    return &state()->devices[device->index];
}

kesta_drv_device *new_device(int32_t index)
{
    auto *d = new (std::nothrow) kesta_drv_device{index};
    if (d) state()->live_devices++;
    return d;
}

bool has_file(const char *name) { return state()->file_exists && name && !std::strcmp(state()->file_name, name); }

}  // namespace

extern "C" {

int32_t DeviceInit(void)
{
    state()->init_calls++;
    return state()->init_result ? state()->init_result : 1;
}

int32_t DeviceEnd(void)
{
    state()->end_calls++;
    return 1;
}

kesta_drv_devices *DeviceGetAllDevices(void)
{
    kesta_td_state *s = state();
    s->get_all_calls++;
    if (s->no_device_list) return nullptr;
    auto *list = new (std::nothrow) kesta_drv_devices{};
    if (!list) return nullptr;
    for (int32_t i = 0; i < s->device_count && i < KESTA_TD_MAX_DEVICES; ++i)
        if (s->devices[i].present) list->index[list->count++] = i;
    s->live_lists++;
    return list;
}

int32_t DeviceGetDeviceCount(kesta_drv_devices *list)
{
    if (state()->count_override) return state()->count_override;
    return list ? list->count : -1;
}

kesta_drv_device *DeviceGetDevice(kesta_drv_devices *list, int32_t index)
{
    if (!list || index < 0 || index >= list->count) return nullptr;
    if (state()->devices[list->index[index]].null_device) return nullptr;
    return new_device(list->index[index]);
}

int32_t DeviceFreeDevices(kesta_drv_devices *list)
{
    if (list) state()->live_lists--;
    delete list;
    return 1;
}

// This driver's own search ignores case, as some vendors' do.
int32_t DeviceFindDevice(const char *name, kesta_drv_device **out)
{
    kesta_td_state *s = state();
    s->find_calls++;
    if (s->find_result) return s->find_result;
    if (!name || !out) return KESTA_PKI_E_ARGUMENT;
    for (int32_t i = 0; i < s->device_count && i < KESTA_TD_MAX_DEVICES; ++i) {
        if (!s->devices[i].present || strcasecmp(s->devices[i].serial, name) != 0) continue;
        *out = new_device(i);
        return *out ? KESTA_PKI_OK : KESTA_PKI_E_NO_MEMORY;
    }
    return KESTA_PKI_E_NOT_FOUND;
}

int32_t DeviceGetSerialNumber(kesta_drv_device *device, char *buffer, int32_t capacity, int32_t *length)
{
    kesta_td_device *d = script(device);
    if (!d) return KESTA_PKI_E_NULL_HANDLE;
    if (d->serial_result) return d->serial_result;
    return give(d->serial, int32_t(strnlen(d->serial, sizeof d->serial)), buffer, capacity, length);
}

int32_t DeviceGetLabel(kesta_drv_device *device, char *buffer, int32_t capacity, int32_t *length)
{
    kesta_td_device *d = script(device);
    if (!d) return KESTA_PKI_E_NULL_HANDLE;
    if (d->label_not_logged_in > 0) {
        d->label_not_logged_in--;
        return KESTA_PKI_E_NOT_LOGGED_IN;
    }
    return give(d->label, int32_t(strnlen(d->label, sizeof d->label)), buffer, capacity, length);
}

int32_t DeviceVerifyPwd(kesta_drv_device *, int32_t, const char *pin, int32_t *triesLeft)
{
    if (pin && !std::strcmp(pin, "1234")) return KESTA_PKI_OK;
    if (triesLeft) *triesLeft = 3;
    return KESTA_PKI_E_WRONG_PIN;
}

int32_t DeviceChangePwd(kesta_drv_device *, int32_t, const char *, const char *, int32_t *) { return KESTA_PKI_E_NOT_SUPPORTED; }
int32_t DeviceUnlockPwd(kesta_drv_device *, int32_t, const char *, const char *, int32_t *) { return KESTA_PKI_E_NOT_SUPPORTED; }

int32_t DeviceGetPwdRetryNum(kesta_drv_device *, int32_t, int32_t *triesLeft)
{
    if (triesLeft) *triesLeft = 3;
    return KESTA_PKI_OK;
}

int32_t DeviceLockDevice(kesta_drv_device *)
{
    state()->lock_calls++;
    return KESTA_PKI_OK;
}

int32_t DeviceUnlockDevice(kesta_drv_device *)
{
    state()->unlock_calls++;
    return KESTA_PKI_OK;
}

int32_t DeviceFreeDevice(kesta_drv_device *device)
{
    if (device) state()->live_devices--;
    delete device;
    return 1;
}

int32_t DeviceCreateData(kesta_drv_device *, const char *fileName, const unsigned char *, int32_t size)
{
    kesta_td_state *s = state();
    if (!fileName || std::strlen(fileName) >= sizeof s->file_name || size < 0) return KESTA_PKI_E_ARGUMENT;
    if (has_file(fileName)) return KESTA_PKI_E_EXISTS;
    std::strcpy(s->file_name, fileName);
    s->file_exists = 1;
    s->file_length = 0;
    return KESTA_PKI_OK;
}

int32_t DeviceReadData(kesta_drv_device *, const char *fileName, unsigned char *buffer, int32_t capacity,
                       int32_t *length)
{
    if (!has_file(fileName)) return KESTA_PKI_E_NOT_FOUND;
    return give(state()->file_data, state()->file_length, buffer, capacity, length);
}

int32_t DeviceWriteData(kesta_drv_device *, const char *fileName, const unsigned char *data, int32_t length)
{
    kesta_td_state *s = state();
    if (!has_file(fileName)) return KESTA_PKI_E_NOT_FOUND;
    if (length < 0 || size_t(length) > sizeof s->file_data || (length > 0 && !data)) return KESTA_PKI_E_ARGUMENT;
    if (length > 0) std::memcpy(s->file_data, data, size_t(length));
    s->file_length = length;
    return KESTA_PKI_OK;
}

int32_t DeviceDeleteData(kesta_drv_device *, const char *fileName)
{
    if (!has_file(fileName)) return KESTA_PKI_E_NOT_FOUND;
    state()->file_exists = 0;
    return KESTA_PKI_OK;
}

// This driver holds no key pairs; the key entry points answer accordingly.
int32_t DeviceGetKeypairCount(kesta_drv_device *) { return 0; }
kesta_drv_keypair *DeviceGetKeypair(kesta_drv_device *, int32_t) { return nullptr; }
int32_t DeviceFindKeypair(kesta_drv_device *, int32_t, const char *, kesta_drv_keypair **) { return KESTA_PKI_E_NOT_FOUND; }
int32_t DeviceFreeKeypair(kesta_drv_keypair *) { return 1; }
int32_t DeviceGetKeypairLabel(kesta_drv_keypair *, char *, int32_t, int32_t *) { return KESTA_PKI_E_NULL_HANDLE; }
int32_t DeviceGetKeypairType(kesta_drv_keypair *) { return 0; }
int32_t DeviceGetKeypairAlgorithm(kesta_drv_keypair *) { return 0; }
int32_t DeviceGetKeypairBits(kesta_drv_keypair *) { return 0; }
int32_t DeviceGetKeypairMSProvInfo(kesta_drv_keypair *, void *) { return KESTA_PKI_E_NOT_SUPPORTED; }
int32_t DeviceGenerateKeypair(kesta_drv_device *, int32_t, int32_t, const void *, int32_t, const char *,
                              kesta_drv_keypair **) { return KESTA_PKI_E_NOT_SUPPORTED; }
int32_t DeviceImportKeypair(kesta_drv_device *, const unsigned char *, int32_t, int32_t, const char *,
                            kesta_drv_keypair **) { return KESTA_PKI_E_NOT_SUPPORTED; }
int32_t DeviceDeleteKeypair(kesta_drv_keypair *) { return KESTA_PKI_E_NOT_SUPPORTED; }
kesta_drv_publickey *DeviceGetPublicKeyFromKeypair(kesta_drv_keypair *) { return nullptr; }
int32_t DeviceExportPublicKey(kesta_drv_publickey *, unsigned char *, int32_t, int32_t *) { return KESTA_PKI_E_NULL_HANDLE; }
int32_t DeviceImportPublicKey(kesta_drv_device *, const unsigned char *, int32_t, kesta_drv_publickey **) { return KESTA_PKI_E_NOT_SUPPORTED; }
int32_t DeviceGetPublicKeyBits(kesta_drv_publickey *) { return 0; }
int32_t DeviceFreePublicKey(kesta_drv_publickey *) { return 1; }
int32_t DeviceGetPublicKeyAlgorithm(kesta_drv_publickey *) { return 0; }
int32_t DeviceGetCertificateCount(kesta_drv_keypair *) { return 0; }
int32_t DeviceGetCertificate(kesta_drv_keypair *, int32_t, unsigned char *, int32_t, int32_t *) { return KESTA_PKI_E_NOT_FOUND; }
int32_t DeviceDeleteCertificate(kesta_drv_keypair *, int32_t) { return KESTA_PKI_E_NOT_FOUND; }
int32_t DeviceUpdateCertificate(kesta_drv_keypair *, const unsigned char *, int32_t) { return KESTA_PKI_E_NOT_SUPPORTED; }
int32_t DeviceAddCertificate(kesta_drv_keypair *, const unsigned char *, int32_t) { return KESTA_PKI_E_NOT_SUPPORTED; }
int32_t DeviceIsSupportedAlgorithm(kesta_drv_device *, int32_t) { return 0; }
int32_t DeviceIsSupportedAlgorithm2(kesta_drv_device *, int32_t, int32_t, int32_t, const void *) { return 0; }
int32_t DeviceGenerateRandom(kesta_drv_device *, int32_t, unsigned char *) { return KESTA_PKI_E_NOT_SUPPORTED; }
kesta_drv_hash *DeviceNewHash(kesta_drv_device *, int32_t) { return nullptr; }
int32_t DeviceHashUpdate(kesta_drv_hash *, const unsigned char *, int32_t) { return KESTA_PKI_FAIL; }
int32_t DeviceHashFinal(kesta_drv_hash *, unsigned char *, int32_t, int32_t *) { return KESTA_PKI_FAIL; }
int32_t DeviceFreeHash(kesta_drv_hash *) { return 1; }
kesta_drv_mac *DeviceNewMac(kesta_drv_device *, int32_t, const unsigned char *, int32_t, const void *) { return nullptr; }
int32_t DeviceMacUpdate(kesta_drv_mac *, const unsigned char *, int32_t) { return KESTA_PKI_FAIL; }
int32_t DeviceMacFinal(kesta_drv_mac *, unsigned char *, int32_t, int32_t *) { return KESTA_PKI_FAIL; }
int32_t DeviceFreeMac(kesta_drv_mac *) { return 1; }
kesta_drv_cipher *DeviceNewCipher(kesta_drv_device *, int32_t, int32_t, const unsigned char *, int32_t, const void *) { return nullptr; }
int32_t DeviceCipherUpdate(kesta_drv_cipher *, const unsigned char *, int32_t, unsigned char *, int32_t, int32_t *) { return KESTA_PKI_FAIL; }
int32_t DeviceFreeCipher(kesta_drv_cipher *) { return 1; }
int32_t DeviceSign(kesta_drv_keypair *, int32_t, const void *, const unsigned char *, int32_t, unsigned char *, int32_t,
                   int32_t *) { return KESTA_PKI_E_NOT_SUPPORTED; }
int32_t DeviceVerify(kesta_drv_publickey *, int32_t, const void *, const unsigned char *, int32_t, const unsigned char *,
                     int32_t) { return KESTA_PKI_E_NOT_SUPPORTED; }
int32_t DevicePublicKeyEncrypt(kesta_drv_publickey *, int32_t, const void *, const unsigned char *, int32_t,
                               unsigned char *, int32_t, int32_t *) { return KESTA_PKI_E_NOT_SUPPORTED; }
int32_t DevicePrivateKeyDecrypt(kesta_drv_keypair *, int32_t, const void *, const unsigned char *, int32_t,
                                unsigned char *, int32_t, int32_t *) { return KESTA_PKI_E_NOT_SUPPORTED; }
int32_t DeviceExportKeypair(kesta_drv_keypair *, unsigned char *, int32_t, int32_t *) { return KESTA_PKI_E_NOT_SUPPORTED; }
int32_t DeviceKeyAgreement(kesta_drv_keypair *, kesta_drv_publickey *, kesta_drv_keypair *, kesta_drv_publickey *,
                           int32_t, const void *, int32_t, unsigned char *) { return KESTA_PKI_E_NOT_SUPPORTED; }
int32_t DeviceDuplicateHash(kesta_drv_hash *, kesta_drv_hash **) { return KESTA_PKI_E_NOT_SUPPORTED; }
int32_t DeviceImportKeyAndNewCipher(kesta_drv_keypair *, int32_t, const void *, const unsigned char *, int32_t,
                                    int32_t, int32_t, const void *, kesta_drv_cipher **) { return KESTA_PKI_E_NOT_SUPPORTED; }

}  // extern "C"
