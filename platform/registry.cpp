// The registry stand-in: two hive files in the .reg text format.
//
// A hive is parsed into keys (in file order) with their values (in file
// order). Values are held as the bytes the registry's 8-bit interface hands
// out: texts in UTF-8 with their NULs as written, DWORDs little-endian. In
// the file, texts that a quoted string can carry are written quoted;
// every other text goes as hex(1)/hex(2)/hex(7) of its UTF-16LE form, as the
// format has it, and other types as hex(n) of their bytes.
#include "internal.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace kesta::platform {
namespace {

const char kHeader[] = "Windows Registry Editor Version 5.00";
constexpr size_t kMaxHive = KESTA_REG_MAX_HIVE;  // a larger file is not a hive of ours
constexpr size_t kMaxName = 255;

struct Value {
    std::string name;
    int type = KESTA_REG_NONE;
    std::string data;
};

struct Key {
    std::string path;  // without the root name; "" is the root key
    std::vector<Value> values;
};

struct Hive {
    bool corrupt = false;
    std::vector<std::string> kept;  // lines that could not be understood
    std::vector<Key> keys;
};

std::string upper(std::string s)
{
    for (char &c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return s;
}

bool same(const std::string &a, const std::string &b) { return upper(a) == upper(b); }

const char *root_name(int hive)
{
    return hive == KESTA_HKEY_LOCAL_MACHINE ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

bool valid_component(const std::string &c)
{
    if (c.empty() || c.size() > kMaxName) return false;
    for (unsigned char ch : c)
        if (ch < 0x20 || ch == '\\' || ch == ']' || ch == 0x7f) return false;
    return true;
}

// "A\B\C": non-empty components without control characters.
bool valid_path(const std::string &path)
{
    if (path.empty()) return true;
    size_t start = 0;
    for (;;) {
        size_t end = path.find('\\', start);
        if (!valid_component(path.substr(start, end == std::string::npos ? end : end - start))) return false;
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

bool valid_value_name(const std::string &name)
{
    if (name.size() > 16383) return false;
    for (unsigned char ch : name)
        if (ch == 0 || ch == '\r' || ch == '\n') return false;
    return true;
}

// --- UTF-8 <-> UTF-16LE through kesta_util's Unicode strings -------------

std::optional<std::string> utf8_to_utf16le(const std::string &text)
{
    if (text.empty()) return std::string();
    kesta_ustring *u = kesta_ustring_newutf8(text.data(), int32_t(text.size()));
    if (!u) return std::nullopt;
    char16_t *w = nullptr;
    int32_t n = 0;
    int ok = kesta_ustring_toutf16(u, &w, &n);
    kesta_ustring_free(u);
    if (!ok) return std::nullopt;
    std::string out;
    out.reserve(size_t(n) * 2);
    for (int32_t i = 0; i < n; ++i) {
        out.push_back(char(w[i] & 0xff));
        out.push_back(char(w[i] >> 8));
    }
    kesta_free(w);
    return out;
}

std::optional<std::string> utf16le_to_utf8(const std::string &bytes)
{
    if (bytes.size() % 2) return std::nullopt;
    if (bytes.empty()) return std::string();
    std::vector<char16_t> w(bytes.size() / 2);
    for (size_t i = 0; i < w.size(); ++i)
        w[i] = char16_t(uint8_t(bytes[2 * i]) | uint8_t(bytes[2 * i + 1]) << 8);
    kesta_ustring *u = kesta_ustring_newwcs(w.data(), int32_t(w.size()));
    if (!u) return std::nullopt;
    char *t = nullptr;
    int32_t n = 0;
    int ok = kesta_ustring_toutf8(u, &t, &n);
    kesta_ustring_free(u);
    if (!ok) return std::nullopt;
    std::string out(t, size_t(n));
    kesta_free(t);
    return out;
}

bool is_text_type(int type)
{
    return type == KESTA_REG_SZ || type == KESTA_REG_EXPAND_SZ || type == KESTA_REG_MULTI_SZ;
}

// --- Parsing ---------------------------------------------------------------

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A quoted string at text[at] (at points at the opening quote); the
// position after the closing quote, or npos.
size_t parse_quoted(const std::string &text, size_t at, std::string &out)
{
    if (at >= text.size() || text[at] != '"') return std::string::npos;
    out.clear();
    for (size_t i = at + 1; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') return i + 1;
        if (c == '\\') {
            if (++i >= text.size()) return std::string::npos;
            c = text[i];
            if (c != '\\' && c != '"') return std::string::npos;
        }
        out.push_back(c);
    }
    return std::string::npos;
}

// "01,02,ff" (spaces allowed around the commas); empty text is no bytes.
bool parse_hex_bytes(const std::string &text, std::string &out)
{
    out.clear();
    size_t i = 0;
    auto skip = [&] {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    };
    skip();
    if (i == text.size()) return true;
    for (;;) {
        skip();
        if (i + 2 > text.size()) return false;
        int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(char(hi << 4 | lo));
        i += 2;
        skip();
        if (i == text.size()) return true;
        if (text[i++] != ',') return false;
    }
}

std::optional<Value> parse_value(const std::string &line)
{
    Value v;
    size_t at;
    if (line[0] == '@') {
        at = 1;
    } else {
        at = parse_quoted(line, 0, v.name);
        if (at == std::string::npos || !valid_value_name(v.name)) return std::nullopt;
    }
    if (at >= line.size() || line[at] != '=') return std::nullopt;
    std::string rest = line.substr(at + 1);
    if (!rest.empty() && rest[0] == '"') {
        std::string text;
        size_t end = parse_quoted(rest, 0, text);
        if (end != rest.size()) return std::nullopt;
        if (text.find('\0') != std::string::npos) return std::nullopt;
        kesta_ustring *check = kesta_ustring_newutf8(text.data(), int32_t(text.size()));
        if (!check && !text.empty()) return std::nullopt;
        kesta_ustring_free(check);
        v.type = KESTA_REG_SZ;
        v.data = text;
        v.data.push_back('\0');
        return v;
    }
    if (rest.compare(0, 6, "dword:") == 0) {
        std::string digits = rest.substr(6);
        if (digits.size() != 8) return std::nullopt;
        uint32_t n = 0;
        for (char c : digits) {
            int d = hex_digit(c);
            if (d < 0) return std::nullopt;
            n = n << 4 | uint32_t(d);
        }
        v.type = KESTA_REG_DWORD;
        for (int i = 0; i < 4; ++i) v.data.push_back(char(n >> (8 * i)));
        return v;
    }
    if (rest.compare(0, 3, "hex") != 0) return std::nullopt;
    size_t colon = rest.find(':');
    if (colon == std::string::npos) return std::nullopt;
    std::string kind = rest.substr(3, colon - 3);
    if (kind.empty()) {
        v.type = KESTA_REG_BINARY;
    } else {
        if (kind.size() < 3 || kind.size() > 10 || kind.front() != '(' || kind.back() != ')') return std::nullopt;
        uint32_t t = 0;
        for (size_t i = 1; i + 1 < kind.size(); ++i) {
            int d = hex_digit(kind[i]);
            if (d < 0) return std::nullopt;
            t = t << 4 | uint32_t(d);
        }
        if (t > 0x7fffffff) return std::nullopt;
        v.type = int(t);
    }
    std::string bytes;
    if (!parse_hex_bytes(rest.substr(colon + 1), bytes)) return std::nullopt;
    if (is_text_type(v.type)) {
        auto text = utf16le_to_utf8(bytes);
        if (!text) return std::nullopt;
        v.data = *text;
    } else {
        v.data = bytes;
    }
    return v;
}

Key *find_key(Hive &h, const std::string &path)
{
    for (auto &k : h.keys)
        if (same(k.path, path)) return &k;
    return nullptr;
}

void put_value(Key &k, Value v)
{
    for (auto &old : k.values) {
        if (same(old.name, v.name)) {
            old.type = v.type;
            old.data = std::move(v.data);
            return;
        }
    }
    k.values.push_back(std::move(v));
}

// Physical lines joined where a line ends with a backslash (hex data goes on).
std::vector<std::string> logical_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::string current;
    bool continuing = false;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (continuing) {
            size_t lead = line.find_first_not_of(" \t");
            current += lead == std::string::npos ? std::string() : line.substr(lead);
        } else {
            current = line;
        }
        continuing = !current.empty() && current.back() == '\\' && current[0] != '[';
        if (continuing) {
            current.pop_back();
        } else {
            lines.push_back(current);
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (continuing) lines.push_back(current + "\\");
    return lines;
}

Hive parse_hive(int hive, const std::string &text_in)
{
    Hive h;
    std::string text = text_in;
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) return h;  // an empty file is an empty hive
    std::vector<std::string> lines = logical_lines(text);
    size_t i = 0;
    while (i < lines.size() && lines[i].find_first_not_of(" \t") == std::string::npos) ++i;
    if (i == lines.size() || lines[i] != kHeader) {
        h.corrupt = true;
        return h;
    }
    const std::string root = upper(root_name(hive));
    Key *current = nullptr;
    for (++i; i < lines.size(); ++i) {
        const std::string &line = lines[i];
        if (line.find_first_not_of(" \t") == std::string::npos || line[0] == ';') continue;
        if (line[0] == '[') {
            current = nullptr;
            std::string inner = line.back() == ']' ? line.substr(1, line.size() - 2) : std::string();
            size_t slash = inner.find('\\');
            std::string head = upper(inner.substr(0, slash));
            std::string path = slash == std::string::npos ? std::string() : inner.substr(slash + 1);
            if (head != root || !valid_path(path) || (slash != std::string::npos && path.empty())) {
                h.kept.push_back(line);
                continue;
            }
            current = find_key(h, path);
            if (!current) {
                h.keys.push_back(Key{path, {}});
                current = &h.keys.back();
            }
            continue;
        }
        std::optional<Value> v;
        if (current && (line[0] == '"' || line[0] == '@')) v = parse_value(line);
        if (!v) {
            h.kept.push_back(line);
            continue;
        }
        put_value(*current, std::move(*v));
    }
    return h;
}

// --- Writing ----------------------------------------------------------------

std::string quote(const std::string &text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// A REG_SZ goes quoted when the quoted form gives back exactly its bytes.
bool quotable(const Value &v)
{
    if (v.type != KESTA_REG_SZ || v.data.empty() || v.data.back() != '\0') return false;
    std::string body = v.data.substr(0, v.data.size() - 1);
    if (body.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) return false;
    if (body.empty()) return true;
    kesta_ustring *u = kesta_ustring_newutf8(body.data(), int32_t(body.size()));
    kesta_ustring_free(u);
    return u != nullptr;
}

void write_hex(std::string &out, const std::string &prefix, const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    out += prefix;
    size_t column = prefix.size();
    for (size_t i = 0; i < bytes.size(); ++i) {
        unsigned char b = uint8_t(bytes[i]);
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
        column += 2;
        if (i + 1 < bytes.size()) {
            out.push_back(',');
            ++column;
            if (column > 76) {
                out += "\\\n  ";
                column = 2;
            }
        }
    }
    out.push_back('\n');
}

bool write_value(std::string &out, const Value &v)
{
    std::string name = v.name.empty() ? std::string("@") : quote(v.name);
    if (quotable(v)) {
        out += name + "=" + quote(v.data.substr(0, v.data.size() - 1)) + "\n";
        return true;
    }
    if (v.type == KESTA_REG_DWORD && v.data.size() == 4) {
        uint32_t n = 0;
        for (int i = 3; i >= 0; --i) n = n << 8 | uint8_t(v.data[size_t(i)]);
        char buf[16];
        std::snprintf(buf, sizeof buf, "%08x", n);
        out += name + "=dword:" + buf + "\n";
        return true;
    }
    std::string bytes = v.data;
    if (is_text_type(v.type)) {
        auto wide = utf8_to_utf16le(v.data);
        if (!wide) return false;
        bytes = *wide;
    }
    char kind[24];
    if (v.type == KESTA_REG_BINARY)
        std::snprintf(kind, sizeof kind, "=hex:");
    else
        std::snprintf(kind, sizeof kind, "=hex(%x):", unsigned(v.type));
    write_hex(out, name + kind, bytes);
    return true;
}

std::string format_hive(int hive, const Hive &h)
{
    std::string out = std::string(kHeader) + "\n\n";
    // Lines nobody understood go first, ahead of every key, so that none of
    // them can become a value of a key on the next reading.
    for (const auto &line : h.kept) out += line + "\n";
    if (!h.kept.empty()) out += "\n";
    for (const auto &k : h.keys) {
        out += "[" + std::string(root_name(hive)) + (k.path.empty() ? "" : "\\") + k.path + "]\n";
        for (const auto &v : k.values) write_value(out, v);
        out += "\n";
    }
    return out;
}

// --- Loading and saving ----------------------------------------------------

enum class Load { ok, missing, unreadable };

Load load_hive(int hive, Hive &h)
{
    h = Hive();
    auto file = hive_file(hive);
    if (!file) return Load::unreadable;
    struct stat st;
    if (stat(file->c_str(), &st) != 0) return errno == ENOENT ? Load::missing : Load::unreadable;
    if (!S_ISREG(st.st_mode) || size_t(st.st_size) > kMaxHive) return Load::unreadable;
    auto text = read_file(*file);
    if (!text) return Load::unreadable;
    h = parse_hive(hive, *text);
    return Load::ok;
}

bool has_key(const Hive &h, const std::string &path)
{
    if (path.empty()) return true;
    std::string want = upper(path);
    for (const auto &k : h.keys) {
        std::string p = upper(k.path);
        if (p == want || p.compare(0, want.size() + 1, want + "\\") == 0) return true;
    }
    return false;
}

// Re-reads the hive under its lock, lets change() edit it and saves it. A
// hive that would outgrow what load_hive accepts is not written: the value
// would be lost to every later reader.
template <class F>
int modify_hive(int hive, F change)
{
    auto file = hive_file(hive);
    if (!file) return KESTA_REG_E_ACCESS;
    size_t slash = file->rfind('/');
    if (!make_folders(file->substr(0, slash), hive == KESTA_HKEY_CURRENT_USER ? 0700 : 0755))
        return KESTA_REG_E_ACCESS;
    unsigned mode = hive == KESTA_HKEY_CURRENT_USER ? 0600 : 0644;
    struct stat st;
    if (stat(file->c_str(), &st) == 0) mode = st.st_mode & 0644;  // keep a tighter mode set by the owner
    int rc = KESTA_REG_OK;
    SaveResult saved = save_file(*file, mode, [&](const std::optional<std::string> &text) {
        Hive h;
        if (text && text->size() > kMaxHive) rc = KESTA_REG_E_ACCESS;
        else if (text && (h = parse_hive(hive, *text)).corrupt) rc = KESTA_REG_E_CORRUPT;
        else rc = change(h);
        Edit edit{rc == KESTA_REG_OK, false, {}, {}};
        if (edit.write) edit.bytes = format_hive(hive, h);
        if (edit.bytes.size() > kMaxHive) {
            rc = KESTA_REG_E_QUOTA;
            edit.write = false;
        }
        return edit;
    });
    switch (saved) {
    case SaveResult::saved: return KESTA_REG_OK;
    case SaveResult::no_lock: return KESTA_REG_E_LOCK;
    case SaveResult::stopped: return rc;
    default: return KESTA_REG_E_ACCESS;
    }
}

void add_key_with_parents(Hive &h, const std::string &path)
{
    size_t at = 0;
    for (;;) {
        size_t end = path.find('\\', at);
        std::string part = path.substr(0, end);
        if (!find_key(h, part)) h.keys.push_back(Key{part, {}});
        if (end == std::string::npos) return;
        at = end + 1;
    }
}

}  // namespace
}  // namespace kesta::platform

using namespace kesta::platform;

struct kesta_regkey {
    int hive = 0;
    std::string path;
    std::vector<std::string> subkeys;
    std::vector<Value> values;
};

namespace {

// Fills the handle's view of its key from a freshly read hive.
void take_snapshot(kesta_regkey &key, const Hive &h)
{
    key.subkeys.clear();
    key.values.clear();
    std::string prefix = key.path.empty() ? std::string() : upper(key.path) + "\\";
    for (const auto &k : h.keys) {
        if (same(k.path, key.path)) key.values = k.values;
        std::string p = upper(k.path);
        if (p.size() <= prefix.size() || p.compare(0, prefix.size(), prefix) != 0) continue;
        size_t end = k.path.find('\\', prefix.size());
        std::string child = k.path.substr(prefix.size(), end == std::string::npos ? end : end - prefix.size());
        bool seen = false;
        for (const auto &s : key.subkeys) seen = seen || same(s, child);
        if (!seen) key.subkeys.push_back(child);
    }
    std::stable_sort(key.subkeys.begin(), key.subkeys.end(),
                     [](const std::string &a, const std::string &b) { return upper(a) < upper(b); });
}

bool valid_hive(int hive) { return hive == KESTA_HKEY_LOCAL_MACHINE || hive == KESTA_HKEY_CURRENT_USER; }

// After a write the handle answers from the hive as written.
void refresh(kesta_regkey *key)
{
    Hive h;
    load_hive(key->hive, h);
    take_snapshot(*key, h);
}

}  // namespace

extern "C" {

KESTA_EXPORT int kesta_reg_openkey(int hive, const char *path, int create, kesta_regkey **out)
{
    if (!out) return KESTA_REG_E_PARAMETER;
    *out = nullptr;
    if (!valid_hive(hive) || !path || !valid_path(path)) return KESTA_REG_E_PARAMETER;
    std::unique_ptr<kesta_regkey> key(new (std::nothrow) kesta_regkey);
    if (!key) return KESTA_REG_E_NO_MEMORY;
    key->hive = hive;
    key->path = path;
    Hive h;
    load_hive(hive, h);
    if (!has_key(h, key->path)) {
        if (!create) return KESTA_REG_E_NOT_FOUND;
        int rc = modify_hive(hive, [&](Hive &fresh) {
            add_key_with_parents(fresh, key->path);
            return KESTA_REG_OK;
        });
        if (rc != KESTA_REG_OK) return rc;
        load_hive(hive, h);
    }
    take_snapshot(*key, h);
    *out = key.release();
    return KESTA_REG_OK;
}

KESTA_EXPORT void kesta_reg_closekey(kesta_regkey *key) { delete key; }

KESTA_EXPORT int kesta_reg_enumkey(const kesta_regkey *key, int32_t index, char **name)
{
    if (!key || !name || index < 0) return KESTA_REG_E_PARAMETER;
    *name = nullptr;
    if (size_t(index) >= key->subkeys.size()) return KESTA_REG_E_NO_MORE;
    *name = copy_text(key->subkeys[size_t(index)]);
    return *name ? KESTA_REG_OK : KESTA_REG_E_NO_MEMORY;
}

KESTA_EXPORT int kesta_reg_enumvalue(const kesta_regkey *key, int32_t index, char **name, int *type)
{
    if (!key || !name || index < 0) return KESTA_REG_E_PARAMETER;
    *name = nullptr;
    if (size_t(index) >= key->values.size()) return KESTA_REG_E_NO_MORE;
    const Value &v = key->values[size_t(index)];
    if (type) *type = v.type;
    *name = copy_text(v.name);
    return *name ? KESTA_REG_OK : KESTA_REG_E_NO_MEMORY;
}

KESTA_EXPORT int kesta_reg_queryvalue(const kesta_regkey *key, const char *name, int *type,
                                      unsigned char *data, int32_t capacity, int32_t *length)
{
    if (!key || !length) return KESTA_REG_E_PARAMETER;
    std::string wanted = name ? name : "";
    for (const auto &v : key->values) {
        if (!same(v.name, wanted)) continue;
        if (type) *type = v.type;
        *length = int32_t(v.data.size());
        if (!data) return KESTA_REG_OK;
        if (capacity < *length) return KESTA_REG_E_MORE_DATA;
        if (!v.data.empty()) std::memcpy(data, v.data.data(), v.data.size());
        return KESTA_REG_OK;
    }
    return KESTA_REG_E_NOT_FOUND;
}

KESTA_EXPORT int kesta_reg_setvalue(kesta_regkey *key, const char *name, int type,
                                    const unsigned char *data, int32_t length)
{
    if (!key || type < 0 || length < 0 || (length > 0 && !data)) return KESTA_REG_E_PARAMETER;
    if (size_t(length) > kMaxHive) return KESTA_REG_E_QUOTA;  // could never be read back
    Value v;
    v.name = name ? name : "";
    v.type = type;
    if (length > 0) v.data.assign(reinterpret_cast<const char *>(data), size_t(length));
    if (!valid_value_name(v.name)) return KESTA_REG_E_PARAMETER;
    if (is_text_type(type) && !utf8_to_utf16le(v.data)) return KESTA_REG_E_PARAMETER;
    int rc = modify_hive(key->hive, [&](Hive &h) {
        if (!has_key(h, key->path)) return KESTA_REG_E_NOT_FOUND;  // deleted meanwhile
        add_key_with_parents(h, key->path);
        Key *k = find_key(h, key->path);
        put_value(*k, v);
        return KESTA_REG_OK;
    });
    if (rc == KESTA_REG_OK) refresh(key);
    return rc;
}

KESTA_EXPORT int kesta_reg_deletevalue(kesta_regkey *key, const char *name)
{
    if (!key) return KESTA_REG_E_PARAMETER;
    std::string wanted = name ? name : "";
    int rc = modify_hive(key->hive, [&](Hive &h) {
        Key *k = find_key(h, key->path);
        if (!k) return KESTA_REG_E_NOT_FOUND;
        auto it = std::find_if(k->values.begin(), k->values.end(),
                               [&](const Value &v) { return same(v.name, wanted); });
        if (it == k->values.end()) return KESTA_REG_E_NOT_FOUND;
        k->values.erase(it);
        return KESTA_REG_OK;
    });
    if (rc == KESTA_REG_OK) refresh(key);
    return rc;
}

KESTA_EXPORT int kesta_reg_deletekey(int hive, const char *path)
{
    if (!valid_hive(hive) || !path || !*path || !valid_path(path)) return KESTA_REG_E_PARAMETER;
    std::string want = upper(path);
    return modify_hive(hive, [&](Hive &h) {
        if (!has_key(h, path)) return KESTA_REG_E_NOT_FOUND;
        std::erase_if(h.keys, [&](const Key &k) {
            std::string p = upper(k.path);
            return p == want || p.compare(0, want.size() + 1, want + "\\") == 0;
        });
        return KESTA_REG_OK;
    });
}

KESTA_EXPORT uint32_t kesta_reg_readdword(int hive, const char *path, const char *name, uint32_t fallback)
{
    kesta_regkey *key = nullptr;
    if (kesta_reg_openkey(hive, path, 0, &key) != KESTA_REG_OK) return fallback;
    unsigned char data[4];
    int type = 0;
    int32_t length = 0;
    int rc = kesta_reg_queryvalue(key, name, &type, data, sizeof data, &length);
    kesta_reg_closekey(key);
    if (rc != KESTA_REG_OK || type != KESTA_REG_DWORD || length != 4) return fallback;
    return uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24;
}

}  // extern "C"
