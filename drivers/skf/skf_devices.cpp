// SkfTokenDev: loading and settings, device enumeration and naming, device
// and key-pair records with their references, PINs, the token lock,
// certificates, the support query and random numbers.
#include "skf_driver.h"

#include <kesta/log.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

using namespace skfdrv;

namespace skfdrv {

// Handle of the loaded token library. DeviceInit sets it and unload_library clears it, so it is
// non-null only between a successful load and the next unload.
kesta_dso *g_library = nullptr;
// Table of token library entry points, filled by DeviceInit through SKF_BIND. unload_library
// resets it to all-null, so every skf call here assumes DeviceInit has succeeded.
SkfLibrary skf{};
// Read from the HasSM3 setting at init. DeviceIsSupportedAlgorithm2 reports SM3 hashing only when
// this is non-zero and the token also reports the capability.
int32_t g_has_sm3 = 0;
// DeviceInit replaces this with read_max_operation, which keeps it positive and a multiple of 16;
// 1024 holds until then.
int32_t g_max_operation = 1024;
int32_t g_lumo_sm2_import = 0;
// Pseudo device from KestaPKICryptoGetPseudoDevice. DeviceInit fails and unloads the library when
// none is returned, and DeviceEnd frees it.
KESTA_PKI_DEVICE g_software = nullptr;

// Waits without limit for the token lock, and a record with no connection never locks. Each
// success must be paired with unlock_token on every path.
bool lock_token(kesta_drv_device *d) { return d->dev && skf.SKF_LockDev(d->dev, kWaitForever) == SAR_OK; }
void unlock_token(kesta_drv_device *d) { skf.SKF_UnlockDev(d->dev); }

// True for the standard not-logged-in code, and also for kVendorNotLoggedIn when the caller says
// the call can answer with the vendor code.
bool not_logged_in(ULONG rc, bool vendor_code)
{
    return rc == SAR_USER_NOT_LOGGED_IN || (vendor_code && rc == kVendorNotLoggedIn);
}

// The contract's buffer rule.
int32_t give(const void *data, int32_t size, void *buffer, int32_t capacity, int32_t *length)
{
    *length = size;
    // A null buffer is a size query: length already holds the needed size, so the caller can
    // allocate and call again.
    if (!buffer) return KESTA_PKI_OK;
    // Length still reports the full size here. For example, a 20-byte name with capacity 16 gives
    // the error with *length 20, and nothing is copied.
    if (capacity < size) return KESTA_PKI_E_BUFFER_TOO_SMALL;
    std::memcpy(buffer, data, size_t(size));
    return KESTA_PKI_OK;
}

// Each reference taken here, by DeviceGetDevice or DeviceGetKeypair, must be dropped by
// DeviceFreeDevice or DeviceFreeKeypair; the record is destroyed when the count reaches zero.
void add_reference(kesta_drv_device *d) { kesta_atomic_inc(&d->outside); }

// Returns false when the allocation fails, leaving text_ null.
bool NameList::reserve(ULONG capacity)
{
    // Drops any earlier list first, so reserve can be called again with a bigger capacity.
    kesta_free(text_);
    // Two extra zeroed bytes keep the double-NUL end that first and next_name rely on, even when
    // the library fills every byte of capacity.
    text_ = alloc_zeroed<char>(size_t(capacity) + 2);
    return text_ != nullptr;
}

// Logs a size answer beyond kMaxSize instead of allocating for it.
void NameList::refuse(const char *what, ULONG size)
{
    char line[160];
    std::snprintf(line, sizeof line, "SkfTokenDev: the %s of the token library needs %lu bytes, more than %lu; ignored",
                  what, static_cast<unsigned long>(size), static_cast<unsigned long>(kMaxSize));
    kesta_log_write(KESTA_LOG_WARNING, line);
}

}  // namespace skfdrv

namespace {

// ---------------------------------------------------------------------------
// Public keys and key pairs

// A "_PUBKEY_" blob from an RSAPUBLICKEYBLOB or ECCPUBLICKEYBLOB.
bool public_key_from_blob(int32_t key_type, const unsigned char *raw, PublicKey *out)
{
    unsigned char *blob = nullptr;
    int32_t length = 0;
    int rc = 0;
    if (key_type == KESTA_PKI_KEY_RSA) {
        RSAPUBLICKEYBLOB b;
        std::memcpy(&b, raw, sizeof b);
        // The modulus sits right-aligned in a fixed MAX_RSA_MODULUS_LEN array. For BitLen 1024, n
        // is 128 and the encoder reads the last 128 bytes; a zero length or one wider than the
        // array is refused.
        int32_t n = int32_t((b.BitLen + 7) / 8);
        if (b.BitLen == 0 || n > MAX_RSA_MODULUS_LEN) return false;
        // The public exponent is passed as its whole 4-byte field.
        rc = KestaPKICryptoEncodeRSAPubKey(b.Modulus + MAX_RSA_MODULUS_LEN - n, n, b.PublicExponent, 4, &blob, &length);
        out->bits = int32_t(b.BitLen);
    } else {
        ECCPUBLICKEYBLOB b;
        std::memcpy(&b, raw, sizeof b);
        // Coordinates are right-aligned in 64-byte fields. A 256-bit SM2 key gives n 32, so X and
        // Y are read from offset 32 of each field.
        int32_t n = int32_t((b.BitLen + 7) / 8);
        if (b.BitLen == 0 || n > 64) return false;
        rc = KestaPKICryptoEncodeECCPubKey(KESTA_PKI_CURVE_SM2, b.XCoordinate + 64 - n, n, b.YCoordinate + 64 - n, n,
                                           &blob, &length);
        out->bits = int32_t(b.BitLen);
    }
    // The encoder signals success with 1. A blob that does not fit the fixed PublicKey buffer is
    // refused rather than cut, and out is left unchanged on every failure.
    bool ok = rc == 1 && blob && length > 0 && length <= int32_t(sizeof out->blob);
    if (ok) {
        std::memcpy(out->blob, blob, size_t(length));
        out->blob_length = length;
        out->key_type = key_type;
    }
    // The encoder's buffer is released on success and failure alike, because out holds its own
    // copy.
    KestaPKICryptoFreeMemory(blob);
    return ok;
}

}  // namespace

namespace skfdrv {

// Accepts null and frees the label and the cached certificate. The container handle is not closed
// here; it stays in the device record's container array, which release_record_memory closes.
void free_keypair(kesta_drv_keypair *k)
{
    if (!k) return;
    kesta_free(k->label);
    kesta_free(k->cert);
    kesta_free(k);
}

kesta_drv_keypair *new_keypair(kesta_drv_device *d, const char *label, int32_t usage, HCONTAINER container,
                               int32_t key_type, const unsigned char *raw)
{
    // The key pair borrows container from the device. On a failed label copy or a blob that cannot
    // be encoded, the partial record is freed and null returned.
    auto *k = alloc_zeroed<kesta_drv_keypair>();
    if (!k) return nullptr;
    k->device = d;
    k->label = kesta_strdup(label, __FILE__, __LINE__);
    k->usage = usage;
    k->key_type = key_type;
    k->container = container;
    if (!k->label || !public_key_from_blob(key_type, raw, &k->public_key)) {
        free_keypair(k);
        return nullptr;
    }
    // The bits are copied from the decoded public key, so DeviceGetKeypairBits needs no decode.
    k->bits = k->public_key.bits;
    return k;
}

// Exports a container's public key (signature or encryption) into raw,
// which holds an RSAPUBLICKEYBLOB or an ECCPUBLICKEYBLOB.
bool export_public_key(HCONTAINER container, bool sign, int32_t key_type, unsigned char *raw)
{
    const ULONG given = key_type == KESTA_PKI_KEY_RSA ? sizeof(RSAPUBLICKEYBLOB) : sizeof(ECCPUBLICKEYBLOB);
    // Zeroing first leaves the unused leading bytes of the right-aligned fields zero for
    // public_key_from_blob.
    std::memset(raw, 0, given);
    ULONG size = given;
    // The reported size must also fit what was offered, so a library answering with more than it
    // was given counts as a failure.
    return skf.SKF_ExportPublicKey(container, sign ? TRUE : FALSE, raw, &size) == SAR_OK && answer_fits(size, given);
}

}  // namespace skfdrv

namespace {

// ---------------------------------------------------------------------------
// Device records

kesta_drv_device *new_record(DEVHANDLE dev, HAPPLICATION app, const DEVINFO &info, const char *application)
{
    // The reference count starts at 1 for the list or caller that receives the record. On any
    // allocation failure the partial record is undone and null returned.
    auto *d = alloc_zeroed<kesta_drv_device>();
    if (!d) return nullptr;
    d->dev = dev;
    d->app = app;
    d->info = info;
    // no_application marks a token-only record, and PIN calls refuse it.
    d->no_application = app ? 0 : 1;
    // SerialNumber need not be NUL terminated, so it is copied into a zeroed buffer one byte
    // larger. The name becomes the serial, or serial::application such as "A1B2::KESTA SM2".
    char serial[sizeof info.SerialNumber + 1] = {};
    std::memcpy(serial, info.SerialNumber, sizeof info.SerialNumber);
    std::string name = serial;
    if (application) name += std::string("::") + application;
    d->name = kesta_strdup(name.c_str(), __FILE__, __LINE__);
    d->guard = kesta_lock_new();
    if (!d->name || !d->guard) {
        kesta_free(d->name);
        kesta_lock_free(d->guard);
        kesta_free(d);
        return nullptr;
    }
    kesta_atomic_set(&d->outside, 1);
    return d;
}

// Frees a record's memory and closes its containers and application; the
// connection is the caller's.
void release_record_memory(kesta_drv_device *d)
{
    // Hashes and ciphers are only freed here, without closing their handles; destroy closes them
    // first.
    for (int32_t i = 0; i < d->keypair_count; ++i) free_keypair(d->keypairs[i]);
    kesta_free(d->keypairs);
    // Containers are closed while the application handle is still open; destroy closes the
    // application only afterwards.
    for (int32_t i = 0; i < d->container_count; ++i) skf.SKF_CloseContainer(d->containers[i]);
    kesta_free(d->containers);
    kesta_free(d->hashes);
    kesta_free(d->ciphers);
    kesta_free(d->name);
    kesta_lock_free(d->guard);
    kesta_free(d);
}

// The record of one application: its containers opened and their public
// keys read once. NULL when memory runs out.
kesta_drv_device *new_application_record(DEVHANDLE dev, HAPPLICATION app, const DEVINFO &info,
                                         const char *application)
{
    kesta_drv_device *d = new_record(dev, app, info, application);
    if (!d) return nullptr;
    NameList names;
    auto *labels = static_cast<char **>(nullptr);
    int32_t label_count = 0, label_capacity = 0;
    // Containers start with 128 slots and grow by 32 through append.
    d->container_capacity = 128;
    d->containers = alloc_zeroed<HCONTAINER>(size_t(d->container_capacity));
    bool ok = d->containers != nullptr;
    if (ok)
        names.fill(4096, "container list",
                   [&](LPSTR text, ULONG *size) { return skf.SKF_EnumContainer(app, text, size); });
    // The container names form a double-NUL list, walked with next_name until the empty name.
    for (const char *name = names.first(); ok && *name; name = next_name(name)) {
        HCONTAINER c = nullptr;
        // A container that will not open is skipped without a label, so labels[i] stays matched to
        // containers[i].
        if (skf.SKF_OpenContainer(app, const_cast<char *>(name), &c) != SAR_OK) continue;
        char *label = kesta_strdup(name, __FILE__, __LINE__);
        if (!label || !append(d->containers, d->container_count, d->container_capacity, 32, c) ||
            !append(labels, label_count, label_capacity, 32, label)) {
            // Ownership passes to an array only once append has stored the item. So each check
            // frees the label, or closes the container, only when it is not that array's last
            // entry.
            if (label && (label_count == 0 || labels[label_count - 1] != label)) kesta_free(label);
            if (d->container_count == 0 || d->containers[d->container_count - 1] != c) skf.SKF_CloseContainer(c);
            ok = false;
        }
    }
    if (ok) {
        // Each container gives at most two key pairs, signature and encryption, so twice the count
        // plus 64 seldom needs growth.
        d->keypair_capacity = 2 * d->container_count + 64;
        d->keypairs = alloc_zeroed<kesta_drv_keypair *>(size_t(d->keypair_capacity));
        ok = d->keypairs != nullptr;
    }
    for (int32_t i = 0; ok && i < d->container_count; ++i) {
        ULONG type = 0;
        // Containers whose type cannot be read, or is neither RSA nor ECC, are skipped.
        if (skf.SKF_GetContainerType(d->containers[i], &type) != SAR_OK) continue;
        if (type != CONTAINER_TYPE_RSA && type != CONTAINER_TYPE_ECC) continue;
        int32_t key_type = type == CONTAINER_TYPE_RSA ? KESTA_PKI_KEY_RSA : KESTA_PKI_KEY_EC;
        for (int usage : {KESTA_PKI_USAGE_SIGNATURE, KESTA_PKI_USAGE_ENCRYPTION}) {
            unsigned char raw[sizeof(RSAPUBLICKEYBLOB)];
            // A missing or unencodable key for one usage drops only that key pair, not the record.
            if (!export_public_key(d->containers[i], usage == KESTA_PKI_USAGE_SIGNATURE, key_type, raw)) continue;
            kesta_drv_keypair *k = new_keypair(d, labels[i], usage, d->containers[i], key_type, raw);
            if (!k) continue;
            if (!append(d->keypairs, d->keypair_count, d->keypair_capacity, 32, k)) free_keypair(k);
        }
    }
    // The labels were needed only to name key pairs, and each key pair keeps its own copy.
    for (int32_t i = 0; i < label_count; ++i) kesta_free(labels[i]);
    kesta_free(labels);
    if (!ok) {
        release_record_memory(d);
        return nullptr;
    }
    // The application name limits the algorithms offered: "KESTA RSA" allows RSA only, "KESTA SM2"
    // SM2 only, and any other name both. DeviceIsSupportedAlgorithm2 reads these flags.
    if (!std::strcmp(application, "KESTA RSA")) {
        d->rsa_permitted = 1;
    } else if (!std::strcmp(application, "KESTA SM2")) {
        d->sm2_permitted = 1;
    } else {
        d->rsa_permitted = d->sm2_permitted = 1;
    }
    return d;
}

// The names of the present tokens.
ULONG enum_tokens(LPSTR text, ULONG *size) { return skf.SKF_EnumDev(TRUE, text, size); }

// Connects to a token, takes its lock and reads DEVINFO; closes what it
// opened on failure. fatal_lock: a failed lock is reported apart.
enum class Open { ok, no_connect, no_lock, no_info };
// On success the connection is left locked and owned by the caller, who must unlock and disconnect
// it or hand it to a record. On each failure, whatever had been opened is closed again.
Open open_token(const char *name, DEVHANDLE *dev, DEVINFO *info)
{
    *dev = nullptr;
    if (skf.SKF_ConnectDev(const_cast<char *>(name), dev) != SAR_OK) return Open::no_connect;
    if (skf.SKF_LockDev(*dev, kWaitForever) != SAR_OK) {
        skf.SKF_DisConnectDev(*dev);
        return Open::no_lock;
    }
    std::memset(info, 0, sizeof *info);
    if (skf.SKF_GetDevInfo(*dev, info) != SAR_OK) {
        skf.SKF_UnlockDev(*dev);
        skf.SKF_DisConnectDev(*dev);
        return Open::no_info;
    }
    return Open::ok;
}

// Grows the list's item array 64 slots at a time.
bool list_append(kesta_drv_devices *list, kesta_drv_device *d)
{
    return append(list->items, list->count, list->capacity, 64, d);
}

// Opens every application of one token as a device of the list.
void enumerate_token(kesta_drv_devices *list, const char *token)
{
    DEVHANDLE dev = nullptr;
    DEVINFO info;
    // A token that cannot be opened is left out of the list entirely.
    if (open_token(token, &dev, &info) != Open::ok) return;
    NameList apps;
    apps.fill(1024, "application list",
              [&](LPSTR text, ULONG *size) { return skf.SKF_EnumApplication(dev, text, size); });
    bool added = false;
    // Each application that yields a record takes the current connection. A fresh connection is
    // then opened for the next application, so every record holds its own DEVHANDLE.
    for (const char *app = apps.first(); *app;) {
        HAPPLICATION h = nullptr;
        if (skf.SKF_OpenApplication(dev, const_cast<char *>(app), &h) == SAR_OK) {
            skf.SKF_ClearSecureState(h);  // every device starts logged out
            kesta_drv_device *d = new_application_record(dev, h, info, app);
            if (!d) {
                skf.SKF_CloseApplication(h);
            } else if (!list_append(list, d)) {
                // If the list cannot grow, the application is logged out and closed, and the
                // record's memory is released. The connection stays with this loop.
                skf.SKF_ClearSecureState(h);
                skf.SKF_CloseApplication(h);
                release_record_memory(d);
            } else {
                added = true;
                skf.SKF_UnlockDev(dev);  // the record owns the connection now
                dev = nullptr;
            }
        }
        app = next_name(app);
        // Stops before reopening when no application remains, so no spare connection is opened.
        if (!*app) break;
        // If the token cannot be reopened, the remaining applications are skipped; earlier records
        // keep their connections.
        if (!dev && open_token(token, &dev, &info) != Open::ok) {
            dev = nullptr;
            break;
        }
    }
    // dev is null here when the last connection went to a record, leaving nothing to close.
    if (!dev) return;
    if (!added) {
        // When no application produced a record, a token-only record still lists the token so its
        // serial and label can be read.
        kesta_drv_device *d = new_record(dev, nullptr, info, nullptr);
        if (d && list_append(list, d)) {
            skf.SKF_UnlockDev(dev);
            return;
        }
        if (d) release_record_memory(d);
    }
    // A connection that no record took is closed.
    skf.SKF_UnlockDev(dev);
    skf.SKF_DisConnectDev(dev);
}

// Runs only when the reference count reaches zero. It closes hash and cipher handles first, then
// the containers with the record memory, then logs out and closes the application, and last
// unlocks and disconnects the connection.
void destroy(kesta_drv_device *d)
{
    for (int32_t i = 0; i < d->hash_count; ++i) {
        skf.SKF_CloseHandle(d->hashes[i]->handle);
        kesta_free(d->hashes[i]);
    }
    d->hash_count = 0;
    for (int32_t i = 0; i < d->cipher_count; ++i) {
        close_cipher(d->ciphers[i]);
    }
    d->cipher_count = 0;
    // The handles are copied out because release_record_memory frees d.
    DEVHANDLE dev = d->dev;
    HAPPLICATION app = d->app;
    release_record_memory(d);  // key pairs, containers
    if (app) {
        skf.SKF_ClearSecureState(app);
        skf.SKF_CloseApplication(app);
    }
    if (dev) {
        skf.SKF_UnlockDev(dev);
        skf.SKF_DisConnectDev(dev);
    }
}

// ---------------------------------------------------------------------------
// Settings

int32_t read_max_operation()
{
    // MaxOperationLen is read as a signed value; zero, negative or absent gives 1024.
    auto value = int32_t(kesta_reg_readdword(KESTA_HKEY_LOCAL_MACHINE, kSettingsKey, "MaxOperationLen", 0));
    if (value <= 0) return 1024;
    // Capping at 0x7FFFFFF0 keeps the rounding below from overflowing.
    if (value > 0x7FFFFFF0) return 0x7FFFFFF0;
    // Rounds up to a multiple of 16. For example, 1000 gives 1015 / 16 = 63, and 63 times 16 =
    // 1008.
    return (value + 15) / 16 * 16;
}

// The folder of this driver's file, from the mapping that holds this code
// (the loader loads drivers through /proc/self/fd, so the name dlopen saw
// does not lead back to the file).
std::string own_folder()
{
    Dl_info dl{};
    // dladdr confirms that the function's address lies in a loaded object before the maps file is
    // scanned.
    if (!dladdr(reinterpret_cast<void *>(&own_folder), &dl) || !dl.dli_fbase) return {};
    auto address = reinterpret_cast<unsigned long>(reinterpret_cast<void *>(&own_folder));
    // The "e" mode opens the maps file close-on-exec.
    FILE *maps = std::fopen("/proc/self/maps", "re");
    if (!maps) return {};
    std::string folder;
    char line[4096];
    while (std::fgets(line, sizeof line, maps)) {
        unsigned long from = 0, to = 0;
        int path_at = 0;
        // Each maps line holds a range and four more fields before the path; %n records where the
        // path starts. Lines whose range does not contain this function's address are passed over.
        if (std::sscanf(line, "%lx-%lx %*s %*s %*s %*s %n", &from, &to, &path_at) < 2 || address < from ||
            address >= to)
            continue;
        std::string path = line + path_at;
        while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
        auto slash = path.rfind('/');
        // Only an absolute path yields a folder. Otherwise the result stays empty, and DeviceInit
        // treats that as failure.
        if (!path.empty() && path[0] == '/' && slash != std::string::npos) folder = path.substr(0, slash);
        break;
    }
    std::fclose(maps);
    return folder;
}

void unload_library()
{
    kesta_dso_free(g_library);
    g_library = nullptr;
    // Clearing the table leaves no pointer into the freed library.
    skf = SkfLibrary{};
}

// ---------------------------------------------------------------------------
// Certificates

// Reads the key pair's certificate into its cache once. False when it
// cannot be read (an absent certificate is a successful read).
bool load_certificate(kesta_drv_keypair *k)
{
    kesta_drv_device *d = k->device;
    {
        Guard g(d);
        // The guard covers only the cache fields. It is never held across token calls, which take
        // the token lock instead.
        if (k->cert_loaded) return true;
    }
    if (!lock_token(d)) return false;
    BOOL sign = k->usage == KESTA_PKI_USAGE_SIGNATURE ? TRUE : FALSE;
    ULONG size = 0;
    // The first call passes no buffer, to learn the size. An absent certificate is cached as a
    // successful read with nothing present.
    ULONG rc = skf.SKF_ExportCertificate(k->container, sign, nullptr, &size);
    bool ok = false;
    unsigned char *der = nullptr;
    if (rc == SAR_CERTNOTFOUNTERR) {
        ok = true;
    } else if (rc == SAR_OK && size > 0 && size < 0x100000) {
        der = static_cast<unsigned char *>(KESTA_MALLOC(size));
        const ULONG given = size;
        if (der) rc = skf.SKF_ExportCertificate(k->container, sign, der, &size);
        // The second answer may not outgrow the buffer the first one sized.
        ok = der && rc == SAR_OK && answer_fits(size, given);
    }
    {
        Guard g(d);
        // Another thread may have filled the cache while this one read the token; its result then
        // stands, and this copy is freed below. A failed read is not cached, so the next call
        // tries again.
        if (!k->cert_loaded && (ok || rc == SAR_CERTNOTFOUNTERR)) {
            k->cert_loaded = 1;
            if (ok && der) {
                k->cert = der;
                k->cert_length = int32_t(size);
                k->cert_present = 1;
                der = nullptr;
            }
        }
    }
    unlock_token(d);
    kesta_free(der);
    return ok;
}

// ---------------------------------------------------------------------------
// PINs

ULONG skf_pin_type(int32_t pin_type) { return pin_type == KESTA_PKI_PIN_USER ? USER_TYPE : ADMIN_TYPE; }

// The result of a PIN call. Only a wrong PIN gives -5 with the tries left;
// a locked PIN gives 0 with no tries left; every other code (a transport or
// device fault, a removed token) gives 0 and leaves the tries unknown.
int32_t pin_result(ULONG rc, ULONG retries, int32_t *tries_left)
{
    if (rc == SAR_OK) return KESTA_PKI_OK;
    if (rc == SAR_PIN_INCORRECT) {
        if (tries_left) *tries_left = int32_t(retries);
        return KESTA_PKI_E_WRONG_PIN;
    }
    if (rc == SAR_PIN_LOCKED && tries_left) *tries_left = 0;
    return KESTA_PKI_FAIL;
}

// Token-only records cannot take PINs. The call runs with the token locked and fills a retry
// counter that pin_result reads only for a wrong PIN.
template <class Call>
int32_t pin_operation(kesta_drv_device *d, int32_t *tries_left, Call call)
{
    if (d->no_application) return KESTA_PKI_FAIL;
    if (!lock_token(d)) return KESTA_PKI_FAIL;
    ULONG retries = 0;
    ULONG rc = call(&retries);
    unlock_token(d);
    return pin_result(rc, retries, tries_left);
}

// The SO PIN maps to ADMIN_TYPE in skf_pin_type.
bool valid_pin_type(int32_t t) { return t == KESTA_PKI_PIN_USER || t == KESTA_PKI_PIN_SO; }

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------
// Loading

int32_t DeviceInit(void)
{
    // The token library is looked for beside this driver's own file, not on the library search
    // path.
    std::string folder = own_folder();
    if (folder.empty()) return KESTA_PKI_FAIL;
    std::string path = folder + "/" + kSkfLibraryFile;
    g_library = kesta_dso_load(path.c_str());
    if (!g_library) {
        // No token library is an installation without tokens of this kind;
        // one that is there but refused (cut short, damaged, not a regular
        // file, writable by others) is worth a line.
        struct stat st;
        if (lstat(path.c_str(), &st) == 0)
            kesta_log_write(KESTA_LOG_WARNING, ("token library " + path + " refused: not loadable").c_str());
        return KESTA_PKI_FAIL;
    }
    bool complete = true;
// Applied to each entry of SKF_FUNCTIONS. An optional entry may stay null; a missing required one
// fails the load, but only after every lookup has been tried.
#define SKF_BIND(name, kind)                                                                  \
    skf.name = reinterpret_cast<decltype(skf.name)>(kesta_dso_getfunction(g_library, #name)); \
    if (kind == kRequired && !skf.name) complete = false;
    SKF_FUNCTIONS(SKF_BIND)
#undef SKF_BIND
    if (!complete) {
        unload_library();
        return KESTA_PKI_FAIL;
    }
    // Absent settings read as 0, which leaves SM3 and the Lumo SM2 import off.
    g_has_sm3 = int32_t(kesta_reg_readdword(KESTA_HKEY_LOCAL_MACHINE, kSettingsKey, "HasSM3", 0));
    g_max_operation = read_max_operation();
    g_lumo_sm2_import = int32_t(kesta_reg_readdword(KESTA_HKEY_LOCAL_MACHINE, kSettingsKey, "SupportLumoSM2Import", 0));
    g_software = KestaPKICryptoGetPseudoDevice();
    if (!g_software) {
        unload_library();
        return KESTA_PKI_FAIL;
    }
    return KESTA_PKI_OK;
}

int32_t DeviceEnd(void)
{
    // Undoes DeviceInit; g_software is cleared so a later DeviceInit starts afresh.
    unload_library();
    KestaPKICryptoFreeDevice(g_software);
    g_software = nullptr;
    return KESTA_PKI_OK;
}

// ---------------------------------------------------------------------------
// Devices

kesta_drv_devices *DeviceGetAllDevices(void)
{
    auto *list = alloc_zeroed<kesta_drv_devices>();
    if (!list) return nullptr;
    // The list starts with 128 slots. When the token list cannot be read or is empty, an empty
    // list is returned, so null means only that memory ran out.
    list->capacity = 128;
    list->items = alloc_zeroed<kesta_drv_device *>(size_t(list->capacity));
    if (!list->items) {
        kesta_free(list);
        return nullptr;
    }
    NameList tokens;
    if (!tokens.fill(1024, "token list", enum_tokens) || tokens.size() == 0) return list;
    // Each token adds one record per application that opened, or one token-only record.
    for (const char *t = tokens.first(); *t; t = next_name(t)) enumerate_token(list, t);
    return list;
}

// -1 tells a null list apart from an empty one.
int32_t DeviceGetDeviceCount(kesta_drv_devices *list) { return list ? list->count : -1; }

kesta_drv_device *DeviceGetDevice(kesta_drv_devices *list, int32_t index)
{
    if (!list || index < 0 || index >= list->count) return nullptr;
    kesta_drv_device *d = list->items[index];
    // The caller gets its own reference, so the record outlives DeviceFreeDevices until the caller
    // calls DeviceFreeDevice.
    add_reference(d);
    return d;
}

int32_t DeviceFreeDevices(kesta_drv_devices *list)
{
    if (!list) return KESTA_PKI_OK;
    // Drops the list's own reference on each record; records a caller still holds survive.
    for (int32_t i = 0; i < list->count; ++i) DeviceFreeDevice(list->items[i]);
    kesta_free(list->items);
    kesta_free(list);
    return KESTA_PKI_OK;
}

int32_t DeviceFindDevice(const char *name, kesta_drv_device **out)
{
    if (!name || !out) return KESTA_PKI_E_ARGUMENT;
    const char *sep = std::strstr(name, "::");
    // The name must be serial::application as new_record builds it, with a non-empty application
    // and a serial part under 32 characters. For example, "A1B2::KESTA RSA" splits into "A1B2" and
    // "KESTA RSA"; a bare serial is never matched.
    if (!sep || !sep[2] || sep - name >= 32) return KESTA_PKI_FAIL;
    std::string serial(name, size_t(sep - name));
    const char *application = sep + 2;
    NameList tokens;
    if (!tokens.fill(1024, "token list", enum_tokens) || tokens.size() == 0) return KESTA_PKI_E_NOT_FOUND;
    for (const char *t = tokens.first(); *t; t = next_name(t)) {
        DEVHANDLE dev = nullptr;
        DEVINFO info;
        Open opened = open_token(t, &dev, &info);
        // A token that connects but cannot be locked ends the whole search with a failure rather
        // than not-found.
        if (opened == Open::no_lock) return KESTA_PKI_FAIL;
        if (opened != Open::ok) continue;
        char found[sizeof info.SerialNumber + 1] = {};
        std::memcpy(found, info.SerialNumber, sizeof info.SerialNumber);
        HAPPLICATION app = nullptr;
        // A token whose serial differs, or that lacks the application, is closed and the search
        // moves on.
        if (serial != found || skf.SKF_OpenApplication(dev, const_cast<char *>(application), &app) != SAR_OK) {
            skf.SKF_UnlockDev(dev);
            skf.SKF_DisConnectDev(dev);
            continue;
        }
        skf.SKF_ClearSecureState(app);
        // The record is new and shared with no list; its single reference belongs to the caller.
        kesta_drv_device *d = new_application_record(dev, app, info, application);
        if (!d) {
            skf.SKF_CloseApplication(app);
            skf.SKF_UnlockDev(dev);
            skf.SKF_DisConnectDev(dev);
            return KESTA_PKI_FAIL;
        }
        // The record keeps the connection; only the lock taken by open_token is dropped.
        skf.SKF_UnlockDev(dev);
        *out = d;
        return KESTA_PKI_OK;
    }
    return KESTA_PKI_E_NOT_FOUND;
}

int32_t DeviceGetSerialNumber(kesta_drv_device *device, char *buffer, int32_t capacity, int32_t *length)
{
    if (!device) return KESTA_PKI_E_NULL_HANDLE;
    if (!length) return KESTA_PKI_E_ARGUMENT;
    // Hands out the record's name, serial::application or the bare serial; the length includes the
    // terminating NUL.
    return give(device->name, int32_t(std::strlen(device->name)) + 1, buffer, capacity, length);
}

int32_t DeviceGetLabel(kesta_drv_device *device, char *buffer, int32_t capacity, int32_t *length)
{
    if (!device) return KESTA_PKI_E_NULL_HANDLE;
    if (!length) return KESTA_PKI_E_ARGUMENT;
    // The Label field need not be NUL terminated, so it is copied into a zeroed buffer one byte
    // longer.
    char label[sizeof device->info.Label + 1] = {};
    std::memcpy(label, device->info.Label, sizeof device->info.Label);
    return give(label, int32_t(std::strlen(label)) + 1, buffer, capacity, length);
}

int32_t DeviceVerifyPwd(kesta_drv_device *device, int32_t pinType, const char *pin, int32_t *triesLeft)
{
    if (!device) return KESTA_PKI_E_NULL_HANDLE;
    if (!pin || !valid_pin_type(pinType)) return KESTA_PKI_E_ARGUMENT;
    // -1 means unknown; pin_result overwrites it only for a wrong or locked PIN.
    if (triesLeft) *triesLeft = -1;
    return pin_operation(device, triesLeft, [&](ULONG *retries) {
        return skf.SKF_VerifyPIN(device->app, skf_pin_type(pinType), const_cast<char *>(pin), retries);
    });
}

int32_t DeviceChangePwd(kesta_drv_device *device, int32_t pinType, const char *oldPin, const char *newPin,
                        int32_t *triesLeft)
{
    if (!device) return KESTA_PKI_E_NULL_HANDLE;
    if (!oldPin || !newPin || !valid_pin_type(pinType)) return KESTA_PKI_E_ARGUMENT;
    if (triesLeft) *triesLeft = -1;
    return pin_operation(device, triesLeft, [&](ULONG *retries) {
        return skf.SKF_ChangePIN(device->app, skf_pin_type(pinType), const_cast<char *>(oldPin),
                                 const_cast<char *>(newPin), retries);
    });
}

int32_t DeviceUnlockPwd(kesta_drv_device *device, int32_t pinType, const char *soPin, const char *newPin,
                        int32_t *triesLeft)
{
    if (!device) return KESTA_PKI_E_NULL_HANDLE;
    // Only the user PIN can be unblocked, and only with the SO PIN.
    if (!soPin || !newPin || pinType != KESTA_PKI_PIN_USER) return KESTA_PKI_E_ARGUMENT;
    if (triesLeft) *triesLeft = -1;
    return pin_operation(device, triesLeft, [&](ULONG *retries) {
        return skf.SKF_UnblockPIN(device->app, const_cast<char *>(soPin), const_cast<char *>(newPin), retries);
    });
}

int32_t DeviceGetPwdRetryNum(kesta_drv_device *device, int32_t pinType, int32_t *triesLeft)
{
    if (!device) return KESTA_PKI_E_NULL_HANDLE;
    if (!triesLeft || !valid_pin_type(pinType)) return KESTA_PKI_E_ARGUMENT;
    if (device->no_application || !lock_token(device)) return KESTA_PKI_FAIL;
    // Only the remaining count is reported; the maximum and the default-PIN flag are discarded.
    ULONG max = 0, remaining = 0;
    BOOL default_pin = FALSE;
    ULONG rc = skf.SKF_GetPINInfo(device->app, skf_pin_type(pinType), &max, &remaining, &default_pin);
    unlock_token(device);
    if (rc != SAR_OK) return KESTA_PKI_FAIL;
    *triesLeft = int32_t(remaining);
    return KESTA_PKI_OK;
}

int32_t DeviceLockDevice(kesta_drv_device *device)
{
    if (!device) return KESTA_PKI_E_NULL_HANDLE;
    // Lets a caller hold the token lock across several calls; each success needs a matching
    // DeviceUnlockDevice.
    return lock_token(device) ? KESTA_PKI_OK : KESTA_PKI_FAIL;
}

int32_t DeviceUnlockDevice(kesta_drv_device *device)
{
    if (!device) return KESTA_PKI_E_NULL_HANDLE;
    // A record with no connection, or an unlock the library refuses, gives a failure.
    return device->dev && skf.SKF_UnlockDev(device->dev) == SAR_OK ? KESTA_PKI_OK : KESTA_PKI_FAIL;
}

int32_t DeviceFreeDevice(kesta_drv_device *device)
{
    if (!device) return KESTA_PKI_OK;
    // The count changes atomically whether or not the token still answers,
    // so a removed token's records are still released.
    if (kesta_atomic_dec_and_test(&device->outside)) destroy(device);
    return KESTA_PKI_OK;
}

// ---------------------------------------------------------------------------
// Key pairs

int32_t DeviceGetKeypairCount(kesta_drv_device *device)
{
    if (!device) return -1;
    // The guard makes the count read consistent with other threads using the record.
    Guard g(device);
    return device->keypair_count;
}

kesta_drv_keypair *DeviceGetKeypair(kesta_drv_device *device, int32_t index)
{
    if (!device) return nullptr;
    Guard g(device);
    if (index < 0 || index >= device->keypair_count) return nullptr;
    // The reference is taken on the device, because key pairs live in the device's array and are
    // freed with it. DeviceFreeKeypair drops it.
    add_reference(device);
    return device->keypairs[index];
}

int32_t DeviceFreeKeypair(kesta_drv_keypair *keypair)
{
    if (keypair) DeviceFreeDevice(keypair->device);
    return KESTA_PKI_OK;
}

int32_t DeviceGetKeypairLabel(kesta_drv_keypair *keypair, char *buffer, int32_t capacity, int32_t *length)
{
    if (!keypair) return KESTA_PKI_E_NULL_HANDLE;
    if (!length) return KESTA_PKI_E_ARGUMENT;
    return give(keypair->label, int32_t(std::strlen(keypair->label)) + 1, buffer, capacity, length);
}

// Returns the usage, signature or encryption, or -1 for null.
int32_t DeviceGetKeypairType(kesta_drv_keypair *keypair) { return keypair ? keypair->usage : -1; }
int32_t DeviceGetKeypairAlgorithm(kesta_drv_keypair *keypair) { return keypair ? keypair->key_type : -1; }
int32_t DeviceGetKeypairBits(kesta_drv_keypair *keypair) { return keypair ? keypair->bits : -1; }

kesta_drv_publickey *DeviceGetPublicKeyFromKeypair(kesta_drv_keypair *keypair)
{
    if (!keypair) return nullptr;
    auto *pk = alloc_zeroed<kesta_drv_publickey>();
    // The public key is copied by value, so the returned object stays valid after the key pair's
    // device is freed. DeviceFreePublicKey releases it.
    if (pk) pk->key = keypair->public_key;
    return pk;
}

int32_t DeviceExportPublicKey(kesta_drv_publickey *publicKey, unsigned char *buffer, int32_t capacity, int32_t *length)
{
    if (!publicKey) return KESTA_PKI_E_NULL_HANDLE;
    if (!length) return KESTA_PKI_E_ARGUMENT;
    return give(publicKey->key.blob, publicKey->key.blob_length, buffer, capacity, length);
}

int32_t DeviceGetPublicKeyBits(kesta_drv_publickey *publicKey) { return publicKey ? publicKey->key.bits : -1; }
int32_t DeviceGetPublicKeyAlgorithm(kesta_drv_publickey *publicKey) { return publicKey ? publicKey->key.key_type : -1; }

int32_t DeviceFreePublicKey(kesta_drv_publickey *publicKey)
{
    kesta_free(publicKey);
    return KESTA_PKI_OK;
}

// ---------------------------------------------------------------------------
// Certificates

int32_t DeviceGetCertificateCount(kesta_drv_keypair *keypair)
{
    if (!keypair) return -1;
    // A failed read counts as no certificate; a key pair holds at most one.
    if (!load_certificate(keypair)) return 0;
    Guard g(keypair->device);
    return keypair->cert_present ? 1 : 0;
}

int32_t DeviceGetCertificate(kesta_drv_keypair *keypair, int32_t index, unsigned char *buffer, int32_t capacity,
                             int32_t *length)
{
    if (!keypair) return KESTA_PKI_E_NULL_HANDLE;
    if (!length) return KESTA_PKI_E_ARGUMENT;
    // Only index 0 exists.
    if (index != 0 || !load_certificate(keypair)) return KESTA_PKI_FAIL;
    Guard g(keypair->device);
    if (!keypair->cert_present) return KESTA_PKI_FAIL;
    // Copied out while the guard is held, so DeviceUpdateCertificate cannot free the cache
    // mid-copy.
    return give(keypair->cert, keypair->cert_length, buffer, capacity, length);
}

int32_t DeviceUpdateCertificate(kesta_drv_keypair *keypair, const unsigned char *der, int32_t length)
{
    if (!keypair) return KESTA_PKI_E_NULL_HANDLE;
    if (!der || length <= 0) return KESTA_PKI_E_ARGUMENT;
    kesta_drv_device *d = keypair->device;
    // The write to the token happens under the token lock but outside the guard.
    if (!lock_token(d)) return KESTA_PKI_FAIL;
    BOOL sign = keypair->usage == KESTA_PKI_USAGE_SIGNATURE ? TRUE : FALSE;
    ULONG rc = skf.SKF_ImportCertificate(keypair->container, sign, const_cast<unsigned char *>(der), ULONG(length));
    unlock_token(d);
    // When the user is not logged in, the cache is left as it was.
    if (rc == SAR_USER_NOT_LOGGED_IN) return KESTA_PKI_E_NOT_LOGGED_IN;
    Guard g(d);
    // Any other answer empties the cache, so after a failed import the next read fetches whatever
    // the token now holds.
    kesta_free(keypair->cert);
    keypair->cert = nullptr;
    keypair->cert_length = 0;
    keypair->cert_loaded = keypair->cert_present = 0;
    if (rc != SAR_OK) return KESTA_PKI_FAIL;
    keypair->cert = static_cast<unsigned char *>(KESTA_MALLOC(size_t(length)));
    // If the copy cannot be allocated, the import still counts as done. The cache then stays
    // unloaded, so the next read fetches the certificate from the token.
    if (keypair->cert) {
        std::memcpy(keypair->cert, der, size_t(length));
        keypair->cert_length = length;
        keypair->cert_loaded = keypair->cert_present = 1;
    }
    return KESTA_PKI_OK;
}

// ---------------------------------------------------------------------------
// Support query and random numbers

int32_t DeviceIsSupportedAlgorithm2(kesta_drv_device *device, int32_t algorithm, int32_t bits, int32_t operation,
                                    const void *param)
{
    (void)bits;
    if (!device) return 0;
    // The capability masks come from the DEVINFO read when the record was opened, not from a fresh
    // query.
    const ULONG sym = device->info.AlgSymCap, asym = device->info.AlgAsymCap, hash = device->info.AlgHashCap;
    const auto *words = static_cast<const int32_t *>(param);
    // RSA and SM2 answers also depend on the permissions set from the application name.
    const bool rsa = device->rsa_permitted && (asym & SGD_RSA);
    const bool sm2_sign = device->sm2_permitted && (asym & SGD_SM2_1);
    const bool sm2_enc = device->sm2_permitted && (asym & SGD_SM2_3);
    // Key import needs an unwrap parameter. It must name RSA PKCS#1 with RSA available, or SM2
    // with SM2 encryption available and SM3 as the first word of its own parameter.
    auto wrap_ok = [&]() {
        if (!param) return false;
        const auto *unwrap = static_cast<const kesta_pki_unwrap_param *>(param);
        if (unwrap->encryption_id == KESTA_PKI_ENC_RSA_PKCS1) return rsa;
        if (unwrap->encryption_id == KESTA_PKI_ENC_SM2)
            return sm2_enc && unwrap->encryption_param &&
                   *static_cast<const int32_t *>(unwrap->encryption_param) == KESTA_PKI_HASH_SM3;
        return false;
    };
    // A block cipher needs both given masks present in AlgSymCap. Encrypt and decrypt, and
    // operation 11 when extra_op is set, need only that; key import also needs wrap_ok, and any
    // other operation is unsupported.
    auto block = [&](ULONG mode, ULONG family, bool extra_op) -> int32_t {
        bool bits_ok = (sym & mode) && (sym & family);
        if (operation == KESTA_PKI_OP_ENCRYPT || operation == KESTA_PKI_OP_DECRYPT || (extra_op && operation == 11))
            return bits_ok;
        if (operation == KESTA_PKI_OP_IMPORTKEY_ENCRYPT || operation == KESTA_PKI_OP_IMPORTKEY_DECRYPT)
            return bits_ok && wrap_ok();
        return 0;
    };
    switch (algorithm) {
    // SM3 needs the HasSM3 setting as well as the token's hash capability.
    case KESTA_PKI_HASH_SM3: return g_has_sm3 && operation == KESTA_PKI_OP_HASH && (hash & SGD_SM3);
    case KESTA_PKI_CIPHER_SSF33_ECB: return block(0x1, 0x200, false);
    case KESTA_PKI_CIPHER_SM1_ECB: return block(0x1, 0x100, true);
    case KESTA_PKI_CIPHER_SM1_CBC: return block(0x2, 0x100, false);
    case KESTA_PKI_CIPHER_SM4_ECB: return block(0x1, 0x400, false);
    case KESTA_PKI_CIPHER_SM4_CBC: return block(0x2, 0x400, false);
    case KESTA_PKI_DEVSIGN_RSA_PKCS1: return rsa && operation == KESTA_PKI_OP_SIGN;
    case KESTA_PKI_DEVSIGN_SM2: return sm2_sign && operation == KESTA_PKI_OP_SIGN;
    case KESTA_PKI_ENC_SM2:
        // SM2 decryption requires a parameter whose first word names SM3.
        return sm2_enc && operation == KESTA_PKI_OP_DECRYPT && words && words[0] == KESTA_PKI_HASH_SM3;
    case KESTA_PKI_ENC_RSA_RAW: return rsa && operation == KESTA_PKI_OP_DECRYPT;
    // RSA key generation takes no parameter; any non-null param is refused.
    case KESTA_PKI_KEY_RSA: return rsa && operation == KESTA_PKI_OP_GENKEY && !param;
    case KESTA_PKI_KEY_EC:
        // SM2 key generation requires the SM2 curve in the first word and 0 in the second.
        return sm2_sign && operation == KESTA_PKI_OP_GENKEY && words && words[0] == KESTA_PKI_CURVE_SM2 &&
               words[1] == 0;
    default: return 0;
    }
}

int32_t DeviceGenerateRandom(kesta_drv_device *device, int32_t length, unsigned char *buffer)
{
    if (!device) return KESTA_PKI_E_NULL_HANDLE;
    // A null buffer is allowed only with length 0.
    if (length < 0 || (!buffer && length > 0)) return KESTA_PKI_E_ARGUMENT;
    // The token is asked for at most 80 bytes at a time; 200 bytes come as 80, 80 and 40. Length 0
    // succeeds without a call, and a failing piece leaves the earlier bytes already written.
    for (int32_t done = 0; done < length;) {
        int32_t piece = length - done < 80 ? length - done : 80;
        if (skf.SKF_GenRandom(device->dev, buffer + done, ULONG(piece)) != SAR_OK) return KESTA_PKI_FAIL;
        done += piece;
    }
    return KESTA_PKI_OK;
}

}  // extern "C"
