// The three exports: tasks, their worker threads and the end of a transfer
// (rename of the partial file onto the target).
//
// Ownership: the caller's handle is a number, never an address, so a
// handle whose task has ended is recognised and never reused. The task
// itself is shared between the table of live tasks and its worker; the
// worker leaves the table when it ends, and StopDownload only asks for the
// stop and waits for that end. No thread is ever killed: a stop request
// ends every transfer at its next progress callback or block.
#include "download_file.h"

#include <kesta/downloader.h>
#include <kesta/util.h>

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>

namespace kesta::download {

namespace {

struct Registry {
    std::mutex mutex;
    std::map<uintptr_t, std::shared_ptr<Task>> tasks;
    uintptr_t next = 1;
};

// Never destroyed: workers may still run while the process exits.
Registry &registry()
{
    static Registry *r = new Registry;
    return *r;
}

bool to_utf8(const char16_t *text, std::string &out)
{
    kesta_ustring *s = kesta_ustring_newwcs(text, -1);
    char *bytes = nullptr;
    int32_t length = 0;
    bool ok = s && kesta_ustring_toutf8(s, &bytes, &length) == 1;
    if (ok) out.assign(bytes, size_t(length));
    kesta_free(bytes);
    kesta_ustring_free(s);
    return ok;
}

// A URL names its scheme: two or more characters of RFC 3986's scheme
// syntax before the first ':' (so "C:\x" and "/tmp/x" are paths).
bool scheme_of(const std::string &url, std::string &scheme)
{
    size_t colon = url.find(':');
    if (colon == std::string::npos || colon < 2) return false;
    for (size_t i = 0; i < colon; ++i) {
        char c = url[i];
        bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!alpha && !(i > 0 && other)) return false;
        scheme += char(alpha ? (c | 0x20) : c);
    }
    return true;
}

// The service of an address libcurl can parse; false for any other.
bool service_of(const std::string &url, const std::string &scheme, Service &service)
{
    if (scheme == "http") service = Service::Http;
    else if (scheme == "https") service = Service::Https;
    else if (scheme == "ftp") service = Service::Ftp;
    else if (scheme == "file") service = Service::File;
    else return false;
    CURLU *parsed = curl_url();
    bool ok = parsed && curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    curl_url_cleanup(parsed);
    return ok;
}

uint16_t draw_id()
{
    thread_local std::minstd_rand generator(std::random_device{}());
    return uint16_t(std::uniform_int_distribution<int>(0, 32767)(generator));
}

void run_transfer(Task &task)
{
    std::string url = trim(task.url);
    std::string scheme;
    if (!scheme_of(url, scheme)) return;  // a plain path: nothing at all
    Service service{};
    bool known = service_of(url, scheme, service);
    task.url = url;
    uint16_t id = task.id ? task.id : draw_id();
    DownloadFile transfer(task, id);
    transfer.Post(DOWNLOAD_MSG_START, id);
    if (task.stop.load() || !known) return;
    if (transfer.Transfer(service) != 1) return;
    // The finished file replaces the target in one step.
    bool placed = transfer.PlaceTarget();
    if (!placed) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        placed = transfer.PlaceTarget();
    }
    if (placed) std::remove(transfer.validator_path().c_str());
    transfer.Post(placed ? DOWNLOAD_MSG_FINISHED : DOWNLOAD_MSG_FAILED, 0);
}

void worker(uintptr_t handle, std::shared_ptr<Task> task)
{
    run_transfer(*task);
    {
        std::lock_guard<std::mutex> lock(registry().mutex);
        registry().tasks.erase(handle);
    }
    std::lock_guard<std::mutex> lock(task->mutex);
    task->ended = true;
    task->ended_signal.notify_all();
}

}  // namespace

}  // namespace kesta::download

using kesta::download::Task;
using kesta::download::registry;

extern "C" {

KESTA_EXPORT void *StartDownloadFileEx(const char16_t *url, const char16_t *target_path, void *window,
                                       uint32_t message, uint16_t task_id)
{
    if (!url || !target_path) return nullptr;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    try {
        auto task = std::make_shared<Task>();
        if (!kesta::download::to_utf8(url, task->url) || !kesta::download::to_utf8(target_path, task->target) ||
            task->target.empty())
            return nullptr;
        task->window = window;
        task->message = message;
        task->id = task_id;
        std::lock_guard<std::mutex> lock(registry().mutex);
        uintptr_t handle = registry().next++;
        registry().tasks.emplace(handle, task);
        try {
            std::thread(kesta::download::worker, handle, task).detach();
        } catch (const std::system_error &) {
            registry().tasks.erase(handle);
            return nullptr;
        }
        return reinterpret_cast<void *>(handle);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

KESTA_EXPORT void *StartDownloadFile(const char16_t *url, const char16_t *target_path, void *window,
                                     uint32_t message)
{
    return StartDownloadFileEx(url, target_path, window, message, 0);
}

KESTA_EXPORT int32_t StopDownload(void *handle)
{
    if (!handle) return -1;
    try {
        std::shared_ptr<Task> task;
        {
            std::lock_guard<std::mutex> lock(registry().mutex);
            auto it = registry().tasks.find(reinterpret_cast<uintptr_t>(handle));
            if (it == registry().tasks.end()) return 1;  // ended already, or stopped before
            task = it->second;
            registry().tasks.erase(it);
        }
        task->stop.store(true);
        std::unique_lock<std::mutex> lock(task->mutex);
        // A worker that does not end in time is left to end on its own; it
        // holds its share of the task.
        task->ended_signal.wait_for(lock, std::chrono::seconds(60), [&] { return task->ended; });
        return 1;
    } catch (...) {
        return -2;
    }
}

}  // extern "C"
