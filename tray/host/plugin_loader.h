// The plug-in loader: every "*.so" of "<program folder>/Plugin/CertStore/"
// and then of "<program folder>/Plugin/CertApp/", in case-insensitive order
// of the full paths, is loaded and gets OnInitPlugins with the module. At
// release (or destruction) each plug-in, in load order, gets
// OnReleasePlugins and is unloaded. The program keeps the list in a scope
// that ends before its QApplication does, since plug-ins own widgets.
//
// Only files nobody else could have planted are loaded: regular files (no
// symbolic link) owned by root or the running user and writable by neither
// group nor others, in folders (the program's folder, "Plugin" and the
// plug-in folder) of the same kind, below folders up to the root that are
// owned by root or the user and not writable by others unless sticky. A
// refused file or a failed load is skipped with a log line giving the reason.
// A plug-in whose OnInitPlugins gives anything but 0 is named in the log and
// otherwise kept as the others are: what its start handed the host (views,
// objects, types it registered with Qt) may point into its library, so it
// stays loaded until the release. While a plug-in loads and starts, a crash
// report names it.
#ifndef KESTA_TRAY_PLUGIN_LOADER_H
#define KESTA_TRAY_PLUGIN_LOADER_H

#include <kesta/plugin.h>
#include <kesta/util.h>

#include <string>
#include <vector>

class PluginList {
public:
    PluginList() = default;
    ~PluginList() { Release(); }
    PluginList(const PluginList &) = delete;
    PluginList &operator=(const PluginList &) = delete;

    // Loads the plug-ins below programFolder (absolute); 0.
    int Load(const std::string &programFolder, IApplicationModule *module);
    // OnReleasePlugins and unloading, in load order; the list is empty after.
    void Release();

    // Full paths of the loaded plug-ins, in load order.
    const std::vector<std::string> &Paths() const { return paths_; }

private:
    std::vector<kesta_dso *> libraries_;
    std::vector<std::string> paths_;
};

// The folder of the running program (from /proc/self/exe), empty on failure.
std::string ProgramFolder();

#endif
