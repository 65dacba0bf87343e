// CIniFile: the reader of the tray program's settings file. Accepts UTF-16LE
// files with their byte-order mark and UTF-8 files (with or without one).
// Names are looked up without regard to the case of ASCII letters; sections
// and keys are kept under their exact names in ordinal order, and a lookup
// takes the first match in that order.
#ifndef KESTA_TRAY_INI_FILE_H
#define KESTA_TRAY_INI_FILE_H

#include <map>
#include <string>
#include <vector>

class CIniFile {
public:
    struct Section {
        std::map<std::u16string, std::u16string> keys;
        std::vector<std::u16string> comments;
    };

    CIniFile() = default;
    virtual ~CIniFile() = default;

    void SetPath(const std::string &path) { path_ = path; }
    const std::string &Path() const { return path_; }

    // Reads the file; true when at least one section exists afterwards. A
    // missing file is created empty (never over an existing one); a file that
    // cannot be read or converted yields no section.
    bool Load();
    // Parses settings text; true when at least one section exists afterwards.
    bool Parse(const std::u16string &text);

    std::u16string GetValue(const std::u16string &section, const std::u16string &key,
                            const std::u16string &fallback) const;
    void SetValue(const std::u16string &section, const std::u16string &key,
                  const std::u16string &value);
    void AddSection(const std::u16string &name);

    bool IsUtf16() const { return utf16_; }
    bool IsLoaded() const { return loaded_; }
    // What stopped the last load short, for the log: empty when nothing did.
    const std::string &Problem() const { return problem_; }

private:
    std::map<std::u16string, Section>::iterator FindSection(const std::u16string &name);
    std::map<std::u16string, Section>::const_iterator FindSection(const std::u16string &name) const;

    std::string path_;
    std::map<std::u16string, Section> sections_;
    std::vector<std::u16string> file_comments_;
    bool case_insensitive_ = true;
    bool utf16_ = false;
    bool loaded_ = false;
    std::string problem_;
};

#endif
