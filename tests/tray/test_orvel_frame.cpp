// Orvel's main frame with a stand-in notification area: layout, the icon
// and its menu, hiding and showing, the exit question, the about box,
// message forwarding, selection messages and the key event.
#include "controls.h"
#include "host.h"
#include "main_frame.h"
#include "modal_helper.h"
#include "shell_command.h"
#include "string_table.h"
#include "test_view.h"

#include "support/peer.h"
#include "support/qt_support.h"

#include <kesta/platform.h>
#include <kesta/qt_program.h>

#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QPainter>
#include <QTest>
#include <QToolButton>

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace {

// One entry per Notify call the frame makes on the area, in call order, so a test can check which
// add, modify and delete requests came and with what id, flags and tip.
struct AreaCall {
    TrayArea::Operation operation;
    uint32_t id;
    uint32_t flags;
    std::u16string tip;
};

// Records every Notify into a vector the test owns and reports each one as done; it keeps the
// callback window the frame hands over, so Click can post mouse events to the frame the way the
// area would.
class StandInArea final : public TrayArea {
public:
    // The vector is not owned and must outlive the area; the fixture declares it before the frame,
    // so it is destroyed after the frame's last delete request lands in it.
    explicit StandInArea(std::vector<AreaCall> *calls) : calls_(calls) {}
    void SetCallbackWindow(kesta::msg::Handle window) override { window_ = window; }
    bool Notify(Operation operation, const TrayIconRecord &record) override
    {
        // The record's id, flags and tip are copied at the time of the call, so later changes to
        // the frame's record do not alter what was logged.
        calls_->push_back({operation, record.id, record.flags, record.tip});
        return true;
    }
    // As the area reports a mouse event on its icon.
    void Click(uint32_t mouse) { kesta::msg::post(window_, kMsgTrayCallback, 1, intptr_t(mouse)); }

private:
    std::vector<AreaCall> *calls_;
    kesta::msg::Handle window_ = nullptr;
};

// A plug-in window that records what it receives.
struct Receiver {
    // Declared before window so that it exists when window's initialiser runs: members are
    // initialised in declaration order.
    QObject owner;
    // Each entry holds the message, its first parameter and its second parameter, in that order,
    // all widened to intptr_t.
    std::vector<std::array<intptr_t, 3>> got;
    // The handler appends whatever arrives and answers 0 to every message.
    kesta::msg::Handle window = kesta::msg::create_window(&owner, [this](uint32_t m, uintptr_t w, intptr_t l) {
        got.push_back({intptr_t(m), intptr_t(w), l});
        return intptr_t(0);
    });
    // The window is released in the destructor body, before owner is destroyed with the other
    // members.
    ~Receiver() { kesta::msg::release_window(window); }
};

// Each test gets a fresh frame built on the recording area; building the frame already adds the
// icon, so calls holds one entry before the test body runs.
class MainFrame : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto stand_in = std::make_unique<StandInArea>(&calls);
        // The raw pointer is taken before the unique_ptr is moved into the frame; it stays usable
        // only while the frame lives and dangles after frame.reset().
        area = stand_in.get();
        frame = std::make_unique<COrvelMainFrame>(&module, "/nonexistent", std::move(stand_in));
    }
    // Declared before frame, so it is destroyed after it; the frame keeps a pointer to it.
    COrvelModule module;
    std::vector<AreaCall> calls;
    StandInArea *area = nullptr;
    std::unique_ptr<COrvelMainFrame> frame;
};

// Gives "<missing>" for an absent label, so a wrong object name fails the comparison with a
// readable value instead of dereferencing null.
QString Text(QWidget *parent, const char *name)
{
    auto *label = parent->findChild<QLabel *>(QString::fromLatin1(name));
    return label ? label->text() : QStringLiteral("<missing>");
}

} // namespace

TEST_F(MainFrame, ControlsFollowTheClientSize)
{
    frame->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(frame.get()));
    // The status line takes the bottom 15 pixels: 620 − 15 = 605 is the height left for the bar
    // and the tab view.
    EXPECT_EQ(frame->size(), QSize(820, 620));
    // The bar keeps its own width inside the 200 pixels it is given.
    EXPECT_EQ(frame->NavBar()->geometry(), QRect(0, 0, CNavigateBarCtrl::kWidth, 605));
    EXPECT_EQ(frame->StatusLine()->geometry(), QRect(0, 605, 820, 15));
    // The tab view starts at x 184 and takes the rest of the width: 820 − 184 = 636.
    EXPECT_EQ(frame->TabView()->geometry(), QRect(184, 0, 636, 605));
    EXPECT_EQ(frame->StatusLine()->text(), QString::fromUtf8("主程序版本号:2"));
    // The minimum is 400 by 400, so the resize to 500 by 450 below is not clamped.
    EXPECT_EQ(frame->minimumSize(), QSize(400, 400));
    kesta_test::save_screenshot(frame.get());
    frame->resize(500, 450);
    EXPECT_EQ(frame->NavBar()->geometry(), QRect(0, 0, CNavigateBarCtrl::kWidth, 435));
    EXPECT_EQ(frame->StatusLine()->geometry(), QRect(0, 435, 500, 15));
    // After the resize: 450 − 15 = 435 high and 500 − 184 = 316 wide, so the layout follows the
    // client size rather than fixed numbers.
    EXPECT_EQ(frame->TabView()->geometry(), QRect(184, 0, 316, 435));
}

TEST_F(MainFrame, IconIsShownAgainWhenTheAreaRestarts)
{
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].operation, TrayArea::kAdd);
    EXPECT_EQ(calls[0].id, 1u);
    // The first add carries the callback message, the icon and the tip together.
    EXPECT_EQ(calls[0].flags, kNifMessage | kNifIcon | kNifTip);
    EXPECT_EQ(calls[0].tip, u"KESTA安全客户端");
    // A zero id would mean the message was never registered, and the call below would test
    // nothing.
    ASSERT_NE(frame->TaskbarCreatedMessage(), 0u);
    // Called directly rather than posted, so the area's calls can be counted at once without
    // waiting for the event loop.
    frame->OnMessage(frame->TaskbarCreatedMessage(), 0, 0);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].operation, TrayArea::kDelete);
    EXPECT_EQ(calls[2].operation, TrayArea::kAdd);
    frame.reset();  // the icon goes with the frame
    // Destroying the frame sends exactly one more request, a delete.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[3].operation, TrayArea::kDelete);
}

// The icon class used without a frame: it refuses an empty icon and a second icon with id 1, cuts
// the tip to 127 characters, and the area sees an add on the first ShowIcon and a modify on each
// later one.
TEST(SysTrayIcon, RecordsOfTheIcon)
{
    std::vector<AreaCall> calls;
    CSysTrayIcon icon(std::make_unique<StandInArea>(&calls));
    // An empty QIcon is refused and not stored; Icons() holding one entry afterwards shows that.
    EXPECT_EQ(icon.AddIcon(QIcon(), u"tip"), 0);  // no icon handle
    const std::u16string longTip(200, u'x');
    EXPECT_EQ(icon.AddIcon(OrvelBuiltInIcon(), longTip), 1);
    EXPECT_EQ(icon.AddIcon(OrvelBuiltInIcon(), u"second"), 0);  // id 1 exists
    ASSERT_EQ(icon.Icons().size(), 1u);
    // A 200-character tip is kept as its first 127 characters.
    EXPECT_EQ(icon.Icons()[0].tip, std::u16string(127, u'x'));
    EXPECT_EQ(icon.Icons()[0].flags, 0u);
    icon.ShowIcon();
    icon.ShowIcon();
    // Two ShowIcon calls give exactly two requests: one add, then one modify.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].operation, TrayArea::kAdd);
    EXPECT_EQ(calls[1].operation, TrayArea::kModify);
    // Id 2 was never added, so removing it returns 0 and leaves id 1 in place.
    EXPECT_EQ(icon.RemoveIcon(2), 0);
    EXPECT_EQ(icon.RemoveIcon(1), 1);
    EXPECT_TRUE(icon.Icons().empty());
}

TEST_F(MainFrame, CloseAndMinimiseHideDoubleClickShows)
{
    frame->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(frame.get()));
    // With an area available the frame has no menu button of its own.
    EXPECT_EQ(frame->MenuButton(), nullptr);  // the icon's menu is in the area
    frame->close();
    EXPECT_FALSE(frame->isVisible());
    // Click posts the event, so the frame reacts only once the event loop runs; WAIT_TRUE keeps
    // the loop running until it has.
    area->Click(kLButtonDblClk);
    WAIT_TRUE(frame->isVisible());
    frame->setWindowState(Qt::WindowMinimized);
    WAIT_TRUE(!frame->isVisible());
    area->Click(kLButtonDblClk);
    WAIT_TRUE(frame->isVisible());
    // Clicks the frame does not handle change nothing.
    area->Click(kLButtonDown);
    area->Click(kMouseMove);
    // Gives the two posted clicks time to be delivered before checking that they changed nothing.
    QTest::qWait(50);
    EXPECT_TRUE(frame->isVisible());
}

TEST_F(MainFrame, MenuItemsAndTheAboutBox)
{
    // A right button press on the icon is what makes the frame build the icon's menu.
    area->Click(kRButtonDown);
    WAIT_TRUE(frame->TrayIcon()->Menu() != nullptr);
    // A QPointer nulls itself when the menu is deleted, which the last check of this test relies
    // on.
    QPointer<QMenu> menu = frame->TrayIcon()->Menu();
    const QList<QAction *> actions = menu->actions();
    ASSERT_EQ(actions.size(), 3);
    EXPECT_EQ(actions[0]->objectName(), "32780");
    EXPECT_EQ(actions[0]->text(), QString::fromUtf8("帮助"));
    EXPECT_EQ(actions[1]->objectName(), "32776");
    EXPECT_EQ(actions[1]->text(), QString::fromUtf8("关于(&A)"));
    EXPECT_EQ(actions[2]->objectName(), "32778");
    EXPECT_EQ(actions[2]->text(), QString::fromUtf8("退出(&X)"));
    kesta_test::save_screenshot(menu, "menu");

    // Set only by the script step, once it has found the about box and its button; the wait below
    // ends on it.
    bool seen = false;
    uitest::UserScript user;
    user.add([&] {
        QWidget *about = OpenModal("100");
        auto *ok = about ? about->findChild<QPushButton *>("1") : nullptr;
        // The step reports false while the box or its button is not there yet.
        if (!ok) return false;
        seen = true;
        EXPECT_EQ(about->windowTitle(), QString::fromUtf8("关于KESTA安全客户端"));
        EXPECT_EQ(Text(about, "1002"), QString::fromUtf8("KESTA安全客户端 2"));
        EXPECT_EQ(Text(about, "1001"), QStringLiteral("Copyright (C) KESTA"));
        EXPECT_EQ(ok->text(), QString::fromUtf8("确定"));
        kesta_test::save_screenshot(about, "about");
        QTest::mouseClick(ok, Qt::LeftButton);
        return true;
    });
    // Started before the action is triggered, so the step is in place by the time the about box
    // opens.
    user.start();
    actions[1]->trigger();
    WAIT_TRUE(seen);
    // The menu has been deleted once it closed, so the pointer is null.
    EXPECT_TRUE(menu.isNull());  // a menu lives until it closes
}

TEST_F(MainFrame, ExitOnlyAfterYes)
{
    std::vector<int> quits;
    // Quitting is replaced by recording the exit code, so the test process keeps running and can
    // check the code.
    frame->SetQuit([&](int code) { quits.push_back(code); });
    frame->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(frame.get()));
    bool answered = false;
    std::optional<uitest::UserScript> user;
    // Resets answered and replaces any earlier script with a fresh one before arming it; the
    // button is captured by value because the step runs after answer has returned.
    auto answer = [&](QMessageBox::StandardButton button) {
        answered = false;
        user.emplace();
        user->add([&, button] {
            QMessageBox *box = ExitQuestion();
            if (!box) return false;
            answered = true;
            EXPECT_EQ(box->text(), QString::fromUtf8("您确定退出程序?"));
            EXPECT_EQ(box->windowTitle(), QString::fromUtf8("KESTA安全客户端"));
            // No is the default button, so accepting the question with the default keeps the
            // program running.
            EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::No));
            QTest::mouseClick(box->button(button), Qt::LeftButton);
            return true;
        });
        user->start();
    };
    answer(QMessageBox::No);
    kesta::msg::post(frame->Window(), kMsgCommand, kCmdExit, 0);
    // Waits both for the click and for the box to be gone; the short wait after it lets any posted
    // effect of the answer arrive before checking that nothing quit.
    WAIT_TRUE(answered && !QApplication::activeModalWidget());
    QTest::qWait(50);
    EXPECT_TRUE(quits.empty());
    EXPECT_TRUE(frame->isVisible());

    answer(QMessageBox::Yes);
    kesta::msg::post(frame->Window(), kMsgCommand, kCmdExit, 0);
    WAIT_TRUE(!quits.empty());
    // Yes quits exactly once, with code 0, and hides the frame.
    EXPECT_EQ(quits, std::vector<int>{0});
    EXPECT_FALSE(frame->isVisible());
}

namespace {

// A desktop without a notification area.
class NoArea final : public TrayArea {
public:
    void SetCallbackWindow(kesta::msg::Handle) override {}
    bool Notify(Operation, const TrayIconRecord &) override { return true; }
    // Reporting no area is what makes the frame offer its own menu button and ask on close instead
    // of hiding.
    bool Available() const override { return false; }
};

} // namespace

// Without a notification area the frame offers the icon's menu itself (a
// visible button), minimising leaves it reachable, and closing it asks the
// exit question instead of hiding it where nothing could bring it back.
TEST(MainFrameWithoutArea, OwnMenuAndCloseAsksToExit)
{
    COrvelModule module;
    // The module is declared first, so it outlives the frame that points to it.
    COrvelMainFrame frame(&module, "/nonexistent", std::make_unique<NoArea>());
    std::vector<int> quits;
    frame.SetQuit([&](int code) { quits.push_back(code); });
    frame.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));
    QToolButton *button = frame.MenuButton();
    ASSERT_NE(button, nullptr);
    EXPECT_TRUE(button->isVisible());
    EXPECT_EQ(button->text(), QString::fromUtf8("菜单"));
    QMenu *menu = button->menu();
    ASSERT_NE(menu, nullptr);
    const QList<QAction *> actions = menu->actions();
    ASSERT_EQ(actions.size(), 3);
    const char *names[] = {"32780", "32776", "32778"};
    const char *texts[] = {"帮助", "关于(&A)", "退出(&X)"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(actions[i]->objectName(), names[i]);
        EXPECT_EQ(actions[i]->text(), QString::fromUtf8(texts[i]));
    }

    // The user clicks the button; with its menu open the frame is grabbed,
    // then Exit is chosen and the question answered No.
    bool grabbed = false;
    bool asked = false;
    // Optional so that each phase can replace the previous script with a fresh one through
    // emplace.
    std::optional<uitest::UserScript> user;
    // Answers the exit question with the choice once it is open.
    auto answer = [&](QMessageBox::StandardButton choice) {
        // The step captures the choice by value and the rest by reference; everything it refers to
        // lives for the whole test.
        return [&, choice] {
            QMessageBox *box = ExitQuestion();
            if (!box) return false;
            EXPECT_EQ(box->text(), QString::fromUtf8("您确定退出程序?"));
            asked = true;
            QTest::mouseClick(box->button(choice), Qt::LeftButton);
            return true;
        };
    };
    user.emplace();
    // Runs while the button's menu is open: the menu is a separate top-level window, so it is
    // drawn into the frame's picture at its own place to show both in one screenshot.
    user->add([&] {
        if (!menu->isVisible()) return false;
        QPixmap picture = frame.grab();
        QPainter painter(&picture);
        // The menu's position is in screen coordinates; mapFromGlobal turns it into the frame's,
        // where it is painted.
        painter.drawPixmap(frame.mapFromGlobal(menu->pos()), menu->grab());
        painter.end();
        // The label only carries the composed picture to save_screenshot, which takes a widget.
        QLabel shot;
        shot.setPixmap(picture);
        shot.resize(picture.size());
        kesta_test::save_screenshot(&shot, "menu");
        grabbed = true;
        // Exit is triggered while the menu is still open, then the menu is closed.
        actions[2]->trigger();
        menu->close();
        return true;
    });
    user->add(answer(QMessageBox::No));
    user->start();
    // Clicked after the script is started, so its first step is waiting once the menu opens.
    QTest::mouseClick(button, Qt::LeftButton);
    WAIT_TRUE(grabbed);
    WAIT_TRUE(asked && !QApplication::activeModalWidget());
    EXPECT_TRUE(quits.empty());
    EXPECT_TRUE(frame.isVisible());

    frame.setWindowState(Qt::WindowMinimized);
    QTest::qWait(100);
    // Without an area, minimising must leave the frame visible: hidden, nothing could bring it
    // back.
    EXPECT_TRUE(frame.isVisible());
    // Restores a normal window so the close below acts on a shown frame.
    frame.setWindowState(Qt::WindowNoState);

    asked = false;
    user.emplace();
    user->add(answer(QMessageBox::No));
    user->start();
    // Close asks the exit question here instead of hiding; answered No, the frame stays and
    // nothing quits.
    frame.close();
    WAIT_TRUE(asked && !QApplication::activeModalWidget());
    EXPECT_TRUE(frame.isVisible());
    EXPECT_TRUE(quits.empty());
    user.emplace();
    user->add(answer(QMessageBox::Yes));
    user->start();
    frame.close();
    WAIT_TRUE(!quits.empty());
    EXPECT_EQ(quits, std::vector<int>{0});
    EXPECT_FALSE(frame.isVisible());
}

TEST_F(MainFrame, CloseMessageEndsWithoutAQuestion)
{
    std::vector<int> quits;
    frame->SetQuit([&](int code) { quits.push_back(code); });
    frame->show();
    // The close message ends the program with code 0 and no question; no modal window is left
    // open.
    kesta::msg::post(frame->Window(), kMsgClose, 0, 0);
    WAIT_TRUE(!quits.empty());
    EXPECT_EQ(quits, std::vector<int>{0});
    EXPECT_FALSE(frame->isVisible());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(MainFrame, SubscribedMessagesAreForwarded)
{
    Receiver first, second, late;
    // A name of this test's own, so the registered id does not collide with one the program uses.
    const uint32_t message = kesta::msg::register_message("KestaUSBKeyMonitor-test");
    frame->AddForwarding(message, {first.window, second.window});
    // An existing entry for a message is kept as it is, so late receives nothing.
    frame->AddForwarding(message, {late.window});  // an entry is never replaced
    frame->AddForwarding(kMsgQueryEndSession, {first.window});
    // Called directly; the copies for the receivers are posted, so they arrive only once the event
    // loop runs.
    frame->OnMessage(message, 0x80000003u, 42);
    EXPECT_TRUE(frame->isVisible());  // a forwarded message opens the frame
    EXPECT_FALSE(frame->windowFlags() & Qt::WindowStaysOnTopHint);
    // Checking first right after waiting for second expects the copies to arrive in the order of
    // the list.
    WAIT_TRUE(second.got.size() == 1u);
    ASSERT_EQ(first.got.size(), 1u);
    // Message and both parameters reach the receiver unchanged.
    EXPECT_EQ(first.got[0], (std::array<intptr_t, 3>{intptr_t(message), intptr_t(0x80000003u), 42}));
    EXPECT_EQ(second.got[0], first.got[0]);
    EXPECT_TRUE(late.got.empty());

    frame->hide();
    // Moved and hidden first, so the checks below can show that this message neither shows nor
    // moves the frame.
    frame->move(10, 20);
    const QPoint before = frame->pos();
    frame->OnMessage(kMsgQueryEndSession, 0, 1);
    // Sent, so it has arrived already; the frame neither shows nor moves.
    ASSERT_EQ(first.got.size(), 2u);
    EXPECT_EQ(first.got[1][0], intptr_t(kMsgQueryEndSession));
    EXPECT_FALSE(frame->isVisible());
    EXPECT_EQ(frame->pos(), before);
}


TEST_F(MainFrame, SelectionMessagesAndForwardingSelectTheView)
{
    // Views are created under the module's view parent; the cast confirms that handle stands for a
    // widget.
    QWidget *parent = qobject_cast<QWidget *>(kesta::msg::window_object(module.GetViewParentWindow()));
    ASSERT_NE(parent, nullptr);
    // The view manager keeps its views for the life of the process, as the
    // program's plug-ins do: these stay as long.
    static std::unique_ptr<TestView> oneView, twoView;
    oneView = std::make_unique<TestView>(parent, u"one");
    twoView = std::make_unique<TestView>(parent, u"two");
    TestView &one = *oneView, &two = *twoView;
    one.id = COrvelViewManager::Instance().AddView(&one);
    two.id = COrvelViewManager::Instance().AddView(&two);
    // Ids increase with each AddView, so the second view's id is the larger.
    ASSERT_GT(two.id, one.id);
    frame->OnMessage(kMsgSelectView, uintptr_t(two.id), 0);
    // Selecting view two makes the second tab current but leaves the bar without a selection.
    EXPECT_EQ(frame->TabView()->Header()->CurrentIndex(), 1);
    EXPECT_EQ(frame->NavBar()->SelectedIndex(), -1);  // the bar's own click would select it
    frame->OnMessage(kMsgViewSelected, uintptr_t(one.id), 1);  // not a selection
    EXPECT_EQ(frame->NavBar()->SelectedIndex(), -1);
    // A second parameter of 0 is what the frame takes as a selection; the bar then selects the
    // item carrying view one's id.
    frame->OnMessage(kMsgViewSelected, uintptr_t(one.id), 0);
    ASSERT_NE(frame->NavBar()->SelectedIndex(), -1);
    EXPECT_EQ(frame->NavBar()->Items()[frame->NavBar()->SelectedIndex()].id, one.id);

    // A message forwarded to a view's window brings that view forward.
    const uint32_t message = kesta::msg::register_message("KestaForwardToView-test");
    // Forwarding to a view's window makes the frame select that view in the bar and keep its tab
    // current.
    frame->AddForwarding(message, {two.GetWindow()});
    frame->OnMessage(message, 0, 0);
    EXPECT_EQ(frame->NavBar()->Items()[frame->NavBar()->SelectedIndex()].id, two.id);
    EXPECT_EQ(frame->TabView()->Header()->CurrentIndex(), 1);
    kesta_test::save_screenshot(frame.get());
}

TEST_F(MainFrame, KeyEventRunsTheConfiguredCommand)
{
    // No Operation in the (default) settings: the arrival is only logged.
    ASSERT_NE(frame->KeyMonitorMessage(), 0u);
    const std::string log = CommandLogPath();
    // Removing any old log first means the wait below can be met only by this test's writes.
    std::filesystem::remove(log);
    kesta::msg::post(frame->Window(), frame->KeyMonitorMessage(), 0x80000002u, 7);  // removal
    kesta::msg::post(frame->Window(), frame->KeyMonitorMessage(), 2, 8);            // arrival
    WAIT_TRUE(std::filesystem::exists(log) && kesta_test::read_text(log) == "command operation == null\n");
    QTest::qWait(100);  // the removal posted first wrote nothing
    // After the extra wait the log still holds one line, so only the arrival wrote.
    EXPECT_EQ(kesta_test::read_text(log), "command operation == null\n");
}

// The language file is outside input: markup in it is shown as written and
// characters that reorder or hide text are escaped, in the about box, the
// status line and the exit question.
TEST(MainFrameTexts, LanguageFileTextsAreShownLiterally)
{
    // The table is a single shared instance, so its three texts are saved as key=value lines and
    // loaded back at the end for later tests.
    OrvelStringTable &strings = OrvelStringTable::Instance();
    const char *keys[] = {"about_dlg_text_copyright", "string_main_program_version_info", "msb_exit_app"};
    std::string restore;
    for (const char *key : keys)
        restore += std::string(key) + "=" + QString::fromStdU16String(strings.Text(key)).toStdString() + "\n";
    const std::string folder = kesta_test::temp_dir() + "/hostile_texts";
    std::filesystem::create_directories(folder + "/lang");
    // Writes the given lines as the table's language file under a test folder and rebuilds the
    // table from it; an empty Problem() means the file was read without complaint.
    auto load = [&](const std::string &text) {
        kesta_test::write_file(folder + "/lang/2052.lng", "\xEF\xBB\xBF" + text);
        strings.Build(folder, 2052);
        ASSERT_EQ(strings.Problem(), "");
    };
    load("about_dlg_text_copyright=<h1>x</h1><img src=a>\n"
         "string_main_program_version_info=invoice\xE2\x80\xAE" "fdp.exe\n"
         "msb_exit_app=<b>quit</b>\xE2\x81\xA6?\n");

    std::vector<AreaCall> calls;
    COrvelModule module;
    COrvelMainFrame frame(&module, "/nonexistent", std::make_unique<StandInArea>(&calls));
    // Plain text format, so markup from the file is not interpreted.
    EXPECT_EQ(frame.StatusLine()->textFormat(), Qt::PlainText);
    // startsWith because the line carries more after this text; the character that reorders text
    // is expected as a backslash-u escape instead of itself.
    EXPECT_TRUE(frame.StatusLine()->text().startsWith(QStringLiteral("invoice\\u202Efdp.exe")))
        << frame.StatusLine()->text().toStdString();
    frame.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));
    kesta_test::save_screenshot(&frame, "hostile_status");

    bool seen = false;
    uitest::UserScript about;
    about.add([&] {
        QWidget *box = OpenModal("100");
        auto *copyright = box ? box->findChild<QLabel *>("1001") : nullptr;
        auto *product = box ? box->findChild<QLabel *>("1002") : nullptr;
        auto *ok = box ? box->findChild<QPushButton *>("1") : nullptr;
        if (!copyright || !product || !ok) return false;
        seen = true;
        EXPECT_EQ(copyright->textFormat(), Qt::PlainText);
        EXPECT_EQ(copyright->text(), QStringLiteral("<h1>x</h1><img src=a>"));
        EXPECT_EQ(product->textFormat(), Qt::PlainText);
        kesta_test::save_screenshot(box, "hostile_about");
        QTest::mouseClick(ok, Qt::LeftButton);
        return true;
    });
    about.start();
    // Called directly rather than through the icon's menu.
    frame.ShowAbout();
    WAIT_TRUE(seen);

    seen = false;
    uitest::UserScript question;
    question.add([&] {
        QMessageBox *box = ExitQuestion();
        if (!box) return false;
        seen = true;
        EXPECT_EQ(box->textFormat(), Qt::PlainText);
        // The markup is kept literally and the hiding character appears escaped.
        EXPECT_EQ(box->text(), QStringLiteral("<b>quit</b>\\u2066?"));
        kesta_test::save_screenshot(box, "hostile_exit");
        // No is chosen so the frame stays for the rest of the test.
        QTest::mouseClick(box->button(QMessageBox::No), Qt::LeftButton);
        return true;
    });
    question.start();
    frame.AskExit();
    WAIT_TRUE(seen);
    // Loads the saved texts back so tests after this one see the original strings.
    load(restore);
}

namespace {

// What Qt logs while a test step runs.
std::vector<std::string> g_qtMessages;
// Appends every Qt message; it is installed only around the translation load below.
void KeepQtMessage(QtMsgType, const QMessageLogContext &, const QString &text)
{
    g_qtMessages.push_back(text.toStdString());
}

} // namespace

// The exit question's standard buttons speak the user's language (the
// locale's, as the program's own texts do) through Qt's own translation
// files; where that file is missing they stay English and nothing
// complains. The expected words are the translation file's, read by lconvert.
TEST(MainFrameTexts, ExitQuestionButtonsInTheUsersLanguage)
{
    const std::string qtFolder = kesta_test::qt_translations_dir();
    const std::string yes = kesta_test::qt_translation(qtFolder + "/qtbase_zh_CN.qm", "QPlatformTheme", "&Yes");
    const std::string no = kesta_test::qt_translation(qtFolder + "/qtbase_zh_CN.qm", "QPlatformTheme", "&No");
    // Expected words that are empty would let the comparisons below pass for the wrong reason.
    ASSERT_FALSE(yes.empty());
    ASSERT_FALSE(no.empty());
    const std::string empty = kesta_test::temp_dir() + "/no_qt_translations";
    std::filesystem::create_directories(empty);
    // A Chinese locale with Qt's files, the C locale, and a Chinese locale pointing at an empty
    // folder; the last two keep the English texts.
    const struct {
        const char *name, *lang;
        std::string folder, yes, no;
    } cases[] = {
        {"chinese", "zh_CN.UTF-8", qtFolder, yes, no},
        {"c", "C", qtFolder, "&Yes", "&No"},
        {"missing_file", "zh_CN.UTF-8", empty, "&Yes", "&No"},
    };
    const char *lang = getenv("LANG");
    // LANG is saved to be put back after the cases.
    const std::optional<std::string> oldLang = lang ? std::optional<std::string>(lang) : std::nullopt;
    // LC_ALL and LC_MESSAGES take precedence over LANG in POSIX locale selection, so both are
    // removed for LANG to decide.
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    std::vector<AreaCall> calls;
    COrvelModule module;
    // One frame serves all cases; only the loaded translation changes between them.
    COrvelMainFrame frame(&module, "/nonexistent", std::make_unique<StandInArea>(&calls));
    frame.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // LANG is set before kesta_ui_language_id() is evaluated and the translation loaded.
        setenv("LANG", c.lang, 1);
        g_qtMessages.clear();
        // The previous handler is restored right after the load, so only messages from the load
        // itself are counted.
        QtMessageHandler previous = qInstallMessageHandler(KeepQtMessage);
        kesta::LoadQtTranslation(kesta_ui_language_id(), QString::fromStdString(c.folder));
        qInstallMessageHandler(previous);
        // Even the case with no translation file must log nothing.
        EXPECT_EQ(g_qtMessages, std::vector<std::string>{});
        std::string shownYes, shownNo;
        bool seen = false;
        uitest::UserScript user;
        user.add([&] {
            QMessageBox *box = ExitQuestion();
            if (!box) return false;
            seen = true;
            // The texts are read inside the step, while the box is open.
            shownYes = box->button(QMessageBox::Yes)->text().toStdString();
            shownNo = box->button(QMessageBox::No)->text().toStdString();
            kesta_test::save_screenshot(box, c.name);
            QTest::mouseClick(box->button(QMessageBox::No), Qt::LeftButton);
            return true;
        });
        user.start();
        frame.AskExit();
        WAIT_TRUE(seen);
        EXPECT_EQ(shownYes, c.yes);
        EXPECT_EQ(shownNo, c.no);
    }
    if (oldLang) setenv("LANG", oldLang->c_str(), 1);
    else unsetenv("LANG");
    // Loads the English translation again so later tests see English button texts.
    kesta::LoadQtTranslation(KESTA_LANGID_EN_US);
}
