// The plug-in loader over test plug-ins copied into a program folder: order
// of loading and release, libraries without exports, files that are not
// libraries, and files or folders that others could have changed.
#include "controls.h"
#include "host.h"
#include "plugin_loader.h"
#include "test_plugin_recorder.h"

#include "support/peer.h"
#include "support/processes.h"

#include <kesta/log.h>
#include <kesta/platform.h>

#include <gtest/gtest.h>

#include <QMetaType>
#include <QTableWidgetItem>
#include <QVariant>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <csignal>
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {


class PluginLoader : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = fs::path(std::getenv("KESTA_ROOT")) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        program = root / "program";
        fs::create_directories(program / "Plugin" / "CertStore");
        fs::create_directories(program / "Plugin" / "CertApp");
        for (const fs::path &p : {root, program, program / "Plugin", program / "Plugin" / "CertStore",
                                  program / "Plugin" / "CertApp"})
            fs::permissions(p, fs::perms(0755));
        ASSERT_EQ(kesta_log_configure((root / "orvel").c_str()), 1);
        module.RegisterObject(kRecorderGuid, &recorder);
    }
    void TearDown() override { kesta_log_close(); }

    void Install(const char *built, const fs::path &to)
    {
        fs::copy_file(built, to, fs::copy_options::overwrite_existing);
        fs::permissions(to, fs::perms(0755));
    }
    void InstallAll()
    {
        const fs::path store = program / "Plugin" / "CertStore";
        Install(PLUGIN_b_b, store / "b.so");
        Install(PLUGIN_A_a, store / "A.so");
        Install(PLUGIN_c_c, store / "c.SO");
        Install(PLUGIN_NOEXPORT, store / "noexport.so");
        std::ofstream(store / "notalib.so") << "not a library\n";
        fs::permissions(store / "notalib.so", fs::perms(0644));
        std::ofstream(store / "readme.txt") << "not matched\n";
        Install(PLUGIN_a_a, program / "Plugin" / "CertApp" / "a.so");
    }
    std::string Log()
    {
        std::string all;
        for (const auto &entry : fs::directory_iterator(root))
            if (entry.path().filename().string().rfind("orvel.", 0) == 0) {
                all += kesta_test::read_text(entry.path());
            }
        return all;
    }
    // Whether the library file is mapped into this process.
    static bool Mapped(const fs::path &library)
    {
        const std::string maps = kesta_test::read_text("/proc/self/maps");
        return maps.find(" " + library.string() + "\n") != std::string::npos;
    }
    std::vector<std::string> Names(const PluginList &list)
    {
        std::vector<std::string> names;
        for (const std::string &path : list.Paths()) names.push_back(fs::path(path).filename());
        return names;
    }

    fs::path root, program;
    COrvelModule module;
    EventRecorder recorder;
};

TEST_F(PluginLoader, OrderOfLoadAndRelease)
{
    InstallAll();
    {
        PluginList plugins;
        EXPECT_EQ(plugins.Load(program, &module), 0);
        EXPECT_EQ(Names(plugins), (std::vector<std::string>{"A.so", "b.so", "c.SO", "noexport.so", "a.so"}));
        EXPECT_EQ(recorder.events, (std::vector<std::string>{"init A", "init b", "init c", "init a"}));
        recorder.events.clear();
    }  // released by the list's end
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"release A", "release b", "release c", "release a"}));
    const std::string log = Log();
    EXPECT_NE(log.find("notalib.so"), std::string::npos) << log;
    EXPECT_EQ(log.find("noexport.so"), std::string::npos) << log;
}

TEST_F(PluginLoader, MissingAndEmptyFolders)
{
    PluginList plugins;
    EXPECT_EQ(plugins.Load(program, &module), 0);  // both empty
    fs::remove_all(program / "Plugin");
    EXPECT_EQ(plugins.Load(program, &module), 0);  // both missing
    EXPECT_TRUE(plugins.Paths().empty());
    EXPECT_TRUE(recorder.events.empty());
}

TEST_F(PluginLoader, RefusesWhatOthersCouldChange)
{
    InstallAll();
    const fs::path store = program / "Plugin" / "CertStore";
    fs::permissions(store / "b.so", fs::perms(0775));  // group may write
    fs::remove(store / "c.SO");
    fs::create_symlink(store / "A.so", store / "c.SO");  // a link, even to a good file
    fs::permissions(program / "Plugin" / "CertApp", fs::perms(0777));
    PluginList plugins;
    plugins.Load(program, &module);
    EXPECT_EQ(Names(plugins), (std::vector<std::string>{"A.so", "noexport.so"}));
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"init A"}));
    const std::string log = Log();
    for (const char *name : {"b.so", "c.SO", "CertApp", "notalib.so"})
        EXPECT_NE(log.find(name), std::string::npos) << name << " in " << log;
    plugins.Release();
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"init A", "release A"}));
    EXPECT_TRUE(plugins.Paths().empty());

    // A program folder that others may write refuses both plug-in folders.
    fs::permissions(program / "Plugin" / "CertApp", fs::perms(0755));
    fs::permissions(store / "b.so", fs::perms(0755));
    fs::permissions(program, fs::perms(0777));
    plugins.Load(program, &module);
    EXPECT_TRUE(plugins.Paths().empty());
    fs::permissions(program, fs::perms(0755));
}

// Plug-ins add their views during OnInitPlugins, as the tray program's do,
// and take them away again in OnReleasePlugins.
TEST_F(PluginLoader, PluginsAddViews)
{
    InstallAll();
    QWidget window;
    auto *bar = new CNavigateBarCtrl(&window);
    auto *tabs = new CTabView(&module, &window);
    COrvelViewManager views;
    views.Init(&module);
    views.Attach(bar, tabs);  // the group names of the program's string table
    {
        PluginList plugins;
        plugins.Load(program, &module);
        views.ShowFirstView();
        std::vector<int32_t> ids;
        std::vector<std::u16string> titles;
        for (const NavItem &item : bar->Items()) {
            ids.push_back(item.id);
            titles.push_back(item.text);
        }
        EXPECT_EQ(ids, (std::vector<int32_t>{0, 1, 3, 4, 5, 6}));
        EXPECT_EQ(titles, (std::vector<std::u16string>{u"", u"我的证书", u"view A", u"view b", u"view c", u"view a"}));
        EXPECT_EQ(tabs->Header()->Caption(), u"view A");
        EXPECT_EQ(tabs->Body()->findChildren<QWidget *>().size(), 4);
    }
    EXPECT_TRUE(tabs->Body()->findChildren<QWidget *>().isEmpty());
}

// A plug-in whose start fails counts as loaded: what it added stays (view,
// object, subscription), its library stays mapped, the log names it, and it
// gets OnReleasePlugins at the end in its place of the load order; the
// plug-ins around it load as usual.
TEST_F(PluginLoader, FailedStartStaysLoadedUntilTheEnd)
{
    InstallAll();
    const fs::path failing = program / "Plugin" / "CertStore" / "b2.so";
    Install(PLUGIN_FAILS, failing);
    QWidget window;
    auto *bar = new CNavigateBarCtrl(&window);
    auto *tabs = new CTabView(&module, &window);
    COrvelViewManager views;
    views.Init(&module);
    views.Attach(bar, tabs);
    COrvelMessageEventManagerFactory::Instance().Init(&module);
    {
        PluginList plugins;
        plugins.Load(program, &module);
        EXPECT_EQ(Names(plugins), (std::vector<std::string>{"A.so", "b.so", "b2.so", "c.SO", "noexport.so", "a.so"}));
        EXPECT_EQ(recorder.events, (std::vector<std::string>{"init A", "init b", "init fails", "init c", "init a"}));
        EXPECT_TRUE(Mapped(failing));
        std::vector<std::u16string> titles;
        for (const NavItem &item : bar->Items()) titles.push_back(item.text);
        EXPECT_EQ(titles, (std::vector<std::u16string>{u"", u"我的证书", u"view A", u"view b", u"view fails", u"view c",
                                                       u"view a"}));
        EXPECT_EQ(tabs->Header()->Tabs().size(), 5u);
        EXPECT_EQ(views.Views().size(), 5u);
        IPluginObject *object = nullptr;
        EXPECT_EQ(module.QueryObject(kFailedPluginGuid, &object), 1);
        auto *manager = static_cast<IMessageEventManager *>(COrvelMessageEventManagerFactory::Instance().Create());
        IMessageEvent *event = manager->GetMessageEvent();
        ASSERT_NE(event, nullptr);
        IVectorEncapsulation<PluginWindow> *windows = event->GetWindows(kFailedPluginMessage);
        EXPECT_TRUE(windows && windows->GetCount() == 1);
        if (windows) DestroyVector(windows);
        DestroyMessageEvent(event);
        manager->Release();
        views.ShowFirstView();
        EXPECT_EQ(tabs->Header()->Caption(), u"view A");
        recorder.events.clear();
    }
    EXPECT_EQ(recorder.events,
              (std::vector<std::string>{"release A", "release b", "release fails", "release c", "release a"}));
    const std::string log = Log();
    EXPECT_NE(log.find("plug-in failed to start (OnInitPlugins gave -1): " + failing.string() + "\n"),
              std::string::npos)
        << log;
}

// A plug-in that put Qt::Alignment into an item's data before its start
// failed registered that type with Qt, which keeps the plug-in's own
// description of it: the host's next item alignment reads it, so the
// library must still be there.
TEST_F(PluginLoader, TypesOfAFailedStartStayUsable)
{
    const fs::path failing = program / "Plugin" / "CertStore" / "fails.so";
    Install(PLUGIN_FAILS, failing);
    // The plug-in must be the first to register the type, or this shows nothing.
    ASSERT_FALSE(QMetaType::fromName("QFlags<Qt::AlignmentFlag>").isValid());
    setenv("TEST_PLUGIN_QT_TYPES", "1", 1);
    PluginList plugins;
    plugins.Load(program, &module);
    unsetenv("TEST_PLUGIN_QT_TYPES");
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"init fails"}));
    ASSERT_TRUE(QMetaType::fromName("QFlags<Qt::AlignmentFlag>").isValid());
    ASSERT_TRUE(Mapped(failing));

    QTableWidgetItem item;
    item.setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    EXPECT_EQ(item.data(Qt::TextAlignmentRole).value<Qt::Alignment>(), Qt::AlignRight | Qt::AlignVCenter);

    // Qt keeps that description for the rest of this program too, whose
    // other tests may use the type: the library is pinned before its release.
    EXPECT_NE(dlopen(failing.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE), nullptr);
    plugins.Release();
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"init fails", "release fails"}));
    EXPECT_NE(Log().find("plug-in failed to start (OnInitPlugins gave -1): " + failing.string()), std::string::npos);
}

// A plug-in that crashes while it starts leaves a crash report that names it.
TEST_F(PluginLoader, CrashDuringStartIsReportedWithThePlugin)
{
    const fs::path plugin = program / "Plugin" / "CertStore" / "crashes.so";
    Install(PLUGIN_CRASHES, plugin);
    const fs::path reports = root / "reports";
    fs::create_directories(reports);
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        kesta_crash_install(reports.c_str(), "Orvel", "2", "");
        PluginList plugins;
        plugins.Load(program, &module);
        _exit(0);
    }
    const int status = kesta_test::wait_for_children({child}, std::chrono::steady_clock::now() + std::chrono::seconds(60))[0];
    ASSERT_NE(status, -1) << "the loading child kept running";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
    std::string report;
    for (const auto &entry : fs::directory_iterator(reports)) report += kesta_test::read_text(entry.path());
    EXPECT_NE(report.find("while: loading plug-in " + plugin.string() + "\n"), std::string::npos) << report;
    EXPECT_NE(report.find("SIGSEGV"), std::string::npos) << report;
}

// Plug-in folders reached through a link, or below a folder others may
// write (not sticky), are refused with that reason; a sticky one, as /tmp,
// is fine.
TEST_F(PluginLoader, FoldersRefusedWithTheirReason)
{
    const fs::path real = root / "real-store";
    fs::create_directories(real);
    fs::permissions(real, fs::perms(0755));
    Install(PLUGIN_A_a, real / "A.so");
    const fs::path store = program / "Plugin" / "CertStore";
    fs::remove_all(store);
    fs::create_directory_symlink(real, store);
    {
        PluginList plugins;
        plugins.Load(program, &module);
        EXPECT_TRUE(plugins.Paths().empty());
    }
    for (bool sticky : {false, true}) {
        const fs::path above = root / (sticky ? "sticky" : "open");
        const fs::path other = above / "deeper" / "program";
        fs::create_directories(other / "Plugin" / "CertApp");
        for (const fs::path &p : {above / "deeper", other, other / "Plugin", other / "Plugin" / "CertApp"})
            fs::permissions(p, fs::perms(0755));
        fs::permissions(above, sticky ? fs::perms::all | fs::perms::sticky_bit : fs::perms::all);
        Install(PLUGIN_a_a, other / "Plugin" / "CertApp" / "a.so");
        PluginList plugins;
        plugins.Load(other, &module);
        EXPECT_EQ(plugins.Paths().size(), sticky ? 1u : 0u) << above;
    }
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"init a", "release a"}));
    const std::string log = Log();
    EXPECT_NE(log.find("folder not loaded, " + store.string() + " is a symbolic link"), std::string::npos) << log;
    EXPECT_NE(log.find("folder not loaded, " + (root / "open").string() + " is writable by others"), std::string::npos)
        << log;
    EXPECT_EQ(log.find((root / "sticky").string() + " is writable"), std::string::npos) << log;
}

}  // namespace
