// Key-pair handles: one private key with its public half, on a device
// (kind 1) or behind a key provider (kind 0).
#pragma once

#include "devices.h"

struct kesta_pki_keypair {
    int32_t kind;                  // KESTA_PKI_KEYPAIR_DEVICE or _PROVIDER
    int32_t permitted;             // KESTA_PKI_KEYOP_* bits; -1 for device key pairs
    void *provider_key;            // kind 0: the provider's key object
    void *provider;                // kind 0: the provider record
    KESTA_PKI_DEVICE device;       // kind 1: one reference held
    kesta_drv_keypair *keypair;    // kind 1: the driver's key pair, owned
    void *hash;                    // kind 1: hash object of a signature begun through the provider interface
    int32_t signature_number;      // kind 1: -1 until such a signature begins
    int32_t temporary;             // kind 1: not stored under a label
    volatile int32_t references;
};

namespace kesta::devices {

// A new kind-1 handle that takes over the driver's key pair, or NULL (the
// driver key pair is then still the caller's).
KESTA_PKI_KEYPAIR NewKeypairHandle(KESTA_PKI_DEVICE device, kesta_drv_keypair *keypair, int32_t temporary);

// The driver key pair of a kind-1 handle's device, released through its driver.
void ReleaseDriverKeypair(KESTA_PKI_DEVICE device, kesta_drv_keypair *keypair);

}  // namespace kesta::devices

// Later parts of the library release what a key pair holds of theirs: the
// provider key of a kind-0 handle and the hash object of a kind-1 signature.
extern "C" {
void kesta_provider_key_release(KESTA_PKI_KEYPAIR keypair);
void kesta_keypair_hash_release(void *hash);
}
