// Helpers shared by the PKCS structure tests: member values as plain data,
// an independent DER check, and round trips through the codec.
#pragma once

#include "asn1_test.h"

#include <algorithm>
#include <functional>

namespace pkcs_test {

using namespace asn1_test;

inline Bytes integer_bytes(const kesta_asn1_integer *v)
{
    int32_t n = kesta_asn1_integer_getlength(v);
    if (n < 1) return {};
    Bytes out(size_t(n), 0);
    kesta_asn1_integer_get(v, out.data());
    return out;
}

inline int32_t integer_long(const kesta_asn1_integer *v)
{
    int32_t n = -12345;
    EXPECT_EQ(kesta_asn1_integer_getlong(v, &n), 1);
    return n;
}

inline std::string oid_text(const kesta_asn1_oid *v)
{
    const char *t = kesta_asn1_oid_getstring(v);
    return t ? t : "";
}

inline std::string algo_oid(const kesta_x509algoid *a) { return oid_text(kesta_x509algoid_getalgo(a)); }

inline Bytes string_bytes(kesta_asn1_octetstring *s)
{
    int32_t n = kesta_asn1_octetstring_getlength(s);
    if (n < 0) return {};
    Bytes out(size_t(n) + 1, 0);
    if (n > 0) kesta_asn1_octetstring_getall(s, out.data());
    out.resize(size_t(n));
    return out;
}

// The whole encoding of an ANY as kept.
inline Bytes any_bytes(kesta_asn1_any *a) { return encode(KESTA_ASN1_TYPE_ANY, a); }

// The parameters of an AlgorithmIdentifier decoded as type.
inline Value algo_params(const kesta_x509algoid *a, int32_t type)
{
    void *v = nullptr;
    kesta_asn1_any *p = kesta_x509algoid_getparam(a);
    EXPECT_NE(p, nullptr);
    if (p) {
        EXPECT_EQ(kesta_asn1_any_toobject(p, type, &v, nullptr), 1);
    }
    return Value(type, v);
}

// Whether bytes hold exactly one TLV in DER length form: definite, minimal
// length octets, and strings (BIT STRING, OCTET STRING, character strings)
// primitive, at every constructed level. Written independently of the
// library, from X.690.
inline bool der_tlv(const Bytes &b, size_t &pos, size_t end, int depth = 0)
{
    if (pos >= end || depth > 100) return false;
    unsigned char id = b[pos++];
    bool constructed = id & 0x20;
    unsigned tag = id & 0x1F;
    if (tag == 0x1F) {
        do {
            if (pos >= end) return false;
        } while (b[pos++] & 0x80);
    } else if (constructed && (tag == 3 || tag == 4 || (tag >= 12 && tag <= 30 && tag != 16 && tag != 17)) &&
               (id & 0xC0) == 0) {
        return false;
    }
    if (pos >= end) return false;
    unsigned char l0 = b[pos++];
    size_t len = 0;
    if (l0 == 0x80) return false;
    if (l0 & 0x80) {
        size_t k = l0 & 0x7F;
        if (k == 0 || k > 4 || pos + k > end || b[pos] == 0) return false;
        for (size_t i = 0; i < k; ++i) len = (len << 8) | b[pos++];
        if (len < 0x80) return false;
    } else {
        len = l0;
    }
    if (pos + len > end) return false;
    size_t stop = pos + len;
    if (constructed)
        while (pos < stop)
            if (!der_tlv(b, pos, stop, depth + 1)) return false;
    pos = stop;
    return true;
}

inline bool is_der(const Bytes &b)
{
    size_t pos = 0;
    return der_tlv(b, pos, b.size()) && pos == b.size();
}

// Decodes bytes as type, which must take all of them; then encodes the value
// again: DER input must come back unchanged, any input must reach a fixed
// point after one more round. The decoded value is returned.
inline Value round_trip(int32_t type, const Bytes &bytes, const std::string &what)
{
    Errors e;
    Decoded d = decode(type, bytes, e);
    EXPECT_EQ(d.rc, 1) << what << " codes " << e.first();
    if (d.rc != 1) return {};
    EXPECT_EQ(size_t(d.read), bytes.size()) << what;
    Bytes again = encode(type, d.value.get());
    if (is_der(bytes)) {
        EXPECT_EQ(to_hex(again), to_hex(bytes)) << what;
    } else {
        Decoded d2 = decode(type, again);
        EXPECT_EQ(d2.rc, 1) << what;
        EXPECT_EQ(to_hex(encode(type, d2.value.get())), to_hex(again)) << what;
    }
    return std::move(d.value);
}

// The BER form of a DER TLV with every constructed encoding down to
// max_depth levels rewritten with the indefinite length (80 ... 00 00).
inline Bytes to_indefinite(const Bytes &b, size_t &pos, int max_depth)
{
    size_t start = pos;
    unsigned char id = b[pos++];
    size_t len = b[pos++];
    if (len & 0x80) {
        size_t k = len & 0x7F;
        len = 0;
        for (size_t i = 0; i < k; ++i) len = (len << 8) | b[pos++];
    }
    size_t stop = pos + len;
    Bytes out;
    if (!(id & 0x20) || max_depth < 0) {
        out.assign(b.begin() + long(start), b.begin() + long(stop));
    } else {
        out = {id, 0x80};
        while (pos < stop) {
            Bytes child = to_indefinite(b, pos, max_depth - 1);
            out.insert(out.end(), child.begin(), child.end());
        }
        out.insert(out.end(), {0, 0});
    }
    pos = stop;
    return out;
}

// A DER value and its indefinite form (to max_depth) decode to values that
// write the DER again.
inline void expect_indefinite_form_reads_alike(int32_t type, const Bytes &der, int max_depth,
                                               const std::string &what)
{
    size_t pos = 0;
    Bytes ber = to_indefinite(der, pos, max_depth);
    ASSERT_NE(to_hex(ber), to_hex(der)) << what;
    Errors e;
    Decoded d = decode(type, ber, e);
    ASSERT_EQ(d.rc, 1) << what << " first " << std::hex << e.first();
    EXPECT_EQ(size_t(d.read), ber.size()) << what;
    EXPECT_EQ(to_hex(encode(type, d.value.get())), to_hex(der)) << what;
}

// The first position of needle in hay after from, or npos.
inline size_t find(const Bytes &hay, const Bytes &needle, size_t from = 0)
{
    auto it = std::search(hay.begin() + std::min(from, hay.size()), hay.end(), needle.begin(), needle.end());
    return it == hay.end() ? std::string::npos : size_t(it - hay.begin());
}

// The TLV of type that follows the first occurrence of an OID's encoding
// (an AlgorithmIdentifier's parameters), cut out of a peer's DER.
inline Bytes params_after(const Bytes &der, const Bytes &oid_tlv)
{
    size_t at = find(der, oid_tlv);
    EXPECT_NE(at, std::string::npos);
    if (at == std::string::npos) return {};
    Bytes rest(der.begin() + long(at + oid_tlv.size()), der.end());
    size_t pos = 0;
    EXPECT_TRUE(der_tlv(rest, pos, rest.size()));
    rest.resize(pos);
    return rest;
}

inline std::string pem_to_der_file(const std::string &pem, const std::string &der, const std::string &tool)
{
    kesta_test::run_ok({"openssl", tool, "-in", pem, "-outform", "DER", "-out", der});
    return der;
}

}  // namespace pkcs_test
