// USB notifications: injected events reach every running monitor on its own
// thread, in order; a stopped monitor gets nothing more; the libudev source
// starts and stops where the kernel's netlink socket can be opened.
#include <kesta/platform.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Collects one monitor's callbacks. Each event is stored as "+path" for an arrival and "-path"
// otherwise, and thread keeps the id of the thread that ran the latest callback. The lock guards
// every field, since callbacks arrive on the monitor's thread.
struct Seen {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> events;
    std::thread::id thread;

    static void callback(void *context, int arrival, const char *path)
    {
        auto *s = static_cast<Seen *>(context);
        std::lock_guard<std::mutex> guard(s->lock);
        s->thread = std::this_thread::get_id();
        s->events.push_back((arrival ? "+" : "-") + std::string(path));
        s->changed.notify_all();
    }
    // Waits up to 5 seconds for at least n events; returns false on time-out.
    bool wait_for(size_t n)
    {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, std::chrono::seconds(5), [&] { return events.size() >= n; });
    }
};

const char *kPath = "\\\\?\\usb#vid_096e&pid_0702#1-2#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";

// Source 1 selects injected events. inject_event returns how many running monitors it reached: 2
// with both running, 1 after ma stops, 0 after both stop. A null callback or a null path is
// refused, and the source is reset to 0 at the end.
TEST(UsbMonitor, InjectedEventsReachEveryMonitorInOrder)
{
    kesta_usb_set_event_source(1);
    Seen a, b;
    kesta_usb_monitor *ma = kesta_usb_monitor_start(Seen::callback, &a);
    kesta_usb_monitor *mb = kesta_usb_monitor_start(Seen::callback, &b);
    ASSERT_TRUE(ma && mb);
    EXPECT_EQ(kesta_usb_inject_event(1, kPath), 2);
    EXPECT_EQ(kesta_usb_inject_event(0, kPath), 2);
    EXPECT_EQ(kesta_usb_inject_event(1, "x"), 2);
    ASSERT_TRUE(a.wait_for(3));
    ASSERT_TRUE(b.wait_for(3));
    for (Seen *s : {&a, &b}) {
        std::lock_guard<std::mutex> guard(s->lock);
        EXPECT_EQ(s->events, (std::vector<std::string>{"+" + std::string(kPath), "-" + std::string(kPath), "+x"}));
        EXPECT_NE(s->thread, std::this_thread::get_id());
    }
    kesta_usb_monitor_stop(ma);
    EXPECT_EQ(kesta_usb_inject_event(0, kPath), 1);
    ASSERT_TRUE(b.wait_for(4));
    kesta_usb_monitor_stop(mb);
    EXPECT_EQ(kesta_usb_inject_event(0, kPath), 0);
    // a still holds exactly 3 events, so nothing reached it after it was stopped.
    std::lock_guard<std::mutex> guard(a.lock);
    EXPECT_EQ(a.events.size(), 3u);
    EXPECT_EQ(kesta_usb_monitor_start(nullptr, nullptr), nullptr);
    EXPECT_EQ(kesta_usb_inject_event(1, nullptr), 0);
    kesta_usb_set_event_source(0);
}

// A burst of events from several threads: each arrives exactly once.
TEST(UsbMonitor, BurstsLoseNothing)
{
    // Four threads each send 100 distinct "t:i" paths. A count of 400 with no duplicates after
    // sorting means each event arrived exactly once.
    kesta_usb_set_event_source(1);
    Seen s;
    kesta_usb_monitor *m = kesta_usb_monitor_start(Seen::callback, &s);
    ASSERT_TRUE(m);
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t)
        senders.emplace_back([t] {
            for (int i = 0; i < 100; ++i) kesta_usb_inject_event(i & 1, (std::to_string(t) + ":" + std::to_string(i)).c_str());
        });
    for (auto &t : senders) t.join();
    ASSERT_TRUE(s.wait_for(400));
    kesta_usb_monitor_stop(m);
    std::lock_guard<std::mutex> guard(s.lock);
    EXPECT_EQ(s.events.size(), 400u);
    std::vector<std::string> sorted = s.events;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
    kesta_usb_set_event_source(0);
}

// With the default source, a start that fails is a skip, not a failure. Injection reaches 0
// monitors, because this monitor does not listen to the injected source.
TEST(UsbMonitor, UdevSourceStartsAndStops)
{
    Seen s;
    kesta_usb_monitor *m = kesta_usb_monitor_start(Seen::callback, &s);
    if (!m) GTEST_SKIP() << "no netlink socket for libudev here";
    EXPECT_EQ(kesta_usb_inject_event(1, kPath), 0);  // not an injected-source monitor
    kesta_usb_monitor_stop(m);
}

}  // namespace
