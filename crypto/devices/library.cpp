// Start and stop of the device layer: the process-wide locks, the software
// device's key-pair table and the certificate layer's trust-and-store state,
// made once, in this order, by the first call that needs them.
#include "devices.h"

#include <mutex>

// Hooks of later parts of the library. Until the software device and the
// certificate layer bring their own set-up, theirs is a step that always
// succeeds.
extern "C" {
__attribute__((weak)) int kesta_softdevice_table_setup(void) { return 1; }
__attribute__((weak)) void kesta_softdevice_table_teardown(void) {}
__attribute__((weak)) int kesta_trust_state_setup(void) { return 1; }
__attribute__((weak)) void kesta_trust_state_teardown(void) {}
}

namespace kesta::devices {

namespace {

Library state;
bool started = false;
std::once_flag start_once;

void free_locks()
{
    for (kesta_lock **lock : {&state.driver_cache, &state.pin_cache, &state.trust_environment, &state.curve_table}) {
        kesta_lock_free(*lock);
        *lock = nullptr;
    }
}

// Any failing step releases what the earlier ones made; the library then
// refuses every call for the life of the process, as a failed load would.
void start()
{
    state.driver_cache = kesta_lock_new();
    state.pin_cache = kesta_lock_new();
    state.trust_environment = kesta_lock_new();
    state.curve_table = kesta_lock_new();
    if (!state.driver_cache || !state.pin_cache || !state.trust_environment || !state.curve_table) {
        free_locks();
        return;
    }
    if (kesta_softdevice_table_setup() != 1) {
        free_locks();
        return;
    }
    if (kesta_trust_state_setup() != 1) {
        kesta_softdevice_table_teardown();
        free_locks();
        return;
    }
    started = true;
}

// At unload: loaded drivers are neither ended nor unloaded.
__attribute__((destructor)) void stop()
{
    if (!started) return;
    started = false;
    kesta_trust_state_teardown();
    kesta_softdevice_table_teardown();
    free_locks();
}

}  // namespace

const Library *library()
{
    std::call_once(start_once, start);
    return started ? &state : nullptr;
}

}  // namespace kesta::devices
