// Presence of USB devices (sysfs) and of cards in PC/SC readers (pcsclite).
#include "internal.h"

#include <PCSC/winscard.h>
#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <mutex>

using namespace kesta::platform;

namespace {

// Guards sysfs_root, which kesta_usb_set_sysfs_root may change while another thread lists devices;
// readers copy the path under the lock and scan without holding it.
std::mutex root_lock;
std::string sysfs_root = "/sys";

// Four hexadecimal digits from a sysfs id file, lower case, or nothing.
std::optional<std::string> read_id(const std::string &path)
{
    auto text = read_file(path);
    if (!text) return std::nullopt;
    // Only the first line counts, and it must be exactly four digits: "04B4\n" gives "04b4", while
    // "4b4" or "04b4x" give nothing.
    std::string id = text->substr(0, text->find_first_of("\r\n"));
    if (id.size() != 4) return std::nullopt;
    for (char &c : id) {
        if (c >= 'A' && c <= 'F') c = char(c - 'A' + 'a');
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    }
    return id;
}

// On success out and count are set; if a copy fails, the strings copied so far and the array are
// freed through kesta_platform_strings_free with the count done, and out is left untouched. An
// empty list still allocates one slot, so the caller gets a non-null array with count 0.
bool give_texts(const std::vector<std::string> &texts, char ***out, int32_t *count)
{
    char **array = static_cast<char **>(kesta_malloc((texts.size() + 1) * sizeof(char *), __FILE__, __LINE__));
    if (!array) return false;
    for (size_t i = 0; i < texts.size(); ++i) {
        array[i] = copy_text(texts[i]);
        if (!array[i]) {
            kesta_platform_strings_free(array, int32_t(i));
            return false;
        }
    }
    *out = array;
    *count = int32_t(texts.size());
    return true;
}

}  // namespace

extern "C" {

KESTA_EXPORT void kesta_usb_set_sysfs_root(const char *root)
try {
    std::lock_guard<std::mutex> guard(root_lock);
    // A null root restores the default "/sys".
    sysfs_root = root ? root : "/sys";
} KESTA_ON_NO_MEMORY()

KESTA_EXPORT int kesta_usb_present_interfaces(char ***paths, int32_t *count)
try {
    if (!paths || !count) return 0;
    *paths = nullptr;
    *count = 0;
    std::string base;
    {
        std::lock_guard<std::mutex> guard(root_lock);
        base = sysfs_root + "/bus/usb/devices";
    }
    std::vector<std::string> found;
    // A missing or unreadable devices folder gives an empty list, and the call still returns 1.
    if (DIR *dir = opendir(base.c_str())) {
        while (struct dirent *e = readdir(dir)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            auto vid = read_id(base + "/" + name + "/idVendor");
            auto pid = read_id(base + "/" + name + "/idProduct");
            if (!vid || !pid) continue;  // interfaces and other entries carry no ids
            found.push_back("\\\\?\\usb#vid_" + *vid + "&pid_" + *pid + "#" + name +
                            "#{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
        }
        closedir(dir);
    }
    // Sorted so that the order does not depend on readdir.
    std::sort(found.begin(), found.end());
    return give_texts(found, paths, count) ? 1 : 0;
} KESTA_ON_NO_MEMORY(0)

KESTA_EXPORT int kesta_pcsc_list_readers(char ***readers, int32_t *count)
try {
    if (!readers || !count) return 0;
    *readers = nullptr;
    *count = 0;
    std::vector<std::string> names;
    SCARDCONTEXT ctx;
    LONG rc = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx);
    if (rc == SCARD_S_SUCCESS) {
        DWORD length = 0;
        // The first call asks only for the length; the second fills a buffer of NUL-separated
        // names ended by an empty one, at which the loop stops, as it does at the buffer's end.
        rc = SCardListReaders(ctx, nullptr, nullptr, &length);
        if (rc == SCARD_S_SUCCESS && length > 0) {
            std::vector<char> multi(length);
            rc = SCardListReaders(ctx, nullptr, multi.data(), &length);
            for (size_t at = 0; rc == SCARD_S_SUCCESS && at < multi.size() && multi[at];) {
                std::string name(&multi[at]);
                names.push_back(name);
                at += name.size() + 1;
            }
        }
        SCardReleaseContext(ctx);
        // "No readers" still means success with an empty list, as does a missing PC/SC service
        // below; any other failure returns 0.
        if (rc != SCARD_S_SUCCESS && rc != SCARD_E_NO_READERS_AVAILABLE) return 0;
    } else if (rc != SCARD_E_NO_SERVICE) {
        return 0;
    }
    return give_texts(names, readers, count) ? 1 : 0;
} KESTA_ON_NO_MEMORY(0)

KESTA_EXPORT int kesta_pcsc_card_present(const char *const *readers, int32_t count)
try {
    if (!readers || count <= 0) return 0;
    SCARDCONTEXT ctx;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS) return 0;
    std::vector<SCARD_READERSTATE> states(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        std::memset(&states[size_t(i)], 0, sizeof(SCARD_READERSTATE));
        // A null name is passed as "", and the UNAWARE state with a zero timeout makes the call
        // report the current state at once rather than wait for a change.
        states[size_t(i)].szReader = readers[i] ? readers[i] : "";
        states[size_t(i)].dwCurrentState = SCARD_STATE_UNAWARE;
    }
    LONG rc = SCardGetStatusChange(ctx, 0, states.data(), DWORD(count));
    SCardReleaseContext(ctx);
    if (rc != SCARD_S_SUCCESS) return 0;
    for (const auto &s : states)
        if (s.dwEventState & SCARD_STATE_PRESENT) return 1;
    return 0;
} KESTA_ON_NO_MEMORY(0)

}  // extern "C"
