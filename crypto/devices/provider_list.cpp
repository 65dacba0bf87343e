// The process-wide provider list: the three built-in providers and the
// providers loaded from libraries while they have open keys.
#include "providers.h"

#include <mutex>

namespace kesta::providers {

namespace {

// The three names live apart from the list: a failed list leaves them made.
kesta_ustring *g_names[3];
ProviderList *g_list;
std::mutex g_init;  // makes init and end safe to call from several threads at once

void release_item(void *item) { ReleaseProvider(static_cast<kesta_key_provider *>(item)); }

kesta_key_provider *new_builtin(kesta_ustring *name, const kesta_provider_methods &methods)
{
    auto *p = static_cast<kesta_key_provider *>(KESTA_MALLOC(sizeof(kesta_key_provider)));
    if (!p) return nullptr;
    *p = kesta_key_provider{};
    p->name = name;
    p->builtin = 1;
    p->fn = methods;
    kesta_atomic_set(&p->references, 1);
    return p;
}

void free_list(ProviderList *list)
{
    if (!list) return;
    if (list->providers) kesta_arraylist_free(list->providers);
    if (list->lock) kesta_lock_free(list->lock);
    kesta_free(list);
}

}  // namespace

void ReleaseProvider(kesta_key_provider *provider)
{
    if (!provider || !kesta_atomic_dec_and_test(&provider->references)) return;
    if (!provider->builtin) {
        if (provider->library) kesta_dso_free(provider->library);
        kesta_ustring_free(provider->name);
    }
    kesta_free(provider);
}

ProviderList *List() { return g_list; }

}  // namespace kesta::providers

using namespace kesta::providers;

extern "C" {

KESTA_EXPORT int kesta_privkey_list_init(void)
{
    std::lock_guard<std::mutex> guard(g_init);
    const char *names[3] = {kMscapiProviderName, kPkcs11ProviderName, kSoftwareProviderName};
    for (int i = 0; i < 3; ++i) {
        if (!g_names[i]) g_names[i] = kesta_ustring_newutf8(names[i], -1);
        if (!g_names[i]) return 0;
    }
    if (g_list) return 1;
    auto *list = static_cast<ProviderList *>(KESTA_MALLOC(sizeof(ProviderList)));
    if (!list) return 0;
    *list = ProviderList{};
    list->providers = kesta_arraylist_new(4, release_item);
    list->lock = kesta_lock_new();
    bool ok = list->providers && list->lock;
    const kesta_provider_methods *tables[3] = {&SoftwareProviderMethods(), &Pkcs11ProviderMethods(),
                                               &MscapiProviderMethods()};
    kesta_ustring *order[3] = {g_names[2], g_names[1], g_names[0]};
    for (int i = 0; ok && i < 3; ++i) {
        kesta_key_provider *p = new_builtin(order[i], *tables[i]);
        ok = p && kesta_arraylist_add(list->providers, p);
        if (!ok && p) kesta_free(p);
    }
    if (!ok) {
        free_list(list);
        return 0;
    }
    g_list = list;
    return 1;
}

KESTA_EXPORT int kesta_privkey_list_end(void)
{
    std::lock_guard<std::mutex> guard(g_init);
    free_list(g_list);
    g_list = nullptr;
    for (auto &name : g_names) {
        kesta_ustring_free(name);
        name = nullptr;
    }
    return 1;
}

}  // extern "C"
