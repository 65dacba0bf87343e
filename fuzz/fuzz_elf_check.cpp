// The checks the library loader makes of a library's bytes before handing
// it to the dynamic loader, on any file: every offset, size, count and
// chain of the input is hostile, yet the checks read only through the
// descriptor into their own bounded buffers, end (the hash and version
// chains included) and answer 0, ENOEXEC or ENOMEM; the sanitizers report
// any read or write outside their memory.
#include "elf_check.h"

#include "fuzz.h"

#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const int fd = memfd_create("fuzz_elf_check", MFD_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(ftruncate(fd, 0) == 0);
    FUZZ_CHECK(size == 0 || pwrite(fd, data, size, 0) == ssize_t(size));
    kesta::elf::Facts facts;
    const int answer = kesta::elf::check_library(fd, size, &facts);
    FUZZ_CHECK(answer == 0 || answer == ENOEXEC || answer == ENOMEM);
    // The same bytes give the same answer: nothing is left over from the last.
    kesta::elf::Facts again;
    FUZZ_CHECK(kesta::elf::check_library(fd, size, &again) == answer && again.uses_origin == facts.uses_origin);
    return 0;
}
