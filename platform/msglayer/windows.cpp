// Window handles: a table from issued numbers to the handler and a small
// QObject living in the owner's thread, through which messages are queued.
#include "kesta/msglayer.h"
#include "msglayer_internal.h"

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QThread>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace kesta::msg {
namespace {

struct Window {
    Handler handler;
    QPointer<QObject> owner;
    QObject *queue = nullptr;             // lives in the owner's thread; deleted with deleteLater
    QMetaObject::Connection owner_watch;  // releases the handle when the owner goes
    std::atomic<bool> released{false};
    bool listening = false;
    bool listening_at_release = false;
};

std::mutex g_mutex;  // guards the table and every use of a queue object
std::unordered_map<uintptr_t, std::shared_ptr<Window>> g_windows;
uintptr_t g_next = 1;
int g_listeners = 0;

uintptr_t key_of(Handle window) { return reinterpret_cast<uintptr_t>(window); }

// Runs f on the window's thread; g_mutex must be held so that the queue
// object cannot be deleted meanwhile. A call still queued when the queue
// object is deleted is dropped.
template <typename F>
void queue_call(const Window &w, F &&f)
{
    // Qt hands the call over under locks of its own that ThreadSanitizer
    // does not see; the call takes g_mutex, which the queuing thread held
    // while it built the call, before it reads what it carries.
    auto call = [f = std::forward<F>(f)]() mutable {
        { std::lock_guard lock(g_mutex); }
        f();
    };
    QMetaObject::invokeMethod(w.queue, std::move(call), Qt::QueuedConnection);
}

// Removes the handle; returns the window so that the caller can finish
// outside the lock. Must be called with g_mutex held.
std::shared_ptr<Window> take(uintptr_t key)
{
    auto it = g_windows.find(key);
    if (it == g_windows.end()) return nullptr;
    auto w = it->second;
    g_windows.erase(it);
    w->released = true;
    QObject::disconnect(w->owner_watch);
    // Calls still queued to the queue object are dropped with it.
    if (w->queue->thread() == QThread::currentThread())
        delete w->queue;
    else
        w->queue->deleteLater();
    w->queue = nullptr;
    w->listening_at_release = w->listening;
    if (w->listening) {
        w->listening = false;
        --g_listeners;
    }
    return w;
}

// Completes a send when the queued call is destroyed, whether it ran or was dropped.
struct Reply {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool delivered = false;
    intptr_t result = 0;
};
struct ReplyGuard {
    explicit ReplyGuard(std::shared_ptr<Reply> r) : reply(std::move(r)) {}
    ReplyGuard(const ReplyGuard &) = delete;
    ReplyGuard &operator=(const ReplyGuard &) = delete;
    std::shared_ptr<Reply> reply;
    ~ReplyGuard()
    {
        std::lock_guard lock(reply->m);
        reply->done = true;
        reply->cv.notify_all();
    }
};

}  // namespace

Handle create_window(QObject *owner, Handler handler)
{
    if (!owner || !handler) return nullptr;
    auto w = std::make_shared<Window>();
    w->handler = std::move(handler);
    w->owner = owner;
    auto *queue = new QObject;
    if (queue->thread() != owner->thread()) queue->moveToThread(owner->thread());
    std::lock_guard lock(g_mutex);
    uintptr_t key = g_next++ << 4 | 0x9;  // never a valid object address
    w->queue = queue;
    w->owner_watch = QObject::connect(owner, &QObject::destroyed, [key] {
        release_window(reinterpret_cast<Handle>(key));
    });
    g_windows.emplace(key, w);
    return reinterpret_cast<Handle>(key);
}

void release_window(Handle window)
{
    bool was_listening;
    {
        std::lock_guard lock(g_mutex);
        auto w = take(key_of(window));
        if (!w) return;
        was_listening = w->listening_at_release;
    }
    if (was_listening) receiver_sync();
}

QObject *window_object(Handle window)
{
    std::lock_guard lock(g_mutex);
    auto it = g_windows.find(key_of(window));
    if (it == g_windows.end() || !it->second->owner) return nullptr;
    QObject *owner = it->second->owner.data();
    return owner->thread() == QThread::currentThread() ? owner : nullptr;
}

bool is_window(Handle window)
{
    std::lock_guard lock(g_mutex);
    return g_windows.count(key_of(window)) != 0;
}

bool post(Handle window, uint32_t message, uintptr_t wparam, intptr_t lparam)
{
    std::lock_guard lock(g_mutex);
    auto it = g_windows.find(key_of(window));
    if (it == g_windows.end()) return false;
    std::shared_ptr<Window> w = it->second;
    queue_call(*w, [w, message, wparam, lparam] {
        if (!w->released) w->handler(message, wparam, lparam);
    });
    return true;
}

bool send(Handle window, uint32_t message, uintptr_t wparam, intptr_t lparam, intptr_t *result,
          int32_t timeout_ms)
{
    std::shared_ptr<Window> w;
    auto reply = std::make_shared<Reply>();
    {
        std::lock_guard lock(g_mutex);
        auto it = g_windows.find(key_of(window));
        if (it == g_windows.end()) return false;
        w = it->second;
        if (w->queue->thread() != QThread::currentThread()) {
            auto guard = std::make_shared<ReplyGuard>(reply);
            queue_call(*w, [w, guard, message, wparam, lparam] {
                if (w->released) return;
                intptr_t r = w->handler(message, wparam, lparam);
                std::lock_guard l(guard->reply->m);
                guard->reply->result = r;
                guard->reply->delivered = true;
            });
            w.reset();  // waited for below
        }
    }
    if (w) {  // the owner's own thread: the handler runs now
        intptr_t r = w->handler(message, wparam, lparam);
        if (result) *result = r;
        return true;
    }
    std::unique_lock lock(reply->m);
    auto done = [&] { return reply->done; };
    if (timeout_ms < 0)
        reply->cv.wait(lock, done);
    else if (!reply->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), done))
        return false;
    if (reply->delivered && result) *result = reply->result;
    return reply->delivered;
}

bool listen_broadcast(Handle window, bool on)
{
    {
        std::lock_guard lock(g_mutex);
        auto it = g_windows.find(key_of(window));
        if (it == g_windows.end()) return false;
        Window &w = *it->second;
        if (w.listening == on) return true;
        w.listening = on;
        g_listeners += on ? 1 : -1;
    }
    if (receiver_sync() || !on) return true;
    listen_broadcast(window, false);
    return false;
}

int listener_count()
{
    std::lock_guard lock(g_mutex);
    return g_listeners;
}

bool post_to_listeners(uint32_t message, uintptr_t wparam, intptr_t lparam)
{
    std::vector<Handle> targets;
    {
        std::lock_guard lock(g_mutex);
        for (auto &[key, w] : g_windows)
            if (w->listening) targets.push_back(reinterpret_cast<Handle>(key));
    }
    bool any = false;
    for (Handle h : targets) any = post(h, message, wparam, lparam) || any;
    return any;
}

}  // namespace kesta::msg
