// The six exports of the language library over an ordered map per handle.
#include <kesta/language.h>

#include <cstring>
#include <new>

namespace {

// One handle's state: each key maps to its UTF-16 text, ordered by key. A handle is a pointer to
// one of these.
struct LanguageTable {
    std::map<std::string, std::u16string> texts;
};

LanguageTable *AsTable(void *handle) { return static_cast<LanguageTable *>(handle); }

// Entry sink handed to kesta::lng::ReadFile, with the handle as arg. A key seen again replaces its
// earlier text, so the last line for a key wins.
void StoreEntry(void *arg, std::string &&key, std::u16string &&text)
{
    AsTable(arg)->texts.insert_or_assign(std::move(key), std::move(text));
}

} // namespace

void *KESTA_Language_CreateLanguageHandle(void)
{
    // Returns NULL when memory runs out, because nothrow new is used.
    return new (std::nothrow) LanguageTable;
}

void KESTA_Language_ReleaseLanguageHandle(void *handle)
{
    delete AsTable(handle);
}

// Converts the UTF-16 path to UTF-8 for ReadFile. Each entry is stored as soon as it is parsed, so
// entries read before a bad line stay in the table even when the result is an error.
int32_t KESTA_Language_LoadLang(void *handle, const char16_t *path)
{
    if (!path || !*path) return KESTA_LANGUAGE_EMPTY_PATH;
    if (!handle) return KESTA_LANGUAGE_OPEN_FAILED;
    kesta_ustring *s = kesta_ustring_newwcs(path, -1);
    char *narrow = nullptr;
    int32_t length = 0;
    int ok = s && kesta_ustring_toutf8(s, &narrow, &length) == 1;
    kesta_ustring_free(s);
    if (!ok) return KESTA_LANGUAGE_OPEN_FAILED;
    int32_t rc = kesta::lng::ReadFile(narrow, StoreEntry, handle);
    kesta_free(narrow);
    return rc;
}

int32_t KESTA_Language_GetValue(void *handle, const char *key, char16_t *buffer, int32_t size)
{
    // Any bad argument, including a size of zero, reports the too-small code.
    if (!handle || !key || !buffer || size <= 0) return KESTA_LANGUAGE_BUFFER_SMALL;
    const auto &texts = AsTable(handle)->texts;
    auto it = texts.find(key);
    // A missing key reads as the empty text. Size counts char16_t units including the terminator,
    // so a 5-unit text needs size 6 or more.
    const std::u16string empty;
    const std::u16string &text = it == texts.end() ? empty : it->second;
    if (text.size() >= static_cast<size_t>(size)) return KESTA_LANGUAGE_BUFFER_SMALL;
    std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(char16_t));
    return KESTA_LANGUAGE_OK;
}

int32_t KESTA_Language_SetValue(void *handle, const char *key, const char16_t *text)
{
    if (!handle || !key || !text) return 0;
    AsTable(handle)->texts.insert_or_assign(std::string(key), std::u16string(text));
    return KESTA_LANGUAGE_OK;
}

int32_t KESTA_Language_SetData(void *, std::map<std::u16string, std::u16string> &)
{
    return KESTA_LANGUAGE_OK;
}
