// Attributes of the programs the suite starts: a clean signal state, so that
// what a process ignores or blocks for itself never reaches them.
#include "internal.h"

#include <csignal>

extern "C" {

KESTA_EXPORT int kesta_spawnattr_init(posix_spawnattr_t *attr)
try {
    if (!attr || posix_spawnattr_init(attr) != 0) return 0;
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    // SIGKILL and SIGSTOP are in the full set; posix_spawn skips what it
    // cannot set, and the rest are reset in the child before it runs.
    if (posix_spawnattr_setsigdefault(attr, &all) == 0 && posix_spawnattr_setsigmask(attr, &none) == 0 &&
        posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0)
        return 1;
    posix_spawnattr_destroy(attr);
    return 0;
} KESTA_ON_NO_MEMORY(0)

}  // extern "C"
