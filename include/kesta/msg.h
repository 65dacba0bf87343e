/*
 * CMS messages of kesta_crypto: SignedData (signing in one call or streamed,
 * verification in one call, detached or streamed, countersignatures and the
 * time-stamp tokens of signers).
 *
 * Conventions of every KestaPKIMsg export
 * - Arguments are checked first: a null object gives -2; any other unusable
 *   argument (null output pointer, negative length, null buffer with a length
 *   above 0, index below 0) gives -1. Exports that return a handle return
 *   NULL instead.
 * - Results: 1 success, 0 failure; -3 the memory for a result cannot be had,
 *   -7 an index outside the attributes, countersignatures or time stamps that
 *   exist, -14 a certificate outside its validity period now; a PIN refused
 *   by the device layer gives the device layer's code.
 * - No exception ever leaves an export: any failure inside gives 0 (or NULL).
 * - Memory handed out (messages, content, texts, arrays) is released with
 *   KestaPKICryptoFreeMemory; an empty result is a one-byte buffer with
 *   length 0. Certificates handed out are new handles (kesta_cert_free).
 * - One object is used by one thread at a time.
 *
 * Trust: verification checks the signatures of the signers against the
 * certificates the message carries (or that were added with
 * KestaPKIMsgSignedDataAddCert) and, with attribute 14 set (the default),
 * that each signer certificate is within its validity period now. It does NOT
 * validate the signer certificate's certification path: a caller that needs
 * to trust the signer takes its certificate with
 * KestaPKIMsgSignedDataGetSignCert and validates it (for example with
 * KestaPKICertVerifyCert).
 */
#ifndef KESTA_MSG_H
#define KESTA_MSG_H

#include <kesta/cert.h>
#include <kesta/device.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes particular to the message layer (the others are the device
 * layer's KESTA_PKI_* codes). */
#define KESTA_MSG_E_INDEX     (-7)  /* attribute, countersignature or token index outside */
#define KESTA_MSG_E_VALIDITY  (-14) /* certificate not within its validity period now */

/* Text id of the dialog library's default signing prompt. */
#define KESTA_PKI_PROMPT_SIGNEDDATA_SIGN 10

typedef struct kesta_msg_signeddata *KESTA_PKI_MSG_SIGNEDDATA;

/* Integer attributes (KestaPKIMsgSignedDataSet/GetIntegerAttribute). */
#define KESTA_MSG_SD_SIGNER_COUNT        1  /* get: number of signers */
#define KESTA_MSG_SD_DETACHED            2
#define KESTA_MSG_SD_SIGN_ALGORITHM      3  /* per signer: signature number */
#define KESTA_MSG_SD_SIGNING_TIME        4  /* per signer: 1 carry the current time */
#define KESTA_MSG_SD_CONTENTINFO         5  /* 1 wrap in a ContentInfo, 0 bare SignedData */
#define KESTA_MSG_SD_BY_KEYID            6  /* per signer: identify by subjectKeyIdentifier */
#define KESTA_MSG_SD_CERT_INCLUSION      7  /* 1 none, 2 signer, 3 path without its anchor, 4 path */
#define KESTA_MSG_SD_KEEP_CONTENT        8  /* verifying objects */
#define KESTA_MSG_SD_ESS_CERT            9  /* per signer: ESS signingCertificate */
#define KESTA_MSG_SD_ESS_CERT_V2         10 /* per signer: digest id of ESS signingCertificateV2, -1 none */
#define KESTA_MSG_SD_CHECK_VALIDITY      14 /* verifying objects: signer certificate valid now */
#define KESTA_MSG_SD_HAS_TIMESTAMP       15 /* get */
#define KESTA_MSG_SD_TIMESTAMP_HASH      18 /* get: digest id of a verified token */
#define KESTA_MSG_SD_COUNTERSIGN_COUNT   19 /* get */
#define KESTA_MSG_SD_SIGNED_ATTR_COUNT   20 /* get */
#define KESTA_MSG_SD_UNSIGNED_ATTR_COUNT 21 /* get */

/* String attributes (KestaPKIMsgSignedDataSet/GetStringAttribute). */
#define KESTA_MSG_SD_SIGNING_TIME_TEXT   11 /* "YYYYMMDDhhmmssZ" */
#define KESTA_MSG_SD_TIMESTAMP_TIME      12
#define KESTA_MSG_SD_CONTENT_TYPE        13 /* dotted OID, default id-data */
#define KESTA_MSG_SD_TIMESTAMP_SERIAL    16
#define KESTA_MSG_SD_TIMESTAMP_POLICY    17
#define KESTA_MSG_SD_SIGNATURE_HEX       22 /* hex of the signature OCTET STRING's DER */

/* A signing object (signing non-zero) or a verifying object; NULL when
 * memory runs out. */
KESTA_EXPORT KESTA_PKI_MSG_SIGNEDDATA KestaPKIMsgNewSignedData(int32_t signing);
KESTA_EXPORT int32_t KestaPKIMsgFreeSignedData(KESTA_PKI_MSG_SIGNEDDATA sd);
/* The device on which content digests run (the object takes a reference). */
KESTA_EXPORT int32_t KestaPKIMsgSignedDataSetCryptoHandle(KESTA_PKI_MSG_SIGNEDDATA sd, KESTA_PKI_DEVICE device);
KESTA_EXPORT int32_t KestaPKIMsgSignedDataSetIntegerAttribute(KESTA_PKI_MSG_SIGNEDDATA sd, int32_t id,
                                                              int32_t index, int32_t value);
KESTA_EXPORT int32_t KestaPKIMsgSignedDataGetIntegerAttribute(KESTA_PKI_MSG_SIGNEDDATA sd, int32_t id,
                                                              int32_t index, int32_t *value);
KESTA_EXPORT int32_t KestaPKIMsgSignedDataSetStringAttribute(KESTA_PKI_MSG_SIGNEDDATA sd, int32_t id,
                                                             int32_t index, const char *text);
KESTA_EXPORT int32_t KestaPKIMsgSignedDataGetStringAttribute(KESTA_PKI_MSG_SIGNEDDATA sd, int32_t id,
                                                             int32_t index, char **text);
/* Adds a signer: its key pair is found on the object's device, else through
 * KestaPKICertGetCertKeyPair; a PIN given is verified at once. */
KESTA_EXPORT int32_t KestaPKIMsgSignedDataSetSignCert(KESTA_PKI_MSG_SIGNEDDATA sd, KESTA_PKI_CERT *cert,
                                                      const char *pin);
/* kind 0: the text is shown as it is; kind 1: the first "%s" of the text is
 * replaced by the signer's subject name (plain substitution, the text is
 * never used as a format). */
KESTA_EXPORT int32_t KestaPKIMsgSignedDataSetPromptMsg(KESTA_PKI_MSG_SIGNEDDATA sd, int32_t kind, const char *text);
KESTA_EXPORT int32_t KestaPKIMsgSignedDataAddCert(KESTA_PKI_MSG_SIGNEDDATA sd, KESTA_PKI_CERT *cert);
KESTA_EXPORT KESTA_PKI_CERT *KestaPKIMsgSignedDataGetSignCert(KESTA_PKI_MSG_SIGNEDDATA sd, int32_t index);
KESTA_EXPORT int32_t KestaPKIMsgSignedDataSign(KESTA_PKI_MSG_SIGNEDDATA sd, const unsigned char *data,
                                               int32_t length, unsigned char **out, int32_t *outLength);
KESTA_EXPORT int32_t KestaPKIMsgSignedDataSignWithTimeStamp(KESTA_PKI_MSG_SIGNEDDATA sd, const char *tsaUrl,
                                                            const unsigned char *data, int32_t length,
                                                            unsigned char **out, int32_t *outLength);

/* Signer attributes: type as dotted text, value the DER of its SET OF values. */
KESTA_EXPORT int32_t KestaPKIMsgSignedDataAddSignedAttribute(KESTA_PKI_MSG_SIGNEDDATA sd, int32_t index,
                                                             const char *type, const unsigned char *value,
                                                             int32_t length);
KESTA_EXPORT int32_t KestaPKIMsgSignedDataAddUnsignedAttribute(KESTA_PKI_MSG_SIGNEDDATA sd, int32_t index,
                                                               const char *type, const unsigned char *value,
                                                               int32_t length);
KESTA_EXPORT int32_t KestaPKIMsgSignedDataGetSignedAttribute(KESTA_PKI_MSG_SIGNEDDATA sd, int32_t index,
                                                             int32_t attrIndex, char **type,
                                                             unsigned char **value, int32_t *length);
KESTA_EXPORT int32_t KestaPKIMsgSignedDataGetUnsignedAttribute(KESTA_PKI_MSG_SIGNEDDATA sd, int32_t index,
                                                               int32_t attrIndex, char **type,
                                                               unsigned char **value, int32_t *length);

/* Verification (see "Trust" above). Content handed out by
 * KestaPKIMsgSignedDataVerifyUpdate is NOT yet authenticated: it may be used
 * only once KestaPKIMsgSignedDataVerifyFinal has returned 1. */
KESTA_EXPORT int32_t KestaPKIMsgSignedDataVerify(KESTA_PKI_MSG_SIGNEDDATA sd, const unsigned char *message,
                                                 int32_t length, unsigned char **content, int32_t *contentLength);
KESTA_EXPORT int32_t KestaPKIMsgSignedDataDetachedVerify(KESTA_PKI_MSG_SIGNEDDATA sd, const unsigned char *content,
                                                         int32_t contentLength, const unsigned char *message,
                                                         int32_t length);
KESTA_EXPORT int32_t KestaPKIMsgSignedDataDetachedVerifyInit(KESTA_PKI_MSG_SIGNEDDATA sd,
                                                             const unsigned char *message, int32_t length);
KESTA_EXPORT int32_t KestaPKIMsgSignedDataDetachedVerifyUpdate(KESTA_PKI_MSG_SIGNEDDATA sd,
                                                               const unsigned char *content, int32_t length);
KESTA_EXPORT int32_t KestaPKIMsgSignedDataDetachedVerifyFinal(KESTA_PKI_MSG_SIGNEDDATA sd);
KESTA_EXPORT int32_t KestaPKIMsgSignedDataVerifyInit(KESTA_PKI_MSG_SIGNEDDATA sd);
KESTA_EXPORT int32_t KestaPKIMsgSignedDataVerifyUpdate(KESTA_PKI_MSG_SIGNEDDATA sd, const unsigned char *piece,
                                                       int32_t length, unsigned char **content,
                                                       int32_t *contentLength);
KESTA_EXPORT int32_t KestaPKIMsgSignedDataVerifyFinal(KESTA_PKI_MSG_SIGNEDDATA sd);
/* The certificates a message carries: a new array of new certificates. */
KESTA_EXPORT int32_t KestaPKIMsgSignedDataGetCert(const unsigned char *message, int32_t length,
                                                  KESTA_PKI_CERT ***certs, int32_t *count);

/* Countersignatures and time-stamp tokens of signers. */
KESTA_EXPORT int32_t KestaPKIMsgSignedDataCountersign(KESTA_PKI_MSG_SIGNEDDATA sd, int32_t index,
                                                      int32_t signatureNumber, KESTA_PKI_CERT *cert,
                                                      const char *pin, unsigned char **out, int32_t *outLength);
KESTA_EXPORT int32_t KestaPKIMsgSignedDataVerifyCountersignature(KESTA_PKI_MSG_SIGNEDDATA sd, int32_t index,
                                                                 int32_t counterIndex, KESTA_PKI_CERT *extra);
KESTA_EXPORT KESTA_PKI_CERT *KestaPKIMsgSignedDataGetCountersignatureCert(KESTA_PKI_MSG_SIGNEDDATA sd,
                                                                          int32_t index, int32_t counterIndex);
KESTA_EXPORT int32_t KestaPKIMsgSignedDataVerifyTimeStamp(KESTA_PKI_MSG_SIGNEDDATA sd, int32_t index,
                                                          KESTA_PKI_CERT *tsaCert);
KESTA_EXPORT KESTA_PKI_CERT *KestaPKIMsgSignedDataGetTSACert(KESTA_PKI_MSG_SIGNEDDATA sd, int32_t index);

/* Streamed signing: BER with indefinite lengths around the content; each call
 * hands out only the bytes it produced. */
KESTA_EXPORT int32_t KestaPKIMsgSignedDataSignInit(KESTA_PKI_MSG_SIGNEDDATA sd, unsigned char **out,
                                                   int32_t *outLength);
KESTA_EXPORT int32_t KestaPKIMsgSignedDataSignUpdate(KESTA_PKI_MSG_SIGNEDDATA sd, const unsigned char *data,
                                                     int32_t length, unsigned char **out, int32_t *outLength);
KESTA_EXPORT int32_t KestaPKIMsgSignedDataSignFinal(KESTA_PKI_MSG_SIGNEDDATA sd, unsigned char **out,
                                                    int32_t *outLength);
KESTA_EXPORT int32_t KestaPKIMsgSignedDataSignWithTimeStampFinal(KESTA_PKI_MSG_SIGNEDDATA sd, const char *tsaUrl,
                                                                 unsigned char **out, int32_t *outLength);

/* === Enveloped messages ================================================
 * CMS EnvelopedData through one handle, made for encrypting (recipients'
 * certificates, key transport by RSA PKCS #1 v1.5, RSAES-OAEP or SM2) or for
 * decrypting (candidate certificates whose key pair opens the message).
 * Results: 1 success, 0 failure or the other direction's call, -1 a bad
 * argument, -2 a NULL handle, -3 no memory for the result. Buffers handed
 * out are KestaPKICryptoAllocMemory memory (KestaPKICryptoFreeMemory); an
 * empty result is a one-byte buffer with length 0.
 *
 * Streamed decryption hands out plaintext as soon as it is decrypted, before
 * the content's padding and length have been checked: discard what
 * KestaPKIMsgEnvelopedDataDecryptUpdate returned unless
 * KestaPKIMsgEnvelopedDataDecryptFinal returns 1.
 *
 * Even then the plaintext is not authenticated: EnvelopedData carries no
 * integrity check. A changed IV or ciphertext byte, or a PKCS #1 v1.5 key
 * block answered with the random key that hides padding failures, can still
 * end in valid padding, so DecryptFinal returning 1 says only that the
 * padding was well formed. Content that must not be altered is signed
 * (SignedData inside or around the envelope) and that signature verified. */
typedef struct kesta_pki_envelopeddata *KESTA_PKI_ENVELOPEDDATA;

/* Content-encryption algorithms. */
#define KESTA_PKI_CMS_ENC_DES_CBC    1
#define KESTA_PKI_CMS_ENC_RC2_CBC    2
#define KESTA_PKI_CMS_ENC_3DES_CBC   3
#define KESTA_PKI_CMS_ENC_AES128_CBC 4
#define KESTA_PKI_CMS_ENC_AES192_CBC 5
#define KESTA_PKI_CMS_ENC_AES256_CBC 6
#define KESTA_PKI_CMS_ENC_SSF33_CBC  7
#define KESTA_PKI_CMS_ENC_SM1_CBC    8
#define KESTA_PKI_CMS_ENC_SM4_CBC    9

/* AddCert flag: identify the recipient by its subject key identifier. */
#define KESTA_PKI_CMS_RECIPIENT_KEYID 1

KESTA_EXPORT KESTA_PKI_ENVELOPEDDATA KestaPKIMsgNewEnvelopedData(int32_t encrypting);
KESTA_EXPORT int32_t KestaPKIMsgFreeEnvelopedData(KESTA_PKI_ENVELOPEDDATA handle);
KESTA_EXPORT int32_t KestaPKIMsgEnvelopedDataSetEncAlgorithm(KESTA_PKI_ENVELOPEDDATA handle, int32_t algorithm);
KESTA_EXPORT int32_t KestaPKIMsgEnvelopedDataGetEncAlgorithm(KESTA_PKI_ENVELOPEDDATA handle);
KESTA_EXPORT int32_t KestaPKIMsgEnvelopedDataAddCert(KESTA_PKI_ENVELOPEDDATA handle, struct KESTA_PKI_CERT *cert,
                                                     int32_t flags);
KESTA_EXPORT int32_t KestaPKIMsgEnvelopedDataAddStore(KESTA_PKI_ENVELOPEDDATA handle,
                                                      struct KESTA_PKI_CERT_STORE *store);
KESTA_EXPORT int32_t KestaPKIMsgEnvelopedDataSetCryptoHandle(KESTA_PKI_ENVELOPEDDATA handle,
                                                             struct kesta_pki_device *device);
KESTA_EXPORT int32_t KestaPKIMsgEnvelopedDataSetPwd(KESTA_PKI_ENVELOPEDDATA handle, const char *password);
KESTA_EXPORT int32_t KestaPKIMsgEnvelopedDataSetPromptMsg(KESTA_PKI_ENVELOPEDDATA handle, int32_t kind,
                                                          const char *text);
KESTA_EXPORT int32_t KestaPKIMsgEnvelopedDataSetNoContentInfo(KESTA_PKI_ENVELOPEDDATA handle);
KESTA_EXPORT int32_t KestaPKIMsgEnvelopedDataIsContentInfo(KESTA_PKI_ENVELOPEDDATA handle);
KESTA_EXPORT int32_t KestaPKIMsgEnvelopedDataMaybe(const unsigned char *data, int32_t length);
KESTA_EXPORT int32_t KestaPKIMsgEnvelopedDataEncrypt(KESTA_PKI_ENVELOPEDDATA handle, const unsigned char *data,
                                                     int32_t length, unsigned char **out, int32_t *outLength);
KESTA_EXPORT int32_t KestaPKIMsgEnvelopedDataEncryptInit(KESTA_PKI_ENVELOPEDDATA handle, unsigned char **out,
                                                         int32_t *outLength);
KESTA_EXPORT int32_t KestaPKIMsgEnvelopedDataEncryptUpdate(KESTA_PKI_ENVELOPEDDATA handle, const unsigned char *data,
                                                           int32_t length, unsigned char **out, int32_t *outLength);
KESTA_EXPORT int32_t KestaPKIMsgEnvelopedDataEncryptFinal(KESTA_PKI_ENVELOPEDDATA handle, unsigned char **out,
                                                          int32_t *outLength);
KESTA_EXPORT int32_t KestaPKIMsgEnvelopedDataDecrypt(KESTA_PKI_ENVELOPEDDATA handle, const unsigned char *data,
                                                     int32_t length, unsigned char **out, int32_t *outLength);
KESTA_EXPORT int32_t KestaPKIMsgEnvelopedDataDecryptInit(KESTA_PKI_ENVELOPEDDATA handle);
KESTA_EXPORT int32_t KestaPKIMsgEnvelopedDataDecryptUpdate(KESTA_PKI_ENVELOPEDDATA handle, const unsigned char *data,
                                                           int32_t length, unsigned char **out, int32_t *outLength);
KESTA_EXPORT int32_t KestaPKIMsgEnvelopedDataDecryptFinal(KESTA_PKI_ENVELOPEDDATA handle);
KESTA_EXPORT struct KESTA_PKI_CERT *KestaPKIMsgEnvelopedDataGetCert(KESTA_PKI_ENVELOPEDDATA handle);

/* === Time stamps (RFC 3161) =============================================
 * A handle asks a time-stamping authority for a token over a message digest
 * (New, SetTSA, SetHashAlgorithm, SetMessageImprint, optionally SetPolicy,
 * GetResponse, the getters, Free) or describes a token verified on its own.
 * Results: 1 success, 0 refused or failed, -1 a bad argument, -2 a NULL
 * handle, -16 a hash algorithm the trust environment does not accept.
 * GetResponse status: 0/1 granted and every check passed, 2-5 the TSA's
 * refusal (rejection, waiting, revocationWarning, revocationNotification),
 * -1 an unreadable answer or a token that fails a check, -2 a token not
 * signed by a trusted TSA: the certificate the trust environment names for
 * the TSA, or else a certificate with the timeStamping extended key usage
 * whose certification path validates against the trust environment. */
typedef struct kesta_pki_timestamp *KESTA_PKI_TIMESTAMP;

#define KESTA_MSG_E_HASH_NOT_ACCEPTABLE (-16)

KESTA_EXPORT KESTA_PKI_TIMESTAMP KestaPKIMsgNewTimeStamp(void);
KESTA_EXPORT int32_t KestaPKIMsgFreeTimeStamp(KESTA_PKI_TIMESTAMP handle);
/* A TSA name of the trust environment, an "http://" or "https://" URL, or
 * NULL for the trust environment's default TSA. */
KESTA_EXPORT int32_t KestaPKIMsgTimeStampSetTSA(KESTA_PKI_TIMESTAMP handle, const char *tsa);
KESTA_EXPORT int32_t KestaPKIMsgTimeStampSetHashAlgorithm(KESTA_PKI_TIMESTAMP handle, int32_t hashId);
KESTA_EXPORT int32_t KestaPKIMsgTimeStampSetMessageImprint(KESTA_PKI_TIMESTAMP handle, const unsigned char *digest,
                                                           int32_t length);
KESTA_EXPORT int32_t KestaPKIMsgTimeStampSetPolicy(KESTA_PKI_TIMESTAMP handle, const char *policy);
/* 1 when an HTTP answer came (the handle is then read-only) with *status;
 * 0 when no request could be made or the exchange failed. */
KESTA_EXPORT int32_t KestaPKIMsgTimeStampGetResponse(KESTA_PKI_TIMESTAMP handle, int32_t *status);
KESTA_EXPORT int32_t KestaPKIMsgTimeStampGetTimeStampToken(KESTA_PKI_TIMESTAMP handle, unsigned char **out,
                                                           int32_t *outLength);
KESTA_EXPORT KESTA_PKI_CERT *KestaPKIMsgTimeStampGetTSACert(KESTA_PKI_TIMESTAMP handle);
KESTA_EXPORT int32_t KestaPKIMsgTimeStampGetHashAlgorithm(KESTA_PKI_TIMESTAMP handle);
KESTA_EXPORT int32_t KestaPKIMsgTimeStampGetMessageImprint(KESTA_PKI_TIMESTAMP handle, unsigned char **out,
                                                           int32_t *outLength);
/* "YYYYMMDDhhmmssZ", the policy OID and the decimal serial number of the token. */
KESTA_EXPORT char *KestaPKIMsgTimeStampGetTime(KESTA_PKI_TIMESTAMP handle);
KESTA_EXPORT char *KestaPKIMsgTimeStampGetPolicy(KESTA_PKI_TIMESTAMP handle);
KESTA_EXPORT char *KestaPKIMsgTimeStampGetSerialNumber(KESTA_PKI_TIMESTAMP handle);
/* A read-only handle describing a token whose signature verifies and whose
 * TSA certificate (from the token or cert) validated at the token's time. */
KESTA_EXPORT KESTA_PKI_TIMESTAMP KestaPKIMsgVerifyTimeStampToken(const unsigned char *token, int32_t length,
                                                                KESTA_PKI_CERT *cert);

#ifdef __cplusplus
}
#endif

#endif /* KESTA_MSG_H */
