// SkfTokenDev: the driver of tokens reached through a GM/T 0016 ("SKF")
// library. Each application of a token is one device of the device layer,
// named "serial::application"; its containers hold the key pairs. The SKF
// library is bound at DeviceInit; settings come from the registry entry
// "TokSM2". This header holds the bound library, the records behind the
// driver handles and the helpers that the entry points share.
#pragma once

#define KESTA_DEVICE_DRIVER
#include <kesta/crypto.h>
#include <kesta/device.h>
#include <kesta/platform.h>
#include <kesta/util.h>

#include <gmt0016/skfapi.h>

#include <cstring>

namespace skfdrv {

// ---------------------------------------------------------------------------
// The SKF library

constexpr int kRequired = 0;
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

struct SkfLibrary {
#define SKF_MEMBER(name, kind) decltype(&::name) name;
    SKF_FUNCTIONS(SKF_MEMBER)
#undef SKF_MEMBER
};

// Written only by DeviceInit and DeviceEnd, which the loader calls before
// and after every other entry point.
extern kesta_dso *g_library;
extern SkfLibrary skf;
extern int32_t g_has_sm3;
extern int32_t g_max_operation;
extern int32_t g_lumo_sm2_import;
extern KESTA_PKI_DEVICE g_software;

constexpr const char *kSettingsKey = "Software\\KESTA\\PKI\\Devices\\TokSM2";
// The vendor library's Linux file, looked up beside this driver's file.
constexpr const char *kSkfLibraryFile = "libSKFAPI20524.so";
constexpr ULONG kWaitForever = 0xFFFFFFFFu;
// A vendor code that the token library gives like SAR_USER_NOT_LOGGED_IN
// on the RSA and session-key paths.
constexpr ULONG kVendorNotLoggedIn = 0x88000043u;

// ---------------------------------------------------------------------------
// Records

struct PublicKey {
    int32_t key_type;
    int32_t bits;
    unsigned char blob[1024];  // the "_PUBKEY_" blob
    int32_t blob_length;
};

}  // namespace skfdrv

struct kesta_drv_publickey {
    skfdrv::PublicKey key;
};

struct kesta_drv_keypair {
    kesta_drv_device *device;
    char *label;  // the container's name
    int32_t usage;
    int32_t key_type;
    int32_t bits;
    HCONTAINER container;  // shared with the device's container array
    skfdrv::PublicKey public_key;
    // Certificate cache: read once.
    int32_t cert_loaded;
    int32_t cert_present;
    int32_t cert_length;
    unsigned char *cert;
};

struct kesta_drv_hash {
    kesta_drv_device *device;
    HANDLE handle;
    int32_t algorithm;
};

struct kesta_drv_cipher {
    kesta_drv_device *device;
    HANDLE key;
    int32_t encrypt;
};

struct kesta_drv_device {
    DEVHANDLE dev;
    HAPPLICATION app;
    char *name;
    DEVINFO info;
    // Handles held outside the record: the device list's, every
    // DeviceGetDevice, key pair handed out, hash and cipher. Changed
    // atomically; the last one destroys the record.
    volatile int32_t outside;
    int32_t no_application;
    // Guards the arrays below, which key generation and import, hashes and
    // ciphers grow while other threads read them. Taken after the token's
    // lock when both are needed, never before it.
    kesta_lock *guard;
    int32_t keypair_capacity, keypair_count;
    kesta_drv_keypair **keypairs;
    int32_t container_capacity, container_count;
    HCONTAINER *containers;
    int32_t hash_capacity, hash_count;
    kesta_drv_hash **hashes;
    int32_t cipher_capacity, cipher_count;
    kesta_drv_cipher **ciphers;
    int32_t rsa_permitted;
    int32_t sm2_permitted;
};

struct kesta_drv_devices {
    int32_t capacity;
    int32_t count;
    kesta_drv_device **items;
};

namespace skfdrv {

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
    for (int32_t i = 0; i < count; ++i) {
        if (items[i] != item) continue;
        std::memmove(items + i, items + i + 1, sizeof(T) * size_t(count - i - 1));
        --count;
        return;
    }
}

struct Guard {
    kesta_lock *lock;
    explicit Guard(kesta_drv_device *d) : lock(d->guard) { kesta_lock_lock(lock); }
    ~Guard() { kesta_lock_unlock(lock); }
};

bool lock_token(kesta_drv_device *d);
void unlock_token(kesta_drv_device *d);
bool not_logged_in(ULONG rc, bool vendor_code);

// The contract's buffer rule.
int32_t give(const void *data, int32_t size, void *buffer, int32_t capacity, int32_t *length);

// Multi-strings the SKF library fills: names, each NUL-terminated, until an
// empty one. The buffer keeps two extra NULs so a full answer still ends.
class NameList {
public:
    // Lists longer than this are not believed: the list is refused and a
    // warning logged.
    static constexpr ULONG kMaxSize = 64 * 1024;

    NameList() = default;
    ~NameList() { kesta_free(text_); }
    NameList(const NameList &) = delete;
    NameList &operator=(const NameList &) = delete;

    // The first name; "" when there is none.
    const char *first() const { return text_ ? text_ : ""; }
    ULONG size() const { return size_; }

    // Fills the list by one of the library's Enum calls, first into
    // `capacity` bytes, then again into the size the library asks for
    // (SAR_BUFFER_TOO_SMALL, or success with a larger size), up to
    // kMaxSize; `what` names the list in the log. A failure, or a size that
    // still outgrows the buffer after three calls, leaves no names;
    // whatever follows the answer is zeroed, so its last name ends even
    // when the library left out the terminators.
    template <class Call>
    bool fill(ULONG capacity, const char *what, Call call)
    {
        for (int round = 0; round < 3 && reserve(capacity); ++round) {
            ULONG size = capacity;
            ULONG rc = call(text_, &size);
            if (rc == SAR_OK && size <= capacity) {
                std::memset(text_ + size, 0, capacity + 2 - size);
                size_ = size;
                return true;
            }
            if ((rc != SAR_OK && rc != SAR_BUFFER_TOO_SMALL) || size <= capacity) break;
            if (size > kMaxSize) {
                refuse(what, size);
                break;
            }
            capacity = size;
        }
        kesta_free(text_);
        text_ = nullptr;
        size_ = 0;
        return false;
    }

private:
    bool reserve(ULONG capacity);
    static void refuse(const char *what, ULONG size);

    char *text_ = nullptr;
    ULONG size_ = 0;
};

inline const char *next_name(const char *name) { return name + std::strlen(name) + 1; }

// A length the token library answered for a buffer of `given` bytes. A
// longer answer (it would send the caller past the buffer) or an empty one
// is a failure of that call.
inline bool answer_fits(ULONG answered, ULONG given) { return answered > 0 && answered <= given; }

void add_reference(kesta_drv_device *d);

// Key-pair records.
kesta_drv_keypair *new_keypair(kesta_drv_device *d, const char *label, int32_t usage, HCONTAINER container,
                               int32_t key_type, const unsigned char *raw);
void free_keypair(kesta_drv_keypair *k);
// Exports a container's public key (signature or encryption) into raw,
// which holds an RSAPUBLICKEYBLOB or an ECCPUBLICKEYBLOB.
bool export_public_key(HCONTAINER container, bool sign, int32_t key_type, unsigned char *raw);

// Cipher ids of the device layer and their SKF identifiers.
struct CipherMap {
    int32_t id;
    ULONG skf;
    bool cbc;
};
const CipherMap *map_cipher(int32_t id);
const CipherMap *map_skf_cipher(ULONG skf_id);
// The cipher id of an envelope (an ECB cipher) as its SKF identifier; 0 for another id.
ULONG envelope_cipher(uint32_t id);

// C1 || C2 || C3 (0x04 X Y, the encrypted data, the SM3 hash) laid out as an
// ECCCIPHERBLOB into blob, which has room for CipherLen + 164 bytes.
void sm2_layout(const unsigned char *in, int32_t length, unsigned char *blob);

// Finishes a cipher on the token (its last output is not wanted), closes
// its key and frees the record.
void close_cipher(kesta_drv_cipher *c);

}  // namespace skfdrv
