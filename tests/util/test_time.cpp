// Time values against Python's datetime/calendar/zoneinfo and the system tz
// data (leap seconds as glibc reads them from the "right/" zones).
#include "kesta/util.h"
#include "support/peer.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace kesta_test;

namespace {

struct TFree {
    void operator()(kesta_time *t) const { kesta_time_free(t); }
};
using Time = std::unique_ptr<kesta_time, TFree>;

struct Fields {
    int y, mo, d, h, mi, s;
};

Time utc(const Fields &f, int ns = 0) { return Time(kesta_time_newutctime(f.y, f.mo, f.d, f.h, f.mi, f.s, ns)); }

std::string str(const kesta_time *t)
{
    if (!t) return "none";
    char buf[64];
    snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", kesta_time_getyear(t), kesta_time_getmonth(t),
             kesta_time_getday(t), kesta_time_gethour(t), kesta_time_getminute(t), kesta_time_getsecond(t));
    return buf;
}
std::string str(const Time &t) { return str(t.get()); }

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

std::string python_out(const std::string &script, const std::string &input = {})
{
    return run_ok({python(), "-c", script}, input);
}

// Sets TZ for the duration of a test.
struct ScopedTz {
    std::string old;
    bool had;
    explicit ScopedTz(const char *tz)
    {
        const char *o = getenv("TZ");
        had = o != nullptr;
        if (o) old = o;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ScopedTz()
    {
        if (had)
            setenv("TZ", old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
};

}  // namespace

// A second of 60 is accepted exactly at the end of the days the tz data lists,
// as glibc reports them through the right/UTC zone (time_t counting leap seconds).
TEST(Time, LeapSecondsMatchTzData)
{
    const char *script = R"PY(
import os, time, calendar
os.environ['TZ'] = 'right/UTC'; time.tzset()
for y in range(1970, 2031):
    for m in range(1, 13):
        d = calendar.monthrange(y, m)[1]
        t = time.mktime((y, m, d, 23, 59, 59, 0, 0, 0)) + 1
        if time.localtime(t).tm_sec == 60:
            print(y, m, d)
)PY";
    std::set<std::string> leap;
    for (const auto &l : lines(python_out(script))) leap.insert(l);
    ASSERT_GE(leap.size(), 27u);
    ASSERT_TRUE(leap.count("2016 12 31"));
    ASSERT_FALSE(leap.count("2017 12 31"));
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    for (int y = 1970; y <= 2030; ++y) {
        for (int m = 1; m <= 12; ++m) {
            int d = kDays[m - 1] + (m == 2 && y % 4 == 0 && (y % 100 != 0 || y % 400 == 0));
            std::string key = std::to_string(y) + " " + std::to_string(m) + " " + std::to_string(d);
            Time t = utc({y, m, d, 23, 59, 60});
            EXPECT_EQ(t != nullptr, leap.count(key) == 1) << key;
            if (t) {
                EXPECT_EQ(kesta_time_isleapsecond(t.get()), 1) << key;
            }
        }
    }
    // Only the last second of the listed day.
    EXPECT_FALSE(utc({2016, 12, 31, 23, 58, 60}));
    EXPECT_FALSE(utc({2016, 12, 31, 22, 59, 60}));
    EXPECT_FALSE(utc({2016, 12, 30, 23, 59, 60}));
    EXPECT_EQ(kesta_time_isleapsecond(utc({2016, 12, 31, 23, 59, 59}).get()), 0);

    // A local time stands for a leap second when its instant does.
    ScopedTz tz("Asia/Tokyo");
    Time tokyo(kesta_time_newlocaltime(2017, 1, 1, 8, 59, 60, 0, -1));
    ASSERT_TRUE(tokyo);
    EXPECT_EQ(kesta_time_isleapsecond(tokyo.get()), 1);
    EXPECT_FALSE(Time(kesta_time_newlocaltime(2016, 12, 31, 23, 59, 60, 0, -1)));
}

// Field ranges: the calendar checks agree with Python's datetime.
TEST(Time, FieldValidationMatchesPython)
{
    const std::vector<Fields> cases = {
        {2024, 2, 29, 0, 0, 0},  {2023, 2, 29, 0, 0, 0},   {1900, 2, 29, 0, 0, 0}, {2000, 2, 29, 0, 0, 0},
        {1, 1, 1, 0, 0, 0},      {9999, 12, 31, 23, 59, 59}, {0, 12, 31, 0, 0, 0},  {10000, 1, 1, 0, 0, 0},
        {2024, 0, 1, 0, 0, 0},   {2024, 13, 1, 0, 0, 0},   {2024, 4, 31, 0, 0, 0}, {2024, 1, 0, 0, 0, 0},
        {2024, 1, 32, 0, 0, 0},  {2024, 1, 1, 24, 0, 0},   {2024, 1, 1, 0, 60, 0}, {2024, 1, 1, 0, 0, -1},
        {2024, 1, 1, -1, 0, 0},  {-5, 1, 1, 0, 0, 0},
    };
    std::string input, got;
    for (const auto &f : cases) {
        char buf[80];
        snprintf(buf, sizeof buf, "%d %d %d %d %d %d\n", f.y, f.mo, f.d, f.h, f.mi, f.s);
        input += buf;
        Time u = utc(f);
        Time l(kesta_time_newlocaltime(f.y, f.mo, f.d, f.h, f.mi, f.s, 0, 0));
        EXPECT_EQ(bool(u), bool(l)) << buf;
        got += u ? "ok\n" : "bad\n";
    }
    EXPECT_EQ(got, python_out(R"PY(
import sys, datetime
for line in sys.stdin:
    try:
        datetime.datetime(*map(int, line.split())); print('ok')
    except ValueError:
        print('bad')
)PY",
                              input));
    EXPECT_TRUE(utc({2024, 1, 1, 0, 0, 0}, 999999999));
    EXPECT_FALSE(utc({2024, 1, 1, 0, 0, 0}, 1000000000));
    EXPECT_FALSE(utc({2024, 1, 1, 0, 0, 0}, -1));
    EXPECT_FALSE(Time(kesta_time_newlocaltime(2024, 1, 1, 0, 0, 0, 0, 2)));
}

// Day, minute and second arithmetic (across leap years, the ends of the
// supported range, the 32-bit time_t limit) and the epoch, against Python.
TEST(Time, ArithmeticMatchesPython)
{
    struct Case {
        Fields start;
        char unit;  // d, m, s
        int32_t amount;
    };
    const std::vector<Case> cases = {
        {{2000, 2, 28, 12, 0, 0}, 'd', 1},        {{2000, 2, 28, 12, 0, 0}, 'd', 2},
        {{1900, 2, 28, 0, 0, 0}, 'd', 1},         {{2024, 2, 29, 6, 30, 0}, 'd', 365},
        {{2024, 2, 29, 6, 30, 0}, 'd', -366},     {{1970, 1, 1, 0, 0, 0}, 'd', -719162},
        {{1, 1, 1, 0, 0, 0}, 'd', -1},            {{9999, 12, 31, 0, 0, 0}, 'd', 1},
        {{2024, 6, 15, 0, 0, 0}, 'd', INT32_MAX}, {{2024, 6, 15, 0, 0, 0}, 'd', INT32_MIN},
        {{1, 1, 1, 0, 0, 0}, 'd', 3652058},       {{2023, 12, 31, 23, 59, 0}, 'm', 1},
        {{2024, 3, 1, 0, 0, 0}, 'm', -1},         {{2024, 3, 1, 0, 0, 0}, 'm', -1440 * 400},
        {{9999, 12, 31, 23, 59, 59}, 'm', 1},     {{2024, 3, 1, 0, 0, 0}, 'm', INT32_MIN},
        {{2023, 12, 31, 23, 59, 59}, 's', 1},     {{1969, 12, 31, 23, 59, 59}, 's', 1},
        {{2038, 1, 19, 3, 14, 7}, 's', 1},        {{2016, 12, 31, 23, 59, 59}, 's', 86400 * 365},
        {{1, 1, 1, 0, 0, 0}, 's', -1},            {{9999, 12, 31, 23, 59, 59}, 's', 1},
        {{2000, 1, 1, 0, 0, 0}, 's', INT32_MIN},  {{2000, 1, 1, 0, 0, 0}, 's', INT32_MAX},
    };
    std::string input, got;
    for (const auto &c : cases) {
        const Fields &f = c.start;
        char buf[96];
        snprintf(buf, sizeof buf, "%d %d %d %d %d %d %c %d\n", f.y, f.mo, f.d, f.h, f.mi, f.s, c.unit, c.amount);
        input += buf;
        Time t = utc(f, 123456789);
        ASSERT_TRUE(t) << buf;
        int64_t epoch = kesta_time_getepoch(t.get());
        std::string before = str(t);
        int ok = c.unit == 'd' ? kesta_time_addday(t.get(), c.amount)
                 : c.unit == 'm' ? kesta_time_addminute(t.get(), c.amount)
                                 : kesta_time_addsecond(t.get(), c.amount);
        if (!ok) {
            EXPECT_EQ(str(t), before) << "a failed step leaves the time unchanged: " << buf;
        }
        EXPECT_EQ(kesta_time_getns(t.get()), 123456789);
        got += std::to_string(epoch) + " " + (ok ? str(t) : "none") + "\n";
    }
    EXPECT_EQ(got, python_out(R"PY(
import sys, datetime, calendar
units = {'d': 'days', 'm': 'minutes', 's': 'seconds'}
for line in sys.stdin:
    *f, unit, amount = line.split()
    start = datetime.datetime(*map(int, f))
    try:
        r = (start + datetime.timedelta(**{units[unit]: int(amount)})).strftime('%Y-%m-%d %H:%M:%S')
        r = r.zfill(19)
    except OverflowError:
        r = 'none'
    print(calendar.timegm(start.timetuple()), r)
)PY",
                              input));
}

// A leap second sits between 23:59:59 and the next day's 00:00:00.
TEST(Time, LeapSecondArithmeticAndOrder)
{
    Time leap = utc({2016, 12, 31, 23, 59, 60});
    ASSERT_TRUE(leap);
    Time before = utc({2016, 12, 31, 23, 59, 59}), after = utc({2017, 1, 1, 0, 0, 0});
    EXPECT_LT(kesta_time_cmp(before.get(), leap.get()), 0);
    EXPECT_LT(kesta_time_cmp(leap.get(), after.get()), 0);
    EXPECT_GT(kesta_time_cmp(after.get(), leap.get()), 0);
    EXPECT_EQ(kesta_time_cmp(leap.get(), leap.get()), 0);
    // POSIX time has no number of its own for a leap second: it is 2017-01-01T00:00:00.
    EXPECT_EQ(std::to_string(kesta_time_getepoch(leap.get())),
              lines(python_out("import calendar; print(calendar.timegm((2016,12,31,23,59,60)))"))[0]);

    struct Step {
        char unit;
        int32_t amount;
        std::string result;
    };
    for (const Step &s : {Step{'s', 1, "2017-01-01 00:00:00"}, Step{'s', -1, "2016-12-31 23:59:59"},
                          Step{'s', 0, "2016-12-31 23:59:60"}, Step{'s', 61, "2017-01-01 00:01:00"},
                          Step{'m', 0, "2016-12-31 23:59:60"}, Step{'d', 1, "none"}, Step{'m', 1, "none"}}) {
        Time t(kesta_time_dup(leap.get()));
        int ok = s.unit == 's' ? kesta_time_addsecond(t.get(), s.amount)
                 : s.unit == 'm' ? kesta_time_addminute(t.get(), s.amount)
                                 : kesta_time_addday(t.get(), s.amount);
        EXPECT_EQ(ok ? str(t) : "none", s.result) << s.unit << s.amount;
        if (!ok) {
            EXPECT_EQ(str(t), "2016-12-31 23:59:60");
        }
    }
    // Whole days from one leap second to another keep the 60th second.
    Time june = utc({2015, 6, 30, 23, 59, 60});
    ASSERT_TRUE(june);
    ASSERT_EQ(kesta_time_addday(june.get(), 550), 1);
    EXPECT_EQ(str(june), "2016-12-31 23:59:60");
}

// Local and UTC conversions in a zone with daylight time, against zoneinfo.
TEST(Time, LocalConversionsMatchZoneinfo)
{
    ScopedTz tz("Europe/Berlin");
    const std::vector<Fields> instants = {
        {2024, 1, 15, 12, 0, 0}, {2024, 7, 15, 12, 0, 0}, {2024, 3, 31, 0, 59, 59}, {2024, 3, 31, 1, 0, 0},
        {2024, 10, 27, 0, 30, 0}, {2024, 10, 27, 1, 30, 0}, {1950, 6, 1, 0, 0, 0}, {9999, 12, 31, 12, 0, 0},
    };
    std::string input, got;
    for (const auto &f : instants) {
        char buf[80];
        snprintf(buf, sizeof buf, "%d %d %d %d %d %d\n", f.y, f.mo, f.d, f.h, f.mi, f.s);
        input += buf;
        Time u = utc(f, 5000);
        Time l(kesta_time_utc2local(u.get()));
        ASSERT_TRUE(l) << buf;
        EXPECT_EQ(kesta_time_isutctime(l.get()), 0);
        EXPECT_EQ(kesta_time_getns(l.get()), 5000);
        EXPECT_EQ(kesta_time_cmp(l.get(), u.get()), 0) << buf;
        EXPECT_EQ(kesta_time_getepoch(l.get()), kesta_time_getepoch(u.get()));
        Time back(kesta_time_local2utc(l.get()));
        EXPECT_EQ(str(back), str(u)) << "round trip keeps the instant";
        EXPECT_EQ(kesta_time_isutctime(back.get()), 1);
        got += str(l) + "\n";
    }
    EXPECT_EQ(got, python_out(R"PY(
import sys, datetime, zoneinfo
z = zoneinfo.ZoneInfo('Europe/Berlin')
for line in sys.stdin:
    t = datetime.datetime(*map(int, line.split()), tzinfo=datetime.timezone.utc).astimezone(z)
    print(t.strftime('%Y-%m-%d %H:%M:%S').zfill(19))
)PY",
                              input));

    // The repeated hour of the autumn change: the daylight flag picks the instant
    // (zoneinfo's fold 0 is the first, daylight, one). Whole days moved from a
    // summer time land on a winter time, whose offset is then the winter one.
    struct Local {
        Fields f;
        int isdst, fold, add_days;
    };
    std::string input2, got2;
    for (const Local &c : {Local{{2024, 10, 27, 2, 30, 0}, 1, 0, 0}, Local{{2024, 10, 27, 2, 30, 0}, 0, 1, 0},
                           Local{{2024, 7, 15, 12, 0, 0}, -1, 0, 0}, Local{{2024, 1, 15, 12, 0, 0}, -1, 0, 0},
                           Local{{2024, 7, 15, 12, 0, 0}, 1, 0, 180}, Local{{2024, 1, 15, 12, 0, 0}, 0, 0, 180}}) {
        char buf[80];
        snprintf(buf, sizeof buf, "%d %d %d %d %d %d %d %d\n", c.f.y, c.f.mo, c.f.d, c.f.h, c.f.mi, c.f.s, c.fold,
                 c.add_days);
        input2 += buf;
        Time l(kesta_time_newlocaltime(c.f.y, c.f.mo, c.f.d, c.f.h, c.f.mi, c.f.s, 0, c.isdst));
        ASSERT_EQ(kesta_time_addday(l.get(), c.add_days), 1);
        got2 += str(Time(kesta_time_local2utc(l.get()))) + "\n";
    }
    EXPECT_EQ(got2, python_out(R"PY(
import sys, datetime, zoneinfo
z = zoneinfo.ZoneInfo('Europe/Berlin')
for line in sys.stdin:
    *f, fold, days = map(int, line.split())
    t = datetime.datetime(*f) + datetime.timedelta(days=days)
    t = t.replace(tzinfo=z, fold=fold).astimezone(datetime.timezone.utc)
    print(t.strftime('%Y-%m-%d %H:%M:%S'))
)PY",
                               input2));
}

TEST(Time, NowIsTheSystemClock)
{
    time_t before = time(nullptr);
    Time now(kesta_time_nowutctime());
    time_t after = time(nullptr);
    ASSERT_TRUE(now);
    EXPECT_EQ(kesta_time_isutctime(now.get()), 1);
    EXPECT_GE(kesta_time_getepoch(now.get()), int64_t(before));
    EXPECT_LE(kesta_time_getepoch(now.get()), int64_t(after));
    EXPECT_LT(kesta_time_getns(now.get()), 1000000000);
}
