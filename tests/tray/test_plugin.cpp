// A plug-in as the tray program's plug-ins are built: it records its start
// and end with the test's recorder and, when the host has a view parent,
// adds a view of category 0 titled with its tag and a page factory.
// Built with TEST_PLUGIN_FAILS it also registers an object and subscribes
// its view's window to a message (and, when TEST_PLUGIN_QT_TYPES is set,
// puts Qt::Alignment into an item-data QVariant, which registers the type
// with Qt), then reports a failed start (-1); built
// with TEST_PLUGIN_CRASHES its start ends in SIGSEGV; built with
// TEST_PLUGIN_BLOCKS its start creates the file named by TEST_PLUGIN_MARK
// and then takes 60 seconds.
#include "test_plugin_recorder.h"
#include "test_view.h"

#include <kesta/msglayer.h>

#include <QLabel>
#include <QVariant>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

IApplicationModule *g_module = nullptr;

TestView *g_view = nullptr;

IRecorder *Recorder()
{
    IPluginObject *object = nullptr;
    return g_module && g_module->QueryObject(kRecorderGuid, &object) == 1 ? static_cast<IRecorder *>(object)
                                                                         : nullptr;
}

}  // namespace

#if defined(TEST_PLUGIN_FAILS)
constexpr int32_t kStartResult = -1;
#else
constexpr int32_t kStartResult = 0;
#endif

KESTA_PLUGIN_EXPORT int32_t OnInitPlugins(IApplicationModule *module)
{
#if defined(TEST_PLUGIN_CRASHES)
    raise(SIGSEGV);
#endif
#if defined(TEST_PLUGIN_BLOCKS)
    if (const char *mark = std::getenv("TEST_PLUGIN_MARK"))
        if (FILE *file = std::fopen(mark, "w")) std::fclose(file);
    std::this_thread::sleep_for(std::chrono::seconds(60));
#endif
    g_module = module;
    if (IRecorder *recorder = Recorder()) recorder->Record("init", TEST_PLUGIN_TAG);
#if defined(TEST_PLUGIN_FAILS)
    // Qt keeps the description of a type from the module that registered
    // it first, for the life of the process.
    if (std::getenv("TEST_PLUGIN_QT_TYPES")) (void)QVariant::fromValue(Qt::Alignment(Qt::AlignRight)).typeId();
#endif
    IPluginObject *object = nullptr;
    if (module->QueryObject(GUID_ViewManager, &object) != 1) return kStartResult;
    auto *views = static_cast<IViewManager *>(object);
    auto *parent = qobject_cast<QWidget *>(kesta::msg::window_object(views->GetParentWindow()));
    if (!parent) return kStartResult;
    g_view = new TestView(parent, u"view " TEST_PLUGIN_TAG16);
    g_view->id = views->AddView(g_view);
#if defined(TEST_PLUGIN_FAILS)
    module->RegisterObject(kFailedPluginGuid, g_view);
    if (module->QueryObject(GUID_MessageEventManagerFactory, &object) == 1) {
        auto *factory = static_cast<IMessageEventManagerFactory *>(object);
        auto *manager = static_cast<IMessageEventManager *>(factory->Create());
        manager->Subscribe(g_view->GetWindow(), kFailedPluginMessage);
        manager->Release();
    }
#endif
    return kStartResult;
}

KESTA_PLUGIN_EXPORT int32_t OnReleasePlugins()
{
    if (IRecorder *recorder = Recorder()) recorder->Record("release", TEST_PLUGIN_TAG);
    delete g_view;
    g_view = nullptr;
    g_module = nullptr;
    return 0;
}
