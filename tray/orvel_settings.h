// The tray program's settings, read once at start-up from "Orvel.ini" in the
// program's folder and read-only afterwards. File names are returned as
// written; callers join them to the program's folder.
//
//   OrvelSettings &settings = OrvelSettings::Instance();
//   settings.Load(OrvelSettings::DefaultPath());
//   if (settings.IsWriteLog()) ...;  std::u16string skin = settings.SkinPath();
#ifndef KESTA_TRAY_ORVEL_SETTINGS_H
#define KESTA_TRAY_ORVEL_SETTINGS_H

#include "ini_file.h"

class OrvelSettings {
public:
    // The program's one instance, read at start-up.
    static OrvelSettings &Instance();
    // "<program folder>/Orvel.ini", or empty when the folder is unknown.
    static std::string DefaultPath();

    // Reads the file; every setting the file does not give keeps its default.
    // False when the file gave no section; Problem() then says why, for the log.
    bool Load(const std::string &path);
    std::string Problem() const { return ini_.Problem(); }
    // Writes each of the load's problems through the log sink: start-up
    // calls it once the log is set up, which itself needs the settings.
    void LogProblem() const;

    std::u16string SkinPath() const { return Get(u"Skin", u"path", u"KestaBlueSkin.dll"); }
    std::u16string FrameIcon() const { return Get(u"Common", u"frameicon", u"Orvel.ico"); }
    bool IsWriteLog() const { return Get(u"Common", u"IsWriteLog", u"true") != u"false"; }
    std::u16string ShellOperation() const { return Get(u"USBKeyShellCommand", u"Operation", u""); }
    std::u16string ShellFile() const { return Get(u"USBKeyShellCommand", u"File", u""); }
    std::u16string ShellParameters() const { return Get(u"USBKeyShellCommand", u"Parameters", u""); }
    std::u16string HelpFile() const
    {
        return Get(u"HelpFile", u"file", u"KESTA安全客户端使用手册.chm");
    }

    const CIniFile &Ini() const { return ini_; }

private:
    std::u16string Get(const char16_t *section, const char16_t *key, const char16_t *fallback) const
    {
        return ini_.GetValue(section, key, fallback);
    }

    CIniFile ini_;
};

#endif
