// The user-interface language id, taken from the locale the way message
// catalogues choose theirs: the first of LC_ALL, LC_MESSAGES and LANG that
// is set and not empty.
#include <kesta/platform.h>

#include <cstdlib>
#include <string_view>

int32_t kesta_ui_language_id(void)
{
    std::string_view locale;
    for (const char *name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char *value = std::getenv(name);
        if (value && *value) {
            locale = value;
            break;
        }
    }
    // "zh_CN.UTF-8", "zh_TW@..." : only language and territory count.
    locale = locale.substr(0, locale.find_first_of(".@"));
    if (locale == "zh_CN") return 2052;
    if (locale == "zh_TW") return 1028;
    return 1033;
}
