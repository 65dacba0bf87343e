// The token watcher's settings file "USBKey/USBKey.ini" below the plug-in's
// folder: UTF-8 with byte-order mark, "key = value" lines in the language
// files' grammar. Entries are kept in file order, duplicates included; a
// lookup takes the first entry of exactly that key.
//
//   TokenWatchSettings &s = TokenWatchSettings::Instance();
//   s.Load(TokenWatchSettings::PathBelow(pluginFolder));
//   int days = s.dueRemain();
#ifndef KESTA_TOKENWATCH_SETTINGS_H
#define KESTA_TOKENWATCH_SETTINGS_H

#include <string>
#include <utility>
#include <vector>

class TokenWatchSettings {
public:
    static TokenWatchSettings &Instance();
    // "<pluginFolder>/USBKey/USBKey.ini"
    static std::string PathBelow(const std::string &pluginFolder);

    // True when the file was read completely or does not exist. Otherwise
    // Problem() says why, and the token watcher's log gets a line; entries before a bad line stay, every
    // other setting keeps its default. The file is never written.
    bool Load(const std::string &path);
    const std::string &Problem() const { return problem_; }

    // False only when "IsWriteLog" is exactly "false".
    bool isWriteLog() const;
    // "dueremain" when it is only the digits 0-9, else 30.
    int dueRemain() const;

    const std::u16string *Find(const std::string &key) const;

private:
    std::vector<std::pair<std::string, std::u16string>> entries_;
    std::string problem_;
};

#endif
