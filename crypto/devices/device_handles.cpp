// Device handles, device lists and the enumerations that make them, and the
// per-device operations that are not about keys.
#include "devices.h"
#include "login.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>

struct kesta_pki_device_list {
    std::vector<KESTA_PKI_DEVICE> devices;  // one reference of each
};

namespace kesta::devices {

namespace {

constexpr int32_t kSerialCapacity = 255;
constexpr int32_t kPromptLogin = 1;

// The software device: one static handle, never counted and never freed.
char software_serial[] = "NoSN";
kesta_pki_device software_device = {&software_driver,
                                    0,
                                    nullptr,
                                    0,
                                    0,
                                    KESTA_PKI_CLASS_SOFTWARE,
                                    0,
                                    0,
                                    0,
                                    0,
                                    0,
                                    0,
                                    software_serial,
                                    nullptr,
                                    nullptr,
                                    nullptr,
                                    {},
                                    0,
                                    nullptr,
                                    0};

// Reads a driver text of at most 255 bytes with the buffer rule.
int32_t read_text(int32_t (*get)(kesta_drv_device *, char *, int32_t, int32_t *), kesta_drv_device *device,
                  std::string &out)
{
    return ReadDriverText(get, device, kSerialCapacity, out);
}

KESTA_PKI_DEVICE_LIST new_list()
{
    auto *list = new (std::nothrow) kesta_pki_device_list;
    if (list) {
        try {
            list->devices.reserve(32);
        } catch (const std::bad_alloc &) {
        }
    }
    return list;
}

void append(KESTA_PKI_DEVICE_LIST list, KESTA_PKI_DEVICE device)
{
    try {
        list->devices.push_back(device);
    } catch (const std::bad_alloc &) {
        KestaPKICryptoFreeDevice(device);  // a handle that cannot be kept is dropped
    }
}

// Asks a loaded driver for its devices and adds a handle for each.
void collect(kesta_device_driver *driver, const DeviceEntry &entry, int32_t flags, KESTA_PKI_DEVICE_LIST list)
{
    kesta_drv_devices *devices = driver->fn.DeviceGetAllDevices();
    if (!devices) return;
    int32_t count = driver->fn.DeviceGetDeviceCount(devices);
    for (int32_t i = 0; i < count; ++i) {
        kesta_drv_device *device = driver->fn.DeviceGetDevice(devices, i);
        if (!device) continue;
        KESTA_PKI_DEVICE handle = NewDeviceHandle(driver, device, flags, entry);
        if (!handle) {
            driver->fn.DeviceFreeDevice(device);
            continue;
        }
        append(list, handle);
    }
    driver->fn.DeviceFreeDevices(devices);
}

// Checks and loads the driver of a present entry: the loader's reference, or NULL.
kesta_device_driver *load(const DeviceEntry &entry)
{
    int fd = OpenVerifiedDriver(entry);
    if (fd < 0) return nullptr;
    kesta_device_driver *driver = LoadDriver(entry.library_path, entry.may_unload, fd);
    close(fd);
    return driver;
}

// skip_nocert: entries marked "NoCert" are left out when the flags ask for it.
KESTA_PKI_DEVICE_LIST enumerate(DeviceEntryList &entries, bool skip_nocert, int32_t flags)
{
    KESTA_PKI_DEVICE_LIST list = new_list();
    if (!list) return nullptr;
    for (const auto &entry : entries) {
        if (!entry.present) continue;
        if (skip_nocert && (flags & KESTA_PKI_DEVFLAG_SKIP_NOCERT) && entry.no_cert) continue;
        kesta_device_driver *driver = load(entry);
        if (!driver) continue;
        collect(driver, entry, flags, list);
        ReleaseDriver(driver);
    }
    return list;
}

// The result of a driver operation, retried once after a log-in when the
// driver asks for one and the device wants the user's PIN first.
template <class F>
int32_t with_login(KESTA_PKI_DEVICE device, int32_t prompt, F operation)
{
    return device->must_login ? RetryAfterLogin(device, prompt, operation) : operation();
}

}  // namespace

KESTA_PKI_DEVICE NewDeviceHandle(kesta_device_driver *driver, kesta_drv_device *device, int32_t flags,
                                 const DeviceEntry &entry)
{
    if (!driver || !device) return nullptr;
    std::string serial;
    if (read_text(driver->fn.DeviceGetSerialNumber, device, serial) != KESTA_PKI_OK) return nullptr;
    auto *h = static_cast<kesta_pki_device *>(kesta_malloc(sizeof(kesta_pki_device), __FILE__, __LINE__));
    if (!h) return nullptr;
    *h = kesta_pki_device{};
    h->serial = CopyText(serial.data(), serial.size());
    if (!h->serial) {
        kesta_free(h);
        return nullptr;
    }
    kesta_atomic_set(&h->references, 1);
    kesta_atomic_inc(&driver->references);
    h->driver = driver;
    h->type = entry.type;
    h->device = device;
    h->flags = flags;
    h->must_login = entry.must_login;
    h->device_class = entry.device_class;
    bool usb = entry.device_class == KESTA_PKI_CLASS_USB;
    h->usb_product_id = usb ? entry.product_id : -1;
    h->usb_vendor_id = usb ? entry.vendor_id : -1;
    h->ecb2cbc = entry.ecb2cbc;
    h->ecb2ctr = entry.ecb2ctr;
    h->import_only_enc_keypair = entry.import_only_enc_keypair;
    h->support_lumo_sm2_import = entry.support_lumo_sm2_import;
    h->verify_password = DialogVerifyPassword;
    return h;
}

}  // namespace kesta::devices

using namespace kesta::devices;

extern "C" {

KESTA_EXPORT KESTA_PKI_DEVICE_LIST KestaPKICryptoGetAllDevices(int32_t type, int32_t flags)
{
    if (!library()) return nullptr;
    auto entries = ReadDeviceRegistry();
    if (!entries) return nullptr;
    MarkPresentDevices(&*entries, type);
    return enumerate(*entries, true, flags);
}

KESTA_EXPORT KESTA_PKI_DEVICE_LIST KestaPKICryptoGetAllDevicesEx(const int32_t *types, int32_t count, int32_t flags)
{
    if (!types || count <= 0) return nullptr;
    for (int32_t i = 0; i < count; ++i)
        if (types[i] == -1 || types[i] == 0) return nullptr;
    if (!library()) return nullptr;
    auto entries = ReadDeviceRegistry();
    if (!entries) return nullptr;
    for (int32_t i = 0; i < count; ++i) MarkPresentDevices(&*entries, types[i]);
    return enumerate(*entries, false, flags);
}

KESTA_EXPORT KESTA_PKI_DEVICE_LIST KestaPKICryptoGetUSBDevices(int32_t vendorId, int32_t productId, int32_t flags)
{
    if (!library()) return nullptr;
    auto entries = ReadDeviceRegistry();
    if (!entries) return nullptr;
    char id[32];
    std::snprintf(id, sizeof id, "VID_%04X&PID_%04X", unsigned(vendorId), unsigned(productId));
    MarkUsbIdDevices(&*entries, id);
    return enumerate(*entries, false, flags);
}

KESTA_EXPORT int32_t KestaPKICryptoGetDeviceCount(KESTA_PKI_DEVICE_LIST list)
{
    return list ? int32_t(list->devices.size()) : -1;
}

KESTA_EXPORT KESTA_PKI_DEVICE KestaPKICryptoGetDevice(KESTA_PKI_DEVICE_LIST list, int32_t index)
{
    if (!list || index < 0 || size_t(index) >= list->devices.size()) return nullptr;
    return KestaPKICryptoDupDevice(list->devices[size_t(index)]);
}

KESTA_EXPORT int32_t KestaPKICryptoFreeDevices(KESTA_PKI_DEVICE_LIST list)
{
    if (!list) return KESTA_PKI_OK;
    for (KESTA_PKI_DEVICE d : list->devices) KestaPKICryptoFreeDevice(d);
    delete list;
    return KESTA_PKI_OK;
}

KESTA_EXPORT KESTA_PKI_DEVICE KestaPKICryptoDupDevice(KESTA_PKI_DEVICE device)
{
    if (device && device != &software_device) kesta_atomic_inc(&device->references);
    return device;
}

KESTA_EXPORT int32_t KestaPKICryptoFreeDevice(KESTA_PKI_DEVICE device)
{
    if (!device || device == &software_device) return KESTA_PKI_OK;
    if (!kesta_atomic_dec_and_test(&device->references)) return KESTA_PKI_OK;
    device->driver->fn.DeviceFreeDevice(device->device);
    ReleaseDriver(device->driver);
    ReleaseHandlePin(device);
    kesta_free(device->serial);
    for (char *prompt : device->prompts) kesta_free(prompt);
    kesta_free(device);
    return KESTA_PKI_OK;
}

KESTA_EXPORT KESTA_PKI_DEVICE KestaPKICryptoGetPseudoDevice(void)
{
    return library() ? &software_device : nullptr;
}

KESTA_EXPORT int32_t KestaPKICryptoFindDevice(int32_t type, const char *name, int32_t flags, KESTA_PKI_DEVICE *out)
{
    if (type == 0) {
        if (!out) return KESTA_PKI_E_ARGUMENT;
        *out = KestaPKICryptoGetPseudoDevice();
        return *out ? KESTA_PKI_OK : KESTA_PKI_FAIL;
    }
    if (type == -1) return KESTA_PKI_FAIL;
    if (!out) return KESTA_PKI_E_ARGUMENT;
    *out = nullptr;
    if (!library()) return KESTA_PKI_FAIL;
    auto entries = ReadDeviceRegistry();
    if (!entries) return KESTA_PKI_FAIL;
    MarkPresentDevices(&*entries, type);
    for (const auto &entry : *entries) {
        if (!entry.present || entry.type != type) continue;
        kesta_device_driver *driver = load(entry);
        if (!driver) continue;
        const auto &fn = driver->fn;
        std::optional<int32_t> rc;  // none: the search goes on with the next entry
        auto take = [&](kesta_drv_device *device) {
            *out = device ? NewDeviceHandle(driver, device, flags, entry) : nullptr;
            if (!*out && device) fn.DeviceFreeDevice(device);
            return *out ? KESTA_PKI_OK : KESTA_PKI_FAIL;
        };
        if (!name || !*name) {
            // Without a name the first device of the first present entry decides.
            kesta_drv_devices *devices = fn.DeviceGetAllDevices();
            kesta_drv_device *first = devices ? fn.DeviceGetDevice(devices, 0) : nullptr;
            if (devices) fn.DeviceFreeDevices(devices);
            rc = take(first);
        } else {
            int32_t found = KESTA_PKI_E_NO_ENTRY_POINT;
            kesta_drv_device *device = nullptr;
            if (fn.DeviceFindDevice) found = fn.DeviceFindDevice(name, &device);
            if (found == KESTA_PKI_OK) {
                rc = take(device);
            } else if (found != KESTA_PKI_E_NOT_SUPPORTED && found != KESTA_PKI_E_NO_ENTRY_POINT) {
                rc = KESTA_PKI_FAIL;
            } else if (kesta_drv_devices *devices = fn.DeviceGetAllDevices(); !devices) {
                rc = KESTA_PKI_FAIL;
            } else {
                // Serial numbers compare byte for byte, case included.
                int32_t count = fn.DeviceGetDeviceCount(devices);
                for (int32_t i = 0; i < count && !rc; ++i) {
                    kesta_drv_device *candidate = fn.DeviceGetDevice(devices, i);
                    if (!candidate) continue;
                    std::string serial;
                    if (read_text(fn.DeviceGetSerialNumber, candidate, serial) == KESTA_PKI_OK && serial == name)
                        rc = take(candidate);
                    else
                        fn.DeviceFreeDevice(candidate);
                }
                fn.DeviceFreeDevices(devices);
            }
        }
        ReleaseDriver(driver);
        if (rc) return *rc;
    }
    return KESTA_PKI_FAIL;
}

KESTA_EXPORT int32_t KestaPKICryptoGetSerialNumber(KESTA_PKI_DEVICE device, char **serial)
{
    if (!device) return KESTA_PKI_E_NULL_HANDLE;
    if (!serial) return KESTA_PKI_E_ARGUMENT;
    *serial = CopyText(device->serial, std::strlen(device->serial));
    return *serial ? KESTA_PKI_OK : KESTA_PKI_E_NO_MEMORY;
}

KESTA_EXPORT int32_t KestaPKICryptoGetLabel(KESTA_PKI_DEVICE device, char **label)
{
    if (!device) return KESTA_PKI_E_NULL_HANDLE;
    if (!label) return KESTA_PKI_E_ARGUMENT;
    *label = nullptr;
    auto get = device->driver->fn.DeviceGetLabel;
    if (!get) return KESTA_PKI_E_NO_ENTRY_POINT;
    std::string text;
    int32_t rc = with_login(device, kPromptLogin, [&] { return read_text(get, device->device, text); });
    return rc == KESTA_PKI_OK ? CopyLabel(text, label) : rc;
}

KESTA_EXPORT int32_t KestaPKICryptoGetClass(KESTA_PKI_DEVICE device) { return device ? device->device_class : -1; }

KESTA_EXPORT int32_t KestaPKICryptoGetUsbInfo(KESTA_PKI_DEVICE device, int32_t *vendorId, int32_t *productId)
{
    if (!device) return KESTA_PKI_E_NULL_HANDLE;
    if (!vendorId || !productId) return KESTA_PKI_E_ARGUMENT;
    if (device->device_class != KESTA_PKI_CLASS_USB) return KESTA_PKI_FAIL;
    *vendorId = device->usb_vendor_id;
    *productId = device->usb_product_id;
    return KESTA_PKI_OK;
}

KESTA_EXPORT int32_t KestaPKICryptoLockDevice(KESTA_PKI_DEVICE device)
{
    if (!device) return KESTA_PKI_E_NULL_HANDLE;
    auto f = device->driver->fn.DeviceLockDevice;
    return f ? f(device->device) : KESTA_PKI_E_NO_ENTRY_POINT;
}

KESTA_EXPORT int32_t KestaPKICryptoUnlockDevice(KESTA_PKI_DEVICE device)
{
    if (!device) return KESTA_PKI_E_NULL_HANDLE;
    auto f = device->driver->fn.DeviceUnlockDevice;
    return f ? f(device->device) : KESTA_PKI_E_NO_ENTRY_POINT;
}

// The data-file operations pass the driver's answer through and never log in.
KESTA_EXPORT int32_t KestaPKICryptoCreateData(KESTA_PKI_DEVICE device, const char *fileName,
                                              const unsigned char *access, int32_t size)
{
    if (!device) return KESTA_PKI_E_NULL_HANDLE;
    auto f = device->driver->fn.DeviceCreateData;
    if (!f) return KESTA_PKI_E_NO_ENTRY_POINT;
    if (!access) return KESTA_PKI_E_ARGUMENT;
    return f(device->device, fileName, access, size);
}

KESTA_EXPORT int32_t KestaPKICryptoReadData(KESTA_PKI_DEVICE device, const char *fileName, unsigned char *buffer,
                                            int32_t capacity, int32_t *length)
{
    if (!device) return KESTA_PKI_E_NULL_HANDLE;
    auto f = device->driver->fn.DeviceReadData;
    return f ? f(device->device, fileName, buffer, capacity, length) : KESTA_PKI_E_NO_ENTRY_POINT;
}

KESTA_EXPORT int32_t KestaPKICryptoWriteData(KESTA_PKI_DEVICE device, const char *fileName,
                                             const unsigned char *data, int32_t length)
{
    if (!device) return KESTA_PKI_E_NULL_HANDLE;
    auto f = device->driver->fn.DeviceWriteData;
    return f ? f(device->device, fileName, data, length) : KESTA_PKI_E_NO_ENTRY_POINT;
}

KESTA_EXPORT int32_t KestaPKICryptoDeleteData(KESTA_PKI_DEVICE device, const char *fileName)
{
    if (!device) return KESTA_PKI_E_NULL_HANDLE;
    auto f = device->driver->fn.DeviceDeleteData;
    return f ? f(device->device, fileName) : KESTA_PKI_E_NO_ENTRY_POINT;
}

}  // extern "C"
