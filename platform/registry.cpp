// The registry stand-in: two hive files in the .reg text format.
//
// A hive is parsed in one pass into keys (in file order) with their values
// (in file order), and readers get a tree of the key names (upper-cased once)
// on top. A process keeps the last hive it read and reads the file again only
// when its size, modification time or inode changed, so opening a key costs
// the same in a hive of a hundred keys as in one of a million. Values are held as the bytes the registry's 8-bit interface hands
// out: texts in UTF-8 with their NULs as written, DWORDs little-endian. In
// the file, texts that a quoted string can carry are written quoted;
// every other text goes as hex(1)/hex(2)/hex(7) of its UTF-16LE form, as the
// format has it, and other types as hex(n) of their bytes.
#include "internal.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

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

// One key name of the tree readers walk: every key of the hive and every
// key above one has a node, whether the file lists it or not.
struct Node {
    std::string name;                          // as first spelt in the file
    int32_t key = -1;                          // its entry in Hive::keys, if listed
    std::map<std::string, uint32_t> children;  // by upper-case name, so in enumeration order
};

struct Hive {
    bool corrupt = false;
    std::vector<std::string> kept;  // lines that could not be understood
    std::vector<Key> keys;
    std::vector<Node> tree;  // made for readers only (index_keys); [0] is the root key
};

char upper_char(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

std::string upper(std::string s)
{
    for (char &c : s) c = upper_char(c);
    return s;
}

bool same(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (upper_char(a[i]) != upper_char(b[i])) return false;
    return true;
}

// path is key or a key below it ("A\B" is within "a").
bool within(std::string_view path, std::string_view key)
{
    if (key.empty()) return true;
    if (path.size() < key.size() || !same(path.substr(0, key.size()), key)) return false;
    return path.size() == key.size() || path[key.size()] == '\\';
}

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

// Writers' lookup: one pass over the keys, once per change.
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
    // Keys and values met again are merged into their first entry, found
    // through these maps by upper-case name.
    std::unordered_map<std::string, size_t> key_at;
    std::vector<std::unordered_map<std::string, size_t>> value_at;
    Key *current = nullptr;
    size_t current_at = 0;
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
            auto [at, added] = key_at.try_emplace(upper(path), h.keys.size());
            if (added) {
                h.keys.push_back(Key{path, {}});
                value_at.emplace_back();
            }
            current_at = at->second;
            current = &h.keys[current_at];
            continue;
        }
        std::optional<Value> v;
        if (current && (line[0] == '"' || line[0] == '@')) v = parse_value(line);
        if (!v) {
            h.kept.push_back(line);
            continue;
        }
        auto [at, added] = value_at[current_at].try_emplace(upper(v->name), current->values.size());
        if (added) {
            current->values.push_back(std::move(*v));
        } else {
            current->values[at->second].type = v->type;
            current->values[at->second].data = std::move(v->data);
        }
    }
    return h;
}

// The node of path in the tree, or -1.
int64_t find_node(const Hive &h, const std::string &path)
{
    if (h.tree.empty()) return -1;
    uint32_t node = 0;
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.find('\\', start);
        if (end == std::string::npos) end = path.size();
        const auto &children = h.tree[node].children;
        auto it = children.find(upper(path.substr(start, end - start)));
        if (it == children.end()) return -1;
        node = it->second;
        start = end + 1;
    }
    return node;
}

// Builds the readers' tree over the keys of a parsed hive.
void index_keys(Hive &h)
{
    h.tree.assign(1, Node{});
    for (size_t k = 0; k < h.keys.size(); ++k) {
        const std::string &path = h.keys[k].path;
        uint32_t node = 0;
        size_t start = 0;
        while (start < path.size()) {
            size_t end = path.find('\\', start);
            if (end == std::string::npos) end = path.size();
            std::string name = path.substr(start, end - start);
            auto [it, added] = h.tree[node].children.try_emplace(upper(name), uint32_t(h.tree.size()));
            if (added) h.tree.push_back(Node{std::move(name), -1, {}});
            node = it->second;
            start = end + 1;
        }
        if (h.tree[node].key < 0) h.tree[node].key = int32_t(k);
    }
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
    // A kept line that ends in a backslash (a file cut inside a value) gets
    // a blank after it: written bare, it would join the line after it, the
    // first key's header, on the next reading.
    for (const auto &line : h.kept) out += line + (!line.empty() && line.back() == '\\' ? " \n" : "\n");
    if (!h.kept.empty()) out += "\n";
    for (const auto &k : h.keys) {
        out += "[" + std::string(root_name(hive)) + (k.path.empty() ? "" : "\\") + k.path + "]\n";
        for (const auto &v : k.values) write_value(out, v);
        out += "\n";
    }
    return out;
}

// --- Loading and saving ----------------------------------------------------

// The last hive this process read of each root, and what its file looked like.
struct Cached {
    std::string file;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    timespec mtime{}, ctime{};
    std::shared_ptr<const Hive> hive;
};

std::mutex g_cache_lock;
Cached g_cache[2];  // HKLM, HKCU

Cached &cache_of(int hive) { return g_cache[hive == KESTA_HKEY_LOCAL_MACHINE ? 0 : 1]; }

bool same_time(const timespec &a, const timespec &b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// File times advance by the kernel's clock tick, so a file changed in the
// tick in which it was read could keep its time: a hive is kept only once
// its file is older than that.
bool settled(const struct stat &st)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t age_ms = (int64_t(now.tv_sec) - st.st_mtim.tv_sec) * 1000 + (now.tv_nsec - st.st_mtim.tv_nsec) / 1000000;
    return age_ms > 100;
}

const std::shared_ptr<const Hive> &empty_hive()
{
    static const std::shared_ptr<const Hive> empty = [] {
        auto h = std::make_shared<Hive>();
        index_keys(*h);
        return std::shared_ptr<const Hive>(std::move(h));
    }();
    return empty;
}

// The hive as its file is now (an empty hive when it is missing or cannot
// be read), parsed again only when the file changed since the last reading.
std::shared_ptr<const Hive> load_hive(int hive)
{
    auto file = hive_file(hive);
    if (!file) return empty_hive();
    struct stat st;
    // A hive is a file of its own, never reached through a link (a writer
    // would keep a link aside and start anew, so a reader sees none either).
    if (lstat(file->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || size_t(st.st_size) > kMaxHive)
        return empty_hive();
    {
        std::lock_guard hold(g_cache_lock);
        const Cached &c = cache_of(hive);
        if (c.hive && c.file == *file && c.dev == st.st_dev && c.ino == st.st_ino && c.size == st.st_size &&
            same_time(c.mtime, st.st_mtim) && same_time(c.ctime, st.st_ctim))
            return c.hive;
    }
    // The status remembered is that of the file actually read.
    auto text = read_file(*file, kMaxHive, &st, O_NOFOLLOW);
    if (!text) return empty_hive();
    auto parsed = std::make_shared<Hive>(parse_hive(hive, *text));
    index_keys(*parsed);
    std::shared_ptr<const Hive> result = std::move(parsed);
    std::lock_guard hold(g_cache_lock);
    Cached &c = cache_of(hive);
    if (settled(st)) {
        c = Cached{*file, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, result};
    } else {
        c = Cached{};
    }
    return result;
}

// Forgets the kept hive after this process wrote the file.
void forget_hive(int hive)
{
    std::lock_guard hold(g_cache_lock);
    cache_of(hive) = Cached{};
}

bool has_key(const Hive &h, const std::string &path)
{
    if (path.empty()) return true;
    if (!h.tree.empty()) return find_node(h, path) >= 0;
    for (const auto &k : h.keys)
        if (within(k.path, path)) return true;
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
    if (lstat(file->c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 0644;  // keep a tighter mode set by the owner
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
    if (saved == SaveResult::saved) forget_hive(hive);
    switch (saved) {
    case SaveResult::saved: return KESTA_REG_OK;
    case SaveResult::no_lock: return KESTA_REG_E_LOCK;
    case SaveResult::stopped: return rc;
    default: return KESTA_REG_E_ACCESS;
    }
}

// Lists the key when it is not listed yet. Its parents need no lines of
// their own: every key above a listed one exists for readers, as in the
// format, so a path of n components costs one line of its length, not n
// lines of up to its length each.
void add_key(Hive &h, const std::string &path)
{
    if (!path.empty() && !find_key(h, path)) h.keys.push_back(Key{path, {}});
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

// Fills the handle's view of its key from a read hive.
void take_snapshot(kesta_regkey &key, const Hive &h)
{
    key.subkeys.clear();
    key.values.clear();
    int64_t node = find_node(h, key.path);
    if (node < 0) return;
    const Node &n = h.tree[size_t(node)];
    if (n.key >= 0) key.values = h.keys[size_t(n.key)].values;
    key.subkeys.reserve(n.children.size());
    for (const auto &child : n.children) key.subkeys.push_back(h.tree[child.second].name);
}

bool valid_hive(int hive) { return hive == KESTA_HKEY_LOCAL_MACHINE || hive == KESTA_HKEY_CURRENT_USER; }

// After a write the handle answers from the hive as written.
void refresh(kesta_regkey *key) { take_snapshot(*key, *load_hive(key->hive)); }

}  // namespace

extern "C" {

KESTA_EXPORT int kesta_reg_openkey(int hive, const char *path, int create, kesta_regkey **out)
try {
    if (!out) return KESTA_REG_E_PARAMETER;
    *out = nullptr;
    if (!valid_hive(hive) || !path || !valid_path(path)) return KESTA_REG_E_PARAMETER;
    std::unique_ptr<kesta_regkey> key(new (std::nothrow) kesta_regkey);
    if (!key) return KESTA_REG_E_NO_MEMORY;
    key->hive = hive;
    key->path = path;
    std::shared_ptr<const Hive> h = load_hive(hive);
    if (!has_key(*h, key->path)) {
        if (!create) return KESTA_REG_E_NOT_FOUND;
        int rc = modify_hive(hive, [&](Hive &fresh) {
            add_key(fresh, key->path);
            return KESTA_REG_OK;
        });
        if (rc != KESTA_REG_OK) return rc;
        h = load_hive(hive);
    }
    take_snapshot(*key, *h);
    *out = key.release();
    return KESTA_REG_OK;
} KESTA_ON_NO_MEMORY(KESTA_REG_E_NO_MEMORY)

KESTA_EXPORT void kesta_reg_closekey(kesta_regkey *key) { delete key; }

KESTA_EXPORT int kesta_reg_enumkey(const kesta_regkey *key, int32_t index, char **name)
try {
    if (!key || !name || index < 0) return KESTA_REG_E_PARAMETER;
    *name = nullptr;
    if (size_t(index) >= key->subkeys.size()) return KESTA_REG_E_NO_MORE;
    *name = copy_text(key->subkeys[size_t(index)]);
    return *name ? KESTA_REG_OK : KESTA_REG_E_NO_MEMORY;
} KESTA_ON_NO_MEMORY(KESTA_REG_E_NO_MEMORY)

KESTA_EXPORT int kesta_reg_enumvalue(const kesta_regkey *key, int32_t index, char **name, int *type)
try {
    if (!key || !name || index < 0) return KESTA_REG_E_PARAMETER;
    *name = nullptr;
    if (size_t(index) >= key->values.size()) return KESTA_REG_E_NO_MORE;
    const Value &v = key->values[size_t(index)];
    if (type) *type = v.type;
    *name = copy_text(v.name);
    return *name ? KESTA_REG_OK : KESTA_REG_E_NO_MEMORY;
} KESTA_ON_NO_MEMORY(KESTA_REG_E_NO_MEMORY)

KESTA_EXPORT int kesta_reg_queryvalue(const kesta_regkey *key, const char *name, int *type,
                                      unsigned char *data, int32_t capacity, int32_t *length)
try {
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
} KESTA_ON_NO_MEMORY(KESTA_REG_E_NO_MEMORY)

KESTA_EXPORT int kesta_reg_setvalue(kesta_regkey *key, const char *name, int type,
                                    const unsigned char *data, int32_t length)
try {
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
        Key *k = find_key(h, key->path);
        if (!k) {
            h.keys.push_back(Key{key->path, {}});
            k = &h.keys.back();
        }
        put_value(*k, v);
        return KESTA_REG_OK;
    });
    if (rc == KESTA_REG_OK) refresh(key);
    return rc;
} KESTA_ON_NO_MEMORY(KESTA_REG_E_NO_MEMORY)

KESTA_EXPORT int kesta_reg_deletevalue(kesta_regkey *key, const char *name)
try {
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
} KESTA_ON_NO_MEMORY(KESTA_REG_E_NO_MEMORY)

KESTA_EXPORT int kesta_reg_deletekey(int hive, const char *path)
try {
    if (!valid_hive(hive) || !path || !*path || !valid_path(path)) return KESTA_REG_E_PARAMETER;
    return modify_hive(hive, [&](Hive &h) {
        if (!has_key(h, path)) return KESTA_REG_E_NOT_FOUND;
        std::erase_if(h.keys, [&](const Key &k) { return within(k.path, path); });
        // Its parent stays, listed now when nothing else kept it.
        const std::string key(path);
        const size_t slash = key.rfind('\\');
        if (slash != std::string::npos && !has_key(h, key.substr(0, slash))) add_key(h, key.substr(0, slash));
        return KESTA_REG_OK;
    });
} KESTA_ON_NO_MEMORY(KESTA_REG_E_NO_MEMORY)

KESTA_EXPORT uint32_t kesta_reg_readdword(int hive, const char *path, const char *name, uint32_t fallback)
try {
    kesta_regkey *key = nullptr;
    if (kesta_reg_openkey(hive, path, 0, &key) != KESTA_REG_OK) return fallback;
    unsigned char data[4];
    int type = 0;
    int32_t length = 0;
    int rc = kesta_reg_queryvalue(key, name, &type, data, sizeof data, &length);
    kesta_reg_closekey(key);
    if (rc != KESTA_REG_OK || type != KESTA_REG_DWORD || length != 4) return fallback;
    return uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24;
} KESTA_ON_NO_MEMORY(fallback)

}  // extern "C"
