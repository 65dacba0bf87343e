// Processor features the primitives choose their code paths by. The
// hardware paths exist only in x86-64 builds; a build with
// KESTA_CRYPTO_PORTABLE_ONLY (the tests of the table code use one) leaves
// them out, so the portable code is what runs there.
#pragma once

#if defined(__x86_64__) && !defined(KESTA_CRYPTO_PORTABLE_ONLY)
#define KESTA_X86_ACCEL 1
#else
#define KESTA_X86_ACCEL 0
#endif

namespace kesta::cpu {

struct Features {
    bool aes = false;  // AES-NI with SSE4.1 (which brings SSSE3's byte shuffle)
    bool sha = false;  // SHA extensions with SSE4.1
    bool ifma = false; // AVX-512 F, VL and IFMA, with the ZMM state enabled by the OS
    bool bmi2 = false; // BMI2 (rorx: rotations into another register)
};

// What CPUID reports; all false where KESTA_X86_ACCEL is 0.
Features detect();

// Read once per process, on first use (so also right for static initialisers).
inline const Features &features()
{
    static const Features f = detect();
    return f;
}

inline bool has_aes() { return features().aes; }
inline bool has_sha() { return features().sha; }
inline bool has_ifma() { return features().ifma; }
inline bool has_bmi2() { return features().bmi2; }

}  // namespace kesta::cpu
