// Library loading, atomic counters and recursive locks.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "kesta/util.h"
#include "support/peer.h"
#include "support/elf_image.h"
#include "support/processes.h"

namespace {

// The absolute path under which the C library's maths library is loaded.
std::string libm_path()
{
    Dl_info info{};
    double (*cosine)(double) = std::cos;
    if (!dladdr(reinterpret_cast<void *>(cosine), &info) || !info.dli_fname) return {};
    return std::filesystem::canonical(info.dli_fname).string();
}

TEST(Dso, LoadsAbsolutePathsOfTrustedFilesOnly)
{
    const std::string libm = libm_path();
    ASSERT_FALSE(libm.empty());
    ASSERT_EQ(libm[0], '/');
    kesta_dso *dso = kesta_dso_load(libm.c_str());
    ASSERT_NE(dso, nullptr) << libm;
    auto cosine = reinterpret_cast<double (*)(double)>(kesta_dso_getfunction(dso, "cos"));
    ASSERT_NE(cosine, nullptr);
    EXPECT_EQ(cosine(0.5), std::cos(0.5));
    EXPECT_EQ(kesta_dso_getfunction(dso, "no_such_function_here"), nullptr);
    EXPECT_EQ(kesta_dso_getfunction(dso, nullptr), nullptr);
    kesta_dso_free(dso);

    // Relative names are never searched for.
    const std::string relative = std::filesystem::relative(libm, std::filesystem::current_path()).string();
    for (const std::string &p : {std::string("libm.so.6"), relative, std::string("./libm.so.6"), std::string()})
        EXPECT_EQ(kesta_dso_load(p.c_str()), nullptr) << p;
    EXPECT_EQ(kesta_dso_load(nullptr), nullptr);

    // A copy of our own is fine until group or others may write to it.
    const std::string copy = kesta_test::temp_dir() + "/libm-copy.so";
    std::filesystem::copy_file(libm, copy, std::filesystem::copy_options::overwrite_existing);
    for (mode_t mode : {0644, 0664, 0646, 0600}) {
        ASSERT_EQ(chmod(copy.c_str(), mode), 0);
        kesta_dso *d = kesta_dso_load(copy.c_str());
        bool expected = (mode & 022) == 0;
        EXPECT_EQ(d != nullptr, expected) << std::oct << mode;
        kesta_dso_free(d);
    }
    // Loading the process's own libm makes its descriptor name an alias of
    // libm; the copy, loaded next through a descriptor of the same number,
    // must still be the copy (its own cos), not libm again.
    kesta_dso *own = kesta_dso_load(libm.c_str());
    ASSERT_NE(own, nullptr);
    void *own_cos = kesta_dso_getfunction(own, "cos");
    kesta_dso_free(own);
    kesta_dso *copied = kesta_dso_load(copy.c_str());
    ASSERT_NE(copied, nullptr);
    EXPECT_NE(kesta_dso_getfunction(copied, "cos"), own_cos);
    kesta_dso_free(copied);
    EXPECT_EQ(kesta_dso_load((copy + ".missing").c_str()), nullptr);
    EXPECT_EQ(kesta_dso_load(kesta_test::temp_dir().c_str()), nullptr);  // a folder
    kesta_dso_free(nullptr);
}

// The path names the file loaded: a link is refused even when it leads to a
// trusted library, while an open descriptor of the caller's passes.
TEST(Dso, RefusesLinksButNotTheCallersDescriptor)
{
    const std::string libm = libm_path();
    const std::string copy = kesta_test::temp_dir() + "/libm-linked.so";
    std::filesystem::copy_file(libm, copy, std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(chmod(copy.c_str(), 0644), 0);
    const std::string link = kesta_test::temp_dir() + "/libm-link.so";
    std::filesystem::remove(link);
    std::filesystem::create_symlink(copy, link);
    const std::string chain = kesta_test::temp_dir() + "/libm-chain.so";
    std::filesystem::remove(chain);
    std::filesystem::create_symlink("libm-link.so", chain);  // relative, through another link
    for (const std::string &p : {link, chain}) {
        kesta_dso *d = kesta_dso_load(p.c_str());
        EXPECT_EQ(d, nullptr) << p;
        kesta_dso_free(d);
    }
    const int fd = open(copy.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string own = "/proc/self/fd/" + std::to_string(fd);
    kesta_dso *d = kesta_dso_load(own.c_str());
    EXPECT_NE(d, nullptr);
    EXPECT_NE(kesta_dso_getfunction(d, "cos"), nullptr);
    kesta_dso_free(d);
    for (const char *p : {"/proc/self/fd/", "/proc/self/fd/x1", "/proc/self/fd/1/../3"})
        EXPECT_EQ(kesta_dso_load(p), nullptr) << p;
    close(fd);
}

std::string read_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::string bytes(in ? size_t(in.tellg()) : 0, '\0');
    in.seekg(0).read(bytes.data(), std::streamsize(bytes.size()));
    return bytes;
}

void write_bytes(const std::string &path, const std::string &bytes, mode_t mode = 0644)
{
    std::filesystem::remove(path);
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    chmod(path.c_str(), mode);
}

// What a child that loads a library answers (exit codes apart from the
// sanitizers' 1 and 23, so that a crash they report is no answer).
enum Loaded { kLoaded = 40, kRefusedAsDamaged = 41, kRefused = 42, kNoFunction = 43, kNotLoadedFirst = 44 };

// Runs body in a child process, so that a crash or a block of the loader
// is a failed case and not the end of the test: its exit code, the signal
// as a negative number for a child killed by one, and -1 for one still
// running after 30 seconds.
int answer_in_child(const std::function<int()> &body)
{
    const pid_t child = fork();
    if (child == 0) _exit(body());
    if (child < 0) return -2;
    const int status = kesta_test::wait_for_children({child}, std::chrono::steady_clock::now() + std::chrono::seconds(30))[0];
    if (status == -1) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// Loads path with kesta_dso_load: a Loaded value, kLoaded when function
// answers (answer, or anything but 0 when answer is 0; no function: once
// loaded).
int load_here(const std::string &path, const char *function, int answer)
{
    errno = 0;
    kesta_dso *d = kesta_dso_load(path.c_str());
    const int cause = errno;
    if (!d) return cause == ENOEXEC ? int(kRefusedAsDamaged) : int(kRefused);
    if (!function) return kLoaded;
    auto f = reinterpret_cast<int (*)()>(kesta_dso_getfunction(d, function));
    const int got = f ? f() : 0;
    return f && (answer == 0 ? got != 0 : got == answer) ? int(kLoaded) : int(kNoFunction);
}

// The same in a child, answering as answer_in_child.
int load_in_child(const std::string &path, const char *function = "dso_sample_sum", int answer = 0)
{
    return answer_in_child([&] { return load_here(path, function, answer); });
}

// The same with dlopen itself, the peer that says what is loadable.
int dlopen_in_child(const std::string &path, const char *function, int answer)
{
    return answer_in_child([&] {
        void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!h) return int(kRefused);
        auto f = reinterpret_cast<int (*)()>(dlsym(h, function));
        const int got = f ? f() : 0;
        return f && (answer == 0 ? got != 0 : got == answer) ? int(kLoaded) : int(kNoFunction);
    });
}

// Builds a shared library from C source with the test build's C compiler.
void build_library(const std::string &folder, const std::string &name, const std::string &source,
                   const std::vector<std::string> &flags = {})
{
    std::filesystem::create_directories(folder);
    const std::string c = folder + "/" + name + ".c";
    write_bytes(c, source);
    std::vector<std::string> argv = {TEST_CC, "-shared", "-fPIC", "-o", folder + "/" + name, c};
    argv.insert(argv.end(), flags.begin(), flags.end());
    kesta_test::run_ok(argv);
    ASSERT_EQ(chmod((folder + "/" + name).c_str(), 0755), 0);
}

// A library cut short, damaged or of another kind is refused before the
// dynamic loader maps it: mapped pages past the end of a cut file would end
// the process with SIGBUS, and a cut inside the last page would load with
// bytes missing. A FIFO in a library's place is refused without waiting
// for a writer.
TEST(Dso, RefusesLibrariesCutShortDamagedOrOfAnotherKind)
{
    const std::string sample = read_bytes(DSO_SAMPLE);
    const std::vector<kesta_test::FileSpan> segments = kesta_test::loadable_spans(sample);
    ASSERT_GE(segments.size(), 2u);
    ElfW(Ehdr) header;
    std::memcpy(&header, sample.data(), sizeof header);
    uint64_t loadEnd = 0;
    for (const kesta_test::FileSpan &s : segments) loadEnd = std::max(loadEnd, s.offset + s.size);
    ASSERT_LE(loadEnd, sample.size());

    auto with = [&](size_t at, const void *bytes, size_t n) {
        std::string copy = sample;
        std::memcpy(copy.data() + at, bytes, n);
        return copy;
    };
    const unsigned char class32 = ELFCLASS32;
    const uint16_t otherMachine = header.e_machine == EM_AARCH64 ? EM_X86_64 : EM_AARCH64;
    const uint16_t manyHeaders = 0xFFFF;
    const uint64_t farAway = ~uint64_t(0) - 8;
    size_t firstLoad = 0;  // the index of the first PT_LOAD among all program headers
    for (ElfW(Phdr) h; firstLoad < header.e_phnum; ++firstLoad) {
        std::memcpy(&h, sample.data() + header.e_phoff + firstLoad * sizeof h, sizeof h);
        if (h.p_type == PT_LOAD) break;
    }
    const size_t loadOffsetAt = header.e_phoff + firstLoad * sizeof(ElfW(Phdr)) + offsetof(ElfW(Phdr), p_offset);

    struct Case {
        std::string name;
        std::string bytes;
        int expected;  // as load_in_child answers
    };
    std::vector<Case> cases = {
        {"the whole library", sample, kLoaded},
        {"cut inside the ELF header", sample.substr(0, 40), kRefusedAsDamaged},
        {"cut inside the program headers", sample.substr(0, header.e_phoff + sizeof(ElfW(Phdr)) + 10), kRefusedAsDamaged},
        {"one byte short of its last loadable segment", sample.substr(0, loadEnd - 1), kRefusedAsDamaged},
        {"a 32-bit header", with(EI_CLASS, &class32, 1), kRefusedAsDamaged},
        {"another machine", with(offsetof(ElfW(Ehdr), e_machine), &otherMachine, 2), kRefusedAsDamaged},
        {"more program headers than a library has", with(offsetof(ElfW(Ehdr), e_phnum), &manyHeaders, 2), kRefusedAsDamaged},
        {"program headers at an offset that overflows", with(offsetof(ElfW(Ehdr), e_phoff), &farAway, 8), kRefusedAsDamaged},
        {"a segment at an offset that overflows", with(loadOffsetAt, &farAway, 8), kRefusedAsDamaged},
        {"zeros", std::string(sample.size(), '\0'), kRefusedAsDamaged},
    };
    for (size_t i = 0; i < segments.size(); ++i)
        cases.push_back({"cut inside loadable segment " + std::to_string(i),
                         sample.substr(0, segments[i].offset + segments[i].size / 2), kRefusedAsDamaged});

    const std::string folder = kesta_test::temp_dir() + "/damaged-libraries";
    std::filesystem::create_directories(folder);
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string path = folder + "/case" + std::to_string(i) + ".so";
        write_bytes(path, cases[i].bytes);
        EXPECT_EQ(load_in_child(path), cases[i].expected) << cases[i].name;
    }

    const std::string fifo = folder + "/fifo.so";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    EXPECT_EQ(load_in_child(fifo), kRefused) << "a FIFO";
}

// A library damaged inside (a bad sector, a botched patch) whose segments
// all lie in the file is refused before the dynamic loader reads it: the
// loader trusts the dynamic section, the tables it names and the
// relocations, and ends the process with SIGSEGV (or loops for ever)
// where they point outside the mapped segments. The damage is the kind
// fuzzing the loader found: a dynamic section moved outside both segments
// of a minimal library (a 3-byte change), and a library whose dynamic
// entries and relocations are overwritten; then each table in turn.
TEST(Dso, RefusesLibrariesDamagedInside)
{
    const std::string folder = kesta_test::temp_dir() + "/damaged-inside";
    const std::string minimal = "int seven(void) { return 7; }\nint three = 3;\n";
    const std::vector<std::string> flags = {"-O2", "-nostdlib", "-s", "-Wl,-z,noseparate-code", "-Wl,--build-id=none"};
    std::vector<std::string> gnu = flags, sysv = flags;
    gnu.push_back("-Wl,--hash-style=gnu");
    sysv.push_back("-Wl,--hash-style=sysv");
    build_library(folder, "tiny.so", minimal, gnu);
    build_library(folder, "tiny-sysv.so", minimal, sysv);
    // Pointers relocated by compact relative relocations (DT_RELR).
    build_library(folder, "relr.so", "int three = 3;\nint *pointer = &three;\nint seven(void) { return 4 + *pointer; }\n",
                  {"-O1", "-Wl,-z,pack-relative-relocs"});
    const std::string tiny = read_bytes(folder + "/tiny.so");
    const std::string tinySysv = read_bytes(folder + "/tiny-sysv.so");
    const std::string relr = read_bytes(folder + "/relr.so");
    const std::string sample = read_bytes(DSO_SAMPLE);
    for (const char *name : {"tiny.so", "tiny-sysv.so", "relr.so"})
        ASSERT_EQ(load_in_child(folder + "/" + name, "seven", 7), kLoaded) << name;
    // The call through the PLT, whose relocation some cases damage.
    ASSERT_EQ(load_in_child(DSO_SAMPLE, "dso_sample_process", 0), kLoaded);
#if defined(__x86_64__)
    const uint32_t kGlobalData = R_X86_64_GLOB_DAT;
#else
    const uint32_t kGlobalData = R_AARCH64_GLOB_DAT;
#endif

    // Each damage names what it changes: a dynamic entry, a program header, a
    // table or an entry of one. A lookup that finds nothing there fails the
    // test, and put writes only inside the region it is given, so that no
    // case passes by damaging something else (the ELF header's padding).
    using kesta_test::FileSpan;
    const FileSpan nowhere{0, 0};
    auto put = [](std::string &bytes, const FileSpan &region, size_t at, uint64_t value, size_t width) {
        if (region.size < width || at > region.size - width || region.offset > bytes.size() ||
            region.size > bytes.size() - region.offset) {
            ADD_FAILURE() << "no room for " << width << " bytes at " << at << " of a region of " << region.size;
            return;
        }
        std::memcpy(bytes.data() + region.offset + at, &value, width);
    };
    auto entryAt = [&](const std::string &bytes, int64_t tag) {
        const size_t at = kesta_test::dynamic_entry_at(bytes, tag);
        if (at != kesta_test::kNowhere) return FileSpan{at, sizeof(ElfW(Dyn))};
        ADD_FAILURE() << "no dynamic entry of tag " << tag;
        return nowhere;
    };
    auto valueOf = [&](const std::string &bytes, int64_t tag) {
        const FileSpan entry = entryAt(bytes, tag);
        ElfW(Dyn) d{};
        if (entry.size) std::memcpy(&d, bytes.data() + entry.offset, sizeof d);
        return uint64_t(d.d_un.d_val);
    };
    // size bytes at a dynamic entry's address, all in one segment's file bytes.
    auto tableAt = [&](const std::string &bytes, int64_t tag, uint64_t size) {
        const uint64_t address = valueOf(bytes, tag);
        const size_t first = kesta_test::file_offset(bytes, address);
        if (size != 0 && first != kesta_test::kNowhere && kesta_test::file_offset(bytes, address + size - 1) == first + size - 1)
            return FileSpan{first, size};
        ADD_FAILURE() << "no table of " << size << " bytes for tag " << tag;
        return nowhere;
    };
    auto headerAt = [&](const std::string &bytes, uint32_t type) {
        const size_t at = kesta_test::program_header_at(bytes, type);
        if (at != kesta_test::kNowhere) return FileSpan{at, sizeof(ElfW(Phdr))};
        ADD_FAILURE() << "no program header of type " << type;
        return nowhere;
    };
    auto dynamicSection = [&](const std::string &bytes) {
        const FileSpan header = headerAt(bytes, PT_DYNAMIC);
        ElfW(Phdr) h{};
        if (header.size) std::memcpy(&h, bytes.data() + header.offset, sizeof h);
        return FileSpan{h.p_offset, h.p_filesz};
    };
    // The library with a dynamic entry's value (d_un) changed.
    auto entry = [&](const std::string &library, int64_t tag, uint64_t value) {
        std::string bytes = library;
        put(bytes, entryAt(bytes, tag), offsetof(ElfW(Dyn), d_un), value, 8);
        return bytes;
    };
    // Its entry of that tag turned into one the dynamic loader ignores.
    auto without = [&](const std::string &library, int64_t tag) {
        std::string bytes = library;
        put(bytes, entryAt(bytes, tag), offsetof(ElfW(Dyn), d_tag), DT_CHECKSUM, 8);
        return bytes;
    };
    const uint64_t outside = 0x40000000;  // far past every segment of the libraries here
    auto moved = [&](const std::string &library, uint32_t type) {
        std::string bytes = library;
        put(bytes, headerAt(bytes, type), offsetof(ElfW(Phdr), p_vaddr), outside, 8);
        return bytes;
    };
    // Its dynamic entries and relocations overwritten by other bytes, or its
    // dynamic section zeroed.
    auto overwritten = [&](const std::string &library, bool zeros) {
        std::string bytes = library;
        const FileSpan dynamic = dynamicSection(bytes);
        const FileSpan relocations = tableAt(bytes, DT_RELA, valueOf(bytes, DT_RELASZ));
        for (size_t i = 0; i < dynamic.size; ++i) put(bytes, dynamic, i, zeros ? 0 : uint8_t(i * 151 + 89), 1);
        if (!zeros)
            for (size_t i = 0; i < relocations.size; ++i) put(bytes, relocations, i, uint8_t(i * 97 + 13), 1);
        return bytes;
    };
    // The first relocation of a RELA table (DT_RELA, DT_JMPREL) or RELR
    // table with its offset (or RELR address) aimed at the code instead of
    // data, or its info word or all of it changed.
    auto relocation = [&](const std::string &bytes, int64_t table) {
        const int64_t size = table == DT_RELA ? DT_RELASZ : table == DT_JMPREL ? DT_PLTRELSZ : DT_RELRSZ;
        const FileSpan all = tableAt(bytes, table, valueOf(bytes, size));
        return FileSpan{all.offset, std::min<uint64_t>(all.size, table == DT_RELR ? sizeof(ElfW(Relr)) : sizeof(ElfW(Rela)))};
    };
    auto textTarget = [&](const std::string &library, int64_t table) {
        std::string bytes = library;
        uint64_t code = 0;
        for (const ElfW(Phdr) &h : kesta_test::program_headers(bytes))
            if (h.p_type == PT_LOAD && (h.p_flags & PF_X)) code = h.p_vaddr + 16;
        put(bytes, relocation(bytes, table), 0, code, 8);
        return bytes;
    };
    auto info = [&](const std::string &library, int64_t table, uint64_t value) {
        std::string bytes = library;
        put(bytes, relocation(bytes, table), offsetof(ElfW(Rela), r_info), value, 8);
        return bytes;
    };
    auto zeroedRelocation = [&](const std::string &library, int64_t table) {
        std::string bytes = library;
        for (size_t i = 0; i < sizeof(ElfW(Rela)); i += 8) put(bytes, relocation(bytes, table), i, 0, 8);
        return bytes;
    };
    auto firstPlt = [&](const std::string &bytes) {
        ElfW(Rela) r{};
        const FileSpan at = relocation(bytes, DT_JMPREL);
        if (at.size) std::memcpy(&r, bytes.data() + at.offset, sizeof r);
        return r;
    };
    // The symbol the first PLT relocation names, zeroed, made local, or
    // named by its string table's last byte (a name that is empty).
    auto pltSymbol = [&](const std::string &library, const char *damage) {
        std::string bytes = library;
        const uint64_t index = ELF64_R_SYM(firstPlt(bytes).r_info);
        EXPECT_NE(index, 0u) << "the first PLT relocation names no symbol";
        const FileSpan symbols = tableAt(bytes, DT_SYMTAB, (index + 1) * sizeof(ElfW(Sym)));
        const FileSpan symbol{symbols.offset + index * sizeof(ElfW(Sym)), symbols.size ? sizeof(ElfW(Sym)) : 0};
        ElfW(Sym) s{};
        if (symbol.size) std::memcpy(&s, bytes.data() + symbol.offset, sizeof s);
        EXPECT_EQ(s.st_shndx, SHN_UNDEF) << "the first PLT relocation names a defined symbol";
        if (std::strcmp(damage, "zeroed") == 0) {
            for (size_t i = 0; i < sizeof s; i += 8) put(bytes, symbol, i, 0, 8);
        } else if (std::strcmp(damage, "local") == 0) {
            put(bytes, symbol, offsetof(ElfW(Sym), st_info), ELF64_ST_INFO(STB_LOCAL, ELF64_ST_TYPE(s.st_info)), 1);
        } else {
            put(bytes, symbol, offsetof(ElfW(Sym), st_name), valueOf(bytes, DT_STRSZ) - 1, 4);
        }
        return bytes;
    };
    // DT_NULL and what follows it replaced by entries that end nothing.
    auto unterminated = [&](const std::string &library) {
        std::string bytes = library;
        const FileSpan dynamic = dynamicSection(bytes);
        const FileSpan end = entryAt(bytes, DT_NULL);
        for (size_t at = end.offset - dynamic.offset; end.size && at + sizeof(ElfW(Dyn)) <= dynamic.size; at += sizeof(ElfW(Dyn)))
            put(bytes, dynamic, at, DT_FLAGS_1, 8);
        return bytes;
    };
    // The GNU hash table: every chain from the last bucket on unended, or no
    // buckets at all (the loader takes a hash modulo their count).
    auto gnuChain = [&](const std::string &library, bool noBuckets) {
        std::string bytes = library;
        const FileSpan head = tableAt(bytes, DT_GNU_HASH, 16);
        uint32_t header[4] = {};
        if (head.size) std::memcpy(header, bytes.data() + head.offset, sizeof header);
        if (noBuckets) {
            put(bytes, head, 0, 0, 4);
            return bytes;
        }
        // The table and the rest of its segment, where the last chain runs.
        size_t segmentEnd = 0;
        for (const ElfW(Phdr) &h : kesta_test::program_headers(bytes))
            if (h.p_type == PT_LOAD && head.offset >= h.p_offset && head.offset < h.p_offset + h.p_filesz) segmentEnd = h.p_offset + h.p_filesz;
        const FileSpan table{head.offset, segmentEnd > head.offset ? segmentEnd - head.offset : 0};
        const size_t buckets = sizeof header + header[2] * sizeof(ElfW(Addr));
        uint32_t last = 0;
        for (uint32_t i = 0; i < header[0] && buckets + 4 * (i + 1) <= table.size; ++i) {
            uint32_t b;
            std::memcpy(&b, bytes.data() + table.offset + buckets + 4 * i, 4);
            last = std::max(last, b);
        }
        EXPECT_GE(last, header[1]) << "a GNU hash table without chains";
        for (size_t at = buckets + 4 * header[0] + 4 * (last - header[1]); at + 4 <= table.size; at += 4) {
            uint32_t h;
            std::memcpy(&h, bytes.data() + table.offset + at, 4);
            put(bytes, table, at, h & ~1u, 4);
        }
        return bytes;
    };
    // The System V hash table's chains each leading back to themselves.
    auto sysvLoop = [&](const std::string &library) {
        std::string bytes = library;
        uint32_t header[2] = {};
        const FileSpan head = tableAt(bytes, DT_HASH, sizeof header);
        if (head.size) std::memcpy(header, bytes.data() + head.offset, sizeof header);
        const FileSpan table = tableAt(bytes, DT_HASH, 4 * (2 + uint64_t(header[0]) + header[1]));
        for (uint32_t i = 1; i < header[1]; ++i) put(bytes, table, 8 + 4 * (header[0] + i), i, 4);
        return bytes;
    };

    struct Case {
        std::string name;
        std::string bytes;
        const char *function;
        int answer;
    };
    std::vector<Case> cases = {
        {"a minimal library's dynamic section outside both segments", moved(tiny, PT_DYNAMIC), "seven", 7},
        {"dynamic entries and relocations overwritten", overwritten(sample, false), "dso_sample_sum", 0},
        {"a relocation target in the code", textTarget(sample, DT_RELA), "dso_sample_sum", 0},
        {"a compact relocation target in the code", textTarget(relr, DT_RELR), "seven", 7},
        {"a relocation naming a symbol past the table", info(sample, DT_JMPREL, ELF64_R_INFO(0x7ffffff, ELF64_R_TYPE(firstPlt(sample).r_info))),
         "dso_sample_sum", 0},
        {"an unterminated dynamic section", unterminated(sample), "dso_sample_sum", 0},
        {"a GNU hash chain running off its segment", gnuChain(sample, false), "dso_sample_sum", 0},
        {"a GNU hash table without buckets", gnuChain(sample, true), "dso_sample_sum", 0},
        {"a System V hash chain that loops", sysvLoop(tinySysv), "seven", 7},
        {"the RELRO part outside", moved(sample, PT_GNU_RELRO), "dso_sample_sum", 0},
        // Values the dynamic loader asserts, ending the process with 127.
        {"a relocation entry size of another kind", entry(sample, DT_RELAENT, sizeof(ElfW(Rel))), "dso_sample_sum", 0},
        {"PLT relocations of a kind this machine lacks", entry(sample, DT_PLTREL, DT_REL), "dso_sample_sum", 0},
        {"a zeroed relocation among the relative ones", zeroedRelocation(sample, DT_RELA), "dso_sample_sum", 0},
        {"a relative count past its table", entry(sample, DT_RELACOUNT, valueOf(sample, DT_RELASZ) / sizeof(ElfW(Rela)) + 1),
         "dso_sample_sum", 0},
        // What a zeroed block leaves where the loader reads: a dynamic
        // section that reads as a lone DT_NULL; a PLT relocation that
        // binding at once passes over, leaving its slot unrelocated; a
        // symbol entry that binds to the library's own base.
        {"a zeroed dynamic section", overwritten(sample, true), "dso_sample_sum", 0},
        {"no string table", without(sample, DT_STRTAB), "dso_sample_sum", 0},
        {"no symbol table", without(sample, DT_SYMTAB), "dso_sample_sum", 0},
        {"a zeroed PLT relocation", zeroedRelocation(sample, DT_JMPREL), "dso_sample_process", 0},
        {"a PLT relocation of a type lazy binding refuses",
         info(sample, DT_JMPREL, ELF64_R_INFO(ELF64_R_SYM(firstPlt(sample).r_info), kGlobalData)), "dso_sample_process", 0},
        {"a PLT relocation naming a zeroed symbol", pltSymbol(sample, "zeroed"), "dso_sample_process", 0},
        {"a PLT relocation naming an undefined local symbol", pltSymbol(sample, "local"), "dso_sample_process", 0},
        {"a PLT relocation naming a symbol without a name", pltSymbol(sample, "empty"), "dso_sample_process", 0},
    };
    EXPECT_GT(valueOf(sample, DT_RELACOUNT), 0u) << "the sample has no relative relocations to count";
    // Each table the dynamic section names, placed (or sized) past every
    // segment; a needed name past the string table.
    const std::pair<int64_t, const char *> tables[] = {
        {DT_STRTAB, "the string table"}, {DT_STRSZ, "the string table's size"}, {DT_SYMTAB, "the symbol table"},
        {DT_GNU_HASH, "the GNU hash table"}, {DT_RELA, "the relocations"}, {DT_RELASZ, "the relocations' size"},
        {DT_JMPREL, "the PLT relocations"}, {DT_VERSYM, "the symbol versions"}, {DT_VERNEED, "the needed versions"},
        {DT_INIT, "the initialiser"}, {DT_INIT_ARRAY, "the initialiser array"}, {DT_NEEDED, "a needed name"},
    };
    for (const auto &[tag, what] : tables)
        cases.push_back({std::string(what) + " outside", entry(sample, tag, outside), "dso_sample_sum", 0});
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string path = folder + "/case" + std::to_string(i) + ".so";
        write_bytes(path, cases[i].bytes);
        EXPECT_EQ(load_in_child(path, cases[i].function, cases[i].answer), kRefusedAsDamaged) << cases[i].name;
    }
}

// The suite's own libraries and modules with a block of zeros where the
// dynamic loader reads, what a crash or a bad copy most often leaves on
// disk: 4 KiB blocks of the file that hold part of the dynamic section, the
// dynamic symbols or their names, the hash, version or relocation tables,
// zeroed in turn. Each copy is refused or loads; none ends the process
// that loads it (a signal, the sanitizers' report, or the dynamic loader's
// own exit with 127 after a failed assertion). Every block of a table of up
// to kPerTable blocks is zeroed; of a longer one (the symbol and relocation
// tables of a sanitizer build run to megabytes of like entries) its first
// and last blocks, others evenly between, and the one where its relative
// relocations end. The modules are loaded where the suite's libraries are
// loaded already, as the programs load them: by a child that loads those
// once and then each copy in a child of its own. One copy at a time is on
// disk, each block put back after its turn.
TEST(Dso, SuiteLibrariesWithAZeroedBlockAreRefusedOrLoaded)
{
#if !defined(SUITE_LIBRARIES)
    GTEST_SKIP() << "the suite's libraries are not built in this tree";
#else
    auto split = [](const std::string &list) {
        std::vector<std::string> parts;
        for (size_t from = 0; from <= list.size();) {
            const size_t to = std::min(list.find(':', from), list.size());
            if (to > from) parts.push_back(list.substr(from, to - from));
            from = to + 1;
        }
        return parts;
    };
    const std::vector<std::string> libraries = split(SUITE_LIBRARIES);
    const std::vector<std::string> first = split(SUITE_LOADED_FIRST);
    ASSERT_GE(libraries.size(), 4u);
    const std::vector<std::string> tables = {".dynamic", ".dynsym", ".dynstr", ".hash", ".gnu.hash", ".gnu.version",
                                             ".gnu.version_d", ".gnu.version_r", ".rela.dyn", ".rela.plt"};
    constexpr uint64_t kBlock = 4096;
    constexpr uint64_t kPerTable = 16;
    constexpr uint64_t kWhole = ~uint64_t(0);
    const std::string copy = kesta_test::temp_dir() + "/zeroed-block.so";
    int killed = 0, tried = 0;
    for (const std::string &library : libraries) {
        const std::string bytes = read_bytes(library);
        const std::vector<kesta_test::FileSpan> spans = kesta_test::section_spans(bytes, tables);
        ASSERT_GE(spans.size(), 5u) << library;
        std::vector<uint64_t> blocks;
        for (const kesta_test::FileSpan &s : spans) {
            const uint64_t begin = s.offset / kBlock, last = (s.offset + s.size - 1) / kBlock;
            if (last - begin < kPerTable) {
                for (uint64_t b = begin; b <= last; ++b) blocks.push_back(b);
            } else {
                for (uint64_t i = 0; i < kPerTable; ++i) blocks.push_back(begin + i * (last - begin) / (kPerTable - 1));
            }
        }
        const size_t relative = kesta_test::file_offset(
            bytes, kesta_test::dynamic_value(bytes, DT_RELA) + kesta_test::dynamic_value(bytes, DT_RELACOUNT) * sizeof(ElfW(Rela)));
        if (relative != kesta_test::kNowhere) blocks.push_back(relative / kBlock);
        std::sort(blocks.begin(), blocks.end());
        blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
        // The whole library first: a copy that does not load as it is
        // would make every damaged one a refusal that tests nothing.
        blocks.insert(blocks.begin(), kWhole);

        write_bytes(copy, bytes);
        int answers[2];
        ASSERT_EQ(pipe2(answers, O_CLOEXEC), 0);
        const pid_t loader = fork();
        ASSERT_GE(loader, 0);
        if (loader == 0) {
            close(answers[0]);
            const int fd = open(copy.c_str(), O_WRONLY | O_CLOEXEC);
            bool ready = fd >= 0;
            for (const std::string &l : first)
                if (ready && l != library && !dlopen(l.c_str(), RTLD_NOW | RTLD_LOCAL)) ready = false;
            for (const uint64_t block : blocks) {
                const uint64_t from = block == kWhole ? 0 : block * kBlock;
                const size_t n = block == kWhole ? 0 : size_t(std::min<uint64_t>(kBlock, bytes.size() - from));
                const std::string zeros(n, '\0');
                int answer = kNotLoadedFirst;
                if (ready && pwrite(fd, zeros.data(), n, off_t(from)) == ssize_t(n)) {
                    answer = answer_in_child([&] { return load_here(copy, nullptr, 0); });
                    if (pwrite(fd, bytes.data() + from, n, off_t(from)) != ssize_t(n)) ready = false;
                }
                if (write(answers[1], &answer, sizeof answer) != sizeof answer) break;
            }
            _exit(0);
        }
        close(answers[1]);
        for (const uint64_t block : blocks) {
            // Each answer comes within the bound of one load (30 seconds).
            pollfd p{answers[0], POLLIN, 0};
            int answer = 0;
            if (poll(&p, 1, 60000) != 1 || read(answers[0], &answer, sizeof answer) != sizeof answer) {
                ADD_FAILURE() << library << ": the loading child gave no answer";
                break;
            }
            if (block == kWhole) {
                EXPECT_EQ(answer, kLoaded) << library << " as it is";
                if (answer != kLoaded) break;
                continue;
            }
            ++tried;
            const bool answered = answer == kLoaded || answer == kRefused || answer == kRefusedAsDamaged;
            killed += !answered;
            EXPECT_TRUE(answered) << library << " with bytes " << block * kBlock << " to " << (block + 1) * kBlock
                                  << " zeroed: " << (answer < 0 ? "signal " : "exit ") << std::abs(answer);
        }
        close(answers[0]);
        EXPECT_EQ(kesta_test::wait_for_children({loader}, std::chrono::steady_clock::now() + std::chrono::seconds(60))[0], 0);
        std::filesystem::remove(copy);
    }
    EXPECT_EQ(killed, 0) << "of " << tried << " copies";
#endif
}

// A library that finds the libraries shipped beside it through $ORIGIN in
// its run path loads as dlopen loads it, and reaches its sibling's code:
// $ORIGIN must name the library's own folder, which it cannot under a name
// like /proc/self/fd/N. The same holds when the caller hands over its own
// descriptor (the driver loader does). A library whose folder others may
// write to is refused: its siblings' names could be anyone's files.
TEST(Dso, FindsItsSiblingsThroughOrigin)
{
    const std::string root = kesta_test::temp_dir() + "/origin";
    build_library(root + "/lib", "libkesta_sibling.so", "int sibling_answer(void) { return 42; }\n");
    const std::string user = "int sibling_answer(void);\nint user_answer(void) { return sibling_answer() + 1; }\n";
    struct Case {
        const char *folder;
        const char *runPath;
        const char *tags;  // DT_RUNPATH or DT_RPATH
    };
    const Case cases[] = {
        {"lib", "$ORIGIN", "--enable-new-dtags"},
        {"bin", "$ORIGIN/../lib", "--enable-new-dtags"},
        {"braced", "${ORIGIN}/../lib", "--enable-new-dtags"},
        {"old", "$ORIGIN/../lib", "--disable-new-dtags"},
    };
    for (const Case &c : cases) {
        const std::string folder = root + "/" + c.folder;
        const std::string name = std::string("libkesta_user_") + c.folder + ".so";
        build_library(folder, name, user,
                      {"-L" + root + "/lib", "-lkesta_sibling", std::string("-Wl,-rpath,") + c.runPath,
                       std::string("-Wl,") + c.tags});
        const std::string path = folder + "/" + name;
        EXPECT_EQ(dlopen_in_child(path, "user_answer", 43), kLoaded) << path;  // the peer
        EXPECT_EQ(load_in_child(path, "user_answer", 43), kLoaded) << path;
        EXPECT_EQ(answer_in_child([&] {
                      const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
                      return load_in_child("/proc/self/fd/" + std::to_string(fd), "user_answer", 43);
                  }),
                  kLoaded)
            << "the caller's descriptor of " << path;
    }

    // A library that, when called, loads a sibling from the folder of the
    // name dladdr gives for its own code (as vendor libraries find the
    // files shipped beside them), held twice and freed once: that name
    // still leads to its folder, not to what took a freed descriptor's
    // number (a folder with a sibling of the same name that answers
    // otherwise).
    build_library(root + "/late", "libkesta_late.so", "int late(void) { return 44; }\n");
    build_library(root + "/decoy", "libkesta_late.so", "int late(void) { return 666; }\n");
    build_library(root + "/late", "libkesta_caller.so",
                  "#define _GNU_SOURCE\n"
                  "#include <dlfcn.h>\n"
                  "#include <stdio.h>\n"
                  "#include <string.h>\n"
                  "int sibling_answer(void);\n"
                  "int late_answer(void) {\n"
                  "  Dl_info info;\n"
                  "  char path[4096];\n"
                  "  if (!dladdr((void *)late_answer, &info) || !info.dli_fname) return -1;\n"
                  "  snprintf(path, sizeof path - 32, \"%s\", info.dli_fname);\n"
                  "  char *slash = strrchr(path, '/');\n"
                  "  if (!slash) return -1;\n"
                  "  strcpy(slash + 1, \"libkesta_late.so\");\n"
                  "  void *h = dlopen(path, RTLD_NOW | RTLD_LOCAL);\n"
                  "  int (*f)(void) = h ? (int (*)(void))dlsym(h, \"late\") : 0;\n"
                  "  return f ? f() : -1;\n"
                  "}\n",
                  {"-L" + root + "/lib", "-lkesta_sibling", "-Wl,-rpath,$ORIGIN/../lib", "-Wl,--enable-new-dtags"});
    EXPECT_EQ(answer_in_child([&] {
                  const std::string path = root + "/late/libkesta_caller.so";
                  kesta_dso *first = kesta_dso_load(path.c_str());
                  kesta_dso *second = kesta_dso_load(path.c_str());
                  if (!first || !second) return int(kRefused);
                  kesta_dso_free(first);
                  for (int i = 0; i < 8; ++i) open((root + "/decoy").c_str(), O_PATH | O_DIRECTORY);
                  auto f = reinterpret_cast<int (*)()>(kesta_dso_getfunction(second, "late_answer"));
                  return f ? f() : int(kNoFunction);
              }),
              44);

    // Threads loading and freeing it at once each reach the sibling beside
    // it, and the last release leaves no folder descriptor open.
    auto descriptors = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
    };
    const auto before = descriptors();
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                kesta_dso *d = kesta_dso_load((root + "/late/libkesta_caller.so").c_str());
                auto f = d ? reinterpret_cast<int (*)()>(kesta_dso_getfunction(d, "late_answer")) : nullptr;
                if (f && f() == 44) ++answered;
                kesta_dso_free(d);
            }
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(answered.load(), 80);
    EXPECT_EQ(descriptors(), before);

    // Others may write to the folder: dlopen loads it, we refuse it.
    const std::string open = root + "/open";
    build_library(open, "libkesta_user_open.so", user,
                  {"-L" + root + "/lib", "-lkesta_sibling", "-Wl,-rpath,$ORIGIN/../lib", "-Wl,--enable-new-dtags"});
    ASSERT_EQ(chmod(open.c_str(), 0757), 0);
    EXPECT_EQ(dlopen_in_child(open + "/libkesta_user_open.so", "user_answer", 43), kLoaded);
    EXPECT_EQ(load_in_child(open + "/libkesta_user_open.so", "user_answer", 43), kRefused);
    ASSERT_EQ(chmod(open.c_str(), 0775), 0);
    EXPECT_EQ(load_in_child(open + "/libkesta_user_open.so", "user_answer", 43), kRefused);
    ASSERT_EQ(chmod(open.c_str(), 0755), 0);
    EXPECT_EQ(load_in_child(open + "/libkesta_user_open.so", "user_answer", 43), kLoaded);
}

// The system's libraries load as dlopen loads them: the C library's gconv
// modules that find their siblings through $ORIGIN (RUNPATH [$ORIGIN], as
// readelf reports them), and libraries of every kind of content the checks
// read (IFUNC resolvers, thread-local data, version definitions and needs,
// RELR and PLT relocations, large symbol tables): none is refused.
TEST(Dso, LoadsTheSystemsLibrariesAsDlopenDoes)
{
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void *>(&dlopen), &info), 0);
    const std::filesystem::path system = std::filesystem::canonical(info.dli_fname).parent_path();
    std::vector<std::string> origin;
    for (const auto &entry : std::filesystem::directory_iterator(system / "gconv")) {
        if (entry.path().extension() != ".so") continue;
        const std::string dynamic = kesta_test::run_ok({"readelf", "-d", entry.path().string()});
        if (dynamic.find("Library runpath: [$ORIGIN]") != std::string::npos) origin.push_back(entry.path().string());
    }
    ASSERT_FALSE(origin.empty()) << system / "gconv";
    std::vector<std::pair<std::string, const char *>> libraries;  // with a symbol each defines
    for (const std::string &m : origin) libraries.push_back({m, "gconv"});
    const std::pair<const char *, const char *> others[] = {
        {"libc.so.6", "printf"},         {"libstdc++.so.6", "_ZSt4cout"},   {"libgcc_s.so.1", "_Unwind_Resume"},
        {"libcrypto.so.3", "EVP_sha256"}, {"libsqlite3.so.0", "sqlite3_open"}, {"libz.so.1", "inflate"},
        {"libQt6Core.so.6", "qVersion"}, {"softhsm/libsofthsm2.so", "C_GetFunctionList"},
    };
    // Their real files: a link is refused whatever it leads to.
    for (const auto &[name, symbol] : others)
        libraries.push_back({std::filesystem::canonical(system / name).string(), symbol});

    for (const auto &[path, symbol] : libraries) {
        EXPECT_EQ(answer_in_child([&] {
                      void *peer = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
                      return peer && dlsym(peer, symbol) ? int(kLoaded) : int(kRefused);
                  }),
                  kLoaded)
            << "dlopen " << path;
        EXPECT_EQ(answer_in_child([&] {
                      kesta_dso *d = kesta_dso_load(path.c_str());
                      void *peer = d ? dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD) : nullptr;
                      // The very object dlopen has for that path.
                      return d && peer && kesta_dso_getfunction(d, symbol) == dlsym(peer, symbol) ? int(kLoaded)
                                                                                                   : int(kRefused);
                  }),
                  kLoaded)
            << path;
    }
}

TEST(Atomic, CountersAgreeUnderContention)
{
    volatile int32_t counter = 0;
    kesta_atomic_set(&counter, 5);
    EXPECT_EQ(kesta_atomic_get(&counter), 5);
    EXPECT_EQ(kesta_atomic_inc(&counter), 6);
    EXPECT_EQ(kesta_atomic_dec(&counter), 5);

    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) kesta_atomic_inc(&counter);
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(kesta_atomic_get(&counter), 80005);

    // Exactly one of many releases sees the count reach zero.
    kesta_atomic_set(&counter, 4000);
    volatile int32_t zeros = 0;
    threads.clear();
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i)
                if (kesta_atomic_dec_and_test(&counter)) kesta_atomic_inc(&zeros);
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(kesta_atomic_get(&counter), 0);
    EXPECT_EQ(kesta_atomic_get(&zeros), 1);
    EXPECT_EQ(kesta_atomic_inc(nullptr), 0);
    EXPECT_EQ(kesta_atomic_dec_and_test(nullptr), 0);
}

TEST(Lock, IsRecursiveAndExcludesOtherThreads)
{
    kesta_lock *lock = kesta_lock_new();
    ASSERT_NE(lock, nullptr);
    ASSERT_EQ(kesta_lock_lock(lock), 1);
    ASSERT_EQ(kesta_lock_lock(lock), 1);  // the holder may take it again
    EXPECT_EQ(kesta_lock_unlock(lock), 1);
    EXPECT_EQ(kesta_lock_unlock(lock), 1);

    int64_t shared = 0;  // plain data guarded only by the lock
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                kesta_lock_lock(lock);
                kesta_lock_lock(lock);
                ++shared;
                kesta_lock_unlock(lock);
                kesta_lock_unlock(lock);
            }
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(shared, 16000);
    kesta_lock_free(lock);
    EXPECT_EQ(kesta_lock_lock(nullptr), 0);
    EXPECT_EQ(kesta_lock_unlock(nullptr), 0);
    kesta_lock_free(nullptr);
}

}  // namespace
