// USB arrival and removal notifications: a libudev monitor of "usb_device"
// devices, or, for tests, events injected by the process itself. Each
// monitor runs one thread that hands every event to its callback.
#include "internal.h"

#include <fcntl.h>
#include <libudev.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The caller owns it from kesta_usb_monitor_start until kesta_usb_monitor_stop frees it. A byte
// written to wake[1] breaks the thread's poll. In injected mode udev and monitor stay null, so the
// thread polls only the pipe.
struct kesta_usb_monitor {
    kesta_usb_event_fn fn = nullptr;
    void *context = nullptr;
    int wake[2] = {-1, -1};
    struct udev *udev = nullptr;
    struct udev_monitor *monitor = nullptr;
    std::mutex lock;  // the injected events
    // Pairs of arrival flag (1 or 0) and path, filled by kesta_usb_inject_event and emptied by
    // run, both under lock.
    std::deque<std::pair<int, std::string>> injected;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

namespace {

// Holds only injected-mode monitors. kesta_usb_monitor_stop removes a monitor under this lock
// before freeing it, so an injection never reaches a freed one.
std::mutex monitors_lock;
std::vector<kesta_usb_monitor *> monitors;
// Each monitor reads this once at start, so changing it leaves running monitors in their mode.
bool injected_source = false;

std::string interface_path(unsigned vendor, unsigned product, const char *port)
{
    char head[48];
    std::snprintf(head, sizeof head, "\\\\?\\usb#vid_%04x&pid_%04x#", vendor & 0xFFFF, product & 0xFFFF);
    return head + std::string(port ? port : "") + "#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
}

// Vendor and product of a udev event: ID_VENDOR_ID/ID_MODEL_ID when udev
// filled them, else the kernel's PRODUCT "vvvv/pppp/rrrr" (kept on removals).
bool ids_of(struct udev_device *d, unsigned *vendor, unsigned *product)
{
    const char *v = udev_device_get_property_value(d, "ID_VENDOR_ID");
    const char *p = udev_device_get_property_value(d, "ID_MODEL_ID");
    if (v && p) {
        *vendor = unsigned(std::strtoul(v, nullptr, 16));
        *product = unsigned(std::strtoul(p, nullptr, 16));
        return true;
    }
    const char *text = udev_device_get_property_value(d, "PRODUCT");
    // Both hex fields must convert: "1a2b/c/100" gives 0x1a2b and 0xc, and the third field is not
    // read.
    return text && std::sscanf(text, "%x/%x/", vendor, product) == 2;
}

void deliver_udev(kesta_usb_monitor *m)
{
    struct udev_device *d = udev_monitor_receive_device(m->monitor);
    if (!d) return;
    const char *action = udev_device_get_action(d);
    unsigned vendor = 0, product = 0;
    // Only "add" (1, told apart by its first letter) and "remove" (0) reach fn. Other actions and
    // devices without ids are dropped. The path pointer is valid only during the call.
    if (action && (!std::strcmp(action, "add") || !std::strcmp(action, "remove")) && ids_of(d, &vendor, &product)) {
        std::string path = interface_path(vendor, product, udev_device_get_sysname(d));
        m->fn(m->context, action[0] == 'a' ? 1 : 0, path.c_str());
    }
    udev_device_unref(d);
}

void run(kesta_usb_monitor *m)
{
    kesta_crash_thread_stack();  // an overflow in a callback still gets its report
    while (!m->stopping) {
        // The udev descriptor is polled only when a monitor exists; with a count of 1, poll
        // ignores fds[1]. The timeout of -1 sleeps until a wake byte or a udev event.
        struct pollfd fds[2] = {{m->wake[0], POLLIN, 0}, {m->monitor ? udev_monitor_get_fd(m->monitor) : -1, POLLIN, 0}};
        // A failed poll, such as one cut short by a signal, loops back and rechecks stopping
        // first.
        if (poll(fds, m->monitor ? 2 : 1, -1) < 0) continue;
        if (fds[0].revents & POLLIN) {
            char drain[64];
            // Reads until a short read, so every pending wake byte is consumed. Several injections
            // can share one wake-up, which is why the queue below is drained whole.
            while (read(m->wake[0], drain, sizeof drain) == sizeof drain) {
            }
        }
        for (;;) {
            std::pair<int, std::string> event;
            {
                std::lock_guard<std::mutex> guard(m->lock);
                // Once stopping is set, queued events are no longer delivered, so stop waits for
                // no backlog. fn runs with m->lock released.
                if (m->injected.empty() || m->stopping) break;
                event = std::move(m->injected.front());
                m->injected.pop_front();
            }
            m->fn(m->context, event.first, event.second.c_str());
        }
        // Takes at most one udev device per turn; others keep the descriptor readable, so the next
        // poll returns at once.
        if (m->monitor && (fds[1].revents & POLLIN) && !m->stopping) deliver_udev(m);
    }
}

// Serves both a half-built monitor in start and one whose thread has been joined. Each resource is
// checked, so any mix of null handles and -1 descriptors is released.
void destroy(kesta_usb_monitor *m)
{
    if (m->monitor) udev_monitor_unref(m->monitor);
    if (m->udev) udev_unref(m->udev);
    for (int fd : m->wake)
        if (fd >= 0) close(fd);
    delete m;
}

}  // namespace

extern "C" {

KESTA_EXPORT void kesta_usb_set_event_source(int injected)
try {
    std::lock_guard<std::mutex> guard(monitors_lock);
    injected_source = injected != 0;
} KESTA_ON_NO_MEMORY()

KESTA_EXPORT kesta_usb_monitor *kesta_usb_monitor_start(kesta_usb_event_fn fn, void *context)
try {
    if (!fn) return nullptr;
    auto *m = new (std::nothrow) kesta_usb_monitor;
    if (!m) return nullptr;
    m->fn = fn;
    m->context = context;
    bool injected;
    {
        std::lock_guard<std::mutex> guard(monitors_lock);
        injected = injected_source;
    }
    // O_NONBLOCK lets run drain the pipe to empty and keeps writers from blocking on a full pipe.
    bool ready = pipe2(m->wake, O_CLOEXEC | O_NONBLOCK) == 0;
    if (ready && !injected) {
        m->udev = udev_new();
        m->monitor = m->udev ? udev_monitor_new_from_netlink(m->udev, "udev") : nullptr;
        // Only whole USB devices of devtype "usb_device" are delivered, not their interfaces.
        ready = m->monitor && udev_monitor_filter_add_match_subsystem_devtype(m->monitor, "usb", "usb_device") >= 0 &&
                udev_monitor_enable_receiving(m->monitor) >= 0;
    }
    if (!ready) {
        destroy(m);
        return nullptr;
    }
    try {
        // push_back can throw after the thread has started. The catch then sets stopping, wakes
        // and joins the thread before destroy.
        m->thread = std::thread(run, m);
        std::lock_guard<std::mutex> guard(monitors_lock);
        if (injected) monitors.push_back(m);
    } catch (...) {
        if (m->thread.joinable()) {
            m->stopping = true;
            (void)!write(m->wake[1], "x", 1);
            m->thread.join();
        }
        destroy(m);
        return nullptr;
    }
    return m;
} KESTA_ON_NO_MEMORY(nullptr)

KESTA_EXPORT void kesta_usb_monitor_stop(kesta_usb_monitor *m)
try {
    if (!m) return;
    {
        std::lock_guard<std::mutex> guard(monitors_lock);
        monitors.erase(std::remove(monitors.begin(), monitors.end(), m), monitors.end());
    }
    // stopping is set before the wake byte, so the woken thread's loop check ends it. A failed
    // write on a full pipe still leaves a wake pending.
    m->stopping = true;
    (void)!write(m->wake[1], "x", 1);
    m->thread.join();
    // destroy runs only after join, so the thread never touches a freed monitor.
    destroy(m);
} KESTA_ON_NO_MEMORY()

KESTA_EXPORT int kesta_usb_inject_event(int arrival, const char *path)
try {
    if (!path) return 0;
    std::lock_guard<std::mutex> guard(monitors_lock);
    int reached = 0;
    for (kesta_usb_monitor *m : monitors) {
        {
            std::lock_guard<std::mutex> hold(m->lock);
            // Each registered monitor gets its own copy. The result counts them, and is 0 when
            // none is in injected mode.
            m->injected.emplace_back(arrival ? 1 : 0, path);
        }
        (void)!write(m->wake[1], "x", 1);
        ++reached;
    }
    return reached;
} KESTA_ON_NO_MEMORY(0)

}  // extern "C"
