// Keys opened through the private-key providers: opening and generating a
// key named by an attribute (through the provider list, or on a device for
// "KESTACryptoDevice"), releasing it, and signing and decrypting with it.
// Key pairs of devices (kind 1) are served too, through the device layer, so
// that a caller holding any kind of private key needs this one interface.
#include "login.h"
#include "providers.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace kesta::providers {

namespace {

using Methods = kesta_provider_methods;

// The unsized "maximum" a caller is told for a signature the provider is not
// asked about, and what a device key pair adds to a ciphertext's length.
constexpr int32_t kSignatureRoom = 8192;

kesta_key_provider *provider_of(KESTA_PKI_KEYPAIR key)
{
    return key && key->kind == KESTA_PKI_KEYPAIR_PROVIDER ? static_cast<kesta_key_provider *>(key->provider)
                                                          : nullptr;
}

bool utf8_of(const kesta_ustring *text, std::string &out)
{
    char *bytes = nullptr;
    int32_t length = 0;
    if (!text || kesta_ustring_toutf8(text, &bytes, &length) != 1 || !bytes) return false;
    out.assign(bytes, size_t(length));
    kesta_free(bytes);
    return true;
}

// What each kind needs before anything else is looked at.
bool attribute_complete(const kesta_privkey_attr *attr)
{
    if (!attr || !attr->provider) return false;
    switch (attr->flags & KESTA_PRIVKEY_ATTR_KIND_MASK) {
    case KESTA_PRIVKEY_KIND_BY_NAME: return attr->key_name != nullptr;
    case KESTA_PRIVKEY_KIND_BY_PUBKEY:
    case KESTA_PRIVKEY_KIND_HELD: return attr->key_record != nullptr;
    case KESTA_PRIVKEY_KIND_OPAQUE: return true;
    default: return false;
    }
}

bool needs_password(const kesta_privkey_attr *attr) { return attr->flags & KESTA_PRIVKEY_ATTR_NEEDS_PASSWORD; }

// --- Loading a provider library ------------------------------------------------------

template <class F>
void bind(kesta_dso *library, const char *name, F &slot)
{
    slot = reinterpret_cast<F>(kesta_dso_getfunction(library, name));
}

// A provider loaded from the library the attribute names, count 1, or NULL.
// The name comes from store files the user can write, so it must be an
// absolute path listed in the machine hive; the loader then refuses files
// that anyone but root or the user could have changed.
kesta_key_provider *load_provider(const kesta_ustring *name)
{
    std::string path;
    if (!utf8_of(name, path) || path.find('\0') != std::string::npos ||
        !IsListedLibrary(KESTA_KEY_PROVIDERS_KEY, path.c_str()))
        return nullptr;
    auto *p = static_cast<kesta_key_provider *>(KESTA_MALLOC(sizeof(kesta_key_provider)));
    if (!p) return nullptr;
    *p = kesta_key_provider{};
    kesta_atomic_set(&p->references, 1);
    p->name = kesta_ustring_dup(name);
    p->library = p->name ? kesta_dso_load(path.c_str()) : nullptr;
    if (!p->library) {
        ReleaseProvider(p);
        return nullptr;
    }
    Methods &fn = p->fn;
    bind(p->library, "init", fn.init);
    bind(p->library, "end", fn.end);
    bind(p->library, "freeHandle", fn.freeHandle);
    bind(p->library, "getHandle", fn.getHandle);
    bind(p->library, "isSupport", fn.isSupport);
    bind(p->library, "signInit", fn.signInit);
    bind(p->library, "signUpdate", fn.signUpdate);
    bind(p->library, "signFinal", fn.signFinal);
    bind(p->library, "sign", fn.sign);
    bind(p->library, "signHash", fn.signHash);
    bind(p->library, "decrypt", fn.decrypt);
    bind(p->library, "generateKeypair", fn.generateKeypair);
    bind(p->library, "exportPublickey", fn.exportPublickey);
    int trio = (fn.signInit != nullptr) + (fn.signUpdate != nullptr) + (fn.signFinal != nullptr);
    if (!fn.freeHandle || !fn.getHandle || (trio != 0 && trio != 3)) {
        ReleaseProvider(p);
        return nullptr;
    }
    return p;
}

// --- Opening and generating -----------------------------------------------------------

KESTA_PKI_KEYPAIR new_provider_key(void *handle, kesta_key_provider *provider)
{
    auto *key = static_cast<kesta_pki_keypair *>(KESTA_MALLOC(sizeof(kesta_pki_keypair)));
    if (!key) return nullptr;
    *key = kesta_pki_keypair{};
    key->kind = KESTA_PKI_KEYPAIR_PROVIDER;
    key->permitted = -1;
    key->provider_key = handle;
    key->provider = provider;
    key->signature_number = -1;
    kesta_atomic_set(&key->references, 1);
    return key;
}

// The first provider of this name in the list (the caller holds the lock).
kesta_key_provider *find_provider(ProviderList *list, const kesta_ustring *name)
{
    for (int32_t i = 0, n = kesta_arraylist_count(list->providers); i < n; ++i) {
        auto *p = static_cast<kesta_key_provider *>(kesta_arraylist_getitemref(list->providers, i));
        if (p && kesta_ustring_cmp(p->name, name) == 0) return p;
    }
    return nullptr;
}

// Opens a key through the provider the attribute names, under the list lock:
// make(provider, param) gives the provider's handle (getHandle or
// generateKeypair). A failure leaves the list as it was.
template <class Make>
KESTA_PKI_KEYPAIR open_through_provider(const kesta_privkey_attr *attr, const char *password, Make make)
{
    kesta_provider_param param{attr->location, attr->key_name, password, attr->key_record, attr->key_spec,
                               attr->flags};
    ProviderList *list = List();
    if (!list || kesta_lock_lock(list->lock) != 1) return nullptr;
    kesta_key_provider *provider = find_provider(list, attr->provider);
    bool loaded = provider == nullptr;
    if (loaded) provider = load_provider(attr->provider);
    if (!provider) {
        kesta_lock_unlock(list->lock);
        return nullptr;
    }
    int32_t count = loaded ? 1 : kesta_atomic_get(&provider->references) + 1;
    const Methods &fn = provider->fn;
    bool ok = kesta_atomic_get(&provider->references) != 1 || !fn.init || fn.init() == 1;
    void *handle = ok ? make(fn, &param) : nullptr;
    KESTA_PKI_KEYPAIR key = handle ? new_provider_key(handle, provider) : nullptr;
    if (handle && !key) fn.freeHandle(handle);
    if (key && loaded && !kesta_arraylist_add(list->providers, provider)) {
        fn.freeHandle(handle);
        kesta_free(key);
        key = nullptr;
    }
    if (key)
        kesta_atomic_set(&provider->references, count);
    else if (loaded)
        ReleaseProvider(provider);
    kesta_lock_unlock(list->lock);
    return key;
}

// --- The device route --------------------------------------------------------------------

// The key pair of a "KESTACryptoDevice" attribute: location "<type>#<serial>",
// key name the label, key spec the usage.
KESTA_PKI_KEYPAIR open_device_key(const kesta_privkey_attr *attr, const char *password)
{
    if (!attr->location || (attr->flags & KESTA_PRIVKEY_ATTR_KIND_MASK) != KESTA_PRIVKEY_KIND_BY_NAME) return nullptr;
    long type = std::strtol(attr->location, nullptr, 10);
    const char *hash = std::strchr(attr->location, '#');
    if (type < 0 || type > INT32_MAX || !hash || !hash[1]) return nullptr;
    if (attr->key_spec != KESTA_PKI_USAGE_ENCRYPTION && attr->key_spec != KESTA_PKI_USAGE_SIGNATURE) return nullptr;
    if (!attr->key_name || (needs_password(attr) && (!password || !*password))) return nullptr;
    KESTA_PKI_DEVICE device = nullptr;
    if (KestaPKICryptoFindDevice(int32_t(type), hash + 1, 0, &device) != KESTA_PKI_OK || !device) return nullptr;
    // A verified PIN logs the handle in and goes into its PIN cache; a
    // refused one leaves it logged out.
    if (password && *password && devices::VerifyUserPin(device, password, nullptr) != KESTA_PKI_OK) {
        KestaPKICryptoFreeDevice(device);
        return nullptr;
    }
    KESTA_PKI_KEYPAIR key = nullptr;
    int32_t rc = KestaPKICryptoFindKeypair(device, attr->key_spec, attr->key_name, &key);
    KestaPKICryptoFreeDevice(device);
    if (rc == KESTA_PKI_OK) return key;
    kesta_crypto_privkey_free(key);
    return nullptr;
}

}  // namespace

}  // namespace kesta::providers

using namespace kesta::providers;

extern "C" {

// Releases what a provider key holds: the provider's handle (outside the
// list lock), then its reference on the provider; a loaded provider whose
// last key this was is ended, taken off the list and unloaded.
void kesta_provider_key_release(KESTA_PKI_KEYPAIR key)
{
    kesta_key_provider *provider = provider_of(key);
    if (!provider) return;
    if (key->provider_key && provider->fn.freeHandle) provider->fn.freeHandle(key->provider_key);
    key->provider_key = nullptr;
    ProviderList *list = List();
    if (!list || kesta_lock_lock(list->lock) != 1) return;
    for (int32_t i = 0, n = kesta_arraylist_count(list->providers); i < n; ++i) {
        if (kesta_arraylist_getitemref(list->providers, i) != provider) continue;
        if (kesta_atomic_get(&provider->references) > 1) {
            kesta_atomic_dec(&provider->references);
        } else {
            if (provider->fn.end) provider->fn.end();
            ReleaseProvider(static_cast<kesta_key_provider *>(kesta_arraylist_take(list->providers, i)));
        }
        break;
    }
    kesta_lock_unlock(list->lock);
}

KESTA_EXPORT KESTA_PKI_KEYPAIR kesta_crypto_privkey_new(const kesta_privkey_attr *attribute, const char *password)
{
    if (!attribute_complete(attribute)) return nullptr;
    std::string name;
    if (!utf8_of(attribute->provider, name)) return nullptr;
    if (name == KESTA_PRIVKEY_PROVIDER_DEVICE) return open_device_key(attribute, password);
    if (kesta_privkey_list_init() != 1 || (needs_password(attribute) && !password)) return nullptr;
    return open_through_provider(attribute, password, [](const Methods &fn, const kesta_provider_param *param) {
        return fn.getHandle ? fn.getHandle(param) : nullptr;
    });
}

KESTA_EXPORT KESTA_PKI_KEYPAIR kesta_crypto_privkey_gen(const kesta_privkey_attr *attribute, const char *password,
                                                        int32_t keyType, int32_t bits, const void *parameter)
{
    if (!attribute || bits <= 0 || !attribute->provider ||
        (attribute->flags & KESTA_PRIVKEY_ATTR_KIND_MASK) != KESTA_PRIVKEY_KIND_BY_NAME || !attribute->key_name)
        return nullptr;
    if (kesta_privkey_list_init() != 1 || (needs_password(attribute) && !password)) return nullptr;
    return open_through_provider(attribute, password, [&](const Methods &fn, const kesta_provider_param *param) {
        return fn.generateKeypair ? fn.generateKeypair(param, keyType, bits, parameter) : nullptr;
    });
}

KESTA_EXPORT int32_t kesta_crypto_privkey_sign(KESTA_PKI_KEYPAIR key, int32_t signatureId, const void *parameter,
                                               const unsigned char *data, int32_t length, unsigned char *out,
                                               int32_t *outLength)
{
    kesta_key_provider *provider = provider_of(key);
    if (!provider) return 0;
    const Methods &fn = provider->fn;
    void *h = key->provider_key;
    if (fn.isSupport && fn.isSupport(h, signatureId) != 1) return 0;
    if (fn.sign) return fn.sign(h, signatureId, parameter, data, length, out, outLength);
    if (!fn.signInit || !outLength) return 0;
    if (!out) {
        *outLength = kSignatureRoom;
        return 1;
    }
    if (fn.signInit(h, signatureId) != 1 || fn.signUpdate(h, data, length) != 1) return 0;
    return fn.signFinal(h, parameter, out, outLength);
}

KESTA_EXPORT int32_t kesta_crypto_privkey_sign_init(KESTA_PKI_KEYPAIR key, int32_t signatureId)
{
    kesta_key_provider *provider = provider_of(key);
    if (!provider || !provider->fn.signInit) return 0;
    if (provider->fn.isSupport && provider->fn.isSupport(key->provider_key, signatureId) != 1) return 0;
    return provider->fn.signInit(key->provider_key, signatureId);
}

KESTA_EXPORT int32_t kesta_crypto_privkey_sign_update(KESTA_PKI_KEYPAIR key, const unsigned char *data,
                                                      int32_t length)
{
    kesta_key_provider *provider = provider_of(key);
    if (!provider || !provider->fn.signUpdate) return 0;
    return provider->fn.signUpdate(key->provider_key, data, length);
}

KESTA_EXPORT int32_t kesta_crypto_privkey_sign_final(KESTA_PKI_KEYPAIR key, const void *parameter,
                                                     unsigned char *out, int32_t *outLength)
{
    kesta_key_provider *provider = provider_of(key);
    if (!provider || !provider->fn.signFinal) return 0;
    return provider->fn.signFinal(key->provider_key, parameter, out, outLength);
}

KESTA_EXPORT int32_t kesta_crypto_privkey_sign_hash(KESTA_PKI_KEYPAIR key, int32_t signatureId,
                                                    const void *parameter, const unsigned char *hash,
                                                    int32_t hashLength, unsigned char *out, int32_t *outLength)
{
    kesta_key_provider *provider = provider_of(key);
    if (!provider || !provider->fn.signHash) return 0;
    return provider->fn.signHash(key->provider_key, signatureId, parameter, hash, hashLength, out, outLength);
}

KESTA_EXPORT int32_t kesta_crypto_privkey_decrypt(KESTA_PKI_KEYPAIR key, int32_t decryptionId, const void *parameter,
                                                  const unsigned char *data, int32_t length, unsigned char *out,
                                                  int32_t *outLength)
{
    kesta_key_provider *provider = provider_of(key);
    if (!provider || !provider->fn.decrypt) return 0;
    if (provider->fn.isSupport && provider->fn.isSupport(key->provider_key, decryptionId) != 1) return 0;
    return provider->fn.decrypt(key->provider_key, decryptionId, parameter, data, length, out, outLength);
}

KESTA_EXPORT int32_t kesta_crypto_privkey_getpubkey(KESTA_PKI_KEYPAIR key, kesta_rsa_pubkey_record **record)
{
    kesta_key_provider *provider = provider_of(key);
    if (!provider || !record || !provider->fn.exportPublickey) return 0;
    return provider->fn.exportPublickey(key->provider_key, record);
}

KESTA_EXPORT int32_t IsMscapiPrivKey(KESTA_PKI_KEYPAIR key)
{
    kesta_key_provider *provider = provider_of(key);
    std::string name;
    return provider && utf8_of(provider->name, name) && name == kMscapiProviderName ? 1 : 0;
}

}  // extern "C"
