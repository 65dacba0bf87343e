// The fresh KESTA_ROOT of a test process, shared by the three test mains.
#pragma once

#include <string>

namespace kesta_test {

// Makes a fresh folder, sets KESTA_ROOT to it and returns it; empty on failure.
std::string make_root();
// Removes the folder unless KESTA_KEEP_ROOT is set.
void remove_root(const std::string &root);

}  // namespace kesta_test
