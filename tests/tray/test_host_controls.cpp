// The view manager over a real navigation bar and tab view, the controls'
// behaviour under the mouse, and their pictures.
#include "controls.h"
#include "host.h"
#include "test_view.h"

#include "support/qt_support.h"

#include <gtest/gtest.h>

#include <QBitmap>
#include <QPainter>
#include <QTest>

#include <memory>
#include <vector>

namespace {

// The string table's built-in group names.
std::u16string Text(const char *key)
{
    if (std::string(key) == "mycert") return u"我的证书";
    if (std::string(key) == "myapplication") return u"我的应用";
    return u"?";
}


// What a bar's items look like: (id, kind, text).
struct Row {
    int32_t id;
    char kind;  // 's' separator, 'h' group header, 'v' view
    std::u16string text;
    bool operator==(const Row &) const = default;
};
void PrintTo(const Row &r, std::ostream *os) { *os << r.id << r.kind; }

std::vector<Row> Rows(const CNavigateBarCtrl &bar)
{
    std::vector<Row> rows;
    for (const NavItem &item : bar.Items())
        rows.push_back({item.id, item.separator ? 's' : item.header ? 'h' : 'v', item.text});
    return rows;
}

// The main frame's part: a window with the bar on the left and the tab view
// on the right, forwarding the bar's selection to the tab view as the frame does.
struct Frame {
    COrvelModule module;
    COrvelViewManager views;
    QWidget window;
    CNavigateBarCtrl *bar;
    CTabView *tabs;
    kesta::msg::Handle handle;
    std::vector<std::pair<uint32_t, uintptr_t>> received;
    std::vector<std::unique_ptr<TestView>> owned;

    Frame()
    {
        window.resize(820, 400);
        bar = new CNavigateBarCtrl(&window);
        bar->setGeometry(0, 0, 200, 400);
        tabs = new CTabView(&module, &window);
        tabs->setGeometry(184, 0, 636, 400);
        handle = kesta::msg::create_window(&window, [this](uint32_t message, uintptr_t wparam, intptr_t lparam) {
            received.emplace_back(message, wparam);
            if (message == kMsgSelectView) kesta::msg::send(tabs->Window(), message, wparam, lparam);
            return intptr_t(0);
        });
        bar->SetParentWindow(handle);
        tabs->SetParentWindow(handle);
        views.Init(&module);
        views.Attach(bar, tabs, Text);
        window.show();
    }
    TestView *View(int32_t category, std::u16string title)
    {
        owned.push_back(std::make_unique<TestView>(nullptr, std::move(title), category));
        auto *parent = qobject_cast<QWidget *>(kesta::msg::window_object(views.GetParentWindow()));
        owned.back()->Label()->setParent(parent);
        return owned.back().get();
    }
    int32_t Add(TestView *view)
    {
        view->id = views.AddView(view);
        return view->id;
    }
    ~Frame()
    {
        owned.clear();
    }
};

TEST(ViewManager, FirstGroupOnEmptyBar)
{
    Frame f;
    EXPECT_EQ(f.views.GetParentWindow(), f.tabs->Body()->Window());
    EXPECT_EQ(f.Add(f.View(0, u"USBKey")), 3);
    EXPECT_EQ(Rows(*f.bar), (std::vector<Row>{{0, 's', u""}, {1, 'h', u"我的证书"}, {3, 'v', u"USBKey"}}));
    EXPECT_EQ(f.Add(f.View(0, u"second")), 4);  // the group is not added again
    ASSERT_EQ(f.tabs->Header()->Tabs().size(), 2u);
    EXPECT_EQ(f.tabs->Header()->Tabs()[0].id, 3);
    EXPECT_EQ(f.tabs->Header()->Tabs()[1].title, u"second");
}

TEST(ViewManager, ApplicationGroupAfterCertificates)
{
    Frame f;
    TestView *first = f.View(0, u"certs");
    f.Add(first);
    EXPECT_EQ(f.Add(f.View(1, u"app")), 6);
    EXPECT_EQ(Rows(*f.bar), (std::vector<Row>{{0, 's', u""},
                                             {1, 'h', u"我的证书"},
                                             {3, 'v', u"certs"},
                                             {3, 's', u""},
                                             {4, 'h', u"我的应用"},
                                             {6, 'v', u"app"}}));
    f.views.ShowFirstView();
    EXPECT_EQ(f.bar->SelectedIndex(), 2);  // id 3 names the first view, not the separator
    EXPECT_EQ(f.tabs->Header()->Caption(), u"certs");
    EXPECT_TRUE(first->Label()->isVisible());
}

TEST(ViewManager, ApplicationGroupFirst)
{
    Frame f;
    EXPECT_EQ(f.Add(f.View(1, u"app")), 3);
    EXPECT_EQ(f.Add(f.View(0, u"certs")), 6);
    EXPECT_EQ(Rows(*f.bar), (std::vector<Row>{{0, 's', u""},
                                             {4, 'h', u"我的证书"},
                                             {1, 'h', u"我的应用"},
                                             {3, 'v', u"app"},
                                             {3, 's', u""},
                                             {6, 'v', u"certs"}}));
}

TEST(ViewManager, RefusedCategory)
{
    Frame f;
    TestView *odd = f.View(7, u"odd");
    EXPECT_EQ(f.Add(odd), -1);
    EXPECT_TRUE(f.bar->Items().empty());
    EXPECT_TRUE(f.tabs->Header()->Tabs().empty());
    TestView *good = f.View(0, u"good");
    EXPECT_EQ(f.Add(good), 3);
    // The refused view is still the first: its reported id is selected.
    odd->id = 3;
    f.views.ShowFirstView();
    EXPECT_EQ(f.bar->SelectedIndex(), 2);
    EXPECT_EQ(f.views.Views().size(), 2u);
}

TEST(Controls, ClickSelectsViewAndSwitchesTab)
{
    Frame f;
    TestView *one = f.View(0, u"one");
    TestView *two = f.View(0, u"two");
    f.Add(one);
    f.Add(two);
    f.views.ShowFirstView();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&f.window));
    f.bar->repaint();  // item rectangles are laid out by painting
    const QRect second = f.bar->Items()[3].rect;
    EXPECT_EQ(second, QRect(0, 50 + 3 * 27, 184, 22));
    // A header or separator is not hit.
    EXPECT_EQ(f.bar->HitTest(f.bar->Items()[1].rect.center()), -1);
    EXPECT_EQ(f.bar->HitTest(f.bar->Items()[0].rect.center()), -1);
    QTest::mouseClick(f.bar, Qt::LeftButton, {}, f.bar->Items()[1].rect.center());
    QCoreApplication::processEvents();
    EXPECT_TRUE(f.received.empty());
    EXPECT_EQ(f.bar->SelectedIndex(), 2);

    QTest::mouseMove(f.bar, second.center());
    EXPECT_EQ(f.bar->HoverIndex(), 3);
    QTest::mouseClick(f.bar, Qt::LeftButton, {}, second.center());
    QTRY_COMPARE(f.received.size(), size_t(2));
    EXPECT_EQ(f.received[0], (std::pair<uint32_t, uintptr_t>{kMsgSelectView, 4}));
    EXPECT_EQ(f.received[1], (std::pair<uint32_t, uintptr_t>{kMsgViewSelected, 4}));
    EXPECT_EQ(f.bar->SelectedIndex(), 3);
    EXPECT_EQ(f.tabs->Header()->Caption(), u"two");
    EXPECT_TRUE(two->Label()->isVisible());
    EXPECT_FALSE(one->Label()->isVisible());
    EXPECT_EQ(two->Label()->geometry(), f.tabs->Body()->rect());
    kesta_test::save_screenshot(&f.window);
}

TEST(Controls, BarKeepsItsWidth)
{
    Frame f;
    f.bar->resize(300, 200);
    EXPECT_EQ(f.bar->width(), 184);
    f.bar->setGeometry(0, 0, 90, 200);
    EXPECT_EQ(f.bar->width(), 184);
}

TEST(Controls, TabHeaderAndBody)
{
    Frame f;
    CTabViewHeader *header = f.tabs->Header();
    EXPECT_EQ(header->AddTab(5, u"five", false), 0);
    EXPECT_EQ(header->AddTab(5, u"again", true), -1);
    EXPECT_EQ(header->Tabs().size(), 1u);
    header->SelectTab(9);  // no such tab: caption unchanged
    EXPECT_EQ(header->Caption(), u"");
    EXPECT_FALSE(header->RemoveTab(5));  // not closable

    TestView *view = f.View(0, u"v");
    f.Add(view);
    view->closable = true;
    TestView *closable = f.View(0, u"closable");
    closable->closable = true;
    f.Add(closable);
    CTabViewBody *body = f.tabs->Body();
    EXPECT_EQ(body->ShowPage(99), 0);
    EXPECT_EQ(body->ShowPage(4), 1);
    EXPECT_TRUE(closable->Label()->isVisible());
    EXPECT_EQ(body->ShowPage(4), 1);  // current: stays shown
    EXPECT_TRUE(closable->Label()->isVisible());
    // Closing by message: a closable tab goes and its page is hidden.
    intptr_t result = -5;
    ASSERT_TRUE(kesta::msg::send(f.tabs->Window(), kMsgSelectView, 4, 1, &result));
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(closable->Label()->isVisible());
    EXPECT_EQ(body->CurrentIndex(), -1);
    EXPECT_EQ(header->Tabs().size(), 2u);
    // Resizing the tab view keeps the header 50 high and fits the page.
    body->ShowPage(3);
    f.tabs->resize(500, 300);
    EXPECT_EQ(header->geometry(), QRect(0, 0, 500, 50));
    EXPECT_EQ(body->geometry(), QRect(0, 50, 500, 250));
    EXPECT_EQ(view->Label()->geometry(), QRect(0, 0, 500, 250));
}

bool Near(QRgb pixel, const QColor &want, int tolerance)
{
    return std::abs(qRed(pixel) - want.red()) <= tolerance && std::abs(qGreen(pixel) - want.green()) <= tolerance &&
           std::abs(qBlue(pixel) - want.blue()) <= tolerance;
}

#define EXPECT_PIXEL(image, x, y, colour, tolerance)                                                      \
    EXPECT_TRUE(Near((image).pixel(x, y), colour, tolerance))                                             \
        << "at " << (x) << "," << (y) << ": " << qRed((image).pixel(x, y)) << " " << qGreen((image).pixel(x, y)) \
        << " " << qBlue((image).pixel(x, y))

TEST(Pictures, NavigationBar)
{
    Frame f;
    f.Add(f.View(0, u"USBKey"));
    f.Add(f.View(1, u"app"));
    f.views.ShowFirstView();
    QTest::mouseMove(f.bar, QPoint(90, 50 + 5 * 27 + 11));  // hover over "app"
    const QImage image = f.bar->grab().toImage();
    kesta_test::save_screenshot(f.bar);
    ASSERT_EQ(image.width(), 184);
    const int h = image.height();
    // Vertical gradient from (94, 159, 240) to (232, 240, 252), linear in between.
    EXPECT_PIXEL(image, 100, 0, QColor(94, 159, 240), 1);
    EXPECT_PIXEL(image, 100, h - 1, QColor(232, 240, 252), 2);
    const int y = 30;
    const double t = double(y) / (h - 1);
    EXPECT_PIXEL(image, 3, y, QColor(int(94 + t * 138), int(159 + t * 81), int(240 + t * 12)), 2);
    // Separator (item 0): from (135, 183, 244) at x = 10 to (94, 159, 240) at the middle.
    const int sy = 50 + 11;
    EXPECT_PIXEL(image, 10, sy, QColor(135, 183, 244), 2);
    EXPECT_PIXEL(image, 91, sy, QColor(94, 159, 240), 3);
    EXPECT_PIXEL(image, 172, sy, QColor(135, 183, 244), 3);
    // Magenta is never drawn: it is the see-through colour of the bitmaps.
    for (int py = 0; py < h; ++py)
        for (int px = 0; px < image.width(); ++px)
            ASSERT_FALSE(Near(image.pixel(px, py), QColor(255, 0, 255), 0)) << px << "," << py;
    // Items on a 27-pixel pitch: the selected item's (row 2) and the hovered
    // item's (row 5) backgrounds show inside their rectangles, not in the gaps.
    const QColor gapTop = QColor(image.pixel(100, 50 + 2 * 27 + 23));
    EXPECT_FALSE(Near(image.pixel(20, 50 + 2 * 27 + 11), gapTop, 12));
    EXPECT_FALSE(Near(image.pixel(20, 50 + 5 * 27 + 11), QColor(image.pixel(20, 50 + 5 * 27 + 24)), 12));
}

TEST(Pictures, TabView)
{
    Frame f;
    f.Add(f.View(0, u"USBKey"));
    f.views.ShowFirstView();
    const QImage image = f.tabs->Header()->grab().toImage();
    kesta_test::save_screenshot(f.tabs);
    EXPECT_PIXEL(image, 300, 5, QColor(94, 159, 240), 0);   // header background
    EXPECT_PIXEL(image, 50, 14, QColor(239, 248, 255), 0);  // inside the tab
    EXPECT_PIXEL(image, 99, 30, QColor(118, 155, 202), 0);  // the tab's right border
    EXPECT_PIXEL(image, 100, 30, QColor(94, 159, 240), 0);
    EXPECT_PIXEL(image, 300, 47, QColor(239, 248, 255), 0); // the strip along the bottom
    EXPECT_PIXEL(image, 300, 45, QColor(94, 159, 240), 0);
    const QImage body = f.tabs->Body()->grab().toImage();
    EXPECT_PIXEL(body, body.width() - 1, body.height() - 1, QColor(255, 255, 255), 0);
}

TEST(Drawing, GradientAndTransparency)
{
    // Equal colours and low-colour devices give a solid fill.
    QImage solid(10, 10, QImage::Format_RGB32);
    {
        QPainter p(&solid);
        GradientFill(QColor(10, 20, 30), solid.rect(), p, QColor(10, 20, 30), true);
    }
    EXPECT_PIXEL(solid, 9, 9, QColor(10, 20, 30), 0);
    QBitmap mono(16, 16);
    EXPECT_TRUE(IsLowColour(&mono));
    {
        QPainter p(&mono);
        GradientFill(Qt::black, mono.rect(), p, Qt::white, false);
    }
    const QImage monoImage = mono.toImage();
    EXPECT_EQ(monoImage.pixel(0, 0), monoImage.pixel(15, 15));
    // Horizontal: start at the left, end at the right.
    QImage across(101, 4, QImage::Format_RGB32);
    {
        QPainter p(&across);
        GradientFill(QColor(0, 0, 0), across.rect(), p, QColor(200, 100, 0), true);
    }
    EXPECT_PIXEL(across, 0, 2, QColor(0, 0, 0), 1);
    EXPECT_PIXEL(across, 50, 2, QColor(100, 50, 0), 2);
    EXPECT_PIXEL(across, 100, 2, QColor(200, 100, 0), 1);
    // An empty rectangle draws nothing.
    {
        QPainter p(&across);
        GradientFill(Qt::red, QRect(), p, Qt::blue, true);
    }
    EXPECT_PIXEL(across, 0, 2, QColor(0, 0, 0), 1);

    // Magenta parts of a bitmap leave the target as it was; only the
    // rectangle's size is copied.
    QImage sprite(8, 4, QImage::Format_RGB32);
    sprite.fill(QColor(255, 0, 255));
    for (int x = 4; x < 8; ++x)
        for (int y = 0; y < 4; ++y) sprite.setPixelColor(x, y, QColor(0, 0, 200));
    QImage target(12, 6, QImage::Format_RGB32);
    target.fill(QColor(200, 0, 0));
    {
        QPainter p(&target);
        DrawTransparent(QRect(2, 1, 6, 4), p, sprite);
    }
    EXPECT_PIXEL(target, 3, 2, QColor(200, 0, 0), 0);  // magenta: see-through
    EXPECT_PIXEL(target, 7, 2, QColor(0, 0, 200), 0);  // copied
    EXPECT_PIXEL(target, 9, 2, QColor(200, 0, 0), 0);  // beyond the rectangle's width
}

TEST(Controls, FontStatic)
{
    QWidget frame;
    frame.resize(400, 15);
    CFontStatic status(&frame);
    status.setGeometry(0, 0, 400, 15);
    status.setText(QStringLiteral("KESTA 2.3"));
    QFont initial = status.TextFont();
    EXPECT_EQ(initial.family(), QStringLiteral("MS Sans Serif"));
    EXPECT_EQ(initial.pixelSize(), 8);
    EXPECT_EQ(initial.weight(), QFont::Normal);
    status.SetFont(QStringLiteral("宋体"), 13, QColor(3, 47, 90), 0x40);
    status.SetBackground(QColor(229, 238, 240));
    QFont font = status.TextFont();
    EXPECT_EQ(font.pixelSize(), 13);
    EXPECT_FALSE(font.italic());
    status.SetFont(QStringLiteral("宋体"), 13, QColor(3, 47, 90), CFontStatic::kBold | CFontStatic::kItalic);
    status.SetFont(QStringLiteral("宋体"), 13, QColor(3, 47, 90), CFontStatic::kUnderline);  // marks stay set
    font = status.TextFont();
    EXPECT_EQ(font.weight(), QFont::Black);
    EXPECT_TRUE(font.italic());
    EXPECT_TRUE(font.underline());
    EXPECT_FALSE(font.strikeOut());
    frame.show();
    const QImage image = status.grab().toImage();
    kesta_test::save_screenshot(&status);
    EXPECT_PIXEL(image, 5, 7, QColor(229, 238, 240), 0);  // own background; text starts at x = 20
}

}  // namespace
