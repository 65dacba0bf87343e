// JSON values over nlohmann::ordered_json (members keep their insertion
// order). A kesta_json handle is the address of an ordered_json: roots are
// allocated here, borrowed members point into their parent.
#include "kesta/util.h"

#include <nlohmann/json.hpp>
#include <unicode/utf8.h>

#include <cmath>
#include <cstring>
#include <new>
#include <string>

namespace {

using Json = nlohmann::ordered_json;

constexpr int kMaxDepth = 64;  // the one nesting limit for decoders of outside data
// Values built by adding nest at most this deep. Copying, encoding and
// comparing a value recurse once per level, so a bound keeps every tree within
// the stack; adding works on roots only (members are handed out read-only), so
// checking the added value bounds the whole tree.
constexpr int kMaxBuildDepth = 256;

Json *J(kesta_json *v) { return reinterpret_cast<Json *>(v); }
const Json *J(const kesta_json *v) { return reinterpret_cast<const Json *>(v); }
kesta_json *H(Json *j) { return reinterpret_cast<kesta_json *>(j); }
const kesta_json *H(const Json *j) { return reinterpret_cast<const kesta_json *>(j); }

// Runs f, turning any exception (allocation, type, parse) into a failure value.
template <typename F, typename R>
R guarded(F f, R fail)
{
    try {
        return f();
    } catch (...) {
        return fail;
    }
}

kesta_json *root(Json value)
{
    return guarded([&] { return H(new Json(std::move(value))); }, static_cast<kesta_json *>(nullptr));
}

// Text of `length` bytes (-1: NUL-terminated) that must be UTF-8, or false.
bool utf8_text(const char *text, int32_t length, std::string *out)
{
    if (!text) return false;
    size_t n = length == -1 ? std::strlen(text) : static_cast<size_t>(length);
    if (length < -1 || n > static_cast<size_t>(INT32_MAX)) return false;
    auto *u = reinterpret_cast<const uint8_t *>(text);
    for (int32_t i = 0; i < static_cast<int32_t>(n);) {
        UChar32 c;
        U8_NEXT(u, i, static_cast<int32_t>(n), c);
        if (c < 0) return false;
    }
    out->assign(text, n);
    return true;
}

struct TooDeep {};

// Whether j nests at most `room` levels (a scalar or an empty container is one).
bool fits(const Json &j, int room)
{
    if (room < 1) return false;
    if (!j.is_structured()) return true;
    for (const Json &member : j)
        if (!fits(member, room - 1)) return false;
    return true;
}

}  // namespace

extern "C" {

KESTA_EXPORT kesta_json *kesta_json_newobject(void) { return root(Json::object()); }
KESTA_EXPORT kesta_json *kesta_json_newarray(void) { return root(Json::array()); }

KESTA_EXPORT kesta_json *kesta_json_newstring(const char *text, int32_t length)
{
    return guarded(
        [&]() -> kesta_json * {
            std::string s;
            if (!utf8_text(text, length, &s)) return nullptr;
            return root(Json(std::move(s)));
        },
        static_cast<kesta_json *>(nullptr));
}

KESTA_EXPORT kesta_json *kesta_json_newnumber(double value)
{
    if (!std::isfinite(value)) return nullptr;  // JSON has no NaN or infinity
    // Whole numbers are kept as integers so they are written without ".0".
    if (value == std::trunc(value) && std::fabs(value) < 9.2e18)
        return root(Json(static_cast<int64_t>(value)));
    return root(Json(value));
}

KESTA_EXPORT kesta_json *kesta_json_newboolean(int value) { return root(Json(value != 0)); }
KESTA_EXPORT kesta_json *kesta_json_newnull(void) { return root(Json(nullptr)); }

KESTA_EXPORT kesta_json *kesta_json_dup(const kesta_json *v)
{
    return v ? root(*J(v)) : nullptr;
}

KESTA_EXPORT void kesta_json_free(kesta_json *v)
{
    delete J(v);
}

// Adding stores a copy, made before the container changes, so a value may
// even be added to itself; the caller's value stays the caller's.
KESTA_EXPORT int kesta_json_addobjectitem(kesta_json *object, const char *name, int32_t name_length,
                                          const kesta_json *value)
{
    return guarded(
        [&] {
            std::string key;
            if (!object || !value || !J(object)->is_object() || !fits(*J(value), kMaxBuildDepth - 1) ||
                !utf8_text(name, name_length, &key))
                return 0;
            Json copy = *J(value);
            (*J(object))[key] = std::move(copy);
            return 1;
        },
        0);
}

KESTA_EXPORT int kesta_json_addarrayitem(kesta_json *array, const kesta_json *value)
{
    return guarded(
        [&] {
            if (!array || !value || !J(array)->is_array() || !fits(*J(value), kMaxBuildDepth - 1)) return 0;
            Json copy = *J(value);
            J(array)->push_back(std::move(copy));
            return 1;
        },
        0);
}

KESTA_EXPORT int kesta_json_gettype(const kesta_json *v)
{
    if (!v) return 0;
    switch (J(v)->type()) {
    case Json::value_t::string: return KESTA_JSON_STRING;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return KESTA_JSON_NUMBER;
    case Json::value_t::boolean: return KESTA_JSON_BOOLEAN;
    case Json::value_t::null: return KESTA_JSON_NULL;
    case Json::value_t::object: return KESTA_JSON_OBJECT;
    case Json::value_t::array: return KESTA_JSON_ARRAY;
    default: return 0;
    }
}

KESTA_EXPORT const kesta_json *kesta_json_getobjectvalue(const kesta_json *object, const char *name,
                                                         int32_t name_length)
{
    if (!object || !name || !J(object)->is_object() || name_length < -1) return nullptr;
    return guarded(
        [&]() -> const kesta_json * {
            std::string key(name, name_length == -1 ? std::strlen(name) : static_cast<size_t>(name_length));
            auto it = J(object)->find(key);
            return it == J(object)->end() ? nullptr : H(&*it);
        },
        static_cast<const kesta_json *>(nullptr));
}

KESTA_EXPORT int32_t kesta_json_getobjectsize(const kesta_json *object)
{
    return object && J(object)->is_object() ? static_cast<int32_t>(J(object)->size()) : 0;
}

KESTA_EXPORT int kesta_json_getobjectitem(const kesta_json *object, int32_t index, const char **name,
                                          const kesta_json **value)
{
    if (!object || !J(object)->is_object() || index < 0 || static_cast<size_t>(index) >= J(object)->size())
        return 0;
    auto it = J(object)->items().begin();
    std::advance(it, index);
    if (name) *name = it.key().c_str();
    if (value) *value = H(&it.value());
    return 1;
}

KESTA_EXPORT int32_t kesta_json_getarraysize(const kesta_json *array)
{
    return array && J(array)->is_array() ? static_cast<int32_t>(J(array)->size()) : 0;
}

KESTA_EXPORT const kesta_json *kesta_json_getarrayitem(const kesta_json *array, int32_t index)
{
    if (!array || !J(array)->is_array() || index < 0 || static_cast<size_t>(index) >= J(array)->size())
        return nullptr;
    return H(&(*J(array))[static_cast<size_t>(index)]);
}

KESTA_EXPORT const char *kesta_json_getstring(const kesta_json *v)
{
    return v && J(v)->is_string() ? J(v)->get_ref<const std::string &>().c_str() : nullptr;
}

KESTA_EXPORT int32_t kesta_json_getstringlength(const kesta_json *v)
{
    return v && J(v)->is_string() ? static_cast<int32_t>(J(v)->get_ref<const std::string &>().size()) : 0;
}

KESTA_EXPORT double kesta_json_getnumber(const kesta_json *v)
{
    return v && J(v)->is_number() ? J(v)->get<double>() : 0.0;
}

KESTA_EXPORT int kesta_json_istrue(const kesta_json *v)
{
    return v && J(v)->is_boolean() && J(v)->get<bool>() ? 1 : 0;
}

KESTA_EXPORT kesta_json *kesta_json_decode(const char *text, int32_t length)
{
    if (!text || length < -1) return nullptr;
    size_t n = length == -1 ? std::strlen(text) : static_cast<size_t>(length);
    return guarded(
        [&]() -> kesta_json * {
            // The callback sees each container before it is entered: refuse the
            // 65th level there, before anything deeper is read.
            auto limit = [](int depth, nlohmann::json::parse_event_t event, Json &) {
                if ((event == nlohmann::json::parse_event_t::object_start ||
                     event == nlohmann::json::parse_event_t::array_start) &&
                    depth >= kMaxDepth)
                    throw TooDeep{};
                return true;
            };
            Json j = Json::parse(text, text + n, limit, true, false);
            return root(std::move(j));
        },
        static_cast<kesta_json *>(nullptr));
}

KESTA_EXPORT char *kesta_json_encode(const kesta_json *v, uint32_t options)
{
    if (!v) return nullptr;
    return guarded(
        [&]() -> char * {
            std::string s = J(v)->dump((options & KESTA_JSON_ENCODE_PRETTY) ? 2 : -1);
            char *out = static_cast<char *>(KESTA_MALLOC(s.size() + 1));
            if (out) std::memcpy(out, s.c_str(), s.size() + 1);
            return out;
        },
        static_cast<char *>(nullptr));
}

}  // extern "C"
