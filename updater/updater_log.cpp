/*
 * Writes the updater's log lines. The first writeLog call, and each later one while the path is
 * still empty, calls initLogPath. That call makes the folders and names the month's file from the
 * clock, and after that path_ stays fixed. Each line is built in UTF-16, cut to its limit,
 * converted to UTF-8 and appended by opening, writing, flushing and closing the file, so no handle
 * is kept between lines. updater_log gives the one shared instance.
 */
#include "updater/updater_log.h"

#include "kesta/platform.h"
#include "kesta/util.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kesta::updater {
namespace {

constexpr size_t kMaxLine = 1022;      // UTF-16 units before the line feed
constexpr size_t kMaxPathUnits = 261;  // the path's room without its terminator

std::tm local_now()
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local;
}

bool is_high_surrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }

// UTF-16 code units of UTF-8 text: one per sequence, two for four-byte ones.
size_t utf16_units(const std::string &utf8)
{
    size_t units = 0;
    for (unsigned char c : utf8) {
        // A byte outside 0x80-0xBF starts a sequence, and a lead byte of 0xF0 or more adds the
        // second unit of a surrogate pair. Example: C3 A9 counts 1, and F0 9F 98 80 counts 2.
        if ((c & 0xC0) != 0x80) ++units;
        if (c >= 0xF0) ++units;
    }
    return units;
}

// The log is the user's alone (0600 whatever the umask); a link, FIFO or
// other odd file in its place is not written through or waited on.
std::FILE *open_log(const std::string &path)
{
    const int fd = kesta_file_open_log(path.c_str());
    std::FILE *file = fd >= 0 ? fdopen(fd, "ae") : nullptr;
    // When fdopen fails, the descriptor is closed here, since no FILE owns it yet.
    if (!file && fd >= 0) close(fd);
    return file;
}

std::u16string ascii16(const char *text)
{
    std::u16string out;
    // Each byte is widened as it is, which is right only for the ASCII stamps and numbers passed
    // in.
    for (; *text; ++text) out += static_cast<char16_t>(*text);
    return out;
}

}  // namespace

UpdaterLog::UpdaterLog(Clock clock) : clock_(clock ? std::move(clock) : Clock(local_now)) {}

void UpdaterLog::initLogPath()
{
    // Cleared first, so any failure below leaves it empty and the next writeLog tries again.
    path_.clear();
    std::unique_ptr<char, void (*)(void *)> data(kesta_folder_get(KESTA_FOLDER_USER_DATA), kesta_free);
    if (!data || !kesta_folder_make(data.get())) return;
    std::string path = std::string(data.get()) + "/KESTA_UPDATER/logs";
    if (!kesta_folder_make(path.c_str())) return;
    std::tm now = clock_();
    char name[48];
    std::snprintf(name, sizeof name, "/%04d-%02d.log", now.tm_year + 1900, now.tm_mon + 1);
    path += name;
    if (utf16_units(path) > kMaxPathUnits) return;
    path_ = path;
}

int UpdaterLog::writeLog(int level, const char16_t *file, int line, const char16_t *message)
{
    if (path_.empty()) initLogPath();
    if (path_.empty() || !file || !message) return 0;

    std::tm now = clock_();
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d ", now.tm_year + 1900,
                  now.tm_mon + 1, now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec);
    static const char *const kWords[] = {"ERROR ", "WARNING ", "INFO ", "DEBUG "};
    std::u16string text = ascii16(stamp);
    // Levels 1 to 4 pick kWords[level - 1]; any other level gets no word.
    if (level >= kLogError && level <= kLogDebug) text += ascii16(kWords[level - 1]);
    text += message;
    text += ascii16((" (line " + std::to_string(line) + ")").c_str());
    if (text.size() > kMaxLine) {
        // Example: a 1,030-unit text is cut to 1,022 units; when unit 1,022 is a high surrogate,
        // 1,021 units stay.
        text.resize(kMaxLine);
        if (is_high_surrogate(text.back())) text.pop_back();  // never half a character
    }
    text += u'\n';

    kesta_ustring *u = kesta_ustring_newwcs(text.c_str(), static_cast<int32_t>(text.size()));
    char *utf8 = nullptr;
    int32_t length = 0;
    int converted = u ? kesta_ustring_toutf8(u, &utf8, &length) : 0;
    if (u) kesta_ustring_free(u);
    if (!converted) return 0;

    std::FILE *f = open_log(path_);
    int ok = 0;
    if (f) {
        ok = std::fwrite(utf8, 1, static_cast<size_t>(length), f) == static_cast<size_t>(length) &&
             std::fflush(f) == 0;
        // A failing close also counts as a failed write, since buffered data may not have reached
        // the file.
        ok = (std::fclose(f) == 0) && ok;
    }
    kesta_free(utf8);
    return ok ? 1 : 0;
}

UpdaterLog &updater_log()
{
    static UpdaterLog log;
    return log;
}

}  // namespace kesta::updater
