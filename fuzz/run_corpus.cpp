// The main of a harness in the test build, which is not linked with
// libFuzzer: runs the harness once over every file of the folders (or files)
// it is given, in name order, as libFuzzer's -runs=0 does. A property that
// fails aborts with the input's name on the error output.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace {

std::vector<std::filesystem::path> inputs_of(const std::filesystem::path &where)
{
    std::vector<std::filesystem::path> found;
    std::error_code error;
    if (std::filesystem::is_directory(where, error)) {
        for (const auto &entry : std::filesystem::directory_iterator(where, error))
            if (entry.is_regular_file()) found.push_back(entry.path());
        std::sort(found.begin(), found.end());
    } else if (std::filesystem::is_regular_file(where, error)) {
        found.push_back(where);
    }
    return found;
}

}  // namespace

int main(int argc, char **argv)
{
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    size_t runs = 0;
    for (int i = 1; i < argc; ++i) {
        for (const std::filesystem::path &input : inputs_of(argv[i])) {
            std::ifstream file(input, std::ios::binary);
            const std::vector<char> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
            if (!file.good() && !file.eof()) {
                std::fprintf(stderr, "cannot read %s\n", input.c_str());
                return 1;
            }
            std::fprintf(stderr, "input %s\n", input.c_str());
            LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
            ++runs;
        }
    }
    // A harness that ran over nothing checked nothing: its seeds are missing.
    if (runs == 0) {
        std::fprintf(stderr, "no inputs\n");
        return 1;
    }
    std::fprintf(stderr, "%zu inputs\n", runs);
    return 0;
}
