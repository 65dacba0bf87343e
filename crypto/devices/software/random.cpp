// Random numbers: the library's generator, seeded with a token's own random
// bytes when the device has them.
#include "softdevice.h"

#include <cstring>

namespace {

constexpr int32_t kSeedCapacity = 256;

// How many bytes a token is asked for to seed a request of length bytes.
int32_t seed_length(int32_t length)
{
    if (length > 512) return kSeedCapacity;
    if (length > 128) return length / 4;
    return length / 2;
}

}  // namespace

namespace kesta::softdevice {

int32_t DeviceGenerateRandom(kesta_drv_device *, int32_t length, unsigned char *buffer)
{
    if (length < 0) return KESTA_PKI_E_ARGUMENT;
    if (length == 0) return KESTA_PKI_OK;
    if (!buffer) return KESTA_PKI_E_ARGUMENT;
    return kesta_crypto_prng_getrand(buffer, length) == 1 ? KESTA_PKI_OK : KESTA_PKI_FAIL;
}

}  // namespace kesta::softdevice

extern "C" KESTA_EXPORT int32_t KestaPKICryptoGenerateRandom(KESTA_PKI_DEVICE device, int32_t length,
                                                             unsigned char *buffer)
{
    if (!device) return KESTA_PKI_E_NULL_HANDLE;
    if (length < 0) return KESTA_PKI_E_ARGUMENT;
    if (length == 0) return KESTA_PKI_OK;
    if (!buffer) return KESTA_PKI_E_ARGUMENT;
    kesta_crypto_prng_init();
    auto token = device->driver->fn.DeviceGenerateRandom;
    if (device != KestaPKICryptoGetPseudoDevice() && token) {
        unsigned char seed[kSeedCapacity];
        int32_t n = seed_length(length);
        if (n > 0 && token(device->device, n, seed) == 1) kesta_crypto_prng_seed(seed, n);
        kesta_cleanse(seed, sizeof seed);  // a plain memset of a dying buffer may be dropped
    }
    return kesta_crypto_prng_getrand(buffer, length) == 1 ? KESTA_PKI_OK : KESTA_PKI_FAIL;
}
