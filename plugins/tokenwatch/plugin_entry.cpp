// The TokenWatch plug-in: its three exports, the module object, the view
// that puts the frame into the host's view body, the certificate-page
// factory and the language-changed handler.
//
// Everything the plug-in keeps is made by OnInitPlugins and ended by
// OnReleasePlugins, explicitly and in this order: the module (log closed,
// page factory and view ended, so the frame's detection threads are joined),
// then the end of the application (every present token's certificates leave
// both stores and the token gets a removal record), then the device set and
// the token event log are emptied and closed. Nothing of it is left to
// static destructors, which would run after the host's QApplication.
#include "device_manager.h"
#include "language.h"
#include "log.h"
#include "settings.h"
#include "token_event_log.h"
#include "cert_select_page.h"
#include "usbkey_frame.h"
#include "window_texts.h"

#include <kesta/plugin.h>

#include <QPointer>

#include <dlfcn.h>

#include <string>

namespace {

// The folder of this library (settings and language files lie below it).
std::string pluginFolder()
{
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void *>(&pluginFolder), &info) || !info.dli_fname) return {};
    std::string path = info.dli_fname;
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

class CUSBKeyView final : public IPluginView, public ILangChangeable {
public:
    int32_t Init(IApplicationModule *module) override
    {
        IPluginObject *found = nullptr;
        if (!module || !module->QueryObject(GUID_ViewManager, &found) || !found) return -1;
        views_ = static_cast<IViewManager *>(found);
        auto *parent = qobject_cast<QWidget *>(kesta::msg::window_object(views_->GetParentWindow()));
        if (!parent) return -1;
        frame_ = new CUSBKeyFrame(parent);
        frame_->setGeometry(0, 0, 100, 100);
        frame_->hide();
        title_ = TokenWatchLanguage::Instance().getTitleText();
        id_ = views_->AddView(this);
        frame_->RegisterMonitor();
        return 0;
    }
    void Release() override { delete this; }
    int32_t GetId() override { return id_; }
    int32_t GetCategory() override { return 0; }
    PluginInstance GetResourceInstance() override { return ":/tokenwatch"; }
    PluginWindow GetWindow() override { return frame_ ? frame_->handle() : nullptr; }
    int32_t GetImageId() override { return 1023; }
    PluginText GetTitle() override { return title_.c_str(); }
    bool GetFlag() override { return false; }
    int32_t Reserved9(intptr_t, intptr_t) override { return 0; }
    int32_t Reserved10(intptr_t, intptr_t) override { return 0; }

    int32_t OnLangChanged() override
    {
        if (!frame_) return 0;
        title_ = u"USBKey2";
        views_->UpdateView(-1, this);
        return 0;
    }

    // The module ends the view: the frame's detection stops with it. The
    // host may have destroyed the frame already with its own windows.
    void End()
    {
        delete frame_.data();
        frame_ = nullptr;
    }

private:
    IViewManager *views_ = nullptr;
    QPointer<CUSBKeyFrame> frame_;
    std::u16string title_ = u"USBKey";
    int32_t id_ = 0;
};

class CUSBKeyCertSelectPageFactory final : public ICertSelectPageFactory {
public:
    int32_t Init(IApplicationModule *module) override
    {
        IPluginObject *found = nullptr;
        if (module && module->QueryObject(GUID_CertSelectPageFactoryCollection, &found) && found)
            static_cast<ICertSelectPageFactoryCollection *>(found)->AddFactory(this);
        return 0;
    }
    void Release() override { delete this; }
    IPluginObject *Create() override { return new CUSBCertSelectPagePlugin; }
};

class CLangChangedEventHandler final : public IEventHandler {
public:
    intptr_t Reserved0() override { return 0; }
    int32_t OnEvent(int32_t, int32_t, int32_t) override { return 0; }
    void Release() override { delete this; }
};

class CTokenWatchModule final : public IPluginModule {
public:
    explicit CTokenWatchModule(IApplicationModule *host) : host_(host) { configureLog(); }

    int32_t GetPluginValue0() override { return 0; }
    int32_t GetPluginValue1() override { return 0; }
    int32_t GetPluginValue2() override { return 0; }

    int32_t Init() override
    {
        TokenWatchLanguage::Instance().loadLanguage(pluginFolder(), host_->GetLanguageId());
        view_->Init(host_);
        factory_->Init(host_);
        IPluginObject *found = nullptr;
        if (host_->QueryObject(GUID_EventManager, &found) && found) {
            auto *events = static_cast<IEventManager *>(found);
            handler_ = new CLangChangedEventHandler;
            events->Subscribe(EVENT_LANG_CHANGED, handler_);
            events->Fire(EVENT_LANG_CHANGED, 0, 0);
        }
        return 0;
    }

    int32_t Release() override
    {
        closeLog();
        if (handler_) handler_->Release();
        factory_->Release();
        view_->End();
        view_->Release();
        delete this;
        return 0;
    }

private:
    ~CTokenWatchModule() = default;

    IApplicationModule *host_;
    CUSBKeyView *view_ = new CUSBKeyView;
    CUSBKeyCertSelectPageFactory *factory_ = new CUSBKeyCertSelectPageFactory;
    CLangChangedEventHandler *handler_ = nullptr;
};

CTokenWatchModule *theModule = nullptr;

// What loading the library sets up: the settings and the token event log,
// without which the plug-in does not start.
bool startApplication()
{
    TokenWatchSettings::Instance().Load(TokenWatchSettings::PathBelow(pluginFolder()));
    TokenEventLog &log = TokenEventLog::instance();
    if (log.lock()) log.unlock();
    if (!log.isOpen()) {
        TW_LOG(TW_LOG_ERROR, log.problem().c_str(), 0);
        return false;
    }
    return true;
}

// The end of the application: present tokens leave the stores and get their
// removal records; then the set and the log are emptied and closed.
void endApplication()
{
    DeviceSet &set = DeviceSet::theDeviceSet();
    {
        std::lock_guard<DeviceSet> hold(set);
        set.unregisterAll();
        TokenEventLog::instance().appendRecords(false, set.devices());
    }
    DeviceSet::joinWorkers(DeviceSet::kExitGraceMs);
    set.clear();
    TokenEventLog::instance().close();
    closeLog();  // lines of the end opened it again
}

}  // namespace

KESTA_PLUGIN_EXPORT int32_t OnInitPlugins(IApplicationModule *module)
{
    if (theModule || !module) return 0;
    if (!startApplication()) return -1;
    theModule = new CTokenWatchModule(module);
    theModule->Init();
    return 0;
}

KESTA_PLUGIN_EXPORT int32_t OnReleasePlugins()
{
    if (!theModule) return 0;
    theModule->Release();
    theModule = nullptr;
    endApplication();
    return 0;
}

KESTA_PLUGIN_EXPORT int32_t GetPluginModule(IPluginModule **module)
{
    if (module) *module = theModule;
    return 0;
}
