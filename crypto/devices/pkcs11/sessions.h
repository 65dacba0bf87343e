// Sessions of the "PKCS#11" key provider: finding a private key on the
// tokens of a module, logged in as the user, and generating RSA keys.
#pragma once

#include "modules.h"

#include <kesta/device.h>

#include <vector>

namespace kesta::pkcs11 {

// What names a private key: its CKA_ID, or its RSA modulus and public exponent.
class KeyTemplate {
public:
    // From the key id as hexadecimal text: false when it is not.
    bool SetId(const char *hex);
    // From an RSA public-key record.
    bool SetPublicKey(const kesta_rsa_pubkey_record *record);

    const std::vector<unsigned char> &id() const { return id_; }
    // The C_FindObjects template of the private key (valid while this lives).
    std::vector<CK_ATTRIBUTE> Search();

private:
    CK_OBJECT_CLASS class_ = CKO_PRIVATE_KEY;
    std::vector<unsigned char> id_, modulus_, exponent_;
};

// A session on one slot of a module, logged in as the user; it holds one
// reference on the module.
struct Session {
    Module *module = nullptr;
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
};

// Loads the module of path and walks its slots with a token in the module's
// order: the first slot where the user log-in with the PIN (NULL: empty)
// succeeds and exactly one private key matches gives the session (left open
// and logged in) and the key object. false when no slot does.
bool OpenKeySession(const char *path, const char *pin, KeyTemplate &key, Session &session, CK_OBJECT_HANDLE &object);
// Ends the log-in of the session when it is the last of ours on its token,
// closes it and drops its module reference.
void CloseSession(Session &session);

// Generates an RSA key pair of the bits and key spec (1 exchange, 2
// signature, other values: neither set of usage flags) with the template's
// CKA_ID on the first slot with a token, as token objects: true when made.
bool GenerateRsaKey(const char *path, const char *pin, const KeyTemplate &key, int32_t bits, int32_t key_spec);

}  // namespace kesta::pkcs11
