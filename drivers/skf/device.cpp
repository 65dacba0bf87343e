// SkfTokenDev: the driver of tokens reached through a GM/T 0016 ("SKF")
// library. Each application of a token is one device of the device layer,
// named "serial::application"; its containers hold the key pairs. The SKF
// library is bound at DeviceInit; settings come from the registry entry
// "TokSM2".
#define KESTA_DEVICE_DRIVER
#include <kesta/crypto.h>
#include <kesta/device.h>
#include <kesta/platform.h>
#include <kesta/util.h>

#include "sim/skf/skfapi.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// ---------------------------------------------------------------------------
// The SKF library

constexpr int kRequired = 0;
// A name marked kOptional may be absent from the library. DeviceInit then leaves its pointer null
// and still succeeds, so a call to SKF_Transmit or to either agreement function has to test its
// pointer first.
constexpr int kOptional = 1;

// Bound in this order; optional names may be missing.
#define SKF_FUNCTIONS(X)                                                                                     \
    X(SKF_EnumDev, kRequired) X(SKF_ConnectDev, kRequired) X(SKF_DisConnectDev, kRequired)                     \
    X(SKF_GetDevInfo, kRequired) X(SKF_LockDev, kRequired) X(SKF_UnlockDev, kRequired)                         \
    X(SKF_Transmit, kOptional) X(SKF_ChangeDevAuthKey, kRequired) X(SKF_DevAuth, kRequired)                    \
    X(SKF_ChangePIN, kRequired) X(SKF_GetPINInfo, kRequired) X(SKF_VerifyPIN, kRequired)                       \
    X(SKF_UnblockPIN, kRequired) X(SKF_ClearSecureState, kRequired) X(SKF_CreateApplication, kRequired)        \
    X(SKF_EnumApplication, kRequired) X(SKF_DeleteApplication, kRequired) X(SKF_OpenApplication, kRequired)    \
    X(SKF_CloseApplication, kRequired) X(SKF_CreateFile, kRequired) X(SKF_DeleteFile, kRequired)               \
    X(SKF_EnumFiles, kRequired) X(SKF_GetFileInfo, kRequired) X(SKF_ReadFile, kRequired)                       \
    X(SKF_WriteFile, kRequired) X(SKF_CreateContainer, kRequired) X(SKF_DeleteContainer, kRequired)            \
    X(SKF_OpenContainer, kRequired) X(SKF_CloseContainer, kRequired) X(SKF_EnumContainer, kRequired)           \
    X(SKF_GetContainerType, kRequired) X(SKF_ImportCertificate, kRequired)                                     \
    X(SKF_ExportCertificate, kRequired) X(SKF_GenRandom, kRequired) X(SKF_GenRSAKeyPair, kRequired)            \
    X(SKF_ImportRSAKeyPair, kRequired) X(SKF_GenECCKeyPair, kRequired) X(SKF_RSASignData, kRequired)           \
    X(SKF_ImportECCKeyPair, kRequired) X(SKF_ECCSignData, kRequired)                                           \
    X(SKF_GenerateAgreementDataWithECC, kOptional) X(SKF_GenerateAgreementDataAndKeyWithECC, kOptional)        \
    X(SKF_ExportPublicKey, kRequired) X(SKF_ImportSessionKey, kRequired) X(SKF_SetSymmKey, kRequired)          \
    X(SKF_EncryptInit, kRequired) X(SKF_Encrypt, kRequired) X(SKF_EncryptUpdate, kRequired)                    \
    X(SKF_EncryptFinal, kRequired) X(SKF_DecryptInit, kRequired) X(SKF_Decrypt, kRequired)                     \
    X(SKF_DecryptUpdate, kRequired) X(SKF_DecryptFinal, kRequired) X(SKF_CloseHandle, kRequired)               \
    X(SKF_DigestInit, kRequired) X(SKF_DigestUpdate, kRequired) X(SKF_DigestFinal, kRequired)                  \
    X(SKF_RSADecrypt, kRequired) X(SKF_PrvKeyDecrypt, kRequired)

// Holds one function-pointer member for each name in SKF_FUNCTIONS. Each member is typed with
// decltype of the header's declaration, so a call through skf.Name checks its arguments as a
// direct call would. The same X-macro drives the binding in DeviceInit, which keeps the two lists
// in step.
struct SkfLibrary {
#define SKF_MEMBER(name, kind) decltype(&::name) name;
    SKF_FUNCTIONS(SKF_MEMBER)
#undef SKF_MEMBER
};

// Written only by DeviceInit and DeviceEnd, which the loader calls before
// and after every other entry point.
kesta_dso *g_library = nullptr;
// Starts zero-initialised. unload_library resets it to all nulls, so after DeviceEnd or a failed
// DeviceInit every pointer is null again.
SkfLibrary skf{};
// Comes from the HasSM3 setting. DeviceIsSupportedAlgorithm2 reports SM3 hashing only when this is
// nonzero and the token's AlgHashCap also has SGD_SM3.
int32_t g_has_sm3 = 0;
// The largest piece sent in one update call by hashing, by ciphers and by chunked encryption.
// read_max_operation keeps it a positive multiple of 16 and defaults it to 1024.
int32_t g_max_operation = 1024;
// When nonzero, wrap_sm2 gives the token the 48-byte private-key form instead of the bare 32-byte
// scalar.
int32_t g_lumo_sm2_import = 0;
// The crypto library's pseudo device. Envelope building uses it to make random session keys and to
// encrypt them to a public key. DeviceInit fails without it, and DeviceEnd frees it.
KESTA_PKI_DEVICE g_software = nullptr;

// The registry path under HKEY_LOCAL_MACHINE that holds HasSM3, MaxOperationLen and
// SupportLumoSM2Import. DeviceInit reads these once per load.
constexpr const char *kSettingsKey = "Software\\KESTA\\PKI\\Devices\\TokSM2";
// The vendor library's Linux file, looked up beside this driver's file.
constexpr const char *kSkfLibraryFile = "libSKFAPI20524.so";
// The timeout that lock_token and open_token pass to SKF_LockDev.
constexpr ULONG kWaitForever = 0xFFFFFFFFu;
// A vendor code that the token library gives like SAR_USER_NOT_LOGGED_IN
// on the RSA and session-key paths.
constexpr ULONG kVendorNotLoggedIn = 0x88000043u;

// ---------------------------------------------------------------------------
// Records

struct PublicKey {
    // Either KESTA_PKI_KEY_RSA or KESTA_PKI_KEY_EC. It is written only once the blob encoding has
    // succeeded.
    int32_t key_type;
    // The bit length the token reported in its RSA or ECC public-key blob.
    int32_t bits;
    // public_key_from_blob rejects any encoding longer than this array, so the array bounds every
    // stored key.
    unsigned char blob[1024];  // the "_PUBKEY_" blob
    // The number of bytes of blob in use. DeviceExportPublicKey hands out exactly these bytes.
    int32_t blob_length;
};

}  // namespace

// A public-key handle is a plain copy of a key pair's PublicKey. It holds no device reference and
// stays valid after the key pair and device are released, so DeviceFreePublicKey only frees it.
struct kesta_drv_publickey {
    PublicKey key;
};

// The device record's keypairs array owns each key pair, and only release_record_memory frees one.
// Handing a key pair out adds a reference to its device, not to the key pair, and
// DeviceFreeKeypair drops that device reference.
struct kesta_drv_keypair {
    // A back pointer used to reach the token lock, the guard and the application. It carries no
    // reference of its own.
    kesta_drv_device *device;
    char *label;  // the container's name
    // Either KESTA_PKI_USAGE_SIGNATURE or KESTA_PKI_USAGE_ENCRYPTION. It chooses which of the
    // container's two keys and certificates the SKF calls address.
    int32_t usage;
    // Follows the container type: an RSA container gives KESTA_PKI_KEY_RSA and an ECC container
    // gives KESTA_PKI_KEY_EC.
    int32_t key_type;
    // Copied from public_key.bits. DeviceSign's RSA size answer is (bits + 7) / 8, so 2048 bits
    // give 256 bytes.
    int32_t bits;
    // The signature and encryption key pairs of one container hold the same handle. It is closed
    // only through the device's containers array, never by free_keypair.
    HCONTAINER container;  // shared with the device's container array
    // Encoded once, when the key pair is built. Public-key handles copy it instead of asking the
    // token again.
    PublicKey public_key;
    // Certificate cache: read once.
    int32_t cert_loaded;
    // Has meaning only when cert_loaded is 1. It is then 1 when cert holds a DER certificate.
    int32_t cert_present;
    int32_t cert_length;
    // A kesta_malloc copy owned by the key pair. free_keypair frees it, and
    // DeviceUpdateCertificate replaces it under the guard.
    unsigned char *cert;
};

// An open SM3 digest on the token. The device's hashes array lists it so that destroy can close a
// digest the caller never freed. It holds one device reference until DeviceFreeHash.
struct kesta_drv_hash {
    kesta_drv_device *device;
    // The SKF digest handle from SKF_DigestInit. DeviceFreeHash or destroy closes it.
    HANDLE handle;
    int32_t algorithm;
};

// A symmetric key handle already initialised for encryption or decryption. The device's ciphers
// array lists it, and it holds one device reference until DeviceFreeCipher.
struct kesta_drv_cipher {
    kesta_drv_device *device;
    // A handle from SKF_SetSymmKey or SKF_ImportSessionKey. close_cipher finishes the operation on
    // it and then closes it.
    HANDLE key;
    // 1 for encryption and 0 for decryption. It chooses the Update and Final calls of the cipher.
    int32_t encrypt;
};

// The record of one application on one token. It owns its connection, its application handle, the
// containers it opened and its key pairs, plus lists of live hashes and ciphers. destroy tears all
// of these down once the outside count reaches zero.
struct kesta_drv_device {
    // The connection from SKF_ConnectDev. destroy unlocks and disconnects it.
    DEVHANDLE dev;
    // Null in the placeholder record of a token none of whose applications could be opened.
    HAPPLICATION app;
    // Holds "serial::application", or only the serial for a placeholder record.
    // DeviceGetSerialNumber returns it, and DeviceFindDevice parses that form back.
    char *name;
    // Read when the token is opened. It supplies the serial number, the label and the AlgSymCap,
    // AlgAsymCap and AlgHashCap masks consulted later.
    DEVINFO info;
    // Handles held outside the record: the device list's, every
    // DeviceGetDevice, key pair handed out, hash and cipher. Changed
    // atomically; the last one destroys the record.
    volatile int32_t outside;
    // 1 when app is null. PIN calls and key generation then fail at once, without touching the
    // token.
    int32_t no_application;
    // Guards the arrays below, which key generation and import, hashes and
    // ciphers grow while other threads read them. Taken after the token's
    // lock when both are needed, never before it.
    kesta_lock *guard;
    // Every key pair listed here is freed with the record. The array grows by 32 when full.
    int32_t keypair_capacity, keypair_count;
    kesta_drv_keypair **keypairs;
    // Each container opened for this application is listed here and closed when the record is
    // released.
    int32_t container_capacity, container_count;
    HCONTAINER *containers;
    // Tracked only so that destroy can close digests the caller left open.
    int32_t hash_capacity, hash_count;
    kesta_drv_hash **hashes;
    // Tracked only so that destroy can finish and close ciphers the caller left open.
    int32_t cipher_capacity, cipher_count;
    kesta_drv_cipher **ciphers;
    // new_application_record sets this flag and sm2_permitted from the application name; both stay
    // 0 in a placeholder record. DeviceIsSupportedAlgorithm2 masks the token's asymmetric
    // capabilities with them.
    int32_t rsa_permitted;
    int32_t sm2_permitted;
};

// The list DeviceGetAllDevices returns. It holds one reference on each record, and
// DeviceFreeDevices drops those references.
struct kesta_drv_devices {
    int32_t capacity;
    int32_t count;
    kesta_drv_device **items;
};

namespace {

// Gets zeroed memory for count objects of T through KESTA_MALLOC. No constructor runs, because for
// these plain structs null pointers and zero counts are the empty state.
template <class T>
T *alloc_zeroed(size_t count = 1)
{
    void *p = KESTA_MALLOC(sizeof(T) * count);
    if (p) std::memset(p, 0, sizeof(T) * count);
    return static_cast<T *>(p);
}

// Appends to a kesta_malloc array, growing it by grow elements when full.
template <class T>
bool append(T *&items, int32_t &count, int32_t &capacity, int32_t grow, T item)
{
    // The array grows only when full, and then by exactly grow elements: capacity 128 with grow 32
    // becomes 160. If realloc fails, items, count and capacity stay as they were, so the caller
    // still owns what was already stored.
    if (count == capacity) {
        int32_t wanted = capacity + grow;
        void *p = kesta_realloc(items, sizeof(T) * size_t(wanted), __FILE__, __LINE__);
        if (!p) return false;
        items = static_cast<T *>(p);
        capacity = wanted;
    }
    items[count++] = item;
    return true;
}

// Removes the first occurrence; later elements move down one place.
template <class T>
void remove_item(T *items, int32_t &count, T item)
{
    // Matches items by pointer equality. An item that is not present leaves the array untouched.
    for (int32_t i = 0; i < count; ++i) {
        if (items[i] != item) continue;
        // Moves count - i - 1 elements. Removing index 1 of 4 shifts the last two down; removing
        // the last element moves zero bytes.
        std::memmove(items + i, items + i + 1, sizeof(T) * size_t(count - i - 1));
        --count;
        return;
    }
}

// Holds the device's array lock for one scope. The token lock is always taken first, so code that
// needs the token lock drops its Guard before asking, as load_certificate does.
struct Guard {
    kesta_lock *lock;
    explicit Guard(kesta_drv_device *d) : lock(d->guard) { kesta_lock_lock(lock); }
    ~Guard() { kesta_lock_unlock(lock); }
};

// False when the record has no connection or when SKF_LockDev returns anything but SAR_OK. Each
// true result must be paired with unlock_token.
bool lock_token(kesta_drv_device *d) { return d->dev && skf.SKF_LockDev(d->dev, kWaitForever) == SAR_OK; }
void unlock_token(kesta_drv_device *d) { skf.SKF_UnlockDev(d->dev); }

// vendor_code also accepts kVendorNotLoggedIn. Callers turn it on for the RSA and session-key
// paths only; SM2 signing and decryption test SAR_USER_NOT_LOGGED_IN alone.
bool not_logged_in(ULONG rc, bool vendor_code)
{
    return rc == SAR_USER_NOT_LOGGED_IN || (vendor_code && rc == kVendorNotLoggedIn);
}

// The contract's buffer rule.
int32_t give(const void *data, int32_t size, void *buffer, int32_t capacity, int32_t *length)
{
    *length = size;
    // A null buffer is a size query. length already holds the size needed, and the call succeeds.
    if (!buffer) return KESTA_PKI_OK;
    // When the buffer is too small, length still reports the size needed so the caller can retry,
    // and nothing is copied.
    if (capacity < size) return KESTA_PKI_E_BUFFER_TOO_SMALL;
    std::memcpy(buffer, data, size_t(size));
    return KESTA_PKI_OK;
}

// Reads a big-endian 32-bit value, the byte order of every length and id in envelopes and _KEYPAIR
// blobs. For example, bytes 00 00 01 00 give 256.
uint32_t get_be32(const unsigned char *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
// The writer that matches get_be32. Envelope bodies and headers are written with it.
void put_be32(unsigned char *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Multi-strings the SKF library fills: names, each NUL-terminated, until an
// empty one. The buffer keeps two extra NULs so a full answer still ends.
struct NameList {
    // Callers offer 4096 or 1024 bytes of this array to the library. The bytes beyond the offer
    // stay zero, so a list that fills the offer still ends in a double NUL.
    char text[4096 + 2];
    // On input, the number of bytes offered; on output, the size the library reports. The name
    // loops read text and do not use the returned size.
    ULONG size;
};

// Steps past a name and its NUL. Loops stop at the first empty name, so each list must end in two
// NULs.
const char *next_name(const char *name) { return name + std::strlen(name) + 1; }

// ---------------------------------------------------------------------------
// Cipher ids

struct CipherMap {
    // Pairs a device-layer cipher id with its SKF algorithm id. When cbc is set, block_param
    // copies a 16-byte IV.
    int32_t id;
    ULONG skf;
    bool cbc;
};
// The six ciphers the driver offers: SSF33, SM1 and SM4, each in ECB and in CBC mode. map_cipher
// and map_skf_cipher search this table in the two directions.
constexpr CipherMap kCiphers[] = {
    {KESTA_PKI_CIPHER_SSF33_ECB, SGD_SSF33_ECB, false}, {KESTA_PKI_CIPHER_SSF33_CBC, SGD_SSF33_CBC, true},
    {KESTA_PKI_CIPHER_SM1_ECB, SGD_SM1_ECB, false},     {KESTA_PKI_CIPHER_SM1_CBC, SGD_SM1_CBC, true},
    {KESTA_PKI_CIPHER_SM4_ECB, SGD_SM4_ECB, false},     {KESTA_PKI_CIPHER_SM4_CBC, SGD_SM4_CBC, true},
};

// Returns null for any id outside kCiphers, and DeviceNewCipher and DeviceImportKeyAndNewCipher
// then fail.
const CipherMap *map_cipher(int32_t id)
{
    for (const auto &c : kCiphers)
        if (c.id == id) return &c;
    return nullptr;
}

// Used when writing an envelope, to record which cipher wrapped the key. choose_wrap_cipher
// returns only ECB ids that are in kCiphers, so this lookup finds a row.
const CipherMap *map_skf_cipher(ULONG skf_id)
{
    for (const auto &c : kCiphers)
        if (c.skf == skf_id) return &c;
    return nullptr;
}

// The cipher id of an envelope (an ECB cipher) as its SKF identifier; 0 for another id.
ULONG envelope_cipher(uint32_t id)
{
    // Only the three ECB ids are accepted on import. A CBC id or any other value gives 0, and the
    // import fails.
    if (id == KESTA_PKI_CIPHER_SM1_ECB) return SGD_SM1_ECB;
    if (id == KESTA_PKI_CIPHER_SSF33_ECB) return SGD_SSF33_ECB;
    if (id == KESTA_PKI_CIPHER_SM4_ECB) return SGD_SM4_ECB;
    return 0;
}

// ---------------------------------------------------------------------------
// Public keys and key pairs

// A "_PUBKEY_" blob from an RSAPUBLICKEYBLOB or ECCPUBLICKEYBLOB.
bool public_key_from_blob(int32_t key_type, const unsigned char *raw, PublicKey *out)
{
    unsigned char *blob = nullptr;
    int32_t length = 0;
    int rc = 0;
    if (key_type == KESTA_PKI_KEY_RSA) {
        // raw is copied into a local struct so its alignment does not matter. The caller's buffer
        // must hold a full RSAPUBLICKEYBLOB.
        RSAPUBLICKEYBLOB b;
        std::memcpy(&b, raw, sizeof b);
        // The modulus is right-aligned in its array. A 2048-bit key gives n = 256, and its bytes
        // start at Modulus + MAX_RSA_MODULUS_LEN - 256. The exponent is passed as all 4 of its
        // bytes.
        int32_t n = int32_t((b.BitLen + 7) / 8);
        // A bit length of zero fails, and so does one whose byte count would start before the
        // Modulus field.
        if (b.BitLen == 0 || n > MAX_RSA_MODULUS_LEN) return false;
        rc = KestaPKICryptoEncodeRSAPubKey(b.Modulus + MAX_RSA_MODULUS_LEN - n, n, b.PublicExponent, 4, &blob, &length);
        out->bits = int32_t(b.BitLen);
    } else {
        ECCPUBLICKEYBLOB b;
        std::memcpy(&b, raw, sizeof b);
        // Coordinates are right-aligned in 64-byte fields. A 256-bit SM2 key gives n = 32, read
        // from offset 32 of each coordinate.
        int32_t n = int32_t((b.BitLen + 7) / 8);
        if (b.BitLen == 0 || n > 64) return false;
        rc = KestaPKICryptoEncodeECCPubKey(KESTA_PKI_CURVE_SM2, b.XCoordinate + 64 - n, n, b.YCoordinate + 64 - n, n,
                                           &blob, &length);
        out->bits = int32_t(b.BitLen);
    }
    // Succeeds only if the encoder returned 1 and produced bytes that fit PublicKey::blob.
    // Otherwise the blob, its length and the key type in out stay unchanged, though bits has
    // already been written.
    bool ok = rc == 1 && blob && length > 0 && length <= int32_t(sizeof out->blob);
    if (ok) {
        std::memcpy(out->blob, blob, size_t(length));
        out->blob_length = length;
        out->key_type = key_type;
    }
    // The encoder's output is released on both paths; on success out holds its own copy.
    KestaPKICryptoFreeMemory(blob);
    return ok;
}

// Frees only memory the key pair owns. Its container handle belongs to the device's containers
// array and stays open.
void free_keypair(kesta_drv_keypair *k)
{
    if (!k) return;
    kesta_free(k->label);
    kesta_free(k->cert);
    kesta_free(k);
}

// Builds a key pair with no reference of its own: it duplicates label and encodes raw into
// public_key. It returns null on any allocation or encoding failure and leaves nothing allocated.
kesta_drv_keypair *new_keypair(kesta_drv_device *d, const char *label, int32_t usage, HCONTAINER container,
                               int32_t key_type, const unsigned char *raw)
{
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
    k->bits = k->public_key.bits;
    return k;
}

// Exports a container's public key (signature or encryption) into raw,
// which holds an RSAPUBLICKEYBLOB or an ECCPUBLICKEYBLOB.
bool export_public_key(HCONTAINER container, bool sign, int32_t key_type, unsigned char *raw)
{
    // size starts as the full blob size for the key type. raw is cleared first, so any bytes the
    // token does not write, such as those ahead of a shorter key's right-aligned fields, read as
    // zero.
    ULONG size = key_type == KESTA_PKI_KEY_RSA ? sizeof(RSAPUBLICKEYBLOB) : sizeof(ECCPUBLICKEYBLOB);
    std::memset(raw, 0, size);
    return skf.SKF_ExportPublicKey(container, sign ? TRUE : FALSE, raw, &size) == SAR_OK;
}

// ---------------------------------------------------------------------------
// Device records

kesta_drv_device *new_record(DEVHANDLE dev, HAPPLICATION app, const DEVINFO &info, const char *application)
{
    // The new record starts with outside = 1, the reference held by the device list or by
    // DeviceFindDevice's caller.
    auto *d = alloc_zeroed<kesta_drv_device>();
    if (!d) return nullptr;
    d->dev = dev;
    d->app = app;
    d->info = info;
    d->no_application = app ? 0 : 1;
    // SerialNumber need not end with a NUL. Copying it into a zeroed array one byte longer
    // guarantees one.
    char serial[sizeof info.SerialNumber + 1] = {};
    std::memcpy(serial, info.SerialNumber, sizeof info.SerialNumber);
    std::string name = serial;
    // Without an application name the record is named by the bare serial, as placeholder records
    // are.
    if (application) name += std::string("::") + application;
    d->name = kesta_strdup(name.c_str(), __FILE__, __LINE__);
    d->guard = kesta_lock_new();
    // On failure everything allocated so far is freed. dev and app remain the caller's to close.
    if (!d->name || !d->guard) {
        kesta_free(d->name);
        kesta_lock_free(d->guard);
        kesta_free(d);
        return nullptr;
    }
    // The first reference, owned by whoever receives the record.
    kesta_atomic_set(&d->outside, 1);
    return d;
}

// Frees a record's memory and closes its containers and application; the
// connection is the caller's.
void release_record_memory(kesta_drv_device *d)
{
    // Key pairs are freed before the containers they share are closed. Hash and cipher records are
    // not touched here; destroy closes and frees them first, and only the arrays are freed here.
    for (int32_t i = 0; i < d->keypair_count; ++i) free_keypair(d->keypairs[i]);
    kesta_free(d->keypairs);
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
    auto *names = alloc_zeroed<NameList>();
    auto *labels = static_cast<char **>(nullptr);
    int32_t label_count = 0, label_capacity = 0;
    bool ok = names != nullptr;
    if (ok) {
        // Starts with room for 128 containers; append adds 32 slots at a time after that.
        d->container_capacity = 128;
        d->containers = alloc_zeroed<HCONTAINER>(size_t(d->container_capacity));
        ok = d->containers != nullptr;
        names->size = 4096;
        // A failed enumeration reads as an empty list. The result is a record with no key pairs,
        // not a failure.
        if (ok && skf.SKF_EnumContainer(app, names->text, &names->size) != SAR_OK) names->text[0] = 0;
    }
    // Walks the names while ok holds. An allocation failure ends the walk and discards the whole
    // record.
    for (const char *name = ok ? names->text : ""; ok && *name; name = next_name(name)) {
        HCONTAINER c = nullptr;
        // A container that will not open is skipped.
        if (skf.SKF_OpenContainer(app, const_cast<char *>(name), &c) != SAR_OK) continue;
        char *label = kesta_strdup(name, __FILE__, __LINE__);
        // containers and labels grow in step, so labels[i] names containers[i]. new_key pair
        // creation below relies on that pairing.
        if (!label || !append(d->containers, d->container_count, d->container_capacity, 32, c) ||
            !append(labels, label_count, label_capacity, 32, label)) {
            // Releases only what this iteration did not hand over. A label already appended is
            // freed with the label list later, and a handle already appended is closed by
            // release_record_memory.
            if (label && (label_count == 0 || labels[label_count - 1] != label)) kesta_free(label);
            if (d->container_count == 0 || d->containers[d->container_count - 1] != c) skf.SKF_CloseContainer(c);
            ok = false;
        }
    }
    if (ok) {
        // Makes room for both key pairs of every container plus 64 for key pairs added later. For
        // example, 10 containers give 84 slots.
        d->keypair_capacity = 2 * d->container_count + 64;
        d->keypairs = alloc_zeroed<kesta_drv_keypair *>(size_t(d->keypair_capacity));
        ok = d->keypairs != nullptr;
    }
    for (int32_t i = 0; ok && i < d->container_count; ++i) {
        ULONG type = 0;
        // Containers whose type cannot be read, and empty containers, contribute no key pairs.
        if (skf.SKF_GetContainerType(d->containers[i], &type) != SAR_OK) continue;
        if (type != CONTAINER_TYPE_RSA && type != CONTAINER_TYPE_ECC) continue;
        int32_t key_type = type == CONTAINER_TYPE_RSA ? KESTA_PKI_KEY_RSA : KESTA_PKI_KEY_EC;
        // A container can yield a signature key pair and an encryption key pair. If a key is
        // absent its export fails, and only that usage is skipped.
        for (int usage : {KESTA_PKI_USAGE_SIGNATURE, KESTA_PKI_USAGE_ENCRYPTION}) {
            unsigned char raw[sizeof(RSAPUBLICKEYBLOB)];
            if (!export_public_key(d->containers[i], usage == KESTA_PKI_USAGE_SIGNATURE, key_type, raw)) continue;
            kesta_drv_keypair *k = new_keypair(d, labels[i], usage, d->containers[i], key_type, raw);
            // A key pair that cannot be built or stored is dropped alone; the record still
            // succeeds with the rest.
            if (!k) continue;
            if (!append(d->keypairs, d->keypair_count, d->keypair_capacity, 32, k)) free_keypair(k);
        }
    }
    // Each key pair duplicated its own label, so this list of copies can be freed.
    for (int32_t i = 0; i < label_count; ++i) kesta_free(labels[i]);
    kesta_free(labels);
    kesta_free(names);
    if (!ok) {
        // Closes any containers already opened. The application and connection remain with the
        // caller.
        release_record_memory(d);
        return nullptr;
    }
    // The application name decides which key families the record may offer: "KESTA RSA" only RSA,
    // "KESTA SM2" only SM2, and any other name both.
    if (!std::strcmp(application, "KESTA RSA")) {
        d->rsa_permitted = 1;
    } else if (!std::strcmp(application, "KESTA SM2")) {
        d->sm2_permitted = 1;
    } else {
        d->rsa_permitted = d->sm2_permitted = 1;
    }
    return d;
}

// Connects to a token, takes its lock and reads DEVINFO; closes what it
// opened on failure. fatal_lock: a failed lock is reported apart.
enum class Open { ok, no_connect, no_lock, no_info };
// On success the connection comes back locked and the caller must unlock it. On every failure
// nothing is left open.
Open open_token(const char *name, DEVHANDLE *dev, DEVINFO *info)
{
    *dev = nullptr;
    if (skf.SKF_ConnectDev(const_cast<char *>(name), dev) != SAR_OK) return Open::no_connect;
    if (skf.SKF_LockDev(*dev, kWaitForever) != SAR_OK) {
        skf.SKF_DisConnectDev(*dev);
        return Open::no_lock;
    }
    // Cleared so that fields the library leaves unset read as zero.
    std::memset(info, 0, sizeof *info);
    if (skf.SKF_GetDevInfo(*dev, info) != SAR_OK) {
        skf.SKF_UnlockDev(*dev);
        skf.SKF_DisConnectDev(*dev);
        return Open::no_info;
    }
    return Open::ok;
}

// Grows the list 64 records at a time.
bool list_append(kesta_drv_devices *list, kesta_drv_device *d)
{
    return append(list->items, list->count, list->capacity, 64, d);
}

// Opens every application of one token as a device of the list.
void enumerate_token(kesta_drv_devices *list, const char *token)
{
    DEVHANDLE dev = nullptr;
    DEVINFO info;
    // A token that cannot be connected, locked or read is skipped silently.
    if (open_token(token, &dev, &info) != Open::ok) return;
    auto *apps = alloc_zeroed<NameList>();
    if (apps) {
        // Only 1024 bytes are offered. The zeroed bytes after them end the list even if the answer
        // fills the offer.
        apps->size = 1024;
        if (skf.SKF_EnumApplication(dev, apps->text, &apps->size) != SAR_OK) apps->text[0] = 0;
    }
    bool added = false;
    // The connection stays locked throughout the loop. Once a record takes a connection over, the
    // token is connected again for the next application, so each application record owns a
    // separate connection.
    for (const char *app = apps ? apps->text : ""; *app;) {
        HAPPLICATION h = nullptr;
        if (skf.SKF_OpenApplication(dev, const_cast<char *>(app), &h) == SAR_OK) {
            skf.SKF_ClearSecureState(h);  // every device starts logged out
            kesta_drv_device *d = new_application_record(dev, h, info, app);
            if (!d) {
                skf.SKF_CloseApplication(h);
            } else if (!list_append(list, d)) {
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
        // A new connection is made only when another application follows and the last connection
        // was handed to a record. A failed reconnect ends the walk over this token.
        if (!*app) break;
        if (!dev && open_token(token, &dev, &info) != Open::ok) {
            dev = nullptr;
            break;
        }
    }
    kesta_free(apps);
    // Nothing is left to close: the last connection belongs to a record.
    if (!dev) return;
    // A token none of whose applications became a record still appears in the list, as a
    // placeholder record named by its serial. The placeholder has no application and owns this
    // connection.
    if (!added) {
        kesta_drv_device *d = new_record(dev, nullptr, info, nullptr);
        if (d && list_append(list, d)) {
            skf.SKF_UnlockDev(dev);
            return;
        }
        if (d) release_record_memory(d);
    }
    // Reached with a spare connection after at least one application was added, or when the
    // placeholder could not be stored.
    skf.SKF_UnlockDev(dev);
    skf.SKF_DisConnectDev(dev);
}

// Finishes a cipher on the token (its last output is not wanted), closes
// its key and frees the record.
void close_cipher(kesta_drv_cipher *c)
{
    // Final is called to end the token's operation. Its output is thrown away.
    unsigned char scratch[64];
    ULONG size = sizeof scratch;
    if (c->encrypt) {
        skf.SKF_EncryptFinal(c->key, scratch, &size);
    } else {
        skf.SKF_DecryptFinal(c->key, scratch, &size);
    }
    // The discarded output may hold plaintext or ciphertext, so it is wiped first.
    kesta_cleanse(scratch, sizeof scratch);
    skf.SKF_CloseHandle(c->key);
    kesta_free(c);
}

// Runs when the last outside reference goes. Hashes and ciphers are closed while the connection is
// still open. The record's memory goes next, and then the application is logged out and closed and
// the connection unlocked and closed.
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
    // dev and app are copied out because release_record_memory frees the record that holds them.
    DEVHANDLE dev = d->dev;
    HAPPLICATION app = d->app;
    release_record_memory(d);  // key pairs, containers
    if (app) {
        // Clearing the secure state logs the application out before it is closed.
        skf.SKF_ClearSecureState(app);
        skf.SKF_CloseApplication(app);
    }
    if (dev) {
        skf.SKF_UnlockDev(dev);
        skf.SKF_DisConnectDev(dev);
    }
}

// Every handle the driver gives out adds one here: list entry, device, key pair, hash or cipher.
// The matching free call takes one away.
void add_reference(kesta_drv_device *d) { kesta_atomic_inc(&d->outside); }

// ---------------------------------------------------------------------------
// Settings

int32_t read_max_operation()
{
    auto value = int32_t(kesta_reg_readdword(KESTA_HKEY_LOCAL_MACHINE, kSettingsKey, "MaxOperationLen", 0));
    // A missing value or 0 falls back to 1024, and so does a DWORD above INT32_MAX, which reads as
    // negative.
    if (value <= 0) return 1024;
    // Capped so that rounding up below cannot overflow.
    if (value > 0x7FFFFFF0) return 0x7FFFFFF0;
    // Rounds up to a multiple of 16: 1000 becomes 1008 and 1024 stays 1024. Whole pieces sent to
    // the cipher are then multiples of 16 bytes.
    return (value + 15) / 16 * 16;
}

// The folder of this driver's file, from the mapping that holds this code
// (the loader loads drivers through /proc/self/fd, so the name dlopen saw
// does not lead back to the file).
std::string own_folder()
{
    Dl_info dl{};
    // Fails when this function's address lies in no loaded object.
    if (!dladdr(reinterpret_cast<void *>(&own_folder), &dl) || !dl.dli_fbase) return {};
    auto address = reinterpret_cast<unsigned long>(reinterpret_cast<void *>(&own_folder));
    FILE *maps = std::fopen("/proc/self/maps", "re");
    if (!maps) return {};
    std::string folder;
    char line[4096];
    while (std::fgets(line, sizeof line, maps)) {
        unsigned long from = 0, to = 0;
        int path_at = 0;
        // Parses a maps line, "start-end perms offset dev inode path", with %n marking where the
        // path starts. Lines whose range does not contain this function's address are skipped.
        if (std::sscanf(line, "%lx-%lx %*s %*s %*s %*s %n", &from, &to, &path_at) < 2 || address < from ||
            address >= to)
            continue;
        std::string path = line + path_at;
        while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
        auto slash = path.rfind('/');
        // Only an absolute path containing a slash gives a folder; /usr/lib/x/drv.so, for example,
        // gives /usr/lib/x. Any other matching entry leaves the folder empty, and DeviceInit then
        // fails.
        if (!path.empty() && path[0] == '/' && slash != std::string::npos) folder = path.substr(0, slash);
        // Only the first mapping that matches is used.
        break;
    }
    std::fclose(maps);
    return folder;
}

void unload_library()
{
    kesta_dso_free(g_library);
    g_library = nullptr;
    // Clearing skf means that a later call finds null pointers rather than addresses inside the
    // unloaded library.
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
        // Fast path: a cached answer is returned under the guard alone, without touching the
        // token.
        Guard g(d);
        if (k->cert_loaded) return true;
    }
    // The guard was released before the token lock is taken, which keeps the token-then-guard
    // order. As a result, two threads may both read the certificate.
    if (!lock_token(d)) return false;
    BOOL sign = k->usage == KESTA_PKI_USAGE_SIGNATURE ? TRUE : FALSE;
    ULONG size = 0;
    // The first call passes a null buffer and asks only for the size.
    ULONG rc = skf.SKF_ExportCertificate(k->container, sign, nullptr, &size);
    bool ok = false;
    unsigned char *der = nullptr;
    // No certificate is still a successful read, and the cache records it as absent.
    if (rc == SAR_CERTNOTFOUNTERR) {
        ok = true;
    } else if (rc == SAR_OK && size > 0 && size < 0x100000) {
        der = static_cast<unsigned char *>(KESTA_MALLOC(size));
        if (der) rc = skf.SKF_ExportCertificate(k->container, sign, der, &size);
        ok = der && rc == SAR_OK;
    }
    {
        Guard g(d);
        // Only the first thread to finish fills the cache. A later thread finds cert_loaded set,
        // and its own copy is freed below.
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
    // The token lock is released last, after the guard has been dropped.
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
        // retries holds whatever the PIN call reported. A null tries_left simply skips it.
        if (tries_left) *tries_left = int32_t(retries);
        return KESTA_PKI_E_WRONG_PIN;
    }
    if (rc == SAR_PIN_LOCKED && tries_left) *tries_left = 0;
    return KESTA_PKI_FAIL;
}

// Runs one PIN call under the token lock. A record without an application fails before touching
// the token, and the lock is released before the result is read.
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

// An SO PIN maps to ADMIN_TYPE in skf_pin_type.
bool valid_pin_type(int32_t t) { return t == KESTA_PKI_PIN_USER || t == KESTA_PKI_PIN_SO; }

// ---------------------------------------------------------------------------
// SM2 ciphertexts

// C1 || C2 || C3 (0x04 X Y, the encrypted data, the SM3 hash) laid out as an
// ECCCIPHERBLOB into blob, which has room for CipherLen + 164 bytes.
void sm2_layout(const unsigned char *in, int32_t length, unsigned char *blob)
{
    // Offsets in the input: X is at 1..32, Y at 33..64 and C2 from 65, and the last 32 bytes are
    // the hash. A 113-byte input gives a 16-byte C2, since 113 - 97 = 16.
    auto *b = reinterpret_cast<ECCCIPHERBLOB *>(blob);
    // Coordinates go into the second half of the 64-byte fields, right-aligned.
    std::memcpy(b->XCoordinate + 32, in + 1, 32);
    std::memcpy(b->YCoordinate + 32, in + 33, 32);
    std::memcpy(b->HASH, in + length - 32, 32);
    ULONG cipher_length = ULONG(length - 97);
    // CipherLen is set through memcpy, so blob need not be aligned for a ULONG.
    std::memcpy(&b->CipherLen, &cipher_length, sizeof cipher_length);
    std::memcpy(blob + ECCCIPHERBLOB_HEADER_LEN, in + 65, cipher_length);
}

// A new ECCCIPHERBLOB (kesta_malloc, zeroed) of an SM2 ciphertext; NULL for
// a ciphertext shorter than 97 bytes or without an uncompressed C1.
unsigned char *Sm2CipherToBlob(const unsigned char *in, int32_t length, int32_t *blob_length)
{
    if (!in || length < 97 || in[0] != 0x04) return nullptr;
    // length + 68 equals CipherLen + 165, because CipherLen is length - 97. That is one byte more
    // than the room sm2_layout asks for.
    auto *blob = static_cast<unsigned char *>(KESTA_MALLOC(size_t(length) + 68));
    if (!blob) return nullptr;
    std::memset(blob, 0, size_t(length) + 68);
    sm2_layout(in, length, blob);
    *blob_length = length - 97 + int32_t(ECCCIPHERBLOB_HEADER_LEN);
    return blob;
}

// ---------------------------------------------------------------------------
// Ciphers

BLOCKCIPHERPARAM block_param(const CipherMap &c, const void *iv, ULONG padding)
{
    // Zeroed, so ECB gets IVLen 0. For CBC, iv must point to at least 16 bytes.
    BLOCKCIPHERPARAM p;
    std::memset(&p, 0, sizeof p);
    if (c.cbc) {
        std::memcpy(p.IV, iv, 16);
        p.IVLen = 16;
    }
    p.PaddingType = padding;
    return p;
}

// Picks EncryptInit or DecryptInit by the flag and returns the SAR code unchanged.
ULONG init_cipher(HANDLE key, int32_t encrypt, const BLOCKCIPHERPARAM &p)
{
    return encrypt ? skf.SKF_EncryptInit(key, p) : skf.SKF_DecryptInit(key, p);
}

// A cipher record on an initialised key; the caller holds the token lock.
kesta_drv_cipher *add_cipher(kesta_drv_device *d, HANDLE key, int32_t encrypt)
{
    // When this returns null, the key handle is still the caller's to close.
    auto *c = alloc_zeroed<kesta_drv_cipher>();
    if (!c) return nullptr;
    c->device = d;
    c->key = key;
    c->encrypt = encrypt ? 1 : 0;
    // The device reference is added only after the record is stored, so a failure leaves the count
    // unchanged.
    Guard g(d);
    if (!append(d->ciphers, d->cipher_count, d->cipher_capacity, 64, c)) {
        kesta_free(c);
        return nullptr;
    }
    add_reference(d);
    return c;
}

// ---------------------------------------------------------------------------
// Key generation and import

// The signature key pair of a container (caller holds the token lock).
kesta_drv_keypair *find_signature_keypair(kesta_drv_device *d, const char *label)
{
    // Looks up a container's signature key pair by exact label. Its container supplies the public
    // key that import envelopes are checked against. No reference is added.
    Guard g(d);
    for (int32_t i = 0; i < d->keypair_count; ++i) {
        kesta_drv_keypair *k = d->keypairs[i];
        if (k->usage == KESTA_PKI_USAGE_SIGNATURE && !std::strcmp(k->label, label)) return k;
    }
    return nullptr;
}

// Adds a new key pair of a container to the record: two references (its
// own share and the handle returned). The caller holds the token lock.
bool add_keypair(kesta_drv_device *d, kesta_drv_keypair *k, bool new_container, HCONTAINER c)
{
    // If the key pair cannot be stored, a container appended here is removed again, so closing it
    // stays with the caller. Only one device reference is added, for the handle returned to the
    // caller.
    Guard g(d);
    if (new_container && !append(d->containers, d->container_count, d->container_capacity, 32, c)) return false;
    if (!append(d->keypairs, d->keypair_count, d->keypair_capacity, 32, k)) {
        if (new_container) remove_item(d->containers, d->container_count, c);
        return false;
    }
    add_reference(d);
    return true;
}

// Opens the empty container of this name or creates it: SAR-mapped result.
int32_t open_or_create_container(kesta_drv_device *d, const char *label, HCONTAINER *out)
{
    *out = nullptr;
    auto *names = alloc_zeroed<NameList>();
    if (!names) return KESTA_PKI_FAIL;
    names->size = 4096;
    bool listed = false;
    // The container list is searched by exact name first. A failed enumeration counts as not
    // listed, so creation is tried.
    if (skf.SKF_EnumContainer(d->app, names->text, &names->size) == SAR_OK)
        for (const char *n = names->text; *n && !listed; n = next_name(n)) listed = !std::strcmp(n, label);
    kesta_free(names);
    if (listed) {
        if (skf.SKF_OpenContainer(d->app, const_cast<char *>(label), out) != SAR_OK) return KESTA_PKI_FAIL;
        ULONG type = 0;
        // An existing container is reused only while it is empty. One holding keys, or one whose
        // type cannot be read, gives KESTA_PKI_E_EXISTS.
        if (skf.SKF_GetContainerType(*out, &type) != SAR_OK || type != CONTAINER_TYPE_EMPTY) {
            skf.SKF_CloseContainer(*out);
            *out = nullptr;
            return KESTA_PKI_E_EXISTS;
        }
        return KESTA_PKI_OK;
    }
    ULONG rc = skf.SKF_CreateContainer(d->app, const_cast<char *>(label), out);
    if (rc == SAR_OK) return KESTA_PKI_OK;
    *out = nullptr;
    // For a new container, only a not-logged-in answer gets its own result code.
    return rc == SAR_USER_NOT_LOGGED_IN ? KESTA_PKI_E_NOT_LOGGED_IN : KESTA_PKI_FAIL;
}

// The ECB cipher the token wraps delivered keys with, by its capabilities.
ULONG choose_wrap_cipher(const kesta_drv_device *d)
{
    ULONG sym = d->info.AlgSymCap;
    // Bit 0x1 is the ECB mode bit that DeviceIsSupportedAlgorithm2 also tests for ECB ciphers;
    // without it no wrap cipher is chosen. After that SM1 is preferred, then SSF33, then SM4. For
    // example, AlgSymCap 0x601 gives SSF33.
    if (!(sym & 0x1)) return 0;
    if (sym & 0x100) return SGD_SM1_ECB;
    if (sym & 0x200) return SGD_SSF33_ECB;
    if (sym & 0x400) return SGD_SM4_ECB;
    return 0;
}

// Encrypts in one call what fits one transfer; longer input (the DER of a
// 2,048-bit RSA key exceeds the 1,024 bytes many tokens take) goes in
// pieces of MaxOperationLen and a final call that adds the padding.
bool sym_encrypt_on_token(kesta_drv_device *d, const unsigned char *key, ULONG skf_id, ULONG padding,
                          const unsigned char *in, ULONG in_length, unsigned char *out, ULONG *out_length)
{
    HANDLE h = nullptr;
    // The session key is loaded as a temporary key on the connection. Once that has succeeded, the
    // key is closed before returning on every path.
    if (skf.SKF_SetSymmKey(d->dev, const_cast<unsigned char *>(key), skf_id, &h) != SAR_OK) return false;
    BLOCKCIPHERPARAM p;
    std::memset(&p, 0, sizeof p);
    p.PaddingType = padding;
    bool ok = skf.SKF_EncryptInit(h, p) == SAR_OK;
    auto *data = const_cast<unsigned char *>(in);
    // Input of at most g_max_operation bytes goes in a single SKF_Encrypt call.
    if (ok && in_length <= ULONG(g_max_operation)) {
        ok = skf.SKF_Encrypt(h, data, in_length, out, out_length) == SAR_OK;
    } else if (ok) {
        ULONG done = 0, written = 0;
        while (ok && done < in_length) {
            // For example, 2500 bytes with g_max_operation 1024 go as pieces of 1024, 1024 and
            // 452.
            ULONG piece = in_length - done < ULONG(g_max_operation) ? in_length - done : ULONG(g_max_operation);
            // room starts as the space left and comes back as the bytes produced, so written
            // advances by what the token actually wrote.
            ULONG room = *out_length - written;
            ok = skf.SKF_EncryptUpdate(h, data + done, piece, out + written, &room) == SAR_OK;
            done += piece;
            written += room;
        }
        ULONG room = *out_length - written;
        // Final flushes the last block, and out_length ends as the total written.
        ok = ok && skf.SKF_EncryptFinal(h, out + written, &room) == SAR_OK;
        *out_length = written + room;
    }
    skf.SKF_CloseHandle(h);
    return ok;
}

// The session key encrypted to a public key blob on the software device.
bool encrypt_session_key(const unsigned char *blob, int32_t blob_length, int32_t algorithm, const void *param,
                         const unsigned char *key, unsigned char **out, int32_t *out_length)
{
    KESTA_PKI_PUBLICKEY pk = nullptr;
    // The 16-byte session key is encrypted in software to the given public key. out comes from the
    // crypto library, and callers release it with KestaPKICryptoFreeMemory.
    bool ok = KestaPKICryptoImportPublicKey(g_software, blob, blob_length, &pk) == 1 &&
              KestaPKICryptoPublicKeyEncrypt(pk, algorithm, param, key, 16, out, out_length) == 1;
    KestaPKICryptoFreePublicKey(pk);
    return ok;
}

// "SCAENCKP" header around a body already written at offset 20.
void finish_envelope(unsigned char *env, uint32_t key_type, uint32_t total)
{
    // Header layout: the magic, then version 1, the key type and the body length, each written
    // big-endian. total includes the 20-byte header, so a 300-byte envelope records a 280-byte
    // body.
    std::memcpy(env, "SCAENCKP", 8);
    put_be32(env + 8, 1);
    put_be32(env + 12, key_type);
    put_be32(env + 16, total - 20);
}

// Wraps an RSA "_KEYPAIR" blob for the signature key pair s.
unsigned char *wrap_rsa(kesta_drv_keypair *s, const unsigned char *blob, int32_t length, int32_t *env_length)
{
    if (length < 20) return nullptr;
    // Byte 16 of the _KEYPAIR blob gives the modulus length. Only 128 and 256 bytes, that is 1024-
    // and 2048-bit keys, are wrapped.
    uint32_t modulus_length = get_be32(blob + 16);
    if (modulus_length != 128 && modulus_length != 256) return nullptr;
    kesta_drv_device *d = s->device;
    ULONG cipher = choose_wrap_cipher(d);
    if (!cipher) return nullptr;
    unsigned char *der = nullptr;
    int32_t der_length = 0;
    // The private key is converted to DER, and the DER is what the token encrypts.
    if (KestaPKICryptoRSAPrivKeyToDER(blob, length, &der, &der_length) != 1 || !der) return nullptr;
    unsigned char *env = nullptr, *encrypted = nullptr, *wrapped = nullptr;
    int32_t wrapped_length = 0;
    unsigned char session[16];
    bool ok = KestaPKICryptoGenerateRandom(g_software, 16, session) == 1;
    // The ciphertext gets 16 bytes more than the DER, for padding.
    ULONG encrypted_length = ULONG(der_length) + 16;
    if (ok) {
        encrypted = static_cast<unsigned char *>(KESTA_MALLOC(encrypted_length));
        // Padding type 1 is requested here, whereas wrap_sm2 passes 0 for its fixed 32 or 48
        // bytes.
        ok = encrypted && sym_encrypt_on_token(d, session, cipher, 1, der, ULONG(der_length), encrypted,
                                               &encrypted_length);
    }
    // The plaintext key leaves memory as soon as the token has encrypted it.
    kesta_cleanse(der, size_t(der_length));
    KestaPKICryptoFreeMemory(der);
    RSAPUBLICKEYBLOB pub;
    std::memset(&pub, 0, sizeof pub);
    // The envelope is bound to the signature key: its modulus and exponent go into the body, and
    // the session key is encrypted to it with PKCS #1.
    ok = ok && export_public_key(s->container, true, KESTA_PKI_KEY_RSA, reinterpret_cast<unsigned char *>(&pub));
    int32_t n = int32_t((pub.BitLen + 7) / 8);
    ok = ok && pub.BitLen > 0 && n <= MAX_RSA_MODULUS_LEN;
    int32_t e_skip = 0;
    while (ok && e_skip < 4 && pub.PublicExponent[e_skip] == 0) ++e_skip;
    ok = ok && e_skip < 4;
    if (ok) {
        const unsigned char *modulus = pub.Modulus + MAX_RSA_MODULUS_LEN - n;
        unsigned char *key_blob = nullptr;
        int32_t key_blob_length = 0;
        ok = KestaPKICryptoEncodeRSAPubKey(modulus, n, pub.PublicExponent, 4, &key_blob, &key_blob_length) == 1 &&
             encrypt_session_key(key_blob, key_blob_length, KESTA_PKI_ENC_RSA_PKCS1, nullptr, session, &wrapped,
                                 &wrapped_length);
        KestaPKICryptoFreeMemory(key_blob);
    }
    kesta_cleanse(session, sizeof session);
    // Adds up the 20-byte header, modulus length and modulus, exponent length and exponent, cipher
    // id, wrapped length and wrapped key, and encrypted length and encrypted key.
    size_t total = 20 + 4 + size_t(n) + 4 + size_t(4 - e_skip) + 4 + 4 + size_t(wrapped_length) + 4 + encrypted_length;
    if (ok) {
        env = static_cast<unsigned char *>(KESTA_MALLOC(size_t(der_length) + 900 > total ? size_t(der_length) + 900 : total));
        ok = env != nullptr;
    }
    if (ok) {
        unsigned char *p = env + 20;
        put_be32(p, uint32_t(n));
        std::memcpy(p + 4, pub.Modulus + MAX_RSA_MODULUS_LEN - n, size_t(n));
        p += 4 + n;
        put_be32(p, uint32_t(4 - e_skip));
        std::memcpy(p + 4, pub.PublicExponent + e_skip, size_t(4 - e_skip));
        p += 4 + 4 - e_skip;
        // Writes the device-layer id of the wrap cipher, which import_rsa_envelope turns back into
        // an SKF id.
        put_be32(p, map_skf_cipher(cipher)->id);
        put_be32(p + 4, uint32_t(wrapped_length));
        std::memcpy(p + 8, wrapped, size_t(wrapped_length));
        p += 8 + wrapped_length;
        put_be32(p, encrypted_length);
        std::memcpy(p + 4, encrypted, encrypted_length);
        p += 4 + encrypted_length;
        finish_envelope(env, KESTA_PKI_KEY_RSA, uint32_t(p - env));
        *env_length = int32_t(p - env);
    }
    // wrapped and encrypted are freed on every path; only a successful call returns env.
    KestaPKICryptoFreeMemory(wrapped);
    kesta_free(encrypted);
    return ok ? env : nullptr;
}

// Wraps an SM2 "_KEYPAIR" blob for the signature key pair s.
unsigned char *wrap_sm2(kesta_drv_keypair *s, const unsigned char *blob, int32_t length, int32_t *env_length)
{
    int32_t curve = 0, xl = 0, yl = 0, dl = 0;
    unsigned char *x = nullptr, *y = nullptr, *dk = nullptr;
    // Only an SM2 key pair whose X, Y and private scalar are each 32 bytes is accepted.
    bool ok = KestaPKICryptoDecodeECCKeyPair(blob, length, &curve, &x, &xl, &y, &yl, &dk, &dl) == 1 &&
              curve == KESTA_PKI_CURVE_SM2 && xl == 32 && yl == 32 && dl == 32;
    kesta_drv_device *d = s->device;
    ULONG cipher = ok ? choose_wrap_cipher(d) : 0;
    ok = ok && cipher != 0;
    unsigned char session[16];
    ok = ok && KestaPKICryptoGenerateRandom(g_software, 16, session) == 1;
    // The private key as the token takes it: the scalar, or the 48-byte
    // form (bit length 256 least-significant byte first, the scalar, twelve
    // bytes 0x0C).
    unsigned char plain[48];
    ULONG plain_length = 32;
    if (ok && g_lumo_sm2_import) {
        const unsigned char head[4] = {0x00, 0x01, 0x00, 0x00};
        std::memcpy(plain, head, 4);
        std::memcpy(plain + 4, dk, 32);
        std::memset(plain + 36, 0x0C, 12);
        plain_length = 48;
    } else if (ok) {
        std::memcpy(plain, dk, 32);
    }
    // Room for the 32- or 48-byte private key encrypted with padding type 0.
    unsigned char encrypted[64];
    ULONG encrypted_length = sizeof encrypted;
    ok = ok && sym_encrypt_on_token(d, session, cipher, 0, plain, plain_length, encrypted, &encrypted_length);
    // The plain scalar is wiped wherever it was held: the local buffer and the decoder's dk.
    kesta_cleanse(plain, sizeof plain);
    if (dk) kesta_cleanse(dk, size_t(dl));
    KestaPKICryptoFreeMemory(dk);
    ECCPUBLICKEYBLOB pub;
    std::memset(&pub, 0, sizeof pub);
    // The wrapping target must be a 256-bit SM2 signature key.
    ok = ok && export_public_key(s->container, true, KESTA_PKI_KEY_EC, reinterpret_cast<unsigned char *>(&pub)) &&
         pub.BitLen == 256;
    unsigned char *wrapped = nullptr;
    int32_t wrapped_length = 0;
    if (ok) {
        unsigned char *key_blob = nullptr;
        int32_t key_blob_length = 0;
        // SM3 is the SM2 encryption parameter, the same value that import_session_key and
        // DeviceIsSupportedAlgorithm2 require.
        const int32_t sm3 = KESTA_PKI_HASH_SM3;
        ok = KestaPKICryptoEncodeECCPubKey(KESTA_PKI_CURVE_SM2, pub.XCoordinate + 32, 32, pub.YCoordinate + 32, 32,
                                           &key_blob, &key_blob_length) == 1 &&
             encrypt_session_key(key_blob, key_blob_length, KESTA_PKI_ENC_SM2, &sm3, session, &wrapped,
                                 &wrapped_length);
        KestaPKICryptoFreeMemory(key_blob);
    }
    kesta_cleanse(session, sizeof session);
    unsigned char *env = nullptr;
    // wrapped is capped at 512 bytes so the fixed 900-byte envelope holds everything: 20 + 69 + 8
    // + 512 + 65 + 4 + 64 = 742.
    if (ok && wrapped_length > 0 && wrapped_length <= 512) {
        env = static_cast<unsigned char *>(KESTA_MALLOC(900));
        ok = env != nullptr;
    } else {
        ok = false;
    }
    if (ok) {
        unsigned char *p = env + 20;
        // The body opens with the curve id and the signature public key as 04 X Y.
        // import_sm2_envelope compares these 69 bytes with the container's key.
        put_be32(p, KESTA_PKI_CURVE_SM2);
        p[4] = 0x04;
        std::memcpy(p + 5, pub.XCoordinate + 32, 32);
        std::memcpy(p + 37, pub.YCoordinate + 32, 32);
        p += 69;
        put_be32(p, map_skf_cipher(cipher)->id);
        put_be32(p + 4, uint32_t(wrapped_length));
        std::memcpy(p + 8, wrapped, size_t(wrapped_length));
        p += 8 + wrapped_length;
        // Next comes the encryption key's own public point from the blob, which the import gives
        // to the token.
        p[0] = 0x04;
        std::memcpy(p + 1, x, 32);
        std::memcpy(p + 33, y, 32);
        p += 65;
        put_be32(p, encrypted_length);
        std::memcpy(p + 4, encrypted, encrypted_length);
        p += 4 + encrypted_length;
        finish_envelope(env, KESTA_PKI_KEY_EC, uint32_t(p - env));
        *env_length = int32_t(p - env);
    }
    kesta_cleanse(encrypted, sizeof encrypted);
    KestaPKICryptoFreeMemory(wrapped);
    KestaPKICryptoFreeMemory(x);
    KestaPKICryptoFreeMemory(y);
    return ok ? env : nullptr;
}

unsigned char *wrap_keypair_blob(kesta_drv_keypair *s, const unsigned char *blob, int32_t length, int32_t *env_length)
{
    // Bytes 8 to 11 of the blob hold its key type. It must match the signature key pair's type, so
    // an RSA key is never wrapped for an SM2 container.
    if (length <= 16 || int32_t(get_be32(blob + 8)) != s->key_type) return nullptr;
    if (s->key_type == KESTA_PKI_KEY_RSA) return wrap_rsa(s, blob, length, env_length);
    if (s->key_type == KESTA_PKI_KEY_EC) return wrap_sm2(s, blob, length, env_length);
    return nullptr;
}

// A new encryption key pair of s's container from a public-key blob, added
// to the record; the caller holds the token lock.
int32_t add_encryption_keypair(kesta_drv_keypair *s, const unsigned char *raw, kesta_drv_keypair **out)
{
    kesta_drv_device *d = s->device;
    // The new key pair shares s's label and container handle. add_keypair is told the container is
    // not new, so it is not listed twice.
    kesta_drv_keypair *k = new_keypair(d, s->label, KESTA_PKI_USAGE_ENCRYPTION, s->container, s->key_type, raw);
    if (!k) return KESTA_PKI_FAIL;
    if (!add_keypair(d, k, false, nullptr)) {
        free_keypair(k);
        return KESTA_PKI_FAIL;
    }
    *out = k;
    return KESTA_PKI_OK;
}

int32_t import_rsa_envelope(kesta_drv_keypair *s, const unsigned char *body, int32_t a, kesta_drv_keypair **out)
{
    if (a < 20) return KESTA_PKI_FAIL;
    RSAPUBLICKEYBLOB pub;
    if (!export_public_key(s->container, true, KESTA_PKI_KEY_RSA, reinterpret_cast<unsigned char *>(&pub)))
        return KESTA_PKI_FAIL;
    const uint32_t n = (pub.BitLen + 7) / 8;
    if (n == 0 || n > MAX_RSA_MODULUS_LEN) return KESTA_PKI_FAIL;
    const unsigned char *p = body, *end = body + a;
    // The body must start with the signature key's modulus length n and hold at least n + 16 bytes
    // after that length field.
    if (get_be32(p) != n || uint32_t(a - 4) < n + 16) return KESTA_PKI_FAIL;
    // The envelope must carry exactly the signature key's modulus, which ties it to this
    // container.
    if (std::memcmp(p + 4, pub.Modulus + MAX_RSA_MODULUS_LEN - n, n)) return KESTA_PKI_FAIL;
    p += 4 + n;
    uint32_t e = get_be32(p);
    // The exponent is 1 to 4 bytes. The token's 4-byte exponent must have zeros where the
    // envelope's shorter one has no bytes, so 01 00 01 matches 00 01 00 01.
    if (e < 1 || e > 4) return KESTA_PKI_FAIL;
    for (uint32_t i = 0; i < 4 - e; ++i)
        if (pub.PublicExponent[i]) return KESTA_PKI_FAIL;
    p += 4;
    // After the exponent length there must be at least e + 12 bytes: the exponent, the cipher id,
    // the wrapped length and the encrypted length.
    if (end - p < ptrdiff_t(e + 12) || std::memcmp(p, pub.PublicExponent + 4 - e, e)) return KESTA_PKI_FAIL;
    p += e;
    uint32_t cipher_id = get_be32(p);
    p += 4;
    if (end - p < 8) return KESTA_PKI_FAIL;
    ULONG skf_id = envelope_cipher(cipher_id);
    if (!skf_id) return KESTA_PKI_FAIL;
    uint32_t wrapped_length = get_be32(p);
    p += 4;
    // The wrapped session key must be exactly n bytes, with 4 bytes still left for the encrypted
    // length.
    if (wrapped_length == 0 || wrapped_length != n || uint32_t(end - p) < wrapped_length + 4) return KESTA_PKI_FAIL;
    const unsigned char *wrapped = p;
    p += wrapped_length;
    uint32_t encrypted_length = get_be32(p);
    p += 4;
    // The encrypted private key must run exactly to the end of the body; trailing bytes fail the
    // import.
    if (encrypted_length == 0 || encrypted_length != uint32_t(end - p)) return KESTA_PKI_FAIL;
    ULONG rc = skf.SKF_ImportRSAKeyPair(s->container, skf_id, const_cast<unsigned char *>(wrapped), wrapped_length,
                                        const_cast<unsigned char *>(p), encrypted_length);
    if (not_logged_in(rc, true)) return KESTA_PKI_E_NOT_LOGGED_IN;
    if (rc != SAR_OK) return KESTA_PKI_FAIL;
    unsigned char raw[sizeof(RSAPUBLICKEYBLOB)];
    // The imported encryption key is read back from the token instead of being taken from the
    // envelope.
    if (!export_public_key(s->container, false, KESTA_PKI_KEY_RSA, raw)) return KESTA_PKI_FAIL;
    return add_encryption_keypair(s, raw, out);
}

int32_t import_sm2_envelope(kesta_drv_keypair *s, const unsigned char *body, int32_t a, kesta_drv_keypair **out)
{
    if (a < 76) return KESTA_PKI_FAIL;
    ECCPUBLICKEYBLOB pub;
    if (!export_public_key(s->container, true, KESTA_PKI_KEY_EC, reinterpret_cast<unsigned char *>(&pub)))
        return KESTA_PKI_FAIL;
    const unsigned char *p = body, *end = body + a;
    // The curve id, 0x04, X and Y must repeat the signature key's public point.
    if (get_be32(p) != KESTA_PKI_CURVE_SM2 || p[4] != 0x04 || std::memcmp(p + 5, pub.XCoordinate + 32, 32) ||
        std::memcmp(p + 37, pub.YCoordinate + 32, 32))
        return KESTA_PKI_FAIL;
    p += 69;
    uint32_t cipher_id = get_be32(p);
    p += 4;
    if (end - p < 8) return KESTA_PKI_FAIL;
    ULONG skf_id = envelope_cipher(cipher_id);
    if (!skf_id) return KESTA_PKI_FAIL;
    uint32_t w = get_be32(p);
    p += 4;
    // The wrapped key must be an SM2 ciphertext longer than 96 bytes that starts with an
    // uncompressed point, the same form Sm2CipherToBlob accepts.
    if (w <= 96 || uint32_t(end - p) < w || p[0] != 0x04) return KESTA_PKI_FAIL;
    const unsigned char *wrapped = p;
    p += w;
    size_t blob_size = size_t(w) + 373;
    auto *blob = static_cast<unsigned char *>(KESTA_MALLOC(blob_size));
    if (!blob) return KESTA_PKI_FAIL;
    std::memset(blob, 0, blob_size);
    // ENVELOPEDKEYBLOB fields are written through memcpy: version 1, the SKF wrap cipher and 256
    // bits.
    auto *env = reinterpret_cast<ENVELOPEDKEYBLOB *>(blob);
    const ULONG version = 1, bits = 256;
    std::memcpy(&env->Version, &version, 4);
    std::memcpy(&env->ulSymmAlgID, &skf_id, 4);
    std::memcpy(&env->ulBits, &bits, 4);
    // The session-key ciphertext is laid out in place as the embedded ECCCIPHERBLOB.
    sm2_layout(wrapped, int32_t(w), blob + offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob));
    int32_t result = KESTA_PKI_FAIL;
    unsigned char raw[sizeof(ECCPUBLICKEYBLOB)] = {};
    // The encryption public key follows as 04 X Y. It also fills raw, from which the new key pair
    // is built.
    if (end - p > 64 && p[0] == 0x04) {
        std::memcpy(&env->PubKey.BitLen, &bits, 4);
        std::memcpy(env->PubKey.XCoordinate + 32, p + 1, 32);
        std::memcpy(env->PubKey.YCoordinate + 32, p + 33, 32);
        std::memcpy(raw, &env->PubKey, sizeof raw);
        p += 65;
        if (end - p > 3) {
            uint32_t l = get_be32(p);
            p += 4;
            // The encrypted private key must be 32 to 64 bytes and must end the body. It is
            // right-aligned in cbEncryptedPriKey, so 48 bytes start at offset 16.
            if (l >= 32 && l <= 64 && l == uint32_t(end - p)) {
                std::memcpy(env->cbEncryptedPriKey + 64 - l, p, l);
                ULONG rc = skf.SKF_ImportECCKeyPair(s->container, env);
                // The result stays KESTA_PKI_FAIL for every other code and for any malformed field
                // above.
                if (rc == SAR_USER_NOT_LOGGED_IN) {
                    result = KESTA_PKI_E_NOT_LOGGED_IN;
                } else if (rc == SAR_OK) {
                    result = add_encryption_keypair(s, raw, out);
                }
            }
        }
    }
    kesta_free(blob);
    return result;
}

// Session-key import into a cipher (the caller holds the token lock).
int32_t import_session_key(kesta_drv_keypair *k, int32_t algorithm, const void *param, const unsigned char *wrapped,
                           int32_t wrapped_length, ULONG skf_id, HANDLE *key)
{
    ULONG rc;
    if (algorithm == KESTA_PKI_ENC_RSA_PKCS1) {
        // For RSA, the wrapped bytes go to the token unchanged.
        if (k->key_type != KESTA_PKI_KEY_RSA) return KESTA_PKI_FAIL;
        rc = skf.SKF_ImportSessionKey(k->container, skf_id, const_cast<unsigned char *>(wrapped), ULONG(wrapped_length),
                                      key);
    } else if (algorithm == KESTA_PKI_ENC_SM2) {
        // SM2 needs SM3 as its parameter and an EC key pair. The C1 C2 C3 ciphertext is converted
        // to an ECCCIPHERBLOB first.
        if (!param || *static_cast<const int32_t *>(param) != KESTA_PKI_HASH_SM3 || k->key_type != KESTA_PKI_KEY_EC)
            return KESTA_PKI_FAIL;
        int32_t blob_length = 0;
        unsigned char *blob = Sm2CipherToBlob(wrapped, wrapped_length, &blob_length);
        if (!blob) return KESTA_PKI_FAIL;
        rc = skf.SKF_ImportSessionKey(k->container, skf_id, blob, ULONG(blob_length), key);
        kesta_free(blob);
    } else {
        return KESTA_PKI_FAIL;
    }
    if (not_logged_in(rc, true)) return KESTA_PKI_E_NOT_LOGGED_IN;
    return rc == SAR_OK ? KESTA_PKI_OK : KESTA_PKI_FAIL;
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------
// Loading

int32_t DeviceInit(void)
{
    // The vendor library is looked for only in this driver's folder; without a folder, loading
    // fails.
    std::string folder = own_folder();
    if (folder.empty()) return KESTA_PKI_FAIL;
    std::string path = folder + "/" + kSkfLibraryFile;
    g_library = kesta_dso_load(path.c_str());
    if (!g_library) return KESTA_PKI_FAIL;
    bool complete = true;
// Binds every name in list order. A missing required name marks the set incomplete, but binding
// still continues before the library is unloaded.
#define SKF_BIND(name, kind)                                                                  \
    skf.name = reinterpret_cast<decltype(skf.name)>(kesta_dso_getfunction(g_library, #name)); \
    if (kind == kRequired && !skf.name) complete = false;
    SKF_FUNCTIONS(SKF_BIND)
#undef SKF_BIND
    if (!complete) {
        unload_library();
        return KESTA_PKI_FAIL;
    }
    // Settings are read once per load, so a changed value takes effect only after DeviceEnd and a
    // new DeviceInit.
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
    // Device records still alive after this would find only null pointers in skf.
    unload_library();
    KestaPKICryptoFreeDevice(g_software);
    g_software = nullptr;
    return KESTA_PKI_OK;
}

// ---------------------------------------------------------------------------
// Devices

kesta_drv_devices *DeviceGetAllDevices(void)
{
    // Returns a list unless memory runs out. A failed enumeration, or no tokens, gives an empty
    // list.
    auto *list = alloc_zeroed<kesta_drv_devices>();
    if (!list) return nullptr;
    list->capacity = 128;
    list->items = alloc_zeroed<kesta_drv_device *>(size_t(list->capacity));
    if (!list->items) {
        kesta_free(list);
        return nullptr;
    }
    NameList tokens{};
    tokens.size = 1024;
    // Only 1024 bytes are offered, and a reported size of 0 counts as no tokens.
    if (skf.SKF_EnumDev(TRUE, tokens.text, &tokens.size) != SAR_OK || tokens.size == 0) return list;
    // Forces the list to end right after the 1024 bytes offered.
    tokens.text[1024] = tokens.text[1025] = 0;
    // Each token adds one record per application it could open, or one placeholder.
    for (const char *t = tokens.text; *t; t = next_name(t)) enumerate_token(list, t);
    return list;
}

// -1 stands for a null list.
int32_t DeviceGetDeviceCount(kesta_drv_devices *list) { return list ? list->count : -1; }

// The caller gets its own reference, freed with DeviceFreeDevice; the list keeps its reference.
kesta_drv_device *DeviceGetDevice(kesta_drv_devices *list, int32_t index)
{
    if (!list || index < 0 || index >= list->count) return nullptr;
    kesta_drv_device *d = list->items[index];
    add_reference(d);
    return d;
}

// Drops the list's reference on each record. A record still referenced by another handle survives.
int32_t DeviceFreeDevices(kesta_drv_devices *list)
{
    if (!list) return KESTA_PKI_OK;
    for (int32_t i = 0; i < list->count; ++i) DeviceFreeDevice(list->items[i]);
    kesta_free(list->items);
    kesta_free(list);
    return KESTA_PKI_OK;
}

// Finds a record by "serial::application" without a device list. Each token is opened in turn, and
// the first whose serial and application match becomes a new record with one reference.
int32_t DeviceFindDevice(const char *name, kesta_drv_device **out)
{
    if (!name || !out) return KESTA_PKI_E_ARGUMENT;
    const char *sep = std::strstr(name, "::");
    // Fails for a name without "::", with an empty application, or with a serial part of 32 or
    // more characters. For example, "ABC::KESTA SM2" gives serial "ABC" and application "KESTA
    // SM2".
    if (!sep || !sep[2] || sep - name >= 32) return KESTA_PKI_FAIL;
    std::string serial(name, size_t(sep - name));
    const char *application = sep + 2;
    NameList tokens{};
    tokens.size = 1024;
    if (skf.SKF_EnumDev(TRUE, tokens.text, &tokens.size) != SAR_OK || tokens.size == 0) return KESTA_PKI_E_NOT_FOUND;
    tokens.text[1024] = tokens.text[1025] = 0;
    for (const char *t = tokens.text; *t; t = next_name(t)) {
        DEVHANDLE dev = nullptr;
        DEVINFO info;
        Open opened = open_token(t, &dev, &info);
        // A token that connects but cannot be locked ends the whole search with KESTA_PKI_FAIL.
        // Other failures move on to the next token.
        if (opened == Open::no_lock) return KESTA_PKI_FAIL;
        if (opened != Open::ok) continue;
        char found[sizeof info.SerialNumber + 1] = {};
        std::memcpy(found, info.SerialNumber, sizeof info.SerialNumber);
        HAPPLICATION app = nullptr;
        // The extra zero byte ends found, so the comparison stops at the serial's end.
        if (serial != found || skf.SKF_OpenApplication(dev, const_cast<char *>(application), &app) != SAR_OK) {
            skf.SKF_UnlockDev(dev);
            skf.SKF_DisConnectDev(dev);
            continue;
        }
        // The application starts logged out, as in enumerate_token.
        skf.SKF_ClearSecureState(app);
        kesta_drv_device *d = new_application_record(dev, app, info, application);
        if (!d) {
            skf.SKF_CloseApplication(app);
            skf.SKF_UnlockDev(dev);
            skf.SKF_DisConnectDev(dev);
            return KESTA_PKI_FAIL;
        }
        // The token is unlocked, but the record keeps the connection.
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
    // The length counts the terminating NUL, so "ABC::KESTA SM2" reports 15.
    return give(device->name, int32_t(std::strlen(device->name)) + 1, buffer, capacity, length);
}

int32_t DeviceGetLabel(kesta_drv_device *device, char *buffer, int32_t capacity, int32_t *length)
{
    if (!device) return KESTA_PKI_E_NULL_HANDLE;
    if (!length) return KESTA_PKI_E_ARGUMENT;
    // The label is copied into a zeroed array one byte longer, so it ends with a NUL even when it
    // fills its field.
    char label[sizeof device->info.Label + 1] = {};
    std::memcpy(label, device->info.Label, sizeof device->info.Label);
    return give(label, int32_t(std::strlen(label)) + 1, buffer, capacity, length);
}

int32_t DeviceVerifyPwd(kesta_drv_device *device, int32_t pinType, const char *pin, int32_t *triesLeft)
{
    if (!device) return KESTA_PKI_E_NULL_HANDLE;
    if (!pin || !valid_pin_type(pinType)) return KESTA_PKI_E_ARGUMENT;
    // -1 until the token reports a count; pin_result may overwrite it.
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
    // Only the user PIN can be unblocked, with soPin authorising the unblock.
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
    ULONG max = 0, remaining = 0;
    BOOL default_pin = FALSE;
    // Only remaining is used; max and default_pin are ignored.
    ULONG rc = skf.SKF_GetPINInfo(device->app, skf_pin_type(pinType), &max, &remaining, &default_pin);
    unlock_token(device);
    if (rc != SAR_OK) return KESTA_PKI_FAIL;
    *triesLeft = int32_t(remaining);
    return KESTA_PKI_OK;
}

int32_t DeviceLockDevice(kesta_drv_device *device)
{
    if (!device) return KESTA_PKI_E_NULL_HANDLE;
    // Each success needs a matching DeviceUnlockDevice. The driver's own entry points also take
    // the token lock this way.
    return lock_token(device) ? KESTA_PKI_OK : KESTA_PKI_FAIL;
}

int32_t DeviceUnlockDevice(kesta_drv_device *device)
{
    if (!device) return KESTA_PKI_E_NULL_HANDLE;
    // Fails for a record without a connection, or when SKF_UnlockDev returns anything but SAR_OK.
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
    // Read under the guard, because key generation and import may grow the array at the same time.
    Guard g(device);
    return device->keypair_count;
}

kesta_drv_keypair *DeviceGetKeypair(kesta_drv_device *device, int32_t index)
{
    if (!device) return nullptr;
    Guard g(device);
    // The key pair stays owned by the record. The reference taken is on the device, and it keeps
    // the key pair alive until DeviceFreeKeypair.
    if (index < 0 || index >= device->keypair_count) return nullptr;
    add_reference(device);
    return device->keypairs[index];
}

int32_t DeviceFreeKeypair(kesta_drv_keypair *keypair)
{
    // Releasing a key pair only drops its device reference; its memory goes with the record.
    if (keypair) DeviceFreeDevice(keypair->device);
    return KESTA_PKI_OK;
}

int32_t DeviceGetKeypairLabel(kesta_drv_keypair *keypair, char *buffer, int32_t capacity, int32_t *length)
{
    if (!keypair) return KESTA_PKI_E_NULL_HANDLE;
    if (!length) return KESTA_PKI_E_ARGUMENT;
    return give(keypair->label, int32_t(std::strlen(keypair->label)) + 1, buffer, capacity, length);
}

// Each of these getters answers -1 for a null handle.
int32_t DeviceGetKeypairType(kesta_drv_keypair *keypair) { return keypair ? keypair->usage : -1; }
int32_t DeviceGetKeypairAlgorithm(kesta_drv_keypair *keypair) { return keypair ? keypair->key_type : -1; }
int32_t DeviceGetKeypairBits(kesta_drv_keypair *keypair) { return keypair ? keypair->bits : -1; }

kesta_drv_publickey *DeviceGetPublicKeyFromKeypair(kesta_drv_keypair *keypair)
{
    if (!keypair) return nullptr;
    auto *pk = alloc_zeroed<kesta_drv_publickey>();
    // The copy holds no device reference.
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
    // A read failure counts as zero certificates, not as an error.
    if (!load_certificate(keypair)) return 0;
    Guard g(keypair->device);
    return keypair->cert_present ? 1 : 0;
}

int32_t DeviceGetCertificate(kesta_drv_keypair *keypair, int32_t index, unsigned char *buffer, int32_t capacity,
                             int32_t *length)
{
    if (!keypair) return KESTA_PKI_E_NULL_HANDLE;
    if (!length) return KESTA_PKI_E_ARGUMENT;
    // A key pair has at most one certificate, at index 0.
    if (index != 0 || !load_certificate(keypair)) return KESTA_PKI_FAIL;
    Guard g(keypair->device);
    if (!keypair->cert_present) return KESTA_PKI_FAIL;
    // cert is read under the guard, which DeviceUpdateCertificate also holds while replacing it.
    return give(keypair->cert, keypair->cert_length, buffer, capacity, length);
}

int32_t DeviceUpdateCertificate(kesta_drv_keypair *keypair, const unsigned char *der, int32_t length)
{
    if (!keypair) return KESTA_PKI_E_NULL_HANDLE;
    if (!der || length <= 0) return KESTA_PKI_E_ARGUMENT;
    kesta_drv_device *d = keypair->device;
    if (!lock_token(d)) return KESTA_PKI_FAIL;
    BOOL sign = keypair->usage == KESTA_PKI_USAGE_SIGNATURE ? TRUE : FALSE;
    // The token is written first; the cache changes only afterwards, under the guard.
    ULONG rc = skf.SKF_ImportCertificate(keypair->container, sign, const_cast<unsigned char *>(der), ULONG(length));
    unlock_token(d);
    if (rc == SAR_USER_NOT_LOGGED_IN) return KESTA_PKI_E_NOT_LOGGED_IN;
    Guard g(d);
    // Apart from not-logged-in, every outcome clears the cache, so after a failed write the next
    // read goes back to the token.
    kesta_free(keypair->cert);
    keypair->cert = nullptr;
    keypair->cert_length = 0;
    keypair->cert_loaded = keypair->cert_present = 0;
    if (rc != SAR_OK) return KESTA_PKI_FAIL;
    // On success the cache takes a copy of der. If that allocation fails the cache stays empty,
    // the call still returns OK, and the next read goes back to the token.
    keypair->cert = static_cast<unsigned char *>(KESTA_MALLOC(size_t(length)));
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
    // The token's capability masks from DEVINFO, reduced below by the record's rsa_permitted and
    // sm2_permitted flags.
    const ULONG sym = device->info.AlgSymCap, asym = device->info.AlgAsymCap, hash = device->info.AlgHashCap;
    // For SM2 encryption and EC key generation, param is read as int32 words.
    const auto *words = static_cast<const int32_t *>(param);
    const bool rsa = device->rsa_permitted && (asym & SGD_RSA);
    const bool sm2_sign = device->sm2_permitted && (asym & SGD_SM2_1);
    const bool sm2_enc = device->sm2_permitted && (asym & SGD_SM2_3);
    // For session-key import, param is a kesta_pki_unwrap_param, and the wrapping scheme it names
    // must itself be available: RSA PKCS #1, or SM2 with SM3.
    auto wrap_ok = [&]() {
        if (!param) return false;
        const auto *unwrap = static_cast<const kesta_pki_unwrap_param *>(param);
        if (unwrap->encryption_id == KESTA_PKI_ENC_RSA_PKCS1) return rsa;
        if (unwrap->encryption_id == KESTA_PKI_ENC_SM2)
            return sm2_enc && unwrap->encryption_param &&
                   *static_cast<const int32_t *>(unwrap->encryption_param) == KESTA_PKI_HASH_SM3;
        return false;
    };
    // mode is the ECB bit 0x1 or the CBC bit 0x2, and family is the cipher's bit; both must be
    // set. extra_op also allows operation 11, and only SM1 ECB turns it on.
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
        return sm2_enc && operation == KESTA_PKI_OP_DECRYPT && words && words[0] == KESTA_PKI_HASH_SM3;
    case KESTA_PKI_ENC_RSA_RAW: return rsa && operation == KESTA_PKI_OP_DECRYPT;
    // RSA generation takes no param. bits is not checked here, whereas DeviceGenerateKeypair
    // allows 1024 and 2048.
    case KESTA_PKI_KEY_RSA: return rsa && operation == KESTA_PKI_OP_GENKEY && !param;
    case KESTA_PKI_KEY_EC:
        // EC generation needs the words {KESTA_PKI_CURVE_SM2, 0}, as DeviceGenerateKeypair does.
        return sm2_sign && operation == KESTA_PKI_OP_GENKEY && words && words[0] == KESTA_PKI_CURVE_SM2 &&
               words[1] == 0;
    default: return 0;
    }
}

int32_t DeviceGenerateRandom(kesta_drv_device *device, int32_t length, unsigned char *buffer)
{
    if (!device) return KESTA_PKI_E_NULL_HANDLE;
    if (length < 0 || (!buffer && length > 0)) return KESTA_PKI_E_ARGUMENT;
    for (int32_t done = 0; done < length;) {
        // Asks for at most 80 bytes per call, so 200 bytes go as 80, 80 and 40.
        int32_t piece = length - done < 80 ? length - done : 80;
        // A failed piece fails the whole call, leaving the buffer partly written.
        if (skf.SKF_GenRandom(device->dev, buffer + done, ULONG(piece)) != SAR_OK) return KESTA_PKI_FAIL;
        done += piece;
    }
    return KESTA_PKI_OK;
}

// ---------------------------------------------------------------------------
// Hashing

kesta_drv_hash *DeviceNewHash(kesta_drv_device *device, int32_t hashAlgorithm)
{
    if (!device || hashAlgorithm != KESTA_PKI_HASH_SM3) return nullptr;
    if (!lock_token(device)) return nullptr;
    HANDLE h = nullptr;
    kesta_drv_hash *hash = nullptr;
    // SM3 is started without a public key or an ID: both pointers null and the ID length 0.
    if (skf.SKF_DigestInit(device->dev, SGD_SM3, nullptr, nullptr, 0, &h) == SAR_OK) {
        hash = alloc_zeroed<kesta_drv_hash>();
        if (hash) {
            hash->device = device;
            hash->handle = h;
            hash->algorithm = hashAlgorithm;
            Guard g(device);
            // Listed on the device so destroy can close it. The reference is added only once the
            // hash is stored.
            if (append(device->hashes, device->hash_count, device->hash_capacity, 64, hash)) {
                add_reference(device);
            } else {
                kesta_free(hash);
                hash = nullptr;
            }
        }
        // The digest handle is closed when no record took it.
        if (!hash) skf.SKF_CloseHandle(h);
    }
    unlock_token(device);
    return hash;
}

int32_t DeviceHashUpdate(kesta_drv_hash *hash, const unsigned char *data, int32_t length)
{
    if (!hash) return KESTA_PKI_E_NULL_HANDLE;
    if (length < 0 || (!data && length > 0)) return KESTA_PKI_E_ARGUMENT;
    for (int32_t done = 0; done < length;) {
        // Sends pieces of at most g_max_operation bytes. A failure partway leaves the digest
        // holding the pieces already sent.
        int32_t piece = length - done < g_max_operation ? length - done : g_max_operation;
        if (skf.SKF_DigestUpdate(hash->handle, const_cast<unsigned char *>(data + done), ULONG(piece)) != SAR_OK)
            return KESTA_PKI_FAIL;
        done += piece;
    }
    return KESTA_PKI_OK;
}

int32_t DeviceHashFinal(kesta_drv_hash *hash, unsigned char *buffer, int32_t capacity, int32_t *length)
{
    if (!hash) return KESTA_PKI_E_NULL_HANDLE;
    if (!length) return KESTA_PKI_E_ARGUMENT;
    *length = 32;
    if (!buffer) return KESTA_PKI_OK;
    if (capacity < 32) return KESTA_PKI_E_BUFFER_TOO_SMALL;
    ULONG size = ULONG(capacity);
    return skf.SKF_DigestFinal(hash->handle, buffer, &size) == SAR_OK ? KESTA_PKI_OK : KESTA_PKI_FAIL;
}

int32_t DeviceFreeHash(kesta_drv_hash *hash)
{
    if (!hash) return KESTA_PKI_OK;
    kesta_drv_device *d = hash->device;
    {
        Guard g(d);
        // Removed from the list before its handle closes, so destroy never closes it a second
        // time.
        remove_item(d->hashes, d->hash_count, hash);
    }
    skf.SKF_CloseHandle(hash->handle);
    kesta_free(hash);
    // The device reference is dropped last, because the removal above needs the record.
    DeviceFreeDevice(d);
    return KESTA_PKI_OK;
}

// ---------------------------------------------------------------------------
// Ciphers

kesta_drv_cipher *DeviceNewCipher(kesta_drv_device *device, int32_t encrypt, int32_t cipherAlgorithm,
                                  const unsigned char *key, int32_t keyLength, const void *param)
{
    if (!device) return nullptr;
    const CipherMap *c = map_cipher(cipherAlgorithm);
    // Keys must be 16 bytes. CBC ciphers need param, which block_param reads as a 16-byte IV.
    if (!c || !key || keyLength != 16 || (c->cbc && !param)) return nullptr;
    if (DeviceLockDevice(device) != KESTA_PKI_OK) return nullptr;
    HANDLE h = nullptr;
    kesta_drv_cipher *cipher = nullptr;
    if (skf.SKF_SetSymmKey(device->dev, const_cast<unsigned char *>(key), c->skf, &h) == SAR_OK) {
        // Every cipher made here uses padding type 0.
        if (init_cipher(h, encrypt, block_param(*c, param, 0)) == SAR_OK) cipher = add_cipher(device, h, encrypt);
        if (!cipher) skf.SKF_CloseHandle(h);
    }
    unlock_token(device);
    return cipher;
}

int32_t DeviceCipherUpdate(kesta_drv_cipher *cipher, const unsigned char *in, int32_t inLength, unsigned char *out,
                           int32_t capacity, int32_t *outLength)
{
    if (!cipher) return KESTA_PKI_E_NULL_HANDLE;
    if (!outLength || inLength < 0) return KESTA_PKI_E_ARGUMENT;
    *outLength = inLength;
    // Empty input succeeds without touching the token.
    if (inLength == 0) return !out || capacity >= 0 ? KESTA_PKI_OK : KESTA_PKI_E_ARGUMENT;
    if (!in) return KESTA_PKI_E_ARGUMENT;
    // A null out is a size query and answers inLength.
    if (!out) return KESTA_PKI_OK;
    if (capacity < inLength) return KESTA_PKI_E_BUFFER_TOO_SMALL;
    for (int32_t done = 0; done < inLength;) {
        // For example, 3000 bytes with g_max_operation 1024 go as 1024, 1024 and 952. produced
        // starts as the room left after the first done bytes.
        int32_t piece = inLength - done < g_max_operation ? inLength - done : g_max_operation;
        ULONG produced = ULONG(capacity - done);
        auto *src = const_cast<unsigned char *>(in + done);
        ULONG rc = cipher->encrypt ? skf.SKF_EncryptUpdate(cipher->key, src, ULONG(piece), out + done, &produced)
                                   : skf.SKF_DecryptUpdate(cipher->key, src, ULONG(piece), out + done, &produced);
        if (rc != SAR_OK || produced != ULONG(piece)) return KESTA_PKI_FAIL;
        done += piece;
    }
    return KESTA_PKI_OK;
}

int32_t DeviceFreeCipher(kesta_drv_cipher *cipher)
{
    if (!cipher) return KESTA_PKI_OK;
    kesta_drv_device *d = cipher->device;
    {
        Guard g(d);
        // Removed from the list before close_cipher frees it, so destroy cannot reach it again.
        remove_item(d->ciphers, d->cipher_count, cipher);
    }
    close_cipher(cipher);
    DeviceFreeDevice(d);
    return KESTA_PKI_OK;
}

int32_t DeviceImportKeyAndNewCipher(kesta_drv_keypair *keypair, int32_t decryptAlgorithm, const void *decryptParam,
                                    const unsigned char *wrappedKey, int32_t wrappedLength, int32_t encrypt,
                                    int32_t cipherAlgorithm, const void *cipherParam, kesta_drv_cipher **out)
{
    if (!keypair) return KESTA_PKI_E_NULL_HANDLE;
    if (!out) return KESTA_PKI_E_ARGUMENT;
    *out = nullptr;
    if (!wrappedKey || wrappedLength <= 0) return KESTA_PKI_E_ARGUMENT;
    const CipherMap *c = map_cipher(cipherAlgorithm);
    // Only an encryption key pair unwraps session keys. The target cipher must be in kCiphers, and
    // a CBC cipher needs its IV.
    if (keypair->usage != KESTA_PKI_USAGE_ENCRYPTION || (c && c->cbc && !cipherParam) || !c) return KESTA_PKI_FAIL;
    kesta_drv_device *d = keypair->device;
    if (DeviceLockDevice(d) != KESTA_PKI_OK) return KESTA_PKI_FAIL;
    HANDLE h = nullptr;
    // The session key is imported under the token lock into a key handle, which becomes the new
    // cipher's key.
    int32_t rc = import_session_key(keypair, decryptAlgorithm, decryptParam, wrappedKey, wrappedLength, c->skf, &h);
    if (rc == KESTA_PKI_OK) {
        kesta_drv_cipher *cipher = nullptr;
        if (init_cipher(h, encrypt, block_param(*c, cipherParam, 0)) == SAR_OK) cipher = add_cipher(d, h, encrypt);
        if (cipher) {
            *out = cipher;
        } else {
            // A handle that got no cipher record is closed before the lock is dropped.
            skf.SKF_CloseHandle(h);
            rc = KESTA_PKI_FAIL;
        }
    }
    unlock_token(d);
    return rc;
}

// ---------------------------------------------------------------------------
// Signing and decryption

int32_t DeviceSign(kesta_drv_keypair *keypair, int32_t deviceSignatureId, const void *param,
                   const unsigned char *data, int32_t dataLength, unsigned char *signature, int32_t capacity,
                   int32_t *signatureLength)
{
    (void)param;
    if (!keypair) return KESTA_PKI_E_NULL_HANDLE;
    if (keypair->usage != KESTA_PKI_USAGE_SIGNATURE) return KESTA_PKI_FAIL;
    if (!signatureLength || dataLength < 0 || (!data && dataLength)) return KESTA_PKI_E_ARGUMENT;
    if (!signature) {
        // A null signature is a size query. RSA answers the modulus size, so 2048 bits give 256;
        // SM2 answers 80.
        if (keypair->key_type == KESTA_PKI_KEY_RSA) *signatureLength = (keypair->bits + 7) / 8;
        if (keypair->key_type == KESTA_PKI_KEY_EC) *signatureLength = 80;
        return KESTA_PKI_OK;
    }
    if (capacity <= 0) return KESTA_PKI_E_ARGUMENT;
    if (keypair->key_type == KESTA_PKI_KEY_RSA) {
        if (deviceSignatureId != KESTA_PKI_DEVSIGN_RSA_PKCS1) return KESTA_PKI_FAIL;
        // size starts as capacity and comes back as the signature length.
        ULONG size = ULONG(capacity);
        ULONG rc = skf.SKF_RSASignData(keypair->container, const_cast<unsigned char *>(data), ULONG(dataLength),
                                       signature, &size);
        if (not_logged_in(rc, true)) return KESTA_PKI_E_NOT_LOGGED_IN;
        if (rc != SAR_OK) return KESTA_PKI_FAIL;
        *signatureLength = int32_t(size);
        return KESTA_PKI_OK;
    }
    if (keypair->key_type != KESTA_PKI_KEY_EC || deviceSignatureId != KESTA_PKI_DEVSIGN_SM2) return KESTA_PKI_FAIL;
    ECCSIGNATUREBLOB sig;
    std::memset(&sig, 0, sizeof sig);
    ULONG rc = skf.SKF_ECCSignData(keypair->container, const_cast<unsigned char *>(data), ULONG(dataLength), &sig);
    // For SM2 only the standard not-logged-in code is recognised.
    if (rc == SAR_USER_NOT_LOGGED_IN) return KESTA_PKI_E_NOT_LOGGED_IN;
    if (rc != SAR_OK) return KESTA_PKI_FAIL;
    unsigned char *der = nullptr;
    int32_t der_length = 0;
    // r and s sit in the second halves of their 64-byte fields, and 32 bytes of each are encoded
    // as a DER signature.
    if (KestaPKICryptoEncodeECCSignature(sig.r + 32, 32, sig.s + 32, 32, &der, &der_length) != 1 || !der) {
        KestaPKICryptoFreeMemory(der);
        return KESTA_PKI_FAIL;
    }
    int32_t result = give(der, der_length, signature, capacity, signatureLength);
    KestaPKICryptoFreeMemory(der);
    return result;
}

int32_t DevicePrivateKeyDecrypt(kesta_drv_keypair *keypair, int32_t algorithm, const void *param,
                                const unsigned char *in, int32_t inLength, unsigned char *out, int32_t capacity,
                                int32_t *outLength)
{
    if (!keypair) return KESTA_PKI_E_NULL_HANDLE;
    if (!in || inLength <= 0 || !outLength) return KESTA_PKI_E_ARGUMENT;
    // A null out reports inLength, which is at least the plaintext length for either key type.
    if (!out) {
        *outLength = inLength;
        return KESTA_PKI_OK;
    }
    if (capacity < 0) return KESTA_PKI_E_ARGUMENT;
    if (keypair->key_type == KESTA_PKI_KEY_EC) {
        if (algorithm != KESTA_PKI_ENC_SM2 || !param || *static_cast<const int32_t *>(param) != KESTA_PKI_HASH_SM3)
            return KESTA_PKI_FAIL;
        int32_t blob_length = 0;
        unsigned char *blob = Sm2CipherToBlob(in, inLength, &blob_length);
        if (!blob) return KESTA_PKI_FAIL;
        // SM2 plaintext is as long as C2, that is inLength - 97. For example, 113 bytes of
        // ciphertext give 16.
        ULONG size = ULONG(inLength - 97);
        auto *plain = static_cast<unsigned char *>(KESTA_MALLOC(size));
        int32_t result = KESTA_PKI_FAIL;
        if (plain) {
            // Selector 1 for an encryption key pair, 2 for a signature key pair.
            ULONG selector = keypair->usage == KESTA_PKI_USAGE_ENCRYPTION ? 1 : 2;
            ULONG rc = skf.SKF_PrvKeyDecrypt(keypair->container, selector, reinterpret_cast<ECCCIPHERBLOB *>(blob),
                                             plain, &size);
            if (rc == SAR_USER_NOT_LOGGED_IN) {
                result = KESTA_PKI_E_NOT_LOGGED_IN;
            } else if (rc == SAR_OK && size <= ULONG(inLength - 97)) {
                result = give(plain, int32_t(size), out, capacity, outLength);
            }
            // The plaintext buffer is wiped on every path before it is freed.
            kesta_cleanse(plain, size_t(inLength - 97));
        }
        kesta_free(plain);
        kesta_free(blob);
        return result;
    }
    // RSA decrypts only with the raw scheme and an encryption key pair.
    if (keypair->key_type != KESTA_PKI_KEY_RSA || algorithm != KESTA_PKI_ENC_RSA_RAW ||
        keypair->usage != KESTA_PKI_USAGE_ENCRYPTION)
        return KESTA_PKI_FAIL;
    unsigned char plain[512];
    ULONG size = sizeof plain;
    ULONG rc = skf.SKF_RSADecrypt(keypair->container, const_cast<unsigned char *>(in), ULONG(inLength), plain, &size);
    int32_t result = KESTA_PKI_FAIL;
    if (not_logged_in(rc, true)) {
        result = KESTA_PKI_E_NOT_LOGGED_IN;
    } else if (rc == SAR_OK && size <= sizeof plain) {
        result = give(plain, int32_t(size), out, capacity, outLength);
    }
    // The stack buffer is wiped whatever the outcome.
    kesta_cleanse(plain, sizeof plain);
    return result;
}

// ---------------------------------------------------------------------------
// Key generation and import

int32_t DeviceGenerateKeypair(kesta_drv_device *device, int32_t keyType, int32_t bits, const void *param,
                              int32_t usage, const char *label, kesta_drv_keypair **out)
{
    if (!device) return KESTA_PKI_E_NULL_HANDLE;
    if (!out || !label || !*label) return KESTA_PKI_E_ARGUMENT;
    // Only signature key pairs are generated; encryption key pairs reach the token through
    // DeviceImportKeypair.
    if (usage != KESTA_PKI_USAGE_SIGNATURE || bits <= 0) return KESTA_PKI_FAIL;
    const auto *words = static_cast<const int32_t *>(param);
    if (keyType == KESTA_PKI_KEY_RSA) {
        // RSA takes 1024 or 2048 bits and no param.
        if (param || (bits != 1024 && bits != 2048)) return KESTA_PKI_FAIL;
    } else if (keyType == KESTA_PKI_KEY_EC) {
        if (!words || words[0] != KESTA_PKI_CURVE_SM2 || words[1] != 0 || bits != 256) return KESTA_PKI_FAIL;
    } else {
        return KESTA_PKI_FAIL;
    }
    if (device->no_application || DeviceLockDevice(device) != KESTA_PKI_OK) return KESTA_PKI_FAIL;
    HCONTAINER c = nullptr;
    // Reuses the container of this label if it exists and is empty, and otherwise creates it.
    int32_t rc = open_or_create_container(device, label, &c);
    if (rc != KESTA_PKI_OK) {
        unlock_token(device);
        return rc;
    }
    unsigned char raw[sizeof(RSAPUBLICKEYBLOB)] = {};
    ULONG sar = keyType == KESTA_PKI_KEY_RSA
                    ? skf.SKF_GenRSAKeyPair(c, ULONG(bits), reinterpret_cast<RSAPUBLICKEYBLOB *>(raw))
                    : skf.SKF_GenECCKeyPair(c, SGD_SM2_1, reinterpret_cast<ECCPUBLICKEYBLOB *>(raw));
    kesta_drv_keypair *k = nullptr;
    if (sar != SAR_OK) {
        // The vendor not-logged-in code is accepted only for RSA.
        rc = not_logged_in(sar, keyType == KESTA_PKI_KEY_RSA) ? KESTA_PKI_E_NOT_LOGGED_IN : KESTA_PKI_FAIL;
    } else {
        k = new_keypair(device, label, KESTA_PKI_USAGE_SIGNATURE, c, keyType, raw);
        // The handle opened above is stored as a new entry of the containers array, together with
        // the key pair.
        if (k && add_keypair(device, k, true, c)) {
            rc = KESTA_PKI_OK;
        } else {
            free_keypair(k);
            k = nullptr;
            rc = KESTA_PKI_FAIL;
        }
    }
    // On failure the container is closed and deleted by name, which also deletes an empty
    // container that existed before the call.
    if (rc != KESTA_PKI_OK) {
        skf.SKF_CloseContainer(c);
        skf.SKF_DeleteContainer(device->app, const_cast<char *>(label));
    }
    unlock_token(device);
    // out is written only on success.
    if (k) *out = k;
    return rc;
}

int32_t DeviceImportKeypair(kesta_drv_device *device, const unsigned char *blob, int32_t blobLength, int32_t usage,
                            const char *label, kesta_drv_keypair **out)
{
    if (!device) return KESTA_PKI_E_NULL_HANDLE;
    // Accepts two blob forms: a plain "_KEYPAIR" blob, which is first wrapped into an envelope,
    // and a "SCAENCKP" envelope.
    if (!blob || blobLength <= 8) return KESTA_PKI_E_ARGUMENT;
    if (usage != KESTA_PKI_USAGE_ENCRYPTION) return KESTA_PKI_FAIL;
    if (!label || !*label || !out) return KESTA_PKI_E_ARGUMENT;
    if (!std::memcmp(blob, "_KEYPAIR", 8)) {
        if (DeviceLockDevice(device) != KESTA_PKI_OK) return KESTA_PKI_FAIL;
        // The encryption key goes into the container whose signature key pair has this label;
        // without one the import fails.
        kesta_drv_keypair *s = find_signature_keypair(device, label);
        int32_t env_length = 0;
        unsigned char *env = s ? wrap_keypair_blob(s, blob, blobLength, &env_length) : nullptr;
        // The token lock is dropped before the recursive call, which takes it again to import the
        // envelope.
        unlock_token(device);
        if (!env) return KESTA_PKI_FAIL;
        // The envelope built here passes through the same checks as one handed in by a caller.
        int32_t rc = DeviceImportKeypair(device, env, env_length, usage, label, out);
        kesta_free(env);
        return rc;
    }
    if (std::memcmp(blob, "SCAENCKP", 8)) return KESTA_PKI_FAIL;
    // The header must give version 1, key type RSA or EC, and a nonzero body length equal to all
    // bytes after the 20-byte header.
    if (blobLength < 20 || get_be32(blob + 8) != 1) return KESTA_PKI_FAIL;
    uint32_t key_type = get_be32(blob + 12), body = get_be32(blob + 16);
    if ((key_type != KESTA_PKI_KEY_RSA && key_type != KESTA_PKI_KEY_EC) || body == 0 ||
        body != uint32_t(blobLength - 20))
        return KESTA_PKI_FAIL;
    if (DeviceLockDevice(device) != KESTA_PKI_OK) return KESTA_PKI_FAIL;
    kesta_drv_keypair *s = find_signature_keypair(device, label);
    int32_t rc = KESTA_PKI_FAIL;
    // The envelope's key type must match the signature key pair's.
    if (s && int32_t(key_type) == s->key_type) {
        rc = key_type == KESTA_PKI_KEY_RSA ? import_rsa_envelope(s, blob + 20, int32_t(body), out)
                                           : import_sm2_envelope(s, blob + 20, int32_t(body), out);
    }
    unlock_token(device);
    return rc;
}

}  // extern "C"
