/*
 * The language table of the windowed programs (tray program, token watcher,
 * updater): built-in texts by key, overridden key by key from the ".lng" file
 * of the user-interface language, looked up into a buffer of
 * KESTA_LANGUAGE_LOOKUP_CHARS characters. A text the file does not give, an
 * empty one or one too long for the buffer falls back to the built-in text;
 * a key without a built-in text gives the empty text.
 *
 *   static const kesta::BuiltInText kTexts[] = {{"title", u"..."}, ...};
 *   kesta::LanguageTable table;
 *   table.SetBuiltIn(kTexts);
 *   table.LoadFile(kesta::LanguageFilePath(folder + "/lang", kesta_ui_language_id()));
 *   std::u16string title = table.Text("title");
 *
 * Header only; link kesta_language.
 */
#ifndef KESTA_LANGUAGE_TABLE_H
#define KESTA_LANGUAGE_TABLE_H

#include <kesta/language.h>

#include <map>
#include <span>
#include <string>

namespace kesta {

struct BuiltInText {
    const char *key;
    const char16_t *text;
};

/* UTF-8 to UTF-16; empty for invalid input. */
inline std::u16string WideFromUtf8(const std::string &utf8)
{
    std::u16string out;
    kesta_ustring *s = kesta_ustring_newutf8(utf8.data(), static_cast<int32_t>(utf8.size()));
    char16_t *wide = nullptr;
    int32_t units = 0;
    if (s && kesta_ustring_toutf16(s, &wide, &units) == 1) out.assign(wide, static_cast<size_t>(units));
    kesta_free(wide);
    kesta_ustring_free(s);
    return out;
}

/* "<folder>/<language id in decimal>.lng" */
inline std::string LanguageFilePath(const std::string &folder, int32_t language_id)
{
    return folder + "/" + std::to_string(language_id) + ".lng";
}

/* The text with its first "%d" replaced by the decimal number. Texts come from
 * language files, so they never reach a printf-style formatter. */
inline std::u16string ReplaceNumberToken(std::u16string text, int32_t number)
{
    size_t at = text.find(u"%d");
    if (at == std::u16string::npos) return text;
    std::string digits = std::to_string(number);
    return text.replace(at, 2, std::u16string(digits.begin(), digits.end()));
}

class LanguageTable {
public:
    LanguageTable() = default;
    LanguageTable(const LanguageTable &) = delete;
    LanguageTable &operator=(const LanguageTable &) = delete;
    ~LanguageTable() { Release(); }

    void SetBuiltIn(std::span<const BuiltInText> texts)
    {
        for (const BuiltInText &t : texts) builtin_.insert_or_assign(t.key, t.text);
    }

    /* Reads the language file (UTF-8 path) and returns the library's code; on
     * anything but 1 a partly read file is dropped and the built-in texts
     * stay alone. An empty path reads nothing. */
    int32_t LoadFile(const std::string &path)
    {
        Release();
        if (path.empty()) return KESTA_LANGUAGE_EMPTY_PATH;
        std::u16string wide = WideFromUtf8(path);
        if (wide.empty()) return KESTA_LANGUAGE_OPEN_FAILED;
        handle_ = KESTA_Language_CreateLanguageHandle();
        if (!handle_) return KESTA_LANGUAGE_OPEN_FAILED;
        int32_t rc = KESTA_Language_LoadLang(handle_, wide.c_str());
        if (rc != KESTA_LANGUAGE_OK) Release();
        return rc;
    }

    bool HasFile() const { return handle_ != nullptr; }

    std::u16string Text(const char *key) const
    {
        if (!key) return {};
        if (handle_) {
            char16_t buffer[KESTA_LANGUAGE_LOOKUP_CHARS] = {};
            if (KESTA_Language_GetValue(handle_, key, buffer, KESTA_LANGUAGE_LOOKUP_CHARS) ==
                    KESTA_LANGUAGE_OK &&
                buffer[0] != 0)
                return buffer;
        }
        auto it = builtin_.find(key);
        return it == builtin_.end() ? std::u16string() : it->second;
    }

private:
    void Release()
    {
        KESTA_Language_ReleaseLanguageHandle(handle_);
        handle_ = nullptr;
    }

    std::map<std::string, std::u16string, std::less<>> builtin_;
    void *handle_ = nullptr;
};

} // namespace kesta

#endif
