// Every test program runs with KESTA_ROOT set to a fresh folder, so that
// nothing a test does touches the real home directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    std::string tmpl = (std::filesystem::temp_directory_path() / "kesta-root-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return 2;
    setenv("KESTA_ROOT", tmpl.c_str(), 1);
    int rc = RUN_ALL_TESTS();
    std::error_code ec;
    if (!std::getenv("KESTA_KEEP_ROOT")) std::filesystem::remove_all(tmpl, ec);
    return rc;
}
