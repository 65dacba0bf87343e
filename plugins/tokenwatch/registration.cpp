// Certificate::reg and unreg, and the start-up clearing of both stores.
#include "registration.h"

#include "device.h"
#include "log.h"

#include <kesta/platform.h>

#include <cstring>

namespace {

// Opens the library's user "my" store on construction and closes it on destruction if the open
// succeeded, so every return of ClearKESTACertStore closes it. store stays null when the open
// fails, and callers must check it.
struct MyStore {
    KESTA_PKI_CERT_STORE *store = KestaPKICertOpenStore(KESTA_CERT_STORE_USER, "my");
    ~MyStore()
    {
        if (store) KestaPKICertCloseStore(store);
    }
};

// Whether the certificate's private-key attribute names a key pair on a
// token device (what registration writes): provider KESTA_PRIVKEY_PROVIDER_DEVICE
// at a location "<device type>#<serial>" of a type above 0 (0 is the
// software device, whose keys live only in memory).
bool keyOnToken(KESTA_PKI_CERT *cert)
{
    void *value = nullptr;
    if (kesta_cert_getattribute(cert, KESTA_PKI_CERT_ATTR_PRIVKEY_INFO, &value) != 1 || !value) return false;
    auto *attr = static_cast<kesta_privkey_attr *>(value);
    bool token = false;
    char *provider = nullptr;
    int32_t length = 0;
    if (attr->provider && kesta_ustring_toutf8(attr->provider, &provider, &length) == 1 && provider &&
        !std::strcmp(provider, KESTA_PRIVKEY_PROVIDER_DEVICE) && attr->location) {
        char *end = nullptr;
        // Location "3#A1B2" gives type 3 with end on '#', so the result is true. "0#A1B2" fails
        // type > 0, "3" has no '#' after the digits, and "x#1" parses no digits, leaving end at
        // the start.
        const long type = std::strtol(attr->location, &end, 10);
        token = end != attr->location && *end == '#' && type > 0;
    }
    // Both the converted provider and the attribute are freed whichever way the test went.
    kesta_free(provider);
    kesta_crypto_privkey_attr_free(attr);
    return token;
}

}  // namespace

KESTA_PKI_CERT_STORE *RegistrationBatch::store()
{
    // opened_ marks that an open was tried, so a failed open (null store) is not retried for the
    // rest of the batch; each later reg or unreg then gets null and fails.
    if (!opened_) {
        opened_ = true;
        store_ = KestaPKICertOpenStore(KESTA_CERT_STORE_USER, "my");
    }
    return store_;
}

bool RegistrationBatch::commit()
{
    bool saved = true;
    // Nothing is saved when no store was opened or no reg/unreg succeeded, since only successful
    // ones record a change; that case counts as saved.
    if (store_ && !changes_.empty()) {
        saved = kesta_cert_store_save(store_) == 1;
        if (!saved) {
            TW_LOG(TW_LOG_ERROR, "RegistrationBatch::commit(), the store could not be saved; certificates not changed: ", int32_t(changes_.size()));
            // From the last change back, so that a certificate changed twice
            // ends with the flag it had before the first.
            for (auto it = changes_.rbegin(); it != changes_.rend(); ++it) it->first->registered_ = it->second;
        }
    }
    // Resets the batch so it can be used again; the destructor's own commit then finds nothing and
    // returns true.
    changes_.clear();
    if (store_) KestaPKICertCloseStore(store_);
    store_ = nullptr;
    opened_ = false;
    return saved;
}

bool Certificate::reg(RegistrationBatch *batch)
{
    // With a batch, the result only says the in-memory change was made; whether it reaches the
    // file depends on the batch's commit.
    if (batch) return regInto(*batch);
    // One certificate: its own opening of the store, saved at once.
    RegistrationBatch own;
    const bool registered = regInto(own);
    // own.commit() runs first and always, so the store is closed even when regInto failed; the
    // result is true only when the change was both made and saved.
    return own.commit() && registered;
}

bool Certificate::regInto(RegistrationBatch &batch)
{
    TW_LOG(TW_LOG_TRACE, "Certificate::reg()", 0);
    // A refused certificate touches neither store and keeps its registered_ flag.
    if (!qualifies()) {
        TW_LOG(TW_LOG_TRACE, "Certificate::reg() failed.", 0);
        return false;
    }
    if (provInfo_) {
        TW_LOG(TW_LOG_TRACE, "Certificate is supported by csp", 0);
        std::string friendly = utf8FromWide(friendlyName_);
        kesta_sysstore_cert entry{};
        entry.der = der_.data();
        entry.der_length = int32_t(der_.size());
        entry.friendly_name = friendly.empty() ? nullptr : friendly.data();
        entry.container_name = provInfo_->container.data();
        entry.provider_name = provInfo_->provider.data();
        entry.provider_type = provInfo_->providerType;
        entry.flags = provInfo_->flags;
        entry.key_spec = provInfo_->keySpec;
        // When the system store refuses the entry, the function returns before the library's store
        // is opened.
        if (kesta_sysstore_put(KESTA_SYSSTORE_USER, &entry) != 1) {
            // Never in the library's store alone: both or neither.
            TW_LOG(TW_LOG_TRACE, "certificate::reg() failed", 0);
            registered_ = false;
            return false;
        }
    } else {
        TW_LOG(TW_LOG_TRACE, "Certificate is not supported by csp", 0);
    }
    KESTA_PKI_CERT_STORE *store = batch.store();
    if (!store) {
        TW_LOG(TW_LOG_ERROR, "KestaPKICertOpenStore() return 0 ", 0);
        TW_LOG(TW_LOG_TRACE, "Certificate::reg() failed.", 0);
        registered_ = false;
        return false;
    }
    TW_LOG(TW_LOG_TRACE, "Certificate::reg( KESTA_PKI_CERT_STORE hStore )", 0);
    // The store is a list: an entry already there is replaced, not doubled.
    // The batch saves the store; until then the change is in memory only.
    kesta_cert_store_delete(store, handle_);
    const bool added = kesta_cert_store_addcert(store, handle_) == 1;
    TW_LOG(TW_LOG_TRACE, "Certificate::reg(hStore),KestaPKICertGetStoreCertCount() return ",
           KestaPKICertGetStoreCertCount(store));
    if (added) {
        // The flag from before this change is recorded first, so a failed commit can put it back.
        batch.changed(this, registered_);
        registered_ = true;
    }
    return added;
}

bool Certificate::unreg(RegistrationBatch *batch)
{
    if (batch) return unregInto(*batch);
    RegistrationBatch own;
    const bool removed = unregInto(own);
    return own.commit() && removed;
}

bool Certificate::unregInto(RegistrationBatch &batch)
{
    TW_LOG(TW_LOG_TRACE, "Certificate::unreg()", 0);
    bool systemDone = true;
    if (provInfo_) {
        TW_LOG(TW_LOG_TRACE, "Certificate is supported by csp", 0);
        // Without provider information there is no system entry and that half counts as done; with
        // it, an empty DER fails the unregistration.
        systemDone = !der_.empty() && kesta_sysstore_delete(KESTA_SYSSTORE_USER, der_.data(), int32_t(der_.size())) == 1;
    }
    KESTA_PKI_CERT_STORE *store = batch.store();
    if (!store) TW_LOG(TW_LOG_ERROR, "KestaPKICertOpenStore() return 0 ", 0);
    const bool kestaDone = store && handle_ && kesta_cert_store_delete(store, handle_) == 1;
    // Only when both stores succeeded is the change recorded and the flag cleared; a half success
    // returns false and leaves registered_ as it was.
    if (systemDone && kestaDone) {
        batch.changed(this, registered_);
        registered_ = false;
        return true;
    }
    return false;
}

int32_t ClearMSCertStore()
{
    TW_LOG(TW_LOG_TRACE, "CUSBKeyFrame::ClearMSCertStore", 0);
    kesta_sysstore_cert *certs = nullptr;
    int32_t count = 0;
    // Reads every entry of the user system store into one array, which is freed after the loop.
    if (kesta_sysstore_read(KESTA_SYSSTORE_USER, &certs, &count) != 1) {
        TW_LOG(TW_LOG_TRACE, "CUSBKeyFrame::ClearMSCertStore failed.", 0);
        return -1;
    }
    int32_t removed = 0;
    for (int32_t i = 0; i < count; ++i) {
        const kesta_sysstore_cert &c = certs[i];
        // Entries of other providers, and those whose deletion fails, are left in place and not
        // counted.
        if (c.provider_name && !std::strcmp(c.provider_name, KESTA_PKI_PROV_NAME) &&
            kesta_sysstore_delete(KESTA_SYSSTORE_USER, c.der, c.der_length) == 1)
            ++removed;
    }
    kesta_sysstore_certs_free(certs, count);
    TW_LOG(TW_LOG_TRACE, "CUSBKeyFrame::ClearMSCertStore successed.", 0);
    return removed;
}

int32_t ClearKESTACertStore()
{
    TW_LOG(TW_LOG_TRACE, "CUSBKeyFrame::ClearKESTACertStore", 0);
    MyStore my;
    if (!my.store) {
        TW_LOG(TW_LOG_TRACE, "CUSBKeyFrame::ClearKESTACertStore,failed to open kesta store", 0);
        return -1;
    }
    const int32_t n = KestaPKICertGetStoreCertCount(my.store);
    TW_LOG(TW_LOG_TRACE, "KestaPKICertGetStoreCertCount is ", n);
    int32_t removed = 0;
    for (int32_t i = n - 1; i >= 0; --i) {  // from the end, so lower indices stay valid
        KESTA_PKI_CERT *cert = KestaPKICertGetStoreCert(my.store, i);
        // Only certificates whose key pair keyOnToken places on a device are deleted; each fetched
        // certificate is freed, whether deleted or not.
        if (cert && keyOnToken(cert) && KestaPKICertDeleteStoreCert(my.store, cert) == 1) ++removed;
        KestaPKICertFreeCert(cert);
    }
    TW_LOG(TW_LOG_TRACE, "CUSBKeyFrame::ClearKESTACertStore successed.", 0);
    return removed;
}
