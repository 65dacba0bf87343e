// Private-key attributes: counted records that say where a private key
// lives. The device layer makes those of device key pairs; the certificate
// layer keeps them with certificates.
#include "login.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t kKindByName = 0;
constexpr uint32_t kKindRsaRecord = 1;

}  // namespace

// The key record of an attribute of kind 2 (a software key) belongs to the
// software key provider, which releases it; until it exists there is none.
extern "C" __attribute__((weak)) void kesta_softkey_record_free(void *) {}

namespace kesta::devices {

kesta_privkey_attr *NewDeviceKeyLocation(int32_t usage, KESTA_PKI_DEVICE device, const char *label)
{
    if ((usage != KESTA_PKI_USAGE_ENCRYPTION && usage != KESTA_PKI_USAGE_SIGNATURE) || !device) return nullptr;
    auto *attr = static_cast<kesta_privkey_attr *>(KESTA_MALLOC(sizeof(kesta_privkey_attr)));
    if (!attr) return nullptr;
    *attr = kesta_privkey_attr{};
    kesta_atomic_set(&attr->references, 1);
    attr->key_spec = usage;
    attr->flags = kKindByName | (device->must_login ? KESTA_PRIVKEY_ATTR_NEEDS_PASSWORD : 0u);
    attr->provider = kesta_ustring_newutf8(KESTA_PRIVKEY_PROVIDER_DEVICE, -1);
    int n = std::snprintf(nullptr, 0, "%d#%s", int(device->type), device->serial);
    if (n > 0) {
        attr->location = static_cast<char *>(KESTA_MALLOC(size_t(n) + 1));
        if (attr->location) std::snprintf(attr->location, size_t(n) + 1, "%d#%s", int(device->type), device->serial);
    }
    if (label) attr->key_name = KESTA_STRDUP(label);
    if (!attr->provider || !attr->location || (label && !attr->key_name)) {
        kesta_crypto_privkey_attr_free(attr);
        return nullptr;
    }
    return attr;
}

}  // namespace kesta::devices

extern "C" {

KESTA_EXPORT void *kesta_crypto_privkey_attr_dup(void *attribute)
{
    if (attribute) kesta_atomic_inc(&static_cast<kesta_privkey_attr *>(attribute)->references);
    return attribute;
}

KESTA_EXPORT void kesta_crypto_privkey_attr_free(void *attribute)
{
    auto *attr = static_cast<kesta_privkey_attr *>(attribute);
    if (!attr || !kesta_atomic_dec_and_test(&attr->references)) return;
    kesta_ustring_free(attr->provider);
    kesta_free(attr->location);
    kesta_free(attr->key_name);
    uint32_t kind = attr->flags & KESTA_PRIVKEY_ATTR_KIND_MASK;
    if (kind == kKindRsaRecord)
        kesta_free(attr->key_record);
    else if (attr->key_record)
        kesta_softkey_record_free(attr->key_record);
    kesta_free(attr);
}

KESTA_EXPORT int kesta_crypto_privkey_attr_needpwd(const kesta_privkey_attr *attribute)
{
    return attribute && (attribute->flags & KESTA_PRIVKEY_ATTR_NEEDS_PASSWORD) ? 1 : 0;
}

}  // extern "C"
