// A library for the loader's tests to copy and damage: code, read-only data
// and written data of several pages each, so that a cut can fall inside any
// of its loadable segments; and a call into the C library, through the PLT,
// of a versioned symbol, so that in every build it has needed names, PLT
// relocations and version tables to damage.
#include <unistd.h>

#include <cstddef>

namespace {

struct Table {
    unsigned char bytes[3 * 4096];
};

// Filled by a constant expression, so it is stored in the file.
constexpr Table Make(unsigned seed)
{
    Table t{};
    for (std::size_t i = 0; i < sizeof t.bytes; ++i) t.bytes[i] = static_cast<unsigned char>(i * seed + 1);
    return t;
}

const Table kReadOnly = Make(7);
Table written = Make(13);

}  // namespace

extern "C" __attribute__((visibility("default"))) int dso_sample_sum(void)
{
    int sum = 0;
    for (std::size_t i = 0; i < sizeof kReadOnly.bytes; ++i) sum += kReadOnly.bytes[i] ^ written.bytes[i];
    written.bytes[0] = static_cast<unsigned char>(sum);
    return sum;
}

extern "C" __attribute__((visibility("default"))) int dso_sample_process(void)
{
    return static_cast<int>(getpid());
}
