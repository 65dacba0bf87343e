// Helpers shared by the ASN.1 tests: byte strings in and out of the codec,
// error contexts as lists of codes, DER made by the openssl tool.
#pragma once

#include <gtest/gtest.h>
#include <kesta/asn1.h>

#include <memory>
#include <string>
#include <vector>

#include "support/peer.h"

namespace asn1_test {

using kesta_test::Bytes;
using kesta_test::from_hex;
using kesta_test::to_hex;

// An error context that frees itself and lists its codes, innermost first.
class Errors {
public:
    Errors() : ctx_(kesta_err_ctx_new()) {}
    ~Errors() { kesta_err_ctx_free(ctx_); }
    Errors(const Errors &) = delete;
    Errors &operator=(const Errors &) = delete;
    operator kesta_err_ctx *() const { return ctx_; }

    std::vector<int32_t> codes() const
    {
        std::vector<int32_t> out;
        for (int32_t i = 0; i < kesta_err_ctx_count(ctx_); ++i) {
            int32_t code = 0;
            kesta_err_ctx_get(ctx_, i, nullptr, nullptr, &code, nullptr);
            out.push_back(code);
        }
        return out;
    }
    bool has(int32_t code) const
    {
        for (int32_t c : codes())
            if (c == code) return true;
        return false;
    }
    int32_t first() const
    {
        auto c = codes();
        return c.empty() ? 0 : c.front();
    }
    std::string module(int32_t index) const
    {
        const char *m = nullptr;
        kesta_err_ctx_get(ctx_, index, &m, nullptr, nullptr, nullptr);
        return m ? m : "";
    }
    std::string message(int32_t index) const
    {
        const char *m = nullptr;
        kesta_err_ctx_get(ctx_, index, nullptr, nullptr, nullptr, &m);
        return m ? m : "";
    }
    void clear() { kesta_err_ctx_clear(ctx_); }

private:
    kesta_err_ctx *ctx_;
};

struct StreamFree {
    void operator()(kesta_stream *s) const { kesta_stream_free(s); }
};
using Stream = std::unique_ptr<kesta_stream, StreamFree>;

inline Stream reader(const Bytes &bytes)
{
    return Stream(kesta_stream_new_romem(bytes.data(), int32_t(bytes.size()), 1));
}

// The octets of a string value, read through its blob; de ad when there is none.
inline Bytes blob_of(kesta_asn1_octetstring *v)
{
    kesta_data_blob *b = kesta_asn1_octetstring_getblob(v);
    if (!b) return {0xde, 0xad};  // differs from every expected value of the tests
    Bytes out(b->data, b->data + b->length);
    kesta_data_blob_free(b);
    return out;
}

// The octets of a BIT STRING value.
inline Bytes octets_of(kesta_asn1_bitstring *v)
{
    int32_t n = kesta_asn1_bitstring_getlength(v);
    if (n <= 0) return {};
    Bytes out(static_cast<size_t>(n));
    EXPECT_EQ(kesta_asn1_bitstring_getall(v, out.data()), 1);
    return out;
}

// inner wrapped in `levels` constructed TLVs of identifier octet id, with
// definite lengths in their shortest form or with indefinite lengths.
inline Bytes nested(const Bytes &inner, int levels, unsigned char id, bool indefinite)
{
    Bytes b = inner;
    for (int i = 0; i < levels; ++i) {
        Bytes outer = {id};
        const size_t n = b.size();
        if (indefinite) outer.push_back(0x80);
        else if (n < 0x80) outer.push_back(static_cast<unsigned char>(n));
        else if (n < 0x100) outer.insert(outer.end(), {0x81, static_cast<unsigned char>(n)});
        else outer.insert(outer.end(), {0x82, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)});
        outer.insert(outer.end(), b.begin(), b.end());
        if (indefinite) outer.insert(outer.end(), {0, 0});
        b.swap(outer);
    }
    return b;
}

// Everything a stream holds that was not read yet.
inline Bytes rest(kesta_stream *s)
{
    Bytes out;
    unsigned char buf[4096];
    int32_t n = 0;
    while (kesta_stream_read(s, buf, sizeof buf, &n, nullptr) == 1 && n > 0) out.insert(out.end(), buf, buf + n);
    return out;
}

// A value of some type number, freed with it.
class Value {
public:
    Value(int32_t type = -1, void *v = nullptr) : type_(type), v_(v) {}
    ~Value() { kesta_asn1_value_free(type_, v_); }
    Value(Value &&o) noexcept : type_(o.type_), v_(o.v_) { o.v_ = nullptr; }
    Value &operator=(Value &&o) noexcept
    {
        std::swap(type_, o.type_);
        std::swap(v_, o.v_);
        return *this;
    }
    void *get() const { return v_; }
    template <typename T> T *as() const { return static_cast<T *>(v_); }
    explicit operator bool() const { return v_ != nullptr; }
    int32_t type() const { return type_; }

private:
    int32_t type_;
    void *v_;
};

struct Decoded {
    int rc = 0;
    int32_t read = 0;
    Value value;
};

inline Decoded decode(int32_t type, const Bytes &der, kesta_err_ctx *ctx = nullptr)
{
    Stream s = reader(der);
    void *v = nullptr;
    Decoded d;
    d.rc = kesta_asn1_decode(s.get(), type, &v, &d.read, ctx);
    d.value = Value(type, v);
    return d;
}

// The whole encoding, or an empty vector when encoding fails.
inline Bytes encode(int32_t type, void *value, kesta_err_ctx *ctx = nullptr, int32_t *written = nullptr)
{
    Stream s(kesta_stream_new_mem(64));
    int32_t n = 0;
    if (kesta_asn1_encode(s.get(), type, value, &n, ctx) != 1) return {};
    if (written) *written = n;
    return rest(s.get());
}

// DER made by `openssl asn1parse -genconf` from a configuration text.
inline Bytes openssl_genconf(const std::string &conf)
{
    static int counter = 0;
    std::string base = kesta_test::temp_dir() + "/gen" + std::to_string(counter++);
    kesta_test::write_file(base + ".cnf", conf);
    kesta_test::run_ok({"openssl", "asn1parse", "-genconf", base + ".cnf", "-out", base + ".der", "-noout"});
    return kesta_test::read_file(base + ".der");
}

inline Bytes openssl_genstr(const std::string &str)
{
    return openssl_genconf("asn1=" + str + "\n");
}

}  // namespace asn1_test
