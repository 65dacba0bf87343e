// The message layer's receiving side on hostile input. The first octet
// picks what the rest is:
// - even: a datagram sent to this process's broadcast socket. A marker
//   broadcast follows it; by the time the marker arrives, the datagram has
//   been dropped unless it was well formed (magic "KWM1", wparam and lparam
//   as 8 little-endian octets, name length, name of that length), and then
//   it arrived once as the number the name is registered under.
// - odd: the user's table of registered names. A name new to the process
//   is registered, and the table then holds it on the line its number
//   gives (0xC000 + line index).
#include <kesta/msglayer.h>
#include <kesta/platform.h>

#include "fuzz.h"

#include <QCoreApplication>
#include <QObject>

#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

namespace msg = kesta::msg;

namespace {

struct Seen {
    uint32_t message;
    uintptr_t wparam;
    intptr_t lparam;
};

QCoreApplication *app;
QObject *owner;
std::vector<Seen> seen;
uint32_t marker;
std::string runtime;

void send_raw(const unsigned char *data, size_t size)
{
    const std::string folder = runtime + "/broadcast";
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(sock >= 0);
    DIR *dir = opendir(folder.c_str());
    FUZZ_CHECK(dir);
    while (dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = folder + "/" + e->d_name;
        FUZZ_CHECK(path.size() < sizeof addr.sun_path);
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        sendto(sock, data, size, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    }
    closedir(dir);
    close(sock);
}

// Handles events until the marker with this wparam arrived (bounded).
bool until_marker(uintptr_t number)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        for (const Seen &s : seen)
            if (s.message == marker && s.wparam == number) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

uint64_t get64(const unsigned char *p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t(p[i]) << (8 * i);
    return v;
}

void datagram(const unsigned char *data, size_t size)
{
    static uintptr_t round = 0;
    seen.clear();
    send_raw(data, size);
    FUZZ_CHECK(msg::broadcast(marker, ++round, 0) == 1);
    FUZZ_CHECK(until_marker(round));
    std::vector<Seen> other;
    for (const Seen &s : seen)
        if (!(s.message == marker && s.wparam == round)) other.push_back(s);
    const bool formed = size >= 21 && size <= 21 + 255 && std::memcmp(data, "KWM1", 4) == 0 && size == 21u + data[20];
    uint32_t number = 0;
    if (formed) number = msg::register_message(std::string_view(reinterpret_cast<const char *>(data + 21), data[20]));
    if (!formed || number == 0) {
        FUZZ_CHECK(other.empty());
        return;
    }
    // The marker itself may be what the datagram named.
    if (number == marker) return;
    FUZZ_CHECK(other.size() == 1);
    FUZZ_CHECK(other[0].message == number);
    FUZZ_CHECK(other[0].wparam == uintptr_t(get64(data + 4)));
    FUZZ_CHECK(other[0].lparam == intptr_t(get64(data + 12)));
}

std::string lower(std::string s)
{
    for (char &c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

void table(const unsigned char *data, size_t size)
{
    static int round = 0;
    const std::string path = runtime + "/window-messages";
    fuzz::write_file(path, data, size);
    const std::string name = "Fuzz Name " + std::to_string(++round);
    const uint32_t number = msg::register_message(name);
    if (number == 0) return;  // a table that cannot be had
    FUZZ_CHECK(number >= 0xC000);
    std::ifstream in(path, std::ios::binary);
    std::string line;
    for (uint32_t i = 0; i <= number - 0xC000; ++i) FUZZ_CHECK(std::getline(in, line));
    FUZZ_CHECK(lower(line) == lower(name));  // the table may have had it in other case
    FUZZ_CHECK(msg::register_message(name) == number);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    fuzz::private_root();
    app = new QCoreApplication(*argc, *argv);
    owner = new QObject;
    msg::Handle window = msg::create_window(owner, [](uint32_t m, uintptr_t w, intptr_t l) -> intptr_t {
        seen.push_back({m, w, l});
        return 0;
    });
    if (!window || !msg::listen_broadcast(window)) std::abort();
    marker = msg::register_message("Fuzz Marker");
    if (!marker) std::abort();
    char *run = kesta_folder_get(KESTA_FOLDER_RUNTIME);
    if (!run) std::abort();
    runtime = run;
    kesta_free(run);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > (1u << 16)) return 0;
    if (data[0] & 1)
        table(data + 1, size - 1);
    else
        datagram(data + 1, size - 1);
    return 0;
}
