// Extended key usage, information access, CRL distribution points, the
// issuing distribution point and the CRL entry extensions.
#include "ext_formatters.h"

#include "resources.h"

#include <cstdint>

namespace kesta::ui {

namespace {

const OidName kKeyPurposes[] = {
    {"2.5.29.37.0", 262},       {"1.3.6.1.5.5.7.3.1", 263}, {"1.3.6.1.5.5.7.3.2", 264}, {"1.3.6.1.5.5.7.3.3", 265},
    {"1.3.6.1.5.5.7.3.4", 266}, {"1.3.6.1.5.5.7.3.8", 267}, {"1.3.6.1.5.5.7.3.9", 268},
};
const OidName kAccessMethods[] = {
    {"1.3.6.1.5.5.7.48.1", 290},
    {"1.3.6.1.5.5.7.48.2", 291},
    {"1.3.6.1.5.5.7.48.5", 292},
    {"1.3.6.1.5.5.7.48.3", 293},
};
const OidName kHoldInstructions[] = {
    {"1.2.840.10040.2.1", 251},
    {"1.2.840.10040.2.2", 314},
    {"1.2.840.10040.2.3", 315},
};
constexpr int kUnlistedHoldInstruction = 316;

constexpr int kAccessDescriptionLabel = 349, kAccessMethodLabel = 289, kAccessLocationLabel = 294;
constexpr int kPointLabels[] = {347, 348};
constexpr int kPointNameLabel = 271, kReasonsLabel = 273, kCrlIssuerLabel = 272, kFullNameLabel = 274,
              kRelativeNameLabel = 275, kIdpNameLabel = 299;

// Reason codes 0-10 (7 is unused); others show string 311 and the number.
constexpr int kReasonTexts[] = {301, 302, 303, 304, 305, 306, 307, 0, 308, 309, 310};
constexpr int kOtherReason = 311;

std::u16string yes_no(int flag) { return flag ? u"YES" : u"NO"; }

int format_access_description(const kesta_cert_accessdesc *description, std::u16string &text)
{
    OidText method(kesta_cert_accessdesc_getmethod(description));
    if (!method) return 0;
    text = u"\t" + ResourceString(kAccessMethodLabel) +
           OidDisplayName(kAccessMethods, method.get(), u"Unknown(", u")\r\n") + u"\r\n ";
    text += u"\t\t" + ResourceString(kAccessLocationLabel) + u"\r\n ";
    GeneralName location(kesta_cert_accessdesc_getlocation(description));
    std::u16string location_text;
    if (!location || !FormatGeneralName(location.get(), location_text)) return 0;
    text += u"\t\t\t" + location_text + u"\r\n ";
    return 1;
}

int format_point_name(const kesta_cert_dpname *name, std::u16string &text)
{
    switch (kesta_cert_dpname_gettype(name)) {
    case 0: {
        GeneralNames full(kesta_cert_dpname_getfullname(name));
        Texts texts;
        if (!full || !FormatGeneralNames(full.get(), texts)) return 0;
        text = u"\t\t" + ResourceString(kFullNameLabel) + u" \r\n";
        if (!texts.empty()) text += u"\t\t\t" + Join(texts, u", ");
        return 1;
    }
    case 1: {
        Owned<kesta_cert_rdn, kesta_cert_rdn_free> relative(kesta_cert_dpname_getrelname(name));
        if (!relative) return 0;
        TextPairs pairs;
        int32_t count = kesta_cert_rdn_getitemcount(relative.get());
        for (int32_t i = 0; i < count; ++i) {
            Owned<kesta_cert_attrtypeandvalue, kesta_cert_attrtypeandvalue_free> attribute(
                kesta_cert_rdn_getitem(relative.get(), i));
            if (!attribute || !FormatNameAttribute(pairs, attribute.get())) return 0;
        }
        text = u"\t\t" + ResourceString(kRelativeNameLabel) + u"\r\n";
        Texts texts;
        for (const TextPair &pair : pairs) texts.push_back(pair.label + u" = " + pair.value);
        if (!texts.empty()) text += u"\t\t\t" + Join(texts, u", ");
        return 1;
    }
    default: return 0;
    }
}

int format_distribution_point(const kesta_cert_distpoint *point, std::u16string &text)
{
    text.clear();
    if (Owned<kesta_cert_dpname, kesta_cert_dpname_free> name{kesta_cert_distpoint_getdpname(point)}) {
        std::u16string name_text;
        if (!format_point_name(name.get(), name_text)) return 0;
        text = u"\t" + ResourceString(kPointNameLabel) + u" \r\n" + name_text + u" \r\n";
    }
    if (BitSet reasons{kesta_cert_distpoint_getreasons(point)}) {
        std::u16string reasons_text;
        FormatReasonFlags(reasons.get(), reasons_text);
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

// The row of a value made into one text: value and laid-out detail.
int append_text_row(CertFieldRows &rows, uint32_t category, const std::u16string &name, std::u16string value)
{
    std::u16string detail = value;
    LayOutDetailText(detail);
    AppendFieldRow(rows, 0, category, name, std::move(value), std::move(detail));
    return 1;
}

}  // namespace

int FormatExtendedKeyUsage(CertFieldRows &rows, kesta_cert_ext *ext, const ExtensionEntry &entry)
{
    std::u16string name = ResourceString(entry.name);
    uint32_t category = ExtensionCategory(ext);
    Owned<kesta_cert_extkeyusage, kesta_cert_extkeyusage_free> usage(kesta_cert_ext_toextkeyusage(ext));
    if (!usage) {
        AppendRawExtensionRow(rows, ext, name, category);
        return 0;
    }
    Texts purposes;
    int32_t count = kesta_cert_extkeyusage_getitemcount(usage.get());
    for (int32_t i = 0; i < count; ++i) {
        OidText purpose(kesta_cert_extkeyusage_getitem(usage.get(), i));
        if (!purpose) {
            AppendFieldRow(rows, 1, category, name, u"", u"");
            return 0;
        }
        purposes.push_back(OidDisplayName(kKeyPurposes, purpose.get(), u"Unknown Key Usage Purpose: ", u"\r\n"));
    }
    std::u16string detail = EachEndedBy(purposes, u"\r\n");
    LayOutDetailText(detail);
    AppendFieldRow(rows, 0, category, name, Join(purposes, u", "), std::move(detail));
    return 1;
}

int FormatInformationAccess(CertFieldRows &rows, kesta_cert_ext *ext, const ExtensionEntry &entry)
{
    std::u16string name = ResourceString(entry.name);
    uint32_t category = ExtensionCategory(ext);
    Owned<kesta_cert_accessdescs, kesta_cert_accessdescs_free> list(kesta_cert_ext_toaccessdescs(ext));
    if (!list) {
        AppendRawExtensionRow(rows, ext, name, category);
        return 0;
    }
    Texts entries;
    int32_t count = kesta_cert_accessdescs_getitemcount(list.get());
    for (int32_t i = 0; i < count; ++i) {
        Owned<kesta_cert_accessdesc, kesta_cert_accessdesc_free> description(
            kesta_cert_accessdescs_getitem(list.get(), i));
        std::u16string text;
        if (!description || !format_access_description(description.get(), text)) return 0;  // no row at all
        entries.push_back(Numbered(size_t(i) + 1) + ResourceString(kAccessDescriptionLabel) + u" \r\n" + text);
    }
    std::u16string detail = EachEndedBy(entries, u"\r\n");
    LayOutDetailText(detail);
    AppendFieldRow(rows, 0, category, name, Join(entries, u", "), std::move(detail));
    return 1;
}

int FormatCrlDistributionPoints(CertFieldRows &rows, kesta_cert_ext *ext, const ExtensionEntry &entry)
{
    std::u16string name = ResourceString(entry.name);
    std::u16string label = ResourceString(kPointLabels[entry.extra ? 1 : 0]);
    uint32_t category = ExtensionCategory(ext);
    Owned<kesta_cert_crldps, kesta_cert_crldps_free> points(kesta_cert_ext_tocrldp(ext));
    if (!points) {
        AppendRawExtensionRow(rows, ext, name, category);
        return 0;
    }
    Texts entries;
    int32_t count = kesta_cert_crldps_getitemcount(points.get());
    for (int32_t i = 0; i < count; ++i) {
        Owned<kesta_cert_distpoint, kesta_cert_distpoint_free> point(kesta_cert_crldps_getitem(points.get(), i));
        std::u16string text;
        if (!point || !format_distribution_point(point.get(), text)) {
            AppendFieldRow(rows, 1, category, name, u"", u"");
            return 0;
        }
        entries.push_back(Numbered(size_t(i) + 1) + label + u" \r\n" + text);
    }
    std::u16string detail = EachEndedBy(entries, u"\r\n\r\n");
    LayOutDetailText(detail);
    AppendFieldRow(rows, 0, category, name, Join(entries, u"; "), std::move(detail));
    return 1;
}

int FormatIssuingDistributionPoint(CertFieldRows &rows, kesta_cert_ext *ext, const ExtensionEntry &entry)
{
    std::u16string name = ResourceString(entry.name);
    uint32_t category = ExtensionCategory(ext);
    Owned<kesta_cert_idp, kesta_cert_idp_free> idp(kesta_cert_ext_toidp(ext));
    if (!idp) {
        AppendRawExtensionRow(rows, ext, name, category);
        return 0;
    }
    std::u16string value, detail;
    if (Owned<kesta_cert_dpname, kesta_cert_dpname_free> point_name{kesta_cert_idp_getdpname(idp.get())}) {
        value = ResourceString(kIdpNameLabel);
        std::u16string text;
        if (!format_point_name(point_name.get(), text)) {
            AppendFieldRow(rows, 1, category, name, value, detail);
            return 0;
        }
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
    idp.reset();
    LayOutDetailText(detail);
    AppendFieldRow(rows, 0, category, name, std::move(value), std::move(detail));
    return 1;
}

int FormatCrlReason(CertFieldRows &rows, kesta_cert_ext *ext, const ExtensionEntry &entry)
{
    std::u16string name = ResourceString(entry.name);
    uint32_t category = ExtensionCategory(ext);
    BigInteger code(kesta_cert_ext_toenum(ext));
    if (!code) {
        AppendRawExtensionRow(rows, ext, name, category);
        return 0;
    }
    int64_t value = 0;
    if (kesta_biginteger_getvalue(code.get(), &value) != 1 || value < 0 || value > INT32_MAX) {
        AppendFieldRow(rows, 1, category, name, u"", u"");
        return 0;
    }
    bool listed = value < int64_t(std::size(kReasonTexts)) && kReasonTexts[value];
    return append_text_row(rows, category, name,
                           listed ? ResourceString(kReasonTexts[value])
                                  : ResourceString(kOtherReason) + Widen(std::to_string(value).c_str()));
}

int FormatInvalidityDate(CertFieldRows &rows, kesta_cert_ext *ext, const ExtensionEntry &entry)
{
    std::u16string name = ResourceString(entry.name);
    uint32_t category = ExtensionCategory(ext);
    Owned<kesta_time, kesta_time_free> date(kesta_cert_ext_togeneralizedtime(ext));
    if (!date) {
        AppendRawExtensionRow(rows, ext, name, category);
        return 0;
    }
    std::u16string text;
    FormatCertTime(date.get(), text);
    return append_text_row(rows, category, name, std::move(text));
}

int FormatHoldInstruction(CertFieldRows &rows, kesta_cert_ext *ext, const ExtensionEntry &entry)
{
    std::u16string name = ResourceString(entry.name);
    uint32_t category = ExtensionCategory(ext);
    OidText instruction(kesta_cert_ext_tooid(ext));
    if (!instruction) {
        AppendRawExtensionRow(rows, ext, name, category);
        return 0;
    }
    return append_text_row(
        rows, category, name,
        OidDisplayName(kHoldInstructions, instruction.get(), ResourceString(kUnlistedHoldInstruction) + u"(", u")"));
}

int FormatCertificateIssuer(CertFieldRows &rows, kesta_cert_ext *ext, const ExtensionEntry &entry)
{
    std::u16string name = ResourceString(entry.name);
    uint32_t category = ExtensionCategory(ext);
    GeneralNames names(kesta_cert_ext_togeneralnames(ext));
    if (!names) {
        AppendRawExtensionRow(rows, ext, name, category);
        return 0;
    }
    Texts texts;
    if (!FormatGeneralNames(names.get(), texts)) {
        AppendFieldRow(rows, 1, category, name, u"", u"");
        return 0;
    }
    std::u16string detail = EachEndedBy(texts, u"\r\n");
    LayOutDetailText(detail);
    AppendFieldRow(rows, 0, category, name, Join(texts, u", "), std::move(detail));
    return 1;
}

}  // namespace kesta::ui
