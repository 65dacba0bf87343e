// Time (type 20, the CHOICE of UTCTime and GeneralizedTime), UTCTime (21)
// and GeneralizedTime (22). A value keeps the exact text it was read from,
// so that it is written back octet for octet, beside the time it stands for.
// The constructors write DER texts; the readers take every BER text form:
// time differentials (converted to UTC), fractions of an hour, a minute or a
// second, hour 24, leap seconds and zone-less local times.
#include <cstdio>
#include <memory>

#include "strings.h"

using kesta::asn1::set_count;

namespace {

const char kModule[] = "KESTA_ASN1_Time";

constexpr int32_t kUtcTag = 23;
constexpr int32_t kGenTag = 24;

struct TimeFree {
    void operator()(kesta_time *t) const { kesta_time_free(t); }
};

// The record and its text are one block (text points after the record).
void time_free(void *value)
{
    auto *v = static_cast<kesta_asn1_time *>(value);
    if (!v) return;
    kesta_time_free(v->time);
    kesta_free(v);
}

// A value taking over time (freed here on failure) with a copy of text; a
// decoded value passes no time (its text is parsed again when asked for).
kesta_asn1_time *make(int32_t tag, const char *text, int32_t length, kesta_time *time, bool decoded = false)
{
    if (!time && !decoded) return nullptr;
    auto *v = length >= 0 && length < INT32_MAX
                  ? static_cast<kesta_asn1_time *>(KESTA_MALLOC(sizeof(kesta_asn1_time) + size_t(length) + 1))
                  : nullptr;
    if (!v) {
        kesta_time_free(time);
        return nullptr;
    }
    char *copy = reinterpret_cast<char *>(v + 1);
    std::memcpy(copy, text, size_t(length));
    copy[length] = '\0';
    *v = {tag, copy, length, time};
    return v;
}

kesta_asn1_time *new_utctime(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second)
{
    if (year < 1950 || year > 2049) return nullptr;
    kesta_time *time = kesta_time_newutctime(year, month, day, hour, minute, second, 0);
    if (!time) return nullptr;
    char text[32];
    int n = std::snprintf(text, sizeof text, "%02d%02d%02d%02d%02d%02dZ", year % 100, month, day, hour, minute,
                          second == 60 ? 59 : second);
    return make(kUtcTag, text, n, time);
}

kesta_asn1_time *new_gentime(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second,
                             int32_t ns)
{
    // Only years the GeneralizedTime reader accepts (see valid_date): a value
    // written outside them could not be read back.
    if (year < 1582 || year > 9999) return nullptr;
    kesta_time *time = kesta_time_newutctime(year, month, day, hour, minute, second, ns);
    if (!time) return nullptr;
    char text[48];
    int n = std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d", year, month, day, hour, minute, second);
    if (ns != 0) {
        n += std::snprintf(text + n, sizeof text - size_t(n), ".%09d", ns);
        while (text[n - 1] == '0') --n;  // no trailing zeros in the fraction
    }
    text[n++] = 'Z';
    text[n] = '\0';
    return make(kGenTag, text, n, time);
}

kesta_asn1_time *new_by_year(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second,
                             int32_t ns)
{
    if (year >= 1950 && year <= 2049) return new_utctime(year, month, day, hour, minute, second);
    return new_gentime(year, month, day, hour, minute, second, ns);
}

// ---------------------------------------------------------------------------
// Text grammars
// ---------------------------------------------------------------------------

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The number of n digits at p (all of them known to be digits).
int32_t number(const char *p, int n)
{
    int32_t v = 0;
    for (int i = 0; i < n; ++i) v = v * 10 + (p[i] - '0');
    return v;
}

bool all_digits(const char *p, int n)
{
    for (int i = 0; i < n; ++i)
        if (!is_digit(p[i])) return false;
    return true;
}

bool valid_date(int32_t year, int32_t month, int32_t day)
{
    static const int32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1582 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

struct Fields {
    int32_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, ns = 0;
};

// A zone differential "+hhmm" or "-hhmm" at p, exactly to the end of the text;
// *minutes is the offset to add to reach UTC.
bool differential(const char *p, int32_t left, int32_t *minutes)
{
    if (left != 5 || (p[0] != '+' && p[0] != '-') || !all_digits(p + 1, 4)) return false;
    int32_t hh = number(p + 1, 2), mm = number(p + 3, 2);
    if (hh > 23 || mm > 59) return false;
    *minutes = (p[0] == '+' ? -1 : 1) * (hh * 60 + mm);
    return true;
}

kesta_time *moved(kesta_time *t, int32_t minutes)
{
    if (t && minutes != 0 && kesta_time_addminute(t, minutes) != 1) {
        kesta_time_free(t);
        return nullptr;
    }
    return t;
}

// YYMMDDhhmm[ss](Z|+hhmm|-hhmm): the fields and the offset to UTC; false
// when the text breaks the grammar. Every such text is a valid time (years
// 1950-2049 moved by less than a day stay valid).
bool utctime_fields(const char *s, int32_t length, Fields *out, int32_t *offset)
{
    if (length < 11 || !all_digits(s, 10)) return false;
    Fields f;
    int32_t yy = number(s, 2);
    f.year = yy >= 50 ? 1900 + yy : 2000 + yy;
    f.month = number(s + 2, 2);
    f.day = number(s + 4, 2);
    f.hour = number(s + 6, 2);
    f.minute = number(s + 8, 2);
    if (!valid_date(f.year, f.month, f.day) || f.hour > 23 || f.minute > 59) return false;
    const char *p = s + 10;
    int32_t left = length - 10;
    if (left >= 2 && all_digits(p, 2)) {
        f.second = number(p, 2);
        if (f.second > 59) return false;
        p += 2;
        left -= 2;
    }
    *offset = 0;
    if (!(left == 1 && p[0] == 'Z') && !differential(p, left, offset)) return false;
    *out = f;
    return true;
}

// The time of a UTCTime text; NULL when the text breaks the grammar.
kesta_time *parse_utctime(const char *s, int32_t length)
{
    Fields f;
    int32_t offset = 0;
    if (!utctime_fields(s, length, &f, &offset)) return nullptr;
    return moved(kesta_time_newutctime(f.year, f.month, f.day, f.hour, f.minute, f.second, 0), offset);
}

// The first `keep` digits of a fraction as a number of that many digits
// (short fractions padded with zeros).
int32_t fraction(const char *p, int32_t digits, int keep)
{
    int32_t v = 0;
    for (int i = 0; i < keep; ++i) v = v * 10 + (i < digits ? p[i] - '0' : 0);
    return v;
}

// YYYYMMDDhh[mm[ss]][(.|,)fraction][Z|+hhmm|-hhmm]; NULL when the text
// breaks the grammar. No zone: a local time.
kesta_time *parse_gentime(const char *s, int32_t length)
{
    if (length < 8) return nullptr;
    int32_t n = 0;
    while (n < length && is_digit(s[n])) ++n;
    if (n != 10 && n != 12 && n != 14) return nullptr;
    Fields f;
    f.year = number(s, 4);
    f.month = number(s + 4, 2);
    f.day = number(s + 6, 2);
    f.hour = number(s + 8, 2);
    if (n >= 12) f.minute = number(s + 10, 2);
    if (n == 14) f.second = number(s + 12, 2);
    if (!valid_date(f.year, f.month, f.day) || f.hour > 24 || f.minute > 59 || f.second > 60) return nullptr;
    const char *p = s + n;
    int32_t left = length - n;
    if (left > 0 && (p[0] == '.' || p[0] == ',')) {
        int32_t digits = 0;
        while (digits < left - 1 && is_digit(p[1 + digits])) ++digits;
        if (digits == 0) return nullptr;
        const char *d = p + 1;
        if (n == 14) {
            f.ns = fraction(d, digits, 9);
        } else if (n == 12) {
            f.second = fraction(d, digits, 5) * 60 / 100000;
        } else {
            int32_t in_minutes = fraction(d, digits, 5) * 60;  // hundred-thousandths of a minute
            f.minute = in_minutes / 100000;
            f.second = in_minutes % 100000 * 60 / 100000;
        }
        p += 1 + digits;
        left -= 1 + digits;
    }
    // Hour 24 is the midnight that ends the day, and nothing after it.
    const bool end_of_day = f.hour == 24;
    if (end_of_day && (f.minute != 0 || f.second != 0 || f.ns != 0)) return nullptr;
    std::unique_ptr<kesta_time, TimeFree> utc(
        kesta_time_newutctime(f.year, f.month, f.day, end_of_day ? 0 : f.hour, f.minute, f.second, f.ns));
    if (!utc || (f.second == 60 && kesta_time_isleapsecond(utc.get()) != 1)) return nullptr;
    if (end_of_day && kesta_time_addday(utc.get(), 1) != 1) return nullptr;
    if (left == 0) {
        if (!end_of_day)
            return kesta_time_newlocaltime(f.year, f.month, f.day, f.hour, f.minute, f.second, f.ns, -1);
        return kesta_time_newlocaltime(kesta_time_getyear(utc.get()), kesta_time_getmonth(utc.get()),
                                       kesta_time_getday(utc.get()), 0, 0, 0, 0, -1);
    }
    int32_t offset = 0;
    if (!(left == 1 && p[0] == 'Z') && !differential(p, left, &offset)) return nullptr;
    return moved(utc.release(), offset);
}

kesta_time *parse(int32_t tag, const char *text, int32_t length)
{
    return tag == kUtcTag ? parse_utctime(text, length) : parse_gentime(text, length);
}

// Whether parse would give a time.
bool valid_text(int32_t tag, const char *text, int32_t length)
{
    if (tag == kUtcTag) {
        Fields f;
        int32_t offset = 0;
        return utctime_fields(text, length, &f, &offset);
    }
    kesta_time *t = parse_gentime(text, length);
    kesta_time_free(t);
    return t != nullptr;
}

// ---------------------------------------------------------------------------
// Type operations
// ---------------------------------------------------------------------------

int32_t time_content_length(void *value)
{
    auto *v = static_cast<kesta_asn1_time *>(value);
    return v ? v->length : KESTA_ASN1_LENGTH_ERROR;
}

// The value to write, when out and value are given and the value's tag is
// `tag` (0: either); else NULL with the entry pushed.
kesta_asn1_time *writable(kesta_stream *out, void *value, int32_t tag, int32_t *written, kesta_err_ctx *ctx)
{
    set_count(written, 0);
    auto *v = static_cast<kesta_asn1_time *>(value);
    if (!out || !v) {
        KESTA_ASN1_ERR(ctx, KESTA_ERR_ARG_MISSING);
        return nullptr;
    }
    if (tag == 0 || v->tag == tag) return v;
    KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_BAD_TIME_TYPE);
    return nullptr;
}

int encode_content_as(int32_t tag, kesta_stream *out, void *value, int32_t content_length, int32_t *written,
                      kesta_err_ctx *ctx)
{
    kesta_asn1_time *v = writable(out, value, tag, written, ctx);
    if (!v) return 0;
    return kesta::asn1::write_primitive_content(out, v, reinterpret_cast<const unsigned char *>(v->text),
                                                v->length, content_length, written, kModule, ctx);
}

int write_text(kesta_stream *out, void *value, int32_t, int32_t *written, kesta_err_ctx *)
{
    auto *v = static_cast<kesta_asn1_time *>(value);
    int rc = kesta_stream_writen(out, v->text, v->length);
    if (rc == 1) set_count(written, v->length);
    return rc;
}

int encode_as(int32_t tag, kesta_stream *out, void *value, int32_t *written, kesta_err_ctx *ctx)
{
    kesta_asn1_time *v = writable(out, value, tag, written, ctx);
    if (!v) return 0;
    if (v->length < 1) {
        KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_CALC_LENGTH);
        return 0;
    }
    int rc = kesta::asn1::strings::write_tlv(out, v->tag, v->length, KESTA_ASN1_ERR_ENCODE_IDENTIFIER, write_text, v,
                                             written, kModule, ctx);
    if (rc != 1) KESTA_ASN1_ENCODE_ERR(ctx, KESTA_ASN1_TYPE_TIME);
    return rc;
}

// The content of a UTCTime (tag 23) or GeneralizedTime (tag 24), in any
// form the string readers take.
int decode_content_as(int32_t tag, kesta_stream *in, void **value, int primitive, int32_t length, int32_t *read,
                      kesta_err_ctx *ctx)
{
    set_count(read, 0);
    if (!value) {
        KESTA_ASN1_ERR(ctx, KESTA_ERR_ARG_MISSING);
        return 0;
    }
    *value = nullptr;
    unsigned char *text = nullptr;
    unsigned char small[64];  // every valid time text fits
    int32_t text_length = 0, n = 0;
    int rc = 0;
    if (primitive && length >= 0 && length <= int32_t(sizeof small)) {
        // The usual DER form: the text is read as it stands.
        rc = kesta_stream_readn(in, small, length);
        text_length = n = length;
    } else {
        // Segments, as the string readers take them.
        kesta_stream *mem = kesta::asn1::new_mem(kesta::asn1::kFittedStream, kModule, ctx);
        if (!mem) return 0;
        kesta_asn1_octetstring *octets = nullptr;
        rc = kesta_asn1_decode_octetstring_content_ex(in, mem, &octets, primitive, length, &n, ctx);
        kesta_free(octets);  // the record only; the octets stay in mem
        if (rc == 1 && kesta_memstreamdeatch(mem, &text, &text_length) != 1) {
            KESTA_ASN1_ERR(ctx, KESTA_ERR_MALLOC);
            rc = 0;
        }
        kesta_stream_free(mem);
    }
    if (rc != 1) return rc;
    const char *s = reinterpret_cast<const char *>(text ? text : small);
    // Only checked here; the time itself is made from the text when asked
    // for, so that a decoded value holds one block (a CRL holds thousands).
    if (!valid_text(tag, s, text_length)) {
        kesta_free(text);
        KESTA_ASN1_ERR(ctx, tag == kUtcTag ? KESTA_ASN1_ERR_UTCTIME_FORMAT : KESTA_ASN1_ERR_GENTIME_FORMAT);
        return 0;
    }
    kesta_asn1_time *v = make(tag, s, text_length, nullptr, true);
    kesta_free(text);
    if (!v) {
        KESTA_ASN1_ERR(ctx, KESTA_ERR_MALLOC);
        return 0;
    }
    *value = v;
    set_count(read, n);
    return 1;
}

// Reads a UTCTime or GeneralizedTime; with tag 23 or 24 the value must be of it.
int decode_as(int32_t tag, kesta_stream *in, void **value, int32_t *read, kesta_err_ctx *ctx)
{
    return kesta::asn1::strings::read_value(
        in, value, read, kUtcTag, kGenTag, KESTA_ASN1_ERR_BAD_TIME_TYPE, time_free, kModule, ctx,
        [&](const kesta::asn1::strings::Header &h, void **v, int32_t *n) {
            int rc = decode_content_as(h.tag, in, v, h.primitive, h.length, n, ctx);
            if (rc == 1 && tag != 0 && h.tag != tag) {
                time_free(*v);
                *v = nullptr;
                KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_BAD_TIME_TYPE);
                rc = 0;
            }
            return rc;
        });
}

// The operations of one time type; Tag 0 is the CHOICE of both.
template <int32_t Tag>
struct TimeType {
    static int encode_content(kesta_stream *out, void *value, int32_t content_length, int32_t *written,
                              kesta_err_ctx *ctx)
    {
        return encode_content_as(Tag, out, value, content_length, written, ctx);
    }
    static int decode_content(kesta_stream *in, void **value, int primitive, int32_t length, int32_t *read,
                              kesta_err_ctx *ctx)
    {
        return decode_content_as(Tag, in, value, primitive, length, read, ctx);
    }
    static int encode(kesta_stream *out, void *value, int32_t *written, kesta_err_ctx *ctx)
    {
        return encode_as(Tag, out, value, written, ctx);
    }
    static int decode(kesta_stream *in, void **value, int32_t *read, kesta_err_ctx *ctx)
    {
        return decode_as(Tag, in, value, read, ctx);
    }
    static int32_t length(void *value)
    {
        auto *v = static_cast<kesta_asn1_time *>(value);
        if (!v || (Tag != 0 && v->tag != Tag)) return KESTA_ASN1_LENGTH_ERROR;
        return kesta::asn1::tlv_size(v->tag, v->length);
    }
    static int accepts(int tag_class, int, int32_t tag)
    {
        return tag_class == KESTA_ASN1_CLASS_UNIVERSAL && (Tag != 0 ? tag == Tag : tag == kUtcTag || tag == kGenTag);
    }
    static constexpr kesta_asn1_type_ops ops{
        time_free, time_content_length, length, encode_content,
        // A CHOICE has no content of its own to read under another tag.
        Tag != 0 ? decode_content : nullptr, encode, decode, accepts};
};

}  // namespace

KESTA_ASN1_DEFINE_OPS(TIME) = TimeType<0>::ops;
KESTA_ASN1_DEFINE_OPS(UTCTIME) = TimeType<kUtcTag>::ops;
KESTA_ASN1_DEFINE_OPS(GENTIME) = TimeType<kGenTag>::ops;

extern "C" {

KESTA_EXPORT kesta_asn1_time *kesta_asn1_time_new(int32_t year, int32_t month, int32_t day, int32_t hour,
                                                  int32_t minute, int32_t second, int32_t nanoseconds)
{
    return new_by_year(year, month, day, hour, minute, second, nanoseconds);
}

KESTA_EXPORT kesta_asn1_time *kesta_asn1_utctime_new(int32_t year, int32_t month, int32_t day, int32_t hour,
                                                     int32_t minute, int32_t second)
{
    return new_utctime(year, month, day, hour, minute, second);
}

KESTA_EXPORT kesta_asn1_time *kesta_asn1_gentime_new(int32_t year, int32_t month, int32_t day, int32_t hour,
                                                     int32_t minute, int32_t second, int32_t nanoseconds)
{
    return new_gentime(year, month, day, hour, minute, second, nanoseconds);
}

KESTA_EXPORT kesta_asn1_time *kesta_asn1_time_newutctime(const kesta_time *time, int32_t flags)
{
    if (!time || kesta_time_isutctime(time) != 1) return nullptr;
    const int32_t y = kesta_time_getyear(time), mo = kesta_time_getmonth(time), d = kesta_time_getday(time),
                  h = kesta_time_gethour(time), mi = kesta_time_getminute(time), s = kesta_time_getsecond(time),
                  ns = (flags & KESTA_ASN1_TIME_KEEP_NS) ? kesta_time_getns(time) : 0;
    switch (flags & 0xF) {
    case KESTA_ASN1_TIME_UTCTIME: return new_utctime(y, mo, d, h, mi, s);
    case KESTA_ASN1_TIME_GENTIME: return new_gentime(y, mo, d, h, mi, s, ns);
    case KESTA_ASN1_TIME_BY_YEAR: return new_by_year(y, mo, d, h, mi, s, ns);
    default: return nullptr;
    }
}

KESTA_EXPORT kesta_time *kesta_asn1_time_getutctime(const kesta_asn1_time *value)
{
    if (!value) return nullptr;
    return value->time ? kesta_time_dup(value->time) : parse(value->tag, value->text, value->length);
}

}  // extern "C"
