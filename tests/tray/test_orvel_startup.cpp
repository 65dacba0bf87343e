// Orvel's start-up in one process, in the order a plug-in observes it: a
// program folder with the skin and a recording plug-in, the hidden centred
// frame, the first view, the copied subscription, the log, a second start
// that shows the frame, and the end.
#include "controls.h"
#include "host.h"
#include "modal_helper.h"
#include "orvel_app.h"
#include "orvel_log.h"
#include "test_plugin_recorder.h"

#include "support/peer.h"
#include "support/qt_support.h"

#include <kesta/platform.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QScreen>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {


class NoArea final : public TrayArea {
public:
    void SetCallbackWindow(kesta::msg::Handle) override {}
    bool Notify(Operation, const TrayIconRecord &) override { return true; }
};

} // namespace

TEST(OrvelStartup, StepsInOrderAndTheEnd)
{
    // "IsWriteLog" false leaves the log alone: no folder, no path.
    orvel_log::SetUp(false);
    EXPECT_TRUE(orvel_log::TodayPath().empty());
    const fs::path userData = fs::path(getenv("KESTA_ROOT")) / "user";
    EXPECT_FALSE(fs::exists(userData / "ORVEL" / "OrvelMainFrame"));

    const fs::path program = fs::path(kesta_test::temp_dir()) / "program";
    fs::create_directories(program / "Plugin" / "CertApp");
    for (const fs::path &p : {program, program / "Plugin", program / "Plugin" / "CertApp"})
        fs::permissions(p, fs::perms(0755));
    fs::copy_file(STARTUP_PLUGIN, program / "Plugin" / "CertApp" / "startup.so");
    fs::permissions(program / "Plugin" / "CertApp" / "startup.so", fs::perms(0755));
    fs::copy_file(SKIN_RCC, program / "KestaBlueSkin.rcc");

    // A Chinese user: Qt's standard buttons follow the program's own texts.
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    setenv("LANG", "zh_CN.UTF-8", 1);

    EventRecorder recorder;
    COrvelModule::Instance().RegisterObject(kRecorderGuid, &recorder);
    auto orvel = std::make_unique<COrvelApp>(*qApp);
    ASSERT_TRUE(orvel->InitInstance(program.string(), std::make_unique<NoArea>()));
    COrvelMainFrame *frame = orvel->Frame();
    ASSERT_NE(frame, nullptr);

    ASSERT_EQ(recorder.events.size(), 3u);
    EXPECT_EQ(recorder.events[0], "init services 11110 parent frame hidden language " +
                                      std::to_string(kesta_ui_language_id()) + " startup");
    EXPECT_EQ(recorder.events[1].rfind("view ", 0), 0u);
    EXPECT_EQ(recorder.events[2], "subscribed startup");
    const int32_t viewId = std::stoi(recorder.events[1].substr(5));
    EXPECT_GT(viewId, 0);

    // The frame: hidden, titled, 820 by 620 at most, centred in the available area.
    EXPECT_FALSE(frame->isVisible());
    EXPECT_EQ(frame->windowTitle(), QString::fromUtf8("KESTA安全客户端"));
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect outer = frame->frameGeometry();
    EXPECT_EQ(outer.width(), std::min(820 + outer.width() - frame->width(), area.width()));
    EXPECT_EQ(outer.left(), area.left() + (area.width() - outer.width()) / 2);
    EXPECT_EQ(outer.top(), area.top() + (area.height() - outer.height()) / 2);
    // The first view is shown and selected.
    const CNavigateBarCtrl *nav = frame->NavBar();
    ASSERT_GE(nav->SelectedIndex(), 0);
    EXPECT_EQ(nav->Items()[nav->SelectedIndex()].id, viewId);
    EXPECT_EQ(frame->TabView()->Header()->Caption(), u"start-up");
    // The plug-in's subscription is in the forwarding table.
    ASSERT_EQ(frame->Forwarding().count(0xC0DE), 1u);
    EXPECT_EQ(frame->Forwarding().at(0xC0DE).size(), 1u);
    ASSERT_EQ(orvel->Plugins().Paths().size(), 1u);
    // The skin's palette is the application's.
    EXPECT_TRUE(orvel->SkinLoaded());
    EXPECT_EQ(qApp->palette().color(QPalette::Highlight), QColor(51, 153, 255));

    // The log of the day, in the user's data folder.
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char day[16];
    strftime(day, sizeof day, "%Y_%m_%d", &local);
    const fs::path log = userData / "ORVEL" / "OrvelMainFrame" / "log" / (std::string("OrvelMainFrame.") + day);
    EXPECT_EQ(orvel_log::TodayPath(), log.string());
    EXPECT_NE(kesta_test::read_text(log.string()).find("Orvel started"), std::string::npos);

    // The exit question's Yes and No in the words of Qt's translation file.
    const std::string qm = kesta_test::qt_translations_dir() + "/qtbase_zh_CN.qm";
    std::vector<std::string> buttons;
    uitest::UserScript user;
    user.add([&] {
        QMessageBox *box = ExitQuestion();
        if (!box) return false;
        buttons = {box->button(QMessageBox::Yes)->text().toStdString(),
                   box->button(QMessageBox::No)->text().toStdString()};
        kesta_test::save_screenshot(box, "exit_question");
        QTest::mouseClick(box->button(QMessageBox::No), Qt::LeftButton);
        return true;
    });
    user.start();
    frame->AskExit();
    WAIT_TRUE(!buttons.empty());
    EXPECT_EQ(buttons, (std::vector<std::string>{kesta_test::qt_translation(qm, "QPlatformTheme", "&Yes"),
                                                 kesta_test::qt_translation(qm, "QPlatformTheme", "&No")}));

    // A second start asks the first one for its frame and ends.
    {
        COrvelApp second(*qApp);
        EXPECT_FALSE(second.InitInstance(program.string(), std::make_unique<NoArea>()));
    }
    WAIT_TRUE(frame->isVisible());
    kesta_test::save_screenshot(frame);

    orvel.reset();
    ASSERT_EQ(recorder.events.size(), 4u);
    EXPECT_EQ(recorder.events[3], "release startup");
    EXPECT_FALSE(orvel_log::Configured());
}
