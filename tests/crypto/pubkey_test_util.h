// Small helpers shared by the public-key tests: owned big integers, hex, and
// the NIST response-file reader.
#pragma once

#include <kesta/crypto.h>

#include <openssl/evp.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/peer.h"

namespace pktest {

using kesta_test::Bytes;

// An owned object released by its library function.
template <auto Free>
struct FreeWith {
    template <class T>
    void operator()(T *p) const { Free(p); }
};
template <class T, auto Free>
using Owned = std::unique_ptr<T, FreeWith<Free>>;

using BN = Owned<kesta_biginteger, kesta_biginteger_free>;

inline BN bn_bytes(const Bytes &b) {
    return BN(kesta_biginteger_newunsigneddata(b.data(), static_cast<int32_t>(b.size())));
}
inline BN bn_hex(std::string hex) {
    if (hex.size() % 2) hex = "0" + hex;
    return bn_bytes(kesta_test::from_hex(hex));
}
inline std::string hex_of(const kesta_biginteger *b) {
    unsigned char *bytes = nullptr;
    int32_t len = 0;
    if (!kesta_biginteger_unsigned_getdata(b, &bytes, &len)) return "?";
    std::string h = kesta_test::to_hex(Bytes(bytes, bytes + len));
    kesta_free(bytes);
    while (h.size() > 1 && h[0] == '0') h.erase(0, 1);
    return h;
}
inline std::string norm_hex(std::string h) {
    for (auto &c : h) c = static_cast<char>(tolower(c));
    while (h.size() > 1 && h[0] == '0') h.erase(0, 1);
    return h;
}

// Digest with libcrypto (the peer), by OpenSSL digest name.
inline Bytes digest(const char *name, const Bytes &data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_get_digestbyname(name), nullptr);
    out.resize(len);
    return out;
}

// One record of a NIST .rsp file: its section header and its "Key = value" lines.
struct Record {
    std::string section;
    std::map<std::string, std::string> fields;
};

// Records end with the line whose key is `last`; the keys n, P, Q and G are
// given once per section and carried into every record of it.
inline std::vector<Record> read_rsp(const std::string &path, const std::string &last) {
    std::ifstream in(path);
    std::vector<Record> out;
    std::string line, section;
    std::map<std::string, std::string> shared, cur;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            section = line;
            shared.clear();
            continue;
        }
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string k = line.substr(0, eq), v = line.substr(eq + 1);
        while (!k.empty() && k.back() == ' ') k.pop_back();
        while (!v.empty() && v[0] == ' ') v.erase(0, 1);
        if (k == "n" || k == "P" || k == "Q" || k == "G") {
            shared[k] = v;
            continue;
        }
        cur[k] = v;
        if (k == last) {
            Record r{section, shared};
            for (auto &kv : cur) r.fields[kv.first] = kv.second;
            out.push_back(r);
            cur.clear();
        }
    }
    return out;
}

}  // namespace pktest
