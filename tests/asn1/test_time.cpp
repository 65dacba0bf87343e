// UTCTime, GeneralizedTime and Time: DER texts against openssl's, every
// text grammar (fractions, differentials, hour 24, leap seconds, local
// times), exact write-back of decoded texts, differential arithmetic
// against Python's datetime, and malformed or hostile input.
#include <cstddef>
#include <sstream>

#include "asn1_test.h"
#include "codec.h"

using namespace asn1_test;

namespace {

struct TimeFree {
    void operator()(kesta_time *t) const { kesta_time_free(t); }
};
using Time = std::unique_ptr<kesta_time, TimeFree>;

Value asn1_time(kesta_asn1_time *v, int32_t type = KESTA_ASN1_TYPE_TIME) { return Value(type, v); }

Bytes text_der(int tag, const std::string &text)
{
    Bytes der{static_cast<unsigned char>(tag), static_cast<unsigned char>(text.size())};
    der.insert(der.end(), text.begin(), text.end());
    return der;
}

// "YYYY-MM-DD hh:mm:ss.nnnnnnnnn" and "Z" (UTC) or "L" (local) of a value's time.
std::string fields(const kesta_asn1_time *v)
{
    Time t(kesta_asn1_time_getutctime(v));
    if (!t) return "none";
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%09d %s", kesta_time_getyear(t.get()),
                  kesta_time_getmonth(t.get()), kesta_time_getday(t.get()), kesta_time_gethour(t.get()),
                  kesta_time_getminute(t.get()), kesta_time_getsecond(t.get()), kesta_time_getns(t.get()),
                  kesta_time_isutctime(t.get()) ? "Z" : "L");
    return text;
}

}  // namespace

TEST(Time, ConstructorsWriteDerTextsAsOpensslDoes)
{
    struct Case {
        kesta_asn1_time *value;
        const char *text;
        const char *openssl;  // genconf string giving the same DER, or NULL
    } cases[] = {
        {kesta_asn1_utctime_new(2012, 1, 2, 3, 4, 5), "120102030405Z", "UTCTIME:120102030405Z"},
        {kesta_asn1_utctime_new(1950, 1, 1, 0, 0, 0), "500101000000Z", "UTCTIME:500101000000Z"},
        {kesta_asn1_time_new(2049, 12, 31, 23, 59, 59, 5), "491231235959Z", "UTCTIME:491231235959Z"},
        {kesta_asn1_time_new(2050, 1, 1, 0, 0, 0, 0), "20500101000000Z", "GENTIME:20500101000000Z"},
        {kesta_asn1_time_new(1949, 12, 31, 0, 0, 0, 0), "19491231000000Z", "GENTIME:19491231000000Z"},
        {kesta_asn1_gentime_new(2012, 1, 2, 3, 4, 5, 500000000), "20120102030405.5Z", "GENTIME:20120102030405.5Z"},
        {kesta_asn1_gentime_new(2012, 1, 2, 3, 4, 5, 123000000), "20120102030405.123Z",
         "GENTIME:20120102030405.123Z"},
        {kesta_asn1_gentime_new(2012, 1, 2, 3, 4, 5, 1), "20120102030405.000000001Z",
         "GENTIME:20120102030405.000000001Z"},
        // A leap second: UTCTime has no second 60 and writes 59.
        {kesta_asn1_utctime_new(2016, 12, 31, 23, 59, 60), "161231235959Z", nullptr},
        {kesta_asn1_gentime_new(2016, 12, 31, 23, 59, 60, 0), "20161231235960Z", nullptr},
    };
    for (const Case &c : cases) {
        ASSERT_NE(c.value, nullptr) << c.text;
        Value v = asn1_time(c.value);
        std::string text(c.text);
        Bytes der = encode(KESTA_ASN1_TYPE_TIME, v.get());
        EXPECT_EQ(der, text_der(text.size() == 13 ? 0x17 : 0x18, text)) << c.text;
        if (c.openssl) {
            EXPECT_EQ(der, openssl_genstr(c.openssl)) << c.text;
        }
        EXPECT_EQ(kesta_asn1_length(KESTA_ASN1_TYPE_TIME, v.get()), int32_t(der.size()));
        EXPECT_EQ(encode(text.size() == 13 ? KESTA_ASN1_TYPE_UTCTIME : KESTA_ASN1_TYPE_GENTIME, v.get()), der);
    }
    EXPECT_EQ(kesta_asn1_utctime_new(1949, 12, 31, 0, 0, 0), nullptr);
    EXPECT_EQ(kesta_asn1_utctime_new(2050, 1, 1, 0, 0, 0), nullptr);
    EXPECT_EQ(kesta_asn1_utctime_new(2012, 2, 30, 0, 0, 0), nullptr);
    EXPECT_EQ(kesta_asn1_gentime_new(2015, 12, 31, 23, 59, 60, 0), nullptr);  // no leap second that day

    // GeneralizedTime is built only for the years its reader takes back
    // (1582 to 9999): anything else would write a value that cannot be read.
    struct Year {
        int32_t year;
        bool built;
    } years[] = {{1, false}, {209, false}, {1000, false}, {1581, false}, {1582, true}, {9999, true}, {10000, false}};
    for (const Year &y : years) {
        Value g = asn1_time(kesta_asn1_gentime_new(y.year, 12, 31, 0, 0, 0, 0));
        Value t = asn1_time(kesta_asn1_time_new(y.year, 12, 31, 0, 0, 0, 0));
        Time utc(kesta_time_newutctime(y.year, 12, 31, 0, 0, 0, 0));
        Value f = asn1_time(utc ? kesta_asn1_time_newutctime(utc.get(), KESTA_ASN1_TIME_GENTIME) : nullptr);
        EXPECT_EQ(bool(g), y.built) << y.year;
        EXPECT_EQ(bool(t), y.built) << y.year;
        EXPECT_EQ(bool(f), y.built) << y.year;
        if (!g) continue;
        Bytes der = encode(KESTA_ASN1_TYPE_GENTIME, g.get());
        void *back = nullptr;
        EXPECT_EQ(kesta_asn1_mem_decode(der.data(), int32_t(der.size()), KESTA_ASN1_TYPE_GENTIME, &back),
                  int32_t(der.size()))
            << y.year;
        kesta_asn1_value_free(KESTA_ASN1_TYPE_GENTIME, back);
    }

    // From a UTC time: the low flag bits choose the type, 0x10 keeps the nanoseconds.
    Time utc(kesta_time_newutctime(2012, 1, 2, 3, 4, 5, 250000000));
    Time local(kesta_time_newlocaltime(2012, 1, 2, 3, 4, 5, 0, -1));
    struct Flags {
        int32_t flags;
        const char *text;
    } flags[] = {{0x0, "120102030405Z"}, {0x1, "20120102030405Z"}, {0x11, "20120102030405.25Z"},
                 {0x2, "120102030405Z"}, {0x12, "120102030405Z"}, {0x3, nullptr}, {0xF, nullptr}};
    for (const Flags &f : flags) {
        Value v = asn1_time(kesta_asn1_time_newutctime(utc.get(), f.flags));
        if (!f.text) {
            EXPECT_FALSE(v) << f.flags;
            continue;
        }
        ASSERT_TRUE(v) << f.flags;
        std::string text(f.text);
        EXPECT_EQ(encode(KESTA_ASN1_TYPE_TIME, v.get()), text_der(text.size() == 13 ? 0x17 : 0x18, text));
    }
    EXPECT_EQ(kesta_asn1_time_newutctime(local.get(), 0), nullptr);
    EXPECT_EQ(kesta_asn1_time_newutctime(nullptr, 0), nullptr);
    EXPECT_EQ(kesta_asn1_time_getutctime(nullptr), nullptr);
}

TEST(Time, TextGrammarsAndExactWriteBack)
{
    struct Case {
        int tag;               // 0x17 UTCTime, 0x18 GeneralizedTime
        const char *text;
        const char *expected;  // fields of the time, or NULL when refused
    } cases[] = {
        {0x17, "500101000000Z", "1950-01-01 00:00:00.000000000 Z"},
        {0x17, "4912312359Z", "2049-12-31 23:59:00.000000000 Z"},
        {0x17, "000229000000Z", "2000-02-29 00:00:00.000000000 Z"},
        {0x17, "1201011200+0800", "2012-01-01 04:00:00.000000000 Z"},
        {0x17, "120101120000-0130", "2012-01-01 13:30:00.000000000 Z"},
        {0x17, "120101000000+0001", "2011-12-31 23:59:00.000000000 Z"},
        {0x17, "010229000000Z", nullptr},
        {0x17, "120101120060Z", nullptr},
        {0x17, "12010112000Z", nullptr},
        {0x17, "120101240000Z", nullptr},
        {0x17, "120101120000", nullptr},
        {0x17, "120101120000+08", nullptr},
        {0x17, "120101120000+2400", nullptr},
        {0x17, "120101120000.5Z", nullptr},
        {0x17, "121301120000Z", nullptr},
        {0x17, "161231235960Z", nullptr},  // no second 60 in a UTCTime
        {0x18, "2012010112Z", "2012-01-01 12:00:00.000000000 Z"},
        {0x18, "201201011230Z", "2012-01-01 12:30:00.000000000 Z"},
        {0x18, "20120101123045.25Z", "2012-01-01 12:30:45.250000000 Z"},
        {0x18, "20120101123045,25Z", "2012-01-01 12:30:45.250000000 Z"},
        {0x18, "20120101123045.1234567891Z", "2012-01-01 12:30:45.123456789 Z"},
        {0x18, "2012010112.5Z", "2012-01-01 12:30:00.000000000 Z"},
        {0x18, "2012010112,25Z", "2012-01-01 12:15:00.000000000 Z"},
        {0x18, "2012010112.0125Z", "2012-01-01 12:00:45.000000000 Z"},
        {0x18, "201201011230.5Z", "2012-01-01 12:30:30.000000000 Z"},
        {0x18, "20120101123045", "2012-01-01 12:30:45.000000000 L"},
        {0x18, "2012010112", "2012-01-01 12:00:00.000000000 L"},
        {0x18, "20120101123045+0830", "2012-01-01 04:00:45.000000000 Z"},
        {0x18, "20120101123045,25+0800", "2012-01-01 04:30:45.250000000 Z"},
        {0x18, "20120101003045-0100", "2012-01-01 01:30:45.000000000 Z"},
        {0x18, "20121231240000Z", "2013-01-01 00:00:00.000000000 Z"},
        {0x18, "2012022824Z", "2012-02-29 00:00:00.000000000 Z"},
        {0x18, "20161231235960Z", "2016-12-31 23:59:60.000000000 Z"},
        {0x18, "20150630235960.5Z", "2015-06-30 23:59:60.500000000 Z"},
        {0x18, "20120101123045+08", nullptr},
        {0x18, "20121231243000Z", nullptr},
        {0x18, "2012123124.5Z", nullptr},
        {0x18, "99991231240000Z", nullptr},
        {0x18, "15811231000000Z", nullptr},
        {0x18, "201201011", nullptr},
        {0x18, "2012010112345", nullptr},
        {0x18, "20120101123045.Z", nullptr},
        {0x18, "20120101123045Z0", nullptr},
        {0x18, "20120101123060Z", nullptr},
        {0x18, "20151231235960Z", nullptr},
        {0x18, "20120132000000Z", nullptr},
        {0x18, "20120101126000Z", nullptr},
        {0x18, "20120101123045+0860", nullptr},
        {0x18, "2012", nullptr},
    };
    for (const Case &c : cases) {
        Bytes der = text_der(c.tag, c.text);
        for (int32_t type : {KESTA_ASN1_TYPE_TIME, c.tag == 0x17 ? KESTA_ASN1_TYPE_UTCTIME : KESTA_ASN1_TYPE_GENTIME}) {
            Errors e;
            Decoded d = decode(type, der, e);
            if (!c.expected) {
                EXPECT_EQ(d.rc, 0) << c.text;
                EXPECT_FALSE(d.value) << c.text;
                EXPECT_EQ(e.first(), c.tag == 0x17 ? KESTA_ASN1_ERR_UTCTIME_FORMAT : KESTA_ASN1_ERR_GENTIME_FORMAT)
                    << c.text;
                continue;
            }
            ASSERT_EQ(d.rc, 1) << c.text << " " << e.first();
            EXPECT_EQ(d.read, int32_t(der.size()));
            EXPECT_EQ(fields(d.value.as<kesta_asn1_time>()), c.expected) << c.text;
            EXPECT_EQ(encode(type, d.value.get()), der) << c.text;  // the text as read
        }
    }
}

TEST(Time, OpensslTextsComeBackUnchanged)
{
    for (const char *s : {"UTCTIME:120102030405Z", "UTCTIME:1201011200+0800", "UTCTIME:120101120000-0130",
                          "UTCTIME:4912312359Z", "GENTIME:20120101123045Z", "GENTIME:20120101123045.25Z",
                          "GENTIME:20120101123045+0830", "GENTIME:201201011230Z",
                          "GENTIME:20120101123045.123456789Z"}) {
        Bytes der = openssl_genstr(s);
        Decoded d = decode(KESTA_ASN1_TYPE_TIME, der);
        ASSERT_EQ(d.rc, 1) << s;
        EXPECT_EQ(encode(KESTA_ASN1_TYPE_TIME, d.value.get()), der) << s;
    }
}

TEST(Time, DifferentialsAgreeWithPythonDatetime)
{
    // Python makes texts from random instants and zone offsets and says
    // which UTC instant each stands for.
    const char *script = R"(
import random, datetime
random.seed(20121231)
for i in range(300):
    local = datetime.datetime(1950, 1, 1) + datetime.timedelta(seconds=random.randrange(0, 100 * 365 * 86400))
    offset = random.randrange(-(23 * 60 + 59), 23 * 60 + 60)
    sign = '+' if offset >= 0 else '-'
    zone = '%s%02d%02d' % (sign, abs(offset) // 60, abs(offset) % 60)
    utc = local - datetime.timedelta(minutes=offset)
    ns = random.choice([0, random.randrange(1, 10**9)])
    if i % 2:
        text = local.strftime('%y%m%d%H%M%S') + zone
        ns = 0
    else:
        fraction = ('.%09d' % ns).rstrip('0') if ns else ''
        text = local.strftime('%Y%m%d%H%M%S') + fraction + zone
    print(text, utc.strftime('%Y-%m-%d %H:%M:%S') + '.%09d Z' % ns)
)";
    std::istringstream lines(kesta_test::run_ok({kesta_test::python(), "-c", script}));
    std::string text, date, clock, zone;
    int count = 0;
    while (lines >> text >> date >> clock >> zone) {
        bool utc_time = text.size() == 17;
        Bytes der = text_der(utc_time ? 0x17 : 0x18, text);
        Decoded d = decode(KESTA_ASN1_TYPE_TIME, der);
        ASSERT_EQ(d.rc, 1) << text;
        EXPECT_EQ(fields(d.value.as<kesta_asn1_time>()), date + " " + clock + " " + zone) << text;
        EXPECT_EQ(encode(KESTA_ASN1_TYPE_TIME, d.value.get()), der) << text;
        ++count;
    }
    EXPECT_EQ(count, 300);
}

TEST(Time, FormsTagsAndHostileInput)
{
    // The constructed form is accepted and written back primitive.
    Decoded c = decode(KESTA_ASN1_TYPE_UTCTIME, from_hex("3780040d" "3132303130323033303430355a" "0000"));
    ASSERT_EQ(c.rc, 1);
    EXPECT_EQ(c.read, 19);
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_UTCTIME, c.value.get())), "170d3132303130323033303430355a");
    Decoded segmented = decode(KESTA_ASN1_TYPE_GENTIME, from_hex("3813" "040a32303132303130313132" "0405333034355a"));
    ASSERT_EQ(segmented.rc, 1);
    EXPECT_EQ(fields(segmented.value.as<kesta_asn1_time>()), "2012-01-01 12:30:45.000000000 Z");

    // The type's tag is checked after the value was read.
    Bytes gen = text_der(0x18, "20120101123045Z");
    Bytes utc = text_der(0x17, "120101123045Z");
    struct Wrong {
        int32_t type;
        Bytes der;
    } wrong[] = {{KESTA_ASN1_TYPE_UTCTIME, gen}, {KESTA_ASN1_TYPE_GENTIME, utc},
                 {KESTA_ASN1_TYPE_TIME, from_hex("0403313233")}, {KESTA_ASN1_TYPE_UTCTIME, from_hex("0000")}};
    for (const Wrong &w : wrong) {
        Errors e;
        Decoded d = decode(w.type, w.der, e);
        EXPECT_EQ(d.rc, 0);
        EXPECT_FALSE(d.value);
        EXPECT_EQ(e.first(), KESTA_ASN1_ERR_BAD_TIME_TYPE);
    }
    Decoded g = decode(KESTA_ASN1_TYPE_GENTIME, gen);
    ASSERT_EQ(g.rc, 1);
    Errors e;
    Stream out(kesta_stream_new_mem(32));
    EXPECT_EQ(kesta_asn1_encode(out.get(), KESTA_ASN1_TYPE_UTCTIME, g.value.get(), nullptr, e), 0);
    EXPECT_EQ(e.first(), KESTA_ASN1_ERR_BAD_TIME_TYPE);
    EXPECT_EQ(kesta_asn1_length(KESTA_ASN1_TYPE_UTCTIME, g.value.get()), -2);
    e.clear();
    EXPECT_EQ(kesta_asn1_encode_content(out.get(), KESTA_ASN1_TYPE_GENTIME, g.value.get(), 3, nullptr, e), 0);
    EXPECT_EQ(e.first(), KESTA_ASN1_ERR_BAD_LENGTH);
    // Time is a CHOICE: no content of its own under an IMPLICIT tag.
    e.clear();
    Stream content = reader(from_hex("3132"));
    void *v = nullptr;
    EXPECT_EQ(kesta_asn1_decode_content(content.get(), KESTA_ASN1_TYPE_TIME, &v, 1, 2, nullptr, e), 0);
    EXPECT_EQ(e.first(), KESTA_ASN1_ERR_UNSUPPORTED_DECODE);
    // An IMPLICIT GeneralizedTime content.
    Stream implicit = reader(Bytes(gen.begin() + 2, gen.end()));
    ASSERT_EQ(kesta_asn1_decode_content(implicit.get(), KESTA_ASN1_TYPE_GENTIME, &v, 1, 15, nullptr, nullptr), 1);
    kesta_asn1_value_free(KESTA_ASN1_TYPE_GENTIME, v);

    // Hostile lengths and nesting fail cleanly.
    Bytes deep{0x38, 0x80};
    for (int i = 0; i < 300; ++i) deep.insert(deep.end(), {0x24, 0x80});
    for (const Bytes &bad : {from_hex("18847fffffff3230"), from_hex("1780"), from_hex("3884000000ff0401"), deep}) {
        Errors err;
        Decoded d = decode(KESTA_ASN1_TYPE_TIME, bad, err);
        EXPECT_EQ(d.rc, 0) << to_hex(bad).substr(0, 20);
        EXPECT_FALSE(d.value);
    }
    Errors err;
    EXPECT_EQ(decode(KESTA_ASN1_TYPE_TIME, deep, err).rc, 0);
    EXPECT_TRUE(err.has(KESTA_ASN1_ERR_TOO_DEEP));
}

namespace {

// Period ::= SEQUENCE { start Time, end Time, seen [0] IMPLICIT GeneralizedTime OPTIONAL }
struct Period {
    kesta_asn1_time *start, *end, *seen;
};
constexpr kesta::asn1::Member kPeriodMembers[] = {
    kesta::asn1::member(KESTA_ASN1_TYPE_TIME, offsetof(Period, start)),
    kesta::asn1::member(KESTA_ASN1_TYPE_TIME, offsetof(Period, end)),
    kesta::asn1::member(KESTA_ASN1_TYPE_GENTIME, offsetof(Period, seen)).implicit_tag(0).optional(),
};
constexpr kesta::asn1::Sequence kPeriod = kesta::asn1::sequence("TEST_Period", kPeriodMembers, sizeof(Period));

}  // namespace

TEST(Time, MembersOfAStructure)
{
    Bytes der = openssl_genconf(
        "asn1=SEQUENCE:p\n[p]\na=UTCTIME:120102030405Z\nb=GENTIME:20500101000000Z\nc=IMPLICIT:0,GENTIME:20120101123045Z\n");
    Stream s = reader(der);
    int cls = 0, primitive = 0;
    int32_t tag = 0, n = 0, length = 0, read = 0;
    ASSERT_EQ(kesta_asn1_decode_identifier(s.get(), &cls, &primitive, &tag, &n, nullptr), 1);
    ASSERT_EQ(kesta_asn1_decode_length(s.get(), &length, &n, nullptr), 1);
    void *record = nullptr;
    Errors e;
    ASSERT_EQ(kesta::asn1::sequence_decode_content(kPeriod, s.get(), &record, 0, length, &read, e), 1) << e.first();
    auto *p = static_cast<Period *>(record);
    EXPECT_EQ(fields(p->start), "2012-01-02 03:04:05.000000000 Z");
    EXPECT_EQ(fields(p->end), "2050-01-01 00:00:00.000000000 Z");
    ASSERT_NE(p->seen, nullptr);
    EXPECT_EQ(fields(p->seen), "2012-01-01 12:30:45.000000000 Z");
    EXPECT_EQ(kesta::asn1::sequence_content_length(kPeriod, record), length);
    Stream out(kesta_stream_new_mem(64));
    ASSERT_EQ(kesta::asn1::sequence_encode_content(kPeriod, out.get(), record, length, &n, e), 1);
    EXPECT_EQ(rest(out.get()), Bytes(der.begin() + 2, der.end()));
    kesta::asn1::sequence_free(kPeriod, record);
}
