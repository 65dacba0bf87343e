// JSON values against Python's json module (which keeps member order), the
// nesting limit against hostile depth, and the builder and getter calls.
#include "kesta/util.h"
#include "support/peer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace kesta_test;

namespace {

struct JFree {
    void operator()(kesta_json *v) const { kesta_json_free(v); }
};
using Json = std::unique_ptr<kesta_json, JFree>;

Json decode(const std::string &s) { return Json(kesta_json_decode(s.data(), int32_t(s.size()))); }

std::string encode(const kesta_json *v, uint32_t options)
{
    char *t = kesta_json_encode(v, options);
    if (!t) return "<none>";
    std::string s(t);
    kesta_free(t);
    return s;
}

// Python's own rendering of each input text (one per line): compact, then indented.
std::vector<std::string> python_forms(const std::vector<std::string> &texts, bool pretty)
{
    std::string input;
    for (const auto &t : texts) input += t + "\n";
    std::string script = std::string(R"PY(
import sys, json
pretty = )PY") + (pretty ? "True" : "False") + R"PY(
for line in sys.stdin.buffer.read().decode('utf-8').split('\n')[:-1]:
    v = json.loads(line)
    s = json.dumps(v, indent=2, ensure_ascii=False) if pretty else json.dumps(v, separators=(',', ':'), ensure_ascii=False)
    print(s.encode('utf-8').hex())
)PY";
    std::vector<std::string> out;
    std::string all = run_ok({python(), "-c", script}, input);
    size_t pos = 0;
    while (pos < all.size()) {
        size_t end = all.find('\n', pos);
        // Each form comes back as hex so it fits on one line.
        Bytes b = from_hex(all.substr(pos, end - pos));
        out.emplace_back(b.begin(), b.end());
        pos = end + 1;
    }
    return out;
}

const std::vector<std::string> kTexts = {
    R"({"zeta":1,"alpha":{"y":[1,2,{"b":null,"a":true}],"x":false},"mid":"text"})",
    R"([])",
    R"({})",
    R"([{},[],{"":""}])",
    R"({"unicode":"Grüße 日本 😀","escapes":"quote\" back\\ nl\n tab\t ctl\u0001 slash/"})",
    R"({"numbers":[0,-1,12345678901234567890,-9223372036854775808,2.5,0.1,1e100,-0.0,1.0,3e-7]})",
    R"("just a string")",
    R"(null)",
    R"({"dup":1,"other":2,"dup":3})",
};

}  // namespace

// Decoding then encoding gives what Python's json gives for the same text:
// member order kept, compact and indented forms alike.
TEST(Json, RoundTripMatchesPython)
{
    auto compact = python_forms(kTexts, false);
    auto pretty = python_forms(kTexts, true);
    ASSERT_EQ(compact.size(), kTexts.size());
    ASSERT_EQ(pretty.size(), kTexts.size());
    for (size_t i = 0; i < kTexts.size(); ++i) {
        SCOPED_TRACE(kTexts[i]);
        Json v = decode(kTexts[i]);
        ASSERT_TRUE(v);
        EXPECT_EQ(encode(v.get(), 0), compact[i]);
        EXPECT_EQ(encode(v.get(), KESTA_JSON_ENCODE_PRETTY), pretty[i]);
        EXPECT_EQ(encode(v.get(), 0x90000000u), compact[i]) << "other option bits change nothing";
        Json copy(kesta_json_dup(v.get()));
        EXPECT_EQ(encode(copy.get(), 0), compact[i]);
    }
}

// Nesting up to 64 levels is read; deeper text is refused without recursion,
// however deep it goes.
TEST(Json, NestingLimit)
{
    auto arrays = [](int n) { return std::string(size_t(n), '[') + std::string(size_t(n), ']'); };
    auto objects = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += "{\"a\":";
        return s + "1" + std::string(size_t(n), '}');
    };
    EXPECT_TRUE(decode(arrays(64)));
    EXPECT_TRUE(decode(objects(64)));
    EXPECT_FALSE(decode(arrays(65)));
    EXPECT_FALSE(decode(objects(65)));
    EXPECT_FALSE(decode(arrays(10000)));
    EXPECT_FALSE(decode(objects(10000)));
    EXPECT_FALSE(decode(std::string(1000000, '[')));  // unterminated as well
    auto mixed = [](int pairs) {
        std::string open, close;
        for (int i = 0; i < pairs; ++i) open += "[{\"k\":", close += "}]";
        return open + "0" + close;
    };
    EXPECT_TRUE(decode(mixed(32)));
    EXPECT_FALSE(decode(mixed(33)));
}

// Text that is not exactly one JSON value in UTF-8 is refused.
TEST(Json, RefusesBadText)
{
    // Python's json without its extensions (NaN, Infinity) and with UTF-8 output.
    const char *kPythonStrict = R"PY(
import sys, json
def refuse(c): raise ValueError(c)
v = json.loads(sys.stdin.buffer.read().decode('utf-8'), parse_constant=refuse)
json.dumps(v, ensure_ascii=False).encode('utf-8')
)PY";
    const std::vector<std::string> bad = {
        "",           "   ",        "{",          "[1,]",       "{\"a\" 1}",   "[1] x",     "[1][2]",
        "// c\n1",    "NaN",        "[Infinity]", "'single'",   "\"\xC0\xAF\"", "\"\xED\xA0\x80\"",
        "\"tab\there\"", "01",       "[1e]",       std::string("[1,\0 2]", 7),
    };
    for (const auto &t : bad) {
        EXPECT_FALSE(decode(t)) << t;
        std::string out;
        EXPECT_NE(run({python(), "-c", kPythonStrict}, &out, t), 0) << "Python refuses it too: " << t;
    }
    // Escapes of lone surrogates name no character, so the text has no UTF-8 form.
    EXPECT_FALSE(decode("\"\\ud800\""));
    EXPECT_FALSE(decode("[\"\\udc00x\"]"));
    EXPECT_TRUE(decode("\"\\ud83d\\ude00\""));
    // The length bounds the text: a valid prefix is not enough.
    EXPECT_FALSE(Json(kesta_json_decode("[1,2]", 3)));
    EXPECT_TRUE(Json(kesta_json_decode("[1,2]garbage", 5)));
    EXPECT_FALSE(Json(kesta_json_decode(nullptr, -1)));
}

namespace {

// Adding stores a copy; the caller frees its own value either way.
int add(kesta_json *object, const char *name, int32_t name_length, Json value)
{
    return kesta_json_addobjectitem(object, name, name_length, value.get());
}
int add(kesta_json *array, Json value) { return kesta_json_addarrayitem(array, value.get()); }

}  // namespace

// Building values: order of insertion kept, a repeated name replaced in place
// (as a Python dict does).
TEST(Json, BuildAndRead)
{
    Json obj(kesta_json_newobject());
    ASSERT_EQ(add(obj.get(), "b", -1, Json(kesta_json_newnumber(1))), 1);
    ASSERT_EQ(add(obj.get(), "a", 1, Json(kesta_json_newstring("x\0y", 3))), 1);
    Json arr(kesta_json_newarray());
    ASSERT_EQ(add(arr.get(), Json(kesta_json_newboolean(7))), 1);
    ASSERT_EQ(add(arr.get(), Json(kesta_json_newnull())), 1);
    ASSERT_EQ(add(arr.get(), Json(kesta_json_newnumber(2.5))), 1);
    ASSERT_EQ(add(obj.get(), "list", 4, std::move(arr)), 1);
    ASSERT_EQ(add(obj.get(), "b", 1, Json(kesta_json_newnumber(-3))), 1);
    EXPECT_EQ(encode(obj.get(), 0), python_forms({R"({"b":1,"a":"x\u0000y","list":[true,null,2.5],"b":-3})"}, false)[0]);

    EXPECT_EQ(kesta_json_gettype(obj.get()), KESTA_JSON_OBJECT);
    EXPECT_EQ(kesta_json_getobjectsize(obj.get()), 3);
    const char *name = nullptr;
    const kesta_json *value = nullptr;
    ASSERT_EQ(kesta_json_getobjectitem(obj.get(), 1, &name, &value), 1);
    EXPECT_STREQ(name, "a");
    EXPECT_EQ(kesta_json_gettype(value), KESTA_JSON_STRING);
    EXPECT_EQ(kesta_json_getstringlength(value), 3);
    EXPECT_EQ(memcmp(kesta_json_getstring(value), "x\0y", 4), 0);
    EXPECT_EQ(kesta_json_getobjectitem(obj.get(), 3, &name, &value), 0);
    EXPECT_EQ(kesta_json_getobjectitem(obj.get(), -1, &name, &value), 0);

    const kesta_json *list = kesta_json_getobjectvalue(obj.get(), "listing", 4);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(kesta_json_gettype(list), KESTA_JSON_ARRAY);
    EXPECT_EQ(kesta_json_getarraysize(list), 3);
    EXPECT_EQ(kesta_json_gettype(kesta_json_getarrayitem(list, 0)), KESTA_JSON_BOOLEAN);
    EXPECT_EQ(kesta_json_istrue(kesta_json_getarrayitem(list, 0)), 1);
    EXPECT_EQ(kesta_json_gettype(kesta_json_getarrayitem(list, 1)), KESTA_JSON_NULL);
    EXPECT_EQ(kesta_json_istrue(kesta_json_getarrayitem(list, 1)), 0);
    EXPECT_EQ(kesta_json_getnumber(kesta_json_getarrayitem(list, 2)), 2.5);
    EXPECT_EQ(kesta_json_getarrayitem(list, 3), nullptr);
    EXPECT_EQ(kesta_json_getnumber(kesta_json_getobjectvalue(obj.get(), "b", -1)), -3.0);
    EXPECT_EQ(kesta_json_getobjectvalue(obj.get(), "missing", -1), nullptr);
    EXPECT_EQ(kesta_json_getstring(list), nullptr);

    // Wrong containers, bad names and missing values fail and change nothing.
    Json other(kesta_json_newarray());
    EXPECT_EQ(add(other.get(), "x", -1, Json(kesta_json_newnull())), 0);
    EXPECT_EQ(add(obj.get(), "\xC0\xAF", -1, Json(kesta_json_newnull())), 0);
    EXPECT_EQ(add(obj.get(), Json(kesta_json_newnull())), 0);
    EXPECT_EQ(add(nullptr, Json(kesta_json_newnull())), 0);
    EXPECT_EQ(kesta_json_addobjectitem(obj.get(), "x", -1, nullptr), 0);
    EXPECT_EQ(kesta_json_addarrayitem(other.get(), nullptr), 0);
    EXPECT_EQ(kesta_json_getobjectsize(obj.get()), 3);
    EXPECT_EQ(kesta_json_getarraysize(other.get()), 0);
}

// Adding stores a copy and leaves the caller's value with the caller: freeing
// it afterwards is right (no double free under the sanitizer), and changes to
// it no longer reach the container.
TEST(Json, AddingStoresACopy)
{
    kesta_json *object = kesta_json_newobject();
    kesta_json *v = kesta_json_newstring("a", 1);
    ASSERT_EQ(kesta_json_addobjectitem(object, "k", 1, v), 1);
    kesta_json_free(v);
    EXPECT_EQ(encode(object, 0), R"({"k":"a"})");

    kesta_json *array = kesta_json_newarray();
    kesta_json *inner = kesta_json_newarray();
    ASSERT_EQ(kesta_json_addarrayitem(array, inner), 1);
    kesta_json *n = kesta_json_newnumber(5);
    ASSERT_EQ(kesta_json_addarrayitem(inner, n), 1);  // after the copy: not in array
    ASSERT_EQ(kesta_json_addarrayitem(array, n), 1);
    kesta_json_free(n);
    EXPECT_EQ(encode(array, 0), "[[],5]");
    kesta_json_free(inner);

    // A container added to itself holds its earlier state.
    ASSERT_EQ(kesta_json_addarrayitem(array, array), 1);
    ASSERT_EQ(kesta_json_addobjectitem(object, "self", 4, object), 1);
    EXPECT_EQ(encode(array, 0), "[[],5,[[],5]]");
    EXPECT_EQ(encode(object, 0), R"({"k":"a","self":{"k":"a"}})");
    kesta_json_free(array);
    kesta_json_free(object);
}

// Built values nest at most 256 levels: adding stores a copy, and copying,
// encoding and comparing recurse once per level, so a deeper tree would run
// off the stack. The bound holds for every tree, since only roots take adds.
TEST(Json, BuiltValuesNestAtMost256Levels)
{
    Json node(kesta_json_newarray());  // one level
    for (int levels = 1; levels < 256; ++levels) {
        Json outer(kesta_json_newarray());
        ASSERT_EQ(add(outer.get(), std::move(node)), 1) << levels;
        node = std::move(outer);
    }
    Json outer(kesta_json_newarray());
    EXPECT_EQ(kesta_json_addarrayitem(outer.get(), node.get()), 0);
    Json object(kesta_json_newobject());
    EXPECT_EQ(kesta_json_addobjectitem(object.get(), "a", 1, node.get()), 0);
    char *text = kesta_json_encode(node.get(), 0);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), std::string(256, '[') + std::string(256, ']'));
    kesta_free(text);
    Json copy(kesta_json_dup(node.get()));
    EXPECT_TRUE(copy);
}

// Values JSON cannot carry are refused; whole numbers are written as integers.
TEST(Json, ScalarConstructors)
{
    EXPECT_FALSE(Json(kesta_json_newnumber(NAN)));
    EXPECT_FALSE(Json(kesta_json_newnumber(INFINITY)));
    EXPECT_FALSE(Json(kesta_json_newstring("\xE6\x97", 2)));
    EXPECT_FALSE(Json(kesta_json_newstring(nullptr, 0)));
    Json arr(kesta_json_newarray());
    for (double d : {2012.0, -7.0, 0.5, 1e300})
        ASSERT_EQ(add(arr.get(), Json(kesta_json_newnumber(d))), 1);
    EXPECT_EQ(encode(arr.get(), 0), "[2012,-7,0.5,1e+300]");
    EXPECT_EQ(kesta_json_getnumber(kesta_json_getarrayitem(arr.get(), 3)), 1e300);
}
