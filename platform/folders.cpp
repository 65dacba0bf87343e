// The folders the system keeps its files in, and the checks on names used as file names.
#include "internal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace kesta::platform {

namespace {

std::optional<std::string> env(const char *name)
{
    const char *v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

std::optional<std::string> home()
{
    auto h = env("HOME");
    if (!h || (*h)[0] != '/') return std::nullopt;
    return h;
}

// An XDG base folder: the variable when it holds an absolute path, else ~/default.
// KESTA_ROOT when it is absolute: a relative root would follow the working folder.
std::optional<std::string> root_env()
{
    auto v = env("KESTA_ROOT");
    if (v && (*v)[0] == '/') return v;
    return std::nullopt;
}

std::optional<std::string> xdg(const char *variable, const char *fallback)
{
    auto v = env(variable);
    if (v && (*v)[0] == '/') return v;
    auto h = home();
    if (!h) return std::nullopt;
    return *h + "/" + fallback;
}

// The runtime folder holds lock files and shared memory: it must be a folder
// of ours that nobody else may enter, or another user could take our locks
// or read our mappings.
bool private_folder(const std::string &path)
{
    if (!make_folders(path, 0700)) return false;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != geteuid()) return false;
    return (st.st_mode & 077) == 0;
}

}  // namespace

bool make_folders(const std::string &path, unsigned mode)
{
    if (path.empty() || path[0] != '/') return false;
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/') continue;
        std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), mode) == 0) {
            if (chmod(part.c_str(), mode) != 0) return false;  // the umask must not narrow it
        } else if (errno != EEXIST) {
            return false;
        }
    }
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

unsigned data_folder_mode(const std::string &path)
{
    auto common = folder(KESTA_FOLDER_COMMON_DATA);
    if (common && (path == *common || path.compare(0, common->size() + 1, *common + "/") == 0)) return 0755;
    return 0700;
}

std::optional<std::string> folder(int which)
{
    const auto root = root_env();
    switch (which) {
    case KESTA_FOLDER_USER_DATA:
        if (root) return *root + "/user";
        if (auto base = xdg("XDG_DATA_HOME", ".local/share")) return *base + "/KESTA";
        return std::nullopt;
    case KESTA_FOLDER_COMMON_DATA:
        return root ? *root + "/common" : std::string("/var/lib/kesta");
    case KESTA_FOLDER_RUNTIME: {
        std::string path;
        if (root) {
            path = *root + "/run";
        } else if (auto run = env("XDG_RUNTIME_DIR"); run && (*run)[0] == '/') {
            path = *run + "/kesta";
        } else {
            path = "/tmp/kesta-" + std::to_string(geteuid());
        }
        if (!private_folder(path)) return std::nullopt;
        return path;
    }
    case KESTA_FOLDER_PROGRAM: {
        char buf[PATH_MAX];
        ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n <= 0) return std::nullopt;
        std::string exe(buf, size_t(n));
        size_t slash = exe.rfind('/');
        if (slash == std::string::npos) return std::nullopt;
        return slash == 0 ? std::string("/") : exe.substr(0, slash);
    }
    default:
        return std::nullopt;
    }
}

std::optional<std::string> hive_file(int hive)
{
    const auto root = root_env();
    switch (hive) {
    case KESTA_HKEY_LOCAL_MACHINE:
        return root ? *root + "/HKLM.reg" : std::string("/etc/kesta/HKLM.reg");
    case KESTA_HKEY_CURRENT_USER:
        if (root) return *root + "/HKCU.reg";
        if (auto base = xdg("XDG_CONFIG_HOME", ".config")) return *base + "/KESTA/HKCU.reg";
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

char *copy_text(const std::string &text)
{
    char *out = static_cast<char *>(kesta_malloc(text.size() + 1, __FILE__, __LINE__));
    if (!out) return nullptr;
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return out;
}

}  // namespace kesta::platform

using namespace kesta::platform;

extern "C" {

KESTA_EXPORT char *kesta_folder_get(int which)
{
    auto path = folder(which);
    return path ? copy_text(*path) : nullptr;
}

KESTA_EXPORT int kesta_platform_is_safe_name(const char *text)
{
    if (!text || !*text) return 0;
    if (!std::strcmp(text, ".") || !std::strcmp(text, "..")) return 0;
    for (const char *p = text; *p; ++p) {
        char c = *p;
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-';
        if (!ok) return 0;
    }
    return 1;
}

KESTA_EXPORT void kesta_platform_strings_free(char **texts, int32_t count)
{
    if (!texts) return;
    for (int32_t i = 0; i < count; ++i) kesta_free(texts[i]);
    kesta_free(texts);
}

KESTA_EXPORT int kesta_platform_is_admin(void) { return geteuid() == 0 ? 1 : 0; }

}  // extern "C"
