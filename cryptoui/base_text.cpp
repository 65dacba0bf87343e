/*
 * Builds text for hex bytes, localised times, algorithm parameters and the label/value pairs of a
 * distinguished name. FormatNamePairs walks each relative distinguished name, and each of its
 * attributes, in stored order. FormatNameAttribute turns one attribute into a pair: the label
 * comes from kAttributeLabels, and the value is the attribute's string or else the hex of its
 * encoding. Every library object fetched is freed before the functions return.
 */
#include "base_text.h"

#include "resources.h"

#include <kesta/device.h>

#include <cstring>

namespace kesta::ui {

namespace {

// Texts after year, month and day of a time.
constexpr int kYearText = 374, kMonthText = 375, kDayText = 376;
constexpr int kParametersLabel = 168, kNullParameters = 169;
constexpr int kOtherAttributeLabel = 184, kNotStringValue = 186;

struct AttributeLabel {
    const char *oid;
    int text;
};

// Known attribute type OIDs with their label text ids; any other type falls back to the generic
// label with the OID in parentheses.
const AttributeLabel kAttributeLabels[] = {
    {"2.5.4.3", 171},
    {"2.5.4.5", 172},
    {"2.5.4.6", 173},
    {"2.5.4.7", 174},
    {"2.5.4.8", 175},
    {"2.5.4.9", 176},
    {"2.5.4.10", 177},
    {"2.5.4.11", 178},
    {"1.2.840.113549.1.9.1", 179},
    {"1.2.840.113549.1.9.2", 180},
    {"1.2.840.113549.1.9.8", 181},
    {"0.9.2342.19200300.100.1.25", 182},
    {"0.9.2342.19200300.100.1.1", 183},
    {"2.5.4.46", 392},
    {"2.5.4.12", 395},
};

// Pads only values below 10: 7 gives "07", while 45 stays "45".
std::u16string two_digits(int32_t n)
{
    std::u16string out;
    if (n < 10) out.push_back(u'0');
    out += WidenAscii(std::to_string(n).c_str());
    return out;
}

}  // namespace

std::u16string WidenAscii(const char *text)
{
    std::u16string out;
    if (!text) return out;
    for (const char *p = text; *p; ++p) out.push_back(char16_t(static_cast<unsigned char>(*p)));
    return out;
}

int BytesToHexText(int32_t length, const unsigned char *bytes, std::u16string &out)
{
    char *hex = nullptr;
    int32_t count = 0;
    if (kesta_hexencode(0, bytes, length, &hex, &count) != 1 || !hex) return 0;
    out = WidenAscii(hex);
    kesta_free(hex);
    return 1;
}

int BigIntegerToHexText(const kesta_biginteger *value, std::u16string &out)
{
    unsigned char *bytes = nullptr;
    int32_t length = 0;
    if (!value || kesta_biginteger_getdata(value, &bytes, &length) != 1) return 0;
    int ok = BytesToHexText(length, bytes, out);
    kesta_free(bytes);
    return ok;
}

int FormatCertTime(const kesta_time *time, std::u16string &out)
{
    kesta_time *local = kesta_time_utc2local(time);
    const kesta_time *shown = local ? local : time;
    // The year is padded to four digits, so year 987 shows as "0987".
    std::u16string year = WidenAscii(std::to_string(kesta_time_getyear(shown)).c_str());
    while (year.size() < 4) year.insert(year.begin(), u'0');
    out = year + ResourceString(kYearText) + two_digits(kesta_time_getmonth(shown)) + ResourceString(kMonthText) +
          two_digits(kesta_time_getday(shown)) + ResourceString(kDayText) + u" " +
          two_digits(kesta_time_gethour(shown)) + u":" + two_digits(kesta_time_getminute(shown)) + u":" +
          two_digits(kesta_time_getsecond(shown));
    if (!local) out += u" UTC";
    kesta_time_free(local);
    return 1;
}

int FormatAlgorithmParameters(const kesta_cert_algorithmid *alg, std::u16string &out)
{
    if (!kesta_cert_algorithmid_hasparams(alg)) {
        out.clear();
        return 1;
    }
    if (kesta_cert_algorithmid_hasnullparam(alg)) {
        out = ResourceString(kParametersLabel) + u":" + ResourceString(kNullParameters);
        return 1;
    }
    // The encoded parameters are freed whether or not hexing succeeds; out changes only on
    // success.
    kesta_data_blob *der = kesta_cert_algorithmid_getparamsencode(alg);
    if (!der) return 0;
    std::u16string hex;
    int ok = BytesToHexText(der->length, der->data, hex);
    kesta_data_blob_free(der);
    if (ok) out = ResourceString(kParametersLabel) + u":" + hex;
    return ok;
}

void AppendTextPair(TextPairs &pairs, std::u16string label, std::u16string value)
{
    pairs.emplace_back(std::move(label), std::move(value));
}

int FormatNameAttribute(TextPairs &pairs, const kesta_cert_attrtypeandvalue *attribute)
{
    char *oid = kesta_cert_attrtypeandvalue_gettype(attribute);
    if (!oid) return 0;
    std::u16string label;
    for (const AttributeLabel &entry : kAttributeLabels) {
        if (std::strcmp(entry.oid, oid) == 0) label = ResourceString(entry.text);
    }
    if (label.empty()) label = ResourceString(kOtherAttributeLabel) + u"(" + WidenAscii(oid) + u")";
    // label already holds its own text built from the OID, so the library buffer can be freed
    // here.
    KestaPKICryptoFreeMemory(oid);

    std::u16string value;
    if (kesta_ustring *text = kesta_cert_attrtypeandvalue_getstring(attribute)) {
        int ok = UnicodeStringToText(text, value);
        kesta_ustring_free(text);
        if (!ok) return 0;
    } else {
        kesta_data_blob *der = kesta_cert_attrtypeandvalue_getvalencode(attribute);
        if (!der) return 0;
        std::u16string hex;
        int ok = BytesToHexText(der->length, der->data, hex);
        kesta_data_blob_free(der);
        if (!ok) return 0;
        value = ResourceString(kNotStringValue) + u": " + hex;
    }
    AppendTextPair(pairs, label, value);
    return 1;
}

// Pairs appended before a failure stay in pairs; the 0 does not tell the caller where it stopped.
int FormatNamePairs(TextPairs &pairs, const kesta_cert_dn *name)
{
    int32_t count = kesta_cert_dn_getitemcount(name);
    for (int32_t i = 0; i < count; ++i) {
        kesta_cert_rdn *rdn = kesta_cert_dn_getitem(name, i);
        if (!rdn) return 0;
        int32_t attributes = kesta_cert_rdn_getitemcount(rdn);
        int ok = 1;
        // A failure ends the inner loop early, and the RDN is still freed before 0 is returned.
        for (int32_t j = 0; ok && j < attributes; ++j) {
            kesta_cert_attrtypeandvalue *attribute = kesta_cert_rdn_getitem(rdn, j);
            ok = attribute && FormatNameAttribute(pairs, attribute);
            kesta_cert_attrtypeandvalue_free(attribute);
        }
        kesta_cert_rdn_free(rdn);
        if (!ok) return 0;
    }
    return 1;
}

}  // namespace kesta::ui
