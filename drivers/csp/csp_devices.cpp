// CspTokenDev: readers and device records, serial and label, PINs, the token
// transaction, key pairs and their table, public keys, certificates,
// key-provider information and data files.
#include "csp_driver.h"

#include <cstdio>
#include <cstring>
#include <memory>

using namespace csp;

namespace csp {

// Each handle that stores a device pointer (list entry, key pair, public key, cipher) holds one
// reference taken here.
kesta_drv_device *retain(kesta_drv_device *device)
{
    device->references.fetch_add(1);
    return device;
}

// The holder of the last reference disconnects the card and deletes the record; a null device is
// ignored.
void release(kesta_drv_device *device)
{
    if (device && device->references.fetch_sub(1) == 1) {
        if (device->card) HSDisconnectDev(device->card);
        delete device;
    }
}

// Returns the result unchanged, after marking the device logged out on removal, an invalid handle
// or a missing login, so later user_gate checks fail without another round trip to the token.
uint32_t observe(kesta_drv_device *device, uint32_t result)
{
    if (result == HS_E_REMOVED || result == HS_E_INVALID_HANDLE || result == HS_E_NOT_LOGGED_IN)
        device->logged_in = kLoggedOut;
    return result;
}

// Only a user login passes; a security-officer login does not unlock private-key operations.
int32_t user_gate(const kesta_drv_device *device)
{
    return device->logged_in.load() == kUser ? KESTA_PKI_OK : KESTA_PKI_E_NOT_LOGGED_IN;
}

int32_t token_result(uint32_t result)
{
    if (result == HS_OK) return KESTA_PKI_OK;
    if (result == HS_E_NOT_LOGGED_IN) return KESTA_PKI_E_NOT_LOGGED_IN;
    return KESTA_PKI_FAIL;
}

// This is the two-call size pattern: length is always set to size, a null buffer only asks for the
// size, and a short buffer copies nothing. For example, a 3-byte label with capacity 2 gives
// length 3 and KESTA_PKI_E_BUFFER_TOO_SMALL.
int32_t give(const void *data, int32_t size, void *buffer, int32_t capacity, int32_t *length)
{
    *length = size;
    if (!buffer) return KESTA_PKI_OK;
    if (capacity < size) return KESTA_PKI_E_BUFFER_TOO_SMALL;
    if (size > 0) std::memcpy(buffer, data, size_t(size));
    return KESTA_PKI_OK;
}

// The append happens under table_lock, so it does not race with DeviceGetKeypair or
// LoadKeypairTable.
void add_to_table(kesta_drv_device *device, const std::string &container, int32_t keySpec)
{
    std::lock_guard<std::mutex> g(device->table_lock);
    if (device->keypair_count < 0) return;  // an unread table is read again at the next enumeration
    device->table.push_back({container, keySpec, 0});
    device->keypair_count = int32_t(device->table.size());
}

// The new key pair takes a device reference that DeviceFreeKeypair releases. A null device throws,
// which guarded callers turn into their fallback value.
kesta_drv_keypair *new_keypair(kesta_drv_device *device, const std::optional<std::string> &label, int32_t usage,
                               int32_t certificate)
{
    if (!device) throw EKeyException();
    auto *k = new kesta_drv_keypair;
    k->device = retain(device);
    k->label = label;
    k->usage = usage;
    k->certificate = certificate;
    return k;
}

}  // namespace csp

namespace {

// Splits NUL-separated names; empty pieces are skipped.
std::vector<std::string> split_names(const char *buffer, size_t size)
{
    // For example, "a\0\0b" with size 4 gives {"a", "b"}. The loop runs to i == size, so a last
    // name without a terminator is still kept.
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i <= size; ++i) {
        if (i == size || buffer[i] == '\0') {
            if (i > start) out.emplace_back(buffer + start, i - start);
            start = i + 1;
        }
    }
    return out;
}

// Reads the containers and their parameter bits into the key-pair table:
// the exchange key of a container before its signature key.
void LoadKeypairTable(kesta_drv_device *d)
{
    // The token is offered 4095 bytes, so the buffer always keeps a zero at the end. A reported
    // size over 4095 abandons loading and leaves the table and its count as they were.
    std::vector<char> buffer(4096, 0);
    uint32_t size = 4095, count = 0;
    if (observe(d, HSListContainers(d->card, buffer.data(), &size, &count)) != HS_OK || size > 4095) return;
    std::vector<std::string> names = split_names(buffer.data(), size);
    std::lock_guard<std::mutex> g(d->table_lock);
    d->table.clear();
    d->keypair_count = 0;
    // Both the reported count and the names actually split bound the loop. A failed parameter read
    // stops it but keeps the entries gathered so far.
    for (uint32_t i = 0; i < count && i < names.size(); ++i) {
        uint32_t param = 0;
        if (observe(d, HSGetContainerParam(d->card, names[i].c_str(), &param)) != HS_OK) break;
        if (param & HS_CONTAINER_EXCHANGE_KEY)
            d->table.push_back({names[i], 1, (param & 0x3) == 0x3 ? 1 : 0});
        if (param & HS_CONTAINER_SIGNATURE_KEY)
            d->table.push_back({names[i], 2, (param & 0x30000) == 0x30000 ? 1 : 0});
    }
    // The count is recomputed from the table after the loop, including after an early break.
    d->keypair_count = int32_t(d->table.size());
}

// The label is read in two calls; a label longer than kMaxLabel, or a failed read, leaves it
// unset. A failed serial read leaves all zeros, which DeviceGetSerialNumber reports as failure.
kesta_drv_device *OpenDeviceRecord(HSHANDLE card, const std::string &reader)
{
    if (!card) throw EKeyException();
    // The unique_ptr frees the record if label reading or table loading throws, before the caller
    // gets it.
    std::unique_ptr<kesta_drv_device> d(new kesta_drv_device);
    d->card = card;
    d->reader = reader;
    uint32_t length = 0;
    if (HSReadLabel(card, nullptr, &length) == HS_OK && length <= kMaxLabel) {
        std::vector<char> label(size_t(length) + 1, 0);
        uint32_t capacity = length + 1;
        // The label ends at its zero byte or at the end of the buffer, which
        // the library may fill without one.
        if (HSReadLabel(card, label.data(), &capacity) == HS_OK && capacity <= length + 1)
            d->label = std::string(label.data(), strnlen(label.data(), capacity));
    }
    if (HSGetSerial(card, d->serial) != HS_OK) std::memset(d->serial, 0, sizeof d->serial);
    LoadKeypairTable(d.get());
    return d.release();
}

kesta_drv_devices *EnumerateDevices()
{
    uint32_t length = 0;
    // The reader list is sized and then read; any size over kMaxReaderList gives no list at all.
    if (HSListReaders(nullptr, &length) != HS_OK || length > kMaxReaderList) return nullptr;
    std::vector<char> buffer(size_t(length) + 1, 0);
    uint32_t given = length;
    // The second answer is split over the buffer the first one sized.
    if (HSListReaders(buffer.data(), &length) != HS_OK || length > given) return nullptr;
    auto list = std::make_unique<kesta_drv_devices>();
    for (const std::string &name : split_names(buffer.data(), length)) {
        HSHANDLE card = nullptr;
        // Readers that fail to connect are skipped, so the list may be empty or shorter than the
        // reader list.
        if (HSConnectDev(name.c_str(), &card) != HS_OK) continue;
        try {
            list->devices.push_back(OpenDeviceRecord(card, name));
        } catch (...) {
            HSDisconnectDev(card);  // a record that cannot be made is skipped
        }
    }
    return list.release();
}

// Results of the PIN calls: only a wrong PIN is -5 (a locked one tells so
// by 0 tries left); transport and device faults are plain failures.
int32_t pin_result(uint32_t result, int32_t *tries)
{
    // For a locked PIN, tries is forced to 0 so that the caller can tell it apart from a wrong
    // PIN.
    if (result == HS_OK) return KESTA_PKI_OK;
    if (result == HS_E_WRONG_PIN) return KESTA_PKI_E_WRONG_PIN;
    if (result == HS_E_PIN_LOCKED) {
        *tries = 0;
        return KESTA_PKI_E_WRONG_PIN;
    }
    return KESTA_PKI_FAIL;
}

// After a PIN call: a verified PIN logs its holder in; a PIN that was not
// accepted leaves nobody logged in, as the token does.
void after_pin(kesta_drv_device *d, int32_t pinType, uint32_t result)
{
    // Failures other than a wrong or locked PIN leave the cached login state alone, unless observe
    // cleared it.
    observe(d, result);
    if (result == HS_OK)
        d->logged_in = pinType;
    else if (result == HS_E_WRONG_PIN || result == HS_E_PIN_LOCKED)
        d->logged_in = kLoggedOut;
}

bool has_spec(int32_t spec) { return spec == 1 || spec == 2; }

// The token's transaction around a data-file operation.
struct Transaction {
    kesta_drv_device *d;
    bool held;
    explicit Transaction(kesta_drv_device *device)
        : d(device), held(d->card && observe(d, HSBeginTransaction(d->card)) == HS_OK)
    {
    }
    ~Transaction()
    {
        if (held) observe(d, HSEndTransaction(d->card));
    }
};

// Access denied and a missing login both map to KESTA_PKI_E_NOT_LOGGED_IN, so the caller is told
// to log in.
int32_t file_result(uint32_t result)
{
    if (result == HS_OK) return KESTA_PKI_OK;
    if (result == HS_E_FILE_NOT_FOUND) return KESTA_PKI_E_NOT_FOUND;
    if (result == HS_E_ACCESS_DENIED || result == HS_E_NOT_LOGGED_IN) return KESTA_PKI_E_NOT_LOGGED_IN;
    return KESTA_PKI_FAIL;
}

// The right a descriptor gives for one bit: everyone, else the officer, else the user.
uint32_t right_of(const unsigned char *access, unsigned bit)
{
    // The order decides conflicts: a bit set in both access[2] and access[3] gives the
    // security-officer right. A bit set in none of the three bytes gives everyone.
    if (access[1] & bit) return HS_RIGHT_EVERYONE;
    if (access[2] & bit) return HS_RIGHT_SO;
    if (access[3] & bit) return HS_RIGHT_USER;
    return HS_RIGHT_EVERYONE;
}

// A new copy of UTF-16 text in KESTA memory, which the caller frees with
// KestaPKICryptoFreeMemory.
char16_t *wide_copy(const std::u16string &text)
{
    // One extra unit is allocated for the terminating zero written below.
    auto *out = static_cast<char16_t *>(KestaPKICryptoAllocMemory(int32_t((text.size() + 1) * sizeof(char16_t))));
    if (!out) throw EKeyException();
    std::memcpy(out, text.data(), text.size() * sizeof(char16_t));
    out[text.size()] = u'\0';
    return out;
}

std::u16string utf16_of(const std::string &utf8)
{
    // A failed conversion at either step throws EKeyException; the temporary string is freed
    // first.
    kesta_ustring *s = kesta_ustring_newutf8(utf8.c_str(), -1);
    char16_t *w = s ? kesta_ustring_towcs(s) : nullptr;
    kesta_ustring_free(s);
    if (!w) throw EKeyException();
    std::u16string out(w);
    kesta_free(w);
    return out;
}

}  // namespace

extern "C" {

// There is no global state, so start-up and shutdown do nothing.
int32_t DeviceInit(void) { return KESTA_PKI_OK; }
int32_t DeviceEnd(void) { return KESTA_PKI_OK; }

kesta_drv_devices *DeviceGetAllDevices(void)
{
    // nullptr is the fallback value given to guarded.
    return guarded<kesta_drv_devices *>(nullptr, [] { return EnumerateDevices(); });
}

int32_t DeviceGetDeviceCount(kesta_drv_devices *list)
{
    // A null list gives -1 rather than an error code.
    return list ? int32_t(list->devices.size()) : -1;
}

kesta_drv_device *DeviceGetDevice(kesta_drv_devices *list, int32_t index)
{
    if (!list || index < 0 || size_t(index) >= list->devices.size()) return nullptr;
    // The returned device carries its own reference, so it stays valid after DeviceFreeDevices and
    // must be freed with DeviceFreeDevice.
    return retain(list->devices[size_t(index)]);
}

int32_t DeviceFreeDevices(kesta_drv_devices *list)
{
    if (!list) return KESTA_PKI_E_NULL_HANDLE;
    // Each record loses the list's reference; records that other handles still hold stay alive.
    for (auto it = list->devices.rbegin(); it != list->devices.rend(); ++it) release(*it);
    delete list;
    return KESTA_PKI_OK;
}

int32_t DeviceGetSerialNumber(kesta_drv_device *device, char *buffer, int32_t capacity, int32_t *length)
{
    if (!device) return KESTA_PKI_E_NULL_HANDLE;
    if (!length) return KESTA_PKI_FAIL;
    // A zero first byte is treated as no serial, matching the zero fill in OpenDeviceRecord.
    if (device->serial[0] == 0) return KESTA_PKI_FAIL;
    char text[17];
    // 8 serial bytes become 16 uppercase hex digits, and the length of 17 counts the terminator.
    for (int i = 0; i < 8; ++i) std::snprintf(text + 2 * i, 3, "%02X", device->serial[i]);
    return give(text, 17, buffer, capacity, length);
}

int32_t DeviceGetLabel(kesta_drv_device *device, char *buffer, int32_t capacity, int32_t *length)
{
    if (!device) return KESTA_PKI_E_NULL_HANDLE;
    if (!device->label || !length) return KESTA_PKI_FAIL;
    // The length given back includes the terminator.
    return give(device->label->c_str(), int32_t(device->label->size() + 1), buffer, capacity, length);
}

int32_t DeviceVerifyPwd(kesta_drv_device *device, int32_t pinType, const char *pin, int32_t *triesLeft)
{
    if (!device) return KESTA_PKI_E_NULL_HANDLE;
    if (!pin || !device->card || (pinType != 1 && pinType != 2) || !triesLeft) return KESTA_PKI_FAIL;
    *triesLeft = -1;
    // pinType 1 is the user PIN and 2 the security-officer PIN. A successful change also logs in
    // that holder through after_pin.
    uint32_t rv = pinType == 1 ? HSVerifyUserPin(device->card, pin, triesLeft)
                               : HSVerifySOPin(device->card, pin, triesLeft);
    after_pin(device, pinType, rv);
    return pin_result(rv, triesLeft);
}

int32_t DeviceChangePwd(kesta_drv_device *device, int32_t pinType, const char *oldPin, const char *newPin,
                        int32_t *triesLeft)
{
    if (!device) return KESTA_PKI_E_NULL_HANDLE;
    if (!oldPin || !newPin || !device->card || (pinType != 1 && pinType != 2) || !triesLeft) return KESTA_PKI_FAIL;
    *triesLeft = -1;
    uint32_t rv = pinType == 1 ? HSChangeUserPin(device->card, oldPin, newPin, triesLeft)
                               : HSChangeSOPin(device->card, oldPin, newPin, triesLeft);
    after_pin(device, pinType, rv);
    return pin_result(rv, triesLeft);
}

int32_t DeviceUnlockPwd(kesta_drv_device *device, int32_t pinType, const char *soPin, const char *newPin,
                        int32_t *triesLeft)
{
    if (!device) return KESTA_PKI_E_NULL_HANDLE;
    if (!soPin || !newPin || !triesLeft) return KESTA_PKI_E_ARGUMENT;
    if (!device->card) return KESTA_PKI_E_NULL_HANDLE;
    // Only the user PIN can be reset, using the security-officer PIN. Success leaves the login
    // state unchanged, while a wrong or locked officer PIN logs everyone out.
    if (pinType != 1) return KESTA_PKI_E_NOT_SUPPORTED;
    uint32_t rv = observe(device, HSReWriteUserPin(device->card, soPin, newPin, triesLeft));
    if (rv == HS_E_WRONG_PIN || rv == HS_E_PIN_LOCKED) device->logged_in = kLoggedOut;
    return pin_result(rv, triesLeft);
}

int32_t DeviceGetPwdRetryNum(kesta_drv_device *device, int32_t pinType, int32_t *triesLeft)
{
    if (!device) return KESTA_PKI_E_NULL_HANDLE;
    if (!device->card || !triesLeft || (pinType != 1 && pinType != 2)) return KESTA_PKI_FAIL;
    int32_t n = 0;
    // Reading the count needs no login and does not change the login state.
    uint32_t rv = pinType == 1 ? HSGetUserPinRetryNum(device->card, &n) : HSGetSOPinRetryNum(device->card, &n);
    if (observe(device, rv) != HS_OK) return KESTA_PKI_FAIL;
    *triesLeft = n;
    return KESTA_PKI_OK;
}

int32_t DeviceLockDevice(kesta_drv_device *device)
{
    if (!device) return KESTA_PKI_E_NULL_HANDLE;
    // DeviceLockDevice and DeviceUnlockDevice begin and end the token transaction directly and
    // must be called in pairs; the data-file calls open their own transactions as well.
    return device->card && observe(device, HSBeginTransaction(device->card)) == HS_OK ? KESTA_PKI_OK : KESTA_PKI_FAIL;
}

int32_t DeviceUnlockDevice(kesta_drv_device *device)
{
    if (!device) return KESTA_PKI_E_NULL_HANDLE;
    return device->card && observe(device, HSEndTransaction(device->card)) == HS_OK ? KESTA_PKI_OK : KESTA_PKI_FAIL;
}

int32_t DeviceFreeDevice(kesta_drv_device *device)
{
    if (!device) return KESTA_PKI_E_NULL_HANDLE;
    release(device);
    return KESTA_PKI_OK;
}

int32_t DeviceGetKeypairCount(kesta_drv_device *device)
{
    if (!device) return KESTA_PKI_E_NULL_HANDLE;
    std::lock_guard<std::mutex> g(device->table_lock);
    // A negative count means the table was never read, and it is returned as it is.
    return device->keypair_count;
}

kesta_drv_keypair *DeviceGetKeypair(kesta_drv_device *device, int32_t index)
{
    return guarded<kesta_drv_keypair *>(nullptr, [&]() -> kesta_drv_keypair * {
        if (!device || !device->card) return nullptr;
        // The entry is copied under the lock, and the handle is built after the lock is released.
        KeypairEntry entry;
        {
            std::lock_guard<std::mutex> g(device->table_lock);
            if (device->keypair_count < 0 || index < 0 || index >= device->keypair_count) return nullptr;
            entry = device->table[size_t(index)];
        }
        return new_keypair(device, entry.container, entry.key_spec, entry.certificate);
    });
}

int32_t DeviceFindKeypair(kesta_drv_device *device, int32_t usage, const char *label, kesta_drv_keypair **out)
{
    if (!device) return KESTA_PKI_E_NULL_HANDLE;
    // The label names a container, and the handle is made whenever its parameter query succeeds.
    // Usage 2 selects the signature key; any other value selects the exchange key, and the
    // certificate flag comes from the matching mask.
    return guarded(KESTA_PKI_FAIL, [&]() -> int32_t {
        if (out) *out = nullptr;
        if (!device->card || !label || !out) return KESTA_PKI_FAIL;
        uint32_t param = 0;
        if (observe(device, HSGetContainerParam(device->card, label, &param)) != HS_OK) return KESTA_PKI_FAIL;
        bool signature = usage == 2;
        uint32_t bits = signature ? 0x30000u : 0x3u;
        *out = new_keypair(device, std::string(label), signature ? 2 : 1, (param & bits) == bits ? 1 : 0);
        return KESTA_PKI_OK;
    });
}

int32_t DeviceFreeKeypair(kesta_drv_keypair *keypair)
{
    if (!keypair) return KESTA_PKI_E_NULL_HANDLE;
    release(keypair->device);
    delete keypair;
    return KESTA_PKI_OK;
}

int32_t DeviceGetKeypairLabel(kesta_drv_keypair *keypair, char *buffer, int32_t capacity, int32_t *length)
{
    if (!keypair) return KESTA_PKI_E_NULL_HANDLE;
    if (!keypair->device || !keypair->label || !length) return KESTA_PKI_FAIL;
    return give(keypair->label->c_str(), int32_t(keypair->label->size() + 1), buffer, capacity, length);
}

int32_t DeviceGetKeypairType(kesta_drv_keypair *keypair)
{
    if (!keypair) return KESTA_PKI_E_NULL_HANDLE;
    if (!keypair->device) return -1;
    // Usage 2 is reported as 2 and any other value as 1; a handle without a device gives -1.
    return keypair->usage == 2 ? 2 : 1;
}

int32_t DeviceGetKeypairAlgorithm(kesta_drv_keypair *keypair)
{
    if (!keypair) return KESTA_PKI_E_NULL_HANDLE;
    return keypair->device ? KESTA_PKI_KEY_RSA : -1;
}

int32_t DeviceGetKeypairBits(kesta_drv_keypair *keypair)
{
    if (!keypair) return KESTA_PKI_E_NULL_HANDLE;
    return keypair->device ? kRsaBits : -1;
}

int32_t DeviceGetKeypairMSProvInfo(kesta_drv_keypair *keypair, void *provInfo)
{
    if (!keypair) return KESTA_PKI_E_NULL_HANDLE;
    if (!provInfo) return KESTA_PKI_E_ARGUMENT;
    if (!keypair->device || !keypair->label || !has_spec(keypair->usage)) return KESTA_PKI_FAIL;
    // Both strings are in KESTA memory and belong to the caller once stored. If the provider copy
    // throws, the container copy is freed first, so nothing is left behind.
    return guarded(KESTA_PKI_FAIL, [&]() -> int32_t {
        char16_t *container = wide_copy(utf16_of(*keypair->label));
        char16_t *provider = nullptr;
        try {
            provider = wide_copy(u"Token Vendor Cryptographic Service Provider");
        } catch (...) {
            KestaPKICryptoFreeMemory(container);
            throw;
        }
        auto *info = static_cast<kesta_crypt_key_prov_info *>(provInfo);
        info->container_name = container;
        info->provider_name = provider;
        info->provider_type = 1;
        info->flags = 0;
        info->param_count = 0;
        info->params = nullptr;
        info->key_spec = uint32_t(keypair->usage);
        return KESTA_PKI_OK;
    });
}

// The public key shares the key pair's container name and spec and takes its own device reference;
// it holds no blob.
kesta_drv_publickey *DeviceGetPublicKeyFromKeypair(kesta_drv_keypair *keypair)
{
    return guarded<kesta_drv_publickey *>(nullptr, [&]() -> kesta_drv_publickey * {
        if (!keypair || !keypair->device || !keypair->label || !has_spec(keypair->usage)) return nullptr;
        auto *k = new kesta_drv_publickey;
        k->device = retain(keypair->device);
        k->container = keypair->label;
        k->key_spec = keypair->usage;
        return k;
    });
}

// A handle without a device returns its stored blob. Otherwise the DER key is sized, read and
// converted to a KESTA blob, which is handed to the caller and then freed.
int32_t DeviceExportPublicKey(kesta_drv_publickey *publicKey, unsigned char *buffer, int32_t capacity,
                              int32_t *length)
{
    if (!publicKey) return KESTA_PKI_E_NULL_HANDLE;
    if (!length) return KESTA_PKI_FAIL;
    return guarded(KESTA_PKI_FAIL, [&]() -> int32_t {
        kesta_drv_device *d = publicKey->device;
        if (!d) {
            if (!publicKey->blob) return KESTA_PKI_FAIL;
            return give(publicKey->blob, publicKey->blob_length, buffer, capacity, length);
        }
        if (!publicKey->container || !has_spec(publicKey->key_spec) || !d->card) return KESTA_PKI_FAIL;
        const char *name = publicKey->container->c_str();
        uint32_t n = 0;
        if (observe(d, HSExportRSAPubKey(d->card, name, uint32_t(publicKey->key_spec), nullptr, &n)) != HS_OK ||
            n == 0 || n > kMaxPublicKey)
            return KESTA_PKI_FAIL;
        std::vector<unsigned char> der(n);
        uint32_t given = n;
        if (observe(d, HSExportRSAPubKey(d->card, name, uint32_t(publicKey->key_spec), der.data(), &n)) != HS_OK ||
            !answer_fits(n, given))
            return KESTA_PKI_FAIL;
        // The blob is made afresh for every export, so that handles shared
        // between threads never see it replaced.
        unsigned char *blob = nullptr;
        int32_t blob_length = 0;
        if (KestaPKICryptoRSAPubKeyFromDER(der.data(), int32_t(n), &blob, &blob_length) != 1) return KESTA_PKI_FAIL;
        int32_t rv = give(blob, blob_length, buffer, capacity, length);
        KestaPKICryptoFreeMemory(blob);
        return rv;
    });
}

int32_t DeviceGetPublicKeyBits(kesta_drv_publickey *publicKey)
{
    if (!publicKey) return KESTA_PKI_E_NULL_HANDLE;
    return publicKey->device ? kRsaBits : -1;
}

int32_t DeviceGetPublicKeyAlgorithm(kesta_drv_publickey *publicKey)
{
    if (!publicKey) return KESTA_PKI_E_NULL_HANDLE;
    return publicKey->device ? KESTA_PKI_KEY_RSA : -1;
}

int32_t DeviceFreePublicKey(kesta_drv_publickey *publicKey)
{
    if (!publicKey) return KESTA_PKI_E_NULL_HANDLE;
    // The last reference releases the device and the blob.
    if (publicKey->references.fetch_sub(1) == 1) {
        release(publicKey->device);
        KestaPKICryptoFreeMemory(publicKey->blob);
        delete publicKey;
    }
    return KESTA_PKI_OK;
}

int32_t DeviceGetCertificateCount(kesta_drv_keypair *keypair)
{
    if (!keypair) return KESTA_PKI_E_NULL_HANDLE;
    if (!keypair->device || !keypair->label || !has_spec(keypair->usage)) return -1;
    // A key pair has at most one certificate, so the count is 0 or 1 from its flag.
    return keypair->certificate ? 1 : 0;
}

int32_t DeviceGetCertificate(kesta_drv_keypair *keypair, int32_t index, unsigned char *buffer, int32_t capacity,
                             int32_t *length)
{
    if (!keypair) return KESTA_PKI_E_NULL_HANDLE;
    kesta_drv_device *d = keypair->device;
    // Only index 0 exists. outLength is first set to capacity, then to the size the token reports.
    if (index != 0 || !d || !keypair->label || !has_spec(keypair->usage) || !length || !keypair->certificate ||
        !d->card)
        return KESTA_PKI_FAIL;
    *length = capacity;
    const char *name = keypair->label->c_str();
    uint32_t n = 0;
    if (observe(d, HSReadCert(d->card, name, uint32_t(keypair->usage), nullptr, &n)) != HS_OK || n == 0 ||
        n >= kMaxCertificate)
        return KESTA_PKI_FAIL;
    *length = int32_t(n);
    if (!buffer) return KESTA_PKI_OK;
    // The comparison is done in 64 bits, so a negative capacity counts as too small instead of
    // wrapping to a large unsigned value.
    if (int64_t(n) > capacity) return KESTA_PKI_E_BUFFER_TOO_SMALL;
    n = uint32_t(capacity);
    if (observe(d, HSReadCert(d->card, name, uint32_t(keypair->usage), buffer, &n)) != HS_OK ||
        !answer_fits(n, uint32_t(capacity)))
        return KESTA_PKI_FAIL;
    *length = int32_t(n);
    return KESTA_PKI_OK;
}

int32_t DeviceUpdateCertificate(kesta_drv_keypair *keypair, const unsigned char *der, int32_t length)
{
    if (!keypair) return KESTA_PKI_E_NULL_HANDLE;
    kesta_drv_device *d = keypair->device;
    if (!d || !keypair->label || !has_spec(keypair->usage) || !der || length <= 0 || !d->card) return KESTA_PKI_FAIL;
    if (user_gate(d) != KESTA_PKI_OK) return KESTA_PKI_E_NOT_LOGGED_IN;
    uint32_t rv = observe(d, HSWriteCert(d->card, keypair->label->c_str(), uint32_t(keypair->usage), der,
                                         uint32_t(length)));
    if (rv != HS_OK) return token_result(rv);
    // The flag is set on this handle, and the loop below also sets it on matching table entries.
    keypair->certificate = 1;
    // Key pairs taken from this device later see the certificate too.
    std::lock_guard<std::mutex> g(d->table_lock);
    // Entries match on both container and spec, so the other key in the same container keeps its
    // own flag.
    for (KeypairEntry &e : d->table)
        if (e.container == *keypair->label && e.key_spec == keypair->usage) e.certificate = 1;
    return KESTA_PKI_OK;
}

int32_t DeviceCreateData(kesta_drv_device *device, const char *fileName, const unsigned char *access, int32_t size)
{
    if (!device) return KESTA_PKI_E_NULL_HANDLE;
    if (!fileName || !access) return KESTA_PKI_E_ARGUMENT;
    // The existence check and the creation happen in one transaction.
    Transaction t(device);
    if (!t.held) return KESTA_PKI_FAIL;
    uint32_t flags = 0;
    if (observe(device, HSHasFileExist(device->card, fileName, &flags)) != HS_OK) return KESTA_PKI_FAIL;
    if (flags & HS_FILE_EXISTS) return KESTA_PKI_E_EXISTS;
    // The descriptor is checked only after existence, so an existing file reports
    // KESTA_PKI_E_EXISTS even when the descriptor is bad.
    if (access[0] < 4 || access[0] > 127) return KESTA_PKI_E_ARGUMENT;
    if (size <= 0) return KESTA_PKI_FAIL;
    // Each of the bits 0x4, 0x1 and 0x2 gets its own right from the descriptor bytes through
    // right_of.
    HS_FILEINFO file{fileName, right_of(access, 0x4), right_of(access, 0x1), right_of(access, 0x2),
                     uint32_t(size), 0, 0};
    return observe(device, HSCreateFile(device->card, file)) == HS_OK ? KESTA_PKI_OK : KESTA_PKI_FAIL;
}

int32_t DeviceReadData(kesta_drv_device *device, const char *fileName, unsigned char *buffer, int32_t capacity,
                       int32_t *length)
{
    if (!device) return KESTA_PKI_E_NULL_HANDLE;
    if (!fileName || !length) return KESTA_PKI_E_ARGUMENT;
    Transaction t(device);
    if (!t.held) return KESTA_PKI_FAIL;
    uint32_t size = 0;
    uint32_t rv = observe(device, HSGetFileSize(device->card, fileName, &size));
    if (rv != HS_OK) return file_result(rv);
    // Files over kMaxDataFile are refused before anything is copied; a null buffer only reports
    // the size.
    if (size > kMaxDataFile) return KESTA_PKI_FAIL;
    *length = int32_t(size);
    if (!buffer) return KESTA_PKI_OK;
    if (capacity < 0 || uint32_t(capacity) < size) return KESTA_PKI_E_BUFFER_TOO_SMALL;
    uint32_t n = uint32_t(capacity);
    // The whole file is read from offset 0 into the caller's buffer.
    rv = observe(device, HSReadFile(device->card, fileName, 0, buffer, &n));
    if (rv != HS_OK) return file_result(rv);
    if (n > uint32_t(capacity)) return KESTA_PKI_FAIL;
    *length = int32_t(n);
    return KESTA_PKI_OK;
}

int32_t DeviceWriteData(kesta_drv_device *device, const char *fileName, const unsigned char *data, int32_t length)
{
    if (!device) return KESTA_PKI_E_NULL_HANDLE;
    if (!fileName || !data || length <= 0) return KESTA_PKI_E_ARGUMENT;
    Transaction t(device);
    if (!t.held) return KESTA_PKI_FAIL;
    uint32_t size = 0;
    uint32_t rv = observe(device, HSGetFileSize(device->card, fileName, &size));
    if (rv != HS_OK) return file_result(rv);
    if (size < uint32_t(length)) return KESTA_PKI_FAIL;  // writing never grows a file
    // Data is written from offset 0, so a shorter write leaves the rest of the file as it was.
    return file_result(observe(device, HSWriteFile(device->card, fileName, 0, data, uint32_t(length))));
}

int32_t DeviceDeleteData(kesta_drv_device *device, const char *fileName)
{
    if (!device) return KESTA_PKI_E_NULL_HANDLE;
    if (!fileName) return KESTA_PKI_E_ARGUMENT;
    Transaction t(device);
    if (!t.held) return KESTA_PKI_FAIL;
    // A missing file gives KESTA_PKI_E_NOT_FOUND through file_result.
    return file_result(observe(device, HSDeleteFile(device->card, fileName)));
}

}  // extern "C"
