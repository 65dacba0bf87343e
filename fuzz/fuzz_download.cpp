// The downloader's handling of HTTP answers (status, validators,
// Content-Range) against a loopback peer that sends the input's bytes as
// its answer. Input: one octet k, two octets n, then the answer to a fresh
// download (n octets) and the answer to a resumed one (the rest); before the
// resumed download the target's partial file holds k + 1 octets and its
// validator is the strong ETag "fuzz". Every request goes to the peer (it is
// the HTTP proxy too, so redirects to any host end there).
// - Each task posts exactly one final message, last, and never "stopped";
//   "finished" means the target is in place and the partial file gone,
//   anything else leaves no target.
// - The resumed request asks for the bytes from k + 1 on, If-Range "fuzz".
// - A 4xx or 5xx answer never finishes a download; a 206 answer finishes a
//   resumed one only with a Content-Range from exactly k + 1, and then the
//   target begins with the partial file's octets.
#include <kesta/downloader.h>
#include <kesta/msglayer.h>

#include "fuzz.h"

#include <QCoreApplication>
#include <QObject>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kMessage = 0x0400 + 77;

// The peer: answers every connection with the current answer.
class Peer {
public:
    Peer()
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            listen(listener_, 16) != 0 || getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            std::abort();
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { run(); });
        thread_.detach();
    }
    int port() const { return port_; }
    void set(std::string answer)
    {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
        requests_.clear();
    }
    std::vector<std::string> requests()
    {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void run()
    {
        for (;;) {
            int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string request;
            char buf[4096];
            pollfd p{c, POLLIN, 0};
            while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536 && poll(&p, 1, 2000) == 1) {
                ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                request.append(buf, size_t(n));
            }
            std::string answer;
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
                answer = answer_;
            }
            for (size_t at = 0; at < answer.size();) {
                ssize_t n = send(c, answer.data() + at, answer.size() - at, MSG_NOSIGNAL);
                if (n <= 0) break;
                at += size_t(n);
            }
            shutdown(c, SHUT_WR);
            while (poll(&p, 1, 2000) == 1 && recv(c, buf, sizeof buf, 0) > 0) {
            }
            close(c);
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::string answer_;
    std::vector<std::string> requests_;
};

Peer *peer;
QCoreApplication *app;
QObject *owner;
kesta::msg::Handle window;
std::vector<uint16_t> codes;
std::string folder;

bool exists(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool is_final(uint16_t code)
{
    return code == DOWNLOAD_MSG_FINISHED || code == DOWNLOAD_MSG_FAILED || code == DOWNLOAD_MSG_STOPPED;
}

// Runs one download against the answer; the final code.
uint16_t download(const std::string &target, const std::string &answer)
{
    peer->set(answer);
    codes.clear();
    const std::string url = "http://127.0.0.1:" + std::to_string(peer->port()) + "/fuzz.bin";
    const std::u16string wurl(url.begin(), url.end()), wtarget(target.begin(), target.end());
    void *task = StartDownloadFileEx(wurl.c_str(), wtarget.c_str(), window, kMessage, 1);
    FUZZ_CHECK(task);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int finals = 0;
    while (std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        finals = 0;
        for (uint16_t c : codes) finals += is_final(c);
        if (finals) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FUZZ_CHECK(finals == 1);
    FUZZ_CHECK(StopDownload(task) == 1);  // the task has ended: changes nothing
    QCoreApplication::processEvents();
    finals = 0;
    for (uint16_t c : codes) finals += is_final(c);
    FUZZ_CHECK(finals == 1 && is_final(codes.back()));
    FUZZ_CHECK(codes.back() != DOWNLOAD_MSG_STOPPED);
    const bool finished = codes.back() == DOWNLOAD_MSG_FINISHED;
    FUZZ_CHECK(exists(target) == finished);
    if (finished) FUZZ_CHECK(!exists(target + DOWNLOAD_PARTIAL_SUFFIX));
    return codes.back();
}

// The status of an answer that starts with a plain status line; 0 otherwise.
int status_of(const std::string &answer)
{
    if (answer.size() < 12 || (answer.compare(0, 9, "HTTP/1.1 ") != 0 && answer.compare(0, 9, "HTTP/1.0 ") != 0))
        return 0;
    int status = 0;
    for (size_t i = 9; i < 12; ++i) {
        if (answer[i] < '0' || answer[i] > '9') return 0;
        status = status * 10 + (answer[i] - '0');
    }
    return status;
}

// Whether the head of the answer has a Content-Range line whose value begins
// "bytes <offset>-", read as HTTP readers (libcurl, and the downloader over
// it) read a head: a line ends at a line feed, with or without a carriage
// return before it; the head ends at the first empty line; the name is
// matched without regard to case; blanks, tabs and carriage returns before
// the value do not count. A line that begins with a blank or a tab goes on
// from the one before (libcurl releases that unfold such lines).
bool ranges_from(const std::string &answer, size_t offset)
{
    const std::string name = "content-range:";
    const std::string from = "bytes " + std::to_string(offset) + "-";
    std::vector<std::string> fields;
    for (size_t at = answer.find('\n'); at != std::string::npos;) {  // past the status line
        const size_t end = answer.find('\n', at + 1);
        const std::string line = answer.substr(at + 1, end == std::string::npos ? end : end - at - 1);
        if (line.empty() || line == "\r") break;
        if ((line[0] == ' ' || line[0] == '\t') && !fields.empty())
            fields.back() += line;
        else
            fields.push_back(line);
        at = end;
    }
    for (const std::string &field : fields) {
        if (field.size() < name.size() || strncasecmp(field.c_str(), name.c_str(), name.size()) != 0) continue;
        size_t v = name.size();
        while (v < field.size() && (field[v] == ' ' || field[v] == '\t' || field[v] == '\r')) ++v;
        if (field.compare(v, from.size(), from) == 0) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    fuzz::private_root();
    folder = std::getenv("KESTA_ROOT");
    peer = new Peer;
    const std::string proxy = "http://127.0.0.1:" + std::to_string(peer->port());
    setenv("http_proxy", proxy.c_str(), 1);
    setenv("https_proxy", proxy.c_str(), 1);
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
    app = new QCoreApplication(*argc, *argv);
    owner = new QObject;
    window = kesta::msg::create_window(owner, [](uint32_t m, uintptr_t w, intptr_t) -> intptr_t {
        if (m == kMessage) codes.push_back(uint16_t(w & 0xffff));
        return 0;
    });
    if (!window) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3 || size > (1u << 18)) return 0;
    fuzz::Input in(data, size);
    const size_t kept = size_t(in.byte()) + 1;
    auto [fresh, fresh_length] = in.part();
    const std::string first(reinterpret_cast<const char *>(fresh), size_t(fresh_length));
    const std::string second(reinterpret_cast<const char *>(in.data()), size_t(in.size()));
    const std::string target = folder + "/fuzz.bin", partial = target + DOWNLOAD_PARTIAL_SUFFIX;

    std::remove(target.c_str());
    std::remove(partial.c_str());
    std::remove((partial + ".id").c_str());
    uint16_t code = download(target, first);
    if (status_of(first) >= 400) FUZZ_CHECK(code != DOWNLOAD_MSG_FINISHED);

    // A partial file of a source whose validator is the strong ETag "fuzz".
    std::remove(target.c_str());
    const std::string partial_bytes(kept, 'p');
    {
        std::ofstream(partial, std::ios::binary | std::ios::trunc) << partial_bytes;
        std::ofstream(partial + ".id", std::ios::binary | std::ios::trunc) << "\"fuzz\"";
    }
    code = download(target, second);
    const std::vector<std::string> requests = peer->requests();
    FUZZ_CHECK(!requests.empty());
    FUZZ_CHECK(requests[0].find("\r\nRange: bytes=" + std::to_string(kept) + "-\r\n") != std::string::npos);
    FUZZ_CHECK(requests[0].find("\r\nIf-Range: \"fuzz\"\r\n") != std::string::npos);
    const int status = status_of(second);
    if (status >= 400) FUZZ_CHECK(code != DOWNLOAD_MSG_FINISHED);
    if (status == 206 && code == DOWNLOAD_MSG_FINISHED) {
        FUZZ_CHECK(ranges_from(second, kept));
        FUZZ_CHECK(fuzz::read_file(target).compare(0, kept, partial_bytes) == 0);
    }
    return 0;
}
