// The process's trust-environment record: the trust-anchor and CA slots and
// the certificate-selection configuration, guarded by the environment lock
// (the library lock that also guards the device flag word). The trust model
// has its own lock; the two are never held together.
#pragma once

#include <kesta/cert.h>

#include <cstdint>

namespace kesta::trust {

struct Environment {
    KESTA_PKI_CERT_STORE *anchors[2] = {nullptr, nullptr};
    KESTA_PKI_CERT_STORE *cas[2] = {nullptr, nullptr};
    kesta_json *selection = nullptr;  // none until an application sets one
};

// The record and its lock; NULL when the library could not start.
Environment *environment();
kesta_lock *environment_lock();

// A number that changes whenever the trust anchors or CA certificates the
// environment hands out may have changed (the slots, the trust model, the
// library's start and stop): what is built from them can be kept while it
// stays the same. Read it before reading the environment.
uint64_t generation();

}  // namespace kesta::trust
