// What the device layer's hash, MAC and cipher objects share: where an
// object's driver entries come from, the one log-in before a second try, and
// the search for a device that runs an algorithm.
#pragma once

#include "devices.h"
#include "login.h"

namespace kesta::devices {

// The entries of the driver that made an object: the software device's when
// the object runs there, else those of the device's own driver.
inline const kesta_device_functions &ObjectFunctions(KESTA_PKI_DEVICE device, int32_t on_software)
{
    return on_software ? software_driver.fn : device->driver->fn;
}

// Whether a token that refused to make an object may be asked once more: it
// must log in, automatic prompts are not switched off, and the log-in with
// the log-in prompt succeeded.
inline bool LoggedInForRetry(KESTA_PKI_DEVICE device)
{
    return device->must_login && !(device->flags & KESTA_PKI_DEVFLAG_NO_UI) &&
           LoginDevice(device, KESTA_PKI_PROMPT_LOGIN) == kLoginOk;
}

// A key of `length` bytes that the call may take: present unless empty, and
// short enough that its length in bits fits the algorithm queries.
inline bool KeyLengthFits(const unsigned char *key, int32_t length)
{
    return length >= 0 && length <= INT32_MAX / 8 && (key || length == 0);
}

// A new object on the software device when it supports the algorithm, else
// on the first device of the registry that does (its result, even NULL).
template <class Make>
auto FirstSupporting(int32_t algorithm, int32_t bits, int32_t operation, const void *param, Make make)
    -> decltype(make(KESTA_PKI_DEVICE{}))
{
    KESTA_PKI_DEVICE soft = KestaPKICryptoGetPseudoDevice();
    if (!soft) return nullptr;
    if (IsAlgorithmSupported(soft, algorithm, bits, operation, param)) return make(soft);
    KESTA_PKI_DEVICE_LIST list = KestaPKICryptoGetAllDevices(-1, 0);
    if (!list) return nullptr;
    decltype(make(soft)) result = nullptr;
    for (int32_t i = 0, n = KestaPKICryptoGetDeviceCount(list); i < n; ++i) {
        KESTA_PKI_DEVICE device = KestaPKICryptoGetDevice(list, i);
        if (!device) continue;
        bool supported = IsAlgorithmSupported(device, algorithm, bits, operation, param);
        if (supported) result = make(device);
        KestaPKICryptoFreeDevice(device);
        if (supported) break;
    }
    KestaPKICryptoFreeDevices(list);
    return result;
}

}  // namespace kesta::devices
