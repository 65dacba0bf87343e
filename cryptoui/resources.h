// The resource module: one Qt binary resource file (.rcc) holding the
// library's texts by id and its bitmaps, chosen by the user-interface
// language when the library is loaded. This header stays free of Qt so that
// the Qt-free field rows can read texts too.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kesta::ui {

// The file names tried, in order, for a language id.
std::vector<std::string> ResourceCandidates(int32_t language);

// The folders searched after the library's own folder: "<dir>/kesta/" for
// every folder of XDG_DATA_DIRS (default /usr/local/share:/usr/share).
std::vector<std::string> ResourceSearchFolders();

// Every candidate file that exists, in the order they are tried: each name
// in the library folder (ending in '/') first, then in the search folders,
// before the next name.
std::vector<std::string> FindResourceModules(const std::string &library_folder, int32_t language,
                                             const std::vector<std::string> &search_folders);

// Makes the first of those that loads the resource module: one that is
// refused (LoadResourceModule, with its log line) is passed over and the
// next one tried. The path of the module taken, "" when none loaded.
std::string ChooseResourceModule(const std::string &library_folder, int32_t language,
                                 const std::vector<std::string> &search_folders);

// Reads the text table of a resource module: "<id>\t<text>" lines, "#"
// comments; in texts \n, \t and \\ stand for a line break, a tab and a
// backslash. Lines that are not of that form are skipped.
std::map<int, std::u16string> ParseStringTable(std::string_view utf8);

// Makes the module at path the resource module (replacing any other): true
// when its file was registered and holds a text table.
bool LoadResourceModule(const std::string &path);
void UnloadResourceModule();
bool HaveResourceModule();

// Text id of the resource module; empty when it is missing.
std::u16string ResourceString(int id);

// The resource path of bitmap id (":/..."), for the Qt code.
std::string ResourceBitmapPath(int id);

}  // namespace kesta::ui
