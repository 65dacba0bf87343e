// Registered message names: one table per user in the runtime folder, one
// name per line, the number being 0xC000 plus the line's index (an empty
// line keeps its number reserved). The table is read and extended through
// kesta_file_update, whose lock on the file makes every process of the user
// see the same number for a name.
//
// The table is outside input. A table that is not a list of names (garbage,
// a cut last line, more lines than numbers, larger than such a list can be)
// is kept aside and a new one started; a link or a FIFO in its place is
// kept aside the same way by the save helper, never followed or waited on.
// A process never hands one number to two names: it keeps the numbers it
// gave out for its life, puts its names back into a table that lost them
// (so that later processes agree again), and takes a fresh line for a name
// whose line number it already uses for another name. When the table cannot
// be had (its lock held by a stopped process), names get numbers of this
// process alone, from the top of the range down, without waiting again for
// a while: callers keep working, and broadcasts still reach other processes,
// since datagrams carry the name.
#include "kesta/msglayer.h"
#include "kesta/platform.h"
#include "msglayer_internal.h"

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kesta::msg {
namespace {

constexpr const char *kTable = "window-messages";
constexpr size_t kNumbers = kLastRegistered - kFirstRegistered + 1;
constexpr size_t kMaxName = 255;
// Every number taken by a name of the largest size.
constexpr size_t kMaxTable = kNumbers * (kMaxName + 1);
// After the table's lock could not be had, how long names are numbered
// without it before it is tried again.
constexpr auto kTableRetry = std::chrono::seconds(30);

struct Known {
    std::string name;  // as this process registered it
    bool from_table;   // false: a number of this process alone
};

std::mutex g_mutex;
std::map<std::string, uint32_t> g_numbers;  // by lower-case name
std::map<uint32_t, Known> g_names;
std::chrono::steady_clock::time_point g_table_after;  // the table is not tried before this

std::string lower(std::string_view text)
{
    std::string out(text);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool acceptable(std::string_view name)
{
    if (name.empty() || name.size() > kMaxName) return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

// The lines of a sound table; false when it is damaged.
bool parse_table(std::string_view text, std::vector<std::string> &lines)
{
    lines.clear();
    if (text.size() > kMaxTable || (!text.empty() && text.back() != '\n')) return false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string_view line = text.substr(pos, end - pos);
        if ((!line.empty() && !acceptable(line)) || lines.size() == kNumbers) return false;
        lines.emplace_back(line);
        pos = end + 1;
    }
    return true;
}

bool in_use(uint32_t number) { return g_names.count(number) != 0; }

struct Request {
    std::string name;
    uint32_t number = 0;
};

// kesta_file_update's edit, run under the table's lock with g_mutex held.
int edit_table(void *context, const unsigned char *old, int32_t old_length, unsigned char **out, int32_t *out_length)
{
    auto &request = *static_cast<Request *>(context);
    std::vector<std::string> lines;
    const bool damaged =
        old_length >= 0 && !parse_table(std::string_view(reinterpret_cast<const char *>(old), size_t(old_length)), lines);
    if (damaged) lines.clear();
    bool changed = damaged;
    // Our numbers go back to lines the table lost (cut, or started anew).
    for (const auto &[number, known] : g_names) {
        if (!known.from_table) continue;
        const size_t at = number - kFirstRegistered;
        if (at >= lines.size()) lines.resize(at + 1);
        if (lines[at].empty()) {
            lines[at] = known.name;
            changed = true;
        }
    }
    const std::string wanted = lower(request.name);
    for (size_t at = 0; at < lines.size() && !request.number; ++at)
        if (lower(lines[at]) == wanted && !in_use(kFirstRegistered + uint32_t(at)))
            request.number = kFirstRegistered + uint32_t(at);
    if (!request.number) {
        size_t at = lines.size();
        while (at < kNumbers && in_use(kFirstRegistered + uint32_t(at))) ++at;
        if (at < kNumbers) {
            lines.resize(at);
            lines.push_back(request.name);
            request.number = kFirstRegistered + uint32_t(at);
            changed = true;
        }
    }
    if (!changed) return KESTA_FILE_EDIT_STOP;
    std::string text;
    for (const auto &line : lines) text.append(line).push_back('\n');
    *out = static_cast<unsigned char *>(kesta_malloc(text.size() + 1, __FILE__, __LINE__));
    if (!*out) {
        request.number = 0;
        return KESTA_FILE_EDIT_STOP;
    }
    std::memcpy(*out, text.data(), text.size());
    *out_length = static_cast<int32_t>(text.size());
    return damaged ? KESTA_FILE_EDIT_DAMAGED : KESTA_FILE_EDIT_WRITE;
}

struct Freer {
    void operator()(void *p) const { kesta_free(p); }
};

// The number of name from the shared table, appending it when missing; 0
// when the table cannot be used now.
uint32_t number_from_table(const std::string &name)
{
    if (std::chrono::steady_clock::now() < g_table_after) return 0;
    std::unique_ptr<char, Freer> run(kesta_folder_get(KESTA_FOLDER_RUNTIME));
    if (!run) return 0;
    const std::string path = std::string(run.get()) + "/" + kTable;
    Request request{name, 0};
    // A table larger than any list of names is damaged: set aside unread.
    const int rc = kesta_file_update(path.c_str(), 0600, edit_table, &request, kMaxTable);
    if (rc == KESTA_FILE_E_LOCK) g_table_after = std::chrono::steady_clock::now() + kTableRetry;
    if (rc != 1 && rc != KESTA_FILE_E_STOPPED) return 0;
    return request.number;
}

// A number of this process alone, from the top of the range down.
uint32_t number_of_our_own()
{
    for (uint32_t number = kLastRegistered; number >= kFirstRegistered; --number)
        if (!in_use(number)) return number;
    return 0;
}

}  // namespace

uint32_t register_message(std::string_view name)
{
    if (!acceptable(name)) return 0;
    std::string key = lower(name);
    std::lock_guard lock(g_mutex);
    if (auto it = g_numbers.find(key); it != g_numbers.end()) return it->second;
    const std::string text(name);
    uint32_t number = number_from_table(text);
    const bool from_table = number != 0;
    if (!from_table) number = number_of_our_own();
    if (number == 0) return 0;
    g_numbers.emplace(key, number);
    g_names.emplace(number, Known{text, from_table});
    return number;
}

std::optional<std::string> registered_name(uint32_t message)
{
    std::lock_guard lock(g_mutex);
    auto it = g_names.find(message);
    if (it == g_names.end()) return std::nullopt;
    return it->second.name;
}

}  // namespace kesta::msg
