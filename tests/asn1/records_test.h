// Helpers of the OCSP, EC/SM2 and time-stamp tests: DER built from hex
// pieces, member octets out of values, and the fixtures that the openssl
// tool makes once per test program.
#pragma once

#include <cstring>
#include <filesystem>
#include <initializer_list>

#include "asn1_test.h"

namespace records_test {

using asn1_test::Bytes;

// One TLV in hex: identifier octet(s) in hex, then DER length, then the
// concatenated contents.
inline std::string tlv(const std::string &id, std::initializer_list<std::string> parts)
{
    std::string content;
    for (const std::string &p : parts) content += p;
    size_t n = content.size() / 2;
    char len[32];
    if (n < 0x80)
        std::snprintf(len, sizeof len, "%02zx", n);
    else if (n < 0x100)
        std::snprintf(len, sizeof len, "81%02zx", n);
    else
        std::snprintf(len, sizeof len, "82%04zx", n);
    return id + len + content;
}

// A new folder below the test's temporary folder in which the bash script
// ran (made once per test program by its caller); the test fails when the
// script does.
inline std::string make_fixture(const std::string &name, const char *script)
{
    std::string dir = kesta_test::temp_dir() + "/" + name;
    std::filesystem::create_directories(dir);
    kesta_test::run_ok({"bash", "-c", "cd '" + dir + "' && " + script});
    return dir;
}

inline Bytes hex(const std::string &h) { return kesta_test::from_hex(h); }

// Minimal big-endian magnitude of an INTEGER, in lower-case hex.
inline std::string int_hex(const kesta_asn1_integer *v)
{
    int32_t n = kesta_asn1_integer_getlength(v);
    if (n <= 0) return "?";
    Bytes b(static_cast<size_t>(n));
    kesta_asn1_integer_get(v, b.data());
    size_t i = 0;
    while (i + 1 < b.size() && b[i] == 0) ++i;
    return kesta_test::to_hex(Bytes(b.begin() + long(i), b.end()));
}

inline int32_t int_value(const kesta_asn1_integer *v)
{
    int32_t n = -99999;
    kesta_asn1_integer_getlong(v, &n);
    return n;
}

inline Bytes octets(kesta_asn1_octetstring *v)
{
    kesta_data_blob *b = v ? kesta_asn1_octetstring_getblob(v) : nullptr;
    if (!b) return {};
    Bytes out(b->data, b->data + b->length);
    kesta_data_blob_free(b);
    return out;
}

inline Bytes bits(kesta_asn1_bitstring *v)
{
    int32_t n = v ? kesta_asn1_bitstring_getlength(v) : -2;
    if (n < 0) return {};
    Bytes out(static_cast<size_t>(n));
    if (n && kesta_asn1_bitstring_getall(v, out.data()) != 1) return {};
    return out;
}

inline std::string oid_text(const kesta_asn1_oid *v)
{
    const char *t = kesta_asn1_oid_getstring(v);
    return t ? t : "";
}

inline void *list_at(const kesta_asn1_list *list, int32_t i)
{
    void *v = nullptr;
    return kesta_asn1_list_get(list, i, &v) == 1 ? v : nullptr;
}

// Decodes der as type and expects the encoding of the result to give the
// same octets back.
inline asn1_test::Value round_trip(int32_t type, const Bytes &der)
{
    asn1_test::Errors err;
    asn1_test::Decoded d = asn1_test::decode(type, der, err);
    EXPECT_EQ(d.rc, 1) << "decode failed, first code " << std::hex << err.first();
    EXPECT_EQ(d.read, int32_t(der.size()));
    if (d.rc == 1) {
        EXPECT_EQ(kesta_test::to_hex(asn1_test::encode(type, d.value.get())), kesta_test::to_hex(der));
    }
    return std::move(d.value);
}

// The same value with every constructed element in the indefinite-length
// form (contents, then 00 00); primitive elements stay as they are.
inline void append_indefinite(const Bytes &der, size_t &pos, size_t end, Bytes &out)
{
    while (pos < end) {
        size_t start = pos;
        unsigned char first = der[pos++];
        if ((first & 0x1f) == 0x1f)
            while (der[pos++] & 0x80) {
            }
        size_t id_end = pos;
        size_t length = der[pos++];
        if (length & 0x80) {
            size_t n = length & 0x7f;
            length = 0;
            while (n--) length = (length << 8) | der[pos++];
        }
        if (first & 0x20) {
            out.insert(out.end(), der.begin() + long(start), der.begin() + long(id_end));
            out.push_back(0x80);
            size_t inner = pos;
            append_indefinite(der, inner, pos + length, out);
            out.push_back(0);
            out.push_back(0);
        } else {
            out.insert(out.end(), der.begin() + long(start), der.begin() + long(pos + length));
        }
        pos += length;
    }
}

inline Bytes to_indefinite(const Bytes &der)
{
    Bytes out;
    size_t pos = 0;
    append_indefinite(der, pos, der.size(), out);
    return out;
}

// The indefinite-length form of der decodes completely and writes back der.
inline void expect_ber_reads_as_der(int32_t type, const Bytes &der)
{
    Bytes ber = to_indefinite(der);
    SCOPED_TRACE(kesta_test::to_hex(ber));
    asn1_test::Errors err;
    asn1_test::Decoded d = asn1_test::decode(type, ber, err);
    ASSERT_EQ(d.rc, 1) << "first code " << std::hex << err.first();
    EXPECT_EQ(d.read, int32_t(ber.size()));
    EXPECT_EQ(kesta_test::to_hex(asn1_test::encode(type, d.value.get())), kesta_test::to_hex(der));
}

// The codes a decode of der as type leaves, innermost first (none on success).
inline std::vector<int32_t> decode_codes(int32_t type, const Bytes &der)
{
    asn1_test::Errors err;
    asn1_test::Decoded d = asn1_test::decode(type, der, err);
    if (d.rc == 1) return {};
    auto c = err.codes();
    return c.empty() ? std::vector<int32_t>{-1} : c;
}

inline bool has(const std::vector<int32_t> &codes, int32_t code)
{
    for (int32_t c : codes)
        if (c == code) return true;
    return false;
}

}  // namespace records_test
