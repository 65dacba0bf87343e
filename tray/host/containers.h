// The host's containers handed out by its services: lists of pointers that
// the receiver ends with Release, and the snapshot of subscriptions with its
// value lists, which only the host ends (DestroyMessageEvent, DestroyVector).
#ifndef KESTA_TRAY_CONTAINERS_H
#define KESTA_TRAY_CONTAINERS_H

#include <kesta/plugin.h>

#include <algorithm>
#include <map>
#include <vector>

// ICertHandle and IPageFactorys: an ordered list of pointers, never owned.
template <typename Interface, typename T>
class CHandleList final : public Interface {
public:
    bool RemoveAll() override
    {
        items_.clear();
        return true;
    }
    void Release() override { delete this; }
    int32_t GetCount() override { return int32_t(items_.size()); }
    bool Add(T element) override
    {
        items_.push_back(element);
        return true;
    }
    bool RemoveAt(int32_t index) override
    {
        if (index < 0 || index >= GetCount()) return false;
        items_.erase(items_.begin() + index);
        return true;
    }
    T GetAt(int32_t index) override { return index < 0 || index >= GetCount() ? nullptr : items_[index]; }
    void Clear() override { items_.clear(); }
    void CopyTo(IHandleList<T> *other) override
    {
        // Another module's container has storage we know nothing of.
        if (auto *same = dynamic_cast<CHandleList *>(other)) same->items_ = items_;
    }

private:
    std::vector<T> items_;
};

using CCertHandle = CHandleList<ICertHandle, KESTA_PKI_CERT *>;
using CPageFactorys = CHandleList<IPageFactorys, ICertSelectPageFactory *>;

// IVectorEncapsulation for message numbers and window handles.
template <typename T>
class CIVectorEncapsulation final : public IVectorEncapsulation<T> {
public:
    T GetAt(int32_t index) override { return index < 0 || index >= GetCount() ? T{} : items_[index]; }
    bool Remove(T value) override
    {
        if (value == T{}) return false;
        auto it = std::find(items_.begin(), items_.end(), value);
        if (it != items_.end()) items_.erase(it);
        return true;
    }
    bool RemoveAt(int32_t index) override
    {
        if (index < 0 || index >= GetCount()) return false;
        items_.erase(items_.begin() + index);
        return true;
    }
    void Add(T value) override
    {
        if (value != T{}) items_.push_back(value);
    }
    int32_t GetCount() override { return int32_t(items_.size()); }
    void Clear() override { items_.clear(); }

private:
    std::vector<T> items_;
};

// The subscription table: message number, ascending, to its windows in order.
using SubscriptionTable = std::map<uint32_t, std::vector<PluginWindow>>;

// IMessageEvent: a snapshot of subscriptions.
class CIMessageEvent final : public IMessageEvent {
public:
    IVectorEncapsulation<PluginWindow> *GetWindows(uint32_t message) override;
    IVectorEncapsulation<uint32_t> *GetMessages() override;
    int32_t GetCount() override { return int32_t(table_.size()); }
    void AddWindows(uint32_t message, IVectorEncapsulation<PluginWindow> *windows) override;
    void Add(uint32_t message, PluginWindow window) override { table_[message].push_back(window); }
    void Remove(uint32_t message, PluginWindow window) override;

private:
    SubscriptionTable table_;
};

// Ends what the host's snapshot operations made (they have no release slot).
void DestroyMessageEvent(IMessageEvent *event);
template <typename T>
void DestroyVector(IVectorEncapsulation<T> *list)
{
    delete static_cast<CIVectorEncapsulation<T> *>(list);
}

#endif
