// Registered message names: one table per user in the runtime folder, one
// name per line, the number being 0xC000 plus the line's index. It is only
// ever appended to, under a named mutex, so every process of the user reads
// the same number for a name.
#include "kesta/msglayer.h"
#include "kesta/platform.h"
#include "msglayer_internal.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kesta::msg {
namespace {

constexpr const char *kTable = "window-messages";
// Held around reading and extending the table (kesta_file_replace's own lock
// covers only the write).
constexpr const char *kTableMutex = "window-messages-table";
constexpr int32_t kLockTimeoutMs = 5000;

std::mutex g_mutex;
std::map<std::string, uint32_t> g_numbers;  // by lower-case name
std::map<uint32_t, std::string> g_names;    // as this process registered it

std::string lower(std::string_view text)
{
    std::string out(text);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool acceptable(std::string_view name)
{
    if (name.empty() || name.size() > 255) return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

struct MutexCloser {
    void operator()(kesta_named_mutex *m) const { kesta_named_mutex_close(m); }
};
struct Unlocker {
    void operator()(kesta_named_mutex *m) const { kesta_named_mutex_unlock(m); }
};
struct Freer {
    void operator()(void *p) const { kesta_free(p); }
};

// The number of name in the shared table, appending it when missing; 0 on failure.
uint32_t number_from_table(const std::string &name)
{
    std::unique_ptr<char, Freer> run(kesta_folder_get(KESTA_FOLDER_RUNTIME));
    if (!run) return 0;
    std::string path = std::string(run.get()) + "/" + kTable;
    std::unique_ptr<kesta_named_mutex, MutexCloser> mutex(kesta_named_mutex_open(kTableMutex));
    if (!mutex || kesta_named_mutex_lock(mutex.get(), kLockTimeoutMs) != 1) return 0;
    std::unique_ptr<kesta_named_mutex, Unlocker> held(mutex.get());

    std::string text;
    unsigned char *bytes = nullptr;
    int32_t length = 0;
    if (kesta_file_read(path.c_str(), &bytes, &length) == 1) {
        text.assign(reinterpret_cast<char *>(bytes), static_cast<size_t>(length));
        kesta_free(bytes);
    }
    std::string wanted = lower(name);
    uint32_t index = 0;
    for (size_t pos = 0; pos < text.size(); ++index) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) {
            text.resize(pos);  // a cut last line is dropped and rewritten
            break;
        }
        if (lower(std::string_view(text).substr(pos, end - pos)) == wanted) return kFirstRegistered + index;
        pos = end + 1;
    }
    if (kFirstRegistered + index > kLastRegistered) return 0;
    text += name;
    text += '\n';
    if (kesta_file_replace(path.c_str(), reinterpret_cast<const unsigned char *>(text.data()),
                           static_cast<int32_t>(text.size()), 0600) != 1)
        return 0;
    return kFirstRegistered + index;
}

}  // namespace

uint32_t register_message(std::string_view name)
{
    if (!acceptable(name)) return 0;
    std::string key = lower(name);
    std::lock_guard lock(g_mutex);
    if (auto it = g_numbers.find(key); it != g_numbers.end()) return it->second;
    uint32_t number = number_from_table(std::string(name));
    if (number == 0) return 0;
    g_numbers.emplace(key, number);
    g_names.emplace(number, std::string(name));
    return number;
}

std::optional<std::string> registered_name(uint32_t message)
{
    std::lock_guard lock(g_mutex);
    auto it = g_names.find(message);
    if (it == g_names.end()) return std::nullopt;
    return it->second;
}

}  // namespace kesta::msg
