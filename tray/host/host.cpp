// The module's registry and the host's services.
#include "host.h"

#include "controls.h"
#include "string_table.h"

#include <kesta/platform.h>

#include <QMessageBox>

#include <cstring>

namespace {

// Every message-event manager works on this one table; it is never cleared.
SubscriptionTable &Subscriptions()
{
    // A function-local static shared by every message-event manager, since Subscribe and the
    // others are not tied to one instance.
    static SubscriptionTable table;
    return table;
}

// Removes the first equal window of the message's list; an emptied list stays.
void RemoveFirst(SubscriptionTable &table, uint32_t message, PluginWindow window)
{
    auto entry = table.find(message);
    // A null window or an unknown message changes nothing; only the first equal entry goes, so a
    // window subscribed twice needs two removals, and an emptied message still appears in
    // snapshots.
    if (!window || entry == table.end()) return;
    auto &windows = entry->second;
    auto it = std::find(windows.begin(), windows.end(), window);
    if (it != windows.end()) windows.erase(it);
}

// A host service's Init: it registers itself under its GUID.
int32_t RegisterService(IApplicationModule *module, const PluginGuid &guid, IPluginObject *service)
{
    // With no module nothing is registered, yet 0 is still returned.
    if (module) module->RegisterObject(guid, service);
    return 0;
}

}  // namespace

IVectorEncapsulation<PluginWindow> *CIMessageEvent::GetWindows(uint32_t message)
{
    auto entry = table_.find(message);
    // An unknown message gives null; a found one gives a new list the caller frees with
    // DestroyVector.
    if (entry == table_.end()) return nullptr;
    auto *list = new CIVectorEncapsulation<PluginWindow>;
    // The list's Add drops null windows, so the copy can be shorter than the entry.
    for (PluginWindow window : entry->second) list->Add(window);
    return list;
}

IVectorEncapsulation<uint32_t> *CIMessageEvent::GetMessages()
{
    // An empty table gives null rather than an empty list.
    if (table_.empty()) return nullptr;
    auto *list = new CIVectorEncapsulation<uint32_t>;
    // Map order gives ascending message numbers; the list's Add drops message 0.
    for (const auto &entry : table_) list->Add(entry.first);
    return list;
}

void CIMessageEvent::AddWindows(uint32_t message, IVectorEncapsulation<PluginWindow> *windows)
{
    if (!windows) return;
    // Unlike the list copies, Add here keeps null windows.
    for (int32_t i = 0; i < windows->GetCount(); ++i) Add(message, windows->GetAt(i));
}

void CIMessageEvent::Remove(uint32_t message, PluginWindow window) { RemoveFirst(table_, message, window); }

// Valid only for events this host made, as GetMessageEvent does.
void DestroyMessageEvent(IMessageEvent *event) { delete static_cast<CIMessageEvent *>(event); }

// ---- module ----

COrvelModule::COrvelModule() : language_(uint16_t(kesta_ui_language_id())) {}

COrvelModule &COrvelModule::Instance()
{
    static COrvelModule module;
    return module;
}

int32_t COrvelModule::RegisterObject(const PluginGuid &guid, IPluginObject *object)
{
    // Registering the same GUID again appends; QueryObject returns the earliest entry.
    registry_.emplace_back(guid, object);
    return 0;
}

int32_t COrvelModule::QueryObject(const PluginGuid &guid, IPluginObject **object)
{
    for (const auto &entry : registry_) {
        // GUIDs are matched byte for byte.
        if (std::memcmp(&entry.first, &guid, sizeof guid) == 0) {
            *object = entry.second;
            return 1;
        }
    }
    *object = nullptr;
    return 0;
}

// ---- view manager ----

COrvelViewManager &COrvelViewManager::Instance()
{
    static COrvelViewManager manager;
    return manager;
}

int32_t COrvelViewManager::Init(IApplicationModule *module)
{
    module_ = module;
    return RegisterService(module, GUID_ViewManager, this);
}

PluginWindow COrvelViewManager::GetParentWindow() { return module_ ? module_->GetViewParentWindow() : nullptr; }

void COrvelViewManager::Attach(CNavigateBarCtrl *bar, CTabView *tabs,
                               std::function<std::u16string(const char *)> text)
{
    bar_ = bar;
    tabs_ = tabs;
    // Without a text function, group titles come from the string table; both groups are cleared so
    // the new bar gets its headers again.
    text_ = text ? std::move(text) : [](const char *key) { return OrvelStringTable::Instance().Text(key); };
    groupAdded_[0] = groupAdded_[1] = false;
}

// A separator, then the group's header: "mycert" goes to the top (position
// 1), "myapplication" after its separator at the end.
void COrvelViewManager::EnsureGroup(int category)
{
    if (groupAdded_[category]) return;
    groupAdded_[category] = true;
    // Both insert positions clamp: with n = 3 the separator (id 3) is appended, and a
    // "myapplication" header (id 4) follows it, while a "mycert" header goes to position 1.
    const int n = int(bar_->Items().size());
    NavItem separator;
    separator.id = n;
    separator.separator = true;
    bar_->InsertItem(n + 1, &separator);
    NavItem header;
    header.id = n + 1;
    header.header = true;
    const char *key = category == 0 ? "mycert" : "myapplication";
    header.text = text_(key);
    bar_->InsertItem(category == 0 ? 1 : n + 2, &header);
}

int32_t COrvelViewManager::AddView(IPluginView *view)
{
    PluginWindow window = view->GetWindow();
    views_.push_back(view);
    const int32_t category = view->GetCategory();
    NavItem item;
    item.closable = view->GetFlag();
    item.imageId = view->GetImageId();
    item.instance = view->GetResourceInstance();
    PluginText title = view->GetTitle();
    item.text = title ? std::u16string(title) : std::u16string();
    // Only categories 0 and 1 have a group; other views get -1.
    if (category != 0 && category != 1) return -1;
    if (!bar_ || !tabs_) return -1;  // no main frame to show it in
    EnsureGroup(category);
    // One more than the item count, e.g. 5 on a bar of 4 items.
    item.id = int32_t(bar_->Items().size()) + 1;
    if (!bar_->InsertItem(int(bar_->Items().size()), &item) && category == 1)
        QMessageBox(QMessageBox::NoIcon, QString(), QStringLiteral("AddItem failed!"), QMessageBox::Ok,
                    bar_->window())
            .exec();
    // The tab and page share the bar item's id, so one selection message reaches all three.
    tabs_->AddTab(item.text, window, item.closable, item.id);
    return item.id;
}

void COrvelViewManager::ShowFirstView()
{
    if (views_.empty() || !bar_ || !tabs_) return;
    // Selects directly in bar, header and body, without selection messages.
    const int32_t id = views_.front()->GetId();
    bar_->SelectItem(id);
    tabs_->Header()->SelectTab(id);
    tabs_->Body()->ShowPage(id);
}

// ---- factories and collection ----

COrvelSelecotrFactory &COrvelSelecotrFactory::Instance()
{
    static COrvelSelecotrFactory factory;
    return factory;
}

int32_t COrvelSelecotrFactory::Init(IApplicationModule *module) { return RegisterService(module, GUID_CertSelectorFactory, this); }

COrvelCertSelPageFacCollection &COrvelCertSelPageFacCollection::Instance()
{
    static COrvelCertSelPageFacCollection collection;
    return collection;
}

int32_t COrvelCertSelPageFacCollection::Init(IApplicationModule *module) { return RegisterService(module, GUID_CertSelectPageFactoryCollection, this); }

IPageFactorys *COrvelCertSelPageFacCollection::GetFactories()
{
    // A new list of the collection's pointers; the receiver Releases the list, never the
    // factories.
    auto *list = new CPageFactorys;
    for (ICertSelectPageFactory *factory : factories_) list->Add(factory);
    return list;
}

COrvelMessageEventManagerFactory &COrvelMessageEventManagerFactory::Instance()
{
    static COrvelMessageEventManagerFactory factory;
    return factory;
}

int32_t COrvelMessageEventManagerFactory::Init(IApplicationModule *module) { return RegisterService(module, GUID_MessageEventManagerFactory, this); }

// ---- message-event manager ----

int32_t COrvelMessageEventManager::Subscribe(PluginWindow window, uint32_t message)
{
    // Neither duplicates nor null windows are rejected.
    Subscriptions()[message].push_back(window);
    return 0;
}

int32_t COrvelMessageEventManager::Unsubscribe(PluginWindow window, uint32_t message)
{
    // A null window returns 1 and removes nothing.
    if (!window) return 1;
    RemoveFirst(Subscriptions(), message, window);
    return 0;
}

IMessageEvent *COrvelMessageEventManager::GetMessageEvent()
{
    const SubscriptionTable &table = Subscriptions();
    if (table.empty()) return nullptr;
    auto *event = new CIMessageEvent;
    // A copy: later Subscribe or Unsubscribe calls do not change it; it is freed with
    // DestroyMessageEvent.
    for (const auto &[message, windows] : table)
        for (PluginWindow window : windows) event->Add(message, window);
    return event;
}

void RegisterHostServices(IApplicationModule *module)
{
    COrvelSelecotrFactory::Instance().Init(module);
    COrvelViewManager::Instance().Init(module);
    COrvelCertSelPageFacCollection::Instance().Init(module);
    COrvelMessageEventManagerFactory::Instance().Init(module);
}
