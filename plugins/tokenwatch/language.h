// The token watcher's language table: 137 built-in texts, overridden from
// "USBKey/lang/<language id>.lng" below the plug-in's folder.
//
//   TokenWatchLanguage &lang = TokenWatchLanguage::Instance();
//   lang.loadLanguage(pluginFolder, host->GetLanguageId());
//   QString caption = QString::fromStdU16String(lang.getTitleText());
#ifndef KESTA_TOKENWATCH_LANGUAGE_H
#define KESTA_TOKENWATCH_LANGUAGE_H

#include <kesta/language_table.h>

class TokenWatchLanguage {
public:
    static TokenWatchLanguage &Instance();

    // Fills the built-in texts and reads the language file; an empty folder
    // reads no file.
    void loadLanguage(const std::string &pluginFolder, int32_t languageId);

    std::u16string getText(const char *key) const { return table_.Text(key); }
    std::u16string getTitleText() const { return getText("title"); }
    // The message of a failed PIN change for the n tries left that the token
    // reports afterwards: n >= 1: "change_pin_fail_with_retry_num" with n
    // for its "%d"; n == 0 (no try left, the token is locked) or -1:
    // "lock_pin_error"; otherwise (no count) "change_pin_fail".
    std::u16string getPinErrorText(int32_t n) const;
    // "unknown_key" with the device type for its "%d".
    std::u16string getUnknownKeyText(int32_t type) const;

private:
    kesta::LanguageTable table_;
};

#endif
