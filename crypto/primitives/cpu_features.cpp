// The processor's features from CPUID.
#include "cpu_features.h"

#if KESTA_X86_ACCEL
#include <cpuid.h>
#endif

namespace kesta::cpu {

Features detect()
{
    Features f;
#if KESTA_X86_ACCEL
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
    const bool sse41 = (c >> 19) & 1;
    f.aes = sse41 && ((c >> 25) & 1);
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) f.sha = sse41 && ((b >> 29) & 1);
#endif
    return f;
}

}  // namespace kesta::cpu
