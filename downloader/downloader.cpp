// The three exports: tasks, their worker threads and the end of a transfer
// (rename of the partial file onto the target).
//
// Ownership: the caller's handle is a number, never an address, so a
// handle whose task has ended is recognised and never reused. The task
// itself is shared between the table of live tasks and its worker; the
// worker leaves the table when it ends, and StopDownload only asks for the
// stop and waits for that end. No thread is ever killed: a stop request
// ends every transfer at its next progress callback or block.
//
// Workers are never detached: an ended one is joined when the next task
// starts, and when the process exits (or the library is unloaded) every
// running one is stopped, silenced and joined before the TLS and network
// libraries beneath it are torn down.
#include "download_file.h"

#include <kesta/platform.h>
#include <kesta/downloader.h>
#include <kesta/util.h>

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>

namespace kesta::download {

namespace {

struct Worker {
    std::shared_ptr<Task> task;
    std::thread thread;
};

struct Registry {
    std::mutex mutex;
    std::map<uintptr_t, std::shared_ptr<Task>> tasks;
    std::list<Worker> workers;  // not yet joined
    uintptr_t next = 1;
    bool exiting = false;       // no task starts any more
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
    // The finished file replaces the target in one step, under the partial
    // file's lock: no other task for this target takes the file up before
    // it is the target.
    bool placed = transfer.PlaceTarget();
    if (!placed) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        placed = transfer.PlaceTarget();
    }
    if (placed) std::remove(transfer.validator_path().c_str());
    transfer.Release();
    transfer.Post(placed ? DOWNLOAD_MSG_FINISHED : DOWNLOAD_MSG_FAILED, 0);
}

bool ended(Task &task)
{
    std::lock_guard<std::mutex> lock(task.mutex);
    return task.ended;
}

// Joins the workers that have ended; the registry's lock is held. A worker
// takes that lock only before it marks its end, so none waits for it here.
void join_ended(Registry &r)
{
    for (auto it = r.workers.begin(); it != r.workers.end();) {
        if (ended(*it->task)) {
            it->thread.join();
            it = r.workers.erase(it);
        } else {
            ++it;
        }
    }
}

// Longest wait at the end of the process for the running transfers: each
// looks at its stop request at least once a second.
constexpr auto kExitWait = std::chrono::seconds(20);

// At exit, and at the library's unload: stop every running task, post
// nothing more (the caller's windows are going away), and join the workers.
// Registered after libcurl (and with it the TLS library) has started, so it
// runs before their own end.
void stop_all_at_exit()
{
    std::list<Worker> workers;
    {
        std::lock_guard<std::mutex> lock(registry().mutex);
        registry().exiting = true;
        workers.swap(registry().workers);
    }
    for (Worker &w : workers) {
        w.task->quiet.store(true);
        w.task->stop.store(true);
    }
    auto until = std::chrono::steady_clock::now() + kExitWait;
    for (Worker &w : workers) {
        std::unique_lock<std::mutex> lock(w.task->mutex);
        bool done = w.task->ended_signal.wait_until(lock, until, [&] { return w.task->ended; });
        lock.unlock();
        // One that does not end in time is left to the end of the process
        // rather than waited for without bound.
        if (done)
            w.thread.join();
        else
            w.thread.detach();
    }
}

void worker(uintptr_t handle, std::shared_ptr<Task> task)
{
    kesta_crash_thread_stack();  // an overflow here is reported too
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
    static std::once_flag at_exit;
    std::call_once(at_exit, [] { std::atexit(kesta::download::stop_all_at_exit); });
    try {
        auto task = std::make_shared<Task>();
        if (!kesta::download::to_utf8(url, task->url) || !kesta::download::to_utf8(target_path, task->target) ||
            task->target.empty())
            return nullptr;
        task->window = window;
        task->message = message;
        task->id = task_id;
        std::lock_guard<std::mutex> lock(registry().mutex);
        if (registry().exiting) return nullptr;
        kesta::download::join_ended(registry());
        uintptr_t handle = registry().next++;
        registry().tasks.emplace(handle, task);
        try {
            registry().workers.push_back({task, std::thread()});
            registry().workers.back().thread = std::thread(kesta::download::worker, handle, task);
        } catch (const std::system_error &) {
            registry().workers.pop_back();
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
