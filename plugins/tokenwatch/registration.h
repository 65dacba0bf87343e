// Registration of token certificates in the system "my" store and the
// library's own "my" store, and the clearing of both at start.
//
// At start, before the first detection: clearSystemMyStore() removes every
// system "my" entry whose key provider is KESTA_PKI_PROV_NAME, then
// clearKestaMyStore() removes the library's "my" entries whose key pair lies
// on a token; the first detection registers the tokens present again.
#ifndef KESTA_TOKENWATCH_REGISTRATION_H
#define KESTA_TOKENWATCH_REGISTRATION_H

#include <kesta/cert.h>

#include <cstdint>
#include <utility>
#include <vector>

class Certificate;

// The library's "my" store opened once for the registrations and
// unregistrations of many certificates (a token's at a detection) and saved
// once: Certificate::reg and unreg given the batch change its store in
// memory; commit (or the end of the batch) saves it when anything changed.
// When the save fails, every certificate the batch changed gets its
// registered flag back. The certificates must outlive the batch; one thread
// uses a batch.
//
//   RegistrationBatch batch;
//   for (auto &c : certs) c->reg(&batch);
//   bool saved = batch.commit();
class RegistrationBatch {
public:
    RegistrationBatch() = default;
    ~RegistrationBatch() { commit(); }
    RegistrationBatch(const RegistrationBatch &) = delete;
    RegistrationBatch &operator=(const RegistrationBatch &) = delete;

    // The store, opened on first use; null when it cannot be opened.
    KESTA_PKI_CERT_STORE *store();
    // Saves the changes and closes the store; true when there was nothing to
    // save or the file took it.
    bool commit();

private:
    friend class Certificate;
    void changed(Certificate *cert, bool registeredBefore) { changes_.emplace_back(cert, registeredBefore); }

    KESTA_PKI_CERT_STORE *store_ = nullptr;
    bool opened_ = false;
    std::vector<std::pair<Certificate *, bool>> changes_;
};

// Number of entries removed, -1 when the store cannot be read.
int32_t ClearMSCertStore();
// Entries of other key locations (a PFX import, an installation) stay.
int32_t ClearKESTACertStore();

#endif
