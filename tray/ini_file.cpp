#include "ini_file.h"

#include <kesta/language_table.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

char16_t LowerAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? c + (u'a' - u'A') : c; }

std::u16string Folded(std::u16string s)
{
    for (char16_t &c : s) c = LowerAscii(c);
    return s;
}

bool SameName(const std::u16string &a, const std::u16string &b, bool case_insensitive)
{
    if (!case_insensitive) return a == b;
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    return true;
}

// Control characters are not printable; blanks and letters of any script are.
bool IsPrintable(char16_t c) { return c >= 0x20 && !(c >= 0x7F && c <= 0x9F); }

void TrimOnce(std::u16string &s, char16_t c)
{
    size_t b = s.find_first_not_of(c);
    s.erase(0, b == std::u16string::npos ? s.size() : b);
    size_t e = s.find_last_not_of(c);
    s.erase(e == std::u16string::npos ? 0 : e + 1);
}

// Leading and trailing spaces, then leading and trailing tabs, once each.
std::u16string TrimField(std::u16string s)
{
    TrimOnce(s, u' ');
    TrimOnce(s, u'\t');
    return s;
}

// The whole file into bytes; what went wrong, empty on success.
std::string ReadAll(const std::string &path, std::string &bytes)
{
    // O_CREAT without O_TRUNC: a first start leaves an empty file, an
    // existing file is never touched. O_NONBLOCK: a FIFO never stalls start-up.
    // The new file gets its mode whatever the umask, which could leave it
    // unreadable to its owner for every later start.
    int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd >= 0 && ::fchmod(fd, 0644) != 0) {
        ::close(fd);
        fd = -1;
    }
    if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return "the settings file cannot be read";
    struct stat st;
    std::string why;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) why = "the settings file cannot be read";
    else if (st.st_size > kSettingsMaxBytes)
        why = "the settings file is larger than " + std::to_string(kSettingsMaxBytes) + " bytes";
    char chunk[4096];
    while (why.empty()) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) why = "the settings file cannot be read";
        if (n <= 0) break;
        bytes.append(chunk, static_cast<size_t>(n));
        if (bytes.size() > size_t(kSettingsMaxBytes))  // grew while read
            why = "the settings file is larger than " + std::to_string(kSettingsMaxBytes) + " bytes";
    }
    ::close(fd);
    return why;
}

} // namespace

std::map<std::u16string, CIniFile::Section>::iterator CIniFile::FindSection(const std::u16string &name)
{
    if (!case_insensitive_) return sections_.find(name);
    auto folded = folded_.find(Folded(name));
    return folded == folded_.end() ? sections_.end() : sections_.find(folded->second);
}

std::map<std::u16string, CIniFile::Section>::const_iterator
CIniFile::FindSection(const std::u16string &name) const
{
    if (!case_insensitive_) return sections_.find(name);
    auto folded = folded_.find(Folded(name));
    return folded == folded_.end() ? sections_.end() : sections_.find(folded->second);
}

std::u16string CIniFile::GetValue(const std::u16string &section, const std::u16string &key,
                                  const std::u16string &fallback) const
{
    auto s = FindSection(section);
    if (s == sections_.end()) return fallback;
    for (const auto &[name, value] : s->second.keys)
        if (SameName(name, key, case_insensitive_)) return value;
    return fallback;
}

void CIniFile::SetValue(const std::u16string &section, const std::u16string &key,
                        const std::u16string &value)
{
    auto s = FindSection(section);
    if (s == sections_.end()) {
        AddSection(section);
        s = sections_.find(section);
    }
    s->second.keys.insert_or_assign(key, value);
}

void CIniFile::AddSection(const std::u16string &name)
{
    if (!sections_.try_emplace(name).second) return;
    auto [folded, added] = folded_.try_emplace(Folded(name), name);
    if (!added && name < folded->second) folded->second = name;
}

bool CIniFile::Parse(const std::u16string &text)
{
    std::u16string current;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(u'\n', start);
        if (end == std::u16string::npos) end = text.size();
        std::u16string line = text.substr(start, end - start);
        start = end + 1;

        size_t tabs = line.find_first_not_of(u'\t');
        line.erase(0, tabs == std::u16string::npos ? line.size() : tabs);
        if (!line.empty() && line.back() == u'\r') line.pop_back();
        if (line.empty()) continue;
        if (!IsPrintable(line[0])) {
            // Said once, in the log (Problems()); standard output is no
            // place for it.
            problems_.push_back("reading stopped at a line that begins with the control character " +
                                std::to_string(static_cast<int>(line[0])));
            break;
        }
        size_t mark = line.find_first_of(u";#[=");
        if (mark == std::u16string::npos) continue;
        switch (line[mark]) {
        case u';':
        case u'#': {
            std::u16string comment = line.substr(mark + 1);
            auto s = FindSection(current);
            if (s == sections_.end()) file_comments_.push_back(std::move(comment));
            else s->second.comments.push_back(std::move(comment));
            break;
        }
        case u'=':
            SetValue(current, TrimField(line.substr(0, mark)), TrimField(line.substr(mark + 1)));
            break;
        case u'[': {
            size_t close = line.rfind(u']');
            if (close == std::u16string::npos || close < mark) break;
            current = line.substr(mark + 1, close - mark - 1);
            AddSection(current);
            break;
        }
        }
    }
    return !sections_.empty();
}

bool CIniFile::Load()
{
    problems_.clear();
    std::string bytes;
    const std::string why = path_.empty() ? std::string("the settings file cannot be read") : ReadAll(path_, bytes);
    if (!why.empty()) {
        problems_.push_back(why + "; defaults used");
        return false;
    }
    std::u16string text;
    utf16_ = bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
             static_cast<unsigned char>(bytes[1]) == 0xFE;
    if (utf16_) {
        // A file cut short (a crash, a full disk) can end inside a code unit
        // or between the two halves of a surrogate pair: the incomplete
        // character is dropped, never completed with invented bits.
        bool cut = bytes.size() % 2 != 0;
        for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
            char16_t c = static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                               static_cast<unsigned char>(bytes[i + 1]) << 8);
            if (c == 0) {
                problems_.push_back("the settings file is cut short by a NUL character");
                break;
            }
            text.push_back(c);
        }
        if (!text.empty() && text.back() >= 0xD800 && text.back() <= 0xDBFF) {
            text.pop_back();
            cut = true;
        }
        if (cut) problems_.push_back("the settings file ends inside a character, which was dropped");
    } else {
        size_t nul = bytes.find('\0');
        if (nul != std::string::npos) {
            problems_.push_back("the settings file is cut short by a NUL byte");
            bytes.resize(nul);
        }
        // Line by line: a line that is not valid UTF-8 is dropped, the others count.
        size_t start = 0, number = 1;
        while (start < bytes.size()) {
            size_t end = bytes.find('\n', start);
            if (end == std::string::npos) end = bytes.size();
            const std::string line = bytes.substr(start, end - start);
            const std::u16string wide = kesta::WideFromUtf8(line);
            if (wide.empty() && !line.empty()) {
                problems_.push_back("line " + std::to_string(number) + " is not valid UTF-8 and was skipped");
            } else {
                text += wide;
                text.push_back(u'\n');
            }
            start = end + 1;
            ++number;
        }
        // A UTF-8 byte-order mark is not part of the first line.
        if (!text.empty() && text[0] == 0xFEFF) text.erase(0, 1);
    }
    text.push_back(u'\n');
    loaded_ = Parse(text);
    return loaded_;
}
