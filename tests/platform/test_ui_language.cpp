// The user-interface language id from the locale variables, in the order
// message catalogues use them.
#include <kesta/platform.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

struct Case {
    const char *lc_all, *lc_messages, *lang;
    int32_t id;
};

void set(const char *name, const char *value)
{
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

TEST(UiLanguage, FromLocaleVariables)
{
    const Case cases[] = {
        {nullptr, nullptr, "zh_CN.UTF-8", 2052},
        {nullptr, nullptr, "zh_CN", 2052},
        {nullptr, nullptr, "zh_TW.Big5", 1028},
        {nullptr, nullptr, "en_GB.UTF-8", 1033},
        {nullptr, nullptr, "de_DE@euro", 1033},
        {nullptr, nullptr, "zh_HK.UTF-8", 1033},
        {nullptr, nullptr, "C", 1033},
        {nullptr, nullptr, nullptr, 1033},
        {"zh_CN.UTF-8", "en_US.UTF-8", "en_US.UTF-8", 2052},  // LC_ALL first
        {"", "zh_TW.UTF-8", "en_US.UTF-8", 1028},            // an empty variable counts as unset
        {nullptr, nullptr, "zh_CN@stroke", 2052},
    };
    for (const Case &c : cases) {
        set("LC_ALL", c.lc_all);
        set("LC_MESSAGES", c.lc_messages);
        set("LANG", c.lang);
        EXPECT_EQ(kesta_ui_language_id(), c.id) << (c.lang ? c.lang : "<unset>");
    }
}

}  // namespace
