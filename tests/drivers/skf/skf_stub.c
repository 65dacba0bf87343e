/* A stand-in token library for the driver's binding tests: one token
 * "STUB0001" without applications; every other call fails. Variants are
 * built with one name renamed (-DSKF_x=omitted_x) so that it is missing. */
#include <string.h>

/* The two status values this stub returns; any value other than SAR_OK counts as a failure. */
#define SAR_OK 0u
#define SAR_FAIL 0x0A000001u
/* Keeps these functions visible when the library is built with hidden symbols by default, so the
   driver's dlsym finds them. */
#define EXPORT __attribute__((visibility("default")))

typedef unsigned int ULONG;

EXPORT ULONG SKF_EnumDev(int present, char *names, ULONG *size)
{
    (void)present;
    /* A list of names, each ended by a NUL, with an extra NUL closing the list; sizeof is 12, both
       NULs included. */
    static const char list[] = "stub-token\0";
    /* A caller must offer at least 12 in *size even when it only asks for the length, or the call
       fails. */
    if (!size || *size < sizeof list) return SAR_FAIL;
    /* With names NULL the call only reports the size of 12. */
    if (names) memcpy(names, list, sizeof list);
    *size = sizeof list;
    return SAR_OK;
}

EXPORT ULONG SKF_ConnectDev(const char *name, void **dev)
{
    (void)name;
    /* Static, so every connect returns the same non-null handle, whatever name is given. */
    static int token;
    *dev = &token;
    return SAR_OK;
}

EXPORT ULONG SKF_LockDev(void *dev, ULONG timeout)
{
    (void)dev;
    (void)timeout;
    return SAR_OK;
}

/* DEVINFO: Version (2), Manufacturer (64), Issuer (64), Label (32),
 * SerialNumber (32), HWVersion, FirmwareVersion, then AlgSymCap, AlgAsymCap,
 * AlgHashCap: SM4 ECB/CBC, RSA and SM2, SM3. */
EXPORT ULONG SKF_GetDevInfo(void *dev, unsigned char *info)
{
    (void)dev;
    /* Clears the 294 bytes the driver's DEVINFO buffer is given, so fields not written here read
       as zeros. */
    memset(info, 0, 294);
    /* The label starts at byte 130, after Version, Manufacturer and Issuer. */
    memcpy(info + 2 + 64 + 64, "stub label", 10);
    /* The serial number follows the 32-byte label at byte 162. */
    memcpy(info + 2 + 64 + 64 + 32, "STUB0001", 8);
    /* The capability words start at byte 198, after the 32-byte serial number and the four bytes
       of HWVersion and FirmwareVersion. */
    unsigned char *caps = info + 2 + 64 + 64 + 32 + 32 + 4;
    ULONG sym = 0x403, asym = 0x30700, hash = 1;
    /* Each capability is copied as a 4-byte ULONG in host byte order. */
    memcpy(caps, &sym, 4);
    memcpy(caps + 4, &asym, 4);
    memcpy(caps + 8, &hash, 4);
    return SAR_OK;
}

EXPORT ULONG SKF_UnlockDev(void *dev)
{
    (void)dev;
    return SAR_OK;
}

EXPORT ULONG SKF_DisConnectDev(void *dev)
{
    (void)dev;
    return SAR_OK;
}

/* Each failing function is declared without parameters and returns SAR_FAIL without looking at its
   arguments; only its exported name matters to the driver. */
#define FAILING(name) \
    EXPORT ULONG name(void) { return SAR_FAIL; }
/* A variant's -D renaming turns one of these names into another, so the driver finds that SKF name
   missing. */
FAILING(SKF_Transmit)
FAILING(SKF_ChangeDevAuthKey)
FAILING(SKF_DevAuth)
FAILING(SKF_ChangePIN)
FAILING(SKF_GetPINInfo)
FAILING(SKF_VerifyPIN)
FAILING(SKF_UnblockPIN)
FAILING(SKF_ClearSecureState)
FAILING(SKF_CreateApplication)
FAILING(SKF_EnumApplication)
FAILING(SKF_DeleteApplication)
FAILING(SKF_OpenApplication)
FAILING(SKF_CloseApplication)
FAILING(SKF_CreateFile)
FAILING(SKF_DeleteFile)
FAILING(SKF_EnumFiles)
FAILING(SKF_GetFileInfo)
FAILING(SKF_ReadFile)
FAILING(SKF_WriteFile)
FAILING(SKF_CreateContainer)
FAILING(SKF_DeleteContainer)
FAILING(SKF_OpenContainer)
FAILING(SKF_CloseContainer)
FAILING(SKF_EnumContainer)
FAILING(SKF_GetContainerType)
FAILING(SKF_ImportCertificate)
FAILING(SKF_ExportCertificate)
FAILING(SKF_GenRandom)
FAILING(SKF_GenRSAKeyPair)
FAILING(SKF_ImportRSAKeyPair)
FAILING(SKF_GenECCKeyPair)
FAILING(SKF_RSASignData)
FAILING(SKF_ImportECCKeyPair)
FAILING(SKF_ECCSignData)
FAILING(SKF_GenerateAgreementDataWithECC)
FAILING(SKF_GenerateAgreementDataAndKeyWithECC)
FAILING(SKF_ExportPublicKey)
FAILING(SKF_ImportSessionKey)
FAILING(SKF_SetSymmKey)
FAILING(SKF_EncryptInit)
FAILING(SKF_Encrypt)
FAILING(SKF_EncryptUpdate)
FAILING(SKF_EncryptFinal)
FAILING(SKF_DecryptInit)
FAILING(SKF_Decrypt)
FAILING(SKF_DecryptUpdate)
FAILING(SKF_DecryptFinal)
FAILING(SKF_CloseHandle)
FAILING(SKF_DigestInit)
FAILING(SKF_DigestUpdate)
FAILING(SKF_DigestFinal)
FAILING(SKF_RSADecrypt)
FAILING(SKF_PrvKeyDecrypt)
