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
    const bool osxsave = (c >> 27) & 1;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return f;
    f.sha = sse41 && ((b >> 29) & 1);
    f.bmi2 = (b >> 8) & 1;
    const bool avx512f = (b >> 16) & 1, avx512ifma = (b >> 21) & 1, avx512vl = (b >> 31) & 1;
    if (osxsave && avx512f && avx512ifma && avx512vl) {
        // the OS must save the SSE, AVX and the three AVX-512 state components
        unsigned lo, hi;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        f.ifma = (lo & 0xE6) == 0xE6;
    }
#endif
    return f;
}

}  // namespace kesta::cpu
