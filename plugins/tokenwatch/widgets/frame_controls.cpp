/*
 * Qt forms of the token watcher's frame controls: a toolbar whose icons come from image strips, a
 * row container for bands, a splitter with clamped, bitmap-painted handles, a tab control that
 * shows page windows it does not own, and the key tree. CutImageStrip is shared by the toolbar and
 * the tree: it cuts a horizontal strip into equal-width pictures and makes the top-left pixel's
 * colour transparent. The toolbar gives the n-th picture of each strip to the n-th action that is
 * not a separator; the tab control shows one page at a time below its bar; the key tree keeps each
 * item's escaped whole name and a raw data pointer in item roles.
 */
#include "frame_controls.h"

#include "text_fit.h"

#include <kesta/qt_display_text.h>

#include <QActionEvent>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QIcon>
#include <QMouseEvent>
#include <QPainter>
#include <QTextDocument>
#include <QToolTip>

#include <algorithm>

QList<QPixmap> CutImageStrip(const QImage &strip, int width)
{
    QList<QPixmap> pictures;
    // Empty result for a null strip, a width of zero or less, or a width beyond the strip's.
    if (strip.isNull() || width <= 0 || width > strip.width()) return pictures;
    QImage image = strip.convertToFormat(QImage::Format_ARGB32);
    // The colour key ignores alpha: key and pixels both get alpha forced to 255 before comparing,
    // and every match becomes fully transparent 0.
    const QRgb key = image.pixel(0, 0) | 0xFF000000u;
    for (int y = 0; y < image.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x)
            if ((line[x] | 0xFF000000u) == key) line[x] = 0;
    }
    // Integer division drops a partial picture at the right: a 100-pixel strip at width 16 gives 6
    // pictures and leaves the last 4 columns out.
    for (int i = 0; i < image.width() / width; ++i)
        pictures << QPixmap::fromImage(image.copy(i * width, 0, width, image.height()));
    return pictures;
}

// ---- CTrueColorToolBar ----

CTrueColorToolBar::CTrueColorToolBar(QWidget *parent) : QToolBar(parent) {}

int CTrueColorToolBar::LoadTrueColorToolBar(int buttonWidth, const QImage &normal, const QImage &hot,
                                            const QImage &disabled)
{
    const QImage *strips[3] = {&normal, &hot, &disabled};
    for (int kind = 0; kind < 3; ++kind) {
        // The disabled strip may be left null and then just ends the loop; the normal and hot
        // strips must each give at least one picture.
        if (kind == kDisabled && disabled.isNull()) break;
        QList<QPixmap> list = CutImageStrip(*strips[kind], buttonWidth);
        // On failure the lists already filled stay and are still applied, and 0 is returned.
        if (list.isEmpty()) {
            ApplyIcons();
            return 0;
        }
        lists_[kind] = std::move(list);
    }
    // The icon size follows the first normal picture.
    if (!lists_[kNormal].isEmpty()) setIconSize(lists_[kNormal].front().size());
    ApplyIcons();
    return 1;
}

void CTrueColorToolBar::ApplyIcons()
{
    // Counts only actions that are not separators, so separators use up no picture.
    int button = 0;
    for (QAction *action : actions()) {
        if (action->isSeparator()) continue;
        QIcon icon;
        static const QIcon::Mode modes[3] = {QIcon::Normal, QIcon::Active, QIcon::Disabled};
        for (int kind = 0; kind < 3; ++kind)
            if (button < lists_[kind].size()) icon.addPixmap(lists_[kind][button], modes[kind]);
        if (!icon.isNull()) action->setIcon(icon);
        ++button;
    }
}

void CTrueColorToolBar::actionEvent(QActionEvent *event)
{
    QToolBar::actionEvent(event);
    // Icons are applied again whenever an action is added, so strips loaded before the actions
    // still reach them.
    if (event->type() == QEvent::ActionAdded) ApplyIcons();
}

void CTrueColorToolBar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // The bar's own paint is only this flat fill; the toolbar's buttons are child widgets and
    // paint themselves.
    painter.fillRect(rect(), QColor(0xEF, 0xF8, 0xFF));
}

// ---- CReBarEx ----

CReBarEx::CReBarEx(QWidget *parent) : QWidget(parent)
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
}

void CReBarEx::AddBand(QWidget *band)
{
    // A null band is ignored.
    if (band) layout()->addWidget(band);
}

// ---- CSplitterWndEx ----

namespace {

// A splitter bar: follows the mouse within the pane limits and paints its
// bitmap stretched along the splitter.
class CSplitterBar final : public QSplitterHandle {
public:
    CSplitterBar(Qt::Orientation orientation, CSplitterWndEx *parent) : QSplitterHandle(orientation, parent), owner_(parent) {}

protected:
    // The coordinate along the splitter's direction: x for side-by-side panes, y for stacked ones.
    int Pick(const QPoint &point) const { return orientation() == Qt::Horizontal ? point.x() : point.y(); }
    void mousePressEvent(QMouseEvent *event) override
    {
        // Remembers where in the handle the press landed, so a drag keeps that point under the
        // mouse.
        if (event->button() == Qt::LeftButton) offset_ = Pick(event->position().toPoint());
    }
    void mouseMoveEvent(QMouseEvent *event) override
    {
        if (!(event->buttons() & Qt::LeftButton)) return;
        // The cursor in the splitter's coordinates, less the press offset, gives the handle's new
        // leading edge before clamping.
        const int pos = Pick(owner_->mapFromGlobal(event->globalPosition().toPoint())) - offset_;
        moveSplitter(owner_->ClampPosition(pos));
    }
    // Release does nothing, since moveSplitter already placed the handle during the drag.
    void mouseReleaseEvent(QMouseEvent *) override {}
    void paintEvent(QPaintEvent *event) override
    {
        const QImage &bar = owner_->BarBitmap();
        if (bar.isNull()) return QSplitterHandle::paintEvent(event);
        QPainter painter(this);
        painter.fillRect(rect(), palette().window());
        // The bitmap is stretched into a 4-pixel strip at the handle's start, along its full
        // length.
        const QRect place = orientation() == Qt::Horizontal ? QRect(0, 0, 4, height()) : QRect(0, 0, width(), 4);
        painter.drawImage(place, bar);
    }

private:
    CSplitterWndEx *owner_;
    int offset_ = 0;
};

}  // namespace

CSplitterWndEx::CSplitterWndEx(Qt::Orientation orientation, QWidget *parent) : QSplitter(orientation, parent)
{
    setOpaqueResize(true);
    // Panes cannot be collapsed to zero by dragging.
    setChildrenCollapsible(false);
    setHandleWidth(orientation == Qt::Horizontal ? kColumnGap : kRowGap);
}

void CSplitterWndEx::SetBarBitmaps(const QImage &rowBar, const QImage &columnBar)
{
    rowBar_ = rowBar;
    columnBar_ = columnBar;
    // QSplitter keeps handle 0 hidden, so only handles from 1 on are repainted.
    for (int i = 1; i < count(); ++i) handle(i)->update();
}

int CSplitterWndEx::ClampPosition(int pos) const
{
    const int size = orientation() == Qt::Horizontal ? width() : height();
    // Keeps at least kMinPane on both sides: at a width of 500 a request of 480 becomes 500 -
    // kMinPane; in a splitter narrower than twice kMinPane the result is kMinPane.
    return std::max(kMinPane, std::min(pos, size - kMinPane));
}

void CSplitterWndEx::SetSplitPosition(int pos, int index) { moveSplitter(ClampPosition(pos), index); }

QSplitterHandle *CSplitterWndEx::createHandle() { return new CSplitterBar(orientation(), this); }

// ---- CTabCtrlEx ----

namespace {

// The tabs stay clickable but are painted white like the control.
class CWhiteTabBar final : public QTabBar {
public:
    using QTabBar::QTabBar;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        // Only a white fill is drawn, so tab titles and frames do not show.
        painter.fillRect(rect(), Qt::white);
    }
};

}  // namespace

CTabCtrlEx::CTabCtrlEx(QWidget *parent) : QWidget(parent), tabs_(new CWhiteTabBar(this))
{
    tabs_->setDrawBase(false);
    // A click on a tab selects its page through this connection.
    connect(tabs_, &QTabBar::currentChanged, this, [this](int index) { SelectPage(index); });
}

CTabCtrlEx::~CTabCtrlEx()
{
    // Pages still parented here are hidden and released, so the tab control's destruction does not
    // delete windows it does not own.
    for (PageRecord &page : pages_)
        if (page.window && page.window->parentWidget() == this) {
            page.window->hide();
            page.window->setParent(nullptr);
        }
}

int CTabCtrlEx::AddPage(QWidget *page, const QString &title)
{
    const int index = int(pages_.size());
    pages_.push_back({page, index, title});
    if (page) page->hide();
    // A new tab does not select its page; the owner selects one.
    const QSignalBlocker quiet(tabs_);
    tabs_->insertTab(index, title);
    tabs_->resize(width(), tabs_->sizeHint().height());
    // Inserting can move the bar's current tab, so it is set back to the page already shown.
    if (current_ >= 0) tabs_->setCurrentIndex(current_);
    return index;
}

QWidget *CTabCtrlEx::Page(int index) const
{
    return index >= 0 && index < PageCount() ? pages_[size_t(index)].window.data() : nullptr;
}

void CTabCtrlEx::SelectPage(int index)
{
    // Also ignores current_ of -1, as resizeEvent passes before any page is selected.
    if (index < 0 || index >= PageCount()) return;
    if (current_ >= 0 && current_ != index)
        if (QWidget *before = Page(current_)) before->hide();
    current_ = index;
    {
        // Blocked so that setting the tab does not call SelectPage again through currentChanged.
        const QSignalBlocker quiet(tabs_);
        tabs_->setCurrentIndex(index);
    }
    QWidget *page = Page(index);
    if (!page) return;
    // A page becomes a child of the control only when it is first shown.
    if (page->parentWidget() != this) page->setParent(this);
    page->setGeometry(PageRect());
    page->show();
    page->raise();
}

void CTabCtrlEx::resizeEvent(QResizeEvent *)
{
    tabs_->setGeometry(0, 0, width(), tabs_->sizeHint().height());
    // Lays the shown page out at the new size; with no page selected it does nothing.
    SelectPage(current_);
}

void CTabCtrlEx::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
}

// ---- CKeyTreeCtrl ----

CKeyTreeCtrl::CKeyTreeCtrl(QWidget *parent) : CBandTreeWidget(parent)
{
    setColumnCount(1);
    // No column titles, so the header shows only the band of an attached message bar.
    SetSectionsShown(false);
}

void CKeyTreeCtrl::InitImagesAndTips(const QImage &strip, TipText tip)
{
    // The images are cut only once; later calls replace only the tip function.
    if (images_.isEmpty()) {
        images_ = CutImageStrip(strip, 16);
        setIconSize(QSize(16, 16));
    }
    tip_ = std::move(tip);
}

QTreeWidgetItem *CKeyTreeCtrl::InsertItem(const QString &text, int image, void *data, QTreeWidgetItem *parent)
{
    auto *item = new QTreeWidgetItem;
    // Names read from a token or a certificate, escaped; a name of a few
    // hundred kilobytes would be laid out whole at every repaint.
    const QString shown = VisibleText(text, kesta::LineBreaks::Escape);
    // The cell shows one line; WholeText reads the whole escaped text from kWholeTextRole.
    item->setText(0, kesta::OneLineCell(shown));
    item->setData(0, kWholeTextRole, shown);
    if (image >= 0 && image < images_.size()) item->setIcon(0, QIcon(images_[image]));
    // A raw pointer the tree does not own.
    item->setData(0, Qt::UserRole, QVariant::fromValue(data));
    if (parent)
        parent->addChild(item);
    else
        addTopLevelItem(item);
    return item;
}

QString CKeyTreeCtrl::WholeText(const QTreeWidgetItem *item)
{
    return item ? item->data(0, kWholeTextRole).toString() : QString();
}

void *CKeyTreeCtrl::ItemData(const QTreeWidgetItem *item)
{
    return item ? item->data(0, Qt::UserRole).value<void *>() : nullptr;
}

void CKeyTreeCtrl::DeleteAllItems()
{
    // Only top-level items have their pointers cleared here; their children's go with clear().
    for (int i = 0; i < topLevelItemCount(); ++i) topLevelItem(i)->setData(0, Qt::UserRole, QVariant());
    clear();
}

bool CKeyTreeCtrl::viewportEvent(QEvent *event)
{
    // Every other event goes to the base control unchanged.
    if (event->type() != QEvent::ToolTip) return CBandTreeWidget::viewportEvent(event);
    auto *help = static_cast<QHelpEvent *>(event);
    QTreeWidgetItem *item = itemAt(help->pos());
    const QString text = item && tip_ ? tip_(item) : QString();
    if (text.isEmpty())
        QToolTip::hideText();
    else
        QToolTip::showText(help->globalPos(), kesta::PlainToolTip(VisibleText(text)),
                           viewport(), visualItemRect(item), 1000);
    // Handled in every case, so the view's own item tool tip never appears.
    return true;
}
