// CIniFile: the reader of the tray program's settings file. Accepts UTF-16LE
// files with their byte-order mark and UTF-8 files (with or without one); in
// a UTF-8 file a line that is not valid UTF-8 is skipped and the rest counts.
// Files larger than kSettingsMaxBytes are not read.
// Names are looked up without regard to the case of ASCII letters; sections
// and keys are kept under their exact names in ordinal order, and a lookup
// takes the first match in that order.
#ifndef KESTA_TRAY_INI_FILE_H
#define KESTA_TRAY_INI_FILE_H

#include <map>
#include <string>
#include <vector>

// The largest settings file read; a larger one leaves every default in force.
inline constexpr long long kSettingsMaxBytes = 4 * 1024 * 1024;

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
    // What went wrong in the last load, for the log (what stopped it, or
    // each line skipped): empty when nothing did.
    const std::vector<std::string> &Problems() const { return problems_; }
    // The first of them, empty when there is none.
    std::string Problem() const { return problems_.empty() ? std::string() : problems_.front(); }

private:
    std::map<std::u16string, Section>::iterator FindSection(const std::u16string &name);
    std::map<std::u16string, Section>::const_iterator FindSection(const std::u16string &name) const;

    std::string path_;
    std::map<std::u16string, Section> sections_;
    // ASCII-lower-cased name -> the ordinally first exact name that folds to
    // it: the section a case-insensitive lookup finds, in one search.
    std::map<std::u16string, std::u16string> folded_;
    std::vector<std::u16string> file_comments_;
    bool case_insensitive_ = true;
    bool utf16_ = false;
    bool loaded_ = false;
    std::vector<std::string> problems_;
};

#endif
