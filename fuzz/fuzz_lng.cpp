// The .lng reader and the language table on hostile files. The input is the
// file. The reader's entries (in file order, the last text of a key wins)
// must be what a language handle answers after loading the same file, with
// the same code; the programs' language table answers a key with the file's
// text when it fits its lookup buffer, else with the built-in text.
#include <kesta/language.h>
#include <kesta/language_table.h>

#include "fuzz.h"

#include <cstdlib>
#include <fstream>
#include <map>
#include <vector>

FUZZ_IN_PRIVATE_ROOT

namespace {

void collect(void *arg, std::string &&key, std::u16string &&text)
{
    (*static_cast<std::map<std::string, std::u16string> *>(arg))[std::move(key)] = std::move(text);
}

// The text as a C string hands it out: up to its first NUL (the copy
// itself takes the whole text).
std::u16string c_text(const std::u16string &text) { return text.substr(0, text.find(u'\0')); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 16)) return 0;
    const std::string path = fuzz::in_root("fuzz.lng");
    fuzz::write_file(path, data, size);
    std::map<std::string, std::u16string> entries;
    const int32_t read = kesta::lng::ReadFile(path.c_str(), collect, &entries);
    FUZZ_CHECK(read == KESTA_LANGUAGE_OK || read == KESTA_LANGUAGE_NO_BOM || read == KESTA_LANGUAGE_BAD_LINE);
    if (read == KESTA_LANGUAGE_NO_BOM) FUZZ_CHECK(entries.empty());

    void *handle = KESTA_Language_CreateLanguageHandle();
    FUZZ_CHECK(handle);
    const std::u16string wide(path.begin(), path.end());
    FUZZ_CHECK(KESTA_Language_LoadLang(handle, wide.c_str()) == read);
    std::vector<char16_t> buffer;
    for (const auto &[key, text] : entries) {
        if (key.find('\0') != std::string::npos) continue;  // not reachable through a C key
        const std::u16string expected = c_text(text);
        buffer.assign(text.size() + 1, u'\x1234');
        FUZZ_CHECK(KESTA_Language_GetValue(handle, key.c_str(), buffer.data(), int32_t(buffer.size())) ==
                   KESTA_LANGUAGE_OK);
        FUZZ_CHECK(std::u16string(buffer.data()) == expected);
        // One character short of room: refused, buffer untouched.
        std::vector<char16_t> small(text.size(), u'\x1234');
        if (!small.empty())
            FUZZ_CHECK(KESTA_Language_GetValue(handle, key.c_str(), small.data(), int32_t(small.size())) ==
                           KESTA_LANGUAGE_BUFFER_SMALL &&
                       small[0] == u'\x1234');
    }
    KESTA_Language_ReleaseLanguageHandle(handle);

    // The language table: a file that does not read whole is dropped.
    static const kesta::BuiltInText builtin[] = {{"fuzz.builtin", u"built-in"}};
    kesta::LanguageTable table;
    table.SetBuiltIn(builtin);
    FUZZ_CHECK(table.LoadFile(path) == read);
    FUZZ_CHECK(table.HasFile() == (read == KESTA_LANGUAGE_OK));
    for (const auto &[key, text] : entries) {
        if (key.find('\0') != std::string::npos) continue;
        const std::u16string expected = c_text(text);
        const std::u16string got = table.Text(key.c_str());
        std::u16string fallback = key == "fuzz.builtin" ? u"built-in" : u"";
        if (read == KESTA_LANGUAGE_OK && !expected.empty() && text.size() < KESTA_LANGUAGE_LOOKUP_CHARS)
            FUZZ_CHECK(got == expected);
        else
            FUZZ_CHECK(got == fallback);
    }
    return 0;
}
