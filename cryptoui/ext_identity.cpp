// Key identifiers, alternative names, key usage and other flag lists, the
// private-key usage period and basic constraints.
#include "ext_formatters.h"

#include "resources.h"

namespace kesta::ui {

namespace {

constexpr int kKeyIdLabel = 208, kIssuerNamesLabel = 209, kIssuerSerialLabel = 219;
constexpr int kNotBeforeLabel = 340, kNotAfterLabel = 341;
constexpr int kCaSubject = 249, kEndEntitySubject = 250, kPathLengthLabel = 248, kNoPathLength = 251;

const BitName kKeyUsageNames[] = {
    {0, 222}, {1, 223}, {2, 224}, {3, 225}, {4, 226}, {5, 227}, {6, 228}, {7, 229}, {8, 230},
};
const BitName kNetscapeCertTypeNames[] = {
    {0, 359}, {1, 360}, {2, 361}, {3, 362}, {4, 363}, {5, 364}, {6, 365}, {7, 366},
};

}  // namespace

int FormatAuthorityKeyIdentifier(CertFieldRows &rows, kesta_cert_ext *ext, const ExtensionEntry &entry)
{
    ExtensionRow row(rows, ext, entry);
    Owned<kesta_cert_akid, kesta_cert_akid_free> akid(kesta_cert_ext_toakid(ext));
    // If the extension does not decode into an authority key identifier, the row helper is left as
    // it is and 0 is returned.
    if (!row.Decoded(akid)) return 0;
    std::u16string value, detail;
    Blob key_id(kesta_cert_akid_getkeyid(akid.get()));
    // The key identifier is optional. When present it opens both texts: value gets the label plus
    // hex with space-separated pairs on one line, and detail gets the label with the hex and a
    // line break.
    if (key_id) {
        value = detail = ResourceString(kKeyIdLabel);
        std::u16string hex;
        // If hex conversion fails, only the label reaches the row, and it is used as both value
        // and detail.
        if (!BytesToHexText(key_id->length, key_id->data, hex)) return row.Fail(value, value);
        SpaceHexPairs(hex);
        value += hex;
        detail += hex + u"\r\n";
    }
    // Appends the issuer serial, if there is one, after the given separator. It returns true when
    // the serial is absent, so a missing serial is not an error. It returns false only when hex
    // conversion fails.
    auto add_serial = [&](const std::u16string &before) {
        BigInteger serial(kesta_cert_akid_getissuercertsn(akid.get()));
        if (!serial) return true;
        value += before + ResourceString(kIssuerSerialLabel);
        detail += ResourceString(kIssuerSerialLabel) + u"\r\n";
        std::u16string hex;
        if (!BigIntegerToHexText(serial.get(), hex)) return false;
        value += hex;
        detail += hex + u"\r\n";
        return true;
    };
    GeneralNames issuer(kesta_cert_akid_getissuerissuername(akid.get()));
    if (issuer) {
        // The "; " separator is written only when a key identifier came first. For example, the
        // value reads "<key id label>ab cd; <issuer label>name1, name2".
        value += (key_id ? u"; " : u"") + ResourceString(kIssuerNamesLabel);
        detail += ResourceString(kIssuerNamesLabel) + u"\r\n";
        Texts texts;
        if (!FormatGeneralNames(issuer.get(), texts)) return row.Fail(value, detail);
        value += Join(texts, u", ");
        detail += EachEndedBy(texts, u"\r\n");
        // The serial follows the issuer names after ", ". Without issuer names it is appended with
        // an empty separator.
        if (!add_serial(u", ")) return row.Fail(value, detail);
    } else if (!add_serial(u"")) {
        return row.Fail(value, detail);
    }
    return row.Done(std::move(value), std::move(detail));
}

int FormatSubjectKeyIdentifier(CertFieldRows &rows, kesta_cert_ext *ext, const ExtensionEntry &entry)
{
    ExtensionRow row(rows, ext, entry);
    // The key identifier is read straight from an octet string. The value gets space-separated hex
    // pairs, while the detail keeps the unspaced hex.
    Blob key_id(kesta_cert_ext_tooctetstring(ext));
    if (!row.Decoded(key_id)) return 0;
    std::u16string hex;
    if (!BytesToHexText(key_id->length, key_id->data, hex)) return row.Fail();
    std::u16string value = hex;
    SpaceHexPairs(value);
    return row.Done(std::move(value), std::move(hex));
}

int FormatAlternativeName(CertFieldRows &rows, kesta_cert_ext *ext, const ExtensionEntry &entry)
{
    ExtensionRow row(rows, ext, entry);
    GeneralNames names(kesta_cert_ext_togeneralnames(ext));
    if (!row.Decoded(names)) return 0;
    Texts texts;
    if (!FormatGeneralNames(names.get(), texts)) return row.Fail();
    return row.DoneList(texts, u", ", u"\r\n");
}

int FormatFlagListExtension(CertFieldRows &rows, kesta_cert_ext *ext, const ExtensionEntry &entry)
{
    ExtensionRow row(rows, ext, entry);
    BitSet bits(kesta_cert_ext_tobitstring(ext));
    if (!row.Decoded(bits)) return 0;
    // Key usage names are the default table. Entries whose extra is kNetscapeCertTypeBits switch
    // to the Netscape certificate type table. The same joined text becomes both value and detail.
    std::span<const BitName> table = kKeyUsageNames;
    if (entry.extra == kNetscapeCertTypeBits) table = kNetscapeCertTypeNames;
    std::u16string value = Join(SetBitNames(table, bits.get()), u", ");
    return row.Done(value, value);
}

int FormatPrivateKeyUsagePeriod(CertFieldRows &rows, kesta_cert_ext *ext, const ExtensionEntry &entry)
{
    ExtensionRow row(rows, ext, entry);
    Owned<kesta_cert_privkeyusageperiod, kesta_cert_privkeyusageperiod_free> period(
        kesta_cert_ext_toprivkeyusageperiod(ext));
    if (!row.Decoded(period)) return 0;
    std::u16string value, detail;
    // Both bounds are optional and each has its own owner. With neither present, value and detail
    // stay empty and the row is still completed.
    Owned<kesta_time, kesta_time_free> not_before(kesta_cert_privkeyusageperiod_getnotbefore(period.get()));
    Owned<kesta_time, kesta_time_free> not_after(kesta_cert_privkeyusageperiod_getnotafter(period.get()));
    if (not_before) {
        std::u16string time;
        FormatCertTime(not_before.get(), time);
        value = ResourceString(kNotBeforeLabel) + time;
        detail = value + u"\r\n";
    }
    if (not_after) {
        std::u16string time;
        FormatCertTime(not_after.get(), time);
        std::u16string line = ResourceString(kNotAfterLabel) + time;
        // A comma separates the bounds only when both exist. In detail, each bound sits on its own
        // line.
        value += (not_before ? u", " : u"") + line;
        detail += line + u"\r\n";
    }
    return row.Done(std::move(value), std::move(detail));
}

int FormatBasicConstraints(CertFieldRows &rows, kesta_cert_ext *ext, const ExtensionEntry &entry)
{
    ExtensionRow row(rows, ext, entry);
    Owned<kesta_cert_basicconstraints, kesta_cert_basicconstraints_free> constraints(
        kesta_cert_ext_tobasicconstraints(ext));
    if (!row.Decoded(constraints)) return 0;
    // The CA flag picks one of two subject phrases. For example, a CA with no path length gives
    // the value "<CA phrase>, <path label><no-length phrase>" and a detail of two lines.
    std::u16string value =
        ResourceString(kesta_cert_basicconstraints_isca(constraints.get()) ? kCaSubject : kEndEntitySubject);
    std::u16string detail = value + u"\r\n";
    value += u", " + ResourceString(kPathLengthLabel);
    detail += ResourceString(kPathLengthLabel);
    // The no-length phrase is the default. It is replaced by the hex of the path length only when
    // one is present. On a hex failure, the row gets the texts without any length.
    std::u16string path_length = ResourceString(kNoPathLength);
    if (BigInteger length{kesta_cert_basicconstraints_getpathlen(constraints.get())}) {
        if (!BigIntegerToHexText(length.get(), path_length)) return row.Fail(value, detail);
    }
    return row.Done(value + path_length, detail + path_length + u"\r\n");
}

}  // namespace kesta::ui
