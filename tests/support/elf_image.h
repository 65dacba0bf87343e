// The loadable segments, program headers and dynamic entries of a shared
// library's bytes, for tests that cut or damage real libraries at chosen
// places.
#pragma once

#include <elf.h>
#include <link.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kesta_test {

struct FileSpan {
    uint64_t offset;
    uint64_t size;
};

// The program headers of the bytes, in order; empty when the bytes do not
// hold a header and program headers of this process's kind.
inline std::vector<ElfW(Phdr)> program_headers(const std::string &library)
{
    ElfW(Ehdr) header;
    if (library.size() < sizeof header) return {};
    std::memcpy(&header, library.data(), sizeof header);
    if (header.e_phentsize != sizeof(ElfW(Phdr)) ||
        header.e_phoff + uint64_t(header.e_phnum) * sizeof(ElfW(Phdr)) > library.size())
        return {};
    std::vector<ElfW(Phdr)> headers(header.e_phnum);
    std::memcpy(headers.data(), library.data() + header.e_phoff, headers.size() * sizeof(ElfW(Phdr)));
    return headers;
}

// Where each PT_LOAD segment lies in the file, in header order.
inline std::vector<FileSpan> loadable_spans(const std::string &library)
{
    std::vector<FileSpan> spans;
    for (const ElfW(Phdr) &segment : program_headers(library))
        if (segment.p_type == PT_LOAD) spans.push_back({segment.p_offset, segment.p_filesz});
    return spans;
}

constexpr size_t kNowhere = ~size_t(0);

// The file offset of the first program header of that type, or kNowhere.
inline size_t program_header_at(const std::string &library, uint32_t type)
{
    ElfW(Ehdr) header;
    const std::vector<ElfW(Phdr)> headers = program_headers(library);
    std::memcpy(&header, library.data(), std::min(library.size(), sizeof header));
    for (size_t i = 0; i < headers.size(); ++i)
        if (headers[i].p_type == type) return header.e_phoff + i * sizeof(ElfW(Phdr));
    return kNowhere;
}

// The file offset of the byte at a virtual address of a loadable segment's
// file bytes, or kNowhere.
inline size_t file_offset(const std::string &library, uint64_t address)
{
    for (const ElfW(Phdr) &s : program_headers(library))
        if (s.p_type == PT_LOAD && address >= s.p_vaddr && address - s.p_vaddr < s.p_filesz)
            return s.p_offset + (address - s.p_vaddr);
    return kNowhere;
}

// The file offset of the first dynamic entry with that tag (DT_NULL: the
// end of the list), or kNowhere.
inline size_t dynamic_entry_at(const std::string &library, int64_t tag)
{
    for (const ElfW(Phdr) &s : program_headers(library)) {
        if (s.p_type != PT_DYNAMIC) continue;
        for (uint64_t at = s.p_offset; at + sizeof(ElfW(Dyn)) <= s.p_offset + s.p_filesz && at + sizeof(ElfW(Dyn)) <= library.size();
             at += sizeof(ElfW(Dyn))) {
            ElfW(Dyn) entry;
            std::memcpy(&entry, library.data() + at, sizeof entry);
            if (entry.d_tag == tag) return at;
            if (entry.d_tag == DT_NULL) break;
        }
    }
    return kNowhere;
}

// The value of the first dynamic entry with that tag (0 without one).
inline uint64_t dynamic_value(const std::string &library, int64_t tag)
{
    const size_t at = dynamic_entry_at(library, tag);
    if (at == kNowhere) return 0;
    ElfW(Dyn) entry;
    std::memcpy(&entry, library.data() + at, sizeof entry);
    return entry.d_un.d_val;
}

// Where the sections of those names lie in the file, as the section headers
// say (readelf -S); sections absent or without bytes in the file are left
// out, and so are all of them when the headers do not lie in the file.
inline std::vector<FileSpan> section_spans(const std::string &library, const std::vector<std::string> &names)
{
    ElfW(Ehdr) header;
    if (library.size() < sizeof header) return {};
    std::memcpy(&header, library.data(), sizeof header);
    const uint64_t count = header.e_shnum;
    if (header.e_shentsize != sizeof(ElfW(Shdr)) || header.e_shoff > library.size() ||
        count > (library.size() - header.e_shoff) / sizeof(ElfW(Shdr)) || header.e_shstrndx >= count)
        return {};
    std::vector<ElfW(Shdr)> sections(count);
    std::memcpy(sections.data(), library.data() + header.e_shoff, count * sizeof(ElfW(Shdr)));
    const ElfW(Shdr) &strings = sections[header.e_shstrndx];
    if (strings.sh_offset > library.size() || strings.sh_size > library.size() - strings.sh_offset) return {};
    const std::string table = library.substr(strings.sh_offset, strings.sh_size);
    std::vector<FileSpan> spans;
    for (const ElfW(Shdr) &s : sections) {
        if (s.sh_name >= table.size() || s.sh_type == SHT_NOBITS || s.sh_size == 0) continue;
        const std::string name = table.c_str() + s.sh_name;
        if (std::find(names.begin(), names.end(), name) == names.end()) continue;
        if (s.sh_offset <= library.size() && s.sh_size <= library.size() - s.sh_offset)
            spans.push_back({s.sh_offset, s.sh_size});
    }
    return spans;
}

}  // namespace kesta_test
