// The user-interface language id, taken from the locale the way the C library
// chooses the language of messages.
#include <kesta/platform.h>

#include <cstdlib>
#include <string_view>

int32_t kesta_ui_language_id(void)
{
    const char *locale = nullptr;
    for (const char *name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char *v = std::getenv(name);
        if (v && *v) {
            locale = v;
            break;
        }
    }
    if (!locale) return KESTA_LANGID_EN_US;
    // language[_territory][.codeset][@modifier]
    std::string_view text(locale);
    text = text.substr(0, text.find_first_of(".@"));
    if (text == "zh_CN") return KESTA_LANGID_ZH_CN;
    if (text == "zh_TW") return KESTA_LANGID_ZH_TW;
    return KESTA_LANGID_EN_US;
}
