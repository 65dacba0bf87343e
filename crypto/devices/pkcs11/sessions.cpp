// Finding a private key on the tokens of a PKCS #11 module, and generating
// an RSA key pair there.
#include "sessions.h"

#include <cstring>

namespace kesta::pkcs11 {

namespace {

// Slot lists longer than this are not believed.
constexpr CK_ULONG kMaxSlots = 1024;

// The slots with a token, in the module's order; empty when there are none.
std::vector<CK_SLOT_ID> token_slots(const CK_FUNCTION_LIST *f)
{
    CK_ULONG count = 0;
    if (f->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK || count == 0 || count > kMaxSlots) return {};
    std::vector<CK_SLOT_ID> slots(count);
    if (f->C_GetSlotList(CK_TRUE, slots.data(), &count) != CKR_OK) return {};
    slots.resize(std::min<CK_ULONG>(count, slots.size()));
    return slots;
}

// The one object the template matches in the session; false for none or
// several (a token with two keys of one id names no key).
bool find_one(const CK_FUNCTION_LIST *f, CK_SESSION_HANDLE session, std::vector<CK_ATTRIBUTE> &search,
              CK_OBJECT_HANDLE &object)
{
    if (f->C_FindObjectsInit(session, search.data(), CK_ULONG(search.size())) != CKR_OK) return false;
    CK_OBJECT_HANDLE found[2];
    CK_ULONG count = 0;
    CK_RV rv = f->C_FindObjects(session, found, 2, &count);
    f->C_FindObjectsFinal(session);
    if (rv != CKR_OK || count != 1) return false;
    object = found[0];
    return true;
}

// A session on the slot, logged in as the user.
bool open_logged_in(Module *module, CK_SLOT_ID slot, CK_FLAGS flags, const char *pin, Session &session)
{
    const CK_FUNCTION_LIST *f = Functions(module);
    CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
    if (f->C_OpenSession(slot, flags | CKF_SERIAL_SESSION, nullptr, nullptr, &handle) != CKR_OK) return false;
    if (!Login(module, slot, handle, pin)) {
        f->C_CloseSession(handle);
        return false;
    }
    session.module = module;
    session.slot = slot;
    session.handle = handle;
    return true;
}

// Ends the log-in share and closes the session, keeping the module reference.
void close_only(Session &session)
{
    Logout(session.module, session.slot, session.handle);
    Functions(session.module)->C_CloseSession(session.handle);
    session.handle = CK_INVALID_HANDLE;
}

}  // namespace

bool KeyTemplate::SetId(const char *hex)
{
    unsigned char *bytes = nullptr;
    int32_t length = 0;
    if (!hex || !kesta_hexdecode(0, hex, -1, &bytes, &length) || length <= 0) {
        kesta_free(bytes);
        return false;
    }
    id_.assign(bytes, bytes + length);
    kesta_free(bytes);
    return true;
}

bool KeyTemplate::SetPublicKey(const kesta_rsa_pubkey_record *record)
{
    if (!record || record->bits <= 0 || record->exponent_length <= 0) return false;
    const unsigned char *modulus = KESTA_RSA_PUBKEY_MODULUS(record);
    modulus_.assign(modulus, modulus + (record->bits + 7) / 8);
    const unsigned char *exponent = KESTA_RSA_PUBKEY_EXPONENT(record);
    exponent_.assign(exponent, exponent + record->exponent_length);
    return true;
}

std::vector<CK_ATTRIBUTE> KeyTemplate::Search()
{
    // Values have the platform's CK_ULONG size: a module compares lengths.
    std::vector<CK_ATTRIBUTE> search{{CKA_CLASS, &class_, sizeof class_}};
    if (!id_.empty()) search.push_back({CKA_ID, id_.data(), id_.size()});
    if (!modulus_.empty()) {
        search.push_back({CKA_MODULUS, modulus_.data(), modulus_.size()});
        search.push_back({CKA_PUBLIC_EXPONENT, exponent_.data(), exponent_.size()});
    }
    return search;
}

bool OpenKeySession(const char *path, const char *pin, KeyTemplate &key, Session &session, CK_OBJECT_HANDLE &object)
{
    Module *module = AcquireModule(path);
    if (!module) return false;
    const CK_FUNCTION_LIST *f = Functions(module);
    std::vector<CK_ATTRIBUTE> search = key.Search();
    for (CK_SLOT_ID slot : token_slots(f)) {
        Session candidate;
        if (!open_logged_in(module, slot, 0, pin ? pin : "", candidate)) continue;
        if (find_one(f, candidate.handle, search, object)) {
            session = candidate;
            return true;
        }
        close_only(candidate);
    }
    ReleaseModule(module);
    return false;
}

void CloseSession(Session &session)
{
    if (!session.module) return;
    close_only(session);
    ReleaseModule(session.module);
    session.module = nullptr;
}

bool GenerateRsaKey(const char *path, const char *pin, const KeyTemplate &key, int32_t bits, int32_t key_spec)
{
    Module *module = AcquireModule(path);
    if (!module) return false;
    const CK_FUNCTION_LIST *f = Functions(module);
    std::vector<CK_SLOT_ID> slots = token_slots(f);
    Session session;
    bool made = false;
    if (!slots.empty() && open_logged_in(module, slots.front(), CKF_RW_SESSION, pin ? pin : "", session)) {
        CK_ULONG modulus_bits = CK_ULONG(bits);
        CK_BYTE exponent[] = {0x01, 0x00, 0x01};
        CK_BBOOL yes = CK_TRUE;
        CK_BBOOL exchange = key_spec == 1 ? CK_TRUE : CK_FALSE;
        CK_BBOOL signature = key_spec == 2 ? CK_TRUE : CK_FALSE;
        auto id = const_cast<unsigned char *>(key.id().data());
        CK_ATTRIBUTE pub[] = {
            {CKA_MODULUS_BITS, &modulus_bits, sizeof modulus_bits},
            {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
            {CKA_TOKEN, &yes, sizeof yes},
            {CKA_ID, id, key.id().size()},
            {CKA_ENCRYPT, &exchange, sizeof exchange},
            {CKA_VERIFY, &signature, sizeof signature},
            {CKA_WRAP, &exchange, sizeof exchange},
        };
        // The size and the exponent belong to the public template: the
        // generation gives the private key its own, and a module refuses
        // them there (CKR_ATTRIBUTE_TYPE_INVALID, CKR_ATTRIBUTE_READ_ONLY).
        CK_ATTRIBUTE priv[] = {
            {CKA_TOKEN, &yes, sizeof yes},
            {CKA_ID, id, key.id().size()},
            {CKA_PRIVATE, &yes, sizeof yes},
            {CKA_DECRYPT, &exchange, sizeof exchange},
            {CKA_SIGN, &signature, sizeof signature},
            {CKA_UNWRAP, &exchange, sizeof exchange},
        };
        bool usage = key_spec == 1 || key_spec == 2;
        CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_OBJECT_HANDLE public_key = CK_INVALID_HANDLE, private_key = CK_INVALID_HANDLE;
        made = f->C_GenerateKeyPair(session.handle, &mechanism, pub, usage ? 7 : 4, priv, usage ? 6 : 3, &public_key,
                                    &private_key) == CKR_OK;
        close_only(session);
    }
    ReleaseModule(module);
    return made;
}

}  // namespace kesta::pkcs11
