/*
 * Creates a unique temporary folder, exports it as KESTA_ROOT, and deletes it after the run unless
 * KESTA_KEEP_ROOT is set.
 */
#include "support/test_root.h"

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace kesta_test {

std::string make_root()
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "kesta-root-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so tmpl then holds the path of the folder it made.
    if (!mkdtemp(tmpl.data())) return {};
    setenv("KESTA_ROOT", tmpl.c_str(), 1);
    return tmpl;
}

void remove_root(const std::string &root)
{
    std::error_code ec;
    if (!std::getenv("KESTA_KEEP_ROOT")) std::filesystem::remove_all(root, ec);
}

}  // namespace kesta_test
