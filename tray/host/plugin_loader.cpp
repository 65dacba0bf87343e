// Finding, checking, loading and releasing plug-in libraries.
#include "plugin_loader.h"

#include <kesta/log.h>

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace {

constexpr const char *kFolders[] = {"/Plugin/CertStore/", "/Plugin/CertApp/"};
void LogSkipped(const char *why, const std::string &path)
{
    const std::string line = std::string("plug-in ") + why + ": " + path;
    kesta_log_write(KESTA_LOG_WARNING, line.c_str());
}

// A folder nobody but root or this user can change: not a link, owned by
// root or us, writable by neither group nor others. (kesta_dso_load applies
// the same rule to the library file itself.)
bool Trusted(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return false;
    return st.st_uid == 0 || st.st_uid == geteuid();
}

bool EndsWithSo(const char *name)
{
    const size_t n = std::strlen(name);
    return n > 3 && strcasecmp(name + n - 3, ".so") == 0;
}

// The entries of folder named "*.so" (any case), as full paths.
std::vector<std::string> FindLibraries(const std::string &folder)
{
    std::vector<std::string> found;
    DIR *dir = opendir(folder.c_str());
    if (!dir) return found;
    while (const dirent *entry = readdir(dir))
        if (EndsWithSo(entry->d_name)) found.push_back(folder + entry->d_name);
    closedir(dir);
    return found;
}

}  // namespace

std::string ProgramFolder()
{
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    std::string exe(path, size_t(n));
    return exe.substr(0, exe.rfind('/'));
}

int PluginList::Load(const std::string &programFolder, IApplicationModule *module)
{
    if (programFolder.empty() || programFolder[0] != '/') return 0;
    const bool baseTrusted = Trusted(programFolder) && Trusted(programFolder + "/Plugin");
    for (const char *sub : kFolders) {
        const std::string folder = programFolder + sub;
        std::vector<std::string> paths = FindLibraries(folder);
        if (paths.empty()) continue;
        if (!baseTrusted || !Trusted(folder.substr(0, folder.size() - 1))) {
            LogSkipped("folder writable by others, not loaded", folder);
            continue;
        }
        std::stable_sort(paths.begin(), paths.end(), [](const std::string &a, const std::string &b) {
            return strcasecmp(a.c_str(), b.c_str()) < 0;
        });
        for (const std::string &path : paths) {
            kesta_dso *library = kesta_dso_load(path.c_str());
            if (!library) {
                LogSkipped("not trusted or failed to load", path);
                continue;
            }
            libraries_.push_back(library);
            paths_.push_back(path);
            if (auto init = reinterpret_cast<OnInitPluginsFn>(kesta_dso_getfunction(library, "OnInitPlugins")))
                init(module);
        }
    }
    return 0;
}

void PluginList::Release()
{
    for (kesta_dso *library : libraries_) {
        if (auto release = reinterpret_cast<OnReleasePluginsFn>(kesta_dso_getfunction(library, "OnReleasePlugins")))
            release();
        kesta_dso_free(library);
    }
    libraries_.clear();
    paths_.clear();
}
