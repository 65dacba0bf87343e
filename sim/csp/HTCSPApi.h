/*
 * The token vendor's CSP-level library "HTCSPApi" as our simulator offers it:
 * readers, one RSA token per reader, key containers with an exchange key
 * (key spec 1) and a signature key (key spec 2), each RSA-1024 with an
 * optional certificate, user and security-officer PINs with retry counters,
 * and data files with access rights. Every function returns 0 on success or
 * one of the HS_E_* codes.
 *
 * Where the simulator keeps its tokens: $KESTA_ROOT/htcsp/
 *   readers     one line per reader: the reader name, a tab, and the name of
 *               the token in it (nothing after the tab: an empty reader).
 *               Read on every call, so rewriting it plugs and pulls tokens.
 *   tokens/<token>/token   "key=value" lines: label, serial (16 hex digits),
 *               user_pin and so_pin (SHA-256 in hex), user_tries, so_tries,
 *               user_max, so_max.
 *   tokens/<token>/containers/<hex of the name>/<spec>.key (DER
 *               RSAPrivateKey) or <spec>.pub (DER RSAPublicKey) and
 *               <spec>.cer (the certificate).
 *   tokens/<token>/files/<hex of the name>.dat and .acl (rights and size).
 *   tokens/<token>/fault   when present, holds the name of one HS function
 *               that then fails with HS_E_COMM (a broken transport).
 * $KESTA_ROOT/malformed spoils the answers of named functions as a faulty
 * library would (lengths beyond the buffer, missing terminators, empty
 * answers; see sim/common/malformed.h).
 * hssim_create_token writes a token folder; tests write the readers file.
 *
 * SM1 and SSF33 are not public: HSSymSessionEcb stands in AES-256-ECB over
 * the 32-byte key area for SM1 and SM4-ECB for SSF33. Only round trips may
 * be tested with them.
 */
#ifndef HTCSPAPI_H
#define HTCSPAPI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HSAPI __attribute__((visibility("default")))

typedef void *HSHANDLE;

/* Results. */
#define HS_OK                   0x00000000u
#define HS_E_NO_CARD            0x8010000Cu /* the reader is empty or unknown */
#define HS_E_INVALID_HANDLE     0x80100003u
#define HS_E_REMOVED            0x80100069u /* the token was pulled out since the connection */
#define HS_E_COMM               0x8010002Fu /* transport fault */
#define HS_E_TIMEOUT            0x8010000Au /* the transaction could not be taken in time */
#define HS_E_FILE_NOT_FOUND     0x80106AF1u
#define HS_E_ACCESS_DENIED      0x801069F1u /* the file's right is not satisfied */
#define HS_E_NOT_LOGGED_IN      0x88000043u
#define HS_E_WRONG_PIN          0x8800003Du
#define HS_E_PIN_LOCKED         0x88000044u
#define HS_E_CONTAINER_EXISTS   0x88000050u
#define HS_E_CONTAINER_MISSING  0x88000051u
#define HS_E_KEY_MISSING        0x88000052u
#define HS_E_CERT_MISSING       0x88000053u
#define HS_E_FILE_EXISTS        0x88000054u
#define HS_E_PARAMETER          0x88000001u
#define HS_E_BUFFER_TOO_SMALL   0x88000002u /* the needed length has been stored */
#define HS_E_CRYPTO             0x88000003u /* the RSA or cipher operation failed */
#define HS_E_STORAGE            0x88000004u /* the token's memory could not be written */

/* Container parameter bits. */
#define HS_CONTAINER_EXCHANGE_KEY  0x00001u
#define HS_CONTAINER_EXCHANGE_CERT 0x00002u
#define HS_CONTAINER_SIGNATURE_KEY 0x10000u
#define HS_CONTAINER_SIGNATURE_CERT 0x20000u

/* Key specs. */
#define HS_KEYSPEC_EXCHANGE  1u
#define HS_KEYSPEC_SIGNATURE 2u

/* RSA modes. */
#define HS_RSA_PKCS1 1u
#define HS_RSA_RAW   3u

/* HSImportRSA key kinds. */
#define HS_IMPORT_PUBLIC  1u
#define HS_IMPORT_PRIVATE 2u

/* Symmetric algorithms and directions. */
#define HS_ALG_SSF33 3u /* 16-byte key area */
#define HS_ALG_SM1   4u /* 32-byte key area */
#define HS_ENCRYPT   1u
#define HS_DECRYPT   2u

/* File rights: who may do it. */
#define HS_RIGHT_EVERYONE 0u
#define HS_RIGHT_USER     1u
#define HS_RIGHT_SO       2u

/* HSHasFileExist flags. */
#define HS_FILE_EXISTS 0x1u

typedef struct HS_KEYINFO {
    uint32_t algorithm;
    uint32_t reserved1;
    const unsigned char *key;
    uint32_t key_length;
    uint32_t reserved2;
    uint32_t reserved3;
} HS_KEYINFO;

typedef struct HS_FILEINFO {
    const char *name;
    uint32_t read_right;
    uint32_t write_right;
    uint32_t delete_right;
    uint32_t size;
    uint32_t reserved1;
    uint32_t reserved2;
} HS_FILEINFO;

/* Readers and connections. The reader list is NUL-separated names ending with
 * an empty name; a NULL buffer stores the needed length. */
HSAPI uint32_t HSListReaders(char *readers, uint32_t *length);
HSAPI uint32_t HSConnectDev(const char *reader, HSHANDLE *card);
HSAPI uint32_t HSDisconnectDev(HSHANDLE card);
/* Exclusive use of the token across processes; nests per connection. */
HSAPI uint32_t HSBeginTransaction(HSHANDLE card);
HSAPI uint32_t HSEndTransaction(HSHANDLE card);

/* Token data. The label length excludes the NUL; a NULL buffer stores it. */
HSAPI uint32_t HSReadLabel(HSHANDLE card, char *label, uint32_t *length);
HSAPI uint32_t HSGetSerial(HSHANDLE card, unsigned char serial[8]);
HSAPI uint32_t HSGenRandom(HSHANDLE card, uint32_t length, unsigned char *buffer);

/* PINs. A wrong PIN gives HS_E_WRONG_PIN with the tries left; at 0 the PIN is
 * locked (HS_E_PIN_LOCKED). A verification logs the connection in as that
 * PIN's holder, a failed one logs it out. */
HSAPI uint32_t HSVerifyUserPin(HSHANDLE card, const char *pin, int32_t *triesLeft);
HSAPI uint32_t HSVerifySOPin(HSHANDLE card, const char *pin, int32_t *triesLeft);
HSAPI uint32_t HSChangeUserPin(HSHANDLE card, const char *oldPin, const char *newPin, int32_t *triesLeft);
HSAPI uint32_t HSChangeSOPin(HSHANDLE card, const char *oldPin, const char *newPin, int32_t *triesLeft);
/* Sets a new user PIN with the SO PIN and unlocks it; HS_E_WRONG_PIN with the
 * SO tries left for a wrong SO PIN. */
HSAPI uint32_t HSReWriteUserPin(HSHANDLE card, const char *soPin, const char *newUserPin, int32_t *triesLeft);
HSAPI uint32_t HSGetUserPinRetryNum(HSHANDLE card, int32_t *triesLeft);
HSAPI uint32_t HSGetSOPinRetryNum(HSHANDLE card, int32_t *triesLeft);

/* Containers. The list is NUL-separated names; *size gives the capacity and
 * receives the bytes used. Creating, deleting and writing need the user PIN. */
HSAPI uint32_t HSListContainers(HSHANDLE card, char *names, uint32_t *size, uint32_t *count);
HSAPI uint32_t HSGetContainerParam(HSHANDLE card, const char *container, uint32_t *param);
HSAPI uint32_t HSCreateContainer(HSHANDLE card, const char *container);
HSAPI uint32_t HSDelContainer(HSHANDLE card, const char *container);
HSAPI uint32_t HSGenRSA(HSHANDLE card, const char *container, uint32_t keySpec);
/* kind HS_IMPORT_PRIVATE: DER RSAPrivateKey; HS_IMPORT_PUBLIC: DER RSAPublicKey. */
HSAPI uint32_t HSImportRSA(HSHANDLE card, const char *container, uint32_t keySpec, uint32_t kind,
                           const unsigned char *der, uint32_t length);
/* The DER RSAPublicKey; a NULL buffer stores the length. */
HSAPI uint32_t HSExportRSAPubKey(HSHANDLE card, const char *container, uint32_t keySpec, unsigned char *der,
                                 uint32_t *length);
HSAPI uint32_t HSReadCert(HSHANDLE card, const char *container, uint32_t keySpec, unsigned char *der,
                          uint32_t *length);
HSAPI uint32_t HSWriteCert(HSHANDLE card, const char *container, uint32_t keySpec, const unsigned char *der,
                           uint32_t length);

/* RSA-1024 on the container's key. *outLength gives the capacity and receives
 * the result's length. Signing and decryption need the user PIN. HSRSAVerify
 * gives back the signed block (the padding removed in mode 1). */
HSAPI uint32_t HSRSASign(HSHANDLE card, const char *container, uint32_t keySpec, uint32_t mode,
                         const unsigned char *data, uint32_t length, unsigned char *out, uint32_t *outLength);
HSAPI uint32_t HSRSAVerify(HSHANDLE card, const char *container, uint32_t keySpec, uint32_t mode,
                           const unsigned char *signature, uint32_t length, unsigned char *out,
                           uint32_t *outLength);
HSAPI uint32_t HSRSAEncrypt(HSHANDLE card, const char *container, uint32_t keySpec, uint32_t mode,
                            const unsigned char *data, uint32_t length, unsigned char *out, uint32_t *outLength);
HSAPI uint32_t HSRSADecrypt(HSHANDLE card, const char *container, uint32_t keySpec, uint32_t mode,
                            const unsigned char *data, uint32_t length, unsigned char *out, uint32_t *outLength);

/* ECB over whole 16-byte blocks; out receives length bytes. */
HSAPI uint32_t HSSymSessionEcb(HSHANDLE card, HS_KEYINFO key, uint32_t direction, const unsigned char *in,
                               uint32_t length, unsigned char *out);

/* Data files. Rights are checked against the connection's log-in. */
HSAPI uint32_t HSHasFileExist(HSHANDLE card, const char *name, uint32_t *flags);
HSAPI uint32_t HSCreateFile(HSHANDLE card, HS_FILEINFO file);
HSAPI uint32_t HSGetFileSize(HSHANDLE card, const char *name, uint32_t *size);
HSAPI uint32_t HSReadFile(HSHANDLE card, const char *name, uint32_t offset, unsigned char *buffer,
                          uint32_t *length);
HSAPI uint32_t HSWriteFile(HSHANDLE card, const char *name, uint32_t offset, const unsigned char *data,
                           uint32_t length);
HSAPI uint32_t HSDeleteFile(HSHANDLE card, const char *name);

/* Simulator only: writes a fresh token folder $KESTA_ROOT/htcsp/tokens/<token>
 * (no containers, no files) with both PINs' tries at maxTries. 0 or HS_E_*. */
HSAPI uint32_t hssim_create_token(const char *token, const char *label, const unsigned char serial[8],
                                  const char *userPin, const char *soPin, int32_t maxTries);

#ifdef __cplusplus
}
#endif

#endif /* HTCSPAPI_H */
