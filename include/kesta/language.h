/*
 * kesta_language: reader of ".lng" language files and the lookup of texts by
 * key. A language handle holds an ordered map from key (UTF-8 bytes, compared
 * byte by byte) to text (UTF-16); storing a key again replaces its text.
 *
 * .lng files are UTF-8 and begin with the byte-order mark EF BB BF. They are
 * read line by line in pieces of at most 8,190 bytes (a longer line becomes
 * several lines). A line whose first byte is NUL, LF, CR or '#' is skipped;
 * every other line is "key = value". A value in double quotes may use the
 * escapes \" \\ \n \r \t; "" stores the empty text.
 *
 * Null arguments are refused with the function's failure code.
 */
#ifndef KESTA_LANGUAGE_H
#define KESTA_LANGUAGE_H

#include <kesta/util.h>

#ifdef __cplusplus
#include <map>
#include <string>
#endif

#define KESTA_LANGUAGE_OK             1
#define KESTA_LANGUAGE_EMPTY_PATH     4 /* the path is empty or null */
#define KESTA_LANGUAGE_OPEN_FAILED    5 /* the file cannot be opened (or no handle) */
#define KESTA_LANGUAGE_NO_BOM         6 /* the file does not begin with EF BB BF */
#define KESTA_LANGUAGE_BUFFER_SMALL   7 /* the text does not fit (or no handle, key or buffer) */
#define KESTA_LANGUAGE_BAD_LINE       8 /* a line is malformed */

/* The largest .lng file read: a larger one gives 5, as a file that cannot be
 * opened, and nothing of it is stored. */
#define KESTA_LANGUAGE_MAX_FILE_BYTES (4 * 1024 * 1024)

/* Size of the lookup buffer of the programs' language tables, in char16_t. */
#define KESTA_LANGUAGE_LOOKUP_CHARS   100

#ifdef __cplusplus
extern "C" {
#endif

/* A new empty handle, or NULL when memory is short. */
KESTA_EXPORT void *KESTA_Language_CreateLanguageHandle(void);
/* Frees every entry and the handle; NULL is ignored. */
KESTA_EXPORT void KESTA_Language_ReleaseLanguageHandle(void *handle);
/* Adds the entries of the file at the UTF-16 path to the handle (an existing
 * key gets the file's text). Entries read before a bad line stay.
 * 1, 4, 5, 6 or 8. */
KESTA_EXPORT int32_t KESTA_Language_LoadLang(void *handle, const char16_t *path);
/* Copies the key's text with its NUL when its length is below size and
 * returns 1; an absent key is the empty text. 7, buffer untouched, when the
 * text has size characters or more. */
KESTA_EXPORT int32_t KESTA_Language_GetValue(void *handle, const char *key, char16_t *buffer,
                                             int32_t size);
/* Stores the text under the key: 1; 0 when handle, key or text is NULL. */
KESTA_EXPORT int32_t KESTA_Language_SetValue(void *handle, const char *key, const char16_t *text);

#ifdef __cplusplus
} /* extern "C" */

/* Kept for callers that hand over a whole map: it stores nothing and returns 1. */
KESTA_EXPORT int32_t KESTA_Language_SetData(void *handle,
                                            std::map<std::u16string, std::u16string> &data);

namespace kesta::lng {

/* Reads a file in the .lng grammar and hands each entry, in file order, to
 * sink. 1; 5 when it cannot be opened, is not a regular file or is larger
 * than KESTA_LANGUAGE_MAX_FILE_BYTES; 6 without the byte-order mark; 8 at
 * the first bad line (entries before it have been handed over). */
using EntrySink = void (*)(void *arg, std::string &&key, std::u16string &&text);
KESTA_EXPORT int32_t ReadFile(const char *path, EntrySink sink, void *arg);

/* Parses one line (without the byte-order mark); false when it is malformed.
 * The line must not be a skipped one (first byte NUL, LF, CR or '#'). */
KESTA_EXPORT bool ParseLine(const char *line, std::string &key, std::u16string &text);

} // namespace kesta::lng
#endif

#endif
