// The PKCS #7 padding check of block-cipher decryption under valgrind's memcheck: the
// decrypted block is marked undefined, so a branch or an address that depends
// on its bytes is reported as a use of an uninitialised value. A control
// check that stops at the first bad byte must be reported, which shows the
// method sees such uses. Built without sanitizers, optimised.
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>

#include "primitives/pkcs7_padding.h"

namespace {

struct Case {
    const char *name;
    unsigned char block[16];
    int expected;
};

// Stops at the first byte that does not hold the count.
int __attribute__((noinline)) early_exit_check(const unsigned char *block, int size)
{
    int n = block[size - 1];
    if (n == 0 || n > size) return 0;
    for (int i = size - n; i < size; ++i)
        if (block[i] != n) return 0;
    return n;
}

}  // namespace

int main()
{
    if (RUNNING_ON_VALGRIND == 0) {
        std::puts("not under valgrind: nothing checked");
        return 0;
    }
    const Case cases[] = {
        {"1", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 1}, 1},
        {"3", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 3, 3, 3}, 3},
        {"16", {16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16}, 16},
        {"0", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0}, 0},
        {"17", {17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17}, 0},
        {"bad inside", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 4, 4, 3, 4, 4, 4}, 0},
        {"bad first", {15, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16}, 0},
    };
    int failures = 0;
    unsigned control = 0;
    for (const Case &c : cases) {
        unsigned char block[16];
        std::memcpy(block, c.block, sizeof block);
        VALGRIND_MAKE_MEM_UNDEFINED(block, sizeof block);
        const unsigned before = VALGRIND_COUNT_ERRORS;
        int n = kesta::cipher::Pkcs7PaddingLength(block, 16);
        const unsigned found = VALGRIND_COUNT_ERRORS - before;
        int early = early_exit_check(block, 16);
        control += VALGRIND_COUNT_ERRORS - before - found;
        VALGRIND_MAKE_MEM_DEFINED(&n, sizeof n);
        VALGRIND_MAKE_MEM_DEFINED(&early, sizeof early);
        if (found || n != c.expected) {
            std::printf("case %s: %u secret-dependent uses, result %d (want %d)\n", c.name, found, n, c.expected);
            ++failures;
        }
    }
    if (control == 0) {
        std::puts("the control check was not reported: memcheck sees nothing here");
        ++failures;
    }
    return failures == 0 ? 0 : 1;
}
