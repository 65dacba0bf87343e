// Private-key attributes: counted records that say where a private key
// lives and which provider opens it. The device layer makes those of device
// key pairs, the providers their own, and the certificate layer keeps them
// with certificates.
#include "login.h"
#include "providers.h"

#include <cstdio>
#include <string>

namespace kesta::providers {

kesta_privkey_attr *NewPrivkeyAttr(const char *provider_utf8, const char *location, const char *key_name,
                                   void *key_record, int32_t key_spec, uint32_t flags)
{
    auto *attr = static_cast<kesta_privkey_attr *>(KESTA_MALLOC(sizeof(kesta_privkey_attr)));
    if (!attr) return nullptr;
    *attr = kesta_privkey_attr{};
    kesta_atomic_set(&attr->references, 1);
    attr->key_spec = key_spec;
    attr->flags = flags;
    attr->provider = provider_utf8 ? kesta_ustring_newutf8(provider_utf8, -1) : nullptr;
    if (location) attr->location = KESTA_STRDUP(location);
    if (key_name) attr->key_name = KESTA_STRDUP(key_name);
    if (!attr->provider || (location && !attr->location) || (key_name && !attr->key_name)) {
        kesta_crypto_privkey_attr_free(attr);
        return nullptr;
    }
    attr->key_record = key_record;
    return attr;
}

}  // namespace kesta::providers

namespace kesta::devices {

kesta_privkey_attr *NewDeviceKeyLocation(int32_t usage, KESTA_PKI_DEVICE device, const char *label)
{
    if ((usage != KESTA_PKI_USAGE_ENCRYPTION && usage != KESTA_PKI_USAGE_SIGNATURE) || !device) return nullptr;
    std::string location = std::to_string(device->type) + "#" + (device->serial ? device->serial : "");
    return providers::NewPrivkeyAttr(KESTA_PRIVKEY_PROVIDER_DEVICE, location.c_str(), label, nullptr, usage,
                                     KESTA_PRIVKEY_KIND_BY_NAME |
                                         (device->must_login ? KESTA_PRIVKEY_ATTR_NEEDS_PASSWORD : 0u));
}

}  // namespace kesta::devices

extern "C" {

KESTA_EXPORT void *kesta_crypto_privkey_attr_dup(void *attribute)
{
    if (attribute) kesta_atomic_inc(&static_cast<kesta_privkey_attr *>(attribute)->references);
    return attribute;
}

// The key record belongs to the attribute by kind: the RSA public-key record
// (kind 1) and the software key (kind 2). Of a kind-0 attribute it is a
// key-pair handle that its maker hands to the caller, who releases it.
KESTA_EXPORT void kesta_crypto_privkey_attr_free(void *attribute)
{
    auto *attr = static_cast<kesta_privkey_attr *>(attribute);
    if (!attr || !kesta_atomic_dec_and_test(&attr->references)) return;
    kesta_ustring_free(attr->provider);
    kesta_free(attr->location);
    kesta_free(attr->key_name);
    switch (attr->flags & KESTA_PRIVKEY_ATTR_KIND_MASK) {
    case KESTA_PRIVKEY_KIND_BY_PUBKEY:
        kesta_free(attr->key_record);
        break;
    case KESTA_PRIVKEY_KIND_HELD:
        kesta::providers::FreeSoftwareKey(static_cast<kesta_software_privkey *>(attr->key_record));
        break;
    default:
        break;
    }
    kesta_free(attr);
}

KESTA_EXPORT int kesta_crypto_privkey_attr_needpwd(const kesta_privkey_attr *attribute)
{
    return attribute && (attribute->flags & KESTA_PRIVKEY_ATTR_NEEDS_PASSWORD) ? 1 : 0;
}

KESTA_EXPORT kesta_privkey_attr *kesta_softwareprivkeyattr_new(const kesta_crypto_rsa_private_key *key)
{
    if (!key || kesta_privkey_list_init() != 1) return nullptr;
    kesta_software_privkey source{KESTA_SOFTKEY_RSA, const_cast<kesta_crypto_rsa_private_key *>(key)};
    kesta_software_privkey *copy = kesta::providers::CopySoftwareKey(&source);
    if (!copy) return nullptr;
    kesta_privkey_attr *attr = kesta::providers::NewPrivkeyAttr(kesta::providers::kSoftwareProviderName, nullptr,
                                                                nullptr, copy, -1, KESTA_PRIVKEY_KIND_HELD);
    if (!attr) kesta::providers::FreeSoftwareKey(copy);
    return attr;
}

}  // extern "C"
