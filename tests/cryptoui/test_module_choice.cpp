// The dialog library's choice of its resource module, as a caller meets it:
// a copy of the library is loaded from a folder of its own, beside the
// modules each test puts there, in a Chinese session (so the Chinese module
// is the first candidate, the neutral English one the second). The program
// does not link the library: each test's copy makes its own choice when it
// is loaded.
#include <kesta/ui.h>

#include "cert_fixtures.h"
#include "ui_text.h"
#include "user_script.h"

#include <QPushButton>

#include <dlfcn.h>

#include <filesystem>

namespace {

using uitest::UserScript;

// The exports of one copy (declared in ui.h; the program does not link them).
struct Library {
    decltype(&KestaPKIUIGetString) get_string = nullptr;
    decltype(&KestaPKIUIGetPassword) get_password = nullptr;
    decltype(&KestaPKIUIVerifyPassword) verify_password = nullptr;
    decltype(&KestaPKIUISelectCert) select_cert = nullptr;
    decltype(&KestaPKIUIDisplayCert) display_cert = nullptr;
};

// A copy of the library in folder/lib beside the given modules (name,
// bytes), loaded; no module in the system folders. The copy stays loaded:
// the library is never unloaded by its users either.
Library load_copy(const std::string &folder, const std::vector<std::pair<std::string, std::string>> &modules)
{
    const std::string lib = folder + "/lib";
    std::filesystem::create_directories(lib);
    std::filesystem::create_directories(folder + "/share");
    std::filesystem::copy_file(KESTA_UI_LIBRARY, lib + "/libkesta_crypto_ui.so");
    for (const auto &[name, bytes] : modules) kesta_test::write_file(lib + "/" + name, bytes);
    setenv("XDG_DATA_DIRS", (folder + "/share").c_str(), 1);
    void *handle = dlopen((lib + "/libkesta_crypto_ui.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(handle, nullptr) << dlerror();
    Library l;
    if (!handle) return l;
    l.get_string = reinterpret_cast<decltype(l.get_string)>(dlsym(handle, "KestaPKIUIGetString"));
    l.get_password = reinterpret_cast<decltype(l.get_password)>(dlsym(handle, "KestaPKIUIGetPassword"));
    l.verify_password = reinterpret_cast<decltype(l.verify_password)>(dlsym(handle, "KestaPKIUIVerifyPassword"));
    l.select_cert = reinterpret_cast<decltype(l.select_cert)>(dlsym(handle, "KestaPKIUISelectCert"));
    l.display_cert = reinterpret_cast<decltype(l.display_cert)>(dlsym(handle, "KestaPKIUIDisplayCert"));
    EXPECT_TRUE(l.get_string && l.get_password && l.verify_password && l.select_cert && l.display_cert);
    return l;
}

std::string module_bytes(const char *name) { return kesta_test::read_text(std::string(KESTA_UI_RES_DIR "/") + name); }

std::string take(char *text)
{
    std::string out = text ? text : "<null>";
    KestaPKICryptoFreeMemory(text);
    return out;
}

}  // namespace

// The Chinese module cut in half: the neutral English module next in line
// gives the prompt texts and the viewer.
TEST(ModuleChoice, DamagedFirstCandidateGivesWayToTheNext)
{
    const std::string folder = kesta_test::temp_dir() + "/next";
    const std::string zh = module_bytes("kesta_crypto_ui_res_2052.rcc");
    Library l = load_copy(folder, {{"kesta_crypto_ui_res_2052.rcc", zh.substr(0, zh.size() / 2)},
                                   {"kesta_crypto_ui_res.rcc", module_bytes("kesta_crypto_ui_res.rcc")}});
    ASSERT_TRUE(l.get_string);
    for (int id = 1; id <= 10; ++id) EXPECT_EQ(take(l.get_string(id)), uitest::text_1033(109 + id)) << id;

    KESTA_PKI_CERT *cert = uitest::made_cert("Module choice");
    ASSERT_NE(cert, nullptr);
    std::string title;
    UserScript user;
    user.add([&] {
        QWidget *d = uitest::find_window("cert_viewer_112");
        if (!d || QApplication::activeModalWidget() != d) return false;
        title = d->windowTitle().toStdString();
        kesta_test::save_screenshot(d);
        QTest::mouseClick(d->findChild<QPushButton *>("1"), Qt::LeftButton);
        return true;
    });
    user.start();
    EXPECT_EQ(l.display_cert(nullptr, cert), 1);
    EXPECT_TRUE(user.done());
    EXPECT_FALSE(title.empty());
    KestaPKICertFreeCert(cert);
}

// Every candidate damaged: the library runs as without a module.
TEST(ModuleChoice, EveryCandidateDamaged)
{
    const std::string folder = kesta_test::temp_dir() + "/none";
    const std::string zh = module_bytes("kesta_crypto_ui_res_2052.rcc"),
                      neutral = module_bytes("kesta_crypto_ui_res.rcc");
    Library l = load_copy(folder, {{"kesta_crypto_ui_res_2052.rcc", zh.substr(0, zh.size() / 2)},
                                   {"kesta_crypto_ui_res.rcc", neutral.substr(0, 19)}});
    ASSERT_TRUE(l.get_string);
    for (int id = 1; id <= 10; ++id) EXPECT_EQ(l.get_string(id), nullptr) << id;
    char *password = nullptr;
    EXPECT_EQ(l.get_password(nullptr, "p", &password), KESTA_PKI_E_NOT_FOUND);
    EXPECT_EQ(l.verify_password(nullptr, nullptr, 1, "p", &password), KESTA_PKI_E_NOT_FOUND);
    EXPECT_EQ(password, nullptr);
    KESTA_PKI_CERT *cert = uitest::made_cert("No module");
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(l.select_cert(nullptr, u"t", u"p", &cert, 1), nullptr);
    EXPECT_EQ(l.display_cert(nullptr, cert), 0);
    EXPECT_EQ(uitest::find_window("cert_viewer_112"), nullptr);
    KestaPKICertFreeCert(cert);
}
