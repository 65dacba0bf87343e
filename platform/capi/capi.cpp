// The CryptoAPI stand-in: the calls dispatched to the CSP module that the
// machine hive registers under the CSP's name. Every handle remembers the
// module and the module's own handle; modules stay loaded once loaded.
#include "../internal.h"

#include <strings.h>

#include <cstring>

#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

// Declares a pointer type name_fn for each CSP entry point in KESTA_CSP_ENTRY_POINTS. The member
// and binding expansions below walk the same list, so all three stay in step.
#define KESTA_CSP_FN_TYPE_(name, args) using name##_fn = int(*) args;
KESTA_CSP_ENTRY_POINTS(KESTA_CSP_FN_TYPE_)
#undef KESTA_CSP_FN_TYPE_

struct Module {
    // Image path from the registry; modules are found by comparing it exactly, byte for byte.
    std::string path;
    kesta_dso *library = nullptr;
#define KESTA_CSP_FN_MEMBER_(name, args) name##_fn name = nullptr;
    KESTA_CSP_ENTRY_POINTS(KESTA_CSP_FN_MEMBER_)
#undef KESTA_CSP_FN_MEMBER_
};

// Modules stay loaded to the very end of the process: never destroyed, so
// that no exit-time destructor unloads a module another thread still calls.
std::mutex g_modules_lock;
// Each Module lives in its own allocation, so a raw Module pointer held by a handle stays valid
// while the vector grows.
auto *g_modules = new std::vector<std::unique_ptr<Module>>;

// The module of a path, loaded and bound on first use; NULL when it cannot
// be loaded or lacks an entry point.
Module *module_of(const std::string &path)
{
    // The search and the load both run under the lock, so two threads asking for a new path load
    // it only once.
    std::lock_guard<std::mutex> guard(g_modules_lock);
    for (auto &m : *g_modules)
        if (m->path == path) return m.get();
    auto m = std::make_unique<Module>();
    m->path = path;
    m->library = kesta_dso_load(path.c_str());
    // A failed load is not remembered, so the next call with this path tries again.
    if (!m->library) return nullptr;
    bool complete = true;
#define KESTA_CSP_BIND_(name, args)                                                   \
    m->name = reinterpret_cast<name##_fn>(kesta_dso_getfunction(m->library, #name)); \
    complete = complete && m->name;
    // Every listed entry point must resolve. One missing symbol unloads the library and yields
    // NULL.
    KESTA_CSP_ENTRY_POINTS(KESTA_CSP_BIND_)
#undef KESTA_CSP_BIND_
    if (!complete) {
        kesta_dso_free(m->library);
        return nullptr;
    }
    g_modules->push_back(std::move(m));
    return g_modules->back().get();
}

// The registered type and (when asked) module path and registered name of a
// CSP name, matched without case.
bool look_up_csp(const char *name, uint32_t *type, std::string *image, std::string *registered = nullptr)
{
    kesta_regkey *providers = nullptr;
    if (kesta_reg_openkey(KESTA_HKEY_LOCAL_MACHINE, KESTA_CAPI_PROVIDERS_KEY, 0, &providers) != KESTA_REG_OK)
        return false;
    bool found = false;
    char *subkey = nullptr;
    // Enumerates subkeys by index until one matches and is well formed, or enumeration stops. Each
    // name is freed at the end of its turn.
    for (int32_t i = 0; !found && kesta_reg_enumkey(providers, i, &subkey) == KESTA_REG_OK; ++i) {
        // The match ignores case. The subkey's own spelling is what is reported as the registered
        // name.
        if (strcasecmp(subkey, name) == 0) {
            std::string path = std::string(KESTA_CAPI_PROVIDERS_KEY) + "\\" + subkey;
            kesta_regkey *csp = nullptr;
            if (kesta_reg_openkey(KESTA_HKEY_LOCAL_MACHINE, path.c_str(), 0, &csp) == KESTA_REG_OK) {
                int value_type = 0;
                // length goes in as the buffer size and comes back as the value size. Only a
                // 4-byte DWORD counts as a type.
                int32_t length = 4;
                unsigned char dword[4] = {};
                char text[4096] = {};
                // One byte short of the array, so the zero-filled array keeps a terminator when
                // the value fills the rest.
                int32_t text_length = sizeof text - 1;
                // Type is read little-endian below, so the bytes 01 00 00 00 give type 1.
                found = kesta_reg_queryvalue(csp, "Type", &value_type, dword, 4, &length) == KESTA_REG_OK &&
                        value_type == KESTA_REG_DWORD && length == 4;
                if (found && image)
                    found = kesta_reg_queryvalue(csp, "Image Path", &value_type,
                                                 reinterpret_cast<unsigned char *>(text), text_length,
                                                 &text_length) == KESTA_REG_OK &&
                            value_type == KESTA_REG_SZ;
                *type = uint32_t(dword[0]) | uint32_t(dword[1]) << 8 | uint32_t(dword[2]) << 16 |
                        uint32_t(dword[3]) << 24;
                if (image) *image = text;
                if (registered) *registered = subkey;
                kesta_reg_closekey(csp);
            }
        }
        kesta_free(subkey);
        subkey = nullptr;
    }
    kesta_reg_closekey(providers);
    return found;
}

}  // namespace

// Provider handle: the CSP module, the module's own context, and the CSP name as spelled in the
// registry, which get_prov_param returns.
struct kesta_capi_prov {
    Module *module;
    void *own;
    std::string name;  // as registered
};

// Key handle. destroy_key calls through key->prov, so the provider must outlive its keys.
struct kesta_capi_key {
    kesta_capi_prov *prov;
    void *own;
};

// Hash handle. destroy_hash calls through hash->prov, so the provider must outlive its hashes.
struct kesta_capi_hash {
    kesta_capi_prov *prov;
    void *own;
};

extern "C" {

// Passes no image pointer, so the image path is not read and a CSP without one still reports its
// type.
KESTA_EXPORT int kesta_capi_provider_type(const char *csp_name, uint32_t *type)
try {
    return csp_name && type && look_up_csp(csp_name, type, nullptr) ? 1 : 0;
} KESTA_ON_NO_MEMORY(0)

KESTA_EXPORT int kesta_capi_acquire_context(KESTA_HCRYPTPROV *prov, const char *container, const char *csp_name,
                                            uint32_t prov_type, uint32_t flags)
try {
    if (!prov || !csp_name) return 0;
    *prov = nullptr;
    uint32_t type = 0;
    std::string image, registered;
    // A name match alone is not enough; the registered type must equal prov_type.
    if (!look_up_csp(csp_name, &type, &image, &registered) || type != prov_type) return 0;
    Module *module = module_of(image);
    void *own = nullptr;
    // The module receives the caller's spelling of the CSP name, not the registered spelling.
    if (!module || module->CPAcquireContext(&own, container, flags, csp_name, prov_type) != 1) return 0;
    *prov = new (std::nothrow) kesta_capi_prov{module, own, std::move(registered)};
    // If the wrapper cannot be allocated, the module's context is released, so the call fails with
    // *prov NULL and nothing left open.
    if (!*prov) module->CPReleaseContext(own);
    return *prov ? 1 : 0;
} KESTA_ON_NO_MEMORY(0)

KESTA_EXPORT int kesta_capi_release_context(KESTA_HCRYPTPROV prov, uint32_t flags)
try {
    // Only flags 0 is accepted. The wrapper is deleted whatever the module returns, and the
    // module's result is passed back unchanged.
    if (!prov || flags != 0) return 0;
    int rc = prov->module->CPReleaseContext(prov->own);
    delete prov;
    return rc;
} KESTA_ON_NO_MEMORY(0)

KESTA_EXPORT int kesta_capi_get_user_key(KESTA_HCRYPTPROV prov, uint32_t key_spec, KESTA_HCRYPTKEY *key)
try {
    if (!prov || !key) return 0;
    void *own = nullptr;
    // The module's key is wrapped. If the wrapper cannot be allocated, the key is destroyed at
    // once, so a failure holds nothing.
    if (prov->module->CPGetUserKey(prov->own, key_spec, &own) != 1) return 0;
    *key = new (std::nothrow) kesta_capi_key{prov, own};
    if (!*key) prov->module->CPDestroyKey(prov->own, own);
    return *key ? 1 : 0;
} KESTA_ON_NO_MEMORY(0)

KESTA_EXPORT int kesta_capi_gen_key(KESTA_HCRYPTPROV prov, uint32_t algorithm, uint32_t flags, KESTA_HCRYPTKEY *key)
try {
    if (!prov || !key) return 0;
    void *own = nullptr;
    if (prov->module->CPGenKey(prov->own, algorithm, flags, &own) != 1) return 0;
    *key = new (std::nothrow) kesta_capi_key{prov, own};
    if (!*key) prov->module->CPDestroyKey(prov->own, own);
    return *key ? 1 : 0;
} KESTA_ON_NO_MEMORY(0)

KESTA_EXPORT int kesta_capi_destroy_key(KESTA_HCRYPTKEY key)
try {
    if (!key) return 0;
    // The module's result is returned as it is, and the wrapper is deleted in every case.
    int rc = key->prov->module->CPDestroyKey(key->prov->own, key->own);
    delete key;
    return rc;
} KESTA_ON_NO_MEMORY(0)

KESTA_EXPORT int kesta_capi_set_prov_param(KESTA_HCRYPTPROV prov, uint32_t param, const unsigned char *data,
                                           uint32_t flags)
try {
    // Only the key-exchange PIN parameter reaches the module; any other parameter fails here.
    if (!prov || !data || param != KESTA_PP_KEYEXCHANGE_PIN) return 0;
    return prov->module->CPSetProvParam(prov->own, param, data, flags) == 1 ? 1 : 0;
} KESTA_ON_NO_MEMORY(0)

KESTA_EXPORT int kesta_capi_get_prov_param(KESTA_HCRYPTPROV prov, uint32_t param, unsigned char *data,
                                           uint32_t *length, uint32_t flags)
try {
    // Only the name parameter with flags 0 is answered, from the stored registered name. With data
    // NULL, *length gets the needed size and the call returns 1. For the name ABC, needed is 4, so
    // an *length of 3 fails but still reports 4.
    if (!prov || !length || param != KESTA_PP_NAME || flags != 0) return 0;
    const size_t needed = prov->name.size() + 1;
    const bool fits = data && *length >= needed;
    if (fits) std::memcpy(data, prov->name.c_str(), needed);
    *length = uint32_t(needed);
    return !data || fits ? 1 : 0;
} KESTA_ON_NO_MEMORY(0)

KESTA_EXPORT int kesta_capi_export_key(KESTA_HCRYPTKEY key, KESTA_HCRYPTKEY exchange_key, uint32_t blob_type,
                                       uint32_t flags, unsigned char *data, uint32_t *length)
try {
    if (!key || !length) return 0;
    // The exchange key is optional. The module's result and its own length handling pass straight
    // through.
    return key->prov->module->CPExportKey(key->prov->own, key->own, exchange_key ? exchange_key->own : nullptr,
                                          blob_type, flags, data, length);
} KESTA_ON_NO_MEMORY(0)

KESTA_EXPORT int kesta_capi_create_hash(KESTA_HCRYPTPROV prov, uint32_t algorithm, KESTA_HCRYPTKEY key,
                                        uint32_t flags, KESTA_HCRYPTHASH *hash)
try {
    if (!prov || !hash) return 0;
    void *own = nullptr;
    // An optional key is passed on as the module's own key handle, or NULL when none is given.
    if (prov->module->CPCreateHash(prov->own, algorithm, key ? key->own : nullptr, flags, &own) != 1) return 0;
    *hash = new (std::nothrow) kesta_capi_hash{prov, own};
    if (!*hash) prov->module->CPDestroyHash(prov->own, own);
    return *hash ? 1 : 0;
} KESTA_ON_NO_MEMORY(0)

KESTA_EXPORT int kesta_capi_set_hash_param(KESTA_HCRYPTHASH hash, uint32_t param, const unsigned char *data,
                                           uint32_t flags)
try {
    // Apart from a null hash, all checks are left to the module.
    return hash ? hash->prov->module->CPSetHashParam(hash->prov->own, hash->own, param, data, flags) : 0;
} KESTA_ON_NO_MEMORY(0)

KESTA_EXPORT int kesta_capi_sign_hash(KESTA_HCRYPTHASH hash, uint32_t key_spec, const char *description,
                                      uint32_t flags, unsigned char *signature, uint32_t *length)
try {
    if (!hash || !length || description) return 0;  // no CSP here signs a description
    return hash->prov->module->CPSignHash(hash->prov->own, hash->own, key_spec, flags, signature, length);
} KESTA_ON_NO_MEMORY(0)

KESTA_EXPORT int kesta_capi_destroy_hash(KESTA_HCRYPTHASH hash)
try {
    if (!hash) return 0;
    int rc = hash->prov->module->CPDestroyHash(hash->prov->own, hash->own);
    delete hash;
    return rc;
} KESTA_ON_NO_MEMORY(0)

KESTA_EXPORT int kesta_capi_decrypt(KESTA_HCRYPTKEY key, KESTA_HCRYPTHASH hash, int final, uint32_t flags,
                                    unsigned char *data, uint32_t *length)
try {
    // data and length are required; hash is optional and becomes NULL for the module.
    if (!key || !data || !length) return 0;
    return key->prov->module->CPDecrypt(key->prov->own, key->own, hash ? hash->own : nullptr, final, flags, data,
                                        length);
} KESTA_ON_NO_MEMORY(0)

}  // extern "C"
