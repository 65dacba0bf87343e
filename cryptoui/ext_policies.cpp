// Certificate policies, policy mappings, name constraints, policy
// constraints and the integer extensions.
#include "ext_formatters.h"

#include "resources.h"

#include <cstring>

namespace kesta::ui {

namespace {

// These identifiers are compared with std::strcmp against the dotted text returned by the decoder.
// They are the any-policy identifier and the two qualifier kinds that get special formatting.
constexpr const char *kAnyPolicy = "2.5.29.32.0";
constexpr const char *kCpsQualifier = "1.3.6.1.5.5.7.2.1";
constexpr const char *kUserNoticeQualifier = "1.3.6.1.5.5.7.2.2";
// Resource string identifiers for the policy, qualifier and user-notice labels, each passed to
// ResourceString.
constexpr int kPolicyLabel = 342, kPolicyIdLabel = 343, kAnyPolicyText = 238, kQualifierLabel = 344,
              kQualifierKindLabel = 345, kCpsKind = 232, kUserNoticeKind = 233, kQualifierContentLabel = 346,
              kNoticeRefHeading = 234, kOrganizationLabel = 235, kNoticeNumbersLabel = 236, kExplicitTextLabel = 237;
// Resource string identifiers for name constraints. kNoList is shown when a subtree list is absent
// or empty, and kNoMinimum and kNoMaximum are shown when a bound is absent.
constexpr int kPermittedLabel = 253, kExcludedLabel = 254, kNoList = 251, kSubtreeLabel = 367, kBaseLabel = 255,
              kNoMinimum = 256, kNoMaximum = 257;
constexpr int kRequireExplicitLabel = 259, kInhibitMappingLabel = 260;

using Qualifier = Owned<kesta_cert_polqualifierinfo, kesta_cert_polqualifierinfo_free>;

// -3 when the qualifier carries no URI.
int format_cps_qualifier(const kesta_cert_polqualifierinfo *qualifier, std::u16string &text)
{
    // The kind heading is written before the URI is checked, so text holds it even when -3 is
    // returned. A return of 0 means the URI did not convert.
    text = ResourceString(kCpsKind) + u" \r\n\t\t" + ResourceString(kQualifierContentLabel);
    UString uri(kesta_cert_polqualifierinfo_getcpsuri(qualifier));
    if (!uri) return -3;
    std::u16string uri_text;
    if (!UnicodeStringToText(uri.get(), uri_text)) return 0;
    LayOutDetailText(uri_text);
    text += u"\r\n" + uri_text + u"\r\n";
    return 1;
}

// -3 when the qualifier carries no user notice.
int format_user_notice_qualifier(const kesta_cert_polqualifierinfo *qualifier, std::u16string &text)
{
    text = ResourceString(kUserNoticeKind) + u" \r\n\t\t" + ResourceString(kQualifierContentLabel);
    Owned<kesta_cert_usernotice, kesta_cert_usernotice_free> notice(
        kesta_cert_polqualifierinfo_getusernotice(qualifier));
    // Returns -3 for a missing notice and 0 for a failed conversion. The caller accepts only 1, so
    // both count as failure.
    if (!notice) return -3;
    // The notice reference block is written only when an organization is present: the organization
    // comes first, then its numbers. Each number is written as hex on its own line. A missing or
    // unconvertible number fails the whole qualifier.
    if (UString organization{kesta_cert_usernotice_getreforg(notice.get())}) {
        std::u16string organization_text;
        if (!UnicodeStringToText(organization.get(), organization_text)) return 0;
        text += ResourceString(kNoticeRefHeading) + u"\r\n" + ResourceString(kOrganizationLabel) + organization_text +
                u"\r\n" + ResourceString(kNoticeNumbersLabel);
        int32_t count = kesta_cert_usernotice_getrefnumberscount(notice.get());
        for (int32_t i = 0; i < count; ++i) {
            BigInteger number(kesta_cert_usernotice_getrefnumber(notice.get(), i));
            std::u16string hex;
            if (!number || !BigIntegerToHexText(number.get(), hex)) return 0;
            text += hex + u"\r\n";
        }
    }
    UString explicit_text(kesta_cert_usernotice_getexplicittext(notice.get()));
    // The notice is freed here because, from this point on, only the explicit text held by
    // explicit_text is used.
    notice.reset();
    if (explicit_text) {
        std::u16string converted;
        if (!UnicodeStringToText(explicit_text.get(), converted)) return 0;
        text += ResourceString(kExplicitTextLabel) + u"\r\n";
        text += converted;
        text += u"\r\n";
    }
    return 1;
}

// Appends the qualifier's text: 1, or 0.
int format_policy_qualifier(const kesta_cert_polqualifierinfo *qualifier, std::u16string &text)
{
    // Unlike the two helpers above, this appends rather than replaces: the kind label goes
    // straight onto the caller's text. The CPS and user-notice content is built separately and
    // added only if it succeeded, so a failure leaves just the label behind.
    text += u"\t\t" + ResourceString(kQualifierKindLabel);
    KestaText id(kesta_cert_polqualifierinfo_getid(qualifier));
    if (!id) return 0;
    std::u16string content;
    if (std::strcmp(id.get(), kCpsQualifier) == 0) {
        if (format_cps_qualifier(qualifier, content) != 1) return 0;
    } else if (std::strcmp(id.get(), kUserNoticeQualifier) == 0) {
        if (format_user_notice_qualifier(qualifier, content) != 1) return 0;
    } else {
        // Any other qualifier is shown as the hex of its encoding, written
        // straight into the text: it may be a megabyte.
        text += WidenAscii(id.get()) + u":\r\n";
        // A missing encoding fails the qualifier after the identifier line has already been
        // written into text.
        Blob encoded(kesta_cert_polqualifierinfo_getqualifierencode(qualifier));
        if (!encoded) return 0;
        text.reserve(text.size() + size_t(encoded->length) * 3 + 2);  // with the caller's "\r\n"
        AppendSpacedHex(text, encoded->data, size_t(encoded->length));
        return 1;
    }
    text += content;
    return 1;
}

int format_policy_information(const kesta_cert_policyinfo *info, std::u16string &text)
{
    // The text is reset, not appended. It holds a tab, the policy-id label, and either the
    // any-policy phrase or the identifier as written.
    KestaText id(kesta_cert_policyinfo_getid(info));
    if (!id) return 0;
    text = u"\t" + ResourceString(kPolicyIdLabel) +
           (std::strcmp(id.get(), kAnyPolicy) == 0 ? ResourceString(kAnyPolicyText) : WidenAscii(id.get())) + u" \r\n";
    // A policy with no qualifiers ends after its identifier line and succeeds.
    if (!kesta_cert_policyinfo_hasqualifier(info)) return 1;
    int32_t count = kesta_cert_policyinfo_getqualifiercount(info);
    // i runs from 1 so that Numbered(i) gives the 1-based heading, while the decoder is asked for
    // the 0-based index i - 1. For example, two qualifiers get headings 1 and 2 from items 0 and
    // 1.
    for (int32_t i = 1; i <= count; ++i) {
        Qualifier qualifier(kesta_cert_policyinfo_getqualifier(info, i - 1));
        if (!qualifier) return 0;
        text += u"\t" + Numbered(size_t(i)) + ResourceString(kQualifierLabel) + u" \r\n";
        // Any failing qualifier fails the whole policy, leaving text partly built.
        if (format_policy_qualifier(qualifier.get(), text) != 1) return 0;
        text += u"\r\n";
    }
    return 1;
}

int format_policy_mapping(const kesta_cert_policymap *mapping, std::u16string &text)
{
    KestaText issuer(kesta_cert_policymap_getissuerpolicy(mapping));
    KestaText subject(kesta_cert_policymap_getsubjectpolicy(mapping));
    // Both identifiers are required. The labels here are fixed English text rather than resource
    // strings.
    if (!issuer || !subject) return 0;
    // Identifiers of any length are shown whole.
    text = u"IssuerDomainPolicy: " + WidenAscii(issuer.get()) + u"\r\nSubjectDomainPolicy: " + WidenAscii(subject.get()) +
           u"\r\n";
    return 1;
}

int format_general_subtree(const kesta_cert_generalsubtree *subtree, std::u16string &text)
{
    // Takes ownership of one bound. If the bound is null it writes the given absent phrase and
    // succeeds; otherwise it returns the result of BigIntegerToDecimalText.
    auto bound = [](kesta_biginteger *value, int absent, std::u16string &out) {
        BigInteger owned(value);
        if (!owned) {
            out = ResourceString(absent);
            return 1;
        }
        return BigIntegerToDecimalText(owned.get(), out);
    };
    std::u16string minimum, maximum, base_text;
    if (!bound(kesta_cert_generalsubtree_getmin(subtree), kNoMinimum, minimum)) return 0;
    if (!bound(kesta_cert_generalsubtree_getmax(subtree), kNoMaximum, maximum)) return 0;
    GeneralName base(kesta_cert_generalsubtree_getbase(subtree));
    // The base name is required; without it, or if it cannot be formatted, the subtree fails.
    if (!base || !FormatGeneralName(base.get(), base_text)) return 0;
    // For example, a minimum of 0 and no maximum gives "(0..<no-maximum phrase>)", then a line
    // break and tab, then the base label and the base name.
    text = u"(" + minimum + u".." + maximum + u")\r\n\t" + ResourceString(kBaseLabel) + base_text;
    return 1;
}

int format_general_subtrees(const kesta_cert_generalsubtrees *list, Texts &texts)
{
    return FormatItems<kesta_cert_generalsubtree, kesta_cert_generalsubtree_free>(
        list, kesta_cert_generalsubtrees_getitemcount, kesta_cert_generalsubtrees_getitem, format_general_subtree,
        texts);
}

// Each item starts on a new tabbed line with a 1-based number and the subtree label. The result
// therefore begins with a line break and can directly follow a label.
std::u16string numbered_subtrees(const Texts &texts)
{
    std::u16string out;
    for (size_t i = 0; i < texts.size(); ++i)
        out += u"\r\n\t" + Numbered(i + 1) + ResourceString(kSubtreeLabel) + texts[i];
    return out;
}

}  // namespace

int FormatCertificatePolicies(CertFieldRows &rows, kesta_cert_ext *ext, const ExtensionEntry &entry)
{
    ExtensionRow row(rows, ext, entry);
    Owned<kesta_cert_certpolicies, kesta_cert_certpolicies_free> policies(kesta_cert_ext_tocertpolicies(ext));
    if (!row.Decoded(policies)) return 0;
    Texts texts;
    if (!FormatItems<kesta_cert_policyinfo, kesta_cert_policyinfo_free>(
            policies.get(), kesta_cert_certpolicies_getitemcount, kesta_cert_certpolicies_getitem,
            format_policy_information, texts))
        return row.Fail();
    // The decoded policies are freed once texts holds every formatted policy; nothing below reads
    // them.
    policies.reset();
    std::u16string value, detail;
    size_t size = 0;
    // Reserves the summed item lengths plus 32 per item in both strings. The extra covers each
    // numbered heading and its separators.
    for (const std::u16string &text : texts) size += text.size() + 32;
    value.reserve(size);
    detail.reserve(size);
    // k is 1-based for Numbered. Value puts everything on one line, joining items with "; ".
    // Detail gives each heading its own line, with the first ending in a space before the line
    // break, and ends each policy text with a line break.
    for (size_t k = 1; k <= texts.size(); ++k) {
        std::u16string heading = Numbered(k) + ResourceString(kPolicyLabel);
        if (k > 1) value += u"; ";
        value += heading;
        value += texts[k - 1];
        detail += heading;
        detail += k == 1 ? u" \r\n" : u"\r\n";
        detail += texts[k - 1];
        detail += u"\r\n";
    }
    return row.Done(std::move(value), std::move(detail));
}

int FormatPolicyMappings(CertFieldRows &rows, kesta_cert_ext *ext, const ExtensionEntry &entry)
{
    ExtensionRow row(rows, ext, entry);
    Owned<kesta_cert_policymaps, kesta_cert_policymaps_free> mappings(kesta_cert_ext_topolicymappings(ext));
    if (!row.Decoded(mappings)) return 0;
    Texts texts;
    if (!FormatItems<kesta_cert_policymap, kesta_cert_policymap_free>(
            mappings.get(), kesta_cert_policymaps_getitemcount, kesta_cert_policymaps_getitem, format_policy_mapping,
            texts))
        return row.Fail();
    return row.DoneList(texts, u", ", u"\r\n");
}

int FormatNameConstraints(CertFieldRows &rows, kesta_cert_ext *ext, const ExtensionEntry &entry)
{
    ExtensionRow row(rows, ext, entry);
    Owned<kesta_cert_nameconstraints, kesta_cert_nameconstraints_free> constraints(
        kesta_cert_ext_tonameconstraints(ext));
    if (!row.Decoded(constraints)) return 0;
    // The no-list text begins with "=". It is used both for an absent list and for a present but
    // empty one.
    const std::u16string no_list = u"=" + ResourceString(kNoList);
    // Value starts as the permitted label alone. It is overwritten with the accumulated detail
    // only when a permitted or excluded list is present.
    std::u16string value = ResourceString(kPermittedLabel), detail;
    Owned<kesta_cert_generalsubtrees, kesta_cert_generalsubtrees_free> permitted(
        kesta_cert_nameconstraints_getpremit(constraints.get()));
    if (!permitted) {
        detail = ResourceString(kPermittedLabel) + no_list + u"\r\n";
    } else {
        Texts texts;
        if (!format_general_subtrees(permitted.get(), texts)) return row.Fail(value);
        detail = ResourceString(kPermittedLabel) + (texts.empty() ? no_list : numbered_subtrees(texts)) + u"\r\n";
        value = detail;
    }
    Owned<kesta_cert_generalsubtrees, kesta_cert_generalsubtrees_free> excluded(
        kesta_cert_nameconstraints_getexclude(constraints.get()));
    // The constraints object is not used past this point, so it is freed before the excluded list
    // is formatted.
    constraints.reset();
    if (!excluded) {
        detail += ResourceString(kExcludedLabel) + no_list + u"\r\n ";
    } else {
        Texts texts;
        if (!format_general_subtrees(excluded.get(), texts)) return row.Fail(value, detail);
        // When the excluded list is present, value becomes the whole detail, including the
        // permitted part.
        detail += ResourceString(kExcludedLabel) + (texts.empty() ? no_list + u"\r\n " : numbered_subtrees(texts));
        value = detail;
    }
    return row.Done(std::move(value), std::move(detail));
}

int FormatPolicyConstraints(CertFieldRows &rows, kesta_cert_ext *ext, const ExtensionEntry &entry)
{
    ExtensionRow row(rows, ext, entry);
    Owned<kesta_cert_policyconstraints, kesta_cert_policyconstraints_free> constraints(
        kesta_cert_ext_topolicyconstraints(ext));
    if (!row.Decoded(constraints)) return 0;
    std::u16string value, detail;
    // Both skip counts are optional. They are fetched before the constraints object is freed.
    BigInteger require(kesta_cert_policyconstraints_getreqexppolicy(constraints.get()));
    BigInteger inhibit(kesta_cert_policyconstraints_getinhibtpolicymapping(constraints.get()));
    constraints.reset();
    std::u16string hex;
    if (require) {
        value = ResourceString(kRequireExplicitLabel);
        if (!BigIntegerToHexText(require.get(), hex)) return row.Fail(value, detail);
        value += hex;
        detail = value + u"\r\n";
    }
    if (inhibit) {
        // A comma joins the two counts in value only when both are present. Detail gives each its
        // own line.
        if (require) value += u", ";
        value += ResourceString(kInhibitMappingLabel);
        detail += ResourceString(kInhibitMappingLabel);
        if (!BigIntegerToHexText(inhibit.get(), hex)) return row.Fail(value, detail);
        value += hex;
        detail += hex + u"\r\n";
    }
    return row.Done(std::move(value), std::move(detail));
}

int FormatIntegerExtension(CertFieldRows &rows, kesta_cert_ext *ext, const ExtensionEntry &entry)
{
    ExtensionRow row(rows, ext, entry);
    BigInteger number(kesta_cert_ext_tointeger(ext));
    if (!row.Decoded(number)) return 0;
    // A nonzero entry.extra is used as the resource identifier of a label placed before the hex.
    // Zero means no label.
    std::u16string value = entry.extra ? ResourceString(int(entry.extra)) : u"";
    std::u16string hex;
    if (!BigIntegerToHexText(number.get(), hex)) return row.Fail(value);
    return row.Done(value + hex, value + hex);
}

}  // namespace kesta::ui
