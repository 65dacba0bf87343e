// The settings parsers on hostile files: the tray program's settings file
// (CIniFile: UTF-16LE with its mark, or UTF-8) and the token watcher's
// USBKey.ini (the language files' grammar). The input is the file.
// - CIniFile: reading a UTF-16LE file gives what parsing its text gives; a
//   value set afterwards is what a lookup answers, also under other case.
// - USBKey.ini: a lookup answers the first entry of the key in file order
//   (as the .lng reader hands them out), and the number of days is that
//   entry when it is only digits and fits an int, else 30.
#include "ini_file.h"
#include "settings.h"

#include <kesta/language.h>

#include "fuzz.h"

#include <climits>
#include <cstdlib>
#include <fstream>
#include <vector>

FUZZ_IN_PRIVATE_ROOT

namespace {

std::u16string upper(std::u16string s)
{
    for (char16_t &c : s)
        if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
    return s;
}

void collect(void *arg, std::string &&key, std::u16string &&text)
{
    static_cast<std::vector<std::pair<std::string, std::u16string>> *>(arg)->emplace_back(std::move(key),
                                                                                           std::move(text));
}

int expected_days(const std::u16string *v)
{
    if (!v || v->empty()) return 30;
    long long n = 0;
    for (char16_t c : *v) {
        if (c < u'0' || c > u'9') return 30;
        n = n * 10 + (c - u'0');
        if (n > INT_MAX) return 30;
    }
    return int(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 16)) return 0;
    const std::string path = fuzz::in_root("fuzz.ini");
    fuzz::write_file(path, data, size);

    CIniFile ini;
    ini.SetPath(path);
    const bool loaded = ini.Load();
    if (size >= 2 && data[0] == 0xFF && data[1] == 0xFE) {
        FUZZ_CHECK(ini.IsUtf16());
        std::u16string text;
        for (size_t i = 2; i + 1 < size; i += 2) {
            const char16_t c = char16_t(data[i] | data[i + 1] << 8);
            if (!c) break;
            text.push_back(c);
        }
        CIniFile parsed;
        FUZZ_CHECK(parsed.Parse(text) == loaded);
    }
    const std::u16string section = u"Fuzz Section", key = u"fuzz key", value = u"fuzz value";
    ini.SetValue(section, key, value);
    FUZZ_CHECK(ini.GetValue(section, key, u"-") == value);
    FUZZ_CHECK(ini.GetValue(upper(section), upper(key), u"-") == value);

    std::vector<std::pair<std::string, std::u16string>> entries;
    const int32_t read = kesta::lng::ReadFile(path.c_str(), collect, &entries);
    TokenWatchSettings &settings = TokenWatchSettings::Instance();
    FUZZ_CHECK(settings.Load(path) == (read == KESTA_LANGUAGE_OK));
    FUZZ_CHECK(settings.Problem().empty() == (read == KESTA_LANGUAGE_OK));
    for (const auto &[k, v] : entries) {
        const std::u16string *found = settings.Find(k);
        FUZZ_CHECK(found);
        for (const auto &[k2, v2] : entries)
            if (k2 == k) {
                FUZZ_CHECK(*found == v2);
                break;
            }
    }
    FUZZ_CHECK(settings.dueRemain() == expected_days(settings.Find("dueremain")));
    const std::u16string *log = settings.Find("IsWriteLog");
    FUZZ_CHECK(settings.isWriteLog() == !(log && *log == u"false"));
    return 0;
}
