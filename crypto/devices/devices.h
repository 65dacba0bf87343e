// The device layer's internal interface: library start, the driver registry,
// the driver loader and the device handle.
#pragma once

#include <kesta/crypto.h>
#include <kesta/device.h>
#include <kesta/platform.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

// A device handle. The reference count is changed atomically; the other
// fields are set when the handle is made (or by the caller's own setters).
struct kesta_pki_device {
    kesta_device_driver *driver;   // one reference held
    int32_t type;
    kesta_drv_device *device;      // owned; DeviceFreeDevice at the last release
    int32_t flags;                 // the enumeration's KESTA_PKI_DEVFLAG_* bits
    int32_t must_login;
    int32_t device_class;
    int32_t usb_product_id;        // -1 unless the class is USB
    int32_t usb_vendor_id;
    int32_t ecb2cbc;
    int32_t ecb2ctr;
    int32_t import_only_enc_keypair;
    int32_t support_lumo_sm2_import;
    char *serial;                  // NUL-terminated
    char *pin;                     // the PIN kept in the handle, wiped when freed
    int32_t (*verify_password)(void *parent, KESTA_PKI_DEVICE device, int32_t pin_type,
                               const char *prompt, char **pin_out);
    void *window;
    char *prompts[8];
    int32_t logged_in;
    kesta_time *pin_time;
    volatile int32_t references;
};

namespace kesta::devices {

// --- Library start -------------------------------------------------------------

// The locks made once per process when the device layer is first used.
struct Library {
    kesta_lock *driver_cache = nullptr;
    kesta_lock *pin_cache = nullptr;
    kesta_lock *trust_environment = nullptr;
    kesta_lock *curve_table = nullptr;
};

// The started library, or NULL when the start failed (every call then fails).
const Library *library();

// --- The driver registry: HKLM "Software\KESTA\PKI\Devices" ----------------------

inline constexpr const char *kDevicesKey = "Software\\KESTA\\PKI\\Devices";

// One subkey of the driver registry.
struct DeviceEntry {
    int32_t device_class = 0;
    int32_t type = 0;
    std::string name;                   // the subkey's name
    std::vector<std::string> ids;       // "idstring" texts (classes USB and PCSC)
    std::string library_path;           // "dllpath"
    std::vector<unsigned char> signature;
    int32_t present = 0;
    int32_t must_login = 0;
    int32_t vendor_id = 0;              // of the USB interface that matched
    int32_t product_id = 0;
    int32_t ecb2cbc = 0;
    int32_t ecb2ctr = 0;
    int32_t import_only_enc_keypair = 0;
    int32_t support_lumo_sm2_import = 0;
    int32_t no_cert = 0;
    std::optional<std::string> display_name;
    int32_t multi_device = 0;
    int32_t server = 0;
    int32_t may_unload = 1;
};

using DeviceEntryList = std::vector<DeviceEntry>;

// Every readable entry in registry order; nothing when the key cannot be opened.
std::optional<DeviceEntryList> ReadDeviceRegistry();
// The presence pass over the entries of one type (-1: all). 1, or 0 for NULL.
int MarkPresentDevices(DeviceEntryList *list, int32_t type);
// Marks present the USB entries that list this "VID_vvvv&PID_pppp" text.
int MarkUsbIdDevices(DeviceEntryList *list, const char *usb_id);
// "VID_vvvv&PID_pppp" (case and leading zeros free): 1 with the two ids, else 0.
int ParseUsbId(const char *text, int32_t length, int32_t *vendor_id, int32_t *product_id);

// --- Driver files and the loader ---------------------------------------------

// The public key that signs driver libraries, from the built-in certificate;
// NULL when the certificate does not give a signing RSA key.
kesta_crypto_rsakey *DriverSigningKey();
// Opens the entry's library file and checks its signature on that open file:
// the descriptor (to be loaded through and closed by the caller), or -1.
int OpenVerifiedDriver(const DeviceEntry &entry);
// 1 when the entry's library file carries a valid signature, else 0.
int CheckDriverFile(const DeviceEntry &entry);
// The cached driver of this path with one more reference, or the library
// loaded through the verified descriptor fd, bound, checked and initialised.
kesta_device_driver *LoadDriver(const std::string &path, int32_t may_unload, int fd);
// Drops one reference; the last one of a driver that may unload ends and unloads it.
void ReleaseDriver(kesta_device_driver *driver);

// A NUL-terminated copy of length bytes in KestaPKICryptoAllocMemory memory, or NULL.
char *CopyText(const char *text, size_t length);
// A driver's label handed to the caller as a new text: 1, 0 when it is not
// UTF-8 (the system's multibyte code page, so it cannot be converted), -3.
int32_t CopyLabel(const std::string &text, char **out);

// Reads a driver text of at most capacity (up to 1,023) bytes with the
// buffer rule: 1 and the text up to its first NUL, or the driver's code (0
// for a length outside the buffer).
template <class Handle>
int32_t ReadDriverText(int32_t (*get)(Handle *, char *, int32_t, int32_t *), Handle *handle, int32_t capacity,
                       std::string &out)
{
    char buf[1024] = {};
    if (capacity < 0 || capacity >= int32_t(sizeof buf)) return KESTA_PKI_FAIL;
    int32_t length = 0;
    int32_t rc = get(handle, buf, capacity, &length);
    if (rc != KESTA_PKI_OK) return rc;
    if (length < 0 || length > capacity) return KESTA_PKI_FAIL;
    out.assign(buf, strnlen(buf, size_t(length)));
    return KESTA_PKI_OK;
}

// Reads a driver value under the buffer rule into new KestaPKICryptoAllocMemory
// memory: call(buffer, capacity, &length) is made once with no buffer for the
// length, then with a buffer of that length. 1 with *out and *length; else
// *out stays NULL and the result is the driver's code, 0 for a length outside
// the buffer, or -3.
template <class Call> int32_t ReadDriverBlob(Call call, unsigned char **out, int32_t *length)
{
    *out = nullptr;
    int32_t needed = 0;
    int32_t rc = call(static_cast<unsigned char *>(nullptr), 0, &needed);
    if (rc != KESTA_PKI_OK) return rc;
    if (needed < 0) return KESTA_PKI_FAIL;
    auto *buffer = static_cast<unsigned char *>(KestaPKICryptoAllocMemory(needed > 0 ? needed : 1));
    if (!buffer) return KESTA_PKI_E_NO_MEMORY;
    int32_t written = needed;
    rc = call(buffer, needed, &written);
    if (rc == KESTA_PKI_OK && (written < 0 || written > needed)) rc = KESTA_PKI_FAIL;
    if (rc != KESTA_PKI_OK) {
        KestaPKICryptoFreeMemory(buffer);
        return rc;
    }
    *out = buffer;
    *length = written;
    return KESTA_PKI_OK;
}

// --- Device handles -----------------------------------------------------------

// The software device's driver record: static, never loaded or released.
extern kesta_device_driver software_driver;

// The device's answer to whether it runs the algorithm for the operation
// (KESTA_PKI_OP_*), through DeviceIsSupportedAlgorithm2 when the driver has
// it, else DeviceIsSupportedAlgorithm, which knows only the algorithm.
bool IsAlgorithmSupported(KESTA_PKI_DEVICE device, int32_t algorithm, int32_t bits, int32_t operation,
                          const void *param);

// A new handle of a driver device (which it then owns), or NULL (the device is
// then still the caller's).
KESTA_PKI_DEVICE NewDeviceHandle(kesta_device_driver *driver, kesta_drv_device *device, int32_t flags,
                                 const DeviceEntry &entry);

// --- Key derivation -------------------------------------------------------------

// The counter KDF of ANSI X9.63 (the SM2 key derivation when info is empty):
// the first length bytes of Hash(secret || counter || info) for counter = 1,
// 2, ... as 4 bytes big-endian, each block on a fresh hash handle of the
// device layer. true on success (at once for length 0).
bool CounterKdf(int32_t hash_id, const unsigned char *secret, int32_t secret_length, const unsigned char *info,
                int32_t info_length, unsigned char *out, int32_t length);

}  // namespace kesta::devices

// Hooks that later parts of the library provide; until then they answer as
// a library without those parts would.
extern "C" {
// Sets up the software device's key-pair table: 1 on success.
int kesta_softdevice_table_setup(void);
void kesta_softdevice_table_teardown(void);
// Sets up the certificate layer's trust-and-store state: 1 on success.
int kesta_trust_state_setup(void);
void kesta_trust_state_teardown(void);
}
