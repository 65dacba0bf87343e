// The process-wide set of present tokens. Every change of the list happens
// under the set's recursive lock together with its registration, its token
// event record and the "device changed" broadcast; readers (views, dialogs,
// the certificate page) hold the lock while they read.
//
//   DeviceSet &set = DeviceSet::theDeviceSet();
//   std::lock_guard<DeviceSet> hold(set);       // lock order: the set, then the log
//   for (auto &d : set.devices()) show(*d);
//
// After every token added or removed the registered message kReadyMessage is
// broadcast (wparam and lparam 0) to the user's other processes.
#ifndef KESTA_TOKENWATCH_DEVICE_MANAGER_H
#define KESTA_TOKENWATCH_DEVICE_MANAGER_H

#include "device.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

class DeviceSet {
public:
    static constexpr const char *kReadyMessage = "USBKEYREADY-B0CB4923-F680-42fb-AF88-D46787A73877";

    static DeviceSet &theDeviceSet();

    // BasicLockable, re-entrant.
    void lock() { lock_.lock(); }
    void unlock() { lock_.unlock(); }

    DeviceList devices();
    DevicePtr deviceAt(int index);
    // addDevice for each entry in order; the number of entries.
    int addDevices(const DeviceList &list);
    // Registers its certificates, records its arrival, appends it and
    // broadcasts the change; nothing when the set holds the same token.
    void addDevice(const DevicePtr &device);
    // removeDevice for each entry from the last to the first.
    void removeDevices(const DeviceList &list);
    // Unregisters the certificates of the given device, records its removal,
    // erases the set's entry of that token and broadcasts the change.
    void removeDevice(const DevicePtr &device);
    int indexOf(const DevicePtr &device);
    bool containsDevice(const DevicePtr &device);
    // Appends every held device of a type (not -1) in types; the size of out.
    int devicesOfTypes(const std::vector<int32_t> &types, DeviceList &out);
    // The devices of a without a same token in b, then those of b without one in a.
    void diffDevices(const DeviceList &a, const DeviceList &b, DeviceList &out);
    void unregisterAll();

    // Detection. The slow reading of the tokens (enumeration, labels and
    // certificates) runs on a worker thread outside the set's lock; the set
    // is locked only to apply the result, so readers never wait for a token.
    // A worker that passes its time-out is abandoned: its late result is
    // released on its own thread and never used, and the set keeps its state.
    static constexpr int32_t kFullTimeoutMs = 3000000;
    static constexpr int32_t kUsbTimeoutMs = 20000;
    // Full detection: every token of every registered device type; every
    // token gets a removal and, when still present, an arrival. True when
    // the set could be brought up to date.
    bool getAllDevice(int32_t timeoutMs = kFullTimeoutMs);
    // USB detection of one vendor and product id: an arrival adds the tokens
    // of its device types that are new, a removal removes those gone.
    bool onUsbChange(int32_t vendorId, int32_t productId, bool arrival, int32_t timeoutMs = kUsbTimeoutMs);
    // How long the end of the plug-in waits for a detection or a worker
    // that is still reading tokens before it leaves them behind.
    static constexpr int32_t kExitGraceMs = 2000;
    // Ends every wait for a worker, the current ones and those begun until
    // abandonWaits(false), as its time-out would (the worker is abandoned).
    static void abandonWaits(bool abandon);
    // Waits for the abandoned workers to end, for all of them together at
    // most graceMs (< 0: no limit). One still reading then (a hung token) is
    // left running on its own thread, where its late result is released,
    // and the code it runs stays loaded until the process ends. True when
    // every worker ended.
    static bool joinWorkers(int32_t graceMs = -1);
    // Empties the set without records or broadcasts (the plug-in's end, after
    // its removal records were written).
    void clear();

private:
    DeviceSet() = default;
    void announce();
    // Reads the tokens of an enumeration on a worker given timeoutMs; nothing
    // on a failure or a time-out.
    static std::optional<DeviceList> readOnWorker(std::function<KESTA_PKI_DEVICE_LIST()> enumerate, int32_t timeoutMs,
                                                  const char *what);

    std::recursive_mutex lock_;
    DeviceList devices_;
};

#endif
