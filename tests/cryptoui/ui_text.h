// The texts the dialogs should show, read straight from the text files of
// the resource modules' sources.
#pragma once

#include "support/peer.h"

#include <sstream>
#include <string>

namespace uitest {

inline std::string module_text(int language, int id)
{
    std::istringstream lines(kesta_test::read_text(std::string(KESTA_SOURCE_DIR "/cryptoui/res/strings_") +
                                                   std::to_string(language) + ".txt"));
    std::string line, key = std::to_string(id) + "\t";
    while (std::getline(lines, line)) {
        if (line.rfind(key, 0) == 0) return line.substr(key.size());
    }
    return "<missing " + std::to_string(id) + ">";
}

inline std::string text_1033(int id) { return module_text(1033, id); }
inline std::string text_2052(int id) { return module_text(2052, id); }

}  // namespace uitest
