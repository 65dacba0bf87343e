#include "resources.h"

#include <kesta/log.h>
#include <kesta/resource_package.h>

#include <QFile>
#include <QResource>
#include <QString>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <new>
#include <sys/stat.h>

namespace kesta::ui {

namespace {

// Where the module's files appear in Qt's resource tree.
constexpr const char *kMapRoot = "/kesta_crypto_ui_res";

struct Module {
    std::mutex lock;
    std::string path;  // registered file, "" for none
    QByteArray package;  // the checked bytes Qt reads the module from while registered
    std::map<int, std::u16string> strings;
};

// Kept in the library's own storage and never destroyed, so an export
// called while the process exits still finds it; what it holds is released
// when the module is unloaded, so nothing of it outlives an unloaded
// library (the default-made members own no memory).
Module &module()
{
    alignas(Module) static unsigned char storage[sizeof(Module)];
    static Module *m = new (storage) Module;
    return *m;
}

bool is_file(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void unload_locked(Module &m)
{
    if (!m.path.empty()) QResource::unregisterResource(reinterpret_cast<const uchar *>(m.package.constData()), kMapRoot);
    std::string().swap(m.path);  // gives the memory back, as clear() would not
    m.package = QByteArray();
    m.strings.clear();
}

// A module that is damaged is as good as none: the dialogs then run without
// texts and pictures rather than Qt reading outside the file.
bool refuse(const std::string &path, const std::string &why)
{
    kesta_log_write(KESTA_LOG_ERROR, ("resource module " + path + " refused: " + why).c_str());
    return false;
}

// Unregisters the module when the process exits (or the library is
// unloaded). Made after Qt's resource tables, so it runs before they go:
// Qt does not free the files still registered when it destroys them.
struct UnloadAtExit {
    ~UnloadAtExit() { UnloadResourceModule(); }
};

}  // namespace

std::vector<std::string> ResourceCandidates(int32_t language)
{
    return {"kesta_crypto_ui_res_" + std::to_string(language) + ".rcc", "kesta_crypto_ui_res.rcc",
            "kesta_crypto_ui_res_2052.rcc"};
}

std::vector<std::string> ResourceSearchFolders()
{
    const char *env = std::getenv("XDG_DATA_DIRS");
    std::string dirs = env && *env ? env : "/usr/local/share:/usr/share";
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        // Only absolute folders: a relative one would follow the working directory.
        if (!dir.empty() && dir[0] == '/') {
            if (dir.back() != '/') dir += '/';
            out.push_back(dir + "kesta/");
        }
        start = end + 1;
    }
    return out;
}

std::vector<std::string> FindResourceModules(const std::string &library_folder, int32_t language,
                                             const std::vector<std::string> &search_folders)
{
    std::vector<std::string> found;
    auto add = [&](const std::string &path) {
        // The Chinese module is a candidate twice for a Chinese user: tried once.
        if (is_file(path) && std::find(found.begin(), found.end(), path) == found.end()) found.push_back(path);
    };
    for (const std::string &name : ResourceCandidates(language)) {
        if (!library_folder.empty()) add(library_folder + name);
        for (const std::string &folder : search_folders) add(folder + name);
    }
    return found;
}

std::string ChooseResourceModule(const std::string &library_folder, int32_t language,
                                 const std::vector<std::string> &search_folders)
{
    // A damaged file is passed over like one that is missing: a sound
    // module later in line still gives the dialogs their texts.
    for (const std::string &path : FindResourceModules(library_folder, language, search_folders)) {
        if (LoadResourceModule(path)) return path;
    }
    return {};
}

std::map<int, std::u16string> ParseStringTable(std::string_view utf8)
{
    std::map<int, std::u16string> table;
    size_t pos = 0;
    while (pos < utf8.size()) {
        size_t end = utf8.find('\n', pos);
        if (end == std::string_view::npos) end = utf8.size();
        std::string_view line = utf8.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        size_t tab = line.find('\t');
        if (line.empty() || line[0] == '#' || tab == std::string_view::npos || tab == 0 || tab > 6) continue;
        int id = 0;
        bool digits = true;
        for (char c : line.substr(0, tab)) {
            if (c < '0' || c > '9') digits = false;
            id = id * 10 + (c - '0');
        }
        if (!digits) continue;
        std::string text;
        for (size_t i = tab + 1; i < line.size(); ++i) {
            char c = line[i];
            if (c == '\\' && i + 1 < line.size()) {
                char e = line[++i];
                text.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e);
            } else {
                text.push_back(c);
            }
        }
        table[id] = QString::fromUtf8(text.data(), qsizetype(text.size())).toStdU16String();
    }
    return table;
}

bool LoadResourceModule(const std::string &path)
{
    Module &m = module();
    std::lock_guard<std::mutex> guard(m.lock);
    unload_locked(m);
    if (path.empty()) return false;
    // Read once and checked in memory: Qt reads the very bytes that were checked.
    QByteArray package;
    std::string why = kesta::ReadResourcePackage(path, package);
    if (why.empty()) kesta::CheckResourcePackage(package, &why);
    if (!why.empty()) return refuse(path, why);
    if (!QResource::registerResource(reinterpret_cast<const uchar *>(package.constData()), kMapRoot))
        return refuse(path, "not accepted by the resource system");
    static UnloadAtExit unload_at_exit;
    m.path = path;
    m.package = std::move(package);
    QFile file(QString(kMapRoot).prepend(':') + "/strings.txt");
    if (!file.open(QIODevice::ReadOnly)) {
        unload_locked(m);
        return false;
    }
    QByteArray bytes = file.readAll();
    m.strings = ParseStringTable(std::string_view(bytes.constData(), size_t(bytes.size())));
    return true;
}

void UnloadResourceModule()
{
    Module &m = module();
    std::lock_guard<std::mutex> guard(m.lock);
    unload_locked(m);
}

bool HaveResourceModule()
{
    Module &m = module();
    std::lock_guard<std::mutex> guard(m.lock);
    return !m.path.empty();
}

std::u16string ResourceString(int id)
{
    Module &m = module();
    std::lock_guard<std::mutex> guard(m.lock);
    auto it = m.strings.find(id);
    return it == m.strings.end() ? std::u16string() : it->second;
}

std::string ResourceBitmapPath(int id) { return std::string(":") + kMapRoot + "/bitmaps/" + std::to_string(id) + ".png"; }

}  // namespace kesta::ui
