// Finding, checking, loading and releasing plug-in libraries.
#include "plugin_loader.h"

#include <kesta/log.h>
#include <kesta/platform.h>

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace {

constexpr const char *kFolders[] = {"/Plugin/CertStore/", "/Plugin/CertApp/"};
void LogWarning(const char *why, const std::string &path)
{
    const std::string line = std::string("plug-in ") + why + ": " + path;
    kesta_log_write(KESTA_LOG_WARNING, line.c_str());
}

// Why a folder could have been changed by someone else, empty when it could
// not: it must not be a link, must be owned by root or us, and must be
// writable by neither group nor others - except, for a folder above the
// program's (stickyAllowed), when it is sticky, as /tmp is. (kesta_dso_load
// applies the same rule to the library file itself.)
std::string Untrusted(const std::string &path, bool stickyAllowed = false)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return path + " cannot be examined";
    if (S_ISLNK(st.st_mode)) return path + " is a symbolic link";
    if (!S_ISDIR(st.st_mode)) return path + " is not a folder";
    if (st.st_uid != 0 && st.st_uid != geteuid()) return path + " belongs to another user";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(stickyAllowed && (st.st_mode & S_ISVTX)))
        return path + " is writable by others";
    return {};
}

// The program's folder, "Plugin" below it and every folder above it up to
// the root; empty when all of them are sound.
std::string UntrustedBase(const std::string &programFolder)
{
    if (std::string why = Untrusted(programFolder); !why.empty()) return why;
    if (std::string why = Untrusted(programFolder + "/Plugin"); !why.empty()) return why;
    std::string folder = programFolder;
    while (folder.size() > 1) {
        const size_t slash = folder.rfind('/');
        folder = slash == 0 ? std::string("/") : folder.substr(0, slash);
        if (std::string why = Untrusted(folder, true); !why.empty()) return why;
    }
    return {};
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
    const std::string baseFault = UntrustedBase(programFolder);
    for (const char *sub : kFolders) {
        const std::string folder = programFolder + sub;
        std::vector<std::string> paths = FindLibraries(folder);
        if (paths.empty()) continue;
        const std::string fault = baseFault.empty() ? Untrusted(folder.substr(0, folder.size() - 1)) : baseFault;
        if (!fault.empty()) {
            LogWarning(("folder not loaded, " + fault).c_str(), folder);
            continue;
        }
        std::stable_sort(paths.begin(), paths.end(), [](const std::string &a, const std::string &b) {
            return strcasecmp(a.c_str(), b.c_str()) < 0;
        });
        for (const std::string &path : paths) {
            // A crash from here to the end of its start names the plug-in.
            kesta_crash_set_context(("loading plug-in " + path).c_str());
            kesta_dso *library = kesta_dso_load(path.c_str());
            if (!library) {
                kesta_crash_set_context(nullptr);
                LogWarning("not trusted or failed to load", path);
                continue;
            }
            // Kept from here to the end, whatever its start answers: what it
            // handed the host during the start (views, types registered with
            // Qt) points into its library.
            libraries_.push_back(library);
            paths_.push_back(path);
            if (auto init = reinterpret_cast<OnInitPluginsFn>(kesta_dso_getfunction(library, "OnInitPlugins"))) {
                const int32_t result = init(module);
                if (result != 0)
                    LogWarning(("failed to start (OnInitPlugins gave " + std::to_string(result) + ")").c_str(), path);
            }
            kesta_crash_set_context(nullptr);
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
