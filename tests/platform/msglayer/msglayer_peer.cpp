// The other process of the broadcast tests.
//   number <name>...               prints the registered number of each name, one a line
//   echo <name> <reply> [ms]       listens; on the first <name> message broadcasts
//                                  <reply> with wparam + 1 and lparam, prints it, exits;
//                                  exits with 5 after ms milliseconds (20,000) without one
//   send <name> <wparam>           broadcasts once; prints the number of processes reached
//   forge <name> <wparam> [uid]    hand-builds the datagram of a broadcast, connects to
//                                  every socket of the broadcast folder, then (with uid)
//                                  drops to that user and sends it; prints how many went out
#include "kesta/msglayer.h"
#include "kesta/platform.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <grp.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

int forge(const std::string &name, uint64_t wparam, long uid)
{
    char *run = kesta_folder_get(KESTA_FOLDER_RUNTIME);
    if (!run) return 3;
    std::string folder = std::string(run) + "/broadcast";
    kesta_free(run);
    // The wire form: "KWM1", wparam and lparam as 8 little-endian bytes, name length, name.
    std::string data = "KWM1";
    for (int i = 0; i < 8; ++i) data += static_cast<char>(wparam >> (8 * i));
    data.append(8, '\0');
    data += static_cast<char>(name.size());
    data += name;
    std::vector<int> socks;
    DIR *dir = opendir(folder.c_str());
    if (!dir) return 3;
    while (dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::string path = folder + "/" + e->d_name;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (path.size() >= sizeof addr.sun_path) continue;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        int s = socket(AF_UNIX, SOCK_DGRAM, 0);
        if (connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
            socks.push_back(s);
        else
            close(s);
    }
    closedir(dir);
    if (uid >= 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)
            return 4;
        prctl(PR_SET_DUMPABLE, 1);  // lets LeakSanitizer inspect the process at exit
    }
    int sent = 0;
    for (int s : socks) {
        if (send(s, data.data(), data.size(), 0) == static_cast<ssize_t>(data.size())) ++sent;
        close(s);
    }
    std::printf("%d\n", sent);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3) return 2;
    std::string mode = argv[1];
    std::string name = argv[2];
    if (mode == "number") {
        for (int i = 2; i < argc; ++i) std::printf("%u\n", kesta::msg::register_message(argv[i]));
        return 0;
    }
    if (mode == "forge" && argc >= 4)
        return forge(name, std::strtoull(argv[3], nullptr, 10), argc >= 5 ? std::atol(argv[4]) : -1);
    if (mode == "send" && argc >= 4) {
        uint32_t number = kesta::msg::register_message(name);
        std::printf("%d\n", kesta::msg::broadcast(number, std::strtoull(argv[3], nullptr, 10), 0));
        return 0;
    }
    if (mode == "echo" && argc >= 4) {
        QCoreApplication app(argc, argv);
        QObject owner;
        uint32_t wanted = kesta::msg::register_message(name);
        uint32_t reply = kesta::msg::register_message(argv[3]);
        auto window = kesta::msg::create_window(&owner, [&](uint32_t m, uintptr_t w, intptr_t l) -> intptr_t {
            if (m != wanted) return 0;
            std::printf("replied %d\n", kesta::msg::broadcast(reply, w + 1, l));
            std::fflush(stdout);
            QCoreApplication::quit();
            return 0;
        });
        if (!window || !kesta::msg::listen_broadcast(window)) return 3;
        std::printf("ready\n");
        std::fflush(stdout);
        QTimer::singleShot(argc >= 5 ? std::atoi(argv[4]) : 20000, &app, [] { QCoreApplication::exit(5); });
        int rc = app.exec();
        kesta::msg::release_window(window);
        return rc;
    }
    return 2;
}
