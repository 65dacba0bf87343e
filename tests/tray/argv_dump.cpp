// A program the key-event command starts in tests: writes its arguments
// (without argv[0]), each followed by a NUL byte, to the file named by
// ARGV_DUMP_FILE, through a temporary file renamed over it when complete.
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char **argv)
{
    const char *target = std::getenv("ARGV_DUMP_FILE");
    if (!target) return 2;
    const std::string temporary = std::string(target) + ".part";
    FILE *out = std::fopen(temporary.c_str(), "wb");
    if (!out) return 2;
    for (int i = 1; i < argc; ++i) std::fwrite(argv[i], 1, std::string(argv[i]).size() + 1, out);
    std::fclose(out);
    return std::rename(temporary.c_str(), target) == 0 ? 0 : 2;
}
