// The tray program's module object and the services it offers plug-ins
// through the module's registry. Start-up calls Init of the four services
// with the module in the order of RegisterHostServices, builds the main
// frame (which attaches its navigation bar and tab view to the view
// manager), loads the plug-ins (plugin_loader.h) and then shows the first view.
#ifndef KESTA_TRAY_HOST_H
#define KESTA_TRAY_HOST_H

#include "containers.h"

#include <kesta/plugin.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

class CNavigateBarCtrl;
class CTabView;

// The host's IApplicationModule: one per process.
class COrvelModule final : public IApplicationModule {
public:
    // The program's module; tests make modules of their own.
    static COrvelModule &Instance();
    // Takes the user-interface language id from the locale.
    COrvelModule();

    int32_t GetModuleValue0() override { return 0; }
    int32_t GetModuleValue1() override { return 0; }
    uint16_t GetLanguageId() override { return language_; }
    int32_t GetModuleValue3() override { return 0; }
    int32_t GetModuleValue4() override { return 0; }
    PluginWindow GetViewParentWindow() override { return viewParent_; }
    void SetViewParentWindow(PluginWindow window) override { viewParent_ = window; }
    int32_t RegisterObject(const PluginGuid &guid, IPluginObject *object) override;
    int32_t QueryObject(const PluginGuid &guid, IPluginObject **object) override;

    // Start-up stores the user-interface language id.
    void SetLanguageId(uint16_t id) { language_ = id; }

private:
    std::vector<std::pair<PluginGuid, IPluginObject *>> registry_;
    PluginWindow viewParent_ = nullptr;
    uint16_t language_ = 0;
};

// IViewManager: puts each view into the navigation bar and the tab view.
class COrvelViewManager final : public IViewManager {
public:
    static COrvelViewManager &Instance();
    COrvelViewManager() = default;

    int32_t Init(IApplicationModule *module) override;
    void Release() override {}
    PluginWindow GetParentWindow() override;
    int32_t AddView(IPluginView *view) override;
    int32_t UpdateView(int32_t, IPluginView *) override { return 0; }
    int32_t Reserved5(intptr_t) override { return 0; }

    // The main frame's controls and the texts of the groups (keys "mycert"
    // and "myapplication"; by default the program's string table);
    // attaching clears the group marks.
    void Attach(CNavigateBarCtrl *bar, CTabView *tabs, std::function<std::u16string(const char *)> text = {});
    // Selects the first added view's id in the bar and the tab view.
    void ShowFirstView();
    const std::vector<IPluginView *> &Views() const { return views_; }

private:
    void EnsureGroup(int category);

    IApplicationModule *module_ = nullptr;
    std::vector<IPluginView *> views_;
    CNavigateBarCtrl *bar_ = nullptr;
    CTabView *tabs_ = nullptr;
    std::function<std::u16string(const char *)> text_;
    bool groupAdded_[2] = {false, false};
};

// ICertSelectorFactory. The selector dialog installs its maker; without one
// Create gives null.
class COrvelSelecotrFactory final : public ICertSelectorFactory {
public:
    static COrvelSelecotrFactory &Instance();

    int32_t Init(IApplicationModule *module) override;
    void Release() override {}
    IPluginObject *Create() override { return maker_ ? maker_() : nullptr; }

    void SetMaker(IPluginCertSelector *(*maker)()) { maker_ = maker; }

private:
    COrvelSelecotrFactory() = default;
    IPluginCertSelector *(*maker_)() = nullptr;
};

// ICertSelectPageFactoryCollection.
class COrvelCertSelPageFacCollection final : public ICertSelectPageFactoryCollection {
public:
    static COrvelCertSelPageFacCollection &Instance();
    COrvelCertSelPageFacCollection() = default;

    int32_t Init(IApplicationModule *module) override;
    void Release() override {}
    int32_t AddFactory(ICertSelectPageFactory *factory) override
    {
        factories_.push_back(factory);
        return 0;
    }
    int32_t Reserved3(intptr_t) override { return -1; }
    IPageFactorys *GetFactories() override;

private:
    std::vector<ICertSelectPageFactory *> factories_;
};

// IMessageEventManager over the process-wide subscription table.
class COrvelMessageEventManager final : public IMessageEventManager {
public:
    int32_t Init(IApplicationModule *) override { return 0; }
    void Release() override { delete this; }
    int32_t Subscribe(PluginWindow window, uint32_t message) override;
    int32_t Unsubscribe(PluginWindow window, uint32_t message) override;
    IMessageEvent *GetMessageEvent() override;
};

// IMessageEventManagerFactory.
class COrvelMessageEventManagerFactory final : public IMessageEventManagerFactory {
public:
    static COrvelMessageEventManagerFactory &Instance();

    int32_t Init(IApplicationModule *module) override;
    void Release() override {}
    IPluginObject *Create() override { return new COrvelMessageEventManager; }

private:
    COrvelMessageEventManagerFactory() = default;
};

// Registers the four services with the module, in the order plug-ins may rely on.
void RegisterHostServices(IApplicationModule *module);

#endif
