/*
 * Reads updater.ini values on demand. Each Get reads the whole file again, decodes it from UTF-8,
 * drops a leading byte-order mark and parses it as an INI file. SleepSeconds is built on Get.
 */
#include "updater/settings.h"

#include "updater/xmlparse.h"

#include "ini_file.h"
#include "kesta/platform.h"

#include <memory>

namespace kesta::updater {

UpdaterSettings::UpdaterSettings()
{
    std::unique_ptr<char, void (*)(void *)> folder(kesta_folder_get(KESTA_FOLDER_PROGRAM), kesta_free);
    if (folder) path_ = std::string(folder.get()) + "/updater.ini";
}

std::u16string UpdaterSettings::Get(const char16_t *section, const char16_t *key,
                                    const std::u16string &fallback) const
{
    unsigned char *bytes = nullptr;
    int32_t length = 0;
    if (path_.empty() || kesta_file_read(path_.c_str(), &bytes, &length) != 1) return fallback;
    std::string text(reinterpret_cast<const char *>(bytes), static_cast<size_t>(length));
    kesta_free(bytes);
    CIniFile ini;
    std::u16string wide = WideFromUtf8(text);
    if (!wide.empty() && wide[0] == 0xFEFF) wide.erase(0, 1);
    // The appended newline ends a last line that has none.
    ini.Parse(wide + u'\n');
    std::u16string value = ini.GetValue(section, key, fallback);
    return value.size() < 1024 ? value : fallback;
}

int UpdaterSettings::SleepSeconds() const
{
    // As GetPrivateProfileInt: leading decimal digits, 0 without any.
    std::u16string text = Get(u"SLEEP", u"second");
    long seconds = 0;
    for (char16_t c : text) {
        if (c < u'0' || c > u'9') break;
        seconds = seconds * 10 + (c - u'0');
        // Clamped as soon as it passes 86400, so a long run of digits cannot overflow: "90000"
        // gives 86400 and "15x" gives 15.
        if (seconds > 86400) return 86400;
    }
    return static_cast<int>(seconds);
}

}  // namespace kesta::updater
