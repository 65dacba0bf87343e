#include "device_manager.h"

#include "log.h"
#include "token_event_log.h"

#include <kesta/msglayer.h>

#include <algorithm>

DeviceSet &DeviceSet::theDeviceSet()
{
    static DeviceSet set;
    return set;
}

DeviceList DeviceSet::devices()
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return devices_;
}

DevicePtr DeviceSet::deviceAt(int index)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    return index >= 0 && size_t(index) < devices_.size() ? devices_[size_t(index)] : DevicePtr();
}

int DeviceSet::addDevices(const DeviceList &list)
{
    if (list.empty()) return 0;
    std::lock_guard<std::recursive_mutex> hold(lock_);
    for (const auto &d : list) addDevice(d);
    return int(list.size());
}

void DeviceSet::addDevice(const DevicePtr &device)
{
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (!device || containsDevice(device)) return;
    device->regCerts();
    TokenEventLog &log = TokenEventLog::instance();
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
    for (const auto &d : devices_) d->unregCerts();
}

// Other processes that wait for the set to change learn of it at once.
void DeviceSet::announce()
{
    static const uint32_t message = kesta::msg::register_message(kReadyMessage);
    if (message) kesta::msg::broadcast(message, 0, 0);
}
