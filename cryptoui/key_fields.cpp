/*
 * Builds the public-key and signature-value rows of the base fields, and names key algorithms by
 * identifier. The public-key row shows the algorithm's name with a bit count. Its detail holds the
 * encoded key's hex, and it adds the modulus and exponent for RSA, or the curve and the point's X
 * and Y for an EC key, which add_ec_key_row handles. The signature row shows the signature's
 * spaced hex and, for the listed algorithms, its r and s. A field whose data cannot be read
 * becomes an error row through AppendFieldRow rather than being left out.
 */
#include "key_fields.h"

#include "base_fields.h"
#include "resources.h"

#include <kesta/crypto.h>
#include <kesta/device.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace kesta::ui {

namespace {

// Resource string ids of the row names and the detail labels.
enum : int {
    kPublicKeyName = 190,
    kAlgorithmLabel = 198,
    kModulusLabel = 199,
    kExponentLabel = 200,
    kSignatureValueName = 202,
    kCurveLabel = 387,
    kXLabel = 388,
    kYLabel = 389,
    kRLabel = 390,
    kSLabel = 391,
};

constexpr const char *kEcPublicKey = "1.2.840.10045.2.1";
constexpr const char *kDsaKey = "1.2.840.10040.4.1";

// Key-algorithm identifiers with the string id of each name, for AlgorithmName.
const OidText kKeyAlgorithms[] = {
    {"1.2.840.113549.1.1.1", 191},  {kDsaKey, 192},        {"1.2.840.10046.2.1", 193},
    {"2.16.840.1.101.2.1.1.22", 194}, {kEcPublicKey, 195}, {"1.2.840.113549.1.1.10", 196},
    {"1.2.840.113549.1.1.7", 197},
};

// Keys whose bytes are an RSAPublicKey.
const char *const kRsaKeys[] = {"1.2.840.113549.1.1.1", "1.2.840.113549.1.1.10", "1.2.840.113549.1.1.7"};

// Signatures whose value is SEQUENCE { r INTEGER, s INTEGER }.
const char *const kRsSignatures[] = {
    "1.2.840.10040.4.3",   "2.16.840.1.101.3.4.3.1", "2.16.840.1.101.3.4.3.2", "1.2.840.10045.4.1",
    "1.2.840.10045.4.3.1", "1.2.840.10045.4.3.2",    "1.2.840.10045.4.3.3",    "1.2.840.10045.4.3.4",
    "1.2.156.10197.1.501", "1.2.156.10197.1.502",    "1.2.156.10197.1.503",
};

// A null oid never matches.
template <size_t N>
bool listed(const char *const (&list)[N], const char *oid)
{
    for (const char *entry : list) {
        if (oid && std::strcmp(entry, oid) == 0) return true;
    }
    return false;
}

// For example, 2048 gives "(2048 bits)"; it is appended directly after the algorithm name with no
// blank added here.
std::u16string bits_text(int32_t bits)
{
    char text[32];
    std::snprintf(text, sizeof text, "(%d bits)", bits);
    return WidenAscii(text);
}

// The hex of the bytes laid out in lines: 1, or 0.
int hex_lines(int32_t length, const unsigned char *bytes, std::u16string &out)
{
    // Fails without laying anything out when the bytes cannot be turned into hex.
    if (!BytesToHexText(length, bytes, out)) return 0;
    LayOutDetailText(out);
    return 1;
}

// "label\r\n" and the integer's hex lines with "\r\n": 1, or 0.
int append_integer(std::u16string &out, int label, kesta_biginteger *value)
{
    // The integer is freed here whether or not formatting succeeds, so callers pass a getter's
    // result straight in.
    std::u16string hex;
    int ok = value && BigIntegerToHexText(value, hex);
    kesta_biginteger_free(value);
    if (!ok) return 0;
    LayOutDetailText(hex);
    out += ResourceString(label) + u"\r\n" + hex + u"\r\n";
    return 1;
}

// Takes ownership of ec and key: both are freed on every path.
void add_ec_key_row(CertFieldRows &rows, std::u16string value, kesta_ecc_pubkey *ec, kesta_cert_pubkey *key)
{
    std::u16string name = ResourceString(kPublicKeyName);
    const kesta_ecc_domainparameters *domain = kesta_ecc_getdomainparametersfrompubkey(ec);
    // Each coordinate takes n = ceil(bits/8) bytes. For example, 256 bits gives n = 32 and a
    // 65-byte buffer holding a leading byte, then X, then Y.
    int32_t bits = kesta_ecc_domainparameters_getbits(domain);
    // With no positive bit count, n stays 0, the point is never accepted, and the row becomes an
    // error.
    if (bits > 0) value += bits_text(bits);
    std::u16string detail = ResourceString(kAlgorithmLabel) + value;
    // The curve line is added only when the domain parameters give a name.
    if (char *curve = kesta_ecc_domainparameters_getname(domain)) {
        std::u16string curve_name;
        Utf8ToText(curve, curve_name);
        detail += u"\r\n" + ResourceString(kCurveLabel) + u":" + curve_name + u"\r\n";
        kesta_free(curve);
    }
    int32_t n = bits > 0 ? (bits + 7) / 8 : 0;
    std::vector<unsigned char> point_bytes(size_t(2 * n + 1));
    int32_t point_length = int32_t(point_bytes.size());
    kesta_ecc_point *point = kesta_ecc_getpubkeypoint(ec);
    // Only an encoding of exactly 2n+1 bytes is accepted; any other length makes an error row.
    bool encoded = point && n > 0 && kesta_ecc_encode_point(bits, point, point_bytes.data(), &point_length) == 1 &&
                   point_length == 2 * n + 1;
    kesta_ecc_freepoint(point);
    kesta_ecc_freepubkey(ec);
    std::u16string key_hex, x, y;
    // Short-circuits: when the point was not encoded, the key's hex is not taken and the
    // coordinates are not formatted.
    bool ok = encoded && TakeBlobHex(kesta_cert_pubkey_getencode(key), key_hex) &&
              hex_lines(n, point_bytes.data() + 1, x) && hex_lines(n, point_bytes.data() + 1 + n, y);
    kesta_cert_pubkey_free(key);
    LayOutDetailText(key_hex);
    // The error row keeps the algorithm and curve lines already in detail.
    if (!ok) {
        AppendFieldRow(rows, 1, kFieldBase, std::move(name), std::move(value), std::move(detail));
        return;
    }
    // Detail order: key hex, a blank line, then the X label and X, then the Y label and Y.
    detail += key_hex + u"\r\n\r\n" + ResourceString(kXLabel) + u"\r\n" + x + u"\r\n" + ResourceString(kYLabel) +
              u"\r\n" + y + u"\r\n";
    AppendFieldRow(rows, 0, kFieldBase, std::move(name), std::move(value), std::move(detail));
}

}  // namespace

void PublicKeyAlgorithmName(const char *oid, std::u16string &out) { AlgorithmName(kKeyAlgorithms, oid, out); }

// The bit count of the RSA modulus, or of the DSA prime p when the algorithm carries parameters;
// -1 for every other key or on failure.
int32_t PublicKeyBits(const char *oid, const kesta_cert_algorithmid *alg, const kesta_cert_pubkey *key)
{
    kesta_biginteger *number = nullptr;
    if (listed(kRsaKeys, oid)) {
        kesta_crypto_rsakey *rsa = kesta_cert_pubkey_torsapubkey(key);
        if (!rsa) return -1;
        number = kesta_crypto_rsakey_getmodulus(rsa);
        kesta_crypto_rsakey_free(rsa);
    } else if (oid && std::strcmp(oid, kDsaKey) == 0 && kesta_cert_algorithmid_hasparams(alg)) {
        kesta_cert_dssparams *params = kesta_cert_algorithmid_getdssparams(alg);
        if (!params) return -1;
        number = kesta_cert_dssparams_getp(params);
        kesta_cert_dssparams_free(params);
    }
    if (!number) return -1;
    int32_t bits = kesta_biginteger_getbitcount(number);
    kesta_biginteger_free(number);
    return bits;
}

// out is replaced, not appended to. On an RSA failure it may already hold the hex, so callers use
// it only when the result is 1.
int FormatPublicKeyDetail(std::u16string &out, const char *oid, const kesta_cert_pubkey *key)
{
    std::u16string hex;
    if (!TakeBlobHex(kesta_cert_pubkey_getencode(key), hex)) return 0;
    LayOutDetailText(hex);
    out = hex + u"\r\n\r\n";
    if (listed(kRsaKeys, oid)) {
        kesta_crypto_rsakey *rsa = kesta_cert_pubkey_torsapubkey(key);
        if (!rsa) return 0;
        // The exponent is read only when the modulus was formatted.
        int ok = append_integer(out, kModulusLabel, kesta_crypto_rsakey_getmodulus(rsa)) &&
             append_integer(out, kExponentLabel, kesta_crypto_rsakey_getpubexp(rsa));
        kesta_crypto_rsakey_free(rsa);
        if (!ok) return 0;
    }
    return 1;
}

void AddPublicKeyRow(CertFieldRows &rows, KESTA_PKI_CERT *cert)
{
    std::u16string name = ResourceString(kPublicKeyName);
    kesta_cert_algorithmid *alg = kesta_cert_getpubkeyalgorithm(cert);
    char *oid = alg ? kesta_cert_algorithmid_getoid(alg) : nullptr;
    // With no algorithm identifier there is an error row with empty value and detail.
    if (!oid) {
        kesta_cert_algorithmid_free(alg);
        AppendFieldRow(rows, 1, kFieldBase, std::move(name), {}, {});
        return;
    }
    std::u16string value;
    PublicKeyAlgorithmName(oid, value);
    kesta_cert_pubkey *key = kesta_cert_getpubkey(cert);
    // Without the key there is an error row that still names the algorithm.
    if (!key) {
        KestaPKICryptoFreeMemory(oid);
        kesta_cert_algorithmid_free(alg);
        AppendFieldRow(rows, 1, kFieldBase, std::move(name), std::move(value), {});
        return;
    }
    // If the EC conversion fails, the key takes the general path below, where PublicKeyBits gives
    // -1 and no bit count is shown.
    if (std::strcmp(oid, kEcPublicKey) == 0) {
        if (kesta_ecc_pubkey *ec = kesta_cert_pubkey_toeccpubkey(alg, key)) {
            KestaPKICryptoFreeMemory(oid);
            kesta_cert_algorithmid_free(alg);
            add_ec_key_row(rows, std::move(value), ec, key);
            return;
        }
    }
    int32_t bits = PublicKeyBits(oid, alg, key);
    if (bits != -1) value += bits_text(bits);
    std::u16string params;
    // When the parameters cannot be formatted, detail is just the value and the row is marked as
    // an error.
    int ok = FormatAlgorithmParameters(alg, params);
    kesta_cert_algorithmid_free(alg);
    std::u16string detail = value;
    std::u16string key_detail;
    if (ok) {
        detail = ResourceString(kAlgorithmLabel) + value + u"\r\n" + params + u"\r\n";
        ok = FormatPublicKeyDetail(key_detail, oid, key);
        if (ok) detail += key_detail;
    }
    // The identifier stays alive until here because FormatPublicKeyDetail still compares it.
    KestaPKICryptoFreeMemory(oid);
    kesta_cert_pubkey_free(key);
    AppendFieldRow(rows, ok ? 0 : 1, kFieldBase, std::move(name), std::move(value), std::move(detail));
}

void AddSignatureValueRow(CertFieldRows &rows, KESTA_PKI_CERT *cert)
{
    std::u16string name = ResourceString(kSignatureValueName);
    kesta_data_blob *signature = kesta_cert_getsignvalue(cert);
    std::u16string hex;
    // No signature, or no hex of it, gives an error row with empty value and detail.
    if (!signature || !BytesToHexText(signature->length, signature->data, hex)) {
        kesta_data_blob_free(signature);
        AppendFieldRow(rows, 1, kFieldBase, std::move(name), {}, {});
        return;
    }
    std::u16string value;
    // The value is the spaced hex on one line; the detail is the same bytes laid out 20 pairs to a
    // line.
    AppendSpacedHex(value, signature->data, size_t(signature->length));
    std::u16string detail = std::move(hex);
    LayOutDetailText(detail);

    kesta_cert_algorithmid *alg = kesta_cert_getsignalgorithm(cert);
    char *oid = alg ? kesta_cert_algorithmid_getoid(alg) : nullptr;
    unsigned char *r = nullptr, *s = nullptr;
    int32_t r_length = 0, s_length = 0;
    // r and s are shown only for the listed algorithms. A decoding failure or a hex failure leaves
    // them out, and the row is not marked as an error.
    if (listed(kRsSignatures, oid) &&
        KestaPKICryptoDecodeECCSignature(signature->data, signature->length, &r, &r_length, &s, &s_length) == 1) {
        std::u16string r_hex, s_hex;
        if (hex_lines(r_length, r, r_hex) && hex_lines(s_length, s, s_hex)) {
            detail += u"\r\n\r\n" + ResourceString(kRLabel) + u"\r\n" + r_hex + u"\r\n" + ResourceString(kSLabel) +
                      u"\r\n" + s_hex + u"\r\n";
        }
        // r and s are freed only after a successful decode.
        KestaPKICryptoFreeMemory(r);
        KestaPKICryptoFreeMemory(s);
    }
    KestaPKICryptoFreeMemory(oid);
    kesta_cert_algorithmid_free(alg);
    kesta_data_blob_free(signature);
    AppendFieldRow(rows, 0, kFieldBase, std::move(name), std::move(value), std::move(detail));
}

}  // namespace kesta::ui
