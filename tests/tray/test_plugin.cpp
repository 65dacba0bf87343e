// A plug-in as the tray program's plug-ins are built: it records its start
// and end with the test's recorder and, when the host has a view parent,
// adds a view of category 0 titled with its tag and a page factory.
#include "test_plugin_recorder.h"

#include <kesta/msglayer.h>

#include <QLabel>

#include <string>

namespace {

IApplicationModule *g_module = nullptr;

class View final : public IPluginView {
public:
    explicit View(QWidget *parent) : label_(new QLabel(QString::fromStdU16String(title_), parent)) {}
    ~View() { delete label_; }
    int32_t Init(IApplicationModule *) override { return 0; }
    void Release() override {}
    int32_t GetId() override { return id_; }
    int32_t GetCategory() override { return 0; }
    PluginInstance GetResourceInstance() override { return nullptr; }
    PluginWindow GetWindow() override { return window_; }
    int32_t GetImageId() override { return 0; }
    PluginText GetTitle() override { return title_.c_str(); }
    bool GetFlag() override { return false; }
    int32_t Reserved9(intptr_t, intptr_t) override { return 0; }
    int32_t Reserved10(intptr_t, intptr_t) override { return 0; }

    void Created(int32_t id) { id_ = id; }
    PluginWindow MakeWindow()
    {
        window_ = kesta::msg::create_window(label_, [](uint32_t, uintptr_t, intptr_t) { return intptr_t(0); });
        return window_;
    }

private:
    std::u16string title_ = u"view " TEST_PLUGIN_TAG16;
    QLabel *label_;
    PluginWindow window_ = nullptr;
    int32_t id_ = 0;
};

View *g_view = nullptr;

IRecorder *Recorder()
{
    IPluginObject *object = nullptr;
    return g_module && g_module->QueryObject(kRecorderGuid, &object) == 1 ? static_cast<IRecorder *>(object)
                                                                         : nullptr;
}

}  // namespace

KESTA_PLUGIN_EXPORT int32_t OnInitPlugins(IApplicationModule *module)
{
    g_module = module;
    if (IRecorder *recorder = Recorder()) recorder->Record("init", TEST_PLUGIN_TAG);
    IPluginObject *object = nullptr;
    if (module->QueryObject(GUID_ViewManager, &object) != 1) return 0;
    auto *views = static_cast<IViewManager *>(object);
    auto *parent = qobject_cast<QWidget *>(kesta::msg::window_object(views->GetParentWindow()));
    if (!parent) return 0;
    g_view = new View(parent);
    g_view->MakeWindow();
    g_view->Created(views->AddView(g_view));
    return 0;
}

KESTA_PLUGIN_EXPORT int32_t OnReleasePlugins()
{
    if (IRecorder *recorder = Recorder()) recorder->Record("release", TEST_PLUGIN_TAG);
    delete g_view;
    g_view = nullptr;
    g_module = nullptr;
    return 0;
}
