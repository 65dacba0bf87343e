// Extended key usage, information access, CRL distribution points, the
// issuing distribution point and the CRL entry extensions.
#include "ext_formatters.h"

#include "resources.h"

#include <cstdint>

namespace kesta::ui {

namespace {

// Key purpose identifiers, each paired with the resource string OidDisplayName shows. Any other
// identifier falls back to the prefix and suffix given by the caller.
const OidText kKeyPurposes[] = {
    {"2.5.29.37.0", 262},       {"1.3.6.1.5.5.7.3.1", 263}, {"1.3.6.1.5.5.7.3.2", 264}, {"1.3.6.1.5.5.7.3.3", 265},
    {"1.3.6.1.5.5.7.3.4", 266}, {"1.3.6.1.5.5.7.3.8", 267}, {"1.3.6.1.5.5.7.3.9", 268},
};
// Access method identifiers, each paired with its resource string.
const OidText kAccessMethods[] = {
    {"1.3.6.1.5.5.7.48.1", 290},
    {"1.3.6.1.5.5.7.48.2", 291},
    {"1.3.6.1.5.5.7.48.5", 292},
    {"1.3.6.1.5.5.7.48.3", 293},
};
// Hold instruction identifiers, each paired with its resource string. Unlisted instructions use
// kUnlistedHoldInstruction.
const OidText kHoldInstructions[] = {
    {"1.2.840.10040.2.1", 251},
    {"1.2.840.10040.2.2", 314},
    {"1.2.840.10040.2.3", 315},
};
constexpr int kUnlistedHoldInstruction = 316;

constexpr int kAccessDescriptionLabel = 349, kAccessMethodLabel = 289, kAccessLocationLabel = 294;
// Two heading labels for distribution points. The second is chosen when entry.extra is nonzero.
constexpr int kPointLabels[] = {347, 348};
constexpr int kPointNameLabel = 271, kReasonsLabel = 273, kCrlIssuerLabel = 272, kFullNameLabel = 274,
              kRelativeNameLabel = 275, kIdpNameLabel = 299;

// Reason codes 0-10 (7 is unused); others show string 311 and the number.
constexpr int kReasonTexts[] = {301, 302, 303, 304, 305, 306, 307, 0, 308, 309, 310};
constexpr int kOtherReason = 311;

// Fixed English answers for the issuing distribution point flags.
std::u16string yes_no(int flag) { return flag ? u"YES" : u"NO"; }

int format_access_description(const kesta_cert_accessdesc *description, std::u16string &text)
{
    CryptoText method(kesta_cert_accessdesc_getmethod(description));
    if (!method) return 0;
    // An unknown method appears as "Unknown(", the identifier, ")" and a line break. Each line of
    // the description ends in a line break followed by a space.
    text = u"\t" + ResourceString(kAccessMethodLabel) +
           OidDisplayName(kAccessMethods, method.get(), u"Unknown(", u")\r\n") + u"\r\n ";
    text += u"\t\t" + ResourceString(kAccessLocationLabel) + u"\r\n ";
    GeneralName location(kesta_cert_accessdesc_getlocation(description));
    std::u16string location_text;
    // The location is required; a missing or unformatted name fails the whole description.
    if (!location || !FormatGeneralName(location.get(), location_text)) return 0;
    text += u"\t\t\t" + location_text + u"\r\n ";
    return 1;
}

int format_point_name(const kesta_cert_dpname *name, std::u16string &text)
{
    // Type 0 is a full name list and type 1 a relative name; any other type fails.
    switch (kesta_cert_dpname_gettype(name)) {
    case 0: {
        GeneralNames full(kesta_cert_dpname_getfullname(name));
        Texts texts;
        if (!full || !FormatGeneralNames(full.get(), texts)) return 0;
        text = u"\t\t" + ResourceString(kFullNameLabel) + u" \r\n";
        // The joined names follow only when the list produced at least one text. No line break is
        // written after them.
        if (!texts.empty()) text += u"\t\t\t" + Join(texts, u", ");
        return 1;
    }
    case 1: {
        Owned<kesta_cert_rdn, kesta_cert_rdn_free> relative(kesta_cert_dpname_getrelname(name));
        if (!relative) return 0;
        TextPairs pairs;
        int32_t count = kesta_cert_rdn_getitemcount(relative.get());
        // Every attribute of the relative name must format. Each one adds type and value pairs,
        // which are then written as "type = value" and joined by commas.
        for (int32_t i = 0; i < count; ++i) {
            Owned<kesta_cert_attrtypeandvalue, kesta_cert_attrtypeandvalue_free> attribute(
                kesta_cert_rdn_getitem(relative.get(), i));
            if (!attribute || !FormatNameAttribute(pairs, attribute.get())) return 0;
        }
        text = u"\t\t" + ResourceString(kRelativeNameLabel) + u"\r\n";
        Texts texts;
        for (const TextPair &pair : pairs) texts.push_back(pair.first + u" = " + pair.second);
        if (!texts.empty()) text += u"\t\t\t" + Join(texts, u", ");
        return 1;
    }
    default: return 0;
    }
}

int format_distribution_point(const kesta_cert_distpoint *point, std::u16string &text)
{
    // All three parts are optional. A point with none of them yields empty text and still
    // succeeds.
    text.clear();
    if (Owned<kesta_cert_dpname, kesta_cert_dpname_free> name{kesta_cert_distpoint_getdpname(point)}) {
        std::u16string name_text;
        if (!format_point_name(name.get(), name_text)) return 0;
        text = u"\t" + ResourceString(kPointNameLabel) + u" \r\n" + name_text + u" \r\n";
    }
    if (BitSet reasons{kesta_cert_distpoint_getreasons(point)}) {
        std::u16string reasons_text;
        FormatReasonFlags(reasons.get(), reasons_text);
        // The reason flags line ends in a blank line.
        text += u"\t" + ResourceString(kReasonsLabel) + u" \r\n\t\t" + reasons_text + u" \r\n\r\n";
    }
    if (GeneralNames issuer{kesta_cert_distpoint_getcrlissuer(point)}) {
        text += u"\t" + ResourceString(kCrlIssuerLabel) + u" \r\n";
        Texts texts;
        if (!FormatGeneralNames(issuer.get(), texts)) return 0;
        if (!texts.empty()) text += u"\t\t" + Join(texts, u", ");
    }
    return 1;
}

}  // namespace

int FormatExtendedKeyUsage(CertFieldRows &rows, kesta_cert_ext *ext, const ExtensionEntry &entry)
{
    ExtensionRow row(rows, ext, entry);
    Owned<kesta_cert_extkeyusage, kesta_cert_extkeyusage_free> usage(kesta_cert_ext_toextkeyusage(ext));
    if (!row.Decoded(usage)) return 0;
    Texts purposes;
    int32_t count = kesta_cert_extkeyusage_getitemcount(usage.get());
    for (int32_t i = 0; i < count; ++i) {
        CryptoText purpose(kesta_cert_extkeyusage_getitem(usage.get(), i));
        if (!purpose) return row.Fail();
        // An unknown purpose is shown after "Unknown Key Usage Purpose: " and ends in a line
        // break.
        purposes.push_back(OidDisplayName(kKeyPurposes, purpose.get(), u"Unknown Key Usage Purpose: ", u"\r\n"));
    }
    return row.DoneList(purposes, u", ", u"\r\n");
}

int FormatInformationAccess(CertFieldRows &rows, kesta_cert_ext *ext, const ExtensionEntry &entry)
{
    ExtensionRow row(rows, ext, entry);
    Owned<kesta_cert_accessdescs, kesta_cert_accessdescs_free> list(kesta_cert_ext_toaccessdescs(ext));
    if (!row.Decoded(list)) return 0;
    Texts entries;
    auto format = [&](const kesta_cert_accessdesc *description, std::u16string &text) {
        if (!format_access_description(description, text)) return 0;
        // The heading number is one more than the count of texts already held in entries.
        text = Numbered(entries.size() + 1) + ResourceString(kAccessDescriptionLabel) + u" \r\n" + text;
        return 1;
    };
    if (!FormatItems<kesta_cert_accessdesc, kesta_cert_accessdesc_free>(
            list.get(), kesta_cert_accessdescs_getitemcount, kesta_cert_accessdescs_getitem, format, entries))
        return 0;  // a description that cannot be shown leaves no row at all
    return row.DoneList(entries, u", ", u"\r\n");
}

int FormatCrlDistributionPoints(CertFieldRows &rows, kesta_cert_ext *ext, const ExtensionEntry &entry)
{
    ExtensionRow row(rows, ext, entry);
    // The heading label is chosen before decoding and shared by every point through the lambda
    // below.
    std::u16string label = ResourceString(kPointLabels[entry.extra ? 1 : 0]);
    Owned<kesta_cert_crldps, kesta_cert_crldps_free> points(kesta_cert_ext_tocrldp(ext));
    if (!row.Decoded(points)) return 0;
    Texts entries;
    auto format = [&](const kesta_cert_distpoint *point, std::u16string &text) {
        if (!format_distribution_point(point, text)) return 0;
        text = Numbered(entries.size() + 1) + label + u" \r\n" + text;
        return 1;
    };
    if (!FormatItems<kesta_cert_distpoint, kesta_cert_distpoint_free>(
            points.get(), kesta_cert_crldps_getitemcount, kesta_cert_crldps_getitem, format, entries))
        return row.Fail();
    // Points are joined by "; " in value and separated by a blank line in detail.
    return row.DoneList(entries, u"; ", u"\r\n\r\n");
}

int FormatIssuingDistributionPoint(CertFieldRows &rows, kesta_cert_ext *ext, const ExtensionEntry &entry)
{
    ExtensionRow row(rows, ext, entry);
    Owned<kesta_cert_idp, kesta_cert_idp_free> idp(kesta_cert_ext_toidp(ext));
    if (!row.Decoded(idp)) return 0;
    std::u16string value, detail;
    // Value carries only the point name and the reasons. The four yes/no flags go into detail
    // alone.
    if (Owned<kesta_cert_dpname, kesta_cert_dpname_free> point_name{kesta_cert_idp_getdpname(idp.get())}) {
        value = ResourceString(kIdpNameLabel);
        std::u16string text;
        if (!format_point_name(point_name.get(), text)) return row.Fail(value, detail);
        value += text;
        detail = value + u"\r\n";
    }
    detail += u"Only Contains UserCerts: " + yes_no(kesta_cert_idp_isonlycontainsusercerts(idp.get())) + u"\r\n";
    detail += u"Only Contains CACerts: " + yes_no(kesta_cert_idp_isonlycontainscacerts(idp.get())) + u"\r\n";
    if (BitSet reasons{kesta_cert_idp_getconverreasons(idp.get())}) {
        std::u16string text;
        FormatReasonFlags(reasons.get(), text);
        value += u", " + text;
        detail += text + u"\r\n";
    }
    detail += u"Only Contains AttributeCerts: " + yes_no(kesta_cert_idp_isonlycontainsattrcerts(idp.get())) + u"\r\n";
    detail += u"IndirectCRL: " + yes_no(kesta_cert_idp_isindirectcrl(idp.get())) + u"\r\n";
    return row.Done(std::move(value), std::move(detail));
}

int FormatCrlReason(CertFieldRows &rows, kesta_cert_ext *ext, const ExtensionEntry &entry)
{
    ExtensionRow row(rows, ext, entry);
    BigInteger code(kesta_cert_ext_toenum(ext));
    if (!row.Decoded(code)) return 0;
    int64_t value = 0;
    // The code must read as an integer between 0 and INT32_MAX; otherwise the row fails.
    if (kesta_biginteger_getvalue(code.get(), &value) != 1 || value < 0 || value > INT32_MAX) return row.Fail();
    // A code is listed only if it indexes kReasonTexts with a nonzero entry. For example, 1 shows
    // string 302, while 7 (entry 0) and 12 (past the 11 entries) show string 311 followed by the
    // decimal number.
    bool listed = value < int64_t(std::size(kReasonTexts)) && kReasonTexts[value];
    std::u16string text = listed ? ResourceString(kReasonTexts[value])
                                 : ResourceString(kOtherReason) + WidenAscii(std::to_string(value).c_str());
    return row.Done(text, text);
}

int FormatInvalidityDate(CertFieldRows &rows, kesta_cert_ext *ext, const ExtensionEntry &entry)
{
    ExtensionRow row(rows, ext, entry);
    Owned<kesta_time, kesta_time_free> date(kesta_cert_ext_togeneralizedtime(ext));
    if (!row.Decoded(date)) return 0;
    std::u16string text;
    // The generalized time is shown through FormatCertTime, as both value and detail.
    FormatCertTime(date.get(), text);
    return row.Done(text, text);
}

int FormatHoldInstruction(CertFieldRows &rows, kesta_cert_ext *ext, const ExtensionEntry &entry)
{
    ExtensionRow row(rows, ext, entry);
    CryptoText instruction(kesta_cert_ext_tooid(ext));
    if (!row.Decoded(instruction)) return 0;
    // An unlisted instruction shows kUnlistedHoldInstruction's text with the identifier in
    // parentheses.
    std::u16string text =
        OidDisplayName(kHoldInstructions, instruction.get(), ResourceString(kUnlistedHoldInstruction) + u"(", u")");
    return row.Done(text, text);
}

}  // namespace kesta::ui
