// The controls that give the token watcher's frame and views their look:
//
// - CTrueColorToolBar: a toolbar whose buttons take their normal, hot
//   (hovered) and disabled pictures from 24-bit strips, one picture per
//   button width, the strip's first pixel colour drawn transparent; its
//   background is RGB(239, 248, 255).
// - CReBarEx: a band container that paints no background of its own.
// - CSplitterWndEx: a splitter whose panes never get smaller than 120
//   pixels by dragging or by SetSplitPosition, with bars drawn from bitmaps.
// - CTabCtrlEx: a tab control that places its pages inset by 10 pixels (30
//   at the bottom) and paints itself white, tabs included, so no tab shows.
// - CKeyTreeCtrl: the token tree with its 16 by 16 item images and tool tips.
#ifndef KESTA_TOKENWATCH_FRAME_CONTROLS_H
#define KESTA_TOKENWATCH_FRAME_CONTROLS_H

#include "ctrl_message_bar.h"

#include <QImage>
#include <QList>
#include <QPixmap>
#include <QPointer>
#include <QSplitter>
#include <QSplitterHandle>
#include <QTabBar>
#include <QToolBar>
#include <QWidget>

#include <functional>
#include <vector>

// Cuts a strip into pictures of `width` pixels (as many as fit), the colour
// of the strip's first pixel made transparent. Empty for a null strip or a
// width of 0 or more than the strip's.
QList<QPixmap> CutImageStrip(const QImage &strip, int width);

class CTrueColorToolBar : public QToolBar {
    Q_OBJECT
public:
    explicit CTrueColorToolBar(QWidget *parent = nullptr);

    enum Kind { kNormal = 0, kHot = 1, kDisabled = 2 };
    // Sets the normal, hot and (unless disabled is null) disabled pictures of
    // the buttons, in the order of the actions, from strips of buttonWidth
    // pixels per picture. 1 when every list was set; 0 at the first strip
    // that gives no pictures (the lists before it stay set).
    int LoadTrueColorToolBar(int buttonWidth, const QImage &normal, const QImage &hot, const QImage &disabled = {});
    const QList<QPixmap> &ImageList(Kind kind) const { return lists_[kind]; }

protected:
    void paintEvent(QPaintEvent *) override;
    void actionEvent(QActionEvent *event) override;

private:
    void ApplyIcons();
    QList<QPixmap> lists_[3];
};

// A horizontal row of bands (toolbars and the like) with no background.
class CReBarEx : public QWidget {
    Q_OBJECT
public:
    explicit CReBarEx(QWidget *parent = nullptr);
    // The band goes at the end of the row; the rebar becomes its parent.
    void AddBand(QWidget *band);

protected:
    void paintEvent(QPaintEvent *) override {}
};

class CSplitterWndEx : public QSplitter {
    Q_OBJECT
public:
    static constexpr int kMinPane = 120;
    // Bar widths: between columns (horizontal) and between rows (vertical).
    static constexpr int kColumnGap = 6;
    static constexpr int kRowGap = 4;

    explicit CSplitterWndEx(Qt::Orientation orientation, QWidget *parent = nullptr);
    // Bitmaps of the bars: rowBar (1 by 4) stretched below a row, columnBar
    // (4 by 1) right of a column.
    void SetBarBitmaps(const QImage &rowBar, const QImage &columnBar);
    // Moves bar `index` (1 for the first) to pos, kept within [120, size - 120].
    void SetSplitPosition(int pos, int index = 1);
    // pos kept within [120, size - 120] along the orientation.
    int ClampPosition(int pos) const;
    const QImage &BarBitmap() const { return orientation() == Qt::Horizontal ? columnBar_ : rowBar_; }

protected:
    QSplitterHandle *createHandle() override;

private:
    QImage rowBar_, columnBar_;
};

class CTabCtrlEx : public QWidget {
    Q_OBJECT
public:
    explicit CTabCtrlEx(QWidget *parent = nullptr);
    // The pages are not owned: those still here at destruction are handed
    // back without a parent, for their owner to delete.
    ~CTabCtrlEx() override;

    // Adds a page with a tab at the page's index; the page stays hidden until selected.
    int AddPage(QWidget *page, const QString &title);
    // Shows page index inset in the client area, hiding the one before.
    void SelectPage(int index);
    int CurrentPage() const { return current_; }
    int PageCount() const { return int(pages_.size()); }
    QWidget *Page(int index) const;
    QTabBar *TabBar() const { return tabs_; }
    // Where a page goes: the client area less 10 pixels on the left, top and
    // right and 30 at the bottom.
    QRect PageRect() const { return rect().adjusted(10, 10, -10, -30); }

protected:
    void paintEvent(QPaintEvent *) override;
    void resizeEvent(QResizeEvent *) override;

private:
    struct PageRecord {
        QPointer<QWidget> window;
        int index;
        QString title;
    };
    std::vector<PageRecord> pages_;
    int current_ = -1;
    QTabBar *tabs_;
};

class CKeyTreeCtrl : public CBandTreeWidget {
    Q_OBJECT
public:
    // The text of an item's tool tip (empty for none).
    using TipText = std::function<QString(QTreeWidgetItem *item)>;

    explicit CKeyTreeCtrl(QWidget *parent = nullptr);

    // An item shows one line of its text (at most a few hundred characters,
    // "…" where anything is left out); the whole text stays in this role.
    static constexpr int kWholeTextRole = Qt::UserRole + 1;
    static QString WholeText(const QTreeWidgetItem *item);

    // The item images from a strip of 16-pixel pictures (made once), and the
    // tool tips asked of tip for the item under the mouse.
    void InitImagesAndTips(const QImage &strip, TipText tip);
    // Top-level item at the end, or a child at the end of parent's.
    QTreeWidgetItem *InsertItem(const QString &text, int image, void *data, QTreeWidgetItem *parent = nullptr);
    static void *ItemData(const QTreeWidgetItem *item);
    static bool IsTopLevel(const QTreeWidgetItem *item) { return item && !item->parent(); }
    // Clears the item data of the top-level items, then removes every item.
    void DeleteAllItems();
    const QList<QPixmap> &Images() const { return images_; }

protected:
    bool viewportEvent(QEvent *event) override;

private:
    QList<QPixmap> images_;
    TipText tip_;
};

#endif
