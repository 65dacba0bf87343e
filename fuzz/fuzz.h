// Shared pieces of the libFuzzer harnesses: a failed property aborts, which
// libFuzzer reports as a crash with the input that caused it.
#pragma once

#include <kesta/device.h>
#include <kesta/util.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include <unistd.h>

#define FUZZ_CHECK(cond)                                                              \
    do {                                                                              \
        if (!(cond)) {                                                                \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                             \
        }                                                                             \
    } while (0)

namespace fuzz {

// The input, taken from the front.
class Input {
public:
    Input(const uint8_t *data, size_t size) : p_(data), n_(size) {}
    uint8_t byte()
    {
        if (!n_) return 0;
        --n_;
        return *p_++;
    }
    uint32_t word()
    {
        uint32_t w = 0;
        for (int i = 0; i < 4; ++i) w = (w << 8) | byte();
        return w;
    }
    // A length-prefixed part: two octets of length (cut to what is left),
    // then that many octets; its size is 0 when the input is used up.
    std::pair<const unsigned char *, int32_t> part()
    {
        size_t n = size_t(byte()) << 8;
        n |= byte();
        if (n > n_) n = n_;
        const unsigned char *at = p_;
        p_ += n;
        n_ -= n;
        return {at, int32_t(n)};
    }
    const unsigned char *data() const { return p_; }
    int32_t size() const { return int32_t(n_); }

private:
    const uint8_t *p_;
    size_t n_;
};

// Piece sizes drawn from a seed the input carries (xorshift), so that a
// crash replays with the same pieces.
class Pieces {
public:
    explicit Pieces(uint32_t seed) : s_(seed | 1) {}
    int32_t next(int32_t left)
    {
        s_ ^= s_ << 13;
        s_ ^= s_ >> 17;
        s_ ^= s_ << 5;
        // Mostly small pieces, now and then a large one.
        int32_t n = (s_ & 0x300) ? int32_t(s_ % 9) + 1 : int32_t(s_ % 4096) + 1;
        return n < left ? n : left;
    }

private:
    uint32_t s_;
};

struct BlobFree {
    void operator()(kesta_data_blob *b) const { kesta_data_blob_free(b); }
};
using Blob = std::unique_ptr<kesta_data_blob, BlobFree>;

// Memory the PKI and message exports hand out.
struct CryptoFree {
    void operator()(void *p) const { KestaPKICryptoFreeMemory(p); }
};
template <typename T>
using Result = std::unique_ptr<T, CryptoFree>;

struct MallocFree {
    void operator()(void *p) const { kesta_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, MallocFree>;

// Harnesses whose library calls read or write the trust environment, stores
// or the software device run in a fresh folder of their own (KESTA_ROOT),
// removed when the run ends.
inline void private_root()
{
    static std::string root;
    if (!root.empty()) return;
    char folder[] = "/tmp/kesta-fuzz-XXXXXX";
    if (!mkdtemp(folder)) std::abort();
    root = folder;
    setenv("KESTA_ROOT", folder, 1);
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    });
}

// A path in the private folder, a file there (or anywhere) holding the
// input, and the bytes a file holds now.
inline std::string in_root(const char *name) { return std::string(std::getenv("KESTA_ROOT")) + "/" + name; }
inline void write_file(const std::string &path, const uint8_t *data, size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data), std::streamsize(size));
    if (!out.flush()) std::abort();
}
inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline bool same(const kesta_data_blob *a, const kesta_data_blob *b)
{
    return a && b && a->length == b->length && (a->length == 0 || std::memcmp(a->data, b->data, size_t(a->length)) == 0);
}
inline bool same(const unsigned char *a, int32_t an, const unsigned char *b, int32_t bn)
{
    return an == bn && (an == 0 || std::memcmp(a, b, size_t(an)) == 0);
}

}  // namespace fuzz

// The libFuzzer start-up of a harness that runs in a private folder.
#define FUZZ_IN_PRIVATE_ROOT                                  \
    extern "C" int LLVMFuzzerInitialize(int *, char ***)      \
    {                                                         \
        fuzz::private_root();                                 \
        return 0;                                             \
    }
