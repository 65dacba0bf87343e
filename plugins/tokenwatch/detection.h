// Token detection: what keeps the device set equal to the tokens present.
// Requests come from USB notifications (a platform USB monitor), from the
// slot events of the PKCS #11 modules named in the device entries, and from
// the user's refresh. They are served one at a time, in order, by one
// detection thread; each request's slow reading runs on a worker with a
// time-out (DeviceSet::getAllDevice, onUsbChange). The detection dialog's
// window gets kMsgDetectBegin before and kMsgDetectEnd after each request;
// messages are posted, so no detection ever waits for the user interface.
// A USB device of an id that no driver entry lists may still be a token (a
// card reader of a CSP-level token, a new model of a known one): it gets a
// full detection kUnknownDeviceDelayMs after its notification, once its
// driver has had time to make it readable.
//
//   Detector detector;                     // time-outs of the device set
//   detector.setDialogWindow(dialogHandle);
//   detector.start();                      // thread, USB monitor, pollers
//   detector.refresh();                    // a full detection
//   ...
//   detector.stop();                       // everything joined
#ifndef KESTA_TOKENWATCH_DETECTION_H
#define KESTA_TOKENWATCH_DETECTION_H

#include "device_manager.h"

#include <kesta/msglayer.h>
#include <kesta/platform.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Window messages of the detection (WM_USER + n).
inline constexpr uint32_t kMsgRefresh = kesta::msg::kUserMessage + 102;       // frame: start a full detection
inline constexpr uint32_t kMsgDetectBegin = kesta::msg::kUserMessage + 106;   // dialog: a detection begins
inline constexpr uint32_t kMsgDetectEnd = kesta::msg::kUserMessage + 107;     // dialog: lparam 1 after an arrival
                                                                                // or a full detection, 0 after a removal
inline constexpr uint32_t kMsgDetectDone = kesta::msg::kUserMessage + 108;    // frame: forwarded kMsgDetectEnd
inline constexpr uint32_t kMsgDetectHide = kesta::msg::kUserMessage + 112;    // dialog: re-enable the owner, hide

// The vendor and product id of a USB interface path
// "\\?\USB#VID_vvvv&PID_pppp#..." (prefix and keys in any case, ids in
// hexadecimal of at most 20 digits); false when it is not one.
bool parseUsbDevicePath(std::string_view path, uint32_t *vendorId, uint32_t *productId);

// One poller thread per PKCS #11 module whose device entry (HKLM
// "SOFTWARE\KESTA\PKI\DEVICES\<name>") has "PKCS11DriverDLLPath" (REG_SZ)
// and "PKCS11DriverDLLUsage" (REG_DWORD) 1. A poller asks its module for
// slot events every pollMs and calls onEvent for each slot that answers.
// A module is initialised with its own locking and never finalised here:
// another part of the process (the PKCS #11 key provider) may hold it, and
// "already initialised" is as good as ready. A module that this process
// made ready here stays loaded until the process ends.
class Pkcs11Pollers {
public:
    Pkcs11Pollers();
    ~Pkcs11Pollers();
    Pkcs11Pollers(const Pkcs11Pollers &) = delete;
    Pkcs11Pollers &operator=(const Pkcs11Pollers &) = delete;
    // Reads the entries and starts the pollers; the number started.
    int start(std::function<void()> onEvent, int32_t pollMs = 500);
    // Stops and joins every poller.
    void stop();

private:
    struct Poller;
    void run(Poller *poller);

    std::function<void()> onEvent_;
    int32_t pollMs_ = 500;
    std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::vector<std::unique_ptr<Poller>> pollers_;
};

class Detector {
public:
    using Clock = std::chrono::steady_clock;
    // Where a detector reads the time and how its thread waits for the end
    // of an unknown device's wait: the steady clock unless a test puts in a
    // time of its own, which then decides when time moves and wakes the
    // thread (notifies `changed` with `hold`'s mutex held) when it does.
    class TimeSource {
    public:
        virtual ~TimeSource() = default;
        virtual Clock::time_point now() = 0;
        // The detection thread, with `hold` locked, has nothing to do before
        // `until` (Clock::time_point::max(): before it is woken). Returns
        // with `hold` locked once woken or at `until`.
        virtual void park(std::unique_lock<std::mutex> &hold, std::condition_variable &changed,
                          Clock::time_point until) = 0;
    };

    struct Timeouts {
        int32_t full = DeviceSet::kFullTimeoutMs;
        int32_t usb = DeviceSet::kUsbTimeoutMs;
        int32_t poll = 500;
    };
    // How long after the notification of a device of no known type its
    // full detection starts. Notifications during the wait join it and move
    // its end to their own time plus this delay, but a wait never lasts
    // longer than kUnknownDeviceMaxWaitMs: a steady stream of notifications
    // still gets a full detection that often, and its later notifications
    // another one after their own delay.
    static constexpr int32_t kUnknownDeviceDelayMs = 1500;
    static constexpr int32_t kUnknownDeviceMaxWaitMs = 5000;

    // What detectors start their USB monitor and their thread with: the
    // platform's monitor and std::thread unless a test puts in others (a
    // failing monitor start gives nullptr, a failing thread start throws
    // std::system_error). nullptr restores the real one.
    using MonitorStart = kesta_usb_monitor *(*)(kesta_usb_event_fn fn, void *context);
    using ThreadStart = std::thread (*)(std::function<void()> body);
    static void setStarters(MonitorStart monitor, ThreadStart thread);

    Detector() = default;
    explicit Detector(Timeouts timeouts, TimeSource *time = nullptr) : timeouts_(timeouts), time_(time) {}
    ~Detector() { stop(); }
    Detector(const Detector &) = delete;
    Detector &operator=(const Detector &) = delete;

    // The detection dialog's window (may be null): kMsgDetectBegin and
    // kMsgDetectEnd are posted to it.
    void setDialogWindow(kesta::msg::Handle window);
    // Starts the detection thread. registerMonitor then starts the USB
    // monitor (false when it cannot: no USB notifications) and the pollers.
    bool start();
    bool registerMonitor();
    // true while the thread runs (start succeeded, stop not called).
    bool isRunning();
    // Stops the monitor and the pollers and ends the thread after the
    // request it serves (queued ones are dropped); a request still reading
    // tokens after DeviceSet::kExitGraceMs is abandoned, and abandoned
    // workers are waited for only as long (DeviceSet::joinWorkers).
    void stop();

    // Queues a full detection; false when one is already queued (the
    // requests are one) or the detector is stopped. A request that comes
    // while a full detection runs is queued: it runs once after it.
    bool refresh();
    // A USB notification: a path of a known token's id queues a USB
    // detection. A path of any other id starts the wait for a full
    // detection; while that wait runs, further such notifications join it
    // (a burst gives one full detection, not one each), and at its end a
    // full detection that is queued and not yet begun serves it. The wait
    // runs on the detection thread, never on the caller's and never under
    // the set's lock. true when the notification leads to a detection;
    // false for an unreadable path or a stopped detector.
    bool onDeviceChange(bool arrival, const char *path);
    // Waits until no request is queued, waiting or served; false when time
    // ran out.
    bool waitIdle(int32_t timeoutMs);

private:
    struct Job {
        bool full = false;
        bool arrival = false;
        uint32_t vendorId = 0, productId = 0;
    };
    Clock::time_point now();
    void run();
    // Under lock_: a wait for a full detection that has ended queues it,
    // unless one is queued already, and starts the next wait when a
    // notification is still owed its own delay.
    void endWaitIfDue(Clock::time_point now);
    // Under lock_: begins the wait or moves its end to the latest
    // notification's due time, within the longest wait.
    void extendWait(Clock::time_point now);
    static void usbEvent(void *context, int arrival, const char *path);

    Timeouts timeouts_;
    TimeSource *time_ = nullptr;  // null: the steady clock
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Job> jobs_;
    bool serving_ = false;
    bool fullPending_ = false;
    bool waiting_ = false;     // a full detection is due at dueAt_
    Clock::time_point dueAt_;
    Clock::time_point waitSince_;  // when the wait began
    Clock::time_point owedAt_;     // the latest notification's time plus the delay
    bool running_ = false;
    std::thread thread_;
    std::atomic<kesta::msg::Handle> dialog_{nullptr};
    kesta_usb_monitor *monitor_ = nullptr;
    Pkcs11Pollers pollers_;
};

#endif
