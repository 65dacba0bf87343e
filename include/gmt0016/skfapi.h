/* Types, constants and functions of the GM/T 0016-2012 smart token
 * cryptography interface ("SKF"), as the token library exports them.
 * Algorithm identifiers are those of GM/T 0006; the SM2 structures follow
 * GM/T 0009 / GB/T 32918 (coordinates right-aligned in 64-byte fields).
 *
 * Every structure is byte-packed as in the standard (DEVINFO 294 bytes,
 * ECCPUBLICKEYBLOB 132, RSAPUBLICKEYBLOB 268, ECCCIPHERBLOB 164 + cipher
 * length). Integers are 32-bit in the machine's byte order. Valid C. */
#ifndef KESTA_GMT0016_SKFAPI_H
#define KESTA_GMT0016_SKFAPI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef DEVAPI
#define DEVAPI
#endif

/* Each name maps to a fixed-width integer, so the packed structures below have the same layout on
   every platform. ULONG, for example, stays 32 bits even where C's long is 64. */
typedef int8_t INT8;
typedef int16_t INT16;
typedef int32_t INT32;
typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
/* BOOL is a 32-bit integer, not C's _Bool, so TRUE and FALSE below are plain ints compared against
   it. */
typedef INT32 BOOL;
typedef UINT8 BYTE;
typedef char CHAR;
typedef INT16 SHORT;
typedef UINT16 USHORT;
typedef INT32 LONG;
typedef UINT32 ULONG;
typedef UINT32 UINT;
typedef UINT16 WORD;
typedef UINT32 DWORD;
typedef UINT32 FLAGS;
typedef CHAR *LPSTR;
/* All handle types are the same void pointer, so the compiler cannot tell a device handle from an
   application or container handle. Passing the wrong one is caught, if at all, only at run time. */
typedef void *HANDLE;
typedef HANDLE DEVHANDLE;
typedef HANDLE HAPPLICATION;
typedef HANDLE HCONTAINER;

#ifndef TRUE
/* Guarded so that a TRUE or FALSE already defined by another header is kept rather than redefined. */
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

/* Sizes of the standard's structures. */
#define MAX_RSA_MODULUS_LEN 256
/* Byte counts. A 256-byte modulus holds a key of up to 2048 bits, and the prime and CRT fields
   further down take half of it (128 bytes). */
#define MAX_RSA_EXPONENT_LEN 4
/* These three are bit counts. Every structure divides them by 8, which gives 64-byte coordinate,
   key and signature fields. */
#define ECC_MAX_XCOORDINATE_BITS_LEN 512
#define ECC_MAX_YCOORDINATE_BITS_LEN 512
#define ECC_MAX_MODULUS_BITS_LEN 512
/* Upper bound of BLOCKCIPHERPARAM.IV; IVLen says how many of these bytes count. */
#define MAX_IV_LEN 32

/* Algorithm identifiers (GM/T 0006). */
#define SGD_SM1_ECB 0x00000101u
/* Within each cipher family the low byte differs only by mode (01 ECB, 02 CBC, 04 CFB, 08 OFB, 10
   MAC), and the byte above it differs by cipher (01, 02, 04). */
#define SGD_SM1_CBC 0x00000102u
#define SGD_SM1_CFB 0x00000104u
#define SGD_SM1_OFB 0x00000108u
#define SGD_SM1_MAC 0x00000110u
#define SGD_SSF33_ECB 0x00000201u
#define SGD_SSF33_CBC 0x00000202u
#define SGD_SSF33_CFB 0x00000204u
#define SGD_SSF33_OFB 0x00000208u
#define SGD_SSF33_MAC 0x00000210u
#define SGD_SMS4_ECB 0x00000401u
#define SGD_SMS4_CBC 0x00000402u
#define SGD_SMS4_CFB 0x00000404u
#define SGD_SMS4_OFB 0x00000408u
#define SGD_SMS4_MAC 0x00000410u
/* The SM4 names are aliases with the same values, so either spelling reaches a token as the same
   identifier. */
#define SGD_SM4_ECB SGD_SMS4_ECB
#define SGD_SM4_CBC SGD_SMS4_CBC
#define SGD_RSA 0x00010000u
/* The three SM2 identifiers share 0x00020000 and differ in one bit of the byte above the lowest. */
#define SGD_SM2_1 0x00020100u /* signature */
#define SGD_SM2_2 0x00020200u /* key exchange */
#define SGD_SM2_3 0x00020400u /* encryption */
/* Hash identifiers are single low bits, separate from the symmetric identifiers, which start at
   0x101. */
#define SGD_SM3 0x00000001u
#define SGD_SHA1 0x00000002u
#define SGD_SHA256 0x00000004u

/* PIN types and access rights. */
#define ADMIN_TYPE 0u
/* Values for the ulPINType argument of SKF_ChangePIN, SKF_GetPINInfo and SKF_VerifyPIN. */
#define USER_TYPE 1u
/* Rights as stored in FILEATTRIBUTE and passed to SKF_CreateFile and SKF_CreateApplication. The
   anyone value 0xFF includes both the administrator bit 0x01 and the user bit 0x10. */
#define SECURE_NEVER_ACCOUNT 0x00000000u
#define SECURE_ADM_ACCOUNT 0x00000001u
#define SECURE_USER_ACCOUNT 0x00000010u
#define SECURE_ANYONE_ACCOUNT 0x000000FFu
#define SECURE_EVERYONE_ACCOUNT SECURE_ANYONE_ACCOUNT

/* Device states and events. */
#define DEV_ABSENT_STATE 0x00000000u
/* The spelling DEV_UNKNOW_STATE is part of the interface and must be kept as written. */
#define DEV_PRESENT_STATE 0x00000001u
#define DEV_UNKNOW_STATE 0x00000002u

/* Container types returned by SKF_GetContainerType. */
#define CONTAINER_TYPE_EMPTY 0u
/* Written by SKF_GetContainerType through pulContainerType. */
#define CONTAINER_TYPE_RSA 1u
#define CONTAINER_TYPE_ECC 2u

/* Result codes. */
#define SAR_OK 0x00000000u
/* Every function below returns one of these as a ULONG. Zero is success, and the failures run
   consecutively from 0x0A000001 to 0x0A000032. */
#define SAR_FAIL 0x0A000001u
#define SAR_UNKNOWNERR 0x0A000002u
#define SAR_NOTSUPPORTYETERR 0x0A000003u
#define SAR_FILEERR 0x0A000004u
#define SAR_INVALIDHANDLEERR 0x0A000005u
#define SAR_INVALIDPARAMERR 0x0A000006u
#define SAR_READFILEERR 0x0A000007u
#define SAR_WRITEFILEERR 0x0A000008u
#define SAR_NAMELENERR 0x0A000009u
#define SAR_KEYUSAGEERR 0x0A00000Au
#define SAR_MODULUSLENERR 0x0A00000Bu
#define SAR_NOTINITIALIZEERR 0x0A00000Cu
#define SAR_OBJERR 0x0A00000Du
#define SAR_MEMORYERR 0x0A00000Eu
#define SAR_TIMEOUTERR 0x0A00000Fu
#define SAR_INDATALENERR 0x0A000010u
#define SAR_INDATAERR 0x0A000011u
#define SAR_GENRANDERR 0x0A000012u
#define SAR_HASHOBJERR 0x0A000013u
#define SAR_HASHERR 0x0A000014u
#define SAR_GENRSAKEYERR 0x0A000015u
#define SAR_RSAMODULUSLENERR 0x0A000016u
#define SAR_CSPIMPRTPUBKEYERR 0x0A000017u
#define SAR_RSAENCERR 0x0A000018u
#define SAR_RSADECERR 0x0A000019u
#define SAR_HASHNOTEQUALERR 0x0A00001Au
#define SAR_KEYNOTFOUNTERR 0x0A00001Bu
#define SAR_CERTNOTFOUNTERR 0x0A00001Cu
#define SAR_NOTEXPORTERR 0x0A00001Du
#define SAR_DECRYPTPADERR 0x0A00001Eu
#define SAR_MACLENERR 0x0A00001Fu
#define SAR_BUFFER_TOO_SMALL 0x0A000020u
#define SAR_KEYINFOTYPEERR 0x0A000021u
#define SAR_NOT_EVENTERR 0x0A000022u
#define SAR_DEVICE_REMOVED 0x0A000023u
#define SAR_PIN_INCORRECT 0x0A000024u
#define SAR_PIN_LOCKED 0x0A000025u
#define SAR_PIN_INVALID 0x0A000026u
#define SAR_PIN_LEN_RANGE 0x0A000027u
#define SAR_USER_ALREADY_LOGGED_IN 0x0A000028u
#define SAR_USER_PIN_NOT_INITIALIZED 0x0A000029u
#define SAR_USER_TYPE_INVALID 0x0A00002Au
#define SAR_APPLICATION_NAME_INVALID 0x0A00002Bu
#define SAR_APPLICATION_EXISTS 0x0A00002Cu
#define SAR_USER_NOT_LOGGED_IN 0x0A00002Du
#define SAR_APPLICATION_NOT_EXISTS 0x0A00002Eu
#define SAR_FILE_ALREADY_EXIST 0x0A00002Fu
#define SAR_NO_ROOM 0x0A000030u
#define SAR_FILE_NOT_EXIST 0x0A000031u
#define SAR_REACH_MAX_CONTAINER_COUNT 0x0A000032u

#pragma pack(push, 1)

/* Two bytes with no padding; DEVINFO holds three of them. */
typedef struct Struct_Version {
    BYTE major;
    BYTE minor;
} VERSION;

/* Filled by SKF_GetDevInfo. The 294 bytes come from 2 + 64 + 64 + 32 + 32 + 2 + 2 = 198 bytes of
   text and versions, then 8 ULONGs (32 bytes), then 64 reserved bytes. */
typedef struct Struct_DEVINFO {
    VERSION Version;
    /* The text fields are fixed-width arrays with no length of their own, so a reader must bound
       them by the field size. */
    CHAR Manufacturer[64];
    CHAR Issuer[64];
    CHAR Label[32];
    CHAR SerialNumber[32];
    VERSION HWVersion;
    VERSION FirmwareVersion;
    ULONG AlgSymCap;
    ULONG AlgAsymCap;
    ULONG AlgHashCap;
    ULONG DevAuthAlgId;
    ULONG TotalSpace;
    ULONG FreeSpace;
    ULONG MaxECCBufferSize;
    ULONG MaxBufferSize;
    BYTE Reserved[64];
} DEVINFO, *PDEVINFO;

/* 4 + 4 + 256 + 4 = 268 bytes; BitLen tells how much of the 256-byte Modulus a key uses. */
typedef struct Struct_RSAPUBLICKEYBLOB {
    ULONG AlgID;
    ULONG BitLen;
    BYTE Modulus[MAX_RSA_MODULUS_LEN];
    BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
} RSAPUBLICKEYBLOB, *PRSAPUBLICKEYBLOB;

/* 8 + 256 + 4 + 256 + 5 × 128 = 1164 bytes with the packing above. */
typedef struct Struct_RSAPRIVATEKEYBLOB {
    ULONG AlgID;
    ULONG BitLen;
    BYTE Modulus[MAX_RSA_MODULUS_LEN];
    BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
    BYTE PrivateExponent[MAX_RSA_MODULUS_LEN];
    BYTE Prime1[MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime2[MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime1Exponent[MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime2Exponent[MAX_RSA_MODULUS_LEN / 2];
    BYTE Coefficient[MAX_RSA_MODULUS_LEN / 2];
} RSAPRIVATEKEYBLOB, *PRSAPRIVATEKEYBLOB;

/* 4 + 64 + 64 = 132 bytes. For a 256-bit key, BitLen is 256 and each 32-byte coordinate occupies
   bytes 32 to 63 of its 64-byte field, with the leading 32 bytes zero. */
typedef struct Struct_ECCPUBLICKEYBLOB {
    ULONG BitLen;
    BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE YCoordinate[ECC_MAX_YCOORDINATE_BITS_LEN / 8];
} ECCPUBLICKEYBLOB, *PECCPUBLICKEYBLOB;

/* 4 + 64 = 68 bytes, with the key right-aligned like the coordinates. */
typedef struct Struct_ECCPRIVATEKEYBLOB {
    ULONG BitLen;
    BYTE PrivateKey[ECC_MAX_MODULUS_BITS_LEN / 8];
} ECCPRIVATEKEYBLOB, *PECCPRIVATEKEYBLOB;

/* SM2 ciphertext: C1 (x, y), C3 (HASH), then C2 (CipherLen bytes from
 * Cipher on). */
typedef struct Struct_ECCCIPHERBLOB {
    /* The fixed part is 64 + 64 + 32 + 4 = 164 bytes, the value of ECCCIPHERBLOB_HEADER_LEN.
       Cipher[1] only marks where C2 starts, so a blob must be allocated as 164 + CipherLen bytes,
       not sizeof (165). A 16-byte ciphertext needs 180. */
    BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE YCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE HASH[32];
    ULONG CipherLen;
    BYTE Cipher[1];
} ECCCIPHERBLOB, *PECCCIPHERBLOB;

/* Size of an ECCCIPHERBLOB without its cipher bytes. */
#define ECCCIPHERBLOB_HEADER_LEN 164u

/* r and s are each right-aligned in 64 bytes, 128 bytes in all. SKF_ECCSignData fills it with no
   length out. */
typedef struct Struct_ECCSIGNATUREBLOB {
    BYTE r[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE s[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
} ECCSIGNATUREBLOB, *PECCSIGNATUREBLOB;

/* 32 + 4 + 4 + 4 = 44 bytes, passed by value to SKF_EncryptInit and SKF_DecryptInit. */
typedef struct Struct_BLOCKCIPHERPARAM {
    BYTE IV[MAX_IV_LEN];
    ULONG IVLen;
    ULONG PaddingType; /* 0 none, 1 PKCS #5 */
    ULONG FeedBitLen;
} BLOCKCIPHERPARAM, *PBLOCKCIPHERPARAM;

/* An SM2 key pair for SKF_ImportECCKeyPair: the private key encrypted with
 * a symmetric key (ulSymmAlgID, ECB), that symmetric key encrypted to the
 * container's signature public key. */
typedef struct SKF_ENVELOPEDKEYBLOB {
    /* ECCCipherBlob is the last member, so a CipherLen above 1 needs a buffer larger than
       sizeof(ENVELOPEDKEYBLOB), just as ECCCIPHERBLOB does alone. */
    ULONG Version; /* 1 */
    ULONG ulSymmAlgID;
    ULONG ulBits;
    BYTE cbEncryptedPriKey[64];
    ECCPUBLICKEYBLOB PubKey;
    ECCCIPHERBLOB ECCCipherBlob;
} ENVELOPEDKEYBLOB, *PENVELOPEDKEYBLOB;

/* Filled by SKF_GetFileInfo; the rights fields hold the SECURE_*_ACCOUNT values above. */
typedef struct Struct_FILEATTRIBUTE {
    CHAR FileName[32];
    ULONG FileSize;
    ULONG ReadRights;
    ULONG WriteRights;
} FILEATTRIBUTE, *PFILEATTRIBUTE;

#pragma pack(pop)

/* Devices. */
ULONG DEVAPI SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG *pulSize);
/* The handle written to phDev is the DEVHANDLE that the application, lock, authentication, random,
   symmetric-key and digest calls take. */
ULONG DEVAPI SKF_ConnectDev(LPSTR szName, DEVHANDLE *phDev);
ULONG DEVAPI SKF_DisConnectDev(DEVHANDLE hDev);
ULONG DEVAPI SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO *pDevInfo);
/* Pairs with SKF_UnlockDev on the same handle; ulTimeOut bounds the wait for the lock. */
ULONG DEVAPI SKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut);
ULONG DEVAPI SKF_UnlockDev(DEVHANDLE hDev);
ULONG DEVAPI SKF_Transmit(DEVHANDLE hDev, BYTE *pbCommand, ULONG ulCommandLen, BYTE *pbData, ULONG *pulDataLen);

/* Access control. */
ULONG DEVAPI SKF_ChangeDevAuthKey(DEVHANDLE hDev, BYTE *pbKeyValue, ULONG ulKeyLen);
ULONG DEVAPI SKF_DevAuth(DEVHANDLE hDev, BYTE *pbAuthData, ULONG ulLen);
/* On a failed check, pulRetryCount is where the remaining attempts come back; the same holds for
   SKF_VerifyPIN and SKF_UnblockPIN. */
ULONG DEVAPI SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin,
                           ULONG *pulRetryCount);
ULONG DEVAPI SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG *pulMaxRetryCount,
                            ULONG *pulRemainRetryCount, BOOL *pbDefaultPin);
ULONG DEVAPI SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG *pulRetryCount);
ULONG DEVAPI SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN, ULONG *pulRetryCount);
ULONG DEVAPI SKF_ClearSecureState(HAPPLICATION hApplication);

/* Applications. */
ULONG DEVAPI SKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin, DWORD dwAdminPinRetryCount,
                                   LPSTR szUserPin, DWORD dwUserPinRetryCount, DWORD dwCreateFileRights,
                                   HAPPLICATION *phApplication);
ULONG DEVAPI SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG *pulSize);
ULONG DEVAPI SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName);
/* The argument types show the nesting: an application is opened from a device handle, a container
   from an application handle, and keys and hashes are handles of their own. */
ULONG DEVAPI SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION *phApplication);
ULONG DEVAPI SKF_CloseApplication(HAPPLICATION hApplication);

/* Files. */
ULONG DEVAPI SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize, ULONG ulReadRights,
                            ULONG ulWriteRights);
ULONG DEVAPI SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName);
ULONG DEVAPI SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG *pulSize);
ULONG DEVAPI SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE *pFileInfo);
/* Reads ulSize bytes from ulOffset into pbOutData; pulOutLen receives the count read. */
ULONG DEVAPI SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize,
                          BYTE *pbOutData, ULONG *pulOutLen);
ULONG DEVAPI SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE *pbData,
                           ULONG ulSize);

/* Containers. */
ULONG DEVAPI SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER *phContainer);
ULONG DEVAPI SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName);
ULONG DEVAPI SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER *phContainer);
ULONG DEVAPI SKF_CloseContainer(HCONTAINER hContainer);
ULONG DEVAPI SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG *pulSize);
/* Tells whether the container holds no key pair or an RSA or ECC one, as CONTAINER_TYPE_* values. */
ULONG DEVAPI SKF_GetContainerType(HCONTAINER hContainer, ULONG *pulContainerType);
/* bSignFlag selects which of the container's two certificate slots is written;
   SKF_ExportCertificate and SKF_ExportPublicKey take the same flag. */
ULONG DEVAPI SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbCert, ULONG ulCertLen);
ULONG DEVAPI SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbCert, ULONG *pulCertLen);

/* Cryptographic services. */
ULONG DEVAPI SKF_GenRandom(DEVHANDLE hDev, BYTE *pbRandom, ULONG ulRandomLen);
/* The new key's public half comes back in the 268-byte blob. */
ULONG DEVAPI SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB *pBlob);
ULONG DEVAPI SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE *pbWrappedKey, ULONG ulWrappedKeyLen,
                                  BYTE *pbEncryptedData, ULONG ulEncryptedDataLen);
ULONG DEVAPI SKF_RSASignData(HCONTAINER hContainer, BYTE *pbData, ULONG ulDataLen, BYTE *pbSignature,
                             ULONG *pulSignLen);
ULONG DEVAPI SKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, RSAPUBLICKEYBLOB *pPubKey, BYTE *pbData,
                                     ULONG *pulDataLen, HANDLE *phSessionKey);
/* ulAlgId is one of the SGD_SM2_* identifiers; the public key comes back in the 132-byte blob. */
ULONG DEVAPI SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pBlob);
ULONG DEVAPI SKF_ImportECCKeyPair(HCONTAINER hContainer, PENVELOPEDKEYBLOB pEnvelopedKeyBlob);
ULONG DEVAPI SKF_ECCSignData(HCONTAINER hContainer, BYTE *pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSignature);
ULONG DEVAPI SKF_GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG ulAlgId,
                                              ECCPUBLICKEYBLOB *pTempECCPubKeyBlob, BYTE *pbID, ULONG ulIDLen,
                                              HANDLE *phAgreementHandle);
/* hContainer is typed HANDLE here, which is the same pointer type as HCONTAINER, so either may be
   passed. */
ULONG DEVAPI SKF_GenerateAgreementDataAndKeyWithECC(HANDLE hContainer, ULONG ulAlgId,
                                                    ECCPUBLICKEYBLOB *pSponsorECCPubKeyBlob,
                                                    ECCPUBLICKEYBLOB *pSponsorTempECCPubKeyBlob,
                                                    ECCPUBLICKEYBLOB *pTempECCPubKeyBlob, BYTE *pbID, ULONG ulIDLen,
                                                    BYTE *pbSponsorID, ULONG ulSponsorIDLen, HANDLE *phKeyHandle);
ULONG DEVAPI SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbBlob, ULONG *pulBlobLen);
ULONG DEVAPI SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE *pbWrapedData, ULONG ulWrapedLen,
                                  HANDLE *phKey);
/* No key length is passed, so pbKey must hold as many bytes as the algorithm named by ulAlgID
   uses. */
ULONG DEVAPI SKF_SetSymmKey(DEVHANDLE hDev, BYTE *pbKey, ULONG ulAlgID, HANDLE *phKey);
ULONG DEVAPI SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam);
/* SKF_Encrypt works on the whole input in one call; SKF_EncryptUpdate and SKF_EncryptFinal split
   the same operation over calls after one SKF_EncryptInit. */
ULONG DEVAPI SKF_Encrypt(HANDLE hKey, BYTE *pbData, ULONG ulDataLen, BYTE *pbEncryptedData, ULONG *pulEncryptedLen);
ULONG DEVAPI SKF_EncryptUpdate(HANDLE hKey, BYTE *pbData, ULONG ulDataLen, BYTE *pbEncryptedData,
                               ULONG *pulEncryptedLen);
ULONG DEVAPI SKF_EncryptFinal(HANDLE hKey, BYTE *pbEncryptedData, ULONG *pulEncryptedDataLen);
ULONG DEVAPI SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam);
ULONG DEVAPI SKF_Decrypt(HANDLE hKey, BYTE *pbEncryptedData, ULONG ulEncryptedLen, BYTE *pbData, ULONG *pulDataLen);
ULONG DEVAPI SKF_DecryptUpdate(HANDLE hKey, BYTE *pbEncryptedData, ULONG ulEncryptedLen, BYTE *pbData,
                               ULONG *pulDataLen);
ULONG DEVAPI SKF_DecryptFinal(HANDLE hKey, BYTE *pbDecryptedData, ULONG *pulDecryptedDataLen);
ULONG DEVAPI SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB *pPubKey, unsigned char *pucID,
                            ULONG ulIDLen, HANDLE *phHash);
ULONG DEVAPI SKF_Digest(HANDLE hHash, BYTE *pbData, ULONG ulDataLen, BYTE *pbHashData, ULONG *pulHashLen);
ULONG DEVAPI SKF_DigestUpdate(HANDLE hHash, BYTE *pbData, ULONG ulDataLen);
ULONG DEVAPI SKF_DigestFinal(HANDLE hHash, BYTE *pHashData, ULONG *pulHashLen);
/* Takes the generic HANDLE, the type that the session-key, symmetric-key, hash and agreement calls
   hand out. */
ULONG DEVAPI SKF_CloseHandle(HANDLE hHandle);

/* Additions of token vendors to the standard set, decrypting with a
 * container's private key. SKF_RSADecrypt: raw RSA (no padding removed) with
 * the encryption key pair. SKF_PrvKeyDecrypt: SM2 decryption with the
 * encryption key pair (ulKeySpec 1) or the signature key pair (2). Both
 * follow the standard's output convention: a null output gives the length,
 * a short one SAR_BUFFER_TOO_SMALL with the length. */
ULONG DEVAPI SKF_RSADecrypt(HCONTAINER hContainer, BYTE *pbIn, ULONG ulInLen, BYTE *pbOut, ULONG *pulOutLen);
/* pCipherText is a variable-length ECCCIPHERBLOB: its CipherLen bytes from Cipher on must lie
   inside the caller's buffer. */
ULONG DEVAPI SKF_PrvKeyDecrypt(HCONTAINER hContainer, ULONG ulKeySpec, PECCCIPHERBLOB pCipherText, BYTE *pbPlainText,
                               ULONG *pulPlainTextLen);

#ifdef __cplusplus
}
#endif

#endif
