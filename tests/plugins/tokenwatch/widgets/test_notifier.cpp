// The sliding notifier: where it comes from for a taskbar on each side of the
// screen, its three timers driven tick by tick, Show in each state, hover,
// the click message through the message layer, its shape, and its text:
// line breaks, a smaller font to fit, the whole text as tool tip.
#include "taskbar_notifier.h"

#include "support/qt_support.h"

#include <gtest/gtest.h>

#include <QBitmap>
#include <QEnterEvent>
#include <QPainter>
#include <QTest>
#include <QTextDocumentFragment>

#include <tuple>
#include <vector>

namespace {

const QRect kScreen(0, 0, 1280, 1024);

// A notifier on a screen whose work area the test chooses.
class Notifier : public CTaskbarNotifier {
public:
    QRect work = kScreen;

protected:
    void ScreenAreas(QRect *screen, QRect *work_area) const override
    {
        *screen = kScreen;
        *work_area = work;
    }
};

QImage Skin(int width = 100, int height = 40)
{
    QImage skin(width, height, QImage::Format_RGB32);
    skin.fill(QColor(200, 220, 255));
    return skin;
}

struct SideCase {
    const char *name;
    QRect work;
    CTaskbarNotifier::Side side;
    QPoint start;  // just outside the work area
    QPoint shown;  // fully inside, at the taskbar's corner
    int stepDelay;  // 500 ms over (width or height) / 2 steps
    int steps;
};

// 100x40 skin; worked out from the work-area edges.
const SideCase kSides[] = {
    {"bottom", QRect(0, 0, 1280, 984), CTaskbarNotifier::kBottom, {1180, 984}, {1180, 944}, 25, 20},
    {"top", QRect(0, 40, 1280, 984), CTaskbarNotifier::kTop, {1180, 0}, {1180, 40}, 25, 20},
    {"left", QRect(60, 0, 1220, 1024), CTaskbarNotifier::kLeft, {-40, 984}, {60, 984}, 10, 50},
    {"right", QRect(0, 0, 1220, 1024), CTaskbarNotifier::kRight, {1220, 984}, {1120, 984}, 10, 50},
    // No taskbar at all counts as the bottom.
    {"none", kScreen, CTaskbarNotifier::kBottom, {1180, 1024}, {1180, 984}, 25, 20},
};

TEST(TaskbarNotifier, SlidesInAndOutOnEachSide)
{
    for (const SideCase &c : kSides) {
        SCOPED_TRACE(c.name);
        Notifier notifier;
        notifier.work = c.work;
        ASSERT_EQ(notifier.SetSkin(Skin(), -1, -1, -1), 1);
        notifier.Show("Token inserted", 500, 3000, 500);
        EXPECT_EQ(notifier.TaskbarSide(), c.side);
        EXPECT_EQ(notifier.AnimationState(), CTaskbarNotifier::kAppearing);
        EXPECT_EQ(notifier.RunningTimer(), CTaskbarNotifier::kAppearTimer);
        EXPECT_EQ(notifier.TimerInterval(), c.stepDelay);
        EXPECT_EQ(notifier.HideStepDelay(), c.stepDelay);
        EXPECT_EQ(notifier.StartPosition(), c.start);
        EXPECT_EQ(notifier.pos(), c.start);
        EXPECT_TRUE(notifier.isVisible());

        int ticks = 0;
        while (notifier.AnimationState() == CTaskbarNotifier::kAppearing && ticks < 1000) {
            notifier.Tick();
            ++ticks;
            EXPECT_EQ(notifier.pos(), notifier.CurrentPosition());
        }
        EXPECT_EQ(ticks, c.steps + 1);  // the last tick finds it fully shown
        EXPECT_EQ(notifier.pos(), c.shown);
        EXPECT_EQ(notifier.size(), QSize(100, 40));
        EXPECT_EQ(notifier.RunningTimer(), CTaskbarNotifier::kStayTimer);
        EXPECT_EQ(notifier.TimerInterval(), 3000);
        if (std::string(c.name) == "bottom") kesta_test::save_screenshot(&notifier);

        notifier.Tick();  // stay over: the first step back
        EXPECT_EQ(notifier.AnimationState(), CTaskbarNotifier::kDisappearing);
        EXPECT_EQ(notifier.RunningTimer(), CTaskbarNotifier::kHideTimer);
        EXPECT_EQ(notifier.TimerInterval(), c.stepDelay);
        EXPECT_NE(notifier.pos(), c.shown);
        ticks = 1;
        while (notifier.AnimationState() == CTaskbarNotifier::kDisappearing && ticks < 1000) {
            notifier.Tick();
            ++ticks;
        }
        EXPECT_EQ(ticks, c.steps + 1);
        EXPECT_EQ(notifier.CurrentPosition(), c.start);
        EXPECT_EQ(notifier.AnimationState(), CTaskbarNotifier::kHidden);
        EXPECT_EQ(notifier.RunningTimer(), CTaskbarNotifier::kNoTimer);
        EXPECT_FALSE(notifier.isVisible());
    }
}

TEST(TaskbarNotifier, ShowInEachState)
{
    Notifier notifier;
    notifier.work = kSides[0].work;
    notifier.SetSkin(Skin(), -1, -1, -1);
    notifier.Show("one", 2000, 3000, 500);
    EXPECT_EQ(notifier.AppearStepDelay(), 100);  // 2,000 ms over 20 steps
    notifier.Tick();
    notifier.Tick();
    // Appearing: only the text changes; the slide goes on from where it is.
    notifier.Show("two", 500, 3000, 500);
    EXPECT_EQ(notifier.Text(), "two");
    EXPECT_EQ(notifier.pos(), QPoint(1180, 980));
    EXPECT_EQ(notifier.TimerInterval(), 100);
    while (notifier.AnimationState() == CTaskbarNotifier::kAppearing) notifier.Tick();

    // Waiting: the stay starts again with the new time.
    notifier.Show("three", 500, 1234, 500);
    EXPECT_EQ(notifier.RunningTimer(), CTaskbarNotifier::kStayTimer);
    EXPECT_EQ(notifier.TimerInterval(), 1234);

    // Sliding away: back at once to fully shown, for the whole stay.
    notifier.Tick();
    notifier.Tick();
    notifier.Tick();
    ASSERT_EQ(notifier.AnimationState(), CTaskbarNotifier::kDisappearing);
    ASSERT_EQ(notifier.pos(), QPoint(1180, 950));
    notifier.Show("four", 500, 3000, 500);
    EXPECT_EQ(notifier.AnimationState(), CTaskbarNotifier::kWaiting);
    EXPECT_EQ(notifier.pos(), QPoint(1180, 944));
    EXPECT_EQ(notifier.RunningTimer(), CTaskbarNotifier::kStayTimer);
    EXPECT_EQ(notifier.TimerInterval(), 3000);

    notifier.Hide();
    EXPECT_EQ(notifier.AnimationState(), CTaskbarNotifier::kHidden);
    EXPECT_FALSE(notifier.isVisible());
}

TEST(TaskbarNotifier, TheTimersRunTheWholeCycle)
{
    Notifier notifier;
    notifier.work = kSides[0].work;
    notifier.SetSkin(Skin(100, 8), -1, -1, -1);  // 4 steps
    notifier.Show("quick", 40, 100, 40);
    EXPECT_TRUE(QTest::qWaitFor([&] { return notifier.AnimationState() == CTaskbarNotifier::kWaiting; }, 5000));
    EXPECT_EQ(notifier.pos(), QPoint(1180, 976));
    EXPECT_TRUE(QTest::qWaitFor([&] { return notifier.AnimationState() == CTaskbarNotifier::kHidden; }, 5000));
    EXPECT_FALSE(notifier.isVisible());
}

TEST(TaskbarNotifier, SkinNarrowerThanOneStepStillMoves)
{
    Notifier notifier;
    notifier.work = kSides[3].work;  // right: steps across the width
    notifier.SetSkin(Skin(1, 40), -1, -1, -1);
    notifier.Show("x", 500, 3000, 700);
    EXPECT_EQ(notifier.AppearStepDelay(), 500);
    EXPECT_EQ(notifier.HideStepDelay(), 700);
}

// The frame's notices: line feeds start new lines, a text that does not
// fit the text rectangle is drawn smaller, and only past the smallest size
// cut with an ellipsis; the whole text, as written, is the tool tip.
TEST(TaskbarNotifier, TextIsLaidOutToFitWithTheWholeTextAsToolTip)
{
    Notifier notifier;
    notifier.SetSkin(Skin(220, 90), -1, -1, -1);
    notifier.SetTextFont("DejaVu Sans", 90, 0, CTaskbarNotifier::kUnderline);
    notifier.SetTextColor(Qt::black, QColor(0, 0, 200));
    notifier.SetTextRect(QRect(QPoint(80, 18), QPoint(210, 80)));
    auto plainToolTip = [&] { return QTextDocumentFragment::fromHtml(notifier.toolTip()).toPlainText(); };
    auto joined = [](const QStringList &lines) { return lines.join(QString()).remove(' '); };

    const QString notice = QString::fromUtf8("A; B; 证书已过期！\nC; 证书即将到期！请尽快进行更新。");
    notifier.Show(notice, 2000, 3000, 500);
    QFont font;
    FittedText shown = notifier.TextLayout(&font);
    EXPECT_FALSE(shown.cut);
    EXPECT_LE(shown.Height(), 62);
    ASSERT_GE(shown.lines.size(), 2);
    EXPECT_TRUE(shown.lines[0].startsWith("A; B;"));
    int second = -1;
    for (int i = 0; i < shown.lines.size(); ++i) {
        EXPECT_FALSE(shown.lines[i].contains('\n')) << i;
        if (shown.lines[i].startsWith("C;")) second = i;
    }
    EXPECT_GT(second, 0) << "the line feed starts a line";
    EXPECT_EQ(joined(shown.lines), QString(notice).remove('\n').remove(' '));
    EXPECT_EQ(plainToolTip(), notice);
    while (notifier.AnimationState() == CTaskbarNotifier::kAppearing) notifier.Tick();
    kesta_test::save_screenshot(&notifier, "notice");

    // Twice as much: smaller, still whole.
    const QString twice = notice + "\n" + notice;
    notifier.Show(twice, 2000, 3000, 500);
    shown = notifier.TextLayout(&font);
    EXPECT_FALSE(shown.cut);
    EXPECT_LT(font.pointSizeF(), 9);
    EXPECT_GE(font.pointSizeF(), CTaskbarNotifier::kMinPointSize);
    EXPECT_EQ(joined(shown.lines), QString(twice).remove('\n').remove(' '));
    kesta_test::save_screenshot(&notifier, "smaller");

    // Far too much: the smallest size, the last line with an ellipsis, and
    // the tool tip keeps it all, markup and controls shown as written.
    const QString long_text = QString("<b>x</b> ") + QChar(0x202E) + QString("word ").repeated(200);
    notifier.Show(long_text, 2000, 3000, 500);
    shown = notifier.TextLayout(&font);
    EXPECT_TRUE(shown.cut);
    EXPECT_EQ(font.pointSizeF(), CTaskbarNotifier::kMinPointSize);
    EXPECT_TRUE(shown.lines.last().endsWith(QChar(0x2026)));
    EXPECT_TRUE(shown.lines.first().startsWith("<b>x</b> \\u202E")) << shown.lines.first().toStdString();
    EXPECT_EQ(plainToolTip(), QString("<b>x</b> \\u202E") + QString("word ").repeated(200));
}

TEST(TaskbarNotifier, HoverSwitchesFontAndColourWithoutMoving)
{
    Notifier notifier;
    notifier.work = kSides[0].work;
    notifier.SetSkin(Skin(), -1, -1, -1);
    notifier.SetTextFont("DejaVu Sans", 90, 0, CTaskbarNotifier::kUnderline);
    notifier.SetTextColor(Qt::black, QColor(0, 0, 200));
    notifier.SetTextRect(QRect(QPoint(10, 8), QPoint(89, 29)));
    notifier.Show("A token was inserted", 500, 3000, 500);
    while (notifier.AnimationState() == CTaskbarNotifier::kAppearing) notifier.Tick();
    const QPoint at = notifier.pos();
    EXPECT_FALSE(notifier.CurrentFont().underline());
    EXPECT_EQ(notifier.CurrentFont().pointSize(), 9);
    const QImage before = notifier.grab().toImage();

    QEnterEvent enter(QPointF(50, 20), QPointF(50, 20), QPointF(at + QPoint(50, 20)));
    QApplication::sendEvent(&notifier, &enter);
    EXPECT_TRUE(notifier.Hovered());
    EXPECT_TRUE(notifier.CurrentFont().underline());
    EXPECT_EQ(notifier.CurrentColor(), QColor(0, 0, 200));
    EXPECT_EQ(notifier.pos(), at);
    const QImage hovered = notifier.grab().toImage();
    kesta_test::save_screenshot(&notifier, "hover");
    EXPECT_NE(before, hovered);
    // The hover colour is drawn.
    bool blue = false;
    for (int y = 8; y < 30 && !blue; ++y)
        for (int x = 10; x < 90 && !blue; ++x) blue = hovered.pixelColor(x, y) == QColor(0, 0, 200);
    EXPECT_TRUE(blue);

    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&notifier, &leave);
    EXPECT_FALSE(notifier.Hovered());
    EXPECT_EQ(notifier.CurrentColor(), QColor(Qt::black));
    EXPECT_EQ(notifier.grab().toImage(), before);
}

TEST(TaskbarNotifier, ClickPostsToTheOwnerAndKeepsTheWindow)
{
    QObject owner;
    std::vector<std::tuple<uint32_t, uintptr_t, intptr_t>> got;
    kesta::msg::Handle window = kesta::msg::create_window(&owner, [&](uint32_t m, uintptr_t w, intptr_t l) {
        got.emplace_back(m, w, l);
        return intptr_t(0);
    });
    Notifier notifier;
    notifier.work = kSides[0].work;
    ASSERT_NE(notifier.Create(window), 0);
    notifier.SetSkin(Skin(), -1, -1, -1);
    notifier.Show("click me", 500, 3000, 500);
    while (notifier.AnimationState() == CTaskbarNotifier::kAppearing) notifier.Tick();

    QTest::mouseClick(&notifier, Qt::RightButton, {}, QPoint(20, 20));
    QTest::mouseClick(&notifier, Qt::LeftButton, {}, QPoint(20, 20));
    QCoreApplication::processEvents();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], std::make_tuple(uint32_t(0x047B), uintptr_t(0), intptr_t(0)));
    EXPECT_TRUE(notifier.isVisible());
    EXPECT_EQ(notifier.AnimationState(), CTaskbarNotifier::kWaiting);
    kesta::msg::release_window(window);
}

TEST(TaskbarNotifier, TransparentColourShapesTheWindow)
{
    QImage skin = Skin(102, 40);  // not a multiple of 4 wide
    QPainter painter(&skin);
    painter.fillRect(0, 0, 10, 10, QColor(255, 0, 255));
    painter.end();
    Notifier notifier;
    ASSERT_EQ(notifier.SetSkin(skin, 255, 0, 255), 1);
    const QRegion shape = notifier.mask();
    EXPECT_FALSE(shape.contains(QPoint(0, 0)));
    EXPECT_FALSE(shape.contains(QPoint(9, 9)));
    EXPECT_TRUE(shape.contains(QPoint(10, 0)));
    EXPECT_TRUE(shape.contains(QPoint(101, 39)));  // the last columns too
    EXPECT_TRUE(shape.contains(QPoint(50, 20)));

    // Without a transparent colour the window is a rectangle.
    ASSERT_EQ(notifier.SetSkin(skin, -1, 0, 255), 1);
    EXPECT_TRUE(notifier.mask().isEmpty());
    EXPECT_EQ(notifier.SetSkin(QImage(), -1, -1, -1), 0);
}

}  // namespace
