// The owner-drawn frame controls: toolbar pictures from 24-bit strips and
// its background, the rebar without background, the splitter's 120-pixel
// limit under the mouse and its bitmap bars, the white tab control and its
// pages, the key tree's images, item data and tool tips.
#include "frame_controls.h"

#include "support/qt_support.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QHelpEvent>
#include <QLabel>
#include <QLayout>
#include <QPointer>
#include <QMouseEvent>
#include <QPainter>
#include <QTest>
#include <QTextDocumentFragment>
#include <QToolTip>

namespace {

// A palette whose window colour is c.
QPalette Filled(QColor c)
{
    QPalette palette;
    palette.setColor(QPalette::Window, c);
    return palette;
}

// A strip of `count` pictures `width` wide: the key colour in the top-left
// corner of each, a colour of its own elsewhere.
QImage Strip(int count, int width, int height, QColor key)
{
    QImage strip(count * width, height, QImage::Format_RGB888);
    QPainter painter(&strip);
    for (int i = 0; i < count; ++i) {
        painter.fillRect(i * width, 0, width, height, QColor(40 * i, 100, 200 - 40 * i));
        painter.fillRect(i * width, 0, 3, 3, key);
    }
    return strip;
}

TEST(FrameControls, ToolbarPicturesFromStrips)
{
    const QColor key(192, 192, 192);
    CTrueColorToolBar toolbar;
    for (const char *name : {"Refresh", "Detect", "Log"}) toolbar.addAction(name);
    toolbar.insertSeparator(toolbar.actions()[1]);

    // No disabled strip: normal and hot only, and success.
    EXPECT_EQ(toolbar.LoadTrueColorToolBar(24, Strip(3, 24, 24, key), Strip(3, 24, 24, key)), 1);
    EXPECT_EQ(toolbar.ImageList(CTrueColorToolBar::kNormal).size(), 3);
    EXPECT_EQ(toolbar.ImageList(CTrueColorToolBar::kHot).size(), 3);
    EXPECT_TRUE(toolbar.ImageList(CTrueColorToolBar::kDisabled).isEmpty());
    const QImage first = toolbar.ImageList(CTrueColorToolBar::kNormal)[1].toImage();
    EXPECT_EQ(first.size(), QSize(24, 24));
    EXPECT_EQ(qAlpha(first.pixel(0, 0)), 0);  // the strip's first pixel colour is transparent
    EXPECT_EQ(first.pixelColor(10, 10), QColor(40, 100, 160));
    // Buttons take the pictures in order, separators skipped.
    EXPECT_EQ(toolbar.actions()[2]->icon().pixmap(24, 24).toImage().pixelColor(10, 10), QColor(40, 100, 160));

    // With a disabled strip; a strip narrower than one button fails there.
    EXPECT_EQ(toolbar.LoadTrueColorToolBar(24, Strip(3, 24, 24, key), Strip(3, 24, 24, key), Strip(3, 24, 24, key)), 1);
    EXPECT_EQ(toolbar.ImageList(CTrueColorToolBar::kDisabled).size(), 3);
    EXPECT_EQ(toolbar.LoadTrueColorToolBar(24, Strip(3, 24, 24, key), QImage(10, 24, QImage::Format_RGB888)), 0);
    EXPECT_EQ(toolbar.LoadTrueColorToolBar(24, QImage(), Strip(3, 24, 24, key)), 0);

    toolbar.resize(300, 40);
    toolbar.show();
    const QImage picture = toolbar.grab().toImage();
    EXPECT_EQ(picture.pixelColor(295, 20), QColor(239, 248, 255));
    kesta_test::save_screenshot(&toolbar);
}

TEST(FrameControls, RebarLeavesItsBackgroundToItsParent)
{
    QWidget parent;
    parent.setAutoFillBackground(true);
    parent.setPalette(Filled(QColor(250, 10, 10)));
    parent.resize(300, 40);
    auto *rebar = new CReBarEx(&parent);
    rebar->setGeometry(0, 0, 300, 40);
    auto *band = new QWidget;
    band->setFixedWidth(60);
    band->setAutoFillBackground(true);
    band->setPalette(Filled(QColor(0, 0, 250)));
    rebar->AddBand(band);
    rebar->layout()->addItem(new QSpacerItem(0, 0, QSizePolicy::Expanding));
    parent.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&parent));
    const QImage picture = parent.grab().toImage();
    EXPECT_EQ(band->parentWidget(), rebar);
    EXPECT_EQ(picture.pixelColor(200, 20), QColor(250, 10, 10));
    EXPECT_EQ(picture.pixelColor(band->geometry().center()), QColor(0, 0, 250));
    kesta_test::save_screenshot(&parent);
}

// Drags bar 1 of the splitter to the point `to` of the splitter.
void Drag(CSplitterWndEx &splitter, QPoint to)
{
    QSplitterHandle *handle = splitter.handle(1);
    const QPoint grip(handle->width() / 2, handle->height() / 2);
    auto send = [&](QEvent::Type type, QPoint local, Qt::MouseButtons buttons) {
        QMouseEvent event(type, QPointF(local), QPointF(handle->mapToGlobal(local)), Qt::LeftButton, buttons, {});
        QApplication::sendEvent(handle, &event);
    };
    send(QEvent::MouseButtonPress, grip, Qt::LeftButton);
    send(QEvent::MouseMove, handle->mapFrom(&splitter, to), Qt::LeftButton);
    send(QEvent::MouseButtonRelease, handle->mapFrom(&splitter, to), Qt::NoButton);
}

TEST(FrameControls, SplitterKeepsPanesAt120PixelsAndDrawsItsBars)
{
    QImage rowBar(1, 4, QImage::Format_RGB32), columnBar(4, 1, QImage::Format_RGB32);
    rowBar.fill(QColor(90, 120, 200));
    columnBar.fill(QColor(200, 120, 90));
    // Two panes, the bars' bitmaps, shown at size.
    auto prepare = [&](CSplitterWndEx &splitter, QSize size) {
        splitter.addWidget(new QLabel("one"));
        splitter.addWidget(new QLabel("two"));
        splitter.SetBarBitmaps(rowBar, columnBar);
        splitter.resize(size);
        splitter.show();
        return QTest::qWaitForWindowExposed(&splitter);
    };

    CSplitterWndEx columns(Qt::Horizontal);
    ASSERT_TRUE(prepare(columns, QSize(600, 300)));
    EXPECT_EQ(columns.handleWidth(), 6);
    const QPoint grip = columns.handle(1)->geometry().center();
    // The grip is the middle of the 6-pixel bar: the pane ends 3 pixels before it.
    Drag(columns, QPoint(300, grip.y()));
    EXPECT_EQ(columns.sizes()[0], 297);
    Drag(columns, QPoint(50, grip.y()));
    EXPECT_EQ(columns.sizes()[0], 120);
    Drag(columns, QPoint(590, grip.y()));
    EXPECT_EQ(columns.sizes()[0], 480);
    columns.SetSplitPosition(10);
    EXPECT_EQ(columns.sizes()[0], 120);
    columns.SetSplitPosition(200);
    EXPECT_EQ(columns.sizes()[0], 200);
    // The bar: 4 pixels of the column bitmap right of the column.
    const QImage picture = columns.grab().toImage();
    EXPECT_EQ(picture.pixelColor(201, 150), QColor(200, 120, 90));
    kesta_test::save_screenshot(&columns);

    CSplitterWndEx rows(Qt::Vertical);
    ASSERT_TRUE(prepare(rows, QSize(300, 400)));
    EXPECT_EQ(rows.handleWidth(), 4);
    Drag(rows, QPoint(150, 390));
    EXPECT_EQ(rows.sizes()[0], 280);
    rows.SetSplitPosition(100);
    EXPECT_EQ(rows.sizes()[0], 120);
    EXPECT_EQ(rows.grab().toImage().pixelColor(150, 121), QColor(90, 120, 200));
}

TEST(FrameControls, TabControlShowsPagesInsetOnWhiteWithoutTabs)
{
    CTabCtrlEx tabs;
    tabs.resize(400, 300);
    auto *page = new QLabel("page 0");
    page->setAutoFillBackground(true);
    page->setPalette(Filled(QColor(200, 230, 200)));
    EXPECT_EQ(tabs.AddPage(page, "Certificates"), 0);
    EXPECT_FALSE(page->isVisibleTo(&tabs));
    tabs.show();
    tabs.SelectPage(0);
    EXPECT_EQ(page->parentWidget(), &tabs);
    EXPECT_EQ(page->geometry(), QRect(10, 10, 380, 260));
    EXPECT_TRUE(page->isVisible());
    const QImage picture = tabs.grab().toImage();
    // White around the page: the tab strip, the 10-pixel edges, the 30-pixel band below.
    for (QPoint at : {QPoint(5, 5), QPoint(30, 5), QPoint(395, 150), QPoint(200, 285), QPoint(200, 271)})
        EXPECT_EQ(picture.pixelColor(at), QColor(Qt::white)) << at.x() << "," << at.y();
    EXPECT_EQ(picture.pixelColor(200, 150), QColor(200, 230, 200));
    kesta_test::save_screenshot(&tabs);

    // Pages added later get tabs at their own indexes: clicking tab k shows page k.
    QWidget *more[2] = {new QLabel("page 1"), new QLabel("page 2")};
    EXPECT_EQ(tabs.AddPage(more[0], "Details"), 1);
    EXPECT_EQ(tabs.AddPage(more[1], "Path"), 2);
    ASSERT_EQ(tabs.TabBar()->count(), 3);
    EXPECT_EQ(tabs.CurrentPage(), 0);
    QTest::mouseClick(tabs.TabBar(), Qt::LeftButton, {}, tabs.TabBar()->tabRect(2).center());
    EXPECT_EQ(tabs.CurrentPage(), 2);
    EXPECT_TRUE(more[1]->isVisible());
    EXPECT_FALSE(page->isVisible());
    QTest::mouseClick(tabs.TabBar(), Qt::LeftButton, {}, tabs.TabBar()->tabRect(1).center());
    EXPECT_TRUE(more[0]->isVisible());
    EXPECT_FALSE(more[1]->isVisible());

    // A resize places the page again.
    tabs.resize(500, 400);
    EXPECT_EQ(more[0]->geometry(), QRect(10, 10, 480, 360));
    delete page;  // the owner's to delete
    delete more[0];
    delete more[1];
}

TEST(FrameControls, TabControlHandsItsPagesBack)
{
    QPointer<QWidget> page = new QLabel("page");
    {
        CTabCtrlEx tabs;
        tabs.AddPage(page, "One");
        tabs.SelectPage(0);
        ASSERT_EQ(page->parentWidget(), &tabs);
    }
    ASSERT_TRUE(page);
    EXPECT_EQ(page->parentWidget(), nullptr);
    delete page;
}

TEST(FrameControls, KeyTreeImagesItemsAndToolTips)
{
    CKeyTreeCtrl tree;
    int token = 7, cert = 8;
    tree.InitImagesAndTips(Strip(6, 16, 16, QColor(255, 0, 255)), [&](QTreeWidgetItem *item) {
        return CKeyTreeCtrl::ItemData(item) == &token ? QString("Token in slot 1") : QString();
    });
    ASSERT_EQ(tree.Images().size(), 6);
    EXPECT_EQ(qAlpha(tree.Images()[0].toImage().pixel(1, 1)), 0);
    // Made once: a second call keeps the first images.
    tree.InitImagesAndTips(Strip(2, 16, 16, Qt::black), nullptr);
    EXPECT_EQ(tree.Images().size(), 6);
    tree.InitImagesAndTips({}, [&](QTreeWidgetItem *item) {
        return CKeyTreeCtrl::ItemData(item) == &token ? QString("Token in slot 1") : QString();
    });

    QTreeWidgetItem *top = tree.InsertItem("Token 1", 0, &token);
    QTreeWidgetItem *child = tree.InsertItem("Alice", 3, &cert, top);
    EXPECT_TRUE(CKeyTreeCtrl::IsTopLevel(top));
    EXPECT_FALSE(CKeyTreeCtrl::IsTopLevel(child));
    EXPECT_EQ(CKeyTreeCtrl::ItemData(child), &cert);
    EXPECT_EQ(top->childCount(), 1);
    EXPECT_EQ(tree.topLevelItemCount(), 1);
    tree.expandAll();
    tree.resize(240, 160);
    tree.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&tree));
    // No column titles on the token tree.
    EXPECT_EQ(tree.header()->height(), 0);
    kesta_test::save_screenshot(&tree);

    const QPoint onToken = tree.visualItemRect(top).center();
    QHelpEvent help(QEvent::ToolTip, onToken, tree.viewport()->mapToGlobal(onToken));
    QApplication::sendEvent(tree.viewport(), &help);
    EXPECT_EQ(QTextDocumentFragment::fromHtml(QToolTip::text()).toPlainText(), "Token in slot 1");
    const QPoint onCert = tree.visualItemRect(child).center();
    QHelpEvent none(QEvent::ToolTip, onCert, tree.viewport()->mapToGlobal(onCert));
    QApplication::sendEvent(tree.viewport(), &none);
    EXPECT_TRUE(QTest::qWaitFor([] { return !QToolTip::isVisible(); }, 5000));

    tree.DeleteAllItems();
    EXPECT_EQ(tree.topLevelItemCount(), 0);
}

// Token and certificate names are outside input: an item shows one line
// with markup as written and hidden characters escaped, and so does its
// tool tip.
TEST(FrameControls, KeyTreeNamesAreShownLiterally)
{
    CKeyTreeCtrl tree;
    tree.InitImagesAndTips(Strip(6, 16, 16, QColor(255, 0, 255)),
                           [](QTreeWidgetItem *item) { return item->text(0); });
    const QString name = QString::fromUtf16(u"<h1>x</h1><img src=a>\u202E\0\nnext", 28);
    QTreeWidgetItem *top = tree.InsertItem(name, 0, nullptr);
    const QString shown = QStringLiteral("<h1>x</h1><img src=a>\\u202E\\x00\\x0Anext");
    EXPECT_EQ(top->text(0), shown);
    tree.resize(240, 160);
    tree.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&tree));
    const QPoint on = tree.visualItemRect(top).center();
    QHelpEvent help(QEvent::ToolTip, on, tree.viewport()->mapToGlobal(on));
    QApplication::sendEvent(tree.viewport(), &help);
    EXPECT_EQ(QTextDocumentFragment::fromHtml(QToolTip::text()).toPlainText(), shown);
    kesta_test::save_screenshot(&tree, "hostile");
}

}  // namespace
