// The control message bar on the token tree and on a list with column
// titles: the band it takes above the rows, the close glyph, the one-item
// menu, word wrap and the tool tip of a cut text, attaching and detaching.
#include "ctrl_message_bar.h"
#include "frame_controls.h"
#include "list_ctrl_styled.h"

#include "support/qt_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMenu>
#include <QTest>
#include <QTextDocumentFragment>
#include <QTimer>

namespace {

const QString kLong = "The certificate CN=Alice, O=Example issued by CN=Test CA expires in 10 days; "
                      "renew it before then to keep signing and decrypting with this token.";

struct Tree : CKeyTreeCtrl {
    Tree()
    {
        for (const char *name : {"Token 1", "Token 2", "Token 3"}) InsertItem(name, -1, nullptr);
        resize(260, 200);
        show();
    }
    // Where the first row starts, in the control's coordinates.
    int FirstRowTop() const
    {
        return viewport()->mapTo(this, visualItemRect(topLevelItem(0)).topLeft()).y();
    }
};

TEST(CtrlMessageBar, TakesABandAboveTheRowsAndGivesItBack)
{
    Tree tree;
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&tree));
    const int top = tree.FirstRowTop();
    CCtrlMessageBar bar;
    ASSERT_EQ(bar.Attach(&tree), 1);
    EXPECT_EQ(CCtrlMessageBar::Of(&tree), &bar);
    EXPECT_EQ(bar.Attach(&tree), 0);  // once only
    EXPECT_EQ(tree.header()->findChildren<QWidget *>().count(bar.Band()), 1);

    // Visible with an empty text: no band.
    bar.SetText("", -1, true);
    EXPECT_TRUE(bar.IsVisible());
    EXPECT_EQ(bar.Height(), 0);
    EXPECT_EQ(tree.FirstRowTop(), top);

    bar.SetText("Expires in 10 days", -1, true);
    const int height = bar.Height();
    EXPECT_GE(height, QFontMetrics(tree.font()).height() + 4);
    EXPECT_EQ(tree.FirstRowTop(), top + height);
    const QRect band = tree.BandRect();
    EXPECT_EQ(band.height(), height);
    EXPECT_EQ(band.top(), top);
    EXPECT_EQ(band.width(), tree.viewport()->width());
    const QImage picture = tree.grab().toImage();
    EXPECT_EQ(picture.pixelColor(band.left() + 1, band.center().y()), tree.palette().color(QPalette::ToolTipBase));
    kesta_test::save_screenshot(&tree);

    // Colours of its own.
    bar.SetColors(QColor(255, 255, 200), Qt::black, {}, {});
    EXPECT_EQ(tree.grab().toImage().pixelColor(band.left() + 1, band.center().y()), QColor(255, 255, 200));

    // A left click on the glyph hides it at once.
    const QRect glyph = bar.GlyphRect(bar.Band()->width());
    QTest::mouseClick(bar.Band(), Qt::LeftButton, {}, glyph.center());
    EXPECT_FALSE(bar.IsVisible());
    EXPECT_EQ(bar.Height(), 0);
    EXPECT_EQ(tree.FirstRowTop(), top);

    bar.Show(true);
    EXPECT_EQ(bar.Height(), height);
    EXPECT_EQ(bar.Detach(), &tree);
    EXPECT_EQ(CCtrlMessageBar::Of(&tree), nullptr);
    EXPECT_EQ(tree.FirstRowTop(), top);
    EXPECT_EQ(bar.Height(), 0);
}

TEST(CtrlMessageBar, ClicksOnTheBandOpenTheOneItemMenu)
{
    for (Qt::MouseButton button : {Qt::RightButton, Qt::LeftButton}) {
        Tree tree;
        CCtrlMessageBar bar;
        bar.Attach(&tree);
        bar.SetText("Expires in 10 days", -1, true);
        QStringList items;
        QTimer::singleShot(0, [&] {
            auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
            if (!menu) return;
            for (QAction *action : menu->actions()) items << action->text();
            kesta_test::save_screenshot(menu, button == Qt::RightButton ? "right" : "left");
            QTest::keyClick(menu, Qt::Key_Down);
            QTest::keyClick(menu, Qt::Key_Return);
        });
        QTest::mouseClick(bar.Band(), button, {}, QPoint(10, 5));
        EXPECT_EQ(items, QStringList{"隐藏"});
        EXPECT_FALSE(bar.IsVisible());
        EXPECT_EQ(bar.Height(), 0);
    }
}

TEST(CtrlMessageBar, WordWrapOrEllipsisWithTheFullTextAsToolTip)
{
    Tree tree;
    CCtrlMessageBar bar;
    bar.Attach(&tree);
    bar.SetText(kLong, -1, true);
    const int oneLine = bar.Height();
    tree.grab();  // paints
    EXPECT_TRUE(bar.TextCut());
    // The tool tip shows the text as written (tool tips guess rich text).
    auto shownToolTip = [&] { return QTextDocumentFragment::fromHtml(bar.Band()->toolTip()).toPlainText(); };
    EXPECT_EQ(shownToolTip(), kLong);
    kesta_test::save_screenshot(&tree, "cut");
    // A name from a certificate: markup stays literal, a bidi control and a NUL are escaped.
    bar.SetText(QString::fromUtf16(u"<h1>x</h1><img src=a>\u202E\0 ", 24) + kLong, -1, true);
    tree.grab();
    EXPECT_TRUE(bar.TextCut());
    EXPECT_EQ(shownToolTip(), QStringLiteral("<h1>x</h1><img src=a>\\u202E\\x00 ") + kLong);
    kesta_test::save_screenshot(&tree, "hostile");
    bar.SetText(kLong, -1, true);

    bar.SetWordWrap(true);
    const int lineHeight = QFontMetrics(tree.font()).height();
    EXPECT_GE(bar.Height(), oneLine + 2 * lineHeight);
    tree.grab();
    EXPECT_FALSE(bar.TextCut());
    EXPECT_TRUE(bar.Band()->toolTip().isEmpty());
    EXPECT_EQ(tree.FirstRowTop() - tree.BandRect().top(), bar.Height());
    kesta_test::save_screenshot(&tree, "wrapped");

    // A short text is not cut and has no tool tip.
    bar.SetWordWrap(false);
    bar.SetText("Short", -1, true);
    tree.grab();
    EXPECT_FALSE(bar.TextCut());
    EXPECT_TRUE(bar.Band()->toolTip().isEmpty());

    // An image makes room for itself.
    QPixmap image(16, 30);
    image.fill(Qt::red);
    bar.SetImageList({image});
    bar.SetImage(0, true);
    EXPECT_GE(bar.Height(), 30 + 2 + 2);
}

TEST(CtrlMessageBar, SitsAboveTheColumnTitlesOfAList)
{
    CListCtrlStyled list;
    list.InsertColumn(0, "Field", CListCtrlStyled::kLeft, 100);
    list.InsertColumn(1, "Value", CListCtrlStyled::kLeft, 100);
    list.InsertItem(0, "Serial");
    list.resize(260, 160);
    list.show();
    const int headerTop = list.header()->mapTo(&list, QPoint(0, 0)).y();
    const int titlesAt = list.header()->viewport()->mapTo(&list, QPoint(0, 0)).y();
    CCtrlMessageBar bar;
    bar.Attach(&list);
    bar.SetText("Expired", -1, true);
    EXPECT_EQ(list.header()->mapTo(&list, QPoint(0, 0)).y(), headerTop);
    EXPECT_EQ(list.header()->viewport()->mapTo(&list, QPoint(0, 0)).y(), titlesAt + bar.Height());
    EXPECT_GT(list.header()->viewport()->height(), 0);
    kesta_test::save_screenshot(&list);

    // Another bar takes the control over.
    CCtrlMessageBar second;
    EXPECT_EQ(second.Attach(&list), 1);
    EXPECT_EQ(CCtrlMessageBar::Of(&list), &second);
    EXPECT_EQ(bar.Height(), 0);
}

}  // namespace
