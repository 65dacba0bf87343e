// Unicode strings: a sequence of code points (never a surrogate, never above
// U+10FFFF). Conversions use ICU's UTF macros and converters, IDNA uses
// libidn2 and LDAP string preparation ICU's usprep. Every buffer, including
// the temporaries, comes from kesta_malloc so a password held in a string is
// wiped when it is released.
#include "kesta/util.h"
#include "kesta/display_text.h"

#include <idn2.h>
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/usprep.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <cstring>
#include <strings.h>

struct kesta_ustring {
    int32_t count;
    UChar32 *cp;  // count code points, in the same block right after the struct
};

namespace {

constexpr int32_t kMaxOut = INT32_MAX - 8;  // room for any terminator

bool valid_cp(UChar32 c) { return c >= 0 && c <= 0x10FFFF && !U_IS_SURROGATE(c); }

// A string with room for up to `capacity` code points; count starts at 0.
// One block: most strings are short names, where a second block would cost
// more than the text.
kesta_ustring *make(int32_t capacity)
{
    if (capacity < 0) return nullptr;
    static_assert(sizeof(kesta_ustring) % alignof(UChar32) == 0);
    auto *s = static_cast<kesta_ustring *>(
        KESTA_MALLOC(sizeof(kesta_ustring) + static_cast<size_t>(capacity) * sizeof(UChar32)));
    if (!s) return nullptr;
    s->count = 0;
    s->cp = reinterpret_cast<UChar32 *>(s + 1);
    return s;
}

// Feeds the code points of `length` units through `next` (which returns false
// on an ill-formed unit sequence) into a new string of at most `length` points.
template <typename Next>
kesta_ustring *decode(int32_t length, Next next)
{
    kesta_ustring *s = make(length);
    if (!s) return nullptr;
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        if (!next(i, c) || !valid_cp(c)) {
            kesta_ustring_free(s);
            return nullptr;
        }
        s->cp[s->count++] = c;
    }
    return s;
}

kesta_ustring *from_utf16(const UChar *u, int32_t length)
{
    if (length < 0 || (length > 0 && !u)) return nullptr;
    return decode(length, [&](int32_t &i, UChar32 &c) {
        U16_NEXT(u, i, length, c);
        return !U_IS_SURROGATE(c);  // a lone surrogate comes back as itself
    });
}

// length -1: up to the first zero unit of type T.
template <typename T>
int32_t unit_length(const T *p, int32_t length)
{
    if (length != -1) return length;
    if (!p) return -1;
    size_t n = 0;
    while (p[n] != 0) {
        if (++n > static_cast<size_t>(INT32_MAX)) return -1;
    }
    return static_cast<int32_t>(n);
}

// A new kesta_malloc buffer of n bytes followed by `zeros` zero bytes.
template <typename T>
T *alloc_out(size_t n, size_t zeros)
{
    auto *p = static_cast<unsigned char *>(KESTA_MALLOC(n + zeros));
    if (p) std::memset(p + n, 0, zeros);
    return reinterpret_cast<T *>(p);
}

// UTF-16 units of s in kesta_malloc memory, NUL-terminated; units in *n.
UChar *to_utf16(const kesta_ustring *s, int32_t *n)
{
    int64_t units = 0;
    for (int32_t i = 0; i < s->count; ++i) units += U16_LENGTH(s->cp[i]);
    if (units > kMaxOut / 2) return nullptr;
    auto *out = alloc_out<UChar>(static_cast<size_t>(units) * 2, 2);
    if (!out) return nullptr;
    int32_t j = 0;
    for (int32_t i = 0; i < s->count; ++i) U16_APPEND_UNSAFE(out, j, s->cp[i]);
    *n = j;
    return out;
}

bool is_utf8_name(const char *charset)
{
    return !charset || strcasecmp(charset, "UTF-8") == 0 || strcasecmp(charset, "UTF8") == 0;
}

// An ICU converter that stops at the first byte or character it cannot map.
UConverter *open_strict(const char *charset)
{
    UErrorCode st = U_ZERO_ERROR;
    UConverter *cnv = ucnv_open(charset, &st);
    if (U_FAILURE(st)) return nullptr;
    ucnv_setToUCallBack(cnv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &st);
    ucnv_setFromUCallBack(cnv, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &st);
    if (U_FAILURE(st)) {
        ucnv_close(cnv);
        return nullptr;
    }
    return cnv;
}

// Runs an ICU "preflight, then fill" call into a kesta_malloc buffer of
// element type T with `zeros` zero bytes after the result.
template <typename T, typename Call>
T *icu_fill(Call call, int32_t *n, size_t zeros)
{
    UErrorCode st = U_ZERO_ERROR;
    int32_t need = call(nullptr, 0, &st);
    if (st != U_BUFFER_OVERFLOW_ERROR && st != U_STRING_NOT_TERMINATED_WARNING && U_FAILURE(st))
        return nullptr;
    if (need < 0 || need > kMaxOut / static_cast<int32_t>(sizeof(T))) return nullptr;
    T *out = alloc_out<T>(static_cast<size_t>(need) * sizeof(T), zeros);
    if (!out) return nullptr;
    st = U_ZERO_ERROR;
    int32_t got = call(out, need, &st);
    if (U_FAILURE(st) || got != need) {
        kesta_free(out);
        return nullptr;
    }
    *n = got;
    return out;
}

using IdnConvert = int (*)(const char *, char **, int);

// One libidn2 conversion of a UTF-8 text into a kesta_malloc copy, or NULL.
char *idn_run(IdnConvert convert, const char *in, int flags)
{
    char *out = nullptr;
    int rc = convert(in, &out, flags);
    char *copy = rc == IDN2_OK && out ? KESTA_STRDUP(out) : nullptr;
    idn2_free(out);
    return copy;
}

// Runs a libidn2 conversion over the UTF-8 form of s.
kesta_ustring *idn_convert(const kesta_ustring *s, int flags, IdnConvert convert)
{
    char *in = nullptr;
    int32_t n = 0;
    if (!kesta_ustring_toutf8(s, &in, &n)) return nullptr;
    char *out = static_cast<int32_t>(std::strlen(in)) == n ? idn_run(convert, in, flags) : nullptr;
    if (out && (flags & IDN2_USE_STD3_ASCII_RULES) && convert == idn2_to_ascii_8z) {
        // libidn2 drops the characters STD3 rules forbid ("exa_mple" gives
        // "example") where UTS #46 says the name is in error. The name is
        // refused unless the conversion without those rules gives the same.
        char *loose = idn_run(convert, in, flags & ~IDN2_USE_STD3_ASCII_RULES);
        if (!loose || std::strcmp(loose, out) != 0) {
            kesta_free(out);
            out = nullptr;
        }
        kesta_free(loose);
    }
    kesta_free(in);
    if (!out) return nullptr;
    kesta_ustring *r = kesta_ustring_newutf8(out, -1);
    kesta_free(out);
    return r;
}

int idn_flags(int allow_unassigned, int use_std3_ascii_rules, int transitional)
{
    int flags = 0;
    if (allow_unassigned) flags |= IDN2_ALLOW_UNASSIGNED;
    // UTS #46 mapping only when the caller asks for STD3 rules or transitional processing;
    // otherwise plain IDNA2008.
    if (transitional)
        flags |= IDN2_TRANSITIONAL;
    else if (use_std3_ascii_rules)
        flags |= IDN2_NONTRANSITIONAL;
    else
        flags |= IDN2_NO_TR46;
    if (use_std3_ascii_rules) flags |= IDN2_USE_STD3_ASCII_RULES;
    return flags;
}

int idn_to_unicode(const char *in, char **out, int flags)
{
    return idn2_to_unicode_8z8z(in, out, flags);
}

bool is_combining(UChar32 c)
{
    int8_t t = u_charType(c);
    return t == U_NON_SPACING_MARK || t == U_COMBINING_SPACING_MARK || t == U_ENCLOSING_MARK;
}

// Insignificant space handling of RFC 4518 (2.6.1): one space at each end,
// two for every inner run of spaces, and just two spaces for a text of spaces
// only. A space followed by a combining mark is not a space here.
kesta_ustring *ldap_spaces(const UChar32 *cp, int32_t n)
{
    auto space = [&](int32_t i) { return cp[i] == 0x20 && !(i + 1 < n && is_combining(cp[i + 1])); };
    int32_t first = 0, last = n;
    while (first < n && space(first)) ++first;
    while (last > first && space(last - 1)) --last;
    if (static_cast<int64_t>(n) * 2 + 2 > kMaxOut / 4) return nullptr;
    kesta_ustring *r = make(n * 2 + 2);
    if (!r) return nullptr;
    r->cp[r->count++] = 0x20;
    for (int32_t i = first; i < last;) {
        if (!space(i)) {
            r->cp[r->count++] = cp[i++];
            continue;
        }
        while (i < last && space(i)) ++i;
        r->cp[r->count++] = 0x20;
        r->cp[r->count++] = 0x20;
    }
    r->cp[r->count++] = 0x20;  // so a text of spaces only gives two spaces
    return r;
}

}  // namespace

extern "C" {

KESTA_EXPORT kesta_ustring *kesta_ustring_newutf8(const char *bytes, int32_t length)
{
    length = unit_length(bytes, length);
    if (length < 0 || (length > 0 && !bytes)) return nullptr;
    auto *u = reinterpret_cast<const uint8_t *>(bytes);
    return decode(length, [&](int32_t &i, UChar32 &c) {
        U8_NEXT(u, i, length, c);  // negative for overlong forms, surrogates, truncation
        return c >= 0;
    });
}

KESTA_EXPORT kesta_ustring *kesta_ustring_newascii(const char *bytes, int32_t length)
{
    length = unit_length(bytes, length);
    if (length < 0 || (length > 0 && !bytes)) return nullptr;
    return decode(length, [&](int32_t &i, UChar32 &c) {
        c = static_cast<unsigned char>(bytes[i++]);
        return c < 0x80;
    });
}

KESTA_EXPORT kesta_ustring *kesta_ustring_newbmp(const unsigned char *bytes, int32_t length)
{
    if (length == -1 && bytes) {
        int32_t n = 0;
        while (bytes[n] != 0 || bytes[n + 1] != 0) {
            if (n > INT32_MAX - 4) return nullptr;
            n += 2;
        }
        length = n;
    }
    if (length < 0 || (length & 1) || (length > 0 && !bytes)) return nullptr;
    return decode(length / 2, [&](int32_t &i, UChar32 &c) {
        c = (bytes[2 * i] << 8) | bytes[2 * i + 1];
        ++i;
        return true;  // surrogates are refused by decode: BMPString has none
    });
}

KESTA_EXPORT kesta_ustring *kesta_ustring_newutf32be(const unsigned char *bytes, int32_t length)
{
    if (length < 0 || (length & 3) || (length > 0 && !bytes)) return nullptr;
    return decode(length / 4, [&](int32_t &i, UChar32 &c) {
        const unsigned char *p = bytes + 4 * static_cast<size_t>(i++);
        uint32_t v = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
        if (v > 0x10FFFF) return false;
        c = static_cast<UChar32>(v);
        return true;
    });
}

KESTA_EXPORT kesta_ustring *kesta_ustring_newwcs(const char16_t *text, int32_t length)
{
    return from_utf16(reinterpret_cast<const UChar *>(text), unit_length(text, length));
}

KESTA_EXPORT kesta_ustring *kesta_ustring_newmbs(const char *charset, const char *bytes,
                                                 int32_t length)
{
    if (is_utf8_name(charset)) return kesta_ustring_newutf8(bytes, length);
    length = unit_length(bytes, length);
    if (length < 0 || (length > 0 && !bytes)) return nullptr;
    UConverter *cnv = open_strict(charset);
    if (!cnv) return nullptr;
    int32_t n = 0;
    UChar *u = icu_fill<UChar>(
        [&](UChar *dst, int32_t cap, UErrorCode *st) {
            ucnv_reset(cnv);
            return ucnv_toUChars(cnv, dst, cap, bytes, length, st);
        },
        &n, 2);
    ucnv_close(cnv);
    if (!u) return nullptr;
    kesta_ustring *s = from_utf16(u, n);
    kesta_free(u);
    return s;
}

KESTA_EXPORT kesta_ustring *kesta_ustring_dup(const kesta_ustring *s)
{
    if (!s) return nullptr;
    kesta_ustring *r = make(s->count);
    if (!r) return nullptr;
    if (s->count) std::memcpy(r->cp, s->cp, static_cast<size_t>(s->count) * sizeof(UChar32));
    r->count = s->count;
    return r;
}

KESTA_EXPORT void kesta_ustring_free(kesta_ustring *s)
{
    if (!s) return;
    kesta_free(s);
}

KESTA_EXPORT int kesta_ustring_toutf8(const kesta_ustring *s, char **out, int32_t *out_length)
{
    if (out) *out = nullptr;
    if (!s || !out || !out_length) return 0;
    int64_t size = 0;
    for (int32_t i = 0; i < s->count; ++i) size += U8_LENGTH(s->cp[i]);
    if (size > kMaxOut) return 0;
    auto *buf = alloc_out<uint8_t>(static_cast<size_t>(size), 1);
    if (!buf) return 0;
    int32_t j = 0;
    for (int32_t i = 0; i < s->count; ++i) U8_APPEND_UNSAFE(buf, j, s->cp[i]);
    *out = reinterpret_cast<char *>(buf);
    *out_length = j;
    return 1;
}

KESTA_EXPORT int kesta_ustring_tobmp(const kesta_ustring *s, unsigned char **out, int32_t *out_length)
{
    if (out) *out = nullptr;
    if (!s || !out || !out_length || s->count > kMaxOut / 2) return 0;
    for (int32_t i = 0; i < s->count; ++i)
        if (s->cp[i] > 0xFFFF) return 0;  // a BMPString has no room for it
    auto *buf = alloc_out<unsigned char>(static_cast<size_t>(s->count) * 2, 2);
    if (!buf) return 0;
    for (int32_t i = 0; i < s->count; ++i) {
        buf[2 * i] = static_cast<unsigned char>(s->cp[i] >> 8);
        buf[2 * i + 1] = static_cast<unsigned char>(s->cp[i]);
    }
    *out = buf;
    *out_length = s->count * 2;
    return 1;
}

KESTA_EXPORT int kesta_ustring_toutf32be(const kesta_ustring *s, unsigned char **out,
                                         int32_t *out_length)
{
    if (out) *out = nullptr;
    if (!s || !out || !out_length || s->count > kMaxOut / 4) return 0;
    auto *buf = alloc_out<unsigned char>(static_cast<size_t>(s->count) * 4, 4);
    if (!buf) return 0;
    for (int32_t i = 0; i < s->count; ++i) {
        auto c = static_cast<uint32_t>(s->cp[i]);
        for (int k = 0; k < 4; ++k) buf[4 * i + k] = static_cast<unsigned char>(c >> (24 - 8 * k));
    }
    *out = buf;
    *out_length = s->count * 4;
    return 1;
}

KESTA_EXPORT int kesta_ustring_toutf16(const kesta_ustring *s, char16_t **out, int32_t *out_length)
{
    if (out) *out = nullptr;
    if (!s || !out || !out_length) return 0;
    int32_t n = 0;
    UChar *u = to_utf16(s, &n);
    if (!u) return 0;
    *out = reinterpret_cast<char16_t *>(u);
    *out_length = n;
    return 1;
}

KESTA_EXPORT int kesta_ustring_tombs(const kesta_ustring *s, const char *charset, char **out,
                                     int32_t *out_length)
{
    if (is_utf8_name(charset)) return kesta_ustring_toutf8(s, out, out_length);
    if (out) *out = nullptr;
    if (!s || !out || !out_length) return 0;
    int32_t units = 0;
    UChar *u = to_utf16(s, &units);
    if (!u) return 0;
    UConverter *cnv = open_strict(charset);
    char *bytes = nullptr;
    int32_t n = 0;
    if (cnv) {
        // Four zero bytes end the text in any charset, wide ones included.
        bytes = icu_fill<char>(
            [&](char *dst, int32_t cap, UErrorCode *st) {
                ucnv_reset(cnv);
                return ucnv_fromUChars(cnv, dst, cap, u, units, st);
            },
            &n, 4);
        ucnv_close(cnv);
    }
    kesta_free(u);
    if (!bytes) return 0;
    *out = bytes;
    *out_length = n;
    return 1;
}

KESTA_EXPORT char16_t *kesta_ustring_towcs(const kesta_ustring *s)
{
    char16_t *out = nullptr;
    int32_t n = 0;
    return kesta_ustring_toutf16(s, &out, &n) ? out : nullptr;
}

KESTA_EXPORT int32_t kesta_ustring_getcharcount(const kesta_ustring *s)
{
    return s ? s->count : 0;
}

KESTA_EXPORT int kesta_ustring_cmp(const kesta_ustring *a, const kesta_ustring *b)
{
    if (!a || !b) return a ? 1 : (b ? -1 : 0);
    int32_t n = a->count < b->count ? a->count : b->count;
    for (int32_t i = 0; i < n; ++i)
        if (a->cp[i] != b->cp[i]) return a->cp[i] < b->cp[i] ? -1 : 1;
    return a->count == b->count ? 0 : (a->count < b->count ? -1 : 1);
}

KESTA_EXPORT char *kesta_ustring_getdefaultcharset(void)
{
    return KESTA_STRDUP("UTF-8");
}

KESTA_EXPORT kesta_ustring *kesta_ustring_idn_toascii(const kesta_ustring *s, int flag1, int flag2,
                                                      int flag3)
{
    if (!s) return nullptr;
    return idn_convert(s, idn_flags(flag1, flag2, flag3), idn2_to_ascii_8z);
}

KESTA_EXPORT kesta_ustring *kesta_ustring_idn_tounicode(const kesta_ustring *s, int flag1, int flag2,
                                                        int flag3)
{
    if (!s) return nullptr;
    return idn_convert(s, idn_flags(flag1, flag2, flag3), idn_to_unicode);
}

KESTA_EXPORT kesta_ustring *kesta_ustring_ldapi18nstringprep(const kesta_ustring *s, int mode)
{
    if (!s || (mode != 0 && mode != 1)) return nullptr;
    UErrorCode st = U_ZERO_ERROR;
    UStringPrepProfile *profile =
        usprep_openByType(mode == 1 ? USPREP_RFC4518_LDAP_CI : USPREP_RFC4518_LDAP, &st);
    if (U_FAILURE(st)) return nullptr;
    int32_t units = 0;
    UChar *u = to_utf16(s, &units);
    int32_t n = 0;
    UChar *prepared = nullptr;
    if (u) {
        // Mapping, normalisation (NFKC), prohibited characters; unassigned code points refused.
        prepared = icu_fill<UChar>(
            [&](UChar *dst, int32_t cap, UErrorCode *e) {
                UParseError pe;
                return usprep_prepare(profile, u, units, dst, cap, USPREP_DEFAULT, &pe, e);
            },
            &n, 2);
        kesta_free(u);
    }
    usprep_close(profile);
    if (!prepared) return nullptr;
    kesta_ustring *mapped = from_utf16(prepared, n);
    kesta_free(prepared);
    if (!mapped) return nullptr;
    // ICU's profile lets U+FFFD through; RFC 4518 (2.4) prohibits it.
    for (int32_t i = 0; i < mapped->count; ++i) {
        if (mapped->cp[i] == 0xFFFD) {
            kesta_ustring_free(mapped);
            return nullptr;
        }
    }
    kesta_ustring *r = ldap_spaces(mapped->cp, mapped->count);
    kesta_ustring_free(mapped);
    return r;
}

KESTA_EXPORT int kesta_ustring_ishidden(uint32_t c)
{
    if (c > 0x10FFFF) return 0;
    if (c == 0x200C || c == 0x200D) return 0;
    const UChar32 cp = UChar32(c);
    switch (u_charType(cp)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
        return 1;
    default:
        return u_hasBinaryProperty(cp, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) ? 1 : 0;
    }
}

}  // extern "C"
