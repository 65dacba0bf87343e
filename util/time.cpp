// Time values: calendar fields with nanoseconds, either UTC or local
// (zone-less, interpreted in the process's TZ when it must become an
// instant). Arithmetic is done on the proleptic Gregorian calendar with
// POSIX days of 86400 seconds; a leap second (second 60) is accepted only
// where the system tz data lists one.
#include "kesta/util.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <tuple>
#include <vector>

struct kesta_time {
    int32_t year, month, day, hour, minute, second, ns;
    int32_t utc;    // 1 UTC, 0 local
    int32_t isdst;  // local times: -1 unknown, 0 standard, 1 daylight
};

namespace {

constexpr int64_t kDay = 86400;
constexpr const char *kLeapFile = "/usr/share/zoneinfo/leapseconds";

bool leap_year(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int64_t y, int m)
{
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap_year(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back
// (H. Hinnant's civil-date algorithms).
int64_t days_from_civil(int64_t y, int m, int d)
{
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void civil_from_days(int64_t z, int64_t *y, int *m, int *d)
{
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *y = yoe + era * 400 + (*m <= 2);
}

// Seconds since the epoch of the fields taken as UTC (second 60 counts as
// the first second of the next minute, as in POSIX).
int64_t fields_epoch(const kesta_time &t)
{
    return days_from_civil(t.year, t.month, t.day) * kDay + t.hour * 3600 + t.minute * 60 + t.second;
}

// Sets the date and clock fields from epoch seconds (second 0-59); false
// when the year leaves 1-9999.
bool set_from_epoch(kesta_time *t, int64_t secs)
{
    int64_t days = secs >= 0 ? secs / kDay : -((-secs + kDay - 1) / kDay);
    int64_t rest = secs - days * kDay;
    int64_t y;
    int m, d;
    civil_from_days(days, &y, &m, &d);
    if (y < 1 || y > 9999) return false;
    t->year = static_cast<int32_t>(y);
    t->month = m;
    t->day = d;
    t->hour = static_cast<int32_t>(rest / 3600);
    t->minute = static_cast<int32_t>(rest / 60 % 60);
    t->second = static_cast<int32_t>(rest % 60);
    return true;
}

struct LeapDay {
    int year, month, day;
    bool operator<(const LeapDay &o) const
    {
        return std::tie(year, month, day) < std::tie(o.year, o.month, o.day);
    }
    bool operator==(const LeapDay &o) const = default;
};

// The days whose last minute has a 60th second, from the tz data's
// "Leap YEAR MON DAY 23:59:60 + S" lines. Missing data means no leap seconds.
const std::vector<LeapDay> &leap_days()
{
    static std::vector<LeapDay> days;
    static std::once_flag once;
    std::call_once(once, [] {
        static const char *kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        FILE *f = std::fopen(kLeapFile, "re");
        if (!f) return;
        char line[256];
        while (std::fgets(line, sizeof line, f)) {
            int y, d;
            char mon[8], clock[16], corr[4];
            if (std::sscanf(line, "Leap %d %7s %d %15s %3s", &y, mon, &d, clock, corr) != 5) continue;
            if (std::strcmp(clock, "23:59:60") != 0 || std::strcmp(corr, "+") != 0) continue;
            for (int m = 0; m < 12; ++m)
                if (std::strcmp(mon, kMonths[m]) == 0) days.push_back({y, m + 1, d});
        }
        std::fclose(f);
        std::sort(days.begin(), days.end());
    });
    return days;
}

bool utc_leap_second(const kesta_time &t)
{
    if (t.second != 60 || t.hour != 23 || t.minute != 59) return false;
    return std::binary_search(leap_days().begin(), leap_days().end(),
                              LeapDay{t.year, t.month, t.day});
}

// The instant a local time stands for, through mktime and the TZ
// environment; second 60 is converted as 59 and put back afterwards.
bool local_to_utc(const kesta_time &local, kesta_time *utc)
{
    struct tm tm = {};
    tm.tm_year = local.year - 1900;
    tm.tm_mon = local.month - 1;
    tm.tm_mday = local.day;
    tm.tm_hour = local.hour;
    tm.tm_min = local.minute;
    tm.tm_sec = local.second == 60 ? 59 : local.second;
    tm.tm_isdst = local.isdst < 0 ? -1 : (local.isdst ? 1 : 0);
    errno = 0;
    time_t secs = mktime(&tm);
    if (secs == static_cast<time_t>(-1) && errno != 0) return false;
    *utc = kesta_time{};
    if (!set_from_epoch(utc, static_cast<int64_t>(secs))) return false;
    if (local.second == 60) utc->second = 60;
    utc->ns = local.ns;
    utc->utc = 1;
    utc->isdst = 0;
    return true;
}

bool utc_to_local(const kesta_time &utc, kesta_time *local)
{
    time_t secs = static_cast<time_t>(fields_epoch(utc) - (utc.second == 60 ? 1 : 0));
    struct tm tm;
    if (!localtime_r(&secs, &tm)) return false;
    int64_t year = static_cast<int64_t>(tm.tm_year) + 1900;
    if (year < 1 || year > 9999) return false;
    *local = kesta_time{static_cast<int32_t>(year), tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                        utc.second == 60 ? 60 : tm.tm_sec, utc.ns, 0, tm.tm_isdst > 0 ? 1 : 0};
    return true;
}

// A UTC view of t (itself when it is UTC).
bool as_utc(const kesta_time &t, kesta_time *utc)
{
    if (t.utc) {
        *utc = t;
        return true;
    }
    return local_to_utc(t, utc);
}

bool is_leap_second(const kesta_time &t)
{
    if (t.second != 60) return false;
    kesta_time u;
    return as_utc(t, &u) && utc_leap_second(u);
}

bool fields_ok(const kesta_time &t)
{
    if (t.year < 1 || t.year > 9999 || t.month < 1 || t.month > 12) return false;
    if (t.day < 1 || t.day > days_in_month(t.year, t.month)) return false;
    if (t.hour < 0 || t.hour > 23 || t.minute < 0 || t.minute > 59) return false;
    if (t.second < 0 || t.second > 60 || t.ns < 0 || t.ns > 999999999) return false;
    return t.second < 60 || is_leap_second(t);
}

kesta_time *make(const kesta_time &v)
{
    if (!fields_ok(v)) return nullptr;
    auto *t = static_cast<kesta_time *>(KESTA_MALLOC(sizeof(kesta_time)));
    if (t) *t = v;
    return t;
}

// Moves t by `secs` seconds of calendar time, keeping the nanoseconds, or
// leaves it unchanged and fails when the result is not a valid time.
int shift(kesta_time *t, int64_t secs, bool keep_second)
{
    if (!t) return 0;
    kesta_time r = *t;
    int64_t base = fields_epoch(*t) - t->second;
    if (keep_second) {
        // Whole days or minutes: the second (even 60) stays, and must still be valid.
        if (!set_from_epoch(&r, base + secs)) return 0;
        r.second = t->second;
    } else if (t->second == 60) {
        if (secs == 0) return 1;
        // From inside a leap second: +1 reaches the next minute, -1 the 59th second.
        if (!set_from_epoch(&r, base + (secs > 0 ? 60 + secs - 1 : 59 + secs + 1))) return 0;
    } else {
        if (!set_from_epoch(&r, base + t->second + secs)) return 0;
    }
    // A moved local time may fall on the other side of a daylight change: the
    // old flag no longer says anything about it.
    if (!r.utc && secs != 0) r.isdst = -1;
    if (!fields_ok(r)) return 0;
    *t = r;
    return 1;
}

}  // namespace

extern "C" {

KESTA_EXPORT kesta_time *kesta_time_newutctime(int32_t year, int32_t month, int32_t day, int32_t hour,
                                               int32_t minute, int32_t second, int32_t nanoseconds)
{
    return make(kesta_time{year, month, day, hour, minute, second, nanoseconds, 1, 0});
}

KESTA_EXPORT kesta_time *kesta_time_newlocaltime(int32_t year, int32_t month, int32_t day,
                                                 int32_t hour, int32_t minute, int32_t second,
                                                 int32_t nanoseconds, int32_t isdst)
{
    if (isdst < -1 || isdst > 1) return nullptr;
    return make(kesta_time{year, month, day, hour, minute, second, nanoseconds, 0, isdst});
}

KESTA_EXPORT kesta_time *kesta_time_nowutctime(void)
{
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return nullptr;
    kesta_time v{};
    if (!set_from_epoch(&v, static_cast<int64_t>(ts.tv_sec))) return nullptr;
    v.ns = static_cast<int32_t>(ts.tv_nsec);
    v.utc = 1;
    return make(v);
}

KESTA_EXPORT kesta_time *kesta_time_dup(const kesta_time *t)
{
    return t ? make(*t) : nullptr;
}

KESTA_EXPORT void kesta_time_free(kesta_time *t)
{
    kesta_free(t);
}

KESTA_EXPORT int32_t kesta_time_getyear(const kesta_time *t) { return t ? t->year : 0; }
KESTA_EXPORT int32_t kesta_time_getmonth(const kesta_time *t) { return t ? t->month : 0; }
KESTA_EXPORT int32_t kesta_time_getday(const kesta_time *t) { return t ? t->day : 0; }
KESTA_EXPORT int32_t kesta_time_gethour(const kesta_time *t) { return t ? t->hour : 0; }
KESTA_EXPORT int32_t kesta_time_getminute(const kesta_time *t) { return t ? t->minute : 0; }
KESTA_EXPORT int32_t kesta_time_getsecond(const kesta_time *t) { return t ? t->second : 0; }
KESTA_EXPORT int32_t kesta_time_getns(const kesta_time *t) { return t ? t->ns : 0; }

KESTA_EXPORT int64_t kesta_time_getepoch(const kesta_time *t)
{
    kesta_time u;
    if (!t || !as_utc(*t, &u)) return 0;
    return fields_epoch(u);
}

KESTA_EXPORT int kesta_time_isutctime(const kesta_time *t)
{
    return t && t->utc ? 1 : 0;
}

KESTA_EXPORT int kesta_time_isleapsecond(const kesta_time *t)
{
    return t && is_leap_second(*t) ? 1 : 0;
}

KESTA_EXPORT int kesta_time_addday(kesta_time *t, int32_t days)
{
    return shift(t, static_cast<int64_t>(days) * kDay, true);
}

KESTA_EXPORT int kesta_time_addminute(kesta_time *t, int32_t minutes)
{
    return shift(t, static_cast<int64_t>(minutes) * 60, true);
}

KESTA_EXPORT int kesta_time_addsecond(kesta_time *t, int32_t seconds)
{
    return shift(t, seconds, false);
}

KESTA_EXPORT int kesta_time_cmp(const kesta_time *a, const kesta_time *b)
{
    if (!a || !b) return a ? 1 : (b ? -1 : 0);
    kesta_time ua, ub;
    if (!as_utc(*a, &ua) || !as_utc(*b, &ub)) {
        // Not representable as instants here: fall back to the fields.
        ua = *a;
        ub = *b;
    }
    auto key = [](const kesta_time &t) {
        return std::tie(t.year, t.month, t.day, t.hour, t.minute, t.second, t.ns);
    };
    if (key(ua) < key(ub)) return -1;
    return key(ub) < key(ua) ? 1 : 0;
}

KESTA_EXPORT kesta_time *kesta_time_local2utc(const kesta_time *t)
{
    kesta_time u;
    if (!t || !as_utc(*t, &u)) return nullptr;
    return make(u);
}

KESTA_EXPORT kesta_time *kesta_time_utc2local(const kesta_time *t)
{
    if (!t) return nullptr;
    if (!t->utc) return make(*t);
    kesta_time l;
    if (!utc_to_local(*t, &l)) return nullptr;
    return make(l);
}

}  // extern "C"
