// "updater.ini" beside the program, read afresh at each lookup as the
// profile-string functions do; a missing file or key gives the default. The
// updater never writes it.
//   [SLEEP]   second  seconds to wait before the update check (0)
//   [SERVER]  url     address of the update server, http or https ("")
//   [UPDATER] uid     uid of the updater's own package ("")
#pragma once

#include <string>

namespace kesta::updater {

class UpdaterSettings {
public:
    // The file "updater.ini" in the program's folder.
    UpdaterSettings();
    explicit UpdaterSettings(std::string path) : path_(std::move(path)) {}

    const std::string &path() const { return path_; }

    // The value, or fallback when the file, the section or the key is
    // missing, or the value does not fit in 1,024 UTF-16 units with its
    // terminator (a cut address or uid would be another one).
    std::u16string Get(const char16_t *section, const char16_t *key, const std::u16string &fallback = {}) const;

    int SleepSeconds() const;
    std::u16string ServerUrl() const { return Get(u"SERVER", u"url"); }
    std::u16string UpdaterUid() const { return Get(u"UPDATER", u"uid"); }

private:
    std::string path_;
};

}  // namespace kesta::updater
