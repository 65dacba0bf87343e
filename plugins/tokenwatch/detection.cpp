/*
 * Parses USB interface paths, runs one PKCS #11 slot poller per configured module, and serves the
 * Detector's request queue. Requests come in through refresh, onDeviceChange (called by the USB
 * monitor through usbEvent) and the pollers' onEvent, which calls refresh. Each request pushes a
 * Job onto jobs_ under lock_ and notifies changed_. One detection thread, run, takes jobs in order
 * and releases the lock while DeviceSet reads tokens. USB ids of no known type instead open a
 * timed wait (waiting_, dueAt_, owedAt_), which endWaitIfDue turns into one full detection. start
 * must come before registerMonitor, and stop tears down the monitor, then the pollers, then the
 * thread.
 */
#include "detection.h"

#include "log.h"

#include <kesta/platform.h>
#include <kesta/device.h>
#include <kesta/util.h>

#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

// Accepts one to 20 hex digits in either case, so "1a2B" gives 0x1A2B. Empty text or any other
// character returns false and leaves out untouched.
bool hexValue(std::string_view text, uint32_t *out)
{
    if (text.empty() || text.size() > 20) return false;
    uint64_t v = 0;
    for (char c : text) {
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) return false;
        v = v << 4 | uint64_t(d);
    }
    *out = uint32_t(v);
    return true;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        if (c != prefix[i]) return false;
    }
    return true;
}

// Modules a poller of this process made ready: they stay loaded and
// initialised, since another part of the process may have come to rely on
// them meanwhile.
std::mutex keptLock;
// Entries are only ever added (by run) and are never removed here.
std::vector<kesta_dso *> keptModules;

}  // namespace

bool parseUsbDevicePath(std::string_view path, uint32_t *vendorId, uint32_t *productId)
{
    if (!vendorId || !productId || !startsWithNoCase(path, "\\\\?\\USB#VID_")) return false;
    std::string_view rest = path.substr(12);
    size_t amp = rest.find('&');
    if (amp == std::string_view::npos || amp > 20) return false;
    uint32_t vendor = 0, product = 0;
    if (!hexValue(rest.substr(0, amp), &vendor)) return false;
    // rest keeps its '&' so that "&PID_" is matched whole.
    rest = rest.substr(amp);
    if (!startsWithNoCase(rest, "&PID_")) return false;
    rest = rest.substr(5);
    size_t hash = rest.find('#');
    if (hash == std::string_view::npos || hash > 20 || !hexValue(rest.substr(0, hash), &product)) return false;
    *vendorId = vendor;
    *productId = product;
    return true;
}

// ---------------------------------------------------------------------------
// PKCS #11 pollers

struct Pkcs11Pollers::Poller {
    std::string path;
    std::thread thread;
};

Pkcs11Pollers::Pkcs11Pollers() = default;
// Stops and joins every poller before onEvent_ and lock_ are destroyed.
Pkcs11Pollers::~Pkcs11Pollers() { stop(); }

int Pkcs11Pollers::start(std::function<void()> onEvent, int32_t pollMs)
{
    // A restart first joins the old pollers, so onEvent_ and pollMs_ never change under running
    // threads.
    stop();
    onEvent_ = std::move(onEvent);
    pollMs_ = pollMs;
    std::vector<std::string> paths;
    kesta_regkey *key = nullptr;
    if (kesta_reg_openkey(KESTA_HKEY_LOCAL_MACHINE, "SOFTWARE\\KESTA\\PKI\\DEVICES", 0, &key) != KESTA_REG_OK)
        return 0;
    char *name = nullptr;
    for (int32_t i = 0; kesta_reg_enumkey(key, i, &name) == KESTA_REG_OK; ++i) {
        std::string sub = std::string("SOFTWARE\\KESTA\\PKI\\DEVICES\\") + name;
        kesta_free(name);
        name = nullptr;
        kesta_regkey *entry = nullptr;
        if (kesta_reg_openkey(KESTA_HKEY_LOCAL_MACHINE, sub.c_str(), 0, &entry) != KESTA_REG_OK) continue;
        unsigned char text[1024];
        int type = 0;
        int32_t length = 0;
        // One byte is held back from the read, so the terminator written at text[length] fits.
        if (kesta_reg_queryvalue(entry, "PKCS11DriverDLLPath", &type, text, sizeof text - 1, &length) !=
            KESTA_REG_OK) {
            kesta_reg_closekey(entry);
            continue;
        }
        if (type != KESTA_REG_SZ) {
            TW_LOG(TW_LOG_WARNING, "The PKCS11DriverDLLPath type is not REG_SZ", type);
            kesta_reg_closekey(entry);
            continue;
        }
        text[length] = 0;
        unsigned char usage[10]{};
        int32_t usageLength = 0;
        if (kesta_reg_queryvalue(entry, "PKCS11DriverDLLUsage", &type, usage, sizeof usage, &usageLength) !=
            KESTA_REG_OK) {
            TW_LOG(TW_LOG_WARNING, "Failed to get the usage value", 0);
        } else if (type != KESTA_REG_DWORD) {
            TW_LOG(TW_LOG_WARNING, "The useage type is not REG_DWORD", 0);
        } else {
            uint64_t value = 0;
            // Assembles the DWORD from its bytes, low byte first, so bytes 01 00 00 00 give 1.
            // Only exactly 1 adds the module; a missing or mistyped usage leaves it out.
            for (int32_t b = usageLength - 1; b >= 0; --b) value = value << 8 | usage[b];
            if (value == 1) paths.emplace_back(reinterpret_cast<const char *>(text));
        }
        kesta_reg_closekey(entry);
    }
    kesta_reg_closekey(key);

    std::lock_guard<std::mutex> hold(lock_);
    // Cleared under lock_ before any thread starts, since each poller reads it under the same
    // lock.
    stopping_ = false;
    for (const auto &path : paths) {
        auto poller = std::make_unique<Poller>();
        poller->path = path;
        try {
            // pollers_ owns the Poller, and stop joins the thread before releasing it, so the
            // pointer given to run stays valid.
            poller->thread = std::thread(&Pkcs11Pollers::run, this, poller.get());
        } catch (const std::system_error &) {
            TW_LOG(TW_LOG_ERROR, "a PKCS #11 poller cannot be started", 0);
            // A poller whose thread failed is dropped, so the count returned covers running
            // threads only.
            continue;
        }
        pollers_.push_back(std::move(poller));
    }
    return int(pollers_.size());
}

void Pkcs11Pollers::stop()
{
    std::vector<std::unique_ptr<Poller>> ending;
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
        // Swapping under lock_ and joining outside it lets each poller take lock_, see stopping_
        // and leave its wait.
        ending.swap(pollers_);
    }
    // Wakes pollers waiting in wait_for at once rather than after up to pollMs.
    wake_.notify_all();
    for (auto &p : ending) p->thread.join();
}

void Pkcs11Pollers::run(Poller *poller)
{
    kesta_crash_thread_stack();  // an overflow here is reported too
    const std::string &path = poller->path;
    kesta_dso *library = kesta_dso_load(path.c_str());
    if (!library) {
        // Logs the text after the last '/'. With no '/', rfind gives npos, npos + 1 wraps to 0,
        // and the whole path is logged.
        TW_LOG(TW_LOG_WARNING, ("Failed to load driver--" + path.substr(path.rfind('/') + 1)).c_str(), errno);
        return;
    }
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(kesta_dso_getfunction(library, "C_GetFunctionList"));
    CK_FUNCTION_LIST *f = nullptr;
    if (!getList) {
        TW_LOG(TW_LOG_WARNING, "Failed to get procAdress", 0);
        kesta_dso_free(library);
        return;
    }
    if (getList(&f) != CKR_OK || !f) {
        TW_LOG(TW_LOG_WARNING, "Failed to get function list", 0);
        kesta_dso_free(library);
        return;
    }
    bool madeReady = false;
    // madeReady records whether any C_Initialize of this thread returned OK, including one after
    // another user finalised the module. "Already initialised" counts as usable but does not set
    // it.
    auto initialise = [&] {
        CK_C_INITIALIZE_ARGS args{};
        args.flags = CKF_OS_LOCKING_OK;
        CK_RV rv = f->C_Initialize(&args);
        madeReady = madeReady || rv == CKR_OK;
        return rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED;
    };
    if (!initialise()) {
        TW_LOG(TW_LOG_WARNING, "Failed to get initialize", 0);
        kesta_dso_free(library);
        return;
    }
    std::unique_lock<std::mutex> hold(lock_);
    // lock_ is held only to read stopping_ and to wait; module calls run without it, so a slow
    // module never holds up stop.
    while (!stopping_) {
        hold.unlock();
        CK_SLOT_ID slot = 0;
        // CKF_DONT_BLOCK makes the call return at once. Any result other than OK or "not
        // initialised" just leads to the next pollMs wait.
        CK_RV rv = f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr);
        if (rv == CKR_CRYPTOKI_NOT_INITIALIZED) {
            // The part of the process that made it ready has finalised it.
            initialise();
        } else if (rv == CKR_OK) {
            CK_SLOT_INFO info;
            // onEvent fires only when the reported slot answers C_GetSlotInfo and a callback was
            // given.
            if (f->C_GetSlotInfo(slot, &info) == CKR_OK && onEvent_) onEvent_();
        }
        hold.lock();
        // The predicate ends the wait early on stop, and skips it if stopping_ was set while the
        // lock was free.
        wake_.wait_for(hold, std::chrono::milliseconds(pollMs_), [&] { return stopping_; });
    }
    hold.unlock();
    // A module this thread initialised stays loaded and is recorded. One it found already
    // initialised is unloaded, since its state belongs to its other user.
    if (madeReady) {
        std::lock_guard<std::mutex> keep(keptLock);
        keptModules.push_back(library);
    } else {
        kesta_dso_free(library);
    }
}

// ---------------------------------------------------------------------------
// Detector

namespace {

std::thread startThread(std::function<void()> body)
{
    // Every detection thread sets up its crash stack before the body runs.
    return std::thread([body = std::move(body)] {
        kesta_crash_thread_stack();  // an overflow here is reported too
        body();
    });
}

// Atomic, so setStarters can swap the starters while detectors read them with load.
std::atomic<Detector::MonitorStart> monitorStarter{kesta_usb_monitor_start};
std::atomic<Detector::ThreadStart> threadStarter{startThread};

}  // namespace

void Detector::setStarters(MonitorStart monitor, ThreadStart thread)
{
    monitorStarter = monitor ? monitor : kesta_usb_monitor_start;
    threadStarter = thread ? thread : startThread;
}

void Detector::setDialogWindow(kesta::msg::Handle window) { dialog_ = window; }

bool Detector::isRunning()
{
    std::lock_guard<std::mutex> hold(lock_);
    return running_;
}

bool Detector::start()
{
    std::lock_guard<std::mutex> hold(lock_);
    // A second start while running returns true without a second thread.
    if (running_) return true;
    try {
        // The thread starts while start still holds lock_. run's first lock waits until start
        // returns, so it sees running_ true.
        thread_ = threadStarter.load()([this] { run(); });
    } catch (const std::system_error &) {
        TW_LOG(TW_LOG_ERROR, "CUSBKeyDetectDlg::DoWork failed.", 0);
        // running_ stays false and no thread exists.
        return false;
    }
    running_ = true;
    return true;
}

bool Detector::registerMonitor()
{
    TW_LOG(TW_LOG_TRACE, "CUSBKeyFrame::RegisterMonitor", 0);
    bool ok = true;
    // The monitor starts once; a later call only restarts the pollers. this is the callback
    // context, so stop ends the monitor before the Detector goes.
    if (!monitor_) {
        monitor_ = monitorStarter.load()(&Detector::usbEvent, this);
        if (!monitor_) {
            TW_LOG(TW_LOG_ERROR, "CUSBKeyFrame::RegisterMonitor EXIT error,error code is ", errno);
            ok = false;
        }
    }
    // Pollers start even when the monitor failed, so token slot events still arrive. Each event
    // asks for a full detection through refresh.
    pollers_.start([this] { refresh(); }, timeouts_.poll);
    if (ok) TW_LOG(TW_LOG_TRACE, "CUSBKeyFrame::RegisterMonitor successed.", 0);
    return ok;
}

void Detector::stop()
{
    // The monitor and pollers stop first, so no new request arrives after the queue is cleared.
    if (monitor_) {
        kesta_usb_monitor_stop(monitor_);
        monitor_ = nullptr;
    }
    pollers_.stop();
    std::thread ending;
    {
        std::lock_guard<std::mutex> hold(lock_);
        running_ = false;
        // Queued jobs and any pending unknown-device wait are dropped; the job being served is
        // not.
        jobs_.clear();
        fullPending_ = false;
        waiting_ = false;
        // thread_ is moved out under the lock, so a later start can create a new thread while this
        // one is joined.
        ending.swap(thread_);
    }
    changed_.notify_all();
    if (ending.joinable()) {
        // The request being served may finish within a short grace; one
        // still waiting for its worker then (a hung token) gives up as at
        // its time-out, so the end never waits for a token.
        bool idle;
        {
            std::unique_lock<std::mutex> hold(lock_);
            // Waits at most kExitGraceMs for the current request; run notifies changed_ when
            // serving_ drops.
            idle = changed_.wait_for(hold, std::chrono::milliseconds(DeviceSet::kExitGraceMs), [&] { return !serving_; });
        }
        // Abandoning is switched on only around the join, so the served request stops waiting for
        // its worker. It is switched off afterwards so later detections wait normally.
        if (!idle) DeviceSet::abandonWaits(true);
        ending.join();
        if (!idle) DeviceSet::abandonWaits(false);
    }
    DeviceSet::joinWorkers(DeviceSet::kExitGraceMs);
}

bool Detector::refresh()
{
    TW_LOG(TW_LOG_TRACE, "CUSBKeyFrame::RefreshUSBKey", 0);
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (!running_) return false;
        // At most one full detection is queued. fullPending_ is cleared when run takes the job, so
        // a refresh during a running full detection queues another.
        if (fullPending_) {
            TW_LOG(TW_LOG_TRACE, "do work thread is not null", 0);
            return false;
        }
        fullPending_ = true;
        // Fields are full, arrival, vendor, product. A full detection counts as an arrival for
        // kMsgDetectEnd's lparam.
        jobs_.push_back(Job{true, true, 0, 0});
    }
    changed_.notify_all();
    return true;
}

bool Detector::onDeviceChange(bool arrival, const char *path)
{
    TW_LOG(TW_LOG_TRACE, "CUSBKeyFrame::OnDeviceChange", 0);
    uint32_t vendor = 0, product = 0;
    // A null or unparsable path returns false before the type lookup.
    if (!path || !parseUsbDevicePath(path, &vendor, &product)) return false;
    int32_t *types = nullptr;
    int32_t count = 0;
    int32_t rc = KestaPKICryptoGetTypeFromUsbInfo(int32_t(vendor), int32_t(product), &types, &count);
    KestaPKICryptoFreeMemory(types);
    // Known only when the lookup returns 1 with at least one type; types is freed at once since
    // only the count matters.
    const bool known = rc == 1 && count > 0;
    bool waitStarted = false;
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (!running_) return false;
        if (known) {
            jobs_.push_back(Job{false, arrival, vendor, product});
        } else {
            // No driver entry lists the id, yet the device may be a token
            // (a reader of a CSP-level token, a new model): a full
            // detection reads every token once its driver has had time to
            // make it readable. The detection thread does the waiting.
            const Clock::time_point now = this->now();
            // A wait already past dueAt_, where run has not yet woken, is ended first. This
            // notification then opens a fresh wait instead of stretching an overdue one.
            endWaitIfDue(now);
            waitStarted = !waiting_;
            // Worked example: notifications at t=0 and t=1000 ms leave owedAt_ at 2500 and dueAt_
            // at min(2500, 0+5000) = 2500.
            owedAt_ = now + std::chrono::milliseconds(kUnknownDeviceDelayMs);
            extendWait(now);
        }
    }
    changed_.notify_all();
    if (waitStarted)
        TW_LOG(TW_LOG_TRACE, "no device type for this USB id: a full detection follows after ms ", kUnknownDeviceDelayMs);
    TW_LOG(TW_LOG_TRACE, "CUSBKeyFrame::OnDeviceChange successed.", 0);
    return true;
}

void Detector::endWaitIfDue(Clock::time_point now)
{
    // Called on each turn of run and before each unknown-id notification; nothing changes until
    // now reaches dueAt_.
    if (!waiting_ || now < dueAt_) return;
    waiting_ = false;
    // A full detection still queued begins after now, so it serves the
    // wait; a running one may have read past the device.
    if (!fullPending_) {
        fullPending_ = true;
        jobs_.push_back(Job{true, true, 0, 0});
    }
    // The wait ended at its longest: the notifications that came late in
    // it are still owed a detection after their own delay.
    if (owedAt_ > now) extendWait(now);
}

void Detector::extendWait(Clock::time_point now)
{
    if (!waiting_) {
        waiting_ = true;
        waitSince_ = now;
    }
    // Takes the earlier of the latest owed time and the cap waitSince_ + kUnknownDeviceMaxWaitMs.
    dueAt_ = std::min(owedAt_, waitSince_ + std::chrono::milliseconds(kUnknownDeviceMaxWaitMs));
}

void Detector::usbEvent(void *context, int arrival, const char *path)
{
    // Runs on the monitor's thread; the result is dropped.
    static_cast<Detector *>(context)->onDeviceChange(arrival != 0, path);
}

bool Detector::waitIdle(int32_t timeoutMs)
{
    std::unique_lock<std::mutex> hold(lock_);
    // An open unknown-device wait counts as busy even with no job queued.
    return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                             [&] { return jobs_.empty() && !serving_ && !waiting_; });
}

// When a test TimeSource is set, it replaces the steady clock in all wait arithmetic.
Detector::Clock::time_point Detector::now() { return time_ ? time_->now() : Clock::now(); }

void Detector::run()
{
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        // Checked before running_, so a due wait becomes a job on the next turn even while idle.
        endWaitIfDue(now());
        if (!running_) break;
        if (jobs_.empty()) {
            // Sleeps until notified, or until dueAt_ while a wait is open. Any wake-up, spurious
            // ones included, loops back to recheck.
            if (time_) time_->park(hold, changed_, waiting_ ? dueAt_ : Clock::time_point::max());
            else if (waiting_) changed_.wait_until(hold, dueAt_);
            else changed_.wait(hold);
            continue;
        }
        Job job = jobs_.front();
        jobs_.pop_front();
        // Set before the lock is released, so waitIdle and stop see a request in progress.
        serving_ = true;
        // A refresh asked for from now on may see a token change this
        // detection has already read past: it is queued to run after it.
        if (job.full) fullPending_ = false;
        hold.unlock();

        // Posting never waits for the window. dialog_ is atomic because setDialogWindow may change
        // it from another thread.
        kesta::msg::post(dialog_.load(), kMsgDetectBegin, 0, 0);
        if (job.full) {
            TW_LOG(TW_LOG_TRACE, "CUSBKeyDetectDlg::StartDetect begin", 0);
            DeviceSet::theDeviceSet().getAllDevice(timeouts_.full);
        } else {
            DeviceSet::theDeviceSet().onUsbChange(int32_t(job.vendorId), int32_t(job.productId), job.arrival,
                                                  timeouts_.usb);
        }
        // lparam is 1 after a full detection or an arrival, and 0 after a removal.
        kesta::msg::post(dialog_.load(), kMsgDetectEnd, 0, job.full || job.arrival ? 1 : 0);

        hold.lock();
        serving_ = false;
        changed_.notify_all();
    }
    // After the loop, waiters are woken so stop's grace wait returns at once.
    serving_ = false;
    changed_.notify_all();
}
