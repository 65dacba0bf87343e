/*
 * The plug-in contract of the tray program Orvel (C++): the abstract
 * interfaces that the host and every plug-in library compile from this one
 * header, the service GUIDs and the three plug-in exports.
 *
 * Rules of the contract:
 * - Interfaces have no data members and no virtual destructor; the order of
 *   their virtual operations is the layout both sides rely on, so operations
 *   are never reordered, removed or inserted, also those nobody calls.
 *   A derived interface begins with its bases' operations.
 * - Results: 0 for success and -1 for a refused or unimplemented operation;
 *   1/0 for lookups and page creation; bool (one byte) in the containers.
 * - Text (`PluginText`): a NUL-terminated UTF-16 string owned by the object
 *   that returns it (a view or page keeps it alive until it is released or
 *   retitled); the receiver copies it.
 * - Windows (`PluginWindow`) are the message layer's handles
 *   (<kesta/msglayer.h>); `kesta::msg::window_object` gives the QWidget of a
 *   handle of this process, e.g. to create a view as a child of
 *   `IViewManager::GetParentWindow`.
 * - A module instance (`PluginInstance`) is the NUL-terminated UTF-8 Qt
 *   resource prefix of a plug-in, such as ":/tokenwatch"; the image with id N
 *   is the bitmap "<prefix>/N.bmp", magenta (255, 0, 255) drawn transparent.
 *
 * Who ends what:
 * - an object from `IFactory::Create` belongs to the caller: `IPluginObject::Release`;
 * - containers returned by an operation (`ICertHandle`, `IPageFactorys`)
 *   belong to the receiver, who ends them with their own `Release`; they
 *   never own their elements;
 * - `IMessageEvent` and `IVectorEncapsulation` have no release operation and
 *   are ended by the module that made them;
 * - objects that a plug-in hands to a service (views, page factories) stay
 *   the plug-in's and must live until its `OnReleasePlugins`;
 * - the host's services and its `IApplicationModule` are never ended by a caller.
 *
 * All operations run on the host's user-interface thread.
 */
#ifndef KESTA_PLUGIN_H
#define KESTA_PLUGIN_H

#include <cstdint>

struct KESTA_PKI_CERT;

using PluginWindow = void *;
using PluginText = const char16_t *;
using PluginInstance = const void *;

// A GUID as 16 bytes in memory; equal GUIDs compare byte for byte.
struct PluginGuid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};
static_assert(sizeof(PluginGuid) == 16, "a GUID is 16 bytes");

// The host's services and the event service, by the GUID they are registered under.
// {8504757B-BD33-4EAA-AACD-C9E9C24B2A17}: ICertSelectorFactory
inline constexpr PluginGuid GUID_CertSelectorFactory = {
    0x8504757B, 0xBD33, 0x4EAA, {0xAA, 0xCD, 0xC9, 0xE9, 0xC2, 0x4B, 0x2A, 0x17}};
// {58A6AF56-7549-4AA4-AE2F-E448FDD603BC}: IViewManager
inline constexpr PluginGuid GUID_ViewManager = {
    0x58A6AF56, 0x7549, 0x4AA4, {0xAE, 0x2F, 0xE4, 0x48, 0xFD, 0xD6, 0x03, 0xBC}};
// {4FAC837E-7740-40A0-A7C4-FFA4215297C4}: ICertSelectPageFactoryCollection
inline constexpr PluginGuid GUID_CertSelectPageFactoryCollection = {
    0x4FAC837E, 0x7740, 0x40A0, {0xA7, 0xC4, 0xFF, 0xA4, 0x21, 0x52, 0x97, 0xC4}};
// {2CEB1B47-603F-4A3F-81E4-ACA3949C8DB9}: IMessageEventManagerFactory
inline constexpr PluginGuid GUID_MessageEventManagerFactory = {
    0x2CEB1B47, 0x603F, 0x4A3F, {0x81, 0xE4, 0xAC, 0xA3, 0x94, 0x9C, 0x8D, 0xB9}};
// {65537FFE-B57F-4F9B-87C8-698C5F2F034C}: IEventManager (registered by no module
// of this suite; a failed lookup means there is no event service)
inline constexpr PluginGuid GUID_EventManager = {
    0x65537FFE, 0xB57F, 0x4F9B, {0x87, 0xC8, 0x69, 0x8C, 0x5F, 0x2F, 0x03, 0x4C}};

// Event ids of IEventManager.
inline constexpr int32_t EVENT_LANG_CHANGED = 2;

class IApplicationModule;

// Base of every service and of every object a plug-in hands to a service.
class IPluginObject {
public:
    // Hooks the object into the module (module may be null): host services
    // register themselves, plug-in objects look services up. 0.
    virtual int32_t Init(IApplicationModule *module) = 0;
    // Destroys an object its module made on the heap; nothing for singletons.
    virtual void Release() = 0;

protected:
    ~IPluginObject() = default;
};

// The host's module: one per process, owned by the host.
class IApplicationModule {
public:
    virtual int32_t GetModuleValue0() = 0;  // 0
    virtual int32_t GetModuleValue1() = 0;  // 0
    // The user-interface language id (Windows LANGID), used to name language files.
    virtual uint16_t GetLanguageId() = 0;
    virtual int32_t GetModuleValue3() = 0;  // 0
    virtual int32_t GetModuleValue4() = 0;  // 0
    // The window that holds the plug-in views; null until it exists.
    virtual PluginWindow GetViewParentWindow() = 0;
    virtual void SetViewParentWindow(PluginWindow window) = 0;
    // Appends (guid, object) to the registry; duplicates allowed. 0.
    virtual int32_t RegisterObject(const PluginGuid &guid, IPluginObject *object) = 0;
    // 1 and the first object registered under guid in *object; else 0 and null.
    virtual int32_t QueryObject(const PluginGuid &guid, IPluginObject **object) = 0;

protected:
    ~IApplicationModule() = default;
};

// A plug-in's own module object, handed out by GetPluginModule; the host never calls it.
class IPluginModule {
public:
    virtual int32_t GetPluginValue0() = 0;
    virtual int32_t GetPluginValue1() = 0;
    virtual int32_t GetPluginValue2() = 0;
    virtual int32_t Init() = 0;     // the plug-in's start; 0
    virtual int32_t Release() = 0;  // destroys the plug-in module; 0

protected:
    ~IPluginModule() = default;
};

// A factory; the product is owned by the caller, who ends it with Release.
class IFactory : public IPluginObject {
public:
    virtual IPluginObject *Create() = 0;

protected:
    ~IFactory() = default;
};

// A list of elements of type T (unsigned message numbers, window handles).
template <typename T>
class IVectorEncapsulation {
public:
    virtual T GetAt(int32_t index) = 0;       // 0 outside 0..count-1
    virtual bool Remove(T value) = 0;         // false for 0; else removes the first equal, true
    virtual bool RemoveAt(int32_t index) = 0; // false outside 0..count-1
    virtual void Add(T value) = 0;            // appends; 0 is ignored
    virtual int32_t GetCount() = 0;
    virtual void Clear() = 0;

protected:
    ~IVectorEncapsulation() = default;
};

// A snapshot of subscriptions: message number (ascending) to its windows.
class IMessageEvent {
public:
    // A new list of the message's windows; null when the message is absent.
    virtual IVectorEncapsulation<PluginWindow> *GetWindows(uint32_t message) = 0;
    // A new list of every message number, ascending; null when there are none.
    virtual IVectorEncapsulation<uint32_t> *GetMessages() = 0;
    virtual int32_t GetCount() = 0;  // distinct message numbers
    // Add for each window of the list in order; nothing for a null list.
    virtual void AddWindows(uint32_t message, IVectorEncapsulation<PluginWindow> *windows) = 0;
    // Appends the window to the message's list (creating it); no duplicate test.
    virtual void Add(uint32_t message, PluginWindow window) = 0;
    // Removes the first equal window; an emptied list stays as an entry.
    virtual void Remove(uint32_t message, PluginWindow window) = 0;

protected:
    ~IMessageEvent() = default;
};

// A list of pointers that its receiver ends with Release; never owns its elements.
template <typename T>
class IHandleList {
public:
    virtual bool RemoveAll() = 0;  // true; empties the list
    virtual void Release() = 0;    // destroys the container, not its elements
    virtual int32_t GetCount() = 0;
    virtual bool Add(T element) = 0;          // true; null is stored like any other
    virtual bool RemoveAt(int32_t index) = 0; // false outside 0..count-1
    virtual T GetAt(int32_t index) = 0;       // null outside 0..count-1
    virtual void Clear() = 0;
    // Replaces other's elements by this one's; only between containers of
    // one module (a container of another implementation is left alone).
    virtual void CopyTo(IHandleList *other) = 0;

protected:
    ~IHandleList() = default;
};

class ICertSelectPageFactory;

// Certificate handles of KESTA_CRYPTO.
class ICertHandle : public IHandleList<KESTA_PKI_CERT *> {
protected:
    ~ICertHandle() = default;
};

// Certificate-page factories, in registration order.
class IPageFactorys : public IHandleList<ICertSelectPageFactory *> {
protected:
    ~IPageFactorys() = default;
};

// One tab page of the certificate selector; implemented by plug-ins.
// Init(nullptr) after SetFilter makes the page fill itself for the filter;
// Release ends a page the host created when the selector dialog goes.
class IPluginCertSelectPage : public IPluginObject {
public:
    virtual PluginWindow GetWindow() = 0;
    virtual intptr_t GetPageValue3() = 0;
    virtual PluginText GetTitle() = 0;  // the tab text, owned by the page
    // 1 when the page window exists as a child of parent, else 0.
    virtual int32_t Create(PluginWindow parent) = 0;
    // A new container of the ticked certificates; the handles stay the page's.
    virtual ICertHandle *GetSelected() = 0;
    virtual void SetFilter(int32_t filter) = 0;
    virtual int32_t GetFilter() = 0;

protected:
    ~IPluginCertSelectPage() = default;
};

// Create returns an IPluginCertSelectPage. Implemented by plug-ins.
class ICertSelectPageFactory : public IFactory {
protected:
    ~ICertSelectPageFactory() = default;
};

// The host's certificate selector.
class IPluginCertSelector : public IPluginObject {
public:
    // Runs the modal certificate selector over parent with the filter (the
    // host's default is 2); 0.
    virtual int32_t Select(PluginWindow parent, int32_t filter) = 0;
    // A new container with copies of every certificate chosen so far, made
    // afresh on each call: the caller frees each handle (KestaPKICertFreeCert)
    // and the container (Release).
    virtual ICertHandle *GetResult() = 0;

protected:
    ~IPluginCertSelector() = default;
};

// Create returns an IPluginCertSelector. {8504757B-...}
class ICertSelectorFactory : public IFactory {
protected:
    ~ICertSelectorFactory() = default;
};

// Subscriptions of windows to the window messages that the main frame receives.
class IMessageEventManager : public IPluginObject {
public:
    virtual int32_t Subscribe(PluginWindow window, uint32_t message) = 0;    // 0
    virtual int32_t Unsubscribe(PluginWindow window, uint32_t message) = 0;  // 1 for null, else 0
    // A new snapshot of all subscriptions; null when there are none.
    virtual IMessageEvent *GetMessageEvent() = 0;

protected:
    ~IMessageEventManager() = default;
};

// Create returns an IMessageEventManager. {2CEB1B47-...}
class IMessageEventManagerFactory : public IFactory {
protected:
    ~IMessageEventManagerFactory() = default;
};

// A plug-in view. Categories: 0 group "mycert", 1 group "myapplication".
class IPluginView : public IPluginObject {
public:
    virtual int32_t GetId() = 0;  // the id AddView returned
    virtual int32_t GetCategory() = 0;
    virtual PluginInstance GetResourceInstance() = 0;
    virtual PluginWindow GetWindow() = 0;  // a child of IViewManager::GetParentWindow
    virtual int32_t GetImageId() = 0;      // 0: no navigation image
    virtual PluginText GetTitle() = 0;     // owned by the view
    virtual bool GetFlag() = 0;            // the closable mark
    virtual int32_t Reserved9(intptr_t a, intptr_t b) = 0;
    virtual int32_t Reserved10(intptr_t a, intptr_t b) = 0;

protected:
    ~IPluginView() = default;
};

// A second base of a plug-in view: retitle and call IViewManager::UpdateView.
class ILangChangeable {
public:
    virtual int32_t OnLangChanged() = 0;

protected:
    ~ILangChangeable() = default;
};

// Puts plug-in views into the main frame. {58A6AF56-...}
class IViewManager : public IPluginObject {
public:
    virtual PluginWindow GetParentWindow() = 0;
    // The view's id (positive: its navigation item's position), or -1 for a
    // category other than 0 and 1.
    virtual int32_t AddView(IPluginView *view) = 0;
    virtual int32_t UpdateView(int32_t id, IPluginView *view) = 0;  // 0
    virtual int32_t Reserved5(intptr_t value) = 0;                  // 0

protected:
    ~IViewManager() = default;
};

// The factories from which the certificate selector builds its tabs. {4FAC837E-...}
class ICertSelectPageFactoryCollection : public IPluginObject {
public:
    virtual int32_t AddFactory(ICertSelectPageFactory *factory) = 0;  // 0
    virtual int32_t Reserved3(intptr_t value) = 0;                    // -1
    // A new container of the factories in registration order.
    virtual IPageFactorys *GetFactories() = 0;

protected:
    ~ICertSelectPageFactoryCollection() = default;
};

// An event handler of a plug-in.
class IEventHandler {
public:
    virtual intptr_t Reserved0() = 0;
    virtual int32_t OnEvent(int32_t event, int32_t a, int32_t b) = 0;  // 0
    virtual void Release() = 0;  // ends the handler

protected:
    ~IEventHandler() = default;
};

// The event service {65537FFE-...}; no module of this suite offers it.
class IEventManager : public IPluginObject {
public:
    virtual int32_t Subscribe(int32_t event, IEventHandler *handler) = 0;
    virtual int32_t Reserved3(intptr_t value) = 0;
    virtual int32_t Fire(int32_t event, int32_t a, int32_t b) = 0;

protected:
    ~IEventManager() = default;
};

// The exports of a plug-in library, found by name.
// OnInitPlugins: called once after loading; the plug-in keeps module. 0.
// OnReleasePlugins: called once before unloading. 0.
// GetPluginModule: stores the plug-in's module object. 0.
using OnInitPluginsFn = int32_t (*)(IApplicationModule *module);
using OnReleasePluginsFn = int32_t (*)();
using GetPluginModuleFn = int32_t (*)(IPluginModule **module);

#define KESTA_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

#endif
