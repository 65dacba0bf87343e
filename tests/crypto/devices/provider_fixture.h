// Helpers of the key-provider tests: attributes made field by field, the
// machine hive's list of provider libraries, and the test provider library.
#pragma once

#include <kesta/device.h>
#include <kesta/platform.h>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "crypto/devices/providers.h"

namespace providertest {

// An attribute as the certificate layer would make it (texts copied).
inline kesta_privkey_attr *make_attr(const char *provider, const char *location, const char *key_name,
                                     void *key_record, int32_t key_spec, uint32_t flags)
{
    auto *a = static_cast<kesta_privkey_attr *>(KESTA_MALLOC(sizeof(kesta_privkey_attr)));
    *a = kesta_privkey_attr{};
    a->provider = provider ? kesta_ustring_newutf8(provider, -1) : nullptr;
    a->location = location ? KESTA_STRDUP(location) : nullptr;
    a->key_name = key_name ? KESTA_STRDUP(key_name) : nullptr;
    a->key_record = key_record;
    a->key_spec = key_spec;
    a->flags = flags;
    kesta_atomic_set(&a->references, 1);
    return a;
}

// Lists a library path as a provider library in the machine hive.
inline void list_library(const std::string &name, const std::string &path)
{
    kesta_regkey *key = nullptr;
    ASSERT_EQ(kesta_reg_openkey(KESTA_HKEY_LOCAL_MACHINE, KESTA_KEY_PROVIDERS_KEY, 1, &key), KESTA_REG_OK);
    ASSERT_EQ(kesta_reg_setvalue(key, name.c_str(), KESTA_REG_SZ, reinterpret_cast<const unsigned char *>(path.c_str()),
                                 int32_t(path.size() + 1)),
              KESTA_REG_OK);
    kesta_reg_closekey(key);
}

inline std::string provider_path(const char *variant)
{
    return std::string(KESTA_TEST_PROVIDER_DIR) + "/kesta_test_provider_" + variant + ".so";
}

// The record of the provider a kind-0 key was opened through.
inline kesta_key_provider *provider_of(KESTA_PKI_KEYPAIR key)
{
    return static_cast<kesta_key_provider *>(reinterpret_cast<kesta_pki_keypair *>(key)->provider);
}

}  // namespace providertest
