/*
 * Reads the plug-in's USBKey.ini into an ordered list of key/text pairs and answers two settings
 * from it, IsWriteLog and dueremain, each with a default when the key is missing or unusable. A
 * missing file is not an error: the list stays empty and every default applies.
 */
#include "settings.h"

#include "log.h"

#include <kesta/language.h>

#include <cerrno>
#include <climits>
#include <sys/stat.h>

namespace {

constexpr int kDefaultDueRemain = 30;

// Callback for ReadFile: arg is the entries_ vector, and pairs are appended in file order.
void Append(void *arg, std::string &&key, std::u16string &&text)
{
    static_cast<std::vector<std::pair<std::string, std::u16string>> *>(arg)->emplace_back(
        std::move(key), std::move(text));
}

} // namespace

TokenWatchSettings &TokenWatchSettings::Instance()
{
    static TokenWatchSettings settings;
    return settings;
}

std::string TokenWatchSettings::PathBelow(const std::string &pluginFolder)
{
    return pluginFolder + "/USBKey/USBKey.ini";
}

bool TokenWatchSettings::Load(const std::string &path)
{
    entries_.clear();
    problem_.clear();
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return true;
        problem_ = "the settings file cannot be reached";
        TW_LOG(TW_LOG_WARNING, (path + ": " + problem_).c_str(), 0);
        return false;
    }
    switch (kesta::lng::ReadFile(path.c_str(), Append, &entries_)) {
    case KESTA_LANGUAGE_OK: return true;
    case KESTA_LANGUAGE_NO_BOM: problem_ = "the settings file does not begin with the UTF-8 byte-order mark"; break;
    case KESTA_LANGUAGE_BAD_LINE: problem_ = "the settings file has a malformed line; reading stopped there"; break;
    default: problem_ = "the settings file cannot be opened"; break;
    }
    TW_LOG(TW_LOG_WARNING, (path + ": " + problem_).c_str(), 0);
    return false;
}

const std::u16string *TokenWatchSettings::Find(const std::string &key) const
{
    // Linear search; with a repeated key the first occurrence wins.
    for (const auto &[k, v] : entries_)
        if (k == key) return &v;
    return nullptr;
}

bool TokenWatchSettings::isWriteLog() const
{
    const std::u16string *v = Find("IsWriteLog");
    // Only the exact text "false" turns the log off; "False" or "0" keep it on.
    return !(v && *v == u"false");
}

int TokenWatchSettings::dueRemain() const
{
    const std::u16string *v = Find("dueremain");
    if (!v || v->empty()) return kDefaultDueRemain;
    long long n = 0;
    for (char16_t c : *v) {
        // "45" gives 45; "4x", "-5" or "3000000000" give 30, the last caught digit by digit before
        // long long can overflow.
        if (c < u'0' || c > u'9') return kDefaultDueRemain;
        n = n * 10 + (c - u'0');
        if (n > INT_MAX) return kDefaultDueRemain;
    }
    return static_cast<int>(n);
}
