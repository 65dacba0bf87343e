// A plug-in that reports what it finds at each call of the start-up: the
// services, the main frame's state, its view's id, and its subscription.
#include "test_plugin_recorder.h"
#include "test_view.h"

#include <kesta/msglayer.h>

#include <QLabel>

#include <string>

namespace {

// Set by OnInitPlugins and cleared by OnReleasePlugins. Outside that span Recorder returns null
// and Record does nothing.
IApplicationModule *g_module = nullptr;

IRecorder *Recorder()
{
    IPluginObject *object = nullptr;
    // The object is taken as the recorder only when the query returns 1.
    return g_module && g_module->QueryObject(kRecorderGuid, &object) == 1 ? static_cast<IRecorder *>(object) : nullptr;
}

void Record(const std::string &event)
{
    if (IRecorder *recorder = Recorder()) recorder->Record(event.c_str(), "startup");
}

TestView *g_view = nullptr;

} // namespace

KESTA_PLUGIN_EXPORT int32_t OnInitPlugins(IApplicationModule *module)
{
    g_module = module;
    std::string services;
    for (const PluginGuid &guid : {GUID_CertSelectorFactory, GUID_ViewManager, GUID_CertSelectPageFactoryCollection,
                                   GUID_MessageEventManagerFactory, GUID_EventManager}) {
        IPluginObject *object = nullptr;
        // One character per service in list order, '1' only for a result of 1 with a non-null
        // object. For example, "11011" means the third is absent.
        services += module->QueryObject(guid, &object) == 1 && object ? '1' : '0';
    }
    IPluginObject *object = nullptr;
    module->QueryObject(GUID_ViewManager, &object);
    auto *views = static_cast<IViewManager *>(object);
    auto *parent = views ? qobject_cast<QWidget *>(kesta::msg::window_object(views->GetParentWindow())) : nullptr;
    Record("init services " + services + (parent ? " parent" : " no parent") +
           (parent && parent->window()->isVisible() ? " frame shown" : " frame hidden") + " language " +
           std::to_string(module->GetLanguageId()));
    // With no parent window, no view or subscription is made; OnReleasePlugins then deletes a null
    // view harmlessly.
    if (!parent) return 0;
    g_view = new TestView(parent, u"start-up");
    g_view->id = views->AddView(g_view);
    Record("view " + std::to_string(g_view->id));

    module->QueryObject(GUID_MessageEventManagerFactory, &object);
    // The manager from Create is released right after subscribing the view's window.
    auto *manager = static_cast<IMessageEventManager *>(static_cast<IMessageEventManagerFactory *>(object)->Create());
    manager->Subscribe(g_view->GetWindow(), 0xC0DE);
    manager->Release();
    Record("subscribed");
    return 0;
}

KESTA_PLUGIN_EXPORT int32_t OnReleasePlugins()
{
    Record("release");
    // Deleting the view deletes its label too, unless its parent already has.
    delete g_view;
    g_view = nullptr;
    g_module = nullptr;
    return 0;
}
