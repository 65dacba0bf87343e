// The key-provider information of a token key pair: the CryptoAPI record
// that lets the maker's provider find the key pair behind a certificate of
// the Windows store, named by "<device type>#<serial>#<label>#<S|E>".
#include "keypairs.h"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace kesta::devices {

namespace {

// A "#" or "\" inside the serial number or label is preceded by "\", so the
// four fields of the container name can be told apart again.
std::string EscapeContainerField(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '#' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

struct Charset {
    char *name = kesta_ustring_getdefaultcharset();
    ~Charset() { kesta_free(name); }
};

struct Text {
    kesta_ustring *s;
    ~Text() { kesta_ustring_free(s); }
};

// The label, which devices give in UTF-8, in the system's multibyte code page.
std::optional<std::string> to_code_page(const char *label, const char *charset)
{
    Text text{kesta_ustring_newutf8(label, -1)};
    char *bytes = nullptr;
    int32_t length = 0;
    if (!text.s || !charset || kesta_ustring_tombs(text.s, charset, &bytes, &length) != 1) return std::nullopt;
    std::string out(bytes, size_t(length));
    kesta_free(bytes);
    return out;
}

// The container name of a key pair on a token (in the code page), or
// nothing: the software device (type 0) and key pairs without a label have none.
std::optional<std::string> BuildContainerName(KESTA_PKI_DEVICE device, KESTA_PKI_KEYPAIR keypair,
                                              const char *charset)
{
    if (!device || device->type <= 0) return std::nullopt;
    char *serial = nullptr, *label = nullptr;
    std::optional<std::string> name;
    if (KestaPKICryptoGetSerialNumber(device, &serial) == KESTA_PKI_OK &&
        KestaPKICryptoGetKeypairLabel(keypair, &label) == KESTA_PKI_OK) {
        std::optional<std::string> converted = to_code_page(label, charset);
        int32_t usage = KestaPKICryptoGetKeypairType(keypair);
        if (converted && usage >= 0) {
            name = std::to_string(device->type) + "#" + EscapeContainerField(serial) + "#" +
                   EscapeContainerField(*converted) + (usage == KESTA_PKI_USAGE_SIGNATURE ? "#S" : "#E");
        }
    }
    KestaPKICryptoFreeMemory(serial);
    KestaPKICryptoFreeMemory(label);
    return name;
}

}  // namespace

}  // namespace kesta::devices

using namespace kesta::devices;

extern "C" {

KESTA_EXPORT int32_t KestaPKIGetKeypairMSProvInfo(KESTA_PKI_KEYPAIR keypair, kesta_crypt_key_prov_info *provInfo)
{
    if (!keypair) return KESTA_PKI_E_NULL_HANDLE;
    if (!provInfo) return KESTA_PKI_E_ARGUMENT;
    if (keypair->kind != KESTA_PKI_KEYPAIR_DEVICE) return KESTA_PKI_E_NOT_SUPPORTED;
    Charset charset;
    KESTA_PKI_DEVICE device = KestaPKICryptoGetDeviceHandleFromKeypair(keypair);
    std::optional<std::string> name = BuildContainerName(device, keypair, charset.name);
    KestaPKICryptoFreeDevice(device);
    if (!name) return KESTA_PKI_FAIL;
    Text container{kesta_ustring_newmbs(charset.name, name->data(), int32_t(name->size()))};
    Text provider{kesta_ustring_newascii(KESTA_PKI_PROV_NAME, -1)};
    char16_t *container_name = container.s ? kesta_ustring_towcs(container.s) : nullptr;
    char16_t *provider_name = provider.s ? kesta_ustring_towcs(provider.s) : nullptr;
    if (!container_name || !provider_name) {
        kesta_free(container_name);
        kesta_free(provider_name);
        return KESTA_PKI_FAIL;
    }
    *provInfo = kesta_crypt_key_prov_info{};
    provInfo->container_name = container_name;
    provInfo->provider_name = provider_name;
    provInfo->provider_type = KESTA_PKI_PROV_TYPE_RSA_FULL;
    provInfo->key_spec = name->back() == 'E' ? KESTA_PKI_KEYSPEC_EXCHANGE : KESTA_PKI_KEYSPEC_SIGNATURE;
    return KESTA_PKI_OK;
}

}  // extern "C"
