// The loadable segments of a shared library's bytes, for tests that cut a
// real library at chosen places.
#pragma once

#include <elf.h>
#include <link.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kesta_test {

struct FileSpan {
    uint64_t offset;
    uint64_t size;
};

// Where each PT_LOAD segment lies in the file, in header order; empty when
// the bytes do not hold a header and program headers of this process's kind.
inline std::vector<FileSpan> loadable_spans(const std::string &library)
{
    ElfW(Ehdr) header;
    if (library.size() < sizeof header) return {};
    std::memcpy(&header, library.data(), sizeof header);
    if (header.e_phentsize != sizeof(ElfW(Phdr)) ||
        header.e_phoff + uint64_t(header.e_phnum) * sizeof(ElfW(Phdr)) > library.size())
        return {};
    std::vector<FileSpan> spans;
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        ElfW(Phdr) segment;
        std::memcpy(&segment, library.data() + header.e_phoff + i * sizeof segment, sizeof segment);
        if (segment.p_type == PT_LOAD) spans.push_back({segment.p_offset, segment.p_filesz});
    }
    return spans;
}

}  // namespace kesta_test
