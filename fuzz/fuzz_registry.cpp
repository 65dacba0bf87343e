// The registry's hive reader on hostile hive files. The input is the user
// hive. Every key and value it reads (names, types, bytes) is walked; then a
// value is written to a new key, which makes the writer rewrite the hive:
// afterwards every key and value read before is still there with the same
// type and bytes, beside the new one. A hive that cannot be parsed refuses
// the write and stays as it was.
#include <kesta/platform.h>

#include "fuzz.h"

#include <cstdlib>
#include <map>
#include <vector>

FUZZ_IN_PRIVATE_ROOT

namespace {

struct Value {
    int type = 0;
    std::vector<unsigned char> bytes;
    bool operator==(const Value &) const = default;
};
// By key path, then by value name.
using Tree = std::map<std::string, std::map<std::string, Value>>;

constexpr size_t kMostKeys = 2000;

void walk(const std::string &path, Tree &tree, int depth)
{
    if (tree.size() >= kMostKeys || depth > 64) return;
    kesta_regkey *key = nullptr;
    if (kesta_reg_openkey(KESTA_HKEY_CURRENT_USER, path.c_str(), 0, &key) != KESTA_REG_OK) return;
    auto &values = tree[path];
    for (int32_t i = 0;; ++i) {
        char *name = nullptr;
        int type = -1;
        const int rc = kesta_reg_enumvalue(key, i, &name, &type);
        if (rc == KESTA_REG_E_NO_MORE) break;
        FUZZ_CHECK(rc == KESTA_REG_OK && name);
        int32_t length = -1;
        int type2 = -1;
        FUZZ_CHECK(kesta_reg_queryvalue(key, name, &type2, nullptr, 0, &length) == KESTA_REG_OK && length >= 0);
        FUZZ_CHECK(type2 == type);
        Value v{type, std::vector<unsigned char>(size_t(length))};
        int32_t got = -1;
        FUZZ_CHECK(kesta_reg_queryvalue(key, name, nullptr, v.bytes.data(), length, &got) == KESTA_REG_OK &&
                   got == length);
        values[name] = std::move(v);
        kesta_free(name);
    }
    std::vector<std::string> subkeys;
    for (int32_t i = 0;; ++i) {
        char *name = nullptr;
        const int rc = kesta_reg_enumkey(key, i, &name);
        if (rc == KESTA_REG_E_NO_MORE) break;
        FUZZ_CHECK(rc == KESTA_REG_OK && name && *name);
        subkeys.push_back(path.empty() ? name : path + "\\" + name);
        kesta_free(name);
    }
    kesta_reg_closekey(key);
    for (const std::string &sub : subkeys) walk(sub, tree, depth + 1);
}

std::string lower(std::string s)
{
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 18)) return 0;
    const std::string hive = fuzz::in_root("HKCU.reg");
    fuzz::write_file(hive, data, size);
    Tree before;
    walk("", before, 0);
    if (before.size() >= kMostKeys) return 0;

    kesta_regkey *key = nullptr;
    const int rc = kesta_reg_openkey(KESTA_HKEY_CURRENT_USER, "Fuzz Written\\Below", 1, &key);
    if (rc != KESTA_REG_OK) {
        FUZZ_CHECK(rc == KESTA_REG_E_CORRUPT);
        const std::string now = fuzz::read_file(hive);
        FUZZ_CHECK(now.size() == size && (size == 0 || std::memcmp(now.data(), data, size) == 0));
        return 0;
    }
    const unsigned char dword[] = {1, 2, 3, 4};
    FUZZ_CHECK(kesta_reg_setvalue(key, "fuzz", KESTA_REG_DWORD, dword, 4) == KESTA_REG_OK);
    kesta_reg_closekey(key);

    Tree after;
    walk("", after, 0);
    for (const auto &[path, values] : before) {
        // Names compare without case: find the key as the hive now spells it.
        kesta_regkey *k = nullptr;
        FUZZ_CHECK(kesta_reg_openkey(KESTA_HKEY_CURRENT_USER, path.c_str(), 0, &k) == KESTA_REG_OK);
        kesta_reg_closekey(k);
        auto it = after.find(path);
        FUZZ_CHECK(it != after.end());
        for (const auto &[name, value] : values) {
            if (lower(path) == "fuzz written\\below" && lower(name) == "fuzz") continue;  // written over
            auto v = it->second.find(name);
            FUZZ_CHECK(v != it->second.end());
            FUZZ_CHECK(v->second == value);
        }
    }
    FUZZ_CHECK(kesta_reg_readdword(KESTA_HKEY_CURRENT_USER, "Fuzz Written\\Below", "fuzz", 0) == 0x04030201u);
    return 0;
}
