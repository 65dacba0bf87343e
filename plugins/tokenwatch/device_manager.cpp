/*
 * Keeps the process-wide token set and brings it up to date from detections. Adding or removing a
 * token runs under the recursive lock together with registering or unregistering its certificates,
 * a token event record and a broadcast. Detection reads tokens on a worker thread through
 * readOnWorker, and the caller waits up to a time-out. It then applies the result under the lock,
 * or parks the worker in a shared list, which joinWorkers later joins or detaches. abandonWaits
 * wakes waits in progress, so the plug-in's end need not sit out their time-outs.
 */
#include "device_manager.h"

#include "log.h"
#include "token_event_log.h"

#include <kesta/platform.h>
#include <kesta/msglayer.h>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <system_error>
#include <thread>

DeviceSet &DeviceSet::theDeviceSet()
{
    static DeviceSet set;
    return set;
}

DeviceList DeviceSet::devices()
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // Returns a copy of the list, so the caller can walk it after the lock is released.
    return devices_;
}

DevicePtr DeviceSet::deviceAt(int index)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // A negative or too-large index gives an empty pointer; with 3 devices, index 3 gives none.
    return index >= 0 && size_t(index) < devices_.size() ? devices_[size_t(index)] : DevicePtr();
}

int DeviceSet::addDevices(const DeviceList &list)
{
    if (list.empty()) return 0;
    std::lock_guard<std::recursive_mutex> hold(lock_);
    for (const auto &d : list) addDevice(d);
    // Counts every entry given, including null entries and tokens already held that addDevice
    // skipped.
    return int(list.size());
}

void DeviceSet::addDevice(const DevicePtr &device)
{
    // The lock is recursive because addDevices, getAllDevice and onUsbChange already hold it when
    // they call this.
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // Duplicates are judged by isSameToken, so a freshly read object of a held token is skipped.
    if (!device || containsDevice(device)) return;
    device->regCerts();
    TokenEventLog &log = TokenEventLog::instance();
    // The record is written only when the log lock is gained; otherwise the token is still added,
    // without a record.
    if (log.lock()) {
        log.appendRecord(true, *device);
        log.unlock();
    }
    devices_.push_back(device);
    announce();
}

void DeviceSet::removeDevices(const DeviceList &list)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    for (auto it = list.rbegin(); it != list.rend(); ++it) removeDevice(*it);
}

void DeviceSet::removeDevice(const DevicePtr &device)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    const int at = indexOf(device);
    if (at < 0) return;
    device->unregCerts();
    TokenEventLog &log = TokenEventLog::instance();
    if (log.lock()) {
        log.appendRecord(false, *device);
        log.unlock();
    }
    // The index is still valid because it was found under this same lock hold.
    devices_.erase(devices_.begin() + at);
    announce();
}

int DeviceSet::indexOf(const DevicePtr &device)
{
    if (!device) return -1;
    std::lock_guard<std::recursive_mutex> hold(lock_);
    for (size_t i = 0; i < devices_.size(); ++i)
        if (devices_[i]->isSameToken(*device)) return int(i);
    return -1;
}

bool DeviceSet::containsDevice(const DevicePtr &device) { return indexOf(device) >= 0; }

int DeviceSet::devicesOfTypes(const std::vector<int32_t> &types, DeviceList &out)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    for (const auto &d : devices_)
        if (d->getType() != -1 && std::find(types.begin(), types.end(), d->getType()) != types.end())
            out.push_back(d);
    return int(out.size());
}

void DeviceSet::diffDevices(const DeviceList &a, const DeviceList &b, DeviceList &out)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // Collects the entries of from that have no same token in in, skipping null ones; a={A,B} and
    // b={B,C} give {A,C}.
    auto missing = [](const DeviceList &from, const DeviceList &in, DeviceList &to) {
        for (const auto &d : from) {
            if (!d) continue;
            if (std::none_of(in.begin(), in.end(), [&](const DevicePtr &e) { return e && e->isSameToken(*d); }))
                to.push_back(d);
        }
    };
    missing(a, b, out);
    missing(b, a, out);
}

void DeviceSet::unregisterAll()
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // Only unregisters: the devices stay in the list, with no record or broadcast.
    for (const auto &d : devices_) d->unregCerts();
}

// Other processes that wait for the set to change learn of it at once.
void DeviceSet::announce()
{
    // The message is registered once, on the first call; 0 means registration failed and nothing
    // is sent.
    static const uint32_t message = kesta::msg::register_message(kReadyMessage);
    if (message) kesta::msg::broadcast(message, 0, 0);
}

namespace {

// Where a worker leaves what it read; shared, so that an abandoned worker
// still has it to write to and its result dies with the last owner.
struct WorkerSlot {
    std::mutex lock;
    std::condition_variable done_cv;
    bool done = false;
    std::optional<DeviceList> result;
};

struct Abandoned {
    std::thread thread;
    std::shared_ptr<WorkerSlot> slot;
};
std::mutex abandonedLock;
std::vector<Abandoned> abandoned;

// The slots of the waits in progress, woken when waits are abandoned.
std::mutex waitsLock;
// These raw pointers stay valid because readOnWorker removes its own entry while it still holds
// the slot.
std::vector<WorkerSlot *> waits;
// Atomic, so the wait's predicate can read it under the slot's lock without taking waitsLock.
std::atomic<bool> waitsAbandoned{false};

// Keeps the library holding this code mapped for the rest of the process: a
// worker left running still has to return into it.
void keepCodeLoaded()
{
    static std::once_flag once;
    std::call_once(once, [] {
        Dl_info info{};
        // RTLD_NOLOAD only takes a new reference to the already loaded file, and RTLD_NODELETE
        // keeps it mapped after the dlclose that drops that reference.
        if (dladdr(reinterpret_cast<void *>(&keepCodeLoaded), &info) && info.dli_fname)
            if (void *self = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE)) dlclose(self);
    });
}

// The tokens of an enumeration, each read (label, certificates); nothing when
// the enumeration failed or a token could not be had.
std::optional<DeviceList> readDevices(KESTA_PKI_DEVICE_LIST list)
{
    if (!list) return std::nullopt;
    DeviceList fresh;
    bool whole = true;
    for (int32_t i = 0; i < KestaPKICryptoGetDeviceCount(list); ++i) {
        KESTA_PKI_DEVICE handle = KestaPKICryptoGetDevice(list, i);
        if (!handle) {
            TW_LOG(TW_LOG_WARNING, "KestaPKICryptoGetDevice() error,hDevice = null", 0);
            whole = false;
            // No partial list is returned, so callers keep the set as it is rather than drop the
            // tokens that went unread.
            break;
        }
        try {
            auto device = std::make_shared<Device>(handle);
            device->update();
            fresh.push_back(std::move(device));
        } catch (...) {
            TW_LOG(TW_LOG_WARNING, "a token could not be read", 0);
            whole = false;
            break;
        }
    }
    KestaPKICryptoFreeDevices(list);
    if (!whole) return std::nullopt;
    return fresh;
}

}  // namespace

std::optional<DeviceList> DeviceSet::readOnWorker(std::function<KESTA_PKI_DEVICE_LIST()> enumerate, int32_t timeoutMs,
                                                  const char *what)
{
    // Shared, so the slot outlives this call when the worker is abandoned.
    auto slot = std::make_shared<WorkerSlot>();
    std::thread worker;
    try {
        // The enumeration itself also runs on the worker, so a hanging enumeration is caught by
        // the time-out too.
        worker = std::thread([slot, enumerate = std::move(enumerate)] {
            kesta_crash_thread_stack();  // an overflow in a driver is reported too
            std::optional<DeviceList> result = readDevices(enumerate());
            std::lock_guard<std::mutex> hold(slot->lock);
            slot->result = std::move(result);
            slot->done = true;
            slot->done_cv.notify_all();
        });
    } catch (const std::system_error &) {
        TW_LOG(TW_LOG_ERROR, "the detection worker cannot be started", 0);
        return std::nullopt;
    }
    {
        std::lock_guard<std::mutex> w(waitsLock);
        // Registered before the wait, so abandonWaits can wake it.
        waits.push_back(slot.get());
    }
    std::unique_lock<std::mutex> hold(slot->lock);
    slot->done_cv.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                           [&] { return slot->done || waitsAbandoned.load(); });
    // A worker that finished just as the wait was abandoned still has its result used.
    const bool ended = slot->done;
    std::optional<DeviceList> result;
    if (ended) result = std::move(slot->result);
    // Unlocked before waitsLock is taken, because abandonWaits takes waitsLock first and then the
    // slot's lock.
    hold.unlock();
    {
        std::lock_guard<std::mutex> w(waitsLock);
        waits.erase(std::find(waits.begin(), waits.end(), slot.get()));
    }
    if (ended) {
        // The worker sets done as its last step, so this join returns at once.
        worker.join();
        return result;
    }
    TW_LOG(TW_LOG_WARNING, what, 0);
    std::lock_guard<std::mutex> keep(abandonedLock);
    // The thread object is kept, because destroying a thread that is still joinable ends the
    // process.
    abandoned.push_back({std::move(worker), slot});
    return std::nullopt;
}

void DeviceSet::abandonWaits(bool abandon)
{
    std::lock_guard<std::mutex> w(waitsLock);
    waitsAbandoned = abandon;
    if (!abandon) return;
    for (WorkerSlot *slot : waits) {
        // Under the slot's lock, so a waiter between its test and its sleep
        // cannot miss the call.
        std::lock_guard<std::mutex> hold(slot->lock);
        slot->done_cv.notify_all();
    }
}

bool DeviceSet::joinWorkers(int32_t graceMs)
{
    std::vector<Abandoned> ending;
    {
        std::lock_guard<std::mutex> keep(abandonedLock);
        // Swapped out so that abandonedLock is not held while waiting; workers abandoned after
        // this go into the new list.
        ending.swap(abandoned);
    }
    // One deadline covers all workers: with graceMs 2000 and three hung workers, the whole wait is
    // at most 2 s. A negative graceMs skips the wait and joins without a limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(graceMs, 0));
    bool all = true;
    for (auto &a : ending) {
        bool done = true;
        if (graceMs >= 0) {
            std::unique_lock<std::mutex> hold(a.slot->lock);
            done = a.slot->done_cv.wait_until(hold, deadline, [&] { return a.slot->done; });
        }
        if (done) {
            a.thread.join();  // past its last use of the slot: it ends now
        } else {
            TW_LOG(TW_LOG_WARNING, "a token reading still hangs; it is left behind", 0);
            keepCodeLoaded();
            // Detached rather than destroyed while joinable, which would end the process.
            a.thread.detach();
            all = false;
        }
    }
    return all;
}

bool DeviceSet::getAllDevice(int32_t timeoutMs)
{
    std::optional<DeviceList> fresh = readOnWorker([] { return KestaPKICryptoGetAllDevices(-1, 0x104); }, timeoutMs,
                                                   "getAllDevice, GetAllDeviceThread timeout.");
    if (!fresh) {
        TW_LOG(TW_LOG_WARNING, "DeviceSet::getAllDevice() failed.", 0);
        return false;
    }
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // A copy, since removeDevice erases entries from devices_; every held token gets a removal
    // before the fresh ones are added.
    removeDevices(DeviceList(devices_));
    addDevices(*fresh);
    return true;
}

bool DeviceSet::onUsbChange(int32_t vendorId, int32_t productId, bool arrival, int32_t timeoutMs)
{
    int32_t *array = nullptr;
    int32_t count = 0;
    if (KestaPKICryptoGetTypeFromUsbInfo(vendorId, productId, &array, &count) != 1) return false;
    // A null array counts as no types.
    std::vector<int32_t> types(array, array + (array ? count : 0));
    KestaPKICryptoFreeMemory(array);
    // A USB device of no known type has nothing to detect, and this counts as success.
    if (types.empty()) return true;
    std::optional<DeviceList> fresh =
        readOnWorker([=] { return KestaPKICryptoGetUSBDevices(vendorId, productId, 0x104); }, timeoutMs,
                     "onUsbChange, the USB detection timed out.");
    if (!fresh) return false;
    std::lock_guard<std::recursive_mutex> hold(lock_);
    DeviceList known, changed;
    // Only held devices of these types are compared, so tokens of other types stay untouched.
    devicesOfTypes(types, known);
    diffDevices(*fresh, known, changed);
    if (!changed.empty()) {
        // On an arrival the gone tokens in changed are not added again
        // (addDevice skips held tokens); on a removal the new ones are not
        // held and are skipped.
        if (arrival)
            addDevices(changed);
        else
            removeDevices(changed);
    }
    return true;
}

void DeviceSet::clear()
{
    DeviceList ending;
    {
        std::lock_guard<std::recursive_mutex> hold(lock_);
        // The devices are moved out under the lock and released after it, when ending leaves
        // scope, so their destructors run outside the lock.
        ending.swap(devices_);
    }
}
