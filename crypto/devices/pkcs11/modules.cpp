// The process-wide registry of PKCS #11 modules.
//
// A module is initialised once per process, and finalising it ends every
// session of every user in the process. So the registry finalises a module
// only when its own C_Initialize made it ready: a module that answers
// "already initialised" belongs to another part of the process, which
// finalises it itself. A module is recognised by its path and by its
// function list, so that two paths of one library file share one record.
#include "modules.h"

#include "../providers.h"

#include <kesta/crypto.h>
#include <kesta/util.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace kesta::pkcs11 {

// Our log-in on one token of a module.
struct SlotLogin {
    CK_SLOT_ID slot = 0;
    int32_t sessions = 0;      // our sessions that count on it
    bool ours = false;         // our C_Login gave CKR_OK
    unsigned char pin[32]{};   // SHA-256 of the PIN of our log-in
};

struct Module {
    std::string path;
    int32_t references = 0;
    kesta_dso *library = nullptr;
    CK_FUNCTION_LIST *functions = nullptr;
    bool finalise = false;  // our C_Initialize gave CKR_OK
    std::vector<SlotLogin> logins;
};

namespace {

// The registry lock is taken after the provider list's lock, never before it.
struct Registry {
    std::mutex lock;
    std::vector<Module *> modules;
    bool exists = false;
};

Registry &registry()
{
    static Registry r;
    return r;
}

// Loads the library and takes its function list. NULL when it cannot.
Module *load(const char *path)
{
    // Modules are commonly named by the link their package installs
    // (/usr/lib/softhsm/libsofthsm2.so); the loader takes no links, so the
    // administrator's path is resolved here and the file it names is checked
    // and loaded.
    if (!path || path[0] != '/') return nullptr;  // never resolved against the working folder
    std::unique_ptr<char, void (*)(void *)> real(realpath(path, nullptr), std::free);
    kesta_dso *library = real ? kesta_dso_load(real.get()) : nullptr;
    if (!library) return nullptr;
    auto get_list = reinterpret_cast<CK_C_GetFunctionList>(kesta_dso_getfunction(library, "C_GetFunctionList"));
    CK_FUNCTION_LIST *functions = nullptr;
    if (!get_list || get_list(&functions) != CKR_OK || !functions || !functions->C_Initialize) {
        kesta_dso_free(library);
        return nullptr;
    }
    auto *module = new (std::nothrow) Module;
    if (!module) {
        kesta_dso_free(library);
        return nullptr;
    }
    module->path = path;
    module->library = library;
    module->functions = functions;
    return module;
}

// C_Initialize with the module's own locking: true when the module is ready,
// with finalise set when this call made it so.
bool initialise(Module *module)
{
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    CK_RV rv = module->functions->C_Initialize(&args);
    if (rv == CKR_OK) {
        module->finalise = true;
        return true;
    }
    return rv == CKR_CRYPTOKI_ALREADY_INITIALIZED;
}

void discard(Module *module)
{
    if (module->finalise && module->functions->C_Finalize) module->functions->C_Finalize(nullptr);
    kesta_dso_free(module->library);
    delete module;
}

bool pin_digest(const char *pin, unsigned char out[32])
{
    int32_t length = 32;
    return kesta_crypto_hash(kesta_crypto_sha256_function(), reinterpret_cast<const unsigned char *>(pin),
                             int32_t(std::strlen(pin)), out, &length) == 1 &&
           length == 32;
}

bool same_digest(const unsigned char *a, const unsigned char *b)
{
    unsigned char diff = 0;
    for (int i = 0; i < 32; ++i) diff |= a[i] ^ b[i];
    return diff == 0;
}

SlotLogin *find_login(Module *module, CK_SLOT_ID slot)
{
    for (SlotLogin &login : module->logins)
        if (login.slot == slot) return &login;
    return nullptr;
}

}  // namespace

const CK_FUNCTION_LIST *Functions(const Module *module) { return module ? module->functions : nullptr; }

bool RegistryInit()
{
    Registry &r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.exists = true;
    return true;
}

bool RegistryEnd()
{
    Registry &r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    if (!r.modules.empty()) return false;
    r.exists = false;
    return true;
}

Module *AcquireModule(const char *path)
{
    // The path comes from a store file the user can write: only modules the
    // machine hive lists are loaded.
    if (!path || !providers::IsListedLibrary(KESTA_PKCS11_MODULES_KEY, path)) return nullptr;
    Registry &r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    if (!r.exists) return nullptr;
    for (Module *m : r.modules)
        if (m->path == path) {
            ++m->references;
            return m;
        }
    Module *fresh = load(path);
    if (!fresh) return nullptr;
    // The same library under another name: dlopen handed out the loaded
    // object, whose module is already ready and counted here.
    for (Module *m : r.modules)
        if (m->functions == fresh->functions) {
            kesta_dso_free(fresh->library);
            delete fresh;
            ++m->references;
            return m;
        }
    if (!initialise(fresh)) {
        discard(fresh);
        return nullptr;
    }
    try {
        r.modules.push_back(fresh);
    } catch (const std::bad_alloc &) {
        discard(fresh);
        return nullptr;
    }
    fresh->references = 1;
    return fresh;
}

void ReleaseModule(Module *module)
{
    if (!module) return;
    Registry &r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    if (--module->references > 0) return;
    r.modules.erase(std::remove(r.modules.begin(), r.modules.end(), module), r.modules.end());
    discard(module);
}

bool Login(Module *module, CK_SLOT_ID slot, CK_SESSION_HANDLE session, const char *pin)
{
    if (!module || !pin) return false;
    unsigned char digest[32];
    if (!pin_digest(pin, digest)) return false;
    std::lock_guard<std::mutex> guard(registry().lock);
    CK_RV rv = module->functions->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(pin)),
                                          CK_ULONG(std::strlen(pin)));
    SlotLogin *login = find_login(module, slot);
    if (!login && (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN)) {
        try {
            login = &module->logins.emplace_back();
        } catch (const std::bad_alloc &) {
            if (rv == CKR_OK) module->functions->C_Logout(session);
            std::memset(digest, 0, sizeof digest);
            return false;
        }
        login->slot = slot;
    }
    bool ok = false;
    if (rv == CKR_OK) {
        // A log-in of ours that the token has forgotten (another part of
        // the process logged out) is replaced by this one.
        login->ours = true;
        std::memcpy(login->pin, digest, sizeof digest);
        ++login->sessions;
        ok = true;
    } else if (rv == CKR_USER_ALREADY_LOGGED_IN) {
        if (login->ours) {
            ok = same_digest(login->pin, digest);
        } else {
            // Another part of the process logged the token in: its PIN
            // cannot be checked here, and its log-in is not ours to end.
            ok = true;
        }
        if (ok) ++login->sessions;
    }
    std::memset(digest, 0, sizeof digest);
    return ok;
}

void Logout(Module *module, CK_SLOT_ID slot, CK_SESSION_HANDLE session)
{
    if (!module) return;
    std::lock_guard<std::mutex> guard(registry().lock);
    SlotLogin *login = find_login(module, slot);
    if (!login || --login->sessions > 0) return;
    if (login->ours) module->functions->C_Logout(session);
    std::memset(login->pin, 0, sizeof login->pin);
    module->logins.erase(module->logins.begin() + (login - module->logins.data()));
}

}  // namespace kesta::pkcs11
