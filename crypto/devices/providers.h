// Private-key providers: the method contract every provider implements (the
// three built-in ones and those loaded from a library by name), the record
// the provider list keeps for each provider, and the helpers the built-in
// providers share (signature-id table, streaming digest, DigestInfo).
//
// Lock order: the provider-list lock is held around init, getHandle and
// generateKeypair; a provider that takes a lock of its own inside them (the
// PKCS #11 module list) takes it after the list lock, never before.
#pragma once

#include "keypairs.h"

#include <kesta/crypto.h>

extern "C" {

// What getHandle and generateKeypair receive: the fields of the attribute
// being opened and the caller's password.
typedef struct kesta_provider_param {
    const char *location;  // attribute location (CSP name, module path, ...), may be NULL
    const char *key_name;  // attribute key name, may be NULL
    const char *password;  // may be NULL
    void *key_record;      // attribute key record, by kind; borrowed
    int32_t key_spec;
    uint32_t flags;        // attribute flag word
} kesta_provider_param;

// The thirteen entries, as a provider library exports them by these names.
// Buffers: a NULL out stores the needed or maximum length and gives 1.
typedef int32_t (*kesta_provider_init_fn)(void);
typedef int32_t (*kesta_provider_end_fn)(void);
typedef void *(*kesta_provider_gethandle_fn)(const kesta_provider_param *param);
typedef void (*kesta_provider_freehandle_fn)(void *handle);
typedef int32_t (*kesta_provider_issupport_fn)(void *handle, int32_t id);
typedef int32_t (*kesta_provider_signinit_fn)(void *handle, int32_t signatureId);
typedef int32_t (*kesta_provider_signupdate_fn)(void *handle, const unsigned char *data, int32_t length);
typedef int32_t (*kesta_provider_signfinal_fn)(void *handle, const void *parameter, unsigned char *out,
                                               int32_t *outLength);
typedef int32_t (*kesta_provider_signhash_fn)(void *handle, int32_t signatureId, const void *parameter,
                                              const unsigned char *hash, int32_t hashLength, unsigned char *out,
                                              int32_t *outLength);
typedef int32_t (*kesta_provider_sign_fn)(void *handle, int32_t signatureId, const void *parameter,
                                          const unsigned char *data, int32_t length, unsigned char *out,
                                          int32_t *outLength);
typedef int32_t (*kesta_provider_decrypt_fn)(void *handle, int32_t decryptionId, const void *parameter,
                                             const unsigned char *data, int32_t length, unsigned char *out,
                                             int32_t *outLength);
typedef void *(*kesta_provider_generate_fn)(const kesta_provider_param *param, int32_t keyType, int32_t bits,
                                            const void *parameter);
// Stores a new RSA public-key record (kesta_rsa_pubkey_record, kesta_malloc memory).
typedef int32_t (*kesta_provider_exportpub_fn)(void *handle, kesta_rsa_pubkey_record **record);

// The entries in contract order; NULL where a provider lacks one.
typedef struct kesta_provider_methods {
    kesta_provider_init_fn init;
    kesta_provider_end_fn end;
    kesta_provider_gethandle_fn getHandle;
    kesta_provider_freehandle_fn freeHandle;
    kesta_provider_issupport_fn isSupport;
    kesta_provider_signinit_fn signInit;
    kesta_provider_signupdate_fn signUpdate;
    kesta_provider_signfinal_fn signFinal;
    kesta_provider_signhash_fn signHash;
    kesta_provider_sign_fn sign;
    kesta_provider_decrypt_fn decrypt;
    kesta_provider_generate_fn generateKeypair;
    kesta_provider_exportpub_fn exportPublickey;
} kesta_provider_methods;

// One provider of the list. The count is changed under the list lock.
typedef struct kesta_key_provider {
    kesta_ustring *name;          // built-in name, or the library name it was loaded under
    volatile int32_t references;  // built-ins: 1 from the list + 1 per open key
    int32_t builtin;              // 1: name and entries are static
    kesta_dso *library;           // loaded providers only
    kesta_provider_methods fn;
} kesta_key_provider;

// Makes what is missing of the list (names, list, lock, the three built-ins
// "KESTA SoftWare", "PKCS#11", "MSCAPI" in this order): 1, or 0.
KESTA_EXPORT int kesta_privkey_list_init(void);
// Frees the list, each provider released once: 1.
KESTA_EXPORT int kesta_privkey_list_end(void);

// Imports a "_KEYPAIR" blob into the software device with the usage (1 or 2)
// under a label of 40 random hexadecimal digits: its "KESTACryptoDevice"
// attribute with the key pair (KESTA_PKI_KEYPAIR, released by the caller) as
// key record, or NULL. Internal: PFX import and the software provider use it.
kesta_privkey_attr *kesta_softdevice_importkeyattr(const unsigned char *blob, int32_t length, int32_t usage);

}  // extern "C"

namespace kesta::providers {

inline constexpr const char *kSoftwareProviderName = "KESTA SoftWare";
inline constexpr const char *kPkcs11ProviderName = "PKCS#11";
inline constexpr const char *kMscapiProviderName = "MSCAPI";

// The method table of each built-in provider. Each provider's own module
// defines its function; the provider list takes the three tables when it is
// made. A built-in that is not part of the build answers with a table of
// null entries (weak default), so its keys cannot be opened.
const kesta_provider_methods &SoftwareProviderMethods();
const kesta_provider_methods &Pkcs11ProviderMethods();
const kesta_provider_methods &MscapiProviderMethods();

// The user PIN check of a key of the built-in "MSCAPI" provider, on the
// context the key was acquired in: 1 when its CSP (by the name CryptoAPI
// gives for the context) is one of the system's software CSPs, which take
// no PIN, or when the CSP accepts the PIN as PP_KEYEXCHANGE_PIN; else 0
// (also for a key of any other provider).
int32_t MscapiVerifyPin(KESTA_PKI_KEYPAIR key, const char *pin);

// --- Private-key attributes -----------------------------------------------------------

// A new attribute (reference count 1) with copies of the texts (location and
// key name may be NULL) and the key record taken over; NULL when memory runs
// out (the key record is then still the caller's).
kesta_privkey_attr *NewPrivkeyAttr(const char *provider_utf8, const char *location, const char *key_name,
                                   void *key_record, int32_t key_spec, uint32_t flags);

// The software key of a kind-2 attribute: a deep copy (NULL on failure) and
// its release (each number, the arrays of form 3, the records).
kesta_software_privkey *CopySoftwareKey(const kesta_software_privkey *key);
void FreeSoftwareKey(kesta_software_privkey *key);

// --- The provider list --------------------------------------------------------------

// The list record: the providers in order (built-ins first) and its lock.
struct ProviderList {
    kesta_arraylist *providers;  // of kesta_key_provider; releases with ReleaseProvider
    kesta_lock *lock;
};

// The list, or NULL before kesta_privkey_list_init or after its end.
ProviderList *List();
// Drops one reference; at zero a loaded provider's library is unloaded and
// its name freed, and the record is freed.
void ReleaseProvider(kesta_key_provider *provider);

// --- Provider signature ids --------------------------------------------------------

inline constexpr int32_t kDecryptPkcs1 = 0x1000;
inline constexpr int32_t kDecryptOaep = 0x2000;
inline constexpr int32_t kSignMd5Sha1 = 13;  // bare MD5 digest followed by the SHA-1 digest

// One provider signature id 1-26.
struct SignatureId {
    int32_t digest_length;     // what signHash requires
    int32_t hash_id;           // hash of the digest (KESTA_PKI_HASH_*); 0 for id 13 (MD5 then SHA-1)
    int32_t signature_number;  // for device key pairs; -1 when they cannot serve the id
    bool digest_info;          // RSA PKCS #1 v1.5 over a DigestInfo (odd ids 1-11)
};

// The row of an id 1-26, or NULL.
const SignatureId *LookUpSignatureId(int32_t id);

// The hash id (KESTA_PKI_HASH_*) of a hash code of the coded PSS and OAEP
// records, or 0.
int32_t HashIdOfCode(int32_t code);

// --- Streaming digest of the built-in providers --------------------------------------

// The digest a provider collects between signInit and signFinal: one digest
// filter over a null sink, or for id 13 an MD5 and a SHA-1 filter chained
// so that both see the same data (digest: MD5 in bytes 0-15, SHA-1 in 16-35).
struct ProviderDigest {
    kesta_stream *stream = nullptr;
    int32_t length = 0;
    int32_t done = 0;
    unsigned char digest[128] = {};
};

// Frees a previous stream and builds the one of the id: 1, or 0 for an id
// without digest or no memory.
int DigestStart(ProviderDigest &digest, int32_t id);
// 0 without a stream or for a negative length, 1 for length 0; else clears
// the done flag and writes the data: 1 or 0.
int DigestUpdate(ProviderDigest &digest, const unsigned char *data, int32_t length);
// Unless already done, takes the digest out of the stream and sets the done
// flag: 1, or 0 without a stream.
int DigestTake(ProviderDigest &digest);
// Frees the stream and wipes the digest.
void DigestFree(ProviderDigest &digest);

// The DER DigestInfo of a digest for the odd ids 1-11 (hash OID with NULL
// parameters), or NULL for another id or a wrong length.
kesta_data_blob *DigestInfoEncode(int32_t id, const unsigned char *digest, int32_t length);

// --- Libraries named by data ------------------------------------------------------------

// A library that a private-key attribute names (a provider library, a
// PKCS #11 module) comes from user-writable store files. It is loaded only
// when its absolute path is the REG_SZ data of some value under this machine
// hive key (KESTA_KEY_PROVIDERS_KEY or KESTA_PKCS11_MODULES_KEY of
// kesta/device.h); kesta_dso_load then refuses files that anyone but root or
// the user could have changed.
bool IsListedLibrary(const char *hive_key, const char *path);

// --- RSA public-key record ------------------------------------------------------------

// A new record (kesta_malloc memory) of a big-endian modulus and exponent,
// each without leading zero bytes; NULL when either is empty or no memory.
kesta_rsa_pubkey_record *NewRsaPubkeyRecord(const unsigned char *modulus, int32_t modulus_length,
                                            const unsigned char *exponent, int32_t exponent_length);

}  // namespace kesta::providers
