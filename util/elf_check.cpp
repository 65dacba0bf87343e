// The checks of a shared library's bytes that the library loader makes
// before handing the file to the dynamic loader. The dynamic loader trusts
// what it reads: a program header, dynamic entry, hash chain or relocation
// that points outside the mapped segments makes it read or write there, and
// the process ends with SIGSEGV before any error can be returned. Everything
// it reads before running the library's code is checked here first, from
// the descriptor that is then loaded, with pread into bounded buffers.
#include "elf_check.h"

#include <elf.h>
#include <errno.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

// This library's own ELF header: what a library must match to be loaded
// into this process (class, byte order, machine).
extern "C" const ElfW(Ehdr) __ehdr_start;

namespace kesta::elf {
namespace {

// The most program headers a library may have; real ones have about a dozen.
constexpr uint16_t kMaxProgramHeaders = 256;
// The longest run path or needed name read to look for $ORIGIN.
constexpr uint64_t kMaxName = 65536;

// The relocation types whose addend is code the dynamic loader calls (an
// IFUNC resolver), and whose target is two words, on the machines built for;
// the relative type, which the loader applies without a look at the type to
// the first DT_RELACOUNT (DT_RELCOUNT) relocations; and the PLT slot type,
// which with those two is all that lazy binding accepts in the PLT's table.
#if defined(__x86_64__)
constexpr uint32_t kIrelative = R_X86_64_IRELATIVE;
constexpr uint32_t kTlsDescriptor = R_X86_64_TLSDESC;
constexpr uint32_t kRelative = R_X86_64_RELATIVE;
constexpr uint32_t kJumpSlot = R_X86_64_JUMP_SLOT;
constexpr bool kRelaOnly = true;  // the loader knows only RELA here
#elif defined(__aarch64__)
constexpr uint32_t kIrelative = R_AARCH64_IRELATIVE;
constexpr uint32_t kTlsDescriptor = R_AARCH64_TLSDESC;
constexpr uint32_t kRelative = R_AARCH64_RELATIVE;
constexpr uint32_t kJumpSlot = R_AARCH64_JUMP_SLOT;
constexpr bool kRelaOnly = true;
#else
// Machines whose types are not listed here: the relative and PLT type checks
// are left out.
constexpr uint32_t kIrelative = ~0u;
constexpr uint32_t kTlsDescriptor = ~0u;
constexpr uint32_t kRelative = ~0u;
constexpr uint32_t kJumpSlot = ~0u;
constexpr bool kRelaOnly = false;
#endif
constexpr bool kKnownTypes = kRelative != ~0u;

// The parts of a relocation's info word and a symbol's info byte in this
// process's class.
#if __ELF_NATIVE_CLASS == 64
uint32_t relocation_type(uint64_t info) { return uint32_t(ELF64_R_TYPE(info)); }
uint64_t relocation_symbol(uint64_t info) { return ELF64_R_SYM(info); }
unsigned symbol_type(unsigned char info) { return ELF64_ST_TYPE(info); }
unsigned symbol_binding(unsigned char info) { return ELF64_ST_BIND(info); }
#else
uint32_t relocation_type(uint64_t info) { return uint32_t(ELF32_R_TYPE(info)); }
uint64_t relocation_symbol(uint64_t info) { return ELF32_R_SYM(info); }
unsigned symbol_type(unsigned char info) { return ELF32_ST_TYPE(info); }
unsigned symbol_binding(unsigned char info) { return ELF32_ST_BIND(info); }
#endif

// Reads exactly n bytes at offset; false for a short file or a failed read.
bool read_at(int fd, void *buffer, size_t n, uint64_t offset)
{
    auto *p = static_cast<unsigned char *>(buffer);
    while (n > 0) {
        const ssize_t got = pread(fd, p, n, off_t(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= size_t(got);
        offset += uint64_t(got);
    }
    return true;
}

struct Segment {
    uint64_t vaddr, memsz, offset, filesz;
    uint32_t flags;
};

// A dynamic entry's value, and whether the entry was there (the last of a
// tag counts, as for the dynamic loader).
struct Tag {
    bool present = false;
    uint64_t value = 0;
};

// What a step of a walk over a table answers.
enum class Step { kNext, kDone, kBad };

class Checker {
public:
    Checker(int fd, uint64_t size) : fd_(fd), size_(size) {}

    bool check(Facts *facts);

private:
    bool program_headers();
    bool dynamic_entries();
    bool strings(Facts *facts);
    bool symbol_count();
    bool gnu_hash();
    bool sysv_hash();
    bool relocations();
    bool symbols();
    bool versions();

    // The segment whose file bytes (file) or memory (!file) hold
    // [address, address + n), or nullptr.
    const Segment *holding(uint64_t address, uint64_t n, bool file) const
    {
        for (const Segment &s : loads_) {
            const uint64_t limit = file ? s.filesz : s.memsz;
            if (address >= s.vaddr && address - s.vaddr <= limit && n <= limit - (address - s.vaddr)) return &s;
        }
        return nullptr;
    }
    bool executable(uint64_t address) const
    {
        const Segment *s = holding(address, 1, false);
        return s && (s->flags & PF_X);
    }
    // A relocation may write there: a writable segment (any segment of a
    // library with text relocations, which the loader makes writable).
    bool writable(uint64_t address, uint64_t n) const
    {
        const Segment *s = holding(address, n, false);
        return s && (textrel_ || (s->flags & PF_W));
    }
    bool read(uint64_t address, void *out, size_t n) const
    {
        const Segment *s = holding(address, n, true);
        return s && read_at(fd_, out, n, s->offset + (address - s->vaddr));
    }
    // Calls f(entry, index) for count entries of T from address, all of
    // which must lie in one segment's file bytes; count ~0 walks until f
    // answers kDone, to the end of that segment at most.
    template <class T, class F>
    bool each(uint64_t address, uint64_t count, F f) const
    {
        const Segment *s = holding(address, 0, true);
        if (!s) return false;
        const uint64_t room = (s->filesz - (address - s->vaddr)) / sizeof(T);
        const bool open = count == ~uint64_t(0);
        if (open) count = room;
        else if (count > room) return false;
        uint64_t offset = s->offset + (address - s->vaddr);
        T batch[16384 / sizeof(T)];
        for (uint64_t i = 0; i < count;) {
            const size_t n = size_t(std::min<uint64_t>(count - i, std::size(batch)));
            if (!read_at(fd_, batch, n * sizeof(T), offset)) return false;
            for (size_t k = 0; k < n; ++k, ++i) {
                const Step step = f(batch[k], i);
                if (step == Step::kBad) return false;
                if (step == Step::kDone) return true;
            }
            offset += n * sizeof(T);
        }
        return !open;  // an open walk that found no end ran off its segment
    }
    // [address, address + size) in one segment's file bytes.
    bool table(const Tag &address, const Tag &size) const
    {
        return !address.present || holding(address.value, size.value, true);
    }
    bool string_at(uint64_t offset) const { return strtab_.present && offset < strsz_.value; }

    const int fd_;
    const uint64_t size_;
    std::vector<Segment> loads_;
    Segment dynamic_{};
    bool textrel_ = false;
    Tag strtab_, strsz_, symtab_, syment_, hash_, gnu_hash_, rela_, relasz_, relaent_, rel_, relsz_, relent_,
        jmprel_, pltrelsz_, pltrel_, relr_, relrsz_, relrent_, pltgot_, init_, fini_, init_array_,
        init_arraysz_, fini_array_, fini_arraysz_, preinit_array_, preinit_arraysz_, versym_, verdef_, verneed_,
        relacount_, relcount_;
    uint64_t symbols_ = 0;   // the symbol count
    uint64_t max_symbol_ = 0;  // the highest symbol index a relocation names
    bool names_symbol_ = false;
    std::vector<bool> named_;  // the symbol indices relocations name
    uint32_t max_version_ = 0;  // the highest version index defined or needed
};

bool Checker::program_headers()
{
    ElfW(Ehdr) header;
    if (size_ < sizeof header || !read_at(fd_, &header, sizeof header, 0)) return false;
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return false;
    const ElfW(Ehdr) &own = __ehdr_start;
    if (header.e_ident[EI_CLASS] != own.e_ident[EI_CLASS] || header.e_ident[EI_DATA] != own.e_ident[EI_DATA] ||
        header.e_ident[EI_VERSION] != EV_CURRENT || header.e_machine != own.e_machine || header.e_type != ET_DYN)
        return false;
    if (header.e_phentsize != sizeof(ElfW(Phdr)) || header.e_phnum == 0 || header.e_phnum > kMaxProgramHeaders)
        return false;
    const uint64_t size = uint64_t(header.e_phnum) * sizeof(ElfW(Phdr));
    if (header.e_phoff > size_ || size > size_ - header.e_phoff) return false;
    ElfW(Phdr) headers[kMaxProgramHeaders];
    if (!read_at(fd_, headers, size, header.e_phoff)) return false;
    const std::span<const ElfW(Phdr)> all(headers, header.e_phnum);
    // The loader maps each segment from the file and the whole range from
    // the first to the last one: each must lie inside the file (a file cut
    // short would end the process with SIGBUS), in ascending order without
    // overlapping the one before.
    for (const ElfW(Phdr) &h : all) {
        if (h.p_type != PT_LOAD) continue;
        if (h.p_offset > size_ || h.p_filesz > size_ - h.p_offset || h.p_filesz > h.p_memsz ||
            h.p_memsz > ~uint64_t(0) - h.p_vaddr)
            return false;
        if (!loads_.empty() && h.p_vaddr < loads_.back().vaddr + loads_.back().memsz) return false;
        loads_.push_back({h.p_vaddr, h.p_memsz, h.p_offset, h.p_filesz, h.p_flags});
    }
    if (loads_.empty()) return false;
    // The loader reads the dynamic section, the thread-local image, notes
    // and properties in memory, and makes the RELRO part read-only.
    bool dynamic = false;
    for (const ElfW(Phdr) &h : all) {
        switch (h.p_type) {
        case PT_DYNAMIC:
            if (dynamic) return false;
            dynamic = true;
            dynamic_ = {h.p_vaddr, h.p_memsz, h.p_offset, h.p_filesz, h.p_flags};
            break;
        case PT_TLS:
            if (h.p_filesz > h.p_memsz || !holding(h.p_vaddr, h.p_filesz, false)) return false;
            break;
        case PT_GNU_RELRO:
        case PT_NOTE:
        case PT_GNU_PROPERTY:
        case PT_PHDR:
        case PT_GNU_EH_FRAME:
            if (!holding(h.p_vaddr, h.p_memsz, false)) return false;
            break;
        default:
            break;
        }
    }
    if (!dynamic) return false;
    // Its entries are read where PT_DYNAMIC says, and written (relocated in
    // place) when it says it is writable.
    const Segment *in = holding(dynamic_.vaddr, dynamic_.filesz, true);
    return in && dynamic_.filesz >= sizeof(ElfW(Dyn)) && (!(dynamic_.flags & PF_W) || (in->flags & PF_W));
}

// The entries up to DT_NULL, which must come inside the section: the loader
// reads on until it finds one.
bool Checker::dynamic_entries()
{
    bool ended = false;
    const bool read = each<ElfW(Dyn)>(dynamic_.vaddr, dynamic_.filesz / sizeof(ElfW(Dyn)), [&](const ElfW(Dyn) &d, uint64_t) {
        Tag *tag = nullptr;
        switch (d.d_tag) {
        case DT_NULL: ended = true; return Step::kDone;
        case DT_STRTAB: tag = &strtab_; break;
        case DT_STRSZ: tag = &strsz_; break;
        case DT_SYMTAB: tag = &symtab_; break;
        case DT_SYMENT: tag = &syment_; break;
        case DT_HASH: tag = &hash_; break;
        case DT_GNU_HASH: tag = &gnu_hash_; break;
        case DT_RELA: tag = &rela_; break;
        case DT_RELASZ: tag = &relasz_; break;
        case DT_RELAENT: tag = &relaent_; break;
        case DT_REL: tag = &rel_; break;
        case DT_RELSZ: tag = &relsz_; break;
        case DT_RELENT: tag = &relent_; break;
        case DT_JMPREL: tag = &jmprel_; break;
        case DT_PLTRELSZ: tag = &pltrelsz_; break;
        case DT_PLTREL: tag = &pltrel_; break;
        case DT_RELR: tag = &relr_; break;
        case DT_RELRSZ: tag = &relrsz_; break;
        case DT_RELRENT: tag = &relrent_; break;
        case DT_PLTGOT: tag = &pltgot_; break;
        case DT_INIT: tag = &init_; break;
        case DT_FINI: tag = &fini_; break;
        case DT_INIT_ARRAY: tag = &init_array_; break;
        case DT_INIT_ARRAYSZ: tag = &init_arraysz_; break;
        case DT_FINI_ARRAY: tag = &fini_array_; break;
        case DT_FINI_ARRAYSZ: tag = &fini_arraysz_; break;
        case DT_PREINIT_ARRAY: tag = &preinit_array_; break;
        case DT_PREINIT_ARRAYSZ: tag = &preinit_arraysz_; break;
        case DT_VERSYM: tag = &versym_; break;
        case DT_VERDEF: tag = &verdef_; break;
        case DT_VERNEED: tag = &verneed_; break;
        case DT_RELACOUNT: tag = &relacount_; break;
        case DT_RELCOUNT: tag = &relcount_; break;
        case DT_TEXTREL: textrel_ = true; break;
        case DT_FLAGS:
            if (d.d_un.d_val & DF_TEXTREL) textrel_ = true;
            break;
        default: break;
        }
        if (tag) *tag = {true, d.d_un.d_val};
        return Step::kNext;
    });
    return read && ended;
}

// The names the loader reads from the string table: needed libraries, the
// library's own name, its run paths.
bool Checker::strings(Facts *facts)
{
    // The loader reads both tables without asking whether they are there: a
    // dynamic section zeroed on disk reads as a lone DT_NULL, and the loader
    // then follows null entries.
    if (!strtab_.present || !symtab_.present) return false;
    if (!strsz_.present || strsz_.value == 0 || !table(strtab_, strsz_)) return false;
    // Every string ends inside the table when its last byte ends one.
    char last = 1;
    if (!read(strtab_.value + strsz_.value - 1, &last, 1) || last != '\0') return false;
    std::string name;
    return each<ElfW(Dyn)>(dynamic_.vaddr, dynamic_.filesz / sizeof(ElfW(Dyn)), [&](const ElfW(Dyn) &d, uint64_t) {
        switch (d.d_tag) {
        case DT_NULL: return Step::kDone;
        case DT_NEEDED:
        case DT_SONAME:
        case DT_RUNPATH:
        case DT_RPATH:
        case DT_AUXILIARY:
        case DT_FILTER: break;
        default: return Step::kNext;
        }
        if (!string_at(d.d_un.d_val)) return Step::kBad;
        if (d.d_tag == DT_SONAME) return Step::kNext;
        name.clear();
        const uint64_t room = std::min(strsz_.value - d.d_un.d_val, kMaxName);
        const bool ended = each<char>(strtab_.value + d.d_un.d_val, room, [&](char c, uint64_t) {
            if (c == '\0') return Step::kDone;
            name.push_back(c);
            return Step::kNext;
        });
        if (!ended || name.size() == room) return Step::kBad;
        if (name.find("$ORIGIN") != std::string::npos || name.find("${ORIGIN}") != std::string::npos)
            facts->uses_origin = true;
        return Step::kNext;
    });
}

// The GNU hash table: its header, Bloom filter and buckets in the file, every
// bucket at or past the first hashed symbol, and the chains, which the
// loader walks until a value with its low bit set, ending inside the table's
// segment. The last chain's end gives the symbol count.
bool Checker::gnu_hash()
{
    uint32_t header[4];
    if (!read(gnu_hash_.value, header, sizeof header)) return false;
    const uint32_t buckets = header[0], first = header[1], words = header[2];
    // The loader takes a bucket modulo their count and the Bloom word by a
    // mask of the count less one.
    if (buckets == 0 || words == 0) return false;
    const uint64_t at = gnu_hash_.value + sizeof header;
    if (!holding(at, uint64_t(words) * sizeof(ElfW(Addr)) + uint64_t(buckets) * 4, true)) return false;
    const uint64_t bucketsAt = at + uint64_t(words) * sizeof(ElfW(Addr));
    uint32_t last = 0;
    const bool ok = each<uint32_t>(bucketsAt, buckets, [&](uint32_t b, uint64_t) {
        if (b != 0 && b < first) return Step::kBad;
        last = std::max(last, b);
        return Step::kNext;
    });
    if (!ok) return false;
    uint64_t count = first;
    if (last != 0) {
        // Every chain starts at or before the last one's start, so it ends
        // at or before that one's end: one walk bounds them all.
        const uint64_t chainsAt = bucketsAt + uint64_t(buckets) * 4;
        const bool ended = each<uint32_t>(chainsAt + uint64_t(last - first) * 4, ~uint64_t(0), [&](uint32_t h, uint64_t i) {
            if (!(h & 1)) return Step::kNext;
            count = uint64_t(last) + i + 1;
            return Step::kDone;
        });
        if (!ended) return false;
    }
    symbols_ = std::max(symbols_, count);
    return true;
}

// The System V hash table: buckets and chains in the file, every index below
// the chain count, and no chain that comes back on itself (the loader would
// walk it for ever).
bool Checker::sysv_hash()
{
    uint32_t header[2];
    if (!read(hash_.value, header, sizeof header)) return false;
    const uint32_t buckets = header[0], chains = header[1];
    if (buckets == 0) return false;
    const uint64_t at = hash_.value + sizeof header;
    const uint64_t entries = uint64_t(buckets) + chains;
    if (entries > size_ / 4 || !holding(at, entries * 4, true)) return false;
    std::vector<uint32_t> next(chains);
    bool ok = each<uint32_t>(at + uint64_t(buckets) * 4, chains, [&](uint32_t c, uint64_t i) {
        if (c >= chains) return Step::kBad;
        next[i] = c;
        return Step::kNext;
    });
    // Each index has one successor: a walk that meets its own mark has
    // found a cycle; one that meets an earlier walk's mark ends as that did.
    std::vector<uint32_t> walk(chains, 0);
    ok = ok && each<uint32_t>(at, buckets, [&](uint32_t b, uint64_t i) {
        if (b >= chains) return Step::kBad;
        const uint32_t mark = uint32_t(i) + 1;
        for (uint32_t k = b; k != 0; k = next[k]) {
            if (walk[k] == mark) return Step::kBad;
            if (walk[k] != 0) return Step::kNext;
            walk[k] = mark;
        }
        return Step::kNext;
    });
    if (!ok) return false;
    symbols_ = std::max<uint64_t>(symbols_, chains);
    return true;
}

bool Checker::symbol_count()
{
    if (gnu_hash_.present && !gnu_hash()) return false;
    if (hash_.present && !sysv_hash()) return false;
    return true;
}

// Every relocation table in the file, each of its targets inside a writable
// segment, its symbol indices below the count, and an IFUNC resolver's
// address inside executable code. The first DT_RELACOUNT (DT_RELCOUNT) ones
// are relative: the loader asserts it, ending the process. The PLT's are of
// the types lazy binding knows: any other (a zeroed one reads as R_*_NONE)
// is passed over when binding at once and leaves its slot unrelocated.
bool Checker::relocations()
{
    const uint64_t symbolRoom = size_ / sizeof(ElfW(Sym));
    auto one = [&](uint64_t offset, uint64_t info, uint64_t addend, bool relative, bool plt) {
        const uint32_t type = relocation_type(info);
        const uint64_t symbol = relocation_symbol(info);
        if (kKnownTypes) {
            if (relative && type != kRelative) return Step::kBad;
            if (plt && type != kJumpSlot && type != kIrelative && type != kTlsDescriptor) return Step::kBad;
        }
        if (type == 0) return Step::kNext;  // R_*_NONE on every machine
        const uint64_t width = type == kTlsDescriptor ? 2 * sizeof(ElfW(Addr)) : sizeof(ElfW(Addr));
        if (!writable(offset, width)) return Step::kBad;
        if (type == kIrelative && !executable(addend)) return Step::kBad;
        if (symbol != 0) {
            // No symbol table of this file holds more entries than that.
            if (symbol >= symbolRoom) return Step::kBad;
            names_symbol_ = true;
            max_symbol_ = std::max(max_symbol_, symbol);
            if (symbol >= named_.size()) named_.resize(symbol + 1);
            named_[symbol] = true;
        }
        return Step::kNext;
    };
    // relative: how many relocations lead the table that must be relative.
    auto rela = [&](const Tag &at, const Tag &size, uint64_t relative, bool plt) {
        return !at.present || each<ElfW(Rela)>(at.value, size.value / sizeof(ElfW(Rela)), [&](const ElfW(Rela) &r, uint64_t i) {
                   return one(r.r_offset, r.r_info, uint64_t(r.r_addend), i < relative, plt);
               });
    };
    auto rel = [&](const Tag &at, const Tag &size, uint64_t relative, bool plt) {
        return !at.present || each<ElfW(Rel)>(at.value, size.value / sizeof(ElfW(Rel)), [&](const ElfW(Rel) &r, uint64_t i) {
                   return one(r.r_offset, r.r_info, 0, i < relative, plt);
               });
    };
    // A count past its table would have the loader take the relocations
    // after it (the PLT's, when they follow) as relative too.
    const uint64_t relativeRela = rela_.present && relacount_.present ? relacount_.value : 0;
    const uint64_t relativeRel = rel_.present && relcount_.present ? relcount_.value : 0;
    if (relativeRela > relasz_.value / sizeof(ElfW(Rela)) || relativeRel > relsz_.value / sizeof(ElfW(Rel)))
        return false;
    // The loader asserts these sizes, ending the process when they differ.
    if ((relaent_.present && relaent_.value != sizeof(ElfW(Rela))) ||
        (relent_.present && relent_.value != sizeof(ElfW(Rel))) ||
        (relrent_.present && relrent_.value != sizeof(ElfW(Relr))) ||
        (syment_.present && syment_.value != sizeof(ElfW(Sym))))
        return false;
    if (pltrel_.present && pltrel_.value != DT_RELA && (kRelaOnly || pltrel_.value != DT_REL)) return false;
    if (!table(rela_, relasz_) || !table(rel_, relsz_) || !table(jmprel_, pltrelsz_) || !table(relr_, relrsz_))
        return false;
    if (!rela(rela_, relasz_, relativeRela, false) || !rel(rel_, relsz_, relativeRel, false)) return false;
    if (jmprel_.present) {
        const bool plt = pltrel_.present && pltrel_.value == DT_REL ? rel(jmprel_, pltrelsz_, 0, true)
                                                                    : rela(jmprel_, pltrelsz_, 0, true);
        if (!plt) return false;
        // The first words of the PLT's GOT are written for lazy binding.
        if (pltgot_.present && !writable(pltgot_.value, 3 * sizeof(ElfW(Addr)))) return false;
    }
    // Compact relative relocations: an even entry is an address, an odd one
    // a bit map of the 63 (or 31) words after the last address.
    uint64_t base = 0;
    constexpr unsigned kBits = 8 * sizeof(ElfW(Relr)) - 1;
    return !relr_.present || each<ElfW(Relr)>(relr_.value, relrsz_.value / sizeof(ElfW(Relr)), [&](ElfW(Relr) e, uint64_t) {
        if (!(e & 1)) {
            if (!writable(e, sizeof(ElfW(Addr)))) return Step::kBad;
            base = e + sizeof(ElfW(Addr));
            return Step::kNext;
        }
        for (unsigned bit = 0; bit < kBits; ++bit)
            if ((e >> (bit + 1)) & 1 && !writable(base + bit * sizeof(ElfW(Addr)), sizeof(ElfW(Addr))))
                return Step::kBad;
        base += kBits * sizeof(ElfW(Addr));
        return Step::kNext;
    });
}

// The symbol table holds every symbol the hash tables or relocations name;
// each name lies in the string table. A relocation that names an undefined
// symbol names a global or weak one with a name: the loader binds a local
// one to the library itself without a lookup, and a zeroed entry reads as
// an undefined local symbol without a name, at the library's own base.
bool Checker::symbols()
{
    // The System V table's chain count is the symbol count; the GNU table
    // leaves out the undefined symbols before its first hashed one, which
    // some linkers count in.
    if (hash_.present && names_symbol_ && max_symbol_ >= symbols_) return false;
    if (names_symbol_) symbols_ = std::max(symbols_, max_symbol_ + 1);
    if (symbols_ == 0) return true;
    if (symbols_ > size_ / sizeof(ElfW(Sym))) return false;
    std::vector<uint32_t> names;  // of the undefined symbols relocations name
    const bool ok = each<ElfW(Sym)>(symtab_.value, symbols_, [&](const ElfW(Sym) &s, uint64_t i) {
        if (s.st_name != 0 && !string_at(s.st_name)) return Step::kBad;
        // The loader calls an IFUNC symbol's resolver to relocate against it.
        if (symbol_type(s.st_info) == STT_GNU_IFUNC && s.st_shndx != SHN_UNDEF && s.st_shndx != SHN_ABS &&
            !executable(s.st_value))
            return Step::kBad;
        if (s.st_shndx == SHN_UNDEF && i < named_.size() && named_[i]) {
            const unsigned binding = symbol_binding(s.st_info);
            if ((binding != STB_GLOBAL && binding != STB_WEAK) || s.st_name == 0) return Step::kBad;
            names.push_back(s.st_name);
        }
        return Step::kNext;
    });
    if (!ok || names.empty()) return ok;
    // Their names' first bytes, in one walk over the string table.
    std::sort(names.begin(), names.end());
    auto next = names.begin();
    return each<char>(strtab_.value + names.front(), strsz_.value - names.front(), [&](char c, uint64_t i) {
        if (i + names.front() != *next) return Step::kNext;
        if (c == '\0') return Step::kBad;
        while (next != names.end() && *next == i + names.front()) ++next;
        return next == names.end() ? Step::kDone : Step::kNext;
    });
}

// The version definitions and needs, walked as the loader walks them (by
// their next offsets until 0), inside the file with their names in the
// string table; then every symbol's version index among those defined.
bool Checker::versions()
{
    if (verdef_.present) {
        uint64_t at = verdef_.value;
        for (uint64_t steps = 0;; ++steps) {
            ElfW(Verdef) d;
            if (steps > size_ / sizeof d || !read(at, &d, sizeof d)) return false;
            max_version_ = std::max<uint32_t>(max_version_, d.vd_ndx & 0x7fff);
            // The loader reads a definition's first name only.
            ElfW(Verdaux) a;
            if (!read(at + d.vd_aux, &a, sizeof a) || !string_at(a.vda_name)) return false;
            if (d.vd_next == 0) break;
            at += d.vd_next;
        }
    }
    if (verneed_.present) {
        // Chains of needs may share their tails: each entry is checked
        // once, so that the walk stays linear.
        std::unordered_set<uint64_t> seen;
        uint64_t at = verneed_.value;
        for (uint64_t steps = 0;; ++steps) {
            ElfW(Verneed) n;
            if (steps > size_ / sizeof n || !read(at, &n, sizeof n) || !string_at(n.vn_file)) return false;
            for (uint64_t aux = at + n.vn_aux; seen.insert(aux).second;) {
                ElfW(Vernaux) a;
                if (seen.size() > size_ / sizeof a || !read(aux, &a, sizeof a) || !string_at(a.vna_name)) return false;
                max_version_ = std::max<uint32_t>(max_version_, a.vna_other & 0x7fff);
                if (a.vna_next == 0) break;
                aux += a.vna_next;
            }
            if (n.vn_next == 0) break;
            at += n.vn_next;
        }
    }
    // Without definitions or needs the loader keeps no version list, so
    // only index 0 (local) can be looked up.
    return !versym_.present || symbols_ == 0 ||
           each<ElfW(Half)>(versym_.value, symbols_, [&](ElfW(Half) v, uint64_t) {
               const uint32_t index = v & 0x7fff;
               return index == 0 || index <= max_version_ ? Step::kNext : Step::kBad;
           });
}

bool Checker::check(Facts *facts)
{
    if (!program_headers() || !dynamic_entries() || !strings(facts) || !symbol_count() || !relocations() ||
        !symbols() || !versions())
        return false;
    // Initialisers are called, their arrays read.
    if ((init_.present && !executable(init_.value)) || (fini_.present && !executable(fini_.value))) return false;
    for (const auto &[at, size] : {std::pair(init_array_, init_arraysz_), std::pair(fini_array_, fini_arraysz_),
                                   std::pair(preinit_array_, preinit_arraysz_)})
        if (at.present && !holding(at.value, size.value, false)) return false;
    return true;
}

}  // namespace

int check_library(int fd, uint64_t size, Facts *facts)
{
    *facts = Facts{};
    try {
        Checker checker(fd, size);
        return checker.check(facts) ? 0 : ENOEXEC;
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
}

}  // namespace kesta::elf
