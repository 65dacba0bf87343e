// The module's registry, the host's services, the containers they hand out
// and the layout of the contract's interfaces.
#include "host.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

PluginWindow W(uintptr_t n) { return reinterpret_cast<PluginWindow>(n); }

// Calls the operation in slot `slot` of obj's table as a plug-in built by
// another compiler run would: through the position alone.
template <typename R, typename... A>
R CallSlot(void *obj, int slot, A... args)
{
    auto table = *reinterpret_cast<void ***>(obj);
    return reinterpret_cast<R (*)(void *, A...)>(table[slot])(obj, args...);
}

class Dummy final : public IPluginObject {
public:
    int32_t Init(IApplicationModule *) override { return 0; }
    void Release() override {}
};

// First in this program: the shared table is empty at start.
TEST(MessageEventManager, EmptyTableGivesNoSnapshot)
{
    auto *manager = static_cast<IMessageEventManager *>(COrvelMessageEventManagerFactory::Instance().Create());
    EXPECT_EQ(manager->GetMessageEvent(), nullptr);
    EXPECT_EQ(manager->Unsubscribe(W(0x19), 0x500), 0);  // nothing to remove
    EXPECT_EQ(manager->GetMessageEvent(), nullptr);
    manager->Release();
}

TEST(Module, RegistryLookup)
{
    COrvelModule module;
    constexpr PluginGuid a = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    constexpr PluginGuid b = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 12}};
    Dummy first, second;
    IPluginObject *found = &first;
    EXPECT_EQ(module.QueryObject(a, &found), 0);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(module.RegisterObject(a, &first), 0);
    EXPECT_EQ(module.RegisterObject(a, &second), 0);
    EXPECT_EQ(module.QueryObject(a, &found), 1);
    EXPECT_EQ(found, &first);  // the first of two under one GUID
    EXPECT_EQ(module.QueryObject(b, &found), 0);  // differs in the last byte only
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(module.GetViewParentWindow(), nullptr);
    for (int32_t (COrvelModule::*value)() : {&COrvelModule::GetModuleValue0, &COrvelModule::GetModuleValue1,
                                            &COrvelModule::GetModuleValue3, &COrvelModule::GetModuleValue4})
        EXPECT_EQ((module.*value)(), 0);
}

// The language id comes from the locale when the module is made.
TEST(Module, LanguageIdFromLocale)
{
    const char *old = std::getenv("LC_ALL");
    const std::string saved = old ? old : "";
    setenv("LC_ALL", "zh_CN.UTF-8", 1);
    EXPECT_EQ(COrvelModule().GetLanguageId(), 2052);
    setenv("LC_ALL", "en_GB.UTF-8", 1);
    EXPECT_EQ(COrvelModule().GetLanguageId(), 1033);
    if (old) setenv("LC_ALL", saved.c_str(), 1);
    else unsetenv("LC_ALL");
}

// The GUIDs as 16 bytes in memory, compared with the registry's text form.
TEST(Module, ServiceGuidBytes)
{
    struct Case {
        const PluginGuid *guid;
        unsigned char bytes[16];
    } cases[] = {
        {&GUID_CertSelectorFactory,
         {0x7B, 0x75, 0x04, 0x85, 0x33, 0xBD, 0xAA, 0x4E, 0xAA, 0xCD, 0xC9, 0xE9, 0xC2, 0x4B, 0x2A, 0x17}},
        {&GUID_ViewManager,
         {0x56, 0xAF, 0xA6, 0x58, 0x49, 0x75, 0xA4, 0x4A, 0xAE, 0x2F, 0xE4, 0x48, 0xFD, 0xD6, 0x03, 0xBC}},
        {&GUID_CertSelectPageFactoryCollection,
         {0x7E, 0x83, 0xAC, 0x4F, 0x40, 0x77, 0xA0, 0x40, 0xA7, 0xC4, 0xFF, 0xA4, 0x21, 0x52, 0x97, 0xC4}},
        {&GUID_MessageEventManagerFactory,
         {0x47, 0x1B, 0xEB, 0x2C, 0x3F, 0x60, 0x3F, 0x4A, 0x81, 0xE4, 0xAC, 0xA3, 0x94, 0x9C, 0x8D, 0xB9}},
        {&GUID_EventManager,
         {0xFE, 0x7F, 0x53, 0x65, 0x7F, 0xB5, 0x9B, 0x4F, 0x87, 0xC8, 0x69, 0x8C, 0x5F, 0x2F, 0x03, 0x4C}},
    };
    for (const Case &c : cases) EXPECT_EQ(std::memcmp(c.guid, c.bytes, 16), 0);
}

// The four services register themselves in the order plug-ins rely on; the
// event service is absent.
TEST(Services, RegistrationOrderAndLookup)
{
    COrvelModule module;
    RegisterHostServices(&module);
    IPluginObject *found = nullptr;
    ASSERT_EQ(module.QueryObject(GUID_CertSelectorFactory, &found), 1);
    EXPECT_EQ(found, static_cast<IPluginObject *>(&COrvelSelecotrFactory::Instance()));
    ASSERT_EQ(module.QueryObject(GUID_ViewManager, &found), 1);
    EXPECT_EQ(found, static_cast<IPluginObject *>(&COrvelViewManager::Instance()));
    ASSERT_EQ(module.QueryObject(GUID_CertSelectPageFactoryCollection, &found), 1);
    EXPECT_EQ(found, static_cast<IPluginObject *>(&COrvelCertSelPageFacCollection::Instance()));
    ASSERT_EQ(module.QueryObject(GUID_MessageEventManagerFactory, &found), 1);
    EXPECT_EQ(found, static_cast<IPluginObject *>(&COrvelMessageEventManagerFactory::Instance()));
    EXPECT_EQ(module.QueryObject(GUID_EventManager, &found), 0);
    // Registered in that order: a second registration under the first GUID is not seen.
    Dummy late;
    module.RegisterObject(GUID_ViewManager, &late);
    module.QueryObject(GUID_ViewManager, &found);
    EXPECT_EQ(found, static_cast<IPluginObject *>(&COrvelViewManager::Instance()));
    // The view manager's parent window is the module's.
    module.SetViewParentWindow(W(0x29));
    EXPECT_EQ(COrvelViewManager::Instance().GetParentWindow(), W(0x29));
}

// Operations reached by slot number, as a separately built module reaches them.
TEST(Contract, SlotOrder)
{
    COrvelModule module;
    module.SetLanguageId(2052);
    EXPECT_EQ((CallSlot<uint16_t>(&module, 2)), 2052);
    Dummy object;
    constexpr PluginGuid guid = {9, 9, 9, {9, 9, 9, 9, 9, 9, 9, 9}};
    EXPECT_EQ((CallSlot<int32_t, const PluginGuid *, IPluginObject *>(&module, 7, &guid, &object)), 0);
    IPluginObject *found = nullptr;
    EXPECT_EQ((CallSlot<int32_t, const PluginGuid *, IPluginObject **>(&module, 8, &guid, &found)), 1);
    EXPECT_EQ(found, &object);
    CallSlot<void, PluginWindow>(&module, 6, W(0x39));
    EXPECT_EQ(CallSlot<PluginWindow>(&module, 5), W(0x39));

    CIVectorEncapsulation<uint32_t> numbers;
    CallSlot<void, uint32_t>(&numbers, 3, 7u);  // Add
    EXPECT_EQ(CallSlot<int32_t>(&numbers, 4), 1);  // GetCount
    EXPECT_EQ((CallSlot<uint32_t, int32_t>(&numbers, 0, 0)), 7u);  // GetAt

    auto *certs = new CCertHandle;
    auto *cert = reinterpret_cast<KESTA_PKI_CERT *>(0x1000);
    EXPECT_TRUE((CallSlot<bool, KESTA_PKI_CERT *>(certs, 3, cert)));  // Add
    EXPECT_EQ(CallSlot<int32_t>(certs, 2), 1);                        // GetCount
    EXPECT_EQ((CallSlot<KESTA_PKI_CERT *, int32_t>(certs, 5, 0)), cert);  // GetAt
    CallSlot<void>(certs, 1);  // Release ends it (ASan sees any misuse)

    auto *manager = static_cast<IMessageEventManager *>(COrvelMessageEventManagerFactory::Instance().Create());
    EXPECT_EQ((CallSlot<int32_t, PluginWindow, uint32_t>(manager, 3, nullptr, 1u)), 1);  // Unsubscribe(null)
    CallSlot<void>(manager, 1);  // Release

    COrvelCertSelPageFacCollection collection;
    EXPECT_EQ((CallSlot<int32_t, intptr_t>(&collection, 3, 5)), -1);  // Reserved3
}

TEST(Containers, VectorEncapsulation)
{
    CIVectorEncapsulation<uint32_t> list;
    list.Add(0);
    EXPECT_EQ(list.GetCount(), 0);
    for (uint32_t v : {5u, 6u, 5u}) list.Add(v);
    EXPECT_FALSE(list.Remove(0));
    EXPECT_TRUE(list.Remove(9));  // absent: true, unchanged
    EXPECT_EQ(list.GetCount(), 3);
    EXPECT_TRUE(list.Remove(5));  // the first 5 only
    ASSERT_EQ(list.GetCount(), 2);
    EXPECT_EQ(list.GetAt(0), 6u);
    EXPECT_EQ(list.GetAt(1), 5u);
    EXPECT_EQ(list.GetAt(2), 0u);
    EXPECT_EQ(list.GetAt(-1), 0u);
    EXPECT_FALSE(list.RemoveAt(2));
    EXPECT_TRUE(list.RemoveAt(1));
    EXPECT_EQ(list.GetCount(), 1);
    list.Clear();
    EXPECT_EQ(list.GetCount(), 0);
}

TEST(Containers, HandleList)
{
    auto *list = new CCertHandle;
    auto cert = [](uintptr_t n) { return reinterpret_cast<KESTA_PKI_CERT *>(n); };
    EXPECT_TRUE(list->Add(cert(0x10)));
    EXPECT_TRUE(list->Add(nullptr));  // stored like any other
    EXPECT_TRUE(list->Add(cert(0x30)));
    EXPECT_EQ(list->GetCount(), 3);
    EXPECT_EQ(list->GetAt(1), nullptr);
    EXPECT_EQ(list->GetAt(3), nullptr);
    EXPECT_FALSE(list->RemoveAt(3));  // count: nothing changes
    EXPECT_EQ(list->GetCount(), 3);
    EXPECT_TRUE(list->RemoveAt(2));  // count-1: the last one
    EXPECT_EQ(list->GetCount(), 2);
    EXPECT_EQ(list->GetAt(0), cert(0x10));

    auto *other = new CCertHandle;
    other->Add(cert(0x99));
    list->CopyTo(other);
    ASSERT_EQ(other->GetCount(), 2);
    EXPECT_EQ(other->GetAt(0), cert(0x10));
    EXPECT_EQ(other->GetAt(1), nullptr);
    list->CopyTo(nullptr);
    EXPECT_TRUE(list->RemoveAll());
    EXPECT_EQ(list->GetCount(), 0);
    EXPECT_EQ(other->GetCount(), 2);
    other->Release();
    list->Release();
}

TEST(Services, PageFactoryCollection)
{
    COrvelCertSelPageFacCollection collection;
    auto factory = [](uintptr_t n) { return reinterpret_cast<ICertSelectPageFactory *>(n); };
    EXPECT_EQ(collection.AddFactory(factory(0x100)), 0);
    EXPECT_EQ(collection.AddFactory(nullptr), 0);  // appended without a test
    EXPECT_EQ(collection.AddFactory(factory(0x300)), 0);
    IPageFactorys *list = collection.GetFactories();
    ASSERT_EQ(list->GetCount(), 3);
    EXPECT_EQ(list->GetAt(0), factory(0x100));
    EXPECT_EQ(list->GetAt(1), nullptr);
    EXPECT_EQ(list->GetAt(2), factory(0x300));
    list->RemoveAll();  // the receiver's copy only
    list->Release();
    IPageFactorys *again = collection.GetFactories();
    EXPECT_EQ(again->GetCount(), 3);
    again->Release();
}

TEST(Services, SelectorFactoryWithoutSelector)
{
    COrvelSelecotrFactory &factory = COrvelSelecotrFactory::Instance();
    EXPECT_EQ(factory.Create(), nullptr);
}

// The snapshot's content, message by message.
std::vector<std::pair<uint32_t, std::vector<PluginWindow>>> Contents(IMessageEvent *event)
{
    std::vector<std::pair<uint32_t, std::vector<PluginWindow>>> out;
    IVectorEncapsulation<uint32_t> *messages = event->GetMessages();
    if (!messages) return out;
    for (int32_t i = 0; i < messages->GetCount(); ++i) {
        const uint32_t message = messages->GetAt(i);
        std::vector<PluginWindow> windows;
        if (IVectorEncapsulation<PluginWindow> *list = event->GetWindows(message)) {
            for (int32_t k = 0; k < list->GetCount(); ++k) windows.push_back(list->GetAt(k));
            DestroyVector(list);
        }
        out.emplace_back(message, windows);
    }
    DestroyVector(messages);
    return out;
}

TEST(MessageEventManager, SharedTableAndSnapshots)
{
    auto &factory = COrvelMessageEventManagerFactory::Instance();
    auto *one = static_cast<IMessageEventManager *>(factory.Create());
    auto *two = static_cast<IMessageEventManager *>(factory.Create());
    EXPECT_EQ(one->Subscribe(W(0x19), 0xC010), 0);
    EXPECT_EQ(two->Subscribe(W(0x29), 0x0401), 0);
    EXPECT_EQ(one->Subscribe(W(0x39), 0xC010), 0);
    EXPECT_EQ(one->Subscribe(W(0x19), 0xC010), 0);  // no duplicate test
    EXPECT_EQ(two->Subscribe(nullptr, 0x0402), 0);   // no null test

    IMessageEvent *event = two->GetMessageEvent();
    ASSERT_NE(event, nullptr);
    using Row = std::pair<uint32_t, std::vector<PluginWindow>>;
    // Ascending messages; the null window is left out of the lists.
    EXPECT_EQ(Contents(event), (std::vector<Row>{{0x0401, {W(0x29)}}, {0x0402, {}},
                                                 {0xC010, {W(0x19), W(0x39), W(0x19)}}}));
    EXPECT_EQ(event->GetCount(), 3);
    EXPECT_EQ(event->GetWindows(0x0999), nullptr);
    DestroyMessageEvent(event);

    EXPECT_EQ(two->Unsubscribe(nullptr, 0xC010), 1);
    EXPECT_EQ(two->Unsubscribe(W(0x19), 0xC010), 0);  // the first equal window
    EXPECT_EQ(two->Unsubscribe(W(0x49), 0xC010), 0);  // nothing matched: 0 too
    EXPECT_EQ(one->Unsubscribe(W(0x29), 0x0401), 0);  // emptied: stays in the table
    one->Release();  // the table outlives the managers
    event = two->GetMessageEvent();
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(Contents(event), (std::vector<Row>{{0x0402, {}}, {0xC010, {W(0x39), W(0x19)}}}));
    EXPECT_EQ(event->GetWindows(0x0401), nullptr);  // an empty list yields no pair
    DestroyMessageEvent(event);
    two->Release();
}

TEST(MessageEvent, Operations)
{
    CIMessageEvent event;
    EXPECT_EQ(event.GetMessages(), nullptr);
    event.Add(0, W(0x19));  // message 0 is an entry, but not listed
    CIVectorEncapsulation<PluginWindow> windows;
    windows.Add(W(0x29));
    windows.Add(W(0x39));
    event.AddWindows(7, &windows);
    event.AddWindows(8, nullptr);
    EXPECT_EQ(event.GetCount(), 2);
    IVectorEncapsulation<uint32_t> *messages = event.GetMessages();
    ASSERT_EQ(messages->GetCount(), 1);
    EXPECT_EQ(messages->GetAt(0), 7u);
    DestroyVector(messages);
    event.Remove(7, nullptr);
    event.Remove(9, W(0x29));
    event.Remove(7, W(0x29));
    event.Remove(7, W(0x39));
    IVectorEncapsulation<PluginWindow> *left = event.GetWindows(7);
    ASSERT_NE(left, nullptr);  // emptied, still an entry
    EXPECT_EQ(left->GetCount(), 0);
    DestroyVector(left);
}

}  // namespace
