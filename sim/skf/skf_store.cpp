/*
 * Maps the simulated tokens onto a folder tree under tokens_root() and stores their settings as
 * small "key = value" text files. Callers pass names through encode_name to build path components,
 * and list_names decodes them back when it enumerates a folder. write_file replaces a file through
 * a temporary sibling whose name starts with a dot, which is why list_names skips dot-names.
 * read_conf and write_conf round-trip a Conf map, and conf_u32 and conf_str read single entries
 * with a fallback.
 */
#include "skf_store.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace skfsim {

std::string tokens_root()
{
    // An empty KESTA_ROOT counts as unset, so it also falls back to /tmp/kesta-skf.
    const char *root = std::getenv("KESTA_ROOT");
    return std::string(root && *root ? root : "/tmp/kesta-skf") + "/skf";
}

static bool plain(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::string encode_name(const std::string &name)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        // A dot is kept except at the start, so no component is "." or "..".
        if (plain(c) || (c == '.' && i > 0)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string decode_name(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // A '%' needs two more characters to be decoded; a trailing "%4" is copied as is.
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::strtoul(s.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::vector<std::string> list_names(const std::string &dir, bool folders)
{
    std::vector<std::string> names;
    std::error_code ec;
    // Any directory error ends the listing early and returns what was gathered so far, sorted.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string base = it->path().filename().string();
        // Encoded names never start with a dot, because a leading '.' is escaped.
        if (base.empty() || base[0] == '.') continue;  // temporary files of atomic writes
        if (it->is_directory(ec) != folders) continue;
        names.push_back(decode_name(base));
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool read_file(const std::string &path, Bytes &out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool write_file(const std::string &path, const Bytes &data)
{
    fs::path p(path);
    // The temporary file sits in the same folder, so the rename stays on one filesystem and
    // readers see either the old or the new content.
    std::string tmp = (p.parent_path() / ("." + p.filename().string() + ".XXXXXX")).string();
    int fd = mkstemp(tmp.data());
    if (fd < 0) return false;
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // Data is flushed with fsync before the rename, so a crash cannot leave a renamed file that is
    // only partly written.
    bool ok = done == data.size() && fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok) ok = std::rename(tmp.c_str(), path.c_str()) == 0;
    // On failure the temporary file is removed and the old file is left untouched.
    if (!ok) ::unlink(tmp.c_str());
    return ok;
}

bool remove_tree(const std::string &path)
{
    std::error_code ec;
    fs::remove_all(path, ec);
    return !ec;
}

std::optional<Conf> read_conf(const std::string &path)
{
    Bytes raw;
    if (!read_file(path, raw)) return std::nullopt;
    Conf conf;
    std::istringstream in(std::string(raw.begin(), raw.end()));
    std::string line;
    auto trim = [](std::string s) {
        size_t b = s.find_first_not_of(" \t\r");
        size_t e = s.find_last_not_of(" \t\r");
        return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
    };
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        // Only the first '=' splits the line, so values may contain '='. A repeated key keeps its
        // last value.
        conf[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
    }
    return conf;
}

bool write_conf(const std::string &path, const Conf &conf)
{
    std::string text;
    // Keys come out in map order, and comments from the read file are not kept.
    for (const auto &[k, v] : conf) text += k + " = " + v + "\n";
    return write_file(path, Bytes(text.begin(), text.end()));
}

uint32_t conf_u32(const Conf &c, const std::string &key, uint32_t dflt)
{
    auto it = c.find(key);
    if (it == c.end() || it->second.empty()) return dflt;
    char *end = nullptr;
    // Base 0 also makes a leading 0 octal, so "010" gives 8. Trailing text such as "12x" returns
    // dflt.
    unsigned long v = std::strtoul(it->second.c_str(), &end, 0);
    return (end && *end == '\0') ? static_cast<uint32_t>(v) : dflt;
}

std::string conf_str(const Conf &c, const std::string &key, const std::string &dflt)
{
    auto it = c.find(key);
    // An empty value is returned as empty, while conf_u32 treats it as missing.
    return it == c.end() ? dflt : it->second;
}

}  // namespace skfsim
