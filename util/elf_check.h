// What the library loader checks of a shared library's bytes before the
// dynamic loader reads them; not part of the public API.
#pragma once

#include <cstdint>

namespace kesta::elf {

// What the checks learnt of a library that passed them.
struct Facts {
    // A run path or a needed name says $ORIGIN (or ${ORIGIN}): the library
    // finds libraries beside it, so it must be loaded under a name whose
    // folder is its own.
    bool uses_origin = false;
};

// 0 when the file behind fd (size bytes, read with pread only) is a shared
// library of this process's kind in which everything the dynamic loader
// reads and writes before running any of its code lies where the loader
// will find it: each loadable segment inside the file, the dynamic section
// (ended by DT_NULL) inside one of them, the string, symbol, hash, version
// and relocation tables it names inside their file bytes, every relocation
// target inside a writable segment, every symbol index below the symbol
// count, the initialisers inside executable code. Else ENOEXEC (ENOMEM when
// memory ran out). The work is linear in the size of the file.
int check_library(int fd, uint64_t size, Facts *facts);

}  // namespace kesta::elf
