// The holder of a certificate's private key seen from outside the library's
// own key operations: a CryptoAPI certificate context for the certificate
// (its friendly name and, for keys in CryptoAPI containers, the key-provider
// information that finds them), and the check of the user PIN of whatever
// holds the key, after which the key pair stays attached to the certificate.
#include "cert_internal.h"

#include <kesta/device.h>
#include <kesta/platform.h>

#include <cstring>
#include <string>

#include "devices/keypairs.h"
#include "devices/login.h"
#include "devices/providers.h"

namespace {

using kesta::cert::Owned;

void free_keypair(kesta_pki_keypair *k) { KestaPKICryptoFreeKeypair(k); }
void free_attr(kesta_privkey_attr *a) { kesta_crypto_privkey_attr_free(a); }
void free_ustring(kesta_ustring *u) { kesta_ustring_free(u); }
void free_text(char16_t *t) { kesta_free(t); }
using Keypair = Owned<kesta_pki_keypair, free_keypair>;
using KeyAttr = Owned<kesta_privkey_attr, free_attr>;
using Blob = Owned<kesta_data_blob, kesta_data_blob_free>;
using Ustring = Owned<kesta_ustring, free_ustring>;
using WideText = Owned<char16_t, free_text>;

void free_context(KESTA_PCCERT_CONTEXT context) { kesta_capi_free_cert_context(context); }
using CertContext = Owned<const kesta_capi_cert_context, free_context>;

// Verifies the PIN on the token of a device key pair; the software device
// needs none. 1, -1 for a missing PIN, 0 without a device, or the token's code.
int32_t verify_on_device(KESTA_PKI_KEYPAIR keypair, const char *pin, int32_t *tries)
{
    KESTA_PKI_DEVICE device = KestaPKICryptoGetDeviceHandleFromKeypair(keypair);
    int32_t rc = KESTA_PKI_FAIL;
    if (!device) return rc;
    if (KestaPKICryptoGetType(device) == 0) {
        rc = KESTA_PKI_OK;
    } else if (!pin) {
        rc = KESTA_PKI_E_ARGUMENT;
    } else {
        rc = kesta::devices::VerifyUserPin(device, pin, tries);
    }
    KestaPKICryptoFreeDevice(device);
    return rc;
}

// The attribute's provider name in UTF-8, or false.
bool provider_name(const kesta_privkey_attr *attribute, std::string &name)
{
    char *text = nullptr;
    int32_t length = 0;
    if (!attribute->provider || kesta_ustring_toutf8(attribute->provider, &text, &length) != 1 || !text) return false;
    name.assign(text, size_t(length));
    kesta_free(text);
    return true;
}

// Text in the given charset (NULL: the system's multibyte code page) as a
// new wide text, or NULL.
WideText to_wide(const char *charset, const char *text)
{
    Ustring u(text ? kesta_ustring_newmbs(charset, text, -1) : nullptr);
    return WideText(u ? kesta_ustring_towcs(u.get()) : nullptr);
}

// Sets the certificate's stored friendly name on the context; a name that
// cannot be carried is left out.
void set_friendly_name(KESTA_PKI_CERT *cert, KESTA_PCCERT_CONTEXT context)
{
    void *value = nullptr;
    if (kesta_cert_getattribute(cert, KESTA_PKI_CERT_ATTR_FRIENDLY_NAME, &value) != 1 || !value) return;
    WideText name(to_wide("UTF-8", static_cast<const char *>(value)));
    kesta_free(value);
    if (!name) return;
    const size_t units = std::char_traits<char16_t>::length(name.get()) + 1;
    kesta_data_blob blob{reinterpret_cast<unsigned char *>(name.get()), int32_t(units * sizeof(char16_t))};
    kesta_capi_set_cert_property(context, KESTA_CERT_FRIENDLY_NAME_PROP_ID, 0, &blob);
}

// Sets the key-provider information of a key in a CryptoAPI container: the
// container and CSP names in wide text, the CSP's registered type, the
// machine key set and the key spec. False when it cannot be built or set.
bool set_key_prov_info(const kesta_privkey_attr *attribute, KESTA_PCCERT_CONTEXT context)
{
    uint32_t type = 0;
    if (!attribute->location || kesta_capi_provider_type(attribute->location, &type) != 1) return false;
    WideText container(to_wide(nullptr, attribute->key_name)), provider(to_wide(nullptr, attribute->location));
    if (!container || !provider) return false;
    const kesta_crypt_key_prov_info info{
        container.get(), provider.get(), type,
        (attribute->flags & KESTA_PRIVKEY_ATTR_MACHINE) ? uint32_t(KESTA_CRYPT_MACHINE_KEYSET) : 0u,
        0, nullptr, uint32_t(attribute->key_spec)};
    return kesta_capi_set_cert_property(context, KESTA_CERT_KEY_PROV_INFO_PROP_ID, 0, &info) == 1;
}

}  // namespace

extern "C" {

KESTA_EXPORT void *KestaPKICertToMsCertContext(KESTA_PKI_CERT *cert)
{
    if (!cert) return nullptr;
    Blob der(kesta_cert_encode(cert));
    if (!der) return nullptr;
    CertContext context(kesta_capi_create_cert_context(KESTA_X509_ASN_ENCODING, der->data, uint32_t(der->length)));
    if (!context) return nullptr;
    set_friendly_name(cert, context.get());
    void *location = nullptr;
    if (kesta_cert_getattribute(cert, KESTA_PKI_CERT_ATTR_PRIVKEY_INFO, &location) == 1 && location) {
        KeyAttr attribute(static_cast<kesta_privkey_attr *>(location));
        std::string provider;
        if (!provider_name(attribute.get(), provider)) return nullptr;
        if (provider == kesta::providers::kMscapiProviderName && !set_key_prov_info(attribute.get(), context.get()))
            return nullptr;
    }
    return const_cast<kesta_capi_cert_context *>(context.release());
}

KESTA_EXPORT int32_t KestaPKICertVerifyUserPIN(KESTA_PKI_CERT *cert, const char *pin, int32_t *tries)
{
    if (!tries) return KESTA_PKI_E_ARGUMENT;
    *tries = -1;
    if (!cert) return KESTA_PKI_E_NULL_HANDLE;
    void *value = nullptr;
    if (kesta_cert_getattribute(cert, KESTA_PKI_CERT_ATTR_KEYPAIR, &value) == 1 && value) {
        Keypair attached(static_cast<kesta_pki_keypair *>(value));
        if (attached->kind == KESTA_PKI_KEYPAIR_DEVICE) return verify_on_device(attached.get(), pin, tries);
        return kesta::providers::MscapiVerifyPin(attached.get(), pin);
    }
    void *location = nullptr;
    if (kesta_cert_getattribute(cert, KESTA_PKI_CERT_ATTR_PRIVKEY_INFO, &location) != 1 || !location)
        return KESTA_PKI_FAIL;
    KeyAttr attribute(static_cast<kesta_privkey_attr *>(location));
    std::string provider;
    if (!provider_name(attribute.get(), provider)) return KESTA_PKI_FAIL;
    Keypair keypair;
    if (provider == kesta::providers::kMscapiProviderName) {
        // Opening the key hands a PIN to a CSP that takes one; the check
        // below then asks the CSP the key was found in.
        keypair.reset(kesta_crypto_privkey_new(attribute.get(), pin));
        if (!keypair || kesta::providers::MscapiVerifyPin(keypair.get(), pin) != KESTA_PKI_OK) return KESTA_PKI_FAIL;
    } else if (provider == KESTA_PRIVKEY_PROVIDER_DEVICE) {
        // The PIN is checked whether or not the key location says one is
        // needed. A key that opens without it is opened so, and its token
        // then checks the PIN (giving the remaining tries); one that needs
        // it is opened with it, which verifies it on the token.
        keypair.reset(kesta_crypto_privkey_new(attribute.get(), nullptr));
        if (!keypair) {
            if (!kesta_crypto_privkey_attr_needpwd(attribute.get())) return KESTA_PKI_FAIL;
            if (!pin) return KESTA_PKI_E_ARGUMENT;
            keypair.reset(kesta_crypto_privkey_new(attribute.get(), pin));
            if (!keypair) return KESTA_PKI_FAIL;
        } else {
            const int32_t rc = verify_on_device(keypair.get(), pin, tries);
            if (rc != KESTA_PKI_OK) return rc;
        }
    } else {
        return KESTA_PKI_FAIL;
    }
    return KestaPKICertSetCertKeyPair(cert, keypair.get()) == KESTA_PKI_OK ? KESTA_PKI_OK : KESTA_PKI_FAIL;
}

}  // extern "C"
