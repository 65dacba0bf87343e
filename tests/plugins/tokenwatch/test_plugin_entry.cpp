// The TokenWatch plug-in as the host loads it: from the program's plug-in
// folder through the host's loader, with the host's services. Its view is
// in the view manager, its page factory in the collection; the first
// detection registers the present token's certificates; releasing it at
// exit takes them out of both stores, writes the removal record and leaves
// no thread of it running; released while a token hangs, it ends at once. The test links no code of the plug-in: it sees
// the stores, the token event log and the host's services only.
#include "tw_fixture.h"

#include "support/qt_support.h"

#include "controls.h"
#include "host.h"
#include "list_ctrl_styled.h"
#include "plugin_loader.h"

#include <kesta/log.h>
#include <kesta/msglayer.h>

#include <QApplication>
#include <QMetaType>
#include <QWidget>

#include <dirent.h>
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <set>

using namespace devtest;
using namespace twtest;
namespace fs = std::filesystem;

namespace {

constexpr int32_t kType = 7;

std::vector<std::string> log_records()
{
    std::vector<std::string> out;
    kesta_tokenlog *log = kesta_tokenlog_open(0);
    if (!log) return out;
    kesta_tokenlog_record *records = nullptr;
    int32_t count = 0;
    if (kesta_tokenlog_lock(log, 3000) == 1) {
        if (kesta_tokenlog_read(log, &records, &count) == 1)
            for (int32_t i = 0; i < count; ++i)
                out.push_back((records[i].event == KESTA_TOKENLOG_ARRIVAL ? "+" : "-") + std::string(records[i].serial));
        kesta_free(records);
        kesta_tokenlog_unlock(log);
    }
    kesta_tokenlog_close(log);
    return out;
}

// Ids of Qt's registered types whose description lies in no loaded library:
// one a released copy of the plug-in registered first and left behind.
std::vector<int> types_of_unloaded_code()
{
    std::vector<int> out;
    for (int id = QMetaType::User + 1; QMetaType::isRegistered(id); ++id) {
        Dl_info info{};
        if (!dladdr(QMetaType(id).iface(), &info)) out.push_back(id);
    }
    return out;
}

int thread_count()
{
    int n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

class PluginEntry : public ::testing::Test {
protected:
    // Qt's type registry lives as long as the process and keeps, for each
    // type name, the description (static data) of the library that used the
    // type first. Orvel loads the plug-in once per process; this program
    // loads a new copy per test, and a copy that registered a type would
    // leave its description behind when unloaded, for the next copy to read
    // (a crash when it is mapped elsewhere). So the types the plug-in puts
    // into item data are registered here first.
    static void SetUpTestSuite()
    {
        QMetaType::fromType<Qt::Alignment>().id();
        QMetaType::fromType<ListStyle>().id();
    }

    void SetUp() override
    {
        program = fs::path(kesta_test::temp_dir()) / "program";
        fs::create_directories(program / "Plugin" / "CertStore");
        for (const fs::path &p : {program, program / "Plugin", program / "Plugin" / "CertStore"})
            fs::permissions(p, fs::perms(0755));
        plugin = program / "Plugin" / "CertStore" / "TokenWatch.so";
        // A new file, never a rewrite of the old one: a library left loaded
        // by an earlier test (one that hung) still maps it.
        fs::remove(plugin);
        fs::copy_file(TOKENWATCH_PLUGIN, plugin);
        fs::permissions(plugin, fs::perms(0755));

        remove_token_log();
        for (const auto &e : system_my()) kesta_sysstore_delete(KESTA_SYSSTORE_USER, e.der.data(), int32_t(e.der.size()));
        std::string driver = copy_driver("full", "tw_entry");
        s = script("full", {"T1", "T2"});
        write_registry({entry("tok", driver, "USB", kType, {multi("idstring", std::string("VID_096E&PID_0702\0\0", 19))})});
        plug_usb("1-2", "096e", "0702");
        kesta_usb_set_event_source(1);  // no udev events of this machine
    }
    void TearDown() override
    {
        // A type the plug-in registered first would be read by the next
        // copy: register it in SetUpTestSuite.
        EXPECT_EQ(types_of_unloaded_code(), std::vector<int>{});
        kesta_usb_set_event_source(0);
        unplug_all_usb();
        remove_registry();
    }

    // The host as Orvel builds it: its services and its main frame with the
    // view manager, shown; the tab view that holds the plug-ins' views.
    static CTabView *show_host(COrvelModule &module, QWidget &window)
    {
        RegisterHostServices(&module);
        window.resize(820, 400);
        auto *bar = new CNavigateBarCtrl(&window);
        bar->setGeometry(0, 0, 200, 400);
        auto *tabs = new CTabView(&module, &window);
        tabs->setGeometry(184, 0, 636, 400);
        COrvelViewManager::Instance().Attach(bar, tabs);
        window.show();
        return tabs;
    }

    fs::path program, plugin;
    kesta_td_state *s = nullptr;
};

TEST_F(PluginEntry, ModuleIsNullBeforeInit)
{
    void *library = dlopen(plugin.c_str(), RTLD_NOW);
    ASSERT_TRUE(library) << dlerror();
    auto get = reinterpret_cast<GetPluginModuleFn>(dlsym(library, "GetPluginModule"));
    ASSERT_TRUE(get && dlsym(library, "OnInitPlugins") && dlsym(library, "OnReleasePlugins"));
    IPluginModule *module = reinterpret_cast<IPluginModule *>(0x1);
    EXPECT_EQ(get(&module), 0);
    EXPECT_EQ(module, nullptr);
    dlclose(library);
}

TEST_F(PluginEntry, LoadedByTheHostAndReleasedAtExit)
{
    OpensslCa ca;
    add_keypair(s, 0, KESTA_PKI_USAGE_SIGNATURE, "sig");
    add_keypair(s, 0, KESTA_PKI_USAGE_ENCRYPTION, "enc");
    const std::time_t now = std::time(nullptr);
    Bytes sign = ca.issue("entry sign", "digitalSignature", now + 100 * 86400);
    Bytes enc = ca.issue("entry enc", "keyEncipherment", now + 100 * 86400);
    put_cert(s, 0, sign);
    put_cert(s, 1, enc);

    COrvelModule module;
    QWidget window;
    CTabView *tabs = show_host(module, window);
    COrvelViewManager &views = COrvelViewManager::Instance();
    const int threadsBefore = thread_count();

    {
        PluginList plugins;
        EXPECT_EQ(plugins.Load(program.string(), &module), 0);
        ASSERT_EQ(plugins.Paths(), std::vector<std::string>{plugin.string()});
        ASSERT_EQ(views.Views().size(), 1u);
        IPluginView *view = views.Views()[0];
        EXPECT_EQ(std::u16string(view->GetTitle()), u"USBKey");
        EXPECT_EQ(view->GetCategory(), 0);
        EXPECT_EQ(view->GetImageId(), 1023);
        EXPECT_GT(view->GetId(), 0);
        auto *frame = qobject_cast<QWidget *>(kesta::msg::window_object(view->GetWindow()));
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->parentWidget(), tabs->Body());
        IPageFactorys *factories = COrvelCertSelPageFacCollection::Instance().GetFactories();
        EXPECT_EQ(factories->GetCount(), 1);
        factories->Release();

        // The first detection finds the token.
        ASSERT_TRUE(wait_until([] { return log_records() == std::vector<std::string>{"+T1", "+T2"}; }));
        ASSERT_TRUE(wait_until([&] { return system_my().size() == 2; }));
        std::set<Bytes> sys;
        for (auto &e : system_my()) sys.insert(e.der);
        EXPECT_EQ(sys, (std::set<Bytes>{sign, enc}));
        auto own = kesta_my();
        EXPECT_EQ(std::set<Bytes>(own.begin(), own.end()), (std::set<Bytes>{sign, enc}));
        views.ShowFirstView();
        kesta_test::save_screenshot(&window);
        // The plug-in's threads run while it is loaded.
        EXPECT_GT(thread_count(), threadsBefore);
    }  // the host's exit: the list is released before its QApplication

    // Both tokens got their removal record, after their certificates left.
    EXPECT_EQ(log_records(), (std::vector<std::string>{"+T1", "+T2", "-T1", "-T2"}));
    EXPECT_TRUE(system_my().empty());
    EXPECT_TRUE(kesta_my().empty());
    EXPECT_TRUE(wait_until([&] { return thread_count() == threadsBefore; }, 2000));
    EXPECT_EQ(s->live_devices, 0);
}

// Without a view manager the plug-in starts without a frame: no detection.
TEST_F(PluginEntry, HostWithoutViewManager)
{
    COrvelModule module;
    PluginList plugins;
    const int threadsBefore = thread_count();
    EXPECT_EQ(plugins.Load(program.string(), &module), 0);
    ASSERT_EQ(plugins.Paths().size(), 1u);
    sleep_ms(200);
    EXPECT_EQ(thread_count(), threadsBefore);
    EXPECT_EQ(s->get_all_calls, 0);
    plugins.Release();
    EXPECT_TRUE(log_records().empty());
}

// A USB device whose id no driver entry lists, as the platform's monitor
// reports it: the loaded plug-in reads every token once, no sooner than the
// device's wait after the notification; a burst of such notifications gives
// one reading, not one each.
TEST_F(PluginEntry, UnknownUsbDevicesGetOneDelayedFullDetection)
{
    COrvelModule module;
    QWidget window;
    show_host(module, window);
    PluginList plugins;
    EXPECT_EQ(plugins.Load(program.string(), &module), 0);
    ASSERT_TRUE(wait_until([] { return log_records() == std::vector<std::string>{"+T1", "+T2"}; }));
    ASSERT_EQ(s->get_all_calls, 1);
    auto calls = [&] { return __atomic_load_n(&s->get_all_calls, __ATOMIC_SEQ_CST); };
    // Long enough for a second reading after the wait to have begun.
    auto quiet = [] { wait_until([] { return false; }, 2000); };

    const std::string reader = "\\\\?\\usb#vid_1a2b&pid_00fe#3-1#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
    const auto before = std::chrono::steady_clock::now();
    ASSERT_EQ(kesta_usb_inject_event(1, reader.c_str()), 1);
    ASSERT_TRUE(wait_until([&] { return calls() == 2; }));
    const auto begun = detections_begun(s);
    ASSERT_EQ(begun.size(), 2u);
    EXPECT_GE(begun[1] - before, std::chrono::milliseconds(1500));
    quiet();
    EXPECT_EQ(calls(), 2);
    // The reading records every token again.
    EXPECT_TRUE(wait_until([] { return log_records().size() == 6; }));
    EXPECT_EQ(log_records(), (std::vector<std::string>{"+T1", "+T2", "-T2", "-T1", "+T1", "+T2"}));

    for (int i = 0; i < 50; ++i) ASSERT_EQ(kesta_usb_inject_event(i % 2 == 0, reader.c_str()), 1);
    ASSERT_TRUE(wait_until([&] { return calls() >= 3; }));
    quiet();
    EXPECT_LE(calls(), 4);
    kesta_test::save_screenshot(&window);
}

// The host exits while a token hangs in the first detection: releasing the
// plug-in takes a short grace, not the detection's time-out, and the reading
// left behind ends later without harm (its code stays loaded), releasing
// everything it got from the driver.
TEST_F(PluginEntry, ReleasedWhileATokenHangs)
{
    COrvelModule module;
    QWidget window;
    show_host(module, window);
    s->hold_enumeration = 1;
    // Should the release wait for the token, the token answers after 15 s.
    std::atomic<bool> released{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 1500 && !released; ++i) sleep_ms(10);
        __atomic_store_n(&s->hold_enumeration, 0, __ATOMIC_SEQ_CST);
    });
    std::chrono::steady_clock::duration took{};
    {
        PluginList plugins;
        EXPECT_EQ(plugins.Load(program.string(), &module), 0);
        ASSERT_TRUE(wait_until([&] { return __atomic_load_n(&s->get_all_calls, __ATOMIC_SEQ_CST) == 1; }));
        const auto before = std::chrono::steady_clock::now();
        plugins.Release();
        took = std::chrono::steady_clock::now() - before;
    }
    EXPECT_LT(took, std::chrono::seconds(6));
    EXPECT_EQ(__atomic_load_n(&s->hold_enumeration, __ATOMIC_SEQ_CST), 1) << "the release waited for the token";
    EXPECT_TRUE(log_records().empty());
    released = true;
    watchdog.join();
    EXPECT_TRUE(wait_until([&] {
        return __atomic_load_n(&s->live_lists, __ATOMIC_SEQ_CST) == 0 &&
               __atomic_load_n(&s->live_devices, __ATOMIC_SEQ_CST) == 0 && s->get_all_calls == 1;
    }));
    sleep_ms(200);  // the worker's thread returns through the plug-in's code
    EXPECT_TRUE(log_records().empty());
}

}  // namespace
