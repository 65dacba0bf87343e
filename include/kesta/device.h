/*
 * The device layer of kesta_crypto: the `Device` contract that every token
 * driver library implements (shared by the library, the drivers and the test
 * drivers), the device handles and enumerations of the KestaPKICrypto
 * interface, the queries on the driver registry, and the shared token event
 * log.
 */
#ifndef KESTA_DEVICE_H
#define KESTA_DEVICE_H

#include <kesta/platform.h>
#include <kesta/util.h>

#ifdef __cplusplus
extern "C" {
#endif

/* === Result codes of the KestaPKICrypto interface and the Device contract === */

#define KESTA_PKI_OK                  1
#define KESTA_PKI_FAIL                0
#define KESTA_PKI_E_ARGUMENT          (-1)   /* null output, empty text, length or index out of range */
#define KESTA_PKI_E_NULL_HANDLE       (-2)
#define KESTA_PKI_E_NO_MEMORY         (-3)
#define KESTA_PKI_E_BUFFER_TOO_SMALL  (-4)   /* the needed length has been stored */
#define KESTA_PKI_E_WRONG_PIN         (-5)   /* the remaining tries have been stored */
#define KESTA_PKI_E_EXISTS            (-6)
#define KESTA_PKI_E_NOT_FOUND         (-7)
#define KESTA_PKI_E_NOT_LOGGED_IN     (-8)
#define KESTA_PKI_E_NOT_SUPPORTED     (-9)
#define KESTA_PKI_E_NO_ENTRY_POINT    (-10)  /* the driver lacks the entry point */
#define KESTA_PKI_E_CANCELLED         (-18)
#define KESTA_PKI_E_NO_DEVICE         (-25)
#define KESTA_PKI_E_NO_KEYPAIR        (-26)
#define KESTA_PKI_E_BAD_QUERY         (-27)  /* a malformed certificate match query */
#define KESTA_PKI_E_OUTPUT_TOO_SMALL  (-100)

/* PIN types; a value with bit 0x10000 set passes through to the driver. */
#define KESTA_PKI_PIN_USER 1
#define KESTA_PKI_PIN_SO   2

/* Key-pair usages. */
#define KESTA_PKI_USAGE_ENCRYPTION 1
#define KESTA_PKI_USAGE_SIGNATURE  2
#define KESTA_PKI_USAGE_BOTH       3

/* Device classes. */
#define KESTA_PKI_CLASS_OTHER    0
#define KESTA_PKI_CLASS_USB      1
#define KESTA_PKI_CLASS_PCI      2
#define KESTA_PKI_CLASS_NETWORK  3
#define KESTA_PKI_CLASS_COM      4
#define KESTA_PKI_CLASS_SOFTWARE 5 /* the software device, type 0 */
#define KESTA_PKI_CLASS_PCSC     6
#define KESTA_PKI_CLASS_ICCARD   7

/* Enumeration flags, kept in every handle an enumeration makes. */
#define KESTA_PKI_DEVFLAG_NO_UI         0x1   /* never ask the user for a PIN */
#define KESTA_PKI_DEVFLAG_PIN_IN_HANDLE 0x2   /* keep a verified PIN in the handle */
#define KESTA_PKI_DEVFLAG_NO_PIN_CACHE  0x4   /* keep no verified PIN */
#define KESTA_PKI_DEVFLAG_SKIP_NOCERT   0x100 /* GetAllDevices skips "NoCert" entries */

/* === The Device contract === */

/* Handles of a driver: opaque to the library, defined by each driver and
 * always given back to the driver that made them. */
typedef struct kesta_drv_devices kesta_drv_devices;
typedef struct kesta_drv_device kesta_drv_device;
typedef struct kesta_drv_keypair kesta_drv_keypair;
typedef struct kesta_drv_publickey kesta_drv_publickey;
typedef struct kesta_drv_hash kesta_drv_hash;
typedef struct kesta_drv_mac kesta_drv_mac;
typedef struct kesta_drv_cipher kesta_drv_cipher;

/* Which entry points a driver must have. */
#define KESTA_DEVICE_REQUIRED 0
#define KESTA_DEVICE_OPTIONAL 1
#define KESTA_DEVICE_SUPPORT  2 /* at least one of DeviceIsSupportedAlgorithm and ...2 */
#define KESTA_DEVICE_HASH     3 /* the four hash entry points: all or none */
#define KESTA_DEVICE_MAC      4 /* the four MAC entry points: all or none */
#define KESTA_DEVICE_CIPHER   5 /* none of New/Update/Free, or Update and Free with
                                   DeviceNewCipher and/or DeviceImportKeyAndNewCipher */

/*
 * The 65 entry points in slot order: X(slot, set, result type, name, arguments).
 * Every entry point is exported by its name. Entry points with (buffer,
 * capacity, length) follow one rule: the needed length is always stored in
 * *length; a null buffer gives 1; a capacity below the needed length gives
 * -4; otherwise the buffer is filled and the result is 1. Results ignored by
 * the library are marked so below.
 */
#define KESTA_DEVICE_ENTRY_POINTS(X)                                                                    \
    X(0, KESTA_DEVICE_REQUIRED, int32_t, DeviceInit, (void))                                           \
    X(1, KESTA_DEVICE_REQUIRED, int32_t, DeviceEnd, (void)) /* result ignored */                       \
    X(2, KESTA_DEVICE_REQUIRED, kesta_drv_devices *, DeviceGetAllDevices, (void))                      \
    X(3, KESTA_DEVICE_REQUIRED, int32_t, DeviceGetDeviceCount, (kesta_drv_devices * list))             \
    X(4, KESTA_DEVICE_REQUIRED, kesta_drv_device *, DeviceGetDevice,                                   \
      (kesta_drv_devices * list, int32_t index))                                                       \
    X(5, KESTA_DEVICE_REQUIRED, int32_t, DeviceFreeDevices, (kesta_drv_devices * list))                \
    X(6, KESTA_DEVICE_OPTIONAL, int32_t, DeviceFindDevice, (const char *name, kesta_drv_device **out)) \
    X(7, KESTA_DEVICE_REQUIRED, int32_t, DeviceGetSerialNumber,                                        \
      (kesta_drv_device * device, char *buffer, int32_t capacity, int32_t *length))                    \
    X(8, KESTA_DEVICE_OPTIONAL, int32_t, DeviceGetLabel,                                               \
      (kesta_drv_device * device, char *buffer, int32_t capacity, int32_t *length))                    \
    X(9, KESTA_DEVICE_REQUIRED, int32_t, DeviceVerifyPwd,                                              \
      (kesta_drv_device * device, int32_t pinType, const char *pin, int32_t *triesLeft))               \
    X(10, KESTA_DEVICE_OPTIONAL, int32_t, DeviceChangePwd,                                             \
      (kesta_drv_device * device, int32_t pinType, const char *oldPin, const char *newPin,             \
       int32_t *triesLeft))                                                                            \
    X(11, KESTA_DEVICE_OPTIONAL, int32_t, DeviceUnlockPwd,                                             \
      (kesta_drv_device * device, int32_t pinType, const char *soPin, const char *newPin,              \
       int32_t *triesLeft))                                                                            \
    X(12, KESTA_DEVICE_OPTIONAL, int32_t, DeviceGetPwdRetryNum,                                        \
      (kesta_drv_device * device, int32_t pinType, int32_t *triesLeft))                                \
    X(13, KESTA_DEVICE_REQUIRED, int32_t, DeviceLockDevice, (kesta_drv_device * device))               \
    X(14, KESTA_DEVICE_REQUIRED, int32_t, DeviceUnlockDevice, (kesta_drv_device * device))             \
    X(15, KESTA_DEVICE_REQUIRED, int32_t, DeviceFreeDevice, (kesta_drv_device * device))               \
    X(16, KESTA_DEVICE_OPTIONAL, int32_t, DeviceCreateData,                                            \
      (kesta_drv_device * device, const char *fileName, const unsigned char *access, int32_t size))    \
    X(17, KESTA_DEVICE_OPTIONAL, int32_t, DeviceReadData,                                              \
      (kesta_drv_device * device, const char *fileName, unsigned char *buffer, int32_t capacity,       \
       int32_t *length))                                                                               \
    X(18, KESTA_DEVICE_OPTIONAL, int32_t, DeviceWriteData,                                             \
      (kesta_drv_device * device, const char *fileName, const unsigned char *data, int32_t length))    \
    X(19, KESTA_DEVICE_OPTIONAL, int32_t, DeviceDeleteData,                                            \
      (kesta_drv_device * device, const char *fileName))                                               \
    X(20, KESTA_DEVICE_REQUIRED, int32_t, DeviceGetKeypairCount, (kesta_drv_device * device))          \
    X(21, KESTA_DEVICE_REQUIRED, kesta_drv_keypair *, DeviceGetKeypair,                                \
      (kesta_drv_device * device, int32_t index))                                                      \
    X(22, KESTA_DEVICE_OPTIONAL, int32_t, DeviceFindKeypair,                                           \
      (kesta_drv_device * device, int32_t usage, const char *label, kesta_drv_keypair **out))          \
    X(23, KESTA_DEVICE_OPTIONAL, int32_t, DeviceFreeKeypair, (kesta_drv_keypair * keypair))            \
    X(24, KESTA_DEVICE_REQUIRED, int32_t, DeviceGetKeypairLabel,                                       \
      (kesta_drv_keypair * keypair, char *buffer, int32_t capacity, int32_t *length))                  \
    X(25, KESTA_DEVICE_REQUIRED, int32_t, DeviceGetKeypairType, (kesta_drv_keypair * keypair))         \
    X(26, KESTA_DEVICE_REQUIRED, int32_t, DeviceGetKeypairAlgorithm, (kesta_drv_keypair * keypair))    \
    X(27, KESTA_DEVICE_REQUIRED, int32_t, DeviceGetKeypairBits, (kesta_drv_keypair * keypair))         \
    X(28, KESTA_DEVICE_OPTIONAL, int32_t, DeviceGetKeypairMSProvInfo,                                  \
      (kesta_drv_keypair * keypair, void *provInfo))                                                   \
    X(29, KESTA_DEVICE_OPTIONAL, int32_t, DeviceGenerateKeypair,                                       \
      (kesta_drv_device * device, int32_t keyType, int32_t bits, const void *param, int32_t usage,     \
       const char *label, kesta_drv_keypair **out))                                                    \
    X(30, KESTA_DEVICE_OPTIONAL, int32_t, DeviceImportKeypair,                                         \
      (kesta_drv_device * device, const unsigned char *blob, int32_t blobLength, int32_t usage,        \
       const char *label, kesta_drv_keypair **out))                                                    \
    X(31, KESTA_DEVICE_OPTIONAL, int32_t, DeviceDeleteKeypair, (kesta_drv_keypair * keypair))          \
    X(32, KESTA_DEVICE_OPTIONAL, kesta_drv_publickey *, DeviceGetPublicKeyFromKeypair,                 \
      (kesta_drv_keypair * keypair))                                                                   \
    X(33, KESTA_DEVICE_OPTIONAL, int32_t, DeviceExportPublicKey,                                       \
      (kesta_drv_publickey * publicKey, unsigned char *buffer, int32_t capacity, int32_t *length))     \
    X(34, KESTA_DEVICE_OPTIONAL, int32_t, DeviceImportPublicKey,                                       \
      (kesta_drv_device * device, const unsigned char *blob, int32_t blobLength,                       \
       kesta_drv_publickey **out))                                                                     \
    X(35, KESTA_DEVICE_OPTIONAL, int32_t, DeviceGetPublicKeyBits, (kesta_drv_publickey * publicKey))   \
    X(36, KESTA_DEVICE_OPTIONAL, int32_t, DeviceFreePublicKey, (kesta_drv_publickey * publicKey))      \
    X(37, KESTA_DEVICE_OPTIONAL, int32_t, DeviceGetPublicKeyAlgorithm,                                 \
      (kesta_drv_publickey * publicKey))                                                               \
    X(38, KESTA_DEVICE_OPTIONAL, int32_t, DeviceGetCertificateCount, (kesta_drv_keypair * keypair))    \
    X(39, KESTA_DEVICE_OPTIONAL, int32_t, DeviceGetCertificate,                                        \
      (kesta_drv_keypair * keypair, int32_t index, unsigned char *buffer, int32_t capacity,            \
       int32_t *length))                                                                               \
    X(40, KESTA_DEVICE_OPTIONAL, int32_t, DeviceDeleteCertificate,                                     \
      (kesta_drv_keypair * keypair, int32_t index))                                                    \
    X(41, KESTA_DEVICE_OPTIONAL, int32_t, DeviceUpdateCertificate,                                     \
      (kesta_drv_keypair * keypair, const unsigned char *der, int32_t length))                         \
    X(42, KESTA_DEVICE_OPTIONAL, int32_t, DeviceAddCertificate,                                        \
      (kesta_drv_keypair * keypair, const unsigned char *der, int32_t length))                         \
    X(43, KESTA_DEVICE_SUPPORT, int32_t, DeviceIsSupportedAlgorithm,                                   \
      (kesta_drv_device * device, int32_t algorithm))                                                  \
    X(44, KESTA_DEVICE_SUPPORT, int32_t, DeviceIsSupportedAlgorithm2,                                  \
      (kesta_drv_device * device, int32_t algorithm, int32_t bits, int32_t operation,                  \
       const void *param))                                                                             \
    X(45, KESTA_DEVICE_OPTIONAL, int32_t, DeviceGenerateRandom,                                        \
      (kesta_drv_device * device, int32_t length, unsigned char *buffer))                              \
    X(46, KESTA_DEVICE_HASH, kesta_drv_hash *, DeviceNewHash,                                          \
      (kesta_drv_device * device, int32_t hashAlgorithm))                                              \
    X(47, KESTA_DEVICE_HASH, int32_t, DeviceHashUpdate,                                                \
      (kesta_drv_hash * hash, const unsigned char *data, int32_t length))                              \
    X(48, KESTA_DEVICE_HASH, int32_t, DeviceHashFinal,                                                 \
      (kesta_drv_hash * hash, unsigned char *buffer, int32_t capacity, int32_t *length))               \
    X(49, KESTA_DEVICE_HASH, int32_t, DeviceFreeHash, (kesta_drv_hash * hash))                         \
    X(50, KESTA_DEVICE_MAC, kesta_drv_mac *, DeviceNewMac,                                             \
      (kesta_drv_device * device, int32_t macAlgorithm, const unsigned char *key, int32_t keyLength,   \
       const void *param))                                                                             \
    X(51, KESTA_DEVICE_MAC, int32_t, DeviceMacUpdate,                                                  \
      (kesta_drv_mac * mac, const unsigned char *data, int32_t length))                                \
    X(52, KESTA_DEVICE_MAC, int32_t, DeviceMacFinal,                                                   \
      (kesta_drv_mac * mac, unsigned char *buffer, int32_t capacity, int32_t *length))                 \
    X(53, KESTA_DEVICE_MAC, int32_t, DeviceFreeMac, (kesta_drv_mac * mac))                             \
    X(54, KESTA_DEVICE_CIPHER, kesta_drv_cipher *, DeviceNewCipher,                                    \
      (kesta_drv_device * device, int32_t encrypt, int32_t cipherAlgorithm, const unsigned char *key,  \
       int32_t keyLength, const void *param))                                                          \
    X(55, KESTA_DEVICE_CIPHER, int32_t, DeviceCipherUpdate,                                            \
      (kesta_drv_cipher * cipher, const unsigned char *in, int32_t inLength, unsigned char *out,       \
       int32_t capacity, int32_t *outLength))                                                          \
    X(56, KESTA_DEVICE_CIPHER, int32_t, DeviceFreeCipher, (kesta_drv_cipher * cipher))                 \
    X(57, KESTA_DEVICE_REQUIRED, int32_t, DeviceSign,                                                  \
      (kesta_drv_keypair * keypair, int32_t deviceSignatureId, const void *param,                      \
       const unsigned char *data, int32_t dataLength, unsigned char *signature, int32_t capacity,      \
       int32_t *signatureLength))                                                                      \
    X(58, KESTA_DEVICE_OPTIONAL, int32_t, DeviceVerify,                                                \
      (kesta_drv_publickey * publicKey, int32_t deviceSignatureId, const void *param,                  \
       const unsigned char *data, int32_t dataLength, const unsigned char *signature,                  \
       int32_t signatureLength))                                                                       \
    X(59, KESTA_DEVICE_OPTIONAL, int32_t, DevicePublicKeyEncrypt,                                      \
      (kesta_drv_publickey * publicKey, int32_t algorithm, const void *param, const unsigned char *in, \
       int32_t inLength, unsigned char *out, int32_t capacity, int32_t *outLength))                    \
    X(60, KESTA_DEVICE_OPTIONAL, int32_t, DevicePrivateKeyDecrypt,                                     \
      (kesta_drv_keypair * keypair, int32_t algorithm, const void *param, const unsigned char *in,     \
       int32_t inLength, unsigned char *out, int32_t capacity, int32_t *outLength))                    \
    X(61, KESTA_DEVICE_OPTIONAL, int32_t, DeviceExportKeypair,                                         \
      (kesta_drv_keypair * keypair, unsigned char *buffer, int32_t capacity, int32_t *length))         \
    X(62, KESTA_DEVICE_OPTIONAL, int32_t, DeviceKeyAgreement,                                          \
      (kesta_drv_keypair * keypair, kesta_drv_publickey * peerPublicKey,                               \
       kesta_drv_keypair * ownTemporaryKeypair, kesta_drv_publickey * peerTemporaryPublicKey,          \
       int32_t agreementId, const void *param, int32_t outLength, unsigned char *out))                 \
    X(63, KESTA_DEVICE_OPTIONAL, int32_t, DeviceDuplicateHash,                                         \
      (kesta_drv_hash * hash, kesta_drv_hash **out))                                                   \
    X(64, KESTA_DEVICE_CIPHER, int32_t, DeviceImportKeyAndNewCipher,                                   \
      (kesta_drv_keypair * keypair, int32_t decryptAlgorithm, const void *decryptParam,                \
       const unsigned char *wrappedKey, int32_t wrappedLength, int32_t encrypt,                        \
       int32_t cipherAlgorithm, const void *cipherParam, kesta_drv_cipher **out))

#define KESTA_DEVICE_ENTRY_COUNT 65

/* Function types kesta_DeviceInit_fn ... and the table of a loaded driver,
 * one member per entry point in slot order (NULL where the driver lacks it). */
#define KESTA_DEVICE_FN_TYPE_(slot, set, result, name, args) typedef result(*kesta_##name##_fn) args;
KESTA_DEVICE_ENTRY_POINTS(KESTA_DEVICE_FN_TYPE_)
#undef KESTA_DEVICE_FN_TYPE_

typedef struct kesta_device_functions {
#define KESTA_DEVICE_FN_MEMBER_(slot, set, result, name, args) kesta_##name##_fn name;
    KESTA_DEVICE_ENTRY_POINTS(KESTA_DEVICE_FN_MEMBER_)
#undef KESTA_DEVICE_FN_MEMBER_
} kesta_device_functions;

/* A driver library defines KESTA_DEVICE_DRIVER before including this header
 * to have its entry points declared (and checked against the contract). */
#ifdef KESTA_DEVICE_DRIVER
#define KESTA_DEVICE_DECLARE_(slot, set, result, name, args) \
    __attribute__((visibility("default"))) result name args;
KESTA_DEVICE_ENTRY_POINTS(KESTA_DEVICE_DECLARE_)
#undef KESTA_DEVICE_DECLARE_
#endif

/* The record of a loaded driver: one per library file, shared by every
 * device handle of the process. */
typedef struct kesta_device_driver {
    kesta_ustring *path;          /* the library's path; key of the driver cache */
    kesta_dso *library;           /* NULL for the software device */
    volatile int32_t references;  /* one per device handle, cache hit and enumeration */
    int32_t may_unload;           /* 0: stays loaded after its last release */
    kesta_device_functions fn;
} kesta_device_driver;

/* === Device handles and enumerations === */

typedef struct kesta_pki_device *KESTA_PKI_DEVICE;
typedef struct kesta_pki_device_list *KESTA_PKI_DEVICE_LIST;

/* Memory handed out by the KestaPKICrypto interface (kesta_malloc memory). */
KESTA_EXPORT void *KestaPKICryptoAllocMemory(int32_t size);
KESTA_EXPORT void KestaPKICryptoFreeMemory(void *buffer);

/* Device lists: NULL when the registry cannot be read or the list cannot be made. */
KESTA_EXPORT KESTA_PKI_DEVICE_LIST KestaPKICryptoGetAllDevices(int32_t type, int32_t flags);
KESTA_EXPORT KESTA_PKI_DEVICE_LIST KestaPKICryptoGetAllDevicesEx(const int32_t *types, int32_t count,
                                                                 int32_t flags);
KESTA_EXPORT KESTA_PKI_DEVICE_LIST KestaPKICryptoGetUSBDevices(int32_t vendorId, int32_t productId,
                                                               int32_t flags);
KESTA_EXPORT int32_t KestaPKICryptoGetDeviceCount(KESTA_PKI_DEVICE_LIST list);
KESTA_EXPORT KESTA_PKI_DEVICE KestaPKICryptoGetDevice(KESTA_PKI_DEVICE_LIST list, int32_t index);
KESTA_EXPORT int32_t KestaPKICryptoFreeDevices(KESTA_PKI_DEVICE_LIST list);
KESTA_EXPORT KESTA_PKI_DEVICE KestaPKICryptoDupDevice(KESTA_PKI_DEVICE device);
KESTA_EXPORT int32_t KestaPKICryptoFreeDevice(KESTA_PKI_DEVICE device);
KESTA_EXPORT int32_t KestaPKICryptoFindDevice(int32_t type, const char *name, int32_t flags,
                                              KESTA_PKI_DEVICE *out);
KESTA_EXPORT KESTA_PKI_DEVICE KestaPKICryptoGetPseudoDevice(void);
/* Destroys every key pair of the software device (its handle only): 1. */
KESTA_EXPORT int32_t KestaPKICryptoClearPseudoDevice(KESTA_PKI_DEVICE device);
/* length bytes of the library's random generator; a token's own random
 * bytes, when it has them, are first mixed into the generator. */
KESTA_EXPORT int32_t KestaPKICryptoGenerateRandom(KESTA_PKI_DEVICE device, int32_t length, unsigned char *buffer);

/* === Hash and MAC objects ===
 * On the caller's device when it supports the algorithm, else on the software
 * device; the object keeps the caller's device either way. Results are
 * KestaPKICryptoAllocMemory memory. */
typedef struct kesta_pki_hash *KESTA_PKI_HASH;
typedef struct kesta_pki_mac *KESTA_PKI_MAC;

KESTA_EXPORT KESTA_PKI_HASH KestaPKICryptoNewHash(KESTA_PKI_DEVICE device, int32_t hashId);
KESTA_EXPORT int32_t KestaPKICryptoHashUpdate(KESTA_PKI_HASH hash, const unsigned char *data, int32_t length);
KESTA_EXPORT int32_t KestaPKICryptoHashFinal(KESTA_PKI_HASH hash, unsigned char **digest, int32_t *length);
KESTA_EXPORT int32_t KestaPKICryptoFreeHash(KESTA_PKI_HASH hash);
KESTA_EXPORT int32_t KestaPKICryptoDuplicateHash(KESTA_PKI_HASH hash, KESTA_PKI_HASH *copy);
KESTA_EXPORT int32_t KestaPKICryptoGetHashLength(KESTA_PKI_HASH hash);
KESTA_EXPORT int32_t KestaPKICryptoGetHashAlgorithm(KESTA_PKI_HASH hash);
KESTA_EXPORT KESTA_PKI_DEVICE KestaPKICryptoGetDeviceHandleFromHash(KESTA_PKI_HASH hash);
/* On the software device, else the first device that supports the id. */
KESTA_EXPORT KESTA_PKI_HASH KestaPKICryptoGetHashHandle(int32_t hashId);
KESTA_EXPORT KESTA_PKI_MAC KestaPKICryptoNewMac(KESTA_PKI_DEVICE device, int32_t macId, const unsigned char *key,
                                                int32_t keyLength, const void *parameter);
KESTA_EXPORT int32_t KestaPKICryptoMacUpdate(KESTA_PKI_MAC mac, const unsigned char *data, int32_t length);
KESTA_EXPORT int32_t KestaPKICryptoMacFinal(KESTA_PKI_MAC mac, unsigned char **value, int32_t *length);
KESTA_EXPORT int32_t KestaPKICryptoFreeMac(KESTA_PKI_MAC mac);
KESTA_EXPORT int32_t KestaPKICryptoGetMacLength(KESTA_PKI_MAC mac);
KESTA_EXPORT int32_t KestaPKICryptoGetMacAlgorithm(KESTA_PKI_MAC mac);
KESTA_EXPORT KESTA_PKI_DEVICE KestaPKICryptoGetDeviceHandleFromMac(KESTA_PKI_MAC mac);
KESTA_EXPORT KESTA_PKI_MAC KestaPKICryptoGetMacHandle(int32_t macId, const unsigned char *key, int32_t keyLength,
                                                      const void *parameter);

/* === Cipher objects ===
 * On the caller's device when it supports the cipher id, else on the software
 * device, else (CBC and CTR ids whose device entry has "ECB2CBC" / "ECB2CTR")
 * on the device's ECB cipher with the library doing the chaining or the
 * counter. Data goes in pieces of any length; padding 1 is none (the value at
 * creation), 2 PKCS #7. Outputs are KestaPKICryptoAllocMemory memory, never
 * NULL on success. */
typedef struct kesta_pki_cipher *KESTA_PKI_CIPHER;

#define KESTA_PKI_PADDING_NONE  1
#define KESTA_PKI_PADDING_PKCS7 2

KESTA_EXPORT KESTA_PKI_CIPHER KestaPKICryptoNewCipher(KESTA_PKI_DEVICE device, int32_t encrypt, int32_t cipherId,
                                                      const unsigned char *key, int32_t keyLength,
                                                      const void *parameter);
KESTA_EXPORT int32_t KestaPKICryptoCipherUpdate(KESTA_PKI_CIPHER cipher, const unsigned char *data, int32_t length,
                                                unsigned char **out, int32_t *outLength);
/* 0 when the data cannot be completed: a partial block where the mode needs
 * whole ones, or padding that does not check out. */
KESTA_EXPORT int32_t KestaPKICryptoCipherFinal(KESTA_PKI_CIPHER cipher, unsigned char **out, int32_t *outLength);
KESTA_EXPORT int32_t KestaPKICryptoFreeCipher(KESTA_PKI_CIPHER cipher);
KESTA_EXPORT int32_t KestaPKICryptoCipherSetPadding(KESTA_PKI_CIPHER cipher, int32_t padding);
KESTA_EXPORT int32_t KestaPKICryptoGetCipherAlgorithm(KESTA_PKI_CIPHER cipher);
KESTA_EXPORT KESTA_PKI_DEVICE KestaPKICryptoGetDeviceHandleFromCipher(KESTA_PKI_CIPHER cipher);
/* On the software device, else the first device that supports the id. */
KESTA_EXPORT KESTA_PKI_CIPHER KestaPKICryptoGetCipherHandle(int32_t encrypt, int32_t cipherId,
                                                            const unsigned char *key, int32_t keyLength,
                                                            const void *parameter);
struct kesta_pki_keypair;
/* Unwraps a session key with the private key of a key pair (encryptionId and
 * its parameter as for KestaPKICryptoPrivateKeyDecrypt; SM2 without one uses
 * SM3) and opens a cipher with it, inside the token when the driver can keep
 * the key there. 1 and *out; -2 NULL key pair or one that may not decrypt; -1
 * bad arguments; 0 unknown cipher id or no cipher; -8, -18 or the codes of
 * the decryption and of the driver otherwise. */
KESTA_EXPORT int32_t KestaPKICryptoImportKeyAndNewCipher(struct kesta_pki_keypair *keypair, int32_t encryptionId,
                                                         const void *encryptionParameter,
                                                         const unsigned char *wrappedKey, int32_t wrappedLength,
                                                         int32_t encrypt, int32_t cipherId,
                                                         const void *cipherParameter, KESTA_PKI_CIPHER *out);

/* === Base64 encoder and decoder objects ===
 * encode nonzero: an encoder (flags bit 0 chooses its second form); else a
 * decoder (flags bit 1 its second form). Output pieces need not match input
 * pieces; what is not yet complete stays in the object until Final. */
typedef struct kesta_pki_base64 *KESTA_PKI_BASE64;

KESTA_EXPORT KESTA_PKI_BASE64 KestaPKICryptoNewBase64(int32_t encode, int32_t flags);
KESTA_EXPORT int32_t KestaPKICryptoBase64Update(KESTA_PKI_BASE64 base64, const unsigned char *data, int32_t length,
                                                unsigned char **out, int32_t *outLength);
KESTA_EXPORT int32_t KestaPKICryptoBase64Final(KESTA_PKI_BASE64 base64, unsigned char **out, int32_t *outLength);
KESTA_EXPORT int32_t KestaPKICryptoFreeBase64(KESTA_PKI_BASE64 base64);

KESTA_EXPORT int32_t KestaPKICryptoGetSerialNumber(KESTA_PKI_DEVICE device, char **serial);
KESTA_EXPORT int32_t KestaPKICryptoGetLabel(KESTA_PKI_DEVICE device, char **label);
/* The device class (KESTA_PKI_CLASS_*); -1 for NULL. */
KESTA_EXPORT int32_t KestaPKICryptoGetClass(KESTA_PKI_DEVICE device);
/* The device type (0 for the software device); -1 for NULL. */
KESTA_EXPORT int32_t KestaPKICryptoGetType(KESTA_PKI_DEVICE device);
KESTA_EXPORT int32_t KestaPKICryptoGetUsbInfo(KESTA_PKI_DEVICE device, int32_t *vendorId,
                                              int32_t *productId);
KESTA_EXPORT int32_t KestaPKICryptoLockDevice(KESTA_PKI_DEVICE device);
KESTA_EXPORT int32_t KestaPKICryptoUnlockDevice(KESTA_PKI_DEVICE device);
KESTA_EXPORT int32_t KestaPKICryptoCreateData(KESTA_PKI_DEVICE device, const char *fileName,
                                              const unsigned char *access, int32_t size);
KESTA_EXPORT int32_t KestaPKICryptoReadData(KESTA_PKI_DEVICE device, const char *fileName,
                                            unsigned char *buffer, int32_t capacity, int32_t *length);
KESTA_EXPORT int32_t KestaPKICryptoWriteData(KESTA_PKI_DEVICE device, const char *fileName,
                                             const unsigned char *data, int32_t length);
KESTA_EXPORT int32_t KestaPKICryptoDeleteData(KESTA_PKI_DEVICE device, const char *fileName);

/* === Key pairs, PINs, log-in and prompts === */

typedef struct kesta_pki_keypair *KESTA_PKI_KEYPAIR;
struct KESTA_PKI_CERT;

/* Kinds of key-pair handles. */
#define KESTA_PKI_KEYPAIR_PROVIDER 0 /* a key reached through a key provider */
#define KESTA_PKI_KEYPAIR_DEVICE   1 /* a key pair held by a device */

/* Permitted operations of a key-pair handle (all bits set for device key pairs). */
#define KESTA_PKI_KEYOP_DECRYPT 1 /* private-key decryption and key unwrapping */
#define KESTA_PKI_KEYOP_SIGN    2
#define KESTA_PKI_KEYOP_AGREE   4

/* Key-generation parameter records passed through to DeviceGenerateKeypair;
 * the library itself reads only their temporary flag (nonzero: a key pair
 * that is not stored under a label). */
typedef struct kesta_pki_rsa_genparam {
    const unsigned char *exponent; /* big-endian; NULL for 65537 */
    int32_t exponent_length;       /* 0 with a NULL exponent */
    int32_t temporary;
    int32_t reserved;              /* 0 */
} kesta_pki_rsa_genparam;
typedef struct kesta_pki_dsa_genparam {
    int32_t reserved[6];
    int32_t temporary;
} kesta_pki_dsa_genparam;
typedef struct kesta_pki_ec_genparam {
    int32_t curve; /* KESTA_PKI_CURVE_* */
    int32_t temporary;
} kesta_pki_ec_genparam;

KESTA_EXPORT int32_t KestaPKICryptoGetKeypairCount(KESTA_PKI_DEVICE device);
KESTA_EXPORT KESTA_PKI_KEYPAIR KestaPKICryptoGetKeypair(KESTA_PKI_DEVICE device, int32_t index);
KESTA_EXPORT int32_t KestaPKICryptoFindKeypair(KESTA_PKI_DEVICE device, int32_t usage, const char *label,
                                               KESTA_PKI_KEYPAIR *out);
KESTA_EXPORT KESTA_PKI_KEYPAIR KestaPKICryptoDupKeypair(KESTA_PKI_KEYPAIR keypair);
KESTA_EXPORT int32_t KestaPKICryptoFreeKeypair(KESTA_PKI_KEYPAIR keypair);
KESTA_EXPORT int32_t KestaPKICryptoGetKeypairLabel(KESTA_PKI_KEYPAIR keypair, char **label);
KESTA_EXPORT int32_t KestaPKICryptoGetKeypairType(KESTA_PKI_KEYPAIR keypair);
KESTA_EXPORT int32_t KestaPKICryptoGetKeypairAlgorithm(KESTA_PKI_KEYPAIR keypair);
KESTA_EXPORT int32_t KestaPKICryptoGetKeypairBits(KESTA_PKI_KEYPAIR keypair);
KESTA_EXPORT int32_t KestaPKICryptoGenerateKeypair(KESTA_PKI_DEVICE device, int32_t keyType, int32_t bits,
                                                   const void *param, int32_t usage, const char *label,
                                                   KESTA_PKI_KEYPAIR *out);
KESTA_EXPORT int32_t KestaPKICryptoImportKeypair(KESTA_PKI_DEVICE device, const unsigned char *blob,
                                                 int32_t blobLength, int32_t usage, const char *label,
                                                 KESTA_PKI_KEYPAIR *out);
KESTA_EXPORT int32_t KestaPKICryptoDeleteKeypair(KESTA_PKI_KEYPAIR keypair);
KESTA_EXPORT KESTA_PKI_DEVICE KestaPKICryptoGetDeviceHandleFromKeypair(KESTA_PKI_KEYPAIR keypair);
KESTA_EXPORT int32_t KestaPKICryptoDeviceMustLogin(KESTA_PKI_DEVICE device);
/* Looks the key pair up on the device named by type and name ("serial" or,
 * for multi-device types, "serial::label"): -25 no device, -26 no key pair. */
KESTA_EXPORT int32_t KestaPKICryptoFindKeypairEx(int32_t type, const char *name, int32_t flags, const char *pin,
                                                 int32_t usage, const char *label, KESTA_PKI_KEYPAIR *out);

/* A whole key pair out of its device as a "_KEYPAIR" blob
 * (KestaPKICryptoAllocMemory memory): 1; -9 for a key-provider key pair, -10
 * when the driver cannot export, -3, or the driver's code. */
KESTA_EXPORT int32_t KestaPKICryptoExportKeypair(KESTA_PKI_KEYPAIR keypair, unsigned char **blob, int32_t *length);
/* Key material derived by KDF id 1-5 (KESTA_PKI_KDF_*) with its parameter
 * record: 1; 0 when the derivation fails; -1 for bad arguments. */
KESTA_EXPORT int32_t KestaPKIKDF(int32_t kdfId, const void *param, const unsigned char *secret, int32_t secretLength,
                                 int32_t outLength, unsigned char *out);

/* Certificates stored with a device key pair. A certificate read from the
 * token carries its key location (attribute 1) and the key pair (28). */
KESTA_EXPORT int32_t KestaPKICryptoGetCertificateCount(KESTA_PKI_KEYPAIR keypair);
KESTA_EXPORT int32_t KestaPKICryptoGetCertificate(KESTA_PKI_KEYPAIR keypair, int32_t index,
                                                  struct KESTA_PKI_CERT **certificate);
KESTA_EXPORT int32_t KestaPKICryptoDeleteCertificate(KESTA_PKI_KEYPAIR keypair, int32_t index);
KESTA_EXPORT int32_t KestaPKICryptoUpdateCertificate(KESTA_PKI_KEYPAIR keypair,
                                                     struct KESTA_PKI_CERT *certificate);
KESTA_EXPORT int32_t KestaPKICryptoAddCertificate(KESTA_PKI_KEYPAIR keypair, struct KESTA_PKI_CERT *certificate);

/* === Public-key handles ===
 * A counted reference to a public key of a device: taken from a key pair or
 * imported from a "_PUBKEY_" blob. A device without its own import keeps the
 * key on the software device; the handle still refers to the caller's device. */
typedef struct kesta_pki_publickey *KESTA_PKI_PUBLICKEY;

/* NULL for a provider key pair or when the driver gives no public key. */
KESTA_EXPORT KESTA_PKI_PUBLICKEY KestaPKICryptoGetPublicKeyFromKeypair(KESTA_PKI_KEYPAIR keypair);
/* The "_PUBKEY_" blob in KestaPKICryptoAllocMemory memory. */
KESTA_EXPORT int32_t KestaPKICryptoExportPublicKey(KESTA_PKI_PUBLICKEY publicKey, unsigned char **blob,
                                                   int32_t *length);
KESTA_EXPORT int32_t KestaPKICryptoImportPublicKey(KESTA_PKI_DEVICE device, const unsigned char *blob,
                                                   int32_t length, KESTA_PKI_PUBLICKEY *publicKey);
/* -1 for a NULL handle or a driver without the entry point. */
KESTA_EXPORT int32_t KestaPKICryptoGetPublicKeyBits(KESTA_PKI_PUBLICKEY publicKey);
KESTA_EXPORT int32_t KestaPKICryptoGetPublicKeyAlgorithm(KESTA_PKI_PUBLICKEY publicKey);
KESTA_EXPORT KESTA_PKI_PUBLICKEY KestaPKICryptoDupPublicKey(KESTA_PKI_PUBLICKEY publicKey);
/* 1 always; the last reference releases the driver key and the device. */
KESTA_EXPORT int32_t KestaPKICryptoFreePublicKey(KESTA_PKI_PUBLICKEY publicKey);

/* Public-key encryption (ids KESTA_PKI_ENC_*: 16 PKCS #1 v1.5, 32 OAEP with
 * a kesta_pki_oaep_param, 48 raw RSA, 64 SM2 with a pointer to a hash id,
 * NULL for SM3, 80 EC on tokens). On the key's device when it has the
 * scheme, else as raw RSA with the encoding done by the library, else on the
 * software device. The result is KestaPKICryptoAllocMemory memory. 1; -2 NULL
 * handle; -1 bad arguments; 0 a scheme the key type does not take or a
 * failure; -9 nothing can do the scheme; or the device's code. */
KESTA_EXPORT int32_t KestaPKICryptoPublicKeyEncrypt(KESTA_PKI_PUBLICKEY publicKey, int32_t encryptionId,
                                                    const void *parameter, const unsigned char *data, int32_t length,
                                                    unsigned char **out, int32_t *outLength);
/* Private-key decryption with a key pair whose permitted operations include
 * decryption (else -2). Every padding fault gives the one result 0, found in
 * constant time. -8 and -18 after a failed or cancelled log-in; -10 a driver
 * without the entry point; -9 as for encryption. */
KESTA_EXPORT int32_t KestaPKICryptoPrivateKeyDecrypt(KESTA_PKI_KEYPAIR keypair, int32_t encryptionId,
                                                     const void *parameter, const unsigned char *data, int32_t length,
                                                     unsigned char **out, int32_t *outLength);

/* Key agreement (KESTA_PKI_AGREE_*) on the device of the key pair, with the
 * peer's public key and, for schemes that use them, the own temporary key
 * pair and the peer's temporary public key (all of the same device handle);
 * writes outLength bytes of agreed key material. The driver's result (1 on
 * success); -2 null key or a key pair not permitted to agree, -1, -9 a
 * key-provider key pair or a scheme the device does not support, -10, or 0
 * for keys of other devices or a scheme the key type does not take. */
KESTA_EXPORT int32_t KestaPKICryptoKeyAgreement(KESTA_PKI_KEYPAIR keypair, KESTA_PKI_PUBLICKEY peer,
                                                KESTA_PKI_KEYPAIR ownTemporary, KESTA_PKI_PUBLICKEY peerTemporary,
                                                int32_t agreementId, const void *param, int32_t outLength,
                                                unsigned char *out);

/* 1 when two handles hold the same key (RSA keys of types 1 and 17 or 33
 * with the same numbers, EC keys of types 4 and 20 or 36 with the same
 * point), else 0. */
KESTA_EXPORT int32_t KestaPKICryptoPublicKeyEqual(KESTA_PKI_PUBLICKEY a, KESTA_PKI_PUBLICKEY b);
/* The DER SubjectPublicKeyInfo of an RSA (type 1) or EC (type 4, a curve
 * with an OID) key in new KestaPKICryptoAllocMemory memory: 1; made once and
 * kept in the handle. 0 for other keys; -2, -1, -3, or the code of the
 * export or of the blob reader. */
KESTA_EXPORT int32_t KestaPKICryptoGetSubjectPublicKeyInfoEncode(KESTA_PKI_PUBLICKEY publicKey, unsigned char **der,
                                                                 int32_t *length);
/* The curve id (KESTA_PKI_CURVE_*) of an EC-family key; -1 otherwise. */
KESTA_EXPORT int32_t KestaPKICryptoGetPublicKeyECCCurve(KESTA_PKI_PUBLICKEY publicKey);
KESTA_EXPORT int32_t KestaPKICryptoGetKeypairECCCurve(KESTA_PKI_KEYPAIR keypair);

/* Queries: the device's answer to its support query (nonzero: supported;
 * DeviceIsSupportedAlgorithm2 when the driver has it, else
 * DeviceIsSupportedAlgorithm with the algorithm alone; 0 for NULL); the
 * handle's ImportOnlyEncKeypair and SupportLumoSM2Import options; whether
 * two handles reach one token (the same type and serial number up to its
 * first "::"); whether a key pair is temporary (1 for NULL and key-provider
 * key pairs). */
KESTA_EXPORT int32_t KestaPKICryptoIsSupportedAlgorithm(KESTA_PKI_DEVICE device, int32_t algorithm, int32_t bits,
                                                        int32_t operation, const void *param);
KESTA_EXPORT int32_t KestaPKICryptoIsImportOnlyEncryptKeyPair(KESTA_PKI_DEVICE device);
KESTA_EXPORT int32_t KestaPKICryptoIsSupportLumoSM2Import(KESTA_PKI_DEVICE device);
KESTA_EXPORT int32_t KestaPKICryptoIsSamePhysicalDevice(KESTA_PKI_DEVICE a, KESTA_PKI_DEVICE b);
KESTA_EXPORT int32_t KestaPKICryptoIsTemporaryKeypair(KESTA_PKI_KEYPAIR keypair);

/* Key-provider information of a token key pair (the CryptoAPI record
 * CRYPT_KEY_PROV_INFO): the container name "<device type>#<serial>#<label>#<S|E>"
 * with "#" and "\" in serial and label escaped by "\", the provider
 * KESTA_PKI_PROV_NAME of type 1, key spec 2 for signature key pairs, else 1.
 * Both texts are KestaPKICryptoAllocMemory memory. */
#define KESTA_PKI_PROV_NAME "KESTA CRYPTO RSA Cryptographic Provider"
#define KESTA_PKI_PROV_TYPE_RSA_FULL 1
#define KESTA_PKI_KEYSPEC_EXCHANGE  1
#define KESTA_PKI_KEYSPEC_SIGNATURE 2

/* (kesta_crypt_key_prov_info: the CryptoAPI stand-in's record, platform.h) */
/* 1; -2 NULL key pair, -1 NULL output, -9 a provider key pair, 0 otherwise
 * (nothing is then allocated). */
KESTA_EXPORT int32_t KestaPKIGetKeypairMSProvInfo(KESTA_PKI_KEYPAIR keypair, kesta_crypt_key_prov_info *provInfo);

/* Prompt ids of the log-in a driver's -8 starts. */
#define KESTA_PKI_PROMPT_LOGIN          1
#define KESTA_PKI_PROMPT_GEN_KEYPAIR    2
#define KESTA_PKI_PROMPT_IMPORT_KEYPAIR 3
#define KESTA_PKI_PROMPT_DELETE_KEYPAIR 4
#define KESTA_PKI_PROMPT_WRITE_CERT     5
#define KESTA_PKI_PROMPT_DELETE_CERT    6
#define KESTA_PKI_PROMPT_SIGN           7
#define KESTA_PKI_PROMPT_PRIVKEY_DECRYPT 8

/* Asks the user for the PIN of pinType and verifies it on the device
 * (through KestaPKICryptoVerifyPwd): 1 with the PIN in
 * KestaPKICryptoAllocMemory memory at *pinOut, -18 cancelled, other codes on
 * failure. Every handle's default is the dialog library's
 * KestaPKIUIVerifyPassword; without that library it answers -18. */
typedef int32_t (*KESTA_PKI_VERIFY_PASSWORD)(void *parent, KESTA_PKI_DEVICE device, int32_t pinType,
                                             const char *promptUtf8, char **pinOut);

KESTA_EXPORT int32_t KestaPKICryptoVerifyPwd(KESTA_PKI_DEVICE device, int32_t pinType, const char *pin,
                                             int32_t *triesLeft);
KESTA_EXPORT int32_t KestaPKICryptoChangePwd(KESTA_PKI_DEVICE device, int32_t pinType, const char *oldPin,
                                             const char *newPin, int32_t *triesLeft);
KESTA_EXPORT int32_t KestaPKICryptoUnlockPwd(KESTA_PKI_DEVICE device, int32_t pinType, const char *soPin,
                                             const char *newPin, int32_t *triesLeft);
KESTA_EXPORT int32_t KestaPKICryptoGetPwdRetryNum(KESTA_PKI_DEVICE device, int32_t pinType, int32_t *triesLeft);
KESTA_EXPORT int32_t KestaPKICryptoSetWindowHandle(KESTA_PKI_DEVICE device, void *window);
KESTA_EXPORT int32_t KestaPKICryptoSetVerifyPwdCallback(KESTA_PKI_DEVICE device, KESTA_PKI_VERIFY_PASSWORD callback);
/* The prompt texts (UTF-8; NULL restores the dialog library's text); reserved must be 0. */
KESTA_EXPORT int32_t KestaPKICryptoSetLoginPromptMsg(KESTA_PKI_DEVICE device, int32_t reserved, const char *text);
KESTA_EXPORT int32_t KestaPKICryptoSetGenKeyPairPromptMsg(KESTA_PKI_DEVICE device, int32_t reserved,
                                                          const char *text);
KESTA_EXPORT int32_t KestaPKICryptoSetImportKeyPairPromptMsg(KESTA_PKI_DEVICE device, int32_t reserved,
                                                             const char *text);
KESTA_EXPORT int32_t KestaPKICryptoSetDeleteKeyPairPromptMsg(KESTA_PKI_DEVICE device, int32_t reserved,
                                                             const char *text);
KESTA_EXPORT int32_t KestaPKICryptoSetWriteCertPromptMsg(KESTA_PKI_DEVICE device, int32_t reserved,
                                                         const char *text);
KESTA_EXPORT int32_t KestaPKICryptoSetDeleteCertPromptMsg(KESTA_PKI_DEVICE device, int32_t reserved,
                                                          const char *text);
KESTA_EXPORT int32_t KestaPKICryptoSetSignPromptMsg(KESTA_PKI_DEVICE device, int32_t reserved, const char *text);
KESTA_EXPORT int32_t KestaPKICryptoSetPrivKeyDecryptPromptMsg(KESTA_PKI_DEVICE device, int32_t reserved,
                                                              const char *text);

/* The process-wide device flag word: bits 0x70000000 are options of the
 * certificate layer's key lookup, the rest enumeration flags. */
KESTA_EXPORT int32_t KestaPKICryptoSetDeviceFlag(int32_t flags);
KESTA_EXPORT int32_t KestaPKICryptoGetDeviceFlag(void);

/* Verified user PINs are kept for reuse (by the enumeration flags: in the
 * process-wide cache, in the handle, or not at all) and reused only while
 * the token event log shows the token stayed plugged in. A PIN in the
 * process-wide cache is also wiped once it has not been verified for the
 * REG_DWORD seconds of HKLM KESTA_PIN_CACHE_KEY KESTA_PIN_CACHE_MAX_AGE
 * (default KESTA_PIN_CACHE_DEFAULT_MAX_AGE; 0 keeps no PIN). */
#define KESTA_PIN_CACHE_KEY             "Software\\KESTA\\PKI"
#define KESTA_PIN_CACHE_MAX_AGE         "PinCacheMaxAge"
#define KESTA_PIN_CACHE_DEFAULT_MAX_AGE 300

/* Private-key attribute: where a private key lives. Counted; made by the
 * device layer for device key pairs (provider "KESTACryptoDevice", location
 * "<type>#<serial>", key name the label) and by the key providers. */
typedef struct kesta_privkey_attr {
    kesta_ustring *provider;     /* provider name */
    char *location;              /* may be NULL */
    char *key_name;              /* may be NULL */
    void *key_record;            /* by kind; NULL for device key pairs */
    int32_t key_spec;            /* 1 exchange, 2 signature, 0 neither, -1 not set */
    uint32_t flags;              /* bits 0-3 kind; KESTA_PRIVKEY_ATTR_* */
    volatile int32_t references; /* 1 at creation */
} kesta_privkey_attr;

#define KESTA_PRIVKEY_ATTR_KIND_MASK     0xF
#define KESTA_PRIVKEY_ATTR_MACHINE       0x10
#define KESTA_PRIVKEY_ATTR_NEEDS_PASSWORD 0x20
#define KESTA_PRIVKEY_PROVIDER_DEVICE    "KESTACryptoDevice"
/* Kinds (flag bits 0-3). */
#define KESTA_PRIVKEY_KIND_BY_NAME   0 /* named by location and key name */
#define KESTA_PRIVKEY_KIND_BY_PUBKEY 1 /* key record: RSA public-key record */
#define KESTA_PRIVKEY_KIND_HELD      2 /* key record: the key itself (software key) */
#define KESTA_PRIVKEY_KIND_OPAQUE    3 /* passed to the provider unchanged */
#define KESTA_PRIVKEY_ATTR_ALG_SHIFT 16 /* bits 16-19: key algorithm of kind 1 */
#define KESTA_PRIVKEY_ATTR_ALG_MASK  0xF0000
#define KESTA_PRIVKEY_ATTR_ALG_RSA   0x10000

/* Libraries a private-key attribute may name, listed in the machine hive:
 * each value of these keys holds one absolute library path as REG_SZ. */
#define KESTA_KEY_PROVIDERS_KEY  "Software\\KESTA\\PKI\\KeyProviders"
#define KESTA_PKCS11_MODULES_KEY "Software\\KESTA\\PKI\\Pkcs11Modules"

/* RSA public-key record (one kesta_malloc block): the modulus, big-endian,
 * exactly (bits + 7) / 8 bytes without a leading zero, then the exponent,
 * big-endian, exponent_length bytes, follow the two words. */
typedef struct kesta_rsa_pubkey_record {
    int32_t bits;
    int32_t exponent_length;
} kesta_rsa_pubkey_record;
#define KESTA_RSA_PUBKEY_MODULUS(r)  ((unsigned char *)((r) + 1))
#define KESTA_RSA_PUBKEY_EXPONENT(r) (KESTA_RSA_PUBKEY_MODULUS(r) + ((r)->bits + 7) / 8)

/* Key record of a kind-2 attribute: a private key held in the attribute,
 * served by the provider "KESTA SoftWare". */
#define KESTA_SOFTKEY_RSA 1
#define KESTA_SOFTKEY_DSA 2 /* recognised, refused by the provider */
struct kesta_crypto_rsa_private_key;
typedef struct kesta_software_privkey {
    int32_t key_type;
    struct kesta_crypto_rsa_private_key *rsa; /* owned, with each number */
} kesta_software_privkey;

/* Attributes and key-pair handles counted by the certificate layer's
 * attribute entries (attribute and keypair are kesta_privkey_attr and
 * KESTA_PKI_KEYPAIR). */
KESTA_EXPORT void *kesta_crypto_privkey_attr_dup(void *attribute);
KESTA_EXPORT void kesta_crypto_privkey_attr_free(void *attribute);
KESTA_EXPORT int kesta_crypto_privkey_attr_needpwd(const kesta_privkey_attr *attribute);
KESTA_EXPORT void *kesta_crypto_privkey_dup(void *keypair);
KESTA_EXPORT void kesta_crypto_privkey_free(void *keypair);

/* Signing and decryption with a key pair of the key providers (kind 0), by
 * provider signature id or decryption id (0x1000 PKCS #1 v1.5, 0x2000 OAEP).
 * Buffers: a NULL out stores the needed length and gives 1; a buffer too
 * small gives -100. 1, 0 or -100. */
KESTA_EXPORT int32_t kesta_crypto_privkey_sign(KESTA_PKI_KEYPAIR key, int32_t signatureId, const void *parameter,
                                               const unsigned char *data, int32_t length, unsigned char *out,
                                               int32_t *outLength);
KESTA_EXPORT int32_t kesta_crypto_privkey_sign_init(KESTA_PKI_KEYPAIR key, int32_t signatureId);
KESTA_EXPORT int32_t kesta_crypto_privkey_sign_update(KESTA_PKI_KEYPAIR key, const unsigned char *data,
                                                      int32_t length);
KESTA_EXPORT int32_t kesta_crypto_privkey_sign_final(KESTA_PKI_KEYPAIR key, const void *parameter,
                                                     unsigned char *out, int32_t *outLength);
KESTA_EXPORT int32_t kesta_crypto_privkey_sign_hash(KESTA_PKI_KEYPAIR key, int32_t signatureId,
                                                    const void *parameter, const unsigned char *hash,
                                                    int32_t hashLength, unsigned char *out, int32_t *outLength);
KESTA_EXPORT int32_t kesta_crypto_privkey_decrypt(KESTA_PKI_KEYPAIR key, int32_t decryptionId, const void *parameter,
                                                  const unsigned char *data, int32_t length, unsigned char *out,
                                                  int32_t *outLength);
/* Opens the key an attribute names (kind 0 through its provider; a
 * "KESTACryptoDevice" attribute gives the device key pair, kind 1): NULL on
 * failure, also when the attribute needs a password and none is given. */
KESTA_EXPORT KESTA_PKI_KEYPAIR kesta_crypto_privkey_new(const kesta_privkey_attr *attribute, const char *password);
/* Generates a key through the provider of a kind-0 attribute. */
KESTA_EXPORT KESTA_PKI_KEYPAIR kesta_crypto_privkey_gen(const kesta_privkey_attr *attribute, const char *password,
                                                        int32_t keyType, int32_t bits, const void *parameter);
/* A new RSA public-key record (kesta_free) of a provider key: 1 or 0. */
KESTA_EXPORT int32_t kesta_crypto_privkey_getpubkey(KESTA_PKI_KEYPAIR key, kesta_rsa_pubkey_record **record);
/* A kind-2 attribute of provider "KESTA SoftWare" holding a copy of this RSA
 * private key (key spec -1, no password), or NULL. */
KESTA_EXPORT kesta_privkey_attr *kesta_softwareprivkeyattr_new(const struct kesta_crypto_rsa_private_key *key);
/* Imports an RSA private key (RSAPrivateKey or PKCS #8 PrivateKeyInfo DER,
 * exactly length bytes) into the software device under a label of 40
 * random hexadecimal digits, usage 1: its "KESTACryptoDevice" attribute with
 * the key pair (KESTA_PKI_KEYPAIR, released by the caller) as key record. */
KESTA_EXPORT kesta_privkey_attr *kesta_newrsaprivkeyattr(const unsigned char *der, int32_t length);
/* An attribute of provider "MSCAPI" for a certificate's key-provider
 * information: location the CSP name, key name the container, flag 0x10
 * for a machine key set. */
KESTA_EXPORT kesta_privkey_attr *kesta_mskeyprovinfo2privkeyattr(const kesta_crypt_key_prov_info *info);
/* 1 when the key is a provider key of the "MSCAPI" provider. */
KESTA_EXPORT int32_t IsMscapiPrivKey(KESTA_PKI_KEYPAIR key);

/* === Signing and verification ===
 * By signature number (KESTA_PKI_SIGNALG_*); the parameter is the PSS record
 * for 22 and the SM2 identity (kesta_pki_sm2_param, NULL for the default) for
 * 25-30 and 33. Signatures are KestaPKICryptoAllocMemory memory. */
typedef struct kesta_pki_sign *KESTA_PKI_SIGN;

KESTA_EXPORT KESTA_PKI_SIGN KestaPKICryptoNewSign(KESTA_PKI_KEYPAIR keypair, int32_t signatureNumber,
                                                  const void *parameter);
KESTA_EXPORT int32_t KestaPKICryptoSignUpdate(KESTA_PKI_SIGN sign, const unsigned char *data, int32_t length);
KESTA_EXPORT int32_t KestaPKICryptoSignFinal(KESTA_PKI_SIGN sign, unsigned char **signature, int32_t *length);
KESTA_EXPORT int32_t KestaPKICryptoFreeSign(KESTA_PKI_SIGN sign);
/* Signs a digest computed by the caller (for 32: the bytes to sign). */
KESTA_EXPORT int32_t KestaPKICryptoSignHash(KESTA_PKI_KEYPAIR keypair, int32_t signatureNumber, const void *parameter,
                                            const unsigned char *digest, int32_t digestLength,
                                            unsigned char **signature, int32_t *length);

/* Verification with a public key: 1 only for a valid signature, 0 for an
 * invalid one or one that cannot be checked, negative codes for errors. */
typedef struct kesta_pki_verify *KESTA_PKI_VERIFY;

KESTA_EXPORT KESTA_PKI_VERIFY KestaPKICryptoNewVerify(KESTA_PKI_PUBLICKEY publicKey, int32_t signatureNumber,
                                                      const void *parameter);
KESTA_EXPORT int32_t KestaPKICryptoVerifyUpdate(KESTA_PKI_VERIFY verify, const unsigned char *data, int32_t length);
KESTA_EXPORT int32_t KestaPKICryptoVerifyFinal(KESTA_PKI_VERIFY verify, const unsigned char *signature,
                                               int32_t signatureLength);
KESTA_EXPORT int32_t KestaPKICryptoFreeVerify(KESTA_PKI_VERIFY verify);
/* Checks a signature over a digest computed by the caller (for 32: the signed bytes). */
KESTA_EXPORT int32_t KestaPKICryptoVerifyHash(KESTA_PKI_PUBLICKEY publicKey, int32_t signatureNumber,
                                              const void *parameter, const unsigned char *digest,
                                              int32_t digestLength, const unsigned char *signature,
                                              int32_t signatureLength);

/* The SM2 user digest Z (GM/T 0003.2) of an EC public key and an identity,
 * with the hash of hashId: 1 and the digest in KestaPKICryptoAllocMemory
 * memory; -2 no key; -1 a bad identity, missing outputs or a hash id without
 * a hash; 0 for a key that is not an EC key of curves 1-7. */
struct kesta_pki_sm2_param;
KESTA_EXPORT int32_t KestaPKIComputeSM2Z(KESTA_PKI_PUBLICKEY publicKey, int32_t hashId,
                                         const struct kesta_pki_sm2_param *identity, unsigned char **digest,
                                         int32_t *length);
/* Attributes of keys on PKCS #11 tokens (provider "PKCS#11", location the
 * module path, which must be listed under HKLM KESTA_PKCS11_MODULES_KEY):
 * by CKA_ID as hexadecimal text (kind 0), or by the RSA public key of a
 * certificate (kind 1, key spec from its key usage; the third argument is
 * not used). Both need a password to open. NULL on failure. */
KESTA_EXPORT kesta_privkey_attr *kesta_pkcs11privkeyattr_new(const kesta_ustring *modulePath, const char *keyId,
                                                             int32_t keySpec);
KESTA_EXPORT kesta_privkey_attr *kesta_pkcs11privkeyattr_newbypubkey(const kesta_ustring *modulePath,
                                                                     const struct KESTA_PKI_CERT *certificate,
                                                                     void *unused);

/* === The driver registry: HKLM "Software\KESTA\PKI\Devices" === */

/* Arrays come from KestaPKICryptoAllocMemory. */
KESTA_EXPORT int32_t KestaPKICryptoGetTypeFromUsbInfo(int32_t vendorId, int32_t productId,
                                                      int32_t **types, int32_t *count);
KESTA_EXPORT int32_t KestaPKICryptoGetUsbInfoFromType(int32_t type, int32_t **vendorIds,
                                                      int32_t **productIds, int32_t *count);
KESTA_EXPORT int32_t KestaPKICryptoGetClassFromType(int32_t type);
KESTA_EXPORT char *KestaPKICryptoGetNameFromType(int32_t type);
KESTA_EXPORT char *KestaPKICryptoGetDisplayNameFromType(int32_t type);
KESTA_EXPORT int32_t KestaPKICryptoGetAllTypes(int32_t **types, int32_t *count);
KESTA_EXPORT int32_t KestaPKICryptoIsMultiDeviceType(int32_t type);
KESTA_EXPORT int32_t KestaPKICryptoIsServerType(int32_t type);

/* === The token event log ===
 *
 * A log of token arrivals and removals shared by the user's processes: the
 * named shared memory KESTA_TOKENLOG_SECTION (1 MiB) guarded by the named
 * mutex KESTA_TOKENLOG_MUTEX. Big-endian: the record count (at most 65,536),
 * then the records oldest first: sequence (32 bits), event (8 bits: 1
 * arrival, 0 removal), device type (16 bits), serial length n (8 bits, at
 * least 1), n bytes of serial, the UTC FILETIME (100 ns since 1601-01-01) as
 * high and low 32-bit halves. A record takes n + 16 bytes.
 *
 * Sequence numbers are unsigned and wrap from 0xFFFFFFFF to 0: they are
 * compared modulo 2^32 (kesta_tokenlog_sequence_after), never as plain
 * integers, so a long-lived log never overflows into older-looking numbers. */

#define KESTA_TOKENLOG_MUTEX   "KESTA_MUTEX_A78BBF83_CEAA_4D10_A92E_7BFAB703C503"
#define KESTA_TOKENLOG_SECTION "KESTA_SECTION_A78BBF83_CEAA_4D10_A92E_7BFAB703C503"
#define KESTA_TOKENLOG_SIZE    0x100000
#define KESTA_TOKENLOG_MAX_RECORDS 65536
#define KESTA_TOKENLOG_REMOVAL 0
#define KESTA_TOKENLOG_ARRIVAL 1

typedef struct kesta_tokenlog_record {
    uint32_t sequence;
    int32_t event;
    int32_t device_type;  /* 0-65535 */
    char serial[256];     /* 1-255 bytes, NUL-terminated here */
    uint64_t filetime;
} kesta_tokenlog_record;

typedef struct kesta_tokenlog kesta_tokenlog;

/* 1 when sequence number a comes after b modulo 2^32 (a - b, as a signed
 * 32-bit number, is positive), else 0. */
static inline int kesta_tokenlog_sequence_after(uint32_t a, uint32_t b) { return (int32_t)(a - b) > 0; }

/* Opens the log: writable 1 creates the mutex and the mapping when missing;
 * writable 0 opens an existing mapping for reading. NULL on failure. */
KESTA_EXPORT kesta_tokenlog *kesta_tokenlog_open(int writable);
KESTA_EXPORT void kesta_tokenlog_close(kesta_tokenlog *log);
/* 1 when the log's mutex was taken within timeout_ms, 0 on time-out, -1 on
 * failure. Every write puts a new file in the log's place (a writer killed
 * meanwhile leaves the old log whole): a handle whose file was replaced since
 * it was opened follows the name once the mutex is taken. */
KESTA_EXPORT int kesta_tokenlog_lock(kesta_tokenlog *log, int32_t timeout_ms);
KESTA_EXPORT int kesta_tokenlog_unlock(kesta_tokenlog *log);
/* Parses the log (the caller holds the mutex): 1 with a new array of the
 * records (kesta_free), 0 when the log is malformed (count above 65,536, a
 * serial length of 0, a serial holding a NUL byte, an event other than 0
 * and 1, a record past the end, a file cut or replaced), -3 out of memory. */
KESTA_EXPORT int kesta_tokenlog_read(kesta_tokenlog *log, kesta_tokenlog_record **records,
                                     int32_t *count);
/* Writes these records as the whole log, dropping the oldest until the rest
 * fits (the caller holds the mutex); 1, 0 on failure, -1 for a bad record. */
KESTA_EXPORT int kesta_tokenlog_write(kesta_tokenlog *log, const kesta_tokenlog_record *records,
                                      int32_t count);
/* Appends one record of the token, dated now (the caller holds the mutex).
 * Its sequence number follows the largest one in the log, or *sequence (the
 * writer's last number; 0 for none) when the log is empty; *sequence is set
 * to it. A malformed log is started anew with this record when restart is
 * nonzero, else left as it is (0). The oldest records go to make room.
 * 1; -1 for an event other than 0 and 1 or a serial that is null, empty or
 * longer than 255 bytes; 0 on failure (read-only or cut log); -3 out of
 * memory. */
KESTA_EXPORT int kesta_tokenlog_append(kesta_tokenlog *log, int32_t event, int32_t deviceType, const char *serial,
                                       int restart, uint32_t *sequence);
/* The current time as a UTC FILETIME. */
KESTA_EXPORT uint64_t kesta_tokenlog_now(void);
/* Tells every reader that a record could not be written (its writer could
 * not take the mutex in time, parse the log or write it): PINs stored
 * before now are forgotten. It
 * sets the time of the mark file "<KESTA_TOKENLOG_SECTION>.forget" in the
 * runtime folder, without the mutex. 1, or 0 on failure. */
KESTA_EXPORT int kesta_tokenlog_mark_lost(void);

/* 1 when a PIN cached at storedAt (a UTC time) for the token of this type
 * and serial number must not be reused: the log is missing, cannot be
 * locked within its time limit or cannot be parsed, a record was lost
 * (kesta_tokenlog_mark_lost) after storedAt, or the log records an event
 * of the token after storedAt, or no arrival of it before. 0 when the log
 * shows the token arrived before storedAt and stayed. */
KESTA_EXPORT int kesta_tokenlog_should_forget_pin(int32_t deviceType, const char *serial,
                                                  const kesta_time *storedAt);

/* Appends an arrival (pulledOut 0) or a removal (nonzero) of a token to the
 * log: 1; -1 for a serial number that is null, empty or longer than 255
 * bytes; 0 when the log cannot be opened, locked, parsed or written, and
 * the record is then marked lost (kesta_tokenlog_mark_lost). */
KESTA_EXPORT int32_t KestaPKICryptoRegisterPullOutInfo(int32_t pulledOut, int32_t deviceType,
                                                       const char *serialNumber);

/* The dialog library's certificate viewer (KestaPKIUIDisplayCert) through
 * the library this one loads for its prompts and keeps for the process, so
 * that a caller which may itself be unloaded (a plug-in) never loads or
 * unloads it: the viewer's result, 0 when the dialog library is missing. */
KESTA_EXPORT int32_t kesta_dialog_display_cert(void *parent, struct KESTA_PKI_CERT *cert);

#ifdef __cplusplus
}
#endif

#endif /* KESTA_DEVICE_H */
