/*
 * Reads the switch file on each call and changes a successful answer's length, and for
 * unterminated its bytes, by the first line naming the function.
 */
#include "malformed.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace kesta_sim {

void spoil_answer(const char *function, unsigned char *out, uint64_t capacity, uint64_t *length)
{
    const char *root = std::getenv("KESTA_ROOT");
    if (!root || !function || !length) return;
    std::ifstream in(std::string(root) + "/malformed");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string name, how;
        uint64_t n = 0;
        // Only the first line naming the function counts: the loop returns after it even when its
        // word or number is not understood. Example: longer 5 on a 10-byte answer reports 15.
        if (!(words >> name >> how) || name != function) continue;
        if (!out) {
            if (how == "zero") *length = 0;
            else if (how == "query" && (words >> n)) *length = n;
        } else if (how == "longer" && (words >> n)) {
            *length += n;
        } else if (how == "answer" && (words >> n)) {
            *length = n;
        } else if (how == "empty") {
            *length = 0;
        } else if (how == "unterminated") {
            // Zero bytes in the answer and bytes past it become '#' up to capacity: a 3-byte
            // answer "ab" plus its zero in a 5-byte buffer becomes "ab###", length 5.
            for (uint64_t i = 0; i < capacity; ++i)
                if (i >= *length || out[i] == 0) out[i] = '#';
            *length = capacity;
        }
        return;
    }
}

void spoil_answer(const char *function, unsigned char *out, uint32_t capacity, uint32_t *length)
{
    if (!length) return;
    uint64_t wide = *length;
    spoil_answer(function, out, uint64_t(capacity), &wide);
    *length = static_cast<uint32_t>(wide);
}

}  // namespace kesta_sim
