// Helpers of the software device's tests: its entries through the static
// driver record, and a key pair's exported blob.
#pragma once

#include <kesta/crypto.h>
#include <kesta/device.h>

#include "crypto/devices/devices.h"
#include "support/peer.h"

namespace softtest {

using kesta_test::Bytes;

inline const kesta_device_functions &fn() { return KestaPKICryptoGetPseudoDevice()->driver->fn; }

// The "_KEYPAIR" blob of a key pair, or nothing when it cannot be exported.
inline Bytes export_keypair(kesta_drv_keypair *kp)
{
    int32_t length = 0;
    if (fn().DeviceExportKeypair(kp, nullptr, 0, &length) != 1) return {};
    Bytes blob(static_cast<size_t>(length));
    if (fn().DeviceExportKeypair(kp, blob.data(), length, &length) != 1) return {};
    return blob;
}

}  // namespace softtest
