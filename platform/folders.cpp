// The folders the system keeps its files in, and the checks on names used as file names.
#include "internal.h"

#include "kesta/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>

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

// "/tmp/kesta-<uid>", the runtime folder when the session has none; its
// mkdtemp siblings are this name, a dash and six characters.
std::string shared_runtime_base() { return "/tmp/kesta-" + std::to_string(geteuid()); }

// path without doubled slashes, "." or a slash at its end, for comparing.
std::string plain(const std::string &path)
{
    std::string out = std::filesystem::path(path).lexically_normal().string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

// Whether path is one of the folders the suite makes for itself or below
// one: its data, configuration and runtime folders (all of KESTA_ROOT when
// that is set). Only these are the suite's to mend; a folder above them
// (the user's home, ~/.local) is only passed through, and its mode is the
// choice of its owner.
bool own_folder(const std::string &path)
{
    const std::string here = plain(path);
    auto within = [&](const std::string &top) {
        const std::string base = plain(top);
        return here == base || here.compare(0, base.size() + 1, base + "/") == 0;
    };
    if (auto root = root_env()) return within(*root);
    for (int which : {KESTA_FOLDER_USER_DATA, KESTA_FOLDER_COMMON_DATA})
        if (auto f = folder(which); f && within(*f)) return true;
    for (int hive : {KESTA_HKEY_CURRENT_USER, KESTA_HKEY_LOCAL_MACHINE})
        if (auto f = hive_file(hive); f && within(f->substr(0, f->rfind('/')))) return true;
    if (auto run = env("XDG_RUNTIME_DIR"); run && (*run)[0] == '/' && within(*run + "/kesta")) return true;
    const std::string base = shared_runtime_base();
    return within(base) || here.compare(0, base.size() + 1, base + "-") == 0;
}

// The runtime folder holds lock files, shared memory and the broadcast
// sockets: it must be a real folder of ours (lstat) with mode 0700, or
// another user could take our locks or read our mappings.
bool private_folder(const std::string &path)
{
    if (!make_folders(path, 0700)) return false;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    return st.st_uid == geteuid() && (st.st_mode & 07777) == 0700;
}

// Says once per process and folder why a runtime folder is not used: on
// standard error at once, and in the log as soon as the program has set
// its log up (the folder is often looked for before that).
void tell(const std::string &text)
{
    static std::mutex lock;
    static std::set<std::string> said, logged;
    std::lock_guard hold(lock);
    if (said.insert(text).second) std::fprintf(stderr, "kesta: %s\n", text.c_str());
    if (!logged.count(text) && kesta_log_write(KESTA_LOG_ERROR, text.c_str()) == 1) logged.insert(text);
}

std::string refusal(const std::string &path)
{
    return "runtime folder " + path + " is not a private folder of user " + std::to_string(geteuid()) +
           " (a real folder of that user with mode 0700): not used";
}

// The runtime folder when the session has none: "/tmp/kesta-<uid>" when
// that is ours. Anyone can take that name first (another user, a link, a
// folder others may enter), and any name that can be guessed, so the
// fallback is a folder made by mkdtemp, "/tmp/kesta-<uid>-XXXXXX", which
// nobody can have made before us. Its path is kept in the user's own data
// folder ("runtime-folder"), where every process of the user finds it, and
// is checked at every use: when it is gone or is no longer a private folder
// of ours, a new one is made and recorded. /tmp is sticky, so a folder of
// ours there cannot be taken from us.
std::optional<std::string> shared_runtime_folder()
{
    const std::string base = shared_runtime_base();
    if (private_folder(base)) return base;
    tell(refusal(base));
    auto data = folder(KESTA_FOLDER_USER_DATA);
    if (!data || !make_folders(*data, 0700)) return std::nullopt;
    std::optional<std::string> chosen;
    // Under the record's lock, so that processes starting together agree.
    const SaveResult result = save_file(*data + "/runtime-folder", 0600, [&](const std::optional<std::string> &now) {
        Edit change;
        if (now && now->size() > base.size() + 2 && now->back() == '\n') {
            const std::string path = now->substr(0, now->size() - 1);
            if (path.compare(0, base.size() + 1, base + "-") == 0 && path.find('/', base.size()) == std::string::npos &&
                private_folder(path)) {
                chosen = path;
                change.write = false;
                return change;
            }
            tell(refusal(path));
        }
        std::string made = base + "-XXXXXX";
        // mkdtemp's 0700 is cut by the umask; the new folder is ours alone in
        // the sticky /tmp, so setting its mode by name is safe.
        if (!mkdtemp(made.data()) || chmod(made.c_str(), 0700) != 0 || !private_folder(made)) {
            change.write = false;
            return change;
        }
        chosen = made;
        change.bytes = made + "\n";
        return change;
    });
    if (result != SaveResult::saved && result != SaveResult::stopped) return std::nullopt;
    return chosen;
}

}  // namespace

// Made with openat from the root down, so that no component is looked up
// twice. Where others may write (a shared place such as /tmp), a component
// is not followed when it is a link and must be a folder of root or ours,
// since another user could have made it first; a shared place that is not
// sticky is refused, as anyone there could rename our folder away.
bool make_folders(const std::string &path, unsigned mode)
{
    if (path.empty() || path[0] != '/') return false;
    int dir = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat here;
    if (dir < 0 || fstat(dir, &here) != 0) {
        if (dir >= 0) close(dir);
        return false;
    }
    bool ok = true;
    size_t start = 1;
    std::string walked;  // the path of the component at hand
    while (ok && start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string name = path.substr(start, end - start);
        start = end + 1;
        if (name.empty() || name == ".") continue;
        walked += "/" + name;
        const bool shared = (here.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        if (shared && !(here.st_mode & S_ISVTX)) {
            ok = false;
            break;
        }
        const bool made = mkdirat(dir, name.c_str(), mode) == 0;
        if (!made && errno != EEXIST) {
            ok = false;
            break;
        }
        // The umask must not narrow the mode, which is set before the folder
        // is opened. The new folder is ours, and where others may write the
        // place is sticky, so nobody can have put anything else in its name.
        if (made && fchmodat(dir, name.c_str(), mode, 0) != 0) {
            ok = false;
            break;
        }
        // O_PATH: a folder an odd umask left unreadable is still opened, and mended.
        const int next = openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | (shared ? O_NOFOLLOW : 0));
        struct stat st;
        ok = next >= 0 && fstat(next, &st) == 0;
        if (ok && st.st_uid == geteuid() && (st.st_mode & S_IRWXU) != S_IRWXU && own_folder(walked)) {
            ok = chmod(("/proc/self/fd/" + std::to_string(next)).c_str(), (st.st_mode | S_IRWXU) & 07777) == 0;
            st.st_mode |= S_IRWXU;
        }
        if (ok && shared) ok = st.st_uid == geteuid() || st.st_uid == 0;
        close(dir);
        dir = next;
        here = st;
    }
    if (dir >= 0) close(dir);
    return ok;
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
        if (root) {
            // Everything lives below KESTA_ROOT: no folder outside it is used.
            const std::string path = *root + "/run";
            if (private_folder(path)) return path;
            tell(refusal(path));
            return std::nullopt;
        }
        if (auto run = env("XDG_RUNTIME_DIR"); run && (*run)[0] == '/') {
            const std::string path = *run + "/kesta";
            if (private_folder(path)) return path;
            // Another user's session folder (su without "-" keeps the
            // variable) or one others may enter: the user still needs
            // named objects, and gets them where a process without the
            // variable would.
            tell(refusal(path));
        }
        return shared_runtime_folder();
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
try {
    auto path = folder(which);
    return path ? copy_text(*path) : nullptr;
} KESTA_ON_NO_MEMORY(nullptr)

KESTA_EXPORT int kesta_platform_is_safe_name(const char *text)
try {
    if (!text || !*text) return 0;
    if (!std::strcmp(text, ".") || !std::strcmp(text, "..")) return 0;
    for (const char *p = text; *p; ++p) {
        char c = *p;
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-';
        if (!ok) return 0;
    }
    return 1;
} KESTA_ON_NO_MEMORY(0)

KESTA_EXPORT void kesta_platform_strings_free(char **texts, int32_t count)
try {
    if (!texts) return;
    for (int32_t i = 0; i < count; ++i) kesta_free(texts[i]);
    kesta_free(texts);
} KESTA_ON_NO_MEMORY()

KESTA_EXPORT int kesta_platform_is_admin(void) { return geteuid() == 0 ? 1 : 0; }

}  // extern "C"
